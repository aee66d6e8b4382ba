#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Prints the Debian packages of the named groups of scripts/packages.txt,
# one a line, in the list's order (every group when none is named). Packages
# noted amd64 are left out on other architectures.
#
#   bash scripts/packages.sh [GROUP...]
set -euo pipefail
list="$(dirname "$0")/packages.txt"
groups=" $* "
known=" $(sed -n 's/^\[\(.*\)\]$/\1/p' "$list" | paste -sd ' ') "
for g in "$@"; do
  case "$known" in
    *" $g "*) ;;
    *) echo "packages.sh: no group '$g' in $list (groups:${known% })" >&2; exit 2 ;;
  esac
done
arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
awk -v groups="$groups" -v arch="$arch" '
  /^[ \t]*(#|$)/ { next }
  /^\[.*\]$/ { group = substr($0, 2, length($0) - 2); next }
  / amd64( |$)/ && arch != "amd64" { next }
  groups == "  " || index(groups, " " group " ") { print $1 }
' "$list"

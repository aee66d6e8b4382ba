#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Each program's --help and the bash completion name the same long options:
# an option added to a program and not to the completion (or the other way
# round) fails here.
#
#   bash help_completion_test.sh COMPLETION_FILE PROGRAM_PATH...
set -euo pipefail
completion=$1
shift
# shellcheck disable=SC1090
source "$completion"
failed=0
for path in "$@"; do
  program=$(basename "$path")
  help=$("$path" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u | tr '\n' ' ')
  _soundkit_spec "$program"
  # shellcheck disable=SC2154
  offered=$(for word in $flags $valued; do echo "${word%%:*}"; done | grep -E -- '^--' | sort -u |
    tr '\n' ' ')
  if [ "$help" != "$offered" ]; then
    echo "$program: --help lists [$help], the completion offers [$offered]" >&2
    failed=1
  fi
done
exit "$failed"

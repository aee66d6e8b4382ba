#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Installs the Debian packages named on the command line that are not
# installed yet (apt-get update first); nothing when all are there. Uses sudo
# when not run as root. Another install running on the machine is waited for
# (up to APT_LOCK_TIMEOUT seconds, default 600) instead of failing.
#
#   bash scripts/install-packages.sh PACKAGE...
set -euo pipefail
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  lock=(-o "DPkg::Lock::Timeout=${APT_LOCK_TIMEOUT:-600}")
  $sudo apt-get "${lock[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

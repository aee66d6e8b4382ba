#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Installs the Debian packages named on the command line that are not
# installed yet (apt-get update first); nothing when all are there. An
# argument @GROUP stands for a group of scripts/packages.txt; every package
# named must be in that list, so that the list stays the one place where the
# kit's dependencies are named. Uses sudo when not run as root. Another
# install running on the machine is waited for (up to APT_LOCK_TIMEOUT
# seconds, default 600) instead of failing.
#
# Services never start from here, nor are they left enabled: while the
# packages install, a policy-rc.d forbids every service start (unless the
# machine has its own), and afterwards the services that the new packages
# enabled are disabled again. The checks start and stop daemons of their
# own (sshd, munged, slurmctld, slurmd) with their own configuration.
#
#   bash scripts/install-packages.sh @GROUP... PACKAGE...
set -euo pipefail
here=$(dirname "$0")
listed=" $(bash "$here/packages.sh" | paste -sd ' ') "
wanted=()
for a in "$@"; do
  case "$a" in
    @*) mapfile -t -O "${#wanted[@]}" wanted < <(bash "$here/packages.sh" "${a#@}") ;;
    *)
      case "$listed" in
        *" $a "*) wanted+=("$a") ;;
        *) echo "install-packages.sh: $a is not in scripts/packages.txt; add it there" >&2
           exit 2 ;;
      esac ;;
  esac
done
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  # Exit status 101: "action forbidden by policy" for invoke-rc.d and
  # deb-systemd-invoke, so no package starts its service.
  printf '#!/bin/sh\n# soundkit install-packages.sh: no service starts while it installs\nexit 101\n' |
    $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
installed() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort -u
}
before=$(installed)
lock=(-o "DPkg::Lock::Timeout=${APT_LOCK_TIMEOUT:-600}")
$sudo apt-get "${lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y -qq \
  --no-install-recommends "${missing[@]}"

# What the new packages (those named and those they pulled in) enabled at
# boot is disabled again: their systemd units and their init scripts.
for p in $(comm -13 <(printf '%s\n' "$before") <(installed)); do
  dpkg-query -L "$p" 2>/dev/null | while read -r f; do
    case "$f" in
      /lib/systemd/system/*.service | /usr/lib/systemd/system/*.service | \
      /lib/systemd/system/*.socket | /usr/lib/systemd/system/*.socket | \
      /lib/systemd/system/*.timer | /usr/lib/systemd/system/*.timer)
        [ -f "$f" ] && ! [ -L "$f" ] || continue
        unit=$(basename "$f")
        if $sudo deb-systemd-helper --quiet is-enabled "$unit" 2>/dev/null; then
          echo "  not starting at boot: $unit"
          $sudo deb-systemd-helper disable "$unit" >/dev/null 2>&1 || true
          command -v systemctl >/dev/null && $sudo systemctl disable "$unit" >/dev/null 2>&1 || true
        fi ;;
      /etc/init.d/*)
        [ -x "$f" ] || continue
        name=$(basename "$f")
        if compgen -G "/etc/rc[2-5].d/S??$name" >/dev/null; then
          echo "  not starting at boot: /etc/init.d/$name"
          $sudo update-rc.d "$name" disable >/dev/null 2>&1 || true
        fi ;;
    esac
  done
done

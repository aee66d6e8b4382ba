#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# What scripts/test.sh must leave as it found it, written down before and
# compared after:
#   - the installed Debian packages: none removed (new ones, the kit's
#     dependencies, are listed);
#   - the services enabled at boot (systemd units' links, init scripts' rc
#     links): none added;
#   - the daemons the checks run (sshd, munged, slurmctld, slurmd,
#     slurmdbd, jackd): none running that was not running before;
#   - the mounts: none added (the clean roots' /proc and /dev).
#
#   bash scripts/machine-state.sh save FILE
#   bash scripts/machine-state.sh compare FILE    # exits 1 on a difference
set -euo pipefail
daemons=(sshd munged slurmctld slurmd slurmdbd jackd jackdbus)

state() {
  echo "[packages]"
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}:${Architecture}\n' |
    awk '$1 == "ii" { print $2 }' | sort -u
  echo "[enabled]"
  {
    find /etc/systemd/system \( -path '*.wants/*' -o -path '*.requires/*' \) 2>/dev/null
    ls /etc/rc[2-5].d 2>/dev/null | grep '^S' | sed 's/^S[0-9]*//'
  } | sort -u
  echo "[daemons]"
  for d in "${daemons[@]}"; do
    pgrep -x "$d" >/dev/null 2>&1 && echo "$d"
  done
  echo "[mounts]"
  findmnt -rn -o TARGET | sort -u
}

section() { awk -v s="[$1]" '$0 == s { on = 1; next } /^\[/ { on = 0 } on' "$2"; }

case "${1:-}" in
  save)
    state >"${2:?usage: machine-state.sh save FILE}" ;;
  compare)
    before=${2:?usage: machine-state.sh compare FILE}
    after=$(mktemp)
    trap 'rm -f "$after"' EXIT
    state >"$after"
    failed=0
    removed=$(comm -23 <(section packages "$before") <(section packages "$after"))
    if [ -n "$removed" ]; then
      echo "FAIL: packages that were installed before are gone:"; echo "$removed" | sed 's/^/  /'
      failed=1
    fi
    added=$(comm -13 <(section packages "$before") <(section packages "$after"))
    echo "packages installed since: $(echo "$added" | grep -c . || true)"
    for s in enabled daemons mounts; do
      new=$(comm -13 <(section "$s" "$before") <(section "$s" "$after"))
      if [ -n "$new" ]; then
        case $s in
          enabled) echo "FAIL: services enabled at boot that were not:" ;;
          daemons) echo "FAIL: daemons running that were not:" ;;
          mounts) echo "FAIL: mounts left behind:" ;;
        esac
        echo "$new" | sed 's/^/  /'
        failed=1
      fi
    done
    [ "$failed" -eq 0 ] && echo "ok: no package removed, no service enabled or started, no mount left"
    exit "$failed" ;;
  *)
    echo "usage: $0 save FILE | compare FILE" >&2; exit 2 ;;
esac

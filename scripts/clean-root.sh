#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Runs a command in a new, clean Debian bookworm root, as on a machine where
# nothing was installed by hand: `mmdebstrap --variant=apt bookworm` from the
# host's own package sources (essential packages and apt, nothing else), the
# tree cloned into /soundkit (its committed state, as CI sees it), the
# command run there as root in a chroot with /proc, /dev, /dev/pts and /sys
# (read-only) mounted and SOUNDKIT_CLEAN_ROOT=1 in its environment. The
# mounts are undone and the root removed at the end, also after a failure or
# a signal; the host's own dpkg database and services are never touched.
# The status is the command's.
#
# The root's tarball is kept between runs in $SOUNDKIT_CI_CACHE (default
# /var/cache/soundkit-ci) and made anew when it is a week old; the root
# itself is new on every run. Needs root (or sudo) and mmdebstrap.
#
#   bash scripts/clean-root.sh COMMAND [ARG...]    # run in /soundkit
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=SOUNDKIT_CI_CACHE,JOBS bash "$src/scripts/clean-root.sh" "$@"
fi
bash scripts/install-packages.sh mmdebstrap

cache=${SOUNDKIT_CI_CACHE:-/var/cache/soundkit-ci}
tarball=$cache/bookworm-apt.tar
mkdir -p "$cache"
if [ ! -s "$tarball" ] || [ -n "$(find "$tarball" -mtime +6)" ]; then
  sources=()
  [ -s /etc/apt/sources.list ] && sources+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && sources+=("$f")
  done
  echo "clean-root: making $tarball (mmdebstrap --variant=apt bookworm, the host's sources)"
  rm -rf "$cache/new.tar"
  mmdebstrap --quiet --variant=apt --format=tar bookworm "$cache/new.tar" "${sources[@]}"
  mv "$cache/new.tar" "$tarball"
fi

root=$(mktemp -d /var/tmp/soundkit-root.XXXXXX)
mounted=()
cleanup() {
  local status=$? m
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    m=${mounted[i]}
    umount "$m" 2>/dev/null || umount --lazy "$m" || true
  done
  # Removed only once nothing is mounted under it any more.
  if findmnt -rn -o TARGET | grep -qF "$root/"; then
    echo "clean-root: $root still has mounts; left in place" >&2
  else
    rm -rf --one-file-system "$root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

tar -xf "$tarball" -C "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
git clone --quiet --no-hardlinks "$src" "$root/soundkit"
mount -t proc proc "$root/proc"
mounted+=("$root/proc")
mount --bind /dev "$root/dev"
mounted+=("$root/dev")
mount --bind /dev/pts "$root/dev/pts"
mounted+=("$root/dev/pts")
# /sys read-only, as programs read the processor count and memory there.
mount --bind /sys "$root/sys"
mounted+=("$root/sys")
mount -o remount,bind,ro "$root/sys" 2>/dev/null || true

echo "clean-root: running '$*' in a clean bookworm root ($root)"
quoted=$(printf '%q ' "$@")
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 TERM=dumb SOUNDKIT_CLEAN_ROOT=1 ${JOBS:+JOBS=$JOBS} /bin/bash -c "cd /soundkit && $quoted"

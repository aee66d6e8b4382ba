#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The kit on a machine where nothing was installed by hand: in a new, clean
# bookworm root (scripts/clean-root.sh), one after another,
#   1. the README's first command, bash scripts/demo.sh, which must write
#      its output (timed);
#   2. scripts/setup.sh and the release test suite (ctest), which must find
#      every package they need in scripts/packages.txt's groups;
#   3. the Debian packages round trip (scripts/check-debian.sh).
# Run on the host it runs itself in such a root; the host's dpkg database
# and services are never touched.
#
#   bash scripts/check-fresh.sh
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${SOUNDKIT_CLEAN_ROOT:-}" ]; then
  exec bash scripts/clean-root.sh bash scripts/check-fresh.sh
fi
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

echo "-- bash scripts/demo.sh (nothing installed yet)"
start=$SECONDS
bash scripts/demo.sh
[ -s build/demo/programme-levelride.wav ] ||
  { echo "check-fresh: FAIL: demo.sh wrote no build/demo/programme-levelride.wav" >&2; exit 1; }
echo "check-fresh: demo.sh took $((SECONDS - start)) s on a clean root ($(nproc) cores)"

echo "-- scripts/setup.sh and the release test suite"
start=$SECONDS
bash scripts/setup.sh
ctest --test-dir build -j "$jobs" --output-on-failure
echo "check-fresh: setup.sh and ctest took $((SECONDS - start)) s"

echo "-- the Debian packages round trip"
start=$SECONDS
bash scripts/check-debian.sh
echo "check-fresh: check-debian.sh took $((SECONDS - start)) s"

# SPDX-License-Identifier: ISC
# Sourced by the plugin's real-host checks (scripts/check-lv2-hosts.sh,
# tests/lv2_ardour_check.sh) after `cd` to the source tree, with NAME set to
# the check's name: the build's tools, and the comparison of a host's output
# with levelride's through the probe.
root=$PWD
build=${BUILD:-build}
probe="$root/$build/lv2/tests/audio_probe"
levelride="$root/$build/levelride"
fail() { echo "$NAME: $*" >&2; exit 1; }
for f in "$probe" "$levelride" "$build/lv2/soundkit.lv2/soundkit.so"; do
  [ -e "$f" ] || fail "$f is missing (build first)"
done
# Each tool named on the command line is on PATH.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is missing"
  done
}

# key=value of the probe's line.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p"; }
# expect_match WHAT LINE [STEPS]: the probe's diff LINE covers exactly
# $frames frames and differs by at most STEPS steps of 16 bits (default 2).
expect_match() {
  local what=$1 line=$2 steps=${3:-2}
  echo "$what: $line"
  [ "$(echo "$line" | field frames)" = "$frames" ] || fail "$what: not $frames frames"
  awk -v x="$(echo "$line" | field max_lsb)" -v m="$steps" 'BEGIN { exit !(x <= m) }' ||
    fail "$what: differs from levelride by more than $steps steps of 16 bits"
}

#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# How clean the true-peak ceiling is, one command:
#
#   bash bench/ceiling.sh [RELEASE_MS...]
#
# Builds bench_ceiling in build-bench/ (Release, tests off) and prints its
# table: THD+N of a sine at 40 Hz, 100 Hz and 1 kHz driven 6 dB into a
# -1 dBTP ceiling at 44.1, 48 and 96 kHz, at each release given (default:
# the limiter's own), with the output's true peak by the kit's 16x meter.
# The figures are computed, not timed: a loaded machine gives the same ones.
# Where Debian's x42-plugins is installed, its dpl limiter (true-peak mode,
# threshold -1 dB) runs on the same sines through the kit's LV2 test host at
# its default release (10 ms) and at 60 ms, and is measured the same way.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSOUNDKIT_BUILD_TESTS=OFF \
  -DSOUNDKIT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-4}" --target bench_ceiling >/dev/null
# The test host for the peer (built where lilv is installed).
cmake --build "$build" -j "${BENCH_JOBS:-4}" --target lv2host >/dev/null 2>&1 || true
status=0
"$build/bench/bench_ceiling" "$@" || status=$?

peer="http://gareus.org/oss/lv2/dpl#stereo"
host="$build/lv2host/lv2host"
if [ -x "$host" ] && "$host" --ports "$peer" >/dev/null 2>&1; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  echo
  echo "peer: x42 dpl (true peak on, threshold -1 dB), the same sines"
  printf '%8s %8s %11s %10s %15s\n' rate "tone Hz" "release ms" "THD+N dB" "out peak dBTP"
  for rate in 44100 48000 96000; do
    for hz in 40 100 1000; do
      "$build/bench/bench_ceiling" --write-sine "$tmp/in.wav" "$hz" "$rate"
      for release in 0.01 0.06; do
        "$host" --set threshold=-1 --set truepeak=1 --set release=$release "$peer" \
          "$tmp/in.wav" "$tmp/out.wav" >/dev/null
        read -r thdn peak < <("$build/bench/bench_ceiling" --measure "$tmp/out.wav" "$hz")
        printf '%8s %8s %11s %10s %15s\n' "$rate" "$hz" "$(awk "BEGIN{print $release*1000}")" \
          "$thdn" "$peak"
      done
    done
  done
else
  echo
  echo "peer: x42 dpl not found (Debian: x42-plugins), left out"
fi
exit "$status"

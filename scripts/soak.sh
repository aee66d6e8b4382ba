#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Soak run of the streaming programs on long files: makes a 10-minute and a
# 2-hour stereo 48 kHz input (bench_make_input), streams each through
# lagstream and through levelride with examples/musical.params, and checks
#   - lagstream: the output has exactly 2400 frames (50 ms) more than the
#     input, and its last 4800 frames are the input's last 4800 frames;
#   - levelride: the output has exactly the input's samples plus the
#     look-ahead D of the parameters file (D / 2 frames in stereo);
#   - both: the peak resident memory of the 2-hour run is within 1 MiB of
#     the 10-minute run's (the programs stream: memory must not grow with
#     the length of the file).
# Prints a short report; exits non-zero on any failure.
#
#   bash scripts/soak.sh
#
# SOAK_SECONDS (default 7200) sets the long input's length, SOAK_BUILD_DIR
# (default build-soak) the build directory; the files go to
# SOAK_BUILD_DIR/soak/ and are removed at the end unless SOAK_KEEP=1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${SOAK_BUILD_DIR:-build-soak}
long_seconds=${SOAK_SECONDS:-7200}
short_seconds=600
rate=48000
channels=2
params=examples/musical.params
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}  # build and test jobs: JOBS, or the core count

bash scripts/install-packages.sh time

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSOUNDKIT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target lagstream levelride bench_make_input soak_compare >/dev/null
bin="$root/$build"
make_input="$bin/bench/bench_make_input"
compare="$bin/tests/soak_compare"
work="$root/$build/soak"
rm -rf "$work"
mkdir -p "$work"
[ "${SOAK_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT

# The look-ahead D is the first value of the parameters file; the output is
# ceil(D / channels) frames longer (a partial last frame is completed).
d=$(awk '{ for (i = 1; i <= NF; i++) { print $i; exit } }' "$params")
d=${d%%.*}
levelride_lag=$(((d + channels - 1) / channels))
lagstream_lag=$((rate / 20))

failures=0
report=()
declare -A rss

check() {  # what, command...
  local what=$1
  shift
  local line
  if line=$("$@"); then
    report+=("  ok    $what: ${line#ok }")
  else
    report+=("  FAIL  $what: ${line#FAIL }")
    failures=$((failures + 1))
  fi
}

for seconds in "$short_seconds" "$long_seconds"; do
  dir="$work/$seconds"
  mkdir -p "$dir"
  "$make_input" "$dir/in.wav" "$seconds" "$rate" "$channels" >/dev/null

  # lagstream reads in.wav and writes out.wav in its working directory.
  if (cd "$dir" && /usr/bin/time -f %M -o "$dir/lagstream.rss" "$bin/lagstream"); then
    check "lagstream, $seconds s" "$compare" "$dir/in.wav" "$dir/out.wav" \
      "$lagstream_lag" $((2 * lagstream_lag))
  else
    report+=("  FAIL  lagstream, $seconds s: exit status $?")
    failures=$((failures + 1))
  fi
  rss[lagstream-$seconds]=$(tail -n 1 "$dir/lagstream.rss")
  rm -f "$dir/out.wav"

  if /usr/bin/time -f %M -o "$dir/levelride.rss" \
    "$bin/levelride" "$dir/in.wav" "$dir/levelled.wav" "$params" >/dev/null; then
    check "levelride, $seconds s" "$compare" "$dir/in.wav" "$dir/levelled.wav" \
      "$levelride_lag" 0
  else
    report+=("  FAIL  levelride, $seconds s: exit status $?")
    failures=$((failures + 1))
  fi
  rss[levelride-$seconds]=$(tail -n 1 "$dir/levelride.rss")
  rm -f "$dir/levelled.wav" "$dir/in.wav"
done

for program in lagstream levelride; do
  short=${rss[$program-$short_seconds]}
  long=${rss[$program-$long_seconds]}
  diff=$((long > short ? long - short : short - long))
  text="$program peak RSS: $short KiB ($short_seconds s), $long KiB ($long_seconds s), difference $diff KiB"
  if [ "$diff" -lt 1024 ]; then
    report+=("  ok    $text")
  else
    report+=("  FAIL  $text (1024 KiB allowed)")
    failures=$((failures + 1))
  fi
done

echo "== soak: ${long_seconds} s and ${short_seconds} s of stereo at $rate Hz"
printf '%s\n' "${report[@]}"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"

#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz/, writes
# their seed corpora, and runs every target for SECONDS (default 60), two at
# a time, each on a fresh working corpus. Prints the executions of every
# target; exits non-zero on any finding (a crash, a sanitizer report, a leak,
# a timeout, an out-of-memory or a failed check of a target), whose input is
# kept in build-fuzz/findings/.
#
#   bash scripts/fuzz.sh [SECONDS]
#
# Extra libFuzzer flags can be given in FUZZ_FLAGS (e.g. FUZZ_FLAGS=-jobs=4).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [SECONDS_PER_TARGET]" >&2; exit 2 ;;
esac
build=build-fuzz
targets=(delay dynamics params audio)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}  # build and test jobs: JOBS, or the core count

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOUNDKIT_SANITIZE=ON -DSOUNDKIT_BUILD_FUZZ=ON \
  -DSOUNDKIT_BUILD_TESTS=OFF -DSOUNDKIT_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_make_seeds "${targets[@]/#/fuzz_}"

rm -rf "$build/seeds" "$build/corpus" "$build/findings" "$build/logs" "$build/tmp"
# fuzz_audio's scratch files go to TMPDIR: here, so nothing is left elsewhere.
mkdir -p "$build/findings" "$build/logs" "$build/tmp"
for t in "${targets[@]}"; do mkdir -p "$build/seeds/$t" "$build/corpus/$t"; done
"$build/fuzz/fuzz_make_seeds" "$build/seeds"

run_one() {
  local t=$1
  local status=0
  # shellcheck disable=SC2086
  TMPDIR="$build/tmp" "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 \
    -timeout=10 -artifact_prefix="$build/findings/$t-" ${FUZZ_FLAGS:-} \
    "$build/corpus/$t" "$build/seeds/$t" >"$build/logs/$t.log" 2>&1 || status=$?
  echo "$status" >"$build/logs/$t.status"
}

# Two targets at a time.
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  run_one "${targets[i]}" &
  if ((i + 1 < ${#targets[@]})); then run_one "${targets[i + 1]}" & fi
  wait
done

failed=0
echo "== fuzzing, $seconds s per target"
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  status=$(cat "$build/logs/$t.status")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  findings=$(find "$build/findings" -name "$t-*" | wc -l)
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ] ||
    grep -qE '^SUMMARY: |ERROR: libFuzzer|runtime error:|check failed' "$log"; then
    printf 'fuzz_%-9s %12s executions  FINDING (exit %s)\n' "$t" "${execs:-?}" "$status"
    grep -E 'check failed|first difference|runtime error:|^SUMMARY: |ERROR: |Test unit written' "$log" | head -n 8 | sed 's/^/    /'
    failed=1
  else
    printf 'fuzz_%-9s %12s executions  ok\n' "$t" "${execs:-?}"
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "findings and logs: $build/findings/, $build/logs/ (rerun one: $build/fuzz/fuzz_TARGET FILE)"
  exit 1
fi

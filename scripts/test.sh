#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Sets the kit up, then runs the whole test suite: the release build; on a
# clean bookworm root the demo, the setup and the release suite, and the
# Debian packages round trip; the plugin; the batch engines; the installed
# kit used from other projects; an AddressSanitizer + UBSan build; a
# ThreadSanitizer build of the manifest mode; valgrind
# (the unit tests and every program run of the program tests); the fuzz
# targets for a bounded time each. At the end the machine is as it was: no
# package removed, no service enabled or left running, no mount left.
set -euo pipefail
cd "$(dirname "$0")/.."
machine_state=$(mktemp)
trap 'rm -f "$machine_state"' EXIT
bash scripts/machine-state.sh save "$machine_state"
bash scripts/setup.sh
bash scripts/install-packages.sh @check   # the tools of the checks below
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}  # build and test jobs: JOBS, or the core count

echo "== tests (release build)"
ctest --test-dir build -j "$jobs" --output-on-failure

echo "== a clean bookworm root: the demo, setup and the release suite, the Debian packages"
bash scripts/check-fresh.sh

echo "== LV2 plugin: Turtle, install, host tests, valgrind"; bash scripts/check-lv2.sh

echo "== batch engines: GNU parallel (local, ssh), a Slurm array"; bash scripts/engines.sh

echo "== pipes: sox and ffmpeg | levelride - - | sox and ffmpeg"; bash tests/pipes_check.sh

echo "== install, and use from other projects"
bash scripts/check-install.sh

echo "== tests (AddressSanitizer + UBSan)"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DSOUNDKIT_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize -j "$jobs" --output-on-failure

echo "== tests (ThreadSanitizer: manifest mode, many jobs at once)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOUNDKIT_SANITIZE_THREAD=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target levelride lagstream batch_program_test
TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
  ctest --test-dir build-tsan -j "$jobs" --output-on-failure -R '^Batch\.'

echo "== tests (valgrind)"
valgrind_cmd="valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible --show-leak-kinds=definite,indirect,possible"
for t in delay_test dynamics_test dynamics_keyed_test pcm_test fault_test dynamics_fault_test levelride_params_test params_keyed_test drain_test; do
  $valgrind_cmd "build/tests/$t" --gtest_brief=1
done
SOUNDKIT_PROGRAM_WRAPPER="$valgrind_cmd" ctest --test-dir build -j "$jobs" --output-on-failure -L program

echo "== fuzzing (ASan + UBSan, 60 s per target)"
bash scripts/fuzz.sh 60

echo "== the machine as it was"
bash scripts/machine-state.sh compare "$machine_state"

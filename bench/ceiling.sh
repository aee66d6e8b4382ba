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
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSOUNDKIT_BUILD_TESTS=OFF \
  -DSOUNDKIT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-4}" --target bench_ceiling >/dev/null
"$build/bench/bench_ceiling" "$@"

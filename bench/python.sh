#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The Python module against the C core on 1-second blocks, one command:
#
#   bash bench/python.sh                 prints the table (bench/python.py)
#   bash bench/python.sh --instructions  the same in instruction counts
#                                        (valgrind's callgrind; steady on a
#                                        loaded machine, a few minutes)
#
# Environment: BENCH_SECONDS (default 30), BENCH_RUNS (default 5),
# BENCH_CPUS (the processor it is pinned to; default the first of 2-5 where
# there are more than six, else 0). Installs what is missing (root or
# sudo) and builds in build-bench-python/ (Release, tests off).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build-bench-python
bash scripts/install-packages.sh @demo @build python3-numpy python3-soundfile valgrind >&2
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 4 ] || jobs=4
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSOUNDKIT_BUILD_BENCH=ON \
  -DSOUNDKIT_BUILD_TESTS=OFF -DSOUNDKIT_BUILD_PYTHON=ON >/dev/null
cmake --build "$build" -j "$jobs" --target soundkit_python bench_python_core >/dev/null
if [ -z "${BENCH_CPUS:-}" ]; then
  BENCH_CPUS=0
  [ "$(nproc)" -le 6 ] || BENCH_CPUS=2
fi
mode=()
if [ "${1:-}" = --instructions ]; then
  mode=(--instructions)
  shift
fi
PYTHONPATH=$build/python/module taskset -c "${BENCH_CPUS%%[-,]*}" \
  /usr/bin/python3 "$root/bench/python.py" "${mode[@]}" "$build/bench/bench_python_core" "$@"

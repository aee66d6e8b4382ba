#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Installs what levelride needs (the group demo of scripts/packages.txt, only
# the packages missing; no test tools),
# builds it and runs it on the bundled example programme with the bundled
# musical settings (the keyed form of examples/musical.params).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh @demo
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}  # build jobs: JOBS, or the core count
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSOUNDKIT_BUILD_TESTS=OFF \
  -DSOUNDKIT_BUILD_PYTHON=OFF >/dev/null
cmake --build build -j "$jobs" --target levelride
mkdir -p build/demo
./build/levelride examples/programme.wav build/demo/programme-levelride.wav examples/musical.keyed
echo "levelride wrote $(pwd)/build/demo/programme-levelride.wav"
echo "(from examples/programme.wav with the parameters in examples/musical.keyed)"

#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Installs what the kit and its tests need (the groups demo, build and test
# of scripts/packages.txt, only the packages missing) and builds it in build/. Run from anywhere; needs root or sudo for apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-packages.sh @demo @build @test

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}  # build and test jobs: JOBS, or the core count
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSOUNDKIT_BUILD_TESTS=ON -DSOUNDKIT_BUILD_PYTHON=ON >/dev/null
cmake --build build -j "$jobs"

#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Installs what the kit needs (Debian packages, only those missing) and
# builds it in build/. Run from anywhere; needs root or sudo for apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ pkg-config libsndfile1-dev libebur128-dev libsleef-dev libexpat1-dev libgtest-dev googletest valgrind
  clang libclang-rt-14-dev bash-completion lv2-dev liblilv-dev nlohmann-json3-dev)
bash scripts/install-packages.sh "${packages[@]}"

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}  # build and test jobs: JOBS, or the core count
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSOUNDKIT_BUILD_TESTS=ON >/dev/null
cmake --build build -j "$jobs"

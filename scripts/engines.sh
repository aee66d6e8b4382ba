#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The batch recipes on the engines users run them on, each on this machine
# only (127.0.0.1) with its daemons started and stopped by its own script:
# GNU parallel (locally and over ssh), a Slurm job array and a Dask cluster.
# Each is bounded in time. Run after scripts/setup.sh has built build/.
#
#   bash scripts/engines.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
timeout --kill-after=30 900 bash tests/batch/parallel_check.sh "$build"
timeout --kill-after=30 900 bash tests/batch/slurm_check.sh "$build"
timeout --kill-after=30 900 bash tests/batch/dask_check.sh "$build"

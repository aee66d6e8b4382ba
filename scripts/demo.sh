#!/usr/bin/env bash
# Sets the kit up and runs levelride on the bundled example programme with
# the bundled musical settings (the keyed form of examples/musical.params).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
mkdir -p build/demo
./build/levelride examples/programme.wav build/demo/programme-levelride.wav examples/musical.keyed
echo "levelride wrote $(pwd)/build/demo/programme-levelride.wav"
echo "(from examples/programme.wav with the parameters in examples/musical.keyed)"

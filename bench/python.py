#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""The Python module's overhead over the C core, on 1-second blocks.

    python3 bench/python.py CORE_DRIVER [AUDIO [PARAMS]]

CORE_DRIVER is bench_python_core (bench/python.sh builds it). The audio
(default examples/programme.wav, looped to BENCH_SECONDS, default 30 s) is
cut into 1-second blocks; each round runs a fresh processor over all of
them, the fastest of BENCH_RUNS rounds (default 5) counts. The C core runs
the same stream in the same blocks into one reused buffer; the module
returns a new array per block, as its callers get it.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile

import soundkit


def best_round(run, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    core = sys.argv[1]
    audio = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "examples", "programme.wav")
    params = sys.argv[3] if len(sys.argv) > 3 else os.path.join(root, "examples", "musical.keyed")
    seconds = int(os.environ.get("BENCH_SECONDS", "30"))
    rounds = int(os.environ.get("BENCH_RUNS", "5"))

    x, rate = soundfile.read(audio, always_2d=True)
    x = np.ascontiguousarray(np.resize(x, (rate * seconds, x.shape[1])))
    frames, channels = x.shape
    settings = soundkit.Settings.load(params)
    blocks = [x[i:i + rate] for i in range(0, frames - rate + 1, rate)]

    with tempfile.NamedTemporaryFile(suffix=".raw") as raw:
        x.tofile(raw.name)
        core_ns = float(subprocess.run(
            [core, raw.name, str(rate), str(channels), params, str(rate), str(rounds)],
            check=True, capture_output=True, text=True).stdout)

    def module(dtype=None, gain=False):
        data = blocks if dtype is None else [b.astype(dtype) for b in blocks]

        def run():
            d = soundkit.Dynamics(settings, rate, channels)
            for b in data:
                d.process(b, gain=gain)
        return 1e9 * best_round(run, rounds) / len(blocks)

    rows = [
        ("C core (dynamics_process into a reused buffer)", core_ns),
        ("soundkit.Dynamics.process, float64 (frames, channels)", module()),
        ("soundkit.Dynamics.process, float32", module(np.float32)),
        ("soundkit.Dynamics.process(gain=True), float64", module(gain=True)),
    ]
    print(f"Python module on 1-second blocks: {os.path.basename(audio)} looped to {seconds} s, "
          f"{rate} Hz, {channels} channels, {os.path.basename(params)}, kernel "
          f"{soundkit.kernel()}, fastest of {rounds} rounds")
    print(f"{'path':<58} {'ms per block':>12} {'over the core':>14}")
    for name, ns in rows:
        print(f"{name:<58} {ns / 1e6:>12.3f} {100 * (ns / core_ns - 1):>13.1f} %")


if __name__ == "__main__":
    main()

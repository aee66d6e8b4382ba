#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""The Python module's overhead over the C core, on 1-second blocks.

    python3 bench/python.py CORE_DRIVER [AUDIO [PARAMS]]
    python3 bench/python.py --instructions CORE_DRIVER [AUDIO [PARAMS]]

CORE_DRIVER is bench_python_core (bench/python.sh builds it). The audio
(default examples/programme.wav, looped to BENCH_SECONDS, default 30 s) is
cut into 1-second blocks; each round runs a fresh processor over all of
them, the fastest of BENCH_RUNS rounds (default 5) counts. The C core runs
the same stream in the same blocks into one reused buffer; the module
returns a new array per block, as its callers get it.

--instructions counts instructions instead of timing (valgrind's
callgrind, which a loaded machine does not disturb): each side runs one
round and two, and the difference is one round's count.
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


def instructions(command):
    """The instructions callgrind counts for a command."""
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
                          + command, capture_output=True, text=True, check=True)
    for line in done.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1])
    raise RuntimeError("callgrind gave no count:\n" + done.stderr)


MODULE_ROUNDS = """
import sys, numpy as np, soundkit
x = np.load(sys.argv[1]); rate = int(sys.argv[2]); rounds = int(sys.argv[4])
dtype, gain = sys.argv[5], sys.argv[6] == "1"
settings = soundkit.Settings.load(sys.argv[3])
blocks = [x[i:i + rate].astype(dtype) for i in range(0, len(x) - rate + 1, rate)]
for _ in range(rounds):
    d = soundkit.Dynamics(settings, rate, x.shape[1])
    for b in blocks:
        d.process(b, gain=gain)
"""


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    args = sys.argv[1:]
    counting = bool(args) and args[0] == "--instructions"
    if counting:
        args = args[1:]
    core = args[0]
    audio = args[1] if len(args) > 1 else os.path.join(root, "examples", "programme.wav")
    params = args[2] if len(args) > 2 else os.path.join(root, "examples", "musical.keyed")
    seconds = int(os.environ.get("BENCH_SECONDS", "30"))
    rounds = int(os.environ.get("BENCH_RUNS", "5"))

    x, rate = soundfile.read(audio, always_2d=True)
    x = np.ascontiguousarray(np.resize(x, (rate * seconds, x.shape[1])))
    frames, channels = x.shape
    settings = soundkit.Settings.load(params)
    blocks = [x[i:i + rate] for i in range(0, frames - rate + 1, rate)]

    if counting:
        count_instructions(core, x, rate, channels, params, len(blocks), audio, seconds)
        return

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


def count_instructions(core, x, rate, channels, params, blocks, audio, seconds):
    with tempfile.TemporaryDirectory() as work:
        raw = os.path.join(work, "x.raw")
        x.tofile(raw)
        npy = os.path.join(work, "x.npy")
        np.save(npy, x)
        script = os.path.join(work, "rounds.py")
        with open(script, "w") as f:
            f.write(MODULE_ROUNDS)

        def core_round():
            one, two = (instructions([core, raw, str(rate), str(channels), params, str(rate),
                                      str(r)]) for r in (1, 2))
            return (two - one) / blocks

        def module_round(dtype="float64", gain=False):
            one, two = (instructions([sys.executable, script, npy, str(rate), params, str(r),
                                      dtype, "1" if gain else "0"]) for r in (1, 2))
            return (two - one) / blocks

        base = core_round()
        rows = [
            ("C core (dynamics_process into a reused buffer)", base),
            ("soundkit.Dynamics.process, float64 (frames, channels)", module_round()),
            ("soundkit.Dynamics.process, float32", module_round("float32")),
            ("soundkit.Dynamics.process(gain=True), float64", module_round(gain=True)),
        ]
    print(f"Python module on 1-second blocks, instructions (callgrind): "
          f"{os.path.basename(audio)} looped to {seconds} s, {rate} Hz, {channels} channels, "
          f"{os.path.basename(params)}")
    print(f"{'path':<58} {'Minstr per block':>16} {'over the core':>14}")
    for name, n in rows:
        print(f"{name:<58} {n / 1e6:>16.3f} {100 * (n / base - 1):>13.2f} %")


if __name__ == "__main__":
    main()

# SPDX-License-Identifier: ISC
"""Shared fixtures: test signals, and the programs' binaries."""
import os
import shutil

import numpy as np
import pytest

# A sanitizer build preloads the sanitizer's runtime into the interpreter
# (python/CMakeLists.txt); the kit's programs the tests start carry their
# own, and clang's would clash with a second copy.
os.environ.pop("LD_PRELOAD", None)


def signal(frames, channels, seed=1, level=0.5):
    """A programme-like test signal: bursts of noise at changing levels, with
    a loud stretch (limiter), a quiet one (expander, gate) and silence."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, (frames, channels))
    envelope = np.ones(frames)
    quarter = max(frames // 4, 1)
    envelope[:quarter] = 1.5          # beyond full scale: the limiter
    envelope[quarter:2 * quarter] = 0.3
    envelope[2 * quarter:3 * quarter] = 0.0005   # the expander and the gate
    envelope[3 * quarter + quarter // 2:] = 0.0  # digital silence
    return level * x * envelope[:, None]


@pytest.fixture
def program():
    """The path of a program binary of the build (levelride, lagstream)."""
    def find(name):
        path = os.environ.get("SOUNDKIT_" + name.upper()) or shutil.which(name)
        if path is None:
            pytest.fail(f"{name}: set SOUNDKIT_{name.upper()} to the program's binary")
        return path
    return find

# SPDX-License-Identifier: ISC
"""levelride() and lagstream() against the programs, on the same samples:
the array written with soundfile, the real program run on the file, its
output read back and compared bit for bit."""
import subprocess

import numpy as np
import pytest
import soundfile

import soundkit
from conftest import signal

# (sample rate, channels, file subtype, numpy dtype it reads back as)
STREAMS = [
    pytest.param(44100, 2, "DOUBLE", np.float64, id="44100-stereo-double"),
    pytest.param(48000, 1, "DOUBLE", np.float64, id="48000-mono-double"),
    pytest.param(22050, 3, "DOUBLE", np.float64, id="22050-3ch-double"),
    pytest.param(48000, 2, "FLOAT", np.float32, id="48000-stereo-float"),
]

KEYED = {
    "defaults": {},
    "hard": dict(compressor_db=-30, compressor_ratio=6, limiter_db=-10, attack_ms=0.3,
                 release_ms=60, makeup_db=4.5, hysteresis=0.002),
    "interval": dict(gain_interval=5, lookahead_ms=12.5, rms_ms=10, gate_db=-60,
                     expander_db=-40, expander_ratio=0.3),
}


def run(command, cwd):
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def written(path, x, rate, subtype):
    soundfile.write(str(path), x, rate, subtype=subtype, format="WAV")
    read, read_rate = soundfile.read(str(path), dtype=x.dtype, always_2d=True)
    assert read_rate == rate
    return read


@pytest.mark.parametrize("rate, channels, subtype, dtype", STREAMS)
@pytest.mark.parametrize("name", KEYED)
@pytest.mark.parametrize("frames", [30011])
def test_levelride_keyed_matches_the_program(tmp_path, program, rate, channels, subtype, dtype,
                                             name, frames):
    x = written(tmp_path / "in.wav", signal(frames, channels).astype(dtype), rate, subtype)
    settings = soundkit.Settings(**KEYED[name])
    (tmp_path / "params.keyed").write_text(settings.to_keyed())
    run([program("levelride"), "-q", "in.wav", "out.wav", "params.keyed"], tmp_path)
    expected, _ = soundfile.read(str(tmp_path / "out.wav"), dtype=dtype, always_2d=True)
    got = soundkit.levelride(x, rate, settings)
    assert got.dtype == dtype
    assert got.shape == (frames + soundkit.Dynamics(settings, rate, channels).latency, channels)
    assert got.shape == expected.shape
    assert np.array_equal(got, expected)


@pytest.mark.parametrize("line, channels", [
    pytest.param("480 1 0.005 0.0001 0.0002 -35 -27.5 -9 -1 0.25 0.5 2 10 0 0", 2, id="even-D"),
    pytest.param("7 2 0.01 0.001 0.001 -30 -20 -6 -2 0.5 0.5 3 20 1.5 0.001", 2, id="odd-D"),
    pytest.param("0 1 0.5 0.01 0.01 -40 -30 -12 -3 0.25 0.5 4 10 0 0", 1, id="no-look-ahead"),
])
def test_levelride_fifteen_numbers_match_the_program(tmp_path, program, line, channels):
    x = written(tmp_path / "in.wav", signal(20000, channels), 32000, "DOUBLE")
    (tmp_path / "params.txt").write_text(line + "\n")
    settings = soundkit.Settings.load(str(tmp_path / "params.txt"))
    assert settings.form == "fifteen"
    run([program("levelride"), "-q", "in.wav", "out.wav", "params.txt"], tmp_path)
    expected, _ = soundfile.read(str(tmp_path / "out.wav"), dtype=np.float64, always_2d=True)
    got = soundkit.levelride(x, 32000, settings)
    assert got.shape == expected.shape
    assert np.array_equal(got, expected)


def test_levelride_mono_1d(tmp_path, program):
    x = written(tmp_path / "in.wav", signal(10000, 1), 16000, "DOUBLE")
    (tmp_path / "p.keyed").write_text(soundkit.Settings().to_keyed())
    run([program("levelride"), "-q", "in.wav", "out.wav", "p.keyed"], tmp_path)
    expected, _ = soundfile.read(str(tmp_path / "out.wav"), dtype=np.float64)
    got = soundkit.levelride(x[:, 0], 16000, soundkit.Settings())
    assert got.ndim == 1
    assert np.array_equal(got, expected)


@pytest.mark.parametrize("rate, channels, subtype, dtype", STREAMS)
def test_lagstream_matches_the_program(tmp_path, program, rate, channels, subtype, dtype):
    x = written(tmp_path / "in.wav", signal(12345, channels).astype(dtype), rate, subtype)
    run([program("lagstream"), "-q"], tmp_path)
    expected, _ = soundfile.read(str(tmp_path / "out.wav"), dtype=dtype, always_2d=True)
    got = soundkit.lagstream(x, rate)
    lag = int(rate * 0.05)
    assert got.shape == (12345 + lag, channels) == expected.shape
    assert np.array_equal(got, expected)
    # And what a delay of 50 ms is, by hand: silence, then the input.
    assert np.all(got[:lag] == 0) and np.array_equal(got[lag:], x)


@pytest.mark.parametrize("rate, channels", [(44100, 2), (48000, 1), (8000, 6)])
@pytest.mark.parametrize("name", KEYED)
def test_fifteen_is_what_show_params_prints(tmp_path, program, rate, channels, name):
    soundfile.write(str(tmp_path / "in.wav"), np.zeros((10, channels)), rate, subtype="FLOAT")
    settings = soundkit.Settings(**KEYED[name])
    (tmp_path / "p.keyed").write_text(settings.to_keyed())
    shown = subprocess.run([program("levelride"), "--show-params", "in.wav", "p.keyed"],
                           cwd=tmp_path, capture_output=True, text=True, check=True)
    first = [float(v) for v in shown.stdout.splitlines()[0].split()]
    assert list(settings.fifteen(rate, channels)) == first

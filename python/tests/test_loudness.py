# SPDX-License-Identifier: ISC
"""measure() against BS.1770's reference tone and the kit's meter; levelride's
loudness target against the program on the same samples."""
import os
import subprocess
import warnings

import numpy as np
import pytest
import soundfile

import soundkit
from conftest import signal


def tone(seconds, rate, channels, dbfs, hz=997.0):
    t = np.arange(int(seconds * rate)) / rate
    x = 10 ** (dbfs / 20) * np.sin(2 * np.pi * hz * t)
    return np.repeat(x[:, None], channels, axis=1)


# BS.1770: a 997 Hz sine at 0 dBFS in one channel reads -3.01 LUFS; the same
# in both channels of a stereo pair 3.01 dB more. Its true and sample peak
# are its amplitude; a steady tone has no loudness range.
@pytest.mark.parametrize("channels, dbfs, lufs", [
    (1, -20.0, -23.01),
    (2, -20.0, -20.0),
    (1, -6.0, -9.01),
    (2, -30.0, -30.0),
])
def test_reference_tone(channels, dbfs, lufs):
    x = tone(10, 48000, channels, dbfs)
    m = soundkit.measure(x if channels > 1 else x[:, 0], 48000)
    assert m.status == "measured"
    assert m.integrated == pytest.approx(lufs, abs=0.02)
    assert m.sample_peak == pytest.approx(dbfs, abs=1e-6)
    assert m.true_peak == pytest.approx(dbfs, abs=0.05)
    assert m.range == pytest.approx(0.0, abs=0.01)
    assert m.frames == len(x)


@pytest.mark.parametrize("x, status", [
    (np.zeros((48000 * 2, 2)), "silent"),
    (tone(0.2, 48000, 2, -20), "shorter than one 400 ms block"),
    (tone(2, 48000, 1, -90), "below the -70 LUFS gate throughout"),
    (np.full((48000, 1), np.nan), "not measurable (non-finite samples)"),
])
def test_no_integrated_loudness_says_why(x, status):
    m = soundkit.measure(x, 48000)
    assert m.integrated is None
    assert m.status == status


@pytest.mark.parametrize("rate, channels", [(48000, 2), (44100, 1), (32000, 6)])
def test_measure_is_the_kits_meter(tmp_path, rate, channels):
    x = signal(rate * 5, channels)
    path = tmp_path / "x.wav"
    soundfile.write(str(path), x, rate, subtype="DOUBLE")
    tool = soundkit_tool("loudness_measure")
    line = subprocess.run([tool, str(path)], capture_output=True, text=True, check=True).stdout
    figures = [None if v == "none" else float(v) for v in line.split()[1:]]
    m = soundkit.measure(x, rate)
    got = [m.integrated, m.range, m.true_peak, m.sample_peak]
    for a, b in zip(got, figures):
        assert (a is None) == (b is None)
        if a is not None:
            assert round(a, 3) == pytest.approx(b, abs=1e-9)


def soundkit_tool(name):
    path = os.environ.get("SOUNDKIT_" + name.upper())
    if path is None:
        pytest.fail(f"set SOUNDKIT_{name.upper()} to the build's {name}")
    return path


def run_program(tmp_path, program, samples, options, parameters, name="p.keyed",
                subtype="DOUBLE", dtype=np.float64):
    """Writes `samples` as a 48 kHz in.wav and runs levelride -q OPTIONS on it with
    `parameters` as the file NAME; returns the input as read back, the program's output
    and its standard error."""
    soundfile.write(str(tmp_path / "in.wav"), samples.astype(dtype), 48000, subtype=subtype)
    x, _ = soundfile.read(str(tmp_path / "in.wav"), dtype=dtype, always_2d=True)
    (tmp_path / name).write_text(parameters)
    done = subprocess.run([program("levelride"), "-q", *options, "in.wav", "out.wav", name],
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    expected, _ = soundfile.read(str(tmp_path / "out.wav"), dtype=dtype, always_2d=True)
    return x, expected, done.stderr


# (options of the program, keyword arguments of levelride())
TARGETS = [
    pytest.param(["--target-lufs", "-16"], dict(target_lufs=-16), id="target-16"),
    pytest.param([], dict(settings_key=-20.5), id="target-lufs-key"),
    pytest.param(["--preset", "streaming"], dict(preset="streaming", settings_key=-17),
                 id="key-over-preset"),
    pytest.param(["--preset", "broadcast"], dict(preset="broadcast"), id="broadcast"),
    pytest.param(["--preset", "podcast", "--target-lufs", "-19.5"],
                 dict(preset="podcast", target_lufs=-19.5), id="podcast-at-19.5"),
]


@pytest.mark.parametrize("options, keys", TARGETS)
@pytest.mark.parametrize("channels, subtype, dtype", [
    (2, "DOUBLE", np.float64), (1, "DOUBLE", np.float64), (2, "FLOAT", np.float32)])
def test_target_matches_the_program(tmp_path, program, options, keys, channels, subtype, dtype):
    keys = dict(keys)
    key = keys.pop("settings_key", None)
    settings = soundkit.Settings(compressor_db=-24, **({} if key is None else {"target_lufs": key}))
    x, expected, _ = run_program(tmp_path, program, signal(48000 * 4, channels, level=0.2),
                                 options, settings.to_keyed(), subtype=subtype, dtype=dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # these reach their target
        got = soundkit.levelride(x, 48000, settings, **keys)
    assert got.dtype == dtype
    assert np.array_equal(got, expected)
    target = keys.get("target_lufs", key if key is not None else
                      {"broadcast": -23, "podcast": -16}.get(keys.get("preset")))
    assert soundkit.measure(got.astype(np.float64), 48000).integrated == \
        pytest.approx(target, abs=0.1)


# Targets the gain alone would drive over the ceiling: the limiter takes
# the peaks (the default -1 dBTP, a given ceiling, or the keys' ceiling and
# limiting allowed) and the trials land the target after it.
LIMITED = [
    pytest.param(["--target-lufs", "-8"], {}, dict(target_lufs=-8), -8, -1, id="default-ceiling"),
    pytest.param(["--target-lufs", "-10", "--ceiling-dbtp", "-2"], {},
                 dict(target_lufs=-10, ceiling_dbtp=-2), -10, -2, id="ceiling-given"),
    pytest.param([], dict(target_lufs=-9, ceiling_dbtp=-1.5, max_limiting_db=4), {}, -9, -1.5,
                 id="keys"),
]


@pytest.mark.parametrize("options, keys, arguments, target, ceiling", LIMITED)
@pytest.mark.parametrize("channels, subtype, dtype", [   # (mono: 3 LU quieter, out of reach)
    (2, "DOUBLE", np.float64), (2, "FLOAT", np.float32)])
def test_target_through_the_limiter_matches_the_program(tmp_path, program, options, keys,
                                                        arguments, target, ceiling, channels,
                                                        subtype, dtype):
    settings = soundkit.Settings(compressor_db=-24, **keys)
    x, expected, _ = run_program(tmp_path, program, signal(48000 * 4, channels, level=0.2),
                                 options, settings.to_keyed(), subtype=subtype, dtype=dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # these reach their target
        got = soundkit.levelride(x, 48000, settings, **arguments)
    assert np.array_equal(got, expected)
    out = soundkit.measure(got.astype(np.float64), 48000)
    assert out.integrated == pytest.approx(target, abs=0.1)
    assert out.true_peak <= ceiling
    # The static gain alone (target less the dynamics' loudness) would put
    # the true peak at least a dB over the ceiling: the limiter had to act.
    plain = soundkit.measure(soundkit.levelride(x.astype(np.float64), 48000,
                                                soundkit.Settings(compressor_db=-24)), 48000)
    assert plain.true_peak + (target - plain.integrated) > ceiling + 1.0


def test_shortfall_as_the_program_says_it(tmp_path, program):
    # Loud noise with peaks near full scale cannot reach 0 LUFS under -1 dBTP
    # with at most 6 dB of limiting.
    x, expected, said = run_program(tmp_path, program, signal(48000 * 3, 2, level=0.6),
                                    ["--target-lufs", "0"], soundkit.Settings().to_keyed())
    assert "the ceiling allows no more" in said
    with pytest.warns(UserWarning, match=r"reached .* of 0 LUFS: the ceiling allows no more"):
        got = soundkit.levelride(x, 48000, soundkit.Settings(), target_lufs=0)
    assert np.array_equal(got, expected)
    assert soundkit.measure(got, 48000).true_peak <= -1.0
    with pytest.raises(ValueError, match=r"the ceiling allows no more \(strict"):
        soundkit.levelride(x, 48000, soundkit.Settings(), target_lufs=0, strict=True)


@pytest.mark.parametrize("keys, message", [
    (dict(target_lufs=-80), "target_lufs: -80 is outside -70 ... 0 LUFS"),
    (dict(target_lufs=1), "target_lufs: 1 is outside -70 ... 0 LUFS"),
    (dict(preset="loud"), "preset: unknown preset 'loud' (broadcast, podcast, streaming, speech)"),
    (dict(strict=True), "strict goes with a target (target_lufs or preset)"),
])
def test_target_refusals(keys, message):
    with pytest.raises(ValueError) as refused:
        soundkit.levelride(np.zeros((1000, 2)), 48000, soundkit.Settings(), **keys)
    assert str(refused.value) == message


def test_presets_are_the_programs(program):
    listed = subprocess.run([program("levelride"), "--preset", "list"], capture_output=True,
                            text=True, check=True).stdout.splitlines()
    assert [line.split()[0] for line in listed] == [p[0] for p in soundkit.PRESETS]
    for line, (name, lufs, ceiling, _) in zip(listed, soundkit.PRESETS):
        assert float(line.split()[1]) == lufs and float(line.split()[3]) == ceiling


# (options of the program, settings keys, keyword arguments of levelride())
CEILINGS = [
    pytest.param(["--ceiling-dbtp", "-3"], {}, dict(ceiling_dbtp=-3), id="option"),
    pytest.param([], dict(ceiling_dbtp=-2, ceiling_release_ms=25), {}, id="keys"),
    pytest.param(["--ceiling-dbtp", "-6"], dict(ceiling_dbtp=-1), dict(ceiling_dbtp=-6),
                 id="option-over-key"),
]


@pytest.mark.parametrize("options, keys, arguments", CEILINGS)
@pytest.mark.parametrize("channels, subtype, dtype", [
    (2, "DOUBLE", np.float64), (1, "DOUBLE", np.float64), (2, "FLOAT", np.float32)])
def test_ceiling_matches_the_program(tmp_path, program, options, keys, arguments, channels,
                                     subtype, dtype):
    settings = soundkit.Settings(**keys)
    x, expected, _ = run_program(tmp_path, program, signal(48000 * 2, channels, level=0.9),
                                 options, settings.to_keyed(), subtype=subtype, dtype=dtype)
    got = soundkit.levelride(x, 48000, settings, **arguments)
    assert got.shape == expected.shape
    assert np.array_equal(got, expected)
    # The limiter's latency comes on top of the look-ahead; the true peak
    # stays under the ceiling (its margin is 0.12 dB).
    assert len(got) > len(x) + soundkit.Dynamics(settings, 48000, channels).latency
    ceiling = arguments.get("ceiling_dbtp", keys.get("ceiling_dbtp"))
    assert soundkit.measure(got.astype(np.float64), 48000).true_peak <= ceiling


@pytest.mark.parametrize("settings, arguments, message", [
    (dict(max_limiting_db=3), {}, "max_limiting_db goes with a loudness target"),
    ({}, dict(ceiling_dbtp=1), "ceiling_dbtp: 1 is outside -30 ... 0 dBTP"),
])
def test_ceiling_refusals(settings, arguments, message):
    with pytest.raises(ValueError) as refused:
        soundkit.levelride(np.zeros((1000, 2)), 48000, soundkit.Settings(**settings), **arguments)
    assert str(refused.value).startswith(message)


def test_target_with_a_drain_ending_inside_a_frame(tmp_path, program):
    # D = 7 samples of a stereo stream: fifteen numbers, and a drain that
    # ends inside a frame (completed with silence at the end).
    x, expected, _ = run_program(tmp_path, program, signal(48000 * 3, 2, level=0.2),
                                 ["--target-lufs", "-18"],
                                 "7 1 0.01 0.001 0.001 -30 -20 -6 -2 0.5 0.5 3 20 1.5 0.001\n",
                                 name="p.txt")
    got = soundkit.levelride(x, 48000, soundkit.Settings.load(str(tmp_path / "p.txt")),
                             target_lufs=-18)
    assert np.array_equal(got, expected)

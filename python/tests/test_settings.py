# SPDX-License-Identifier: ISC
"""Settings: keys and defaults, the programs' checks and messages, the files."""
import math

import pytest

import soundkit

DEFAULTS = {
    "lookahead_ms": 5, "gain_interval": 1, "attack_ms": 1, "release_ms": 120, "rms_ms": 50,
    "gate_db": -70, "expander_db": -55, "compressor_db": -18, "limiter_db": -2,
    "gate_ratio": 0.25, "expander_ratio": 0.5, "compressor_ratio": 2, "limiter_ratio": 10,
    "makeup_db": 0, "hysteresis": 0,
}


def test_keys_and_defaults_are_the_keyed_files():
    s = soundkit.Settings()
    assert soundkit.Settings.keys == tuple(DEFAULTS)
    assert s.to_dict() == DEFAULTS
    for key, value in DEFAULTS.items():
        assert getattr(s, key) == value


def test_keys_given_change_only_themselves():
    s = soundkit.Settings(attack_ms=3.5, limiter_db=-1)
    assert s.attack_ms == 3.5 and s.limiter_db == -1
    assert s.release_ms == 120
    t = s.replace(release_ms=80)
    assert t.release_ms == 80 and t.attack_ms == 3.5 and s.release_ms == 120


# The defaults for 48000 Hz stereo, worked out from the conversion rules:
# D = round(5 * 48) * 2; weights 1 - exp(-1000 / (t * rate * channels));
# levels dBFS / 2.
def test_fifteen_by_hand():
    f = soundkit.Settings().fifteen(48000, 2)
    weight = lambda ms: -math.expm1(-1000 / (ms * 48000 * 2))
    assert f[:2] == (480.0, 1)
    assert f[2] == pytest.approx(weight(1), rel=1e-15)
    assert f[3] == pytest.approx(weight(120), rel=1e-15)
    assert f[4] == pytest.approx(weight(50), rel=1e-15)
    assert f[5:] == (-35, -27.5, -9, -1, 0.25, 0.5, 2, 10, 0, 0)


# The programs' own texts (after "Error: Invalid parameters: ").
@pytest.mark.parametrize("keys, message", [
    (dict(attack_ms=-1), "Invalid parameters: attack_ms = -1 is negative: a time is 0 or more"),
    (dict(lookahead_ms=-0.5),
     "Invalid parameters: lookahead_ms = -0.5 is negative: a time is 0 or more"),
    (dict(gain_interval=0),
     "Invalid parameters: gain_interval = 0 must be a whole number of at least 1"),
    (dict(gain_interval=2.5),
     "Invalid parameters: gain_interval = 2.5 must be a whole number of at least 1"),
    (dict(gain_interval=3e9), "Invalid parameters: gain_interval = 3000000000 must be at most "
                              "2147483647"),
    (dict(compressor_ratio=0), "Invalid parameters: compressor_ratio must not be 0"),
    (dict(makeup_db=7000),
     "Invalid parameters: makeup_db = 7000 makes a gain factor beyond any double"),
    (dict(atack_ms=1), "unknown key 'atack_ms' (did you mean attack_ms?)"),
    (dict(release_ms=math.inf), "release_ms: 'inf' is not a number (a plain decimal number, ms)"),
    (dict(gate_db=math.nan), "gate_db: 'nan' is not a number (a plain decimal number, dBFS)"),
    (dict(stereo_link="both"), "stereo_link: 'both' is not a stereo link (linked or dual)"),
    (dict(stereo_link="dual"), "Invalid parameters: stereo_link = dual is not taken by the "
                               "module: process each channel as a mono array instead"),
])
def test_refusals_carry_the_programs_messages(keys, message):
    with pytest.raises(ValueError) as refused:
        soundkit.Settings(**keys)
    assert str(refused.value) == message
    with pytest.raises(ValueError) as refused_too:
        soundkit.Settings().replace(**keys)
    assert str(refused_too.value) == message


@pytest.mark.parametrize("value", ["5", True, None, [1]])
def test_values_must_be_numbers(value):
    with pytest.raises(TypeError, match="attack_ms takes a number"):
        soundkit.Settings(attack_ms=value)


def test_look_ahead_limit_is_checked_for_the_stream():
    s = soundkit.Settings(lookahead_ms=2_000_000)  # 2000 s: fine until it meets a stream
    message = ("Invalid parameters: lookahead_ms = 2000000 is above the look-ahead limit of "
               "134217728 samples")
    with pytest.raises(ValueError) as refused:
        soundkit.Dynamics(s, 48000, 2)
    assert str(refused.value) == message
    with pytest.raises(ValueError):
        s.fifteen(48000, 2)
    assert s.fifteen(8000, 1)[0] == 16_000_000


@pytest.mark.parametrize("keys", [{}, dict(attack_ms=0.1 + 0.2, makeup_db=-3.25e-7,
                                           gain_interval=4, hysteresis=1 / 3)])
def test_to_keyed_reads_back_exactly(tmp_path, keys):
    s = soundkit.Settings(**keys)
    path = tmp_path / "p.keyed"
    path.write_text(s.to_keyed())
    loaded = soundkit.Settings.load(str(path))
    assert loaded.form == "keyed"
    assert loaded == s


def test_load_keyed_leaves_out_keys_at_their_defaults(tmp_path):
    path = tmp_path / "p.keyed"
    path.write_text("# a comment\nattack_ms = 2.5\n\ncompressor_db = -24  # after\n")
    s = soundkit.Settings.load(str(path))
    assert s == soundkit.Settings(attack_ms=2.5, compressor_db=-24)


def test_load_fifteen_numbers(tmp_path):
    path = tmp_path / "p.txt"
    path.write_text("480 1 0.005 0.0001 0.0002 -35 -27.5 -9 -1 0.25 0.5 2 10 0 0\n")
    s = soundkit.Settings.load(str(path))
    assert s.form == "fifteen"
    assert s.fifteen(44100, 2) == s.fifteen(8000, 1) == (
        480, 1, 0.005, 0.0001, 0.0002, -35, -27.5, -9, -1, 0.25, 0.5, 2, 10, 0, 0)
    assert s == soundkit.Settings.from_fifteen(list(s.fifteen(1, 1)))
    with pytest.raises(ValueError, match="to_keyed"):
        s.attack_ms
    with pytest.raises(ValueError, match=r"to_keyed\(sample_rate, channels\)"):
        s.to_keyed()
    # D = 480 is 5 ms of 48000 Hz stereo.
    assert "lookahead_ms     = 5\n" in s.to_keyed(48000, 2)


def test_to_keyed_of_fifteen_numbers_says_what_it_cannot_give(tmp_path):
    # D = 481 samples is no whole number of stereo frames; RT = 0.0001 is
    # one double off every time in ms at 48000 Hz stereo (the kit's inverse
    # conversion says so). Every other value comes back exactly.
    values = [481, 1, 0.005, 0.0001, 0.0002, -35, -27.5, -9, -1, 0.25, 0.5, 2, 10, 0, 0]
    text = soundkit.Settings.from_fifteen(values).to_keyed(48000, 2)
    assert text.startswith("# no keyed setting gives D = 481 exactly; the nearest gives D = 482\n"
                           "# no keyed setting gives RT = 0.0001 exactly; the nearest gives "
                           "RT = 0.00010000000000000002\n")
    path = tmp_path / "p.keyed"
    path.write_text(text)
    back = list(soundkit.Settings.load(str(path)).fifteen(48000, 2))
    assert back[0] == 482 and back[3] == 0.00010000000000000002
    assert back[1:3] + back[4:] == values[1:3] + values[4:]


@pytest.mark.parametrize("text, kind, message", [
    ("480 1 0.005\n", ValueError,
     "Could not read parameters file: {path}: 3 values, 15 needed"),
    ("480 1 2 0.0001 0.0002 -35 -27.5 -9 -1 0.25 0.5 2 10 0 0\n", ValueError,
     "Invalid parameters: AT = 2 is a weight per sample between 0 and 1, not a time"),
    ("attack_ms = 5ms\n", ValueError,
     "Could not read parameters file: {path}: line 1, attack_ms: '5ms' is not a number "
     "(a plain decimal number, ms)"),
    ("attack_ms = -5\n", ValueError,
     "Invalid parameters: attack_ms = -5 is negative: a time is 0 or more"),
    ("stereo_link = dual\n", ValueError,
     "Invalid parameters: stereo_link = dual is not taken by the module"),
])
def test_load_refusals(tmp_path, text, kind, message):
    path = tmp_path / "p"
    path.write_text(text)
    with pytest.raises(kind) as refused:
        soundkit.Settings.load(str(path))
    assert str(refused.value).startswith(message.format(path=path))


def test_load_of_a_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(OSError, match="No such file or directory"):
        soundkit.Settings.load(str(tmp_path / "none"))


@pytest.mark.parametrize("values, message", [
    ([480, 1, 0.005], "3 values, 15 needed"),
    ([0.5, 1, 0.1, 0.1, 0.1, -35, -27.5, -9, -1, 0.25, 0.5, 2, 10, 0, 0],
     "Invalid parameters: D must be 0 or at least 1"),
    ([4, 0, 0.1, 0.1, 0.1, -35, -27.5, -9, -1, 0.25, 0.5, 2, 10, 0, 0],
     "Invalid parameters: SRR must be a whole number of at least 1"),
    ([4, 1, 0.1, 0.1, 0.1, -35, -27.5, -9, -1, 0, 0.5, 2, 10, 0, 0],
     "Invalid parameters: NR must not be 0"),
])
def test_from_fifteen_refusals(values, message):
    with pytest.raises(ValueError) as refused:
        soundkit.Settings.from_fifteen(values)
    assert str(refused.value) == message


def test_stage_keys_are_kept_and_written(tmp_path):
    assert soundkit.Settings.stage_keys == ("ceiling_dbtp", "ceiling_release_ms", "target_lufs",
                                            "max_limiting_db")
    plain = soundkit.Settings()
    assert plain.ceiling_dbtp is None and plain.ceiling_release_ms is None
    s = soundkit.Settings(ceiling_dbtp=-1.5, ceiling_release_ms=80)
    assert s.ceiling_dbtp == -1.5 and s.ceiling_release_ms == 80
    assert s != plain
    text = s.to_keyed()
    assert text.endswith("ceiling_dbtp     = -1.5\nceiling_release_ms = 80\n")
    path = tmp_path / "p.keyed"
    path.write_text(text)
    assert soundkit.Settings.load(str(path)) == s
    assert s.to_dict()["ceiling_dbtp"] == -1.5 and "ceiling_dbtp" not in plain.to_dict()


@pytest.mark.parametrize("keys, message", [
    (dict(ceiling_dbtp=1), "Invalid parameters: ceiling_dbtp = 1 is outside -30 ... 0 dBTP"),
    (dict(ceiling_release_ms=0),
     "Invalid parameters: ceiling_release_ms = 0 is outside 25 ... 10000 ms (a faster release "
     "lets peaks between the samples through)"),
])
def test_stage_keys_refused_as_the_program_refuses_them(keys, message):
    with pytest.raises(ValueError) as refused:
        soundkit.Settings(**keys)
    assert str(refused.value) == message

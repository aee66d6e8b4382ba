# SPDX-License-Identifier: ISC
"""The stream across calls: any split equals one call; flush, latency, reset;
the gain curve."""
import numpy as np
import pytest

import soundkit
from conftest import signal

RATE = 16000

SETTINGS = {
    "defaults": soundkit.Settings(),
    "interval-3": soundkit.Settings(gain_interval=3, attack_ms=0.5, release_ms=40),
    "no-look-ahead": soundkit.Settings(lookahead_ms=0, makeup_db=3),
    "hard": soundkit.Settings(compressor_db=-30, compressor_ratio=8, limiter_db=-12,
                              hysteresis=0.01, lookahead_ms=2.5),
}


def pieces(x, sizes):
    """x cut into consecutive blocks of the given sizes, cycling."""
    out, start, i = [], 0, 0
    while start < len(x):
        n = sizes[i % len(sizes)]
        out.append(x[start:start + n])
        start += n
        i += 1
    return out


@pytest.mark.parametrize("name", SETTINGS)
@pytest.mark.parametrize("channels", [1, 2, 3])
@pytest.mark.parametrize("sizes", [[1], [7], [256], [1000, 1, 0, 33], [4095, 4097]])
def test_any_split_gives_the_one_call_result(name, channels, sizes):
    x = signal(12000, channels)
    whole = soundkit.Dynamics(SETTINGS[name], RATE, channels)
    expected = np.concatenate([whole.process(x), whole.flush()])
    split = soundkit.Dynamics(SETTINGS[name], RATE, channels)
    got = [split.process(block) for block in pieces(x, sizes)] + [split.flush()]
    assert np.array_equal(np.concatenate(got), expected)


@pytest.mark.parametrize("channels", [1, 2])
@pytest.mark.parametrize("sizes", [[1], [100], [333, 7]])
def test_delay_any_split_gives_the_one_call_result(channels, sizes):
    x = signal(5000, channels)
    whole = soundkit.Delay(123, channels)
    expected = np.concatenate([whole.process(x), whole.flush()])
    split = soundkit.Delay(123, channels)
    got = [split.process(block) for block in pieces(x, sizes)] + [split.flush()]
    assert np.array_equal(np.concatenate(got), expected)


# round(lookahead_ms * rate / 1000) frames, halves away from zero (220.5 -> 221).
@pytest.mark.parametrize("lookahead_ms, rate, frames", [
    (5, 16000, 80),
    (5, 44100, 221),
    (0, 48000, 0),
    (1.5, 48000, 72),
    (100, 8000, 800),
])
def test_latency_is_the_look_ahead_in_frames(lookahead_ms, rate, frames):
    d = soundkit.Dynamics(soundkit.Settings(lookahead_ms=lookahead_ms), rate, 2)
    assert d.latency == frames
    assert d.latency_samples == 2 * frames
    assert d.fifteen[0] == 2 * frames
    d.process(np.zeros((10, 2)))
    assert d.flush().shape == (frames, 2)


@pytest.mark.parametrize("channels", [1, 2])
def test_output_is_the_input_delayed_by_the_latency(channels):
    # Ratios of 1 below the compressor (slope 0: no change even at the
    # detectors' silent start), no make-up, a signal below the compressor:
    # the gain stays 1 and the output is the input, latency frames late.
    settings = soundkit.Settings(gate_ratio=1, expander_ratio=1, compressor_db=0, limiter_db=0)
    d = soundkit.Dynamics(settings, RATE, channels)
    x = 0.01 * signal(3000, channels, level=1.0)
    x[: 3000 // 4] *= 0.1  # nothing beyond full scale
    y = np.concatenate([d.process(x), d.flush()])
    lag = d.latency
    assert lag == 80
    assert y.shape == (3000 + lag, channels)
    assert np.all(y[:lag] == 0.0)
    assert np.array_equal(y[lag:], x)


def test_delay_output_is_the_input_delayed():
    x = signal(1000, 2)
    line = soundkit.Delay(37, 2)
    y = np.concatenate([line.process(x), line.flush()])
    assert line.latency == 37
    assert np.all(y[:37] == 0.0)
    assert np.array_equal(y[37:], x)


@pytest.mark.parametrize("make", [
    pytest.param(lambda: soundkit.Dynamics(SETTINGS["hard"], RATE, 2), id="Dynamics"),
    pytest.param(lambda: soundkit.Delay(50, 2), id="Delay"),
])
@pytest.mark.parametrize("restart", ["reset", "flush"])
def test_reset_and_flush_start_a_new_stream(make, restart):
    x = signal(6000, 2, seed=3)
    other = signal(2500, 2, seed=4)
    fresh = make().process(x)
    used = make()
    used.process(other)
    getattr(used, restart)()
    assert np.array_equal(used.process(x), fresh)


@pytest.mark.parametrize("shape", [(3000, 1), (3000,)])
def test_flush_answers_in_the_layout_and_dtype_of_the_last_block(shape):
    d = soundkit.Dynamics(soundkit.Settings(), RATE, 1)
    d.process(np.zeros(shape, dtype=np.float32))
    tail = d.flush()
    assert tail.dtype == np.float32
    assert tail.shape == (d.latency,) + shape[1:]


def test_fifteen_number_tail_completes_the_frame_with_silence():
    # D = 5 samples of a stereo stream: the drain gives 5 samples, the third
    # frame is completed with silence, as the programs complete it.
    values = [5, 1, 1, 1, 0.01, -100, -90, 0, 0, 1, 1, 1, 1, 0, 0]
    d = soundkit.Dynamics(soundkit.Settings.from_fifteen(values), RATE, 2)
    x = np.arange(1, 21, dtype=np.float64).reshape(10, 2) / 100
    y = d.process(x)
    tail = d.flush()
    assert d.latency_samples == 5 and d.latency == 3
    stream = np.concatenate([y.ravel(), tail.ravel()])
    # Gain 1 everywhere (AT = RT = 1, f = 1 in the linear region): the stream
    # is the input delayed by 5 samples, then one sample of completion.
    assert np.array_equal(stream[:5], np.zeros(5))
    assert np.array_equal(stream[5:25], x.ravel())
    assert stream[25] == 0.0


@pytest.mark.parametrize("name", SETTINGS)
@pytest.mark.parametrize("channels", [1, 2])
def test_gain_curve(name, channels):
    settings = SETTINGS[name]
    x = signal(8000, channels, seed=7)
    plain = soundkit.Dynamics(settings, RATE, channels)
    expected = plain.process(x)
    d = soundkit.Dynamics(settings, RATE, channels)
    y, gain_db = d.process(x, gain=True)
    # Asking for the gain does not change the samples.
    assert np.array_equal(y, expected)
    assert gain_db.shape == (8000,) and gain_db.dtype == np.float64
    # Output = make-up factor * delayed input * g (the last frame's sample
    # gets the gain after its frame: g of the frame's last sample).
    lag = d.latency
    makeup = 10.0 ** (settings.makeup_db / 20.0)
    delayed = np.concatenate([np.zeros((lag, channels)), x])[:8000]
    g = 10.0 ** (gain_db / 20.0)
    last = channels - 1
    assert np.allclose(y[:, last], makeup * delayed[:, last] * g, rtol=1e-12, atol=1e-300)
    assert np.all(gain_db <= 1e-9)  # no region of these settings raises the gain
    if name == "hard":
        assert gain_db.min() < -6.0   # the loud stretch is pulled down
    # A frame's gain is the one after its last sample however the stream is
    # cut: one frame a call gives the same values, bit for bit.
    single = soundkit.Dynamics(settings, RATE, channels)
    one_by_one = np.concatenate([single.process(x[i:i + 1], gain=True)[1] for i in range(8000)])
    assert np.array_equal(one_by_one, gain_db)


@pytest.mark.parametrize("channels", [1, 2, 3])
def test_gain_of_a_long_block_is_that_of_short_ones(channels):
    # 70 000 frames: more samples than one call of the core takes with the
    # gain (the block goes through in pieces), cut here into odd blocks.
    settings = SETTINGS["hard"]
    x = signal(70000, channels, seed=3)
    y, gain_db = soundkit.Dynamics(settings, RATE, channels).process(x, gain=True)
    d = soundkit.Dynamics(settings, RATE, channels)
    parts = [d.process(x[i:i + 997], gain=True) for i in range(0, 70000, 997)]
    assert np.array_equal(y, np.concatenate([p[0] for p in parts]))
    assert np.array_equal(gain_db, np.concatenate([p[1] for p in parts]))
    assert np.array_equal(y, soundkit.Dynamics(settings, RATE, channels).process(x))


def test_gain_of_the_tail():
    d = soundkit.Dynamics(soundkit.Settings(), RATE, 2)
    d.process(signal(2000, 2), gain=True)
    tail, gain_db = d.flush(gain=True)
    assert tail.shape == (d.latency, 2) and gain_db.shape == (d.latency,)

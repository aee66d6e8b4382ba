# SPDX-License-Identifier: ISC
"""Shapes and dtypes the processors take, and those they refuse."""
import numpy as np
import pytest

import soundkit
from conftest import signal

RATE = 8000


def dynamics(channels):
    return soundkit.Dynamics(soundkit.Settings(), RATE, channels)


def delay(channels):
    return soundkit.Delay(40, channels)


MAKERS = [pytest.param(dynamics, id="Dynamics"), pytest.param(delay, id="Delay")]


@pytest.mark.parametrize("make", MAKERS)
@pytest.mark.parametrize("shape, channels", [
    ((1000, 2), 2),
    ((1000, 1), 1),
    ((1000,), 1),
    ((1000, 6), 6),
    ((0, 2), 2),
    ((0,), 1),
])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_result_has_the_input_shape_and_dtype(make, shape, channels, dtype):
    x = signal(shape[0], channels).reshape(shape).astype(dtype)
    y = make(channels).process(x)
    assert y.shape == x.shape
    assert y.dtype == x.dtype


@pytest.mark.parametrize("make", MAKERS)
@pytest.mark.parametrize("shape, channels, named", [
    ((2, 1000), 2, "(2, 1000)"),     # channels first: never guessed
    ((1000, 3), 2, "(1000, 3)"),
    ((1000,), 2, "(1000,)"),         # 1-D is mono
    ((1000, 2), 1, "(1000, 2)"),
    ((10, 100, 2), 2, "(10, 100, 2)"),
    ((), 1, "()"),
])
def test_other_shapes_are_refused_naming_both(make, shape, channels, named):
    x = np.zeros(shape)
    with pytest.raises(ValueError) as refused:
        make(channels).process(x)
    message = str(refused.value)
    assert named in message
    assert f"(frames, {channels})" in message


def test_channels_first_is_pointed_out():
    with pytest.raises(ValueError, match=r"channels first\? pass x\.T"):
        dynamics(2).process(np.zeros((2, 1000)))


@pytest.mark.parametrize("whole", [
    lambda x: soundkit.levelride(x, RATE, soundkit.Settings()),
    lambda x: soundkit.lagstream(x, RATE),
    lambda x: soundkit.measure(x, RATE),
], ids=["levelride", "lagstream", "measure"])
def test_whole_arrays_channels_first_are_refused(whole):
    # Without a declared channel count, (2, 48000) would be 2 frames of
    # 48000 channels: more than a file holds, so it is refused.
    with pytest.raises(ValueError, match=r"\(2, 48000\) has 48000 channels.*pass x\.T"):
        whole(np.zeros((2, 48000)))
    assert whole(np.zeros((48000, 2))) is not None


@pytest.mark.parametrize("make", MAKERS)
@pytest.mark.parametrize("dtype", [np.int16, np.int32, np.float16, np.complex128, object])
def test_other_dtypes_are_refused(make, dtype):
    with pytest.raises(TypeError, match="float32 or float64"):
        make(2).process(np.zeros((100, 2), dtype=dtype))


@pytest.mark.parametrize("make", MAKERS)
@pytest.mark.parametrize("not_an_array", [[0.0, 0.1], 0.5, "audio", None])
def test_non_arrays_are_refused(make, not_an_array):
    with pytest.raises(TypeError, match="numpy array"):
        make(1).process(not_an_array)


@pytest.mark.parametrize("make", MAKERS)
@pytest.mark.parametrize("view", [
    pytest.param(lambda x: np.asfortranarray(x), id="fortran"),
    pytest.param(lambda x: x[::2], id="every-other-frame"),
    pytest.param(lambda x: np.ascontiguousarray(x[:, ::-1])[:, ::-1], id="reversed-channels"),
])
def test_views_give_the_contiguous_result(make, view):
    x = signal(2000, 2)
    v = view(x)
    expected = make(2).process(np.ascontiguousarray(v))
    assert np.array_equal(make(2).process(v), expected)


@pytest.mark.parametrize("make", MAKERS)
def test_float32_is_the_float64_result_rounded(make):
    x32 = signal(4000, 2).astype(np.float32)
    y64 = make(2).process(x32.astype(np.float64))
    y32 = make(2).process(x32)
    assert np.array_equal(y32, y64.astype(np.float32))


def test_input_is_left_as_it_was():
    x = signal(3000, 2)
    kept = x.copy()
    dynamics(2).process(x)
    assert np.array_equal(x, kept)


def test_mono_1d_and_2d_agree():
    x = signal(3000, 1)
    assert np.array_equal(dynamics(1).process(x[:, 0]), dynamics(1).process(x)[:, 0])


@pytest.mark.parametrize("args, message", [
    ((soundkit.Settings(), 0, 2), "sample rate"),
    ((soundkit.Settings(), 48000, 0), "channel"),
])
def test_streams_without_rate_or_channels_are_refused(args, message):
    with pytest.raises(ValueError, match=message):
        soundkit.Dynamics(*args)


@pytest.mark.parametrize("args, message", [
    ((-1, 2), "0 or more"),
    ((10, 0), "at least 1"),
    ((1 << 27, 2), "beyond the limit"),
])
def test_delays_refused(args, message):
    with pytest.raises(ValueError, match=message):
        soundkit.Delay(*args)


@pytest.mark.parametrize("make", MAKERS)
def test_contiguous_float64_is_read_in_place(make):
    """numpy's allocations are traced: a C-contiguous float64 block costs its
    result alone, a view with strides a converted copy as well."""
    import tracemalloc
    x = signal(200000, 2)          # 3.2 MB
    size = x.nbytes
    processor = make(2)

    def peak(block):
        tracemalloc.start()
        try:
            tracemalloc.reset_peak()
            base, _ = tracemalloc.get_traced_memory()
            y = processor.process(block)
            _, top = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        del y
        return top - base

    in_place = peak(x)
    assert size <= in_place < 1.1 * size
    assert peak(np.asfortranarray(x)) >= 2 * size

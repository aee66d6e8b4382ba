# SPDX-License-Identifier: ISC
"""The GIL released while processing, one object per thread, and no leaks."""
import gc
import sys
import threading
import time
import tracemalloc

import numpy as np
import pytest

import soundkit
from conftest import signal

RATE = 48000


def dynamics():
    return soundkit.Dynamics(soundkit.Settings(), RATE, 2)


def delay():
    return soundkit.Delay(2400, 2)


MAKERS = [pytest.param(dynamics, id="Dynamics"), pytest.param(delay, id="Delay")]
CALLS = [
    pytest.param(lambda p, x: p.process(x), id="process"),
    pytest.param(lambda p, x: p.process(x, gain=True) if isinstance(p, soundkit.Dynamics)
                 else p.process(x), id="process-gain"),
]


@pytest.mark.parametrize("make", MAKERS)
@pytest.mark.parametrize("call", CALLS)
def test_python_runs_while_a_block_is_processed(make, call):
    """With a switch interval far longer than the test, a thread holding the
    GIL keeps it until it blocks: the counting thread (which sleeps now and
    then, so that the worker can take the GIL between its calls) can only
    count while the worker is inside a call that released it. The worker
    notes the count before and after each call; a call that kept the GIL
    would see no change, whatever the machine's speed."""
    x = signal(RATE, 2)  # one second of stereo
    processor = make()
    count = [0]
    stop = threading.Event()
    moved = []

    def counter():
        while not stop.is_set():
            count[0] += 1
            if count[0] % 100 == 0:
                time.sleep(0.0001)

    def worker():
        for _ in range(2000):  # ends at the first call the count moved in
            before = count[0]
            call(processor, x)
            moved.append(count[0] != before)
            if moved[-1]:
                break
        stop.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        work = threading.Thread(target=worker)
        count_thread = threading.Thread(target=counter)
        count_thread.start()
        work.start()
        work.join()
        count_thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert any(moved), "the count never moved during a call: the GIL was held"


def test_two_threads_process_at_once_with_the_results_of_one():
    x = signal(RATE, 2, seed=5)
    expected = dynamics().process(x)
    results = [None, None]
    barrier = threading.Barrier(2)

    def run(i):
        d = dynamics()
        barrier.wait()
        results[i] = d.process(x)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(r, expected) for r in results)


def test_one_object_is_refused_to_a_second_thread_while_in_use():
    """A second call on the same object while the first is inside is refused
    (the record serves one stream), not run on shared state."""
    x = signal(RATE * 4, 2)
    d = dynamics()
    refused = []
    inside = threading.Event()
    done = threading.Event()

    def first():
        inside.set()
        for _ in range(1000):  # ends once the second thread was refused
            d.process(x)
            if refused:
                break
        done.set()

    t = threading.Thread(target=first)
    t.start()
    inside.wait()
    while not done.is_set() and not refused:
        try:
            d.process(x[:10])
        except RuntimeError as e:
            refused.append(str(e))
    t.join()
    assert refused and "in use by another thread" in refused[0]


@pytest.mark.filterwarnings("ignore:no integrated loudness")  # 0.1 s is too short a stream
@pytest.mark.parametrize("make", MAKERS)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("gain", [False, True])
def test_reference_counts_and_memory_stay_flat(make, dtype, gain):
    x = signal(4800, 2).astype(dtype)
    processor = make()
    settings = soundkit.Settings()
    kwargs = {"gain": True} if gain and isinstance(processor, soundkit.Dynamics) else {}

    def loop(n):
        for _ in range(n):
            processor.process(x, **kwargs)
            processor.flush(**kwargs)
            soundkit.levelride(x, RATE, settings, gain=gain, target_lufs=-20)
            soundkit.levelride(x, RATE, settings, gain=gain, ceiling_dbtp=-1)
            soundkit.lagstream(x, RATE)
            soundkit.measure(x, RATE)

    loop(20)
    gc.collect()
    refs = [sys.getrefcount(o) for o in (x, processor, settings)]
    tracemalloc.start()
    try:
        loop(20)
        gc.collect()
        before, _ = tracemalloc.get_traced_memory()
        loop(200)
        gc.collect()
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in (x, processor, settings)] == refs
    # Each round allocates well over 200 KB of results; a leak of any of
    # them would keep tens of MB.
    assert after - before < 64 * 1024

"""liblancmagthread's ovra_lancmag_c: liblancmag's bits for every thread count,
threads that cannot start, and concurrent callers."""

from __future__ import annotations

import math
import os
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import reference as ref
from helpers import (SENTINEL, assert_same_bits, bits, lancmag_threaded, ok, run_child, sanitizer_preloaded, zoom,
                     zoom_threaded)

INT_MAX = 2**31 - 1
NCPU = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)

# "rows" stands for more threads than output rows.
THREAD_COUNTS = [1, 2, 3, 7, NCPU, "rows", 0, -1, -(2**31), INT_MAX]
DEGENERATE_MAGS = [0.0, -0.0, math.nan, math.inf, -math.inf, 1e-300, -1e-300, 5e-324, 1e300,
                   1.7976931348623157e308]


def _threads(count, n_out):
    return n_out + 5 if count == "rows" else count


def _pair(libs, image, n_out, mag, nthreads, prefill=SENTINEL):
    """(liblancmag's output, liblancmagthread's), both prefilled alike."""
    want = ok(zoom(libs, image, n_out, mag, fill=prefill))
    return want, ok(zoom_threaded(libs, image, n_out, mag, nthreads, fill=prefill))


@pytest.mark.parametrize("count", THREAD_COUNTS, ids=str)
def test_random_cases_give_liblancmag_bits(libs, count):
    # Seeded by the count's place in the table: the same cases in every run.
    rng = np.random.default_rng([17, THREAD_COUNTS.index(count)])
    for case in range(25):
        n_in, n_out = int(rng.integers(1, 90)), int(rng.integers(1, 130))
        if case % 6 == 5:
            mag = float(rng.choice(DEGENERATE_MAGS))
        else:
            mag = float(rng.choice([-1.0, 1.0]) * rng.uniform(0.2, 7.0))
        image = rng.standard_normal((n_in, n_in))
        if case % 4 == 0:
            image.flat[rng.integers(0, image.size, 3)] = [math.inf, math.nan, -0.0]
        nthreads = _threads(count, n_out)
        want, got = _pair(libs, image, n_out, mag, nthreads)
        assert_same_bits(got, want, f"case {case}: {n_in} -> {n_out} x{mag}, {nthreads} threads")


@pytest.mark.parametrize("n_in,n_out,mag", [
    (300, 611, 2.03),    # many rows per thread
    (1024, 500, 0.47),   # a shrink: only the middle rows are written
    (160, 333, -3.0),    # mirrored, integral
    (13, 64, 2.0),       # room for one window: a single live row
])
@pytest.mark.parametrize("nthreads", [2, 7, NCPU])
def test_larger_images_give_liblancmag_bits(libs, n_in, n_out, mag, nthreads):
    image = np.random.default_rng(n_in + n_out).uniform(-1.0, 1.0, (n_in, n_in))
    want, got = _pair(libs, image, n_out, mag, nthreads)
    assert_same_bits(got, want, f"{nthreads} threads")
    assert (bits(got) != bits(np.float64(SENTINEL))).any()


@pytest.mark.parametrize("n_in,n_out,mag", [(420, 853, 2.031), (420, 853, -2.031)])
def test_smaller_last_blocks_give_liblancmag_bits(libs, n_in, n_out, mag):
    """829 live rows (208 groups of four, the last of one row) on 3 threads:
    20 blocks of 9 groups and one of 1, then the last 27 groups in blocks of
    2 and a last one of 1."""
    image = np.random.default_rng(n_in + n_out).uniform(-1.0, 1.0, (n_in, n_in))
    want, got = _pair(libs, image, n_out, mag, 3)
    assert_same_bits(got, want, "3 threads")
    assert (bits(got) != bits(np.float64(SENTINEL))).sum(axis=1).astype(bool).sum() == 829


@pytest.mark.parametrize("n_in,n_out,mag", [(20, 17, 1.3), (15, 15, -0.8), (26, 31, 2.0), (14, 40, 4.5)])
@pytest.mark.parametrize("nthreads", [1, 3, 50])
def test_small_cases_match_reference(libs, n_in, n_out, mag, nthreads):
    image = np.random.default_rng(n_in * 100 + n_out).uniform(-1.0, 1.0, (n_in, n_in))
    out = np.full((n_out, n_out), SENTINEL)
    rc, _ = zoom_threaded(libs, image, out, mag, nthreads)
    want_rc, want = ref.lancmag(image.ravel().tolist(), n_in, out.size * [SENTINEL], n_out, mag)
    assert rc == want_rc == 0
    assert_same_bits(out.ravel(), want)


@pytest.mark.parametrize("mag", DEGENERATE_MAGS, ids=repr)
def test_degenerate_mag(libs, mag):
    image = np.random.default_rng(3).uniform(-1.0, 1.0, (17, 17))
    want, got = _pair(libs, image, 15, mag, 4)
    assert_same_bits(got, want)


@pytest.mark.parametrize("n_out", [0, -1, -(2**31)])
def test_no_output_returns_zero_and_writes_nothing(libs, n_out):
    out = np.full(4, SENTINEL)
    assert lancmag_threaded(libs.lancmagthread, np.ones((20, 20)), 20, out, n_out, 1.0, 3) == 0
    assert (bits(out) == bits(np.float64(SENTINEL))).all()


def test_concurrent_callers(libs):
    """Calls from several threads at once, each with its own workers, give the serial bits."""
    rng = np.random.default_rng(5)
    cases = [(rng.standard_normal((40, 40)), int(rng.integers(20, 90)), float(rng.uniform(0.5, 3.0)))
             for _ in range(8)]

    def run(case):
        image, n_out, mag = case
        return ok(zoom_threaded(libs, image, n_out, mag, 3))

    serial = [ok(zoom(libs, im, n, m)) for im, n, m in cases]
    with ThreadPoolExecutor(max_workers=6) as pool:
        for _ in range(3):
            for want, got in zip(serial, pool.map(run, cases)):
                assert_same_bits(got, want)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS accounting is Linux's")
@pytest.mark.skipif(sanitizer_preloaded(), reason="sanitizer run times reserve huge address ranges")
@pytest.mark.parametrize("stacks_of_room", [
    0.25,  # not even one thread stack fits: the calling thread computes every block
    3.5,   # a few threads start (if they find memory for their buffers); the
           # calling thread takes the blocks of the others
])
def test_threads_that_cannot_start_leave_their_rows_to_the_caller(libs, stacks_of_room):
    proc = run_child(libs.directory, f"""
        image = np.random.default_rng(1).standard_normal((100, 100))
        want = np.full((230, 230), -1.0)
        got = np.full((230, 230), -1.0)
        # liblancmag's call also leaves the tables' memory in the process's
        # heap, so that under the cap only the threads compete for room.  (No
        # thread is started before the cap: a finished thread's stack would
        # be kept for the next one.)
        assert zoom(libs, image, want, 2.2)[0] == 0
        cap_address_space({stacks_of_room})
        rc, _ = zoom_threaded(libs, image, got, 2.2, 64)
        # Check that the cap does keep threads from starting.
        handle = ctypes.c_ulong()
        start = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(lambda arg: None)
        if {stacks_of_room} < 1:
            assert ctypes.CDLL(None).pthread_create(ctypes.byref(handle), None, start, None) != 0
        uncap_address_space()
        print("returned", rc, "same" if np.array_equal(bits(got), bits(want)) else "DIFFERENT")
    """)
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr)
    assert proc.stdout == "returned 0 same\n", proc.stdout
    assert proc.stderr == ""

"""libquintapthread's cubic_conv_c: row partition, agreement with libquintap,
every pixel written, the thread-creation failure, and concurrent calls."""

from __future__ import annotations

import math
import re
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import reference as ref
from helpers import (assert_same_bits, bits, resample_single, resample_threaded, run_child,
                     sanitizer_preloaded, zoom)

SENTINEL = 777.25


@pytest.mark.parametrize("ny_out,nthreads,ranges", [
    (10, 3, [(0, 3), (4, 7), (8, 9)]),
    (9, 3, [(0, 2), (3, 5), (6, 8)]),
    (5, 4, [(0, 1), (2, 3), (4, 4), (6, 4)]),  # the fourth thread has no rows
    (7, 1, [(0, 6)]),
    (3, 5, [(0, 0), (1, 1), (2, 2), (3, 2), (4, 2)]),
    (4, 0, [(0, 3)]),  # nthreads <= 0 counts as 1
    (4, -6, [(0, 3)]),
    (0, 3, [(0, -1), (0, -1), (0, -1)]),
])
def test_row_partition(ny_out, nthreads, ranges):
    assert ref.row_partition(ny_out, nthreads) == ranges


@pytest.mark.parametrize("ny_out", [-1, -5, -2**31])
@pytest.mark.parametrize("nthreads", [1, 2, 3, 7])
def test_row_partition_without_rows_is_empty(ny_out, nthreads):
    ranges = ref.row_partition(ny_out, nthreads)
    assert len(ranges) == nthreads
    assert all(first > last for first, last in ranges)


def _scene(seed, ny_in, nx_in, ny_out, nx_out, outside=0.25):
    """Input image and column-constant positions, ``outside`` of them off the input."""
    rng = np.random.default_rng(seed)
    image = rng.standard_normal((ny_in, nx_in))
    x_col = rng.uniform(-0.5, nx_in - 0.5, nx_out)
    y = rng.uniform(-0.5, ny_in - 0.5, (ny_out, nx_out))
    x_col[rng.random(nx_out) < outside] = -2.25
    y[rng.random(y.shape) < outside] = ny_in + 1.5
    x_col[::3] = np.round(x_col[::3] * 2) / 2  # half-pixel ties
    return image, np.tile(x_col, (ny_out, 1)), y


@pytest.mark.parametrize("ny_out,nthreads", [
    (10, 3), (9, 3), (5, 4), (6, 1), (3, 8), (4, 0), (4, -3), (1, 2),
])
def test_every_row_is_written_for_partition_shapes(libs, ny_out, nthreads):
    image, x, y = _scene(ny_out * 31 + nthreads, 6, 5, ny_out, 4)
    out = np.full((ny_out, 4), SENTINEL)
    rc, _ = resample_threaded(libs, image, x, y, out, nthreads)
    assert rc == 0
    expected = ref.cubic_conv_threaded(image.ravel().tolist(), 5, 6, out.size * [SENTINEL],
                                       4, ny_out, x.ravel().tolist(), y.ravel().tolist(), nthreads)
    assert_same_bits(out.ravel(), expected)
    assert not (bits(out) == bits(np.float64(SENTINEL))).any()


@pytest.mark.parametrize("nthreads", [1, 2, 3, 7, 40])
def test_agrees_with_single_threaded_where_it_writes(libs, nthreads):
    image, x, y = _scene(5, 9, 7, 13, 11)
    single = np.full(y.shape, SENTINEL)
    resample_single(libs, image, x, y, single)
    threaded = np.full(y.shape, SENTINEL)
    rc, _ = resample_threaded(libs, image, x, y, threaded, nthreads)
    assert rc == 0

    inside = (x >= 0) & (x < 7) & (y >= 0) & (y < 9)
    assert inside.any() and (~inside).any()
    assert_same_bits(threaded[inside], single[inside], "threaded vs single-threaded")
    assert (bits(single[~inside]) == bits(np.float64(SENTINEL))).all()
    expected = ref.cubic_conv_threaded(image.ravel().tolist(), 7, 9, y.size * [SENTINEL], 11, 13,
                                       x.ravel().tolist(), y.ravel().tolist(), nthreads)
    assert_same_bits(threaded.ravel(), expected)


FAR_OUTSIDE = [-1e300, 1e300, -math.inf, math.inf, math.nan, -3.0, 8.5,
               2147483645.4, 2147483645.6, -2147483646.4, -2147483646.6,
               2.0**31, -(2.0**31), 2.0**53 + 1]


def test_far_outside_positions_give_positive_zero(libs):
    image = np.random.default_rng(8).standard_normal((4, 5)) + 10.0
    n = len(FAR_OUTSIDE)
    # Every far x with an ordinary y, and every far y with an ordinary x.
    x = np.array([FAR_OUTSIDE + [2.0] * n] * 2)
    y = np.array([[1.0] * n + FAR_OUTSIDE] * 2)
    out = np.full(x.shape, SENTINEL)
    rc, _ = resample_threaded(libs, image, x, y, out, 3)
    assert rc == 0
    assert (bits(out) == 0).all(), out


def test_noncontract_positions_follow_the_reference(libs):
    """Rows with different x per column: base from the pixel's own x, weights from row 0."""
    image = np.random.default_rng(2).standard_normal((5, 6))
    x = np.array([[0.5, 2.25, 4.0], [3.5, -0.5, 9.0], [0.25, 2.25, 1e9]])
    y = np.array([[0.0, 1.5, 4.75], [2.5, 2.0, 1.0], [-0.5, 3.0, 0.0]])
    out = np.full((3, 3), SENTINEL)
    resample_threaded(libs, image, x, y, out, 2)
    expected = ref.cubic_conv_threaded(image.ravel().tolist(), 6, 5, 9 * [SENTINEL], 3, 3,
                                       x.ravel().tolist(), y.ravel().tolist(), 2)
    assert_same_bits(out.ravel(), expected)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS accounting is Linux's")
@pytest.mark.skipif(sanitizer_preloaded(), reason="sanitizer run times reserve huge address ranges")
@pytest.mark.parametrize("stacks_of_room,lowest,highest", [
    (0.25, 0, 0),  # not even one thread stack fits: the very first thread fails
    (3.5, 1, 3),   # a few threads start before creation fails
])
def test_thread_creation_failure_ends_the_process(libs, stacks_of_room, lowest, highest):
    proc = run_child(libs.directory, f"""
        image = np.ones((2, 2))
        x = np.zeros((64, 2))
        y = np.zeros((64, 2))
        out = np.zeros((64, 2))
        # Everything the call needs is made before the address space is
        # capped, so that only the thread stacks compete for the room left.
        args = (ptr(image), 2, 2, ptr(out), 2, 64, ptr(x), ptr(y), 64)
        call = libs.quintapthread.cubic_conv_c
        cap_address_space({stacks_of_room})
        rc = call(*args)
        print("returned", rc)
    """)
    assert proc.returncode == 1, (proc.returncode, proc.stdout, proc.stderr)
    assert proc.stdout == ""
    m = re.fullmatch(r"Cannot make thread (\d+)\n", proc.stderr)
    assert m, f"stderr is not exactly one 'Cannot make thread' line: {proc.stderr!r}"
    assert lowest <= int(m.group(1)) <= highest


def test_concurrent_calls_are_independent(libs):
    """All three kernels keep no state: concurrent calls give the serial results."""
    cases = []
    for seed in range(12):
        image, x, y = _scene(seed, 8, 8, 9, 10)
        square = np.random.default_rng(seed).standard_normal((20, 20))
        cases.append((image, x, y, square, 0.5 + 0.25 * seed))

    def run(case):
        image, x, y, square, mag = case
        single = resample_single(libs, image, x, y, np.full(y.shape, SENTINEL))
        _, threaded = resample_threaded(libs, image, x, y, np.full(y.shape, SENTINEL), 3)
        _, zoomed = zoom(libs, square, np.full((15, 15), SENTINEL), mag)
        return single, threaded, zoomed

    serial = [run(c) for c in cases]
    with ThreadPoolExecutor(max_workers=8) as pool:
        for _ in range(3):
            for want, got in zip(serial, pool.map(run, cases)):
                for w, g in zip(want, got):
                    assert_same_bits(g, w)

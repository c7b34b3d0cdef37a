"""libquintap's cubic_conv_c: range test, untouched pixels, exact sums."""

from __future__ import annotations

import math

import numpy as np
import pytest

import reference as ref
from helpers import assert_same_bits, bits, resample_single, run_child

SENTINEL = -1234.5
BELOW_4 = float(np.nextafter(4.0, 0.0))
BELOW_3 = float(np.nextafter(3.0, 0.0))
NAN, INF = math.nan, math.inf

# (x, y, written) on a 4-wide, 3-high input.  The valid region is the
# half-open [0, 4) x [0, 3); NaN passes the test (and gives 0.0).
RANGE_CASES = [
    (0.0, 0.0, True),
    (-0.0, 1.0, True),
    (1.0, -0.0, True),
    (-5e-324, 1.0, False),
    (1.0, -5e-324, False),
    (-0.49, 1.0, False),
    (4.0, 1.0, False),
    (BELOW_4, 1.0, True),
    (1.0, 3.0, False),
    (2.0, BELOW_3, True),
    (3.5, 2.5, True),
    (INF, 1.0, False),
    (-INF, 1.0, False),
    (1.0, INF, False),
    (1.0, -INF, False),
    (1e300, 1.0, False),
    (1.0, -1e300, False),
    (NAN, 1.0, True),
    (1.0, NAN, True),
    (NAN, NAN, True),
    (NAN, 7.0, False),  # y is tested first, then x
    (-1.0, NAN, False),
]


@pytest.fixture
def image_4x3():
    return np.random.default_rng(3).uniform(-2.0, 2.0, (3, 4))


def test_range_test_edges(libs, image_4x3):
    # One output row, one column per case, so every x is its column's own.
    x = np.array([[c[0] for c in RANGE_CASES]])
    y = np.array([[c[1] for c in RANGE_CASES]])
    written = np.array([c[2] for c in RANGE_CASES])
    out = np.full(x.shape, SENTINEL)
    resample_single(libs, image_4x3, x, y, out)

    kept = bits(out[0]) == bits(np.float64(SENTINEL))
    bad = [RANGE_CASES[k] for k in np.flatnonzero(kept == written)]
    assert not bad, f"range test wrong for (x, y, written) = {bad}"

    expected = ref.cubic_conv(image_4x3.ravel().tolist(), 4, 3, out.size * [SENTINEL],
                              out.size, 1, x.ravel().tolist(), y.ravel().tolist())
    assert_same_bits(out.ravel(), expected)
    # A NaN position is accepted and every tap is skipped: exactly +0.0.
    for k, (cx, cy, _) in enumerate(RANGE_CASES):
        if written[k] and (math.isnan(cx) or math.isnan(cy)):
            assert bits(out[0, k]) == 0


def _grid_positions(rng, ny_out, nx_out, nx_in, ny_in):
    """Column-constant x and per-pixel y, a quarter of them outside the input."""
    x_col = rng.uniform(-1.5, nx_in + 0.5, nx_out)
    x_col[::4] = np.round(x_col[::4] * 2) / 2  # half-pixel ties
    x_col[1::3] = rng.uniform(0.0, nx_in, x_col[1::3].size)
    x = np.tile(x_col, (ny_out, 1))
    y = rng.uniform(-1.5, ny_in + 0.5, (ny_out, nx_out))
    y.flat[::5] = np.round(y.flat[::5] * 2) / 2
    y.flat[1::3] = rng.uniform(0.0, ny_in, y.flat[1::3].size)
    return x, y


@pytest.mark.parametrize("seed,shape_in,shape_out", [
    (0, (5, 7), (6, 9)),
    (1, (1, 1), (3, 4)),
    (2, (2, 9), (5, 5)),
    (3, (8, 3), (1, 11)),
])
def test_matches_reference_and_keeps_untouched_pixels(libs, seed, shape_in, shape_out):
    rng = np.random.default_rng(seed)
    ny_in, nx_in = shape_in
    ny_out, nx_out = shape_out
    image = rng.standard_normal(shape_in)
    x, y = _grid_positions(rng, ny_out, nx_out, nx_in, ny_in)
    prefill = rng.standard_normal(shape_out)  # the caller's values, all distinct
    out = prefill.copy()
    resample_single(libs, image, x, y, out)

    expected = ref.cubic_conv(image.ravel().tolist(), nx_in, ny_in, prefill.ravel().tolist(),
                              nx_out, ny_out, x.ravel().tolist(), y.ravel().tolist())
    assert_same_bits(out.ravel(), expected)
    inside = (x >= 0) & (x < nx_in) & (y >= 0) & (y < ny_in)
    assert_same_bits(out[~inside], prefill[~inside], "pixels outside the input")
    assert inside.any() and (~inside).any()


def test_column_weights_come_from_first_row(libs):
    """The range test uses the pixel's own x; the weights its column's first-row x."""
    image = np.arange(20.0).reshape(4, 5) ** 1.5
    x = np.array([[1.25, 2.5, 3.0], [1.75, 0.5, -0.5], [1.25, 2.5, 3.0]])
    y = np.array([[0.0, 1.0, 2.0], [1.5, 2.25, 0.0], [3.0, 0.5, 1.0]])
    out = np.full((3, 3), SENTINEL)
    resample_single(libs, image, x, y, out)
    expected = ref.cubic_conv(image.ravel().tolist(), 5, 4, 9 * [SENTINEL], 3, 3,
                              x.ravel().tolist(), y.ravel().tolist())
    assert_same_bits(out.ravel(), expected)
    assert out[1, 2] == SENTINEL  # own x is negative: untouched


def test_empty_shapes_read_and_write_nothing(libs):
    """With no output rows or columns the kernels touch no array at all.

    Run in a child process with NULL input pointers, so a stray read crashes
    the child rather than the test session.
    """
    proc = run_child(libs.directory, """
        INT_MIN = -2**31
        def check(name, call, out, want_rc=None):
            before = out.copy()
            rc = call()
            assert_same_bits(out, before, name + ": output changed")
            assert want_rc is None or rc == want_rc, f"{name}: returned {rc}"
            print(name, "ok", flush=True)

        out = np.full(4, -9.0)
        for nx_out, ny_out in [(5, 0), (5, -1), (3, INT_MIN), (0, 3), (-4, 3)]:
            check(f"quintap {nx_out}x{ny_out}", lambda: cubic_conv(
                libs.quintap, None, 4, 4, out, nx_out, ny_out, None, None), out)
        for nx_out, ny_out, nthreads in [(5, 0, 3), (5, -7, 2), (0, 3, 4), (-1, 2, 1),
                                         (5, 0, 0), (5, 0, -2)]:
            check(f"quintapthread {nx_out}x{ny_out}/{nthreads}", lambda: cubic_conv_threaded(
                libs.quintapthread, None, 4, 4, out, nx_out, ny_out, None, None, nthreads), out, 0)
        for n_in, n_out, mag in [(20, 0, 1.0), (20, -5, 2.0), (12, 2, 1.0), (0, 2, 1.0),
                                 (-20, 2, 1.0), (20, 2, float("nan")), (20, 2, 0.0)]:
            check(f"lancmag {n_in}->{n_out} x{mag}", lambda: lancmag(
                libs.lancmag, None, n_in, out, n_out, mag), out, 0)
        print("done")
    """)
    assert proc.returncode == 0 and proc.stdout.endswith("done\n"), (
        f"child exited {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    assert proc.stderr == ""

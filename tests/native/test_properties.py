"""Randomized agreement of all four kernels with the reference, bit for bit.

Sizes stay small because the reference is plain Python.  Positions mix
ordinary values with half-pixel ties, pixel centres, the range-test edges and
values far out of range (huge, infinite, NaN); images mix ordinary values with
signed zeros, subnormals and the odd infinity or NaN.
"""

from __future__ import annotations

import math

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import reference as ref
import helpers
from helpers import assert_same_bits

SETTINGS = {"deadline": None, "suppress_health_check": [HealthCheck.too_slow]}

FAR = [math.nan, math.inf, -math.inf, 1e300, -1e300, 2147483645.4, 2147483645.5,
       2147483646.0, -2147483646.4, -2147483646.5, -2147483647.0, 2.0**31, -(2.0**31),
       2.0**52 + 1, 4503599627370497.0]


def positions(n):
    """A position along an axis of n input pixels."""
    return st.one_of(
        st.floats(-2.5, n + 2.5, allow_nan=False),
        st.integers(-3, n + 3).map(lambda k: k + 0.5),  # half-pixel ties
        st.integers(-3, n + 3).map(float),             # pixel centres
        st.sampled_from([0.0, -0.0, float(n), float(np.nextafter(n, 0)), -5e-324,
                         0.49999999999999994, -0.49999999999999994]),
        st.sampled_from(FAR),
    )


pixel_values = st.one_of(
    st.floats(-1e3, 1e3, allow_nan=False, allow_infinity=False),
    st.sampled_from([0.0, -0.0, 5e-324, -2.5e-310, 1e308]),
    st.sampled_from([math.inf, -math.inf, math.nan]),
)

# Mostly finite images; the non-finite values appear in a few examples only.
finite_pixels = st.floats(-1e3, 1e3, allow_nan=False, allow_infinity=False)


def images(ny, nx):
    return st.one_of(
        st.lists(finite_pixels, min_size=ny * nx, max_size=ny * nx),
        st.lists(pixel_values, min_size=ny * nx, max_size=ny * nx),
    )


@st.composite
def resample_cases(draw):
    nx_in = draw(st.integers(1, 6))
    ny_in = draw(st.integers(1, 6))
    nx_out = draw(st.integers(-1, 5))
    ny_out = draw(st.integers(-1, 5))
    nx, ny = max(nx_out, 0), max(ny_out, 0)
    image = draw(images(ny_in, nx_in))
    x_col = draw(st.lists(positions(nx_in), min_size=nx, max_size=nx))
    x = [x_col[c] for _ in range(ny) for c in range(nx)]
    if nx * ny and draw(st.integers(0, 9)) == 0:
        # Outside the coordinate contract: x differs between rows.  The
        # libraries still follow their documented arithmetic there.
        x = draw(st.lists(positions(nx_in), min_size=nx * ny, max_size=nx * ny))
    y = draw(st.lists(positions(ny_in), min_size=nx * ny, max_size=nx * ny))
    prefill = [1000.0 + k for k in range(nx * ny)]  # the caller's values, all distinct
    return nx_in, ny_in, nx_out, ny_out, image, x, y, prefill


def _arrays(case):
    nx_in, ny_in, nx_out, ny_out, image, x, y, prefill = case
    nx, ny = max(nx_out, 0), max(ny_out, 0)
    return (np.array(image, dtype=np.float64).reshape(ny_in, nx_in),
            np.array(x, dtype=np.float64).reshape(ny, nx),
            np.array(y, dtype=np.float64).reshape(ny, nx),
            np.array(prefill, dtype=np.float64).reshape(ny, nx))


@settings(max_examples=100, **SETTINGS)
@given(case=resample_cases())
def test_single_threaded_matches_reference(libs, case):
    nx_in, ny_in, nx_out, ny_out, image, x, y, prefill = case
    image_a, x_a, y_a, out = _arrays(case)
    # Sizes passed as drawn (possibly negative), not taken from the shapes.
    helpers.cubic_conv(libs.quintap, image_a, nx_in, ny_in, out, nx_out, ny_out, x_a, y_a)
    expected = ref.cubic_conv(image, nx_in, ny_in, prefill, nx_out, ny_out, x, y)
    assert_same_bits(out.ravel(), expected)


@settings(max_examples=100, **SETTINGS)
@given(case=resample_cases(), nthreads=st.integers(-1, 9))
def test_threaded_matches_reference(libs, case, nthreads):
    nx_in, ny_in, nx_out, ny_out, image, x, y, prefill = case
    image_a, x_a, y_a, out = _arrays(case)
    rc = helpers.cubic_conv_threaded(libs.quintapthread, image_a, nx_in, ny_in, out, nx_out, ny_out,
                             x_a, y_a, nthreads)
    assert rc == 0
    expected = ref.cubic_conv_threaded(image, nx_in, ny_in, prefill, nx_out, ny_out, x, y,
                                       nthreads)
    assert_same_bits(out.ravel(), expected)


mags = st.one_of(
    st.floats(-4.0, 4.0, allow_nan=False).filter(lambda m: abs(m) > 0.2),
    st.sampled_from([1.0, -1.0, 2.0, -2.0, 0.5, 3.7, 0.0, -0.0, math.nan, math.inf,
                     -math.inf, 1e-300, 1e300, 5e-324]),
)


@settings(max_examples=60, **SETTINGS)
@given(n_in=st.integers(0, 22), n_out=st.integers(-1, 18), mag=mags, data=st.data())
def test_zoom_matches_reference(libs, n_in, n_out, mag, data):
    image = data.draw(images(n_in, n_in))
    nn = max(n_out, 0)
    prefill = [-1000.0 - k for k in range(nn * nn)]
    out = np.array(prefill, dtype=np.float64).reshape(nn, nn)
    image_a = np.array(image, dtype=np.float64).reshape(n_in, n_in)
    rc = helpers.lancmag(libs.lancmag, image_a, n_in, out, n_out, mag)
    assert rc == 0
    want_rc, expected = ref.lancmag(image, n_in, prefill, n_out, mag)
    assert rc == want_rc
    assert_same_bits(out.ravel(), expected)
    # liblancmagthread, with any thread count, gives the same.
    nthreads = data.draw(st.integers(-2, 24), label="nthreads")
    out = np.array(prefill, dtype=np.float64).reshape(nn, nn)
    rc = helpers.lancmag_threaded(libs.lancmagthread, image_a, n_in, out, n_out, mag, nthreads)
    assert rc == want_rc
    assert_same_bits(out.ravel(), expected, f"liblancmagthread, {nthreads} threads")

"""The rounding rule and the cubic-convolution weights, seen through the kernels."""

from __future__ import annotations

import math

import numpy as np
import pytest

import reference as ref
from helpers import assert_same_bits, resample_single, resample_threaded

TWO52 = 2.0**52

# (v, roundval(v)) worked out by hand from floor(v + 0.5) / -floor(0.5 - v).
ROUNDING_CASES = [
    (0.5, 1.0),
    (-0.5, -1.0),
    (2.5, 3.0),
    (-2.5, -3.0),
    (1.5, 2.0),
    (0.49999999999999994, 1.0),  # + 0.5 rounds up to 1.0 before the floor
    (-0.49999999999999994, -1.0),
    (0.0, -0.0),  # v > 0 is false: -floor(0.5)
    (-0.0, -0.0),
    (5e-324, 0.0),  # the positive branch: floor(0.5) is +0.0
    (-5e-324, -0.0),
    (0.3, 0.0),
    (-0.3, -0.0),
    (2.4999999999999996, 2.0),
    (TWO52 + 1.0, TWO52 + 2.0),  # odd v + 0.5 rounds to the even v + 1
    (2.0**53 - 1.0, 2.0**53),
    (-(TWO52 + 1.0), -(TWO52 + 2.0)),
    (TWO52 + 2.0, TWO52 + 2.0),
    (1e300, 1e300),
    (math.inf, math.inf),
    (-math.inf, -math.inf),
]


@pytest.mark.parametrize("which", ["quintap", "lancmag"])
def test_roundval_table(libs, which):
    roundval = getattr(libs, which).roundval
    values = np.array([v for v, _ in ROUNDING_CASES])
    expected = np.array([e for _, e in ROUNDING_CASES])
    got = np.array([roundval(float(v)) for v in values])
    assert_same_bits(got, expected, f"{which}.roundval")
    # The reference must agree with the hand-worked table as well.
    assert_same_bits(np.array([ref.roundval(float(v)) for v in values]), expected, "reference")


@pytest.mark.parametrize("which", ["quintap", "lancmag"])
def test_roundval_nan(libs, which):
    assert math.isnan(getattr(libs, which).roundval(math.nan))
    assert math.isnan(ref.roundval(math.nan))


def _impulse_rows(n):
    """n x n image whose row k is 1.0 at column k and 0 elsewhere."""
    return np.eye(n)


def _effective_weights(libs, lib_name, position, n, axis):
    """Effective weights P - 0.5*Q of input indices 0..n-1 at ``position``.

    One axis samples ``position``, the other the integral positions 0..n-1 of
    an impulse image, so output k is the weight of input index k on the
    sampled axis.
    """
    image = _impulse_rows(n)
    k = np.arange(n, dtype=np.float64)
    sampled = np.full(n, position)
    if axis == "x":
        # One output column per impulse row: x fixed, y = k.
        x = sampled.reshape(n, 1).copy()
        y = k.reshape(n, 1).copy()
        out = np.full((n, 1), -7.0)
    else:
        x = k.reshape(1, n).copy()
        y = sampled.reshape(1, n).copy()
        out = np.full((1, n), -7.0)
    if lib_name == "quintap":
        resample_single(libs, image, x, y, out)
    else:
        rc, _ = resample_threaded(libs, image, x, y, out, 2)
        assert rc == 0
    return out.ravel()


EFFECTIVE_WEIGHT_CASES = [
    # position, library, expected weights of input indices 0..7
    (3.5, "quintap", [0, 0, -1 / 16, 9 / 16, 9 / 16, -1 / 16, 0, 0]),
    (3.5, "quintapthread", [0, 0, -1 / 16, 9 / 16, 9 / 16, -1 / 16, 0, 0]),
    # -0.5 rounds to base -1: taps -3..1 with weights 0, -1/16, 9/16, 9/16,
    # -1/16; only 0 and 1 are inside.  libquintap's range test rejects
    # negative positions, so only the threaded library samples it.
    (-0.5, "quintapthread", [9 / 16, -1 / 16, 0, 0, 0, 0, 0, 0]),
    (0.5, "quintap", [9 / 16, 9 / 16, -1 / 16, 0, 0, 0, 0, 0]),
    (6.5, "quintap", [0, 0, 0, 0, 0, -1 / 16, 9 / 16, 9 / 16]),
]


@pytest.mark.parametrize("axis", ["x", "y"])
@pytest.mark.parametrize("position,lib_name,expected", EFFECTIVE_WEIGHT_CASES)
def test_effective_weights_at_half_positions(libs, axis, position, lib_name, expected):
    got = _effective_weights(libs, lib_name, position, 8, axis)
    np.testing.assert_array_equal(got, np.array(expected))
    # The same through the reference's axis weights, tap by tap.
    b, P, Q = ref.axis_weights(position)
    eff = {b + j - 2: P[j] - 0.5 * Q[j] for j in range(5)}
    assert [eff.get(k, 0.0) for k in range(8)] == expected


def test_axis_weights_on_pixel_centre():
    b, P, Q = ref.axis_weights(3.0)
    assert b == 3
    assert_same_bits(np.array(P), np.array([0.0, 0.0, 1.0, 0.0, 0.0]))
    assert_same_bits(np.array(Q), np.array([0.0, 0.0, -0.0, 0.0, 0.0]))


def _varied_image():
    image = np.random.default_rng(11).standard_normal((7, 9))
    image[1, 2] = -0.0
    image[4, 0] = -0.0
    image[3, 3] = 5e-324  # a subnormal survives (no flush to zero)
    image[5, 8] = 1e308
    return image


@pytest.mark.parametrize("image", [
    _varied_image(),
    # Only -0.0 and taps of weight +-0: the +0.0 start of the sum decides the sign.
    np.array([[-0.0, -0.0]]),
    np.array([[-0.0]]),
], ids=["7x9", "1x2-negzero", "1x1-negzero"])
@pytest.mark.parametrize("lib_name", ["quintap", "quintapthread"])
def test_integral_positions_reproduce_input(libs, lib_name, image):
    ny, nx = image.shape
    y, x = np.meshgrid(np.arange(float(ny)), np.arange(float(nx)), indexing="ij")
    out = np.full(image.shape, np.nan)
    if lib_name == "quintap":
        resample_single(libs, image, x, y, out)
    else:
        resample_threaded(libs, image, x, y, out, 3)
    expected = image.copy()
    expected[image == 0] = 0.0  # -0.0 comes out as +0.0: the sum starts at +0.0
    assert_same_bits(out, expected)


@pytest.mark.parametrize(
    "width,factor",
    [(1, 9 / 16), (2, 18 / 16), (3, 17 / 16), (6, 17 / 16)],
)
@pytest.mark.parametrize("lib_name", ["quintap", "quintapthread"])
def test_constant_image_at_half_column_is_not_renormalised(libs, lib_name, width, factor):
    c = 3.0
    image = np.full((4, width), c)
    x = np.array([[0.5]])
    y = np.array([[2.0]])
    out = np.array([[-1.0]])
    if lib_name == "quintap":
        resample_single(libs, image, x, y, out)
    else:
        resample_threaded(libs, image, x, y, out, 1)
    assert out[0, 0] == factor * c
    assert ref.cubic_conv(image.ravel().tolist(), width, 4, [-1.0], 1, 1, [0.5], [2.0]) == [factor * c]


def keys_kernel(t):
    """Keys' cubic-convolution kernel with a = -0.5, as a closed-form polynomial."""
    d = abs(t)
    if d <= 1:
        return 1.5 * d**3 - 2.5 * d**2 + 1
    if d < 2:
        return -0.5 * d**3 + 2.5 * d**2 - 4 * d + 2
    return 0.0


@pytest.mark.parametrize("v", [float(v) for v in np.linspace(-3.0, 3.0, 97)] + [0.123, 1e-9, 7.75])
def test_reference_weights_are_the_keys_kernel(v):
    """The operation-by-operation weights are the a = -0.5 kernel at each tap's distance."""
    b, P, Q = ref.axis_weights(v)
    assert b == int(ref.roundval(v))
    for j in range(5):
        assert abs((P[j] - 0.5 * Q[j]) - keys_kernel((b + j - 2) - v)) < 1e-14
    assert abs(sum(P[j] - 0.5 * Q[j] for j in range(5)) - 1.0) < 1e-15

"""liblancmag's ovra_lancmag_c: written region, centres, tie rounding, mirroring."""

from __future__ import annotations

import math

import numpy as np
import pytest

import reference as ref
from helpers import SENTINEL, assert_same_bits, bits, zoom


def _reference(image, n_out, mag, prefill=SENTINEL):
    n_in = image.shape[0]
    rc, out = ref.lancmag(image.ravel().tolist(), n_in, (n_out * n_out) * [prefill], n_out, mag)
    return rc, np.array(out).reshape(n_out, n_out)


def _written(out, prefill=SENTINEL):
    return bits(out) != bits(np.float64(prefill))


def _image(n, seed=0):
    return np.random.default_rng(seed).uniform(-1.0, 1.0, (n, n))


@pytest.mark.parametrize("n_in", [12, 5, 1, 0])
def test_small_input_leaves_output_untouched(libs, n_in):
    image = _image(max(n_in, 1))[:n_in, :n_in].copy()
    rc, out = zoom(libs, image, 9, 1.0)
    assert rc == 0
    assert not _written(out).any()


def test_mag_one_border_and_identity(libs):
    image = _image(64, seed=4)
    rc, out = zoom(libs, image, 64, 1.0)
    assert rc == 0
    inner = np.zeros((64, 64), dtype=bool)
    inner[6:58, 6:58] = True
    assert (_written(out) == inner).all()
    # The centre tap weighs exactly 1; the others leak at rounding level only.
    assert np.max(np.abs(out[inner] - image[inner])) < 1e-14
    _, expected = _reference(image, 64, 1.0)
    assert_same_bits(out, expected)


def test_mag_one_weights():
    """Tap weights at integral offsets: 1 at the centre, tiny but not 0 elsewhere."""
    w = ref.lanczos_weights(0.0)
    assert w[6] == 1.0
    side = [abs(v) for k, v in enumerate(w) if k != 6]
    assert all(0.0 < v < 5e-17 for v in side), w


@pytest.mark.parametrize("n_in,n_out", [(31, 31), (32, 32), (31, 32), (32, 31), (27, 20)])
def test_centre_maps_to_centre(libs, n_in, n_out):
    """Odd sizes have their centre at (n - 1) / 2, even ones at n / 2."""
    image = np.zeros((n_in, n_in))
    image[n_in // 2, n_in // 2] = 1.0
    rc, out = zoom(libs, image, n_out, 1.0, fill=0.0)
    assert rc == 0
    peak = np.unravel_index(np.argmax(out), out.shape)
    assert peak == (n_out // 2, n_out // 2)
    assert out[peak] == 1.0
    _, expected = _reference(image, n_out, 1.0, prefill=0.0)
    assert_same_bits(out, expected)


def test_mag_two_ties_round_away_from_centre(libs):
    """With mag 2 and n_out 64, outputs 31 and 33 sample u = -0.5 and +0.5.

    Rounding u (not u + half_in) sends them to centres half_in - 1 and
    half_in + 1.  Their windows then reach input rows half_in - 7 and
    half_in + 7 with weight 0 (|t| = 6.5): an infinity there makes those two
    output rows NaN, and leaves the centre row finite.
    """
    n, half_in = 64, 32
    u = [ref.centred_offset(i, 32, 2.0) for i in (31, 32, 33)]
    assert u == [-0.5, 0.0, 0.5]
    image = _image(n, seed=9)
    image[half_in - 7, :] = math.inf
    image[half_in + 7, :] = math.inf
    rc, out = zoom(libs, image, 64, 2.0)
    assert rc == 0
    assert np.isnan(out[31]).all() and np.isnan(out[33]).all()
    assert np.isfinite(out[32]).all()
    _, expected = _reference(image, 64, 2.0)
    assert_same_bits(out, expected)


def test_mag_two_tie_centres_at_the_edge(libs):
    """n_in = 13 has room for one window only, centred on input 6.

    Output 31 (u = -0.5) takes centre 5, whose window leaves the input; had
    u + half_in = 5.5 been rounded it would take 6 and be written.
    """
    rc, out = zoom(libs, _image(13, seed=1), 64, 2.0)
    assert rc == 0
    written = np.argwhere(_written(out))
    assert written.tolist() == [[32, 32]]


@pytest.mark.parametrize("n", [31, 32])
def test_negative_mag_mirrors(libs, n):
    image = _image(n, seed=n)
    rc, out = zoom(libs, image, n, -1.0)
    assert rc == 0
    _, expected = _reference(image, n, -1.0)
    assert_same_bits(out, expected)
    # Output i samples input 2*(n//2) - i on both axes.
    half = n // 2
    for i in range(6, n - 6):
        for j in range(6, n - 6):
            si, sj = 2 * half - i, 2 * half - j
            if 6 <= si < n - 6 and 6 <= sj < n - 6:
                assert abs(out[i, j] - image[si, sj]) < 1e-14


@pytest.mark.parametrize("n_in,n_out,mag", [
    (40, 25, 0.5),
    (40, 21, -0.5),
    (26, 70, 3.7),
    (33, 30, 1.3),
    (20, 20, -2.5),
])
def test_resize_matches_reference(libs, n_in, n_out, mag):
    image = _image(n_in, seed=n_out)
    rc, out = zoom(libs, image, n_out, mag)
    assert rc == 0
    _, expected = _reference(image, n_out, mag)
    assert_same_bits(out, expected)
    assert _written(out).any()


@pytest.mark.parametrize("mag,any_written", [
    (0.0, False),
    (-0.0, False),
    (math.nan, False),
    (math.inf, True),    # u = +-0 everywhere: every output samples the centre
    (-math.inf, True),
    (1e-300, True),      # only the centre output fits
    (5e-324, True),
    (1e300, True),
    (1.7976931348623157e308, True),  # u reaches subnormals; z / 6 can be 0
])
def test_degenerate_mag(libs, mag, any_written):
    image = _image(17, seed=3)
    rc, out = zoom(libs, image, 15, mag)
    assert rc == 0
    assert _written(out).any() == any_written
    _, expected = _reference(image, 15, mag)
    assert_same_bits(out, expected)


def test_non_finite_input_pixels_propagate(libs):
    image = _image(20, seed=5)
    image[10, 10] = math.nan
    image[3, 15] = -math.inf
    rc, out = zoom(libs, image, 20, 1.25)
    assert rc == 0
    _, expected = _reference(image, 20, 1.25)
    assert_same_bits(out, expected)
    assert np.isnan(out).any()

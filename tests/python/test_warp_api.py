"""quintap.warp, affine_map, rotate_map and quintap.dask.warp: checks, conversions, maps, blocks.

The kernel's arithmetic is checked against the reference in test_warp.py; here
the concern is what the Python layer does around the call, and that the Dask
form gives the single call's bits for every block shape.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

import quintap
from quintap import _api, _warp
from quintap.cli import main as main_cli

from helpers import bits

BIG = 2**31


@pytest.fixture
def kernel_forbidden(monkeypatch):
    def forbidden(*args):
        raise AssertionError("the kernel was called with arguments that should have been rejected")

    monkeypatch.setattr(_api._libs.quintapwarp, "cubic_warp_c", forbidden)


_I = np.zeros((6, 9))
_X = np.zeros((6, 9))
_Y = np.zeros((6, 9))


def _readonly(shape):
    a = np.zeros(shape)
    a.flags.writeable = False
    return a


REJECTS = [
    ("image 3-D", lambda: quintap.warp(np.zeros((2, 3, 4)), _X, _Y), ValueError, "image must be a 2-D"),
    ("image empty", lambda: quintap.warp(np.zeros((0, 9)), _X, _Y), ValueError, "image must not be empty"),
    ("image complex", lambda: quintap.warp(_I + 0j, _X, _Y), TypeError, "image must hold real numbers"),
    ("image width 2**31", lambda: quintap.warp(np.broadcast_to(0.0, (1, BIG)), _X, _Y), ValueError,
     "image width (nx_in) is 2147483648"),
    ("x 3-D", lambda: quintap.warp(_I, np.zeros((1, 6, 9)), _Y), ValueError, "x must be 2-D"),
    ("y 3-D", lambda: quintap.warp(_I, _X, np.zeros((1, 6, 9))), ValueError, "y must be 2-D"),
    ("x strings", lambda: quintap.warp(_I, [["a"]], _Y), TypeError, "x must hold real numbers"),
    ("no broadcast", lambda: quintap.warp(_I, np.zeros((6, 9)), np.zeros((5, 9))), ValueError,
     "do not broadcast together"),
    ("output 1-D", lambda: quintap.warp(_I, np.zeros(9), np.zeros(9)), ValueError, "output must be 2-D"),
    ("output width 2**31", lambda: quintap.warp(_I, np.broadcast_to(0.0, (1, BIG)), np.zeros((1, 1))), ValueError,
     "output width (nx_out) is 2147483648"),
    ("out float16", lambda: quintap.warp(_I, _X, _Y, out=np.zeros((6, 9), np.float16)), TypeError,
     "out must have dtype float64 or float32"),
    ("dtype float16", lambda: quintap.warp(_I, _X, _Y, dtype=np.float16), TypeError, "dtype must be numpy.float64"),
    ("out wrong shape", lambda: quintap.warp(_I, _X, _Y, out=np.zeros((5, 9))), ValueError,
     "do not broadcast to out's shape (5, 9)"),
    ("out read-only", lambda: quintap.warp(_I, _X, _Y, out=_readonly((6, 9))), ValueError, "out must be writeable"),
    ("out strided", lambda: quintap.warp(_I, _X, _Y, out=np.zeros((6, 18))[:, ::2]), ValueError,
     "out must be C-contiguous"),
    ("out is x", lambda: (lambda a: quintap.warp(_I, a, _Y, out=a))(np.zeros((6, 9))), ValueError,
     "out shares memory with x"),
    ("out is image", lambda: (lambda a: quintap.warp(a, _X, _Y, out=a))(np.zeros((6, 9))), ValueError,
     "out shares memory with image"),
    ("workers 0", lambda: quintap.warp(_I, _X, _Y, workers=0), ValueError, "workers must not be 0"),
    ("workers float", lambda: quintap.warp(_I, _X, _Y, workers=2.0), TypeError, "workers must be an int"),
    ("fill string", lambda: quintap.warp(_I, _X, _Y, fill="0"), TypeError, "fill must be a real number"),
    ("matrix shape", lambda: quintap.affine_map((3, 4), np.eye(4)), ValueError, "matrix must be 2 x 2, 2 x 3 or 3"),
    ("matrix NaN", lambda: quintap.affine_map((3, 4), [[1, 0], [0, np.nan]]), ValueError, "matrix must be finite"),
    ("offset triple", lambda: quintap.affine_map((3, 4), np.eye(2), (1, 2, 3)), ValueError, "offset must be"),
    ("offset inf", lambda: quintap.affine_map((3, 4), np.eye(2), np.inf), ValueError, "offset must be finite"),
    ("shape negative", lambda: quintap.affine_map((-1, 4), np.eye(2)), ValueError, "shape sizes"),
    ("angle NaN", lambda: quintap.rotate_map((3, 4), math.nan), ValueError, "angle must be finite"),
    ("angle string", lambda: quintap.rotate_map((3, 4), "10"), TypeError, "angle must be a real number"),
    ("centre triple", lambda: quintap.rotate_map((3, 4), 1.0, centre=(1, 2, 3)), ValueError, "centre must be"),
    ("in_shape bad", lambda: quintap.rotate_map((3, 4), 1.0, in_shape=(3,)), ValueError, "in_shape must be a pair"),
]


@pytest.mark.parametrize("call, exc, words", [c[1:] for c in REJECTS], ids=[c[0] for c in REJECTS])
def test_rejects_before_the_kernel(kernel_forbidden, call, exc, words):
    with pytest.raises(exc) as info:
        call()
    assert words in str(info.value)


@pytest.fixture
def scene():
    rng = np.random.default_rng(3)
    image = rng.standard_normal((31, 43))
    x, y = quintap.rotate_map((29, 47), 23.0, in_shape=image.shape)
    return image, x, y


def test_broadcast_forms_give_the_full_arrays_bits():
    rng = np.random.default_rng(4)
    image = rng.standard_normal((20, 25))
    xr = rng.uniform(-2, 27, 24)
    yc = rng.uniform(-2, 22, (18, 1))
    want = quintap.warp(image, np.tile(xr, (18, 1)), np.tile(yc, (1, 24)), fill=-1.0)
    for x, y in ((xr, yc), (xr[None, :], yc), (np.tile(xr, (18, 1)), yc), (xr, np.tile(yc, (1, 24)))):
        assert (bits(quintap.warp(image, x, y, fill=-1.0)) == bits(want)).all()


@pytest.mark.parametrize("convert", [
    lambda a: a.astype(np.float32).astype(np.float64),  # same values, another array
    lambda a: np.asfortranarray(a),
    lambda a: a.astype(">f8"),
    lambda a: np.repeat(a, 2, axis=1)[:, ::2],
])
def test_layouts_and_byte_orders_are_converted(scene, convert):
    image, x, y = (a.astype(np.float32).astype(np.float64) for a in scene)  # float32 values survive every form
    want = quintap.warp(image, x, y)
    assert (bits(quintap.warp(convert(image), convert(x), convert(y))) == bits(want)).all()


def test_blocked_conversion_gives_the_same_bits(monkeypatch, scene):
    image, x, y = scene
    want = quintap.warp(image, x, y)
    monkeypatch.setattr(_api, "_BLOCK_ELEMENTS", 100)
    got = quintap.warp(image, np.asfortranarray(x), np.repeat(y, 2, axis=1)[:, ::2])
    assert (bits(got) == bits(want)).all()
    # A row of x (converted once, reused for every block) and a column of y.
    xr, yc = x[:1].astype(np.float32), y[:, :1]
    full = quintap.warp(image, np.tile(xr, (y.shape[0], 1)).astype(np.float64), np.tile(yc, (1, x.shape[1])))
    assert (bits(quintap.warp(image, xr, yc)) == bits(full)).all()


@pytest.mark.parametrize("workers", [1, 2, 3, 7, None, -1])
def test_every_worker_count_gives_the_same_bits(scene, workers):
    image, x, y = scene
    want = quintap.warp(image, x, y, workers=1)
    assert (bits(quintap.warp(image, x, y, workers=workers)) == bits(want)).all()


@pytest.mark.parametrize("status, exc", [(1, MemoryError), (2, RuntimeError)])
def test_kernel_failures_raise(monkeypatch, scene, status, exc):
    monkeypatch.setattr(_api._libs.quintapwarp, "cubic_warp_c", lambda *args: status)
    image, x, y = scene
    with pytest.raises(exc):
        quintap.warp(image, x, y)


def test_x_per_column_equals_cubic_conv():
    rng = np.random.default_rng(6)
    image = rng.standard_normal((15, 22))
    x = rng.uniform(-2, 24, 30)
    y = rng.uniform(-2, 17, (12, 30))
    assert (bits(quintap.warp(image, x, y, fill=9.5)) == bits(quintap.cubic_conv(image, x, y, fill=9.5))).all()


def test_unwritten_pixels_keep_out_or_fill(scene):
    image, x, y = scene
    outside = (x < 0) | (x >= image.shape[1]) | (y < 0) | (y >= image.shape[0])
    assert outside.any() and (~outside).any()
    out = np.full(x.shape, 4.25)
    assert quintap.warp(image, x, y, out=out) is out
    assert (out[outside] == 4.25).all()
    assert (quintap.warp(image, x, y, fill=-2.0)[outside] == -2.0).all()
    assert (bits(out[~outside]) == bits(quintap.warp(image, x, y)[~outside])).all()


def test_identity_map_reproduces_the_image():
    image = np.random.default_rng(1).standard_normal((13, 17))
    for x, y in (quintap.affine_map(image.shape, np.eye(2)), quintap.rotate_map(image.shape, 0.0)):
        assert (bits(quintap.warp(image, x, y)) == bits(image + 0.0)).all()


def test_affine_map_reads_rows_first():
    m = np.array([[0.5, 0.25], [-0.75, 2.0]])
    x, y = quintap.affine_map((3, 4), m, (1.5, -2.0))
    r, c = np.mgrid[0:3, 0:4].astype(float)
    assert (bits(y) == bits((0.5 * r + 0.25 * c) + 1.5)).all()
    assert (bits(x) == bits((-0.75 * r + 2.0 * c) + -2.0)).all()
    xd, yd = quintap.affine_map((3, 4), [2.0, 3.0], 1.0)
    assert (yd == 2.0 * r + 1.0).all() and (xd == 3.0 * c + 1.0).all()


def test_affine_map_matches_scipy_affine_transform():
    ndimage = pytest.importorskip("scipy.ndimage")
    rng = np.random.default_rng(2)
    image = ndimage.gaussian_filter(rng.random((40, 50)), 2.0)
    m, offset = np.array([[0.9, 0.2], [-0.15, 1.1]]), (2.0, -3.0)
    x, y = quintap.affine_map((35, 45), m, offset)
    theirs = ndimage.affine_transform(image, m, offset, output_shape=(35, 45), order=1)
    assert np.allclose(ndimage.map_coordinates(image, [y, x], order=1), theirs, rtol=0, atol=1e-12)


@pytest.mark.parametrize("angle", [10.0, -35.0, 90.0, 137.0])
def test_rotate_map_turns_as_scipy_rotate(angle):
    ndimage = pytest.importorskip("scipy.ndimage")
    image = np.zeros((41, 61))
    image[12, 44] = 1.0
    theirs = ndimage.rotate(image, angle, reshape=False, order=1)
    ours = quintap.warp(image, *quintap.rotate_map(image.shape, angle))
    assert np.unravel_index(ours.argmax(), ours.shape) == np.unravel_index(theirs.argmax(), theirs.shape)


def test_rotate_map_centre_and_shapes():
    x, y = quintap.rotate_map((5, 7), 30.0, centre=(10.0, 20.0))
    assert math.isclose(y[2, 3], 10.0, abs_tol=1e-12) and math.isclose(x[2, 3], 20.0, abs_tol=1e-12)
    x, y = quintap.rotate_map((5, 7), 0.0, in_shape=(9, 11))
    assert y[2, 3] == 4.0 and x[2, 3] == 5.0
    assert x.shape == y.shape == (5, 7)


# ---- Exact quarter turns, and scipy.ndimage's rotate and affine_transform cases --------


@pytest.mark.parametrize("shape", [(7, 7), (8, 8), (5, 9), (6, 11), (1, 4)], ids=str)
@pytest.mark.parametrize("k", [-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 8])
def test_quarter_turns_are_rot90(shape, k):
    """Every pixel of a finite image lands exactly where np.rot90 puts it, none is lost at the edges."""
    image = np.random.default_rng(sum(shape) + 7 * (k + 5)).standard_normal(shape)
    want = np.rot90(image, k)
    x, y = quintap.rotate_map(want.shape, 90.0 * k, in_shape=image.shape)
    assert (bits(quintap.warp(image, x, y, fill=np.nan)) == bits(want)).all()


def test_quarter_turns_of_a_large_image_lose_no_edge():
    """The 2048-square case that used to lose 1,857 edge pixels at 90 degrees, and a line at 360."""
    image = np.random.default_rng(3).random((2048, 2048)) + 1.0
    for angle, k in ((90.0, 1), (360.0, 0), (-270.0, 1), (540.0, 2)):
        out = quintap.warp(image, *quintap.rotate_map(image.shape, angle), fill=0.0, workers=4)
        assert (bits(out) == bits(np.rot90(image, k))).all(), angle


@pytest.mark.parametrize("angle, cos, sin", [
    (0.0, 1.0, 0.0), (90.0, 0.0, 1.0), (-90.0, 0.0, -1.0), (180.0, -1.0, 0.0), (-180.0, -1.0, 0.0),
    (270.0, 0.0, -1.0), (360.0, 1.0, 0.0), (-360.0, 1.0, 0.0), (450.0, 0.0, 1.0), (360.0 * 2.0**50, 1.0, 0.0),
    (2.0**60 * 90, 1.0, 0.0), (30.0, None, 0.5), (150.0, None, 0.5), (-30.0, None, -0.5), (60.0, 0.5, None),
], ids=str)
def test_degree_trigonometry_is_exact_where_the_values_are(angle, cos, sin):
    c, s = _warp.cos_sin_degrees(angle)
    for got, want in ((c, cos), (s, sin)):
        if want is not None:
            assert bits(np.float64(got)) == bits(np.float64(want)), (angle, got, want)  # no -0.0 either
    c45, s45 = _warp.cos_sin_degrees(45.0)
    assert c45 == s45 == math.sqrt(0.5)


@pytest.mark.parametrize("angle", [17.0, -33.0, 1e-9, 89.99999999, 123.456, -719.25, 3.0e5 + 0.125])
def test_degree_trigonometry_matches_scipy_cosdg_sindg(angle):
    special = pytest.importorskip("scipy.special")
    c, s = _warp.cos_sin_degrees(angle)
    assert math.isclose(c, special.cosdg(angle), rel_tol=0, abs_tol=4e-16)
    assert math.isclose(s, special.sindg(angle), rel_tol=0, abs_tol=4e-16)


def _scipy_positions(ndimage, shape, angle, reshape):
    """The (row, column) positions scipy.ndimage.rotate samples, measured by rotating ramps with order=1."""
    rows = np.broadcast_to(np.arange(shape[0], dtype=float)[:, None], shape)
    cols = np.broadcast_to(np.arange(shape[1], dtype=float)[None, :], shape)
    return tuple(ndimage.rotate(ramp, angle, reshape=reshape, order=1, mode="nearest") for ramp in (rows, cols))


@pytest.mark.parametrize("angle", [17.0, -33.0, 90.0, 180.0, -270.0])
@pytest.mark.parametrize("shape", [(31, 31), (24, 37)], ids=str)
@pytest.mark.parametrize("reshape", [False, True])
def test_rotate_map_positions_are_scipy_rotates(angle, shape, reshape):
    ndimage = pytest.importorskip("scipy.ndimage")
    py, px = _scipy_positions(ndimage, shape, angle, reshape)
    x, y = quintap.rotate_map(py.shape, angle, in_shape=shape)
    inside = (y > 0.5) & (y < shape[0] - 1.5) & (x > 0.5) & (x < shape[1] - 1.5)  # away from scipy's clamping
    assert inside.sum() > 0.4 * inside.size
    assert np.abs(y - py)[inside].max() <= 1e-13 and np.abs(x - px)[inside].max() <= 1e-13


# scipy.ndimage's own TestRotate cases, with the cubic warp in place of its splines: at quarter turns every
# sample lies on a pixel centre, so the values are exact for any interpolation.
_SCIPY_ROTATE_CASES = [
    ("rotate01", [[0, 0, 0, 0], [0, 1, 1, 0], [0, 0, 0, 0]], 0.0, True,
     [[0, 0, 0, 0], [0, 1, 1, 0], [0, 0, 0, 0]]),
    ("rotate02", [[0, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 0]], 90.0, True,
     [[0, 0, 0], [0, 0, 0], [0, 1, 0], [0, 0, 0]]),
    ("rotate03", [[0, 0, 0, 0, 0], [0, 1, 1, 0, 0], [0, 0, 0, 0, 0]], 90.0, True,
     [[0, 0, 0], [0, 0, 0], [0, 1, 0], [0, 1, 0], [0, 0, 0]]),
    ("rotate04", [[0, 0, 0, 0, 0], [0, 1, 1, 0, 0], [0, 0, 0, 0, 0]], 90.0, False,
     [[0, 0, 0, 0, 0], [0, 0, 1, 0, 0], [0, 0, 1, 0, 0]]),
    ("rotate05 plane", [[0, 0, 0], [0, 1, 0], [0, 1, 0], [0, 0, 0]], 90.0, True,
     [[0, 0, 0, 0], [0, 1, 1, 0], [0, 0, 0, 0]]),
    ("rotate06 plane", [[0, 0, 0, 0], [0, 1, 1, 0], [0, 0, 0, 0]], 90.0, True,
     [[0, 0, 0], [0, 1, 0], [0, 1, 0], [0, 0, 0]]),
]


@pytest.mark.parametrize("data, angle, reshape, expected", [c[1:] for c in _SCIPY_ROTATE_CASES],
                         ids=[c[0] for c in _SCIPY_ROTATE_CASES])
def test_scipy_rotate_cases(data, angle, reshape, expected):
    data, expected = np.array(data, dtype=float), np.array(expected, dtype=float)
    out_shape = expected.shape if reshape else data.shape
    got = quintap.warp(data, *quintap.rotate_map(out_shape, angle, in_shape=data.shape))
    assert (bits(got) == bits(expected)).all(), got


def test_scipy_rotate_exact_180():
    """scipy's test_rotate_exact_180: a half turn there and back is the identity."""
    a = np.tile(np.arange(5.0), (5, 1))
    half = quintap.warp(a, *quintap.rotate_map(a.shape, 180.0))
    back = quintap.warp(half, *quintap.rotate_map(a.shape, -180.0))
    assert (bits(back) == bits(a)).all()


def test_scipy_rotate10_positions():
    """scipy's test_rotate10 (12 degrees on a 3 x 5 plane) through the positions: its linear result is ours."""
    ndimage = pytest.importorskip("scipy.ndimage")
    plane = np.arange(15.0).reshape(3, 5)
    x, y = quintap.rotate_map(plane.shape, 12.0)
    theirs = ndimage.rotate(plane, 12.0, reshape=False, order=1)
    assert np.allclose(ndimage.map_coordinates(plane, [y, x], order=1), theirs, rtol=0, atol=1e-12)


_HOMOGENEOUS = np.array([[0.9, 0.2, 2.0], [-0.15, 1.1, -3.0], [0.0, 0.0, 1.0]])


@pytest.mark.parametrize("matrix", [_HOMOGENEOUS, _HOMOGENEOUS[:2], _HOMOGENEOUS.tolist(), _HOMOGENEOUS[:2].T.T],
                         ids=["3x3", "2x3", "list", "view"])
def test_affine_map_takes_homogeneous_matrices_as_scipy(matrix):
    ndimage = pytest.importorskip("scipy.ndimage")
    image = ndimage.gaussian_filter(np.random.default_rng(2).random((40, 50)), 2.0)
    x, y = quintap.affine_map((35, 45), matrix)
    x2, y2 = quintap.affine_map((35, 45), _HOMOGENEOUS[:2, :2], (2.0, -3.0))
    assert (bits(x) == bits(x2)).all() and (bits(y) == bits(y2)).all()
    theirs = ndimage.affine_transform(image, np.asarray(matrix), output_shape=(35, 45), order=1)
    assert np.allclose(ndimage.map_coordinates(image, [y, x], order=1), theirs, rtol=0, atol=1e-12)


@pytest.mark.parametrize("matrix, offset, words", [
    ([[1, 0, 0], [0, 1, 0], [0, 1, 1]], None, "last row 0 0 1"),
    ([[1, 0, 0], [0, 1, 0], [0, 0, 2]], None, "last row 0 0 1"),
    (_HOMOGENEOUS, (1.0, 2.0), "offset must not be given with a homogeneous"),
    (_HOMOGENEOUS[:2], 0.0, "offset must not be given with a homogeneous"),
    (np.ones((3, 2)), None, "matrix must be 2 x 2, 2 x 3 or 3 x 3"),
    ([[1, 0, np.inf], [0, 1, 0]], None, "matrix must be finite"),
])
def test_affine_map_refuses_bad_homogeneous_forms(matrix, offset, words):
    with pytest.raises(ValueError, match=words):
        quintap.affine_map((3, 4), matrix, offset)


# ---- Dask -----------------------------------------------------------------------


def _dask_case():
    rng = np.random.default_rng(17)
    image = rng.standard_normal((23, 19))
    image[[0, 5, -1], [3, 0, -1]] = [np.inf, np.nan, -np.inf]  # a missed tap would show
    y_edges = np.array([-np.inf, -2.5, -0.5, -0.49999999999999994, -0.0, 0.0, 0.5, 1.5, 20.5, 21.5, 22.5,
                        np.nextafter(23, 0), 23.0, 24.5, 2.0**31, np.nan])
    x_edges = np.array([-1e300, -2.5, -0.5, -0.0, 0.0, 0.49999999999999994, 2.5, 16.5, 17.5, 18.5,
                        np.nextafter(19, 0), 19.0, 20.5, np.inf, np.nan, 1e300])
    x, y = quintap.rotate_map((37, 29), 31.0, in_shape=(23, 19))
    x = x * 1.1 - 1.0
    ties = rng.random(x.shape) < 0.2
    x[ties] = np.round(x[ties]) + 0.5
    ties = rng.random(y.shape) < 0.2
    y[ties] = np.round(y[ties]) + 0.5
    y[::5, :16] = y_edges
    x[2::7, 13:29] = x_edges
    y[30:] = 1e300  # blocks reaching no input pixel
    return image, np.ascontiguousarray(x), np.ascontiguousarray(y)


@pytest.mark.parametrize("chunks", [(5, 6), (37, 29), (8, -1), (1, 29), (13, 4)])
@pytest.mark.parametrize("lazy", ["numpy", "dask"])
def test_dask_warp_matches_the_single_call(chunks, lazy):
    da = pytest.importorskip("dask.array")
    qd = pytest.importorskip("quintap.dask")
    image, x, y = _dask_case()
    want = quintap.warp(image, x, y, fill=-7.0)
    if lazy == "dask":
        image, x, y = (da.from_array(a, chunks=(7, 9)) for a in (image, x, y))
    got = qd.warp(image, x, y, chunks=chunks, fill=-7.0).compute(scheduler="threads")
    assert (bits(got) == bits(want)).all()


def test_dask_warp_broadcast_positions_fill_array_and_workers():
    pytest.importorskip("dask.array")
    qd = pytest.importorskip("quintap.dask")
    image, x, y = _dask_case()
    xr, yc = x[0], y[:, :1]
    fill = np.arange(37.0 * 29).reshape(37, 29)
    out = fill.copy()
    want = quintap.warp(image, xr, yc, out=out)
    got = qd.warp(image, xr, yc, chunks=(6, 7), fill=fill, workers=3).compute()
    assert (bits(got) == bits(want)).all()
    assert (bits(qd.warp(image, xr, yc, chunks=(6, 7)).compute()) == bits(quintap.warp(image, xr, yc))).all()


def test_dask_warp_checks_like_the_single_call():
    qd = pytest.importorskip("quintap.dask")
    with pytest.raises(ValueError, match="do not broadcast together"):
        qd.warp(_I, np.zeros((6, 9)), np.zeros((5, 9)))
    with pytest.raises(ValueError, match="workers must not be 0"):
        qd.warp(_I, _X, _Y, workers=0)
    with pytest.raises(ValueError, match="fill with shape"):
        qd.warp(_I, _X, _Y, fill=np.zeros((2, 2)))


# ---- command line ---------------------------------------------------------------


@pytest.fixture
def cli_work(tmp_path, monkeypatch):
    rng = np.random.default_rng(12)
    np.save(tmp_path / "img.npy", rng.standard_normal((30, 40)))
    np.save(tmp_path / "m23.npy", np.array([[0.9, 0.1, 1.5], [-0.2, 1.1, -2.0]]))
    np.save(tmp_path / "m33.npy", np.array([[0.9, 0.1, 1.5], [-0.2, 1.1, -2.0], [0.0, 0.0, 1.0]]))
    np.save(tmp_path / "m22.npy", np.array([[0.9, 0.1], [-0.2, 1.1]]))
    np.save(tmp_path / "bad33.npy", np.eye(3) * 2)
    np.save(tmp_path / "nan22.npy", np.array([[1.0, np.nan], [0.0, 1.0]]))
    x, y = quintap.rotate_map((25, 35), 12.0, in_shape=(30, 40))
    np.save(tmp_path / "x.npy", x)
    np.save(tmp_path / "y.npy", y)
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("args, expected", [
    (["--rotate", "33"], lambda img: quintap.warp(img, *quintap.rotate_map(img.shape, 33.0), fill=-1.0)),
    (["--rotate", "-20", "--out-shape", "20", "50"],
     lambda img: quintap.warp(img, *quintap.rotate_map((20, 50), -20.0, in_shape=img.shape), fill=-1.0)),
    (["--affine", "m23.npy"],
     lambda img: quintap.warp(img, *quintap.affine_map(img.shape, [[0.9, 0.1], [-0.2, 1.1]], (1.5, -2.0)), fill=-1.0)),
    (["--affine", "m33.npy", "--out-shape", "12", "17"],
     lambda img: quintap.warp(img, *quintap.affine_map((12, 17), [[0.9, 0.1], [-0.2, 1.1]], (1.5, -2.0)), fill=-1.0)),
    (["--affine", "m22.npy"],
     lambda img: quintap.warp(img, *quintap.affine_map(img.shape, [[0.9, 0.1], [-0.2, 1.1]]), fill=-1.0)),
    (["--x", "x.npy", "--y", "y.npy", "--workers", "2"],
     lambda img: quintap.warp(img, *quintap.rotate_map((25, 35), 12.0, in_shape=img.shape), fill=-1.0)),
], ids=["rotate", "rotate out-shape", "affine 2x3", "affine 3x3", "affine 2x2", "x/y"])
def test_cli_warp_modes(cli_work, args, expected):
    from quintap.cli import main

    assert main(["warp", "img.npy", *args, "--fill", "-1", "-o", "out.npy"]) == 0
    want = expected(np.load(cli_work / "img.npy"))
    assert (bits(np.load(cli_work / "out.npy")) == bits(want)).all()


@pytest.mark.parametrize("args, words", [
    (["-o", "out.npy"], "give exactly one of --x X.npy --y Y.npy, --affine M.npy, or --rotate DEG"),
    (["--rotate", "3", "--affine", "m23.npy", "-o", "out.npy"], "(got --affine and --rotate)"),
    (["--x", "x.npy", "-o", "out.npy"], "--x and --y go together"),
    (["--x", "x.npy", "--y", "y.npy", "--out-shape", "3", "3", "-o", "out.npy"], "--out-shape goes with"),
    (["--affine", "img.npy", "-o", "out.npy"], "--affine must be 2 x 3, 3 x 3 or 2 x 2"),
    (["--affine", "bad33.npy", "-o", "out.npy"], "must end in the row 0 0 1"),
    (["--affine", "nan22.npy", "-o", "out.npy"], "nan22.npy: --affine must be finite"),  # named, before any input is read
    (["--rotate", "nan", "-o", "out.npy"], "--rotate must be finite"),
    (["--rotate", "3", "--workers", "0", "-o", "out.npy"], "workers must not be 0"),
])
def test_cli_warp_failures(cli_work, capsys, args, words):
    from quintap.cli import main

    assert main(["warp", "img.npy", *args]) == 1
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 1 and words in lines[0], lines
    assert not (cli_work / "out.npy").exists()


# ---- FITS world coordinates through quintap warp ---------------------------------


def _frame(tmp_path):
    fits = pytest.importorskip("astropy.io.fits")
    h = fits.Header()
    h["OBJECT"] = "NGC 1234"
    h["CTYPE1"], h["CTYPE2"] = "RA---TAN-SIP", "DEC--TAN-SIP"
    h["CRPIX1"], h["CRPIX2"] = 30.5, 35.25
    h["CRVAL1"], h["CRVAL2"] = 150.1, -30.2
    h["CD1_1"], h["CD1_2"], h["CD2_1"], h["CD2_2"] = -2.8e-4, 3.0e-5, 2.5e-5, 2.9e-4
    h["A_ORDER"] = h["B_ORDER"] = 3
    h["A_2_0"], h["A_1_1"], h["A_0_3"] = 2e-5, -4e-6, 3e-8
    h["B_0_2"], h["B_2_1"], h["B_1_1"] = 1.5e-5, 2e-8, 5e-6
    pixels = np.random.default_rng(5).standard_normal((64, 64))
    fits.PrimaryHDU(pixels, header=h).writeto(tmp_path / "in.fits")
    return pixels


def _sky(header, col, row):
    from astropy.coordinates import SkyCoord
    from astropy.wcs import WCS

    ra, dec = WCS(header).all_pix2world(col, row, 0)
    return SkyCoord(ra, dec, unit="deg")


@pytest.mark.filterwarnings("ignore::astropy.wcs.FITSFixedWarning")
@pytest.mark.parametrize("args, matrix_offset", [
    (["--rotate", "25", "--out-shape", "50", "70"],
     lambda: _warp.rotation_affine(25.0, (31.5, 31.5), (24.5, 34.5))),
    (["--affine", "m23.npy"], lambda: (np.array([[0.9, 0.1], [-0.2, 1.1]]), (1.5, -2.0))),
], ids=["rotate", "affine"])
def test_cli_warp_fits_affine_maps_the_sky(cli_work, args, matrix_offset):
    fits = pytest.importorskip("astropy.io.fits")
    pixels = _frame(cli_work)
    assert main_cli(["warp", "in.fits", *args, "-o", "out.fits"]) == 0
    m, off = matrix_offset()
    with fits.open(cli_work / "in.fits") as hin, fits.open(cli_work / "out.fits") as hout:
        h_in, h_out, data = hin[0].header, hout[0].header, hout[0].data
    x, y = quintap.affine_map(data.shape, m, off)
    assert (bits(data) == bits(quintap.warp(pixels, x, y, fill=np.nan))).all()  # NaN where nothing is sampled
    assert np.isnan(data).any()
    assert h_out["OBJECT"] == "NGC 1234"
    assert any("warp" in str(v) for v in h_out["HISTORY"])
    rng = np.random.default_rng(8)
    pts = rng.integers(0, min(data.shape), (40, 2)).astype(float)
    src = pts @ np.asarray(m).T + np.asarray(off)
    assert _sky(h_out, pts[:, 1], pts[:, 0]).separation(_sky(h_in, src[:, 1], src[:, 0])).deg.max() < 1e-9


@pytest.mark.filterwarnings("ignore::astropy.wcs.FITSFixedWarning")
def test_cli_warp_fits_positions_drop_the_wcs(cli_work, capsys):
    fits = pytest.importorskip("astropy.io.fits")
    _frame(cli_work)
    assert main_cli(["warp", "in.fits", "--x", "x.npy", "--y", "y.npy", "-o", "out.fits"]) == 0
    assert "world coordinates (WCS) removed" in capsys.readouterr().err
    h = fits.getheader(cli_work / "out.fits")
    assert not any(k.startswith(("CTYPE", "CRPIX", "CRVAL", "CD1_", "CD2_", "A_", "B_")) for k in h)
    assert h["OBJECT"] == "NGC 1234"

"""The public Python API: argument checking, conversions, wiring, workers, helpers.

The kernels' arithmetic is tested elsewhere against a plain transcription; here
the concern is what the Python layer does before and around each call.
"""

from __future__ import annotations

import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import quintap
from helpers import assert_canonical_nans, bits, sanitizer_preloaded
from quintap import _api

BIG = 2**31  # one past the kernels' 32-bit limit
HUGE = 2**32 + 5  # wraps to 5 in a 32-bit int


def zero_stride(shape, dtype=np.float64):
    """A read-only array of any shape over a single element: no memory for its size."""
    return np.broadcast_to(np.zeros(1, dtype), shape)


@pytest.fixture
def img():
    return np.random.default_rng(7).standard_normal((6, 9))


@pytest.fixture
def square():
    return np.random.default_rng(8).standard_normal((32, 32))


@pytest.fixture
def kernels_forbidden(monkeypatch):
    """Every kernel entry point replaced by one that fails the test if reached."""

    def forbidden(*args):
        raise AssertionError("a kernel was called with arguments that should have been rejected")

    for lib, name in (
        (_api._libs.quintap, "cubic_conv_c"),
        (_api._libs.quintap, "roundval"),
        (_api._libs.quintapthread, "cubic_conv_c"),
        (_api._libs.lancmag, "ovra_lancmag_c"),
        (_api._libs.lancmagthread, "ovra_lancmag_c"),
    ):
        monkeypatch.setattr(lib, name, forbidden)


# ---------------------------------------------------------------------------
# Every rejected argument: (call, exception, words the message must contain)
# ---------------------------------------------------------------------------

_I = np.zeros((6, 9))
_X = np.arange(9.0)
_Y = np.arange(6.0)[:, None]
_SQ = np.zeros((32, 32))


def _readonly(shape):
    a = np.zeros(shape)
    a.flags.writeable = False
    return a


def _zoom_overlap():
    buf = np.zeros((32, 33))
    # A strided image and a C-contiguous out over the same buffer.
    return buf[:, 1:], buf.reshape(-1)[: 32 * 32].reshape(32, 32)


def _zoom_into(image, out):
    return quintap.lanczos_zoom(image, 2.0, out=out)


def _overlap_partial():
    buf = np.zeros((7, 9))
    return buf[:6], buf[1:]  # image and out overlap in rows 1..5


def _out_in_x():
    x = np.zeros((6, 9))
    return x, x[:, :]


CASES = [
    # image
    ("image 3-D", lambda f: f(np.zeros((2, 3, 4)), _X, _Y), ValueError, "image must be a 2-D"),
    ("image 1-D", lambda f: f(np.zeros(9), _X, _Y), ValueError, "image must be a 2-D"),
    ("image empty", lambda f: f(np.zeros((0, 9)), _X, _Y), ValueError, "image must not be empty"),
    ("image complex", lambda f: f(np.zeros((6, 9), complex), _X, _Y), TypeError, "image must hold real numbers"),
    ("image object", lambda f: f(np.array([[object()]]), _X, _Y), TypeError, "image must hold real numbers"),
    ("image strings", lambda f: f([["a", "b"]], _X, _Y), TypeError, "image must hold real numbers"),
    ("image ragged", lambda f: f([[1.0, 2.0], [3.0]], _X, _Y), TypeError, "image must be an array"),
    ("image width 2**31", lambda f: f(zero_stride((1, BIG)), _X, _Y), ValueError, "image width (nx_in) is 2147483648"),
    ("image height 2**32+5", lambda f: f(zero_stride((HUGE, 1)), _X, _Y), ValueError, "image height (ny_in) is 4294967301"),
    # coordinates
    ("x 3-D", lambda f: f(_I, np.zeros((1, 1, 9)), _Y), ValueError, "x must be 1-D"),
    ("y 3-D", lambda f: f(_I, _X, np.zeros((1, 6, 1))), ValueError, "y must be 2-D"),
    ("x complex", lambda f: f(_I, _X + 0j, _Y), TypeError, "x must hold real numbers"),
    ("y datetime", lambda f: f(_I, _X, np.zeros((6, 1), "M8[s]")), TypeError, "y must hold real numbers"),
    ("no broadcast", lambda f: f(_I, np.arange(9.0), np.zeros((6, 8))), ValueError, "do not broadcast together"),
    ("output 1-D", lambda f: f(_I, _X, np.arange(9.0)), ValueError, "output must be 2-D"),
    ("x varies by row", lambda f: f(_I, np.array([[0.0, 1.0], [0.0, 1.5]]), _Y[:2]), ValueError, "x[1, 1] = 1.5 differs"),
    ("x column-shaped", lambda f: f(_I, np.arange(6.0)[:, None], _Y), ValueError, "same in every row"),
    ("output width 2**31", lambda f: f(_I, zero_stride((BIG,)), _Y), ValueError, "output width (nx_out) is 2147483648"),
    ("output height 2**32+5", lambda f: f(_I, _X, zero_stride((HUGE, 1))), ValueError, "output height (ny_out) is 4294967301"),
    # out
    ("out list", lambda f: f(_I, _X, _Y, out=[[0.0] * 9] * 6), TypeError, "out must be a numpy.ndarray"),
    ("out float16", lambda f: f(_I, _X, _Y, out=np.zeros((6, 9), np.float16)), TypeError,
        "out must have dtype float64 or float32"),
    ("out big-endian float32", lambda f: f(_I, _X, _Y, out=np.zeros((6, 9), ">f4")), TypeError, "native byte order"),
    ("dtype int", lambda f: f(_I, _X, _Y, dtype=np.int32), TypeError, "dtype must be numpy.float64 or numpy.float32"),
    ("dtype nonsense", lambda f: f(_I, _X, _Y, dtype="pixels"), TypeError, "dtype must be numpy.float64"),
    ("dtype and out differ", lambda f: f(_I, _X, _Y, out=np.zeros((6, 9)), dtype=np.float32), ValueError,
        "does not match out's dtype"),
    ("out big-endian", lambda f: f(_I, _X, _Y, out=np.zeros((6, 9), ">f8")), TypeError, "native byte order"),
    ("out 1-D", lambda f: f(_I, _X, _Y, out=np.zeros(54)), ValueError, "out must be 2-D"),
    ("out wrong shape", lambda f: f(_I, _X, _Y, out=np.zeros((5, 9))), ValueError, "do not broadcast to out's shape (5, 9)"),
    ("out not contiguous", lambda f: f(_I, _X, _Y, out=np.zeros((6, 18))[:, ::2]), ValueError, "out must be C-contiguous"),
    ("out Fortran", lambda f: f(_I, _X, _Y, out=np.zeros((6, 9), order="F")), ValueError, "out must be C-contiguous"),
    ("out read-only", lambda f: f(_I, _X, _Y, out=_readonly((6, 9))), ValueError, "out must be writeable"),
    ("out is image", lambda f: (lambda b: f(b, _X, _Y, out=b))(np.zeros((6, 9))), ValueError,
        "out shares memory with image"),
    ("out overlaps image", lambda f: (lambda a, b: f(a, _X, _Y, out=b))(*_overlap_partial()), ValueError,
        "out shares memory with image"),
    ("out is x", lambda f: (lambda a, b: f(_I, a, _Y, out=b))(*_out_in_x()), ValueError, "out shares memory with x"),
    ("out inside y", lambda f: (lambda y: f(_I, _X, y, out=y))(np.zeros((6, 9))), ValueError, "out shares memory with y"),
]


@pytest.mark.parametrize("func", [quintap.cubic_conv, quintap.cubic_conv_threaded], ids=["serial", "threaded"])
@pytest.mark.parametrize("call, exc, words", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_resample_rejects(kernels_forbidden, func, call, exc, words):
    with pytest.raises(exc) as info:
        call(func)
    assert words in str(info.value)


OTHER_CASES = [
    # cubic_conv only
    ("fill string", lambda: quintap.cubic_conv(_I, _X, _Y, fill="0"), TypeError, "fill must be a real number"),
    ("fill array", lambda: quintap.cubic_conv(_I, _X, _Y, fill=np.zeros(2)), TypeError, "fill must be a real number"),
    # workers
    ("workers 0", lambda: quintap.cubic_conv_threaded(_I, _X, _Y, workers=0), ValueError, "workers must not be 0"),
    ("workers float", lambda: quintap.cubic_conv_threaded(_I, _X, _Y, workers=2.0), TypeError, "workers must be an int"),
    ("workers bool", lambda: quintap.cubic_conv_threaded(_I, _X, _Y, workers=True), TypeError, "workers must be an int"),
    ("workers str", lambda: quintap.cubic_conv_threaded(_I, _X, _Y, workers="4"), TypeError, "workers must be an int"),
    ("workers too negative", lambda: quintap.cubic_conv_threaded(_I, _X, _Y, workers=-(10**6)), ValueError,
        "workers=-1000000 is out of range"),
    # lanczos_zoom
    ("zoom not square", lambda: quintap.lanczos_zoom(np.zeros((32, 31)), 2.0), ValueError, "image must be square"),
    ("zoom 3-D", lambda: quintap.lanczos_zoom(np.zeros((2, 2, 2)), 2.0), ValueError, "image must be a 2-D"),
    ("zoom empty", lambda: quintap.lanczos_zoom(np.zeros((0, 0)), 2.0), ValueError, "image must not be empty"),
    ("zoom complex", lambda: quintap.lanczos_zoom(_SQ + 0j, 2.0), TypeError, "image must hold real numbers"),
    ("zoom side 2**31", lambda: quintap.lanczos_zoom(zero_stride((BIG, BIG), np.uint8), 2.0), ValueError, "is 2147483648"),
    ("mag 0", lambda: quintap.lanczos_zoom(_SQ, 0.0), ValueError, "mag must be finite and non-zero"),
    ("mag -0", lambda: quintap.lanczos_zoom(_SQ, -0.0), ValueError, "mag must be finite and non-zero"),
    ("mag NaN", lambda: quintap.lanczos_zoom(_SQ, float("nan")), ValueError, "mag must be finite and non-zero, got nan"),
    ("mag inf", lambda: quintap.lanczos_zoom(_SQ, -np.inf), ValueError, "mag must be finite"),
    ("mag string", lambda: quintap.lanczos_zoom(_SQ, "2"), TypeError, "mag must be a real number"),
    ("mag None", lambda: quintap.lanczos_zoom(_SQ, None), TypeError, "mag must be a real number"),
    ("mag complex", lambda: quintap.lanczos_zoom(_SQ, 2j), TypeError, "mag must be a real number"),
    ("size 0", lambda: quintap.lanczos_zoom(_SQ, 2.0, size=0), ValueError, "size must be at least 1, got 0"),
    ("size -3", lambda: quintap.lanczos_zoom(_SQ, 2.0, size=-3), ValueError, "size must be at least 1"),
    ("size 2**31", lambda: quintap.lanczos_zoom(_SQ, 2.0, size=BIG), ValueError, "size is 2147483648"),
    ("size 2**32+5", lambda: quintap.lanczos_zoom(_SQ, 2.0, size=HUGE), ValueError, "size is 4294967301"),
    ("size float", lambda: quintap.lanczos_zoom(_SQ, 2.0, size=16.0), TypeError, "size must be an int"),
    ("zoom out wrong shape", lambda: quintap.lanczos_zoom(_SQ, 2.0, out=np.zeros((31, 31))), ValueError,
        "out must have shape (32, 32)"),
    ("zoom out read-only", lambda: quintap.lanczos_zoom(_SQ, 2.0, out=_readonly((32, 32))), ValueError,
        "out must be writeable"),
    ("zoom out strided", lambda: quintap.lanczos_zoom(_SQ, 2.0, out=np.zeros((32, 64))[:, ::2]), ValueError,
        "C-contiguous"),
    ("zoom out int", lambda: quintap.lanczos_zoom(_SQ, 2.0, out=np.zeros((32, 32), int)), TypeError, "float64"),
    ("zoom out is image", lambda: (lambda a: quintap.lanczos_zoom(a, 2.0, out=a))(np.zeros((32, 32))), ValueError,
        "out shares memory with image"),
    ("zoom out overlaps image", lambda: _zoom_into(*_zoom_overlap()), ValueError, "out shares memory with image"),
    ("zoom fill string", lambda: quintap.lanczos_zoom(_SQ, 2.0, fill="x"), TypeError, "fill must be a real number"),
    ("zoom workers 0", lambda: quintap.lanczos_zoom(_SQ, 2.0, workers=0), ValueError, "workers must not be 0"),
    ("zoom workers float", lambda: quintap.lanczos_zoom(_SQ, 2.0, workers=2.0), TypeError, "workers must be an int"),
    ("zoom workers bool", lambda: quintap.lanczos_zoom(_SQ, 2.0, workers=False), TypeError, "workers must be an int"),
    ("zoom workers too negative", lambda: quintap.lanczos_zoom(_SQ, 2.0, workers=-(10**6)), ValueError,
        "workers=-1000000 is out of range"),
    # roundval
    ("roundval string", lambda: quintap.roundval("2.5"), TypeError, "v must be a real number"),
    ("roundval list", lambda: quintap.roundval([2.5]), TypeError, "v must be a real number"),
]



@pytest.mark.parametrize("call, exc, words", [c[1:] for c in OTHER_CASES], ids=[c[0] for c in OTHER_CASES])
def test_other_rejects(kernels_forbidden, call, exc, words):
    with pytest.raises(exc) as info:
        call()
    assert words in str(info.value)


# ---------------------------------------------------------------------------
# What is accepted, and how it reaches the kernels
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("func", [quintap.cubic_conv, quintap.cubic_conv_threaded], ids=["serial", "threaded"])
def test_integral_positions_pick_pixels(func, img):
    # Integral positions reproduce input pixels exactly, so any mix-up of
    # x/y, widths/heights or rows/columns shows as a wrong pixel.
    cols = np.array([8, 0, 3, 3, 5])
    rows = np.array([5, 0, 2])
    out = func(img, cols, rows[:, None])
    assert out.shape == (3, 5)
    assert np.array_equal(bits(out), bits(img[rows][:, cols] + 0.0))


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: a.astype(">f8"),
        lambda a: np.asfortranarray(a),
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],
        lambda a: a.astype(np.float32),
        lambda a: np.rint(a * 10).astype(">i4"),
        lambda a: (a > 0),
        lambda a: a.astype(np.float16),
        lambda a: a.tolist(),
        lambda a: _pandas().DataFrame(a).astype("Float64"),
        lambda a: _pandas().DataFrame(np.rint(a * 10)).astype("Int64"),
    ],
    ids=["big-endian", "fortran", "strided", "float32", "big-endian int32", "bool", "float16", "list",
         "pandas Float64", "pandas Int64"],
)
@pytest.mark.parametrize("target", ["image", "x", "y"])
def test_other_layouts_and_dtypes_converted(img, convert, target):
    # Whatever the layout, dtype or byte order, the result is that of the same
    # values given as native C-contiguous float64.
    x = np.arange(9) * 0.9 + 0.3
    y = (np.arange(6) * 0.8 + 0.4)[:, None] + np.zeros((1, 9))
    args = {"image": img, "x": np.broadcast_to(x, (6, 9)).copy(), "y": y}
    native = {k: np.asarray(convert(v), dtype=np.float64) for k, v in args.items()}
    args[target] = convert(args[target])
    ref = {k: (native[k] if k == target else v) for k, v in args.items()}
    for func in (quintap.cubic_conv, quintap.cubic_conv_threaded):
        got = func(args["image"], args["x"], args["y"])
        want = func(ref["image"], ref["x"], ref["y"])
        assert np.array_equal(bits(got), bits(want))


def _pandas():
    return pytest.importorskip("pandas")


def test_masked_image_pixels_are_nan_and_masked_coordinates_refused(img, square):
    mask = np.zeros(img.shape, dtype=bool)
    mask[2, 3] = mask[4, 0] = True
    with_nan = img.copy()
    with_nan[mask] = np.nan
    x, y = np.arange(9) * 0.9 + 0.3, (np.arange(6) * 0.8 + 0.4)[:, None]
    for func in (quintap.cubic_conv, quintap.cubic_conv_threaded):
        got = func(np.ma.masked_array(img, mask), x, y)
        assert np.array_equal(bits(got), bits(func(with_nan, x, y)))
        assert np.isnan(got).any()
    zmask = np.zeros(square.shape, dtype=bool)
    zmask[16, 16] = True
    zoomed = quintap.lanczos_zoom(np.ma.masked_array(square, zmask), 1.5)
    square_nan = square.copy()
    square_nan[16, 16] = np.nan
    assert np.array_equal(bits(zoomed), bits(quintap.lanczos_zoom(square_nan, 1.5)))
    with pytest.raises(TypeError, match="x is a masked array"):
        quintap.cubic_conv(img, np.ma.masked_array(x, x > 3), y)
    with pytest.raises(TypeError, match="out must be a numpy.ndarray"):
        quintap.cubic_conv(img, x, y, out=np.ma.masked_array(np.zeros((6, 9))))


def test_pandas_missing_values_refused(img):
    pd = _pandas()
    x = pd.Series([0.5, 1.5, None], dtype="Float64")
    with pytest.raises(ValueError, match="x has missing values"):
        quintap.cubic_conv(img, x, np.zeros((2, 1)))
    got = quintap.cubic_conv(img, pd.Series([0.5, 1.5, 2.0], dtype="Float64"), np.zeros((2, 1)))
    assert np.array_equal(bits(got), bits(quintap.cubic_conv(img, np.array([0.5, 1.5, 2.0]), np.zeros((2, 1)))))


def test_big_endian_zoom_matches_native(square):
    got = quintap.lanczos_zoom(square.astype(">f8"), 1.7, size=40)
    want = quintap.lanczos_zoom(square, 1.7, size=40)
    assert np.array_equal(bits(got), bits(want))
    # mag 1: the centre tap has weight exactly 1, the others are rounding-level.
    same = quintap.lanczos_zoom(square, 1.0)
    assert np.allclose(same[6:26, 6:26], square[6:26, 6:26], rtol=0, atol=1e-14)


def test_unwritten_pixels_keep_fill_or_out(img):
    # Column -0.6 is outside the input: libquintap leaves it, libquintapthread
    # writes the sum of the taps that fall inside.
    x = np.array([-0.6, 0.0, 8.0, 9.0])
    y = np.arange(6.0)[:, None]
    a = quintap.cubic_conv(img, x, y, fill=np.nan)
    assert np.isnan(a[:, [0, 3]]).all() and np.array_equal(a[:, 1], img[:, 0])
    out = np.full((6, 4), 42.0)
    assert quintap.cubic_conv(img, x, y, out=out) is out
    assert (out[:, [0, 3]] == 42.0).all() and np.array_equal(out[:, 2], img[:, 8])
    t = quintap.cubic_conv_threaded(img, x, y, out=np.full((6, 4), 42.0))
    assert np.isfinite(t).all() and not (t[:, 0] == 42.0).any()
    assert np.array_equal(bits(t[:, 1:3]), bits(a[:, 1:3]))
    z = quintap.lanczos_zoom(np.ones((20, 20)), 1.0, fill=-1.0)
    assert (z[:6] == -1.0).all() and (z[:, 14:] == -1.0).all() and np.allclose(z[6:14, 6:14], 1.0)
    zo = np.full((20, 20), 5.0)
    assert quintap.lanczos_zoom(np.ones((20, 20)), 1.0, out=zo) is zo and (zo[:6] == 5.0).all()


@pytest.mark.parametrize(
    "x, y, shape",
    [
        (np.arange(9.0), np.arange(6.0)[:, None], (6, 9)),  # the column contract, one y per row
        (np.arange(9.0), np.zeros((6, 9)), (6, 9)),  # per-pixel y
        (np.zeros((1, 9)), np.arange(6.0)[:, None], (6, 9)),
        (2.0, np.arange(6.0)[:, None], (6, 1)),  # scalar x
        (np.arange(9.0), 1.0, None),  # scalar y: not 2-D
        (np.zeros(0), np.zeros((3, 1)), (3, 0)),  # empty output
        (np.zeros(4), np.zeros((0, 1)), (0, 4)),
    ],
)
def test_output_shape_is_the_broadcast(img, x, y, shape):
    for func in (quintap.cubic_conv, quintap.cubic_conv_threaded):
        if shape is None:
            with pytest.raises(ValueError, match="output must be 2-D"):
                func(img, x, y)
        else:
            assert func(img, x, y).shape == shape


def test_x_contract_check(img):
    x = np.tile(np.arange(9.0), (6, 1))
    x[:, 4] = np.nan  # NaN in the same column of every row is still the same position
    quintap.cubic_conv(img, x, np.arange(6.0)[:, None])
    x[3, 2] += 1e-9
    with pytest.raises(ValueError, match=r"x\[3, 2\]"):
        quintap.cubic_conv(img, x, np.arange(6.0)[:, None])
    # check=False skips the test; the result is meaningless but safe.
    for func in (quintap.cubic_conv, quintap.cubic_conv_threaded):
        assert func(img, x, np.arange(6.0)[:, None], check=False).shape == (6, 9)


@pytest.mark.parametrize("func", [quintap.cubic_conv, quintap.cubic_conv_threaded], ids=["serial", "threaded"])
def test_blocked_conversion_gives_same_bits(monkeypatch, func):
    # Coordinates that need converting go to the kernel a block of rows at a
    # time; the result must not depend on where the blocks fall.
    rng = np.random.default_rng(3)
    image = rng.standard_normal((40, 50))
    x = rng.uniform(-2, 52, 37)
    y = rng.uniform(-2, 42, (23, 37))
    whole = func(image, np.ascontiguousarray(np.broadcast_to(x, y.shape)), y)
    for block in (37, 5 * 37 + 3, 37 * 23 + 1):
        monkeypatch.setattr(_api, "_BLOCK_ELEMENTS", block)
        assert np.array_equal(bits(func(image, x, y)), bits(whole))
        assert np.array_equal(bits(func(image, x.astype(np.float32), y[:, :1])),
                              bits(func(image, np.broadcast_to(x.astype(np.float32), y.shape).copy(), y[:, :1] + 0 * x)))


def test_full_float64_coordinates_are_not_copied(monkeypatch, img):
    seen = []
    real = _api._libs.quintap.cubic_conv_c

    def spy(*args):
        seen.append((args[6], args[7]))
        return real(*args)

    monkeypatch.setattr(_api._libs.quintap, "cubic_conv_c", spy)
    x = np.ascontiguousarray(np.broadcast_to(np.arange(9.0), (6, 9)))
    y = np.zeros((6, 9))
    quintap.cubic_conv(img, x, y)
    [(px, py)] = seen
    assert (px.contents.value, py.contents.value) == (x[0, 0], y[0, 0])
    import ctypes

    assert ctypes.addressof(px.contents) == x.ctypes.data and ctypes.addressof(py.contents) == y.ctypes.data


# ---------------------------------------------------------------------------
# float32 results: each float64 result rounded once
# ---------------------------------------------------------------------------


def _f32_scene():
    """An image whose results overflow float32 (inf), underflow it, hold NaN and infinities, and positions
    outside the input (unwritten pixels keep out's values)."""
    rng = np.random.default_rng(23)
    image = rng.standard_normal((41, 41))
    image[3:8, 3:8] *= 1e300  # beyond float32's range: infinities after rounding
    image[20:24, 30:34] *= 1e-42  # float32 subnormals and zeros
    image[30, 5], image[33, 7], image[36, 9] = np.nan, np.inf, -np.inf
    x = np.linspace(-3.0, 44.0, 47)
    y = np.linspace(-4.0, 45.0, 43)[:, None]
    return image, x, y


def _f32_calls():
    image, x, y = _f32_scene()
    xw, yw = quintap.rotate_map((43, 47), 21.0, in_shape=image.shape)
    return [
        ("cubic_conv", lambda **kw: quintap.cubic_conv(image, x, y, fill=-7.25, **kw)),
        ("cubic_conv_threaded", lambda **kw: quintap.cubic_conv_threaded(image, x, y, workers=3, **kw)),
        ("warp", lambda **kw: quintap.warp(image, xw, yw, fill=1e39, workers=2, **kw)),  # fill overflows too
        ("lanczos_zoom", lambda **kw: quintap.lanczos_zoom(image, 0.9, size=45, fill=np.nan, workers=2, **kw)),
    ]


def _rounded(a):
    with np.errstate(over="ignore"):
        return a.astype(np.float32)


@pytest.mark.parametrize("call", [c[1] for c in _f32_calls()], ids=[c[0] for c in _f32_calls()])
@pytest.mark.parametrize("block", [None, 47, 5 * 47 + 3])
def test_float32_results_are_the_float64_rounded_once(monkeypatch, call, block):
    if block is not None:
        monkeypatch.setattr(_api, "_BLOCK_ELEMENTS", block)  # many bands; the zoom has one
    want64 = call()
    want = _rounded(want64)
    assert np.isinf(want).any() and np.isnan(want).any() and (want64 != 0).any()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no overflow warning reaches the caller
        got = call(dtype=np.float32)
    assert got.dtype == np.float32 and (bits(got) == bits(want)).all()
    assert_canonical_nans(got)
    # out of float32: pixels that are not written keep out's values, the others get the rounded result
    start = np.random.default_rng(1).standard_normal(want.shape).astype(np.float32)
    out = start.copy()
    assert call(out=out) is out
    keep64 = call(out=start.astype(np.float64))
    assert (bits(out) == bits(_rounded(keep64))).all()
    assert call(out=np.zeros(want.shape, np.float32), dtype="float32").dtype == np.float32


@pytest.mark.parametrize("name", ["cubic_conv", "warp", "lanczos_zoom"])
def test_float32_out_keeps_signalling_nans_it_does_not_write(name):
    """A float32 out's unwritten pixels keep their bits, signalling NaNs included (float64 would quiet them)."""
    call = dict(_f32_calls())[name]
    shape = call().shape
    a = call(out=np.full(shape, 1.25))
    written = bits(a) == bits(call(out=np.full(shape, -3.5)))  # the pixels the call writes
    assert written.any() and not written.all()
    start = np.random.default_rng(5).standard_normal(shape).astype(np.float32)
    snan = np.array([0x7F800001, 0xFF800123, 0x7FA00000, 0x7FBFFFFF], np.uint32)
    start.view(np.uint32).ravel()[::7] = np.resize(snan, start.size)[::7]
    out = start.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call(out=out)
    want = np.where(written, _rounded(a), start)
    assert (out.view(np.uint32) == want.view(np.uint32)).all()


def test_float32_results_make_no_full_size_float64_array(monkeypatch):
    """The resamplers round a band of rows at a time: the largest allocation stays far below the float64 output."""
    import tracemalloc

    monkeypatch.setattr(_api, "_BLOCK_ELEMENTS", 1 << 14)
    image = np.random.default_rng(4).standard_normal((64, 64))
    shape = (1024, 1024)
    x = np.linspace(0, 63, shape[1])
    y = np.ascontiguousarray(np.broadcast_to(np.linspace(0, 63, shape[0])[:, None], shape))
    xw = np.ascontiguousarray(np.broadcast_to(x, shape))
    out = np.empty(shape, np.float32)
    for call in (lambda: quintap.cubic_conv(image, x, y, out=out), lambda: quintap.cubic_conv_threaded(image, x, y, out=out),
                 lambda: quintap.warp(image, xw, y, out=out)):
        tracemalloc.start()
        try:
            call()
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert peak < shape[0] * shape[1] * 8 // 8, peak


# ---------------------------------------------------------------------------
# Workers
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "workers, ncpu, expected",
    [(None, 8, 8), (-1, 8, 8), (-2, 8, 7), (-8, 8, 1), (1, 8, 1), (3, 8, 3), (np.int64(5), 8, 5), (10**6, 8, 10**6)],
)
def test_workers_follow_scipy_fft(monkeypatch, workers, ncpu, expected):
    monkeypatch.setattr(_api, "_usable_cpus", lambda: ncpu)
    assert _api._requested_workers(workers) == expected


@pytest.mark.parametrize(
    "requested, rows, cols, expected",
    [
        (16, 1000, 1000, 16),  # big image: all of them (sqrt(488) = 22)
        (10**6, 1000, 1000, 16),  # capped at the cores
        (10**6, 3, 100_000, 3),  # capped at the rows
        (16, 8, 8, 1),  # tiny image: one thread
        (16, 40, 100, 1),  # 4000 pixels: a second thread does not pay yet
        (16, 64, 64, 1),  # 2 * 2048 pixels: sqrt(2) rounds down
        (16, 128, 128, 2),  # 8 * 2048 pixels
        (16, 256, 256, 5),  # 32 * 2048 pixels
        (16, 100, 2048, 10),  # 100 * 2048 pixels
        (4, 1, 10**7, 1),
    ],
)
def test_effective_workers(monkeypatch, requested, rows, cols, expected):
    monkeypatch.setattr(_api, "_usable_cpus", lambda: 16)
    assert _api._effective_workers(requested, rows, cols) == expected


def test_huge_worker_count_is_capped_before_the_call(monkeypatch):
    passed = []
    real = _api._libs.quintapthread.cubic_conv_c

    def spy(*args):
        passed.append(args[-1])
        return real(*args)

    monkeypatch.setattr(_api._libs.quintapthread, "cubic_conv_c", spy)
    rng = np.random.default_rng(1)
    image = rng.standard_normal((300, 200))
    x, y = quintap.scale_shift_map((300, 200), scale=0.9, shift=0.3)
    ref = quintap.cubic_conv_threaded(image, x, y, workers=1)
    for w in (10**6, -1, None, 2, 3, 7):
        assert np.array_equal(bits(quintap.cubic_conv_threaded(image, x, y, workers=w)), bits(ref))
    assert 1 <= max(passed) <= min(300, _api._usable_cpus())
    assert passed[0] == 1


def test_zoom_workers_give_the_same_bits(monkeypatch):
    """Every worker count gives the bits of workers=1, which is liblancmag's own call."""
    calls = []
    for name in ("lancmag", "lancmagthread"):
        lib = getattr(_api._libs, name)
        real = lib.ovra_lancmag_c

        def spy(*args, name=name, real=real):
            calls.append((name, args[5] if name == "lancmagthread" else 1))
            return real(*args)

        monkeypatch.setattr(lib, "ovra_lancmag_c", spy)
    monkeypatch.setattr(_api, "_usable_cpus", lambda: 8)
    image = np.random.default_rng(4).standard_normal((150, 150))
    ref = quintap.lanczos_zoom(image, 1.7, size=233, fill=-1.0, workers=1)
    assert calls == [("lancmag", 1)]
    for w in (2, 3, 7, 8, None, -1, -3, 10**6):
        got = quintap.lanczos_zoom(image, 1.7, size=233, fill=-1.0, workers=w)
        assert np.array_equal(bits(got), bits(ref)), w
    # 233 x 233 pixels: isqrt(54289 // 1024) = 7 by size, below the 8 cores.
    assert [n for _, n in calls[1:]] == [2, 3, 7, 7, 7, 7, 6, 7]
    assert all(name == "lancmagthread" for name, _ in calls[1:])
    calls.clear()
    quintap.lanczos_zoom(image, 1.7, size=40, workers=None)  # 1600 pixels: one thread
    assert calls == [("lancmag", 1)]


# ---------------------------------------------------------------------------
# cubic_conv_threaded's bits without libquintapthread (the command line's path)
# ---------------------------------------------------------------------------

_SPECIAL_POSITIONS = [np.nan, np.inf, -np.inf, -0.0, 0.0, -2.5, -2.4999999999999996, -0.5, -1e-300, 5e-324, 1e300,
                      -1e300, 2.0**31, -(2.0**31)]


def _edge_case_positions(rng, ny_in, nx_in, ny_out, nx_out):
    """Column positions (one per column) and row positions (one per pixel) in and around the input, with the
    half-pixel ties, the last positions that still reach a tap, and the non-finite and huge ones."""
    x = rng.uniform(-4, nx_in + 4, nx_out)
    y = rng.uniform(-4, ny_in + 4, (ny_out, nx_out))
    x[::3] = np.round(x[::3] * 2) / 2
    y[::2] = np.round(y[::2] * 2) / 2
    specials_x = _SPECIAL_POSITIONS + [nx_in - 0.5, nx_in + 1.5, np.nextafter(nx_in + 1.5, 0), float(nx_in)]
    specials_y = _SPECIAL_POSITIONS + [ny_in - 0.5, ny_in + 1.5, np.nextafter(ny_in + 1.5, 0), float(ny_in)]
    x[rng.choice(nx_out, 4, replace=False)] = rng.choice(specials_x, 4)
    y.flat[rng.choice(y.size, 12, replace=False)] = rng.choice(specials_y, 12)
    y[-1] = ny_in + 1.5  # whole rows and a column that reach no tap
    y[-2] = np.linspace(-9.0, -2.5, nx_out)
    x[-1] = nx_in + 7.0
    return x, y


@pytest.mark.parametrize("kind", ["finite", "non-finite"])
@pytest.mark.parametrize("workers", [1, 2, 3, 8])
def test_every_pixel_path_gives_the_threaded_bits(monkeypatch, kind, workers):
    """libquintap on bands from Python threads, plus the pixels outside in numpy: libquintapthread's bits,
    as the plain reference computes them, for every worker count and block split."""
    import reference as ref

    monkeypatch.setattr(_api, "_usable_cpus", lambda: 8)
    monkeypatch.setattr(_api, "MIN_PIXELS_PER_WORKER", 1)  # threads even on these small outputs
    monkeypatch.setattr(_api, "_BLOCK_ELEMENTS", 60)  # several blocks, each over its bands
    rng = np.random.default_rng(workers + (100 if kind == "finite" else 0))
    for ny_in, nx_in, ny_out, nx_out in ((7, 9, 13, 11), (1, 1, 5, 6), (12, 5, 4, 17)):
        image = rng.standard_normal((ny_in, nx_in))
        if kind == "non-finite":
            image.flat[rng.choice(image.size, min(3, image.size), replace=False)] = [np.inf, np.nan, -np.inf][
                : min(3, image.size)]
        x, y = _edge_case_positions(rng, ny_in, nx_in, ny_out, nx_out)
        got = _api._cubic_conv_every_pixel(image, x, y, workers=workers)
        xb = np.broadcast_to(x, y.shape).ravel()
        want = ref.cubic_conv_threaded(image.ravel().tolist(), nx_in, ny_in, [0.0] * y.size, nx_out, ny_out,
                                       xb.tolist(), y.ravel().tolist(), workers)
        assert np.array_equal(bits(got.ravel()), bits(np.array(want))), (ny_in, nx_in)
        for y_form in (y, y[:, :1]):  # a y per pixel, and one per row
            assert np.array_equal(bits(_api._cubic_conv_every_pixel(image, x, y_form, workers=workers)),
                                  bits(quintap.cubic_conv_threaded(image, x, y_form, workers=workers)))


def test_every_pixel_path_without_any_thread(monkeypatch):
    """No thread can start: the calling thread computes every band, and the bits stay the same."""
    import threading

    def refuse(self):
        raise RuntimeError("can't start new thread")

    rng = np.random.default_rng(5)
    image = rng.standard_normal((40, 30))
    x, y = _edge_case_positions(rng, 40, 30, 70, 50)
    want = quintap.cubic_conv_threaded(image, x, y, workers=4)
    monkeypatch.setattr(_api, "_usable_cpus", lambda: 8)
    monkeypatch.setattr(_api, "MIN_PIXELS_PER_WORKER", 1)
    monkeypatch.setattr(threading.Thread, "start", refuse)
    assert np.array_equal(bits(_api._cubic_conv_every_pixel(image, x, y, workers=4)), bits(want))


# ---------------------------------------------------------------------------
# Allocation failure in the kernels
# ---------------------------------------------------------------------------

_MEMORY_SCRIPT = textwrap.dedent(
    """
    import resource, numpy as np, quintap

    def vm_bytes():
        with open("/proc/self/statm") as fh:
            return int(fh.read().split()[0]) * resource.getpagesize()

    def with_address_space_limit(margin, call):
        # Room for Python's own small allocations, not for the kernel's tables.
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + margin, hard))
        try:
            call()
        except MemoryError as exc:
            return f"MemoryError {exc}"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        return "returned"

    image = np.zeros((4, 4))
    n = 2_000_000  # 2 x 80 MB of column tables
    x = np.arange(n, dtype=np.float64).reshape(1, n)
    y = np.zeros((1, n))
    out = np.empty((1, n))
    print("threaded", with_address_space_limit(
        16 << 20, lambda: quintap.cubic_conv_threaded(image, x, y, out=out, workers=1)))
    side = 40_000  # about 5 MB of weight tables
    zoom_out = np.empty((side, side))  # address space only, never touched
    print("zoom", with_address_space_limit(
        1 << 20, lambda: quintap.lanczos_zoom(image, 2.0, size=side, out=zoom_out)))
    """
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="uses /proc and RLIMIT_AS")
@pytest.mark.skipif(sanitizer_preloaded(), reason="a sanitizer's address-space reservations defeat RLIMIT_AS")
def test_allocation_failure_raises_memory_error():
    proc = subprocess.run([sys.executable, "-c", _MEMORY_SCRIPT], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("threaded MemoryError cubic_conv_threaded:"), proc.stdout
    assert lines[1].startswith("zoom MemoryError lanczos_zoom:"), proc.stdout


# ---------------------------------------------------------------------------
# Sizes checked against memory before anything is allocated
# ---------------------------------------------------------------------------

_HUGE = 2**30


def _view(shape):
    """Zeros of ``shape`` that take no memory (a broadcast view)."""
    return np.broadcast_to(0.0, shape)


@pytest.mark.parametrize(
    "call, words",
    [
        (lambda: quintap.affine_map((_HUGE, _HUGE), np.eye(2)), "positions of shape (1073741824, 1073741824) needs"),
        (lambda: quintap.rotate_map((BIG - 1, BIG - 1), 10.0), "positions of shape"),
        (lambda: quintap.scale_shift_map((BIG - 1, BIG - 1)), "positions of shape"),
        (lambda: quintap.rectify_map(_view(BIG - 1), BIG - 1), "positions of shape"),
        (lambda: quintap.cubic_conv(np.zeros((3, 3)), _view(_HUGE), _view((_HUGE, 1))), "an output of shape"),
        (lambda: quintap.cubic_conv_threaded(np.zeros((3, 3)), _view(_HUGE), _view((_HUGE, 1))), "an output of shape"),
        (lambda: quintap.warp(np.zeros((3, 3)), _view((1, _HUGE)), _view((_HUGE, 1))), "an output of shape"),
        (lambda: quintap.lanczos_zoom(np.zeros((3, 3)), 2.0, size=BIG - 1), "an output of shape"),
    ],
    ids=["affine", "rotate", "scale-shift", "rectify", "cubic_conv", "threaded", "warp", "zoom"],
)
def test_sizes_beyond_memory_raise_memory_error_at_once(call, words):
    """Far beyond any machine's memory: MemoryError before anything is allocated, never the OOM killer."""
    with pytest.raises(MemoryError, match=re.escape(words)):
        call()


def test_sizes_that_fit_are_not_refused(monkeypatch):
    """The bound is the memory available: one byte over is refused, what fits is computed."""
    assert _api._available_memory() is None or _api._available_memory() > 0
    image = np.ones((4, 4))
    # A 100 x 100 output, and its positions converted to full float64 arrays (x and y broadcast).
    monkeypatch.setattr(_api, "_available_memory", lambda: 3 * 8 * 100 * 100)
    assert quintap.cubic_conv(image, np.zeros(100), np.zeros((100, 1))).shape == (100, 100)
    assert quintap.lanczos_zoom(image, 1.0, size=100).shape == (100, 100)
    with pytest.raises(MemoryError, match=r"an output of shape \(101, 100\) needs 0.231 MiB, more than the "
                                          r"0.229 MiB of memory available"):
        quintap.cubic_conv(image, np.zeros(100), np.zeros((101, 1)))
    out = np.empty((101, 100))  # the caller's own output takes nothing more
    assert quintap.cubic_conv(image, np.zeros(100), np.zeros((101, 1)), out=out) is out
    # A float32 result is computed into float64 bands of rows, given out or not.
    out32 = np.empty((100, 100), np.float32)
    assert quintap.cubic_conv(image, np.zeros(100), np.zeros((100, 1)), out=out32) is out32
    with pytest.raises(MemoryError, match=r"an output of shape \(101, 100\) needs 0.231 MiB"):
        quintap.warp(image, np.zeros((1, 100)), np.zeros((101, 1)), out=np.empty((101, 100), np.float32))
    # A float32 zoom computes into a float64 array of the output's size, given out or not.
    with pytest.raises(MemoryError, match=r"an output of shape \(180, 180\) needs 0.247 MiB"):
        quintap.lanczos_zoom(image, 1.0, size=180, out=np.empty((180, 180), np.float32))
    with pytest.raises(MemoryError, match=r"an output of shape \(150, 150\) needs 0.257 MiB"):
        quintap.lanczos_zoom(image, 1.0, size=150, dtype=np.float32)


@pytest.mark.parametrize("files, room", [
    ({}, None),  # cgroup v1 only: no "0::" line (written below only when files are given)
    ({"memory.max": "max\n", "memory.current": "100\n"}, None),  # no limit
    ({"memory.max": "1000\n", "memory.current": "600\n"}, 400),
    # Inactive page cache is dropped before the limit is enforced: it counts as room.
    ({"memory.max": "1000\n", "memory.current": "900\n", "memory.stat": "anon 200\ninactive_file 650\nfile 700\n"}, 750),
    ({"memory.max": "1000\n", "memory.current": "1200\n"}, 0),
], ids=["v1", "no limit", "limit", "page cache", "over"])
def test_cgroup_room(tmp_path, files, room):
    proc = tmp_path / "cgroup"
    proc.write_text("4:memory:/job\n" + ("0::/job\n" if files else ""))
    (tmp_path / "fs" / "job").mkdir(parents=True)
    for name, text in files.items():
        (tmp_path / "fs" / "job" / name).write_text(text)
    assert _api._cgroup_room(str(proc), str(tmp_path / "fs")) == room


# ---------------------------------------------------------------------------
# roundval and the coordinate helpers
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "v, expected",
    [(2.5, 3.0), (-2.5, -3.0), (0.5, 1.0), (-0.5, -1.0), (0.49999999999999994, 1.0), (np.float32(1.5), 2.0),
     (np.int64(-7), -7.0), (np.array(3.5), 4.0), (2**52 + 1.0, 2**52 + 2.0)],
)
def test_roundval(v, expected):
    got = quintap.roundval(v)
    assert type(got) is float and got == expected


def test_roundval_zero_is_negative_zero():
    assert np.signbit(quintap.roundval(0.0)) and np.isnan(quintap.roundval(float("nan")))


def test_scale_shift_map():
    x, y = quintap.scale_shift_map((3, 4), scale=(2.0, 0.25), shift=(-1.0, 10.0))
    assert x.shape == (4,) and y.shape == (3, 1) and x.dtype == y.dtype == np.float64
    assert x.tolist() == [10.0, 10.25, 10.5, 10.75]
    assert y.ravel().tolist() == [-1.0, 1.0, 3.0]
    x, y = quintap.scale_shift_map((2, 3), scale=0.5, shift=1.0)
    assert x.tolist() == [1.0, 1.5, 2.0] and y.ravel().tolist() == [1.0, 1.5]
    x, y = quintap.scale_shift_map((2, 3))
    assert x.tolist() == [0.0, 1.0, 2.0] and y.ravel().tolist() == [0.0, 1.0]


def test_resize_map():
    # Edges on edges: 4 -> 8 puts output centres a quarter pixel apart from the
    # input's, 4 -> 2 puts each output centre between two input pixels.
    x, y = quintap.resize_map((4, 4), (2, 8))
    assert x.tolist() == [-0.25, 0.25, 0.75, 1.25, 1.75, 2.25, 2.75, 3.25]
    assert y.ravel().tolist() == [0.5, 2.5]
    x, y = quintap.resize_map((5, 3), (5, 3))
    assert x.tolist() == [0.0, 1.0, 2.0] and y.ravel().tolist() == [0.0, 1.0, 2.0, 3.0, 4.0]


def test_rectify_map_straightens_a_trace():
    x, y = quintap.rectify_map([0.0, 0.5, -1.0], 2, y0=10.0)
    assert x.tolist() == [0.0, 1.0, 2.0]
    assert y.tolist() == [[10.0, 10.5, 9.0], [11.0, 11.5, 10.0]]
    # A one-pixel-wide line along row 5 + offsets[c] comes out along row 5.
    nx = 12
    offsets = np.array([0, 1, 2, 3, 3, 2, 1, 0, -1, -2, -2, -1], float)
    image = np.zeros((16, nx))
    image[5 + offsets.astype(int), np.arange(nx)] = 1.0
    out = quintap.cubic_conv(image, *quintap.rectify_map(offsets, 10))
    expected = np.zeros((10, nx))
    expected[5] = 1.0
    assert np.array_equal(out, expected)


@pytest.mark.parametrize(
    "call, exc, words",
    [
        (lambda: quintap.scale_shift_map((3,)), ValueError, "shape must be a pair"),
        (lambda: quintap.scale_shift_map(3), TypeError, "shape must be a pair"),
        (lambda: quintap.scale_shift_map((3, 2.5)), TypeError, "shape must be an int"),
        (lambda: quintap.scale_shift_map((3, -1)), ValueError, "shape sizes must lie in"),
        (lambda: quintap.scale_shift_map((3, BIG)), ValueError, "shape sizes must lie in"),
        (lambda: quintap.scale_shift_map((3, 3), scale=(1, 2, 3)), ValueError, "scale must be a number or a (row, column) pair"),
        (lambda: quintap.scale_shift_map((3, 3), scale=np.nan), ValueError, "scale must be finite"),
        (lambda: quintap.scale_shift_map((3, 3), shift="1"), TypeError, "shift must be a real number"),
        (lambda: quintap.resize_map((0, 3), (3, 3)), ValueError, "at least 1"),
        (lambda: quintap.rectify_map(np.zeros((2, 3)), 4), ValueError, "offsets must be a non-empty 1-D"),
        (lambda: quintap.rectify_map([], 4), ValueError, "offsets must be a non-empty 1-D"),
        (lambda: quintap.rectify_map([1j], 4), TypeError, "offsets must hold real numbers"),
        (lambda: quintap.rectify_map([1.0], -1), ValueError, "ny_out must lie in"),
        (lambda: quintap.rectify_map([1.0], 2.0), TypeError, "ny_out must be an int"),
        (lambda: quintap.scale_shift_map((30, 3), scale=1e308), ValueError,
         "scale 1e+308 and shift 0.0 give row positions beyond the range of float64"),
        (lambda: quintap.scale_shift_map((3, 3), scale=(1, -1e308), shift=(0, -1e308)), ValueError,
         "give column positions beyond the range of float64"),
        (lambda: quintap.affine_map((4, 5), [[1.0, 1e308], [0.0, 1.0]], 1e308), ValueError,
         "give positions beyond the range of float64"),
    ],
)
def test_helper_rejects(call, exc, words):
    with pytest.raises(exc) as info:
        call()
    assert words in str(info.value)

"""Every instruction-set path gives the plain path's bits.

The libraries choose SSE2 or AVX2 at run time, and QUINTAP_MAX_TARGET caps
that choice.  Here the libraries under test are loaded once per path, each a
copy read under its own cap (helpers.load_capped), and every path this
processor can run is compared bit for bit with the plain loops, on fixed edge
cases and on seeded random ones; the tests first check that each copy really
runs the path it is named after.
"""

from __future__ import annotations

import ctypes
import os
import platform
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from helpers import (CANONICAL_NAN, TARGETS, Background, assert_canonical_nans, assert_same_bits, bits, load_capped,
                     ok, resample_single, resample_threaded, run_child, warp, zoom, zoom_threaded)

pytestmark = pytest.mark.skipif(
    platform.machine().lower() not in ("x86_64", "amd64"),
    reason="these are the x86-64 paths (the AArch64 ones: tests/build/test_cross_arch.py, under qemu)"
)

ROOT = Path(__file__).resolve().parents[2]
VECTOR_TARGETS = TARGETS[1:]


@pytest.fixture(scope="session")
def pinned(libs, tmp_path_factory):
    """target name -> the libraries under test, loaded once per path with the
    run-time cap set to it."""
    root = tmp_path_factory.mktemp("capped")
    return {t: load_capped(libs.directory, root / t, t) for t in TARGETS}


@pytest.fixture(params=VECTOR_TARGETS)
def target(request, supported):
    if request.param not in supported:
        pytest.skip(f"this processor cannot run {request.param}")
    return request.param


# --- positions ------------------------------------------------------------

SPECIALS = np.array(
    [np.nan, np.inf, -np.inf, -0.0, 0.0, 0.5, -0.5, 2.5, -2.5, 1e300, -1e300,
     2147483645.4, 2147483645.6, -2147483646.4, -2147483646.6, 4503599627370497.0,
     0.49999999999999994, -0.49999999999999994, 5e-324]
)


def positions(kind: str, rng, shape_in, shape_out):
    """Column and row positions of one kind; x depends on the column only."""
    (ny, nx), (nyo, nxo) = shape_in, shape_out
    cols = np.arange(nxo, dtype=float)
    rows = np.arange(nyo, dtype=float)[:, None]
    if kind == "identity":
        xr, y = cols, np.broadcast_to(rows, shape_out)
    elif kind == "scale-shift":
        xr = cols * (nx / max(nxo, 1)) * 0.93 + 0.37
        y = np.broadcast_to(rows * (ny / max(nyo, 1)) * 1.07 - 0.21, shape_out)
    elif kind == "row-offsets":
        xr = cols * 0.98 + 0.5
        y = rows + 0.8 * np.sin(cols / 3.0)[None, :] + rng.uniform(-0.6, 0.6, shape_out)
    elif kind == "halves":
        xr = np.round(rng.uniform(-3, nx + 3, nxo) * 2) / 2
        y = np.round(rng.uniform(-3, ny + 3, shape_out) * 2) / 2
    elif kind == "integral":
        xr = rng.integers(-3, nx + 3, nxo).astype(float)
        y = rng.integers(-3, ny + 3, shape_out).astype(float)
    elif kind == "random":
        xr = rng.uniform(-4, nx + 4, nxo)
        y = rng.uniform(-4, ny + 4, shape_out)
    elif kind == "specials":
        xr = rng.uniform(-3, nx + 3, nxo)
        pick = rng.random(nxo) < 0.3
        xr[pick] = rng.choice(SPECIALS, int(pick.sum()))
        k = min(nxo, len(SPECIALS))
        xr[:k] = SPECIALS[:k]
        y = rng.uniform(-3, ny + 3, shape_out)
        mask = rng.random(shape_out) < 0.25
        y[mask] = rng.choice(SPECIALS, shape_out)[mask]
    else:
        raise ValueError(kind)
    x = np.ascontiguousarray(np.broadcast_to(xr, shape_out), dtype=float)
    return x, np.ascontiguousarray(y, dtype=float)


KINDS = ["identity", "scale-shift", "row-offsets", "halves", "integral", "random", "specials"]
# (input rows, cols), (output rows, cols): odd sizes, thin ones, tiny ones.
SHAPES = [
    ((29, 37), (29, 37)),
    ((7, 999), (7, 999)),
    ((999, 7), (41, 7)),
    ((64, 64), (53, 67)),
    ((1, 1), (3, 5)),
    ((2, 3), (4, 9)),
    ((5, 5), (11, 13)),
    ((300, 300), (17, 300)),
]


def _image(rng, shape, special=False):
    image = rng.standard_normal(shape)
    if special and image.size:
        image.flat[rng.integers(0, image.size, max(1, image.size // 50))] = np.inf
        image.flat[rng.integers(0, image.size, max(1, image.size // 50))] = -0.0
    return image


# --- tests ----------------------------------------------------------------


def test_each_cap_gives_the_path_it_names(pinned, supported):
    """A cap at or below what the processor has is the path taken; one above
    it is lowered to what the processor has."""
    for name in TARGETS:
        want = TARGETS.index(name if name in supported else supported[-1])
        for lib in (pinned[name].quintap, pinned[name].quintapthread, pinned[name].lancmag,
                    pinned[name].lancmagthread, pinned[name].quintapwarp):
            assert lib.quintap_simd_target() == want, (name, lib)
    assert "sse2" in supported


@pytest.mark.parametrize("value, expect", [
    ("scalar", "scalar"), ("sse2", "sse2"), ("avx2", "avx2"), ("AVX2", None), ("", None),
    ("avx", None), ("sse", None), ("scalar ", None), ("ssse3", None),
    ("neon", None)])  # the AArch64 path's name leaves the choice on x86-64
def test_cap_is_read_from_the_environment_once(value, expect, supported):
    """In a fresh process each library takes the cap from the environment
    when first used, ignores an unknown value, and keeps its choice when the
    variable changes afterwards."""
    want = expect if expect in supported else supported[-1]
    body = (
        "import os, quintap\n"
        "from quintap._api import _libs\n"
        "first = quintap.simd_target()\n"
        "os.environ['QUINTAP_MAX_TARGET'] = 'scalar'\n"
        "libs = [_libs.quintapthread, _libs.lancmag, _libs.lancmagthread, _libs.quintapwarp]\n"
        "print(first, quintap.simd_target(), *(l.quintap_simd_target() for l in libs))\n"
    )
    env = dict(os.environ, QUINTAP_MAX_TARGET=value)
    # The other libraries are first asked after the change above, so they
    # read 'scalar': each library keeps a choice of its own.
    proc = subprocess.run([sys.executable, "-c", body], env=env, capture_output=True, text=True, check=True)
    first, again, *others = proc.stdout.split()
    assert (first, again) == (want, want)
    assert others == ["0"] * 4


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("shapes", SHAPES, ids=lambda s: f"{s[0][0]}x{s[0][1]}->{s[1][0]}x{s[1][1]}")
def test_cubic_paths_match_plain(pinned, target, shapes, kind):
    rng = np.random.default_rng([KINDS.index(kind), *shapes[0], *shapes[1]])
    shape_in, shape_out = shapes
    image = _image(rng, shape_in, special=kind in ("specials", "halves"))
    x, y = positions(kind, rng, shape_in, shape_out)
    plain, fast = pinned["scalar"], pinned[target]
    assert_same_bits(resample_single(fast, image, x, y), resample_single(plain, image, x, y),
                     f"libquintap {target}")
    nthreads = int(rng.integers(1, 9))
    assert_same_bits(
        ok(resample_threaded(fast, image, x, y, nthreads=nthreads)),
        ok(resample_threaded(plain, image, x, y, nthreads=1)),
        f"libquintapthread {target} nthreads={nthreads}",
    )


@pytest.mark.parametrize("nthreads", [1, 2, 3, 5, 16, 40])
def test_thread_counts_give_plain_bits(pinned, target, nthreads):
    rng = np.random.default_rng(nthreads)
    image = _image(rng, (61, 83))
    x, y = positions("row-offsets", rng, (61, 83), (37, 91))
    want = ok(resample_threaded(pinned["scalar"], image, x, y, nthreads=1))
    assert_same_bits(ok(resample_threaded(pinned[target], image, x, y, nthreads=nthreads)), want, target)


def test_empty_and_degenerate_sizes(pinned, target):
    rng = np.random.default_rng(5)
    fast, plain = pinned[target], pinned["scalar"]
    for shape_in, shape_out in [((0, 0), (2, 3)), ((3, 0), (2, 3)), ((4, 4), (0, 5)), ((4, 4), (3, 0))]:
        image = rng.standard_normal(shape_in)
        x, y = positions("specials", rng, shape_in, shape_out)
        assert_same_bits(resample_single(fast, image, x, y), resample_single(plain, image, x, y), str(shape_in))
        assert_same_bits(ok(resample_threaded(fast, image, x, y, nthreads=3)),
                         ok(resample_threaded(plain, image, x, y, nthreads=3)), str(shape_in))


def test_random_cubic_cases_match_plain(pinned, target):
    rng = np.random.default_rng(2024)
    fast, plain = pinned[target], pinned["scalar"]
    for case in range(60):
        shape_in = tuple(int(v) for v in rng.integers(1, 48, 2))
        shape_out = tuple(int(v) for v in rng.integers(1, 48, 2))
        kind = KINDS[case % len(KINDS)]
        image = _image(rng, shape_in, special=case % 4 == 0)
        x, y = positions(kind, rng, shape_in, shape_out)
        what = f"case {case} {kind} {shape_in}->{shape_out}"
        assert_same_bits(resample_single(fast, image, x, y), resample_single(plain, image, x, y), what)
        assert_same_bits(ok(resample_threaded(fast, image, x, y, nthreads=case % 6 + 1)),
                         ok(resample_threaded(plain, image, x, y, nthreads=1)), what)


def _row_structure(kind: str, rng, shape_in, shape_out):
    """Positions that steer the vector paths' row and column dispatch: rows
    sampled at one y (the shared row weights) and rows where that breaks in
    one lane, by bits only (-0.0 against 0.0, one ulp) or by value (NaN,
    out of range); column bases that are consecutive (plain loads),
    repeated (permutes) or scattered (lane by lane); x that leaves the first
    row's bits in one pixel (libquintapthread's per-pixel column bases)."""
    (ny, nx), (nyo, nxo) = shape_in, shape_out
    cols = np.arange(nxo, dtype=float)
    xr = cols * (nx / nxo) * 0.93 + 0.4
    y = np.repeat(np.linspace(-2.5, ny + 1.5, nyo)[:, None], nxo, axis=1)
    x = np.repeat(xr[None, :], nyo, axis=0)
    rows = rng.choice(nyo, max(1, nyo // 3), replace=False)
    lanes = rng.integers(0, nxo, rows.size)
    if kind == "one-y-rows":
        pass
    elif kind == "one-lane-signed-zero":
        y[:, :] = 0.0
        y[rows, lanes] = -0.0
    elif kind == "one-lane-ulp":
        y[rows, lanes] = np.nextafter(y[rows, lanes], np.inf)
    elif kind == "one-lane-nan":
        y[rows, lanes] = np.nan
    elif kind == "nan-rows":
        y[rows, :] = np.nan
        y[rows[: len(rows) // 2], lanes[: len(rows) // 2]] = 1.25
    elif kind == "one-lane-outside":
        y[rows, lanes] = np.where(rng.random(rows.size) < 0.5, -0.75, ny + 0.25)
    elif kind == "repeated-bases":
        x = np.repeat((np.floor(cols / 3.0) + 0.5)[None, :] * (nx / nxo) * 2.0, nyo, axis=0)
    elif kind == "scattered-bases":
        x = np.repeat(rng.permutation(xr)[None, :], nyo, axis=0)
    elif kind == "x-off-first-row":
        x[rows, lanes] += rng.choice([-3.0, 0.5, 2.0, float(nx)], rows.size)
        x[rows[: len(rows) // 2], :] *= -1.0
    elif kind == "x-range-edges":
        # One pixel's x at the edges of the column range test (rows at one
        # y): NaN and -0.0 pass it, the largest x below nx passes, the
        # smallest negative fails.
        x[rows, lanes] = rng.choice([np.nan, -0.0, np.nextafter(float(nx), 0.0), -5e-324], rows.size)
    elif kind == "x-outside-edges":
        x[:, : 3] = -0.5
        x[:, -3:] = nx + 0.5
    elif kind == "shear":
        # y per pixel, rising through whole input rows along each output row:
        # groups of four on one row and on two, in every pairing.
        y = y + np.sin(cols / 17.0)[None, :] * 1.7 + 0.29 * (cols % 5)[None, :]
    elif kind == "near-integers":
        # Positions a few units in the last place off an integer: the
        # smallest fractions an inside window sees, and so the smallest
        # weights and products of the vector paths' rearranged weights.
        def near(v):
            steps = rng.choice([0.0, 1.0, -1.0, 2.0, -3.0, 2.0**20], np.shape(v))
            return np.round(v) + steps * np.spacing(np.round(v))
        xr = near(xr)
        x = np.repeat(xr[None, :], nyo, axis=0)
        y = near(y + rng.uniform(-2, 2, y.shape))
    elif kind == "window-edges":
        # y per pixel at the edges of the 4 x 4 windows' row weights: whole
        # numbers, the smallest and largest fractions past one, halves and
        # their neighbours, about the first and last input rows that take
        # the windows and their neighbours outside (a base shared by each
        # eight columns), groups on one, two and three input rows; and every
        # fourth output row with tiny, signed-zero and negative positions
        # among them.
        def frac(b, k):
            return [b, np.nextafter(b, np.inf), b + 0.25, np.nextafter(b + 0.5, -np.inf), b + 0.5,
                    np.nextafter(b + 0.5, np.inf), np.nextafter(b + 1.0, -np.inf)][k % 7]
        tiny = [1e-300, 5e-324, -0.0, 0.0, np.nextafter(1.0, -np.inf), 0.5, -0.5, -1e-300]
        edges = [0.0, 1.0, 2.0, ny - 4.0, ny - 3.0, ny - 2.0, 1.0, ny - 3.0]
        for r in range(nyo):
            for c in range(nxo):
                if r % 4 == 3 and c % 5 == 2:
                    y[r, c] = tiny[(c + r) % 8]
                    continue
                b = max(edges[(c // 8 + r) % len(edges)], 0.0)
                if c % 4 == 3 and b + 4.0 < ny:
                    b += [1.0, 2.0, 0.0][(c // 4 + r) % 3]
                y[r, c] = frac(b, c + r)
    elif kind == "sheared-x-outside":
        # y per pixel from the second column on, x outside the image in
        # columns past the middle.
        y = y + 0.07 * cols[None, :]
        x[:, nxo // 2 :: 7] = np.where(rng.random(x[:, nxo // 2 :: 7].shape) < 0.5, -0.25, nx + 0.25)
        x[:, -2:] = nx + 0.5
    else:
        raise ValueError(kind)
    return np.ascontiguousarray(x), np.ascontiguousarray(y)


ROW_KINDS = ["one-y-rows", "one-lane-signed-zero", "one-lane-ulp", "one-lane-nan", "nan-rows",
             "one-lane-outside", "repeated-bases", "scattered-bases", "x-off-first-row", "x-range-edges",
             "x-outside-edges",
             "sheared-x-outside", "shear", "near-integers", "window-edges"]
# Kinds summed over an image with Inf and -0.0 pixels as well: where a
# zero weight meets an Inf pixel, any rearranged weight must still be zero
# (and over a finite image, the vector paths may leave such taps out).
SPECIAL_IMAGE_KINDS = {"shear", "near-integers", "window-edges"}


@pytest.mark.parametrize("kind", ROW_KINDS)
# The last three shapes span more than one block of columns of libquintap's
# vector loops, the last also more than one band of rows; 6 x 1100 spans two
# blocks of libquintapthread's (1024 columns), on an input small enough for
# the 4 x 4 windows.
@pytest.mark.parametrize("shapes", [((40, 300), (37, 301)), ((9, 21), (12, 30)), ((23, 600), (8, 519)),
                                    ((10, 1150), (6, 1100)), ((60, 280), (140, 263))],
                         ids=lambda s: f"{s[0][0]}x{s[0][1]}->{s[1][0]}x{s[1][1]}")
def test_row_structure_cases_match_plain(pinned, target, shapes, kind):
    rng = np.random.default_rng([ROW_KINDS.index(kind), *shapes[1]])
    shape_in, shape_out = shapes
    x, y = _row_structure(kind, rng, shape_in, shape_out)
    plain, fast = pinned["scalar"], pinned[target]
    for special in (False, True) if kind in SPECIAL_IMAGE_KINDS else (False,):
        image = _image(rng, shape_in, special=special)
        assert_same_bits(resample_single(fast, image, x, y), resample_single(plain, image, x, y),
                          f"libquintap {target} special={special}")
        for nthreads in (1, 3):
            assert_same_bits(
                ok(resample_threaded(fast, image, x, y, nthreads=nthreads)),
                ok(resample_threaded(plain, image, x, y, nthreads=1)),
                f"libquintapthread {target} nthreads={nthreads} special={special}",
            )


# "middle" at several columns, so that the odd pixel falls in each quarter of
# the 16 values that the Inf/NaN test takes at a time.
CUBIC_ODD_PIXEL = {"first": (0, 0), "middle": (15, 20), "middle-26": (15, 26), "middle-31": (15, 31),
                   "last": (29, 43)}


@pytest.mark.parametrize("rows", ["one-y", "y-per-pixel"])
@pytest.mark.parametrize("where", list(CUBIC_ODD_PIXEL))
@pytest.mark.parametrize("value", [np.inf, np.nan])
def test_cubic_one_nonfinite_pixel_under_a_zero_weight(pinned, target, where, value, rows):
    """libquintap leaves out the taps of weight zero on a finite input;
    one Inf or NaN pixel anywhere must bring them back.  Output rows (at one
    y, or a y per pixel) put that pixel at a zero-weight tap of whole groups
    (row and column positions 2.25 from it, on either side)."""
    rng = np.random.default_rng(list(CUBIC_ODD_PIXEL).index(where))
    ny, nx = 30, 44
    image = rng.standard_normal((ny, nx))
    iy, ix = CUBIC_ODD_PIXEL[where]
    image[iy, ix] = value
    where = where.split("-")[0]
    nyo, nxo = 24, 40
    cols = np.arange(nxo, dtype=float)
    x = np.ascontiguousarray(np.broadcast_to(2.25 + cols * (nx - 5.5) / nxo, (nyo, nxo)))
    y = np.ascontiguousarray(2.5 + np.arange(nyo, dtype=float)[:, None] * (ny - 5.0) / nyo + 0.01 * cols[None, :])
    # Columns whose first or last tap is the odd pixel's column, and rows
    # whose first or last row tap is its row.
    sides = {"first": [2.25], "middle": [2.25, -2.25], "last": [-2.25]}[where]
    for k in range(4):
        y[k, :] = iy + sides[k % len(sides)] + (0.001 * cols if rows == "y-per-pixel" else 0.0)
    # Groups of columns on neighbouring bases, so that even the last
    # pixel lies in a group whose vector loads stay inside the image.
    spread = {"first": [0, 1, 2, 3] * 2, "middle": [0] * 8, "last": [-3, -2, -1, 0] * 2}[where]
    x[:, :8] = ix + np.repeat([sides[0], sides[-1]], 4) + np.array(spread, dtype=float)
    x = np.ascontiguousarray(np.broadcast_to(x[0], x.shape))
    assert_same_bits(resample_single(pinned[target], image, x, y),
                     resample_single(pinned["scalar"], image, x, y),
                      f"libquintap {target} {where} {value}")


@pytest.mark.parametrize("order", ["down", "up", "jumps"])
@pytest.mark.parametrize("rows", ["one-y", "y-per-pixel"])
@pytest.mark.parametrize("where", ["top", "middle", "bottom"])
def test_nonfinite_row_reached_late_brings_the_full_sums_back(pinned, target, where, rows, order):
    """The vector paths test for Inf and NaN only the input rows that the
    output rows read, as they reach them (libquintapthread: each worker its
    own).  One NaN pixel whose input row is first read late, after the rows
    known to be finite have grown towards it from above or below or jumped
    across it, and read there only through a tap of weight zero (y = its
    row -+ 2.25), must still give the plain path's NaNs."""
    rng = np.random.default_rng([["top", "middle", "bottom"].index(where), ["down", "up", "jumps"].index(order)])
    ny, nx = 48, 40
    image = rng.standard_normal((ny, nx))
    iy = {"top": 0, "middle": 23, "bottom": ny - 1}[where]
    image[iy, 17] = np.nan
    nyo, nxo = 36, 40
    ys = np.linspace(2.5, ny - 3.5, nyo)
    if order == "up":
        ys = ys[::-1].copy()
    elif order == "jumps":
        ys = np.concatenate([ys[0::2], ys[1::2][::-1]])
    # Rows whose windows reach the NaN row only at their zero-weight tap,
    # late in each third of the rows (one libquintapthread worker's block).
    for k in (10, 11, 22, 23, 34, 35):
        ys[k] = iy + (2.25 if (k % 2 == 0 and iy + 2.25 < ny) or iy - 2.25 < 0 else -2.25)
    cols = np.arange(nxo, dtype=float)
    x = np.ascontiguousarray(np.broadcast_to(2.5 + cols * (nx - 6.0) / nxo, (nyo, nxo)))
    y = ys[:, None] + (0.002 * cols[None, :] if rows == "y-per-pixel" else 0.0 * cols[None, :])
    y = np.ascontiguousarray(y)
    plain, fast = pinned["scalar"], pinned[target]
    expected = resample_single(plain, image, x, y)
    assert np.isnan(expected).any()
    assert_same_bits(resample_single(fast, image, x, y), expected, f"libquintap {target}")
    for nthreads in (1, 3):
        assert_same_bits(ok(resample_threaded(fast, image, x, y, nthreads=nthreads)),
                         ok(resample_threaded(plain, image, x, y, nthreads=1)),
                         f"libquintapthread {target} nthreads={nthreads}")


# Input rows holding Inf or NaN (row -> value), and an output row placed at
# y = its row + offset (its window: rows round(y) - 2 .. round(y) + 2), so
# that a bad row lies exactly at a window's first or last row or just outside
# it.  The other output rows sweep the whole input at a step of 0.75.
BAD_ROW_CASES = {
    "one-nan-row-early": ({5: np.nan}, None),
    "one-inf-row-early": ({4: -np.inf}, None),
    "two-bad-rows-apart": ({6: np.nan, 40: np.inf}, None),
    "two-bad-rows-close": ({20: np.nan, 23: np.nan}, None),
    "at-window-first-row": ({30: np.nan}, 2.0),
    "at-window-last-row": ({30: np.nan}, -2.0),
    "just-above-window": ({30: np.nan}, 3.0),
    "just-below-window": ({30: np.nan}, -3.0),
}


@pytest.mark.parametrize("order", ["down", "up", "jumps"])
@pytest.mark.parametrize("rows", ["one-y", "y-per-pixel"])
@pytest.mark.parametrize("case", list(BAD_ROW_CASES))
def test_rows_far_from_a_nonfinite_row_match_plain(pinned, target, case, rows, order):
    """The vector paths remember which input rows hold Inf or NaN (within a
    block of columns) and take the full sums only on the output rows whose
    windows read one; the rows far from it go back to the 4 x 4 windows.  Each
    output row must give the plain path's bits, whichever side of a bad row
    it lies, in either order of the rows, across two blocks of columns (the
    bad pixels lie in the first only)."""
    bad, offset = BAD_ROW_CASES[case]
    rng = np.random.default_rng(list(BAD_ROW_CASES).index(case))
    ny, nx = 60, 1100
    image = rng.standard_normal((ny, nx))
    for r, value in bad.items():
        image[r, 17 + r] = value
    ys = np.arange(2.5, ny - 3.0, 0.75)
    if offset is not None:
        # The probe row replaces the sweep's row nearest to it, so that it is
        # reached in the sweep's order.
        probe = next(iter(bad)) + offset
        ys[np.argmin(np.abs(ys - probe))] = probe
    if order == "up":
        ys = ys[::-1].copy()
    elif order == "jumps":
        ys = np.concatenate([ys[0::2], ys[1::2][::-1]])
    nyo, nxo = ys.size, nx
    cols = np.arange(nxo, dtype=float)
    x = np.ascontiguousarray(np.broadcast_to(2.5 + cols * (nx - 6.0) / nxo, (nyo, nxo)))
    y = np.ascontiguousarray(ys[:, None] + (0.002 * cols[None, :] if rows == "y-per-pixel" else 0.0 * cols[None, :]))
    plain, fast = pinned["scalar"], pinned[target]
    expected = resample_single(plain, image, x, y)
    assert np.isnan(expected).any() and not np.isnan(expected).all(axis=1).any()
    assert_same_bits(resample_single(fast, image, x, y), expected, f"libquintap {target}")
    for nthreads in (1, 4):
        assert_same_bits(ok(resample_threaded(fast, image, x, y, nthreads=nthreads)),
                         ok(resample_threaded(plain, image, x, y, nthreads=1)),
                         f"libquintapthread {target} nthreads={nthreads}")


def test_last_rows_read_nothing_past_the_image(pinned, target):
    """The image ends where an unreadable page starts; rows of y per pixel
    near the last input row mix groups of lanes on one input row with groups
    on two (summed together), so any read of the row past the window faults."""
    directory = str(pinned[target].directory)
    plain = str(pinned["scalar"].directory)
    proc = run_child(directory, f"""
        nx, ny = 64, 64
        image = guarded_image(nx, ny, "after", seed=3)
        rng = np.random.default_rng(30)
        nyo, nxo = 40, 61
        x = np.ascontiguousarray(np.broadcast_to(np.arange(nxo) * 0.98 + 0.5, (nyo, nxo)))
        y = np.ascontiguousarray(ny - 3.5 + rng.uniform(-0.6, 0.45, (nyo, nxo)))
        outs = []
        for d, cap in (({directory!r}, {target!r}), ({plain!r}, "scalar")):
            lib = load_with_cap(d, cap)
            assert lib.quintap.quintap_simd_target() == {{"scalar": 0, "sse2": 1, "avx2": 2}}[cap]
            outs.append((resample_single(lib, image, x, y), ok(resample_threaded(lib, image, x, y, nthreads=2))))
        for got, want in zip(outs[0], outs[1]):
            assert_same_bits(got, want)
        print("done")
    """)
    assert proc.returncode == 0 and proc.stdout.endswith("done\n"), (proc.returncode, proc.stdout, proc.stderr)


# Rows at one y over a finite image, columns scaled by less than one: two
# neighbouring columns now and then share a start, in any lane of a group of
# four (the scale sets where), and the offset puts the first windows at the
# left edge, where the first group may start at input column 2 or 3; the
# halves (f = +-0.5) and whole numbers (f = 0) of scales 0.5 and 1.0, and
# the smallest fractions (one ulp past 3, rows one ulp past whole numbers).
@pytest.mark.parametrize("scale", [0.76, 0.8, 0.93, 0.99, 0.5, 1.0])
@pytest.mark.parametrize("offset", [1.5, 2.0, 2.5, 3.49, 7.25, float(np.nextafter(3.0, 4.0))])
def test_rows_at_one_y_with_shared_column_starts(pinned, target, scale, offset):
    rng = np.random.default_rng([int(scale * 100), int(offset * 100)])
    shape_in, shape_out = (40, 220), (37, 203)
    image = _image(rng, shape_in)
    x = np.ascontiguousarray(np.broadcast_to(np.arange(shape_out[1]) * scale + offset, shape_out))
    rows = np.linspace(2.0, shape_in[0] - 3.0, shape_out[0])
    rows[1::3] = np.nextafter(np.round(rows[1::3]), np.inf)
    rows[2::3] = np.round(rows[2::3]) + 0.5
    y = np.ascontiguousarray(np.broadcast_to(rows[:, None], shape_out))
    plain, fast = pinned["scalar"], pinned[target]
    assert_same_bits(resample_single(fast, image, x, y), resample_single(plain, image, x, y), f"libquintap {target}")
    assert_same_bits(ok(resample_threaded(fast, image, x, y, nthreads=3)),
                     ok(resample_threaded(plain, image, x, y, nthreads=1)), f"libquintapthread {target}")


# Consecutive rows at one y are summed two at a time where both take the 4 x 4
# windows: pairs whose windows start on the same input row, one row below,
# further down or above; pairs broken by a row with a y per pixel, by a row
# outside the image or past its last full window, and the odd row left over
# at the end of a band of 128 rows (129 rows: the last band is one row).
ROW_PAIRINGS = {
    "upscaled": lambda r: 3.0 + 0.3 * r,
    "one-row-steps": lambda r: 2.6 + 0.97 * r,
    "long-steps": lambda r: 2.5 + (2.3 * r) % 50.0,
    "upwards": lambda r: 55.0 - 0.41 * r,
    "broken": lambda r: np.where(r % 5 == 3, -4.0, np.where(r % 7 == 2, 57.2, 2.2 + 0.4 * r)),
}


@pytest.mark.parametrize("pairing", list(ROW_PAIRINGS))
def test_rows_at_one_y_summed_in_pairs(pinned, target, pairing):
    rng = np.random.default_rng(list(ROW_PAIRINGS).index(pairing))
    shape_in, shape_out = (60, 90), (129, 71)
    image = _image(rng, shape_in)
    x = np.ascontiguousarray(np.broadcast_to(np.arange(shape_out[1]) * 1.17 + 2.3, shape_out))
    rows = ROW_PAIRINGS[pairing](np.arange(shape_out[0], dtype=float))
    y = np.array(np.broadcast_to(rows[:, None], shape_out))
    if pairing == "broken":
        y[4::9] += np.linspace(0.0, 0.5, shape_out[1])  # rows with a y per pixel
    plain, fast = pinned["scalar"], pinned[target]
    assert_same_bits(resample_single(fast, image, x, y), resample_single(plain, image, x, y), f"libquintap {target}")
    for nthreads in (1, 2):
        assert_same_bits(ok(resample_threaded(fast, image, x, y, nthreads=nthreads)),
                         ok(resample_threaded(plain, image, x, y, nthreads=1)),
                         f"libquintapthread {target} nthreads={nthreads}")


def test_output_past_the_streaming_size_gives_plain_bits(pinned, supported):
    """An output of more than 64 MiB, written with non-temporal stores from
    row segments, into an array that starts 8 bytes past a 32-byte boundary
    and has rows of a length that is not a multiple of four: two rows summed
    as a pair and a last row alone on one thread, each row alone on three."""
    if "avx2" not in supported:
        pytest.skip("this processor cannot run avx2")
    rng = np.random.default_rng(5)
    shape_out = (3, 2796205)
    assert shape_out[0] * shape_out[1] * 8 > 64 * 2**20
    image = rng.standard_normal((8, 1_950_400))
    x = np.ascontiguousarray(np.broadcast_to(np.arange(shape_out[1]) * 0.69 + 2.3, shape_out))
    y = np.ascontiguousarray(np.broadcast_to(np.array([2.2, 3.1, 4.4])[:, None], shape_out))
    want = resample_single(pinned["scalar"], image, x, y)
    buf = np.empty(want.size + 8)
    start = (-buf.ctypes.data // 8) % 4 + 1
    out = buf[start : start + want.size].reshape(shape_out)
    assert out.ctypes.data % 32 == 8
    assert_same_bits(resample_single(pinned["avx2"], image, x, y, out), want, "libquintap")
    out[:] = 0.0
    assert_same_bits(ok(resample_threaded(pinned["avx2"], image, x, y, out, nthreads=3)), want, "libquintapthread")


def test_first_rows_read_nothing_before_the_image(pinned, target):
    """The image starts where an unreadable page ends; rows at one y whose
    windows start at input row 0, columns scaled by less than one from the
    left edge: any read of a column left of the first window faults."""
    directory = str(pinned[target].directory)
    plain = str(pinned["scalar"].directory)
    proc = run_child(directory, f"""
        nx, ny = 64, 64
        image = guarded_image(nx, ny, "before", seed=4)
        nyo, nxo = 40, 61
        libs_of = [load_with_cap({directory!r}, {target!r}), load_with_cap({plain!r}, "scalar")]
        assert [lib.quintap.quintap_simd_target() for lib in libs_of] == [{{"sse2": 1, "avx2": 2}}[{target!r}], 0]
        outs = []
        for offset in (1.5, 2.0, 2.5, 3.0):
            x = np.ascontiguousarray(np.broadcast_to(np.arange(nxo) * 0.8 + offset, (nyo, nxo)))
            y = np.ascontiguousarray(np.broadcast_to(np.linspace(1.5, 40.0, nyo)[:, None], (nyo, nxo)))
            for lib in libs_of:
                outs.append((resample_single(lib, image, x, y), ok(resample_threaded(lib, image, x, y, nthreads=2))))
        for fast, slow in zip(outs[0::2], outs[1::2]):
            for got, want in zip(fast, slow):
                assert_same_bits(got, want)
        print("done")
    """)
    assert proc.returncode == 0 and proc.stdout.endswith("done\n"), (proc.returncode, proc.stdout, proc.stderr)


def warp_positions(kind: str, rng, shape_in, shape_out):
    """Positions that vary on both axes: rotations (whole windows shared by
    neighbouring lanes, or cut by the edges), a smooth distortion, random
    positions, and the cubic kinds above with x varied per row."""
    (ny, nx), (nyo, nxo) = shape_in, shape_out
    r = np.arange(nyo, dtype=float)[:, None]
    c = np.arange(nxo, dtype=float)[None, :]
    if kind in ("rotation", "steep-rotation"):
        a = 0.3 if kind == "rotation" else 2.2
        y = (ny - 1) / 2 + np.cos(a) * (r - (nyo - 1) / 2) + np.sin(a) * (c - (nxo - 1) / 2)
        x = (nx - 1) / 2 - np.sin(a) * (r - (nyo - 1) / 2) + np.cos(a) * (c - (nxo - 1) / 2)
    elif kind == "distortion":
        y = r * (ny / max(nyo, 1)) + 1.2 * np.sin(c / 4.0 + r / 7.0)
        x = c * (nx / max(nxo, 1)) + 1.2 * np.cos(r / 5.0 - c / 9.0)
    else:
        x, y = positions(kind, rng, shape_in, shape_out)
        x = x + rng.uniform(-0.7, 0.7, shape_out) * np.isfinite(x)
    x, y = np.broadcast_arrays(x, y)
    return np.ascontiguousarray(x, dtype=float), np.ascontiguousarray(y, dtype=float)


WARP_KINDS = ["rotation", "steep-rotation", "distortion", "halves", "integral", "random", "specials"]


@pytest.mark.parametrize("kind", WARP_KINDS)
@pytest.mark.parametrize("shapes", SHAPES, ids=lambda s: f"{s[0][0]}x{s[0][1]}->{s[1][0]}x{s[1][1]}")
def test_warp_paths_match_plain(pinned, target, shapes, kind):
    rng = np.random.default_rng([WARP_KINDS.index(kind), *shapes[0], *shapes[1], 14])
    shape_in, shape_out = shapes
    image = _image(rng, shape_in, special=kind in ("specials", "halves"))
    if kind == "specials" and image.size:
        image.flat[rng.integers(0, image.size, max(1, image.size // 50))] = np.nan
    x, y = warp_positions(kind, rng, shape_in, shape_out)
    nthreads = int(rng.integers(1, 9))
    assert_same_bits(
        ok(warp(pinned[target], image, x, y, nthreads=nthreads)),
        ok(warp(pinned["scalar"], image, x, y, nthreads=1)),
        f"libquintapwarp {target} nthreads={nthreads}",
    )


def test_random_warp_cases_match_plain(pinned, target):
    rng = np.random.default_rng(1414)
    fast, plain = pinned[target], pinned["scalar"]
    for case in range(60):
        shape_in = tuple(int(v) for v in rng.integers(1, 48, 2))
        shape_out = tuple(int(v) for v in rng.integers(1, 48, 2))
        kind = WARP_KINDS[case % len(WARP_KINDS)]
        image = _image(rng, shape_in, special=case % 4 == 0)
        x, y = warp_positions(kind, rng, shape_in, shape_out)
        assert_same_bits(
            ok(warp(fast, image, x, y, nthreads=case % 6)), ok(warp(plain, image, x, y, nthreads=1)),
            f"case {case} {kind} {shape_in}->{shape_out}",
        )


@pytest.mark.parametrize("where", ["first", "middle", "last"])
@pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan])
def test_warp_one_nonfinite_pixel_under_a_zero_weight(pinned, target, where, value):
    """A finite image lets the vector path leave out the taps whose weights
    are zero; one Inf or NaN pixel anywhere in the input (the first, last or
    a middle one, so in any thread's slice of it) must bring them back, since
    zero times Inf is NaN.  The positions put that pixel at a distance of
    exactly 2 from them (a zero weight) and elsewhere sample all over."""
    rng = np.random.default_rng(["first", "middle", "last"].index(where))
    ny, nx = 29, 37
    image = rng.standard_normal((ny, nx))
    iy, ix = {"first": (0, 0), "middle": (14, 18), "last": (ny - 1, nx - 1)}[where]
    image[iy, ix] = value
    x, y = warp_positions("rotation", rng, (ny, nx), (24, 40))
    # Pixels with the odd one at a tap of weight zero: at distance 2 or a
    # little more, on the side the vector path leaves out (the first tap
    # where the position lies above the nearest integer, the last below).
    offsets = [(2, 0), (-2, 0), (0, 2), (0, -2), (2, 2), (-2, -2), (0.5, 2), (2, -0.25),
               (2.25, 2.25), (-2.25, -2.25), (2.25, -2.25), (-2.25, 2.25)]
    for k, (dy, dx) in enumerate(offsets):
        y[k, :6] = iy + dy
        x[k, :6] = ix + dx
    for nthreads in (1, 5):
        got = ok(warp(pinned[target], image, x, y, nthreads=nthreads))
        assert_same_bits(got, ok(warp(pinned["scalar"], image, x, y, nthreads=1)),
                          f"libquintapwarp {target} {where} {value} nthreads={nthreads}")


def _window_edges(n: int) -> np.ndarray:
    """Positions along an axis of n pixels at the edges of the 4 x 4 windows
    that the AVX2 warp plans from floor(v) on a finite input: the first and
    last such windows (floor 1 and n - 3) and one spacing outside them,
    integral positions and halves with a spacing either side, fractions near
    0 and 1, and the binade ends below 2, 4, ... where v + 0.5 rounds."""
    def around(v):
        return [np.nextafter(v, -np.inf), v, np.nextafter(v, np.inf)]

    picks = [*around(1.0), *around(float(n - 2)), float(n - 3), float(n - 3) + 0.5, float(n - 2) - 0.5]
    for m in (1.5, 2.0, 2.5, 3.0, float(n // 2), float(n // 2) + 0.5):
        picks += around(m)
    k = 2.0
    while k < n - 2:
        picks += around(k) + around(k - 0.5)
        k *= 2
    picks += [2.0 + 2.0**-51, 3.0 - 2.0**-51, 2.25, 2.75]
    return np.array([v for v in picks if 0.0 <= v < n])


@pytest.mark.parametrize("shape_in, shape_out", [((23, 29), (24, 33)), ((6, 4099), (64, 200)),
                                                 ((4101, 5), (200, 64)), ((12, 2600), (7, 2599))])
def test_warp_window_edges_match_plain(pinned, target, shape_in, shape_out):
    """Positions on both axes drawn from _window_edges, so that groups of four
    lanes take the windows planned from floor(v), their neighbours the
    general path, on a finite input (the output is large enough beside the
    input for that path to be taken); the wide and tall inputs put
    positions near 4096, where the spacing of doubles is 2^-40, and the
    widest output spans three of the AVX2 path's column tiles, the last
    ending in a partial group."""
    rng = np.random.default_rng([*shape_in, 7])
    image = rng.standard_normal(shape_in)
    (ny, nx) = shape_in
    # One lane of each group of four at an edge of one axis, the others well
    # inside, so that a group takes the floor plan whenever that lane can.
    x = rng.uniform(1.0, nx - 2.0, shape_out)
    y = rng.uniform(1.0, ny - 2.0, shape_out)
    lane = rng.integers(0, 4, shape_out)
    at_edge = np.arange(shape_out[1])[None, :] % 4 == lane
    on_x = rng.random(shape_out) < 0.5
    x = np.where(at_edge & on_x, rng.choice(_window_edges(nx), shape_out), x)
    y = np.where(at_edge & ~on_x, rng.choice(_window_edges(ny), shape_out), y)
    for nthreads in (1, 3):
        assert_same_bits(ok(warp(pinned[target], image, x, y, nthreads=nthreads)),
                         ok(warp(pinned["scalar"], image, x, y, nthreads=1)),
                         f"libquintapwarp {target} {shape_in}->{shape_out} nthreads={nthreads}")


@pytest.mark.parametrize("value", [np.nan, -np.inf])
@pytest.mark.parametrize("where", ["first", "last"])
def test_warp_threads_summing_ahead_of_the_input_test_match_plain(pinned, target, where, value):
    """With threads the AVX2 path tests the input for Inf and NaN in bands of
    rows, a group of them between its blocks, and sums the rows of a block
    whose bands are not tested yet as if they passed; one Inf or NaN pixel,
    found by the first group or by the last, must send the rows that read it
    back to the 5 x 5 sums.  A block here takes longer than a group, so the
    first thread's first blocks run ahead of the test; rounds repeat the
    race."""
    rng = np.random.default_rng(["first", "last"].index(where))
    image = rng.standard_normal((600, 600))
    image.flat[0 if where == "first" else -1] = value
    x, y = warp_positions("rotation", rng, image.shape, (430, 430))
    # Positions whose 5 x 5 windows reach the odd pixel with a zero weight
    # on the row and column that the 4 x 4 sums leave out.
    at = (2.0, 2.0) if where == "first" else (596.75, 596.75)
    y[::40, ::3], x[::40, ::3] = at
    want = ok(warp(pinned["scalar"], image, x, y, nthreads=1))
    for nthreads in (2, 8, 8, 16):
        assert_same_bits(ok(warp(pinned[target], image, x, y, nthreads=nthreads)), want,
                         f"libquintapwarp {target} {where} {value} nthreads={nthreads}")


WHERE_ROWS = {"first": 0, "band-start": 150, "band-end": 164, "last": 299, "unread": 0}


@pytest.mark.parametrize("value", [np.nan, -np.inf])
@pytest.mark.parametrize("where", list(WHERE_ROWS))
def test_warp_nonfinite_row_read_by_some_rows_match_plain(pinned, target, where, value):
    """The AVX2 path tests for Inf and NaN only the input rows that each row
    of an output tile reads, and leaves out the taps of weight zero wherever
    they hold none.  A rotation reads the odd pixel's row (the input's
    first, last or a middle one) on some output rows only, those of some
    blocks; positions spread over the output put the pixel under a left-out
    tap, so the rows that read it must take the full sums (zero times Inf is
    NaN) and the others may not.  The middle rows start and end a band of the
    test (15 rows of 260 pixels), so that a window's rows counted one short
    at either end miss the pixel's band.  In a row that no window reads
    ("unread", clear of the rotation's rows by more than a band) it changes
    nothing and every row may leave the taps out.  The thread counts change
    which thread meets the row first and whether it sums ahead of the test."""
    rng = np.random.default_rng(list(WHERE_ROWS).index(where))
    ny, nx = 300, 260
    image = rng.standard_normal((ny, nx))
    iy, ix = WHERE_ROWS[where], nx // 2
    image[iy, ix] = value
    # The rotation's windows read rows 18 .. ~283 of the input, clear of the
    # band of rows 0 .. 14 that holds the first (bands of ~32 KB).
    x, y = warp_positions("rotation", rng, (ny, nx), (210, 200))
    assert np.floor(y.min()) - 2 >= 16
    if where != "unread":
        offsets = [(2, 0), (-2, 0), (2, 2), (-2, -2), (2.25, 2.25), (-2.25, -2.25), (2.25, -0.5), (-2.25, 0.5)]
        # Whole output rows at one position each, so that nothing else on
        # them reaches the pixel's band.
        for k, (dy, dx) in enumerate(offsets):
            y[7 + 25 * k] = iy + dy
            x[7 + 25 * k] = ix + dx
    want = ok(warp(pinned["scalar"], image, x, y, nthreads=1))
    for nthreads in (1, 2, 7, 16):
        assert_same_bits(ok(warp(pinned[target], image, x, y, nthreads=nthreads)), want,
                         f"libquintapwarp {target} {where} {value} nthreads={nthreads}")


ZOOMS = [
    (64, 64, 1.0), (64, 128, 2.0), (65, 129, 2.0), (1024, 512, 0.5), (121, 60, 0.5),
    (100, 371, 3.7), (101, 370, 3.7), (99, 120, -1.3), (98, 131, -1.3), (13, 13, 1.0),
    (12, 30, 2.0), (57, 300, 5.0), (300, 57, 0.2), (200, 201, 0.97), (81, 33, -0.5),
    (80, 80, float("nan")), (80, 80, 0.0), (80, 80, 1e-300), (80, 80, float("inf")),
    (45, 0, 2.0), (45, -3, 2.0), (1, 7, 1.0),
    # Inputs wide enough for the AVX2 path to take their columns in several
    # strips: two (the second one wider, taking what is left), three, and
    # two of different widths at a magnification whose columns fall into
    # many classes of a few columns each.
    (1000, 700, 0.7), (1300, 900, -0.69), (800, 1200, 1.5),
]


def _assert_zoom_bits(got: np.ndarray, plain: np.ndarray, what: str) -> None:
    """got has plain's bits, and every NaN is the one quiet NaN (every path
    stores that NaN whatever payload or sign the arithmetic left)."""
    assert_same_bits(got, plain, what)
    assert_canonical_nans(plain, "plain")


@pytest.mark.parametrize("n_in,n_out,mag", ZOOMS)
def test_zoom_paths_match_plain(pinned, target, n_in, n_out, mag):
    image = _image(np.random.default_rng(n_in * 1000 + max(n_out, 0)), (n_in, n_in))
    want = ok(zoom(pinned["scalar"], image, n_out, mag))
    _assert_zoom_bits(ok(zoom(pinned[target], image, n_out, mag)), want, target)
    nthreads = max(n_out, 1) % 7 + 2
    _assert_zoom_bits(ok(zoom_threaded(pinned[target], image, n_out, mag, nthreads)), want,
                      f"liblancmagthread {target} nthreads={nthreads}")


@pytest.mark.parametrize("nthreads", [1, 2, 3, 7, 16, 500, 0, -2])
def test_zoom_thread_counts_give_plain_bits(pinned, target, nthreads):
    rng = np.random.default_rng(nthreads + 10)
    image = _image(rng, (150, 150), special=True)
    for n_out, mag in ((301, 2.0), (233, -1.55), (90, 0.5), (128, 6.0)):
        want = ok(zoom(pinned["scalar"], image, n_out, mag))
        _assert_zoom_bits(ok(zoom_threaded(pinned["scalar"], image, n_out, mag, nthreads)), want,
                          "plain threaded")
        _assert_zoom_bits(ok(zoom_threaded(pinned[target], image, n_out, mag, nthreads)), want,
                          f"{target} {n_out} x{mag}")


def _zoom_image(rng, n: int) -> np.ndarray:
    """Random pixels with a few NaNs (one with a payload and the sign set),
    infinities and negative zeros, away from the centre as well as on it."""
    image = rng.standard_normal((n, n))
    if image.size:
        flat = image.reshape(-1).view(np.uint64)
        for bits_ in (0x7FF8000000000000, 0xFFF8000000000123, 0x7FF0000000000001):
            flat[rng.integers(0, image.size)] = np.uint64(bits_)
        image.flat[rng.integers(0, image.size, 2)] = np.inf
        image.flat[rng.integers(0, image.size)] = -np.inf
        image.flat[rng.integers(0, image.size, 2)] = -0.0
    return image


# Each magnification class of the four-lane layout, both signs, odd and even
# sizes, with outputs wide enough that runs of blocks form and narrow or
# large enough that windows reach the input's border:
#   |mag| 1, 2, 4: blocks sharing their weights (1 and 2 also reading the
#       products' second copy); 3, 5, 6, 7, 8: blocks with their own weights;
#   0.5: shared blocks on split products (D = 2); 1.5, 2.5: own weights, D = 2;
#   3.7, 2.3, 1.7: Load and Shift lists (AVX2: the groups of a block in
#       pairs, Load with Load or Shift with either, whose lowest c - l
#       differ by 0 or 1, in both orders); 1.3, 1.1: Shift lists;
#   9.6: Permute lists (above 8.5 the lanes take four consecutive columns,
#       which sample one or two centres);
#   0.97, 0.3: groups taken lane by lane;
#   7.3: 73 distinct column fractions, more than the plan keeps the weights
#       of at once, each met again after others pushed it out.
CLASS_MAGS = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 0.5, 1.5, 2.5, 3.7, 2.3, 1.7, 1.3, 1.1, 9.6, 0.97, 0.3, 7.3]
CLASS_SIZES = [(60, 0), (61, 1), (40, 2)]  # (n_in, how n_out is chosen)


@pytest.mark.parametrize("sign", [1.0, -1.0], ids=["pos", "neg"])
@pytest.mark.parametrize("mag", CLASS_MAGS)
def test_zoom_classes_match_plain(pinned, target, mag, sign):
    rng = np.random.default_rng([int(mag * 10), int(sign > 0)])
    for n_in, how in CLASS_SIZES:
        # 0: every window inside covers the output; 1: one output larger,
        # so the edge windows are cut by the input's border; 2: an output
        # far larger than the input's reach at both ends.
        n_out = int(round(n_in * mag)) if how == 0 else int(round(n_in * mag)) + 7 if how == 1 else 3 * n_in
        image = _zoom_image(rng, n_in)
        what = f"{target} {n_in} -> {n_out} x{sign * mag}"
        _assert_zoom_bits(ok(zoom(pinned[target], image, n_out, sign * mag)),
                          ok(zoom(pinned["scalar"], image, n_out, sign * mag)), what)


def _random_zoom(kind: str, rng, case: int):
    """n_in, n_out, mag and image of one random zoom case: any magnification
    in 0.3..6 over any size, or one of every class with NaN and Inf pixels."""
    if kind == "any":
        n_in, n_out = int(rng.integers(1, 160)), int(rng.integers(1, 220))
        mag = float(rng.choice([-1.0, 1.0]) * rng.uniform(0.3, 6.0))
        return n_in, n_out, mag, _image(rng, (n_in, n_in), special=case % 5 == 0)
    n_in, n_out = int(rng.integers(13, 120)), int(rng.integers(1, 400))
    mag = float(rng.choice([-1.0, 1.0]) * rng.choice(CLASS_MAGS))
    return n_in, n_out, mag, _zoom_image(rng, n_in)


@pytest.mark.parametrize("kind, seed, cases", [("any", 77, 40), ("classes", 78, 60)])
def test_random_zooms_match_plain(pinned, target, kind, seed, cases):
    rng = np.random.default_rng(seed)
    for case in range(cases):
        n_in, n_out, mag, image = _random_zoom(kind, rng, case)
        _assert_zoom_bits(
            ok(zoom(pinned[target], image, n_out, mag)),
            ok(zoom(pinned["scalar"], image, n_out, mag)),
            f"{kind} case {case}: {n_in} -> {n_out} x{mag}",
        )


def test_dispatching_build_matches_plain(libs, pinned):
    """The installed libraries, whatever path they pick here, give the plain bits."""
    rng = np.random.default_rng(9)
    image = _image(rng, (70, 90))
    x, y = positions("row-offsets", rng, (70, 90), (66, 95))
    plain = pinned["scalar"]
    assert_same_bits(resample_single(libs, image, x, y), resample_single(plain, image, x, y), "libquintap")
    assert_same_bits(ok(resample_threaded(libs, image, x, y, nthreads=4)),
                     ok(resample_threaded(plain, image, x, y, nthreads=4)), "thread")
    square = image[:70, :70]
    want = ok(zoom(plain, square, 150, 2.0))
    _assert_zoom_bits(ok(zoom(libs, square, 150, 2.0)), want, "zoom")
    _assert_zoom_bits(ok(zoom_threaded(libs, square, 150, 2.0, 5)), want, "threaded zoom")
    x, y = warp_positions("rotation", rng, (70, 90), (66, 95))
    assert_same_bits(ok(warp(libs, image, x, y, nthreads=4)), ok(warp(plain, image, x, y, nthreads=1)), "warp")


# The kernel suites that check the libraries against the plain-Python reference.
REFERENCE_SUITES = [
    "test_rounding_weights.py",
    "test_resample.py",
    "test_threaded.py",
    "test_zoom.py",
    "test_zoom_threaded.py",
    "test_properties.py",
    "test_fp_env.py",
    "test_warp.py",
]


@pytest.fixture(scope="session")
def reference_runs(pinned, supported, tmp_path_factory):
    """target -> the run of the reference suites on that path, in a child
    process of its own, all started at once."""
    here = Path(__file__).resolve().parent
    runs = {}
    for target in supported:
        env = dict(os.environ, QUINTAP_TEST_LIBDIR=str(pinned[target].directory), QUINTAP_MAX_TARGET=target)
        runs[target] = Background(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *REFERENCE_SUITES],
            tmp_path_factory.mktemp(f"reference-{target}"), cwd=here, env=env)
    yield runs
    for run in runs.values():
        run.stop()


def test_reference_suites_pass_on_each_path(reference_runs, any_target):
    """Each path, capped, also passes the suites written against the
    independent reference, not only agreement with the plain path."""
    proc = reference_runs[any_target].result(timeout=900)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]


# --- one NaN ----------------------------------------------------------------

# Quiet and signalling NaNs of both signs, with and without payloads.
NAN_INPUTS = np.array(
    [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF800000000BEEF, 0xFFFC000000001234,
     0x7FF0000000000001, 0xFFF4000000000001, 0x7FFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF],
    dtype=np.uint64,
).view(np.float64)


def _nan_image(rng, shape):
    """Random pixels with NaNs of every kind, and +inf next to -inf (inf - inf)."""
    image = rng.standard_normal(shape)
    flat = image.reshape(-1)
    picks = rng.integers(0, flat.size, max(2, flat.size // 40))
    flat[picks] = rng.choice(NAN_INPUTS, picks.size)
    for r in range(2, shape[0] - 2, 7):
        image[r, 3:5] = (np.inf, -np.inf)
    return image


def _assert_one_nan(out, what):
    assert np.isnan(out).any(), f"{what}: the case makes no NaN"
    assert_canonical_nans(out, what)


def test_every_nan_output_is_the_canonical_nan(pinned, any_target):
    """Every NaN a path stores is 0x7FF8000000000000, whatever NaNs the input
    holds (negative, signalling, with payloads) and whichever NaN the
    arithmetic creates (inf - inf, 0 * inf)."""
    libs = pinned[any_target]
    rng = np.random.default_rng(99)
    for shape_in, shape_out in [((40, 53), (40, 53)), ((31, 29), (45, 37)), ((9, 9), (5, 19))]:
        image = _nan_image(rng, shape_in)
        for kind in ("identity", "scale-shift", "row-offsets", "random", "specials"):
            x, y = positions(kind, rng, shape_in, shape_out)
            # NaN positions as well (they give 0.0, never a NaN).
            y.flat[rng.integers(0, y.size, 5)] = rng.choice(NAN_INPUTS, 5)
            what = f"{any_target} {kind} {shape_in}->{shape_out}"
            _assert_one_nan(resample_single(libs, image, x, y), "libquintap " + what)
            for nthreads in (1, 3):
                _assert_one_nan(ok(resample_threaded(libs, image, x, y, nthreads=nthreads)),
                                "libquintapthread " + what)
            wx, wy = warp_positions(kind if kind != "identity" else "rotation", rng, shape_in, shape_out)
            _assert_one_nan(ok(warp(libs, image, wx, wy, nthreads=3)), "libquintapwarp " + what)
    for n_in, n_out, mag in [(40, 80, 2.0), (33, 90, 3.7), (40, 35, -1.5), (60, 30, 0.5), (30, 30, 1.0),
                             (29, 70, 1.3), (47, 33, 0.77)]:
        image = _nan_image(rng, (n_in, n_in))
        _assert_one_nan(ok(zoom(libs, image, n_out, mag)), f"liblancmag {any_target} x{mag}")
    # A NaN magnification writes nothing; an infinite one samples the centre.
    image = _nan_image(rng, (31, 31))
    image[15, 15] = NAN_INPUTS[1]
    _assert_one_nan(ok(zoom(libs, image, 20, float("inf"))), f"liblancmag {any_target} x inf")
    assert not np.isnan(ok(zoom(libs, image, 20, float("nan")))).any()
    for lib in (libs.quintap, libs.lancmag):
        lib.roundval.restype = ctypes.c_double
        lib.roundval.argtypes = [ctypes.c_double]
        got = np.array([lib.roundval(v) for v in NAN_INPUTS])
        assert (bits(got) == CANONICAL_NAN).all(), [hex(b) for b in bits(got)]

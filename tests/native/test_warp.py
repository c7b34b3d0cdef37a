"""libquintapwarp's cubic_warp_c against the plain transcription in reference.py.

Bits for random sizes, maps and thread counts; libquintap's bits wherever x is
the same in every row; the range rule, hostile positions, the one NaN; the row
blocks when threads cannot be started or records cannot be allocated.
"""

from __future__ import annotations

import math
import struct
import sys

import numpy as np
import pytest

import reference as ref
from helpers import (SENTINEL, assert_canonical_nans, assert_same_bits, bits, cubic_warp, resample_single, run_child,
                     sanitizer_preloaded, warp)

THREADS = [1, 3, 7, 64, 0]


def reference(image, x, y, nthreads, fill=SENTINEL):
    (ny_in, nx_in), (ny_out, nx_out) = image.shape, x.shape
    rc, out = ref.cubic_warp(image.ravel().tolist(), nx_in, ny_in, [fill] * x.size, nx_out, ny_out,
                             x.ravel().tolist(), y.ravel().tolist(), nthreads)
    return rc, np.array(out).reshape(x.shape)


# ---- maps --------------------------------------------------------------------


def make_map(kind, rng, shape_in, shape_out):
    (ny, nx), (nyo, nxo) = shape_in, shape_out
    r = np.arange(nyo, dtype=float)[:, None]
    c = np.arange(nxo, dtype=float)[None, :]
    if kind == "rotation":
        a = rng.uniform(-math.pi, math.pi)
        cy, cx = (ny - 1) / 2 + rng.uniform(-1, 1), (nx - 1) / 2 + rng.uniform(-1, 1)
        y = cy + math.cos(a) * (r - (nyo - 1) / 2) + math.sin(a) * (c - (nxo - 1) / 2)
        x = cx - math.sin(a) * (r - (nyo - 1) / 2) + math.cos(a) * (c - (nxo - 1) / 2)
    elif kind == "small-rotation":
        a = rng.uniform(-0.35, 0.35)
        y = math.cos(a) * r + math.sin(a) * c + rng.uniform(-1, 1)
        x = -math.sin(a) * r + math.cos(a) * c + rng.uniform(-1, 1)
    elif kind == "scaling":
        sy, sx = rng.uniform(0.3, 2.5, 2)
        y = r * sy + rng.uniform(-2, 2) + 0 * c
        x = c * sx + rng.uniform(-2, 2) + 0 * r
    elif kind == "distortion":
        y = r + 1.5 * np.sin(c / 5.0 + r / 9.0)
        x = c + 1.5 * np.cos(r / 6.0 - c / 11.0)
    elif kind == "random":
        y = rng.uniform(-3, ny + 3, shape_out)
        x = rng.uniform(-3, nx + 3, shape_out)
    elif kind == "halves":
        y = np.round(rng.uniform(-3, ny + 3, shape_out) * 2) / 2
        x = np.round(rng.uniform(-3, nx + 3, shape_out) * 2) / 2
    elif kind == "outside":
        y = rng.choice([-0.5, -1e-300, float(ny), ny + 0.25, -3.0, 0.0, -0.0, ny - 1e-9], shape_out)
        x = rng.choice([-0.5, -5e-324, float(nx), nx + 7.0, 0.0, -0.0, nx - 1e-9, nx / 2], shape_out)
    elif kind == "near-integers":
        # A few units in the last place off integers: the smallest fractions
        # of an inside window, so the smallest weights and weight products.
        steps = [0.0, 1.0, -1.0, 2.0, -3.0, 2.0**20]
        y = np.round(rng.uniform(-1, ny + 1, shape_out))
        x = np.round(rng.uniform(-1, nx + 1, shape_out))
        y = y + rng.choice(steps, shape_out) * np.spacing(y)
        x = x + rng.choice(steps, shape_out) * np.spacing(x)
    elif kind == "specials":
        y = rng.uniform(-3, ny + 3, shape_out)
        x = rng.uniform(-3, nx + 3, shape_out)
        for a in (x, y):
            pick = rng.random(shape_out) < 0.3
            a[pick] = rng.choice(HOSTILE, shape_out)[pick]
    else:
        raise ValueError(kind)
    x, y = np.broadcast_arrays(x, y)
    return np.ascontiguousarray(x, dtype=float), np.ascontiguousarray(y, dtype=float)


NAN_WITH_PAYLOAD = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_DEAD_BEEF))[0]
HOSTILE = [math.nan, -math.nan, NAN_WITH_PAYLOAD, math.inf, -math.inf, 1e300, -1e300, 2.0**31,
           -(2.0**31) - 3, 2147483645.5, 2147483646.0, -2147483646.5, 2.0**53 + 2, 0.49999999999999994,
           -0.49999999999999994, 5e-324, 4503599627370497.0]

KINDS = ["rotation", "small-rotation", "scaling", "distortion", "random", "halves", "outside", "near-integers",
         "specials"]


def image_for(rng, shape, special):
    image = rng.standard_normal(shape)
    if special:
        n = image.size
        image.flat[rng.integers(0, n, max(1, n // 40))] = np.inf
        image.flat[rng.integers(0, n, max(1, n // 40))] = -np.inf
        image.flat[rng.integers(0, n, max(1, n // 40))] = NAN_WITH_PAYLOAD
        image.flat[rng.integers(0, n, max(1, n // 40))] = -0.0
    return image


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("nthreads", THREADS)
def test_matches_the_reference(libs, kind, nthreads):
    rng = np.random.default_rng([KINDS.index(kind), nthreads + 10])
    for case in range(4):
        shape_in = tuple(int(v) for v in rng.integers(1, 40, 2))
        shape_out = tuple(int(v) for v in rng.integers(1, 40, 2))
        if case == 0:
            shape_in, shape_out = (23, 31), (29, 37)  # room for whole windows
        image = image_for(rng, shape_in, special=case == 3)
        x, y = make_map(kind, rng, shape_in, shape_out)
        rc, got = warp(libs, image, x, y, nthreads=nthreads)
        want_rc, want = reference(image, x, y, nthreads)
        assert rc == want_rc == 0
        assert_same_bits(got, want, f"{kind} case {case} {shape_in}->{shape_out} nthreads={nthreads}")


@pytest.mark.parametrize("nthreads", [1, 2, 5, 64, 0, -4])
def test_x_the_same_in_every_row_gives_libquintaps_bits(libs, nthreads):
    rng = np.random.default_rng(nthreads + 100)
    for kind in ("scaling", "random", "halves", "specials"):
        image = image_for(rng, (17, 26), special=kind == "specials")
        x, y = make_map(kind, rng, (17, 26), (19, 23))
        x = np.ascontiguousarray(np.broadcast_to(x[0], x.shape))
        single = resample_single(libs, image, x, y)
        rc, got = warp(libs, image, x, y, nthreads=nthreads)
        assert rc == 0
        assert_same_bits(got, single, f"{kind}: warp vs libquintap")
        assert_canonical_nans(got)


def test_range_rule_and_untouched_pixels(libs):
    """Written exactly where libquintap writes: [0, nx_in) x [0, ny_in), NaN included."""
    image = np.arange(20.0).reshape(4, 5) + 1.0
    x = np.array([[0.0, -0.0, 4.999999999999999, 5.0, -5e-324, math.nan, 2.0, 2.0]])
    y = np.array([[0.0, 3.0, 1.0, 1.0, 1.0, 1.0, 4.0, -1e-300]])
    rc, out = warp(libs, image, x, y, nthreads=1)
    assert rc == 0
    written = np.array([[True, True, True, False, False, True, False, False]])
    assert (bits(out[~written]) == bits(np.float64(SENTINEL))).all()
    assert out[0, 0] == image[0, 0] and out[0, 1] == image[3, 0]
    assert bits(out[0, 5]) == 0  # NaN position: +0.0


@pytest.mark.parametrize("axis", ["x", "y"])
def test_hostile_positions_sum_to_zero_or_stay_untouched(libs, axis):
    image = np.random.default_rng(3).standard_normal((6, 7)) + 10.0
    values = np.array(HOSTILE)
    ordinary = np.full(values.shape, 2.0)
    x, y = (values, ordinary) if axis == "x" else (ordinary, values)
    x, y = np.tile(x, (3, 1)), np.tile(y, (3, 1))
    for nthreads in (1, 3):
        rc, out = warp(libs, image, x, y, nthreads=nthreads)
        _, want = reference(image, x, y, nthreads)
        assert rc == 0
        assert_same_bits(out, want, f"{axis} hostile")
        # A NaN passes the range test and has no tap inside: +0.0.  Every
        # other hostile value fails the test: untouched.
        nan = np.isnan(values)
        assert (bits(out[:, nan]) == 0).all()
        inside = (values >= 0) & (values < (7 if axis == "x" else 6))
        assert (bits(out[:, ~nan & ~inside]) == bits(np.float64(SENTINEL))).all()


def test_every_nan_written_is_the_canonical_one(libs):
    """Inf and NaN pixels of any payload and sign give 0x7FF8000000000000 on every lane."""
    rng = np.random.default_rng(11)
    image = rng.standard_normal((30, 40))
    payloads = [0xFFF8_0000_DEAD_BEEF, 0x7FF8_0000_0000_0001, 0xFFF0_0000_0000_0001, 0x7FF4_0000_0000_0000]
    for k, p in enumerate(payloads):
        image[5 + 6 * k, 3::7] = struct.unpack("<d", struct.pack("<Q", p))[0]
    image[::9, 20] = np.inf
    image[4::9, 21] = -np.inf
    x, y = make_map("small-rotation", rng, image.shape, (33, 45))
    for nthreads in (1, 4):
        rc, out = warp(libs, image, x, y, nthreads=nthreads)
        assert rc == 0
        nan = np.isnan(out)
        assert nan.sum() > 50
        assert_canonical_nans(out)


@pytest.mark.parametrize("shape_out", [(0, 5), (3, 0), (0, 0)])
def test_empty_output_writes_nothing(libs, shape_out):
    image = np.ones((3, 3))
    buf = np.full(4, SENTINEL)
    coords = np.zeros(4)
    rc = cubic_warp(libs.quintapwarp, image, 3, 3, buf, shape_out[1], shape_out[0], coords, coords, 4)
    assert rc == 0
    assert (buf == SENTINEL).all()


def test_negative_output_sizes_write_nothing(libs):
    image = np.ones((3, 3))
    buf = np.full(4, SENTINEL)
    coords = np.zeros(4)
    for nx, ny in ((-1, 2), (2, -1), (-2147483648, -5)):
        assert cubic_warp(libs.quintapwarp, image, 3, 3, buf, nx, ny, coords, coords, 2) == 0
    assert (buf == SENTINEL).all()


def test_larger_image_through_every_branch(libs):
    """Groups wholly inside, cut by each edge, partly out of range and tails of odd widths."""
    rng = np.random.default_rng(5)
    image = rng.standard_normal((61, 83))
    for kind, shape_out in (("small-rotation", (64, 87)), ("rotation", (70, 93)), ("distortion", (59, 81))):
        x, y = make_map(kind, rng, image.shape, shape_out)
        _, want = reference(image, x, y, 1)
        for nthreads in (1, 6):
            rc, got = warp(libs, image, x, y, nthreads=nthreads)
            assert rc == 0
            assert_same_bits(got, want, f"{kind} nthreads={nthreads}")


# ---- threads and allocation ---------------------------------------------------


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS accounting is Linux's")
@pytest.mark.skipif(sanitizer_preloaded(), reason="sanitizer run times reserve huge address ranges")
@pytest.mark.parametrize("stacks_of_room", [0.25, 3.5])
def test_threads_that_cannot_start_leave_their_rows_to_the_caller(libs, stacks_of_room):
    """Under an address-space limit no (or only a few) thread stacks fit: the call
    still returns 0 with every row computed, and the process goes on."""
    proc = run_child(libs.directory, f"""
        rng = np.random.default_rng(1)
        image = rng.standard_normal((40, 50))
        r, c = np.mgrid[0:64, 0:48].astype(float)
        x = np.ascontiguousarray(c * 0.9 + 0.2 * r + 1.3)
        y = np.ascontiguousarray(r * 0.6 - 0.1 * c + 0.7)
        want = np.full((64, 48), -7.25)
        got = np.full((64, 48), -7.25)
        call = libs.quintapwarp.cubic_warp_c
        assert call(ptr(image), 50, 40, ptr(want), 48, 64, ptr(x), ptr(y), 1) == 0
        args = (ptr(image), 50, 40, ptr(got), 48, 64, ptr(x), ptr(y), 64)
        cap_address_space({stacks_of_room})
        rc = call(*args)
        uncap_address_space()
        assert rc == 0, rc
        assert_same_bits(got, want)
        print("went on")
    """)
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr)
    assert proc.stdout.strip() == "went on"
    assert proc.stderr == ""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS accounting is Linux's")
@pytest.mark.skipif(sanitizer_preloaded(), reason="sanitizer run times reserve huge address ranges")
def test_allocation_failure_returns_one_with_output_untouched(libs):
    """Ten million threads' handles need 90 MB; 64 MB is left."""
    proc = run_child(libs.directory, """
        import resource
        n = 10_000_000
        image = np.ones((2, 2))
        coords = np.zeros(n)
        out = np.full(n, -7.25)
        with open("/proc/self/statm") as f:
            pages = int(f.read().split()[0])
        limit = pages * os.sysconf("SC_PAGE_SIZE") + (64 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        rc = libs.quintapwarp.cubic_warp_c(ptr(image), 2, 2, ptr(out), 1, n, ptr(coords), ptr(coords), n)
        assert rc == 1, rc
        assert (out == -7.25).all()
        # Nothing was kept: a normal call still finds memory under the same limit.
        small = np.full(4, -7.25)
        assert libs.quintapwarp.cubic_warp_c(ptr(image), 2, 2, ptr(small), 2, 2, ptr(coords), ptr(coords), 2) == 0
        assert (small == 1.0).all(), small
        print("ok")
    """)
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr)
    assert proc.stdout.strip() == "ok"


def test_concurrent_calls_are_independent(libs):
    from concurrent.futures import ThreadPoolExecutor

    rng = np.random.default_rng(21)
    cases = []
    for k in range(8):
        image = rng.standard_normal((20, 24))
        x, y = make_map(KINDS[k % len(KINDS)], rng, image.shape, (18, 27))
        cases.append((image, x, y, k % 4 + 1))
    serial = [warp(libs, image, x, y, nthreads=n)[1] for image, x, y, n in cases]
    with ThreadPoolExecutor(max_workers=8) as pool:
        for _ in range(3):
            for want, got in zip(serial, pool.map(lambda c: warp(libs, c[0], c[1], c[2], nthreads=c[3])[1], cases)):
                assert_same_bits(got, want, "warp")

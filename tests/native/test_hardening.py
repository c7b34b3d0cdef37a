"""Inputs the kernels' contracts leave open, and sizes at the limits of the C types.

Each case here is undefined behaviour, or a crash, when the arithmetic is
written naively in C++: a NaN, infinite or huge position or magnification
converted to int, a base index plus tap offset or a row partition overflowing
32 bits, a division by a thread count of 0, an allocation failure dereferenced.
The kernels must instead give a defined result: a pixel whose taps all fall
outside the input sums to +0.0; a zoom row or column whose centre cannot be
formed is skipped; nthreads <= 0 counts as 1; a failed allocation returns 1
with the output untouched.  On x86 the naive forms often give the same values
by accident, so the sanitizer run of this file (tests/test_sanitizers.py)
matters as much as the assertions.

Cases that would crash the interpreter in a broken build, or that need a
process of their own (an address-space limit, a 16 GiB sparse mapping), run in
a child interpreter: ``run_case("name")`` executes ``case_name()`` from this
file there, and the test passes when the child exits 0.
"""

from __future__ import annotations

import math
import mmap
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import reference as ref
from helpers import SENTINEL, bits, libraries_under_test, ptr, resample_single, resample_threaded, zoom, zoom_threaded

INT_MAX = 2**31 - 1


def run_case(name: str, timeout: float = 120) -> None:
    """Run case_<name>() of this file in a child interpreter; it must exit 0."""
    code = (
        "import sys; sys.path[:0] = sys.argv[1:3]; "
        f"import test_hardening as t; t.case_{name}()"
    )
    proc = subprocess.run(
        [sys.executable, "-c", code, os.path.dirname(os.path.abspath(__file__)),
         os.path.dirname(os.path.dirname(os.path.abspath(__file__)))],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, (
        f"case_{name} exited with {proc.returncode}\n"
        f"stdout:\n{proc.stdout[-3000:]}\nstderr:\n{proc.stderr[-3000:]}"
    )


linux_only = pytest.mark.skipif(
    sys.platform != "linux", reason="uses Linux mmap flags and RLIMIT_AS semantics"
)


def sanitized() -> bool:
    """Whether this run uses instrumented libraries (see test_sanitizers.py)."""
    return bool(os.environ.get("QUINTAP_SANITIZED"))


# ---- positions ----------------------------------------------------------------

NAN_WITH_PAYLOAD = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_DEAD_BEEF))[0]

# Each value leaves no tap inside any image: not a number, infinite, beyond the
# int range, or a base index without room for the tap offsets -2..+2 in a
# 32-bit int ([-2**31 + 2, 2**31 - 3] is the room there is).
HOSTILE_POSITIONS = [
    math.nan,
    -math.nan,
    NAN_WITH_PAYLOAD,
    math.inf,
    -math.inf,
    1e300,
    -1e300,
    1.7976931348623157e308,
    2.0**31,
    -(2.0**31) - 3,
    2147483645.5,  # rounds to 2**31 - 2
    2147483646.0,
    -2147483646.5,  # rounds to -2**31 + 1
    -2147483647.0,
    2.0**53 + 2,
    -(2.0**63),
]


def _image(ny, nx, seed=1):
    rng = np.random.default_rng(seed)
    return rng.integers(-50, 50, size=(ny, nx)).astype(np.float64) / 8.0


@pytest.mark.parametrize("axis", ["x", "y"])
@pytest.mark.parametrize("value", HOSTILE_POSITIONS, ids=repr)
def test_hostile_position_sums_to_zero(libs, axis, value):
    image = _image(6, 5)
    ny_out, nx_out = 4, 3
    # Integral positions reproduce the input pixel exactly, so every ordinary
    # pixel has a known value.
    x = np.tile(np.array([0.0, 2.0, 4.0]), (ny_out, 1))
    y = np.tile(np.array([[0.0], [1.0], [3.0], [5.0]]), (1, nx_out))
    hostile = np.zeros((ny_out, nx_out), dtype=bool)
    if axis == "x":
        x[:, 1] = value  # a whole column, as the column-position contract asks
        hostile[:, 1] = True
    else:
        y[2, 0] = y[1, 2] = value
        hostile[2, 0] = hostile[1, 2] = True
    ordinary = image[y[~hostile].astype(int), x[~hostile].astype(int)]

    threaded = np.full((ny_out, nx_out), SENTINEL)
    assert resample_threaded(libs, image, x, y, threaded, 2)[0] == 0
    assert (bits(threaded[hostile]) == 0).all()  # +0.0 exactly
    assert (bits(threaded[~hostile]) == bits(ordinary)).all()

    single = np.full((ny_out, nx_out), SENTINEL)
    resample_single(libs, image, x, y, single)
    # libquintap's range test lets only NaN through; it writes +0.0 there.
    if math.isnan(value):
        assert (bits(single[hostile]) == 0).all()
    else:
        assert (single[hostile] == SENTINEL).all()
    assert (bits(single[~hostile]) == bits(ordinary)).all()


def _sparse_doubles(count: int) -> tuple[mmap.mmap, np.ndarray]:
    """A zero-filled array of `count` doubles whose pages are only mapped when
    written, so that images of 2**31 pixels cost a few pages of memory."""
    # MAP_NORESERVE (0x4000 on Linux; the mmap module names it from 3.13 on)
    # keeps the kernel from counting the whole mapping against its commit limit.
    flags = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | getattr(mmap, "MAP_NORESERVE", 0x4000)
    buf = mmap.mmap(-1, count * 8, flags=flags)
    return buf, np.frombuffer(buf, dtype=np.float64)


class _SparseImage(dict):
    """Flat pixel index -> value, 0.0 for every pixel not listed."""

    def __missing__(self, index):
        return 0.0


def case_base_index_room_on_largest_axis():
    """An input of 2**31 - 1 pixels along one axis (16 GiB, sparse).  Up to
    base 2**31 - 3 the taps read the image (the one at 2**31 - 1 lies past its
    end); bases 2**31 - 2 and above have no room for the tap offsets in a
    32-bit int and sum to +0.0 in both libraries, although the position passes
    libquintap's range test."""
    libs = libraries_under_test()
    tail = {INT_MAX - 5: -0.5, INT_MAX - 4: 1.25, INT_MAX - 3: 2.5, INT_MAX - 2: 3.75,
            INT_MAX - 1: 5.0}
    for axis in ("x", "y"):
        buf, flat = _sparse_doubles(INT_MAX)
        for index, value in tail.items():
            flat[index] = value
        image = flat.reshape((1, INT_MAX) if axis == "x" else (INT_MAX, 1))
        ny_in, nx_in = image.shape
        pixels = _SparseImage(tail)
        for pos in (2147483644.0, 2147483644.6, 2147483645.0, 2147483645.4, 2147483645.5,
                    2147483646.0, 2147483646.9):
            other = np.zeros((1, 1))
            coord = np.full((1, 1), pos)
            x, y = (coord, other) if axis == "x" else (other, coord)
            by, Py, Qy = ref.axis_weights(y[0, 0])
            bx, Px, Qx = ref.axis_weights(x[0, 0])
            want = ref.pixel_sum(pixels, nx_in, ny_in, by, Py, Qy, bx, Px, Qx)
            # The case must really read the image where the base has room.
            assert (want != 0.0) == (ref.roundval(pos) <= 2147483645.0), (axis, pos, want)
            single = np.full((1, 1), SENTINEL)
            resample_single(libs, image, x, y, single)
            threaded = np.full((1, 1), SENTINEL)
            assert resample_threaded(libs, image, x, y, threaded, 1)[0] == 0
            for name, out in (("single", single), ("threaded", threaded)):
                assert bits(out[0, 0]) == bits(want), (axis, name, pos, out[0, 0], want)
        del image, flat
        buf.close()


@linux_only
def test_base_index_room_on_largest_axis():
    run_case("base_index_room_on_largest_axis")


# ---- zoom magnification ----------------------------------------------------------


def _zoom_input(n_in=13):
    image = np.zeros((n_in, n_in))
    image[n_in // 2, n_in // 2] = 1.5  # every other tap adds +-0.0
    return image


@pytest.mark.parametrize("n_out", [7, 8])
@pytest.mark.parametrize(
    "mag, written",
    [
        (0.0, "none"),  # (i - half_out) / 0 is +-inf, and NaN at the centre
        (-0.0, "none"),
        (math.nan, "none"),
        (1e-300, "centre"),  # only the centre offset, 0, is not huge
        (-1e-300, "centre"),
        (5e-324, "centre"),
        (math.inf, "all"),  # every offset is +-0.0: every pixel samples the centre
        (-math.inf, "all"),
    ],
    ids=repr,
)
@pytest.mark.parametrize("nthreads", [None, 3], ids=["lancmag", "lancmagthread"])
def test_zoom_degenerate_magnification(libs, n_out, mag, written, nthreads):
    image = _zoom_input()
    rc, out = zoom(libs, image, n_out, mag) if nthreads is None else zoom_threaded(libs, image, n_out, mag, nthreads)
    assert rc == 0
    want = np.full((n_out, n_out), SENTINEL)
    if written == "all":
        want[:] = 1.5
    elif written == "centre":
        want[n_out // 2, n_out // 2] = 1.5
    assert (bits(out) == bits(want)).all()


def case_zoom_index_past_2_31():
    """n_out = 65536: the centre pixel's index, 32768 * 65536 + 32768, does not
    fit a 32-bit int.  The output (32 GiB) is a sparse mapping."""
    libs = libraries_under_test()
    n_out = 65536
    buf, flat = _sparse_doubles(n_out * n_out)
    out = flat.reshape(n_out, n_out)
    centre = n_out // 2
    out[centre, centre - 1 : centre + 2] = SENTINEL
    out[0, 0] = SENTINEL
    for nthreads in (None, 4):
        out[centre, centre] = SENTINEL
        rc = (zoom(libs, _zoom_input(), out, 1e-300) if nthreads is None
              else zoom_threaded(libs, _zoom_input(), out, 1e-300, nthreads))[0]
        assert rc == 0
        assert list(out[centre, centre - 1 : centre + 2]) == [SENTINEL, 1.5, SENTINEL], nthreads
        assert out[0, 0] == SENTINEL
    del out, flat
    buf.close()


@linux_only
def test_zoom_index_past_2_31():
    run_case("zoom_index_past_2_31")


# ---- thread counts and the row partition ----------------------------------------


def case_nonpositive_thread_counts():
    libs = libraries_under_test()
    rng = np.random.default_rng(7)
    image = rng.standard_normal((7, 6))
    ny_out, nx_out = 5, 4
    x = np.tile(rng.uniform(-3, 9, nx_out), (ny_out, 1))
    y = rng.uniform(-3, 10, (ny_out, nx_out))
    want = np.full((ny_out, nx_out), SENTINEL)
    assert resample_threaded(libs, image, x, y, want, 1)[0] == 0
    for nthreads in (0, -1, -5, -(2**31)):
        out = np.full((ny_out, nx_out), SENTINEL)
        assert resample_threaded(libs, image, x, y, out, nthreads)[0] == 0, nthreads
        assert (bits(out) == bits(want)).all(), nthreads


def test_nonpositive_thread_count_counts_as_one():
    run_case("nonpositive_thread_counts")


@pytest.mark.parametrize("nthreads", [2, 3, 7, 64])
def test_row_partition_of_the_largest_height(libs, nthreads):
    """ny_out = 2**31 - 1 with no columns: first_row + chunk - 1 passes 2**31
    for the last threads.  Nothing is written; the call must simply return."""
    empty = np.zeros(1)
    image = np.zeros((1, 1))
    rc = libs.quintapthread.cubic_conv_c(
        ptr(image), 1, 1, ptr(empty), 0, INT_MAX, ptr(empty), ptr(empty), nthreads
    )
    assert rc == 0
    assert empty[0] == 0.0


# ---- allocation failure --------------------------------------------------------


def test_threaded_allocation_failure_returns_one(libs):
    """nx_out = 2**31 - 1 asks for two weight tables of 5 * nx_out doubles,
    86 GB each; with ny_out = 0 no coordinate is read, so the call is legal.
    (5 * nx_out in 32 bits would wrap to a 17 GB request, which can succeed.)"""
    image = np.zeros((1, 1))
    out = np.full(1, SENTINEL)
    coords = np.zeros(1)
    rc = libs.quintapthread.cubic_conv_c(
        ptr(image), 1, 1, ptr(out), INT_MAX, 0, ptr(coords), ptr(coords), 4
    )
    assert rc == 1
    assert out[0] == SENTINEL


def _limit_address_space(extra_bytes: int) -> None:
    import resource

    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[0])
    limit = pages * os.sysconf("SC_PAGE_SIZE") + extra_bytes
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def case_lancmag_allocation_failure():
    """Under an address-space limit, both the pointer table (n_out = 2**31 - 1)
    and the 13-double blocks (n_out = 20 million, failing part way) fail to
    allocate: the call returns 1 and writes nothing.  With n_in = 1 no pixel
    would be written even on success, so the small output array is enough."""
    libs = libraries_under_test()
    image = np.zeros((1, 1))
    out = np.full(4, SENTINEL)
    _limit_address_space(512 << 20)
    for n_out in (INT_MAX, 20_000_000):
        rc = libs.lancmag.ovra_lancmag_c(ptr(image), 1, ptr(out), n_out, 1.0)
        assert rc == 1, n_out
        assert (out == SENTINEL).all()
        for nthreads in (1, 4, INT_MAX):
            rc = libs.lancmagthread.ovra_lancmag_c(ptr(image), 1, ptr(out), n_out, 1.0, nthreads)
            assert rc == 1, (n_out, nthreads)
            assert (out == SENTINEL).all()
    # Everything taken before the failure was given back: a normal call still
    # finds memory under the same limit.
    assert zoom(libs, _zoom_input(), 3, 1.0)[0] == 0
    assert zoom_threaded(libs, _zoom_input(), 3, 1.0, 2)[0] == 0


def case_threaded_allocation_failure_under_limit():
    """The thread records fit, the weight tables (2 x 400 MB) do not."""
    libs = libraries_under_test()
    image = np.zeros((1, 1))
    out = np.full(1, SENTINEL)
    coords = np.zeros(1)
    _limit_address_space(256 << 20)
    rc = libs.quintapthread.cubic_conv_c(
        ptr(image), 1, 1, ptr(out), 10_000_000, 0, ptr(coords), ptr(coords), 2
    )
    assert rc == 1
    assert out[0] == SENTINEL


@linux_only
@pytest.mark.skipif(sanitized(), reason="a sanitizer run time needs terabytes of address space")
@pytest.mark.parametrize("case", ["lancmag_allocation_failure", "threaded_allocation_failure_under_limit"])
def test_allocation_failure_under_address_space_limit(case):
    run_case(case)

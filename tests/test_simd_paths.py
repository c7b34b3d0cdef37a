"""Every instruction-set path gives the plain path's bits.

The libraries choose SSE2, AVX2 or AVX-512 at run time.  Here each path is
built on its own with the test-only CMake option QUINTAP_FORCE_TARGET, and
every path this processor can run is compared bit for bit with the build pinned
to the plain loops, on fixed edge cases and on seeded random ones.  Pinned
builds export quintap_simd_target(), so the tests first check that each build
really runs the path it is named after.
"""

from __future__ import annotations

import ctypes
import os
import platform
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from quintap._native import LIBRARY_FILES, load_libraries

pytestmark = pytest.mark.skipif(
    platform.machine().lower() not in ("x86_64", "amd64"), reason="the vector paths are x86-64 only"
)

ROOT = Path(__file__).resolve().parents[1]
TARGETS = ["scalar", "sse2", "avx2", "avx512"]
VECTOR_TARGETS = TARGETS[1:]
_dp = ctypes.POINTER(ctypes.c_double)


def _build(source: Path, build_dir: Path, target: str) -> subprocess.Popen:
    generator = '-G Ninja ' if shutil.which("ninja") else ""
    script = (
        f'cmake {generator}-S "{source}" -B "{build_dir}" -DCMAKE_BUILD_TYPE=Release '
        f'-DQUINTAP_FORCE_TARGET={target} && cmake --build "{build_dir}"'
    )
    return subprocess.Popen(["sh", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


@pytest.fixture(scope="session")
def pinned(tmp_path_factory):
    """target name -> Libraries of the build pinned to it (all built at once)."""
    if not (ROOT / "CMakeLists.txt").is_file():
        pytest.skip("needs the source tree")
    if shutil.which("cmake") is None:
        pytest.skip("needs cmake")
    root = tmp_path_factory.mktemp("pinned")
    procs = {t: _build(ROOT, root / t, t) for t in TARGETS}
    builds = {}
    for target, proc in procs.items():
        log, _ = proc.communicate()
        assert proc.returncode == 0, log.decode(errors="replace")
        libs = load_libraries(root / target)
        for lib in (libs.quintap, libs.quintapthread, libs.lancmag, libs.quintapwarp):
            lib.quintap_simd_target.restype = ctypes.c_int32
            lib.quintap_simd_detected.restype = ctypes.c_int32
        builds[target] = libs
    return builds


@pytest.fixture(scope="session")
def supported(pinned):
    """The paths this processor and operating system can run."""
    widest = pinned["scalar"].quintap.quintap_simd_detected()
    return TARGETS[: widest + 1]


@pytest.fixture(params=VECTOR_TARGETS)
def target(request, supported):
    if request.param not in supported:
        pytest.skip(f"this processor cannot run {request.param}")
    return request.param


def _p(a: np.ndarray):
    return a.ctypes.data_as(_dp)


def _bits(a: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(a).view(np.uint64)


def _assert_same_bits(got: np.ndarray, want: np.ndarray, what: str) -> None:
    diff = np.argwhere(_bits(got) != _bits(want))
    if diff.size:
        r, c = diff[0]
        raise AssertionError(
            f"{what}: {len(diff)} pixels differ, first at {(r, c)}: {got[r, c]!r} != {want[r, c]!r}"
        )


def quintap(libs, image, x, y, fill=-7.25):
    image = np.ascontiguousarray(image)
    out = np.full(x.shape, fill)
    (ny, nx), (nyo, nxo) = image.shape, x.shape
    libs.quintap.cubic_conv_c(_p(image), nx, ny, _p(out), nxo, nyo, _p(x), _p(y))
    return out


def quintapthread(libs, image, x, y, nthreads, fill=-7.25):
    image = np.ascontiguousarray(image)
    out = np.full(x.shape, fill)
    (ny, nx), (nyo, nxo) = image.shape, x.shape
    assert libs.quintapthread.cubic_conv_c(_p(image), nx, ny, _p(out), nxo, nyo, _p(x), _p(y), nthreads) == 0
    return out


def lancmag(libs, image, n_out, mag, fill=-7.25):
    image = np.ascontiguousarray(image)
    out = np.full((max(n_out, 0), max(n_out, 0)), fill)
    assert libs.lancmag.ovra_lancmag_c(_p(image), image.shape[0], _p(out), n_out, mag) == 0
    return out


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


def test_pinned_builds_run_the_path_they_name(pinned, supported):
    for index, name in enumerate(TARGETS):
        libs = pinned[name]
        for lib in (libs.quintap, libs.quintapthread, libs.lancmag, libs.quintapwarp):
            assert lib.quintap_simd_target() == index, (name, lib)
    # The widest path the dispatcher could pick is also what the CPU flags say.
    assert "sse2" in supported


def test_shipped_libraries_export_only_their_c_names(libs):
    for name in LIBRARY_FILES:
        lib = getattr(libs, name)
        with pytest.raises(AttributeError):
            lib.quintap_simd_target


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("shapes", SHAPES, ids=lambda s: f"{s[0][0]}x{s[0][1]}->{s[1][0]}x{s[1][1]}")
def test_cubic_paths_match_plain(pinned, target, shapes, kind):
    rng = np.random.default_rng([KINDS.index(kind), *shapes[0], *shapes[1]])
    shape_in, shape_out = shapes
    image = _image(rng, shape_in, special=kind in ("specials", "halves"))
    x, y = positions(kind, rng, shape_in, shape_out)
    plain, fast = pinned["scalar"], pinned[target]
    _assert_same_bits(quintap(fast, image, x, y), quintap(plain, image, x, y), f"libquintap {target}")
    nthreads = int(rng.integers(1, 9))
    _assert_same_bits(
        quintapthread(fast, image, x, y, nthreads),
        quintapthread(plain, image, x, y, 1),
        f"libquintapthread {target} nthreads={nthreads}",
    )


@pytest.mark.parametrize("nthreads", [1, 2, 3, 5, 16, 40])
def test_thread_counts_give_plain_bits(pinned, target, nthreads):
    rng = np.random.default_rng(nthreads)
    image = _image(rng, (61, 83))
    x, y = positions("row-offsets", rng, (61, 83), (37, 91))
    want = quintapthread(pinned["scalar"], image, x, y, 1)
    _assert_same_bits(quintapthread(pinned[target], image, x, y, nthreads), want, target)


def test_empty_and_degenerate_sizes(pinned, target):
    rng = np.random.default_rng(5)
    fast, plain = pinned[target], pinned["scalar"]
    for shape_in, shape_out in [((0, 0), (2, 3)), ((3, 0), (2, 3)), ((4, 4), (0, 5)), ((4, 4), (3, 0))]:
        image = rng.standard_normal(shape_in)
        x, y = positions("specials", rng, shape_in, shape_out)
        _assert_same_bits(quintap(fast, image, x, y), quintap(plain, image, x, y), str(shape_in))
        _assert_same_bits(
            quintapthread(fast, image, x, y, 3), quintapthread(plain, image, x, y, 3), str(shape_in)
        )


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
        _assert_same_bits(quintap(fast, image, x, y), quintap(plain, image, x, y), what)
        _assert_same_bits(
            quintapthread(fast, image, x, y, case % 6 + 1), quintapthread(plain, image, x, y, 1), what
        )


def quintapwarp(libs, image, x, y, nthreads, fill=-7.25):
    image = np.ascontiguousarray(image)
    out = np.full(x.shape, fill)
    (ny, nx), (nyo, nxo) = image.shape, x.shape
    assert libs.quintapwarp.cubic_warp_c(_p(image), nx, ny, _p(out), nxo, nyo, _p(x), _p(y), nthreads) == 0
    return out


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
    _assert_same_bits(
        quintapwarp(pinned[target], image, x, y, nthreads),
        quintapwarp(pinned["scalar"], image, x, y, 1),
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
        _assert_same_bits(
            quintapwarp(fast, image, x, y, case % 6), quintapwarp(plain, image, x, y, 1),
            f"case {case} {kind} {shape_in}->{shape_out}",
        )


ZOOMS = [
    (64, 64, 1.0), (64, 128, 2.0), (65, 129, 2.0), (1024, 512, 0.5), (121, 60, 0.5),
    (100, 371, 3.7), (101, 370, 3.7), (99, 120, -1.3), (98, 131, -1.3), (13, 13, 1.0),
    (12, 30, 2.0), (57, 300, 5.0), (300, 57, 0.2), (200, 201, 0.97), (81, 33, -0.5),
    (80, 80, float("nan")), (80, 80, 0.0), (80, 80, 1e-300), (80, 80, float("inf")),
    (45, 0, 2.0), (45, -3, 2.0), (1, 7, 1.0),
]


@pytest.mark.parametrize("n_in,n_out,mag", ZOOMS)
def test_zoom_paths_match_plain(pinned, target, n_in, n_out, mag):
    image = _image(np.random.default_rng(n_in * 1000 + max(n_out, 0)), (n_in, n_in))
    _assert_same_bits(
        lancmag(pinned[target], image, n_out, mag), lancmag(pinned["scalar"], image, n_out, mag), target
    )


def test_random_zoom_cases_match_plain(pinned, target):
    rng = np.random.default_rng(77)
    for case in range(40):
        n_in, n_out = int(rng.integers(1, 160)), int(rng.integers(1, 220))
        mag = float(rng.choice([-1.0, 1.0]) * rng.uniform(0.3, 6.0))
        image = _image(rng, (n_in, n_in), special=case % 5 == 0)
        _assert_same_bits(
            lancmag(pinned[target], image, n_out, mag),
            lancmag(pinned["scalar"], image, n_out, mag),
            f"case {case}: {n_in} -> {n_out} x{mag}",
        )


def test_dispatching_build_matches_plain(libs, pinned):
    """The installed libraries, whatever path they pick here, give the plain bits."""
    rng = np.random.default_rng(9)
    image = _image(rng, (70, 90))
    x, y = positions("row-offsets", rng, (70, 90), (66, 95))
    plain = pinned["scalar"]
    _assert_same_bits(quintap(libs, image, x, y), quintap(plain, image, x, y), "libquintap")
    _assert_same_bits(quintapthread(libs, image, x, y, 4), quintapthread(plain, image, x, y, 4), "thread")
    _assert_same_bits(lancmag(libs, image[:70, :70], 150, 2.0), lancmag(plain, image[:70, :70], 150, 2.0), "zoom")
    x, y = warp_positions("rotation", rng, (70, 90), (66, 95))
    _assert_same_bits(quintapwarp(libs, image, x, y, 4), quintapwarp(plain, image, x, y, 1), "warp")


# The kernel suites that check the libraries against the plain-Python reference.
REFERENCE_SUITES = [
    "test_rounding_weights.py",
    "test_resample.py",
    "test_threaded.py",
    "test_zoom.py",
    "test_properties.py",
    "test_fp_environment.py",
    "test_warp.py",
]


def test_reference_suites_pass_on_each_path(pinned, target):
    """Each vector path, pinned, also passes the suites written against the
    independent reference, not only agreement with the plain build."""
    here = Path(__file__).resolve().parent
    env = dict(os.environ, QUINTAP_TEST_LIBDIR=str(pinned[target].directory))
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *REFERENCE_SUITES],
        cwd=here, env=env, capture_output=True, text=True, timeout=900,
    )
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]

"""The kernels compute in the default floating-point environment, whatever the caller's.

A caller's thread may run with flush-to-zero (FTZ), denormals-are-zero (DAZ)
or another rounding mode: any library built with fast-math switches FTZ/DAZ
on for the whole process when it is loaded, new threads inherit their
creator's MXCSR, and fesetround() changes both the x87 and the SSE rounding
mode.  Every exported function must give the reference's bits whatever the
caller set, and hand the caller's environment back unchanged; loading the
libraries must change nothing in the process.

MXCSR is read and written through a five-line helper compiled here, since
neither Python nor numpy exposes it.  Without a C compiler the cases that
need it skip (or fail, with QUINTAP_REQUIRE_HARDENING=1); those set through
fesetround() still run.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import platform
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import reference as ref
from helpers import assert_same_bits, ok, resample_single, resample_threaded, warp, zoom, zoom_threaded

pytestmark = pytest.mark.skipif(
    platform.machine().lower() not in ("x86_64", "amd64"), reason="MXCSR and these <fenv.h> constants are x86-64's"
)

DEFAULT = 0x1F80  # all exceptions masked, round to nearest, no FTZ/DAZ
FLAGS = 0x3F  # sticky exception flags, which arithmetic sets as it goes
FTZ, DAZ = 0x8000, 0x0040
DOWN, UP, TOWARD_ZERO = 0x2000, 0x4000, 0x6000
FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO = 0x000, 0x400, 0x800, 0xC00
FE_TO_MXCSR = 3  # <fenv.h>'s rounding bits, shifted this far, are MXCSR's

# What the caller sets before every call: MXCSR alone (what a fast-math
# library or a thread's creator leaves), or the rounding mode through
# fesetround() (x87 and SSE at once).
CALLER_ENVIRONMENTS = {
    "mxcsr ftz": ("mxcsr", DEFAULT | FTZ),
    "mxcsr daz": ("mxcsr", DEFAULT | DAZ),
    "mxcsr ftz+daz": ("mxcsr", DEFAULT | FTZ | DAZ),
    "mxcsr down": ("mxcsr", DEFAULT | DOWN),
    "mxcsr up": ("mxcsr", DEFAULT | UP),
    "mxcsr toward-zero": ("mxcsr", DEFAULT | TOWARD_ZERO),
    "mxcsr ftz+daz+up": ("mxcsr", DEFAULT | FTZ | DAZ | UP),
    "fesetround down": ("fenv", FE_DOWNWARD),
    "fesetround up": ("fenv", FE_UPWARD),
    "fesetround toward-zero": ("fenv", FE_TOWARDZERO),
}

HELPER_SOURCE = """
#include <xmmintrin.h>
unsigned get_mxcsr(void) { return _mm_getcsr(); }
void set_mxcsr(unsigned v) { _mm_setcsr(v); }
"""

_libm = ctypes.CDLL(ctypes.util.find_library("m") or None)
_libm.fesetround.argtypes = [ctypes.c_int]
_libm.fegetround.restype = ctypes.c_int


@pytest.fixture(scope="session")
def mxcsr_helper_path(tmp_path_factory):
    """The compiled MXCSR helper, or None without a C compiler."""
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        if os.environ.get("QUINTAP_REQUIRE_HARDENING") == "1":
            pytest.fail("no C compiler for the MXCSR helper")
        return None
    d = tmp_path_factory.mktemp("mxcsr")
    (d / "mxcsr.c").write_text(HELPER_SOURCE)
    so = d / "libmxcsr.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", str(d / "mxcsr.c"), "-o", str(so)], check=True)
    return str(so)


@pytest.fixture(scope="session")
def mxcsr(mxcsr_helper_path):
    if mxcsr_helper_path is None:
        return None
    helper = ctypes.CDLL(mxcsr_helper_path)
    helper.get_mxcsr.restype = ctypes.c_uint
    helper.get_mxcsr.argtypes = []
    helper.set_mxcsr.restype = None
    helper.set_mxcsr.argtypes = [ctypes.c_uint]
    return helper


def _inputs():
    """Inputs whose results change under FTZ, DAZ or another rounding mode:
    fractional positions (every weight is a rounded product), image values
    that are subnormal or become so once weighted, and a zoom by 1.37."""
    rng = np.random.default_rng(2024)
    image = rng.standard_normal((11, 9))
    image[::2] *= 1e-308  # subnormal after weighting
    image[1::4] = rng.uniform(-1, 1, image[1::4].shape) * 2.0**-1060  # subnormal inputs
    ny_out, nx_out = 8, 7
    x = np.tile(rng.uniform(-2.0, 10.0, nx_out), (ny_out, 1))
    y = rng.uniform(-2.0, 12.0, (ny_out, nx_out))
    zoom_in = rng.standard_normal((29, 29)) * 2.0**-1020  # products fall below 2**-1022
    zoom_in[::3] *= 2.0**-30  # subnormal inputs
    rounding = np.array([0.49999999999999994, -0.49999999999999994, 2.5, -2.5, 4503599627370497.0,
                         1.3, -1.7, 2.0**-1070])
    return image, x, y, zoom_in, rounding


PREFILL = -1.0
ZOOM_OUT, ZOOM_MAG, NTHREADS = 21, 1.37, 3  # three blocks of seven rows: the workers inherit MXCSR


@pytest.fixture(scope="module")
def expected():
    """The inputs and what the reference gives on them, in the default environment."""
    image, x, y, zoom_in, rounding = inputs = _inputs()
    (ny_in, nx_in), (ny_out, nx_out) = image.shape, x.shape
    flat = (image.ravel().tolist(), nx_in, ny_in, [PREFILL] * x.size, nx_out, ny_out,
            x.ravel().tolist(), y.ravel().tolist())
    cubic = ref.cubic_conv(*flat)
    zoomed = ref.lancmag(zoom_in.ravel().tolist(), zoom_in.shape[0], [PREFILL] * ZOOM_OUT**2, ZOOM_OUT,
                         ZOOM_MAG)[1]
    want = {
        "libquintap": cubic,
        "libquintapthread": ref.cubic_conv_threaded(*flat, NTHREADS),
        "libquintapwarp": ref.cubic_warp(*flat, NTHREADS)[1],
        "liblancmag": zoomed,
        "liblancmagthread": zoomed,
        "libquintap roundval": [ref.roundval(float(v)) for v in rounding],
        "liblancmag roundval": [ref.roundval(float(v)) for v in rounding],
    }
    return inputs, want


def _call_all(libs, image, x, y, zoom_in, rounding, check):
    """Every exported function once; ``check(what)`` runs right after each call."""
    results = {}

    def record(name, out):
        check(name)
        results[name] = out

    record("libquintap", resample_single(libs, image, x, y, fill=PREFILL))
    record("libquintapthread", resample_threaded(libs, image, x, y, nthreads=NTHREADS, fill=PREFILL))
    record("libquintapwarp", warp(libs, image, x, y, nthreads=NTHREADS, fill=PREFILL))
    record("liblancmag", zoom(libs, zoom_in, ZOOM_OUT, ZOOM_MAG, fill=PREFILL))
    record("liblancmagthread", zoom_threaded(libs, zoom_in, ZOOM_OUT, ZOOM_MAG, NTHREADS, fill=PREFILL))
    for name in ("quintap", "lancmag"):
        fn = getattr(libs, name).roundval
        vals = []
        for v in rounding:
            vals.append(fn(float(v)))
            check(f"lib{name} roundval")
        results[f"lib{name} roundval"] = np.array(vals)
    for name in ("libquintapthread", "libquintapwarp", "liblancmag", "liblancmagthread"):
        results[name] = ok(results[name])
    return results


@pytest.mark.parametrize("environment", list(CALLER_ENVIRONMENTS))
def test_results_do_not_depend_on_the_callers_environment(libs, mxcsr, expected, environment):
    how, value = CALLER_ENVIRONMENTS[environment]
    if how == "mxcsr" and mxcsr is None:
        pytest.skip("no C compiler for the MXCSR helper")
    if mxcsr is not None:
        assert mxcsr.get_mxcsr() & ~FLAGS == DEFAULT
    inputs, want = expected
    changed = []

    def check(what):
        if how == "fenv" and _libm.fegetround() != value:
            changed.append((what, "fegetround", hex(_libm.fegetround())))
        sse = value if how == "mxcsr" else DEFAULT | value << FE_TO_MXCSR
        if mxcsr is not None and mxcsr.get_mxcsr() & ~FLAGS != sse:
            changed.append((what, "MXCSR", hex(mxcsr.get_mxcsr())))

    if how == "mxcsr":
        mxcsr.set_mxcsr(value)
    else:
        assert _libm.fesetround(value) == 0
    try:
        check("before the calls")
        got = _call_all(libs, *inputs, check=check)
    finally:
        if how == "mxcsr":
            mxcsr.set_mxcsr(DEFAULT)
        else:
            _libm.fesetround(FE_TONEAREST)
    assert changed == [], "the caller's environment was not handed back"
    for name in want:
        assert_same_bits(got[name], want[name], name)


LOADING_PROBE = textwrap.dedent(
    """
    import ctypes, sys

    helper = ctypes.CDLL(sys.argv[1])
    helper.get_mxcsr.restype = ctypes.c_uint

    def check(when):
        assert sys.float_info.min / 2 != 0, f"subnormals flushed {when}"
        mxcsr = helper.get_mxcsr() & ~0x3F
        assert mxcsr == 0x1F80, f"MXCSR {mxcsr:#x} {when}"

    check("before loading")
    sys.path.insert(0, sys.argv[2])
    import numpy as np
    from helpers import libraries_under_test, resample_single, resample_threaded, warp, zoom, zoom_threaded
    libs = libraries_under_test()
    check("after loading")
    img = np.linspace(-1, 1, 400).reshape(20, 20)
    x = np.tile(np.linspace(0.3, 17.1, 6), (6, 1))
    y = x.T.copy()
    resample_single(libs, img, x, y)
    check("after libquintap")
    resample_threaded(libs, img, x, y, nthreads=4)
    check("after libquintapthread")
    warp(libs, img, x, y, nthreads=4)
    check("after libquintapwarp")
    zoom(libs, img, 6, 0.7)
    check("after liblancmag")
    zoom_threaded(libs, img, 6, 0.7, 3)
    check("after liblancmagthread")
    libs.quintap.roundval(0.5)
    libs.lancmag.roundval(0.5)
    check("after roundval")
    print("clean")
    """
)


def test_loading_and_calling_leave_the_process_environment_alone(mxcsr_helper_path):
    if mxcsr_helper_path is None:
        pytest.skip("no C compiler for the MXCSR helper")
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run(
        [sys.executable, "-c", LOADING_PROBE, mxcsr_helper_path, tests],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0 and proc.stdout.strip() == "clean", proc.stderr[-3000:]

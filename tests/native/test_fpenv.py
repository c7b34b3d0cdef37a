"""The kernels compute in the default floating-point environment, whatever the caller's.

A caller's thread may run with flush-to-zero (FTZ), denormals-are-zero (DAZ)
or another rounding mode: any library built with fast-math switches FTZ/DAZ
on for the whole process when it is loaded, and new threads inherit their
creator's MXCSR.  Every exported function must give the bits it gives in the
default environment and hand the caller's control bits back unchanged; and
loading the libraries must change nothing in the process.

MXCSR is read and written through a five-line helper compiled here, since
neither Python nor numpy exposes it.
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

pytestmark = pytest.mark.skipif(
    platform.machine().lower() not in ("x86_64", "amd64"), reason="MXCSR is x86-64's"
)

_DP = ctypes.POINTER(ctypes.c_double)
DEFAULT = 0x1F80  # all exceptions masked, round to nearest, no FTZ/DAZ
FLAGS = 0x3F  # sticky exception flags, which arithmetic sets as it goes
FTZ, DAZ = 0x8000, 0x0040
DOWN, UP, TOWARD_ZERO = 0x2000, 0x4000, 0x6000

CALLER_MODES = {
    "ftz": DEFAULT | FTZ,
    "daz": DEFAULT | DAZ,
    "ftz+daz": DEFAULT | FTZ | DAZ,
    "down": DEFAULT | DOWN,
    "up": DEFAULT | UP,
    "toward-zero": DEFAULT | TOWARD_ZERO,
    "ftz+daz+up": DEFAULT | FTZ | DAZ | UP,
}

HELPER_SOURCE = """
#include <xmmintrin.h>
unsigned get_mxcsr(void) { return _mm_getcsr(); }
void set_mxcsr(unsigned v) { _mm_setcsr(v); }
"""


@pytest.fixture(scope="session")
def mxcsr_helper_path(tmp_path_factory):
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        if os.environ.get("QUINTAP_REQUIRE_HARDENING") == "1":
            pytest.fail("no C compiler for the MXCSR helper")
        pytest.skip("no C compiler for the MXCSR helper")
    d = tmp_path_factory.mktemp("mxcsr")
    (d / "mxcsr.c").write_text(HELPER_SOURCE)
    so = d / "libmxcsr.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", str(d / "mxcsr.c"), "-o", str(so)], check=True)
    return str(so)


@pytest.fixture(scope="session")
def mxcsr(mxcsr_helper_path):
    helper = ctypes.CDLL(mxcsr_helper_path)
    helper.get_mxcsr.restype = ctypes.c_uint
    helper.get_mxcsr.argtypes = []
    helper.set_mxcsr.restype = None
    helper.set_mxcsr.argtypes = [ctypes.c_uint]
    return helper


def ptr(a):
    return a.ctypes.data_as(_DP)


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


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


def _call_all(libs, image, x, y, zoom_in, rounding, check):
    """Every exported function once; `check()` runs after each call."""
    ny_in, nx_in = image.shape
    ny_out, nx_out = x.shape
    results = {}
    out = np.full((ny_out, nx_out), -1.0)
    libs.quintap.cubic_conv_c(ptr(image), nx_in, ny_in, ptr(out), nx_out, ny_out, ptr(x), ptr(y))
    check("libquintap cubic_conv_c")
    results["quintap"] = out
    out = np.full((ny_out, nx_out), -1.0)
    rc = libs.quintapthread.cubic_conv_c(
        ptr(image), nx_in, ny_in, ptr(out), nx_out, ny_out, ptr(x), ptr(y), 3
    )
    check("libquintapthread cubic_conv_c")
    assert rc == 0
    results["quintapthread"] = out
    out = np.full((ny_out, nx_out), -1.0)
    rc = libs.quintapwarp.cubic_warp_c(
        ptr(image), nx_in, ny_in, ptr(out), nx_out, ny_out, ptr(x), ptr(y), 3
    )
    check("libquintapwarp cubic_warp_c")
    assert rc == 0
    results["quintapwarp"] = out
    out = np.full((21, 21), -1.0)
    rc = libs.lancmag.ovra_lancmag_c(ptr(zoom_in), zoom_in.shape[0], ptr(out), 21, 1.37)
    check("ovra_lancmag_c")
    assert rc == 0
    results["lancmag"] = out
    # Three blocks of seven rows: the workers inherit the caller's MXCSR.
    out = np.full((21, 21), -1.0)
    rc = libs.lancmagthread.ovra_lancmag_c(ptr(zoom_in), zoom_in.shape[0], ptr(out), 21, 1.37, 3)
    check("liblancmagthread ovra_lancmag_c")
    assert rc == 0
    results["lancmagthread"] = out
    for name in ("quintap", "lancmag"):
        fn = getattr(libs, name).roundval
        vals = []
        for v in rounding:
            vals.append(fn(float(v)))
            check(f"lib{name} roundval")
        results[f"roundval {name}"] = np.array(vals)
    return results


@pytest.mark.parametrize("mode", list(CALLER_MODES), ids=list(CALLER_MODES))
def test_results_do_not_depend_on_the_callers_mxcsr(libs, mxcsr, mode):
    caller = CALLER_MODES[mode]
    inputs = _inputs()
    assert mxcsr.get_mxcsr() & ~FLAGS == DEFAULT
    want = _call_all(libs, *inputs, check=lambda what: None)

    changed = []

    def check(what):
        if mxcsr.get_mxcsr() & ~FLAGS != caller:
            changed.append((what, hex(mxcsr.get_mxcsr())))

    mxcsr.set_mxcsr(caller)
    try:
        assert mxcsr.get_mxcsr() & ~FLAGS == caller
        got = _call_all(libs, *inputs, check=check)
    finally:
        mxcsr.set_mxcsr(DEFAULT)
    assert changed == [], "the caller's MXCSR control bits were not restored"
    for name in want:
        assert (bits(got[name]) == bits(want[name])).all(), name
    assert (bits(got["lancmagthread"]) == bits(want["lancmag"])).all()


def test_results_do_not_depend_on_fesetround(libs, mxcsr):
    """fesetround() changes both the x87 and the SSE rounding mode; the
    kernels must leave both as the caller set them."""
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    fe_downward = 0x400  # <fenv.h> on x86-64
    inputs = _inputs()
    want = _call_all(libs, *inputs, check=lambda what: None)
    changed = []

    def check(what):
        if libm.fegetround() != fe_downward or mxcsr.get_mxcsr() & ~FLAGS != DEFAULT | DOWN:
            changed.append(what)

    assert libm.fesetround(fe_downward) == 0
    try:
        got = _call_all(libs, *inputs, check=check)
    finally:
        libm.fesetround(0)
    assert changed == []
    for name in want:
        assert (bits(got[name]) == bits(want[name])).all(), name


LOADING_PROBE = textwrap.dedent(
    """
    import ctypes, os, sys
    import numpy as np

    helper = ctypes.CDLL(sys.argv[1])
    helper.get_mxcsr.restype = ctypes.c_uint

    def check(when):
        assert sys.float_info.min / 2 != 0, f"subnormals flushed {when}"
        mxcsr = helper.get_mxcsr() & ~0x3F
        assert mxcsr == 0x1F80, f"MXCSR {mxcsr:#x} {when}"

    check("before loading")
    from quintap._native import load_libraries
    libs = load_libraries(os.environ.get("QUINTAP_TEST_LIBDIR") or None)
    check("after loading")
    P = ctypes.POINTER(ctypes.c_double)
    img = np.linspace(-1, 1, 400).reshape(20, 20)
    out = np.zeros((6, 6))
    x = np.tile(np.linspace(0.3, 17.1, 6), (6, 1))
    y = x.T.copy()
    args = (img.ctypes.data_as(P), 20, 20, out.ctypes.data_as(P), 6, 6,
            x.ctypes.data_as(P), y.ctypes.data_as(P))
    libs.quintap.cubic_conv_c(*args)
    check("after libquintap")
    libs.quintapthread.cubic_conv_c(*args, 4)
    check("after libquintapthread")
    libs.lancmag.ovra_lancmag_c(img.ctypes.data_as(P), 20, out.ctypes.data_as(P), 6, 0.7)
    check("after liblancmag")
    libs.lancmagthread.ovra_lancmag_c(img.ctypes.data_as(P), 20, out.ctypes.data_as(P), 6, 0.7, 3)
    check("after liblancmagthread")
    libs.quintap.roundval(0.5)
    libs.lancmag.roundval(0.5)
    check("after roundval")
    print("clean")
    """
)


def test_loading_and_calling_leave_the_process_environment_alone(mxcsr_helper_path):
    proc = subprocess.run(
        [sys.executable, "-c", LOADING_PROBE, mxcsr_helper_path],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0 and proc.stdout.strip() == "clean", proc.stderr[-3000:]

"""Every kernel computes in the default rounding mode whatever the caller's,
and gives the caller's mode back on return."""

from __future__ import annotations

import ctypes
import ctypes.util
import platform

import numpy as np
import pytest

import reference as ref
from helpers import assert_same_bits, resample_single, resample_threaded, zoom, zoom_threaded

if platform.machine().lower() not in ("x86_64", "amd64"):
    pytest.skip("rounding-mode constants below are x86's", allow_module_level=True)

FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO = 0x000, 0x400, 0x800, 0xC00

_libm = ctypes.CDLL(ctypes.util.find_library("m") or None)
_libm.fesetround.argtypes = [ctypes.c_int]
_libm.fegetround.restype = ctypes.c_int


def _in_mode(mode, call):
    """Run call() with the caller's rounding mode set to ``mode``.

    Nothing else runs between the switch and the call, and the mode seen right
    after the call is returned with the call's result.
    """
    assert _libm.fesetround(mode) == 0
    try:
        result = call()
        seen = _libm.fegetround()
    finally:
        _libm.fesetround(FE_TONEAREST)
    return result, seen


@pytest.fixture(scope="module")
def scene():
    rng = np.random.default_rng(21)
    image = rng.standard_normal((6, 7)) / 3.0
    x = np.tile(rng.uniform(0.0, 6.9, 5), (4, 1))
    y = rng.uniform(0.0, 5.9, (4, 5))
    square = rng.standard_normal((19, 19)) / 7.0
    return image, x, y, square


@pytest.mark.parametrize("mode", [FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO])
def test_kernels_ignore_caller_rounding_mode(libs, scene, mode):
    image, x, y, square = scene
    flat = image.ravel().tolist()
    want_resample = ref.cubic_conv(flat, 7, 6, 20 * [0.0], 5, 4, x.ravel().tolist(), y.ravel().tolist())
    _, want_zoom = ref.lancmag(square.ravel().tolist(), 19, 15 * 15 * [0.0], 15, 0.75)

    single, seen = _in_mode(mode, lambda: resample_single(libs, image, x, y, np.zeros((4, 5))))
    assert seen == mode
    assert_same_bits(single.ravel(), want_resample, "libquintap")

    (rc, threaded), seen = _in_mode(
        mode, lambda: resample_threaded(libs, image, x, y, np.zeros((4, 5)), 3))
    assert seen == mode and rc == 0
    assert_same_bits(threaded.ravel(), want_resample, "libquintapthread")

    (rc, zoomed), seen = _in_mode(mode, lambda: zoom(libs, square, np.zeros((15, 15)), 0.75))
    assert seen == mode and rc == 0
    assert_same_bits(zoomed.ravel(), want_zoom, "liblancmag")

    (rc, zoomed), seen = _in_mode(mode, lambda: zoom_threaded(libs, square, np.zeros((15, 15)), 0.75, 3))
    assert seen == mode and rc == 0
    assert_same_bits(zoomed.ravel(), want_zoom, "liblancmagthread")

    # 0.49999999999999994 + 0.5 is 1 only when rounding to nearest (or up).
    for lib in (libs.quintap, libs.lancmag):
        value, seen = _in_mode(mode, lambda lib=lib: lib.roundval(0.49999999999999994))
        assert seen == mode and value == 1.0

"""What the tests share: calls of the five kernels on numpy arrays, bit
views and comparisons, child processes, and the libraries under each cap.

The libraries trust every argument, so the raw wrappers pass sizes exactly as
given (a test may lie about them on purpose) and only check that the arrays are
C-contiguous float64, which the kernels need.  Every array is referenced by a
local name for the whole call, so none can be freed while the kernel runs.
"""

from __future__ import annotations

import ctypes
import os
import shutil
import subprocess
import tempfile
import sys
import textwrap
from pathlib import Path

import numpy as np

_double_p = ctypes.POINTER(ctypes.c_double)


def ptr(a: np.ndarray | None):
    """A ``double *`` to the array's data, or NULL for None."""
    if a is None:
        return None
    assert a.dtype == np.float64 and a.flags.c_contiguous, "kernels need C-contiguous float64"
    return a.ctypes.data_as(_double_p)


def cubic_conv(lib, image_in, nx_in, ny_in, image_out, nx_out, ny_out, x_coords, y_coords):
    """libquintap's cubic_conv_c; writes into image_out, returns nothing."""
    lib.cubic_conv_c(ptr(image_in), nx_in, ny_in, ptr(image_out), nx_out, ny_out,
                     ptr(x_coords), ptr(y_coords))


def cubic_conv_threaded(lib, image_in, nx_in, ny_in, image_out, nx_out, ny_out,
                        x_coords, y_coords, nthreads):
    """libquintapthread's cubic_conv_c; writes into image_out, returns its result."""
    return lib.cubic_conv_c(ptr(image_in), nx_in, ny_in, ptr(image_out), nx_out, ny_out,
                            ptr(x_coords), ptr(y_coords), nthreads)


def lancmag(lib, image_in, n_in, image_out, n_out, mag):
    """liblancmag's ovra_lancmag_c; writes into image_out, returns its result."""
    return lib.ovra_lancmag_c(ptr(image_in), n_in, ptr(image_out), n_out, mag)


def lancmag_threaded(lib, image_in, n_in, image_out, n_out, mag, nthreads):
    """liblancmagthread's ovra_lancmag_c; writes into image_out, returns its result."""
    return lib.ovra_lancmag_c(ptr(image_in), n_in, ptr(image_out), n_out, mag, nthreads)


def cubic_warp(lib, image_in, nx_in, ny_in, image_out, nx_out, ny_out, x_coords, y_coords, nthreads):
    """libquintapwarp's cubic_warp_c; writes into image_out, returns its result."""
    return lib.cubic_warp_c(ptr(image_in), nx_in, ny_in, ptr(image_out), nx_out, ny_out,
                            ptr(x_coords), ptr(y_coords), nthreads)


def libraries_under_test():
    """The libraries under test: those of QUINTAP_TEST_LIBDIR (another build
    of the same sources, a sanitizer build say), else the installed package's."""
    from quintap._native import load_libraries

    return load_libraries(os.environ.get("QUINTAP_TEST_LIBDIR") or None)


# --------------------------------------------------------------------------
# Whole-image conveniences: sizes taken from the arrays' shapes.  The inputs
# may be any float64 arrays (they are made contiguous); the output is the
# caller's array, written in place, or a new one filled with ``fill`` (for
# the cubic kernels of the positions' shape, for the zoom of side n_out).

SENTINEL = -7.25  # what a caller left in image_out: no kernel writes it by chance


def _inputs(*arrays):
    return [np.ascontiguousarray(a, dtype=np.float64) for a in arrays]


def _output(image_out, shape, fill):
    return np.full(shape, fill) if image_out is None else image_out


def resample_single(libs, image_in, x, y, image_out=None, *, fill=SENTINEL):
    """libquintap on 2-D arrays; returns image_out."""
    image_in, x, y = _inputs(image_in, x, y)
    image_out = _output(image_out, x.shape, fill)
    (ny_in, nx_in), (ny_out, nx_out) = image_in.shape, image_out.shape
    cubic_conv(libs.quintap, image_in, nx_in, ny_in, image_out, nx_out, ny_out, x, y)
    return image_out


def resample_threaded(libs, image_in, x, y, image_out=None, nthreads=1, *, fill=SENTINEL):
    """libquintapthread on 2-D arrays; returns (result, image_out)."""
    image_in, x, y = _inputs(image_in, x, y)
    image_out = _output(image_out, x.shape, fill)
    (ny_in, nx_in), (ny_out, nx_out) = image_in.shape, image_out.shape
    rc = cubic_conv_threaded(libs.quintapthread, image_in, nx_in, ny_in, image_out,
                             nx_out, ny_out, x, y, nthreads)
    return rc, image_out


def warp(libs, image_in, x, y, image_out=None, nthreads=1, *, fill=SENTINEL):
    """libquintapwarp on 2-D arrays; returns (result, image_out)."""
    image_in, x, y = _inputs(image_in, x, y)
    image_out = _output(image_out, x.shape, fill)
    (ny_in, nx_in), (ny_out, nx_out) = image_in.shape, image_out.shape
    rc = cubic_warp(libs.quintapwarp, image_in, nx_in, ny_in, image_out, nx_out, ny_out, x, y, nthreads)
    return rc, image_out


def _zoom_output(image_out, fill):
    """The caller's square array, or for a side n_out a new one (none for n_out <= 0)."""
    if isinstance(image_out, np.ndarray):
        return image_out.shape[0], image_out
    side = max(int(image_out), 0)
    return int(image_out), np.full((side, side), fill)


def zoom(libs, image_in, image_out, mag, *, fill=SENTINEL):
    """liblancmag on a square 2-D array; image_out is an array or the side n_out
    of a new one.  Returns (result, image_out)."""
    (image_in,) = _inputs(image_in)
    n_out, image_out = _zoom_output(image_out, fill)
    rc = lancmag(libs.lancmag, image_in, image_in.shape[0], image_out, n_out, mag)
    return rc, image_out


def zoom_threaded(libs, image_in, image_out, mag, nthreads, *, fill=SENTINEL):
    """liblancmagthread, as zoom(); returns (result, image_out)."""
    (image_in,) = _inputs(image_in)
    n_out, image_out = _zoom_output(image_out, fill)
    rc = lancmag_threaded(libs.lancmagthread, image_in, image_in.shape[0], image_out, n_out, mag, nthreads)
    return rc, image_out


def ok(call_result):
    """image_out of a wrapper's (result, image_out), once the call returned 0."""
    rc, image_out = call_result
    assert rc == 0, f"the kernel returned {rc}"
    return image_out


# --------------------------------------------------------------------------
# Comparison

CANONICAL_NAN = 0x7FF8000000000000  # the one NaN every kernel writes


def bits(a) -> np.ndarray:
    """The uint64 view of a float64 array (or of a number)."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def assert_same_bits(actual, expected, what="result"):
    """Bit-for-bit equality of two float64 arrays, NaNs included: the
    libraries write one NaN, and the reference models it (see reference.py)."""
    actual = np.ascontiguousarray(actual, dtype=np.float64)
    expected = np.ascontiguousarray(expected, dtype=np.float64).reshape(actual.shape)
    differ = bits(actual) != bits(expected)
    if differ.any():
        where = np.argwhere(differ)
        lines = [f"{what}: {len(where)} of {actual.size} values differ"]
        for idx in where[:10]:
            idx = tuple(int(k) for k in idx)
            a, e = float(actual[idx]), float(expected[idx])
            lines.append(f"  at {idx}: got {a!r} ({int(bits(a)[0]):#018x}), "
                         f"expected {e!r} ({int(bits(e)[0]):#018x})")
        raise AssertionError("\n".join(lines))


def assert_canonical_nans(a, what="result"):
    """Every NaN in ``a`` is 0x7FF8000000000000."""
    a = np.ascontiguousarray(a, dtype=np.float64)
    wrong = bits(a)[np.isnan(a)]
    wrong = wrong[wrong != CANONICAL_NAN]
    assert not wrong.size, (f"{what}: {wrong.size} NaNs are not {CANONICAL_NAN:#x}, "
                            f"e.g. {sorted({hex(int(b)) for b in wrong})[:4]}")


def sanitizer_preloaded() -> bool:
    """True when a sanitizer run time is preloaded (a sanitizer build under test)."""
    return any(s in os.environ.get("LD_PRELOAD", "") for s in ("asan", "tsan", "msan", "ubsan"))


# --------------------------------------------------------------------------
# Child processes, for calls that may end the process or crash it.


def cap_address_space(stacks_of_room: float) -> None:
    """Cap this process's address space (Linux: RLIMIT_AS) at what it uses
    now plus ``stacks_of_room`` default thread stacks (with their guard
    pages), so that only that many more threads can start.  Make everything
    the call under test needs first; uncap_address_space() lifts the cap."""
    import resource

    libc = ctypes.CDLL(None)
    attr = ctypes.create_string_buffer(256)  # room for a pthread_attr_t
    assert libc.pthread_getattr_default_np(attr) == 0
    stack, guard = ctypes.c_size_t(), ctypes.c_size_t()
    libc.pthread_attr_getstacksize(attr, ctypes.byref(stack))
    libc.pthread_attr_getguardsize(attr, ctypes.byref(guard))
    room = int(stacks_of_room * (stack.value + guard.value))
    with open("/proc/self/status") as f:
        status = [line for line in f if line.startswith("VmSize:")]
    in_use = int(status[0].split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (in_use + room, resource.RLIM_INFINITY))


def uncap_address_space() -> None:
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def run_child(directory: str, body: str, timeout: float = 120) -> subprocess.CompletedProcess:
    """Run ``body`` in a fresh interpreter with ``libs`` loaded from ``directory``.

    The child has ``np``, ``ctypes``, ``ptr`` and the wrappers of this module in
    scope, and ``libs`` loaded through the package loader from the same
    directory as the test fixture.
    """
    prologue = textwrap.dedent(
        f"""\
        import ctypes, os, sys
        import numpy as np
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        from helpers import *
        from quintap._native import load_libraries
        libs = load_libraries({directory!r})
        """
    )
    return subprocess.run(
        [sys.executable, "-c", prologue + textwrap.dedent(body)],
        capture_output=True, text=True, timeout=timeout,
    )


def guarded_image(nx: int, ny: int, guard: str, seed: int) -> np.ndarray:
    """A standard-normal ny x nx image that ends (guard="after") or starts
    (guard="before") where an unreadable page does, so that a kernel reading
    past that edge faults.  Linux only (mprotect through libc)."""
    import ctypes
    import mmap

    page = mmap.PAGESIZE
    size = nx * ny * 8
    if guard == "after":
        assert size % page == 0
    buf = mmap.mmap(-1, size + page)
    base = ctypes.addressof(ctypes.c_char.from_buffer(buf))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    assert libc.mprotect(base + size if guard == "after" else base, page, 0) == 0
    offset = 0 if guard == "after" else page
    image = np.frombuffer(buf, dtype=np.float64, count=nx * ny, offset=offset).reshape(ny, nx)
    image[:] = np.random.default_rng(seed).standard_normal((ny, nx))
    return image


class Background:
    """A child process started at once, beside others; its output goes to
    files in ``out_dir`` and comes back with result(), which waits for it."""

    def __init__(self, cmd, out_dir, **kwargs):
        out_dir = Path(out_dir)
        out_dir.mkdir(parents=True, exist_ok=True)
        self._out, self._err = open(out_dir / "stdout", "w+"), open(out_dir / "stderr", "w+")
        self._proc = subprocess.Popen(cmd, stdout=self._out, stderr=self._err, text=True, **kwargs)
        self._result: subprocess.CompletedProcess | None = None

    def result(self, timeout: float) -> subprocess.CompletedProcess:
        """The finished process; one still running after ``timeout`` seconds is killed."""
        if self._result is None:
            try:
                self._proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
            outputs = []
            for f in (self._out, self._err):
                f.seek(0)
                outputs.append(f.read())
                f.close()
            self._result = subprocess.CompletedProcess(self._proc.args, self._proc.returncode, *outputs)
        return self._result

    def stop(self) -> None:
        if self._proc.poll() is None:
            self._proc.kill()
            self._proc.wait()


# --------------------------------------------------------------------------
# Every path of one build


# The paths QUINTAP_MAX_TARGET names, narrowest first.
TARGETS = ["scalar", "sse2", "avx2"]


def load_capped(source_dir, dest_dir, target: str | None):
    """The libraries of ``source_dir``, copied into ``dest_dir`` and loaded
    with QUINTAP_MAX_TARGET=``target`` (None: with the variable unset, so
    each takes the widest path this processor has).

    Each library reads the cap once, when its kernels first choose a path, and
    a copy under another file name is a library of its own to the loader: so
    one process holds the same build once per path.
    """
    from quintap._native import LIBRARY_FILES

    os.makedirs(dest_dir, exist_ok=True)
    for filename in LIBRARY_FILES.values():
        shutil.copy2(os.path.join(source_dir, filename), os.path.join(dest_dir, filename))
    return load_with_cap(os.fspath(dest_dir), target)


def load_with_cap(directory, target: str | None):
    """The libraries of ``directory`` loaded with QUINTAP_MAX_TARGET=``target``
    (None: unset).  Each library is asked for its path before the variable is
    put back, so the cap holds for the process's life; a directory already
    loaded in this process keeps the path it first took."""
    from quintap._native import LIBRARY_FILES, load_libraries

    saved = os.environ.pop("QUINTAP_MAX_TARGET", None)
    if target is not None:
        os.environ["QUINTAP_MAX_TARGET"] = target
    try:
        libs = load_libraries(os.fspath(directory))
        for name in LIBRARY_FILES:
            getattr(libs, name).quintap_simd_target()
    finally:
        os.environ.pop("QUINTAP_MAX_TARGET", None)
        if saved is not None:
            os.environ["QUINTAP_MAX_TARGET"] = saved
    return libs


def cache_dir(kind: str):
    """A folder kept between runs for built test drivers and the like
    (``quintap-KIND-UID`` in the temporary folder)."""
    from pathlib import Path

    d = Path(tempfile.gettempdir()) / f"quintap-{kind}-{os.getuid()}"
    d.mkdir(parents=True, exist_ok=True)
    return d


# In CI (.ci/run sets it) a missing tool fails the checks that need it
# instead of skipping them.
REQUIRED = os.environ.get("QUINTAP_REQUIRE_HARDENING") == "1"


def unavailable(reason: str) -> None:
    """Skip the calling test for ``reason``, or fail it where tools are required."""
    import pytest

    if REQUIRED:
        pytest.fail(reason)
    pytest.skip(reason)


def tool(name: str) -> str:
    """The path of LLVM's binary tool ``name`` (llvm-nm, llvm-objdump ...)."""
    path = shutil.which(name)
    if path is None:
        unavailable(f"{name} not installed (Debian package llvm)")
    assert path is not None
    return path

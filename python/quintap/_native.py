"""Loads the kernel libraries with ctypes and declares their C signatures.

Every library is found by its file name in this package's own directory and its
exported functions get their ``argtypes`` and ``restype`` once, here, at import.
The kernels trust every argument: callers go through :mod:`quintap`'s public
functions, which validate first.
"""

from __future__ import annotations

import ctypes
import os
import sys
from dataclasses import dataclass
from importlib import resources

__all__ = ["Libraries", "load_libraries", "library_dir", "LIBRARY_FILES", "TARGET_NAMES"]

_double_p = ctypes.POINTER(ctypes.c_double)
_int = ctypes.c_int32
_double = ctypes.c_double

LIBRARY_FILES = {
    "quintap": "libquintap.so",
    "quintapthread": "libquintapthread.so",
    "lancmag": "liblancmag.so",
    "lancmagthread": "liblancmagthread.so",
    "quintapwarp": "libquintapwarp.so",
}

# What each library's quintap_simd_target() returns, by value: the path its
# kernels take in this process (QUINTAP_MAX_TARGET caps it).
TARGET_NAMES = ("scalar", "sse2", "avx2", "neon")


@dataclass(frozen=True)
class Libraries:
    """The loaded libraries and the directory they came from."""

    quintap: ctypes.CDLL
    quintapthread: ctypes.CDLL
    lancmag: ctypes.CDLL
    lancmagthread: ctypes.CDLL
    directory: str
    quintapwarp: ctypes.CDLL


def library_dir() -> str:
    """Directory holding the installed libraries (this package's own)."""
    root = resources.files("quintap")
    if not isinstance(root, os.PathLike):
        # A zip or other non-file import: ctypes loads only files on disk.
        raise OSError(f"quintap: the package is not installed as files on disk ({root!r}); "
                      "install it with pip")
    directory: str = os.fspath(root)
    return directory


# Windows: the LoadLibraryEx search for the DLLs a library imports starts in
# its own folder, then the system folders (System32 and any added with
# os.add_dll_directory), never PATH or the current directory.  It is ctypes'
# default for a full path since Python 3.8, given explicitly because some
# Python distributions change that default back to the PATH search, where a
# stray DLL named like a system one could be found first.  The libraries need
# only KERNEL32 and the Universal C Runtime, both system DLLs, and keep the
# names they have elsewhere: LoadLibraryEx takes a name with any extension.
_WINDOWS_SEARCH = 0x00000100 | 0x00001000  # LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | _DEFAULT_DIRS


def _load(path: str) -> ctypes.CDLL:
    if sys.platform == "win32":
        return ctypes.CDLL(path, winmode=_WINDOWS_SEARCH)
    return ctypes.CDLL(path)


def _open(directory: str, filename: str) -> ctypes.CDLL:
    path = os.path.join(directory, filename)
    if not os.path.isfile(path):
        raise OSError(
            f"quintap: kernel library {filename!r} not found in {directory!r}; "
            "install the package with 'pip install .' so that the libraries are built"
        )
    try:
        return _load(os.path.abspath(path))
    except OSError as exc:
        raise OSError(f"quintap: cannot load {path!r}: {exc}") from exc


def _declare(
    quintap: ctypes.CDLL, quintapthread: ctypes.CDLL, lancmag: ctypes.CDLL, lancmagthread: ctypes.CDLL
) -> None:
    # void cubic_conv_c(const double *image_in, int nx_in, int ny_in,
    #                   double *image_out, int nx_out, int ny_out,
    #                   const double *x_coords, const double *y_coords)
    resample_args = (_double_p, _int, _int, _double_p, _int, _int, _double_p, _double_p)
    quintap.cubic_conv_c.argtypes = resample_args
    quintap.cubic_conv_c.restype = None
    # int cubic_conv_c(..., int nthreads)
    quintapthread.cubic_conv_c.argtypes = (*resample_args, _int)
    quintapthread.cubic_conv_c.restype = _int
    # int ovra_lancmag_c(const double *image_in, int n_in, double *image_out,
    #                    int n_out, double mag)
    lancmag.ovra_lancmag_c.argtypes = [_double_p, _int, _double_p, _int, _double]
    lancmag.ovra_lancmag_c.restype = _int
    # int ovra_lancmag_c(..., int nthreads)
    lancmagthread.ovra_lancmag_c.argtypes = [_double_p, _int, _double_p, _int, _double, _int]
    lancmagthread.ovra_lancmag_c.restype = _int
    # double roundval(double v)
    for lib in (quintap, lancmag):
        lib.roundval.argtypes = [_double]
        lib.roundval.restype = _double


def _declare_warp(quintapwarp: ctypes.CDLL) -> None:
    # int cubic_warp_c(const double *image_in, int nx_in, int ny_in,
    #                  double *image_out, int nx_out, int ny_out,
    #                  const double *x_coords, const double *y_coords, int nthreads)
    quintapwarp.cubic_warp_c.argtypes = [_double_p, _int, _int, _double_p, _int, _int, _double_p, _double_p, _int]
    quintapwarp.cubic_warp_c.restype = _int


def load_libraries(directory: str | os.PathLike[str] | None = None) -> Libraries:
    """Load the libraries from ``directory`` (default: the package's own).

    Tests use the argument to load instrumented builds of the same sources.
    """
    directory = os.fspath(directory) if directory is not None else library_dir()
    quintap, quintapthread, lancmag, lancmagthread = (
        _open(directory, LIBRARY_FILES[name]) for name in ("quintap", "quintapthread", "lancmag", "lancmagthread"))
    _declare(quintap, quintapthread, lancmag, lancmagthread)
    warp = _open(directory, LIBRARY_FILES["quintapwarp"])
    _declare_warp(warp)
    for lib in (quintap, quintapthread, lancmag, lancmagthread, warp):
        # int quintap_simd_target(void)
        lib.quintap_simd_target.argtypes = []
        lib.quintap_simd_target.restype = _int
    return Libraries(quintap, quintapthread, lancmag, lancmagthread, directory=directory, quintapwarp=warp)

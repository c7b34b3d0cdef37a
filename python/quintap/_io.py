"""Reading and writing 2-D images for the command line, by file extension.

.npy needs only numpy; FITS, TIFF and PNG need the ``image`` extra (astropy,
tifffile, Pillow).  Every failure is a :class:`CLIError` with a one-line
message that names the file.
"""

from __future__ import annotations

import importlib
import os
import tempfile
from typing import Any, List, Optional, Tuple

import numpy as np

__all__ = ["CLIError", "FORMATS", "format_of", "read_image", "write_image", "read_array", "require_format", "require_backend", "Staging", "PngScale"]

#: Extension -> format name.
FORMATS = {
    ".npy": "npy",
    ".fits": "fits",
    ".fit": "fits",
    ".fts": "fits",
    ".tif": "tiff",
    ".tiff": "tiff",
    ".png": "png",
}

# Format -> (module, the extra that installs it).
_BACKENDS = {
    "fits": ("astropy.io.fits", "image"),
    "tiff": ("tifffile", "image"),
    "png": ("PIL.Image", "image"),
}

#: PNG scaling: None (not given), "auto" (each image's own min..max), or (lo, hi).
PngScale = Optional[Any]


class CLIError(Exception):
    """A user-facing failure: printed as one line, exit status 1."""


def format_of(path: str) -> str:
    ext = os.path.splitext(path)[1].lower()
    try:
        return FORMATS[ext]
    except KeyError:
        known = ", ".join(sorted(FORMATS))
        what = f"extension {ext!r}" if ext else "no extension"
        raise CLIError(f"{path}: unknown image format ({what}); known formats: {known}") from None


def _backend(fmt: str) -> Any:
    module, extra = _BACKENDS[fmt]
    try:
        return importlib.import_module(module)
    except ImportError:
        package = module.split(".")[0].replace("PIL", "Pillow")
        raise CLIError(
            f"{fmt.upper()} files need the optional package {package}: pip install 'quintap[{extra}]'"
        ) from None


def require_backend(fmt: str) -> None:
    """Raise CLIError naming the extra to install when ``fmt``'s package is missing."""
    if fmt != "npy":
        _backend(fmt)


def require_format(path: str) -> str:
    """The format of ``path``, after checking that its backend is installed."""
    fmt = format_of(path)
    require_backend(fmt)
    return fmt


def read_image(path: str, name: str = "input") -> np.ndarray:
    """A 2-D real array from ``path``, in the file's own dtype."""
    fmt = require_format(path)
    if not os.path.exists(path):
        raise CLIError(f"{path}: no such file")
    if os.path.isdir(path):
        raise CLIError(f"{path}: is a folder, not an image file")
    try:
        if fmt == "npy":
            data = np.load(path, allow_pickle=False)
        elif fmt == "fits":
            data = _read_fits(path)
        elif fmt == "tiff":
            data = _backend("tiff").imread(path)
        else:
            with _backend("png").open(path) as im:
                if im.mode not in ("1", "L", "I", "I;16", "I;16B", "I;16L", "F"):
                    raise CLIError(
                        f"{path}: expected a single-channel (grayscale) PNG, got mode {im.mode!r}"
                    )
                data = np.asarray(im)
    except CLIError:
        raise
    except OSError as exc:
        raise CLIError(f"{path}: cannot read: {exc.strerror or exc}") from None
    except Exception as exc:  # a malformed file: every backend has its own errors
        raise CLIError(f"{path}: not a valid {fmt.upper()} file ({exc})") from None
    data = np.asarray(data)
    if data.dtype.kind not in "biuf":
        raise CLIError(f"{path}: expected real numbers, got dtype {data.dtype}")
    if data.ndim != 2:
        raise CLIError(f"{path}: {name} must be a 2-D image, got shape {data.shape}")
    return data


def read_array(path: str, name: str) -> np.ndarray:
    """Any real .npy array (coordinates, offsets)."""
    if format_of(path) != "npy":
        raise CLIError(f"{path}: {name} must be a .npy file")
    if not os.path.isfile(path):
        raise CLIError(f"{path}: no such file")
    try:
        data: np.ndarray = np.load(path, allow_pickle=False)
    except Exception as exc:
        raise CLIError(f"{path}: not a valid .npy file ({exc})") from None
    if data.dtype.kind not in "biuf":
        raise CLIError(f"{path}: {name} must hold real numbers, got dtype {data.dtype}")
    return data


def _read_fits(path: str) -> np.ndarray:
    fits = _backend("fits")
    with fits.open(path, memmap=False) as hdus:
        for hdu in hdus:
            if hdu.data is not None and getattr(hdu, "is_image", False):
                return np.array(hdu.data)
    raise CLIError(f"{path}: FITS file holds no image data")


def _png_pixels(data: np.ndarray, scale: PngScale, path: str) -> np.ndarray:
    """float64 -> uint16 by the user's explicit scaling; NaN becomes 0."""
    if scale is None:
        raise CLIError(
            f"{path}: PNG holds 16-bit integers; say how to scale the float output with "
            "--png-range LO HI or --png-range auto"
        )
    if isinstance(scale, str):
        finite = data[np.isfinite(data)]
        lo, hi = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    else:
        lo, hi = scale
    span = hi - lo if hi != lo else 1.0
    with np.errstate(invalid="ignore"):
        scaled = np.clip((data - lo) / span, 0.0, 1.0) * 65535.0
    return np.nan_to_num(np.rint(scaled), nan=0.0).astype(np.uint16)


def write_image(path: str, data: np.ndarray, fmt: str, png_scale: PngScale = None) -> None:
    """Write ``data`` to ``path`` (which the caller makes atomic) as ``fmt``."""
    if fmt == "npy":
        with open(path, "wb") as fh:
            np.save(fh, data, allow_pickle=False)
    elif fmt == "fits":
        _backend("fits").PrimaryHDU(data).writeto(path, overwrite=True)
    elif fmt == "tiff":
        _backend("tiff").imwrite(path, data)
    else:
        pixels = _png_pixels(data, png_scale, path)
        _backend("png").fromarray(pixels).save(path, format="PNG")


class Staging:
    """Outputs written to temporary files beside their final paths, renamed only at the end.

    A run that fails part-way removes every temporary file, so nothing partial
    is ever left at an output path.
    """

    def __init__(self) -> None:
        self._pending: List[Tuple[str, str]] = []
        mask = os.umask(0)
        os.umask(mask)
        self._mode = 0o666 & ~mask

    def path_for(self, final: str) -> str:
        folder = os.path.dirname(os.path.abspath(final))
        ext = os.path.splitext(final)[1]
        fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(final) + ".", suffix=".tmp" + ext, dir=folder)
        os.close(fd)
        os.chmod(tmp, self._mode)
        self._pending.append((tmp, final))
        return tmp

    def commit(self) -> None:
        for tmp, final in self._pending:
            os.replace(tmp, final)
        self._pending.clear()

    def abort(self) -> None:
        for tmp, _ in self._pending:
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
        self._pending.clear()

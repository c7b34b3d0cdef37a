"""Reading and writing 2-D images for the command line, by file extension.

.npy needs only numpy; FITS, TIFF and PNG need the ``image`` extra (astropy,
tifffile, Pillow).  Every failure is a :class:`CLIError` with a one-line
message that names the file.

An image is read as a :class:`Source`: its pixels and what the output should
keep of the file (FITS headers, TIFF resolution and description).  The
command says how its output pixels relate to the input's with a
:class:`Geometry`, and :func:`write_image` rewrites the metadata to match.
"""

from __future__ import annotations

import importlib
import os
import tempfile
import warnings
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from ._docs import install_hint

__all__ = [
    "CLIError",
    "FORMATS",
    "format_of",
    "split_ext",
    "read_image",
    "read_source",
    "write_image",
    "read_array",
    "require_format",
    "require_backend",
    "Staging",
    "PngScale",
    "Source",
    "Geometry",
]

#: Extension -> format name.  FITS may also be gzip- or bzip2-compressed
#: (``.fits.gz``) or tile-compressed (``.fits.fz``, ``.fz``): astropy reads them all.
FORMATS = {
    ".npy": "npy",
    ".fits": "fits",
    ".fit": "fits",
    ".fts": "fits",
    ".fits.gz": "fits",
    ".fit.gz": "fits",
    ".fts.gz": "fits",
    ".fits.bz2": "fits",
    ".fits.fz": "fits",
    ".fz": "fits",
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


def split_ext(path: str) -> Tuple[str, str]:
    """(stem, extension) of a file name, with compound extensions such as ``.fits.gz`` kept whole."""
    base = os.path.basename(path)
    lower = base.lower()
    for ext in sorted(FORMATS, key=len, reverse=True):
        if lower.endswith(ext) and len(base) > len(ext):
            return base[: -len(ext)], base[-len(ext) :]
    return os.path.splitext(base)


def format_of(path: str) -> str:
    ext = split_ext(path)[1].lower()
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
            f"{fmt.upper()} files need the optional package {package}: {install_hint(extra)}"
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


@dataclass
class FitsMeta:
    """What a FITS output keeps of its input: headers, and where the image came from."""

    primary: Any  # the primary header
    header: Any  # the processed HDU's header
    index: int  # the processed HDU's index (0: the primary)
    left_out: List[str] = field(default_factory=list)  # the other HDUs with data, by index (name)


@dataclass
class TiffMeta:
    resolution: Optional[Tuple[float, float]] = None  # (x, y) pixels per unit
    unit: Any = None
    description: Optional[str] = None


@dataclass
class Source:
    """An input image: its 2-D pixels and the metadata its output keeps."""

    data: np.ndarray
    fits: Optional[FitsMeta] = None
    tiff: Optional[TiffMeta] = None
    path: str = ""  # the file it was read from
    notes: List[str] = field(default_factory=list)  # what reading it found wrong and repaired, one line each


@dataclass
class Geometry:
    """How output pixels relate to input pixels, for the metadata of the output.

    ``affine`` is (matrix, offset): output pixel (row, col) samples input
    position ``matrix @ (row, col) + offset``.  Without it the map is not
    linear and the world coordinates are dropped; ``keeps_scale`` says the
    pixel size is unchanged all the same (row offsets only).  ``history``
    says what was done, for FITS HISTORY cards: what ran first, then one
    item per option that shaped the output (each becomes a card of its own).
    ``wcs_cards`` (a header of WCS cards) puts another grid's WCS in place of
    the input's; ``extensions`` are (EXTNAME, array) image HDUs added to a
    FITS output, and ``notes`` warnings for the user.
    """

    history: Tuple[str, ...]
    affine: Optional[Tuple[np.ndarray, np.ndarray]] = None
    keeps_scale: bool = False
    reason: str = ""
    #: A new grid (reproject, mosaic): the WCS cards that replace the input's, and image extensions to add.
    wcs_cards: Optional[Any] = None
    extensions: List[Tuple[str, np.ndarray]] = field(default_factory=list)
    notes: List[str] = field(default_factory=list)


def read_image(path: str, name: str = "input") -> np.ndarray:
    """A 2-D real array from ``path``, in the file's own dtype."""
    return read_source(path, name).data


def read_source(path: str, name: str = "input", hdu: Optional[str] = None) -> Source:
    """The image in ``path`` and its metadata; ``hdu`` (FITS only) is an HDU name or index."""
    fmt = require_format(path)
    if not os.path.exists(path):
        raise CLIError(f"{path}: no such file")
    if os.path.isdir(path):
        raise CLIError(f"{path}: is a folder, not an image file")
    source = Source(np.empty((0, 0)), path=path)
    try:
        if fmt == "npy":
            data = np.load(path, allow_pickle=False)
        elif fmt == "fits":
            data, source.fits, source.notes = _read_fits(path, hdu)
        elif fmt == "tiff":
            data, source.tiff = _read_tiff(path)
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
    if isinstance(data, np.ma.MaskedArray):
        raise CLIError(f"{path}: holds a masked array, which quintap does not read; save the data with NaN where masked")
    data = np.asarray(data)
    if data.dtype.kind not in "biuf":
        raise CLIError(f"{path}: expected real numbers, got dtype {data.dtype}")
    while data.ndim > 2 and data.shape[0] == 1:  # a (1, ny, nx) cube is one image
        data = data[0]
    if data.ndim != 2:
        raise CLIError(f"{path}: {name} must be a 2-D image, got shape {data.shape}")
    if data.size == 0:
        raise CLIError(f"{path}: {name} is empty (shape {data.shape})")
    source.data = data
    return source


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


def _choose_hdu(path: str, hdus: Any, hdu: Optional[str]) -> int:
    if hdu is None:
        for i, h in enumerate(hdus):
            if getattr(h, "is_image", False) and h.data is not None:
                return i
        raise CLIError(f"{path}: FITS file holds no image data")
    text = hdu.strip()
    if text.lstrip("+-").isdigit():
        index = int(text)
        if not 0 <= index < len(hdus):
            raise CLIError(f"{path}: --hdu {hdu}: the file has HDUs 0 to {len(hdus) - 1}")
    else:
        names = [str(h.name).upper() for h in hdus]
        if text.upper() not in names:
            known = ", ".join(f"{i} ({n})" for i, n in enumerate(names))
            raise CLIError(f"{path}: --hdu {hdu}: no HDU of that name; the file has {known}")
        index = names.index(text.upper())
    chosen = hdus[index]
    if not getattr(chosen, "is_image", False) or chosen.data is None:
        raise CLIError(f"{path}: --hdu {hdu}: HDU {index} holds no image data")
    return index


def _verify_message(exc: Exception) -> str:
    """astropy's multi-line report of a header's faults, on one line."""
    lines = [line.strip() for line in str(exc).splitlines()]
    kept = [line for line in lines if line and not line.startswith(("Verification reported", "HDU ", "Note:"))]
    return " ".join(kept) or type(exc).__name__


def _read_fits(path: str, hdu: Optional[str]) -> Tuple[np.ndarray, FitsMeta, List[str]]:
    """The chosen HDU's pixels, the headers its output keeps, and one line on what astropy found wrong, if anything.

    astropy's own warnings (one per fault, up to a dozen for one file) are
    caught: a file it cannot read fails with one line, and one it repairs
    gives one warning.  The headers the output keeps are verified and
    repaired here, before any computing: a fault astropy cannot repair
    (an illegal keyword) refuses the input at once, where the write would
    fail after the whole computation.
    """
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        data, meta, notes = _read_fits_hdus(path, hdu)
    found = [str(w.message).strip().splitlines()[0] for w in caught if str(w.message).strip()]
    if found:
        more = f" (and {len(found) - 1} more)" if len(found) > 1 else ""
        notes.append(f"astropy repaired the file as it read it: {found[0]}{more}")
    return data, meta, notes


def _read_fits_hdus(path: str, hdu: Optional[str]) -> Tuple[np.ndarray, FitsMeta, List[str]]:
    from ._fitsmeta import describe_hdu

    fits = _backend("fits")
    notes: List[str] = []
    with fits.open(path, memmap=False) as hdus:
        index = _choose_hdu(path, hdus, hdu)
        chosen = hdus[index]
        data = np.array(chosen.data)
        for kept in {0: hdus[0], index: chosen}.values():  # the headers the output keeps
            try:
                kept.verify("exception")
            except fits.VerifyError as fault:
                try:
                    kept.verify("silentfix")  # raises for the faults astropy cannot repair
                except fits.VerifyError as exc:
                    raise CLIError(f"{path}: its FITS header cannot be written back: {_verify_message(exc)}") from None
                notes.append(f"FITS header faults repaired in the output: {_verify_message(fault)}")
        header = chosen.header.copy()
        blank = header.get("BLANK")
        if blank is not None and data.dtype.kind in "iu":  # unscaled integers: BLANK marks missing pixels
            missing = data == blank
            data = data.astype(np.float64)
            data[missing] = np.nan
        left_out = [
            describe_hdu(i, h)
            for i, h in enumerate(hdus)
            if i != index and h.data is not None and (i != 0 or h.header.get("NAXIS", 0) > 0)
        ]
        meta = FitsMeta(primary=hdus[0].header.copy(), header=header, index=index, left_out=left_out)
    return data, meta, notes


def _read_tiff(path: str) -> Tuple[np.ndarray, TiffMeta]:
    tifffile = _backend("tiff")
    meta = TiffMeta()
    with tifffile.TiffFile(path) as tif:
        data = tif.asarray()
        page = tif.pages[0]
        tags = page.tags
        unit = tags.get("ResolutionUnit")
        xres, yres = tags.get("XResolution"), tags.get("YResolution")
        if xres is not None and yres is not None:
            rx, ry = (float(v.value[0]) / float(v.value[1]) if v.value[1] else 0.0 for v in (xres, yres))
            unit_value = unit.value if unit is not None else 2
            if rx > 0 and ry > 0 and not (rx == ry == 1.0 and int(unit_value) == 1):
                meta.resolution, meta.unit = (rx, ry), unit_value
        if page.description and not tif.is_shaped:
            meta.description = page.description
    return data, meta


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
    levels: np.ndarray = np.nan_to_num(np.rint(scaled), nan=0.0).astype(np.uint16)
    return levels


def _fits_hdus(
    path: str, data: np.ndarray, source: Optional[Source], geometry: Optional[Geometry]
) -> Tuple[Any, List[str]]:
    from . import _fitsmeta
    from . import __version__

    fits = _backend("fits")
    notes: List[str] = []
    meta = source.fits if source is not None else None
    compressed = path.lower().endswith(".fz")
    if meta is not None:
        primary = _fitsmeta.clean_header(meta.primary)
        header = primary if meta.index == 0 else _fitsmeta.clean_header(meta.header)
        if meta.index != 0:
            _fitsmeta.drop_wcs(primary)  # it described the primary's own data, not written
        if meta.left_out:
            notes.append(f"HDUs left out: {', '.join(meta.left_out)} (only the image HDU and the primary header are written)")
    else:
        primary = header = fits.Header()
    if geometry is not None:
        if geometry.wcs_cards is not None:
            _fitsmeta.replace_wcs(header, geometry.wcs_cards)
        elif geometry.affine is not None:
            notes.extend(_fitsmeta.apply_affine(header, *geometry.affine))
        elif _fitsmeta.drop_wcs(header):
            notes.append(f"world coordinates (WCS) removed: {geometry.reason} is not a linear map")
            _fitsmeta.add_history(header, [f"quintap: WCS removed, {geometry.reason} is not a linear map"])
        summary, *options = geometry.history
        items = [f"quintap {__version__}: {summary}"]
        if source is not None and source.path:
            ny, nx = source.data.shape
            where = ""
            if meta is not None and meta.index:
                extname = str(meta.header.get("EXTNAME", "")).strip()
                where = f", HDU {meta.index}" + (f" ({extname})" if extname else "")
            items += [f"input: {os.path.basename(source.path)}{where}", f"input size: {ny} x {nx} pixels"]
        _fitsmeta.add_history(header, items + options)
    extra = [fits.ImageHDU(ext, name=name) for name, ext in geometry.extensions] if geometry is not None else []
    if compressed:
        # Tile compression without quantization: the pixels stay exact.
        image = fits.CompImageHDU(data, header=header, compression_type="GZIP_2", quantize_level=0.0)
        head = fits.PrimaryHDU(header=primary if header is not primary else None)
        return fits.HDUList([head, image] + extra), notes
    if header is primary:
        return fits.HDUList([fits.PrimaryHDU(data, header=header)] + extra), notes
    return fits.HDUList([fits.PrimaryHDU(header=primary), fits.ImageHDU(data, header=header)] + extra), notes


def _tiff_meta(source: Optional[Source], geometry: Optional[Geometry]) -> Dict[str, Any]:
    meta = source.tiff if source is not None else None
    kw: Dict[str, Any] = {}
    if meta is None:
        return kw
    if meta.description is not None:
        kw["description"] = meta.description
        kw["metadata"] = None
    if meta.resolution is not None and geometry is not None:
        rx, ry = meta.resolution
        if geometry.affine is not None:
            m = np.asarray(geometry.affine[0], dtype=np.float64)
            if m[0, 1] == 0.0 and m[1, 0] == 0.0:  # axis-aligned: pixels per unit scale by 1 / step
                kw["resolution"] = (rx / abs(m[1, 1]), ry / abs(m[0, 0]))
                kw["resolutionunit"] = meta.unit
        elif geometry.keeps_scale:
            kw["resolution"] = (rx, ry)
            kw["resolutionunit"] = meta.unit
    return kw


def write_image(
    path: str,
    data: np.ndarray,
    fmt: str,
    png_scale: PngScale = None,
    source: Optional[Source] = None,
    geometry: Optional[Geometry] = None,
    dtype: Any = np.float64,
    name: Optional[str] = None,
) -> List[str]:
    """Write ``data`` to ``path`` (which the caller makes atomic) as ``fmt``; returns warnings.

    ``name`` is the path to name in messages (the final one, when ``path`` is
    a temporary file).  ``source`` and ``geometry`` carry the input's
    metadata over (FITS headers and WCS, TIFF resolution and description);
    ``dtype`` (float64 or float32) is that of the pixels written, PNG aside.
    """
    shown = name or path
    notes: List[str] = []
    if fmt != "png":
        data = np.asarray(data, dtype=dtype)
    if fmt == "npy":
        with open(path, "wb") as fh:
            np.save(fh, data, allow_pickle=False)
    elif fmt == "fits":
        hdus, notes = _fits_hdus(path, data, source, geometry)
        # The faults reading found repairable (and said so) are repaired here; others were refused then.
        hdus.writeto(path, overwrite=True, output_verify="silentfix")
    elif fmt == "tiff":
        _backend("tiff").imwrite(path, data, **_tiff_meta(source, geometry))
    else:
        pixels = _png_pixels(data, png_scale, shown)
        _backend("png").fromarray(pixels).save(path, format="PNG")
    return (list(geometry.notes) if geometry is not None else []) + notes


#: The longest file name, in bytes, of the common file systems (ext4, XFS, APFS, NTFS in UTF-16 units).
_NAME_MAX = 255


def _hidden_prefix(final: str, suffix: str) -> str:
    """The prefix of a hidden temporary file beside ``final``: ``.NAME.``, NAME cut short enough that
    the prefix, mkstemp's 8 random characters and ``suffix`` make a name the file system accepts
    whenever ``final``'s own is."""
    name = os.path.basename(final)
    room = _NAME_MAX - len(os.fsencode(suffix)) - 8 - 2
    while name and len(os.fsencode(name)) > room:
        name = name[:-1]
    return "." + name + "."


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
        ext = split_ext(final)[1]
        suffix = ".tmp" + ext
        try:
            fd, tmp = tempfile.mkstemp(prefix=_hidden_prefix(final, suffix), suffix=suffix, dir=folder)
        except OSError as exc:
            raise CLIError(f"{final}: cannot write in {folder}: {exc.strerror or exc}") from None
        os.close(fd)
        os.chmod(tmp, self._mode)
        self._pending.append((tmp, final))
        return tmp

    def commit(self) -> None:
        """Put every output in place, or none: a failure puts back what the earlier renames replaced.

        Every final path is checked first (a folder there cannot be
        replaced); a file already there is moved aside and moved back if a
        later rename fails, and removed only once all are in place.
        """
        for _, final in self._pending:
            if os.path.isdir(final):
                raise CLIError(f"{final}: is a folder; cannot put the finished output in place")
        done: List[Tuple[str, str, Optional[str]]] = []  # (tmp, final, where the file it replaced went)
        try:
            for tmp, final in self._pending:
                aside = self._aside(final) if os.path.lexists(final) else None
                moved = False
                try:
                    if aside is not None:
                        os.replace(final, aside)
                        moved = True
                    os.replace(tmp, final)
                except OSError:
                    if moved:
                        os.replace(aside, final)  # type: ignore[arg-type]
                    elif aside is not None:
                        os.unlink(aside)
                    raise
                done.append((tmp, final, aside))
        except OSError as exc:
            failed = final
            for tmp, final, aside in reversed(done):
                os.replace(final, tmp)  # abort() removes it
                if aside is not None:
                    os.replace(aside, final)
            raise CLIError(f"{failed}: cannot put the finished output in place: {exc.strerror or exc}") from None
        for _, _, aside in done:
            if aside is not None:
                os.unlink(aside)
        self._pending.clear()

    @staticmethod
    def _aside(final: str) -> str:
        """A new hidden name beside ``final`` for the file that is there."""
        fd, path = tempfile.mkstemp(prefix=_hidden_prefix(final, ".old"), suffix=".old",
                                    dir=os.path.dirname(os.path.abspath(final)))
        os.close(fd)
        return path

    def abort(self) -> None:
        for tmp, _ in self._pending:
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
        self._pending.clear()

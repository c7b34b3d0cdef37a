"""The ``quintap reproject`` command: FITS images onto another image's WCS grid.

Each input is reprojected onto the --target grid (a FITS header in a text
file, or a FITS file's HDU) with :func:`quintap.reproject`.  The output
header is the target's WCS plus the input's other cards and a HISTORY line;
pixels whose position lies outside the input are NaN, and --footprint adds a
FOOTPRINT image extension (1 where the input was sampled, 0 elsewhere).  The
batch, the progress bar, the signals and --scheduler work as for the other
commands.  :func:`load_target` and :func:`input_wcs` serve ``quintap mosaic`` too.
"""

from __future__ import annotations

import argparse
import os
from typing import Any, Tuple

import numpy as np

from . import _batch
from ._io import CLIError, Geometry, Source, format_of

_HELP = "reproject FITS images onto another WCS grid (cubic convolution, astropy maps)"
_DESCRIPTION = ("Reproject celestial FITS images onto the grid of --target: each output pixel samples the input, "
                "with the a = -0.5 cubic-convolution kernel, at the position astropy gives it (output pixel -> sky "
                "with the target's WCS, frames converted, sky -> input pixel with the input's WCS, SIP included).  "
                "The output header is the target's WCS plus the input's other cards; pixels outside the input are NaN.")


def target_options(p: argparse.ArgumentParser, required: bool = True) -> None:
    """--target and --target-hdu."""
    p.add_argument("--target", required=required, metavar="HEADER.hdr|REF.fits",
                   help="the output grid: a FITS header as text (with NAXIS1 and NAXIS2), or a FITS file")
    p.add_argument("--target-hdu", metavar="NAME|INDEX",
                   help="the HDU of a FITS --target (default: the first whose header has a celestial WCS and a shape)")


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = _batch.batch_parser(sub, "reproject", _HELP, _DESCRIPTION)
    target_options(p)
    p.add_argument("--footprint", action="store_true",
                   help="FITS outputs: add a FOOTPRINT image extension, 1 where the input was sampled, 0 elsewhere")
    _batch.workers_option(p, "threads of the maps and the warp (default all cores, or 1 per task with --scheduler)")
    _batch.output_options(p)
    return p


def _header_shape(header: Any) -> Tuple[int, int]:
    n1, n2 = header.get("NAXIS1"), header.get("NAXIS2")
    if not isinstance(n1, int) or not isinstance(n2, int) or n1 < 1 or n2 < 1:
        raise ValueError("has no image shape (NAXIS1 and NAXIS2 of at least 1)")
    return n2, n1


def _celestial_wcs(header: Any) -> Any:
    from ._reproject import _celestial, _wcs_from_header

    w = _wcs_from_header(header, "the header")
    try:
        return _celestial(w, "the header")
    except ValueError as exc:
        raise ValueError(str(exc).replace("the header has", "has")) from None


def load_target(path: str, hdu: Any = None) -> Tuple[Any, Tuple[int, int], Any]:
    """(celestial WCS, (ny, nx), its WCS cards) of a --target; CLIError naming the file otherwise.

    The WCS cards are what tasks in other processes take: a header travels
    exactly, a WCS object does not (astropy pickles it with rounded values).
    """
    from astropy.io import fits

    from ._fitsmeta import wcs_cards

    if not os.path.isfile(path):
        raise CLIError(f"{path}: no such file" if not os.path.exists(path) else f"{path}: not a file")
    try:
        fmt = format_of(path)
    except CLIError:  # .hdr, .txt: a header in text
        fmt = "text"
    try:
        if fmt != "fits":
            if hdu is not None:
                raise CLIError(f"{path}: --target-hdu goes with a FITS --target")
            try:
                header = fits.Header.fromtextfile(path)
            except Exception as exc:
                raise CLIError(f"{path}: --target is not a FITS header in text ({exc})") from None
        else:
            header = _target_hdu(path, hdu)
        w = _celestial_wcs(header)
        shape = _header_shape(header)
    except ValueError as exc:
        raise CLIError(f"{path}: --target {exc}") from None
    return w, shape, wcs_cards(header)


def _target_hdu(path: str, hdu: Any) -> Any:
    from astropy.io import fits

    try:
        with fits.open(path, memmap=True) as hdus:
            if hdu is not None:
                text = str(hdu).strip()
                key: Any = int(text) if text.lstrip("+-").isdigit() else text
                try:
                    return hdus[key].header.copy()
                except (KeyError, IndexError):
                    raise CLIError(f"{path}: --target-hdu {hdu}: no such HDU (the file has {len(hdus)})") from None
            for h in hdus:
                try:
                    _celestial_wcs(h.header)
                    _header_shape(h.header)
                except ValueError:
                    continue
                return h.header.copy()
            raise CLIError(f"{path}: --target has no HDU with a celestial WCS and an image shape")
    except OSError as exc:
        raise CLIError(f"{path}: cannot read --target: {exc.strerror or exc}") from None


def input_wcs(source: Source, src: str) -> Any:
    """The celestial WCS of an input read by the command line; ValueError without one."""
    if source.fits is None:
        raise ValueError("has no WCS: reprojection needs FITS inputs")
    return _celestial_wcs(source.fits.header)


def check_fits_inputs(inputs: Any) -> None:
    for src in inputs:
        if format_of(src) != "fits":
            raise CLIError(f"{src}: not a FITS file; reprojection needs each input's WCS")


def run(args: argparse.Namespace) -> int:
    from ._reproject import reproject

    check_fits_inputs(args.inputs)
    workers = _batch.task_workers(args)
    if args.footprint:
        single = len(args.inputs) == 1 and not args.output.endswith(("/", os.sep)) and not os.path.isdir(args.output)
        fmt = args.format or (format_of(args.output) if single else "fits")
        if fmt != "fits":
            raise CLIError("--footprint adds a FITS extension: the outputs must be FITS files")
    _, shape, cards = load_target(args.target, args.target_hdu)
    name = os.path.basename(args.target)

    def transform(source: Source, src: str, fmt: str) -> Tuple[np.ndarray, Geometry]:
        w_in = input_wcs(source, src)
        w_target = _celestial_wcs(cards)  # read from the cards in every process alike
        values, footprint = reproject((source.data, w_in), w_target, shape, workers=workers)
        notes = [] if footprint.any() else ["does not overlap the target grid; the output is all NaN"]
        geometry = Geometry((f"reproject onto {name} ({shape[0]} x {shape[1]}; cubic convolution at astropy's positions)",),
                            wcs_cards=cards, notes=notes)
        if args.footprint:
            geometry.extensions.append(("FOOTPRINT", footprint.astype(np.float32)))
        return values, geometry

    transform.takes_source = True  # type: ignore[attr-defined]
    return _batch.process(args, transform)  # type: ignore[arg-type]

"""The ``quintap mosaic`` command: FITS images reprojected onto one grid and combined.

The grid is --target's, or with --auto one that covers every input (TAN,
north up, the inputs' finest pixel scale).  Every input's header is checked
before any pixel is read; then the inputs are read, reprojected and combined
one at a time, in the order given (so memory holds the output and one input,
except for --combine median, which holds every reprojection and checks that
bound first).  The output is written to a temporary file and renamed into
place at the end: a failure or a signal leaves nothing at OUT.  An input that
does not overlap the grid adds nothing, with a warning.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any, List, Tuple

import numpy as np

from . import _batch, _cli_reproject
from ._io import CLIError, Geometry, Staging, format_of, read_source, write_image

_HELP = "combine FITS images on one WCS grid (reprojected with cubic convolution)"
_DESCRIPTION = ("Reproject every input onto one grid (--target's, or --auto: TAN, north up, the finest input pixel "
                "scale, covering every input) and combine the values of the inputs that cover each pixel, in input "
                "order.  Pixels no input covers are NaN.")


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser("mosaic", help=_HELP, description=_DESCRIPTION)
    p.add_argument("inputs", nargs="+", metavar="IN", help="input FITS images")
    _cli_reproject.target_options(p, required=False)
    p.add_argument("--auto", action="store_true", help="find a grid covering every input instead of --target")
    from ._mosaic import COMBINES

    p.add_argument("--combine", choices=COMBINES, default="mean",
                   help="how the inputs covering a pixel combine (default mean; median holds every reprojection)")
    p.add_argument("--max-memory", type=float, metavar="GB",
                   help="--combine median: the most memory its reprojections may take (default half the RAM)")
    p.add_argument("--whole-window", action="store_true",
                   help="count an input only where the kernel's whole 5 x 5 window lies inside it (no seams from "
                   "the taps lost within 2 pixels of its edges)")
    p.add_argument("--footprint", action="store_true",
                   help="add a FOOTPRINT image extension: the number of inputs combined at each pixel")
    _batch.workers_option(p, "threads of each reprojection (default all cores)")
    p.add_argument("-o", "--output", required=True, metavar="OUT", help="output file (FITS, or .npy for the pixels only)")
    p.add_argument("--dtype", choices=("float64", "float32"), default="float64",
                   help="pixel type of the output (default float64)")
    p.add_argument("--hdu", metavar="NAME|INDEX",
                   help="the image HDU of every input, by EXTNAME or index (default: the first holding an image)")
    return p


def _header_grid(src: str, hdu: Any) -> Tuple[Any, Tuple[int, int]]:
    """(WCS, (ny, nx)) of an input from its header alone, checked."""
    from astropy.io import fits

    from ._io import _choose_hdu

    try:
        with fits.open(src, memmap=True) as hdus:
            header = hdus[_choose_hdu(src, hdus, hdu)].header
            shape = _cli_reproject._header_shape(header)
            if int(header.get("NAXIS", 0)) > 2 and any(int(header.get(f"NAXIS{i}", 1)) != 1
                                                       for i in range(3, int(header["NAXIS"]) + 1)):
                raise ValueError(f"is a cube (NAXIS = {header['NAXIS']}); a mosaic combines 2-D images")
            return _cli_reproject._celestial_wcs(header), shape
    except CLIError:
        raise
    except ValueError as exc:
        raise CLIError(f"{src}: {exc}") from None
    except OSError as exc:
        raise CLIError(f"{src}: cannot read: {exc.strerror or exc}") from None
    except Exception as exc:  # a malformed file
        raise CLIError(f"{src}: not a valid FITS file ({exc})") from None


def run(args: argparse.Namespace) -> int:
    from ._fitsmeta import wcs_cards
    from ._mosaic import coadd, optimal_wcs

    if args.auto == (args.target is not None):
        raise CLIError("give exactly one of --target HEADER|REF.fits and --auto")
    if args.target_hdu is not None and args.target is None:
        raise CLIError("--target-hdu goes with --target")
    _cli_reproject.check_fits_inputs(args.inputs)
    fmt = format_of(args.output)
    if fmt not in ("fits", "npy"):
        raise CLIError(f"{args.output}: a mosaic is written as FITS (or .npy for the pixels alone)")
    if args.footprint and fmt != "fits":
        raise CLIError("--footprint adds a FITS extension: OUT must be a FITS file")
    parent = os.path.dirname(os.path.abspath(args.output))
    if not os.path.isdir(parent):
        raise CLIError(f"{args.output}: folder {parent} does not exist")
    workers = _batch.task_workers(argparse.Namespace(workers=args.workers, scheduler=None))
    max_memory = None
    if args.max_memory is not None:
        if not (np.isfinite(args.max_memory) and args.max_memory > 0):
            raise CLIError(f"--max-memory must be a positive number of GB, got {args.max_memory}")
        max_memory = max(1, int(args.max_memory * 1e9))
    for src in args.inputs:
        if not os.path.isfile(src):
            raise CLIError(f"{src}: no such file" if not os.path.exists(src) else f"{src}: not a file")
    grids = [_header_grid(src, args.hdu) for src in args.inputs]
    if args.auto:
        try:
            w_out, shape = optimal_wcs(grids)
        except ValueError as exc:
            raise CLIError(f"--auto: {exc}") from None
        cards = wcs_cards(w_out.to_header())
        grid = f"--auto ({shape[0]} x {shape[1]})"
    else:
        w_out, shape, cards = _cli_reproject.load_target(args.target, args.target_hdu)
        grid = f"{os.path.basename(args.target)} ({shape[0]} x {shape[1]})"

    notes: List[str] = []

    def load(src: str) -> Any:
        source = read_source(src, hdu=args.hdu)
        try:
            return source.data, _cli_reproject.input_wcs(source, src)
        except ValueError as exc:
            raise CLIError(f"{src}: {exc}") from None

    def warn(i: int, text: str) -> None:
        notes.append(f"{args.inputs[i]}: {text}")

    try:
        values, count = coadd(list(args.inputs), w_out, shape, combine=args.combine, hdu_in=0, workers=workers,
                              max_memory=max_memory, warn=warn, whole_window=args.whole_window, load=load,
                              progress=_batch.progress)
    except MemoryError as exc:
        raise CLIError(str(exc).replace("(max_memory)", "(--max-memory)")) from None
    history = (f"mosaic of {len(args.inputs)} inputs onto {grid}, --combine {args.combine} in input order"
               f"{', --whole-window' if args.whole_window else ''} (cubic convolution at astropy's positions)")
    geometry = Geometry((history,), wcs_cards=cards)
    if args.footprint:
        geometry.extensions.append(("FOOTPRINT", count.astype(np.float32)))
    staging = Staging()
    try:
        with _batch.signals_held():
            tmp = staging.path_for(args.output)
        try:
            write_image(tmp, values, fmt, geometry=geometry, dtype=np.dtype(args.dtype), name=args.output)
        except OSError as exc:
            raise CLIError(f"{args.output}: cannot write: {exc.strerror or exc}") from None
        with _batch.signals_held():
            staging.commit()
    except BaseException:
        with _batch.signals_held():
            staging.abort()
        raise
    for note in notes:
        print(f"quintap: warning: {note}", file=sys.stderr)
    return 0

"""The ``quintap resample`` command: cubic convolution at a column position per output column.

The positions come from exactly one of: --x/--y coordinate arrays, a
--scale/--shift map, or --rectify offsets.  Every output pixel is written
(the bits of libquintapthread, computed by libquintap on bands of rows from
Python threads, so that a thread that cannot start never ends the command);
those no tap of the kernel reaches, which the kernel
sets to 0, get --fill instead: NaN in FITS outputs unless given.
"""

from __future__ import annotations

import argparse
import math
import os
from typing import Any, Callable, List, Optional, Tuple

import numpy as np

from . import _batch
from ._io import CLIError, Geometry, read_array

_HELP = "resample images at given positions (cubic convolution, multi-threaded)"
_DESCRIPTION = ("Resample images with the a = -0.5 cubic-convolution kernel at a position per output pixel, "
                "given by exactly one of: --x/--y coordinate arrays, a --scale/--shift map, or --rectify offsets. "
                "Every output pixel is written; those no tap of the kernel reaches (which lie more than about 2 "
                "pixels outside the input) get --fill, NaN in FITS outputs unless given.")


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = _batch.batch_parser(sub, "resample", _HELP, _DESCRIPTION)
    _batch.position_options(p, "input column of each output column: shape (nx_out,) or (ny_out, nx_out)",
                            "input row of each output pixel: shape (ny_out, 1) or (ny_out, nx_out)")
    p.add_argument(
        "--scale", type=float, nargs="+", metavar="S", help="input pixels per output pixel: one value, or SY SX (rows first)"
    )
    p.add_argument(
        "--shift", type=float, nargs="+", metavar="D", help="input position of output pixel 0: one value, or DY DX"
    )
    _batch.out_shape_option(p, "--scale/--shift")
    _batch.fill_option(p, "the pixels no tap of the kernel reaches")
    p.add_argument(
        "--rectify",
        metavar="OFFSETS.npy",
        help="1-D vertical offset of each column (one per input column): output (r, c) samples row r + offsets[c]",
    )
    _batch.workers_option(p)
    _batch.output_options(p)
    return p


def _reworded(message: str) -> str:
    """A worker-count message of the Python API in the command line's words."""
    message = message.replace("workers=", "--workers ").replace("workers must", "--workers must")
    return message.replace(" (or None for all cores)", "").replace(", or None or -1", ", or -1")


def _pair_option(values: Optional[List[float]], name: str, default: float) -> Any:
    if values is None:
        return default
    if len(values) > 2:
        raise CLIError(f"{name} takes one value, or two (rows first)")
    return values[0] if len(values) == 1 else tuple(values)


def _pair(value: Any) -> Tuple[float, float]:
    return (float(value[0]), float(value[1])) if isinstance(value, tuple) else (float(value), float(value))


def _unreached(shape_in: Tuple[int, int], x: Any, y: Any, workers: Optional[int]) -> np.ndarray:
    """The output pixels whose every tap lies outside the input (a mask that broadcasts to the output).

    Asked of the kernel itself: on an input of NaN, a pixel comes out NaN if
    any tap is summed and 0.0 if none is.  Rows and columns are skipped
    independently, so one call on a single input row tells the columns and
    one on a single input column the rows.
    """
    from ._api import _cubic_conv_every_pixel

    ny_in, nx_in = shape_in
    xa = np.asarray(x, dtype=np.float64)
    x_row = xa if xa.ndim == 1 else xa[0]  # the same in every row
    cols = _cubic_conv_every_pixel(np.full((1, nx_in), np.nan), x_row, np.zeros((1, 1)), workers=workers)
    ya = np.asarray(y, dtype=np.float64)
    y2 = ya[None, :] if ya.ndim == 1 else ya
    rows = _cubic_conv_every_pixel(np.full((ny_in, 1), np.nan), np.zeros(y2.shape[1]), y2, workers=workers)
    reached: np.ndarray = np.isnan(cols) & np.isnan(rows)
    return ~reached


def run(args: argparse.Namespace) -> int:
    from ._api import _check_columns, _cubic_conv_every_pixel
    from .coords import rectify_map, scale_shift_map

    mode = _batch.one_mode(
        (
            ("--x/--y", args.x is not None or args.y is not None),
            ("--scale/--shift", args.scale is not None or args.shift is not None),
            ("--rectify", args.rectify is not None),
        ),
        "--x X.npy --y Y.npy, --scale/--shift, or --rectify OFFSETS.npy",
    )
    if args.out_shape is not None and mode != "--scale/--shift":
        raise CLIError("--out-shape goes with --scale/--shift only")
    if args.out_shape is not None and min(args.out_shape) < 1:
        raise CLIError(f"--out-shape needs sizes of at least 1, got {args.out_shape[0]} {args.out_shape[1]}")
    workers = _batch.task_workers(args, _reworded)

    coords: Callable[[np.ndarray], Tuple[Any, Any]]
    geometry: Callable[[np.ndarray], Geometry]
    if mode == "--x/--y":
        x, y, positions = _batch.position_files(args)
        if 0 in x.shape or 0 in y.shape:
            raise CLIError(f"{args.x if 0 in x.shape else args.y}: empty coordinates (shape {(x if 0 in x.shape else y).shape})")
        if x.ndim == 2:
            try:
                _check_columns(np.broadcast_to(x, (max(x.shape[0], 1), x.shape[1])))
            except ValueError:
                raise CLIError(
                    f"{args.x}: every row of --x must be the same (the column position depends on the column only); "
                    "give one row of column positions, shape (nx_out,)"
                ) from None

        def coords(data: np.ndarray) -> Tuple[Any, Any]:
            return x, y

        def geometry(data: np.ndarray) -> Geometry:
            return positions

    elif mode == "--scale/--shift":
        scale = _pair_option(args.scale, "--scale", 1.0)
        shift = _pair_option(args.shift, "--shift", 0.0)
        (sy, sx), (dy, dx) = _pair(scale), _pair(shift)

        def coords(data: np.ndarray) -> Tuple[Any, Any]:
            return scale_shift_map(args.out_shape or data.shape, scale=scale, shift=shift)

        def geometry(data: np.ndarray) -> Geometry:
            ny, nx = args.out_shape or data.shape
            fmt = _batch.fmt_number
            history = ("resample (cubic convolution)", f"--scale {fmt(sy)} {fmt(sx)}", f"--shift {fmt(dy)} {fmt(dx)}",
                       f"--out-shape {ny} {nx}")
            return Geometry(history, (np.diag([sy, sx]), np.array([dy, dx])))

    else:
        offsets = read_array(args.rectify, "--rectify offsets")
        if offsets.ndim != 1:
            raise CLIError(f"{args.rectify}: offsets must be 1-D, one per input column, got shape {offsets.shape}")

        def coords(data: np.ndarray) -> Tuple[Any, Any]:
            if offsets.size != data.shape[1]:
                raise ValueError(f"{args.rectify} has {offsets.size} offsets but the image has {data.shape[1]} columns")
            return rectify_map(offsets, data.shape[0])

        def geometry(data: np.ndarray) -> Geometry:
            return Geometry(("resample (cubic convolution)", f"--rectify {os.path.basename(args.rectify)}"),
                            keeps_scale=True, reason="--rectify")

    def transform(data: np.ndarray, src: str, fmt: str) -> Tuple[np.ndarray, Geometry]:
        x, y = coords(data)
        result = _cubic_conv_every_pixel(data, x, y, workers=workers)
        fill = _batch.fill_for(args.fill, fmt)
        if not (fill == 0.0 and math.copysign(1.0, fill) > 0.0):  # the kernel's own 0.0 otherwise
            np.copyto(result, fill, where=_unreached(data.shape, x, y, workers))
        dtype = _batch.result_dtype(args, fmt)
        return (result if dtype == np.float64 else result.astype(dtype)), geometry(data)

    return _batch.process(args, transform)

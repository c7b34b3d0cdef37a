"""The ``quintap resample`` command: cubic convolution at a column position per output column.

The positions come from exactly one of: --x/--y coordinate arrays, a
--scale/--shift map, or --rectify offsets.  Every output pixel is written
(the bits of libquintapthread, computed by libquintap on bands of rows from
Python threads, so that a thread that cannot start never ends the command),
0 where no tap lies inside the input.
"""

from __future__ import annotations

import argparse
import os
from typing import Any, Callable, List, Optional, Tuple

import numpy as np

from . import _batch
from ._io import CLIError, Geometry, read_array

_HELP = "resample images at given positions (cubic convolution, multi-threaded)"
_DESCRIPTION = ("Resample images with the a = -0.5 cubic-convolution kernel at a position per output pixel, "
                "given by exactly one of: --x/--y coordinate arrays, a --scale/--shift map, or --rectify offsets. "
                "Every output pixel is written (0 where no tap lies inside the input).")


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
            history = (f"resample --scale {fmt(sy)} {fmt(sx)} --shift {fmt(dy)} {fmt(dx)} --out-shape {ny} {nx} "
                       "(cubic convolution)")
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
            return Geometry(f"resample --rectify {os.path.basename(args.rectify)} (cubic convolution)",
                            keeps_scale=True, reason="--rectify")

    def transform(data: np.ndarray, src: str) -> Tuple[np.ndarray, Geometry]:
        x, y = coords(data)
        return _cubic_conv_every_pixel(data, x, y, workers=workers), geometry(data)

    return _batch.process(args, transform)

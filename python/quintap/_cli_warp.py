"""The ``quintap warp`` command: cubic convolution at any position per pixel.

The output positions come from exactly one of: --x/--y coordinate arrays of
the output's shape (or broadcasting to it), an --affine matrix, or a --rotate
angle.  FITS outputs keep the input's header; an affine map (--affine,
--rotate) rewrites its WCS exactly for the new pixels, arbitrary positions
(--x/--y) remove it with a warning, as a singular --affine matrix does.
"""

from __future__ import annotations

import argparse
import os
from typing import Any, Tuple

import numpy as np

from . import _batch
from ._io import CLIError, Geometry, read_array

_HELP = "warp images: rotation, affine map or positions per pixel (cubic convolution, multi-threaded)"
_DESCRIPTION = ("Resample images with the a = -0.5 cubic-convolution kernel at a row and a column position of "
                "its own for every output pixel, given by exactly one of: --x/--y coordinate arrays, an --affine "
                "matrix, or a --rotate angle.  Pixels whose position lies outside the input get --fill (NaN in "
                "FITS outputs unless given).")
_POSITION_HELP = "input {} of each output pixel: shape (ny_out, nx_out), or broadcasting to it"


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = _batch.batch_parser(sub, "warp", _HELP, _DESCRIPTION)
    _batch.position_options(p, _POSITION_HELP.format("column"), _POSITION_HELP.format("row"))
    p.add_argument(
        "--affine",
        metavar="M.npy",
        help="2 x 3 array [[a, b, oy], [c, d, ox]] (or 3 x 3 with last row 0 0 1, or 2 x 2 without offset): "
        "output (r, c) samples input row a*r + b*c + oy and column c*r + d*c + ox (rows first, as "
        "scipy.ndimage.affine_transform)",
    )
    p.add_argument(
        "--rotate",
        type=float,
        metavar="DEG",
        help="rotate by DEG degrees about the centre, counter-clockwise as displayed with row 0 at the top (numpy, "
        "matplotlib's imshow); a viewer that puts row 0 at the bottom (ds9, imshow(origin='lower')) shows the "
        "turn clockwise.  Multiples of 90 are exact quarter turns (np.rot90)",
    )
    _batch.out_shape_option(p, "--affine/--rotate")
    _batch.fill_option(p, "the pixels whose position lies outside the input")
    _batch.workers_option(p, "threads (default all cores, or 1 per task with --scheduler)")
    _batch.output_options(p)
    return p


def affine_from_file(path: str) -> Tuple[np.ndarray, Tuple[float, float]]:
    """(matrix, offset) of an --affine file."""
    m = read_array(path, "--affine")
    if m.dtype.kind not in "biuf":
        raise CLIError(f"{path}: --affine must hold real numbers, got dtype {m.dtype}")
    m = m.astype(np.float64)
    if m.shape in ((2, 2), (2, 3), (3, 3)) and not np.isfinite(m).all():
        raise CLIError(f"{path}: --affine must be finite")
    if m.shape == (3, 3):
        if not (m[2] == (0.0, 0.0, 1.0)).all():
            raise CLIError(f"{path}: a 3 x 3 --affine matrix must end in the row 0 0 1, got {m[2].tolist()}")
        m = m[:2]
    if m.shape == (2, 2):
        return m, (0.0, 0.0)
    if m.shape != (2, 3):
        raise CLIError(f"{path}: --affine must be 2 x 3, 3 x 3 or 2 x 2, got shape {m.shape}")
    return m[:, :2], (float(m[0, 2]), float(m[1, 2]))


def run(args: argparse.Namespace) -> int:
    from ._warp import affine_map, rotate_map, rotation_affine, warp

    mode = _batch.one_mode(
        (
            ("--x/--y", args.x is not None or args.y is not None),
            ("--affine", args.affine is not None),
            ("--rotate", args.rotate is not None),
        ),
        "--x X.npy --y Y.npy, --affine M.npy, or --rotate DEG",
    )
    if args.out_shape is not None and mode == "--x/--y":
        raise CLIError("--out-shape goes with --affine or --rotate; with --x/--y the arrays give the output shape")
    if args.out_shape is not None and min(args.out_shape) < 1:
        raise CLIError(f"--out-shape needs sizes of at least 1, got {args.out_shape[0]} {args.out_shape[1]}")
    workers = _batch.task_workers(args)
    if args.rotate is not None and not np.isfinite(args.rotate):
        raise CLIError(f"--rotate must be finite, got {args.rotate}")

    if mode == "--x/--y":
        x, y, positions = _batch.position_files(args)
        try:
            empty = 0 in np.broadcast_shapes(x.shape, y.shape)
        except ValueError:
            empty = False  # the warp's own check names the shapes
        if empty:
            raise CLIError(f"--x {args.x} with shape {x.shape} and --y {args.y} with shape {y.shape} give an empty "
                           "output; the output needs at least one row and one column")

        def coords(data: np.ndarray) -> Tuple[Any, Any]:
            return x, y

        def geometry(data: np.ndarray, shape: Tuple[int, int]) -> Geometry:
            return positions

    elif mode == "--affine":
        matrix, offset = affine_from_file(args.affine)

        def coords(data: np.ndarray) -> Tuple[Any, Any]:
            return affine_map(args.out_shape or data.shape, matrix, offset)

        def geometry(data: np.ndarray, shape: Tuple[int, int]) -> Geometry:
            fmt = _batch.fmt_number
            history = ("warp (cubic convolution)", f"--affine {os.path.basename(args.affine)}",
                       f"input row = {fmt(matrix[0, 0])} r + {fmt(matrix[0, 1])} c + {fmt(offset[0])}",
                       f"input column = {fmt(matrix[1, 0])} r + {fmt(matrix[1, 1])} c + {fmt(offset[1])}",
                       f"--out-shape {shape[0]} {shape[1]}")
            if np.linalg.det(matrix) == 0.0:
                return Geometry(history, reason="a singular --affine matrix")
            return Geometry(history, (matrix, np.array(offset)))

    else:

        def coords(data: np.ndarray) -> Tuple[Any, Any]:
            return rotate_map(args.out_shape or data.shape, args.rotate, in_shape=data.shape)

        def geometry(data: np.ndarray, shape: Tuple[int, int]) -> Geometry:
            # The matrix and offset rotate_map evaluates, so the WCS follows the pixels exactly.
            m, off = rotation_affine(args.rotate, ((data.shape[0] - 1) / 2.0, (data.shape[1] - 1) / 2.0),
                                     ((shape[0] - 1) / 2.0, (shape[1] - 1) / 2.0))
            history = ("warp (cubic convolution)", f"--rotate {_batch.fmt_number(args.rotate)}",
                       f"--out-shape {shape[0]} {shape[1]}")
            return Geometry(history, (m, np.array(off)))

    def transform(data: np.ndarray, src: str, fmt: str) -> Tuple[np.ndarray, Geometry]:
        x, y = coords(data)
        result = warp(data, x, y, fill=_batch.fill_for(args.fill, fmt), workers=workers,
                      dtype=_batch.result_dtype(args, fmt))
        return result, geometry(data, result.shape)

    return _batch.process(args, transform)

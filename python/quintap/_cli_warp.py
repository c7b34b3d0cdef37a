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
from typing import Any, Callable, Tuple

import numpy as np

from ._io import CLIError, Geometry, read_array


def add_parser(sub: Any, output_options: Callable[[argparse.ArgumentParser], None], run: Callable[..., int]) -> None:
    """Add ``warp`` to the command line's subcommands."""
    p = sub.add_parser(
        "warp",
        help="warp images: rotation, affine map or positions per pixel (cubic convolution, multi-threaded)",
        description="Resample images with the a = -0.5 cubic-convolution kernel at a row and a column position of "
        "its own for every output pixel, given by exactly one of: --x/--y coordinate arrays, an --affine matrix, "
        "or a --rotate angle.  Pixels whose position lies outside the input get --fill.",
    )
    p.add_argument("inputs", nargs="+", metavar="IN", help="input image(s)")
    p.add_argument("--x", metavar="X.npy", help="input column of each output pixel: shape (ny_out, nx_out), or broadcasting to it")
    p.add_argument("--y", metavar="Y.npy", help="input row of each output pixel: shape (ny_out, nx_out), or broadcasting to it")
    p.add_argument(
        "--affine",
        metavar="M.npy",
        help="2 x 3 array [[a, b, oy], [c, d, ox]] (or 3 x 3 with last row 0 0 1, or 2 x 2 without offset): "
        "output (r, c) samples input row a*r + b*c + oy and column c*r + d*c + ox (rows first, as "
        "scipy.ndimage.affine_transform)",
    )
    p.add_argument("--rotate", type=float, metavar="DEG", help="rotate by DEG degrees counter-clockwise about the centre")
    p.add_argument(
        "--out-shape", type=int, nargs=2, metavar=("NY", "NX"), help="output shape for --affine/--rotate (default: the input's)"
    )
    p.add_argument("--fill", type=float, default=0.0, metavar="V", help="value of unwritten pixels (default 0)")
    p.add_argument("--workers", type=int, metavar="N", help="threads (default all cores, or 1 per task with --scheduler)")
    output_options(p)
    p.set_defaults(func=run)


def affine_from_file(path: str) -> Tuple[np.ndarray, Tuple[float, float]]:
    """(matrix, offset) of an --affine file."""
    m = read_array(path, "--affine")
    if m.dtype.kind not in "biuf":
        raise CLIError(f"{path}: --affine must hold real numbers, got dtype {m.dtype}")
    m = m.astype(np.float64)
    if m.shape == (3, 3):
        if not (m[2] == (0.0, 0.0, 1.0)).all():
            raise CLIError(f"{path}: a 3 x 3 --affine matrix must end in the row 0 0 1, got {m[2].tolist()}")
        m = m[:2]
    if m.shape == (2, 2):
        return m, (0.0, 0.0)
    if m.shape != (2, 3):
        raise CLIError(f"{path}: --affine must be 2 x 3, 3 x 3 or 2 x 2, got shape {m.shape}")
    if not np.isfinite(m).all():
        raise CLIError(f"{path}: --affine must be finite")
    return m[:, :2], (float(m[0, 2]), float(m[1, 2]))


def run_warp(args: argparse.Namespace, process: Callable[..., int]) -> int:
    from ._api import _requested_workers
    from ._warp import affine_map, rotate_map, rotation_affine, warp

    modes = [
        name
        for name, used in (
            ("--x/--y", args.x is not None or args.y is not None),
            ("--affine", args.affine is not None),
            ("--rotate", args.rotate is not None),
        )
        if used
    ]
    if len(modes) != 1:
        raise CLIError(
            "give exactly one of --x X.npy --y Y.npy, --affine M.npy, or --rotate DEG"
            + (f" (got {' and '.join(modes)})" if modes else "")
        )
    if args.out_shape is not None and modes[0] == "--x/--y":
        raise CLIError("--out-shape goes with --affine or --rotate; with --x/--y the arrays give the output shape")
    try:
        _requested_workers(args.workers)
    except (TypeError, ValueError) as exc:
        raise CLIError(str(exc)) from None
    if args.rotate is not None and not np.isfinite(args.rotate):
        raise CLIError(f"--rotate must be finite, got {args.rotate}")

    if modes[0] == "--x/--y":
        if args.x is None or args.y is None:
            raise CLIError("--x and --y go together: give both coordinate files")
        x, y = read_array(args.x, "--x"), read_array(args.y, "--y")

        def coords(data: np.ndarray) -> Tuple[Any, Any]:
            return x, y

        def geometry(data: np.ndarray, shape: Tuple[int, int]) -> Geometry:
            return Geometry(f"warp --x {os.path.basename(args.x)} --y {os.path.basename(args.y)} (cubic convolution)",
                            reason="--x/--y")

    elif modes[0] == "--affine":
        matrix, offset = affine_from_file(args.affine)

        def coords(data: np.ndarray) -> Tuple[Any, Any]:
            return affine_map(args.out_shape or data.shape, matrix, offset)

        def geometry(data: np.ndarray, shape: Tuple[int, int]) -> Geometry:
            history = (f"warp --affine {os.path.basename(args.affine)} {matrix.ravel().tolist()} offset "
                       f"{list(offset)} --out-shape {shape[0]} {shape[1]} (cubic convolution)")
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
            history = f"warp --rotate {args.rotate!r} --out-shape {shape[0]} {shape[1]} (cubic convolution)"
            return Geometry(history, (m, np.array(off)))

    workers = 1 if args.workers is None and args.scheduler is not None else args.workers

    def transform(data: np.ndarray, src: str) -> Tuple[np.ndarray, Geometry]:
        x, y = coords(data)
        result = warp(data, x, y, fill=args.fill, workers=workers)
        return result, geometry(data, result.shape)

    return process(args, transform)

"""The ``quintap zoom`` command: square images magnified or shrunk about their centre (Lanczos-6)."""

from __future__ import annotations

import argparse
from typing import Any, Tuple

import numpy as np

from . import _batch
from ._io import CLIError, Geometry

_HELP = "magnify or shrink square images about their centre (Lanczos-6)"
_DESCRIPTION = ("Magnify or shrink square images about their centre with the 13 x 13-tap Lanczos-6 kernel. "
                "Pixels whose window leaves the input get --fill (NaN in FITS outputs unless given).")


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = _batch.batch_parser(sub, "zoom", _HELP, _DESCRIPTION)
    p.add_argument("--mag", type=float, required=True, metavar="M", help="magnification (output pixels per input pixel)")
    p.add_argument("--size", type=int, metavar="N", help="output side (default: the input's)")
    _batch.fill_option(p, "the pixels whose window leaves the input")
    _batch.workers_option(p)
    _batch.output_options(p)
    return p


def run(args: argparse.Namespace) -> int:
    from ._api import lanczos_zoom

    if args.size is not None and args.size < 1:
        raise CLIError(f"--size must be at least 1, got {args.size}")
    if not np.isfinite(args.mag) or args.mag == 0.0:
        raise CLIError(f"--mag must be finite and non-zero, got {args.mag}")
    workers = _batch.task_workers(args)

    def transform(data: np.ndarray, src: str, fmt: str) -> Tuple[np.ndarray, Geometry]:
        result = lanczos_zoom(data, args.mag, size=args.size, fill=_batch.fill_for(args.fill, fmt), workers=workers,
                              dtype=_batch.result_dtype(args, fmt))
        n_in, n_out = data.shape[0], result.shape[0]
        # Output index i samples input position (i - n_out // 2) / mag + n_in // 2, on both axes.
        step = 1.0 / args.mag
        offset = n_in // 2 - (n_out // 2) * step
        history = ("zoom (Lanczos-6)", f"--mag {_batch.fmt_number(args.mag)}", f"--size {n_out}")
        return result, Geometry(history, (np.diag([step, step]), np.array([offset, offset])))

    return _batch.process(args, transform)

"""The ``quintap`` command line: ``zoom``, ``resample``, ``warp`` and ``demo``.

Every failure prints one line on standard error and exits non-zero; outputs are
written to temporary files beside their final paths and renamed only once every
input has been processed, so a failed run leaves nothing at OUT.  SIGINT,
SIGTERM and SIGHUP count as failures: the batch stops, every task that could
still write has ended, and the temporary files are removed before the exit.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
from typing import Any, Callable, Dict, Iterable, List, NoReturn, Optional, Sequence, Tuple

import numpy as np

from . import __version__, _cli_warp
from ._io import (
    FORMATS,
    CLIError,
    Geometry,
    PngScale,
    Staging,
    format_of,
    read_array,
    read_source,
    require_backend,
    require_format,
    split_ext,
    write_image,
)

__all__ = ["main", "build_parser"]

_EXT_OF_FORMAT = {"npy": ".npy", "fits": ".fits", "tiff": ".tif", "png": ".png"}

#: One transform: the input's pixels (and its path, for messages) to the output's pixels and geometry.
Transform = Callable[[np.ndarray, str], Tuple[np.ndarray, Geometry]]


class _Parser(argparse.ArgumentParser):
    """argparse, with usage errors reported on one line."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def _output_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="output file; with several inputs (or a path ending in '/'), a folder that receives one file per input",
    )
    p.add_argument(
        "--format",
        choices=sorted(_EXT_OF_FORMAT),
        help="format of the files written into an output folder (default: each input's own)",
    )
    p.add_argument(
        "--png-range",
        nargs="+",
        metavar="RANGE",
        help="PNG output only, and required for it: 'LO HI' maps values LO..HI linearly onto 0..65535 "
        "(16-bit), 'auto' uses each image's own min..max",
    )
    p.add_argument(
        "--dtype",
        choices=("float64", "float32"),
        default="float64",
        help="pixel type of .npy, FITS and TIFF outputs (default float64, the exact result; float32 rounds it)",
    )
    p.add_argument(
        "--hdu",
        metavar="NAME|INDEX",
        help="FITS inputs: the image HDU to read, by EXTNAME or index (default: the first HDU holding an image)",
    )
    p.add_argument(
        "--scheduler",
        metavar="S",
        help="run the inputs as Dask tasks on 'threads', 'processes', or the ADDRESS of a dask.distributed "
        "scheduler (tcp://HOST:PORT; its workers must see the same files); needs pip install 'quintap[dask]'",
    )


def build_parser() -> argparse.ArgumentParser:
    fmts = ", ".join(sorted(FORMATS))
    parser = _Parser(
        prog="quintap",
        description="Bit-reproducible resampling of 2-D images: Lanczos zoom and cubic-convolution resampling.",
        epilog=f"Image formats by extension: {fmts}.  .npy needs nothing more; FITS, TIFF and PNG need "
        "pip install 'quintap[image]'.  Positions are in input pixels; integer k is the centre of pixel k.",
    )
    parser.add_argument("--version", action="version", version=f"quintap {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    zoom = sub.add_parser(
        "zoom",
        help="magnify or shrink square images about their centre (Lanczos-6)",
        description="Magnify or shrink square images about their centre with the 13 x 13-tap Lanczos-6 kernel. "
        "Pixels whose window leaves the input get --fill.",
    )
    zoom.add_argument("inputs", nargs="+", metavar="IN", help="input image(s)")
    zoom.add_argument("--mag", type=float, required=True, metavar="M", help="magnification (output pixels per input pixel)")
    zoom.add_argument("--size", type=int, metavar="N", help="output side (default: the input's)")
    zoom.add_argument("--fill", type=float, default=0.0, metavar="V", help="value of unwritten pixels (default 0)")
    zoom.add_argument("--workers", type=int, metavar="N", help="threads (default all cores, or 1 per task with --scheduler; negative counts wrap around them)")
    _output_options(zoom)
    zoom.set_defaults(func=_run_zoom)

    res = sub.add_parser(
        "resample",
        help="resample images at given positions (cubic convolution, multi-threaded)",
        description="Resample images with the a = -0.5 cubic-convolution kernel at a position per output pixel, "
        "given by exactly one of: --x/--y coordinate arrays, a --scale/--shift map, or --rectify offsets. "
        "Every output pixel is written (0 where no tap lies inside the input).",
    )
    res.add_argument("inputs", nargs="+", metavar="IN", help="input image(s)")
    res.add_argument("--x", metavar="X.npy", help="input column of each output column: shape (nx_out,) or (ny_out, nx_out)")
    res.add_argument("--y", metavar="Y.npy", help="input row of each output pixel: shape (ny_out, 1) or (ny_out, nx_out)")
    res.add_argument(
        "--scale", type=float, nargs="+", metavar="S", help="input pixels per output pixel: one value, or SY SX (rows first)"
    )
    res.add_argument(
        "--shift", type=float, nargs="+", metavar="D", help="input position of output pixel 0: one value, or DY DX"
    )
    res.add_argument(
        "--out-shape", type=int, nargs=2, metavar=("NY", "NX"), help="output shape for --scale/--shift (default: the input's)"
    )
    res.add_argument(
        "--rectify",
        metavar="OFFSETS.npy",
        help="1-D vertical offset of each column (one per input column): output (r, c) samples row r + offsets[c]",
    )
    res.add_argument("--workers", type=int, metavar="N", help="threads (default all cores, or 1 per task with --scheduler; negative counts wrap around them)")
    _output_options(res)
    res.set_defaults(func=_run_resample)

    _cli_warp.add_parser(sub, _output_options, lambda args: _cli_warp.run_warp(args, _process))

    demo = sub.add_parser(
        "demo",
        help="zoom and rectify a built-in sample image and write a PNG figure",
        description="Zoom a built-in synthetic image with the Lanczos kernel and rectify its curved trace with the "
        "cubic kernel, print each kernel's time, and write input and outputs side by side as one PNG figure. "
        "Needs pip install 'quintap[demo]'.",
    )
    demo.add_argument("-o", "--output", default="quintap-demo.png", metavar="PNG", help="figure path (default: %(default)s)")
    demo.set_defaults(func=_run_demo)
    return parser


# ---------------------------------------------------------------------------
# Planning the outputs
# ---------------------------------------------------------------------------


def _png_scale(values: Optional[List[str]]) -> PngScale:
    if values is None:
        return None
    if values == ["auto"]:
        return "auto"
    if len(values) != 2:
        raise CLIError("--png-range takes two numbers LO HI, or 'auto'")
    try:
        lo, hi = float(values[0]), float(values[1])
    except ValueError:
        raise CLIError(f"--png-range takes two numbers LO HI, or 'auto', got {' '.join(values)}") from None
    if not (np.isfinite(lo) and np.isfinite(hi)) or lo == hi:
        raise CLIError(f"--png-range needs two different finite numbers, got {lo} {hi}")
    return (lo, hi)


def _plan(inputs: Sequence[str], output: str, fmt_override: Optional[str]) -> Tuple[List[Tuple[str, str, str]], bool]:
    """[(input, output path, output format)], and whether OUT is a folder to create."""
    folder_mode = len(inputs) > 1 or output.endswith(("/", os.sep)) or os.path.isdir(output)
    plan: List[Tuple[str, str, str]] = []
    for path in inputs:
        require_format(path)
        if not os.path.isfile(path):
            raise CLIError(f"{path}: no such file" if not os.path.exists(path) else f"{path}: not a file")
    if folder_mode:
        if os.path.exists(output) and not os.path.isdir(output):
            raise CLIError(f"{output}: exists and is not a folder; with several inputs OUT must be a folder")
        parent = os.path.dirname(os.path.abspath(output.rstrip("/" + os.sep)))
        if not os.path.isdir(parent):
            raise CLIError(f"{output}: its parent folder {parent} does not exist")
        seen: Dict[str, str] = {}
        for path in inputs:
            stem, ext = split_ext(path)
            fmt = fmt_override or format_of(path)
            target = os.path.join(output, stem + (_EXT_OF_FORMAT[fmt] if fmt_override else ext))
            if target in seen:
                raise CLIError(f"{seen[target]} and {path} would both be written to {target}")
            seen[target] = path
            plan.append((path, target, fmt))
        create = not os.path.isdir(output)
    else:
        fmt = format_of(output)
        if fmt_override and fmt_override != fmt:
            raise CLIError(f"--format {fmt_override} does not match {output}'s extension; give OUT the right one")
        parent = os.path.dirname(os.path.abspath(output))
        if not os.path.isdir(parent):
            raise CLIError(f"{output}: folder {parent} does not exist")
        plan.append((inputs[0], output, fmt))
        create = False
    for _, _, fmt in plan:
        require_backend(fmt)
    return plan, create


def _progress(items: List[Any]) -> Iterable[Any]:
    if len(items) < 2:
        return items
    try:
        from tqdm import tqdm
    except ImportError:  # the progress bar is optional (pip install 'quintap[cli]')
        return items
    bar: Iterable[Any] = tqdm(items, unit="image", disable=None, file=sys.stderr)
    return bar


class _Stopped(Exception):
    """A task that saw the run's stop flag: it ends without writing."""


def _convert(
    src: str,
    target: str,
    tmp: str,
    fmt: str,
    transform: Transform,
    png_scale: PngScale,
    hdu: Optional[str] = None,
    dtype: str = "float64",
    stop: Any = None,
) -> List[str]:
    """Read one input, transform it and write the result to its temporary file; returns the warnings.

    ``stop`` (an object with ``is_set()``, or None) is checked before the
    input is read and again before anything is written.
    """
    if stop is not None and stop.is_set():
        raise _Stopped(src)
    source = read_source(src, hdu=hdu)
    try:
        result, geometry = transform(source.data, src)
    except (TypeError, ValueError) as exc:
        raise CLIError(f"{src}: {exc}") from None
    if stop is not None and stop.is_set():
        raise _Stopped(src)
    try:
        return write_image(tmp, result, fmt, png_scale, source, geometry, np.dtype(dtype), name=target)
    except CLIError:
        raise
    except OSError as exc:
        raise CLIError(f"{target}: cannot write: {exc.strerror or exc}") from None
    except Exception as exc:  # a backend's own error: name the output, never the temporary file
        raise CLIError(f"{target}: cannot write: {str(exc).replace(tmp, target)}") from None


def _check_scheduler(scheduler: str) -> None:
    """--scheduler names a local Dask scheduler or a scheduler address, and Dask is installed."""
    if scheduler not in ("threads", "processes") and ":" not in scheduler:
        raise CLIError(f"--scheduler takes threads, processes or a scheduler address tcp://HOST:PORT, got {scheduler!r}")
    try:
        from . import _jobs  # noqa: F401

        if ":" in scheduler:
            import distributed  # noqa: F401
    except ImportError:
        raise CLIError("--scheduler needs Dask: pip install 'quintap[dask]'") from None


def _on_scheduler(scheduler: str, jobs: List[Tuple[Any, ...]], given: Dict[str, str]) -> List[List[str]]:
    """Run every input's _convert as a Dask task; once all have ended, raise the first failure in input order."""
    from ._jobs import JobsStopped, run_jobs

    bar = None
    if len(jobs) > 1:
        try:
            from tqdm import tqdm
        except ImportError:  # the progress bar is optional (pip install 'quintap[cli]')
            pass
        else:
            bar = tqdm(total=len(jobs), unit="image", disable=None, file=sys.stderr)
    try:
        # A signal only marks the run as stopping: the jobs are stopped and
        # waited for by the polling loop, and the signal is raised as the
        # block ends.
        with _signals_held():
            try:
                results = run_jobs(scheduler, _convert, jobs, bar, lambda: _state.pending is not None)
            except JobsStopped:
                results = []
    finally:
        if bar is not None:
            bar.close()
    for job, result in zip(jobs, results):
        if isinstance(result, CLIError) and given.get(job[0]):
            raise CLIError(str(result).replace(job[0], given[job[0]], 1))  # the path as the user gave it
        if isinstance(result, BaseException):
            raise result
    return results


def _warn(src: str, notes: Iterable[str]) -> None:
    for note in notes:
        print(f"quintap: warning: {src}: {note}", file=sys.stderr)


def _process(args: argparse.Namespace, transform: Transform) -> int:
    png_scale = _png_scale(args.png_range)
    plan, create = _plan(args.inputs, args.output, args.format)
    if png_scale is None and any(fmt == "png" for _, _, fmt in plan):
        raise CLIError(
            "PNG holds 16-bit integers; say how to scale the float output with --png-range LO HI or --png-range auto"
        )
    if args.hdu is not None:
        not_fits = [src for src, _, _ in plan if format_of(src) != "fits"]
        if not_fits:
            raise CLIError(f"--hdu goes with FITS inputs only, and {not_fits[0]} is not one")
    scheduler = getattr(args, "scheduler", None)
    if scheduler is not None:
        _check_scheduler(scheduler)
    if create:
        os.mkdir(args.output)
    staging = Staging()
    notes: List[Tuple[str, List[str]]] = []
    progress: Iterable[Any] = plan
    try:
        if scheduler is None:
            progress = _progress(plan)
            for src, target, fmt in progress:
                with _signals_held():  # a temporary file is made and recorded, or neither
                    tmp = staging.path_for(target)
                notes.append((src, _convert(src, target, tmp, fmt, transform, png_scale, args.hdu, args.dtype)))
        else:
            # Absolute paths: the tasks may run in other processes, on other machines sharing the files.
            with _signals_held():
                jobs = [
                    (os.path.abspath(src), target, staging.path_for(target), fmt, transform, png_scale, args.hdu, args.dtype)
                    for src, target, fmt in plan
                ]
            given = {os.path.abspath(src): src for src, _, _ in plan}
            notes.extend(zip((src for src, _, _ in plan), _on_scheduler(scheduler, jobs, given)))
        with _signals_held():
            staging.commit()
    except BaseException:
        close = getattr(progress, "close", None)
        if close is not None:
            close()  # the bar ends before the message line
        with _signals_held():
            staging.abort()
            if create:
                try:
                    os.rmdir(args.output)
                except OSError:
                    pass
        raise
    for src, found in notes:
        _warn(src, found)
    if len(plan) > 1:
        print(f"wrote {len(plan)} files to {args.output}")
    return 0


# ---------------------------------------------------------------------------
# Commands
# ---------------------------------------------------------------------------


def _fmt(v: float) -> str:
    return repr(float(v)) if v != int(v) or abs(v) >= 1e16 else str(int(v))


def _run_zoom(args: argparse.Namespace) -> int:
    from ._api import _requested_workers, lanczos_zoom

    if args.size is not None and args.size < 1:
        raise CLIError(f"--size must be at least 1, got {args.size}")
    if not np.isfinite(args.mag) or args.mag == 0.0:
        raise CLIError(f"--mag must be finite and non-zero, got {args.mag}")
    try:
        _requested_workers(args.workers)
    except (TypeError, ValueError) as exc:
        raise CLIError(str(exc)) from None
    # On a Dask scheduler the tasks run in parallel: one kernel thread each unless asked.
    workers = 1 if args.workers is None and args.scheduler is not None else args.workers

    def transform(data: np.ndarray, src: str) -> Tuple[np.ndarray, Geometry]:
        result = lanczos_zoom(data, args.mag, size=args.size, fill=args.fill, workers=workers)
        n_in, n_out = data.shape[0], result.shape[0]
        # Output index i samples input position (i - n_out // 2) / mag + n_in // 2, on both axes.
        step = 1.0 / args.mag
        offset = n_in // 2 - (n_out // 2) * step
        history = f"zoom --mag {_fmt(args.mag)} --size {n_out} (input {n_in} x {n_in}, Lanczos-6)"
        return result, Geometry(history, (np.diag([step, step]), np.array([offset, offset])))

    return _process(args, transform)


def _pair_option(values: Optional[List[float]], name: str, default: float) -> Any:
    if values is None:
        return default
    if len(values) > 2:
        raise CLIError(f"{name} takes one value, or two (rows first)")
    return values[0] if len(values) == 1 else tuple(values)


def _pair(value: Any) -> Tuple[float, float]:
    return (float(value[0]), float(value[1])) if isinstance(value, tuple) else (float(value), float(value))


def _run_resample(args: argparse.Namespace) -> int:
    from ._api import _check_columns, cubic_conv_threaded
    from .coords import rectify_map, scale_shift_map

    modes = [
        name
        for name, used in (
            ("--x/--y", args.x is not None or args.y is not None),
            ("--scale/--shift", args.scale is not None or args.shift is not None),
            ("--rectify", args.rectify is not None),
        )
        if used
    ]
    if len(modes) != 1:
        raise CLIError(
            "give exactly one of --x X.npy --y Y.npy, --scale/--shift, or --rectify OFFSETS.npy"
            + (f" (got {' and '.join(modes)})" if modes else "")
        )
    if args.out_shape is not None and modes[0] != "--scale/--shift":
        raise CLIError("--out-shape goes with --scale/--shift only")
    if args.out_shape is not None and min(args.out_shape) < 1:
        raise CLIError(f"--out-shape needs sizes of at least 1, got {args.out_shape[0]} {args.out_shape[1]}")
    # Check the worker count once, before any file is read.
    from ._api import _requested_workers

    try:
        _requested_workers(args.workers)
    except (TypeError, ValueError) as exc:
        message = str(exc).replace("workers=", "--workers ").replace("workers must", "--workers must")
        raise CLIError(message.replace(" (or None for all cores)", "").replace(", or None or -1", ", or -1")) from None

    coords: Callable[[np.ndarray], Tuple[Any, Any]]
    geometry: Callable[[np.ndarray], Geometry]
    if modes[0] == "--x/--y":
        if args.x is None or args.y is None:
            raise CLIError("--x and --y go together: give both coordinate files")
        x, y = read_array(args.x, "--x"), read_array(args.y, "--y")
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
            return Geometry(f"resample --x {os.path.basename(args.x)} --y {os.path.basename(args.y)} (cubic convolution)",
                            reason="--x/--y")

    elif modes[0] == "--scale/--shift":
        scale = _pair_option(args.scale, "--scale", 1.0)
        shift = _pair_option(args.shift, "--shift", 0.0)
        (sy, sx), (dy, dx) = _pair(scale), _pair(shift)

        def coords(data: np.ndarray) -> Tuple[Any, Any]:
            return scale_shift_map(args.out_shape or data.shape, scale=scale, shift=shift)

        def geometry(data: np.ndarray) -> Geometry:
            ny, nx = args.out_shape or data.shape
            history = (
                f"resample --scale {_fmt(sy)} {_fmt(sx)} --shift {_fmt(dy)} {_fmt(dx)} --out-shape {ny} {nx} "
                "(cubic convolution)"
            )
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

    # On a Dask scheduler the tasks run in parallel: one kernel thread each unless asked.
    workers = 1 if args.workers is None and args.scheduler is not None else args.workers

    def transform(data: np.ndarray, src: str) -> Tuple[np.ndarray, Geometry]:
        x, y = coords(data)
        return cubic_conv_threaded(data, x, y, workers=workers, check=False), geometry(data)

    return _process(args, transform)


def _run_demo(args: argparse.Namespace) -> int:
    from .demo import run_demo

    run_demo(args.output)
    return 0


class Interrupted(BaseException):
    """SIGINT, SIGTERM or SIGHUP arrived: the run stops, cleans up and exits non-zero."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


_INTERRUPTS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))


class _SignalState:
    def __init__(self) -> None:
        self.held = 0  # inside _signals_held: a signal waits until the block ends
        self.pending: Optional[int] = None
        self.fired = False  # the run is stopping: later signals must not cut its cleanup short


_state = _SignalState()


def _on_signal(signum: int, frame: Any) -> None:
    if _state.fired:
        return
    if _state.held:
        _state.pending = signum
        return
    _state.fired = True
    raise Interrupted(signum)


class _signals_held:
    """A block that no signal cuts short (renaming the outputs, removing temporary files)."""

    def __enter__(self) -> None:
        _state.held += 1

    def __exit__(self, *exc: Any) -> None:
        _state.held -= 1
        if not _state.held and _state.pending is not None and not _state.fired:
            _state.fired = True
            raise Interrupted(_state.pending)


def _signal_name(signum: int) -> str:
    try:
        return signal.Signals(signum).name
    except ValueError:
        return f"signal {signum}"


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    global _state
    _state = _SignalState()
    previous: Dict[int, Any] = {}
    if threading.current_thread() is threading.main_thread():
        for signum in _INTERRUPTS:
            previous[signum] = signal.signal(signum, _on_signal)
    try:
        return _run(args)
    except Interrupted as exc:
        print(f"quintap: interrupted by {_signal_name(exc.signum)}; removed every unfinished output", file=sys.stderr)
        return 128 + exc.signum
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _run(args: argparse.Namespace) -> int:
    try:
        return int(args.func(args))
    except CLIError as exc:
        message = str(exc)
    except (TypeError, ValueError) as exc:
        message = str(exc)
    except MemoryError as exc:
        message = f"out of memory{': ' + str(exc) if str(exc) else ''}"
    except KeyboardInterrupt:
        print("quintap: interrupted", file=sys.stderr)
        return 130
    except OSError as exc:
        name = f"{exc.filename}: " if exc.filename else ""
        message = f"{name}{exc.strerror or exc}"
    except Exception as exc:  # a bug: still one line, never a traceback
        message = f"unexpected {type(exc).__name__}: {exc}"
    print(f"quintap: error: {message}", file=sys.stderr)
    return 1


def entry_point() -> None:
    """Console-script entry: ``quintap``."""
    sys.exit(main())

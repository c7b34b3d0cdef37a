"""The public kernels: argument checking, conversion, and the ctypes calls.

The C libraries trust every argument, so everything a user can get wrong is
caught here, before any call: each mistake becomes a ``TypeError`` or
``ValueError`` whose message names the argument and says what was expected.
Sizes are range-checked before any array is converted or materialized, so an
oversized broadcast view is refused without allocating it.

The ctypes calls release the GIL and the kernels keep no state, so any number
of Python threads may call these functions at once on distinct outputs.
"""

from __future__ import annotations

import ctypes
import math
import numbers
import os
from dataclasses import dataclass
from typing import Any, Iterator, Optional, Tuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _docs
from ._native import TARGET_NAMES, load_libraries

# numpy.exceptions since numpy 1.25; the top-level name before.
_TooHardError: type[Exception] = getattr(np, "exceptions", np).TooHardError

__all__ = [
    "roundval",
    "cubic_conv",
    "cubic_conv_threaded",
    "lanczos_zoom",
    "INT32_MAX",
    "MIN_PIXELS_PER_WORKER",
    "MIN_PIXELS_PER_ZOOM_WORKER",
]

_libs = load_libraries()
_double_p = ctypes.POINTER(ctypes.c_double)

#: Largest size (width, height, side) the kernels accept: they take 32-bit ints.
INT32_MAX = 2**31 - 1

#: Output pixels whose resampling costs as much as starting and joining one
#: libquintapthread worker.  With k workers on N pixels a call takes about
#: k * start + (N / k) * per_pixel, shortest at k = sqrt(N / this), so that is
#: the count used (1 below 4 * this).  Measured with
#: ``bench/workers_threshold.py`` on a 16-core x86-64 Linux VM with the
#: AVX-512 path: a thread start costs about 50 us there and one worker about
#: 23 ns per pixel; the best counts seen were 2 at 4096 pixels, 4 at
#: 16384-65536, 8 at 147456 and 8-16 at 262144, against 3, 6, 8 and 11 from
#: the rule.
MIN_PIXELS_PER_WORKER = 2048

#: The same for the zoom (liblancmagthread), whose 13 x 13-tap pixel costs
#: more: about 32 ns per pixel on one worker against 30-50 us per thread start,
#: measured on a 15-core AMD EPYC VM with the AVX2 path (noisy, shared).  The
#: best counts seen were 4 at 16384 pixels, 8 at 65536 and 15 at 262144,
#: against 4, 8 and 16 from the rule.
MIN_PIXELS_PER_ZOOM_WORKER = 1024

#: Coordinate arrays that are not already C-contiguous float64 of the output's
#: full shape are converted this many elements (32 MiB) at a time, so a 1-D x
#: or a (ny_out, 1) y never costs a full output-sized copy.
_BLOCK_ELEMENTS = 1 << 22


# ---------------------------------------------------------------------------
# Argument checks
# ---------------------------------------------------------------------------


def _from_pandas(value: Any, name: str) -> Any:
    """A pandas Series, DataFrame or array as numpy: nullable dtypes (Int64, Float64, boolean) without
    missing values become their numpy dtype; missing values are refused.  Anything else is returned as is."""
    if not type(value).__module__.startswith("pandas") or not hasattr(value, "to_numpy"):
        return value
    dtypes = list(value.dtypes) if hasattr(value, "columns") else [value.dtype]
    nullable = [d for d in dtypes if hasattr(d, "numpy_dtype")]
    if not nullable:
        return value
    missing = value.isna()
    if bool(np.asarray(missing).any()):
        raise ValueError(f"{name} has missing values (pandas NA); fill them first, e.g. with .fillna(...) or .to_numpy(na_value=np.nan)")
    try:
        target = np.result_type(*(getattr(d, "numpy_dtype", d) for d in dtypes))
    except TypeError:
        return value
    return value.to_numpy(dtype=target)


def _real_array(value: Any, name: str) -> np.ndarray:
    """``value`` as an ndarray of a real dtype, not yet converted (no copy for arrays).

    Masked arrays are refused (their mask would be lost); see :func:`_image` for images.
    """
    if isinstance(value, np.ma.MaskedArray):
        raise TypeError(
            f"{name} is a masked array; quintap would lose its mask. Pass {name}.filled(value) "
            "(positions) or a plain array"
        )
    value = _from_pandas(value, name)
    try:
        arr = np.asarray(value)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{name} must be an array of real numbers; numpy cannot read it as one ({exc})") from None
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers that can be read as float64, got dtype {arr.dtype}")
    return arr


def _check_size(value: int, name: str) -> None:
    if value > INT32_MAX:
        raise ValueError(f"{name} is {value}, larger than the kernels' limit of 2**31 - 1 = {INT32_MAX}")


def _image(image: ArrayLike, name: str = "image") -> np.ndarray:
    """A checked 2-D real image.  A masked array's masked pixels become NaN (a float64 copy)."""
    if isinstance(image, np.ma.MaskedArray):
        data = _real_array(np.ma.getdata(image), name)
        mask = np.ma.getmaskarray(image)
        image = data
        if mask.any():
            image = np.array(data, dtype=np.float64)
            image[mask] = np.nan
    img = _real_array(image, name)
    if img.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array (ny_in, nx_in), got {img.ndim}-D with shape {img.shape}")
    if img.size == 0:
        raise ValueError(f"{name} must not be empty, got shape {img.shape}")
    _check_size(img.shape[0], f"{name} height (ny_in)")
    _check_size(img.shape[1], f"{name} width (nx_in)")
    return img


def _real_scalar(value: Any, name: str) -> float:
    if isinstance(value, np.ndarray) and value.ndim == 0:
        value = value[()]
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__} {value!r}")
    return float(value)


def _int_arg(value: Any, name: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {type(value).__name__} {value!r}")
    return int(value)


def _broadcast_to_out(xa: np.ndarray, ya: np.ndarray, out: np.ndarray) -> Tuple[int, ...]:
    """Checks out and that x and y broadcast to its shape; returns that shape."""
    _check_out(out, None)
    try:
        shape = np.broadcast_shapes(xa.shape, ya.shape, out.shape)
    except ValueError:
        shape = None
    if shape != out.shape:
        raise ValueError(
            f"x with shape {xa.shape} and y with shape {ya.shape} do not broadcast to out's shape {out.shape}"
        )
    return shape


def _check_out(out: Any, shape: Optional[Tuple[int, ...]]) -> np.ndarray:
    """``out`` must be a writeable, C-contiguous native float64 2-D array (of ``shape`` if given)."""
    if not isinstance(out, np.ndarray) or isinstance(out, np.ma.MaskedArray):
        raise TypeError(f"out must be a numpy.ndarray of float64, got {type(out).__name__}")
    if out.dtype != np.float64:
        raise TypeError(f"out must have dtype float64 in native byte order, got {out.dtype.str!r} ({out.dtype})")
    if out.ndim != 2:
        raise ValueError(f"out must be 2-D, got shape {out.shape}")
    if shape is not None and out.shape != shape:
        raise ValueError(f"out must have shape {shape}, got {out.shape}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous; pass np.ascontiguousarray(out) or a new array")
    if not out.flags.writeable:
        raise ValueError("out must be writeable, got a read-only array")
    return out


def _overlaps(a: np.ndarray, b: np.ndarray) -> bool:
    if not np.may_share_memory(a, b):
        return False
    try:
        # numpy's stubs admit max_work -1 and 0 only; any bound is valid.
        return bool(np.shares_memory(a, b, max_work=100_000))  # type: ignore[arg-type]
    except _TooHardError:
        return True  # cannot tell cheaply: assume the worst


def _check_no_overlap(out: np.ndarray, **inputs: np.ndarray) -> None:
    for name, arr in inputs.items():
        if _overlaps(out, arr):
            raise ValueError(f"out shares memory with {name}; the output must be a separate array")


def _fill_value(fill: Any) -> float:
    return _real_scalar(fill, "fill")


# ---------------------------------------------------------------------------
# The arguments of the calls on positions: cubic_conv, cubic_conv_threaded, warp
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class _Form:
    """What one kind of call takes as x and y, in the words of its messages."""

    x_dims: str  # what x may be, said when it has more than 2 dimensions
    y_dims: str  # the same for y
    pair_hint: str  # ends the message for x and y that do not broadcast together
    shape_hint: str  # ends the message for x and y that broadcast to fewer than 2 dimensions
    columns: bool  # x is a column position: the same in every output row


#: cubic_conv and cubic_conv_threaded: a column position per output column, a row position per row or pixel.
_BY_COLUMN = _Form("1-D (one position per output column) or 2-D", "2-D, (ny_out, 1) or 1-D",
                   "x is one position per output column (nx_out,) and y is (ny_out, 1) or (ny_out, nx_out)",
                   ": give y as a column (ny_out, 1) or a 2-D array", columns=True)

#: warp: a column and a row position of its own for every output pixel.
_PIXEL_DIMS = "2-D (ny_out, nx_out) or broadcast to it"
_BY_PIXEL = _Form(_PIXEL_DIMS, _PIXEL_DIMS,
                  "give both as (ny_out, nx_out), or as a row (1, nx_out) and a column (ny_out, 1)", "", columns=False)


class _Positions:
    """Checked arguments of one call that samples ``image`` at positions x, y; coordinates still unconverted.

    Every check of the image, the positions and ``out`` happens here, with
    ``form``'s rules and words, before any array is converted: the output's
    sizes are range-checked on the broadcast shapes alone.  ``check`` tests a
    2-D x of a column form for being the same in every row.
    """

    __slots__ = ("image", "xb", "yb", "shape")

    def __init__(self, image: ArrayLike, x: ArrayLike, y: ArrayLike, out: Optional[np.ndarray],
                 form: _Form, check: bool = True):
        img = _image(image)
        xa = _real_array(x, "x")
        ya = _real_array(y, "y")
        for name, a, dims in (("x", xa, form.x_dims), ("y", ya, form.y_dims)):
            if a.ndim > 2:
                raise ValueError(f"{name} must be {dims}, got shape {a.shape}")
        if out is not None:
            shape = _broadcast_to_out(xa, ya, out)
        else:
            try:
                shape = np.broadcast_shapes(xa.shape, ya.shape)
            except ValueError:
                raise ValueError(
                    f"x with shape {xa.shape} and y with shape {ya.shape} do not broadcast together; {form.pair_hint}"
                ) from None
            if len(shape) != 2:
                raise ValueError(
                    f"x with shape {xa.shape} and y with shape {ya.shape} broadcast to {shape}, but the output "
                    f"must be 2-D (ny_out, nx_out){form.shape_hint}"
                )
        _check_size(shape[0], "output height (ny_out)")
        _check_size(shape[1], "output width (nx_out)")
        if out is not None:
            _check_no_overlap(out, image=img, x=xa, y=ya)
        self.shape = (int(shape[0]), int(shape[1]))
        self.xb = np.broadcast_to(xa, self.shape)
        if form.columns and check:
            _check_columns(self.xb)
        self.image = np.ascontiguousarray(img, dtype=np.float64)
        self.yb = np.broadcast_to(ya, self.shape)

    def blocks(self) -> Iterator[Tuple[int, int, np.ndarray, np.ndarray]]:
        """(first row, end row, x block, y block), the blocks C-contiguous float64.

        Arrays already in that form are passed whole, without a copy; others are
        converted a block of rows at a time.  Every block holds the same
        positions the full arrays would, so the results are the same.
        """
        ny, nx = self.shape
        xb, yb = self.xb, self.yb
        if _ready(xb) and _ready(yb):
            yield 0, ny, xb, yb
            return
        rows = max(1, _BLOCK_ELEMENTS // max(nx, 1))
        x_same_rows = xb.strides[0] == 0
        x_cached: Optional[np.ndarray] = None
        for r0 in range(0, ny, rows):
            r1 = min(ny, r0 + rows)
            if x_same_rows:
                # Every row of x is the same: convert one block and reuse it.
                if x_cached is None:
                    x_cached = np.ascontiguousarray(xb[: r1 - r0], dtype=np.float64)
                xblk = x_cached[: r1 - r0]
            else:
                xblk = np.ascontiguousarray(xb[r0:r1], dtype=np.float64)
            yield r0, r1, xblk, np.ascontiguousarray(yb[r0:r1], dtype=np.float64)


def _ready(a: np.ndarray) -> bool:
    return a.dtype == np.float64 and a.flags.c_contiguous


def _check_columns(xb: np.ndarray) -> None:
    """Every row of x must equal the first: the column position depends on the column only."""
    if xb.shape[0] <= 1 or xb.strides[0] == 0 or xb.size == 0:
        return
    first = xb[0]
    step = max(1, _BLOCK_ELEMENTS // xb.shape[1])
    for r0 in range(1, xb.shape[0], step):
        _check_rows_equal(xb[r0 : r0 + step], first, r0, 0)


def _check_rows_equal(block: np.ndarray, first: np.ndarray, r0: int, c0: int) -> None:
    """Each row of ``block`` (rows r0.., columns c0.. of x) must equal ``first``, x's
    first row over those columns; NaN counts as equal to NaN."""
    same = (block == first) | (np.isnan(block) & np.isnan(first))
    if not same.all():
        r, c = np.argwhere(~same)[0]
        raise ValueError(
            f"x must be the same in every row (the column position depends on the column only), "
            f"but x[{r0 + r}, {c0 + c}] = {float(block[r, c])!r} differs from x[0, {c0 + c}] = {float(first[c])!r}; "
            "pass x as a 1-D array of column positions, or check=False to skip this test"
        )


def _ptr(a: np.ndarray) -> Any:
    return a.ctypes.data_as(_double_p)


def simd_target() -> str:
    """The instruction-set path the kernels take in this process.

    ``"avx2"``, ``"sse2"`` or ``"scalar"`` on x86-64, ``"neon"`` or
    ``"scalar"`` on AArch64 (``"scalar"`` elsewhere): the widest the
    processor and operating system support, lowered to the
    ``QUINTAP_MAX_TARGET`` environment variable if it names a narrower one
    of the same processor when the kernels are first used.  Every path gives the same bits; only the speed differs.
    """
    return TARGET_NAMES[_libs.quintap.quintap_simd_target()]


def roundval(v: float) -> float:
    """Round to the nearest integer, halves away from zero, as the kernels do.

    Computed by libquintap as ``floor(v + 0.5)`` for ``v > 0`` and
    ``-floor(0.5 - v)`` otherwise.  The formula is binding: ``roundval(0.0)``
    is ``-0.0``, ``roundval(0.49999999999999994)`` is ``1.0`` (the sum rounds
    up), and NaN stays NaN.

    Parameters
    ----------
    v : float
        Any real number.

    Returns
    -------
    float
        The rounded value.

    Examples
    --------
    >>> quintap.roundval(2.5), quintap.roundval(-2.5)
    (3.0, -3.0)
    """
    return float(_libs.quintap.roundval(_real_scalar(v, "v")))


@_docs.shared(out=_docs.out(), fill=_docs.fill())
def cubic_conv(
    image: ArrayLike,
    x: ArrayLike,
    y: ArrayLike,
    *,
    out: Optional[NDArray[np.float64]] = None,
    fill: float = 0.0,
    check: bool = True,
) -> NDArray[np.float64]:
    """Resample ``image`` at one position per output pixel (cubic convolution).

    Output pixel ``(r, c)`` is the separable Keys cubic-convolution kernel
    (a = -0.5, 5 x 5 taps around the nearest input pixel) evaluated at input
    column ``x[r, c]`` and input row ``y[r, c]`` (after broadcasting), on the
    calling thread by libquintap.  Positions are in input-pixel units and the
    integer ``k`` is the centre of pixel ``k``.  Taps outside the input are
    left out of the sum without renormalisation.

    Parameters
    ----------
    image : array_like, shape (ny_in, nx_in)
        Input image of any real dtype; converted to C-contiguous native
        float64, copying only when needed.  A masked array's masked pixels are read as NaN.  Masked
        coordinates or ``out`` are refused (TypeError); pandas nullable
        dtypes without missing values are converted.
    x : array_like, shape (nx_out,) or (ny_out, nx_out)
        Input column position of each output column.  It must be the same in
        every output row (the column position depends on the column only),
        which a 1-D ``x`` is by construction.
    y : array_like, shape (ny_out, 1) or (ny_out, nx_out)
        Input row position of each output row, or of every output pixel.
        ``x`` and ``y`` broadcast to the output shape (ny_out, nx_out).
    {out}
    {fill}
    check : bool, default True
        Test that a 2-D ``x`` is the same in every row.  ``check=False`` skips
        the test; a varying ``x`` then gives meaningless, but not unsafe,
        results.

    Returns
    -------
    ndarray of float64, shape (ny_out, nx_out)
        ``out`` if given, else a new array.

    Notes
    -----
    A pixel whose position lies outside ``[0, nx_in) x [0, ny_in)`` is not
    written: it keeps ``out``'s value, or ``fill``.  :func:`cubic_conv_threaded`
    writes every pixel instead (0.0 where no tap lies inside).  Inside the
    input the two give bit-identical results.  A NaN position gives 0.0.

    Examples
    --------
    Shift an image by a third of a pixel to the right:

    >>> img = np.arange(20.0).reshape(4, 5)
    >>> x = np.arange(5) - 1 / 3          # one position per output column
    >>> y = np.arange(4)[:, None]          # one position per output row
    >>> quintap.cubic_conv(img, x, y).shape
    (4, 5)
    """
    fill_value = _fill_value(fill)
    args = _Positions(image, x, y, out, _BY_COLUMN, check)
    result = out if out is not None else np.full(args.shape, fill_value)
    ny_in, nx_in = args.image.shape
    nx = args.shape[1]
    if result.size == 0:
        return result
    kernel = _libs.quintap.cubic_conv_c
    for r0, r1, xblk, yblk in args.blocks():
        kernel(_ptr(args.image), nx_in, ny_in, _ptr(result[r0:r1]), nx, r1 - r0, _ptr(xblk), _ptr(yblk))
    return result


def _usable_cpus() -> int:
    counter = getattr(os, "process_cpu_count", None)  # Python >= 3.13
    if counter is not None:
        n = counter()
    elif hasattr(os, "sched_getaffinity"):
        n = len(os.sched_getaffinity(0))
    else:  # pragma: no cover - platforms without affinity masks
        n = os.cpu_count()
    return max(1, n or 1)


def _requested_workers(workers: Any) -> int:
    """The worker count asked for, with scipy.fft's conventions."""
    ncpu = _usable_cpus()
    if workers is None:
        return ncpu
    if isinstance(workers, (bool, np.bool_)) or not isinstance(workers, numbers.Integral):
        raise TypeError(f"workers must be an int (or None for all cores), got {type(workers).__name__} {workers!r}")
    w = int(workers)
    if w == 0:
        raise ValueError("workers must not be 0: give a positive count, or None or -1 for all cores")
    if w < 0:
        wrapped = ncpu + 1 + w
        if wrapped < 1:
            raise ValueError(
                f"workers={w} is out of range: negative counts wrap around the {ncpu} usable cores "
                f"(-1 is all of them), so the smallest allowed is {-ncpu}"
            )
        return wrapped
    return w


def _effective_workers(requested: int, rows: int, cols: int, min_pixels: int = MIN_PIXELS_PER_WORKER) -> int:
    """Threads actually started for ``rows`` x ``cols`` output pixels.

    At most one per output row, one per usable core (more only add start-up
    cost to a CPU-bound kernel, and a huge count could exhaust the process's
    threads, which ends the process), and sqrt(pixels / min_pixels), where
    the start-up cost of more threads outweighs what they save (min_pixels:
    the output pixels that cost as much as one thread start, by kernel).
    The results do not depend on the count.
    """
    by_size = max(1, math.isqrt((rows * cols) // min_pixels))
    return max(1, min(requested, rows, _usable_cpus(), by_size))


@_docs.shared(workers=_docs.workers(), out=_docs.out(every_pixel=True))
def cubic_conv_threaded(
    image: ArrayLike,
    x: ArrayLike,
    y: ArrayLike,
    *,
    workers: Optional[int] = None,
    out: Optional[NDArray[np.float64]] = None,
    check: bool = True,
) -> NDArray[np.float64]:
    """Resample ``image`` like :func:`cubic_conv`, split by rows over threads.

    The same cubic-convolution sums as :func:`cubic_conv`, computed by
    libquintapthread on blocks of output rows, one POSIX thread each.  The
    result is bit-identical for every worker count.

    Parameters
    ----------
    image : array_like, shape (ny_in, nx_in)
        Input image of any real dtype; converted to float64 only when needed.
        A masked array's masked pixels are read as NaN.
    x : array_like, shape (nx_out,) or (ny_out, nx_out)
        Input column position of each output column, the same in every row.
    y : array_like, shape (ny_out, 1) or (ny_out, nx_out)
        Input row position of each output row or pixel.  ``x`` and ``y``
        broadcast to the output shape.
    {workers}
    {out}
    check : bool, default True
        Test that a 2-D ``x`` is the same in every row; False skips it.

    Returns
    -------
    ndarray of float64, shape (ny_out, nx_out)
        ``out`` if given, else a new array.

    Raises
    ------
    MemoryError
        If the library cannot allocate its scratch tables.

    Notes
    -----
    Unlike :func:`cubic_conv`, every output pixel is written: a position
    outside the input gets the sum of whichever taps lie inside, and 0.0 when
    none does.  At positions inside ``[0, nx_in) x [0, ny_in)`` both functions
    give the same bits.  A NaN position gives 0.0.
    """
    requested = _requested_workers(workers)
    args = _Positions(image, x, y, out, _BY_COLUMN, check)
    ny_in, nx_in = args.image.shape
    nx = args.shape[1]
    result = out if out is not None else np.empty(args.shape)
    if result.size == 0:
        return result
    kernel = _libs.quintapthread.cubic_conv_c
    for r0, r1, xblk, yblk in args.blocks():
        nthreads = _effective_workers(requested, r1 - r0, nx)
        status = kernel(
            _ptr(args.image), nx_in, ny_in, _ptr(result[r0:r1]), nx, r1 - r0, _ptr(xblk), _ptr(yblk), nthreads
        )
        if status != 0:
            raise MemoryError(
                f"cubic_conv_threaded: the kernel could not allocate its scratch tables for {nx} output columns"
            )
    return result


# ---------------------------------------------------------------------------
# Lanczos zoom
# ---------------------------------------------------------------------------


@_docs.shared(
    out=_docs.out("its shape is (size, size)", "``image``"),
    fill=_docs.fill(),
    workers=_docs.workers("MIN_PIXELS_PER_ZOOM_WORKER", "  With 1 the zoom runs on the calling thread."),
)
def lanczos_zoom(
    image: ArrayLike,
    mag: float,
    *,
    size: Optional[int] = None,
    out: Optional[NDArray[np.float64]] = None,
    fill: float = 0.0,
    workers: Optional[int] = None,
) -> NDArray[np.float64]:
    """Magnify or shrink a square image about its centre (Lanczos-6 kernel).

    Output index ``i`` on either axis samples input position
    ``(i - size // 2) / mag + n_in // 2``, so the centre pixel maps onto the
    centre pixel and one output pixel spans ``1 / mag`` input pixels.  Each
    output pixel is a 13 x 13-tap sum with weights sinc(t) sinc(t / 6), from
    liblancmag on the calling thread, or from liblancmagthread on blocks of
    output rows, one POSIX thread each.  The result is bit-identical for every
    worker count.

    Parameters
    ----------
    image : array_like, shape (n_in, n_in)
        Square input image of any real dtype.  A masked array's masked pixels are read as NaN.
    mag : float
        Magnification, output pixels per input pixel: finite and non-zero.  A
        negative value also mirrors both axes about the centre.
    size : int, optional
        Side of the square output, at least 1; default the input's.
    {out}
    {fill}
    {workers}

    Returns
    -------
    ndarray of float64, shape (size, size)
        ``out`` if given, else a new array.

    Raises
    ------
    MemoryError
        If the library cannot allocate its weight tables.

    Notes
    -----
    Only output pixels whose whole 13 x 13 window lies inside the input are
    written (so at least a 6-pixel border keeps ``out``'s values or ``fill``),
    and the weights are not renormalised.

    Examples
    --------
    >>> img = np.random.default_rng(0).random((64, 64))
    >>> quintap.lanczos_zoom(img, 2.0).shape
    (64, 64)
    """
    requested = _requested_workers(workers)
    img = _image(image)
    if img.shape[0] != img.shape[1]:
        raise ValueError(f"image must be square for lanczos_zoom, got shape {img.shape}")
    m = _real_scalar(mag, "mag")
    if not np.isfinite(m) or m == 0.0:
        raise ValueError(f"mag must be finite and non-zero, got {m!r}")
    n_in = img.shape[0]
    if size is None:
        n_out = n_in
    else:
        n_out = _int_arg(size, "size")
        if n_out < 1:
            raise ValueError(f"size must be at least 1, got {n_out}")
        _check_size(n_out, "size")
    fill_value = _fill_value(fill)
    if out is not None:
        _check_out(out, (n_out, n_out))
        _check_no_overlap(out, image=img)
        result = out
    else:
        result = np.full((n_out, n_out), fill_value)
    src = np.ascontiguousarray(img, dtype=np.float64)
    nthreads = _effective_workers(requested, n_out, n_out, MIN_PIXELS_PER_ZOOM_WORKER)
    if nthreads == 1:
        status = _libs.lancmag.ovra_lancmag_c(_ptr(src), n_in, _ptr(result), n_out, m)
    else:
        status = _libs.lancmagthread.ovra_lancmag_c(_ptr(src), n_in, _ptr(result), n_out, m, nthreads)
    if status != 0:
        raise MemoryError(f"lanczos_zoom: the kernel could not allocate its weight tables for size {n_out}")
    return result

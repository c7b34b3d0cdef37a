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
import threading
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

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


def _meminfo() -> Dict[str, int]:
    """/proc/meminfo's fields in bytes (Linux), else empty."""
    fields: Dict[str, int] = {}
    try:
        with open("/proc/meminfo") as fh:
            for line in fh:
                name, _, rest = line.partition(":")
                parts = rest.split()
                if parts and parts[0].isdigit():
                    fields[name] = int(parts[0]) * (1024 if parts[1:] == ["kB"] else 1)
    except OSError:
        pass
    return fields


def _cgroup_room(proc: str = "/proc/self/cgroup", root: str = "/sys/fs/cgroup") -> Optional[int]:
    """What the memory limit of this process's cgroup (v2) still leaves, if it has one.

    The cgroup's usage counts the page cache of the files its processes
    read; the inactive part of it (``inactive_file`` in memory.stat) is
    what the kernel drops first when the limit is reached, so it counts as
    room, as MemAvailable counts the cache for the whole system.
    """
    try:
        with open(proc) as fh:
            path = next((line.strip()[3:] for line in fh if line.startswith("0::")), None)
        if path is None:
            return None
        folder = os.path.join(root, path.lstrip("/"))
        with open(os.path.join(folder, "memory.max")) as fh:
            limit = fh.read().strip()
        if not limit.isdigit():
            return None  # "max": no limit
        with open(os.path.join(folder, "memory.current")) as fh:
            current = int(fh.read().strip())
        cache = 0
        try:
            with open(os.path.join(folder, "memory.stat")) as fh:
                for line in fh:
                    name, _, value = line.partition(" ")
                    if name == "inactive_file" and value.strip().isdigit():
                        cache = int(value)
        except OSError:
            pass
        return max(0, int(limit) - current + min(cache, current))
    except (OSError, ValueError):
        return None


def _available_memory() -> Optional[int]:
    """Bytes this process can still allocate before the system must kill a process for memory, or None.

    On Linux: the kernel's estimate of the memory available to new
    allocations without swapping (MemAvailable: free memory plus the page
    cache it can drop), plus the free swap, and no more than what the memory
    limit of the process's cgroup still leaves.  Elsewhere: the total
    physical memory (os.sysconf), a bound no allocation can exceed.
    """
    info = _meminfo()
    if "MemAvailable" in info:
        room = info["MemAvailable"] + info.get("SwapFree", 0)
        cgroup = _cgroup_room()
        return room if cgroup is None else min(room, cgroup)
    try:
        total = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, OSError, ValueError):
        return None
    return int(total) if total > 0 else None


def _gib(n: float) -> str:
    """A size in bytes, in GiB from one GiB up, else in MiB (three significant digits)."""
    return f"{n / 2**30:.3g} GiB" if n >= 2**30 else f"{n / 2**20:.3g} MiB"


def _check_memory(nbytes: int, what: str) -> None:
    """MemoryError, before anything is allocated, if ``what`` needs more than :func:`_available_memory`."""
    if nbytes <= 0:
        return
    room = _available_memory()
    if room is not None and nbytes > room:
        raise MemoryError(f"{what} needs {_gib(nbytes)}, more than the {_gib(room)} of memory available")


def _float64_bytes(*counts: int) -> int:
    return 8 * sum(counts)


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


#: The output types: float64 holds the kernels' result; float32 receives it rounded once.
_OUT_DTYPES = (np.dtype(np.float64), np.dtype(np.float32))


def _check_out(out: Any, shape: Optional[Tuple[int, ...]]) -> np.ndarray:
    """``out`` must be a writeable, C-contiguous native float64 or float32 2-D array (of ``shape`` if given)."""
    if not isinstance(out, np.ndarray) or isinstance(out, np.ma.MaskedArray):
        raise TypeError(f"out must be a numpy.ndarray of float64 or float32, got {type(out).__name__}")
    if out.dtype not in _OUT_DTYPES or not out.dtype.isnative:
        raise TypeError(
            f"out must have dtype float64 or float32 in native byte order, got {out.dtype.str!r} ({out.dtype})"
        )
    if out.ndim != 2:
        raise ValueError(f"out must be 2-D, got shape {out.shape}")
    if shape is not None and out.shape != shape:
        raise ValueError(f"out must have shape {shape}, got {out.shape}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous; pass np.ascontiguousarray(out) or a new array")
    if not out.flags.writeable:
        raise ValueError("out must be writeable, got a read-only array")
    return out


def _out_dtype(dtype: Any, out: Optional[np.ndarray]) -> np.dtype:
    """The dtype of the result: ``dtype`` (float64 or float32, default float64), or ``out``'s."""
    if dtype is None:
        return out.dtype if out is not None else _OUT_DTYPES[0]
    try:
        d = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"dtype must be numpy.float64 or numpy.float32, got {dtype!r}") from None
    if d not in _OUT_DTYPES or not d.isnative:
        raise TypeError(f"dtype must be numpy.float64 or numpy.float32, got {d}")
    if out is not None and out.dtype != d:
        raise ValueError(f"dtype {d} does not match out's dtype {out.dtype}; give one of them")
    chosen: np.dtype = d
    return chosen


class _Output:
    """The array a call returns, and the float64 rows the kernel writes into.

    A float64 result is written in place.  A float32 one is computed a band of
    rows at a time into a float64 buffer, which starts with the band's current
    values when the kernel leaves some pixels unwritten (``keeps``), and each
    band is rounded once into the result: no float64 array of the whole
    output is ever made.  Every float32 value survives the trip to float64
    and back except a signalling NaN, which the conversion quiets: those
    pixels get their own bits back wherever the kernel left them alone.
    """

    __slots__ = ("array", "direct", "keeps", "_fill", "_signalling")

    def __init__(self, shape: Tuple[int, int], out: Optional[np.ndarray], dtype: np.dtype,
                 fill: Optional[float]):
        self.direct = (out.dtype if out is not None else dtype) == np.float64
        self.keeps = fill is not None
        # A new float32 result's bands start at fill in float64: its rounding is what the array would hold.
        self._fill = fill if out is None and not self.direct else None
        if out is not None:
            self.array = out
        elif fill is None or not self.direct:
            self.array = np.empty(shape, dtype=dtype)
        else:
            self.array = np.full(shape, fill, dtype=dtype)
        # The band's signalling NaNs: (flat indices, their float32 bits, their quieted float64 bits).
        self._signalling: Optional[Tuple[np.ndarray, np.ndarray, np.ndarray]] = None

    def rows(self, r0: int, r1: int) -> np.ndarray:
        """The float64 rows r0..r1 the kernel writes."""
        if self.direct:
            return self.array[r0:r1]
        if not self.keeps:
            return np.empty((r1 - r0, self.array.shape[1]))
        if self._fill is not None:
            return np.full((r1 - r0, self.array.shape[1]), self._fill)
        src = self.array[r0:r1]
        with np.errstate(invalid="ignore"):  # a signalling NaN raises the invalid flag as it is quieted
            band = src.astype(np.float64)
        self._signalling = None
        if np.isnan(band).any():  # one cheap pass; the bit test only where there are NaNs at all
            bits = src.view(np.uint32).ravel()
            where = np.flatnonzero(((bits & 0x7FC00000) == 0x7F800000) & ((bits & 0x003FFFFF) != 0))
            if where.size:
                self._signalling = (where, bits[where], band.ravel()[where].view(np.uint64))
        return band

    def store(self, r0: int, band: np.ndarray) -> None:
        """Round a band the kernel wrote into the result (a float64 result already holds it)."""
        if self.direct:
            return
        dst = self.array[r0 : r0 + band.shape[0]]
        with np.errstate(over="ignore"):  # beyond float32's range: infinity, as astype gives
            dst[...] = band
        if self._signalling is not None:
            where, bits32, quieted = self._signalling
            untouched = band.ravel()[where].view(np.uint64) == quieted
            dst.view(np.uint32).ravel()[where[untouched]] = bits32[untouched]
            self._signalling = None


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
    2-D x of a column form for being the same in every row.  ``allocates``
    (the default) checks first that the memory the call needs is available.
    """

    __slots__ = ("image", "xb", "yb", "shape", "dtype")

    def __init__(self, image: ArrayLike, x: ArrayLike, y: ArrayLike, out: Optional[np.ndarray],
                 form: _Form, check: bool = True, allocates: bool = True, dtype: Any = None):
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
        self.dtype = _out_dtype(dtype, out)  # the result's (float64 or float32)
        pixels = self.shape[0] * self.shape[1]
        image_copy = 0 if _ready(img) else img.size
        blocks = 0 if _ready(xa) and _ready(ya) and xa.shape == ya.shape == self.shape else 2 * min(
            pixels, max(_BLOCK_ELEMENTS, self.shape[1]))
        # A float32 result is computed a band of rows at a time into float64 (see blocks(banded=True)).
        band = 0 if self.dtype == np.float64 else min(pixels, max(_BLOCK_ELEMENTS, -(-img.size // 2)) + self.shape[1])
        if allocates:  # the call makes the output (unless given) and converts image and positions
            _check_memory((0 if out is not None else self.dtype.itemsize * pixels)
                          + _float64_bytes(image_copy, blocks, band), f"an output of shape {self.shape}")
        self.xb = np.broadcast_to(xa, self.shape)
        if form.columns and check:
            _check_columns(self.xb)
        self.image = np.ascontiguousarray(img, dtype=np.float64)
        self.yb = np.broadcast_to(ya, self.shape)

    def blocks(self, banded: bool = False) -> Iterator[Tuple[int, int, np.ndarray, np.ndarray]]:
        """(first row, end row, x block, y block), the blocks C-contiguous float64.

        Arrays already in that form are passed whole, without a copy, unless
        ``banded`` asks for blocks of rows all the same; others are converted
        a block of rows at a time.  Every block holds the same positions the
        full arrays would, so the results are the same.
        """
        ny, nx = self.shape
        xb, yb = self.xb, self.yb
        rows = max(1, _BLOCK_ELEMENTS // max(nx, 1))
        if _ready(xb) and _ready(yb):
            # Bands of at least half the input's pixels: the AVX2 kernels check the input for Inf and NaN
            # (and then skip the zero taps) only on calls with at least that many output pixels.
            band = max(1, max(_BLOCK_ELEMENTS, -(-self.image.size // 2)) // max(nx, 1)) if banded else max(ny, 1)
            for r0 in range(0, ny, band):
                r1 = min(ny, r0 + band)
                yield r0, r1, xb[r0:r1], yb[r0:r1]
            return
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


@_docs.shared(out=_docs.out(), dtype=_docs.dtype(), fill=_docs.fill())
def cubic_conv(
    image: ArrayLike,
    x: ArrayLike,
    y: ArrayLike,
    *,
    out: Optional[NDArray[np.floating[Any]]] = None,
    dtype: Any = None,
    fill: float = 0.0,
    check: bool = True,
) -> NDArray[np.floating[Any]]:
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
    {dtype}
    {fill}
    check : bool, default True
        Test that a 2-D ``x`` is the same in every row.  ``check=False`` skips
        the test; a varying ``x`` then gives meaningless, but not unsafe,
        results.

    Returns
    -------
    ndarray of float64 (or float32), shape (ny_out, nx_out)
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
    args = _Positions(image, x, y, out, _BY_COLUMN, check, dtype=dtype)
    result = _Output(args.shape, out, args.dtype, fill_value)
    ny_in, nx_in = args.image.shape
    nx = args.shape[1]
    if result.array.size == 0:
        return result.array
    kernel = _libs.quintap.cubic_conv_c
    for r0, r1, xblk, yblk in args.blocks(banded=not result.direct):
        band = result.rows(r0, r1)
        kernel(_ptr(args.image), nx_in, ny_in, _ptr(band), nx, r1 - r0, _ptr(xblk), _ptr(yblk))
        result.store(r0, band)
    return result.array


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


@_docs.shared(workers=_docs.workers(), out=_docs.out(every_pixel=True), dtype=_docs.dtype())
def cubic_conv_threaded(
    image: ArrayLike,
    x: ArrayLike,
    y: ArrayLike,
    *,
    workers: Optional[int] = None,
    out: Optional[NDArray[np.floating[Any]]] = None,
    dtype: Any = None,
    check: bool = True,
) -> NDArray[np.floating[Any]]:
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
    {dtype}
    check : bool, default True
        Test that a 2-D ``x`` is the same in every row; False skips it.

    Returns
    -------
    ndarray of float64 (or float32), shape (ny_out, nx_out)
        ``out`` if given, else a new array.

    Raises
    ------
    MemoryError
        If the library cannot allocate its scratch tables.

    Warnings
    --------
    libquintapthread ends the whole process (exit status 1, "Cannot make
    thread N" on standard error) when one of its threads cannot be started
    or joined, as when the process has reached its limit of threads or of
    memory: it has no error return.  Call this function only where that is
    acceptable.  The ``quintap resample`` command computes the same bits
    without it.

    Notes
    -----
    Unlike :func:`cubic_conv`, every output pixel is written: a position
    outside the input gets the sum of whichever taps lie inside, and 0.0 when
    none does.  At positions inside ``[0, nx_in) x [0, ny_in)`` both functions
    give the same bits.  A NaN position gives 0.0.
    """
    requested = _requested_workers(workers)
    args = _Positions(image, x, y, out, _BY_COLUMN, check, dtype=dtype)
    ny_in, nx_in = args.image.shape
    nx = args.shape[1]
    result = _Output(args.shape, out, args.dtype, None)
    if result.array.size == 0:
        return result.array
    kernel = _libs.quintapthread.cubic_conv_c
    for r0, r1, xblk, yblk in args.blocks(banded=not result.direct):
        nthreads = _effective_workers(requested, r1 - r0, nx)
        band = result.rows(r0, r1)
        status = kernel(_ptr(args.image), nx_in, ny_in, _ptr(band), nx, r1 - r0, _ptr(xblk), _ptr(yblk), nthreads)
        if status != 0:
            raise MemoryError(
                f"cubic_conv_threaded: the kernel could not allocate its scratch tables for {nx} output columns"
            )
        result.store(r0, band)
    return result.array


# ---------------------------------------------------------------------------
# cubic_conv_threaded's bits through libraries that never end the process
# ---------------------------------------------------------------------------
#
# libquintapthread ends the whole process when a thread cannot be started or
# joined.  The command line, which does not ask for that library by name,
# computes its result another way.  libquintap, which starts no thread, on
# bands of output rows from Python threads (a thread Python cannot start
# leaves its bands to the others) writes every pixel whose position passes
# its range test, with libquintapthread's bits there when x is the same in
# every row: each band's own first row then holds the output's column
# positions, and a pixel's sum reads only its own positions and the whole
# input (the AVX2 path's test of the input for Inf and NaN only chooses
# between two ways of summing that give the same bits).  The pixels it
# leaves out are computed below with the kernels' own arithmetic, operation
# for operation, as libquintapthread computes them: row weights and base
# from the pixel's own y, column base from its own x, column weights from
# the first row's x at its column, the taps inside the input summed row tap
# by row tap, 0.0 when none is.


#: Largest base index the kernels use: a rounded position above it (or below
#: the lower limit, -2147483646) makes every tap skipped, as a NaN does.
_BASE_MAX = 2147483645.0


def _round_half_away(v: np.ndarray) -> np.ndarray:
    """The kernels' rounding rule, elementwise: floor(v + 0.5) if v > 0, else -floor(0.5 - v)."""
    rounded: np.ndarray = np.where(v > 0, np.floor(v + 0.5), -np.floor(0.5 - v))
    return rounded


def _axis_weights(v: np.ndarray) -> Tuple[np.ndarray, List[np.ndarray], List[np.ndarray]]:
    """Base index (int64; -3 where the kernels use no tap) and the five P and Q of positions ``v``."""
    r = _round_half_away(v)
    f = r - v
    P: List[np.ndarray] = []
    Q: List[np.ndarray] = []
    for j in range(5):
        t = float(j - 2) + f
        d = np.abs(t)
        s = t * t
        inner = d <= 1.0
        P.append(np.where(inner, ((d + d) + (-3.0)) * s + 1.0, 0.0))
        Q.append(np.where(inner, (d + (-1.0)) * s, np.where(d <= 2.0, ((s + d * (-5.0)) + 8.0) * d + (-4.0), 0.0)))
    inside = (r >= -(_BASE_MAX + 1.0)) & (r <= _BASE_MAX)  # else (NaN and infinities too) every tap is skipped
    base = np.where(inside, r, -3.0).astype(np.int64)
    return base, P, Q


def _edge_sums(image: np.ndarray, y: np.ndarray, x: np.ndarray, x_first: np.ndarray) -> np.ndarray:
    """libquintapthread's pixels at row positions y, column positions x (column weights from x_first,
    the first row's position at the pixel's column)."""
    ny_in, nx_in = image.shape
    by, Py, Qy = _axis_weights(y)
    bx, _, _ = _axis_weights(x)
    _, Px, Qx = _axis_weights(x_first)
    total = np.zeros(y.shape)
    for j in range(5):
        iy = by + (j - 2)
        row_in = (iy >= 0) & (iy < ny_in)
        iy = np.clip(iy, 0, ny_in - 1)
        for k in range(5):
            ix = bx + (k - 2)
            tap_in = row_in & (ix >= 0) & (ix < nx_in)
            if not tap_in.any():
                continue
            w = (Qx[k] * 0.25) * Qy[j] + (((Py[j] * Qx[k]) + (Px[k] * Qy[j])) * (-0.5) + Px[k] * Py[j])
            total = np.where(tap_in, total + w * image[iy, np.clip(ix, 0, nx_in - 1)], total)
    total[np.isnan(total)] = np.nan  # the one NaN the kernels write
    return total


def _outside(v: np.ndarray, n: int) -> np.ndarray:
    """Where the range test of libquintap rejects positions ``v`` on an axis of n pixels (NaN passes)."""
    result: np.ndarray = (v < 0.0) | (v >= float(n))
    return result


def _near(v: np.ndarray, n: int) -> np.ndarray:
    """Where a position's base lies in -2 .. n + 1, so that some tap of it may lie inside."""
    result: np.ndarray = (v > -2.5) & (v < n + 1.5)
    return result


def _row_range(y: np.ndarray) -> np.ndarray:
    """The smallest and largest row position of each row of ``y``, NaN passed over (NaN if all are), shape (rows, 2)."""
    if y.strides[1] == 0:  # one y per row
        return np.repeat(y[:, :1], 2, axis=1)
    return np.stack([np.fmin.reduce(y, axis=1), np.fmax.reduce(y, axis=1)], axis=1)


def _fill_outside(image: np.ndarray, out: np.ndarray, x_first: np.ndarray, y: np.ndarray,
                  row_range: np.ndarray) -> None:
    """Write libquintapthread's value into every pixel of ``out`` whose position libquintap leaves out.

    ``y`` is the block's row positions, ``x_first`` the column positions,
    the same in every row, and ``row_range`` :func:`_row_range` of ``y``.
    Whole columns and rows whose positions reach no tap are set to 0.0 at
    once; only rows holding a row position outside are tested pixel by
    pixel, the others only in the columns outside.
    """
    ny_in, nx_in = image.shape
    lo, hi = row_range[:, 0], row_range[:, 1]
    outside_rows = _outside(lo, ny_in) | _outside(hi, ny_in)
    far_rows = (hi <= -2.5) | (lo >= ny_in + 1.5)  # no position of the row has a tap row inside
    bad = _outside(x_first, nx_in)
    far_cols = bad & ~_near(x_first, nx_in)
    if far_cols.any():
        out[:, far_cols] = 0.0
    if far_rows.any():
        out[far_rows] = 0.0
    near_cols = np.flatnonzero(bad & ~far_cols)
    others = np.flatnonzero(~outside_rows)  # every row position inside: only the columns outside
    tested = np.flatnonzero(outside_rows & ~far_rows)
    parts_r, parts_c = [np.repeat(others, near_cols.size)], [np.tile(near_cols, others.size)]
    if tested.size:
        sub_r, sub_c = np.nonzero((_outside(y[tested], ny_in) | bad) & ~far_cols)
        parts_r.append(tested[sub_r])
        parts_c.append(sub_c)
    rows, cols = np.concatenate(parts_r), np.concatenate(parts_c)
    if rows.size == 0:
        return
    yv, xv = y[rows, cols], x_first[cols]
    near = _near(yv, ny_in) & _near(xv, nx_in)
    out[rows, cols] = 0.0  # no tap inside
    if near.any():
        r, c = rows[near], cols[near]
        out[r, c] = _edge_sums(image, yv[near], xv[near], xv[near])


def _on_threads(nthreads: int, work: Callable[[], None]) -> None:
    """Run ``work`` on the calling thread and on up to ``nthreads - 1`` Python threads at once, and join them.

    ``work`` must claim its items from a shared supply until none is left:
    a thread that cannot be started is skipped, and the others take its
    share.
    """
    started = []
    try:
        for _ in range(nthreads - 1):
            thread = threading.Thread(target=work, name="quintap-rows", daemon=True)
            try:
                thread.start()
            except RuntimeError:  # no thread can be started now: the ones running take the rest
                break
            started.append(thread)
        work()
    finally:
        for thread in started:
            thread.join()


def _rows_on_threads(image: np.ndarray, out: np.ndarray, x: np.ndarray, y: np.ndarray, nthreads: int,
                     row_range: Optional[np.ndarray] = None) -> None:
    """libquintap on bands of the rows of ``out`` (positions x, y: C-contiguous float64 of its shape), on threads;
    each band also fills its rows of ``row_range`` (:func:`_row_range`), if given (numpy's reductions release
    the GIL too)."""
    ny_in, nx_in = image.shape
    rows, nx = out.shape
    kernel = _libs.quintap.cubic_conv_c
    src = _ptr(image)
    # Two bands per thread: a thread that starts late leaves its second to the others.  More and smaller
    # bands measured slower (each call of libquintap forms its column weights again).
    per_band = max(1, -(-rows // (2 * nthreads)))
    bands = iter(range(0, rows, per_band))
    lock = threading.Lock()

    def work() -> None:
        while True:
            with lock:  # each band goes to the one thread that takes it
                a = next(bands, None)
            if a is None:
                return
            b = min(rows, a + per_band)
            kernel(src, nx_in, ny_in, _ptr(out[a:b]), nx, b - a, _ptr(x[a:b]), _ptr(y[a:b]))
            if row_range is not None:
                row_range[a:b] = _row_range(y[a:b])

    _on_threads(nthreads, work)


def _cubic_conv_every_pixel(image: ArrayLike, x: ArrayLike, y: ArrayLike, workers: Optional[int] = None) -> np.ndarray:
    """:func:`cubic_conv_threaded`'s result, bit for bit, without libquintapthread (which can end the process).

    The pixels inside the input come from libquintap on bands of output
    rows, one Python thread each (the ctypes calls release the GIL; every
    band's first row holds the same column positions as the output's, so
    each band gives the rows of the single call); the others from
    :func:`_fill_outside`.  ``x`` must be the same in every row: it is not
    tested here.
    """
    requested = _requested_workers(workers)
    args = _Positions(image, x, y, None, _BY_COLUMN, check=False)
    result = np.empty(args.shape)
    if result.size == 0:
        return result
    nx = args.shape[1]
    x_first = np.ascontiguousarray(args.xb[0], dtype=np.float64)
    for r0, r1, xblk, yblk in args.blocks():
        block = result[r0:r1]
        y_rows = args.yb[r0:r1]
        # One y per row: its range is the row's y; else each band finds its rows' ranges, on its thread.
        per_row = y_rows.strides[1] == 0
        row_range = _row_range(y_rows) if per_row else np.empty((r1 - r0, 2))
        _rows_on_threads(args.image, block, xblk, yblk, _effective_workers(requested, r1 - r0, nx),
                         None if per_row else row_range)
        with np.errstate(all="ignore"):
            _fill_outside(args.image, block, x_first, y_rows, row_range)
    return result


# ---------------------------------------------------------------------------
# Lanczos zoom
# ---------------------------------------------------------------------------


@_docs.shared(
    out=_docs.out("its shape is (size, size)", "``image``"),
    dtype=_docs.dtype(),
    fill=_docs.fill(),
    workers=_docs.workers("MIN_PIXELS_PER_ZOOM_WORKER", "  With 1 the zoom runs on the calling thread."),
)
def lanczos_zoom(
    image: ArrayLike,
    mag: float,
    *,
    size: Optional[int] = None,
    out: Optional[NDArray[np.floating[Any]]] = None,
    dtype: Any = None,
    fill: float = 0.0,
    workers: Optional[int] = None,
) -> NDArray[np.floating[Any]]:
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
    {dtype}
    {fill}
    {workers}

    Returns
    -------
    ndarray of float64 (or float32), shape (size, size)
        ``out`` if given, else a new array.

    Raises
    ------
    MemoryError
        If the library cannot allocate its weight tables.

    Notes
    -----
    Only output pixels whose whole 13 x 13 window lies inside the input are
    written (so at least a 6-pixel border keeps ``out``'s values or ``fill``),
    and the weights are not renormalised.  The zoom computes the whole output
    in one call, so a float32 result is rounded from a float64 array of the
    output's size, made for the call.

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
    out_dtype = _out_dtype(dtype, out)
    pixels = n_out * n_out
    # A new result, a converted image, and for float32 the output-sized float64 array the zoom writes.
    _check_memory((0 if out is not None else out_dtype.itemsize * pixels) + (0 if out_dtype == np.float64 else 8 * pixels)
                  + _float64_bytes(0 if _ready(img) else img.size), f"an output of shape {(n_out, n_out)}")
    if out is not None:
        _check_no_overlap(out, image=img)
    result = _Output((n_out, n_out), out, out_dtype, fill_value)
    src = np.ascontiguousarray(img, dtype=np.float64)
    band = result.rows(0, n_out)  # the zoom has no row bands: one output-sized float64 array for float32
    nthreads = _effective_workers(requested, n_out, n_out, MIN_PIXELS_PER_ZOOM_WORKER)
    if nthreads == 1:
        status = _libs.lancmag.ovra_lancmag_c(_ptr(src), n_in, _ptr(band), n_out, m)
    else:
        status = _libs.lancmagthread.ovra_lancmag_c(_ptr(src), n_in, _ptr(band), n_out, m, nthreads)
    if status != 0:
        raise MemoryError(f"lanczos_zoom: the kernel could not allocate its weight tables for size {n_out}")
    result.store(0, band)
    return result.array

"""Dask forms of the kernels: resampling too large for memory, and image stacks.

    pip install 'quintap[dask]'      (from a source checkout: pip install '.[dask]')

:func:`cubic_conv`, :func:`cubic_conv_threaded` and :func:`warp` take numpy or dask arrays
and return a lazy dask array chunked by blocks of output rows (and columns, if
asked).  Each task receives only the band of input rows and columns that its
block's positions can reach, and the result equals the single call bit for
bit, edges included.  :func:`lanczos_zoom` zooms a stack of square images, one
task per image chunk.  Each task calls :func:`quintap.cubic_conv`,
:func:`quintap.cubic_conv_threaded` or :func:`quintap.lanczos_zoom`, which
validate their arguments; Dask provides the parallelism and the scheduler
(threads, processes, or a ``dask.distributed`` cluster).

Computing the band of each block needs the positions: numpy coordinate arrays
are scanned once, in parallel, when the graph is built, and dask coordinate
arrays are computed once for it (on the active scheduler), and again inside the
tasks.  Persist an expensive coordinate expression first.
"""

from __future__ import annotations

import math
import uuid
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

try:
    import dask
    import dask.array as da
    from dask.array.core import normalize_chunks
    from dask.highlevelgraph import HighLevelGraph
except ImportError as exc:  # pragma: no cover - exercised only without the extra
    from ._docs import install_hint

    raise ImportError(f"quintap.dask needs Dask: {install_hint('dask')}") from exc

from . import _api, _docs, _warp

__all__ = ["cubic_conv", "cubic_conv_threaded", "lanczos_zoom", "warp", "reproject"]

# ---------------------------------------------------------------------------
# Bands, and why shifted positions give the same bits
# ---------------------------------------------------------------------------
#
# A block of output pixels is computed from the band of input rows
# [k, k + h) (and likewise columns), with every row position handed to the
# kernel as y' = y - k.  The kernel takes the base index b' = roundval(y') and
# the fraction f' = b' - y', and sums the taps b' - 2 .. b' + 2 that fall inside
# the band.  This reproduces the full call exactly when, for every position
# passed on shifted,
#
#   (1) y - k is exact,
#   (2) roundval(y - k) == roundval(y) - k, the same base moved by k,
#   (3) every tap row of the pixel that lies inside the image lies in the band.
#
# Then b' - y' and b - y are the same real number, so f' == f to the bit, the
# weights are the same, and the same image values are summed in the same order.
#
# (3): the band is [max(0, bmin - 2), min(n, bmax + 3)) where bmin, bmax are
# the smallest and largest base of the positions passed on shifted, computed
# with the kernels' own rounding rule (_roundval below).
#
# (1): only positions whose base lies in -2 .. n + 1 are passed on shifted, so
# |y| < 2**31 + 2 and the last bit of y is worth at most 2**-21.  k is an
# integer in [0, y], so y - k is a multiple of that bit no larger than y in
# magnitude: representable.
#
# (2) fails for a naive shift at half-pixel ties, because roundval rounds
# halves away from zero and is not translation invariant across zero:
# roundval(2.5) = 3 but roundval(2.5 - 3) = roundval(-0.5) = -1, not 0.  Here
# k > 0 only when k = bmin - 2, so every position passed on shifted has
# y >= b - 0.5 >= k + 1.5 and y' >= 1.5: no shift crosses zero, and both y and
# y' take the v > 0 branch, floor(v + 0.5).  For v >= 0.5 the rounded sum
# fl(v + 0.5) has the floor of the exact sum s = v + 0.5: s is a multiple of
# u, the last bit of v, so a non-integral s lies at least u below the next
# integer m.  Rounding moves s by at most half the spacing of the doubles near
# s, which is at most 2u (s <= 2v), so it reaches m only if s = m - u with
# spacing 2u, that is with s >= 2**p > v for some p >= 0.  Then m >= 2**p + 1
# and v = m - u - 0.5 >= 2**p, a contradiction.  (0.49999999999999994, whose
# sum rounds up to 1, is below 0.5.)  The floor of the exact sum commutes
# with integer shifts, so (2) holds.  When k = 0 the positions are passed
# unchanged (-0.0 included).
#
# Positions that are not passed on shifted get a sentinel that gives the full
# call's result in any band:
#
# * libquintap leaves a pixel untouched when y < 0 or y >= ny_in (or the same
#   for x): the test is against the whole input, never the band.  Such a
#   position becomes -1.0, which the band's test rejects as well.  A position
#   that passes is in [0, ny_in), so its base is at most bmax and y' lies in
#   [0, h): the band's test passes it too.  NaN passes the test, gives 0.0,
#   and stays NaN.  A position that passes but whose base the kernel cannot
#   index (above 2**31 - 3) gives 0.0 in the full call; it becomes NaN.
# * libquintapthread writes every pixel, 0.0 where no tap lies inside.  A
#   position whose base lies outside -2 .. n + 1 (or that is NaN or infinite)
#   has no tap inside the image, and becomes NaN, which gives 0.0 in any band.

#: Largest base index the kernels can use (the lower limit lies below -2).
_BASE_MAX = _api._BASE_MAX

#: Output pixels of one default block when the output chunks follow no input.
_DEFAULT_BLOCK_PIXELS = 1 << 21


_roundval = _api._round_half_away


def _axis(v: np.ndarray, n: int, plain: bool) -> Tuple[np.ndarray, Any]:
    """(passed, sentinel) for float64 positions ``v`` on an axis of ``n`` input pixels.

    ``passed`` marks the positions handed on shifted; the others get
    ``sentinel`` (see the comment above).  ``plain`` is libquintap's rules,
    else libquintapthread's.  The bounds are those of the rounded position:
    roundval(v) >= -2 exactly when v > -2.5, and roundval(v) <= m (an integer
    >= 1) exactly when v < m + 0.5, by the floor property above.
    """
    if plain:
        ok = ~((v < 0) | (v >= n))  # the kernel's range test; NaN passes
        passed = (v >= 0) & (v < min(n, _BASE_MAX + 0.5))
        return passed, np.where(ok, np.nan, -1.0)
    return (v > -2.5) & (v < min(n + 1.5, _BASE_MAX + 0.5)), np.nan


def _base_range(v: Any, n: int, plain: bool, ndim: int) -> np.ndarray:
    """[smallest, largest] base of the positions passed on shifted, as a block of ``ndim`` + 1 dims.

    roundval is non-decreasing, so these are the rounded extreme positions.
    (+inf, -inf) when no position is passed.
    """
    v = np.asarray(v, dtype=np.float64)
    passed, _ = _axis(v, n, plain)
    lo_hi = [np.inf, -np.inf]
    if passed.any():
        lo_hi = [float(_roundval(np.min(v, where=passed, initial=np.inf))),
                 float(_roundval(np.max(v, where=passed, initial=-np.inf)))]
    return np.array(lo_hi, dtype=np.float64).reshape((1,) * ndim + (2,))


def _band(lo: float, hi: float, n: int) -> Tuple[int, int]:
    """Input index range [start, stop) holding every tap of bases lo .. hi, clipped to [0, n)."""
    if lo > hi:  # no position reaches the image: any one row serves, it is never read
        return 0, 1
    return max(0, int(lo) - 2), min(n, int(hi) + 3)


def _shifted(v: Any, k: int, n: int, plain: bool) -> np.ndarray:
    v = np.asarray(v, dtype=np.float64)
    passed, sentinel = _axis(v, n, plain)
    shifted: np.ndarray = np.where(passed, v - k if k else v, sentinel)
    return shifted


# ---------------------------------------------------------------------------
# Tasks
# ---------------------------------------------------------------------------


def _resample_block(
    plain: bool,
    band: Any,
    ky: int,
    kx: int,
    ny_in: int,
    nx_in: int,
    x: Any,
    y: Any,
    shape: Tuple[int, int],
    fill: Any,
    workers: int,
    x_rows: Any = None,
    corner: Tuple[int, int] = (0, 0),
) -> np.ndarray:
    """One output block from its band of the input, through the single call."""
    if x_rows is not None:
        _api._check_rows_equal(np.asarray(x_rows), np.asarray(x), *corner)
    xs = np.broadcast_to(_shifted(x, kx, nx_in, plain), (shape[1],))
    ys = _shifted(y, ky, ny_in, plain)
    if ys.shape[0] != shape[0]:
        ys = np.broadcast_to(ys, (shape[0], ys.shape[1]))
    if not plain:
        return _api.cubic_conv_threaded(band, xs, ys, workers=workers, check=False)
    if np.ndim(fill) == 0:
        return _api.cubic_conv(band, xs, ys, fill=fill, check=False)
    out = np.array(np.broadcast_to(fill, shape), dtype=np.float64, order="C")  # a copy: never the caller's fill
    return _api.cubic_conv(band, xs, ys, out=out, check=False)


class _BlockTask:
    """The task of one output block: its constants, and which argument is which.

    The graph hands the task only the chunks it depends on, as positional
    arguments in the order of ``roles``; everything else (numpy inputs
    included) is held here.  ``band`` is a nested list of image chunks (rows
    of chunks), assembled and cut to ``band_cut`` in the task.
    """

    def __init__(self, roles: Tuple[str, ...], band_cut: Tuple[slice, slice], fixed: Dict[str, Any]) -> None:
        self.roles = roles
        self.band_cut = band_cut
        self.fixed = fixed

    def __call__(self, *chunks: Any) -> np.ndarray:
        args = dict(self.fixed)
        args.update(zip(self.roles, chunks))
        band = args.pop("band")
        if "band" in self.roles:
            if len(band) > 1 or len(band[0]) > 1:
                band = _assemble(band)
            else:
                band = band[0][0]
            band = band[self.band_cut]
        return _resample_block(band=band, **args)


def _assemble(chunks: List[List[np.ndarray]]) -> np.ndarray:
    """One array of a nested list of chunks (rows of chunks); a masked one if any chunk is masked.

    np.block keeps the data of masked chunks but drops their masks.
    """
    if any(isinstance(c, np.ma.MaskedArray) for row in chunks for c in row):
        rows = [np.ma.concatenate(row, axis=1) for row in chunks]  # type: ignore[no-untyped-call]
        joined: np.ndarray = np.ma.concatenate(rows, axis=0)  # type: ignore[no-untyped-call]
        return joined
    return np.block(chunks)


def _zoom_block(stack: np.ndarray, mag: float, size: int, fill: float, workers: int = 1) -> np.ndarray:
    out = np.full((stack.shape[0], size, size), fill, dtype=np.float64)
    for i in range(stack.shape[0]):
        _api.lanczos_zoom(stack[i], mag, size=size, out=out[i], workers=workers)
    return out


# ---------------------------------------------------------------------------
# Building the graph
# ---------------------------------------------------------------------------


def _as_array(value: Any, name: str, image: bool = False) -> Any:
    """A dask array as it is; anything else as numpy, by the single call's rules for masked and pandas input.

    A dask masked array is refused as a numpy one is, except as an image
    (each task reads its masked pixels as NaN, as the single call does).
    """
    if isinstance(value, da.Array):
        if not image and isinstance(getattr(value, "_meta", None), np.ma.MaskedArray):
            raise TypeError(
                f"{name} is a dask masked array; quintap would lose its mask. Pass "
                f"dask.array.ma.filled({name}, value) (positions) or a plain dask array"
            )
        return value
    if image and isinstance(value, np.ma.MaskedArray):
        if np.ndim(value) == 2:
            return _api._image(value, name)  # masked pixels as NaN
        return np.asarray(np.ma.filled(np.ma.asarray(value, dtype=np.float64), np.nan))
    return np.asarray(_api._real_array(value, name) if isinstance(value, np.ma.MaskedArray) else _api._from_pandas(value, name))


def _output_chunks(chunks: Any, shape: Tuple[int, int]) -> Tuple[Tuple[int, ...], Tuple[int, ...]]:
    """``chunks`` normalized for the output ``shape``; a ValueError naming chunks if dask cannot, or a block is empty."""
    try:
        rch, cch = normalize_chunks(chunks, shape, dtype=np.float64)
    except ZeroDivisionError:  # dask's own reaction to a block size of 0
        raise ValueError(f"chunks={chunks!r} asks for blocks of size 0; every block needs at least 1 row and column") from None
    except (TypeError, ValueError) as exc:
        raise ValueError(f"chunks={chunks!r} does not give blocks of the output shape {shape}: {exc}") from None
    for axis, sizes in zip(("rows", "columns"), (rch, cch)):
        if any(c < 1 for c in sizes) and sum(sizes) > 0:
            raise ValueError(f"chunks={chunks!r} gives blocks of 0 {axis}; every block needs at least 1")
    return rch, cch


def _zeros_like_shape(a: Any) -> np.ndarray:
    """A zero-strided array of ``a``'s shape and dtype: lets the single call's checks see the shape, allocating nothing."""
    return np.broadcast_to(np.zeros((), dtype=a.dtype), a.shape)


def _bounds(chunks: Sequence[int]) -> List[Tuple[int, int]]:
    ends = np.cumsum((0,) + tuple(chunks))
    return [(int(a), int(b)) for a, b in zip(ends[:-1], ends[1:])]


def _default_chunks(shape: Tuple[int, int], x: Any, y: Any) -> Tuple[Any, Any]:
    """Output chunks following the dask coordinate arrays, else row blocks of the full width."""
    ny, nx = shape
    rows: Any = None
    cols: Any = None
    if isinstance(y, da.Array):
        if y.shape[0] == ny and ny > 1:
            rows = y.chunks[0]
        if y.shape[1] == nx and nx > 1:
            cols = y.chunks[1]
    if isinstance(x, da.Array) and x.shape[0] == nx and nx > 1:
        cols = x.chunks[0]
    if cols is None:
        cols = (nx,)
    if rows is None:
        width = max(max(cols), 1)
        rows = max(1, _DEFAULT_BLOCK_PIXELS // width)
    return rows, cols


def _own_keys(arr: Any) -> Any:
    """``arr`` under new keys: the same tasks, every key (and every reference to one) renamed."""
    graph = arr.__dask_graph__()
    graph = dict(graph.cull(set(da.core.flatten(arr.__dask_keys__()))))
    tag = "-scan-" + uuid.uuid4().hex

    def renamed(key: Any) -> Any:
        return (key[0] + tag,) + tuple(key[1:]) if isinstance(key, tuple) else str(key) + tag

    layer: Dict[Any, Any]
    try:
        from dask._task_spec import convert_legacy_graph
    except ImportError:  # Dask before its task objects (2024.12): tasks are tuples, keys plain values
        # Chunks already computed (persisted futures) keep their keys: the scheduler holds them.
        subs = {key: renamed(key) for key, task in graph.items() if type(task).__name__ != "Future"}

        def sub(obj: Any) -> Any:
            if type(obj) is tuple and obj and callable(obj[0]):
                return (obj[0],) + tuple(sub(a) for a in obj[1:])
            if isinstance(obj, list):
                return [sub(a) for a in obj]
            try:
                return subs.get(obj, obj)
            except TypeError:  # unhashable: not a key
                return obj

        layer = {subs.get(key, key): sub(task) for key, task in graph.items()}
    else:
        # Persisted futures drop out here, referenced by their own keys.
        nodes = convert_legacy_graph(graph)
        subs = {key: renamed(key) for key in nodes}
        layer = {subs[key]: node.substitute(subs, key=subs[key]) for key, node in nodes.items()}
    name = renamed(arr.name)
    return da.Array(HighLevelGraph({name: layer}, {name: set()}), name, chunks=arr.chunks, dtype=arr.dtype, meta=arr._meta)


def _ranges(arr: Any, chunks: Tuple[Tuple[int, ...], ...], n: int, plain: bool) -> Any:
    """Lazy [lo, hi] base range of every block of ``arr`` cut at ``chunks``.

    A dask ``arr`` is scanned through a clone of its graph, under keys of its
    own: the scan is computed on its own, before the resampling graph that
    reads the same chunks, and the scheduler must never meet one key with two
    definitions.  (Each compute fuses its graph its own way, so a chunk key
    shared by the two graphs need not name the same task in both; on a
    cluster the second graph could then arrive while the first one's keys are
    still being released, and its tasks would look for inputs that no longer
    exist.)
    """
    if isinstance(arr, da.Array):
        arr = _own_keys(arr.rechunk(chunks))
    else:
        arr = da.from_array(arr, chunks=chunks, name=False)
    ndim = arr.ndim
    return arr.map_blocks(
        _base_range,
        n,
        plain,
        ndim,
        chunks=tuple((1,) * len(c) for c in chunks) + ((2,),),
        new_axis=ndim,
        dtype=np.float64,
        meta=np.empty((0,) * (ndim + 1)),
    )


def _compute_ranges(*lazy: Tuple[Any, bool]) -> List[np.ndarray]:
    """Compute the range arrays: those of numpy inputs on local threads, of dask inputs on the active scheduler."""
    results: List[Any] = [None] * len(lazy)
    local = [i for i, (_, is_dask) in enumerate(lazy) if not is_dask]
    remote = [i for i, (_, is_dask) in enumerate(lazy) if is_dask]
    if local:
        for i, value in zip(local, dask.compute(*(lazy[i][0] for i in local), scheduler="threads")):
            results[i] = value
    if remote:
        for i, value in zip(remote, dask.compute(*(lazy[i][0] for i in remote))):
            results[i] = value
    return results


def _resample(
    plain: bool, image: Any, x: Any, y: Any, chunks: Any, fill: Any, workers: int, check: bool
) -> Any:
    image, x, y = _as_array(image, "image", image=True), _as_array(x, "x"), _as_array(y, "y")
    # The single call's own checks, on zero-strided stand-ins of the real shapes.
    _api._image(_zeros_like_shape(image))
    shape = _api._Positions(np.zeros((1, 1), dtype=image.dtype), _zeros_like_shape(x), _zeros_like_shape(y), None,
                            _api._BY_COLUMN, check=False, allocates=False).shape
    ny, nx = shape
    ny_in, nx_in = (int(s) for s in image.shape)
    fill_array = None
    if plain:
        fill, fill_array = _checked_fill(fill, shape)
    else:
        _api._requested_workers(workers)

    # x: one position per output column, from the first row of a 2-D x.
    x_full = x if x.ndim == 2 and x.shape[0] > 1 and check else None
    xrow = x[0] if x.ndim == 2 else x
    xrow = xrow.reshape((1,)) if xrow.ndim == 0 else xrow
    # y: 2-D, each axis either the output's or 1 (broadcast).
    y2 = y.reshape((1,) * (2 - y.ndim) + y.shape) if y.ndim < 2 else y
    if x_full is not None and not isinstance(x_full, da.Array):
        _api._check_columns(np.broadcast_to(x_full, shape))
        x_full = None

    if chunks is None:
        chunks = _default_chunks(shape, xrow, y2)
    rch, cch = _output_chunks(chunks, shape)
    if ny == 0 or nx == 0:
        return da.zeros(shape, chunks=(rch, cch), dtype=np.float64)

    def along(size: int, out_chunks: Tuple[int, ...]) -> Tuple[int, ...]:
        return out_chunks if size > 1 else (1,)

    y_chunks = (along(y2.shape[0], rch), along(y2.shape[1], cch))
    x_chunks = (along(xrow.shape[0], cch),)
    if isinstance(y2, da.Array):
        y2 = y2.rechunk(y_chunks)
    if isinstance(xrow, da.Array):
        xrow = xrow.rechunk(x_chunks)
    y_ranges, x_ranges = _compute_ranges(
        (_ranges(y2, y_chunks, ny_in, plain), isinstance(y2, da.Array)),
        (_ranges(xrow, x_chunks, nx_in, plain), isinstance(xrow, da.Array)),
    )

    name = f"quintap-{'cubic-conv' if plain else 'cubic-conv-threaded'}-{uuid.uuid4().hex}"
    if isinstance(x_full, da.Array):
        x_full = x_full.rechunk((rch, x_chunks[0]))
    if isinstance(fill_array, da.Array):
        fill_array = fill_array.rechunk((along(fill_array.shape[0], rch), along(fill_array.shape[1], cch)))
    image_rows = _bounds(image.chunks[0]) if isinstance(image, da.Array) else []
    image_cols = _bounds(image.chunks[1]) if isinstance(image, da.Array) else []

    def chunk_range(bounds: List[Tuple[int, int]], start: int, stop: int) -> List[int]:
        return [i for i, (a, b) in enumerate(bounds) if a < stop and b > start]

    # One layer of tasks that name the chunks they read: the image chunks
    # under the block's band, and the block's own chunk of each dask
    # coordinate or fill array (rechunked to the output's blocks above).
    # Numpy inputs travel inside the tasks, cut to the block.
    layer: Dict[Any, Any] = {}
    dependencies: List[Any] = [a for a in (image, y2, xrow, x_full, fill_array) if isinstance(a, da.Array)]
    col_bounds = _bounds(cch)
    for i, (r0, r1) in enumerate(_bounds(rch)):
        iy = i if y2.shape[0] > 1 else 0
        for j, (c0, c1) in enumerate(col_bounds):
            jy = j if y2.shape[1] > 1 else 0
            jx = j if xrow.shape[0] > 1 else 0
            ky0, ky1 = _band(float(y_ranges[iy, jy, 0]), float(y_ranges[iy, jy, 1]), ny_in)
            kx0, kx1 = _band(float(x_ranges[jx, 0]), float(x_ranges[jx, 1]), nx_in)
            yc = slice(c0, c1) if y2.shape[1] > 1 else slice(0, 1)
            xc = slice(c0, c1) if xrow.shape[0] > 1 else slice(0, 1)
            fixed: Dict[str, Any] = {
                "plain": plain,
                "ky": ky0,
                "kx": kx0,
                "ny_in": ny_in,
                "nx_in": nx_in,
                "shape": (r1 - r0, c1 - c0),
                "workers": workers,
                "corner": (r0, xc.start),
                "fill": fill,
                "x_rows": None,
            }
            roles: List[str] = []
            refs: List[Any] = []
            band_cut = (slice(None), slice(None))
            if isinstance(image, da.Array):
                rows_i = chunk_range(image_rows, ky0, ky1)
                cols_i = chunk_range(image_cols, kx0, kx1)
                roles.append("band")
                refs.append([[(image.name, bi, bj) for bj in cols_i] for bi in rows_i])
                oy, ox = image_rows[rows_i[0]][0], image_cols[cols_i[0]][0]
                band_cut = (slice(ky0 - oy, ky1 - oy), slice(kx0 - ox, kx1 - ox))
            else:
                fixed["band"] = image[ky0:ky1, kx0:kx1]
            if isinstance(y2, da.Array):
                roles.append("y")
                refs.append((y2.name, iy, jy))
            else:
                fixed["y"] = y2[slice(r0, r1) if y2.shape[0] > 1 else slice(0, 1), yc]
            if isinstance(xrow, da.Array):
                roles.append("x")
                refs.append((xrow.name, jx))
            else:
                fixed["x"] = xrow[xc]
            if isinstance(x_full, da.Array):
                roles.append("x_rows")
                refs.append((x_full.name, i, jx))
            if fill_array is not None:
                fi = i if fill_array.shape[0] > 1 else 0
                fj = j if fill_array.shape[1] > 1 else 0
                if isinstance(fill_array, da.Array):
                    roles.append("fill")
                    refs.append((fill_array.name, fi, fj))
                else:
                    fixed["fill"] = fill_array[
                        slice(r0, r1) if fill_array.shape[0] > 1 else slice(0, 1),
                        slice(c0, c1) if fill_array.shape[1] > 1 else slice(0, 1),
                    ]
            layer[(name, i, j)] = (_BlockTask(tuple(roles), band_cut, fixed), *refs)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=dependencies)
    return da.Array(graph, name, chunks=(rch, cch), dtype=np.float64, meta=np.empty((0, 0)))


# ---------------------------------------------------------------------------
# Public functions
# ---------------------------------------------------------------------------


@_docs.shared(fill=_docs.fill(arrays=True))
def cubic_conv(image: Any, x: Any, y: Any, *, chunks: Any = None, fill: Any = 0.0, check: bool = True) -> Any:
    """:func:`quintap.cubic_conv` as a lazy dask array, block by block (libquintap).

    Parameters
    ----------
    image : numpy or dask array, shape (ny_in, nx_in)
        Input image.  Each task receives only the rows (and columns) its
        block's positions can reach: a dask image is read only there.
    x : numpy or dask array, shape (nx_out,) or (ny_out, nx_out)
        Input column position of each output column, the same in every row.
    y : numpy or dask array, shape (ny_out, 1) or (ny_out, nx_out)
        Input row position of each output row or pixel.
    chunks : optional
        Output chunks, in any form :func:`dask.array.core.normalize_chunks`
        takes, e.g. ``(512, -1)`` for blocks of 512 full rows.  By default
        they follow the chunks of dask ``y`` and ``x``, else blocks of full
        rows of about 2**21 pixels.
    {fill}
    check : bool, default True
        Test, inside the tasks, that a 2-D ``x`` is the same in every row.

    Returns
    -------
    dask.array.Array of float64, shape (ny_out, nx_out)
        Bit-identical to ``quintap.cubic_conv(image, x, y, ...)``.

    Examples
    --------
    >>> import quintap.dask
    >>> img = np.random.default_rng(0).random((2000, 3000))
    >>> x, y = quintap.scale_shift_map((4000, 6000), scale=0.5)
    >>> quintap.dask.cubic_conv(img, x, y, chunks=(500, -1)).compute().shape
    (4000, 6000)
    """
    return _resample(True, image, x, y, chunks, fill, 1, check)


@_docs.shared(workers=_docs.workers(task="block"))
def cubic_conv_threaded(
    image: Any, x: Any, y: Any, *, workers: int = 1, chunks: Any = None, check: bool = True
) -> Any:
    """:func:`quintap.cubic_conv_threaded` as a lazy dask array, block by block (libquintapthread).

    Arguments as for :func:`cubic_conv` (``fill`` aside), and

    {workers}

    Every output pixel is written (0.0 where no tap lies inside the input), and
    the result is bit-identical to the single call for every block shape and
    thread count.  Like the single call, a task whose thread cannot be
    started ends the process it runs in (libquintapthread has no error
    return): the local scheduler's, or a cluster worker's.
    """
    return _resample(False, image, x, y, chunks, None, workers, check)


@_docs.shared(workers=_docs.workers(task="image"))
def lanczos_zoom(
    stack: Any, mag: float, *, size: Optional[int] = None, fill: float = 0.0, workers: int = 1
) -> Any:
    """:func:`quintap.lanczos_zoom` of every image of a stack, as a lazy dask array (liblancmag, or
    liblancmagthread with more than one worker).

    Parameters
    ----------
    stack : numpy or dask array, shape (n_images, n_in, n_in)
        Square images along the first axis.  The zoom is centred on the whole
        image, so an image is never split: a dask stack is rechunked to whole
        images, keeping its chunks along the first axis; a numpy stack gets
        one image per chunk.
    mag, size, fill
        As for :func:`quintap.lanczos_zoom`, the same for every image.
    {workers}

    Returns
    -------
    dask.array.Array of float64, shape (n_images, size, size)
        Image ``i`` is bit-identical to ``quintap.lanczos_zoom(stack[i], mag, ...)``.
    """
    stack = _as_array(stack, "stack", image=True)
    if stack.ndim != 3:
        raise ValueError(f"stack must be a 3-D array (n_images, n_in, n_in), got shape {stack.shape}")
    image = _api._image(np.broadcast_to(np.zeros((), dtype=stack.dtype), stack.shape[1:]), "each image")
    if image.shape[0] != image.shape[1]:
        raise ValueError(f"images must be square for lanczos_zoom, got shape {image.shape}")
    # dtype, mag, fill and workers, checked by the single call itself on a 1 x 1 image.
    _api.lanczos_zoom(np.zeros((1, 1), dtype=stack.dtype), mag, size=1, fill=fill, workers=workers)
    if size is None:
        n_out = image.shape[0]
    else:
        n_out = _api._int_arg(size, "size")
        if n_out < 1:
            raise ValueError(f"size must be at least 1, got {n_out}")
        _api._check_size(n_out, "size")
    mag, fill = _api._real_scalar(mag, "mag"), _api._fill_value(fill)
    if isinstance(stack, da.Array):
        stack = stack.rechunk({1: -1, 2: -1})
    else:
        stack = da.from_array(stack, chunks=(1, -1, -1), name=False)
    return stack.map_blocks(
        _zoom_block,
        mag,
        n_out,
        fill,
        workers,
        chunks=(stack.chunks[0], (n_out,), (n_out,)),
        dtype=np.float64,
        meta=np.empty((0, 0, 0)),
    )


# ---------------------------------------------------------------------------
# Warps: positions on both axes per pixel
# ---------------------------------------------------------------------------
#
# libquintapwarp has libquintap's range rule on both axes and takes both axes'
# weights from the pixel's own position, so each axis is banded and shifted
# exactly as libquintap's y is above (plain rules): the argument there holds
# for x as it does for y.  A block's row band comes from the extreme row
# positions of its pixels, its column band from their extreme column
# positions.


def _warp_block(band: Any, ky: int, kx: int, ny_in: int, nx_in: int, x: Any, y: Any,
                shape: Tuple[int, int], fill: Any, workers: int) -> np.ndarray:
    """One output block of a warp from its band of the input, through the single call."""
    xs = np.broadcast_to(_shifted(x, kx, nx_in, True), shape)
    ys = np.broadcast_to(_shifted(y, ky, ny_in, True), shape)
    if np.ndim(fill) == 0:
        return _warp.warp(band, xs, ys, fill=fill, workers=workers)
    out = np.array(np.broadcast_to(fill, shape), dtype=np.float64, order="C")  # a copy: never the caller's fill
    return _warp.warp(band, xs, ys, out=out, workers=workers)


def _as_2d(a: Any) -> Any:
    return a.reshape((1,) * (2 - a.ndim) + a.shape) if a.ndim < 2 else a


def _checked_fill(fill: Any, shape: Tuple[int, int]) -> Tuple[Any, Any]:
    """(fill, None) for a scalar fill, checked; (fill, a 2-D array) for an
    array of reals that broadcasts to the output shape."""
    if np.ndim(fill) == 0:
        return _api._fill_value(fill), None
    fill_array = _as_array(fill, "fill")
    if fill_array.dtype.kind not in "biuf":
        raise TypeError(f"fill must be a real number or an array of reals, got dtype {fill_array.dtype}")
    try:
        if np.broadcast_shapes(fill_array.shape, shape) != shape:
            raise ValueError
    except ValueError:
        raise ValueError(f"fill with shape {fill_array.shape} does not broadcast to the output shape {shape}") from None
    return fill, _as_2d(fill_array)


@_docs.shared(fill=_docs.fill(arrays=True), workers=_docs.workers(task="block"))
def warp(image: Any, x: Any, y: Any, *, chunks: Any = None, fill: Any = 0.0, workers: int = 1) -> Any:
    """:func:`quintap.warp` as a lazy dask array, block by block (libquintapwarp).

    Parameters
    ----------
    image : numpy or dask array, shape (ny_in, nx_in)
        Input image.  Each task receives only the rows and columns that its
        block's positions can reach: a dask image is read only there.
    x, y : numpy or dask arrays
        Input column and row positions, of the output shape or broadcasting
        to it, as for :func:`quintap.warp`.
    chunks : optional
        Output chunks, in any form :func:`dask.array.core.normalize_chunks`
        takes.  By default they follow a dask ``y`` (else a dask ``x``),
        else blocks of full rows of about 2**21 pixels.
    {fill}
    {workers}

    Returns
    -------
    dask.array.Array of float64, shape (ny_out, nx_out)
        Bit-identical to ``quintap.warp(image, x, y, fill=fill)`` for every
        block shape and thread count.
    """
    image, x, y = _as_array(image, "image", image=True), _as_array(x, "x"), _as_array(y, "y")
    _api._image(_zeros_like_shape(image))
    shape = _api._Positions(np.zeros((1, 1), dtype=image.dtype), _zeros_like_shape(x), _zeros_like_shape(y), None,
                            _api._BY_PIXEL, allocates=False).shape
    _api._requested_workers(workers)
    ny, nx = shape
    ny_in, nx_in = (int(v) for v in image.shape)
    fill, fill_array = _checked_fill(fill, shape)
    x2, y2 = _as_2d(x), _as_2d(y)

    if chunks is None:
        chunks = (max(1, _DEFAULT_BLOCK_PIXELS // max(nx, 1)), (nx,))
        for a in (x2, y2):
            if isinstance(a, da.Array) and a.shape == shape:
                chunks = a.chunks
                break
    rch, cch = _output_chunks(chunks, shape)
    if ny == 0 or nx == 0:
        return da.zeros(shape, chunks=(rch, cch), dtype=np.float64)

    def along(size: int, out_chunks: Tuple[int, ...]) -> Tuple[int, ...]:
        return out_chunks if size > 1 else (1,)

    x_chunks = (along(x2.shape[0], rch), along(x2.shape[1], cch))
    y_chunks = (along(y2.shape[0], rch), along(y2.shape[1], cch))
    if isinstance(x2, da.Array):
        x2 = x2.rechunk(x_chunks)
    if isinstance(y2, da.Array):
        y2 = y2.rechunk(y_chunks)
    y_ranges, x_ranges = _compute_ranges(
        (_ranges(y2, y_chunks, ny_in, True), isinstance(y2, da.Array)),
        (_ranges(x2, x_chunks, nx_in, True), isinstance(x2, da.Array)),
    )

    def part(a: Any, i: int, j: int, r: Tuple[int, int], c: Tuple[int, int]) -> Tuple[Tuple[int, int], Any]:
        """Block (i, j) of a 2-D array that may broadcast along either axis, and its range index."""
        ri, rs = (i, slice(*r)) if a.shape[0] > 1 else (0, slice(0, 1))
        ci, cs = (j, slice(*c)) if a.shape[1] > 1 else (0, slice(0, 1))
        return (ri, ci), a[rs, cs]

    name = f"quintap-warp-{uuid.uuid4().hex}"
    rows: List[List[Any]] = []
    col_bounds = _bounds(cch)
    for i, rb in enumerate(_bounds(rch)):
        row: List[Any] = []
        for j, cb in enumerate(col_bounds):
            (yi, yj), yblk = part(y2, i, j, rb, cb)
            (xi, xj), xblk = part(x2, i, j, rb, cb)
            ky0, ky1 = _band(float(y_ranges[yi, yj, 0]), float(y_ranges[yi, yj, 1]), ny_in)
            kx0, kx1 = _band(float(x_ranges[xi, xj, 0]), float(x_ranges[xi, xj, 1]), nx_in)
            block_fill = fill
            if fill_array is not None:
                _, block_fill = part(fill_array, i, j, rb, cb)
            block_shape = (rb[1] - rb[0], cb[1] - cb[0])
            task = dask.delayed(_warp_block)(
                image[ky0:ky1, kx0:kx1], ky0, kx0, ny_in, nx_in, xblk, yblk, block_shape, block_fill, workers,
                dask_key_name=(name, i, j),
            )
            row.append(da.from_delayed(task, block_shape, dtype=np.float64, meta=np.empty((0, 0))))
        rows.append(row)
    return da.block(rows)


# ---------------------------------------------------------------------------
# Reprojection
# ---------------------------------------------------------------------------
#
# astropy's maps are pointwise (quintap._reproject says why, distortions
# included), so each block computes the positions of its own pixels.  The
# maps then go to warp above, which gives every block its band of the input.


def _map_block(proj: Any, r0: int, r1: int, c0: int, c1: int, ny_in: int, nx_in: int) -> np.ndarray:
    """Input (x, y) of output rows [r0, r1), columns [c0, c1): shape (2, r1 - r0, c1 - c0), (-1, -1) where none."""
    from ._reproject import outside_to_minus_one

    x, y = proj.band(r0, r1, c0, c1)
    outside_to_minus_one(x, y, ny_in, nx_in)
    return np.stack([x, y])


def _footprint_block(x: np.ndarray, y: np.ndarray, ny_in: int, nx_in: int) -> np.ndarray:
    from ._reproject import inside

    return inside(x, y, ny_in, nx_in).astype(np.float64)


@_docs.shared(workers=_docs.workers(task="block"))
def reproject(
    input_data: Any,
    output_projection: Any,
    shape_out: Any = None,
    *,
    hdu_in: Any = 0,
    fill: float = np.nan,
    return_footprint: bool = True,
    chunks: Any = None,
    workers: int = 1,
) -> Any:
    """:func:`quintap.reproject` as lazy dask arrays, block by block, with the same bits.

    Parameters
    ----------
    input_data, output_projection, shape_out, hdu_in, return_footprint
        As for :func:`quintap.reproject`.  The input is held in memory (each
        task receives the band of it that its block reaches); the output and
        the maps are computed a block at a time.
    fill : float, default NaN
        Value of the output pixels whose position lies outside the input.
    chunks : optional
        Output chunks (rows, columns), in any form
        :func:`dask.array.core.normalize_chunks` takes; default blocks of
        full rows of about 2**21 pixels.  Every chunking gives the same bits:
        each block computes the positions of its own pixels, which are
        pointwise (see :func:`quintap.reproject`).
    {workers}

    Returns
    -------
    array : dask.array.Array of float64
        The image ``(ny, nx)``, or the cube ``(nplanes, ny, nx)``.
    footprint : dask.array.Array of float64
        As for :func:`quintap.reproject`; only if ``return_footprint``.

    Notes
    -----
    The positions are computed twice: once when the graph is built, for the
    band of the input each block reads, and again inside the tasks.
    """
    from ._reproject import Projection, load_input, load_projection, plane_shape

    image, wcs_in = load_input(input_data, hdu_in)
    wcs_out, shape = load_projection(output_projection, shape_out)
    if not isinstance(return_footprint, (bool, np.bool_)):
        raise TypeError(f"return_footprint must be a bool, got {type(return_footprint).__name__}")
    _api._requested_workers(workers)
    fill_value = _api._fill_value(fill)
    if math.isnan(fill_value):
        fill_value = float("nan")  # the one quiet NaN, as quintap.reproject writes it
    ny, nx = plane_shape(image, shape, shape_out is not None)
    proj = Projection(wcs_in, wcs_out)
    ny_in, nx_in = (int(v) for v in image.shape[-2:])
    if chunks is None:
        chunks = (max(1, _DEFAULT_BLOCK_PIXELS // nx), (nx,))
    rch, cch = normalize_chunks(chunks, (ny, nx), dtype=np.float64)
    proj_task = dask.delayed(proj, pure=True)
    blocks: List[List[Any]] = []
    for r0, r1 in _bounds(rch):
        row: List[Any] = []
        for c0, c1 in _bounds(cch):
            task = dask.delayed(_map_block, pure=True)(proj_task, r0, r1, c0, c1, ny_in, nx_in)
            row.append(da.from_delayed(task, (2, r1 - r0, c1 - c0), dtype=np.float64, meta=np.empty((0, 0, 0))))
        blocks.append(row)
    xy = da.block([blocks])
    x, y = xy[0], xy[1]
    planes = image if image.ndim == 3 else image[None]
    outs = [warp(planes[p], x, y, chunks=(rch, cch), fill=fill_value, workers=workers) for p in range(planes.shape[0])]
    result = da.stack(outs) if image.ndim == 3 else outs[0]
    if not return_footprint:
        return result
    footprint = da.map_blocks(_footprint_block, x, y, ny_in, nx_in, dtype=np.float64, meta=np.empty((0, 0)))
    if image.ndim == 3:
        footprint = da.broadcast_to(footprint[None], result.shape, chunks=result.chunks)
    return result, footprint

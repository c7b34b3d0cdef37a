"""Mosaics: several celestial images reprojected onto one grid and combined, in input order.

:func:`mosaic` reprojects every input with :func:`quintap.reproject` and
co-adds it with its footprint, as ``reproject.reproject_and_coadd`` does;
:func:`find_optimal_wcs` finds a grid that covers every input (TAN, north up,
the inputs' finest pixel scale), as ``reproject.mosaicking.find_optimal_celestial_wcs``
does.  A pixel takes part in the combination where its input position lies
inside the input and the value sampled there is not NaN.

The combined values are updated one input at a time, in the order given,
with the same operations on every machine, so a mosaic has one answer.
Memory: the output's accumulators plus one input and its reprojection, for
every combination but ``median``, which holds every input's reprojection
(bounded by ``max_memory``, checked before anything is read).
"""

from __future__ import annotations

import math
import os
import warnings
from typing import Any, Callable, Iterable, Optional, Sequence, Tuple, Union

import numpy as np

from ._api import _check_memory, _float64_bytes, _gib, _requested_workers
from ._reproject import Projection, _astropy, _celestial, load_input, load_projection, run_bands

__all__ = ["mosaic", "find_optimal_wcs", "COMBINES", "Coadd"]

#: The ways of combining the inputs' values at a pixel.
COMBINES = ("mean", "sum", "median", "min", "max", "first", "last")


def _default_max_memory() -> int:
    """Half the machine's physical memory (4 GiB where the system does not say)."""
    try:
        return int(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")) // 2
    except (AttributeError, ValueError, OSError):
        return 4 << 30


class Coadd:
    """The running combination of reprojected inputs on one output grid, updated in input order."""

    def __init__(self, shape: Tuple[int, int], combine: str, n_inputs: int, max_memory: Optional[int] = None) -> None:
        if combine not in COMBINES:
            raise ValueError(f"combine must be one of {', '.join(COMBINES)}, got {combine!r}")
        self.combine = combine
        if combine != "median":  # median's stack is checked below, against max_memory first
            # The count and the running values, and one input's reprojection and footprint (at most the
            # grid's size): refused before they are allocated, not left to the out-of-memory killer.
            _check_memory(_float64_bytes(4 * shape[0] * shape[1]), f"a mosaic of {shape[0]} x {shape[1]} pixels")
        self.count = np.zeros(shape)
        if combine == "median":
            need = (n_inputs + 2) * shape[0] * shape[1] * 8
            bound = _default_max_memory() if max_memory is None else int(max_memory)
            if need > bound:
                raise MemoryError(
                    f"combine='median' holds every input's reprojection: {n_inputs} inputs of {shape[0]} x {shape[1]} "
                    f"pixels need {_gib(need)}, more than the bound of {_gib(bound)} (max_memory); "
                    "use another combination or a smaller output"
                )
            _check_memory(need + _float64_bytes(2 * shape[0] * shape[1]),
                          f"combine='median' on {n_inputs} inputs of {shape[0]} x {shape[1]} pixels")
            self.stack = np.full((n_inputs,) + tuple(shape), np.nan)
            self.n = 0
        else:
            self.acc = np.zeros(shape) if combine in ("mean", "sum") else np.full(shape, np.nan)

    def add(self, values: np.ndarray, footprint: np.ndarray, box: Optional[Tuple[int, ...]] = None) -> None:
        """One input's reprojection and footprint, on the output rows and columns ``box`` (default all).

        A pixel counts where the footprint is 1 and the value not NaN.
        """
        r0, r1, c0, c1 = box if box is not None else (0, self.count.shape[0], 0, self.count.shape[1])
        valid = (footprint > 0.0) & ~np.isnan(values)
        count = self.count[r0:r1, c0:c1]
        c = self.combine
        if c == "median":
            np.copyto(self.stack[self.n, r0:r1, c0:c1], values, where=valid)
            self.n += 1
        else:
            acc = self.acc[r0:r1, c0:c1]
            if c in ("mean", "sum"):
                acc += np.where(valid, values, 0.0)
            elif c == "min":
                np.copyto(acc, values, where=valid & ((count == 0.0) | (values < acc)))
            elif c == "max":
                np.copyto(acc, values, where=valid & ((count == 0.0) | (values > acc)))
            elif c == "first":
                np.copyto(acc, values, where=valid & (count == 0.0))
            else:  # last
                np.copyto(acc, values, where=valid)
        count += valid

    def result(self) -> Tuple[np.ndarray, np.ndarray]:
        """(combined image, number of inputs at every pixel); NaN where none."""
        none = self.count == 0.0
        if self.combine == "median":
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)  # the all-NaN pixels that no input covers
                out = np.nanmedian(self.stack[: self.n], axis=0) if self.n else np.full(self.count.shape, np.nan)
            del self.stack
        elif self.combine == "mean":
            with np.errstate(invalid="ignore", divide="ignore"):
                out = self.acc / self.count
        else:
            out = self.acc
        out[none] = np.nan
        return out, self.count


# ---------------------------------------------------------------------------
# A grid covering every input
# ---------------------------------------------------------------------------


def _border(shape: Tuple[int, int], per_edge: int = 64) -> Tuple[np.ndarray, np.ndarray]:
    """Points on the outer edges of an image's pixels (0-based pixel coordinates; edges at -0.5 and n - 0.5)."""
    ny, nx = shape
    xs = np.linspace(-0.5, nx - 0.5, min(per_edge, nx + 1))
    ys = np.linspace(-0.5, ny - 0.5, min(per_edge, ny + 1))
    cols = np.concatenate([xs, xs, np.full(ys.size, -0.5), np.full(ys.size, nx - 0.5), [(nx - 1) / 2.0]])
    rows = np.concatenate([np.full(xs.size, -0.5), np.full(xs.size, ny - 0.5), ys, ys, [(ny - 1) / 2.0]])
    return cols, rows


def optimal_wcs(
    grids: Sequence[Tuple[Any, Tuple[int, int]]], frame: Any = None, resolution: Optional[float] = None
) -> Tuple[Any, Tuple[int, int]]:
    """A TAN grid, north up, covering every (WCS, (ny, nx)) of ``grids``; (WCS, shape)."""
    import astropy.units as u
    from astropy.coordinates import SkyCoord, UnitSphericalRepresentation
    from astropy.wcs.utils import celestial_frame_to_wcs, proj_plane_pixel_scales, wcs_to_celestial_frame

    if not grids:
        raise ValueError("a mosaic needs at least one input")
    cel = [(_celestial(w, f"input {i}'s WCS"), shape) for i, (w, shape) in enumerate(grids)]
    if frame is None:
        frame = wcs_to_celestial_frame(cel[0][0])
    if resolution is None:
        resolution = float(min(np.min(proj_plane_pixel_scales(w)) for w, _ in cel))
    if not (math.isfinite(resolution) and resolution > 0.0):
        raise ValueError(f"the pixel scale of the mosaic must be positive and finite, got {resolution!r} degrees")
    points = []
    for w, shape in cel:
        cols, rows = _border(shape)
        world = w.all_pix2world(cols, rows, 0)
        c = SkyCoord(world[w.wcs.lng] * u.deg, world[w.wcs.lat] * u.deg, frame=wcs_to_celestial_frame(w))
        points.append(c.transform_to(frame).represent_as(UnitSphericalRepresentation))
    lon = np.concatenate([p.lon.to_value(u.deg) for p in points])
    lat = np.concatenate([p.lat.to_value(u.deg) for p in points])
    if not (np.isfinite(lon).all() and np.isfinite(lat).all()):
        raise ValueError("an input's WCS gives no sky position at some of its edges; the mosaic cannot cover it")
    rl, rb = np.radians(lon), np.radians(lat)
    v = np.array([np.cos(rb) * np.cos(rl), np.cos(rb) * np.sin(rl), np.sin(rb)]).sum(axis=1)
    norm = float(np.linalg.norm(v))
    if norm == 0.0:
        raise ValueError("the inputs surround the whole sky; no tangent-plane grid covers them")
    lon0 = math.degrees(math.atan2(v[1], v[0])) % 360.0
    lat0 = math.degrees(math.asin(max(-1.0, min(1.0, v[2] / norm))))
    out = celestial_frame_to_wcs(frame, projection="TAN")
    out.wcs.crval = [lon0, lat0]
    out.wcs.cdelt = [-resolution, resolution]
    out.wcs.crpix = [1.0, 1.0]
    px, py = out.wcs_world2pix(lon, lat, 0)
    if not (np.isfinite(px).all() and np.isfinite(py).all()):
        raise ValueError("the inputs span more than a hemisphere; no tangent-plane grid covers them")
    sx, sy = math.floor(float(px.min()) + 0.5), math.floor(float(py.min()) + 0.5)
    nx = max(1, math.ceil(float(px.max()) - sx + 0.5))
    ny = max(1, math.ceil(float(py.max()) - sy + 0.5))
    if nx > 2**31 - 1 or ny > 2**31 - 1 or nx * ny > 2**40:
        raise ValueError(f"the mosaic would be {ny} x {nx} pixels: too large; give a coarser resolution or a target")
    out.wcs.crpix = [1.0 - sx, 1.0 - sy]
    out.array_shape = (ny, nx)
    return out, (ny, nx)


def _header_grid(item: Any, hdu_in: Union[int, str]) -> Tuple[Any, Tuple[int, int]]:
    """(WCS, (ny, nx)) of one input, reading only the header of a FITS path."""
    from astropy.io import fits

    from ._reproject import _wcs_from_header

    if isinstance(item, (str, os.PathLike)):
        path = os.fspath(item)
        try:
            with fits.open(path, memmap=True) as hdus:
                header = hdus[hdu_in].header
                if int(header.get("NAXIS", 0)) < 2:  # an empty primary HDU, with the image in an extension
                    raise ValueError(f"{path}: hdu_in={hdu_in!r}: the HDU holds no image data")
                w = _wcs_from_header(header, path, hdus)
                shape = (int(header.get("NAXIS2", 0)), int(header.get("NAXIS1", 0)))
        except (KeyError, IndexError):
            raise ValueError(f"{path}: hdu_in={hdu_in!r}: no such HDU") from None
        except OSError as exc:
            raise OSError(f"{path}: cannot read it as FITS ({exc})") from None
        return w, shape
    data, w = load_input(item, hdu_in)
    return w, (int(data.shape[-2]), int(data.shape[-1]))


def find_optimal_wcs(
    inputs: Sequence[Any], *, hdu_in: Union[int, str] = 0, frame: Any = None, resolution: Optional[float] = None
) -> Tuple[Any, Tuple[int, int]]:
    """A grid covering every input: TAN, north up, the inputs' finest pixel scale.

    Parameters
    ----------
    inputs : sequence
        What :func:`quintap.reproject` takes as ``input_data``.
    hdu_in : int or str, default 0
        The HDU of FITS paths and HDULists.
    frame : astropy coordinate frame, optional
        Default the first input's celestial frame.
    resolution : float, optional
        Pixel scale in degrees; default the smallest of the inputs' (by
        ``proj_plane_pixel_scales``).

    Returns
    -------
    wcs : astropy.wcs.WCS
        Reference point at the mean direction of the inputs' edges, CDELT
        ``(-resolution, resolution)``; its ``array_shape`` is set.
    shape : (int, int)
        ``(ny, nx)``: the smallest that holds every input's outer pixel edges.
    """
    _astropy()
    return optimal_wcs([_header_grid(item, hdu_in) for item in inputs], frame, resolution)


def mosaic(
    inputs: Sequence[Any],
    output_projection: Any = None,
    shape_out: Optional[Sequence[int]] = None,
    *,
    combine: str = "mean",
    hdu_in: Union[int, str] = 0,
    workers: Optional[int] = None,
    max_memory: Optional[int] = None,
    whole_window: bool = False,
) -> Tuple[np.ndarray, np.ndarray]:
    """Reproject every input onto one grid and combine them, in input order.

    Parameters
    ----------
    inputs : sequence
        2-D images, in any form :func:`quintap.reproject` takes (FITS paths
        are read one at a time).
    output_projection : WCS or Header, optional
        The grid; default :func:`find_optimal_wcs` of the inputs.
    shape_out : (int, int), optional
        As for :func:`quintap.reproject`.
    combine : {'mean', 'sum', 'median', 'min', 'max', 'first', 'last'}
        How the values of the inputs that cover a pixel are combined.
    hdu_in : int or str, default 0
        The HDU of FITS paths and HDULists.
    workers : int, optional
        Threads of each reprojection; every count gives the same bits.
    max_memory : int, optional
        Bytes ``combine='median'`` may hold (every input's reprojection, plus
        two output planes); default half the physical memory.  A larger
        need is a ``MemoryError`` before any input is reprojected.
    whole_window : bool, default False
        Count an input at a pixel only where the kernel's whole 5 x 5 window
        lies inside it.  By default an input counts wherever the position
        lies inside it (:func:`quintap.reproject`'s footprint), and within 2
        pixels of its edges the sum lacks the taps beyond them: where tiles
        overlap, those biased values show as seams.

    Returns
    -------
    array : ndarray of float64
        The mosaic; NaN where no input covers the pixel.
    footprint : ndarray of float64
        The number of inputs combined at each pixel.

    Warns
    -----
    UserWarning
        For an input that does not overlap the grid: it adds nothing.
    """
    return coadd(inputs, output_projection, shape_out, combine=combine, hdu_in=hdu_in, workers=workers,
                 max_memory=max_memory, whole_window=whole_window,
                 warn=lambda i, text: warnings.warn(f"input {i}: {text}", stacklevel=3))


def coadd(
    inputs: Sequence[Any],
    output_projection: Any,
    shape_out: Optional[Sequence[int]],
    *,
    combine: str,
    hdu_in: Union[int, str],
    workers: Optional[int],
    max_memory: Optional[int],
    warn: Callable[[int, str], None],
    whole_window: bool = False,
    load: Optional[Callable[[Any], Any]] = None,
    progress: Callable[[Sequence[Any]], Iterable[Any]] = list,
) -> Tuple[np.ndarray, np.ndarray]:
    """:func:`mosaic`, with the warnings, the loading of each input and its progress given by the caller."""
    if isinstance(inputs, (str, os.PathLike)) or not hasattr(inputs, "__len__"):
        raise TypeError("inputs must be a sequence of inputs (FITS paths, HDUs or (array, WCS) pairs)")
    if len(inputs) == 0:
        raise ValueError("a mosaic needs at least one input")
    if combine not in COMBINES:
        raise ValueError(f"combine must be one of {', '.join(COMBINES)}, got {combine!r}")
    if max_memory is not None:
        if isinstance(max_memory, (bool, np.bool_)) or not isinstance(max_memory, (int, float, np.integer, np.floating)):
            raise TypeError(f"max_memory must be a number of bytes, got {type(max_memory).__name__}")
        if not (math.isfinite(max_memory) and max_memory >= 1):
            raise ValueError(f"max_memory must be a positive, finite number of bytes, got {max_memory}")
    if output_projection is None:
        if shape_out is not None:
            raise ValueError("shape_out goes with output_projection; without it the grid is found from the inputs")
        output_projection, shape_out = find_optimal_wcs(inputs, hdu_in=hdu_in)
    wcs_out, shape = load_projection(output_projection, shape_out)
    if len(shape) != 2:
        raise ValueError(f"a mosaic is 2-D: shape_out must be (ny, nx), got {shape}")
    requested = _requested_workers(workers)
    acc = Coadd((shape[0], shape[1]), combine, len(inputs), max_memory)
    for i in progress(list(range(len(inputs)))):
        item = inputs[i] if load is None else load(inputs[i])
        image, wcs_in = load_input(item, hdu_in)
        if image.ndim != 2:
            raise ValueError(f"input {i}: a mosaic combines 2-D images, got shape {image.shape}")
        proj = Projection(wcs_in, wcs_out)
        # Only the part of the grid the input can reach: the positions are pointwise, so they are
        # those of the whole grid's reprojection there, and every pixel outside has footprint 0.
        box = proj.box((int(image.shape[0]), int(image.shape[1])), (shape[0], shape[1]))
        footprint = None
        if box is not None:
            r0, r1, c0, c1 = box
            values = np.full((1, r1 - r0, c1 - c0), np.nan)
            footprint = np.zeros((r1 - r0, c1 - c0))
            run_bands(proj, image[None], values, footprint, requested, origin=(r0, c0), window=bool(whole_window))
        del image
        if footprint is None or not footprint.any():
            warn(i, "does not overlap the output grid; it adds nothing")
            continue
        acc.add(values[0], footprint, box)
    return acc.result()

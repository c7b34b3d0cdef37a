"""Reprojection of celestial images onto another WCS grid, with libquintapwarp's exact cubic.

:func:`reproject` follows the calling convention of the ``reproject``
package's ``reproject_interp``: an input (an HDU, a FITS path, or an
``(array, WCS or header)`` pair) and an output projection (a WCS or a
header), returning ``(array, footprint)``.

Each output pixel's input position comes from astropy: output pixel -> world
with the output WCS (``all_pix2world``, distortions included), the celestial
frame converted when the two differ (ICRS onto Galactic, say), then world ->
input pixel with the input WCS (``all_world2pix``).  The maps are computed in
bands of output rows on ``workers`` threads (astropy releases the GIL) and fed
to the warp band by band, so they never take more than a band's memory per
thread.

Bits.  Every step is pointwise, so a pixel's position, and its value, depend
on that pixel alone, never on ``workers``, the bands or Dask's chunks.  The
one step that is not pointwise by default is the inverse of a distortion
(SIP): ``all_world2pix`` iterates all the points of a call until the worst
of them has converged, so a point's last bits would depend on the points
that share its call.  It is called in astropy's ``adaptive`` mode, in which
each point iterates until its own correction is below the tolerance and then
stops.  So the result equals :func:`quintap.warp` on astropy's maps computed
over the whole grid at once, with ``adaptive=True`` (a no-op without
distortion), bit for bit.  The bands, ``max(1, _BAND_PIXELS // nx_out)``
rows each, only bound the memory.
"""

from __future__ import annotations

import copy
import math
import os
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import Any, List, Optional, Sequence, Tuple, Union

import numpy as np

from ._api import _check_memory, _fill_value, _float64_bytes, _libs, _ptr, _requested_workers

__all__ = ["reproject", "band_rows", "Projection", "load_input", "load_projection", "plane_shape", "inside",
           "outside_to_minus_one", "whole_window"]

#: Output pixels per band of maps: its rows are ``max(1, _BAND_PIXELS // nx_out)``.
_BAND_PIXELS = 1 << 15


def band_rows(nx_out: int) -> int:
    """Rows of every band of maps for an output ``nx_out`` pixels wide (the last band may be shorter)."""
    return max(1, _BAND_PIXELS // max(1, int(nx_out)))


def _astropy() -> Any:
    try:
        import astropy.wcs
    except ImportError:
        raise ImportError("quintap.reproject needs astropy: pip install 'quintap[image]'") from None
    return astropy.wcs


# ---------------------------------------------------------------------------
# Inputs and projections
# ---------------------------------------------------------------------------


def _celestial(w: Any, name: str) -> Any:
    """The 2-D celestial part of ``w``, whose pixel axes must be the image's columns and rows."""
    if not w.has_celestial:
        raise ValueError(f"{name} has no celestial WCS (no pair of longitude and latitude axes)")
    if sorted((int(w.wcs.lng), int(w.wcs.lat))) != [0, 1]:
        raise ValueError(
            f"{name}'s celestial axes are WCS axes {w.wcs.lng + 1} and {w.wcs.lat + 1}; they must be axes 1 and 2 "
            "(the image's columns and rows)"
        )
    return w if w.naxis == 2 else w.sub([1, 2])


def _wcs_from_header(header: Any, name: str, fobj: Any = None) -> Any:
    wcs = _astropy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", wcs.FITSFixedWarning)
        try:
            return wcs.WCS(header, fobj=fobj)
        except Exception as exc:  # astropy's many WCS errors: one line naming the argument
            first = exc
        try:
            # SIP and lookup tables need a 2-D WCS: a cube's celestial axes 1 and 2 alone.
            return wcs.WCS(header, fobj=fobj, naxis=2)
        except Exception:
            text = " ".join(str(first).split())
            raise ValueError(f"{name}: its header holds no valid WCS ({text})") from None


def _as_wcs(value: Any, name: str) -> Any:
    wcs = _astropy()
    from astropy.io import fits

    if isinstance(value, wcs.WCS):
        return value
    if isinstance(value, fits.Header):
        return _wcs_from_header(value, name)
    raise TypeError(f"{name} must be an astropy WCS or FITS header, got {type(value).__name__}")


def load_input(input_data: Any, hdu_in: Union[int, str] = 0) -> Tuple[np.ndarray, Any]:
    """(pixels, WCS) of a reprojection's input: an HDU, an HDUList, a FITS path or ``(array, WCS or header)``."""
    _astropy()
    from astropy.io import fits

    if isinstance(input_data, (str, os.PathLike)):
        path = os.fspath(input_data)
        try:
            with fits.open(path, memmap=False) as hdus:
                return load_input(hdus, hdu_in)
        except OSError as exc:
            raise OSError(f"{path}: cannot read it as FITS ({exc})") from None
    if isinstance(input_data, fits.HDUList):
        try:
            hdu = input_data[hdu_in]
        except (KeyError, IndexError):
            raise ValueError(f"hdu_in={hdu_in!r}: the input has no such HDU (it has {len(input_data)})") from None
        data, header, fobj = hdu.data, hdu.header, input_data
    elif isinstance(input_data, (fits.PrimaryHDU, fits.ImageHDU, fits.CompImageHDU)):
        data, header, fobj = input_data.data, input_data.header, None
    elif isinstance(input_data, tuple) and len(input_data) == 2:
        data, proj = input_data
        header, fobj = None, None
        w = _as_wcs(proj, "input_data's WCS")
    else:
        raise TypeError(
            "input_data must be an HDU, an HDUList, a FITS path or an (array, WCS or header) pair, "
            f"got {type(input_data).__name__}"
        )
    if header is not None:
        if data is None:
            raise ValueError("input_data: the HDU holds no image data")
        w = _wcs_from_header(header, "input_data", fobj)
    if isinstance(data, np.ma.MaskedArray):
        raise TypeError("input_data's array is masked; quintap would lose its mask. Pass array.filled(np.nan)")
    arr = np.asarray(data)
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"input_data's array must hold real numbers, got dtype {arr.dtype}")
    if arr.ndim not in (2, 3) or arr.size == 0:
        raise ValueError(f"input_data's array must be a non-empty 2-D image or 3-D cube, got shape {arr.shape}")
    return np.ascontiguousarray(arr, dtype=np.float64), w


def plane_shape(image: np.ndarray, shape: Tuple[int, ...], given: bool) -> Tuple[int, int]:
    """(ny, nx) of the output of ``image``; a 3-D ``shape`` must hold the cube's planes."""
    if len(shape) == 3 and (image.ndim == 3 or given):
        if image.ndim != 3:
            raise ValueError(f"shape_out {shape} has 3 sizes, but the input is a 2-D image of shape {image.shape}")
        if shape[0] != image.shape[0]:
            raise ValueError(f"shape_out {shape} has {shape[0]} planes, but the input cube has {image.shape[0]}")
    return int(shape[-2]), int(shape[-1])


def load_projection(output_projection: Any, shape_out: Optional[Sequence[int]]) -> Tuple[Any, Tuple[int, ...]]:
    """(WCS, shape) of the output: ``shape_out``, else the header's NAXISn or the WCS's ``array_shape``."""
    w = _as_wcs(output_projection, "output_projection")
    if shape_out is None:
        from astropy.io import fits

        if isinstance(output_projection, fits.Header):
            n = int(output_projection.get("NAXIS", 0))
            dims = [output_projection.get(f"NAXIS{i}") for i in range(n, 0, -1)]
            if n < 2 or any(d is None for d in dims):
                raise ValueError("output_projection: the header has no NAXISn cards; give shape_out")
            shape = tuple(int(d) for d in dims)
        elif w.array_shape is not None:
            shape = tuple(int(d) for d in w.array_shape)
        else:
            raise ValueError("shape_out is needed: the output WCS has no array_shape")
    else:
        if isinstance(shape_out, (int, np.integer)) or not all(
            isinstance(d, (int, np.integer)) and not isinstance(d, bool) for d in shape_out
        ):
            raise TypeError(f"shape_out must be a tuple of ints, got {shape_out!r}")
        shape = tuple(int(d) for d in shape_out)
    if len(shape) not in (2, 3) or min(shape) < 1:
        raise ValueError(f"shape_out must be 2 or 3 positive sizes, got {shape}")
    if max(shape) > 2**31 - 1:
        raise ValueError(f"shape_out {shape} exceeds the kernels' limit of 2**31 - 1 per axis")
    return w, shape


# ---------------------------------------------------------------------------
# The maps
# ---------------------------------------------------------------------------


class Projection:
    """Output pixel -> input pixel through astropy, pointwise (any subset of pixels gets the same positions)."""

    def __init__(self, wcs_in: Any, wcs_out: Any) -> None:
        from astropy.wcs.utils import wcs_to_celestial_frame

        self.w_in = _celestial(wcs_in, "input_data's WCS")
        self.w_out = _celestial(wcs_out, "output_projection")
        try:
            self.frame_in = wcs_to_celestial_frame(self.w_in)
            self.frame_out = wcs_to_celestial_frame(self.w_out)
        except ValueError as exc:
            raise ValueError(f"the celestial frame of a WCS is not known to astropy ({exc})") from None
        self.same_frame = bool(self.frame_in.is_equivalent_frame(self.frame_out))
        self._local = threading.local()

    def _pair(self) -> Tuple[Any, Any]:
        """This thread's own copies of (output WCS, input WCS): astropy's WCS objects are not shared across threads."""
        pair = getattr(self._local, "pair", None)
        if pair is None:
            pair = self._local.pair = (copy.deepcopy(self.w_out), copy.deepcopy(self.w_in))
        return pair

    # astropy pickles a WCS through a FITS header of rounded values (a CD matrix
    # even becomes PC and CDELT), which would move the positions, and the
    # bits, in a Dask worker process.  A Projection is sent instead as each
    # WCS's full-precision header (17 digits, read back exactly) and its SIP
    # arrays, and checked when it is packed.

    def __getstate__(self) -> Any:
        packed_in, packed_out = _pack_wcs(self.w_in), _pack_wcs(self.w_out)
        _check_packed(self.w_in, packed_in)
        _check_packed(self.w_out, packed_out)
        return {"same_frame": self.same_frame, "w_in": packed_in, "w_out": packed_out}

    def __setstate__(self, state: Any) -> None:
        from astropy.wcs.utils import wcs_to_celestial_frame

        self.same_frame = state["same_frame"]
        self.w_in, self.w_out = _unpack_wcs(state["w_in"]), _unpack_wcs(state["w_out"])
        self.frame_in, self.frame_out = wcs_to_celestial_frame(self.w_in), wcs_to_celestial_frame(self.w_out)
        self._local = threading.local()

    def positions(self, cols: np.ndarray, rows: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        """Input (column, row) of the output pixels (cols, rows); NaN where astropy gives none.

        Pointwise: a distortion's inverse iterates each point to its own
        convergence (``adaptive=True``), so the positions of any subset of
        the pixels are those of the whole grid.
        """
        w_out, w_in = self._pair()
        world = w_out.all_pix2world(cols, rows, 0)
        lon, lat = world[w_out.wcs.lng], world[w_out.wcs.lat]
        if not self.same_frame:
            import astropy.units as u
            from astropy.coordinates import SkyCoord, UnitSphericalRepresentation

            c = SkyCoord(lon * u.deg, lat * u.deg, frame=self.frame_out).transform_to(self.frame_in)
            sph = c.represent_as(UnitSphericalRepresentation)
            lon, lat = sph.lon.to_value(u.deg), sph.lat.to_value(u.deg)
        pair = (lon, lat) if w_in.wcs.lng == 0 else (lat, lon)
        # No warnings.catch_warnings here: this runs on worker threads, and the filters it swaps are global.
        x, y = w_in.all_world2pix(pair[0], pair[1], 0, adaptive=True, quiet=True)
        return np.ascontiguousarray(x, dtype=np.float64), np.ascontiguousarray(y, dtype=np.float64)

    def band(self, r0: int, r1: int, c0: int, c1: int) -> Tuple[np.ndarray, np.ndarray]:
        """The maps of output rows [r0, r1), columns [c0, c1): (x, y) of shape (r1 - r0, c1 - c0)."""
        cols, rows = np.meshgrid(np.arange(c0, c1, dtype=np.float64), np.arange(r0, r1, dtype=np.float64))
        x, y = self.positions(cols, rows)
        return x.reshape(cols.shape), y.reshape(cols.shape)

    def box(self, in_shape: Tuple[int, int], out_shape: Tuple[int, int], margin: int = 3) -> Optional[Tuple[int, ...]]:
        """Output rows and columns (r0, r1, c0, c1) that can hold the input's positions; None if none can.

        The input's outline (its edges, every few pixels) is mapped onto the
        output grid, the other way round; the box holds it with ``margin``
        pixels more.  The whole grid where a point of the outline has no
        position there.
        """
        ny, nx = out_shape
        iny, inx = in_shape
        xs = np.linspace(0.0, float(inx), max(2, min(inx + 1, 1024)))
        ys = np.linspace(0.0, float(iny), max(2, min(iny + 1, 1024)))
        cols = np.concatenate([xs, xs, np.zeros(ys.size), np.full(ys.size, float(inx))])
        rows = np.concatenate([np.zeros(xs.size), np.full(xs.size, float(iny)), ys, ys])
        x, y = Projection(self.w_out, self.w_in).positions(cols, rows)
        if not (np.isfinite(x).all() and np.isfinite(y).all()):
            return (0, ny, 0, nx)
        r0, r1 = max(0, math.floor(y.min()) - margin), min(ny, math.ceil(y.max()) + margin + 1)
        c0, c1 = max(0, math.floor(x.min()) - margin), min(nx, math.ceil(x.max()) + margin + 1)
        if r0 >= r1 or c0 >= c1:
            return None
        return (r0, r1, c0, c1)


def _pack_wcs(w: Any) -> Tuple[str, Any]:
    """A 2-D celestial WCS as (header text at full precision, SIP arrays or None)."""
    import pickle

    from astropy.wcs import WCSHDO_P17, WCSHDO_all

    if any(getattr(w, name, None) is not None for name in ("cpdis1", "cpdis2", "det2im1", "det2im2")):
        raise pickle.PicklingError(
            "a WCS with lookup-table distortions (CPDIS, D2IM) cannot be sent to another process exactly; "
            "use Dask's threaded scheduler"
        )
    sip = None if w.sip is None else (w.sip.a, w.sip.b, w.sip.ap, w.sip.bp, np.array(w.sip.crpix))
    return str(w.wcs.to_header(WCSHDO_all | WCSHDO_P17)), sip


def _unpack_wcs(packed: Tuple[str, Any]) -> Any:
    from astropy.io import fits
    from astropy.wcs import WCS, FITSFixedWarning, Sip

    text, sip = packed
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FITSFixedWarning)
        w = WCS(fits.Header.fromstring(text), fix=False)
    if sip is not None:
        w.sip = Sip(*sip)
    return w


def _check_packed(w: Any, packed: Tuple[str, Any]) -> None:
    """The unpacked WCS must map pixels to the sky, and back, with the original's bits."""
    import pickle

    w2 = _unpack_wcs(packed)
    cols, rows = np.meshgrid(np.linspace(-1000.0, 9000.0, 11), np.linspace(-1000.0, 9000.0, 11))
    a, b = np.array(w.all_pix2world(cols, rows, 0)), np.array(w2.all_pix2world(cols, rows, 0))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        c = np.array(w.all_world2pix(a[0], a[1], 0, adaptive=True, quiet=True))
        d = np.array(w2.all_world2pix(a[0], a[1], 0, adaptive=True, quiet=True))
    if not (np.array_equal(a, b, equal_nan=True) and np.array_equal(c, d, equal_nan=True)):
        raise pickle.PicklingError("this WCS does not survive the trip to another process exactly; "
                                   "use Dask's threaded scheduler")


def inside(x: np.ndarray, y: np.ndarray, ny_in: int, nx_in: int) -> np.ndarray:
    """The warp's range rule: True where (x, y) lies in [0, nx_in) x [0, ny_in); NaN is outside."""
    with np.errstate(invalid="ignore"):
        return (y >= 0.0) & (y < float(ny_in)) & (x >= 0.0) & (x < float(nx_in))


def whole_window(x: np.ndarray, y: np.ndarray, ny_in: int, nx_in: int) -> np.ndarray:
    """True where the kernel's 5 x 5 window at (x, y) lies wholly inside the input (no tap left out).

    The window is centred on the base pixel ``roundval(v)``, which for the
    positions inside (``v >= 0``) is ``floor(v + 0.5)``, as the kernel forms it.
    """
    with np.errstate(invalid="ignore"):
        bx, by = np.floor(x + 0.5), np.floor(y + 0.5)
        result: np.ndarray = (by >= 2.0) & (by <= ny_in - 3.0) & (bx >= 2.0) & (bx <= nx_in - 3.0)
    return result


def outside_to_minus_one(x: np.ndarray, y: np.ndarray, ny_in: int, nx_in: int, window: bool = False) -> np.ndarray:
    """Mark the positions outside the input (NaN ones too) as (-1, -1), in place; returns where they are inside.

    The kernel leaves a pixel at an outside position unwritten (the fill), but
    writes 0.0 at a NaN position: every position with no input pixel under it
    must leave the fill.  With ``window``, a position counts as inside only
    where :func:`whole_window` holds.
    """
    ok = inside(x, y, ny_in, nx_in)
    if window:
        ok &= whole_window(x, y, ny_in, nx_in)
    x[~ok] = -1.0
    y[~ok] = -1.0
    return ok


def _warp_into(image: np.ndarray, out: np.ndarray, x: np.ndarray, y: np.ndarray) -> None:
    """libquintapwarp on one thread: pixels of ``out`` whose position is inside are written, the rest kept."""
    ny_in, nx_in = image.shape
    rows, nx = out.shape
    status = _libs.quintapwarp.cubic_warp_c(_ptr(image), nx_in, ny_in, _ptr(out), nx, rows, _ptr(x), _ptr(y), 1)
    if status == 1:
        raise MemoryError("reproject: the kernel could not allocate its thread record")
    if status != 0:
        raise RuntimeError(f"reproject: the kernel failed (status {status})")


def _sample_band(
    proj: Projection, planes: np.ndarray, out: np.ndarray, footprint: Optional[np.ndarray], r0: int, r1: int,
    origin: Tuple[int, int], window: bool,
) -> None:
    """One band: its maps, then every plane warped with them into ``out[:, r0:r1]``.

    ``out`` holds the output pixels from ``origin`` (row, column) on.
    """
    oy, ox = origin
    x, y = proj.band(oy + r0, oy + r1, ox, ox + out.shape[2])
    ny_in, nx_in = planes.shape[1:]
    ok = outside_to_minus_one(x, y, ny_in, nx_in, window)
    for p in range(planes.shape[0]):
        _warp_into(planes[p], out[p, r0:r1], x, y)
    if footprint is not None:
        footprint[r0:r1] = ok


def reproject(
    input_data: Any,
    output_projection: Any,
    shape_out: Optional[Sequence[int]] = None,
    *,
    hdu_in: Union[int, str] = 0,
    fill: float = np.nan,
    return_footprint: bool = True,
    workers: Optional[int] = None,
) -> Any:
    """Reproject a celestial image (or cube) onto another WCS grid with exact Keys cubic convolution.

    The calling convention of ``reproject.reproject_interp``.  Each output
    pixel samples the input, with :func:`quintap.warp`'s kernel, at the input
    position astropy gives it: output pixel -> world with the output WCS,
    the celestial frame converted when the two WCS differ, world -> input
    pixel with the input WCS (SIP and other distortions included).

    Parameters
    ----------
    input_data : HDU, HDUList, str or path, or (array, WCS or Header)
        The input image (2-D) or cube (3-D, planes along the first axis; its
        celestial plane is reprojected with one map for every plane).
    output_projection : astropy.wcs.WCS or astropy.io.fits.Header
        The output grid; its celestial axes must be FITS axes 1 and 2.
    shape_out : tuple of int, optional
        ``(ny, nx)``, or ``(nplanes, ny, nx)`` for a cube; default the
        header's NAXISn or the WCS's ``array_shape`` (whose leading sizes a
        2-D input leaves aside).  Three sizes need a cube of that many planes.
    hdu_in : int or str, default 0
        The HDU of an HDUList or FITS path.
    fill : float, default NaN
        Value of the output pixels whose position lies outside the input.
    return_footprint : bool, default True
        Return ``(array, footprint)``, else the array only.
    workers : int, optional
        Threads for the maps and the warp (None or -1: all cores, -2: all but
        one); every count gives the same bits.

    Returns
    -------
    array : ndarray of float64
        The reprojected image, or cube ``(nplanes, ny, nx)``.
    footprint : ndarray of float64
        1.0 where the pixel's input position lies inside the input (the
        warp's rule: column in ``[0, nx_in)``, row in ``[0, ny_in)``), 0.0
        elsewhere (also where astropy gives no position); the array's shape.

    Notes
    -----
    The maps are computed and used in bands of output rows, one band per
    thread at a time, so their memory is a band per thread.  The bits depend
    on the inputs alone, never on ``workers`` or :mod:`quintap.dask`'s
    chunking: they are those of :func:`quintap.warp` on astropy's maps of
    the whole grid, a distortion's inverse taken with
    ``all_world2pix(..., adaptive=True)``, which iterates every point to its
    own convergence (astropy's default iterates all the points of a call
    until the worst one has converged, so that a point's last bits depend
    on its neighbours in the call).
    """
    image, wcs_in = load_input(input_data, hdu_in)
    wcs_out, shape = load_projection(output_projection, shape_out)
    fill_value = _fill_value(fill)
    if math.isnan(fill_value):
        fill_value = float("nan")  # the one quiet NaN
    if not isinstance(return_footprint, (bool, np.bool_)):
        raise TypeError(f"return_footprint must be a bool, got {type(return_footprint).__name__}")
    requested = _requested_workers(workers)
    ny, nx = plane_shape(image, shape, shape_out is not None)
    proj = Projection(wcs_in, wcs_out)
    cube = image.ndim == 3
    planes = image if cube else image[None]
    # The output, the footprint and, for a cube, its copy on every plane: refused before they are
    # allocated, rather than left to the system's out-of-memory killer once they are written.
    nplanes = planes.shape[0]
    _check_memory(_float64_bytes(nplanes * ny * nx, (1 + (nplanes if cube else 0)) * ny * nx if return_footprint else 0),
                  f"reproject: an output of shape {(nplanes, ny, nx) if cube else (ny, nx)}")
    out = np.full((planes.shape[0], ny, nx), fill_value)
    footprint = np.zeros((ny, nx)) if return_footprint else None
    run_bands(proj, planes, out, footprint, requested)
    result = out if cube else out[0]
    if footprint is None:
        return result
    return result, (np.broadcast_to(footprint, out.shape).copy() if cube else footprint)


def run_bands(
    proj: Projection, planes: np.ndarray, out: np.ndarray, footprint: Optional[np.ndarray], workers: int,
    origin: Tuple[int, int] = (0, 0), window: bool = False,
) -> None:
    """Every band of ``out`` (planes, ny, nx: the output pixels from ``origin`` on), on up to ``workers`` threads.

    With ``window``, only positions whose whole 5 x 5 window lies inside the input are sampled.
    """
    ny, nx = out.shape[1:]
    h = band_rows(nx)
    starts: List[int] = list(range(0, ny, h))
    nthreads = max(1, min(workers, len(starts)))
    if nthreads == 1:
        for r0 in starts:
            _sample_band(proj, planes, out, footprint, r0, min(ny, r0 + h), origin, window)
        return
    with ThreadPoolExecutor(nthreads, thread_name_prefix="quintap-reproject") as pool:
        futures = [pool.submit(_sample_band, proj, planes, out, footprint, r0, min(ny, r0 + h), origin, window)
                   for r0 in starts]
        try:
            for f in futures:
                f.result()
        except BaseException:
            for f in futures:
                f.cancel()
            raise

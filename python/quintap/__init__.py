"""quintap: bit-reproducible cubic-convolution and Lanczos resampling of float64 images.

Pixel convention: positions are in input-pixel units and the integer ``k`` is
the centre of pixel ``k``.  Every function validates its arguments and raises
``TypeError`` or ``ValueError`` before any native call; all release the GIL
and may be called from many threads at once on distinct outputs.

Functions
---------
cubic_conv
    Cubic-convolution resampling at one position per output pixel (libquintap).
cubic_conv_threaded
    The same, split by rows over threads (libquintapthread).
lanczos_zoom
    Centred magnification of a square image, Lanczos-6 kernel (liblancmag,
    or liblancmagthread on several threads).
roundval
    The kernels' rounding rule, halves away from zero.
simd_target
    The instruction-set path the kernels take here (``QUINTAP_MAX_TARGET``
    caps it).
scale_shift_map, resize_map, rectify_map
    Coordinate maps for the two resamplers.
warp
    Cubic convolution at a row and column position per output pixel
    (libquintapwarp): rotations, affine maps, distortions.
affine_map, rotate_map
    Coordinate maps for warp.
reproject, mosaic, find_optimal_wcs
    Celestial images onto another WCS grid through astropy's maps and warp's
    kernel, and several of them combined onto one (needs astropy).

"""

from __future__ import annotations

from ._api import (
    INT32_MAX,
    MIN_PIXELS_PER_WORKER,
    MIN_PIXELS_PER_ZOOM_WORKER,
    cubic_conv,
    cubic_conv_threaded,
    lanczos_zoom,
    roundval,
    simd_target,
)
from .coords import rectify_map, resize_map, scale_shift_map
from ._warp import affine_map, rotate_map, warp
from ._reproject import reproject
from ._mosaic import find_optimal_wcs, mosaic

__version__ = "0.1.0"

__all__ = [
    "__version__",
    "cubic_conv",
    "cubic_conv_threaded",
    "lanczos_zoom",
    "roundval",
    "simd_target",
    "scale_shift_map",
    "resize_map",
    "rectify_map",
    "warp",
    "affine_map",
    "rotate_map",
    "reproject",
    "mosaic",
    "find_optimal_wcs",
    "INT32_MAX",
    "MIN_PIXELS_PER_WORKER",
    "MIN_PIXELS_PER_ZOOM_WORKER",
]

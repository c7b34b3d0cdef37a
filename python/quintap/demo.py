"""``quintap demo``: both kernels on a built-in sample image, shown as one PNG figure.

The sample is computed here, deterministically: a smooth background, a curved
and tilted bright trace (like a spectrum on a detector) with emission knots
along it, a few point sources, and a small ring target at the centre.  The
Lanczos kernel magnifies the centre three times; the cubic kernel straightens
the trace with :func:`quintap.rectify_map`.
"""

from __future__ import annotations

import os
import time
from typing import Any, Callable, Tuple

import numpy as np

from ._api import cubic_conv, cubic_conv_threaded, lanczos_zoom, simd_target
from ._io import CLIError, Staging
from .coords import rectify_map

__all__ = ["sample_image", "trace_rows", "run_demo"]

SIZE = 512
ZOOM = 3.0


def trace_rows(n: int = SIZE) -> np.ndarray:
    """Row of the trace's centre at each column of the sample image."""
    u = (np.arange(n) - n / 2) / (n / 2)
    rows: np.ndarray = 0.7 * n + 0.06 * n * u - 0.12 * n * u**2
    return rows


def sample_image(n: int = SIZE) -> np.ndarray:
    """The demo's deterministic ``n`` x ``n`` float64 sample image."""
    rows, cols = np.mgrid[0:n, 0:n].astype(np.float64)
    image: np.ndarray = 0.08 + 0.04 * cols / n + 0.02 * np.sin(rows / 37.0) * np.cos(cols / 53.0)
    # The trace: a Gaussian cross-section whose brightness varies along it, with knots.
    centre = trace_rows(n)[None, :]
    along = 0.55 + 0.25 * np.sin(cols / 29.0)
    for knot in (0.18, 0.37, 0.52, 0.71, 0.86):
        along = along + 1.2 * np.exp(-0.5 * ((cols - knot * n) / 2.5) ** 2)
    image += along * np.exp(-0.5 * ((rows - centre) / 2.2) ** 2)
    # Point sources at fixed positions.
    rng = np.random.default_rng(20240611)
    for cy, cx, amp in zip(rng.uniform(10, 0.55 * n, 24), rng.uniform(10, n - 10, 24), rng.uniform(0.3, 1.0, 24)):
        image += amp * np.exp(-0.5 * ((rows - cy) ** 2 + (cols - cx) ** 2) / 1.3**2)
    # A ring target at the centre, finer towards the middle: detail for the zoom.
    r = np.hypot(rows - n // 2, cols - n // 2)
    rings = 0.5 + 0.5 * np.cos(0.004 * (40.0 - r) ** 2 * np.pi)
    taper = np.where(r < 40.0, 0.5 + 0.5 * np.cos(np.pi * np.minimum(r, 40.0) / 40.0), 0.0)
    image += 0.7 * rings * taper
    return image


def _best_time(fn: Callable[[], Any], repeat: int = 3) -> Tuple[float, Any]:
    best, result = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def run_demo(path: str) -> None:
    """Run both kernels on the sample, print the times and write the figure to ``path``."""
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise CLIError("quintap demo draws its figure with matplotlib: pip install 'quintap[demo]'") from None

    image = sample_image()
    n = image.shape[0]
    offsets = trace_rows(n) - trace_rows(n)[n // 2]
    x, y = rectify_map(offsets, n)

    t_zoom, zoomed = _best_time(lambda: lanczos_zoom(image, ZOOM, fill=np.nan))
    t_cubic, rect_serial = _best_time(lambda: cubic_conv(image, x, y))
    t_threaded, rectified = _best_time(lambda: cubic_conv_threaded(image, x, y))
    inside = (y >= 0) & (y < n) & (x >= 0) & (x < n)
    same = np.array_equal(rect_serial[inside].view(np.uint64), rectified[inside].view(np.uint64))

    fig = Figure(figsize=(15.0, 5.6), dpi=100, layout="constrained")
    axes = fig.subplots(1, 3)
    lo, hi = np.percentile(image, [1.0, 99.9])
    panels = (
        (image, f"input: built-in sample, {n} x {n}"),
        (zoomed, f"lanczos_zoom, mag {ZOOM:g} about the centre\n{t_zoom * 1e3:.1f} ms"),
        (rectified, f"cubic_conv_threaded, trace rectified\n{t_threaded * 1e3:.1f} ms"),
    )
    for ax, (data, title) in zip(axes, panels):
        shown = ax.imshow(data, cmap="magma", vmin=lo, vmax=hi, interpolation="nearest")
        ax.set_title(title, fontsize=11)
        ax.set_xlabel("column")
        ax.set_ylabel("row")
    axes[0].plot(np.arange(n), trace_rows(n), color="cyan", lw=0.6, ls="--", alpha=0.7)
    axes[2].axhline(trace_rows(n)[n // 2], color="cyan", lw=0.6, ls="--", alpha=0.7)
    fig.colorbar(shown, ax=list(axes), shrink=0.85, label="value")
    fig.suptitle("quintap: Lanczos-6 zoom and cubic-convolution rectification", fontsize=13)

    staging = Staging()
    try:
        fig.savefig(staging.path_for(path), format="png")
        staging.commit()
    except BaseException:
        staging.abort()
        raise

    print(f"sample image      {n} x {n} float64")
    print(f"kernels           {simd_target()} path (QUINTAP_MAX_TARGET lowers it; every path gives the same bits)")
    print(f"lanczos_zoom         {t_zoom * 1e3:8.2f} ms  (mag {ZOOM:g}, 13 x 13 taps)")
    print(f"cubic_conv           {t_cubic * 1e3:8.2f} ms  (rectify, 1 thread)")
    print(f"cubic_conv_threaded  {t_threaded * 1e3:8.2f} ms  (rectify, all cores)")
    print(f"cubic_conv and cubic_conv_threaded agree bit for bit inside the input: {'yes' if same else 'NO'}")
    print(f"figure written to {os.path.abspath(path)}")

"""quintap.reproject and quintap.mosaic beside the reproject package, in one interleaved run.

The case: a 2048 x 2048 TAN image (1 arcsec pixels) reprojected onto a TAN
grid rotated by 20 degrees, with 0.9 times the pixel scale (0.9 arcsec),
its centre shifted by a few tens of pixels.  Contenders, one call of each per
round, the rounds interleaved, best and median kept:

* quintap.reproject, one worker and all cores;
* reproject.reproject_interp(order='bicubic'), serial, and with
  parallel=True at each of several block sizes (its default block is the
  whole image, which runs no faster than serial);
* the mosaic: the image cut into four overlapping 1100 x 1100 tiles,
  combined onto the same grid by quintap.mosaic (all cores) and by
  reproject.mosaicking.reproject_and_coadd(reproject_interp, bicubic),
  serial and parallel at the best block size found above.

Then the accuracy on a smooth field: the image samples an analytic function
of the input pixel position, and each method's output is compared with the
function at the exact input position of every output pixel (inside the
input, 3 pixels from its edges).  Keys' cubic convolution (a = -0.5) is
third-order accurate; reproject's bicubic is scipy's prefiltered cubic
B-spline interpolation.

    pip install ".[bench]"
    python bench/bench_reproject.py           # prints a Markdown table
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import cpu_model  # noqa: E402

import quintap  # noqa: E402

try:
    from astropy.wcs import WCS
    from reproject import reproject_interp
    from reproject.mosaicking import reproject_and_coadd
except ImportError:  # pragma: no cover
    sys.exit("bench_reproject.py needs astropy and reproject: pip install '.[bench]'")


def tan(n, crval, crpix, scale_arcsec, angle):
    w = WCS(naxis=2)
    w.wcs.ctype = ["RA---TAN", "DEC--TAN"]
    w.wcs.crval = crval
    w.wcs.crpix = crpix
    s = scale_arcsec / 3600.0
    c, si = np.cos(np.radians(angle)), np.sin(np.radians(angle))
    w.wcs.cd = [[-s * c, s * si], [s * si, s * c]]
    w.array_shape = (n, n)
    return w


def smooth(n):
    """An analytic field of the pixel position (column x, row y), and the function itself."""

    def f(x, y):
        return np.sin(2 * np.pi * x / 23.0) * np.cos(2 * np.pi * y / 31.0) + 0.5 * np.sin(2 * np.pi * (x + y) / 47.0)

    rows, cols = np.mgrid[0:n, 0:n].astype(np.float64)
    return f(cols, rows), f


def interleaved(runs, rounds):
    times = {name: [] for name in runs}
    for _ in range(rounds):
        for name, fn in runs.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    return {name: (min(t), statistics.median(t)) for name, t in times.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=2048)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--blocks", type=int, nargs="+", default=[128, 256, 512],
                    help="block heights (rows, full width) tried for reproject's parallel=True")
    args = ap.parse_args()
    n = args.size
    ncpu = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    w_in = tan(n, [150.0, 2.0], [n / 2 + 0.5, n / 2 + 0.5], 1.0, 0.0)
    w_out = tan(n, [150.008, 2.006], [n / 2 + 12.0, n / 2 - 7.0], 0.9, 20.0)
    image, f = smooth(n)
    data = (image, w_in)

    # The bits first: every worker count, one answer.
    one, fp = quintap.reproject(data, w_out, workers=1)
    allc, _ = quintap.reproject(data, w_out)
    assert np.array_equal(one.view(np.uint64), allc.view(np.uint64)), "workers changed the bits"

    runs = {
        "quintap.reproject, 1 worker": lambda: quintap.reproject(data, w_out, workers=1),
        f"quintap.reproject, all cores ({ncpu})": lambda: quintap.reproject(data, w_out),
        "reproject_interp bicubic, serial": lambda: reproject_interp(data, w_out, order="bicubic"),
        "reproject_interp bicubic, serial, roundtrip_coords=False": lambda: reproject_interp(
            data, w_out, order="bicubic", roundtrip_coords=False),
    }
    for b in args.blocks:
        runs[f"reproject_interp bicubic, parallel=True, block {b} x {n}"] = (
            lambda b=b: reproject_interp(data, w_out, order="bicubic", parallel=True, block_size=(b, n)))

    # The mosaic: four overlapping tiles of the same sky.
    t = (n * 1100) // 2048
    starts = (0, n - t)
    tiles = []
    for r0 in starts:
        for c0 in starts:
            wt = w_in.deepcopy()
            wt.wcs.crpix = [w_in.wcs.crpix[0] - c0, w_in.wcs.crpix[1] - r0]
            wt.array_shape = (t, t)
            tiles.append((np.ascontiguousarray(image[r0 : r0 + t, c0 : c0 + t]), wt))
    runs["quintap.mosaic (4 tiles), all cores"] = lambda: quintap.mosaic(tiles, w_out, (n, n))
    runs["reproject_and_coadd (4 tiles), serial"] = lambda: reproject_and_coadd(
        tiles, w_out, shape_out=(n, n), reproject_function=reproject_interp, order="bicubic")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # A first call of each (imports, dask start-up) outside the timing.
        for fn in runs.values():
            fn()
        best = interleaved(runs, args.rounds)
        par = {k: v for k, v in best.items() if "parallel=True" in k}
        best_block = min(par, key=lambda k: par[k][0])
        b = int(best_block.split("block ")[1].split(" x")[0])
        coadd_par = {"reproject_and_coadd (4 tiles), parallel=True, block %d x %d" % (b, n): lambda: reproject_and_coadd(
            tiles, w_out, shape_out=(n, n), reproject_function=reproject_interp, order="bicubic", parallel=True,
            block_size=(b, n))}
        for fn in coadd_par.values():
            fn()
        coadd_runs = {"quintap.mosaic (4 tiles), all cores": runs["quintap.mosaic (4 tiles), all cores"], **coadd_par}
        best.update({k: v for k, v in interleaved(coadd_runs, max(2, args.rounds - 2)).items()
                     if k not in best})

        # Accuracy on the smooth field.
        rows, cols = np.mgrid[0:n, 0:n].astype(np.float64)
        x, y = w_in.all_world2pix(*w_out.all_pix2world(cols, rows, 0), 0)
        truth = f(x, y)
        ours, _ = quintap.reproject(data, w_out)
        theirs, _ = reproject_interp(data, w_out, order="bicubic")
        theirs_mosaic, _ = reproject_and_coadd(tiles, w_out, shape_out=(n, n), reproject_function=reproject_interp,
                                               order="bicubic")
        ours_mosaic, _ = quintap.mosaic(tiles, w_out, (n, n))
        ours_window, _ = quintap.mosaic(tiles, w_out, (n, n), whole_window=True)

    serial = best["reproject_interp bicubic, serial"][0]
    ours_all = best[f"quintap.reproject, all cores ({ncpu})"][0]
    print(f"CPU: {cpu_model()}, {ncpu} usable cores; {n} x {n}, TAN onto TAN rotated 20 deg, 0.9x scale, shifted; "
          f"{args.rounds} interleaved rounds.\n")
    print("| step | best s | median s | quintap all cores faster by |")
    print("|---|---:|---:|---:|")
    for name, (b_t, m_t) in best.items():
        ref = ours_all if "mosaic" not in name and "coadd" not in name else best["quintap.mosaic (4 tiles), all cores"][0]
        print(f"| {name} | {b_t:.3f} | {m_t:.3f} | {b_t / ref:.1f}x |")
    print(f"\nquintap.reproject, all cores: {serial / ours_all:.1f}x reproject_interp serial, "
          f"{par[best_block][0] / ours_all:.1f}x its best parallel=True ({best_block.split(', ')[-1]}).")
    for margin in (3, 16):
        interior = ((x >= margin) & (x <= n - 1 - margin) & (y >= margin) & (y <= n - 1 - margin)
                    & np.isfinite(ours) & np.isfinite(theirs))
        for name, out in (("quintap (Keys cubic, a = -0.5)", ours), ("reproject_interp bicubic (spline)", theirs)):
            err = out[interior] - truth[interior]
            print(f"{name}, {margin} px from the input's edges: RMS error {np.sqrt(np.mean(err ** 2)):.3e}, "
                  f"max |error| {np.max(np.abs(err)):.3e} (field amplitude 1.5, {interior.sum()} pixels)")
    interior = (x >= 3) & (x <= n - 4) & (y >= 3) & (y <= n - 4)
    both = interior & np.isfinite(ours_mosaic) & np.isfinite(theirs_mosaic)
    print("The mosaics, 3 px from the sky's edges (the tiles' own edges inside it, where the kernels lose taps):")
    both &= np.isfinite(ours_window)
    for name, out in (("quintap.mosaic", ours_mosaic), ("quintap.mosaic, whole_window=True", ours_window),
                      ("reproject_and_coadd", theirs_mosaic)):
        err = out[both] - truth[both]
        print(f"{name}: RMS error {np.sqrt(np.mean(err ** 2)):.3e}, max |error| {np.max(np.abs(err)):.3e}")


if __name__ == "__main__":
    main()

"""Throughput of libquintapwarp beside its plain path, OpenCV and SciPy, on warps.

Two maps, a rotation by 0.3 rad about the centre and a smooth distortion
(a few pixels of sine displacement on both axes), on 2048 x 2048 float64
images (--size to change).  Contenders, measured in one process with the
rounds interleaved (one call of each per round, median kept):

* libquintapwarp, one thread and all cores;
* the plain path: the same libraries on their plain loops (copies loaded
  under QUINTAP_MAX_TARGET=scalar), one thread and all cores;
* cv2.remap(INTER_CUBIC) on the float64 image (float32 maps, converted
  outside the timing), one OpenCV thread and all of them;
* scipy.ndimage.map_coordinates(order=3, prefilter=False), one thread;
* libquintapthread on a separable map, one thread and all cores, plain and
  vector builds: the threaded scaling the warp's is compared with.

    pip install ".[bench]"
    python bench/bench_warp.py            # writes bench/results_warp.md
"""

from __future__ import annotations

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse
import platform
import sys
from pathlib import Path

import numpy as np

from quintap._native import load_libraries

from _common import capped, cpu_model, path_name
from _common import ptr as _p
from bench import median_times

HERE = Path(__file__).resolve().parent


def warp_case(kind: str, n: int, rng):
    image = rng.standard_normal((n, n))
    r = np.arange(n, dtype=float)[:, None]
    c = np.arange(n, dtype=float)[None, :]
    h = (n - 1) / 2
    if kind == "rotation 0.3 rad":
        a = 0.3
        y = h + np.cos(a) * (r - h) + np.sin(a) * (c - h)
        x = h - np.sin(a) * (r - h) + np.cos(a) * (c - h)
    elif kind == "smooth distortion":
        y = r + 3.0 * np.sin(2 * np.pi * c / n) * np.cos(np.pi * r / n)
        x = c + 3.0 * np.sin(2 * np.pi * r / n + 0.5) + 0.001 * (c - h) * (r - h) / n
    else:
        raise ValueError(kind)
    x, y = np.broadcast_arrays(x, y)
    return image, np.ascontiguousarray(x), np.ascontiguousarray(y)


def contenders(ours, plain, image, x, y, cores, peers):
    ny, nx = image.shape
    out = np.zeros(x.shape)
    args = (_p(image), nx, ny, _p(out), x.shape[1], x.shape[0], _p(x), _p(y))
    runs = {
        "libquintapwarp (1 thread)": lambda: ours.quintapwarp.cubic_warp_c(*args, 1),
        "plain libquintapwarp (1 thread)": lambda: plain.quintapwarp.cubic_warp_c(*args, 1),
        f"libquintapwarp ({cores} threads)": lambda: ours.quintapwarp.cubic_warp_c(*args, cores),
        f"plain libquintapwarp ({cores} threads)": lambda: plain.quintapwarp.cubic_warp_c(*args, cores),
    }
    if "cv2" in peers:
        cv2 = peers["cv2"]
        mx, my = x.astype(np.float32), y.astype(np.float32)

        def remap(threads):
            def run():
                cv2.setNumThreads(threads)
                cv2.remap(image, mx, my, cv2.INTER_CUBIC, borderMode=cv2.BORDER_CONSTANT)
            return run

        runs["cv2.remap cubic (1 thread)"] = remap(1)
        runs[f"cv2.remap cubic ({cores} threads)"] = remap(cores)
    if "scipy" in peers:
        ndimage = peers["scipy"]
        coords = np.stack([y, x])
        sp_out = np.zeros(x.shape)
        runs["scipy map_coordinates (1 thread)"] = lambda: ndimage.map_coordinates(
            image, coords, output=sp_out, order=3, prefilter=False, mode="constant")
    return runs


def threaded_cubic(ours, plain, n, cores, rng):
    """libquintapthread on a separable scale-and-shift map: the threaded cubic's scaling."""
    image = rng.standard_normal((n, n))
    c = np.arange(n, dtype=float)[None, :]
    r = np.arange(n, dtype=float)[:, None]
    x = np.ascontiguousarray(0.93 * c + 0.03 * n + 0 * r)
    y = np.ascontiguousarray(0.91 * r + 0.04 * n + 0 * c)
    out = np.zeros((n, n))
    args = (_p(image), n, n, _p(out), n, n, _p(x), _p(y))
    return {
        "libquintapthread (1 thread)": lambda: ours.quintapthread.cubic_conv_c(*args, 1),
        f"libquintapthread ({cores} threads)": lambda: ours.quintapthread.cubic_conv_c(*args, cores),
        "plain libquintapthread (1 thread)": lambda: plain.quintapthread.cubic_conv_c(*args, 1),
        f"plain libquintapthread ({cores} threads)": lambda: plain.quintapthread.cubic_conv_c(*args, cores),
    }


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=int, default=2048, help="image and output side (default 2048)")
    ap.add_argument("--reps", type=int, default=7, help="interleaved rounds (default 7)")
    ap.add_argument("--threads", type=int, default=os.cpu_count(), help="threads for 'all cores'")
    ap.add_argument("--lib-dir", type=Path, help="libraries to measure (default: the installed package)")
    ap.add_argument("--out", type=Path, default=HERE / "results_warp.md", help="Markdown table written here")
    ap.add_argument("--seed", type=int, default=20241218)
    args = ap.parse_args(argv)

    n, cores = args.size, max(1, args.threads)
    ours = load_libraries(args.lib_dir)
    plain = capped(args.lib_dir, "scalar")
    path_used = path_name(ours)

    peers = {}
    try:
        import scipy.ndimage

        peers["scipy"] = scipy.ndimage
    except ImportError:
        print("scipy not installed: skipping map_coordinates", file=sys.stderr)
    try:
        import cv2

        peers["cv2"] = cv2
    except ImportError:
        print("opencv not installed: skipping cv2.remap", file=sys.stderr)

    rng = np.random.default_rng(args.seed)
    runs = {}
    for kind in ("rotation 0.3 rad", "smooth distortion"):
        image, x, y = warp_case(kind, n, rng)
        for name, fn in contenders(ours, plain, image, x, y, cores, peers).items():
            runs[(kind, name)] = fn
    for name, fn in threaded_cubic(ours, plain, n, cores, rng).items():
        runs[("separable map", name)] = fn
    # One interleaved run over every contender of every case.
    med = median_times(runs, args.reps, budget=1e9)
    if "cv2" in peers:
        peers["cv2"].setNumThreads(1)
    mpix = {key: n * n / t / 1e6 for key, t in med.items()}

    lines = [
        f"Measured on {cpu_model()}, {os.cpu_count()} logical CPUs, path chosen: {path_used}; "
        f"Python {platform.python_version()}, numpy {np.__version__}"
        + (f", OpenCV {peers['cv2'].__version__}" if "cv2" in peers else "")
        + (f", SciPy {__import__('scipy').__version__}" if "scipy" in peers else "")
        + f".  {n} x {n} output, median of {args.reps} interleaved rounds, seed {args.seed}.  "
        "Output pixels per second (Mpix/s).",
        "",
        "| case | contender | Mpix/s | / plain (same threads) | / cv2.remap (same threads) |",
        "|---|---|---:|---:|---:|",
    ]
    for (kind, name), v in mpix.items():
        threads = name[name.rindex("(") + 1 : -1]
        plain_key = (kind, f"plain libquintapwarp ({threads})") if kind != "separable map" else (
            kind, f"plain libquintapthread ({threads})")
        cv_key = (kind, f"cv2.remap cubic ({threads})")
        rel_plain = f"{v / mpix[plain_key]:.2f}×" if plain_key in mpix and name.startswith("libquintap") else ""
        rel_cv = f"{v / mpix[cv_key]:.2f}×" if cv_key in mpix and name.startswith("libquintap") else ""
        lines.append(f"| {kind} | {name} | {v:.1f} | {rel_plain} | {rel_cv} |")
    lines.append("")
    speedups = []
    for kind, lib in (("rotation 0.3 rad", "libquintapwarp"), ("smooth distortion", "libquintapwarp"),
                      ("separable map", "libquintapthread")):
        for prefix in ("", "plain "):
            one, many = mpix[(kind, f"{prefix}{lib} (1 thread)")], mpix[(kind, f"{prefix}{lib} ({cores} threads)")]
            speedups.append((kind, prefix + lib, many / one))
    lines.append(f"Speedup on {cores} threads over one thread:")
    lines.append("")
    for kind, lib, s in speedups:
        lines.append(f"- {lib}, {kind}: {s:.2f}×")
    lines.append("")
    gain = {(kind, lib): s for kind, lib, s in speedups}
    reference = gain[("separable map", "plain libquintapthread")]
    lines.append("libquintapwarp's speedup over the plain libquintapthread's: " + ", ".join(
        f"{kind} {gain[(kind, 'libquintapwarp')] / reference:.2f}" for kind in ("rotation 0.3 rad", "smooth distortion")))
    lines.append("")
    lines.append("Peers compute different kernels (OpenCV: 4 x 4 cubic with weights from 1/32-pixel tables, "
                 "float32 maps; SciPy: cubic B-spline without prefilter), so only their speed compares.")
    text = "\n".join(lines) + "\n"
    args.out.write_text(text)
    print(text)


if __name__ == "__main__":
    main()

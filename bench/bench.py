"""Throughput of the quintap kernels beside the plain path and the usual peers.

Every contender runs on the same images and positions, in one process, with
repetitions interleaved (one call of each contender per round) and the median
kept, so that the ratios are fair even on a busy machine.

First the headline cases, at the sizes the project tracks (2048² outputs):
cubic scale-and-shift (one y per output row), cubic with a y per pixel (a
shear, and a jittered map), and the zoom at x2 (1024² -> 2048²), x3.7 and
x0.5 (4096² -> 2048²), each beside the plain path, the plain path built with
-O2, libquintapthread on one thread and on all cores, and the peers.  Then
throughput against size and threaded scaling.  Results go to
bench/results.md (Markdown tables) and bench/throughput.png.

The plain path is the measured build itself on its plain loops: a copy of
its libraries loaded under QUINTAP_MAX_TARGET=scalar, in the same process, so
that its rounds interleave with the others' (the Release build's -O3).  Its
-O2 twin is the same sources built with -O2, also under the scalar cap; the
script builds it with cmake unless --plain-o2-dir names such a build.  Peers:
scipy.ndimage.map_coordinates (order 3, no prefilter, constant mode) and
cv2.remap (INTER_CUBIC, float64 image) for the resampler; cv2.resize
(INTER_LANCZOS4) and scipy.ndimage.zoom (order 3) for the zoom.  OpenCV runs
on one thread.

    pip install ".[bench]"
    python bench/bench.py            # full run
    python bench/bench.py --quick    # a short run (headline cases, fewer rounds and sizes)
"""

from __future__ import annotations

import os

# Peers and numpy on one thread each, set before they are imported.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse
import platform
import statistics
import sys
import time
from pathlib import Path

import numpy as np

from quintap._native import load_libraries

from _common import ROOT, build_o2, capped, cpu_model, path_name
from _common import ptr as _p

HERE = Path(__file__).resolve().parent


# --- contenders -------------------------------------------------------------


def cubic_case(kind: str, n: int, rng):
    """Input image, x and y positions (n x n each) for one resampling case."""
    image = rng.standard_normal((n, n))
    c = np.arange(n, dtype=float)[None, :]
    r = np.arange(n, dtype=float)[:, None]
    if kind == "identity":
        x, y = c + 0 * r, r + 0 * c
    elif kind == "scale-shift":
        x = 0.93 * c + 0.03 * n + 0 * r
        y = 0.91 * r + 0.04 * n + 0 * c
    elif kind == "shear":
        x = 0.98 * c + 0.5 + 0 * r
        y = 0.97 * r + 0.03 * (c - n / 2) + 0.3 + 0 * c
    elif kind == "row-offsets":
        x = 0.98 * c + 0.5 + 0 * r
        y = r + 0.6 * np.sin(c / 7.0 + r / 11.0) + rng.uniform(-0.2, 0.2, (n, n))
    else:
        raise ValueError(kind)
    return image, np.ascontiguousarray(x), np.ascontiguousarray(y)


def cubic_contenders(ours, plain, image, x, y, cores, peers, plain2=None, threads_one=False):
    n_out = x.shape
    out = np.zeros(n_out)
    ny, nx = image.shape
    args = (_p(image), nx, ny, _p(out), n_out[1], n_out[0], _p(x), _p(y))
    runs = {
        "libquintap": lambda: ours.quintap.cubic_conv_c(*args),
        "plain libquintap": lambda: plain.quintap.cubic_conv_c(*args),
    }
    if plain2 is not None:
        runs["plain libquintap -O2"] = lambda: plain2.quintap.cubic_conv_c(*args)
    if threads_one:
        runs["libquintapthread (1 thread)"] = lambda: ours.quintapthread.cubic_conv_c(*args, 1)
    else:
        runs[f"libquintapthread ({cores} threads)"] = lambda: ours.quintapthread.cubic_conv_c(*args, cores)
    if "scipy" in peers:
        ndimage = peers["scipy"]
        coords = np.stack([y, x])
        sp_out = np.zeros(n_out)
        runs["scipy map_coordinates"] = lambda: ndimage.map_coordinates(
            image, coords, output=sp_out, order=3, prefilter=False, mode="constant")
    if "cv2" in peers:
        cv2 = peers["cv2"]
        mx, my = x.astype(np.float32), y.astype(np.float32)
        runs[CV2_REMAP] = lambda: cv2.remap(
            image, mx, my, cv2.INTER_CUBIC, borderMode=cv2.BORDER_CONSTANT)
    return runs


CV2_REMAP = "cv2.remap cubic (1 thread)"


def zoom_contenders(ours, plain, image, n_out, mag, peers, plain2=None):
    out = np.zeros((n_out, n_out))
    args = (_p(image), image.shape[0], _p(out), n_out, mag)
    runs = {
        "liblancmag": lambda: ours.lancmag.ovra_lancmag_c(*args),
        "plain liblancmag": lambda: plain.lancmag.ovra_lancmag_c(*args),
    }
    if plain2 is not None:
        runs["plain liblancmag -O2"] = lambda: plain2.lancmag.ovra_lancmag_c(*args)
    if "cv2" in peers:
        cv2 = peers["cv2"]
        runs["cv2.resize lanczos4 (1 thread)"] = lambda: cv2.resize(
            image, (n_out, n_out), interpolation=cv2.INTER_LANCZOS4)
    if "scipy" in peers:
        ndimage = peers["scipy"]
        runs["scipy zoom order 3"] = lambda: ndimage.zoom(image, n_out / image.shape[0], order=3)
    return runs


# The cases the project tracks: (name, cubic kind or None, output size, zoom
# input size, magnification).
HEADLINE = [
    ("cubic scale-and-shift (one y per row)", "scale-shift", 2048, None, None),
    ("cubic y per pixel (shear)", "shear", 2048, None, None),
    ("cubic y per pixel (jittered rows)", "row-offsets", 2048, None, None),
    ("zoom ×2, 1024² → 2048²", None, 2048, 1024, 2.0),
    ("zoom ×3.7, 554² → 2048²", None, 2048, 554, 3.7),
    ("zoom ×0.5, 4096² → 2048²", None, 2048, 4096, 0.5),
]


def headline(ours, plain, plain2, cores, peers, reps, rng):
    """Rows (case, contender, Mpix/s, x plain, x plain -O2, x cv2) of the headline cases."""
    rows = []
    for case, kind, n_out, n_in, mag in HEADLINE:
        if kind is not None:
            image, x, y = cubic_case(kind, n_out, rng)
            runs = cubic_contenders(ours, plain, image, x, y, cores, peers, plain2, threads_one=True)
            base, base2 = "plain libquintap", "plain libquintap -O2"
        else:
            image = rng.standard_normal((n_in, n_in))
            runs = zoom_contenders(ours, plain, image, n_out, mag, peers, plain2)
            base, base2 = "plain liblancmag", "plain liblancmag -O2"
        med = median_times(runs, reps, budget=1e9)
        mpix = {name: n_out * n_out / t / 1e6 for name, t in med.items()}
        cv = mpix.get(CV2_REMAP)
        for name, v in mpix.items():
            rows.append((case, name, v, v / mpix[base], v / mpix[base2] if base2 in mpix else float("nan"),
                         v / cv if cv else float("nan")))
        print(f"{case}: " + "  ".join(f"{k} {v:.1f}" for k, v in mpix.items()), flush=True)
    # All cores, in rounds of their own so that they do not slow the
    # one-thread contenders down; beside the plain path's threaded build.
    for case, kind, n_out, _, _ in HEADLINE:
        if kind is None:
            continue
        image, x, y = cubic_case(kind, n_out, rng)
        out = np.zeros(x.shape)
        args = (_p(image), n_out, n_out, _p(out), n_out, n_out, _p(x), _p(y), cores)
        name, base = f"libquintapthread ({cores} threads)", f"plain libquintapthread ({cores} threads)"
        runs = {name: lambda args=args: ours.quintapthread.cubic_conv_c(*args),
                base: lambda args=args: plain.quintapthread.cubic_conv_c(*args)}
        med = median_times(runs, reps, budget=1e9)
        mpix = {k: n_out * n_out / t / 1e6 for k, t in med.items()}
        for k, v in mpix.items():
            rows.append((case, k, v, v / mpix[base], float("nan"), float("nan")))
        print(f"{case}: " + "  ".join(f"{k} {v:.1f}" for k, v in mpix.items()), flush=True)
    return rows


def median_times(runs: dict, reps: int, budget: float) -> dict:
    """Median wall time of each contender over interleaved rounds.

    A contender whose first call took longer than budget seconds is not run
    again (its first time stands), so the slow plain path does not dominate
    a run at the largest sizes.
    """
    times = {name: [] for name in runs}
    for name, fn in runs.items():  # warm-up round, also timed
        t0 = time.perf_counter()
        fn()
        times[name].append(time.perf_counter() - t0)
    for _ in range(reps - 1):
        for name, fn in runs.items():
            if times[name][0] > budget:
                continue
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    # Drop the warm-up call where later rounds exist.
    return {name: statistics.median(t[1:] if len(t) > 1 else t) for name, t in times.items()}


# --- threaded scaling -------------------------------------------------------


def scaling(ours, plain, n, thread_counts, reps, rng):
    """Mpix/s of libquintapthread and of the plain path's threaded build, by
    thread count, on one scale-and-shift case (same rows, same partition)."""
    image, x, y = cubic_case("scale-shift", n, rng)
    out = np.zeros((n, n))
    args = (_p(image), n, n, _p(out), n, n, _p(x), _p(y))
    runs = {}
    for t in thread_counts:
        runs[("ours", t)] = (lambda t=t: ours.quintapthread.cubic_conv_c(*args, t))
        runs[("plain", t)] = (lambda t=t: plain.quintapthread.cubic_conv_c(*args, t))
    med = median_times(runs, reps, budget=1e9)
    return {key: n * n / v / 1e6 for key, v in med.items()}


# --- reporting --------------------------------------------------------------


def write_table(path: Path, header: str, head_rows: list, rows: list, scale_rows: list, notes: list) -> str:
    lines = [header, ""]
    lines.append("Headline cases, one thread unless noted (× plain: against the plain path, for the "
                 "threaded rows its threaded build on as many threads; × cv2: against cv2.remap "
                 "INTER_CUBIC on one thread):")
    lines.append("")
    lines.append("| case | contender | Mpix/s | × plain (-O3) | × plain -O2 | × cv2 |")
    lines.append("|---|---|---:|---:|---:|---:|")
    for case, name, mpix, vp, vp2, vcv in head_rows:
        cv = f"{vcv:.2f}×" if vcv == vcv else "—"
        p2 = f"{vp2:.2f}×" if vp2 == vp2 else "—"
        lines.append(f"| {case} | {name} | {mpix:.1f} | {vp:.2f}× | {p2} | {cv} |")
    lines.append("")
    if rows:
        lines.append("Throughput against output size:")
        lines.append("")
    lines.append("| case | size | contender | Mpix/s | vs plain | vs ours |")
    lines.append("|---|---:|---|---:|---:|---:|")
    for case, size, name, mpix, vs_plain, vs_ours in rows:
        lines.append(f"| {case} | {size}² | {name} | {mpix:.1f} | {vs_plain:.2f}× | {vs_ours:.2f}× |")
    lines.append("")
    lines.append("Threaded scaling (libquintapthread, scale-and-shift; plain = the same "
                 "library on its plain path, same row partition):")
    lines.append("")
    lines.append("| threads | ours Mpix/s | ours efficiency | plain Mpix/s | plain efficiency | ours / plain efficiency |")
    lines.append("|---:|---:|---:|---:|---:|---:|")
    for t, om, oe, pm, pe in scale_rows:
        lines.append(f"| {t} | {om:.1f} | {oe:.2f} | {pm:.1f} | {pe:.2f} | {oe / pe:.2f} |")
    lines.append("")
    lines.extend(notes)
    text = "\n".join(lines) + "\n"
    path.write_text(text)
    return text


def plot(path: Path, series: dict, scale: dict, thread_counts: list, title: str):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cases = list(series)
    fig, axes = plt.subplots(2, 4, figsize=(18, 8.5))
    for ax, case in zip(axes.flat, cases):
        for name, pts in series[case].items():
            sizes = [s for s, _ in pts]
            vals = [v for _, v in pts]
            style = "-o" if not name.startswith(("plain", "scipy", "cv2")) else "--."
            ax.plot(sizes, vals, style, label=name)
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_title(case)
        ax.set_xlabel("output size (pixels per side)")
        ax.set_ylabel("Mpix/s")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    ax = axes.flat[len(cases)]
    for who, style in (("ours", "-o"), ("plain", "--s")):
        ax.plot(thread_counts, [scale[(who, t)] for t in thread_counts], style,
                label="libquintapthread" if who == "ours" else "plain path, threaded")
    base = scale[("ours", thread_counts[0])] / thread_counts[0]
    ax.plot(thread_counts, [base * t for t in thread_counts], ":", color="gray", label="ideal (ours)")
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_title("threaded scaling, 2048² scale-and-shift")
    ax.set_xlabel("threads")
    ax.set_ylabel("Mpix/s")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
    ax = axes.flat[len(cases) + 1]
    for who, style in (("ours", "-o"), ("plain", "--s")):
        one = scale[(who, 1)]
        ax.plot(thread_counts, [scale[(who, t)] / (t * one) for t in thread_counts], style,
                label="libquintapthread" if who == "ours" else "plain path, threaded")
    ax.axhline(0.8, color="gray", ls=":", label="0.8")
    ax.set_xscale("log", base=2)
    ax.set_ylim(0, 1.1)
    ax.set_title("parallel efficiency = T(1)/(n·T(n))")
    ax.set_xlabel("threads")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
    for extra in list(axes.flat)[len(cases) + 2:]:
        extra.axis("off")
    fig.suptitle(title, fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=90)


# --- main -------------------------------------------------------------------


def cpu_flags() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("flags"):
                have = set(line.split(":", 1)[1].split())
                return " ".join(f for f in ("sse2", "avx2", "fma") if f in have)
    except OSError:
        pass
    return "?"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true",
                    help="headline cases with 3 rounds, sizes 256 and 1024 only, threads 1 and all")
    ap.add_argument("--sizes", type=int, nargs="*", help="output sizes (default 256 512 1024 2048 4096)")
    ap.add_argument("--reps", type=int, default=None, help="rounds per contender (default 7, quick 3)")
    ap.add_argument("--threads", type=int, default=os.cpu_count(), help="threads for libquintapthread")
    ap.add_argument("--plain-o2-dir", type=Path, help="the same sources built with -O2 (default: built here)")
    ap.add_argument("--lib-dir", type=Path, help="libraries to measure (default: the installed package)")
    ap.add_argument("--out", type=Path, default=HERE, help="where results.md and throughput.png go")
    ap.add_argument("--seed", type=int, default=20240601)
    args = ap.parse_args(argv)

    sizes = args.sizes or ([256, 1024] if args.quick else [256, 512, 1024, 2048, 4096])
    reps = args.reps or (3 if args.quick else 7)
    cores = max(1, args.threads)
    ours = load_libraries(args.lib_dir)
    plain = capped(args.lib_dir, "scalar")
    plain2 = capped(args.plain_o2_dir or build_o2(ROOT / "build" / "bench-O2"), "scalar")
    path_used = path_name(ours)
    assert path_name(plain) == path_name(plain2) == "scalar (plain)"
    print(f"CPU: {cpu_model()}, {os.cpu_count()} logical CPUs; flags: {cpu_flags()}; "
          f"instruction set used: {path_used}", flush=True)

    peers = {}
    try:
        import scipy.ndimage

        peers["scipy"] = scipy.ndimage
    except ImportError:
        print("scipy not installed: skipping its contenders", file=sys.stderr)
    try:
        import cv2

        cv2.setNumThreads(1)
        peers["cv2"] = cv2
    except ImportError:
        print("opencv not installed: skipping its contenders", file=sys.stderr)

    rng = np.random.default_rng(args.seed)
    head_rows = headline(ours, plain, plain2, cores, peers, reps, rng)

    rows, series = [], {}
    cases = [("scale-shift", None), ("shear", None), ("row-offsets", None),
             ("zoom ×2", 2.0), ("zoom ×0.5", 0.5), ("zoom ×3.7", 3.7)]
    for case, mag in cases:
        series[case] = {}
        for n in sizes:
            if mag is None:
                image, x, y = cubic_case(case, n, rng)
                runs = cubic_contenders(ours, plain, image, x, y, cores, peers)
                ours_name, plain_name = "libquintap", "plain libquintap"
            else:
                n_in = max(13, int(round(n / mag)))
                image = rng.standard_normal((n_in, n_in))
                runs = zoom_contenders(ours, plain, image, n, mag, peers)
                ours_name, plain_name = "liblancmag", "plain liblancmag"
            med = median_times(runs, reps, budget=4.0)
            mpix = {name: n * n / t / 1e6 for name, t in med.items()}
            for name, v in mpix.items():
                rows.append((case, n, name, v, v / mpix[plain_name], v / mpix[ours_name]))
                series[case].setdefault(name, []).append((n, v))
            print(f"{case:12s} {n:5d}  " + "  ".join(f"{k}: {v:.1f}" for k, v in mpix.items()), flush=True)

    scale_n = 2048
    if args.quick:
        thread_counts = sorted({1, cores})
    else:
        thread_counts = sorted({1, 2, 4, 8, cores} | ({16} if cores >= 16 else set()))
    thread_counts = [t for t in thread_counts if t <= cores]
    scale = scaling(ours, plain, scale_n, thread_counts, reps, rng)
    scale_rows = []
    for t in thread_counts:
        oe = scale[("ours", t)] / (t * scale[("ours", 1)])
        pe = scale[("plain", t)] / (t * scale[("plain", 1)])
        scale_rows.append((t, scale[("ours", t)], oe, scale[("plain", t)], pe))
        print(f"threads {t:3d}: ours {scale[('ours', t)]:.1f} Mpix/s (eff {oe:.2f}), "
              f"plain {scale[('plain', t)]:.1f} (eff {pe:.2f})", flush=True)

    header = (f"Measured on {cpu_model()}, {os.cpu_count()} logical CPUs (flags: {cpu_flags()}), "
              f"path chosen: {path_used}; Python {platform.python_version()}, numpy {np.__version__}"
              + (f", OpenCV {peers['cv2'].__version__}" if "cv2" in peers else "")
              + (f", SciPy {__import__('scipy').__version__}" if "scipy" in peers else "")
              + f". Median of {reps} interleaved rounds, seed {args.seed}"
              + (" (--quick)" if args.quick else "")
              + ". Output pixels per second; sizes are output sizes (the zoom's input is size/mag).")
    notes = [
        "Peers compute different kernels (scipy: cubic B-spline; OpenCV: 4 x 4 cubic and 8 x 8 "
        "Lanczos from 1/32-pixel tables), so only their speed compares; OpenCV runs on one thread "
        "and takes float32 maps, converted outside the timing.",
    ]
    args.out.mkdir(parents=True, exist_ok=True)
    text = write_table(args.out / "results.md", header, head_rows, rows, scale_rows, notes)
    plot(args.out / "throughput.png", series, scale, thread_counts,
         f"quintap throughput — {cpu_model()} ({path_used})")
    print()
    print(text)


if __name__ == "__main__":
    main()

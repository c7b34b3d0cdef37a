"""The cubic kernels against their floors: libquintap, libquintapthread and
libquintapwarp beside the plain transcription and cv2.remap, in cycles per
pixel.

Cases (2048² outputs by default, --size to change): a scale-and-shift (one
y per output row), a shear (a y per pixel) and a rotation by 0.3 rad (the
warp), the scale-and-shift and the rotation also on an input holding one NaN
pixel, the scale-and-shift and the shear on one with scattered NaN pixels.  Contenders, in
one process, the rounds interleaved (one call of each per round) and the
best of the rounds kept:

* the libraries measured (the installed package's, or --lib-dir), on the
  widest path this processor has: libquintap (libquintapwarp for the
  rotation) and libquintapthread on one thread;
* the plain transcription: the same libraries capped with
  QUINTAP_MAX_TARGET=scalar;
* optionally another build of the same sources (--base-dir), to show what a
  change gained;
* cv2.remap(INTER_CUBIC) on the float64 image (float32 maps converted
  outside the timing), with cv2.setNumThreads(1).

The one-thread times are the process's CPU time (time.process_time), so
that the time slices lost to other work on a shared machine are left out;
the scaling run takes wall time.  Cycles per pixel are the one-thread time times the clock (--ghz, by
default the "cpu MHz" of /proc/cpuinfo) over the pixels, beside the floor
of each kernel's arithmetic on a core with two FP multiplies and two FP adds
a cycle (16 live taps on a finite input: 6.5 for the scale-and-shift, 8.0
with the row weights formed per pixel, 9.5 with both axes' weights per
pixel).

--threads adds the thread-scaling run at 6144² (--scaling-size): the warp's
and libquintapthread's speedup on all cores over their own one-thread runs,
beside the plain threaded transcription's, in one interleaved run.  Beside
them runs libquintapthread's memory floor (bench/floor_threads.c, built with
the system C compiler, $CC or cc): the same threads and fixed blocks of
rows, reading the positions and the input band and streaming the output,
with no arithmetic, walking whole rows, and bands of 128 rows in blocks of
1024 columns (libquintapthread's walk) or 256 (libquintap's).  Its
all-cores time over the plain threaded transcription's is the most any
kernel of this call can reach here.

    pip install ".[bench]"
    python bench/bench_cubic.py                    # one-thread table
    python bench/bench_cubic.py --threads          # and the 6144² scaling run
"""

from __future__ import annotations

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse
import ctypes
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np

from quintap._native import load_libraries

from _common import capped, cpu_model, path_name
from _common import ptr as _p
from bench import cubic_case
from bench_warp import warp_case

HERE = Path(__file__).resolve().parent



def warp_one_nan_case(kind: str, n: int, rng):
    """The rotation on an input with one NaN pixel (a masked hot pixel, say):
    only the output rows whose windows read its row need the full sums."""
    image, x, y = warp_case(kind, n, rng)
    image[n // 2, n // 3] = np.nan
    return image, x, y


def cubic_nan_case(kind: str, n: int, rng, scattered: int = 0):
    """A cubic case on an input with one NaN pixel in an early row that the
    output reads, or with ``scattered`` NaN pixels at seeded positions
    (masked hot pixels, say; 128 at 2048² put about one in each band of 128
    output rows of each block of 256 columns): only the output rows whose
    windows read a NaN's row need the full sums."""
    image, x, y = cubic_case(kind, n, rng)
    if scattered:
        at = np.random.default_rng(n).integers(0, n, (scattered, 2))
        image[at[:, 0], at[:, 1]] = np.nan
    else:
        image[n // 16, n // 3] = np.nan
    return image, x, y


def cubic_scattered_nan_case(kind: str, n: int, rng):
    return cubic_nan_case(kind, n, rng, scattered=max(1, n * n // 32768))


# (name, case maker, kind, floor in cycles per pixel, library)
CASES = [
    ("cubic scale-and-shift", cubic_case, "scale-shift", 6.5, "quintap"),
    ("cubic scale-and-shift, one NaN pixel", cubic_nan_case, "scale-shift", 6.5, "quintap"),
    ("cubic scale-and-shift, scattered NaN pixels", cubic_scattered_nan_case, "scale-shift", 6.5, "quintap"),
    ("cubic y per pixel (shear)", cubic_case, "shear", 8.0, "quintap"),
    ("cubic shear, scattered NaN pixels", cubic_scattered_nan_case, "shear", 8.0, "quintap"),
    ("warp, rotation 0.3 rad", warp_case, "rotation 0.3 rad", 9.5, "quintapwarp"),
    ("warp, rotation, one NaN pixel", warp_one_nan_case, "rotation 0.3 rad", 9.5, "quintapwarp"),
]


def clock_ghz() -> float:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("cpu MHz"):
                return float(line.split(":", 1)[1]) / 1000.0
    except (OSError, ValueError):
        pass
    return float("nan")


def best_times(runs: dict, reps: int, clock=time.perf_counter) -> dict:
    """Shortest time of each contender over ``reps`` interleaved rounds
    (after one untimed warm-up round), on ``clock``."""
    for fn in runs.values():
        fn()
    best = {name: float("inf") for name in runs}
    for _ in range(reps):
        for name, fn in runs.items():
            t0 = clock()
            fn()
            best[name] = min(best[name], clock() - t0)
    return best


def call(libs, lib: str, args, threads=None):
    if lib == "quintap":
        return lambda: libs.quintap.cubic_conv_c(*args)
    if lib == "quintapthread":
        return lambda: libs.quintapthread.cubic_conv_c(*args, threads)
    return lambda: libs.quintapwarp.cubic_warp_c(*args, threads)


def one_thread(sets: dict, cv2, n: int, reps: int, rng):
    """{(case, contender): seconds} for every case, one interleaved run."""
    runs, keep = {}, []
    for case, maker, kind, _, lib in CASES:
        image, x, y = maker(kind, n, rng)
        out = np.zeros(x.shape)
        keep.append((image, x, y, out))
        args = (_p(image), n, n, _p(out), n, n, _p(x), _p(y))
        for label, libs in sets.items():
            runs[(case, f"{label}lib{lib}")] = call(libs, lib, args, 1)
            if lib == "quintap":
                runs[(case, f"{label}libquintapthread (1 thread)")] = call(libs, "quintapthread", args, 1)
        if cv2 is not None:
            mx, my = x.astype(np.float32), y.astype(np.float32)
            keep.append((mx, my))
            runs[(case, "cv2.remap cubic")] = (
                lambda image=image, mx=mx, my=my: cv2.remap(image, mx, my, cv2.INTER_CUBIC,
                                                            borderMode=cv2.BORDER_CONSTANT))
    # The process's CPU time: on a machine shared with other work, the time
    # slices this process waits for are left out (every contender here runs
    # on one thread, the calling one or libquintapthread's one worker).
    return best_times(runs, reps, time.process_time)


# The memory floor's walks: (name, block_cols of floor_call).
# libquintapthread's AVX2 path walks bands of 128 rows in blocks of 1024
# columns; 256 is libquintap's width.
FLOOR_WALKS = (("memory floor, whole rows", 0), ("memory floor, blocks of 1024", 1024),
               ("memory floor, blocks of 256", 256))


def floor_library():
    """bench/floor_threads.c built into a temporary shared library and
    loaded, or None (with the reason on stderr) where it cannot be built."""
    cc = os.environ.get("CC", "cc")
    if shutil.which(cc) is None:
        print(f"no C compiler ({cc}): the memory floor is left out", flush=True)
        return None
    dest = tempfile.mkdtemp(prefix="quintap-floor-")
    so = os.path.join(dest, "floor_threads.so")
    try:
        subprocess.run([cc, "-O2", "-ffp-contract=off", "-shared", "-fPIC", "-pthread", "-o", so,
                        str(HERE / "floor_threads.c"), "-lm"], check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"the memory floor is left out: {e}", flush=True)
        return None
    lib = ctypes.CDLL(so)
    vp, i32 = ctypes.c_void_p, ctypes.c_int32
    lib.floor_call.argtypes = [vp, i32, i32, vp, i32, i32, vp, vp, i32, i32, vp]
    lib.floor_call.restype = i32
    return lib


def scaling(sets: dict, n: int, cores: int, reps: int, rng, floor=None, starts=None):
    """{(case, contender, threads): seconds} at n², one interleaved run.
    With ``floor`` (floor_library()), its walks run beside
    libquintapthread; the latest and earliest start of its workers in each
    all-cores call of the whole-rows walk, in seconds from the call's
    start, are appended to ``starts``."""
    runs, keep = {}, []
    for case, maker, kind, lib in (("scale-and-shift", cubic_case, "scale-shift", "quintapthread"),
                                   ("rotation 0.3 rad", warp_case, "rotation 0.3 rad", "quintapwarp")):
        image, x, y = maker(kind, n, rng)
        out = np.zeros(x.shape)
        keep.append((image, x, y, out))
        args = (_p(image), n, n, _p(out), n, n, _p(x), _p(y))
        for label, libs in sets.items():
            for t in (1, cores):
                runs[(case, f"{label}lib{lib}", t)] = call(libs, lib, args, t)
        if floor is not None and lib == "quintapthread":
            times = np.zeros(2 * cores)
            keep.append(times)

            def timed(args=args, times=times):
                floor.floor_call(*args, cores, 0, _p(times))
                if starts is not None:
                    starts.append((times[0::2].max(), times[0::2].min()))

            for name, cols in FLOOR_WALKS:
                runs[(case, name, 1)] = lambda args=args, cols=cols: floor.floor_call(*args, 1, cols, None)
                runs[(case, name, cores)] = (timed if cols == 0 else
                                             lambda args=args, cols=cols: floor.floor_call(*args, cores, cols, None))
    return best_times(runs, reps)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=int, default=2048)
    ap.add_argument("--reps", type=int, default=9, help="interleaved rounds, best kept (default 9)")
    ap.add_argument("--lib-dir", type=Path, help="libraries to measure (default: the installed package)")
    ap.add_argument("--base-dir", type=Path, help="another build to measure beside them")
    ap.add_argument("--ghz", type=float, default=None, help="clock for cycles/px (default: /proc/cpuinfo)")
    ap.add_argument("--threads", action="store_true", help="add the thread-scaling run")
    ap.add_argument("--scaling-size", type=int, default=6144)
    ap.add_argument("--scaling-reps", type=int, default=5)
    ap.add_argument("--cores", type=int, default=os.cpu_count())
    ap.add_argument("--seed", type=int, default=20270104)
    ap.add_argument("--out", type=Path, help="Markdown written here as well")
    args = ap.parse_args(argv)

    ghz = args.ghz if args.ghz else clock_ghz()
    ours = load_libraries(os.fspath(args.lib_dir) if args.lib_dir else None)
    sets = {"": ours, "plain ": capped(args.lib_dir, "scalar")}
    if args.base_dir:
        sets["base "] = capped(args.base_dir, None)
    try:
        import cv2

        cv2.setNumThreads(1)
    except ImportError:
        cv2 = None
    rng = np.random.default_rng(args.seed)
    n = args.size
    t = one_thread(sets, cv2, n, args.reps, rng)

    lines = [
        f"{cpu_model()}, {os.cpu_count()} logical CPUs, path {path_name(ours)}, clock {ghz:.2f} GHz; "
        f"{n}² outputs, best of {args.reps} interleaved rounds, one thread"
        + (f", OpenCV {cv2.__version__}" if cv2 is not None else "") + ".",
        "",
        "| case | contender | Mpix/s | cycles/px | floor | × plain | × cv2.remap |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    for case, _, _, floor, lib in CASES:
        plain = t[(case, f"plain lib{lib}")]
        cv = t.get((case, "cv2.remap cubic"))
        for (c, name), sec in t.items():
            if c != case:
                continue
            mpix = n * n / sec / 1e6
            cyc = sec * ghz * 1e9 / (n * n)
            mine = not name.startswith(("plain", "cv2"))
            lines.append(f"| {case} | {name} | {mpix:.1f} | {cyc:.1f} | {floor if mine else ''} | "
                         f"{plain / sec:.2f}× | " + (f"{cv / sec:.2f}× |" if cv else " |"))
    lines.append("")
    lines.append("libquintapthread (1 thread) / libquintap: " + ", ".join(
        f"{label or 'measured '}{t[(case, f'{label}libquintap')] / t[(case, f'{label}libquintapthread (1 thread)')]:.2f}"
        for case, *_ , lib in CASES if lib == "quintap" for label in sets if label != "plain "))
    lines.append("")

    if args.threads:
        m = args.scaling_size
        cores = args.cores
        load_before = os.getloadavg()[0]
        floor = floor_library()
        starts: list = []
        s = scaling(sets, m, cores, args.scaling_reps, rng, floor, starts)
        load_after = os.getloadavg()[0]
        lines += [
            f"Thread scaling at {m}², {cores} threads, best of {args.scaling_reps} interleaved rounds; "
            f"load average {load_before:.1f} before, {load_after:.1f} after (the all-cores times are only "
            f"worth reading on an otherwise idle machine).",
            "",
            "| case | contender | 1 thread Mpix/s | all cores Mpix/s | speedup | / plain's speedup | "
            "all cores × plain all cores |",
            "|---|---|---:|---:|---:|---:|---:|",
        ]
        for case, lib in (("scale-and-shift", "quintapthread"), ("rotation 0.3 rad", "quintapwarp")):
            p1, pn = s[(case, f"plain lib{lib}", 1)], s[(case, f"plain lib{lib}", cores)]
            names = [f"{label}lib{lib}" for label in sets]
            if floor is not None and lib == "quintapthread":
                names += [name for name, _ in FLOOR_WALKS]
            for name in names:
                one, many = s[(case, name, 1)], s[(case, name, cores)]
                lines.append(f"| {case} | {name} | {m * m / one / 1e6:.1f} | {m * m / many / 1e6:.1f} | "
                             f"{one / many:.2f}× | {(one / many) / (p1 / pn):.2f} | {pn / many:.2f}× |")
        lines.append("")
        if starts:
            late = sorted(t for t, _ in starts)
            first = sorted(t for _, t in starts)
            lines += [
                f"Memory floor on all cores, whole rows: its first worker started {first[len(first) // 2] * 1e3:.2f} ms "
                f"and its last {late[len(late) // 2] * 1e3:.2f} ms after the call began (medians of "
                f"{len(starts)} calls; the latest last start {late[-1] * 1e3:.2f} ms).",
                "",
            ]
    text = "\n".join(lines)
    print(text, flush=True)
    if args.out:
        args.out.write_text(text + "\n")


if __name__ == "__main__":
    main()

"""Two builds of the libraries side by side: the same kernels, the same inputs.

For a change that should not move the speed (a reorganisation, a build
option), this times every kernel of the build in BEFORE and of the build in
AFTER in one process, alternating one call of each per round, and prints the
median of each and their ratio.  The libraries are loaded with plain ctypes by
file name, so any earlier build works, whatever else it exports.

    python bench/compare_builds.py BEFORE_DIR AFTER_DIR            # 2048² cases
    python bench/compare_builds.py BEFORE_DIR AFTER_DIR --scaling  # and 6144² thread scaling

A build directory is any folder holding the five lib*.so files (a CMake build
folder, or an installed package's own).
"""

from __future__ import annotations

import argparse
import ctypes
import os
import statistics
import time
from pathlib import Path

import numpy as np

from _common import cpu_model

_dp = ctypes.POINTER(ctypes.c_double)
_i = ctypes.c_int32
_d = ctypes.c_double
RESAMPLE = [_dp, _i, _i, _dp, _i, _i, _dp, _dp]


def load(directory: Path) -> dict:
    libs = {name: ctypes.CDLL(os.path.abspath(directory / f"lib{name}.so"))
            for name in ("quintap", "quintapthread", "lancmag", "lancmagthread", "quintapwarp")}
    libs["quintap"].cubic_conv_c.argtypes = RESAMPLE
    libs["quintap"].cubic_conv_c.restype = None
    libs["quintapthread"].cubic_conv_c.argtypes = [*RESAMPLE, _i]
    libs["quintapwarp"].cubic_warp_c.argtypes = [*RESAMPLE, _i]
    libs["lancmag"].ovra_lancmag_c.argtypes = [_dp, _i, _dp, _i, _d]
    libs["lancmagthread"].ovra_lancmag_c.argtypes = [_dp, _i, _dp, _i, _d, _i]
    return libs


def _p(a: np.ndarray):
    return a.ctypes.data_as(_dp)


def cubic_positions(kind: str, n: int):
    c = np.arange(n, dtype=float)[None, :]
    r = np.arange(n, dtype=float)[:, None]
    if kind == "scale-shift":
        x, y = 0.93 * c + 0.03 * n + 0 * r, 0.91 * r + 0.04 * n + 0 * c
    elif kind == "shear":
        x, y = 0.98 * c + 0.5 + 0 * r, 0.97 * r + 0.03 * (c - n / 2) + 0.3 + 0 * c
    elif kind == "rotation":
        a, h = 0.3, (n - 1) / 2
        x = np.cos(a) * (c - h) - np.sin(a) * (r - h) + h
        y = np.sin(a) * (c - h) + np.cos(a) * (r - h) + h
    else:
        raise ValueError(kind)
    return np.ascontiguousarray(x), np.ascontiguousarray(y)


def cases(n: int, threads: list[int], rng) -> list:
    """(name, output pixels, call(libs)) for every kernel; ``keep`` holds the
    arrays whose pointers the calls pass, for the whole run."""
    keep = []

    def arrays(*a):
        keep.extend(a)
        return a

    image, out = arrays(rng.standard_normal((n, n)), np.zeros((n, n)))
    found = []
    for kind in ("scale-shift", "shear", "rotation"):
        x, y = arrays(*cubic_positions(kind, n))
        args = (_p(image), n, n, _p(out), n, n, _p(x), _p(y))
        if kind == "rotation":
            for t in threads:
                found.append((f"libquintapwarp rotation 0.3, {t} threads", n * n,
                              lambda L, a=args, t=t: L["quintapwarp"].cubic_warp_c(*a, t)))
            continue
        found.append((f"libquintap {kind}", n * n, lambda L, a=args: L["quintap"].cubic_conv_c(*a)))
        for t in threads:
            found.append((f"libquintapthread {kind}, {t} threads", n * n,
                          lambda L, a=args, t=t: L["quintapthread"].cubic_conv_c(*a, t)))
    for mag in (2.0, 3.7, 0.5, 1.3):
        n_in = int(round(n / mag)) if mag >= 1 else n
        n_out = n if mag >= 1 else int(n * mag)
        zin, zout = arrays(rng.standard_normal((n_in, n_in)), np.zeros((n_out, n_out)))
        a = (_p(zin), n_in, _p(zout), n_out, mag)
        found.append((f"liblancmag x{mag}", n_out * n_out, lambda L, a=a: L["lancmag"].ovra_lancmag_c(*a)))
        for t in threads:
            if t > 1:
                found.append((f"liblancmagthread x{mag}, {t} threads", n_out * n_out,
                              lambda L, a=a, t=t: L["lancmagthread"].ovra_lancmag_c(*a, t)))
    return found, keep


def run(before: dict, after: dict, n: int, threads: list[int], rounds: int, rng) -> list:
    rows = []
    found, _keep = cases(n, threads, rng)
    for name, pixels, call in found:
        calls = {"before": lambda c=call: c(before), "after": lambda c=call: c(after)}
        for fn in calls.values():
            fn()  # warm-up: page in the output, choose the path
        times = {k: [] for k in calls}
        for _ in range(rounds):
            for k, fn in calls.items():
                t0 = time.perf_counter()
                fn()
                times[k].append(time.perf_counter() - t0)
        med = {k: statistics.median(v) for k, v in times.items()}
        rows.append((name, pixels / med["before"] / 1e6, pixels / med["after"] / 1e6, med["before"] / med["after"]))
        print(f"| {name} | {rows[-1][1]:.1f} | {rows[-1][2]:.1f} | {rows[-1][3]:.3f} |", flush=True)
    return rows


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("before", type=Path)
    ap.add_argument("after", type=Path)
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--scaling", action="store_true", help="also 6144² at 1, 2, 4, 8 and all cores")
    args = ap.parse_args(argv)
    before, after = load(args.before), load(args.after)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    print(f"{cpu_model()}, {cores} cores; before = {args.before}, after = {args.after}")
    print(f"median of {args.rounds} interleaved rounds, Mpix/s of output\n")
    print("| case (2048²) | before | after | after / before |\n|---|---:|---:|---:|")
    run(before, after, 2048, [1, cores], args.rounds, np.random.default_rng(1))
    if args.scaling:
        counts = sorted({1, 2, 4, 8, cores})
        print("\n| case (6144², threaded) | before | after | after / before |\n|---|---:|---:|---:|")
        run(before, after, 6144, counts, max(3, args.rounds // 3), np.random.default_rng(2))


if __name__ == "__main__":
    main()

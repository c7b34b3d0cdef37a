"""Threaded scaling of the zoom beside the two threaded cubic libraries.

Measures, in one run and with the rounds interleaved, the speedup on all
usable cores over the same library's own 1-thread call of

* liblancmagthread: 1024² -> 2048² at mag 2 (--size 3072: 6144² outputs);
* the plain liblancmagthread (a copy loaded under QUINTAP_MAX_TARGET=scalar),
  the same zoom by the plain loop;
* libquintapthread: the same output size from the same input (positions
  c / 2, r / 2), with the vector path the machine picks;
* the plain libquintapthread (a copy of the same library loaded under
  QUINTAP_MAX_TARGET=scalar), whose loops do the most arithmetic per byte
  and so scale the best the machine allows;
* with --base-dir, the liblancmagthread of another build (the one before a
  change, say), in the same rounds, its output checked bit for bit against
  this one's.  --zoom-only leaves the two cubic libraries out.

The zoom's speedup over the plain threaded zoom's (and the plain threaded
cubic's) is the figure of merit: the vCPUs of a shared machine are not
equally fast, so raw speedups say little alone.  Both the median and the best of the rounds are shown: on a busy
machine the median reflects the other jobs, the best what the cores can do.

    python bench/bench_zoom_threads.py [--reps 11] [--threads N] [--base-dir DIR] [--zoom-only]
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from pathlib import Path

import numpy as np

from quintap._native import load_libraries

from _common import capped, cpu_model
from _common import ptr as _p


def _usable_cpus() -> int:
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reps", type=int, default=11, help="interleaved rounds")
    ap.add_argument("--threads", type=int, default=_usable_cpus(), help="threads of the 'all cores' runs")
    ap.add_argument("--size", type=int, default=1024, help="input side (the output is twice it)")
    ap.add_argument("--lib-dir", type=Path, help="libraries to measure (default: the installed package)")
    ap.add_argument("--base-dir", type=Path, help="another build whose liblancmagthread runs beside")
    ap.add_argument("--zoom-only", action="store_true", help="leave out the two cubic libraries")
    args = ap.parse_args(argv)

    ours = load_libraries(args.lib_dir)
    plain = capped(args.lib_dir, "scalar")
    n_in, n_out, k = args.size, 2 * args.size, args.threads
    rng = np.random.default_rng(20261218)
    image = rng.standard_normal((n_in, n_in))
    out = np.zeros((n_out, n_out))
    c = np.arange(n_out, dtype=float)
    x = np.ascontiguousarray(np.broadcast_to(c / 2.0, (n_out, n_out)))
    y = np.ascontiguousarray(np.broadcast_to((c / 2.0)[:, None], (n_out, n_out)))
    zoom = (_p(image), n_in, _p(out), n_out, 2.0)
    cubic = (_p(image), n_in, n_in, _p(out), n_out, n_out, _p(x), _p(y))
    libs = {
        "liblancmagthread (zoom, mag 2)": lambda t: ours.lancmagthread.ovra_lancmag_c(*zoom, t),
        "plain liblancmagthread (zoom, scalar)": lambda t: plain.lancmagthread.ovra_lancmag_c(*zoom, t),
    }
    if not args.zoom_only:
        libs["libquintapthread (cubic)"] = lambda t: ours.quintapthread.cubic_conv_c(*cubic, t)
        libs["plain libquintapthread (cubic, scalar)"] = lambda t: plain.quintapthread.cubic_conv_c(*cubic, t)
    if args.base_dir is not None:
        base = load_libraries(args.base_dir)
        libs["base liblancmagthread (zoom, mag 2)"] = lambda t: base.lancmagthread.ovra_lancmag_c(*zoom, t)
        ours.lancmagthread.ovra_lancmag_c(*zoom, k)
        mine = out.copy()
        out[:] = 0.0
        base.lancmagthread.ovra_lancmag_c(*zoom, k)
        assert np.array_equal(mine.view(np.uint64), out.view(np.uint64)), "the two builds' bits differ"
    times = {(name, t): [] for name in libs for t in (1, k)}
    for _ in range(args.reps + 1):  # the first round warms up and is dropped
        for (name, t), v in times.items():
            t0 = time.perf_counter()
            libs[name](t)
            v.append(time.perf_counter() - t0)

    print(f"{cpu_model()}, {_usable_cpus()} usable CPUs, load average {os.getloadavg()[0]:.1f}; "
          f"{n_in}² -> {n_out}², {args.reps} interleaved rounds")
    ratios = {}
    for label, stat in (("median", statistics.median), ("best", min)):
        print(f"{label + ' of the rounds':<40} {'1 thread':>10} {f'{k} threads':>11} {'speedup':>8}")
        speedup = {}
        for name in libs:
            t1, tk = stat(times[(name, 1)][1:]), stat(times[(name, k)][1:])
            speedup[name] = t1 / tk
            print(f"  {name:<38} {t1 * 1e3:8.1f}ms {tk * 1e3:9.1f}ms {speedup[name]:7.2f}x")
        ratios[label] = {name: speedup[name] / speedup["plain liblancmagthread (zoom, scalar)"] for name in libs}
        ratios[label]["cubic"] = speedup["liblancmagthread (zoom, mag 2)"] / speedup.get(
            "plain libquintapthread (cubic, scalar)", float("nan"))
        ratios[label]["ours"] = speedup["liblancmagthread (zoom, mag 2)"] / speedup.get(
            "libquintapthread (cubic)", float("nan"))
    for label, r in ratios.items():
        line = (f"zoom speedup / plain threaded zoom's ({label}): {r['liblancmagthread (zoom, mag 2)']:.2f}")
        if not args.zoom_only:
            line += f"; / plain threaded cubic's: {r['cubic']:.2f}; / libquintapthread's: {r['ours']:.2f}"
        if args.base_dir is not None:
            line += f"; base build's: {r['base liblancmagthread (zoom, mag 2)']:.2f}"
        print(line)


if __name__ == "__main__":
    main()

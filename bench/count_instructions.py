"""Executed instructions per output pixel of each kernel on each path, under qemu-user.

No arm64 machine is at hand, so the NEON paths' speed is estimated by what
can be counted: qemu's log with ``-d exec,nochain,in_asm`` holds every
translated block's instructions once (after ``IN:``) and one ``Trace`` line
per block executed (the guest PC is its second ``/``-separated field); the
sum over the Trace lines of their blocks' lengths is the dynamic instruction
count.  bench/count_driver.c makes one small case (N x N output, N = 192 by
default: the log grows with the blocks executed) and calls its kernel once;
the same run with no call is subtracted, and the difference divided by the
output pixels written.

Each kernel is counted on the aarch64 libraries cross-built from this tree
(NEON, and the same build under QUINTAP_MAX_TARGET=scalar) and, for
calibration, on this machine's build under ``qemu-x86_64 -cpu max`` (AVX2,
SSE2 and scalar), where the ratio can be set beside measured timings.  The
counts are a proxy, not a timing: they weigh a load, a divide and a shuffle
alike, and say nothing of latency chains or of memory.

    python bench/count_instructions.py [--n 192] [--jobs 4] [--arch aarch64 x86_64]

Needs aarch64-linux-gnu-g++, qemu-aarch64 and qemu-x86_64 (qemu-user), and
cmake.  Prints a Markdown table.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
import cross_sweep  # noqa: E402

DRIVER = ROOT / "bench" / "count_driver.c"
CASES = ["scale-shift", "shear", "scale-shift-thread", "rotation", "zoom2", "zoom3.7"]
LABELS = {
    "scale-shift": "cubic scale-and-shift (libquintap)",
    "shear": "cubic shear, y per pixel (libquintap)",
    "scale-shift-thread": "cubic scale-and-shift (libquintapthread, 1 thread)",
    "rotation": "warp rotation 0.3 rad (libquintapwarp, 1 thread)",
    "zoom2": "zoom x2 (liblancmag)",
    "zoom3.7": "zoom x3.7 (liblancmag)",
}
PATHS = {"aarch64": ["neon", "scalar"], "x86_64": ["avx2", "sse2", "scalar"]}
ADDRESS = re.compile(rb"^0x([0-9a-f]+):")


def build(arch: str, work: Path) -> tuple[Path, Path]:
    """(library directory, driver) for arch, built from this tree."""
    lib_dir = work / f"libs-{arch}"
    cross_sweep.build_libraries("aarch64" if arch == "aarch64" else "native", lib_dir)
    cc = "aarch64-linux-gnu-gcc" if arch == "aarch64" else (os.environ.get("CC") or "cc")
    exe = work / f"count_driver-{arch}"
    subprocess.run([cc, "-std=c11", "-O2", "-ffp-contract=off", str(DRIVER), "-o", str(exe), "-ldl"], check=True)
    return lib_dir, exe


def count(arch: str, lib_dir: Path, exe: Path, case: str, n: int, calls: int, target: str) -> tuple[int, str]:
    """(instructions executed, driver's output line) of one run."""
    if arch == "aarch64":
        qemu = ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"]
    else:
        qemu = ["qemu-x86_64", "-cpu", "max"]
    env = dict(os.environ, QUINTAP_MAX_TARGET=target)
    with tempfile.TemporaryDirectory(prefix="quintap-count-") as tmp:
        fifo = Path(tmp) / "log"
        os.mkfifo(fifo)
        proc = subprocess.Popen([*qemu, "-d", "exec,nochain,in_asm", "-D", str(fifo), str(exe), str(lib_dir), case,
                                 str(n), str(calls)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        sizes: dict[bytes, int] = {}
        executed: dict[bytes, int] = {}
        block_pc = None
        block_len = 0
        with open(fifo, "rb") as log:
            for line in log:
                if line.startswith(b"Trace "):
                    pc = line.split(b"/", 2)[1]
                    executed[pc] = executed.get(pc, 0) + 1
                    continue
                m = ADDRESS.match(line)
                if m:
                    if block_pc is None:
                        block_pc = m.group(1)
                    block_len += 1
                elif block_pc is not None and not line.strip():
                    sizes[block_pc.rjust(16, b"0")] = block_len
                    block_pc, block_len = None, 0
        out, err = proc.communicate()
        if proc.returncode != 0:
            raise RuntimeError(f"{arch} {case} {target}: {err.decode(errors='replace')}")
    if block_pc is not None:
        sizes[block_pc.rjust(16, b"0")] = block_len
    total = sum(times * sizes.get(pc.rjust(16, b"0"), 0) for pc, times in executed.items())
    return total, out.decode().strip()


def per_pixel(arch, lib_dir, exe, case, n, target) -> tuple[float, str]:
    base, _ = count(arch, lib_dir, exe, case, n, 0, target)
    total, line = count(arch, lib_dir, exe, case, n, 1, target)
    written, path, digest = line.split()
    return (total - base) / max(int(written), 1), digest


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=192, help="output side (default 192)")
    ap.add_argument("--jobs", type=int, default=4, help="qemu runs at once (default 4)")
    ap.add_argument("--arch", nargs="+", default=["aarch64", "x86_64"], choices=sorted(PATHS))
    ap.add_argument("--cases", nargs="+", default=CASES, choices=CASES)
    args = ap.parse_args(argv)
    tools = ["cmake"] + (["qemu-aarch64", "aarch64-linux-gnu-gcc"] if "aarch64" in args.arch else [])
    tools += ["qemu-x86_64"] if "x86_64" in args.arch else []
    for tool in tools:
        if shutil.which(tool) is None:
            sys.exit(f"count_instructions: {tool} is needed")
    work = Path(tempfile.mkdtemp(prefix="quintap-count-build-"))
    try:
        built = {arch: build(arch, work) for arch in args.arch}
        jobs = [(arch, case, target) for arch in args.arch for case in args.cases for target in PATHS[arch]]
        with ThreadPoolExecutor(args.jobs) as pool:
            futures = {job: pool.submit(per_pixel, job[0], *built[job[0]], job[1], args.n, job[2]) for job in jobs}
            results = {job: f.result() for job, f in futures.items()}
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"Executed instructions per output pixel under qemu-user, {args.n}² output, one call "
          "(a proxy, not a timing)\n")
    head = ["kernel"]
    for arch in args.arch:
        head += [f"{arch} {t}" for t in PATHS[arch]] + [f"{arch} {PATHS[arch][0]} / scalar"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for case in args.cases:
        row = [LABELS[case]]
        for arch in args.arch:
            got = {t: results[(arch, case, t)] for t in PATHS[arch]}
            digests = {d for _, d in got.values()}
            if len(digests) != 1:
                raise SystemExit(f"{arch} {case}: the paths' outputs differ ({got})")
            row += [f"{got[t][0]:.0f}" for t in PATHS[arch]]
            row.append(f"1/{got['scalar'][0] / got[PATHS[arch][0]][0]:.2f}")
        print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The Windows DLLs under Wine beside the Linux builds, one thread, interleaved.

    python bench/bench_windows.py [--wheels DIR] [--rounds 9]

Times bench/time_driver.c (every kernel at 2048², one thread) on three builds
of the same sources on this machine:

- Windows: the win_amd64 wheel's DLLs, the driver cross-built for Windows
  with zig cc and run under Wine (native x86-64 code, not emulated);
- Linux (zig): the manylinux x86_64 wheel's libraries, the same compiler
  and flags for Linux;
- Linux (source): the installed package's own libraries (``pip install .``,
  the host compiler).

One driver per build stays running; for each case, after a warm-up call in
each, every round asks each driver for one call, in an order that rotates
from round to round, so that the machine's load falls on all three alike.
The table gives the median call over the rounds, in output Mpix/s, and the
ratios.  The drivers hash each output: all three builds must compute the
same bits, or the script stops.

The wheels come from ``--wheels DIR`` (a tools/build_wheels.py output folder)
or are built into a temporary folder first (about a minute).  Needs the
``wheels`` extra (ziglang, build) and Wine (Debian's wine64).
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tools"))

import build_wheels  # noqa: E402  tools/build_wheels.py
import windows_cross  # noqa: E402  tests/windows_cross.py
from _common import cpu_model  # noqa: E402

DRIVER = ROOT / "bench" / "time_driver.c"
WHEELS = {"Linux (zig)": "x86_64-linux", "Windows (Wine)": "x86_64-windows"}


def unpack(wheel: Path, dest: Path) -> Path:
    dest.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(wheel) as zf:
        for member in zf.namelist():
            if member.startswith("quintap/") and member.endswith(".so"):
                (dest / Path(member).name).write_bytes(zf.read(member))
    return dest


def find_wheel(wheels: Path, target: str) -> Path:
    plats = set(build_wheels.TARGETS[target])
    found = [w for w in wheels.glob("*.whl") if set(w.stem.split("-")[-1].split(".")) == plats]
    if len(found) != 1:
        raise SystemExit(f"bench_windows: no single {target} wheel in {wheels}")
    return found[0]


def native_driver(work: Path) -> Path:
    cc = shutil.which(os.environ.get("CC") or "cc") or shutil.which("gcc") or shutil.which("clang")
    if cc is None:
        raise SystemExit("bench_windows: no C compiler")
    exe = work / "time_driver"
    subprocess.run([cc, "-std=c11", "-O2", "-ffp-contract=off", "-I", str(windows_cross.NATIVE), str(DRIVER),
                    "-o", str(exe), "-ldl"], check=True)
    return exe


class Driver:
    """One running time driver: ask(case) -> (name, pixels, seconds, digest)."""

    def __init__(self, argv: list[str], env: dict[str, str]):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, case: str) -> tuple[str, int, float, str]:
        assert self.proc.stdin is not None and self.proc.stdout is not None
        self.proc.stdin.write(case + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"bench_windows: a driver ended ({self.proc.wait()})")
        name, pixels, seconds, digest = line.rstrip("\r\n").split("\t")
        return name, int(pixels), float(seconds), digest

    def close(self) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.close()
        self.proc.wait()


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--wheels", type=Path, help="folder with the x86_64-linux and x86_64-windows wheels")
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args(argv)
    missing = windows_cross.tools_missing()
    if missing:
        raise SystemExit(f"bench_windows: {missing}")

    from quintap._native import library_dir

    # Every build takes the path its processor allows.
    env = {k: v for k, v in os.environ.items() if k != "QUINTAP_MAX_TARGET"}
    with tempfile.TemporaryDirectory(prefix="quintap-bench-windows-") as tmp:
        work = Path(tmp)
        wheels = args.wheels
        if wheels is None:
            wheels = work / "wheels"
            build_wheels.main([str(wheels), *[a for t in WHEELS.values() for a in ("--target", t)]])
        dirs = {label: unpack(find_wheel(wheels, t), work / t) for label, t in WHEELS.items()}
        linux = native_driver(work)
        windows = windows_cross.build_exe(DRIVER)
        drivers = {
            "Windows (Wine)": Driver(*windows_cross.command(windows, [windows_cross.windows_path(
                dirs["Windows (Wine)"])], env)),
            "Linux (zig)": Driver([str(linux), str(dirs["Linux (zig)"])], env),
            "Linux (source)": Driver([str(linux), library_dir()], env),
        }
        labels = list(drivers)
        first = drivers[labels[0]]
        assert first.proc.stdin is not None and first.proc.stdout is not None
        first.proc.stdin.write("list\n")
        first.proc.stdin.flush()
        n_cases = int(first.proc.stdout.readline())

        cores = os.cpu_count() or 1
        print(f"{cpu_model()}, {cores} cores; one thread; median of {args.rounds} interleaved calls; "
              "output Mpix/s\n")
        print("| case (one thread) | Windows (Wine) | Linux (zig) | Linux (source) "
              "| Wine / Linux (zig) | Wine / Linux (source) |")
        print("|---|---:|---:|---:|---:|---:|")
        for case in range(n_cases):
            digests = {d.ask(str(case))[3] for d in drivers.values()}  # warm-up
            times: dict[str, list[float]] = {label: [] for label in labels}
            for r in range(args.rounds):
                for label in labels[r % 3:] + labels[:r % 3]:
                    name, pixels, seconds, digest = drivers[label].ask(str(case))
                    times[label].append(seconds)
                    digests.add(digest)
            if len(digests) != 1:
                raise SystemExit(f"bench_windows: the builds computed different bits in {name}")
            rate = {label: pixels / statistics.median(t) / 1e6 for label, t in times.items()}
            print(f"| {name} | {rate['Windows (Wine)']:.1f} | {rate['Linux (zig)']:.1f} | "
                  f"{rate['Linux (source)']:.1f} | {rate['Windows (Wine)'] / rate['Linux (zig)']:.3f} | "
                  f"{rate['Windows (Wine)'] / rate['Linux (source)']:.3f} |", flush=True)
        for d in drivers.values():
            d.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

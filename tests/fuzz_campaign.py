"""A fuzz campaign over every kernel and every path, stopped by executions counted.

The libFuzzer harness (tests/fuzz/fuzz_kernels.cpp, built by
``tests/fuzz/build.sh fuzz DIR``) fuzzes one library per process
(QUINTAP_FUZZ_KERNEL) on the path QUINTAP_MAX_TARGET allows.  A campaign gives
each kernel at least ``runs`` inputs, split evenly over the paths, in chunks
of libFuzzer runs with ``-runs=N``: one process per core, each pinned to its
core (instrumented processes that share a core lose a third or more), and the
next chunk started on a core as soon as the one before it ends.  The slowest
kernels (those that start threads for every input) go first, so that the
quick ones fill the cores at the end.  Fewer cores make the campaign take
longer; they do not lower the number of inputs.  A time limit, meant to be
generous, ends a campaign that would run far longer than planned; it then
fails, showing how far each kernel got.

New inputs go to a scratch directory per kernel, shared by the chunks of that
kernel; the committed corpus, the seeds and the regression inputs are only
read.  ``--merge`` folds the scratch directories of a finished campaign into
tests/fuzz/corpus/LIBRARY/: the smallest set libFuzzer finds
(-set_cover_merge=1) that keeps the coverage of every path.

    tests/fuzz/build.sh fuzz /tmp/fuzz
    python tests/fuzz_campaign.py /tmp/fuzz/fuzz_kernels --runs 1000000 --merge
"""

from __future__ import annotations

import argparse
import base64
import math
import os
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
FUZZ = HERE / "fuzz"
CORPUS = FUZZ / "corpus"
SEEDS = FUZZ / "seeds"
REGRESSIONS = FUZZ / "regressions"

# Slowest first (inputs per second under ASan, one core): the threaded cubic
# starts a thread for every call, the other threaded kernels only when there
# are rows to share.
KERNELS = ["libquintapthread", "liblancmagthread", "libquintapwarp", "liblancmag", "libquintap"]
TARGETS = ["scalar", "sse2", "avx2"]
CHUNKS_PER_PATH = 4

ASAN_OPTIONS = "detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=0"
UBSAN_OPTIONS = "halt_on_error=1:print_stacktrace=1"
REPORT_MARKERS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                  "SUMMARY: UndefinedBehaviorSanitizer", "ERROR: libFuzzer", "check failed")


@dataclass
class Chunk:
    kernel: str
    target: str
    index: int
    runs: int
    executed: int = 0
    seconds: float = 0.0
    returncode: int | None = None
    log: Path | None = None
    problem: str = ""


@dataclass
class Campaign:
    chunks: list[Chunk]
    cores: int
    wall_seconds: float = 0.0
    timed_out: bool = False
    artifacts: list[Path] = field(default_factory=list)

    def executed(self, kernel: str, target: str | None = None) -> int:
        return sum(c.executed for c in self.chunks
                   if c.kernel == kernel and (target is None or c.target == target))

    def core_seconds(self, kernel: str) -> float:
        return sum(c.seconds for c in self.chunks if c.kernel == kernel)

    def problems(self) -> list[str]:
        return [f"{c.kernel} on {c.target}, chunk {c.index}: {c.problem} (log {c.log})"
                for c in self.chunks if c.problem]

    def first_report(self) -> str:
        """The start of the first failed chunk's report, for a log that
        outlives the scratch directory."""
        for c in self.chunks:
            if c.problem and c.log is not None and c.log.exists():
                text = c.log.read_text(errors="replace")
                at = min((text.index(m) for m in REPORT_MARKERS if m in text), default=max(0, len(text) - 3000))
                return f"--- {c.log.name} ---\n" + text[max(0, at - 300): at + 3000]
        return ""

    def table(self) -> str:
        targets = sorted({c.target for c in self.chunks}, key=TARGETS.index)
        kernels = [k for k in KERNELS if any(c.kernel == k for c in self.chunks)]
        head = f"{'kernel':<18}" + "".join(f"{t:>11}" for t in targets) + f"{'total':>11}{'core-s':>9}{'inputs/s':>10}"
        lines = [head]
        for k in kernels:
            total, busy = self.executed(k), self.core_seconds(k)
            rate = total / busy if busy > 0 else 0.0
            lines.append(f"{k:<18}" + "".join(f"{self.executed(k, t):>11,}" for t in targets)
                         + f"{total:>11,}{busy:>9.0f}{rate:>10.0f}")
        busy = sum(c.seconds for c in self.chunks)
        lines.append(f"{self.cores} cores, one pinned process each: {self.wall_seconds:.0f} s wall, "
                     f"{busy:.0f} core-s; each SSE2 and AVX2 output compared with the plain path's bits"
                     + (", stopped by the time limit" if self.timed_out else ""))
        return "\n".join(lines)


def plan(runs: int, targets: list[str], kernels: list[str] = KERNELS,
         chunks_per_path: int = CHUNKS_PER_PATH) -> list[Chunk]:
    """Chunks giving every kernel at least ``runs`` inputs, evenly over ``targets``."""
    per_chunk = max(1, math.ceil(runs / (len(targets) * chunks_per_path)))
    return [Chunk(kernel, target, index, per_chunk)
            for kernel in kernels for index in range(chunks_per_path) for target in targets]


def cores() -> list[int]:
    return sorted(os.sched_getaffinity(0))


def _env(kernel: str, target: str, libdir: Path) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k != "QUINTAP_MAX_TARGET"}
    env.update(QUINTAP_FUZZ_KERNEL=kernel, QUINTAP_MAX_TARGET=target, QUINTAP_FUZZ_LIBDIR=str(libdir),
               ASAN_OPTIONS=ASAN_OPTIONS, UBSAN_OPTIONS=UBSAN_OPTIONS)
    return env


def _read_dirs(kernel: str) -> list[Path]:
    dirs = [CORPUS / kernel, SEEDS, REGRESSIONS]
    return [d for d in dirs if d.is_dir()]


def _pinned(cpu: int, cmd: list[str]) -> list[str]:
    # The affinity is set in a small exec wrapper rather than in a preexec_fn.
    return [sys.executable, "-c", "import os, sys; os.sched_setaffinity(0, {int(sys.argv[1])}); "
            "os.execv(sys.argv[2], sys.argv[2:])", str(cpu), *cmd]


def _finish(chunk: Chunk, proc: subprocess.Popen, started: float, work: Path) -> None:
    chunk.returncode = proc.wait()
    chunk.seconds = time.monotonic() - started
    text = chunk.log.read_text(errors="replace")
    found = re.findall(r"stat::number_of_executed_units:\s*(\d+)", text)
    chunk.executed = int(found[-1]) if found else 0
    reports = [m for m in REPORT_MARKERS if m in text]
    path_line = f"fuzz_kernels: {chunk.kernel} on path {TARGETS.index(chunk.target)}"
    if chunk.returncode != 0 or reports:
        chunk.problem = f"exit status {chunk.returncode}, reports {reports}"
    elif not found:
        chunk.problem = "no final statistics"
    elif path_line not in text:
        chunk.problem = f"did not run on its path (no '{path_line}')"


def run(fuzzer: Path, runs: int, work: Path, targets: list[str] = TARGETS, jobs: int | None = None,
        time_limit: float = 3600.0, max_len: int = 2048, log=None) -> Campaign:
    """Runs the campaign; ``targets`` are the paths this processor has."""
    fuzzer = Path(fuzzer).resolve()
    libdir = fuzzer.parent
    cpus = cores()[: jobs or None]
    campaign = Campaign(plan(runs, targets), len(cpus))
    queue = list(campaign.chunks)
    running: dict[int, tuple[Chunk, subprocess.Popen, float]] = {}
    (work / "logs").mkdir(parents=True, exist_ok=True)
    (work / "artifacts").mkdir(exist_ok=True)
    t0 = time.monotonic()
    deadline = t0 + time_limit
    while queue or running:
        now = time.monotonic()
        for cpu in cpus:
            if cpu in running or not queue or now >= deadline:
                continue
            chunk = queue.pop(0)
            new = work / "new" / chunk.kernel
            new.mkdir(parents=True, exist_ok=True)
            chunk.log = work / "logs" / f"{chunk.kernel}-{chunk.target}-{chunk.index}.log"
            cmd = [str(fuzzer), f"-runs={chunk.runs}", f"-max_total_time={max(1, int(deadline - now))}",
                   "-len_control=0", f"-max_len={max_len}", "-timeout=60", "-rss_limit_mb=2048",
                   "-print_final_stats=1",
                   f"-artifact_prefix={work / 'artifacts'}/{chunk.kernel}-{chunk.target}-",
                   str(new), *map(str, _read_dirs(chunk.kernel))]
            with open(chunk.log, "w") as out:
                proc = subprocess.Popen(_pinned(cpu, cmd), stdout=out, stderr=subprocess.STDOUT,
                                        env=_env(chunk.kernel, chunk.target, libdir), cwd=work)
            running[cpu] = (chunk, proc, now)
        for cpu, (chunk, proc, started) in list(running.items()):
            if proc.poll() is not None:
                _finish(chunk, proc, started, work)
                del running[cpu]
                if log is not None:
                    log(f"{chunk.kernel} {chunk.target} #{chunk.index}: {chunk.executed} inputs "
                        f"in {chunk.seconds:.0f} s{' - ' + chunk.problem if chunk.problem else ''}")
        if queue and time.monotonic() >= deadline and not running:
            campaign.timed_out = True
            break
        time.sleep(0.2)
    campaign.timed_out = campaign.timed_out or bool(queue) or any(
        c.executed < c.runs for c in campaign.chunks if not c.problem)
    campaign.wall_seconds = time.monotonic() - t0
    campaign.artifacts = sorted((work / "artifacts").iterdir())
    return campaign


def describe_artifacts(paths: list[Path]) -> str:
    """Each reproducer with its bytes, so that a CI log alone is enough to
    commit it to tests/fuzz/regressions/."""
    return "\n".join(f"{p.name} (base64): {base64.b64encode(p.read_bytes()).decode()}" for p in paths)


def merge(fuzzer: Path, work: Path, targets: list[str] = TARGETS, kernels: list[str] = KERNELS) -> None:
    """Folds the new inputs of ``work`` into tests/fuzz/corpus/LIBRARY/,
    keeping only inputs that add coverage on some path."""
    fuzzer = Path(fuzzer).resolve()
    for kernel in kernels:
        dest = CORPUS / kernel
        dest.mkdir(parents=True, exist_ok=True)
        merged = work / "merged" / kernel
        if merged.exists():
            shutil.rmtree(merged)
        merged.mkdir(parents=True)
        sources = [d for d in (dest, work / "new" / kernel) if d.is_dir()]
        for target in targets:
            proc = subprocess.run([str(fuzzer), "-set_cover_merge=1", "-len_control=0", "-max_len=2048", "-timeout=60",
                                   str(merged), *map(str, sources)], capture_output=True, text=True,
                                  env=_env(kernel, target, fuzzer.parent), cwd=work)
            if proc.returncode != 0:
                raise RuntimeError(f"merge of {kernel} on {target} failed:\n{proc.stderr[-3000:]}")
        for old in dest.iterdir():
            old.unlink()
        for new in merged.iterdir():
            shutil.copy2(new, dest / new.name)
        print(f"{kernel}: {len(list(dest.iterdir()))} inputs in {dest}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("fuzzer", type=Path, help="fuzz_kernels built by tests/fuzz/build.sh fuzz")
    parser.add_argument("--runs", type=int, default=1_000_000, help="inputs per kernel, over all paths")
    parser.add_argument("--jobs", type=int, default=None, help="cores to use (default: all this process may use)")
    parser.add_argument("--time-limit", type=float, default=3600.0, help="seconds before the campaign gives up")
    parser.add_argument("--targets", default=",".join(TARGETS), help="paths, comma-separated")
    parser.add_argument("--work", type=Path, default=None, help="scratch directory (default: beside the fuzzer)")
    parser.add_argument("--merge", action="store_true", help="merge the new inputs into tests/fuzz/corpus")
    args = parser.parse_args()
    work = args.work or args.fuzzer.resolve().parent / "campaign"
    targets = args.targets.split(",")
    campaign = run(args.fuzzer, args.runs, work, targets, args.jobs, args.time_limit, log=print)
    print(campaign.table())
    for problem in campaign.problems():
        print(problem)
    print(campaign.first_report())
    if campaign.artifacts:
        print(describe_artifacts(campaign.artifacts))
    failed = bool(campaign.problems() or campaign.artifacts or campaign.timed_out)
    if args.merge and not failed:
        merge(args.fuzzer, work, targets)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

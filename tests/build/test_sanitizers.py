"""The kernels under AddressSanitizer, UndefinedBehaviorSanitizer, ThreadSanitizer and libFuzzer.

Each check builds instrumented copies of the libraries with
tests/fuzz/build.sh (through the project's CMakeLists.txt and its
QUINTAP_SANITIZE option) and runs them.  One build holds every path, and
QUINTAP_MAX_TARGET chooses the one a process runs, so the checks that take a
while run once per path side by side:

* the kernel tests of this suite, in child interpreters, against an
  ASan + UBSan build (float-cast-overflow named, every report fatal): on the
  widest path this processor has and capped to SSE2 and to the plain path,
  and beside them test_simd_paths, which compares every path with the plain
  one in one process;
* the committed fuzz corpus, replayed through the fuzz harness against the
  same build, on the widest path and on SSE2, each compared by the harness
  with copies of the libraries on the plain path;
* libquintapthread, liblancmagthread and libquintapwarp under ThreadSanitizer
  with 1, 2, 3 and 7 threads, more threads than rows, and concurrent callers,
  on each path of the kernel tests;
* the libFuzzer harness for a bounded time, QUINTAP_FUZZ_SECONDS (default 10;
  CI runs 60), on the widest path and on SSE2 at once, each against the
  plain path.

Clean means exit status 0 and no sanitizer report.  A missing compiler or
sanitizer run time skips a check, unless QUINTAP_REQUIRE_HARDENING=1 (set by
.ci/run), where it fails instead.
"""

from __future__ import annotations

import os
import platform
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import Background, TARGETS, unavailable

TESTS = Path(__file__).resolve().parents[1]
ROOT = TESTS.parent
BUILD_SH = TESTS / "fuzz" / "build.sh"
CORPUS = TESTS / "fuzz" / "corpus"
REQUIRED = os.environ.get("QUINTAP_REQUIRE_HARDENING") == "1"

# The tests that exercise the kernels themselves.  Files that do not exist (yet)
# are left out; the API's own tests, with their process-wide tricks (address
# space limits, signal handling), stay out of the instrumented run.
KERNEL_TEST_FILES = [
    "native/test_rounding_weights.py",
    "native/test_resample.py",
    "native/test_threaded.py",
    "native/test_zoom.py",
    "native/test_zoom_threaded.py",
    "native/test_properties.py",
    "native/test_hardening.py",
    "native/test_fp_env.py",
    "native/test_warp.py",
]

REPORT_MARKERS = ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
                  "ERROR: LeakSanitizer", "SUMMARY: UndefinedBehaviorSanitizer")

pytestmark = [
    pytest.mark.skipif(sys.platform != "linux", reason="sanitizer builds are set up for Linux"),
    pytest.mark.skipif(platform.machine().lower() not in ("x86_64", "amd64"),
                       reason="the harness checks MXCSR, which is x86-64's"),
]


def find_cmake() -> str:
    # The cmake of the test environment (the 'cmake' package of the test
    # extra) sits beside the interpreter; fall back to PATH.
    beside = Path(sys.executable).with_name("cmake")
    if beside.exists():
        return str(beside)
    found = shutil.which("cmake")
    if found is None:
        unavailable("cmake not found")
    return found


def build(mode: str, out: Path, **env_extra) -> Path:
    env = dict(os.environ, CMAKE=find_cmake(), **env_extra)
    proc = subprocess.run(["bash", str(BUILD_SH), mode, str(out)], capture_output=True,
                          text=True, env=env, timeout=900)
    if proc.returncode != 0:
        pytest.fail(f"build.sh {mode} failed:\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")
    return out


def gcc_runtime(name: str) -> str:
    cc = os.environ.get("CC", "gcc")
    if shutil.which(cc) is None:
        unavailable(f"{cc} not found")
    path = subprocess.run([cc, f"-print-file-name={name}"], capture_output=True,
                          text=True).stdout.strip()
    if not os.path.isabs(path) or not os.path.exists(path):
        unavailable(f"{cc} has no {name}")
    return path


def assert_clean(proc: subprocess.CompletedProcess, what: str) -> None:
    output = proc.stdout + proc.stderr
    reports = [m for m in REPORT_MARKERS if m in output]
    if proc.returncode == 0 and not reports:
        return
    first = min((output.index(m) for m in reports), default=None)
    excerpt = "" if first is None else output[max(0, first - 500) : first + 3000]
    pytest.fail(
        f"{what}: exit status {proc.returncode}, reports {reports}\n"
        f"--- first report ---\n{excerpt}\n"
        f"--- end of stdout ---\n{proc.stdout[-4000:]}\n--- end of stderr ---\n{proc.stderr[-4000:]}",
        pytrace=False,
    )


ASAN_OPTIONS = ("detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:"
                "abort_on_error=0")
UBSAN_OPTIONS = "halt_on_error=1:print_stacktrace=1"


# The paths each check runs on: None leaves QUINTAP_MAX_TARGET unset (the
# widest path this processor has).  The fuzz harness compares with the plain
# path in every run anyway, so its runs leave that cap out.
KERNEL_TEST_PATHS = [None, "sse2", "scalar"]
HARNESS_PATHS = [None, "sse2"]


def _env_for(target: str | None, **extra) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k != "QUINTAP_MAX_TARGET"}
    if target is not None:
        env["QUINTAP_MAX_TARGET"] = target
    env.update(extra)
    return env


def expected_path(target: str | None, supported: list[str]) -> int:
    """quintap_simd_target() under the cap ``target`` (None: uncapped)."""
    return len(supported) - 1 if target is None else min(TARGETS.index(target), len(supported) - 1)


def _path_id(target: str | None) -> str:
    return target or "widest"


@pytest.fixture(scope="session")
def asan_build(tmp_path_factory):
    gcc_runtime("libasan.so")
    return build("asan", tmp_path_factory.mktemp("asan"))


@pytest.fixture(scope="session")
def asan_kernel_runs(asan_build, tmp_path_factory):
    """The instrumented pytest runs, all started at once: the kernel tests on
    each path of KERNEL_TEST_PATHS, and test_simd_paths (its suites written
    against the reference are the kernel tests, so they stay out)."""
    files = [str(TESTS / f) for f in KERNEL_TEST_FILES if (TESTS / f).exists()]
    runs = {}
    for name, target, args in [*((_path_id(t), t, files) for t in KERNEL_TEST_PATHS),
                               ("every path", None, [str(TESTS / "native" / "test_simd_paths.py"),
                                                     "--deselect", str(TESTS / "native" / "test_simd_paths.py")
                                                     + "::test_reference_suites_pass_on_each_path"])]:
        env = _env_for(
            target,
            LD_PRELOAD=gcc_runtime("libasan.so"),
            PYTHONMALLOC="malloc",  # so that ASan sees the numpy buffers too
            ASAN_OPTIONS=ASAN_OPTIONS,
            UBSAN_OPTIONS=UBSAN_OPTIONS,
            QUINTAP_TEST_LIBDIR=str(asan_build),
            QUINTAP_SANITIZED="address,undefined",
            PYTHONPATH=os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")])),
        )
        # --capture=sys: a sanitizer report is written straight to file
        # descriptor 2 and must reach this process even when it ends the run.
        runs[name] = Background([sys.executable, "-m", "pytest", "-q", "--capture=sys", "-p", "no:cacheprovider",
                           "-p", "_sanitizer_profile", *args],
                          tmp_path_factory.mktemp(f"asan-{name.replace(' ', '-')}"), env=env, cwd=ROOT)
    yield runs
    for run in runs.values():
        run.stop()


@pytest.mark.parametrize("target", KERNEL_TEST_PATHS, ids=_path_id)
def test_kernel_tests_under_asan_ubsan(asan_kernel_runs, supported, target):
    proc = asan_kernel_runs[_path_id(target)].result(timeout=1800)
    assert_clean(proc, f"kernel tests under ASan + UBSan, QUINTAP_MAX_TARGET={target}")
    assert " passed" in proc.stdout
    want = expected_path(target, supported)
    assert f"quintap paths: {' '.join([str(want)] * 5)}" in proc.stdout, proc.stdout[-500:]


def test_every_path_against_the_plain_one_under_asan_ubsan(asan_kernel_runs):
    proc = asan_kernel_runs["every path"].result(timeout=1800)
    assert_clean(proc, "test_simd_paths under ASan + UBSan")
    assert " passed" in proc.stdout


@pytest.mark.parametrize("target", HARNESS_PATHS, ids=_path_id)
def test_fuzz_corpus_replays_clean(asan_build, supported, target):
    inputs = sorted(str(p) for p in CORPUS.iterdir() if p.is_file())
    assert inputs, "the committed fuzz corpus is empty"
    env = _env_for(target, ASAN_OPTIONS=ASAN_OPTIONS, UBSAN_OPTIONS=UBSAN_OPTIONS,
                   QUINTAP_FUZZ_LIBDIR=str(asan_build))
    proc = subprocess.run([str(asan_build / "replay_kernels"), *inputs], capture_output=True,
                          text=True, env=env, timeout=900)
    assert_clean(proc, f"fuzz corpus replay, QUINTAP_MAX_TARGET={target}")
    want = expected_path(target, supported)
    assert f"replayed {len(inputs)} inputs on path {want} against the plain path" in proc.stdout


@pytest.fixture(scope="session")
def tsan_build(tmp_path_factory):
    gcc_runtime("libtsan.so")
    return build("tsan", tmp_path_factory.mktemp("tsan"))


@pytest.mark.parametrize("target", KERNEL_TEST_PATHS, ids=_path_id)
def test_threaded_library_under_tsan(tsan_build, supported, target):
    env = _env_for(target, TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1")
    proc = subprocess.run([str(tsan_build / "tsan_threads")], capture_output=True, text=True, env=env,
                          timeout=600)
    assert_clean(proc, f"libquintapthread, liblancmagthread and libquintapwarp under TSan, "
                       f"QUINTAP_MAX_TARGET={target}")
    assert "0 differ" in proc.stdout
    assert f"tsan_threads: path {expected_path(target, supported)}" in proc.stdout


def find_clang():
    for cc, cxx in (("clang-14", "clang++-14"), ("clang", "clang++")):
        if shutil.which(cc) and shutil.which(cxx):
            return cc, cxx
    unavailable("clang not found (apt-get install clang-14 libclang-rt-14-dev)")


def test_fuzz_for_a_bounded_time(tmp_path_factory, supported):
    cc, cxx = find_clang()
    out = build("fuzz", tmp_path_factory.mktemp("fuzz"), CLANG=cc, CLANGXX=cxx)
    seconds = int(os.environ.get("QUINTAP_FUZZ_SECONDS", "10"))
    # One fuzzer per path, side by side.  New inputs go to a scratch
    # directory of each; the committed corpus is only read.
    runs = {}
    for target in HARNESS_PATHS:
        work = out / _path_id(target)
        (work / "new-inputs").mkdir(parents=True)
        env = _env_for(target, ASAN_OPTIONS=ASAN_OPTIONS, UBSAN_OPTIONS=UBSAN_OPTIONS,
                       QUINTAP_FUZZ_LIBDIR=str(out))
        runs[target] = (work, Background(
            [str(out / "fuzz_kernels"), f"-max_total_time={seconds}", "-len_control=0",
             "-max_len=2048", "-timeout=30", "-rss_limit_mb=4096", "-print_final_stats=1",
             f"-artifact_prefix={work}/", str(work / "new-inputs"), str(CORPUS)],
            work / "log", env=env, cwd=work))
    for target, (work, run) in runs.items():
        proc = run.result(timeout=seconds + 300)
        crashes = sorted(p.name for p in work.iterdir() if p.name.startswith(("crash-", "leak-",
                                                                               "timeout-", "oom-")))
        assert_clean(proc, f"libFuzzer ({seconds} s), QUINTAP_MAX_TARGET={target}")
        assert not crashes, (target, crashes)
        assert "Done" in proc.stderr
        assert f"fuzz_kernels: path {expected_path(target, supported)} against the plain path" in proc.stderr

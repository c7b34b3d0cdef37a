"""The kernels under AddressSanitizer, UndefinedBehaviorSanitizer, ThreadSanitizer and libFuzzer.

Each check builds instrumented copies of the libraries with
tests/fuzz/build.sh (through the project's CMakeLists.txt and its
QUINTAP_SANITIZE option) and runs them:

* the kernel tests of this suite, in a child interpreter, against an
  ASan + UBSan build (float-cast-overflow named, every report fatal);
* the committed fuzz corpus, replayed through the fuzz harness against the
  same build;
* libquintapthread, liblancmagthread and libquintapwarp under ThreadSanitizer
  with 1, 2, 3 and 7 threads, more threads than rows, and concurrent callers;
* the libFuzzer harness for a bounded time, QUINTAP_FUZZ_SECONDS (default 10;
  CI runs 60).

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


def unavailable(why: str):
    if REQUIRED:
        pytest.fail(why)
    pytest.skip(why)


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


@pytest.fixture(scope="session")
def asan_build(tmp_path_factory):
    gcc_runtime("libasan.so")
    return build("asan", tmp_path_factory.mktemp("asan"))


def test_kernel_tests_under_asan_ubsan(asan_build):
    files = [f for f in KERNEL_TEST_FILES if (TESTS / f).exists()]
    env = dict(
        os.environ,
        LD_PRELOAD=gcc_runtime("libasan.so"),
        PYTHONMALLOC="malloc",  # so that ASan sees the numpy buffers too
        ASAN_OPTIONS=ASAN_OPTIONS,
        UBSAN_OPTIONS=UBSAN_OPTIONS,
        QUINTAP_TEST_LIBDIR=str(asan_build),
        QUINTAP_SANITIZED="address,undefined",
        PYTHONPATH=os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")])),
    )
    proc = subprocess.run(
        # --capture=sys: a sanitizer report is written straight to file
        # descriptor 2 and must reach this process even when it ends the run.
        [sys.executable, "-m", "pytest", "-q", "--capture=sys", "-p", "no:cacheprovider",
         "-p", "_sanitizer_profile", *[str(TESTS / f) for f in files]],
        capture_output=True, text=True, env=env, cwd=ROOT, timeout=1800,
    )
    assert_clean(proc, "kernel tests under ASan + UBSan")
    assert " passed" in proc.stdout


def test_fuzz_corpus_replays_clean(asan_build):
    inputs = sorted(str(p) for p in CORPUS.iterdir() if p.is_file())
    assert inputs, "the committed fuzz corpus is empty"
    env = dict(os.environ, ASAN_OPTIONS=ASAN_OPTIONS, UBSAN_OPTIONS=UBSAN_OPTIONS,
               QUINTAP_FUZZ_LIBDIR=str(asan_build))
    proc = subprocess.run([str(asan_build / "replay_kernels"), *inputs], capture_output=True,
                          text=True, env=env, timeout=900)
    assert_clean(proc, "fuzz corpus replay")
    assert f"replayed {len(inputs)} inputs" in proc.stdout


def test_threaded_library_under_tsan(tmp_path_factory):
    gcc_runtime("libtsan.so")
    out = build("tsan", tmp_path_factory.mktemp("tsan"))
    env = dict(os.environ, TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1")
    proc = subprocess.run([str(out / "tsan_threads")], capture_output=True, text=True, env=env,
                          timeout=600)
    assert_clean(proc, "libquintapthread, liblancmagthread and libquintapwarp under TSan")
    assert "0 differ" in proc.stdout


def find_clang():
    for cc, cxx in (("clang-14", "clang++-14"), ("clang", "clang++")):
        if shutil.which(cc) and shutil.which(cxx):
            return cc, cxx
    unavailable("clang not found (apt-get install clang-14 libclang-rt-14-dev)")


def test_fuzz_for_a_bounded_time(tmp_path_factory):
    cc, cxx = find_clang()
    out = build("fuzz", tmp_path_factory.mktemp("fuzz"), CLANG=cc, CLANGXX=cxx)
    seconds = int(os.environ.get("QUINTAP_FUZZ_SECONDS", "10"))
    new_inputs = out / "new-inputs"
    new_inputs.mkdir()
    env = dict(os.environ, ASAN_OPTIONS=ASAN_OPTIONS, UBSAN_OPTIONS=UBSAN_OPTIONS)
    # New inputs go to a scratch directory; the committed corpus is only read.
    proc = subprocess.run(
        [str(out / "fuzz_kernels"), f"-max_total_time={seconds}", "-len_control=0",
         "-max_len=2048", "-timeout=30", "-rss_limit_mb=4096", "-print_final_stats=1",
         f"-artifact_prefix={out}/", str(new_inputs), str(CORPUS)],
        capture_output=True, text=True, env=env, cwd=out, timeout=seconds + 300,
    )
    crashes = sorted(p.name for p in out.iterdir() if p.name.startswith(("crash-", "leak-",
                                                                          "timeout-", "oom-")))
    assert_clean(proc, f"libFuzzer ({seconds} s)")
    assert not crashes, crashes
    assert "Done" in proc.stderr

"""The kernels under AddressSanitizer, UndefinedBehaviorSanitizer, ThreadSanitizer and libFuzzer.

Each check builds instrumented copies of the libraries with
tests/fuzz/build.sh (through the project's CMakeLists.txt and its
QUINTAP_SANITIZE option) and runs them.  One build holds every path, and
QUINTAP_MAX_TARGET chooses the one a process runs, so the checks that take a
while run once per path side by side:

* the kernel tests of this suite, in child interpreters, against an
  ASan + UBSan build (float-cast-overflow named, every report fatal): on the
  widest path this processor has and capped to SSE2 and to the plain path;
  so are the tests of the Python API and of the command line's interrupts,
  on a copy of the installed package whose libraries are the instrumented
  ones; beside them test_simd_paths, which compares every path with the
  plain one in one process;
* the committed fuzz inputs (seeds, the corpus of every kernel, the
  regression inputs), replayed through every kernel of the fuzz harness
  against the same build on each path, each compared by the harness with
  copies of the libraries on the plain path;
* libquintapthread, liblancmagthread and libquintapwarp under ThreadSanitizer
  with 1, 2, 3 and 7 threads, more threads than rows, and concurrent callers,
  on each path;
* a libFuzzer campaign (tests/fuzz_campaign.py) that gives every kernel
  QUINTAP_FUZZ_RUNS inputs (default 20,000; CI asks for 1,000,000), split
  over the paths, one process pinned per core, each input checked against the
  plain path; its table of inputs per kernel and path ends the test report.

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

import fuzz_campaign
from helpers import Background, TARGETS, unavailable

TESTS = Path(__file__).resolve().parents[1]
ROOT = TESTS.parent
BUILD_SH = TESTS / "fuzz" / "build.sh"
CORPUS = TESTS / "fuzz" / "corpus"
SEEDS = TESTS / "fuzz" / "seeds"
REGRESSIONS = TESTS / "fuzz" / "regressions"
REQUIRED = os.environ.get("QUINTAP_REQUIRE_HARDENING") == "1"

# The tests that exercise the kernels themselves, run on each path.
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
# test_simd_paths compares every path with the plain one itself; its suites
# written against the reference are the kernel tests above, so they stay out.
SIMD_PATH_TEST_FILE = "native/test_simd_paths.py"
SIMD_PATH_DESELECTED = "native/test_simd_paths.py::test_reference_suites_pass_on_each_path"
# The package as a caller sees it, on each path: its tests that need
# what an instrumented process cannot give (an address-space cap) skip
# themselves when a sanitizer is preloaded.
API_TEST_FILES = [
    "python/test_api.py",
    "python/test_warp_api.py",
    "cli/test_interrupt.py",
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
# widest path this processor has).
KERNEL_TEST_PATHS = [None, "sse2", "scalar"]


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


def test_sanitizer_file_lists_name_existing_tests():
    """A renamed or removed test file must not silently drop out of the
    instrumented runs."""
    listed = [*KERNEL_TEST_FILES, SIMD_PATH_TEST_FILE, *API_TEST_FILES]
    missing = [f for f in listed if not (TESTS / f).is_file()]
    assert not missing, f"listed for the sanitizer runs but missing: {missing}"
    # A deselected test that no longer exists would be ignored the same way.
    file, name = SIMD_PATH_DESELECTED.split("::")
    assert f"def {name}(" in (TESTS / file).read_text(), SIMD_PATH_DESELECTED


def instrumented_package(asan_build: Path, dest: Path) -> Path:
    """A copy of the installed package with the instrumented libraries in
    place of its own; a directory to put first on PYTHONPATH."""
    import quintap
    from quintap._native import LIBRARY_FILES

    package = Path(quintap.__file__).resolve().parent
    shutil.copytree(package, dest / "quintap", ignore=shutil.ignore_patterns("__pycache__"))
    for filename in LIBRARY_FILES.values():
        shutil.copy2(asan_build / filename, dest / "quintap" / filename)
    return dest


@pytest.fixture(scope="session")
def asan_kernel_runs(asan_build, tmp_path_factory):
    """The instrumented pytest runs, all started at once: on each path of
    KERNEL_TEST_PATHS the kernel tests and the API tests (these on the
    instrumented copy of the package), and test_simd_paths."""
    files = [str(TESTS / f) for f in KERNEL_TEST_FILES]
    simd = [str(TESTS / SIMD_PATH_TEST_FILE), "--deselect", str(TESTS / SIMD_PATH_DESELECTED)]
    package = instrumented_package(asan_build, tmp_path_factory.mktemp("asan-package"))
    api = [str(TESTS / f) for f in API_TEST_FILES]
    runs = {}
    for name, target, args in [*((_path_id(t), t, files) for t in KERNEL_TEST_PATHS),
                               *((f"api {_path_id(t)}", t, api) for t in KERNEL_TEST_PATHS),
                               ("every path", None, simd)]:
        first = [str(package)] if name.startswith("api") else []
        env = _env_for(
            target,
            LD_PRELOAD=gcc_runtime("libasan.so"),
            PYTHONMALLOC="malloc",  # so that ASan sees the numpy buffers too
            ASAN_OPTIONS=ASAN_OPTIONS,
            UBSAN_OPTIONS=UBSAN_OPTIONS,
            QUINTAP_TEST_LIBDIR=str(package / "quintap" if first else asan_build),
            QUINTAP_SANITIZED="address,undefined",
            PYTHONPATH=os.pathsep.join(filter(None, [*first, str(TESTS), os.environ.get("PYTHONPATH")])),
        )
        # --capture=sys: a sanitizer report is written straight to file
        # descriptor 2 and must reach this process even when it ends the run.
        runs[name] = Background([sys.executable, "-m", "pytest", "-q", "--capture=sys", "-p", "no:cacheprovider",
                           "-p", "_sanitizer_profile", *args],
                          tmp_path_factory.mktemp(f"asan-{name.replace(' ', '-')}"), env=env, cwd=ROOT)
    yield {**runs, "api package": str((package / "quintap").resolve())}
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


@pytest.mark.parametrize("target", KERNEL_TEST_PATHS, ids=_path_id)
def test_api_and_interrupts_under_asan_ubsan(asan_kernel_runs, supported, target):
    proc = asan_kernel_runs[f"api {_path_id(target)}"].result(timeout=1800)
    assert_clean(proc, f"the API and interrupt tests under ASan + UBSan, QUINTAP_MAX_TARGET={target}")
    assert " passed" in proc.stdout
    want = expected_path(target, supported)
    assert f"quintap paths: {' '.join([str(want)] * 5)}" in proc.stdout, proc.stdout[-500:]
    # The package the tests imported is the copy with the instrumented libraries.
    package = asan_kernel_runs["api package"]
    assert f"quintap package libraries: {package}" in proc.stdout, proc.stdout[-500:]


def fuzz_inputs() -> list[Path]:
    """Every committed fuzz input: the seeds, each kernel's corpus, the
    regression inputs (every crash ever found)."""
    dirs = [SEEDS, *sorted(d for d in CORPUS.iterdir() if d.is_dir()), REGRESSIONS]
    return sorted(p for d in dirs for p in d.iterdir() if p.is_file() and p.suffix != ".md")


@pytest.mark.parametrize("target", KERNEL_TEST_PATHS, ids=_path_id)
def test_fuzz_inputs_replay_clean(asan_build, supported, target):
    inputs = fuzz_inputs()
    assert {p.parent.name for p in inputs if p.parent.parent == CORPUS} == set(fuzz_campaign.KERNELS), \
        "every kernel has a committed corpus"
    env = _env_for(target, ASAN_OPTIONS=ASAN_OPTIONS, UBSAN_OPTIONS=UBSAN_OPTIONS,
                   QUINTAP_FUZZ_LIBDIR=str(asan_build), QUINTAP_FUZZ_KERNEL="all")
    proc = subprocess.run([str(asan_build / "replay_kernels"), *map(str, inputs)], capture_output=True,
                          text=True, env=env, timeout=900)
    assert_clean(proc, f"fuzz input replay, QUINTAP_MAX_TARGET={target}")
    want = expected_path(target, supported)
    assert f"replayed {len(inputs)} inputs through all on path {want}" in proc.stdout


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


class _FuzzSummary:
    """Puts the campaign's table at the end of the test report, which CI's
    log keeps whatever pytest captured."""

    def __init__(self, text: str):
        self.text = text

    def pytest_terminal_summary(self, terminalreporter):
        terminalreporter.section("fuzz campaign: inputs per kernel and path")
        for line in self.text.splitlines():
            terminalreporter.write_line(line)


def test_fuzz_every_kernel_on_every_path(tmp_path_factory, supported, request):
    cc, cxx = find_clang()
    out = build("fuzz", tmp_path_factory.mktemp("fuzz"), CLANG=cc, CLANGXX=cxx)
    runs = int(os.environ.get("QUINTAP_FUZZ_RUNS", "20000"))
    time_limit = float(os.environ.get("QUINTAP_FUZZ_TIME_LIMIT", "3600"))
    jobs = int(os.environ["QUINTAP_FUZZ_JOBS"]) if os.environ.get("QUINTAP_FUZZ_JOBS") else None
    campaign = fuzz_campaign.run(out / "fuzz_kernels", runs, out / "campaign", targets=supported,
                                 jobs=jobs, time_limit=time_limit)
    table = campaign.table()
    request.config.pluginmanager.register(_FuzzSummary(table), "quintap-fuzz-summary")
    problems = campaign.problems()
    if problems:
        problems.append(campaign.first_report())
    if campaign.artifacts:
        problems.append("reproducers (commit each to tests/fuzz/regressions/):\n"
                        + fuzz_campaign.describe_artifacts(campaign.artifacts))
    assert not problems, "\n".join([table, *problems])
    short = [k for k in fuzz_campaign.KERNELS if campaign.executed(k) < runs]
    assert not short and not campaign.timed_out, f"fewer than {runs} inputs for {short}:\n{table}"
    for kernel in fuzz_campaign.KERNELS:
        for target in supported:
            assert campaign.executed(kernel, target) > 0, (kernel, target)

"""The same bits on every path, on other processors, under another libm variant, and as the reference.

One fixed sweep of cases (tests/cross_sweep.py) runs on the installed
libraries with QUINTAP_MAX_TARGET unset and set to each path, and on the
libraries cross-built for aarch64 and s390x (big-endian) with the project's
CMake, under qemu-user: on aarch64 the NEON path and, capped at scalar, the
plain one, on s390x the plain path whatever the cap; every output must equal
this machine's bit for bit, and all of it the recorded hash.  The aarch64
build holds NEON code and no fused multiply-add, and a caller's FPCR
(flush-to-zero, another rounding mode) changes no bit there.
The zoom's sines are its own, so glibc's choice between its FMA and SSE2 sin
(GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA, what a CPU without FMA gets)
changes nothing, and the zoom equals the reference built on mpmath's sine.

Without the cross compilers or qemu these tests skip; with
QUINTAP_REQUIRE_HARDENING=1 (set by .ci/run) they fail instead.
"""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import cross_sweep
import reference as ref
from helpers import TARGETS, assert_same_bits, cache_dir, sanitizer_preloaded, zoom

REQUIRED = os.environ.get("QUINTAP_REQUIRE_HARDENING") == "1"
TUNABLE = "glibc.cpu.hwcaps=-AVX2,-FMA"

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="qemu-user and the cross compilers are Linux tools"),
    pytest.mark.skipif(sanitizer_preloaded(), reason="the sweep's child processes would inherit the sanitizer"),
]


def _need(arch: str) -> None:
    reason = cross_sweep.tools_missing(arch)
    if reason is not None:
        if REQUIRED:
            pytest.fail(f"{arch}: {reason} (QUINTAP_REQUIRE_HARDENING=1)")
        pytest.skip(f"{arch}: {reason}")


def _capped(target: str | None) -> dict[str, str]:
    """This process's environment with QUINTAP_MAX_TARGET set to target (None: unset)."""
    env = {k: v for k, v in os.environ.items() if k != "QUINTAP_MAX_TARGET"}
    if target is not None:
        env["QUINTAP_MAX_TARGET"] = target
    return env


@pytest.fixture(scope="session")
def native_sweep(libs):
    """The sweep on the libraries under test, each on the widest path it has."""
    _need("native")
    return cross_sweep.run_sweep("native", libs.directory, env=_capped(None))


@pytest.fixture(scope="session")
def cross_libs(tmp_path_factory):
    """arch -> directory of the cross-built libraries (built on first use)."""
    built = {}

    def get(arch):
        if arch not in built:
            built[arch] = cross_sweep.build_libraries(arch, tmp_path_factory.mktemp(f"cross-{arch}"))
        return built[arch]

    return get


def _assert_same_sweep(got: bytes, want: bytes, what: str) -> None:
    assert len(got) == len(want), f"{what}: {len(got)} bytes of output, expected {len(want)}"
    a = np.frombuffer(got, dtype="<u8")
    b = np.frombuffer(want, dtype="<u8")
    diff = np.flatnonzero(a != b)
    if diff.size:
        first = diff[:5]
        shown = ", ".join(
            f"word {i}: {a[i]:#018x} ({a[i:i + 1].view('<f8')[0]!r}) != {b[i]:#018x} ({b[i:i + 1].view('<f8')[0]!r})"
            for i in first
        )
        raise AssertionError(f"{what}: {diff.size} of {a.size} outputs differ; {shown}")


def test_sweep_is_substantial_and_recorded(native_sweep):
    """The sweep writes millions of values, NaNs among them, all of them one
    NaN, and every one of them as recorded."""
    assert hashlib.sha256(native_sweep.data).hexdigest() == cross_sweep.SWEEP_SHA256
    words = np.frombuffer(native_sweep.data, dtype="<u8")
    assert words.size > 300_000
    values = words.view("<f8")
    nan = np.isnan(values)
    assert nan.sum() > 1000
    assert (words[nan] == 0x7FF8000000000000).all()


@pytest.mark.parametrize("target", TARGETS)
def test_every_path_gives_the_same_sweep(native_sweep, libs, target):
    """Each cap is the path taken (or the widest below it this processor
    has), and every path writes the uncapped sweep's bytes."""
    got = cross_sweep.run_sweep("native", libs.directory, env=_capped(target))
    want = min(TARGETS.index(target), max(native_sweep.paths))
    assert got.paths == [want] * 5, got.paths
    _assert_same_sweep(got.data, native_sweep.data, f"QUINTAP_MAX_TARGET={target}")


# The path quintap_simd_target() reports on each processor: NEON on aarch64
# (3), the plain loops on s390x (0).
WIDEST = {"aarch64": 3, "s390x": 0}


@pytest.mark.parametrize(("arch", "cap"), [("aarch64", None), ("aarch64", "scalar"), ("s390x", None)])
def test_cross_built_libraries_give_the_native_bits(native_sweep, cross_libs, arch, cap):
    _need(arch)
    got = cross_sweep.run_sweep(arch, cross_libs(arch), env=_capped(cap))
    assert got.paths == [0 if cap == "scalar" else WIDEST[arch]] * 5, got.paths
    _assert_same_sweep(got.data, native_sweep.data, f"{arch} under qemu, QUINTAP_MAX_TARGET={cap}")


@pytest.mark.parametrize("arch", ["aarch64", "s390x"])
def test_caps_elsewhere(cross_libs, arch):
    """scalar selects the plain path on every processor; a cap naming another
    processor's path (an x86-64 one on aarch64, neon on s390x) changes
    nothing."""
    _need(arch)
    for target in [*TARGETS, "neon"]:
        want = 0 if target == "scalar" else WIDEST[arch]
        assert cross_sweep.sweep_paths(arch, cross_libs(arch), env=_capped(target)) == [want] * 5, target


def test_neon_cap_changes_nothing_here(libs):
    """On x86-64 a cap naming the AArch64 path leaves the widest x86 one."""
    _need("native")
    widest = cross_sweep.sweep_paths("native", libs.directory, env=_capped(None))
    assert cross_sweep.sweep_paths("native", libs.directory, env=_capped("neon")) == widest


# Every fused multiply-add form of AArch64, as objdump -d prints it.
FUSED = re.compile(r"^\s*[0-9a-f]+:\s+(?:[0-9a-f]{8}\s+)?(fn?madd|fn?msub|fmla|fmls)\b", re.M)
NEON_DOUBLE = re.compile(r"\bf(mul|add)\s+v\d+\.2d\b")


def _objdump() -> str:
    for name in ("aarch64-linux-gnu-objdump", "llvm-objdump"):
        path = shutil.which(name)
        if path:
            return path
    if REQUIRED:
        pytest.fail("no aarch64-linux-gnu-objdump or llvm-objdump (QUINTAP_REQUIRE_HARDENING=1)")
    pytest.skip("no aarch64-linux-gnu-objdump or llvm-objdump")


@pytest.mark.parametrize("name", ["quintap", "quintapthread", "lancmag", "lancmagthread", "quintapwarp"])
def test_aarch64_build_has_neon_and_no_fused_multiply_add(cross_libs, name):
    """-ffp-contract=off keeps every vmulq_f64 and vaddq_f64 apart: no fmla
    or fmadd anywhere, and the kernels' two-lane multiplies and adds are
    there."""
    _need("aarch64")
    path = Path(cross_libs("aarch64")) / f"lib{name}.so"
    code = subprocess.run([_objdump(), "-d", str(path)], check=True, capture_output=True, text=True).stdout
    fused = FUSED.findall(code)
    assert not fused, f"fused multiply-add in lib{name}: {fused[:5]}"
    ops = {m.group(1) for m in NEON_DOUBLE.finditer(code)}
    assert ops == {"mul", "add"}, f"lib{name} has no NEON double-precision arithmetic"


PROBE = Path(__file__).resolve().parents[1] / "native" / "probe_driver.c"


def _probe(arch: str) -> Path:
    cc = "cc" if arch == "native" else f"{cross_sweep.CROSS[arch]}-gcc"
    sources = PROBE.read_bytes() + PROBE.with_name("kernel_libs.h").read_bytes()
    exe = cache_dir("cross") / f"probe_driver-{arch}-{hashlib.sha256(sources).hexdigest()[:16]}"
    if not exe.is_file():
        tmp = exe.with_suffix(f".tmp{os.getpid()}")
        subprocess.run([cc, "-std=c11", "-O2", "-ffp-contract=off", "-Wall", "-Wextra", str(PROBE),
                        "-I", str(PROBE.parent), "-o", str(tmp), "-ldl"], check=True, capture_output=True)
        os.replace(tmp, exe)
    return exe


@pytest.mark.parametrize("cap", [None, "scalar"])
def test_callers_fpcr_changes_no_bit_on_aarch64(libs, cross_libs, cap):
    """probe_driver calls every kernel under four caller FPCRs (the default;
    flush-to-zero with rounding up; rounding down; flush-to-zero with
    rounding toward zero) and fails when a call hands another FPCR back:
    every block must be this machine's default-environment one."""
    _need("aarch64")
    native = subprocess.run([str(_probe("native")), libs.directory, "fpenv"], capture_output=True,
                            env=_capped(None), timeout=300)
    assert native.returncode == 0, native.stderr
    cmd = ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu", str(_probe("aarch64")),
           os.fspath(Path(cross_libs("aarch64")).resolve()), "fpenv"]
    got = subprocess.run(cmd, capture_output=True, env=_capped(cap), timeout=600)
    assert got.returncode == 0, got.stderr.decode(errors="replace")
    block = len(native.stdout) // 4
    default = native.stdout[:block]
    for mode in range(4):
        _assert_same_sweep(got.stdout[mode * block:(mode + 1) * block], default, f"FPCR mode {mode}, cap {cap}")


def test_glibc_sine_variant_changes_nothing(native_sweep, libs):
    """glibc picks another sin with the tunable; the zoom does not call it."""
    env = dict(_capped(None), GLIBC_TUNABLES=TUNABLE)
    got = cross_sweep.run_sweep("native", libs.directory, env=env)
    _assert_same_sweep(got.data, native_sweep.data, f"GLIBC_TUNABLES={TUNABLE}")


@pytest.mark.parametrize("mag", [3.7, 1.3, -1.5, 0.77, 1.01, 5.3])
def test_zoom_equals_the_mpmath_reference(libs, mag):
    n_in = 27
    n_out = max(13, min(60, int(abs(mag) * n_in)))
    image = np.random.default_rng(int(abs(mag) * 100)).uniform(-1.0, 1.0, (n_in, n_in))
    out = np.full((n_out, n_out), -3.5)
    rc, _ = zoom(libs, image, out, mag)
    assert rc == 0
    _, want = ref.lancmag(image.ravel().tolist(), n_in, [-3.5] * (n_out * n_out), n_out, mag)
    assert_same_bits(out, np.array(want).reshape(n_out, n_out), f"zoom x{mag}")
    assert (out != -3.5).sum() > n_out


def test_zoom_under_the_tunable_equals_the_reference(libs):
    """The reference check once more, in a process where glibc's sin is its SSE2 variant."""
    code = (
        "import sys, numpy as np; sys.path.insert(0, sys.argv[1]);"
        "import reference as ref; from helpers import zoom, assert_same_bits;"
        "from quintap._native import load_libraries; libs = load_libraries(sys.argv[2]);"
        "img = np.random.default_rng(3).uniform(-1, 1, (27, 27)); out = np.zeros((60, 60));"
        "zoom(libs, img, out, 3.7);"
        "_, want = ref.lancmag(img.ravel().tolist(), 27, [0.0] * 3600, 60, 3.7);"
        "assert_same_bits(out, np.array(want).reshape(60, 60))"
    )
    env = dict(os.environ, GLIBC_TUNABLES=TUNABLE)
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run([sys.executable, "-c", code, here, libs.directory], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]


COUNT_DRIVER = Path(__file__).resolve().parents[2] / "bench" / "count_driver.c"


def _count_driver(arch: str) -> Path:
    cc = "cc" if arch == "native" else f"{cross_sweep.CROSS[arch]}-gcc"
    sources = COUNT_DRIVER.read_bytes() + PROBE.with_name("kernel_libs.h").read_bytes()
    exe = cache_dir("cross") / f"count_driver-{arch}-{hashlib.sha256(sources).hexdigest()[:16]}"
    if not exe.is_file():
        tmp = exe.with_suffix(f".tmp{os.getpid()}")
        subprocess.run([cc, "-std=c11", "-O2", "-ffp-contract=off", "-Wall", "-Wextra", str(COUNT_DRIVER),
                        "-o", str(tmp), "-ldl"], check=True, capture_output=True)
        os.replace(tmp, exe)
    return exe


@pytest.mark.parametrize("case", ["scale-shift", "shear", "scale-shift-thread", "rotation", "zoom2", "zoom3.7"])
def test_neon_fast_paths_on_the_benchmark_cases(libs, cross_libs, case):
    """The cases bench/count_instructions.py counts, on finite inputs whose
    windows mostly lie inside (where the NEON paths take their 4 x 4 windows
    and the zoom its list kernels): the same output on NEON, capped at
    scalar, and on this machine."""
    _need("aarch64")
    args = [case, "72", "1"]
    native = subprocess.run([str(_count_driver("native")), libs.directory, *args], capture_output=True,
                            text=True, env=_capped(None), timeout=300, check=True).stdout.split()
    qemu = ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu", str(_count_driver("aarch64")),
            os.fspath(Path(cross_libs("aarch64")).resolve())]
    for cap, path in ((None, "3"), ("scalar", "0")):
        got = subprocess.run([*qemu, *args], capture_output=True, text=True, env=_capped(cap), timeout=300,
                             check=True).stdout.split()
        assert got[1] == path, (cap, got)
        assert int(got[0]) > 1000, got  # pixels written
        assert (got[0], got[2]) == (native[0], native[2]), f"{case}, QUINTAP_MAX_TARGET={cap}"

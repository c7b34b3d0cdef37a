"""The sdist and the cross-built wheels of tools/build_wheels.py.

One build of everything per session (about half a minute), then:

- the sdist carries the license, changelog, tests and fuzz corpus, and leaves
  out the benchmark picture, CI and editor files;
- every wheel holds exactly the libraries of tests/abi.py, the license and the
  package's version;
- Linux: ``auditwheel show`` accepts both wheels as manylinux_2_17 (or
  older); the libraries export exactly their C names, need only libc, libm
  and libpthread and have no text relocations;
- the x86-64 wheel installed into a fresh venv whose PATH has no compiler,
  CMake or Ninja passes the kernel and API tests and gives the bits of the
  source build, on every path (QUINTAP_MAX_TARGET);
- the aarch64 wheel gives the source build's bits on the cross-architecture
  sweep under qemu-user (tests/cross_sweep.py), on its NEON path and capped
  at scalar;
- macOS (which cannot run here): Mach-O dylibs of the wheel's architecture
  with install name @rpath/NAME, exporting exactly their C names, linked
  against libSystem only, built for the wheel tag's deployment target;
- everywhere: no fused multiply-add instruction anywhere in the libraries,
  the AVX2 variants present in every x86-64 library, the NEON variants in
  every aarch64 and arm64 one, and no AVX-512 code in any.

The Windows wheel (PE DLLs, run under Wine) has its own checks in
test_windows.py; here it takes part in the contents and instruction checks.

The toolchain (``ziglang``, ``build``, auditwheel; LLVM's llvm-nm,
llvm-objdump and llvm-readelf) comes with ``pip install ".[test]"`` and
.ci/run.  Without it these checks are skipped, unless
QUINTAP_REQUIRE_HARDENING=1 (set by .ci/run), where they fail instead.
"""

from __future__ import annotations

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tarfile
import textwrap
import zipfile
from pathlib import Path

import pytest

import quintap
from abi import AVX512_OPERAND, EXPORTS, library_file
from helpers import tool, unavailable

TESTS = Path(__file__).resolve().parents[1]
ROOT = TESTS.parent
REQUIRED = os.environ.get("QUINTAP_REQUIRE_HARDENING") == "1"

_spec = importlib.util.spec_from_file_location("build_wheels", ROOT / "tools" / "build_wheels.py")
assert _spec is not None and _spec.loader is not None
build_wheels = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(build_wheels)
TARGETS: dict[str, list[str]] = build_wheels.TARGETS

LINUX = [t for t in TARGETS if t.endswith("-linux")]
MACOS = [t for t in TARGETS if t.endswith("-macos")]
X86_64 = [t for t in TARGETS if t.startswith("x86_64-")]

# The kernel and API tests run against the installed x86-64 wheel.
WHEEL_TEST_FILES = [
    "native/test_rounding_weights.py",
    "native/test_resample.py",
    "native/test_threaded.py",
    "native/test_zoom.py",
    "native/test_properties.py",
    "native/test_fp_env.py",
    "python/test_api.py",
]
NO_BUILD_TOOLS = ["cc", "c++", "gcc", "g++", "clang", "clang++", "cmake", "ninja", "zig"]

ELF_MACHINE = {"x86_64": "X86-64", "aarch64": "AArch64"}
MACHO_CPU = {"x86_64": "X86_64", "arm64": "ARM64"}
ELF_NEEDED = {"libc.so.6", "libm.so.6", "libpthread.so.0"}
# zig's Mach-O linker adds to every dylib's exports the two symbols it defines
# for the image header, and no option of it removes them.  They are addresses
# of the header, not code; nothing else beyond the C names may appear.
MACHO_LINKER_SYMBOLS = {"_mh_dylib_header", "__dso_handle"}
# Every fused multiply-add form: x86 FMA3/FMA4, AArch64 scalar and vector.
# llvm-objdump -d --no-show-raw-insn prints "  addr:<tab>mnemonic operands".
FMA_MNEMONIC = {
    "x86_64": re.compile(r"^\s*[0-9a-f]+:\s+(vfn?m(add|sub)|vfm(addsub|subadd))", re.M),
    "aarch64": re.compile(r"^\s*[0-9a-f]+:\s+(fn?madd|fn?msub|fmla|fmls)\b", re.M),
}
# The NEON paths' two-lane double multiplies and adds: "fmul v0.2d, ..." in
# the ELF disassembly, "fmul.2d v0, ..." in Apple's syntax for Mach-O.
NEON_DOUBLE = re.compile(r"^\s*[0-9a-f]+:\s+f(mul|add)(\.2d\s|\s+v\d+\.2d\b)", re.M)

SAME_BITS_SCRIPT = textwrap.dedent("""
    import hashlib
    import numpy as np
    import quintap

    rng = np.random.default_rng(7)
    image = rng.standard_normal((97, 131))
    x, y = quintap.scale_shift_map((83, 149), scale=0.87, shift=0.31)
    yy = y + 0.25 * np.sin(np.arange(149) / 7.0)
    square = rng.standard_normal((64, 64))
    h = hashlib.sha256()
    for out in (quintap.cubic_conv(image, x, y),
                quintap.cubic_conv_threaded(image, x, yy, workers=3),
                quintap.lanczos_zoom(square, 1.7),
                quintap.lanczos_zoom(square, -0.6, size=50)):
        h.update(np.ascontiguousarray(out, dtype=np.float64).tobytes())
    print(h.hexdigest(), quintap.simd_target())
""")
PATHS = ["scalar", "sse2", "avx2"]


def run(*args: str | os.PathLike[str], **kwargs) -> str:
    return subprocess.run([os.fspath(a) for a in args], check=True, capture_output=True,
                          text=True, **kwargs).stdout


def arch_of(target: str) -> str:
    return target.split("-")[0]


@pytest.fixture(scope="module")
def wheelhouse(tmp_path_factory):
    """Build the sdist and every wheel once; ``{"sdist": path, target: path}``."""
    if not sys.platform.startswith("linux"):
        pytest.skip("the wheels are cross-built on Linux")
    for module in ("ziglang", "build"):
        if importlib.util.find_spec(module) is None:
            unavailable(f"{module} not installed: pip install '.[wheels]'")
    out = tmp_path_factory.mktemp("wheelhouse")
    proc = subprocess.run([sys.executable, ROOT / "tools" / "build_wheels.py", out],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    found: dict[str, Path] = {}
    (found["sdist"],) = out.glob("*.tar.gz")
    wheels = sorted(out.glob("*.whl"))
    for target, plats in TARGETS.items():
        matching = [w for w in wheels if set(w.stem.split("-")[-1].split(".")) == set(plats)]
        assert len(matching) == 1, (target, [w.name for w in wheels])
        found[target] = matching[0]
    assert len(wheels) == len(TARGETS)
    return found


@pytest.fixture(scope="module")
def wheel_libs(wheelhouse, tmp_path_factory):
    """Each wheel's libraries, unpacked: ``{target: folder}``."""
    dirs = {}
    for target in TARGETS:
        d = tmp_path_factory.mktemp(f"libs-{target}")
        with zipfile.ZipFile(wheelhouse[target]) as zf:
            for member in zf.namelist():
                if member.startswith("quintap/") and member.endswith(".so"):
                    (d / Path(member).name).write_bytes(zf.read(member))
        dirs[target] = d
    return dirs


# ---------------------------------------------------------------------------
# sdist and metadata


def test_sdist_contents(wheelhouse):
    with tarfile.open(wheelhouse["sdist"]) as tar:
        names = tar.getnames()
        prefix = f"quintap-{quintap.__version__}/"
        assert all(n.startswith(prefix) or n == prefix.rstrip("/") for n in names)
        files = {n[len(prefix):] for n in names if n.startswith(prefix)}
        member = tar.extractfile(prefix + "PKG-INFO")
        assert member is not None
        pkg_info = member.read().decode()

    for needed in ["LICENSE", "CHANGELOG.md", "README.md", "pyproject.toml", "CMakeLists.txt",
                   "tools/build_wheels.py", "cmake/toolchains/zig.cmake", "cmake/install_c.cmake",
                   "include/quintap/quintap.h", "examples/CMakeLists.txt"]:
        assert needed in files
    assert {f"cmake/toolchains/{t}.cmake" for t in TARGETS} <= files
    # Redistributors run the tests, with the whole fuzz corpus.
    tracked_tests = {p.relative_to(ROOT).as_posix() for p in TESTS.rglob("*")
                     if p.is_file() and "__pycache__" not in p.parts}
    assert tracked_tests <= files
    assert any(f.startswith("tests/fuzz/corpus/") for f in files)

    assert "bench/throughput.png" not in files
    leftovers = [f for f in files if f.startswith((".ci/", ".git/", ".vscode/", ".idea/"))
                 or f.endswith((".swp", "~", ".DS_Store", ".pyc"))]
    assert not leftovers

    assert re.search(rf"^Version: {re.escape(quintap.__version__)}$", pkg_info, re.M)
    assert re.search(r"^License-Expression: MIT$", pkg_info, re.M)
    assert re.search(r"^License-File: LICENSE$", pkg_info, re.M)


@pytest.mark.parametrize("target", list(TARGETS))
def test_wheel_contents(wheelhouse, target):
    with zipfile.ZipFile(wheelhouse[target]) as zf:
        names = set(zf.namelist())
        info = f"quintap-{quintap.__version__}.dist-info"
        metadata = zf.read(f"{info}/METADATA").decode()
        wheel = zf.read(f"{info}/WHEEL").decode()
        license_text = zf.read(f"{info}/licenses/LICENSE")
    # Every library CMake installs, and only those: a new one needs its line
    # in tests/abi.py.
    libraries = {n for n in names if n.endswith(".so")}
    assert libraries == {f"quintap/{library_file(name)}" for name in EXPORTS}
    # The C install's headers, CMake package and pkg-config files stay out.
    assert not [n for n in names if n.endswith((".h", ".pc", ".cmake"))]
    assert license_text == (ROOT / "LICENSE").read_bytes()
    assert re.search(rf"^Version: {re.escape(quintap.__version__)}$", metadata, re.M)
    assert re.search(r"^License-File: LICENSE$", metadata, re.M)
    assert "Classifier: Topic :: Scientific/Engineering :: Image Processing" in metadata
    assert "Root-Is-Purelib: false" in wheel
    assert set(re.findall(r"^Tag: (\S+)$", wheel, re.M)) == {f"py3-none-{p}" for p in TARGETS[target]}


# ---------------------------------------------------------------------------
# Linux wheels


@pytest.mark.parametrize("target", LINUX)
def test_auditwheel_accepts_manylinux_2_17(wheelhouse, target):
    auditwheel = tool("auditwheel")
    report = " ".join(run(auditwheel, "show", wheelhouse[target]).split())
    m = re.search(r'consistent with the following platform tag: "manylinux_(\d+)_(\d+)_(\w+)"',
                  report)
    assert m, report
    assert (int(m.group(1)), int(m.group(2))) <= (2, 17), report
    assert m.group(3) == arch_of(target)
    # Nothing beyond the policy's own system libraries would need grafting.
    assert "external shared libraries are required" not in report


@pytest.mark.parametrize("name", sorted(EXPORTS))
@pytest.mark.parametrize("target", LINUX)
def test_linux_library_abi(wheel_libs, target, name):
    path = wheel_libs[target] / library_file(name)
    readelf = tool("llvm-readelf")
    header = run(readelf, "-h", path)
    assert re.search(r"Type:\s+DYN", header)
    machine = re.search(r"Machine:\s+(.*)", header)
    assert machine and ELF_MACHINE[arch_of(target)] in machine.group(1)
    out = run(tool("llvm-nm"), "-D", "--defined-only", path)
    assert {line.split()[-1] for line in out.splitlines() if line.strip()} == EXPORTS[name]
    dynamic = run(readelf, "-d", "-W", path)
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    assert needed <= ELF_NEEDED, needed
    assert "TEXTREL" not in dynamic


def _venv_without_build_tools(tmp_path: Path, wheel: Path) -> dict[str, str]:
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", venv], check=True)
    python = venv / "bin" / "python"
    subprocess.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    wheel, "pytest", "hypothesis", "mpmath"], check=True)
    bindir = os.fspath(venv / "bin")
    for name in NO_BUILD_TOOLS:
        assert shutil.which(name, path=bindir) is None, name
    home = tmp_path / "home"
    home.mkdir()
    return {"PATH": bindir, "HOME": os.fspath(home), "LANG": "C.UTF-8",
            "PYTHONDONTWRITEBYTECODE": "1"}


@pytest.mark.skipif(not sys.platform.startswith("linux") or os.uname().machine != "x86_64",
                    reason="runs the x86-64 Linux wheel")
def test_x86_64_wheel_installs_and_runs_without_a_compiler(wheelhouse, tmp_path):
    env = _venv_without_build_tools(tmp_path, wheelhouse["x86_64-linux"])
    python = os.fspath(tmp_path / "venv" / "bin" / "python")
    where = run(python, "-c", "import quintap._native as n; print(n.library_dir())",
                env=env, cwd=tmp_path).strip()
    assert Path(where).is_relative_to(tmp_path / "venv"), where

    proc = subprocess.run(
        [python, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         *[os.fspath(TESTS / f) for f in WHEEL_TEST_FILES]],
        env=env, cwd=tmp_path, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout[-6000:] + proc.stderr[-3000:]
    assert " passed" in proc.stdout and " failed" not in proc.stdout

    # The same bits as this session's source build, through the public API,
    # on every path of the wheel's libraries.
    uncapped = {k: v for k, v in os.environ.items() if k != "QUINTAP_MAX_TARGET"}
    source_digest, widest = run(sys.executable, "-c", SAME_BITS_SCRIPT, env=uncapped, cwd=tmp_path).split()
    for cap in [None, *PATHS]:
        wheel_env = env if cap is None else dict(env, QUINTAP_MAX_TARGET=cap)
        digest, path = run(python, "-c", SAME_BITS_SCRIPT, env=wheel_env, cwd=tmp_path).split()
        assert path == (widest if cap is None else min(cap, widest, key=PATHS.index)), (cap, path)
        assert digest == source_digest, f"the wheel's {path} path"


def test_aarch64_wheel_gives_native_bits_under_qemu(wheel_libs, libs):
    import cross_sweep  # tests/cross_sweep.py

    reason = cross_sweep.tools_missing("aarch64")
    if reason is not None:
        unavailable(f"aarch64 sweep: {reason}")
    native = cross_sweep.run_sweep("native", Path(libs.directory))
    for cap, path in ((None, 3), ("scalar", 0)):  # NEON, then the plain loops
        env = {k: v for k, v in os.environ.items() if k != "QUINTAP_MAX_TARGET"}
        if cap is not None:
            env["QUINTAP_MAX_TARGET"] = cap
        emulated = cross_sweep.run_sweep("aarch64", wheel_libs["aarch64-linux"], env=env)
        assert emulated.paths == [path] * 5, (cap, emulated.paths)
        assert emulated.data == native.data, f"QUINTAP_MAX_TARGET={cap}"


# ---------------------------------------------------------------------------
# macOS wheels: inspected only, they cannot run here.


def _deployment_target(headers: str) -> str:
    m = (re.search(r"cmd LC_BUILD_VERSION\b.*?\n\s*minos (\S+)", headers, re.S)
         or re.search(r"cmd LC_VERSION_MIN_MACOSX\b.*?\n\s*version (\S+)", headers, re.S))
    assert m, headers
    return m.group(1)


@pytest.mark.parametrize("name", sorted(EXPORTS))
@pytest.mark.parametrize("target", MACOS)
def test_macos_library_abi(wheel_libs, target, name):
    path = wheel_libs[target] / library_file(name)
    objdump = tool("llvm-objdump")
    (plat,) = TARGETS[target]
    m = re.fullmatch(r"macosx_(\d+)_(\d+)_(\w+)", plat)
    assert m
    major, minor, arch = m.groups()

    header = run(objdump, "--macho", "--private-header", path).split()
    assert "MH_MAGIC_64" in header and "DYLIB" in header
    assert MACHO_CPU[arch] in header
    headers = run(objdump, "--macho", "--private-headers", path)
    assert _deployment_target(headers) == f"{major}.{minor}"
    commands = set(re.findall(r"^\s*cmd (LC_\w+)", headers, re.M))
    # Classic dyld info, which every macOS reads (chained fixups need 12).
    assert "LC_DYLD_INFO_ONLY" in commands
    assert not commands & {"LC_DYLD_CHAINED_FIXUPS", "LC_DYLD_EXPORTS_TRIE"}
    if arch == "arm64":
        # Apple silicon runs no unsigned code: the linker signs ad hoc.
        assert "LC_CODE_SIGNATURE" in commands

    install_name = f"@rpath/{library_file(name)}"
    assert run(objdump, "--macho", "--dylib-id", path).split()[-1] == install_name
    used = [line.split()[0] for line in run(objdump, "--macho", "--dylibs-used", path)
            .splitlines()[1:] if line.strip()]
    assert set(used) - {install_name} == {"/usr/lib/libSystem.B.dylib"}

    out = run(tool("llvm-nm"), "-gU", path)
    exported = {line.split()[-1][1:] for line in out.splitlines() if line.strip()}
    assert exported - MACHO_LINKER_SYMBOLS == EXPORTS[name]


# ---------------------------------------------------------------------------
# Every wheel: the code the flags promise.


@pytest.mark.parametrize("name", sorted(EXPORTS))
@pytest.mark.parametrize("target", list(TARGETS))
def test_no_fused_multiply_add_and_the_vector_paths(wheel_libs, target, name):
    path = wheel_libs[target] / library_file(name)
    code = run(tool("llvm-objdump"), "-d", "--no-show-raw-insn", path)
    isa = "x86_64" if target in X86_64 else "aarch64"
    fused = FMA_MNEMONIC[isa].findall(code)
    assert not fused, f"fused multiply-add in {target} {name}"
    if target in X86_64:
        # The AVX2 variants chosen at run time, and nothing wider.
        assert "%ymm" in code
        avx512 = [line.strip() for line in code.splitlines() if AVX512_OPERAND.search(line)]
        assert not avx512, f"AVX-512 in {target} {name}, e.g. {avx512[:3]}"
    else:
        # The NEON variants (Linux and macOS alike).
        ops = {m.group(1) for m in NEON_DOUBLE.finditer(code)}
        assert ops == {"mul", "add"}, f"no NEON double-precision arithmetic in {target} {name}"

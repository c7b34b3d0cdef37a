"""Build the sdist and the binary wheels of every supported platform.

    python tools/build_wheels.py DIR [--target NAME ...]

writes into DIR the sdist and one ``py3-none`` wheel per platform of
``TARGETS``, cross-compiled on this machine with the clang that the
``ziglang`` package carries (no Docker, no macOS SDK).  Every wheel is built
from the sdist just written, through scikit-build-core and the project's own
CMakeLists.txt with the target's toolchain file from cmake/toolchains/, so it
holds whatever libraries CMake installs, compiled with the project's flags.

Needs ``build`` and ``ziglang`` (``pip install ".[wheels]"``); with
scikit-build-core, CMake and Ninja installed too, the builds reuse this
environment instead of making an isolated one each.  Nothing is kept outside
DIR: the zig cache and the build trees live in a temporary folder.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import importlib.util
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Toolchain file (cmake/toolchains/NAME.cmake) -> the wheel's platform tags.
# The glibc version and macOS deployment target in a toolchain file and the
# tags here must agree; tests/test_wheels.py checks the built libraries
# against them.  manylinux2014 is the older name of manylinux_2_17, for pip
# before 20.3.
TARGETS = {
    "x86_64-linux": ["manylinux_2_17_x86_64", "manylinux2014_x86_64"],
    "aarch64-linux": ["manylinux_2_17_aarch64", "manylinux2014_aarch64"],
    "x86_64-macos": ["macosx_10_9_x86_64"],
    "arm64-macos": ["macosx_11_0_arm64"],
    "x86_64-windows": ["win_amd64"],
}


def zig_executable() -> Path:
    """The zig binary inside the installed ziglang package."""
    found = importlib.util.find_spec("ziglang")
    if found is None or found.origin is None:
        raise SystemExit("build_wheels: the ziglang package is missing: pip install '.[wheels]'")
    zig = Path(found.origin).parent / ("zig.exe" if os.name == "nt" else "zig")
    if not zig.is_file():
        raise SystemExit(f"build_wheels: no zig executable at {zig}")
    return zig


def _run(cmd: list[str], env: dict[str, str], log: Path) -> None:
    with open(log, "w") as out:
        proc = subprocess.run(cmd, env=env, stdout=out, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        sys.stderr.write(log.read_text())
        raise SystemExit(f"build_wheels: failed ({proc.returncode}): {' '.join(cmd)}")


def _build_cmd(isolated: bool) -> list[str]:
    cmd = [sys.executable, "-m", "build"]
    if not isolated:
        cmd.append("--no-isolation")
    return cmd


def build_sdist(outdir: Path, work: Path, env: dict[str, str], isolated: bool) -> Path:
    before = set(outdir.glob("*.tar.gz"))
    _run(_build_cmd(isolated) + ["--sdist", "--outdir", str(outdir), str(ROOT)],
         env, work / "sdist.log")
    new = sorted(set(outdir.glob("*.tar.gz")) - before) or sorted(outdir.glob("quintap-*.tar.gz"))
    if not new:
        raise SystemExit("build_wheels: the sdist build wrote no .tar.gz")
    return new[-1]


def build_wheel(target: str, source: Path, outdir: Path, work: Path,
                env: dict[str, str], isolated: bool) -> str:
    toolchain = source / "cmake" / "toolchains" / f"{target}.cmake"
    cmd = _build_cmd(isolated) + [
        "--wheel", "--outdir", str(outdir),
        f"-Ccmake.define.CMAKE_TOOLCHAIN_FILE={toolchain}",
        "-Cwheel.tags=" + ";".join(f"py3-none-{plat}" for plat in TARGETS[target]),
        f"-Cbuild-dir={work / 'build' / target}",
        # Stripped at link time by the toolchain: the host's strip cannot
        # read every target's objects.
        "-Cinstall.strip=false",
        str(source),
    ]
    _run(cmd, env, work / f"{target}.log")
    return target


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("outdir", type=Path, help="folder for the sdist and the wheels")
    parser.add_argument("--target", action="append", choices=sorted(TARGETS),
                        help="build only this platform's wheel (repeatable); default: all")
    args = parser.parse_args(argv)

    outdir: Path = args.outdir.resolve()
    outdir.mkdir(parents=True, exist_ok=True)
    targets = args.target or list(TARGETS)
    isolated = not all(importlib.util.find_spec(m) for m in ("scikit_build_core", "cmake", "ninja"))

    with tempfile.TemporaryDirectory(prefix="quintap-wheels-") as tmp:
        work = Path(tmp)
        env = dict(os.environ)
        env["QUINTAP_ZIG"] = str(zig_executable())
        env["ZIG_GLOBAL_CACHE_DIR"] = env["ZIG_LOCAL_CACHE_DIR"] = str(work / "zig-cache")
        if not isolated:
            # CMake and Ninja of this environment, also for the sdist's build.
            scripts = Path(sys.executable).parent
            env["PATH"] = os.pathsep.join([str(scripts), env.get("PATH", "")])

        sdist = build_sdist(outdir, work, env, isolated)
        print(f"sdist: {sdist.name}")
        with tarfile.open(sdist) as tar:
            if hasattr(tarfile, "data_filter"):
                tar.extractall(work / "src", filter="data")
            else:  # Python without extraction filters (before 3.9.17)
                tar.extractall(work / "src")
        (source,) = (work / "src").iterdir()

        # The targets share nothing but the zig cache, which is safe for
        # concurrent use; the first use of a target builds its C library
        # stubs, so running them side by side roughly quarters the time.
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(targets)) as pool:
            futures = [pool.submit(build_wheel, t, source, outdir, work, env, isolated)
                       for t in targets]
            for fut in concurrent.futures.as_completed(futures):
                print(f"wheel: {fut.result()} ({'.'.join(TARGETS[fut.result()])})")
        shutil.rmtree(work / "build", ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The command line, run as a subprocess exactly as a user runs it."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quintap

from helpers import bits

RNG = np.random.default_rng(11)
IMAGE = RNG.standard_normal((48, 48))
WIDE = RNG.standard_normal((30, 40))

_BLOCKER = (
    "import sys\n"
    "for name in sys.argv[1].split(','):\n"
    "    sys.modules[name] = None  # makes 'import name' fail\n"
    "from quintap.cli import main\n"
    "sys.exit(main(sys.argv[2:]))\n"
)


def run(*args, cwd, without=None, env=None):
    """``python -m quintap ARGS``; ``without`` lists modules to make unimportable."""
    if without:
        cmd = [sys.executable, "-c", _BLOCKER, ",".join(without), *args]
    else:
        cmd = [sys.executable, "-m", "quintap", *args]
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL, env=env)


@pytest.fixture
def work(tmp_path):
    np.save(tmp_path / "img.npy", IMAGE)
    np.save(tmp_path / "wide.npy", WIDE)
    np.save(tmp_path / "cube.npy", np.zeros((2, 3, 4)))
    np.save(tmp_path / "offsets.npy", np.linspace(-2.5, 3.0, 40))
    np.save(tmp_path / "x.npy", np.linspace(-1, 41, 25))
    np.save(tmp_path / "y.npy", np.linspace(-1, 31, 17)[:, None])
    (tmp_path / "corrupt.npy").write_bytes(b"\x93NUMPY not really")
    return tmp_path


# ---------------------------------------------------------------------------
# Success
# ---------------------------------------------------------------------------


def test_zoom_npy(work):
    proc = run("zoom", "img.npy", "--mag", "2.5", "--size", "40", "--fill", "-1", "-o", "out.npy", cwd=work)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    want = quintap.lanczos_zoom(IMAGE, 2.5, size=40, fill=-1.0)
    assert np.array_equal(bits(np.load(work / "out.npy")), bits(want))


@pytest.mark.parametrize("workers", ["1", "3", "-1"])
def test_zoom_workers(work, workers):
    proc = run("zoom", "img.npy", "--mag", "1.5", "--size", "60", "--workers", workers, "-o", "out.npy", cwd=work)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    want = quintap.lanczos_zoom(IMAGE, 1.5, size=60, workers=1)
    assert np.array_equal(bits(np.load(work / "out.npy")), bits(want))


def test_zoom_workers_zero_fails_before_reading(work):
    proc = run("zoom", "missing.npy", "--mag", "2", "--workers", "0", "-o", "out.npy", cwd=work)
    assert proc.returncode != 0 and "Traceback" not in proc.stderr
    assert len(proc.stderr.splitlines()) == 1 and "workers must not be 0" in proc.stderr, proc.stderr
    assert not (work / "out.npy").exists()


@pytest.mark.parametrize(
    "mode, expected",
    [
        (["--x", "x.npy", "--y", "y.npy"], lambda: (np.linspace(-1, 41, 25), np.linspace(-1, 31, 17)[:, None])),
        (["--scale", "0.5", "--shift", "1", "2.5", "--out-shape", "20", "30"],
         lambda: quintap.scale_shift_map((20, 30), scale=0.5, shift=(1.0, 2.5))),
        (["--scale", "0.75", "1.25"], lambda: quintap.scale_shift_map(WIDE.shape, scale=(0.75, 1.25))),
        (["--rectify", "offsets.npy"], lambda: quintap.rectify_map(np.linspace(-2.5, 3.0, 40), 30)),
    ],
    ids=["x-y", "scale-shift", "scale-only", "rectify"],
)
def test_resample_modes(work, mode, expected):
    proc = run("resample", "wide.npy", *mode, "--workers", "3", "-o", "out.npy", cwd=work)
    assert proc.returncode == 0, proc.stderr
    want = quintap.cubic_conv_threaded(WIDE, *expected())
    assert np.array_equal(bits(np.load(work / "out.npy")), bits(want))


@pytest.mark.parametrize("argv", [
    ["--scale", "1.3", "--shift", "0.4", "wide.npy", "-o", "out.npy"],
    ["wide.npy", "--scale", "1.3", "--shift", "0.4", "-o", "out.npy"],
    ["--shift", "0.4", "-o", "out.npy", "--scale", "1.3", "wide.npy"],
    ["--scale", "1.3", "1.3", "--shift=0.4", "wide.npy", "-o", "out.npy"],
    ["--sca", "1.3", "--shi", "0.4", "0.4", "wide.npy", "-o", "out.npy"],
    ["--scale", "13e-1", "--shift", "0.4", "-o", "out.npy", "--", "wide.npy"],
], ids=["options first", "input first", "input last", "pairs and =", "abbreviated", "after --"])
def test_options_never_take_an_input(work, monkeypatch, argv):
    from quintap.cli import main

    monkeypatch.chdir(work)
    assert main(["resample", *argv]) == 0
    want = quintap.cubic_conv_threaded(WIDE, *quintap.scale_shift_map(WIDE.shape, scale=1.3, shift=0.4))
    assert np.array_equal(bits(np.load(work / "out.npy")), bits(want))


@pytest.mark.parametrize("argv, want", [
    (["resample", "wide.npy", "--shift", "-4e-1", "-.4", "-o", "out.npy"],
     lambda: quintap.cubic_conv_threaded(WIDE, *quintap.scale_shift_map(WIDE.shape, shift=-0.4))),
    (["resample", "wide.npy", "--scale", "2", "--fill", "-inf", "-o", "out.npy"],
     lambda: np.where(np.isnan(quintap.cubic_conv_threaded(np.full(WIDE.shape, np.nan), *quintap.scale_shift_map(
         WIDE.shape, scale=2.0))), quintap.cubic_conv_threaded(WIDE, *quintap.scale_shift_map(WIDE.shape, scale=2.0)),
         -np.inf)),
    (["warp", "wide.npy", "--rotate", "-1.5E1", "-o", "out.npy"],
     lambda: quintap.warp(WIDE, *quintap.rotate_map(WIDE.shape, -15.0))),
], ids=["exponent", "-inf", "capital E"])
def test_negative_numbers_in_every_form_are_values(work, monkeypatch, argv, want):
    """-4e-1 and -inf are values, as -0.4 is (argparse alone reads them as unknown options)."""
    from quintap.cli import main

    monkeypatch.chdir(work)
    assert main(argv) == 0
    assert np.array_equal(bits(np.load(work / "out.npy")), bits(want()))


def test_inputs_between_options_and_png_ranges(work, monkeypatch):
    from PIL import Image

    from quintap.cli import main

    monkeypatch.chdir(work)
    np.save(work / "img2.npy", IMAGE[::-1])
    assert main(["zoom", "img.npy", "--mag", "2", "img2.npy", "-o", "out/", "--png-range", "-1", "1", "--format", "png"]) == 0
    assert main(["zoom", "--png-range", "auto", "img2.npy", "--mag", "2", "-o", "auto.png"]) == 0
    assert sorted(os.listdir(work / "out")) == ["img.png", "img2.png"]
    with Image.open(work / "auto.png") as im:
        assert np.asarray(im).max() == 65535


def test_the_users_command_line(work):
    """The command of the report, as a user types it, in a process of its own."""
    proc = run("resample", "--scale", "1.3", "--shift", "0.4", "wide.npy", "-o", "out.npy", cwd=work)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    want = quintap.cubic_conv_threaded(WIDE, *quintap.scale_shift_map(WIDE.shape, scale=1.3, shift=0.4))
    assert np.array_equal(bits(np.load(work / "out.npy")), bits(want))


@pytest.mark.parametrize("command, words", [
    ("warp", ["--rotate", "row 0 at the top", "row 0 at the bottom", "clockwise", "--fill", "NaN in FITS outputs"]),
    ("zoom", ["--fill", "NaN in FITS outputs"]),
    ("resample", ["--fill", "NaN in FITS outputs", "--scale"]),
])
def test_help_states_the_conventions(work, command, words):
    proc = run(command, "--help", cwd=work, env={**os.environ, "COLUMNS": "200"})
    assert proc.returncode == 0
    text = " ".join(proc.stdout.split())
    for w in words:
        assert w in text, w


def test_several_inputs_fill_a_folder(work):
    proc = run("zoom", "img.npy", "wide.npy", "--mag", "2", "-o", "zoomed", cwd=work)
    assert proc.returncode != 0 and "must be square" in proc.stderr
    assert not (work / "zoomed").exists()

    np.save(work / "img2.npy", IMAGE[::-1])
    proc = run("zoom", "img.npy", "img2.npy", "--mag", "2", "--format", "tiff", "-o", "zoomed", cwd=work)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""  # no progress bar when stderr is not a terminal
    assert sorted(os.listdir(work / "zoomed")) == ["img.tif", "img2.tif"]
    import tifffile

    got = tifffile.imread(work / "zoomed" / "img2.tif")
    assert np.array_equal(bits(got), bits(quintap.lanczos_zoom(IMAGE[::-1], 2.0)))


def test_npy_needs_no_optional_package(work):
    np.save(work / "img2.npy", IMAGE.T)
    optional = ["tqdm", "PIL", "astropy", "tifffile", "matplotlib"]
    proc = run("zoom", "img.npy", "img2.npy", "--mag", "0.5", "-o", "out/", cwd=work, without=optional)
    assert proc.returncode == 0, proc.stderr
    assert np.array_equal(bits(np.load(work / "out" / "img2.npy")), bits(quintap.lanczos_zoom(IMAGE.T, 0.5)))


def test_file_formats(work):
    from astropy.io import fits
    from PIL import Image

    fits.PrimaryHDU(IMAGE).writeto(work / "img.fits")  # big-endian on disk
    proc = run("zoom", "img.fits", "--mag", "1.5", "-o", "out.fits", cwd=work)
    assert proc.returncode == 0, proc.stderr
    got = fits.getdata(work / "out.fits")
    assert np.array_equal(bits(got), bits(quintap.lanczos_zoom(IMAGE, 1.5)))

    pixels = (np.arange(48 * 48).reshape(48, 48) * 17 % 65536).astype(np.uint16)
    Image.fromarray(pixels).save(work / "img.png")
    proc = run("resample", "img.png", "--scale", "1", "-o", "same.npy", cwd=work)
    assert proc.returncode == 0, proc.stderr
    assert np.array_equal(np.load(work / "same.npy"), pixels.astype(np.float64))

    proc = run("resample", "same.npy", "--scale", "1", "--png-range", "0", "65535", "-o", "back.png", cwd=work)
    assert proc.returncode == 0, proc.stderr
    with Image.open(work / "back.png") as im:
        assert np.array_equal(np.asarray(im), pixels)

    np.save(work / "ramp.npy", np.linspace(-1.0, 3.0, 5)[None, :] * np.ones((3, 1)))
    proc = run("resample", "ramp.npy", "--scale", "1", "--png-range", "auto", "-o", "ramp.png", cwd=work)
    assert proc.returncode == 0, proc.stderr
    with Image.open(work / "ramp.png") as im:
        assert np.asarray(im)[0].tolist() == [0, 16384, 32768, 49151, 65535]


def test_console_script_and_version(work):
    script = Path(sys.executable).with_name("quintap")
    if not script.exists():
        pytest.skip("console script not installed beside this interpreter")
    proc = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0
    assert proc.stdout.strip() == f"quintap {quintap.__version__} (kernels: {quintap.simd_target()})"


@pytest.mark.parametrize("cap", ["scalar", None], ids=["QUINTAP_MAX_TARGET=scalar", "unset"])
def test_version_names_the_kernel_path(work, cap):
    env = {k: v for k, v in os.environ.items() if k != "QUINTAP_MAX_TARGET"}
    if cap is not None:
        env["QUINTAP_MAX_TARGET"] = cap
    # The path the package reports in that environment, in a process of its own (read once per process).
    probe = subprocess.run([sys.executable, "-c", "import quintap; print(quintap.simd_target())"], env=env,
                           capture_output=True, text=True, timeout=120)
    target = probe.stdout.strip()
    assert probe.returncode == 0 and target in ("scalar", "sse2", "avx2", "neon"), probe.stderr
    if cap is not None:
        assert target == cap
    proc = run("--version", cwd=work, env=env)
    assert proc.returncode == 0 and proc.stderr == ""
    assert proc.stdout == f"quintap {quintap.__version__} (kernels: {target})\n"


def test_demo_writes_its_figure(work):
    proc = run("demo", "-o", "figure.png", cwd=work)
    assert proc.returncode == 0, proc.stderr
    path = work / "figure.png"
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    from PIL import Image

    with Image.open(path) as im:
        assert im.size[0] > 2 * im.size[1] > 600  # three panels side by side
    out = proc.stdout
    assert str(path) in out
    for name in ("lanczos_zoom", "cubic_conv ", "cubic_conv_threaded"):
        assert any(line.startswith(name) and line.rstrip().endswith(")") and " ms" in line for line in out.splitlines())
    assert "bit for bit inside the input: yes" in out
    assert f"kernels           {quintap.simd_target()} path (" in out
    assert [p.name for p in work.iterdir() if p.name.startswith(".")] == []


# ---------------------------------------------------------------------------
# Failures: one line on stderr, non-zero exit, nothing left at OUT
# ---------------------------------------------------------------------------

FAILURES = [
    ("missing input", ["zoom", "nope.npy", "--mag", "2", "-o", "out.npy"], None, "nope.npy: no such file"),
    ("unknown input format", ["zoom", "img.jpg2", "--mag", "2", "-o", "out.npy"], None, "unknown image format"),
    ("unknown output format", ["zoom", "img.npy", "--mag", "2", "-o", "out.xyz"], None, "out.xyz: unknown image format"),
    ("no --mag", ["zoom", "img.npy", "-o", "out.npy"], None, "required: --mag"),
    ("mag not a number", ["zoom", "img.npy", "--mag", "two", "-o", "out.npy"], None, "invalid float value"),
    ("mag 0", ["zoom", "img.npy", "--mag", "0", "-o", "out.npy"], None, "mag must be finite and non-zero"),
    ("mag nan", ["zoom", "img.npy", "--mag", "nan", "-o", "out.npy"], None, "mag must be finite and non-zero"),
    ("size 0", ["zoom", "img.npy", "--mag", "2", "--size", "0", "-o", "out.npy"], None, "size must be at least 1"),
    ("not square", ["zoom", "wide.npy", "--mag", "2", "-o", "out.npy"], None, "wide.npy: image must be square"),
    ("3-D input", ["zoom", "cube.npy", "--mag", "2", "-o", "out.npy"], None, "must be a 2-D image"),
    ("corrupt npy", ["zoom", "corrupt.npy", "--mag", "2", "-o", "out.npy"], None, "corrupt.npy: not a valid NPY file"),
    ("png without scaling", ["zoom", "img.npy", "--mag", "2", "-o", "out.png"], None, "--png-range"),
    ("bad png range", ["zoom", "img.npy", "--mag", "2", "--png-range", "1", "-o", "out.png"], None, "--png-range takes"),
    ("no resample mode", ["resample", "img.npy", "-o", "out.npy"], None, "give exactly one of"),
    ("two resample modes", ["resample", "img.npy", "--scale", "2", "--rectify", "offsets.npy", "-o", "out.npy"],
     None, "(got --scale/--shift and --rectify)"),
    ("x without y", ["resample", "img.npy", "--x", "x.npy", "-o", "out.npy"], None, "--x and --y go together"),
    ("three scales", ["resample", "img.npy", "--scale", "1", "2", "3", "-o", "out.npy"], None, "--scale takes one value"),
    ("out-shape 0, before reading", ["resample", "nope.npy", "--scale", "1", "--out-shape", "0", "10", "-o", "out.npy"],
     None, "--out-shape needs sizes of at least 1, got 0 10"),
    ("empty input", ["zoom", "empty.npy", "--mag", "2", "-o", "out.npy"], None, "empty.npy: input is empty"),
    ("x varies down the rows", ["resample", "img.npy", "--x", "x2.npy", "--y", "y.npy", "-o", "out.npy"], None,
     "x2.npy: every row of --x must be the same"),
    ("workers 0", ["resample", "img.npy", "--scale", "1", "--workers", "0", "-o", "out.npy"], None, "workers must not be 0"),
    ("workers text", ["resample", "img.npy", "--scale", "1", "--workers", "all", "-o", "out.npy"], None, "invalid int"),
    ("offsets too short", ["resample", "img.npy", "--rectify", "offsets.npy", "-o", "out.npy"], None,
     "has 40 offsets but the image has 48 columns"),
    ("coordinates do not broadcast", ["resample", "img.npy", "--x", "x.npy", "--y", "offsets.npy", "-o", "out.npy"],
     None, "do not broadcast together"),
    ("output folder missing", ["zoom", "img.npy", "--mag", "2", "-o", "no/such/out.npy"], None, "does not exist"),
    ("output onto a file", ["zoom", "img.npy", "img.npy", "--mag", "2", "-o", "wide.npy"], None, "is not a folder"),
    ("output folder onto a file", ["zoom", "img.npy", "--mag", "2", "-o", "wide.npy/"], None,
     "wide.npy/: exists and is not a folder"),
    ("same name twice", ["zoom", "img.npy", "sub/img.npy", "--mag", "2", "-o", "out"], None, "would both be written"),
    ("second input bad", ["zoom", "img.npy", "wide.npy", "--mag", "2", "-o", "out"], None, "wide.npy: image must be square"),
    ("FITS without astropy", ["zoom", "img.fits", "--mag", "2", "-o", "out.npy"], ["astropy"], "pip install 'quintap[image]'"),
    ("TIFF without tifffile", ["zoom", "img.npy", "--mag", "2", "-o", "out.tif"], ["tifffile"], "quintap[image]"),
    ("PNG without Pillow", ["zoom", "img.npy", "--mag", "2", "--png-range", "auto", "-o", "out.png"], ["PIL"], "Pillow"),
    ("demo without matplotlib", ["demo", "-o", "out.png"], ["matplotlib"],
     "pip install 'quintap[demo]' (from a checkout: pip install '.[demo]')"),
    ("scheduler without Dask", ["zoom", "img.npy", "--mag", "2", "--scheduler", "threads", "-o", "out.npy"], ["dask"],
     "--scheduler needs Dask: pip install 'quintap[dask]' (from a checkout: pip install '.[dask]')"),
    ("output is the input, before reading", ["zoom", "corrupt.npy", "--mag", "2", "-o", "corrupt.npy"], None,
     "corrupt.npy: is an input (corrupt.npy); quintap never writes over its inputs"),
    ("output is the input by another path", ["zoom", "img.npy", "--mag", "2", "-o", "sub/../img.npy"], None,
     "sub/../img.npy: is an input (img.npy)"),
    ("output is a hard link to the input", ["zoom", "img.npy", "--mag", "2", "-o", "link.npy"], None,
     "link.npy: is an input (img.npy)"),
    ("output folder holds an input", ["zoom", "img.npy", "wide.npy", "--mag", "2", "-o", "."], None,
     "img.npy: is an input (img.npy)"),
    ("output is the --x file", ["warp", "img.npy", "--x", "x.npy", "--y", "y.npy", "-o", "x.npy"], None,
     "x.npy: is the --x file (x.npy)"),
    ("output is the --rectify file", ["resample", "img.npy", "--rectify", "offsets.npy", "-o", "offsets.npy"], None,
     "offsets.npy: is the --rectify file"),
    ("warp out-shape 0, before reading", ["warp", "nope.npy", "--rotate", "5", "--out-shape", "0", "5", "-o", "out.npy"],
     None, "--out-shape needs sizes of at least 1, got 0 5"),
    ("warp empty positions", ["warp", "img.npy", "--x", "ex.npy", "--y", "ey.npy", "-o", "out.npy"], None,
     "give an empty output"),
    ("a shift takes no input", ["resample", "--shift", "0.4", "nope.npy", "-o", "out.npy"], None, "nope.npy: no such file"),
    ("a scale without a number", ["resample", "--scale", "img.npy", "-o", "out.npy"], None,
     "argument --scale: expected at least one argument"),
    ("positions overflow", ["resample", "img.npy", "--scale", "1e308", "-o", "out.npy"], None,
     "img.npy: scale 1e+308 and shift 0.0 give row positions beyond the range of float64"),
    ("beyond memory", ["warp", "img.npy", "--rotate", "3", "--out-shape", "2147483647", "2147483647", "-o", "out.npy"],
     None, "out of memory: positions of shape (2147483647, 2147483647) needs"),
    ("output beyond memory", ["resample", "img.npy", "--scale", "1", "--out-shape", "2147483647", "2147483647",
                              "-o", "out.npy"], None, "out of memory: "),
    ("cluster without distributed", ["zoom", "img.npy", "--mag", "2", "--scheduler", "tcp://127.0.0.1:1", "-o", "out.npy"],
     ["distributed"], "--scheduler needs Dask"),
]


@pytest.mark.parametrize("args, without, words", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_failures(work, args, without, words):
    (work / "sub").mkdir()
    np.save(work / "sub" / "img.npy", IMAGE)
    (work / "img.fits").write_bytes(b"")
    np.save(work / "empty.npy", np.zeros((0, 5)))
    x2 = np.repeat(np.linspace(-1, 41, 25)[None], 17, axis=0)
    x2[3, 4] += 0.5
    np.save(work / "x2.npy", x2)
    np.save(work / "ex.npy", np.zeros((0, 5)))
    np.save(work / "ey.npy", np.zeros((0, 1)))
    os.link(work / "img.npy", work / "link.npy")
    before = sorted(p.relative_to(work) for p in work.rglob("*"))
    proc = run(*args, cwd=work, without=without)
    assert proc.returncode != 0
    assert "Traceback" not in proc.stderr
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and words in lines[0], proc.stderr
    assert lines[0].startswith("quintap")
    assert "check=False" not in proc.stderr and ".tmp" not in proc.stderr  # the command line's words, the user's paths
    after = sorted(p.relative_to(work) for p in work.rglob("*"))
    assert after == before  # no output, no temporary file, no new folder


def test_failed_run_keeps_existing_output(work):
    np.save(work / "out.npy", np.ones((2, 2)))
    before = (work / "out.npy").read_bytes()
    (work / "folder").mkdir()
    np.save(work / "folder" / "img.npy", np.ones((3, 3)))
    for args in (
        ["zoom", "img.npy", "--mag", "0", "-o", "out.npy"],
        ["zoom", "img.npy", "wide.npy", "--mag", "2", "-o", "folder"],
    ):
        proc = run(*args, cwd=work)
        assert proc.returncode == 1 and len(proc.stderr.splitlines()) == 1
    assert (work / "out.npy").read_bytes() == before
    assert os.listdir(work / "folder") == ["img.npy"]
    assert np.array_equal(np.load(work / "folder" / "img.npy"), np.ones((3, 3)))


def test_outputs_are_put_in_place_all_or_none(work):
    """A destination that cannot be replaced (a folder) is found before the first rename: nothing new in OUT."""
    np.save(work / "a.npy", IMAGE)
    np.save(work / "b.npy", IMAGE)
    (work / "out").mkdir()
    (work / "out" / "b.npy").mkdir()
    np.save(work / "out" / "a.npy", np.ones((2, 2)))
    before = (work / "out" / "a.npy").read_bytes()
    proc = run("zoom", "a.npy", "b.npy", "--mag", "2", "-o", "out/", cwd=work)
    assert proc.returncode == 1
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and "b.npy: is a folder" in lines[0], proc.stderr
    assert sorted(os.listdir(work / "out")) == ["a.npy", "b.npy"]  # no temporary file, no moved-aside file
    assert (work / "out" / "a.npy").read_bytes() == before


def test_failed_rename_undoes_the_earlier_ones(tmp_path, monkeypatch):
    """A rename that fails part-way puts back every file the earlier renames replaced, and removes the new ones."""
    from quintap import _io

    (tmp_path / "old.npy").write_bytes(b"old")
    staging = _io.Staging()
    finals = [str(tmp_path / name) for name in ("new.npy", "old.npy", "third.npy")]
    for final in finals:
        with open(staging.path_for(final), "wb") as fh:
            fh.write(b"fresh")
    real_replace = os.replace

    def replace(src, dst):
        if dst == finals[2]:
            raise OSError(28, "No space left on device")
        real_replace(src, dst)

    monkeypatch.setattr(_io.os, "replace", replace)
    with pytest.raises(_io.CLIError, match="third.npy: cannot put the finished output in place: No space left"):
        staging.commit()
    monkeypatch.undo()
    staging.abort()
    assert os.listdir(tmp_path) == ["old.npy"]
    assert (tmp_path / "old.npy").read_bytes() == b"old"


@pytest.mark.parametrize("name", ["x" * 251 + ".npy", "\u00e9" * 125 + ".npy"])  # 255 bytes, the longest a name can be
def test_longest_output_names_are_staged_and_replaced(tmp_path, name):
    """The hidden temporary and moved-aside files beside an output of the longest legal name are legal too
    (their names once overflowed the limit, and the output was refused as unwritable)."""
    from quintap import _io

    (tmp_path / name).write_bytes(b"old")
    staging = _io.Staging()
    with open(staging.path_for(str(tmp_path / name)), "wb") as fh:
        fh.write(b"fresh")
    staging.commit()
    assert os.listdir(tmp_path) == [name]
    assert (tmp_path / name).read_bytes() == b"fresh"


_NO_THREAD = (
    "import sys\n"
    "sys.path.insert(0, sys.argv[1])\n"
    "from helpers import cap_address_space\n"
    "import numpy.lib.format\n"
    "import quintap.cli, quintap.coords, quintap._cli_resample\n"
    "try:\n"
    "    import tqdm, quintap._jobs\n"
    "except ImportError:\n"
    "    pass\n"
    "cap_address_space(0.5)  # room for small arrays, not for one more thread's stack\n"
    "sys.exit(quintap.cli.main(sys.argv[2:]))\n"
)


def run_without_threads(*args, cwd):
    """``quintap ARGS`` in a process where no thread can start (its address space capped)."""
    cmd = [sys.executable, "-c", _NO_THREAD, str(Path(__file__).resolve().parents[1]), *args]
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)


no_thread_cap = pytest.mark.skipif(
    not sys.platform.startswith("linux") or any(s in os.environ.get("LD_PRELOAD", "") for s in ("asan", "tsan")),
    reason="caps the address space with RLIMIT_AS (Linux; a sanitizer's reservations defeat it)")


@no_thread_cap
def test_resample_when_no_thread_can_start(work):
    """The resampling never goes through libquintapthread, which ends the process when a thread cannot start:
    the command computes its bits all the same, edges included."""
    proc = run_without_threads("resample", "wide.npy", "--scale", "0.21", "--shift", "-1.3", "--out-shape", "150", "210",
                               "--workers", "4", "-o", "out.npy", cwd=work)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    want = quintap.cubic_conv_threaded(WIDE, *quintap.scale_shift_map((150, 210), scale=0.21, shift=-1.3))
    assert np.array_equal(bits(np.load(work / "out.npy")), bits(want))
    assert sorted(p.name for p in work.iterdir() if p.name.startswith(".")) == []


@no_thread_cap
@pytest.mark.parametrize("scheduler", ["threads", "processes"])
def test_scheduler_when_no_thread_can_start(work, scheduler):
    """One line naming the real cause (Dask is installed), and nothing written."""
    pytest.importorskip("dask")
    np.save(work / "img2.npy", IMAGE)
    before = sorted(p.name for p in work.iterdir())
    proc = run_without_threads("zoom", "img.npy", "img2.npy", "--mag", "2", "--scheduler", scheduler, "-o", "out/",
                               cwd=work)
    assert proc.returncode == 1
    lines = proc.stderr.splitlines()
    assert lines == [f"quintap: error: --scheduler {scheduler}: cannot start a thread to run the jobs "
                     "(can't start new thread)"], proc.stderr
    assert sorted(p.name for p in work.iterdir()) == before

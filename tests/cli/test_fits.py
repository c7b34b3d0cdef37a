"""FITS and TIFF metadata through the command line: headers kept, WCS rewritten for the new pixels."""

from __future__ import annotations

import numpy as np
import pytest

import quintap
from quintap.cli import main

from helpers import bits

fits = pytest.importorskip("astropy.io.fits")
from astropy.coordinates import SkyCoord  # noqa: E402
from astropy.wcs import WCS  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::astropy.wcs.FITSFixedWarning")  # DATE-OBS -> MJD-OBS notes

N = 64
RNG = np.random.default_rng(21)
PIXELS = RNG.standard_normal((N, N))


def frame_header(sip=False):
    """A TAN WCS with a rotated, sheared CD matrix and the usual observation cards."""
    h = fits.Header()
    h["OBJECT"] = "NGC 1234"
    h["EXPTIME"] = (300.0, "seconds")
    h["BUNIT"] = "adu"
    h["DATE-OBS"] = "2024-01-02T03:04:05"
    h["CTYPE1"], h["CTYPE2"] = ("RA---TAN-SIP", "DEC--TAN-SIP") if sip else ("RA---TAN", "DEC--TAN")
    h["CRPIX1"], h["CRPIX2"] = 30.5, 35.25
    h["CRVAL1"], h["CRVAL2"] = 150.1, -30.2
    h["CD1_1"], h["CD1_2"], h["CD2_1"], h["CD2_2"] = -2.8e-4, 3.0e-5, 2.5e-5, 2.9e-4
    if sip:
        h["A_ORDER"] = h["B_ORDER"] = 3
        h["A_2_0"], h["A_1_1"], h["A_0_3"] = 2e-5, -4e-6, 3e-8
        h["B_0_2"], h["B_2_1"], h["B_1_1"] = 1.5e-5, 2e-8, 5e-6
    h.add_history("flat-fielded")
    return h


def write_frame(path, header, data=PIXELS):
    fits.PrimaryHDU(data, header=header).writeto(path)


def sky(header, col, row):
    w = WCS(header)
    ra, dec = w.all_pix2world(col, row, 0)
    return SkyCoord(ra, dec, unit="deg")


def sampled_positions(n_out):
    """Output pixels to test: the corners, the centre and a scatter."""
    pts = np.array([[0, 0], [0, n_out - 1], [n_out - 1, 0], [n_out - 1, n_out - 1], [n_out // 2, n_out // 2]], float)
    return np.vstack([pts, RNG.integers(0, n_out, (40, 2))])


@pytest.mark.parametrize("sip", [False, True], ids=["tan", "tan-sip"])
@pytest.mark.parametrize("mag, size", [(2.0, 50), (-1.5, 64), (0.7, 41)])
def test_zoom_keeps_cards_and_maps_the_sky(tmp_path, sip, mag, size):
    write_frame(tmp_path / "in.fits", frame_header(sip))
    assert main(["zoom", str(tmp_path / "in.fits"), "--mag", str(mag), "--size", str(size), "-o", str(tmp_path / "z.fits")]) == 0
    with fits.open(tmp_path / "in.fits") as hin, fits.open(tmp_path / "z.fits") as hout:
        assert len(hout) == 1
        h_in, h_out = hin[0].header, hout[0].header
        # FITS outputs mark the pixels the zoom does not write with NaN, the FITS convention for no data
        assert np.array_equal(bits(hout[0].data), bits(quintap.lanczos_zoom(PIXELS, mag, size=size, fill=np.nan)))
    for key in ("OBJECT", "EXPTIME", "BUNIT", "DATE-OBS"):
        assert h_out[key] == h_in[key]
    assert h_out.comments["EXPTIME"] == "seconds"
    history = [str(v) for v in h_out["HISTORY"]]
    assert history == ["flat-fielded", f"quintap {quintap.__version__}: zoom (Lanczos-6)",
                       "input: in.fits", "input size: 64 x 64 pixels", f"--mag {mag:g}", f"--size {size}"]
    assert h_out["BITPIX"] == -64 and "CD1_1" in h_out and "PC1_1" not in h_out
    # Output index i samples input position (i - size // 2) / mag + N // 2, on both axes.
    pts = sampled_positions(size)
    src = (pts - size // 2) / mag + N // 2
    got = sky(h_out, pts[:, 1], pts[:, 0])
    want = sky(h_in, src[:, 1], src[:, 0])
    assert got.separation(want).deg.max() < 1e-9


@pytest.mark.parametrize("sip", [False, True], ids=["tan", "tan-sip"])
def test_scale_shift_resample_maps_the_sky(tmp_path, sip):
    write_frame(tmp_path / "in.fits", frame_header(sip))
    argv = ["resample", str(tmp_path / "in.fits"), "--scale", "0.5", "0.75", "--shift", "0.25", "-3.5",
            "--out-shape", "100", "70", "-o", str(tmp_path / "r.fits")]
    assert main(argv) == 0
    with fits.open(tmp_path / "in.fits") as hin, fits.open(tmp_path / "r.fits") as hout:
        h_in, h_out, data = hin[0].header, hout[0].header, hout[0].data
    x, y = quintap.scale_shift_map((100, 70), scale=(0.5, 0.75), shift=(0.25, -3.5))
    want = quintap.cubic_conv_threaded(PIXELS, x, y)
    # roundval(v) more than 2 pixels out: every tap outside
    unreached = (x <= -2.5) | (x >= N + 1.5) | (y <= -2.5) | (y >= N + 1.5)
    assert unreached.any() and not unreached.all()
    want[np.broadcast_to(unreached, want.shape)] = np.nan
    assert np.array_equal(bits(data), bits(want))
    for key in ("OBJECT", "EXPTIME", "BUNIT"):
        assert h_out[key] == h_in[key]
    assert [str(v) for v in h_out["HISTORY"]][1:] == [
        f"quintap {quintap.__version__}: resample (cubic convolution)", "input: in.fits", "input size: 64 x 64 pixels",
        "--scale 0.5 0.75", "--shift 0.25 -3.5", "--out-shape 100 70"]
    rows, cols = np.meshgrid(np.arange(0, 100, 9.0), np.arange(0, 70, 7.0), indexing="ij")
    rows, cols = rows.ravel(), cols.ravel()
    got = sky(h_out, cols, rows)
    want = sky(h_in, cols * 0.75 - 3.5, rows * 0.5 + 0.25)  # output (r, c) samples (r*sy + dy, c*sx + dx)
    assert got.separation(want).deg.max() < 1e-9


def test_affine_map_with_shear_keeps_sip_exact():
    """The reusable entry point: any invertible affine map, SIP re-expressed in the new pixels."""
    from quintap._fitsmeta import apply_affine

    h_in = frame_header(sip=True)
    h_in["NAXIS"], h_in["NAXIS1"], h_in["NAXIS2"] = 2, N, N
    matrix, offset = np.array([[0.8, 0.3], [-0.2, 1.1]]), np.array([2.5, -3.0])
    h_out = h_in.copy()
    assert apply_affine(h_out, matrix, offset) == []
    pts = RNG.uniform(-5, 70, (60, 2))
    src = pts @ matrix.T + offset
    got = sky(h_out, pts[:, 1], pts[:, 0])
    want = sky(h_in, src[:, 1], src[:, 0])
    assert got.separation(want).deg.max() < 1e-9


@pytest.mark.parametrize(
    "mode",
    [["--rectify", "offsets.npy"], ["--x", "x.npy", "--y", "y.npy"]],
    ids=["rectify", "x-y"],
)
def test_non_linear_maps_drop_the_wcs(tmp_path, monkeypatch, capsys, mode):
    monkeypatch.chdir(tmp_path)
    write_frame("in.fits", frame_header(sip=True))
    np.save("offsets.npy", np.linspace(-1, 1, N))
    np.save("x.npy", np.linspace(0, N - 1, 30))
    np.save("y.npy", np.linspace(0, N - 1, 20)[:, None])
    assert main(["resample", "in.fits", *mode, "-o", "out.fits"]) == 0
    err = capsys.readouterr().err
    assert f"quintap: warning: in.fits: world coordinates (WCS) removed: {mode[0].split('/')[0]}" in err.replace("--x/--y", "--x")
    h = fits.getheader("out.fits")
    assert not any(k.startswith(("CTYPE", "CRPIX", "CRVAL", "CD1_", "CD2_", "A_", "B_")) for k in h)
    assert h["OBJECT"] == "NGC 1234" and h["EXPTIME"] == 300.0
    assert any("WCS removed" in str(v) for v in h["HISTORY"])


def test_compressed_inputs_extensions_and_cubes(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    primary = fits.Header()
    primary["TELESCOP"] = "T80"
    sci = frame_header()
    sci["EXTNAME"] = "SCI"
    err = fits.ImageHDU(np.ones((8, 8)), name="ERR")
    fits.HDUList([fits.PrimaryHDU(header=primary), fits.ImageHDU(PIXELS, header=sci), err]).writeto("multi.fits.gz")
    comp = fits.CompImageHDU(PIXELS, header=frame_header(), compression_type="GZIP_2", quantize_level=0.0)
    fits.HDUList([fits.PrimaryHDU(), comp]).writeto("tile.fits.fz")
    write_frame("cube.fits", frame_header(), PIXELS[None])
    want = quintap.lanczos_zoom(PIXELS, 2.0)

    assert main(["zoom", "multi.fits.gz", "--mag", "2", "-o", "a.fits"]) == 0
    assert "HDUs left out: 2 (ERR)" in capsys.readouterr().err
    with fits.open("a.fits") as h:
        assert h[0].header["TELESCOP"] == "T80" and h[0].data is None
        assert h[1].name == "SCI" and h[1].header["OBJECT"] == "NGC 1234"
        assert np.array_equal(bits(h[1].data), bits(want))
    assert main(["zoom", "multi.fits.gz", "--hdu", "ERR", "--mag", "2", "-o", "b.fits"]) == 0
    assert "HDUs left out: 1 (SCI)" in capsys.readouterr().err
    assert main(["zoom", "multi.fits.gz", "--hdu", "1", "--mag", "2", "--dtype", "float32", "-o", "c.fits.gz"]) == 0
    with fits.open("c.fits.gz") as h:
        assert h[1].header["BITPIX"] == -32
        assert np.array_equal(h[1].data, want.astype(np.float32))
    assert main(["zoom", "tile.fits.fz", "cube.fits", "--mag", "2", "-o", "out/"]) == 0
    for name in ("out/tile.fits.fz", "out/cube.fits"):
        with fits.open(name) as h:
            image = h[-1]
            assert np.array_equal(bits(image.data), bits(want)) and image.header["EXPTIME"] == 300.0
            assert image.header["NAXIS"] == 2
    assert main(["zoom", "multi.fits.gz", "--hdu", "7", "--mag", "2", "-o", "d.fits"]) == 1
    assert "multi.fits.gz: --hdu 7: the file has HDUs 0 to 2" in capsys.readouterr().err


def test_scaled_integers_come_out_as_float64_without_scaling_cards(tmp_path):
    raw = (np.arange(N * N).reshape(N, N) % 60000).astype(np.uint16)
    fits.PrimaryHDU(raw, header=frame_header()).writeto(tmp_path / "u16.fits")  # stored as int16 with BZERO 32768
    assert fits.getheader(tmp_path / "u16.fits")["BZERO"] == 32768
    assert main(["zoom", str(tmp_path / "u16.fits"), "--mag", "1.25", "-o", str(tmp_path / "z.fits")]) == 0
    with fits.open(tmp_path / "z.fits") as h:
        assert "BZERO" not in h[0].header and "BSCALE" not in h[0].header and h[0].header["BITPIX"] == -64
        assert np.array_equal(bits(h[0].data), bits(quintap.lanczos_zoom(raw, 1.25)))


def test_blank_integers_read_as_nan(tmp_path):
    data = (PIXELS * 100).astype(np.int32)
    data[10, 12] = -999
    hdu = fits.PrimaryHDU(data)
    hdu.header["BLANK"] = -999
    hdu.writeto(tmp_path / "b.fits")
    assert main(["resample", str(tmp_path / "b.fits"), "--scale", "1", "-o", str(tmp_path / "o.npy")]) == 0
    got = np.load(tmp_path / "o.npy")
    image = data.astype(np.float64)
    image[10, 12] = np.nan
    x, y = quintap.scale_shift_map((N, N), scale=1.0)
    assert np.array_equal(bits(got), bits(quintap.cubic_conv_threaded(image, x, y)))
    assert np.isnan(got[10, 12])


def test_tiff_keeps_resolution_and_description(tmp_path):
    tifffile = pytest.importorskip("tifffile")
    tifffile.imwrite(tmp_path / "in.tif", PIXELS, resolution=(100.0, 50.0), resolutionunit="CENTIMETER",
                     description="slide 7", metadata=None)
    assert main(["zoom", str(tmp_path / "in.tif"), "--mag", "2", "-o", str(tmp_path / "z.tif")]) == 0
    with tifffile.TiffFile(tmp_path / "z.tif") as tif:
        page = tif.pages[0]
        assert page.description == "slide 7"
        assert page.resolution == pytest.approx((200.0, 100.0))
        assert page.resolutionunit == 3
        assert np.array_equal(bits(page.asarray()), bits(quintap.lanczos_zoom(PIXELS, 2.0)))


# ---------------------------------------------------------------------------
# HISTORY cards, cubes with CD and CDELT3, NaN where nothing is sampled
# ---------------------------------------------------------------------------


def test_history_is_whole_cards_naming_the_input(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    name = "ngc1234_r_band_2024-01-02_exposure_0042_flat_fielded_sky_subtracted.fits"  # longer than "input: " fits
    write_frame(name, frame_header())
    argv = ["resample", name, "--scale", "0.30000000000000004", "0.7", "--shift", "-1.0000000000000002", "2.5",
            "--out-shape", "10", "24", "-o", "r.fits"]
    assert main(argv) == 0
    cards = [str(v) for v in fits.getheader("r.fits")["HISTORY"]][1:]
    items = [f"quintap {quintap.__version__}: resample (cubic convolution)", f"input: {name}", "input size: 64 x 64 pixels",
             "--scale 0.30000000000000004 0.7", "--shift -1.0000000000000002 2.5", "--out-shape 10 24"]
    assert all(len(card) <= 72 for card in cards)
    assert " ".join(cards) == " ".join(items)  # broken only at spaces: no word is cut
    assert name in cards and "input:" in cards and "--out-shape 10 24" in cards and "--scale 0.30000000000000004 0.7" in cards


def test_history_of_a_non_ascii_file_name_is_escaped(tmp_path, monkeypatch):
    # A FITS card holds printable ASCII only: the name once made the write fail after the whole computation.
    monkeypatch.chdir(tmp_path)
    write_frame("\u00e9toile\tnuit.fits", frame_header())
    assert main(["resample", "\u00e9toile\tnuit.fits", "--scale", "1", "-o", "r.fits"]) == 0
    cards = [str(v) for v in fits.getheader("r.fits")["HISTORY"]]
    assert "input: \\xe9toile\\tnuit.fits" in cards
    assert np.array_equal(bits(fits.getdata("r.fits")), bits(quintap.cubic_conv_threaded(PIXELS, np.arange(N), np.arange(N)[:, None])))


def test_history_of_an_extension_names_its_hdu(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    sci = frame_header()
    sci["EXTNAME"] = "SCI"
    fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(PIXELS, header=sci)]).writeto("multi.fits")
    assert main(["warp", "multi.fits", "--rotate", "90", "-o", "w.fits"]) == 0
    with fits.open("w.fits") as h:
        cards = [str(v) for v in h[1].header["HISTORY"]]
        assert np.array_equal(bits(h[1].data), bits(np.rot90(PIXELS)))  # an exact quarter turn: nothing unsampled
    assert cards[1:] == [f"quintap {quintap.__version__}: warp (cubic convolution)",
                         "input: multi.fits, HDU 1 (SCI)",
                         "input size: 64 x 64 pixels", "--rotate 90", "--out-shape 64 64"]


def _cube_header():
    h = frame_header()
    h["CTYPE3"], h["CRPIX3"], h["CRVAL3"], h["CDELT3"], h["CUNIT3"] = "FREQ", 1.0, 1.4e9, 1.0e6, "Hz"
    return h


@pytest.mark.parametrize("args, matrix_offset", [
    (["warp", "--rotate", "10"], lambda: __import__("quintap._warp", fromlist=["x"]).rotation_affine(
        10.0, ((N - 1) / 2, (N - 1) / 2), ((N - 1) / 2, (N - 1) / 2))),
    (["zoom", "--mag", "2"], lambda: (np.eye(2) / 2, np.array([N // 2 - (N // 2) / 2] * 2))),
], ids=["warp", "zoom"])
def test_cube_with_cd_and_cdelt3_is_written_and_keeps_its_wcs(tmp_path, monkeypatch, args, matrix_offset):
    monkeypatch.chdir(tmp_path)
    write_frame("cube.fits", _cube_header(), PIXELS[None])
    assert main([args[0], "cube.fits", *args[1:], "-o", "out.fits"]) == 0
    h_in, h_out = fits.getheader("cube.fits"), fits.getheader("out.fits")
    assert h_out["CDELT3"] == 1.0e6 and h_out["CRPIX3"] == 1.0 and "CD3_3" not in h_out  # axis 3 as the input gave it
    m, off = matrix_offset()
    pts = sampled_positions(N)
    src = pts @ np.asarray(m).T + np.asarray(off)
    for k in (0.0, 3.0):  # the third axis reads the same in both, whatever a reader makes of it
        got = WCS(h_out).pixel_to_world_values(pts[:, 1], pts[:, 0], np.full(len(pts), k))
        want = WCS(h_in).pixel_to_world_values(src[:, 1], src[:, 0], np.full(len(pts), k))
        assert np.array_equal(got[2], want[2])
        sep = SkyCoord(got[0], got[1], unit="deg").separation(SkyCoord(want[0], want[1], unit="deg")).deg
        assert sep.max() < 1e-9


@pytest.mark.parametrize("command, fill_args, value", [
    (["warp", "--rotate", "30"], [], np.nan),
    (["warp", "--rotate", "30"], ["--fill", "-1"], -1.0),
    (["warp", "--rotate", "30"], ["--fill", "0"], 0.0),
    (["zoom", "--mag", "0.5"], [], np.nan),
    (["zoom", "--mag", "0.5"], ["--fill", "7"], 7.0),
    (["resample", "--shift", "-6", "3"], [], np.nan),
    (["resample", "--shift", "-6", "3"], ["--fill", "-2.5"], -2.5),
], ids=["warp", "warp fill", "warp fill 0", "zoom", "zoom fill", "resample", "resample fill"])
@pytest.mark.parametrize("ext", [".fits", ".npy"])
def test_fits_outputs_default_to_nan_where_nothing_is_sampled(tmp_path, monkeypatch, command, fill_args, value, ext):
    monkeypatch.chdir(tmp_path)
    write_frame("in.fits", frame_header())
    assert main([command[0], "in.fits", *command[1:], *fill_args, "-o", "out" + ext]) == 0
    got = fits.getdata("out.fits") if ext == ".fits" else np.load("out.npy")
    if ext == ".npy" and not fill_args:
        value = 0.0  # the other formats keep 0
    if command[0] == "warp":
        want = quintap.warp(PIXELS, *quintap.rotate_map(PIXELS.shape, 30.0), fill=value)
    elif command[0] == "zoom":
        want = quintap.lanczos_zoom(PIXELS, 0.5, fill=value)
    else:
        x, y = quintap.scale_shift_map(PIXELS.shape, shift=(-6.0, 3.0))
        want = quintap.cubic_conv_threaded(PIXELS, x, y)
        unreached = np.broadcast_to((x <= -2.5) | (x >= N + 1.5) | (y <= -2.5) | (y >= N + 1.5), want.shape)
        if value != 0.0:
            want[unreached] = value
        assert unreached.any()
    assert np.array_equal(bits(got), bits(want))
    if value != 0.0:
        assert (np.isnan(got) if np.isnan(value) else got == value).any()
def _patched_frame(path, old, new, cut=None):
    """A frame whose file bytes have ``old`` replaced by ``new`` (same length), or are cut to ``cut`` bytes."""
    write_frame(path, frame_header())
    raw = bytearray(open(path, "rb").read())
    if cut is not None:
        raw = raw[:cut]
    else:
        at = raw.index(old)
        raw[at : at + len(new)] = new
    open(path, "wb").write(bytes(raw))


@pytest.mark.parametrize(
    "old, new, cut, words",
    [
        (b"EXPTIME ", b"EXP TIME", None, "in.fits: its FITS header cannot be written back: Card "),
        (b"NAXIS1  =                   64", b"NAXIS1  =                 64.5", None, "in.fits: not a valid FITS file"),
        (None, None, 4000, "in.fits: not a valid FITS file"),
    ],
    ids=["illegal-keyword", "bad-size", "truncated"],
)
def test_corrupt_fits_fails_with_one_line_before_computing(tmp_path, monkeypatch, capfd, old, new, cut, words):
    """No flood of astropy warnings; a header that could not be written back is refused when read, not after the
    whole computation."""
    monkeypatch.chdir(tmp_path)
    _patched_frame("in.fits", old, new, cut)
    computed = []
    monkeypatch.setattr(quintap._api, "_libs", _Spy(quintap._api._libs, computed))
    assert main(["zoom", "in.fits", "--mag", "2", "-o", "out.fits"]) == 1
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"quintap: error: {words}"), lines
    assert computed == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.fits"]


def test_truncated_fits_prints_no_astropy_warning(tmp_path):
    """Run as a user runs it, where astropy's warnings reach the terminal: one line only."""
    import subprocess
    import sys

    _patched_frame(tmp_path / "in.fits", None, None, 4000)
    proc = subprocess.run([sys.executable, "-m", "quintap", "zoom", "in.fits", "--mag", "2", "-o", "out.fits"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [proc.stderr.splitlines()[-1]], proc.stderr
    assert proc.stderr.startswith("quintap: error: in.fits: not a valid FITS file")


def test_repairable_fits_header_is_repaired_with_one_warning(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    _patched_frame("in.fits", b"OBJECT  ", b"object  ")
    assert main(["zoom", "in.fits", "--mag", "2", "-o", "out.fits"]) == 0
    lines = capfd.readouterr().err.splitlines()
    assert lines == ["quintap: warning: in.fits: FITS header faults repaired in the output: "
                     f"Card {lines[0].split('Card ')[1].split(':')[0]}: Card keyword 'object' is not upper case."], lines
    assert fits.getheader("out.fits")["OBJECT"] == "NGC 1234"


class _Spy:
    """The kernel libraries, recording each kernel that is called."""

    def __init__(self, libs, calls):
        self._libs, self._calls = libs, calls

    def __getattr__(self, name):
        lib = getattr(self._libs, name)
        calls = self._calls

        class _Lib:
            def __getattr__(self, fn):
                if fn.endswith("_c"):  # a kernel, not the path query
                    calls.append((name, fn))
                return getattr(lib, fn)

        return _Lib()

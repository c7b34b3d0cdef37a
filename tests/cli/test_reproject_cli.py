"""``quintap reproject`` and ``quintap mosaic``: the target's WCS on the output, the API's bits, clean failures."""

from __future__ import annotations

import os

import numpy as np
import pytest

import quintap
from quintap.cli import main

from helpers import assert_same_bits

fits = pytest.importorskip("astropy.io.fits")
from astropy.wcs import WCS  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::astropy.wcs.FITSFixedWarning")

SKY = (90, 100)


def header(shape, crval, crpix, scale_arcsec, angle, frame=None):
    h = fits.Header()
    h["NAXIS"], h["NAXIS1"], h["NAXIS2"] = 2, shape[1], shape[0]
    h["CTYPE1"], h["CTYPE2"] = "RA---TAN", "DEC--TAN"
    h["CRVAL1"], h["CRVAL2"] = crval
    h["CRPIX1"], h["CRPIX2"] = crpix
    s = scale_arcsec / 3600.0
    c, n = np.cos(np.radians(angle)), np.sin(np.radians(angle))
    h["CD1_1"], h["CD1_2"], h["CD2_1"], h["CD2_2"] = -s * c, s * n, s * n, s * c
    if frame is not None:
        h["RADESYS"] = frame
        if frame == "FK5":
            h["EQUINOX"] = 2000.0
    return h


def sky_image(shape, seed=0):
    r, c = np.mgrid[0 : shape[0], 0 : shape[1]].astype(float)
    return np.sin(r / 6.0) + np.cos(c / 9.0) + 0.01 * np.random.default_rng(seed).standard_normal(shape)


TARGET = header((70, 80), (40.0, -20.0), (40.5, 35.5), 1.1, 20.0, frame="ICRS")


@pytest.fixture
def work(tmp_path):
    h = header(SKY, (40.003, -20.002), (50.0, 45.0), 1.0, 0.0, frame="FK5")
    h["OBJECT"], h["EXPTIME"], h["BUNIT"] = "field 7", (120.0, "s"), "adu"
    h.add_history("bias subtracted")
    fits.PrimaryHDU(sky_image(SKY), header=h).writeto(tmp_path / "in.fits")
    h2 = h.copy()
    h2["CRPIX1"] -= 30.0  # the same sky, 30 columns further on
    fits.PrimaryHDU(sky_image(SKY, 1), header=h2).writeto(tmp_path / "in2.fits")
    far = h.copy()
    far["CRVAL1"] = 200.0
    fits.PrimaryHDU(sky_image(SKY, 2), header=far).writeto(tmp_path / "far.fits")
    TARGET.totextfile(tmp_path / "target.hdr")
    fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(np.zeros((70, 80)), header=TARGET, name="REF")]).writeto(
        tmp_path / "ref.fits")
    plain = fits.Header()
    fits.PrimaryHDU(np.ones((20, 20)), header=plain).writeto(tmp_path / "nowcs.fits")
    (tmp_path / "bad.fits").write_bytes(b"SIMPLE  =  not really a FITS file")
    np.save(tmp_path / "img.npy", np.ones((5, 5)))
    return tmp_path


def same_sky(out_header, target, shape):
    """Every output pixel's sky position from the output header equals the target grid's."""
    rows, cols = np.mgrid[0 : shape[0], 0 : shape[1]].astype(float)
    got = WCS(out_header).all_pix2world(cols, rows, 0)
    want = WCS(target).all_pix2world(cols, rows, 0)
    for a, b in zip(got, want):
        assert_same_bits(a, b, "sky position")


@pytest.mark.parametrize("target", [["--target", "target.hdr"], ["--target", "ref.fits"],
                                    ["--target", "ref.fits", "--target-hdu", "REF"]], ids=["hdr", "fits", "fits-hdu"])
def test_reproject_writes_the_target_grid(work, target, capsys):
    os.chdir(work)
    assert main(["reproject", "in.fits", *target, "-o", "out.fits", "--footprint"]) == 0
    values, footprint = quintap.reproject(str(work / "in.fits"), TARGET)
    with fits.open(work / "out.fits") as hdus:
        out, h = hdus[0].data, hdus[0].header
        assert_same_bits(out, values)
        assert_same_bits(hdus["FOOTPRINT"].data.astype(np.float64), footprint, "footprint")
        assert np.isnan(out[footprint == 0]).all() and not np.isnan(out[footprint == 1]).any()
        same_sky(h, TARGET, out.shape)
        assert (h["OBJECT"], h["EXPTIME"], h["BUNIT"]) == ("field 7", 120.0, "adu")
        history = " ".join(str(v) for v in h["HISTORY"])
        assert "bias subtracted" in history and "quintap" in history and "reproject onto" in history
        assert h["RADESYS"] == "ICRS" and "EQUINOX" not in h  # the target's frame, not the input's


def test_reproject_of_an_input_off_the_target_is_all_nan_with_a_warning(work, capsys):
    os.chdir(work)
    assert main(["reproject", "far.fits", "--target", "target.hdr", "-o", "o.fits"]) == 0
    assert "far.fits: does not overlap the target grid" in capsys.readouterr().err
    assert np.isnan(fits.getdata(work / "o.fits")).all()


def test_reproject_batch_on_a_scheduler_gives_the_same_bits(work):
    pytest.importorskip("dask")
    os.chdir(work)
    assert main(["reproject", "in.fits", "in2.fits", "--target", "target.hdr", "-o", "seq/"]) == 0
    assert main(["reproject", "in.fits", "in2.fits", "--target", "target.hdr", "-o", "dask/", "--scheduler", "threads"]) == 0
    for name in ("in.fits", "in2.fits"):
        want = quintap.reproject(str(work / name), TARGET, return_footprint=False)
        for folder in ("seq", "dask"):
            assert_same_bits(fits.getdata(work / folder / name), want, f"{folder}/{name}")


def test_mosaic_target_and_auto(work):
    os.chdir(work)
    inputs = [str(work / "in.fits"), str(work / "in2.fits")]
    assert main(["mosaic", "in.fits", "in2.fits", "--target", "target.hdr", "-o", "m.fits", "--footprint"]) == 0
    values, count = quintap.mosaic(inputs, TARGET)
    with fits.open(work / "m.fits") as hdus:
        assert_same_bits(hdus[0].data, values)
        assert_same_bits(hdus["FOOTPRINT"].data.astype(np.float64), count, "footprint")
        same_sky(hdus[0].header, TARGET, values.shape)
    assert count.max() == 2
    assert main(["mosaic", "in.fits", "in2.fits", "--target", "target.hdr", "--whole-window", "-o", "w.fits"]) == 0
    assert_same_bits(fits.getdata(work / "w.fits"), quintap.mosaic(inputs, TARGET, whole_window=True)[0])

    assert main(["mosaic", "in.fits", "in2.fits", "--auto", "--combine", "max", "-o", "auto.fits"]) == 0
    w, shape = quintap.find_optimal_wcs(inputs)
    values, _ = quintap.mosaic(inputs, w, shape, combine="max")
    with fits.open(work / "auto.fits") as hdus:
        assert_same_bits(hdus[0].data, values)
        same_sky(hdus[0].header, w.to_header(), shape)


def test_mosaic_warns_of_an_input_that_does_not_overlap(work, capsys):
    os.chdir(work)
    assert main(["mosaic", "in.fits", "far.fits", "in2.fits", "--target", "target.hdr", "-o", "m.fits"]) == 0
    assert "far.fits: does not overlap the output grid; it adds nothing" in capsys.readouterr().err
    want, _ = quintap.mosaic([str(work / "in.fits"), str(work / "in2.fits")], TARGET)
    assert_same_bits(fits.getdata(work / "m.fits"), want)


@pytest.mark.parametrize("args, words", [
    (["reproject", "nowcs.fits", "--target", "target.hdr", "-o", "o.fits"], "nowcs.fits: has no celestial WCS"),
    (["reproject", "in.fits", "--target", "nowcs.fits", "-o", "o.fits"], "no HDU with a celestial WCS"),
    (["reproject", "bad.fits", "--target", "target.hdr", "-o", "o.fits"], "bad.fits"),
    (["reproject", "img.npy", "--target", "target.hdr", "-o", "o.fits"], "img.npy: not a FITS file"),
    (["reproject", "in.fits", "--target", "missing.hdr", "-o", "o.fits"], "missing.hdr: no such file"),
    (["reproject", "in.fits", "--target", "target.hdr", "-o", "o.npy", "--footprint"], "outputs must be FITS"),
    (["reproject", "in.fits", "--target", "in.fits", "--target-hdu", "3", "-o", "o.fits"], "no such HDU"),
    (["mosaic", "in.fits", "nowcs.fits", "--target", "target.hdr", "-o", "o.fits"], "nowcs.fits: has no celestial WCS"),
    (["mosaic", "in.fits", "bad.fits", "--auto", "-o", "o.fits"], "bad.fits"),
    (["mosaic", "in.fits", "--auto", "--target", "target.hdr", "-o", "o.fits"], "exactly one of"),
    (["mosaic", "in.fits", "-o", "o.fits"], "exactly one of"),
    (["mosaic", "in.fits", "--auto", "-o", "o.png"], "written as FITS"),
    (["mosaic", "in.fits", "in2.fits", "--target", "target.hdr", "--combine", "median", "--max-memory", "1e-6",
      "-o", "o.fits"], "(--max-memory)"),
    (["mosaic", "in.fits", "in2.fits", "--auto", "-o", "in2.fits"], "in2.fits: is an input"),
    (["reproject", "in.fits", "--target", "ref.fits", "-o", "ref.fits"], "ref.fits: is the --target file"),
])
def test_bad_input_gets_one_line_and_nothing_written(work, capsys, args, words):
    os.chdir(work)
    before = set(os.listdir(work))
    assert main(args) != 0
    err = capsys.readouterr().err
    assert words in err and len(err.strip().splitlines()) == 1, err
    assert set(os.listdir(work)) == before


def test_an_interrupted_mosaic_leaves_nothing(work, monkeypatch, capsys):
    from quintap import _batch, _mosaic

    real = _mosaic.Coadd.add
    seen = []

    def interrupt(self, values, footprint, box=None):
        seen.append(1)
        if len(seen) == 2:
            raise _batch.Interrupted(15)  # what the SIGTERM handler raises
        real(self, values, footprint, box)

    monkeypatch.setattr(_mosaic.Coadd, "add", interrupt)
    os.chdir(work)
    before = set(os.listdir(work))
    assert main(["mosaic", "in.fits", "in2.fits", "--target", "target.hdr", "-o", "m.fits"]) == 128 + 15
    assert "interrupted" in capsys.readouterr().err
    assert set(os.listdir(work)) == before


@pytest.mark.parametrize("command", ["reproject", "mosaic"])
def test_a_target_larger_than_the_memory_is_refused_in_one_line(work, monkeypatch, capsys, command):
    # Allocated, an output larger than the memory is written until the system kills the process.
    monkeypatch.setattr(quintap._api, "_available_memory", lambda: 16 << 20)
    big = TARGET.copy()
    big["NAXIS1"], big["NAXIS2"] = 2000, 1500
    big.totextfile(work / "big.hdr")
    os.chdir(work)
    before = set(os.listdir(work))
    assert main([command, "in.fits", "--target", "big.hdr", "-o", "o.fits"]) != 0
    err = capsys.readouterr().err
    assert "1500 x 2000" in err.replace("(1500, 2000)", "1500 x 2000") and "more than the 16 MiB" in err, err
    assert len(err.strip().splitlines()) == 1, err
    assert set(os.listdir(work)) == before

"""quintap.reproject and quintap.mosaic: astropy's maps fed to the warp, band by band, with one answer.

The expected values are built here the plain way: astropy's maps over the
whole output grid at once (output pixel -> world -> frame -> input pixel),
then one quintap.warp call on them, with the pixels whose position is not
inside the input (the warp's range rule, NaN positions included) at the fill.
"""

from __future__ import annotations

import os
import warnings

import numpy as np
import pytest

import quintap
from quintap import _reproject

from helpers import assert_same_bits

fits = pytest.importorskip("astropy.io.fits")
import astropy.units as u  # noqa: E402
from astropy.coordinates import SkyCoord, UnitSphericalRepresentation  # noqa: E402
from astropy.wcs import WCS  # noqa: E402
from astropy.wcs.utils import wcs_to_celestial_frame  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::astropy.wcs.FITSFixedWarning")

ALL = os.cpu_count() or 1


def tan_header(shape, crval, crpix, cd, sip=None, ctype=("RA---TAN", "DEC--TAN")):
    ny, nx = shape
    h = fits.Header()
    h["NAXIS"], h["NAXIS1"], h["NAXIS2"] = 2, nx, ny
    suffix = "-SIP" if sip else ""
    h["CTYPE1"], h["CTYPE2"] = ctype[0] + suffix, ctype[1] + suffix
    h["CRVAL1"], h["CRVAL2"] = crval
    h["CRPIX1"], h["CRPIX2"] = crpix
    (h["CD1_1"], h["CD1_2"]), (h["CD2_1"], h["CD2_2"]) = cd
    if sip:
        h["A_ORDER"] = h["B_ORDER"] = 3
        for key, value in sip.items():
            h[key] = value
    return h


def rotated_cd(scale_arcsec, angle_deg):
    s = scale_arcsec / 3600.0
    c, n = np.cos(np.radians(angle_deg)), np.sin(np.radians(angle_deg))
    return ((-s * c, s * n), (s * n, s * c))


def smooth_sky(shape, seed=0):
    rng = np.random.default_rng(seed)
    r, c = np.mgrid[0 : shape[0], 0 : shape[1]].astype(float)
    img = np.sin(r / 7.0) * np.cos(c / 11.0) + 0.05 * rng.standard_normal(shape)
    return img + 0.3 * np.exp(-((r - shape[0] / 3) ** 2 + (c - shape[1] / 2) ** 2) / 50.0)


SIP_TERMS = {"A_2_0": 2.0e-6, "A_1_1": -1.5e-6, "A_0_2": 1.0e-6, "A_3_0": 2e-10,
             "B_0_2": 1.8e-6, "B_1_1": 1.2e-6, "B_2_0": -8e-7, "B_0_3": -1e-10}

IN_SHAPE = (120, 150)
OUT_SHAPE = (110, 130)

# (input header, target header): TAN with a CD matrix; TAN-SIP with CRPIX off the chip (as on a mosaic
# camera's outer CCDs); a Galactic target for an ICRS input.
CASES = {
    "tan-cd": (tan_header(IN_SHAPE, (150.1, 2.2), (70.5, 60.25), rotated_cd(1.0, 5.0)),
               tan_header(OUT_SHAPE, (150.102, 2.199), (60.0, 52.0), rotated_cd(1.1, 25.0))),
    "sip-crpix-off-chip": (tan_header(IN_SHAPE, (210.0, -40.0), (-700.0, 900.0), rotated_cd(0.5, -3.0), SIP_TERMS),
                           "icrs"),
    "icrs-onto-galactic": (tan_header(IN_SHAPE, (83.8, -5.4), (75.0, 60.0), rotated_cd(1.0, 0.0)), "galactic"),
}


def _target_over(h_in, frame):
    """A TAN target, rotated, centred a little off the input's centre, in ``frame``."""
    ra, dec = WCS(h_in).all_pix2world(IN_SHAPE[1] / 2, IN_SHAPE[0] / 2, 0)
    c = SkyCoord(ra, dec, unit="deg", frame="icrs").transform_to(frame).represent_as(UnitSphericalRepresentation)
    ctype = ("GLON-TAN", "GLAT-TAN") if frame == "galactic" else ("RA---TAN", "DEC--TAN")
    return tan_header(OUT_SHAPE, (float(c.lon.deg), float(c.lat.deg)), (80.0, 65.0),
                      rotated_cd(1.05 * h_in["CD2_2"] * 3600, 12.0), ctype=ctype)


def case(name):
    h_in, h_out = CASES[name]
    return h_in, (h_out if not isinstance(h_out, str) else _target_over(h_in, h_out))


def astropy_maps(w_in, w_out, shape):
    """Input (x, y) of every output pixel, from astropy over the whole grid at once."""
    rows, cols = np.mgrid[0 : shape[0], 0 : shape[1]].astype(float)
    lon, lat = w_out.all_pix2world(cols, rows, 0)
    f_in, f_out = wcs_to_celestial_frame(w_in), wcs_to_celestial_frame(w_out)
    if not f_in.is_equivalent_frame(f_out):
        sph = SkyCoord(lon * u.deg, lat * u.deg, frame=f_out).transform_to(f_in).represent_as(UnitSphericalRepresentation)
        lon, lat = sph.lon.deg, sph.lat.deg
    x, y = w_in.all_world2pix(lon, lat, 0, adaptive=True, quiet=True)
    return x, y


def expected(image, w_in, w_out, shape, fill=np.nan):
    x, y = astropy_maps(w_in, w_out, shape)
    with np.errstate(invalid="ignore"):
        inside = (y >= 0) & (y < image.shape[0]) & (x >= 0) & (x < image.shape[1])
    out = quintap.warp(image, x, y, fill=fill)
    out[~inside] = fill
    return out, inside.astype(float)


@pytest.fixture
def small_bands(monkeypatch):
    """Bands of a few rows, so that these small images take many bands, on many threads."""
    monkeypatch.setattr(_reproject, "_BAND_PIXELS", 700)


@pytest.mark.parametrize("workers", [1, None], ids=["1-worker", "all-cores"])
@pytest.mark.parametrize("name", list(CASES))
def test_equals_the_warp_on_astropy_maps(tmp_path, small_bands, name, workers):
    h_in, h_out = case(name)
    image = smooth_sky(IN_SHAPE)
    path = tmp_path / "in.fits"
    fits.PrimaryHDU(image, header=h_in).writeto(path)
    want, want_fp = expected(image, WCS(h_in), WCS(h_out), OUT_SHAPE)
    assert 0.2 < want_fp.mean() < 1.0  # the case reaches both inside and outside the input
    got, fp = quintap.reproject(str(path), h_out, workers=workers)
    assert_same_bits(got, want)
    assert_same_bits(fp, want_fp, "footprint")


def test_every_input_form_gives_the_same_bits(tmp_path):
    h_in, h_out = case("tan-cd")
    image = smooth_sky(IN_SHAPE).astype(np.float32)  # any real dtype, converted
    path = tmp_path / "in.fits"
    fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(image, header=h_in, name="SCI")]).writeto(path)
    want, _ = expected(image.astype(np.float64), WCS(h_in), WCS(h_out), OUT_SHAPE)
    w_out = WCS(h_out)
    w_out.array_shape = OUT_SHAPE
    with fits.open(path) as hdus:
        forms = [(str(path), 1), (path, "SCI"), (hdus, 1), (hdus[1], 0), ((image, h_in), 0), ((image, WCS(h_in)), 0)]
        for form, hdu in forms:
            got = quintap.reproject(form, w_out, hdu_in=hdu, return_footprint=False)
            assert_same_bits(got, want, f"{type(form).__name__}")


@pytest.mark.parametrize("fill", [0.0, -7.5])
def test_fill_marks_the_pixels_outside(fill):
    h_in, h_out = case("icrs-onto-galactic")
    image = smooth_sky(IN_SHAPE)
    want, want_fp = expected(image, WCS(h_in), WCS(h_out), OUT_SHAPE, fill=fill)
    got, fp = quintap.reproject((image, h_in), h_out, fill=fill)
    assert_same_bits(got, want)
    assert_same_bits(fp, want_fp, "footprint")


def test_dask_writes_a_nan_fill_as_the_one_quiet_nan_like_reproject():
    qdask = pytest.importorskip("quintap.dask")
    h_in, h_out = case("icrs-onto-galactic")
    image = smooth_sky(IN_SHAPE)
    odd = np.uint64(0x7FF8000000000123).view(np.float64)  # a NaN with a payload, and -nan with its sign bit
    for fill in (odd, -np.nan):
        want, fp = quintap.reproject((image, h_in), h_out, fill=fill)
        assert (want.view(np.uint64)[fp == 0] == 0x7FF8000000000000).all()
        got = qdask.reproject((image, h_in), h_out, fill=fill, chunks=(40, 50), return_footprint=False)
        assert_same_bits(got.compute(), want, f"fill {fill!r}")


def sip_on_chip():
    h_in = tan_header(IN_SHAPE, (210.0, -40.0), (75.5, 60.5), rotated_cd(0.5, -3.0),
                      {"A_2_0": 4e-5, "A_1_1": -3e-5, "B_0_2": 3.5e-5, "B_2_0": 2e-5, "A_3_0": 1e-7, "B_0_3": -1e-7})
    h_out = tan_header(OUT_SHAPE, (210.0, -40.0), (66.0, 52.0), rotated_cd(0.55, 15.0))
    return h_in, h_out


def test_sip_with_crpix_on_the_chip_has_one_answer_for_every_worker_count(small_bands):
    h_in, h_out = sip_on_chip()
    image = smooth_sky(IN_SHAPE)
    first, fp = quintap.reproject((image, h_in), h_out, workers=1)
    assert 0.3 < fp.mean() < 1.0
    for workers in sorted({2, 3, 5, ALL}):
        got, fp_w = quintap.reproject((image, h_in), h_out, workers=workers)
        assert_same_bits(got, first, f"workers={workers}")
        assert_same_bits(fp_w, fp, f"footprint, workers={workers}")


@pytest.mark.parametrize("chunks", [None, (7, -1), (13, 40), (OUT_SHAPE[0], 64)], ids=str)
def test_dask_gives_the_same_bits_for_every_chunking(small_bands, chunks):
    qdask = pytest.importorskip("quintap.dask")
    h_in, h_out = sip_on_chip()
    image = smooth_sky(IN_SHAPE)
    want, want_fp = quintap.reproject((image, h_in), h_out)
    got, fp = qdask.reproject((image, h_in), h_out, chunks=chunks)
    assert_same_bits(got.compute(), want)
    assert_same_bits(fp.compute(), want_fp, "footprint")


def test_cube_planes_share_one_map(small_bands):
    h_in, h_out = case("sip-crpix-off-chip")
    cube = np.stack([smooth_sky(IN_SHAPE, seed) for seed in range(3)])
    h3 = h_in.copy()
    h3["NAXIS"], h3["NAXIS3"] = 3, 3
    h3["CTYPE3"], h3["CRVAL3"], h3["CDELT3"], h3["CRPIX3"] = "FREQ", 1.4e9, 1e6, 1.0
    got, fp = quintap.reproject((cube, h3), h_out)
    assert got.shape == fp.shape == (3,) + OUT_SHAPE
    for p in range(3):
        plane, plane_fp = quintap.reproject((cube[p], h_in), h_out)
        assert_same_bits(got[p], plane, f"plane {p}")
        assert_same_bits(fp[p], plane_fp, f"footprint of plane {p}")
    qdask = pytest.importorskip("quintap.dask")
    lazy, _ = qdask.reproject((cube, h3), h_out, chunks=(20, -1))
    assert_same_bits(lazy.compute(), got, "dask cube")


@pytest.mark.parametrize("call, error, words", [
    (lambda img, h, t: quintap.reproject((img, fits.Header({"NAXIS": 2})), t), ValueError, "no celestial WCS"),
    (lambda img, h, t: quintap.reproject((img, h), fits.Header({"CTYPE1": "X", "NAXIS": 2, "NAXIS1": 3, "NAXIS2": 3})),
     ValueError, "no celestial WCS"),
    (lambda img, h, t: quintap.reproject((img[0], h), t), ValueError, "2-D image or 3-D cube"),
    (lambda img, h, t: quintap.reproject(img, t), TypeError, "input_data must be"),
    (lambda img, h, t: quintap.reproject((img, h), t, shape_out=(0, 5)), ValueError, "positive sizes"),
    (lambda img, h, t: quintap.reproject((img, h), t, shape_out=(2, 5, 5)), ValueError, "2-D image"),
    (lambda img, h, t: quintap.reproject((np.stack([img] * 3), h), t, shape_out=(2, 5, 5)), ValueError, "has 3"),
    (lambda img, h, t: quintap.reproject((img, h), WCS(naxis=2)), ValueError, "shape_out is needed"),
    (lambda img, h, t: quintap.reproject((img, h), "t.hdr"), TypeError, "output_projection must be"),
    (lambda img, h, t: quintap.reproject((img.astype(complex), h), t), TypeError, "real numbers"),
    (lambda img, h, t: quintap.reproject((img, h), t, workers=0), ValueError, "workers"),
    (lambda img, h, t: quintap.reproject("/nonexistent/x.fits", t), OSError, "x.fits"),
])
def test_bad_arguments(call, error, words):
    h_in, h_out = case("tan-cd")
    with pytest.raises(error, match=words):
        call(smooth_sky(IN_SHAPE), h_in, h_out)


# ---------------------------------------------------------------------------
# Mosaics
# ---------------------------------------------------------------------------

SKY_SHAPE = (160, 180)
SKY_HEADER = tan_header(SKY_SHAPE, (30.0, 10.0), (90.5, 80.5), rotated_cd(1.0, 0.0))


def tiles():
    """Four overlapping tiles cut from one sky: each keeps the sky's WCS, CRPIX moved by its corner."""
    sky = smooth_sky(SKY_SHAPE, seed=3)
    out = []
    for r0, c0 in ((0, 0), (0, 80), (70, 0), (70, 80)):
        h = SKY_HEADER.copy()
        h["CRPIX1"] -= c0
        h["CRPIX2"] -= r0
        h["NAXIS1"], h["NAXIS2"] = 100, 90
        out.append((sky[r0 : r0 + 90, c0 : c0 + 100].copy(), h))
    return out


MOSAIC_TARGET = tan_header((150, 170), (30.0, 10.0), (85.0, 75.0), rotated_cd(1.2, 30.0))


def reprojections(inputs, target):
    return [quintap.reproject(t, target) for t in inputs]


def test_mosaic_mean_is_the_footprint_weighted_mean():
    inputs = tiles()
    values, count = quintap.mosaic(inputs, MOSAIC_TARGET)
    parts = reprojections(inputs, MOSAIC_TARGET)
    num = sum(np.where(fp > 0, a, 0.0) for a, fp in parts)
    den = sum(fp for _, fp in parts)
    covered = den > 0
    assert covered.any() and not covered.all()
    np.testing.assert_array_equal(count, den)
    np.testing.assert_allclose(values[covered], num[covered] / den[covered], rtol=1e-12, atol=0)
    assert np.isnan(values[~covered]).all()


@pytest.mark.parametrize("combine, reduce", [
    ("sum", lambda s: np.nansum(s, axis=0)),
    ("median", lambda s: np.nanmedian(s, axis=0)),
    ("min", lambda s: np.nanmin(s, axis=0)),
    ("max", lambda s: np.nanmax(s, axis=0)),
    ("first", lambda s: np.array([next((v for v in col if not np.isnan(v)), np.nan) for col in s.reshape(len(s), -1).T])),
    ("last", lambda s: np.array([next((v for v in col[::-1] if not np.isnan(v)), np.nan)
                                 for col in s.reshape(len(s), -1).T])),
])
def test_mosaic_combinations(combine, reduce):
    inputs = tiles()
    rng = np.random.default_rng(5)
    inputs = [(img + rng.standard_normal(img.shape), h) for img, h in inputs]  # the tiles disagree
    values, count = quintap.mosaic(inputs, MOSAIC_TARGET, combine=combine)
    stack = np.stack([np.where(fp > 0, a, np.nan) for a, fp in reprojections(inputs, MOSAIC_TARGET)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        want = reduce(stack).reshape(values.shape)
    covered = count > 0
    want[~covered] = np.nan
    assert_same_bits(values, want, combine)


def test_mosaic_skips_an_input_that_does_not_overlap_and_nan_values():
    inputs = tiles()[:2]
    img, h = inputs[1]
    img = img.copy()
    img[40:50, 40:50] = np.nan  # blank pixels add nothing
    far = h.copy()
    far["CRVAL1"] = 200.0
    with pytest.warns(UserWarning, match="input 2: does not overlap"):
        values, count = quintap.mosaic([inputs[0], (img, h), (inputs[0][0], far)], MOSAIC_TARGET)
    want, want_count = quintap.mosaic([inputs[0], (img, h)], MOSAIC_TARGET)
    assert_same_bits(values, want)
    np.testing.assert_array_equal(count, want_count)
    assert not np.isnan(values[count > 0]).any()


@pytest.mark.parametrize("call", [
    lambda h_in, h_out, img: quintap.reproject((img, h_in), h_out, shape_out=(4000, 5000)),
    lambda h_in, h_out, img: quintap.reproject((np.stack([img] * 3), h_in), h_out, shape_out=(3, 2000, 2000)),
    lambda h_in, h_out, img: quintap.mosaic([(img, h_in)], h_out, shape_out=(4000, 5000)),
    lambda h_in, h_out, img: quintap.mosaic([(img, h_in)], h_out, shape_out=(4000, 5000), combine="median"),
], ids=["image", "cube", "mosaic", "mosaic-median"])
def test_an_output_larger_than_the_memory_is_refused_before_it_is_allocated(monkeypatch, call):
    # Allocated, such an output would be written and the process killed by the system; it must be a MemoryError.
    monkeypatch.setattr(quintap._api, "_available_memory", lambda: 64 << 20)
    monkeypatch.setattr(np, "full", lambda *a, **k: pytest.fail("allocated the output"))
    h_in, h_out = case("tan-cd")
    with pytest.raises(MemoryError, match="needs .* more than the 64 MiB of memory available"):
        call(h_in, h_out, smooth_sky(IN_SHAPE))


def test_mosaic_median_checks_its_memory_bound():
    with pytest.raises(MemoryError, match="max_memory"):
        quintap.mosaic(tiles(), MOSAIC_TARGET, combine="median", max_memory=1000)


@pytest.mark.parametrize("max_memory, error", [(-1, ValueError), (0, ValueError), (float("nan"), ValueError),
                                               (True, TypeError), ("1e9", TypeError)], ids=str)
def test_mosaic_max_memory_must_be_a_positive_number(max_memory, error):
    with pytest.raises(error, match="max_memory must be"):
        quintap.mosaic(tiles(), MOSAIC_TARGET, combine="median", max_memory=max_memory)


def test_a_fits_path_whose_hdu_holds_no_image_is_named_as_such(tmp_path):
    # The image in an extension, the primary HDU empty: the message must say so, not "no celestial WCS".
    path = tmp_path / "ext.fits"
    _, h_in = tiles()[0]
    fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(np.ones((90, 100)), header=h_in, name="SCI")]).writeto(path)
    for call in (quintap.find_optimal_wcs, quintap.mosaic):
        with pytest.raises(ValueError, match="hdu_in=0: the HDU holds no image data"):
            call([str(path)])
    assert quintap.find_optimal_wcs([str(path)], hdu_in="SCI")[1] == quintap.find_optimal_wcs([tiles()[0]])[1]


def test_find_optimal_wcs_covers_every_input_north_up():
    inputs = tiles()[:3]
    fine = SKY_HEADER.copy()
    (fine["CD1_1"], fine["CD1_2"]), (fine["CD2_1"], fine["CD2_2"]) = rotated_cd(0.8, 40.0)
    inputs.append((np.ones((50, 60)), fine))
    w, shape = quintap.find_optimal_wcs(inputs)
    assert list(w.wcs.ctype) == ["RA---TAN", "DEC--TAN"]
    assert np.allclose(w.wcs.cdelt, [-0.8 / 3600, 0.8 / 3600], rtol=1e-12) and np.array_equal(w.wcs.get_pc(), np.eye(2))
    assert w.array_shape == shape
    for img, h in inputs:
        ny, nx = img.shape
        cols, rows = np.meshgrid([-0.5, nx / 2, nx - 0.5], [-0.5, ny / 2, ny - 0.5])
        x, y = w.all_world2pix(*WCS(h).all_pix2world(cols, rows, 0), 0)
        assert (x >= -0.5 - 1e-9).all() and (x <= shape[1] - 0.5 + 1e-9).all()
        assert (y >= -0.5 - 1e-9).all() and (y <= shape[0] - 0.5 + 1e-9).all()
    values, count = quintap.mosaic(inputs)
    assert values.shape == shape and count.max() >= 2


@pytest.mark.parametrize("headers", [sip_on_chip, lambda: case("icrs-onto-galactic")], ids=["sip", "galactic"])
def test_positions_are_pointwise(headers):
    # What the promise rests on: any subset of the pixels, in any order, gets the positions of the whole grid.
    h_in, h_out = headers()
    proj = _reproject.Projection(WCS(h_in), WCS(h_out))
    rows, cols = np.mgrid[0 : OUT_SHAPE[0], 0 : OUT_SHAPE[1]].astype(float)
    x, y = proj.positions(cols.ravel(), rows.ravel())
    rng = np.random.default_rng(2)
    for size in (1, 2, 37, 500):
        pick = rng.choice(cols.size, size, replace=False)
        xs, ys = proj.positions(cols.ravel()[pick], rows.ravel()[pick])
        assert_same_bits(xs, x[pick], f"x of {size} points")
        assert_same_bits(ys, y[pick], f"y of {size} points")


@pytest.mark.parametrize("headers", [sip_on_chip, lambda: case("tan-cd"), lambda: case("icrs-onto-galactic")],
                         ids=["sip", "tan-cd", "galactic"])
def test_a_projection_sent_to_another_process_keeps_its_bits(headers):
    # astropy pickles a WCS with rounded values (and a CD matrix as PC); a Projection travels exactly.
    import pickle

    h_in, h_out = headers()
    h_in = h_in.copy()
    h_in["CRPIX1"] += 1.0 / 3.0  # a value that a header card rounds
    proj = _reproject.Projection(WCS(h_in), WCS(h_out))
    moved = pickle.loads(pickle.dumps(proj))
    for a, b in zip(proj.band(0, OUT_SHAPE[0], 0, OUT_SHAPE[1]), moved.band(0, OUT_SHAPE[0], 0, OUT_SHAPE[1])):
        assert_same_bits(b, a, "positions after pickling")


def test_dask_processes_give_the_same_bits():
    dask = pytest.importorskip("dask")
    qdask = pytest.importorskip("quintap.dask")
    h_in, h_out = sip_on_chip()
    w_in = WCS(h_in)
    w_in.wcs.crpix = [75.5 + 1.0 / 3.0, 60.5 + 1.0 / 7.0]  # not a value a header card holds exactly
    image = smooth_sky(IN_SHAPE)
    want = quintap.reproject((image, w_in), h_out, return_footprint=False)
    lazy = qdask.reproject((image, w_in), h_out, chunks=(40, -1), return_footprint=False)
    assert_same_bits(dask.compute(lazy, scheduler="processes", num_workers=2)[0], want)


def test_mosaic_whole_window_counts_only_windows_inside_and_removes_the_seams():
    inputs = tiles()
    values, count = quintap.mosaic(inputs, MOSAIC_TARGET, whole_window=True)
    rows, cols = np.mgrid[0 : MOSAIC_TARGET["NAXIS2"], 0 : MOSAIC_TARGET["NAXIS1"]].astype(float)
    num, den = 0.0, 0.0
    for img, h in inputs:
        a, _ = quintap.reproject((img, h), MOSAIC_TARGET)
        x, y = astropy_maps(WCS(h), WCS(MOSAIC_TARGET), a.shape)
        # Every tap of the window inside: base row and column (halves away from zero) in 2 .. n - 3.
        by, bx = np.floor(y + 0.5), np.floor(x + 0.5)
        ok = (by >= 2) & (by <= img.shape[0] - 3) & (bx >= 2) & (bx <= img.shape[1] - 3)
        num = num + np.where(ok, a, 0.0)
        den = den + ok
    np.testing.assert_array_equal(count, den)
    covered = den > 0
    np.testing.assert_allclose(values[covered], num[covered] / den[covered], rtol=1e-12, atol=0)
    # Where tiles overlap, the plain mosaic shows the lost taps; this one agrees with one reprojection of the sky.
    sky = quintap.reproject((smooth_sky(SKY_SHAPE, seed=3), SKY_HEADER), MOSAIC_TARGET, return_footprint=False)
    plain, _ = quintap.mosaic(inputs, MOSAIC_TARGET)
    both = covered & np.isfinite(sky)
    assert np.nanmax(np.abs(plain - sky)[both]) > 0.05
    np.testing.assert_allclose(values[both], sky[both], rtol=0, atol=1e-12)

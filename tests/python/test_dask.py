"""quintap.dask against the single calls, bit for bit, and the command line's --scheduler.

The positions put half-pixel ties at the smallest and largest base of blocks
(where each block's band of input rows and columns starts and ends), values on
and just beside the image edges, far outside, infinite and NaN, and whole
blocks that reach no input pixel.
"""

from __future__ import annotations

import os

import numpy as np
import pytest

import quintap
from quintap.cli import main

from helpers import bits

da = pytest.importorskip("dask.array")
qd = pytest.importorskip("quintap.dask")

NY_IN, NX_IN = 23, 19
NY_OUT, NX_OUT = 37, 29


def edge_values(n):
    """Positions at the rounding and range boundaries of an axis of n input pixels."""
    return np.array(
        [-np.inf, -1e300, -3.5, -2.5, -2.4999999999999996, -1.5, -0.5, -0.49999999999999994, -5e-324, -0.0,
         0.0, 5e-324, 0.49999999999999994, 0.5, 1.5, 2.5, n - 2.5, n - 1.5, n - 0.5, np.nextafter(n, 0), n,
         n + 0.5, np.nextafter(n + 1.5, 0), n + 1.5, n + 2.5, 2.0**31, 1e300, np.inf, np.nan]
    )


def ramp(rng, count, n, block):
    """Positions rising across the input, a third snapped to half-pixel ties, with a tie just below
    the smallest and above the largest value of every ``block`` consecutive entries."""
    v = np.linspace(-1.0, n + 0.5, count) + rng.uniform(-1.5, 1.5, count)
    snap = rng.random(count) < 1 / 3
    v[snap] = np.round(v[snap]) + 0.5
    for s in range(0, count, block):
        part = v[s : s + block]
        part[len(part) // 3] = np.floor(part.min()) - 0.5
        part[2 * len(part) // 3] = np.ceil(part.max()) + 0.5
    return v


def make_case():
    rng = np.random.default_rng(7)
    image = rng.standard_normal((NY_IN, NX_IN))
    image[3, 4] = -0.0
    # x: a ramp over columns 0..20, then every edge position; column block 3
    # (columns 24..28) reaches no input pixel.
    x = np.concatenate([ramp(rng, 16, NX_IN, 8), edge_values(NX_IN)[[0, 3, 4, 7, 13, 15, 18, 20]],
                        [-1e300, np.nan, -3.5, NX_IN + 2.5, np.inf]])
    # y: row block 0 reaches no input pixel; the others ramp down the image
    # per column, with the edge positions in rows 20 and 33.
    y = np.empty((NY_OUT, NX_OUT))
    y[:8] = rng.choice([-np.inf, -1e300, -3.5, -2.5, NY_IN + 1.5, NY_IN + 2.5, 1e300, np.nan], (8, NX_OUT))
    for c in range(NX_OUT):
        y[8:, c] = ramp(rng, NY_OUT - 8, NY_IN, 8) + 0.1 * c
    y[20] = edge_values(NY_IN)
    y[33] = edge_values(NY_IN)[::-1]
    ties = np.unravel_index(rng.choice(y.size, 60, replace=False), y.shape)
    y[ties] = np.floor(y[ties]) + 0.5
    return image, x, y


IMAGE, X, Y = make_case()
X_EDGES = edge_values(NX_IN)  # one per output column
# Non-finite pixels along the border: a tap of weight 0 still turns the sum
# into NaN there, so a band that leaves out any tap the full call reads shows.
IMAGE_NONFINITE = IMAGE.copy()
IMAGE_NONFINITE[[0, 0, 1, -1, -1, -2, 5, 17], [3, 12, 0, 7, -1, 18, 0, -1]] = [np.inf, np.nan, -np.inf, np.nan, np.inf, -np.inf, np.nan, np.inf]


def single(plain, image, x, y, fill=0.0, **kw):
    if plain:
        return quintap.cubic_conv(image, x, y, fill=fill)
    return quintap.cubic_conv_threaded(image, x, y, **kw)


def chunked(plain, image, x, y, fill=0.0, **kw):
    if plain:
        return qd.cubic_conv(image, x, y, fill=fill, **kw)
    return qd.cubic_conv_threaded(image, x, y, **kw)


KINDS = pytest.mark.parametrize("plain", [True, False], ids=["libquintap", "libquintapthread"])


# ---------------------------------------------------------------------------
# Resampling
# ---------------------------------------------------------------------------


@KINDS
@pytest.mark.parametrize(
    "chunks, expected",
    [
        ((8, 8), ((8, 8, 8, 8, 5), (8, 8, 8, 5))),
        ((5, 3), ((5,) * 7 + (2,), (3,) * 9 + (2,))),
        ((1, -1), ((1,) * NY_OUT, (NX_OUT,))),
        ((-1, -1), ((NY_OUT,), (NX_OUT,))),
    ],
    ids=["8x8", "5x3", "rows", "one-block"],
)
@pytest.mark.parametrize("x", [X, X_EDGES], ids=["x-ramp", "x-edges"])
@pytest.mark.parametrize("image", [IMAGE, IMAGE_NONFINITE], ids=["finite", "nonfinite-border"])
def test_blocks_match_single_call(plain, chunks, expected, x, image):
    want = single(plain, image, x, Y, fill=-7.0)
    got = chunked(plain, image, x, Y, fill=-7.0, chunks=chunks)
    assert got.chunks == expected
    assert np.array_equal(bits(got.compute()), bits(want))


@KINDS
@pytest.mark.parametrize(
    "wrap",
    [
        lambda im, x, y: (da.from_array(im, chunks=(4, 7)), da.from_array(x, chunks=8), da.from_array(y, chunks=(8, 8))),
        lambda im, x, y: (da.from_array(im, chunks=(23, 2)), x, da.from_array(y, chunks=(6, 29))),
        lambda im, x, y: (im, da.from_array(np.broadcast_to(x, y.shape), chunks=(10, 5)), y),
        lambda im, x, y: (im, np.ascontiguousarray(np.broadcast_to(x, y.shape)), da.from_array(y, chunks=(8, 8))),
    ],
    ids=["all-dask", "dask-image-y", "dask-2d-x", "numpy-2d-x"],
)
def test_dask_inputs_and_default_chunks(plain, wrap):
    want = single(plain, IMAGE, X, Y, fill=2.5)
    got = chunked(plain, *wrap(IMAGE, X, Y), fill=2.5)
    assert np.array_equal(bits(got.compute()), bits(want))


@KINDS
def test_column_of_row_positions_and_int_image(plain):
    image = np.arange(NY_IN * NX_IN, dtype=np.int32).reshape(NY_IN, NX_IN)
    y = Y[:, 11:12]
    want = single(plain, image, X, y)
    got = chunked(plain, image, X, y, chunks=(7, 9))
    assert np.array_equal(bits(got.compute()), bits(want))


@KINDS
@pytest.mark.parametrize("axis", ["rows", "columns"])
def test_far_from_the_origin(plain, axis):
    """Bands starting two million pixels in: the shifted positions keep every fraction bit."""
    rng = np.random.default_rng(3)
    n = 2**21
    long = rng.standard_normal((n, 2))
    pos = rng.uniform(n - 3000.0, n + 2.0, (40, 3))
    pos[::4, 0] = np.round(pos[::4, 0]) + 0.5
    pos[1, 1], pos[2, 1], pos[3, 1] = n - 0.5, np.nextafter(n, 0), n + 1.5
    pos = np.sort(pos, axis=0)
    if axis == "rows":
        image, x, y = long, np.array([0.0, 0.5, 1.25]), pos
        chunks = (3, -1)
    else:
        image, x, y = long.T.copy(), pos[:, 0], np.array([[0.0], [0.5], [1.25]])
        chunks = (-1, 3)
    want = single(plain, image, x, y)
    got = chunked(plain, image, x, y, chunks=chunks).compute()
    assert np.array_equal(bits(got), bits(want))


@KINDS
def test_each_task_reads_only_its_band(plain):
    """A dask image whose every pixel is its own chunk, and whose chunks outside the band fail when read."""
    image = np.random.default_rng(5).standard_normal((100, 12))
    rows, cols = (28, 48), (1, 8)  # bases 30..45 and 3..5, widened by the 2-tap reach

    def guarded(block, block_info=None):
        r, c = (lo for lo, _ in block_info[0]["array-location"])
        assert rows[0] <= r < rows[1] and cols[0] <= c < cols[1], f"pixel ({r}, {c}) read outside the band"
        return image[r : r + 1, c : c + 1]

    lazy = da.zeros(image.shape, chunks=1).map_blocks(guarded, dtype=np.float64)
    x = np.linspace(2.5, 5.2, 10)
    y = np.linspace(30.3, 44.7, 16)[:, None] + np.zeros(10)
    want = single(plain, image, x, y)
    got = chunked(plain, lazy, x, y, chunks=(4, 5)).compute(scheduler="sync")
    assert np.array_equal(bits(got), bits(want))


def test_kernel_threads_inside_tasks():
    want = quintap.cubic_conv_threaded(IMAGE, X, Y, workers=1)
    got = qd.cubic_conv_threaded(IMAGE, X, Y, workers=3, chunks=(19, -1))
    assert np.array_equal(bits(got.compute()), bits(want))


@pytest.mark.parametrize("as_dask", [False, True], ids=["numpy", "dask"])
def test_unwritten_pixels_take_the_fill_array(as_dask):
    fill = np.random.default_rng(2).standard_normal((NY_OUT, NX_OUT))
    want = quintap.cubic_conv(IMAGE, X, Y, out=fill.copy())
    given = da.from_array(fill, chunks=(10, 10)) if as_dask else fill
    got = qd.cubic_conv(IMAGE, X, Y, fill=given, chunks=(8, 8)).compute()
    assert np.array_equal(bits(got), bits(want))
    assert np.array_equal(bits(given), bits(fill))  # the fill itself is never written
    row_fill = fill[:1]  # broadcasts down the rows
    want = quintap.cubic_conv(IMAGE, X, Y, out=np.repeat(row_fill, NY_OUT, axis=0))
    assert np.array_equal(bits(qd.cubic_conv(IMAGE, X, Y, fill=row_fill, chunks=(8, 8)).compute()), bits(want))


@pytest.mark.parametrize("as_dask", [False, True], ids=["numpy", "dask"])
def test_two_dimensional_x_must_not_vary_down_the_rows(as_dask):
    x2 = np.ascontiguousarray(np.broadcast_to(X, Y.shape))
    x2[21, 4] += 0.25
    given = da.from_array(x2, chunks=(8, 8)) if as_dask else x2
    with pytest.raises(ValueError, match=r"x\[21, 4\] = .* differs from x\[0, 4\]"):
        qd.cubic_conv(IMAGE, given, Y, chunks=(8, 8)).compute()
    qd.cubic_conv_threaded(IMAGE, given, Y, chunks=(8, 8), check=False).compute()


def _dask_masked(a):
    """A dask masked array with one masked entry."""
    a = np.asarray(a, dtype=np.float64)
    return da.ma.masked_array(da.from_array(a), mask=da.from_array(np.arange(a.size).reshape(a.shape) == 1))


def _grid():
    yy, xx = np.mgrid[0 : IMAGE.shape[0], 0 : IMAGE.shape[1]] + 0.25
    return xx, yy


@pytest.mark.parametrize(
    "call, exc, words",
    [
        (lambda: qd.cubic_conv(IMAGE.astype(complex), X, Y), TypeError, "image must hold real numbers"),
        (lambda: qd.cubic_conv(da.zeros((2, 3, 4)), X, Y), ValueError, "image must be a 2-D array"),
        (lambda: qd.cubic_conv(IMAGE, X[:5], da.from_array(Y)), ValueError, "do not broadcast together"),
        (lambda: qd.cubic_conv(IMAGE, X, Y, fill="zero"), TypeError, "fill must be a real number"),
        (lambda: qd.cubic_conv(IMAGE, X, Y, fill=np.zeros((3, 3))), ValueError, "does not broadcast to the output"),
        (lambda: qd.cubic_conv_threaded(IMAGE, X, Y, workers=0), ValueError, "workers must not be 0"),
        (lambda: qd.lanczos_zoom(np.zeros((2, 16, 15)), 2.0), ValueError, "must be square"),
        (lambda: qd.lanczos_zoom(np.zeros((16, 16)), 2.0), ValueError, "3-D array"),
        (lambda: qd.lanczos_zoom(da.zeros((2, 16, 16)), 0.0), ValueError, "mag must be finite and non-zero"),
        (lambda: qd.lanczos_zoom(da.zeros((2, 16, 16)), 2.0, size=0), ValueError, "size must be at least 1"),
        (lambda: qd.lanczos_zoom(da.zeros((2, 16, 16)), 2.0, workers=0), ValueError, "workers must not be 0"),
        (lambda: qd.cubic_conv(IMAGE, _dask_masked(X), Y), TypeError, "x is a dask masked array"),
        (lambda: qd.cubic_conv_threaded(IMAGE, X, _dask_masked(Y)), TypeError, "y is a dask masked array"),
        (lambda: qd.warp(IMAGE, *_grid(), fill=_dask_masked(np.zeros(IMAGE.shape))), TypeError,
         "fill is a dask masked array"),
        (lambda: qd.warp(IMAGE, _grid()[0], _dask_masked(_grid()[1])), TypeError, "y is a dask masked array"),
        (lambda: qd.warp(IMAGE, *_grid(), chunks=(0, -1)), ValueError, r"chunks=\(0, -1\) asks for blocks of size 0"),
        (lambda: qd.cubic_conv(IMAGE, X, Y, chunks=(4, 0)), ValueError, r"chunks=\(4, 0\) asks for blocks of size 0"),
        (lambda: qd.warp(IMAGE, *_grid(), chunks=((5, 5), (3, 3))), ValueError, "chunks=.* does not give blocks"),
    ],
    ids=["complex", "3-D", "shapes", "fill-type", "fill-shape", "workers", "non-square", "2-D-stack", "mag", "size",
         "zoom-workers", "dask-masked-x", "dask-masked-y", "dask-masked-fill", "dask-masked-warp-y", "warp-chunks-0",
         "chunks-0", "chunks-sum"],
)
def test_bad_arguments_fail_before_any_compute(call, exc, words):
    with pytest.raises(exc, match=words):
        call()


# ---------------------------------------------------------------------------
# Lanczos stacks
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "wrap, chunks0",
    [
        (lambda s: s, (1,) * 5),
        (lambda s: da.from_array(s, chunks=(2, 16, 20)), (2, 2, 1)),
    ],
    ids=["numpy", "dask-split-images"],
)
def test_stack_zoom_matches_single_calls(wrap, chunks0):
    stack = np.random.default_rng(4).standard_normal((5, 31, 31))
    got = qd.lanczos_zoom(wrap(stack), -1.7, size=40, fill=np.nan)
    assert got.chunks == (chunks0, (40,), (40,))
    got = got.compute()
    for i in range(5):
        assert np.array_equal(bits(got[i]), bits(quintap.lanczos_zoom(stack[i], -1.7, size=40, fill=np.nan)))


def test_stack_zoom_threads_per_task(monkeypatch):
    """One kernel thread per task unless asked; any count gives the same bits."""
    seen = []
    real = quintap._api.lanczos_zoom

    def spy(*args, **kwargs):
        seen.append(kwargs.get("workers"))
        return real(*args, **kwargs)

    monkeypatch.setattr(quintap._api, "lanczos_zoom", spy)
    stack = np.random.default_rng(8).standard_normal((3, 120, 120))
    one = qd.lanczos_zoom(stack, 2.5, size=200).compute(scheduler="sync")
    assert set(seen) == {1}
    seen.clear()
    four = qd.lanczos_zoom(stack, 2.5, size=200, workers=4).compute(scheduler="sync")
    assert set(seen) == {4}
    assert np.array_equal(bits(one), bits(four))
    for i in range(3):
        assert np.array_equal(bits(four[i]), bits(real(stack[i], 2.5, size=200)))


# ---------------------------------------------------------------------------
# A real cluster, and the command line
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1", dashboard_address=None
    ) as c, distributed.Client(c, set_as_default=False) as client:
        yield c, client


def test_on_a_local_cluster(cluster):
    _, client = cluster
    stack = np.random.default_rng(6).standard_normal((3, 29, 29))
    lazy = [
        qd.cubic_conv(da.from_array(IMAGE, chunks=(6, 19)), X, da.from_array(Y, chunks=(8, 8)), fill=-7.0),
        qd.cubic_conv_threaded(IMAGE, X, Y, chunks=(8, 8)),
        qd.lanczos_zoom(stack, 1.3),
    ]
    plain, threaded, zoomed = client.compute(lazy, sync=True)
    assert np.array_equal(bits(plain), bits(quintap.cubic_conv(IMAGE, X, Y, fill=-7.0)))
    assert np.array_equal(bits(threaded), bits(quintap.cubic_conv_threaded(IMAGE, X, Y)))
    for i in range(3):
        assert np.array_equal(bits(zoomed[i]), bits(quintap.lanczos_zoom(stack[i], 1.3)))


@pytest.fixture(scope="module")
def cluster4():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=4, processes=True, threads_per_worker=1, host="127.0.0.1", dashboard_address=":0"
    ) as c, distributed.Client(c, set_as_default=False) as client:
        yield client


@pytest.mark.parametrize("which", ["dask-y", "dask-x", "persisted-y"])
def test_repeated_calls_on_a_cluster_of_worker_processes(cluster4, which):
    """Coordinate chunks that differ from the output blocks, computed again and again on one cluster.

    The band scan and the resampling graph read the same coordinate chunks;
    each call must give the single call's bits, never a missing key.
    """
    rng = np.random.default_rng(9)
    image = rng.standard_normal((200, 200))
    x, y = quintap.scale_shift_map((200, 200), scale=0.9, shift=3.0)
    want = quintap.cubic_conv(image, x, y)
    with cluster4.as_current():  # the scan, too, runs on the cluster
        for _ in range(12):
            dy = da.from_array(y, chunks=(50, 1)) if which != "dask-x" else y
            if which == "persisted-y":
                dy = dy.persist()
            dx = da.from_array(x, chunks=(50,)) if which == "dask-x" else x
            got = qd.cubic_conv(da.from_array(image, chunks=(50, 200)), dx, dy, chunks=(64, 64)).compute()
            assert np.array_equal(bits(got), bits(want))


@pytest.fixture
def inputs(tmp_path, monkeypatch):
    rng = np.random.default_rng(8)
    images = {f"im{i}.npy": rng.standard_normal((24, 24)) for i in range(3)}
    for name, im in images.items():
        np.save(tmp_path / name, im)
    monkeypatch.chdir(tmp_path)
    return images


@pytest.mark.parametrize("scheduler", ["threads", "processes", "cluster"])
def test_command_line_on_a_scheduler(inputs, scheduler, request):
    if scheduler == "cluster":
        scheduler = request.getfixturevalue("cluster")[0].scheduler_address
    names = sorted(inputs)
    assert main(["zoom", *names, "--mag", "1.5", "--scheduler", scheduler, "-o", "zoomed"]) == 0
    assert main(["resample", *names, "--scale", "0.8", "--shift", "0.5", "--scheduler", scheduler, "-o", "res/"]) == 0
    x, y = quintap.scale_shift_map((24, 24), scale=0.8, shift=0.5)
    for name, im in inputs.items():
        assert np.array_equal(bits(np.load(os.path.join("zoomed", name))), bits(quintap.lanczos_zoom(im, 1.5)))
        assert np.array_equal(bits(np.load(os.path.join("res", name))), bits(quintap.cubic_conv_threaded(im, x, y)))


def test_command_line_failure_on_a_scheduler_leaves_nothing(inputs, capsys):
    np.save("flat.npy", np.zeros((4, 6)))
    before = sorted(os.listdir("."))
    assert main(["zoom", *sorted(inputs), "flat.npy", "--mag", "2", "--scheduler", "threads", "-o", "out"]) == 1
    assert "quintap: error: flat.npy: image must be square" in capsys.readouterr().err  # the path as given
    assert sorted(os.listdir(".")) == before
    assert main(["zoom", "im0.npy", "--mag", "2", "--scheduler", "everywhere", "-o", "z.npy"]) == 1
    assert "--scheduler takes threads, processes or a scheduler address" in capsys.readouterr().err
    assert sorted(os.listdir(".")) == before


def test_masked_image_as_in_the_single_call():
    mask = np.zeros(IMAGE.shape, dtype=bool)
    mask[7, 9] = True
    masked = np.ma.masked_array(IMAGE, mask)
    got = qd.cubic_conv(masked, X, Y, chunks=(8, 8)).compute()
    assert np.array_equal(bits(got), bits(quintap.cubic_conv(masked, X, Y)))
    assert np.isnan(got).any()
    with pytest.raises(TypeError, match="y is a masked array"):
        qd.cubic_conv(IMAGE, X, np.ma.masked_array(Y))
    # A dask masked image too: each task reads its masked pixels as NaN.
    lazy = da.ma.masked_array(da.from_array(IMAGE, chunks=(8, 8)), mask=da.from_array(mask, chunks=(8, 8)))
    assert np.array_equal(bits(qd.cubic_conv(lazy, X, Y, chunks=(8, 8)).compute()), bits(got))
    xx, yy = _grid()
    assert np.array_equal(bits(qd.warp(lazy, xx, yy, chunks=(8, 8)).compute()), bits(quintap.warp(masked, xx, yy)))


def test_lazy_outputs_larger_than_memory_are_not_refused(monkeypatch):
    """Only the blocks are ever allocated: the single call's memory check is not applied to the whole output."""
    monkeypatch.setattr(quintap._api, "_available_memory", lambda: 2**20)  # 1 MiB
    shape = (1000, 800)  # 6.1 MiB of float64, in blocks of 100 x 100
    x, y = np.linspace(-3, 20, shape[1]), np.linspace(-3, 40, shape[0])[:, None]
    assert qd.cubic_conv(IMAGE, x, y, chunks=(100, 100)).shape == shape
    assert qd.cubic_conv_threaded(IMAGE, x, y, chunks=(100, 100)).shape == shape
    assert qd.warp(IMAGE, x[None, :], y, chunks=(100, 100)).blocks[3, 2].compute().shape == (100, 100)
    with pytest.raises(MemoryError):
        quintap.cubic_conv(IMAGE, x, y)

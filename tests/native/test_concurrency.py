"""Many Python threads calling the kernels at once get exactly the serial results.

The ctypes calls release the GIL, so these calls really run in parallel; the
kernels keep no state, so each call's output must not depend on the others.
"""

from __future__ import annotations

import threading

import numpy as np

import quintap

THREADS = 32
ROUNDS = 3


def _jobs():
    """One call per thread, a third of them for each kernel, all on distinct inputs and outputs."""
    rng = np.random.default_rng(2024)
    jobs = []
    for i in range(THREADS):
        n = 40 + 3 * i
        image = rng.standard_normal((n, n + 5))
        kind = i % 3
        if kind == 0:
            x, y = quintap.scale_shift_map((n - 3, n + 7), scale=0.93, shift=(-1.2, 0.4))
            jobs.append((quintap.cubic_conv, (image, x, y), {"fill": np.nan}))
        elif kind == 1:
            x, y = quintap.rectify_map(rng.uniform(-3, 3, n + 5), n + 2)
            jobs.append((quintap.cubic_conv_threaded, (image, x, y), {"workers": 1 + i % 4}))
        else:
            jobs.append((quintap.lanczos_zoom, (image[:, :n], 1.0 + 0.17 * i), {"size": n + 4}))
    return jobs


def test_threads_match_serial_bit_for_bit():
    jobs = _jobs()
    serial = [fn(*args, **kw) for fn, args, kw in jobs]
    results = [[None] * ROUNDS for _ in jobs]
    errors = []
    barrier = threading.Barrier(THREADS)

    def worker(k):
        fn, args, kw = jobs[k]
        try:
            for r in range(ROUNDS):
                barrier.wait(timeout=60)
                results[k][r] = fn(*args, **kw)
        except BaseException as exc:  # reported below, in the main thread
            errors.append(exc)
            barrier.abort()

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors, errors
    for k, want in enumerate(serial):
        for got in results[k]:
            assert got.tobytes() == want.tobytes(), f"thread {k} ({jobs[k][0].__name__}) differs from the serial call"

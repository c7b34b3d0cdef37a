"""A batch stopped by SIGINT, SIGTERM or SIGHUP leaves nothing in OUT and no process of the run alive."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
import uuid

import numpy as np
import pytest

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the process table from /proc")

N_FILES = 40
SIDE = 600  # each zoom takes some tens of milliseconds: a batch of 40 runs long enough to be interrupted


@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    folder = tmp_path_factory.mktemp("batch")
    rng = np.random.default_rng(3)
    image = rng.standard_normal((SIDE, SIDE))
    for i in range(N_FILES):
        np.save(folder / f"f{i:02d}.npy", image)
    return folder


@pytest.fixture(scope="module")
def cluster_address():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1", dashboard_address=":0"
    ) as c:
        yield c.scheduler_address


def processes_with(marker):
    """PIDs whose environment holds ``marker`` (the run's processes: the command and its pool)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as fh:
                if marker.encode() in fh.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found


def written(out):
    """Files in OUT (the temporary ones are hidden) that hold data."""
    try:
        return [e for e in os.scandir(out) if e.stat().st_size > 0]
    except FileNotFoundError:
        return []


def start(batch, out, marker, extra):
    env = dict(os.environ, QUINTAP_TEST_MARKER=marker, DASK_NUM_WORKERS="2")
    inputs = sorted(str(p) for p in batch.glob("*.npy"))
    return subprocess.Popen(
        [sys.executable, "-m", "quintap", "zoom", *inputs, "--mag", "1.5", *extra, "-o", str(out)],
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def wait_part_way(proc, out):
    deadline = time.monotonic() + 120
    while len(written(out)) < 2:  # part-way: some outputs written, most not
        assert proc.poll() is None, "the batch ended before it could be interrupted"
        assert time.monotonic() < deadline, "no output appeared"
        time.sleep(0.005)


def none_left(marker):
    # Generous: on a loaded machine a pool's processes (and multiprocessing's
    # resource tracker, which ends when the last of them has) can take a
    # while to end once the command has.
    deadline = time.monotonic() + 30
    while processes_with(marker) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = processes_with(marker)
    for pid in left:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as fh:
                print("left running:", pid, fh.read().replace(b"\0", b" ").decode(errors="replace"))
        except OSError:
            pass
    return left == []


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
@pytest.mark.parametrize("scheduler", [None, "threads", "processes", "cluster"])
def test_signal_mid_batch_leaves_nothing(batch, tmp_path, request, scheduler, sig):
    out = tmp_path / "out"
    out.mkdir()
    marker = f"QUINTAP_RUN_{uuid.uuid4().hex}"
    extra = []
    if scheduler == "cluster":
        extra = ["--scheduler", request.getfixturevalue("cluster_address")]
    elif scheduler is not None:
        extra = ["--scheduler", scheduler]
    proc = start(batch, out, marker, extra)
    try:
        wait_part_way(proc, out)
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 128 + sig, err
    lines = err.strip().splitlines()
    assert lines == [f"quintap: interrupted by {sig.name}; removed every unfinished output"], err
    # Nothing in OUT, now or a moment later (no task left that could still write).
    assert os.listdir(out) == []
    time.sleep(0.3)
    assert os.listdir(out) == []
    assert none_left(marker)


def test_pool_workers_end_with_a_killed_parent(batch, tmp_path):
    """SIGKILL cannot be handled (its temporary files stay), but the pool must not outlive the command."""
    out = tmp_path / "out"
    out.mkdir()
    marker = f"QUINTAP_RUN_{uuid.uuid4().hex}"
    proc = start(batch, out, marker, ["--scheduler", "processes"])
    try:
        wait_part_way(proc, out)
        assert len(processes_with(marker)) > 1  # the command and its pool
        proc.kill()
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert none_left(marker)


def pool_workers(marker, parent):
    """PIDs of the run's pool processes (not the command, nor multiprocessing's resource tracker)."""
    found = []
    for pid in processes_with(marker):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as fh:
                cmdline = fh.read()
        except OSError:
            continue
        if pid != parent and b"spawn_main" in cmdline and b"resource_tracker" not in cmdline:
            found.append(pid)
    return found


def test_killed_pool_worker_ends_the_run(batch, tmp_path):
    """A pool process killed mid-batch (as the OOM killer does): one line, exit 1, nothing in OUT, nothing left running."""
    out = tmp_path / "out"
    out.mkdir()
    marker = f"QUINTAP_RUN_{uuid.uuid4().hex}"
    proc = start(batch, out, marker, ["--scheduler", "processes"])
    try:
        wait_part_way(proc, out)
        victims = pool_workers(marker, proc.pid)
        assert victims, "no pool process found"
        os.kill(victims[0], signal.SIGKILL)
        _, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1, err
    lines = err.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("quintap: error: a process of the --scheduler processes pool "
                                                   "ended abruptly"), err
    assert os.listdir(out) == []  # hidden temporary files included
    assert none_left(marker)


def test_stop_requested_ends_running_and_queued_jobs():
    """The waiting thread only polls: once asked to stop, running jobs end at their check and queued ones at once."""
    dask = pytest.importorskip("dask")
    import threading

    from quintap._jobs import JobsStopped, run_jobs

    lock = threading.Lock()
    running = []
    waited = []  # jobs that started before the stop

    def job(i, stop):
        if stop.is_set():
            return "not run"
        with lock:
            running.append(i)
            waited.append(i)
        try:
            deadline = time.monotonic() + 60
            while not stop.is_set():  # ends only when stopped
                assert time.monotonic() < deadline
                time.sleep(0.001)
            return "stopped"
        finally:
            with lock:
                running.remove(i)

    with dask.config.set(num_workers=2), pytest.raises(JobsStopped):
        run_jobs("threads", job, [(i,) for i in range(20)], None, lambda: len(waited) >= 2)
    assert running == []
    assert len(waited) == 2

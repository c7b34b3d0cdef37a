"""The command line's inputs run as Dask tasks, with a stop flag every task reads.

``quintap zoom|resample|warp --scheduler S`` hands each input's job to
:func:`run_jobs`: on Dask's local threads or processes, or on a
``dask.distributed`` cluster.  The calling thread only waits, and can stop the
run at any time: tasks not yet started end at once, running ones at their next
check, and every task has ended before it returns or raises, so the caller can
remove its temporary files knowing nothing will write to them.
"""

from __future__ import annotations

import uuid
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

try:
    import dask
except ImportError as exc:  # pragma: no cover - exercised only without the extra
    from ._docs import install_hint

    raise ImportError(f"quintap._jobs needs Dask: {install_hint('dask')}") from exc

__all__ = ["run_jobs", "JobsStopped", "WorkerDied"]


class _ClusterFlag:
    """A stop flag the tasks of one run read on the cluster (a ``distributed.Event``)."""

    def __init__(self, name: str) -> None:
        self.name = name

    def is_set(self) -> bool:
        from distributed import Event, get_client

        return bool(Event(self.name, client=get_client()).is_set())


def _guarded(fn: Callable[..., Any], stop: Any, *args: Any) -> Any:
    """Run one input's job; its failure is returned, so that every job ends before the caller cleans up.

    ``stop`` (an object with ``is_set()``, or None) is handed to the job as
    ``stop``: once it is set, the job ends at its next check without writing.
    """
    try:
        return fn(*args, stop=stop)
    except Exception as exc:  # handed back to the caller, which reports it as the sequential run would
        return exc


class _PoolFlag:
    """The run's stop flag as a pool worker reads it: the ``multiprocessing.Event`` its initializer received."""

    def is_set(self) -> bool:
        return _pool_stop is not None and bool(_pool_stop.is_set())


_pool_stop: Any = None  # in a pool worker: the run's stop flag


def _pool_worker_start(stop: Any = None, parent: Optional[int] = None) -> None:
    """Start of a pool worker: end with the parent, and leave signals sent to the whole group to it.

    The parent receives the terminal's SIGINT and SIGHUP too; it stops the
    batch itself, through ``stop``, and then ends the pool.  A thread of the
    worker's own ends it as soon as the parent ``parent`` has ended (this
    process then has another parent).  Not PR_SET_PDEATHSIG: that follows
    the parent's thread that started the process, and the executor starts
    its processes from whichever thread submits, which can end before the
    pool does: a process killed then, holding the lock of the pool's queue,
    leaves the others waiting for it for ever.
    """
    import os
    import signal
    import threading
    import time

    global _pool_stop
    _pool_stop = stop
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if hasattr(signal, "SIGHUP"):
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
    if parent is None:
        return

    def watch() -> None:
        while os.getppid() == parent:
            time.sleep(0.1)
        os._exit(1)  # nobody is left to send a task or to use a result

    if os.getppid() != parent:  # the parent ended while this process was starting
        os._exit(1)
    try:
        threading.Thread(target=watch, name="quintap-parent-watch", daemon=True).start()
    except RuntimeError:  # pragma: no cover - no thread: the parent still ends the pool when it can
        pass


def run_jobs(
    scheduler: str,
    fn: Callable[..., Any],
    jobs: Sequence[Tuple[Any, ...]],
    bar: Any = None,
    stop_requested: Optional[Callable[[], bool]] = None,
) -> List[Any]:
    """Run ``fn(*job, stop=flag)`` for every job as Dask tasks; returns each job's result or failure, in order.

    ``scheduler`` is ``"threads"``, ``"processes"`` or the address of a
    ``dask.distributed`` scheduler.  ``bar`` (a tqdm bar, or None) advances by
    one as each job ends.  Every job has ended when this returns, and also
    when it raises.

    The calling thread only waits, polling ``stop_requested`` (if given):
    once it returns True the jobs are stopped -- tasks not yet started end
    at once, running ones at their next check, without writing -- and
    ``JobsStopped`` is raised.  A signal handler that only records the
    signal, with the caller raising it afterwards, is the safe way to stop a
    run: an exception raised into the scheduler's own waiting could leave
    one of its locks held, and the jobs then never end.  Any exception in
    the waiting thread stops the jobs the same way and is passed on once
    they have ended.  A RuntimeError says that the run could not start a
    thread it needs (nothing has been written then); WorkerDied that a
    process of the local pool ended abruptly.
    """
    if scheduler in ("threads", "processes"):
        return _run_local(scheduler, fn, jobs, bar, stop_requested)
    return _run_cluster(scheduler, fn, jobs, bar, stop_requested)


class JobsStopped(Exception):
    """The run's stop_requested said so; every job has ended."""


class WorkerDied(Exception):
    """A process of the local pool ended without finishing its task; every other job has ended."""


def _end_processes(pool: Any) -> None:
    """End a ProcessPoolExecutor at once: its processes killed, then waited for."""
    # The executor has no terminate(): its processes are only reachable
    # through this attribute (a dict by PID, or None once it has shut down).
    processes = list((getattr(pool, "_processes", None) or {}).values())
    for process in processes:
        process.terminate()
    pool.shutdown(wait=True, cancel_futures=True)
    for process in processes:
        process.join()


def _run_local(
    scheduler: str,
    fn: Callable[..., Any],
    jobs: Sequence[Tuple[Any, ...]],
    bar: Any,
    stop_requested: Optional[Callable[[], bool]],
) -> List[Any]:
    import os
    import threading
    from concurrent.futures import ThreadPoolExecutor

    from dask.callbacks import Callback

    def advance(key: Any, result: Any, dsk: Any, state: Any, worker_id: Any) -> None:
        if bar is not None:
            bar.update(1)

    # Dask's own setting (``num_workers``, DASK_NUM_WORKERS) caps the tasks run at once.
    workers = max(1, min(len(jobs), int(dask.config.get("num_workers", None) or os.cpu_count() or 1)))
    stop: Any
    pool: Any
    if scheduler == "threads":
        stop = threading.Event()
        flag: Any = stop
        pool = ThreadPoolExecutor(workers)
    else:
        import multiprocessing

        from concurrent.futures import ProcessPoolExecutor

        # An executor, not a multiprocessing.Pool: when one of its processes
        # dies (killed, or by the OOM killer) every task not yet finished
        # fails with BrokenProcessPool, where a Pool loses the dead process's
        # task and its wait never ends.
        context = multiprocessing.get_context("spawn")
        stop = context.Event()
        flag = _PoolFlag()
        pool = ProcessPoolExecutor(workers, mp_context=context, initializer=_pool_worker_start,
                                   initargs=(stop, os.getpid()))
    tasks = [dask.delayed(_guarded, pure=False)(fn, flag, *job) for job in jobs]
    options: Dict[str, Any] = {} if scheduler == "threads" else {"chunksize": 1}  # one task per pool message
    outcome: Dict[str, Any] = {}

    def compute() -> None:
        try:
            with Callback(posttask=advance):
                outcome["results"] = list(dask.compute(*tasks, scheduler=scheduler, pool=pool, **options))
        except BaseException as exc:  # passed on by the waiting thread
            outcome["error"] = exc

    runner = threading.Thread(target=compute, name="quintap-jobs", daemon=True)
    try:
        runner.start()
    except RuntimeError as exc:  # no thread can be started: nothing has run
        pool.shutdown(wait=True, cancel_futures=True)
        raise RuntimeError(f"cannot start a thread to run the jobs ({exc})") from None
    stopped = False
    try:
        while runner.is_alive():
            if not stopped and stop_requested is not None and stop_requested():
                stopped = True
                stop.set()  # queued tasks end as they start, running ones at their next check
            runner.join(0.05)
    except BaseException:
        stop.set()
        runner.join()
        raise
    finally:
        if scheduler == "threads" or "results" in outcome or stopped:
            pool.shutdown(wait=True, cancel_futures=True)
        else:  # the scheduler failed or the wait was cut short: a process that no longer exists writes nothing
            _end_processes(pool)
    if stopped:
        raise JobsStopped()
    if "error" in outcome:
        error = outcome["error"]
        if scheduler == "processes":
            from concurrent.futures.process import BrokenProcessPool

            if isinstance(error, BrokenProcessPool):
                raise WorkerDied(
                    "a process of the --scheduler processes pool ended abruptly (killed, or out of memory); "
                    "no output was written"
                ) from None
        raise error
    results: List[Any] = outcome["results"]
    return results


def _run_cluster(
    scheduler: str,
    fn: Callable[..., Any],
    jobs: Sequence[Tuple[Any, ...]],
    bar: Any,
    stop_requested: Optional[Callable[[], bool]] = None,
) -> List[Any]:
    import time

    from distributed import Client, Event

    try:
        client = Client(scheduler, timeout=10, set_as_default=False)
    except (OSError, TimeoutError, ValueError) as exc:
        raise OSError(f"cannot reach the Dask scheduler at {scheduler}: {exc}") from None
    with client:
        flag_name = f"quintap-stop-{uuid.uuid4().hex}"
        event = Event(flag_name, client=client)
        stop = _ClusterFlag(flag_name)
        tasks = [dask.delayed(_guarded, pure=False)(fn, stop, *job) for job in jobs]
        futures = client.compute(tasks)
        try:
            # Polled, not waited on: an exception raised into the client's own
            # waiting (a signal handler's) can leave it unable to stop the jobs.
            finished = 0
            while finished < len(futures):
                if stop_requested is not None and stop_requested():
                    raise JobsStopped()
                done = sum(1 for f in futures if f.done())
                if bar is not None and done > finished:
                    bar.update(done - finished)
                finished = done
                if finished < len(futures):
                    time.sleep(0.05)
            return list(client.gather(futures))
        except BaseException:
            # Every task still to run or running sees the flag and ends without
            # writing; wait for all of them before the caller removes its files.
            event.set()
            client.gather(futures, errors="skip")
            raise

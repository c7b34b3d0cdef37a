// The threads of a call, and the rows shared out among them in claimed
// blocks.
//
// The calling thread and the POSIX threads it starts (and joins within the
// call) claim small blocks of rows one at a time from a shared counter, so a
// thread that starts late, or whose rows cost less, takes fewer; a thread
// that cannot be started leaves its share to the others, and the calling
// thread, which claims like the rest, computes whatever they leave.  Each
// block is computed by the one thread that claimed it.  The counters are
// touched through the compiler's __atomic builtins alone (the libraries use
// no C++ library headers).
#ifndef QUINTAP_ROW_THREADS_HPP
#define QUINTAP_ROW_THREADS_HPP

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include "common/alloc_bytes.hpp"
#include "common/fp_env.hpp"

namespace quintap {

// The entry of a started thread: (*arg)(), a Work, in the default
// floating-point environment.
template <class Work>
static void *thread_main(void *arg)
{
    // A new thread inherits its creator's environment; set the default one
    // explicitly all the same, so the workers never depend on it.
    fp_default_env env;
    (*static_cast<const Work *>(arg))();
    return nullptr;
}

// Calls claimed(i) for every item i of 0 .. count-1 that this thread claims
// from the shared counter *next (0 before the first claim), until none is
// left.  Every item goes to exactly one claimant.
template <class Claimed>
static inline void claim_each(int64_t *next, int64_t count, const Claimed &claimed)
{
    for (;;) {
        const int64_t i = __atomic_fetch_add(next, 1, __ATOMIC_RELAXED);
        if (i >= count) {
            return;
        }
        claimed(i);
    }
}

// A test of the n items of an input, cut into slices that the threads claim
// as they claim rows.  The answer is known once the last slice has been
// tested; a thread that asks before that is told "not known" and never
// waits.
struct claimed_test {
    int64_t n;
    int64_t slices;  // 0: nothing is tested and the answer is never known
    int64_t next_slice;
    int64_t slices_done;
    int32_t failed;  // a slice tested so far failed
};

// Set before any thread starts; pthread_create orders the stores before the
// threads' first reads.
static inline claimed_test claimed_test_of(int64_t n, int64_t slices)
{
    return claimed_test{n, slices, 0, 0, 0};
}

// Claims and tests slices until none is left; passes(first, end) tells
// whether items first .. end-1 pass.
template <class Passes>
static inline void claimed_test_run(claimed_test *t, const Passes &passes)
{
    claim_each(&t->next_slice, t->slices, [&](int64_t index) {
        const int64_t first = t->n / t->slices * index + (t->n % t->slices) * index / t->slices;
        const int64_t end = t->n / t->slices * (index + 1) + (t->n % t->slices) * (index + 1) / t->slices;
        if (!passes(first, end)) {
            __atomic_store_n(&t->failed, 1, __ATOMIC_RELAXED);
        }
        // Release: whoever sees the count complete also sees every slice's
        // finding.
        __atomic_fetch_add(&t->slices_done, 1, __ATOMIC_RELEASE);
    });
}

// Whether every slice has been tested and passed.
static inline bool claimed_test_passed(const claimed_test *t)
{
    return t->slices != 0 && __atomic_load_n(&t->slices_done, __ATOMIC_ACQUIRE) == t->slices &&
           __atomic_load_n(&t->failed, __ATOMIC_RELAXED) == 0;
}

// Runs work(t) on the calling thread (t = 0) and on nthreads - 1 threads it
// starts (t = 1 .. nthreads - 1), all at once, and joins them.  A thread
// that cannot be started is skipped: work must leave nothing to any one
// thread, as claiming does.  Returns 0; 1, having run nothing, when the
// thread handles cannot be allocated; 2 if a thread could not be joined
// (it may then still run, so what it reads must never be freed).
template <class Work>
static inline int32_t run_on_threads(int64_t nthreads, const Work &work)
{
    if (nthreads <= 1) {
        work(0);
        return 0;
    }
    struct started_work {
        const Work *work;
        int64_t t;
        void operator()() const { (*work)(t); }
    };
    pthread_t *handles = (pthread_t *)alloc_bytes((size_t)nthreads * sizeof(pthread_t));
    started_work *args = (started_work *)alloc_bytes((size_t)nthreads * sizeof(started_work));
    bool *started = (bool *)alloc_bytes((size_t)nthreads * sizeof(bool));
    if (handles == nullptr || args == nullptr || started == nullptr) {
        free(handles);
        free(args);
        free(started);
        return 1;
    }
    // The calling thread starts the others itself: threads that start
    // threads while the first ones already work measured slower here.
    for (int64_t t = 1; t < nthreads; ++t) {
        args[t] = started_work{&work, t};
        started[t] = pthread_create(&handles[t], nullptr, thread_main<started_work>, &args[t]) == 0;
    }
    work(0);
    bool joined = true;
    for (int64_t t = 1; t < nthreads; ++t) {
        if (started[t] && pthread_join(handles[t], nullptr) != 0) {
            joined = false;
        }
    }
    free(handles);
    free(args);
    free(started);
    return joined ? 0 : 2;
}

// The rows 0 .. nrows-1 cut into blocks for nthreads claimants: about eight
// blocks per thread, enough for the threads that start first to take over
// the share of the last, few enough that each block's rows still reuse the
// input lines the previous row brought into the cache.
struct row_blocks {
    int64_t nrows;
    int64_t per_block;  // the last block may hold fewer
    int64_t count;
    int64_t next;  // the next block to claim; set before any thread starts
};

static inline row_blocks row_blocks_of(int64_t nrows, int64_t nthreads)
{
    const int64_t per_block = nthreads <= 1 ? nrows : (nrows + 8 * nthreads - 1) / (8 * nthreads);
    return row_blocks{nrows, per_block, per_block > 0 ? (nrows + per_block - 1) / per_block : 0, 0};
}

// Calls rows(first_row, last_row) (inclusive) for every block this thread
// claims, until none is left.
template <class Rows>
static inline void claim_row_blocks(row_blocks *b, const Rows &rows)
{
    claim_each(&b->next, b->count, [&](int64_t block) {
        const int64_t first_row = block * b->per_block;
        const int64_t last = first_row + b->per_block - 1;
        rows(first_row, last < b->nrows ? last : b->nrows - 1);
    });
}

// The rows 0 .. nrows-1 in blocks that get smaller towards the end: the
// blocks of row_blocks_of over the first rows, and the last share, about
// tail_blocks of those blocks' rows (at most all of them), cut into blocks
// 1/split of their size (at least one row).  A call whose blocks last a few
// milliseconds ends when its slowest thread finishes its last block; with
// small last blocks the threads finish closer together, and the first rows
// keep the larger blocks' reuse of the input lines.  tail_blocks 0 or
// split 1 give row_blocks_of's blocks.
struct tapered_blocks {
    row_blocks big;     // over the rows before the tail
    int64_t tail_from;  // the first row of the tail
    int64_t nrows;
    int64_t per_small;
    int64_t count;  // all blocks, the big ones first
    int64_t next;   // the next block to claim; set before any thread starts
};

static inline tapered_blocks tapered_blocks_of(int64_t nrows, int64_t nthreads, int64_t tail_blocks, int64_t split)
{
    const row_blocks even = row_blocks_of(nrows, nthreads);
    int64_t tail = nthreads <= 1 || split <= 1 ? 0 : tail_blocks * even.per_block;
    tail = tail < nrows ? tail : nrows;
    const int64_t per_small = tail > 0 ? (even.per_block + split - 1) / split : 1;
    const int64_t head = nrows - tail;
    tapered_blocks b;
    b.big = row_blocks{head, even.per_block, even.per_block > 0 ? (head + even.per_block - 1) / even.per_block : 0, 0};
    b.tail_from = head;
    b.nrows = nrows;
    b.per_small = per_small;
    b.count = b.big.count + (tail + per_small - 1) / per_small;
    b.next = 0;
    return b;
}

// Calls rows(first_row, last_row) (inclusive) for every block of b this
// thread claims, until none is left.
template <class Rows>
static inline void claim_tapered_blocks(tapered_blocks *b, const Rows &rows)
{
    claim_each(&b->next, b->count, [&](int64_t block) {
        if (block < b->big.count) {
            const int64_t first_row = block * b->big.per_block;
            const int64_t last = first_row + b->big.per_block - 1;
            rows(first_row, last < b->tail_from ? last : b->tail_from - 1);
            return;
        }
        const int64_t first_row = b->tail_from + (block - b->big.count) * b->per_small;
        const int64_t last = first_row + b->per_small - 1;
        rows(first_row, last < b->nrows ? last : b->nrows - 1);
    });
}

// Calls rows(first_row, last_row) (inclusive) over the rows 0 .. nrows-1 in
// claimed blocks, on the calling thread and nthreads - 1 threads it starts
// (1 <= nthreads <= nrows); rows is called from all of them at once.
// Returns as run_on_threads does: 1 with no row computed.
template <class Rows>
static inline int32_t run_row_blocks(int64_t nrows, int64_t nthreads, const Rows &rows)
{
    row_blocks blocks = row_blocks_of(nrows, nthreads);
    return run_on_threads(nthreads, [&](int64_t) { claim_row_blocks(&blocks, rows); });
}

}  // namespace quintap

#endif  // QUINTAP_ROW_THREADS_HPP

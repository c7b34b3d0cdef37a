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

// A test of the rows 0 .. nrows-1 of an input, cut into bands of per_band
// rows shared by the threads of a call, each band tested once: by the first
// thread that needs its rows (row_bands_pass) or that reaches it in the
// sweep of all bands (row_bands_sweep_one), so that what a thread asks of a
// few rows is known for those rows alone.  One byte per band holds what is
// known of it: untested, being tested, passes, fails.  A thread claims an
// untested band with a compare-and-swap and publishes the outcome with a
// release store; readers load it with acquire.
struct row_bands {
    int64_t nrows;
    int64_t per_band;
    int64_t count;
    uint8_t *state;  // count bytes; null: none passes
    // The sweep: groups of per_group bands claimed in order (see
    // row_bands_sweep_one).
    int64_t per_group;
    int64_t groups;
    int64_t next_group;
};

enum : uint8_t { kBandUntested = 0, kBandTesting = 1, kBandPasses = 2, kBandFails = 3 };

// How many times a thread looks again at a band that another thread is
// testing before it tests the band itself.
static const int kBandPatience = 1 << 16;

// Set before any thread starts (pthread_create orders the stores before the
// threads' first reads); every band untested, the bands in about `groups`
// groups for the sweep.  per_band, groups >= 1.  Where the bytes cannot be
// allocated state is null, and no row is ever known to pass.
static inline row_bands row_bands_of(int64_t nrows, int64_t per_band, int64_t groups)
{
    const int64_t count = nrows > 0 ? (nrows + per_band - 1) / per_band : 0;
    uint8_t *state = (uint8_t *)calloc(count > 0 ? (size_t)count : 1, 1);
    const int64_t per_group = count > groups ? (count + groups - 1) / groups : 1;
    return row_bands{nrows, per_band, count, state, per_group, (count + per_group - 1) / per_group, 0};
}

// No bands: nothing is tested, and no row is ever known to pass.
static inline row_bands row_bands_none()
{
    return row_bands{0, 1, 0, nullptr, 1, 0, 0};
}

static inline void row_bands_free(row_bands *b)
{
    free(b->state);
    b->state = nullptr;
}

// Tests the band k if no thread has claimed it (passes as in
// row_bands_pass); what is then known of it: its outcome, or what it held
// when another thread had claimed it.
template <class Passes>
static inline uint8_t row_band_claim_test(row_bands *b, int64_t k, const Passes &passes)
{
    uint8_t now = __atomic_load_n(&b->state[k], __ATOMIC_ACQUIRE);
    if (now == kBandUntested &&
        __atomic_compare_exchange_n(&b->state[k], &now, kBandTesting, false, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
        const int64_t first = k * b->per_band;
        const int64_t end = first + b->per_band < b->nrows ? first + b->per_band : b->nrows;
        now = passes(first, end) ? kBandPasses : kBandFails;
        // Release: whoever reads the outcome has it complete.
        __atomic_store_n(&b->state[k], now, __ATOMIC_RELEASE);
    }
    return now;
}

// The sweep: claims the next group of bands and tests those of its bands
// that no thread has claimed, so that the threads test the whole input
// between their blocks, in long runs of rows, ahead of the rows' first use;
// false, testing nothing, once no group is left (or state is null).
template <class Passes>
static inline bool row_bands_sweep_one(row_bands *b, const Passes &passes)
{
    if (b->state == nullptr) {
        return false;
    }
    const int64_t g = __atomic_fetch_add(&b->next_group, 1, __ATOMIC_RELAXED);
    if (g >= b->groups) {
        return false;
    }
    const int64_t end = (g + 1) * b->per_group < b->count ? (g + 1) * b->per_group : b->count;
    for (int64_t k = g * b->per_group; k < end; ++k) {
        row_band_claim_test(b, k, passes);
    }
    return true;
}

// What is known of rows lo .. hi (inclusive, clamped; state not null)
// without testing or waiting: kBandPasses if every band among them passes,
// kBandFails if one fails, else kBandUntested.
static inline uint8_t row_bands_known(const row_bands *b, int64_t lo, int64_t hi)
{
    lo = lo < 0 ? 0 : lo;
    hi = hi < b->nrows ? hi : b->nrows - 1;
    uint8_t known = kBandPasses;
    for (int64_t k = lo / b->per_band; lo <= hi && k <= hi / b->per_band; ++k) {
        const uint8_t now = __atomic_load_n(&b->state[k], __ATOMIC_ACQUIRE);
        if (now == kBandFails) {
            return kBandFails;
        }
        if (now != kBandPasses) {
            known = kBandUntested;
        }
    }
    return known;
}

static inline void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Whether rows lo .. hi (inclusive, clamped to 0 .. nrows-1; an empty range
// passes) all pass; passes(first, end) tells whether rows first .. end-1
// pass.  The bands among them that no thread has claimed are claimed and
// tested first, so that threads that need the same rows at once share them
// out; then those that others were testing are waited for (at most
// kBandPatience looks each, then tested here too: the outcome is the same,
// and only the claimant stores it).  Stops at the first band found to fail.
template <class Passes>
static inline bool row_bands_pass(row_bands *b, int64_t lo, int64_t hi, const Passes &passes)
{
    lo = lo < 0 ? 0 : lo;
    hi = hi < b->nrows ? hi : b->nrows - 1;
    if (lo > hi) {
        return true;
    }
    if (b->state == nullptr) {
        return false;
    }
    const int64_t k0 = lo / b->per_band, k1 = hi / b->per_band;
    int64_t waiting = -1;  // the first band that another thread was testing
    for (int64_t k = k0; k <= k1; ++k) {
        const uint8_t now = row_band_claim_test(b, k, passes);
        if (now == kBandFails) {
            return false;
        }
        if (now == kBandTesting && waiting < 0) {
            waiting = k;
        }
    }
    for (int64_t k = waiting < 0 ? k1 + 1 : waiting; k <= k1; ++k) {
        uint8_t now = __atomic_load_n(&b->state[k], __ATOMIC_ACQUIRE);
        for (int looks = 0; now == kBandTesting && looks < kBandPatience; ++looks) {
            spin_pause();
            now = __atomic_load_n(&b->state[k], __ATOMIC_ACQUIRE);
        }
        if (now == kBandTesting) {
            const int64_t first = k * b->per_band;
            const int64_t end = first + b->per_band < b->nrows ? first + b->per_band : b->nrows;
            now = passes(first, end) ? kBandPasses : kBandFails;
        }
        if (now == kBandFails) {
            return false;
        }
    }
    return true;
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
    // A tail starts where a big block ends, so that no short big block is
    // left before it.
    int64_t head = nrows - tail;
    if (tail > 0) {
        head = head / even.per_block * even.per_block;
        tail = nrows - head;
    }
    const int64_t per_small = tail > 0 ? (even.per_block + split - 1) / split : 1;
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

// liblancmagthread: liblancmag's zoom, its output rows shared out over POSIX
// threads started and joined within each call.
//
// The weight tables are built once per call and shared read-only by the
// workers.  The rows are claimed in small blocks, smaller still towards the
// end (common/row_threads.hpp's tapered blocks), by the calling thread and
// the threads it starts, each with its own row-product buffer, and each
// block is written by the one thread that claimed it, so no lock is needed.
// A thread that cannot be started, or cannot allocate its buffer, claims
// nothing and leaves its share to the others; the calling thread claims like
// the rest until no block is left, so the result is always complete and
// bit-identical to liblancmag's, for any thread count.
#include <stdint.h>
#include <stdlib.h>

#include "common/cpu_target.hpp"
#include "common/export.hpp"
#include "common/fp_env.hpp"
#include "common/row_threads.hpp"
#include "zoom/zoom.hpp"

// After common/export.hpp, which gives its declarations the export attribute.
#include <quintap/lancmagthread.h>

// Arguments 1-5 as liblancmag's ovra_lancmag_c, with the same result bit for
// bit.  The output rows that have pixels to write are shared out over the
// calling thread and up to nthreads - 1 threads it starts (nthreads <= 0
// counts as 1, and there are never more threads than such rows).  A thread
// that cannot be started is not an error: the others compute its share.
// Returns 0, or 1 with image_out untouched when the weight tables or the
// caller's row-product buffer cannot be allocated, as liblancmag does.
QUINTAP_EXPORT int32_t ovra_lancmag_c(const double *image_in, int32_t n_in, double *image_out,
                                      int32_t n_out, double mag, int32_t nthreads)
{
    quintap::fp_default_env env;
    if (n_out <= 0) {
        return 0;
    }
    quintap::zoom_plan plan;
    if (quintap::zoom_plan_init(&plan, n_in, n_out, mag) != 0) {
        return 1;
    }
    // The caller's own buffer, for its blocks and any left to it: the one
    // allocation besides the tables that liblancmag makes too.
    double *scratch = nullptr;
    if (quintap::zoom_scratch_alloc(&plan, &scratch) != 0) {
        quintap::zoom_plan_free(&plan);
        return 1;
    }

    int64_t first = 0, end = 0;
    quintap::zoom_live_rows(n_in, n_out, mag, &first, &end);
    const int64_t rows = end - first;
    const int64_t nthr = nthreads <= 1 || rows <= 1 ? 1 : (nthreads < rows ? nthreads : rows);
    // The blocks are whole groups of four rows (the AVX2 path sums four
    // rows at once, and a block of 4k + 1 rows would cost 4k + 4).  The
    // last eighth of the groups (one block per thread) goes in blocks an
    // eighth that size: at 6144 x 6144 on 15 threads a block lasts about
    // 3 ms, and a thread that shares its core with another job, or that
    // started late, would otherwise hold the call up by up to a whole one.
    quintap::tapered_blocks blocks = quintap::tapered_blocks_of((rows + 3) / 4, nthr, nthr, 8);
    const auto work = [&](int64_t t) {
        double *own = scratch;
        if (t != 0 && quintap::zoom_scratch_alloc(&plan, &own) != 0) {
            return;  // its share is left to the others
        }
        quintap::claim_tapered_blocks(&blocks, [&](int64_t first_group, int64_t last_group) {
            const int64_t stop = first + 4 * (last_group + 1);
            quintap::zoom_rows(&plan, own, image_in, image_out, first + 4 * first_group, stop < end ? stop : end);
        });
        if (t != 0) {
            free(own);
        }
    };
    const int32_t rc = quintap::run_on_threads(nthr, work);
    if (rc == 1) {
        work(0);  // no room to keep track of threads: the caller takes every row
    } else if (rc == 2) {
        // Joining a joinable thread that this call started, once, cannot
        // fail; were it to, the worker might still be using the tables,
        // which must then never be freed or reused.
        abort();
    }
    free(scratch);
    quintap::zoom_plan_free(&plan);
    return 0;
}

QUINTAP_DEFINE_TARGET_QUERY()

// liblancmagthread: liblancmag's zoom, split by blocks of output rows over
// POSIX threads started and joined within each call.
//
// The weight tables are built once per call and shared read-only by the
// workers; each worker has its own row-product buffer and writes only its own
// rows, so no lock is needed.  The calling thread computes the first block
// itself, and also every block whose thread could not be started or could not
// allocate its buffer, so the result is always complete and bit-identical to
// liblancmag's, for any thread count.
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include "common/cpu_target.hpp"
#include "common/export.hpp"
#include "common/fp_env.hpp"
#include "zoom/zoom.hpp"

namespace {

// One per call, in the caller's frame; read-only for the workers and valid
// until the last join.
struct zoom_job {
    quintap::zoom_plan plan;
    const double *image_in;
    double *image_out;
};

// One per block of rows.  `done` is written by the block's worker only and
// read by the caller only after joining it.
struct zoom_block {
    const zoom_job *job;
    int64_t first_row;
    int64_t end_row;  // exclusive
    int32_t done;
};

// malloc(0) may legitimately return NULL; ask for at least one byte so that
// NULL always means the allocation failed.
void *alloc_bytes(size_t n)
{
    return malloc(n > 0 ? n : 1);
}

void run_block(zoom_block *b, double *scratch)
{
    const zoom_job *job = b->job;
    quintap::zoom_rows(&job->plan, scratch, job->image_in, job->image_out, b->first_row, b->end_row);
    b->done = 1;
}

void *zoom_thread(void *arg)
{
    zoom_block *b = static_cast<zoom_block *>(arg);
    // A new thread inherits its creator's environment; set the default one
    // explicitly all the same, so the workers never depend on it.
    quintap::fp_default_env env;
    double *scratch = nullptr;
    if (quintap::zoom_scratch_alloc(&b->job->plan, &scratch) != 0) {
        return nullptr;  // not done: the caller computes this block
    }
    run_block(b, scratch);
    free(scratch);
    return nullptr;
}

}  // namespace

// Arguments 1-5 as liblancmag's ovra_lancmag_c, with the same result bit for
// bit.  The output rows that have pixels to write are split into nthreads
// contiguous blocks of equal size (the last one shorter; nthreads <= 0 counts
// as 1, and there are never more blocks than such rows), one thread each, the
// calling thread taking the first.  A thread that cannot be started is not an
// error: the calling thread computes its block instead.  Returns 0, or 1 with
// image_out untouched when the weight tables or the caller's row-product
// buffer cannot be allocated, as liblancmag does.
QUINTAP_EXPORT int32_t ovra_lancmag_c(const double *image_in, int32_t n_in, double *image_out,
                                      int32_t n_out, double mag, int32_t nthreads)
{
    quintap::fp_default_env env;
    if (n_out <= 0) {
        return 0;
    }
    zoom_job job;
    if (quintap::zoom_plan_init(&job.plan, n_in, n_out, mag) != 0) {
        return 1;
    }
    job.image_in = image_in;
    job.image_out = image_out;
    // The caller's own buffer, for its block and any block left to it: the
    // one allocation besides the tables that liblancmag makes too.
    double *scratch = nullptr;
    if (quintap::zoom_scratch_alloc(&job.plan, &scratch) != 0) {
        quintap::zoom_plan_free(&job.plan);
        return 1;
    }

    int64_t first = 0, end = 0;
    quintap::zoom_live_rows(n_in, n_out, mag, &first, &end);
    const int64_t rows = end - first;
    const int64_t nthr = nthreads > 0 ? nthreads : 1;
    const int64_t chunk = rows / nthr + (rows % nthr != 0 ? 1 : 0);
    const int64_t nblocks = rows > 0 ? rows / chunk + (rows % chunk != 0 ? 1 : 0) : 0;

    zoom_block *blocks = nullptr;
    pthread_t *handles = nullptr;
    bool *started = nullptr;
    if (nblocks > 1) {
        blocks = (zoom_block *)alloc_bytes((size_t)nblocks * sizeof(zoom_block));
        handles = (pthread_t *)alloc_bytes((size_t)nblocks * sizeof(pthread_t));
        started = (bool *)alloc_bytes((size_t)nblocks * sizeof(bool));
    }
    if (blocks == nullptr || handles == nullptr || started == nullptr) {
        // One block, or no room to keep track of threads (a huge thread
        // count, say): the calling thread computes every row.
        free(blocks);
        free(handles);
        free(started);
        zoom_block whole = {&job, first, end, 0};
        run_block(&whole, scratch);
        free(scratch);
        quintap::zoom_plan_free(&job.plan);
        return 0;
    }

    for (int64_t t = 0; t < nblocks; ++t) {
        zoom_block *b = &blocks[t];
        b->job = &job;
        b->first_row = first + t * chunk;
        b->end_row = b->first_row + chunk < end ? b->first_row + chunk : end;
        b->done = 0;
        started[t] = false;
    }
    for (int64_t t = 1; t < nblocks; ++t) {
        started[t] = pthread_create(&handles[t], nullptr, zoom_thread, &blocks[t]) == 0;
    }
    for (int64_t t = 0; t < nblocks; ++t) {
        if (!started[t]) {
            run_block(&blocks[t], scratch);
        }
    }
    for (int64_t t = 1; t < nblocks; ++t) {
        if (started[t]) {
            // Joining a joinable thread that this call started, once, cannot
            // fail; were it to, the worker might still be using the tables,
            // which must then never be freed or reused.
            if (pthread_join(handles[t], nullptr) != 0) {
                abort();
            }
            if (!blocks[t].done) {
                run_block(&blocks[t], scratch);  // its buffer could not be allocated
            }
        }
    }

    free(blocks);
    free(handles);
    free(started);
    free(scratch);
    quintap::zoom_plan_free(&job.plan);
    return 0;
}

QUINTAP_DEFINE_TARGET_QUERY()

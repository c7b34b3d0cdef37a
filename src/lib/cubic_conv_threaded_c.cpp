// libquintapthread: the cubic-convolution resampling of libquintap, split by
// blocks of output rows over POSIX threads started and joined within each call.
//
// The column weights are computed once per call and shared read-only by the
// workers; each worker writes only its own rows, so no lock is needed.  Every
// output pixel of the worker's rows is written, 0.0 where no tap lies inside
// the input.  At every pixel whose position lies inside the input the result is
// bit-identical to libquintap's, for any thread count.  The rows are those of
// src/cubic (plain.hpp, sse2.hpp, avx2.hpp, neon.hpp), on the path that
// cubic/dispatch.hpp chooses.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "common/alloc_bytes.hpp"
#include "common/cpu_target.hpp"
#include "common/export.hpp"
#include "common/fp_env.hpp"
#include "common/row_threads.hpp"
#include "cubic/avx2.hpp"
#include "cubic/call.hpp"
#include "cubic/dispatch.hpp"
#include "cubic/neon.hpp"
#include "cubic/plain.hpp"
#include "cubic/sse2.hpp"

// After common/export.hpp, which gives its declarations the export attribute.
#include <quintap/quintapthread.h>

namespace {

// One per thread, the rows first_row..last_row (first_row > last_row: no
// rows).  Row numbers are kept in 64 bits so that the partition's arithmetic
// cannot overflow for any output height.  The call and the columns live in
// the caller's frame, valid until the last join (never released while a
// worker may still run).
template <class Path>
struct worker {
    const quintap::resample_call *call;
    const quintap::shared_columns *columns;
    int64_t first_row;
    int64_t last_row;

    void operator()() const { quintap::cubic_conv_rows(Path{}, call, columns, first_row, last_row); }
};

template <class Path>
int32_t resample_threaded(Path path, const quintap::resample_call *call, int64_t nthr)
{
    const int64_t ncols = call->nx_out > 0 ? call->nx_out : 0;
    worker<Path> *workers = (worker<Path> *)quintap::alloc_bytes((size_t)nthr * sizeof(worker<Path>));
    pthread_t *handles = (pthread_t *)quintap::alloc_bytes((size_t)nthr * sizeof(pthread_t));
    void *tables = quintap::alloc_bytes(quintap::shared_columns_bytes(path, ncols));
    if (workers == nullptr || handles == nullptr || tables == nullptr) {
        free(workers);
        free(handles);
        free(tables);
        return 1;
    }
    quintap::shared_columns columns;
    quintap::shared_columns_fill(path, &columns, tables, call, ncols);

    // Ceiling of ny_out / nthreads; thread t starts at t*chunk.  Threads past
    // the last row get an empty range but are still created and joined.
    const int64_t rows = call->ny_out;
    const int64_t chunk = rows / nthr + (rows % nthr != 0 ? 1 : 0);
    for (int64_t t = 0; t < nthr; ++t) {
        worker<Path> *w = &workers[t];
        w->call = call;
        w->columns = &columns;
        w->first_row = t * chunk;
        w->last_row = w->first_row + chunk - 1;
        if (w->last_row >= rows) {
            w->last_row = rows - 1;
        }
        if (pthread_create(&handles[t], nullptr, quintap::thread_main<worker<Path>>, w) != 0) {
            // The threads already started keep reading the call, the tables
            // and the caller's arrays until the process ends: release nothing.
            fprintf(stderr, "Cannot make thread %d\n", (int)t);
            exit(1);
        }
    }
    for (int64_t t = 0; t < nthr; ++t) {
        if (pthread_join(handles[t], nullptr) != 0) {
            fprintf(stderr, "Thread join failed\n");
            exit(1);
        }
    }

    free(workers);
    free(handles);
    free(tables);
    return 0;
}

}  // namespace

// Arguments 1-8 as libquintap's cubic_conv_c; nthreads workers take contiguous
// blocks of ceil(ny_out / nthreads) rows (nthreads <= 0 counts as 1).  Returns
// 0, or 1 with image_out untouched when scratch memory cannot be allocated.
// A thread that cannot be started or joined ends the process with status 1.
QUINTAP_EXPORT int32_t cubic_conv_c(const double *image_in, int32_t nx_in, int32_t ny_in,
                                    double *image_out, int32_t nx_out, int32_t ny_out,
                                    const double *x_coords, const double *y_coords,
                                    int32_t nthreads)
{
    quintap::fp_default_env env;
    const int64_t nthr = nthreads > 0 ? nthreads : 1;
    const quintap::resample_call call = {image_in, nx_in, ny_in, image_out, nx_out, ny_out, x_coords, y_coords};
    int32_t rc = 0;
    quintap::with_path(quintap::simd_target(), [&](auto path) { rc = resample_threaded(path, &call, nthr); });
    return rc;
}

QUINTAP_DEFINE_TARGET_QUERY()

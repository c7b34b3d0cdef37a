// libquintapthread: the cubic-convolution resampling of libquintap, split by
// blocks of output rows over POSIX threads started and joined within each call.
//
// The column weights are computed once per call and shared read-only by the
// workers; each worker writes only its own rows, so no lock is needed.  Every
// output pixel of the worker's rows is written, 0.0 where no tap lies inside
// the input.  At every pixel whose position lies inside the input the result is
// bit-identical to libquintap's, for any thread count.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "resample_math.hpp"

using quintap::axis_weights;
using quintap::pixel_sum;

namespace {

// One per call, in the caller's frame; read-only for the workers and valid
// until the last join (never released while a worker may still run).
struct interp_context {
    const double *image_in;
    double *image_out;
    const double *x_coords;
    const double *y_coords;
    int64_t nx_in, ny_in, nx_out, ny_out;
    const double *x_kernel_p;  // 5*nx_out doubles: P of column c at [5c .. 5c+4]
    const double *x_kernel_q;  // the matching Q
};

// One per thread.  Row numbers are kept in 64 bits so that the partition's
// arithmetic cannot overflow for any output height.
struct interp_thread_arg {
    const interp_context *ctx;
    int32_t thread_index;
    int64_t first_row;
    int64_t last_row;  // inclusive; first_row > last_row means no rows
};

// The rows first_row..last_row of the output, one pixel at a time.
void interp_rows_scalar(const interp_context *ctx, int64_t first_row, int64_t last_row)
{
    const int64_t nx_out = ctx->nx_out;
    for (int64_t r = first_row; r <= last_row; ++r) {
        for (int64_t c = 0; c < nx_out; ++c) {
            const int64_t i = r * nx_out + c;
            double P_row[5], Q_row[5], P_unused[5], Q_unused[5];
            const int32_t by = axis_weights(ctx->y_coords[i], P_row, Q_row);
            // Only the base index of the pixel's own column position is used;
            // its weights come from the shared table.
            const int32_t bx = axis_weights(ctx->x_coords[i], P_unused, Q_unused);
            ctx->image_out[i] = pixel_sum(ctx->image_in, ctx->nx_in, ctx->ny_in,
                                          by, P_row, Q_row, bx,
                                          ctx->x_kernel_p + 5 * c, ctx->x_kernel_q + 5 * c);
        }
    }
}

void *interp_thread(void *arg)
{
    const interp_thread_arg *a = static_cast<const interp_thread_arg *>(arg);
    // A new thread inherits its creator's environment; set the default one
    // explicitly all the same, so the workers never depend on it.
    quintap::fp_default_env env;
    interp_rows_scalar(a->ctx, a->first_row, a->last_row);
    return nullptr;
}

// malloc(0) may legitimately return NULL; ask for at least one byte so that
// NULL always means the allocation failed.
void *alloc_bytes(size_t n)
{
    return malloc(n > 0 ? n : 1);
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
    const int64_t ncols = nx_out > 0 ? nx_out : 0;
    const size_t table_bytes = (size_t)(5 * ncols) * sizeof(double);

    interp_thread_arg *args = (interp_thread_arg *)alloc_bytes((size_t)nthr * sizeof(interp_thread_arg));
    pthread_t *handles = (pthread_t *)alloc_bytes((size_t)nthr * sizeof(pthread_t));
    double *kp = (double *)alloc_bytes(table_bytes);
    double *kq = (double *)alloc_bytes(table_bytes);
    if (args == nullptr || handles == nullptr || kp == nullptr || kq == nullptr) {
        free(args);
        free(handles);
        free(kp);
        free(kq);
        return 1;
    }

    // Column weights from the first output row.  With no output rows the
    // coordinate arrays hold no entries and no pixel needs the table.
    if (ny_out > 0) {
        for (int64_t c = 0; c < ncols; ++c) {
            axis_weights(x_coords[c], kp + 5 * c, kq + 5 * c);
        }
    }

    interp_context ctx;
    ctx.image_in = image_in;
    ctx.image_out = image_out;
    ctx.x_coords = x_coords;
    ctx.y_coords = y_coords;
    ctx.nx_in = nx_in;
    ctx.ny_in = ny_in;
    ctx.nx_out = nx_out;
    ctx.ny_out = ny_out;
    ctx.x_kernel_p = kp;
    ctx.x_kernel_q = kq;

    // Ceiling of ny_out / nthreads; thread t starts at t*chunk.  Threads past
    // the last row get an empty range but are still created and joined.
    const int64_t rows = ny_out;
    const int64_t chunk = rows / nthr + (rows % nthr != 0 ? 1 : 0);
    for (int64_t t = 0; t < nthr; ++t) {
        interp_thread_arg *a = &args[t];
        a->ctx = &ctx;
        a->thread_index = (int32_t)t;
        a->first_row = t * chunk;
        a->last_row = a->first_row + chunk - 1;
        if (a->last_row >= rows) {
            a->last_row = rows - 1;
        }
        if (pthread_create(&handles[t], nullptr, interp_thread, a) != 0) {
            // The threads already started keep reading ctx, the tables and the
            // caller's arrays until the process ends: release nothing.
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

    free(args);
    free(handles);
    free(kp);
    free(kq);
    return 0;
}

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

#include "common/canonical_nan.hpp"
#include "cubic/column_table.hpp"
#include "cubic/cubic_avx2.hpp"
#include "cubic/cubic_avx512.hpp"
#include "cubic/cubic_sse2.hpp"
#include "common/export.hpp"
#include "common/fp_env.hpp"
#include "cubic/resample_math.hpp"
#include "common/cpu_target.hpp"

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
    // The vector paths read the column weights from x_taps instead: P, Q
    // and Q*0.25 in groups of eight columns (see column_weights_at), for
    // nx_out columns rounded up to a multiple of 16, the padding holding the
    // weights of position 0.
    const double *x_taps;
    // The AVX2 path also keeps the plan of each group of four columns (see
    // column_plan_avx2), from the first row's column bases.
#if defined(__x86_64__)
    const quintap::column_plan_avx2 *plans;
    const int64_t *x_base;  // the first row's column bases, padded like x_taps
#endif
    int32_t target;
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
            ctx->image_out[i] = quintap::canonical_nan(pixel_sum(ctx->image_in, ctx->nx_in, ctx->ny_in,
                                                                 by, P_row, Q_row, bx,
                                                                 ctx->x_kernel_p + 5 * c, ctx->x_kernel_q + 5 * c));
        }
    }
}

#if defined(__x86_64__)

void interp_rows_sse2(const interp_context *ctx, int64_t first_row, int64_t last_row)
{
    const int64_t nx_out = ctx->nx_out;
    const bool live[2] = {true, true};
    for (int64_t r = first_row; r <= last_row; ++r) {
        quintap::row_weights_sse2 rw;
        if (nx_out > 0) {
            quintap::row_weights_sse2_init(&rw, ctx->y_coords[r * nx_out]);
        }
        for (int64_t c = 0; c < nx_out; c += 2) {
            const int64_t i = r * nx_out + c;
            const bool pair = c + 1 < nx_out;
            double yl[2] = {ctx->y_coords[i], pair ? ctx->y_coords[i + 1] : 0.0};
            const __m128d xv = pair ? _mm_loadu_pd(ctx->x_coords + i) : _mm_load_sd(ctx->x_coords + i);
            __m128d Py[5], Qy[5];
            int64_t by[2];
            quintap::row_weights_pair_sse2(&rw, yl, Py, Qy, by);
            double rr[2];
            _mm_storeu_pd(rr, quintap::round_half_away_sse2(xv));
            const int64_t bx[2] = {quintap::base_index(rr[0]), quintap::base_index(rr[1])};
            const quintap::column_weights cw = quintap::column_weights_at(ctx->x_taps, c);
            __m128d Px[5], Qx[5], Qx4[5];
            for (int k = 0; k < 5; ++k) {
                Px[k] = _mm_loadu_pd(cw.p + 8 * k);
                Qx[k] = _mm_loadu_pd(cw.q + 8 * k);
                Qx4[k] = _mm_loadu_pd(cw.q4 + 8 * k);
            }
            const __m128d sum = quintap::canonical_nan_sse2(quintap::pixel_sum_sse2(
                ctx->image_in, ctx->nx_in, ctx->ny_in, by, Py, Qy, bx, Px, Qx, Qx4, live));
            if (pair) {
                _mm_storeu_pd(ctx->image_out + i, sum);
            } else {
                _mm_store_sd(ctx->image_out + i, sum);
            }
        }
    }
}

// Row bands and column blocks of the AVX2 loop; kColumnBlock is a multiple
// of 16, so that each block starts on a whole group of the column table.
static const int64_t kRowBand = 128;
static const int64_t kColumnBlock = 256;

QUINTAP_AVX2 void interp_rows_avx2(const interp_context *ctx, int64_t first_row, int64_t last_row)
{
    const int64_t nx_out = ctx->nx_out;
    if (nx_out <= 0) {
        return;  // no pixel, and the arrays may be NULL
    }
    // The rows are walked in bands of kRowBand, each band in blocks of
    // kColumnBlock columns, so that a block's share of the column table
    // stays cached while the band's rows are summed (whole rows would read
    // the entire table, 160 doubles per eight columns, once per row).
    quintap::cubic_row_ctx_avx2 rc;
    rc.four = nullptr;
    rc.image_in = ctx->image_in;
    rc.nx_in = ctx->nx_in;
    rc.ny_in = ctx->ny_in;
    for (int64_t r0 = first_row; r0 <= last_row; r0 += kRowBand) {
        const int64_t r1 = last_row - r0 < kRowBand ? last_row : r0 + kRowBand - 1;
        for (int64_t c0 = 0; c0 < nx_out; c0 += kColumnBlock) {
            const int64_t n = nx_out - c0 < kColumnBlock ? nx_out - c0 : kColumnBlock;
            rc.weights = ctx->x_taps + c0 / 8 * quintap::kGroupDoubles;
            rc.plans = ctx->plans + c0 / 4;
            rc.base = ctx->x_base + c0;
            rc.x_first = ctx->x_coords + c0;
            for (int64_t r = r0; r <= r1; ++r) {
                const int64_t i = r * nx_out + c0;
                rc.next_row = r < r1 ? nx_out : 0;
                quintap::cubic_row_avx2<false>(&rc, ctx->x_coords + i, ctx->y_coords + i, ctx->image_out + i, n);
            }
        }
    }
}

QUINTAP_AVX512 void interp_rows_avx512(const interp_context *ctx, int64_t first_row, int64_t last_row)
{
    const int64_t nx_out = ctx->nx_out;
    for (int64_t r = first_row; r <= last_row; ++r) {
        quintap::row_weights_avx512 rw;
        rw.valid = false;
        // Two groups of eight columns at a time.
        for (int64_t c = 0; c < nx_out; c += 16) {
            quintap::group_weights_avx512 gw[2];
            __m512i by[2], bx[2];
            __mmask8 lanes[2];
            for (int g = 0; g < 2; ++g) {
                const int64_t cg = c + 8 * g;
                const int64_t i = r * nx_out + cg;
                const int64_t left = nx_out - cg;
                lanes[g] = left >= 8 ? (__mmask8)0xFF : (left > 0 ? (__mmask8)((1u << left) - 1u) : (__mmask8)0);
                const __m512d yv = _mm512_maskz_loadu_pd(lanes[g], ctx->y_coords + i);
                const __m512d xv = _mm512_maskz_loadu_pd(lanes[g], ctx->x_coords + i);
                quintap::row_weights_at_avx512(&rw, yv);
                for (int j = 0; j < 5; ++j) {
                    gw[g].Py[j] = rw.P[j];
                    gw[g].Qy[j] = rw.Q[j];
                }
                by[g] = rw.b;
                bx[g] = quintap::base_index_avx512(quintap::round_half_away_avx512(xv));
                const quintap::column_weights cw = quintap::column_weights_at(ctx->x_taps, cg);
                gw[g].px = cw.p;
                gw[g].qx = cw.q;
                gw[g].qx4 = cw.q4;
            }
            __m512d sums[2];
            quintap::pixel_sums2_avx512(ctx->image_in, ctx->nx_in, ctx->ny_in, by, bx, gw, 8, lanes, sums);
            for (int g = 0; g < 2; ++g) {
                _mm512_mask_storeu_pd(ctx->image_out + r * nx_out + c + 8 * g, lanes[g],
                                      quintap::canonical_nan_avx512(sums[g]));
            }
        }
    }
}

#endif  // __x86_64__

// The rows of one worker, by the path chosen for the call.
void interp_rows(const interp_context *ctx, int64_t first_row, int64_t last_row)
{
    switch (ctx->target) {
#if defined(__x86_64__)
    case quintap::kTargetAvx512:
        interp_rows_avx512(ctx, first_row, last_row);
        return;
    case quintap::kTargetAvx2:
        interp_rows_avx2(ctx, first_row, last_row);
        return;
    case quintap::kTargetSse2:
        interp_rows_sse2(ctx, first_row, last_row);
        return;
#endif
    default:
        interp_rows_scalar(ctx, first_row, last_row);
        return;
    }
}

void *interp_thread(void *arg)
{
    const interp_thread_arg *a = static_cast<const interp_thread_arg *>(arg);
    // A new thread inherits its creator's environment; set the default one
    // explicitly all the same, so the workers never depend on it.
    quintap::fp_default_env env;
    interp_rows(a->ctx, a->first_row, a->last_row);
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

    // The plain path keeps P and Q per column ([5c + k]); the vector paths
    // keep P, Q, Q*0.25 and Q*(-0.5) in groups of eight columns, padded to a
    // multiple of 16 columns.
    const int32_t target = quintap::simd_target();
    const bool by_tap = target != quintap::kTargetScalar;
    const int64_t stride = (ncols + 15) / 16 * 16;
    const size_t table_bytes =
        by_tap ? (size_t)(stride / 8 * quintap::kGroupDoubles) * sizeof(double) : (size_t)(10 * ncols) * sizeof(double);
#if defined(__x86_64__)
    const bool planned = target == quintap::kTargetAvx2;
    const size_t plan_bytes =
        planned ? (size_t)stride * sizeof(int64_t) + (size_t)(stride / 4) * sizeof(quintap::column_plan_avx2) : 0;
#else
    const size_t plan_bytes = 0;
#endif

    interp_thread_arg *args = (interp_thread_arg *)alloc_bytes((size_t)nthr * sizeof(interp_thread_arg));
    pthread_t *handles = (pthread_t *)alloc_bytes((size_t)nthr * sizeof(pthread_t));
    double *tables = (double *)alloc_bytes(table_bytes + plan_bytes);
    if (args == nullptr || handles == nullptr || tables == nullptr) {
        free(args);
        free(handles);
        free(tables);
        return 1;
    }
    double *kp = tables;
    double *kq = tables + 5 * ncols;

    // Column weights from the first output row.  With no output rows the
    // coordinate arrays hold no entries and no pixel needs the table.
    int64_t *bases = plan_bytes > 0 ? (int64_t *)((char *)tables + table_bytes) : nullptr;
    if (by_tap) {
        for (int64_t c = 0; c < stride; ++c) {
            double P[5], Q[5];
            const int32_t b = axis_weights(c < ncols && ny_out > 0 ? x_coords[c] : 0.0, P, Q);
            quintap::store_column_weights(tables, c, P, Q);
            if (bases != nullptr) {
                bases[c] = b;
            }
        }
    } else if (ny_out > 0) {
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
    ctx.x_taps = tables;
#if defined(__x86_64__)
    ctx.plans = nullptr;
    ctx.x_base = nullptr;
    if (bases != nullptr) {
        quintap::column_plan_avx2 *plans = (quintap::column_plan_avx2 *)(bases + stride);
        quintap::column_plans_fill_avx2(plans, bases, ny_out > 0 ? ncols : 0, nx_in);
        ctx.plans = plans;
        ctx.x_base = bases;
    }
#endif
    ctx.target = target;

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
    free(tables);
    return 0;
}

QUINTAP_DEFINE_TARGET_QUERY()

// libquintapwarp: cubic-convolution resampling (Keys kernel, a = -0.5, 5 x 5
// taps) at an arbitrary input position per output pixel, on both axes: a
// rotation, an affine map, a lens or field distortion, a reprojection.
//
// Output pixel i is sampled at column x_coords[i] and row y_coords[i]; the
// row weights and the column weights both come from the pixel's own entries,
// then the tap weight and the 5 x 5 sum of resample_math.hpp in their order.
// The range rule is libquintap's: a pixel whose position lies outside
// [0, nx_in) x [0, ny_in) keeps the caller's value.  So wherever x is the same
// in every row the result equals libquintap's bit for bit, and every NaN
// written is the one quiet NaN 0x7FF8000000000000.
//
// Rows are cut into small blocks that the calling thread and the POSIX
// threads it starts (and joins within the call) claim one at a time, so a
// thread that starts late, or whose rows hold fewer live pixels, takes
// fewer; a thread that cannot be started leaves its share to the others.
// Each block is written by the one thread that claimed it, and the bits do
// not depend on which one that is.  On the AVX2 path the input is first
// checked for Inf and NaN, in slices claimed the same way: on an input
// without them the sums leave out each pixel's taps of weight zero (see
// warp_simd.hpp).  A block claimed before the last slice is checked takes
// the full sums, which give the same bits on any input, so no thread waits.
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include "common/export.hpp"
#include "common/fp_env.hpp"
#include "cubic/resample_math.hpp"
#include "common/cpu_target.hpp"
#include "cubic/warp_simd.hpp"

using quintap::axis_weights;
using quintap::canonical_nan;
using quintap::pixel_sum;

namespace {

// One per call, in the caller's frame.  The workers read the fields above
// the counters and share only the counters, which they touch through the
// compiler's __atomic builtins alone (the libraries use no C++ library
// headers).
struct warp_context {
    const double *image_in;
    double *image_out;
    const double *x_coords;
    const double *y_coords;
    int64_t nx_in, ny_in, nx_out;
    int32_t target;
    int64_t rows;            // output rows
    int64_t rows_per_block;  // the last block may hold fewer
    int64_t blocks;
    int64_t slices;          // input slices to check for Inf and NaN; 0 where the path does not look
    int64_t next_slice;
    int64_t slices_done;
    int32_t nonfinite;  // a slice checked so far holds Inf or NaN
    int64_t next_block;
};

// The plain loop: one pixel at a time, every weight local to the pixel.
void warp_rows_scalar(const warp_context *ctx, int64_t first_row, int64_t last_row)
{
    const double nx_in_d = (double)ctx->nx_in;
    const double ny_in_d = (double)ctx->ny_in;
    const int64_t nx_out = ctx->nx_out;
    for (int64_t r = first_row; r <= last_row; ++r) {
        for (int64_t c = 0; c < nx_out; ++c) {
            const int64_t i = r * nx_out + c;
            const double yv = ctx->y_coords[i];
            if (yv < 0.0 || yv >= ny_in_d) {
                continue;
            }
            const double xv = ctx->x_coords[i];
            if (xv < 0.0 || xv >= nx_in_d) {
                continue;
            }
            double P_row[5], Q_row[5], P_col[5], Q_col[5];
            const int32_t by = axis_weights(yv, P_row, Q_row);
            const int32_t bx = axis_weights(xv, P_col, Q_col);
            ctx->image_out[i] = canonical_nan(
                pixel_sum(ctx->image_in, ctx->nx_in, ctx->ny_in, by, P_row, Q_row, bx, P_col, Q_col));
        }
    }
}

#if defined(__x86_64__)

void warp_rows_sse2(const warp_context *ctx, int64_t first_row, int64_t last_row)
{
    const double nx_in_d = (double)ctx->nx_in;
    const double ny_in_d = (double)ctx->ny_in;
    const int64_t nx_out = ctx->nx_out;
    for (int64_t r = first_row; r <= last_row; ++r) {
        for (int64_t c = 0; c < nx_out; c += 2) {
            const int64_t i = r * nx_out + c;
            const int lanes = c + 1 < nx_out ? 2 : 1;
            bool live[2] = {false, false};
            double xl[2] = {0.0, 0.0}, yl[2] = {0.0, 0.0};
            for (int l = 0; l < lanes; ++l) {
                yl[l] = ctx->y_coords[i + l];
                xl[l] = ctx->x_coords[i + l];
                live[l] = !(yl[l] < 0.0 || yl[l] >= ny_in_d) && !(xl[l] < 0.0 || xl[l] >= nx_in_d);
            }
            if (!live[0] && !live[1]) {
                continue;
            }
            quintap::warp_weights_sse2 w;
            __m128d ry, rx;
            quintap::axis_weights_sse2(_mm_loadu_pd(yl), w.Py, w.Qy, &ry);
            quintap::axis_weights_sse2(_mm_loadu_pd(xl), w.Px, w.Qx, &rx);
            for (int k = 0; k < 5; ++k) {
                w.Qx4[k] = _mm_mul_pd(w.Qx[k], _mm_set1_pd(0.25));
            }
            double rr[2];
            _mm_storeu_pd(rr, ry);
            const int64_t by[2] = {quintap::base_index(rr[0]), quintap::base_index(rr[1])};
            _mm_storeu_pd(rr, rx);
            const int64_t bx[2] = {quintap::base_index(rr[0]), quintap::base_index(rr[1])};
            const __m128d sum = quintap::canonical_nan_sse2(
                quintap::warp_sum_sse2(ctx->image_in, ctx->nx_in, ctx->ny_in, by, bx, &w, live));
            double out[2];
            _mm_storeu_pd(out, sum);
            for (int l = 0; l < lanes; ++l) {
                if (live[l]) {
                    ctx->image_out[i + l] = out[l];
                }
            }
        }
    }
}

// How many pixels ahead the AVX2 loop asks for the input's cache lines.
static const int64_t kWarpAhead = 16;

template <bool Finite>
QUINTAP_AVX2 void warp_rows_avx2(const warp_context *ctx, int64_t first_row, int64_t last_row)
{
    const __m256d zero = _mm256_setzero_pd();
    const __m256d nx_in_d = _mm256_set1_pd((double)ctx->nx_in);
    const __m256d ny_in_d = _mm256_set1_pd((double)ctx->ny_in);
    const int64_t nx_out = ctx->nx_out;
    for (int64_t r = first_row; r <= last_row; ++r) {
        // Two groups of four pixels at a time, summed together where both
        // lie inside, so that their chains of additions overlap.
        for (int64_t c = 0; c < nx_out; c += 8) {
            if (c + kWarpAhead + 7 < nx_out) {
                const int64_t t = r * nx_out + c + kWarpAhead;
                quintap::prefetch_window(ctx->image_in, ctx->nx_in, ctx->ny_in, ctx->x_coords[t], ctx->y_coords[t]);
                quintap::prefetch_window(ctx->image_in, ctx->nx_in, ctx->ny_in, ctx->x_coords[t + 7],
                                         ctx->y_coords[t + 7]);
            }
            quintap::warp_weights_avx2 w[2];
            __m256i shift[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
            __m256i by[2], bx[2], live[2];
            unsigned live_bits[2];
            for (int g = 0; g < 2; ++g) {
                const int64_t cg = c + 4 * g;
                const int64_t i = r * nx_out + cg;
                live_bits[g] = 0;
                if (cg >= nx_out) {
                    continue;
                }
                __m256i lanes;
                __m256d yv, xv;
                if (cg + 4 <= nx_out) {
                    lanes = _mm256_set1_epi64x(-1);
                    yv = _mm256_loadu_pd(ctx->y_coords + i);
                    xv = _mm256_loadu_pd(ctx->x_coords + i);
                } else {
                    lanes = _mm256_cmpgt_epi64(_mm256_set1_epi64x(nx_out - cg), _mm256_setr_epi64x(0, 1, 2, 3));
                    yv = _mm256_maskload_pd(ctx->y_coords + i, lanes);
                    xv = _mm256_maskload_pd(ctx->x_coords + i, lanes);
                }
                // The range test; NaN compares false and so passes.
                const __m256d skip = _mm256_or_pd(
                    _mm256_or_pd(_mm256_cmp_pd(yv, zero, _CMP_LT_OQ), _mm256_cmp_pd(yv, ny_in_d, _CMP_GE_OQ)),
                    _mm256_or_pd(_mm256_cmp_pd(xv, zero, _CMP_LT_OQ), _mm256_cmp_pd(xv, nx_in_d, _CMP_GE_OQ)));
                live[g] = _mm256_andnot_si256(_mm256_castpd_si256(skip), lanes);
                live_bits[g] = (unsigned)_mm256_movemask_pd(_mm256_castsi256_pd(live[g]));
                if (live_bits[g] == 0) {
                    continue;
                }
                // Positions are rounded as floor(v + 0.5): the plain rule
                // for v > 0.  The others that pass the range test (+-0.0
                // and NaN) get the plain loop's base all the same (0 and
                // kOutsideBase), which puts their window outside, and the
                // sum of a group with such a lane forms its weights again
                // from the positions (warp_sum_avx2).
                const __m256d half = _mm256_set1_pd(0.5);
                const __m256d ry = _mm256_floor_pd(_mm256_add_pd(yv, half));
                const __m256d rx = _mm256_floor_pd(_mm256_add_pd(xv, half));
                if (Finite) {
                    const quintap::axis_polys_avx2 wy = quintap::axis_polys_at_avx2(yv, ry);
                    const quintap::axis_polys_avx2 wx = quintap::axis_polys_at_avx2(xv, rx);
                    quintap::window4_weights_avx2(wy, w[g].Py, w[g].Qyh);
                    quintap::window4_weights_avx2(wx, w[g].Px, w[g].Qxh);
                    shift[g] = _mm256_add_epi64(
                        _mm256_and_si256(_mm256_castpd_si256(wy.neg), _mm256_set1_epi64x(ctx->nx_in)),
                        _mm256_and_si256(_mm256_castpd_si256(wx.neg), _mm256_set1_epi64x(1)));
                } else {
                    __m256d Qy[5], Qx[5];
                    quintap::axis_weights_at_avx2(yv, ry, w[g].Py, Qy);
                    quintap::axis_weights_at_avx2(xv, rx, w[g].Px, Qx);
                    for (int k = 0; k < 5; ++k) {
                        w[g].Qxh[k] = _mm256_mul_pd(Qx[k], _mm256_set1_pd(-0.5));
                        w[g].Qyh[k] = _mm256_mul_pd(Qy[k], _mm256_set1_pd(-0.5));
                    }
                }
                w[g].yv = yv;
                w[g].xv = xv;
                by[g] = quintap::base_index_avx2(ry);
                bx[g] = quintap::base_index_avx2(rx);
            }
            __m256d sums[2];
            const double *p[8];
            if (live_bits[0] != 0 && live_bits[1] != 0 &&
                quintap::inside_windows_avx2(ctx->image_in, ctx->nx_in, ctx->ny_in, by[0], bx[0], live_bits[0], p, shift[0]) &&
                quintap::inside_windows_avx2(ctx->image_in, ctx->nx_in, ctx->ny_in, by[1], bx[1], live_bits[1], p + 4, shift[1])) {
                if (Finite) {
                    quintap::inside_sums_avx2<4, 2>(p, ctx->nx_in, w, sums);
                } else {
                    quintap::inside_sums_avx2<5, 2>(p, ctx->nx_in, w, sums);
                }
            } else {
                for (int g = 0; g < 2; ++g) {
                    if (live_bits[g] != 0) {
                        sums[g] = quintap::warp_sum_avx2<Finite>(ctx->image_in, ctx->nx_in, ctx->ny_in, by[g], bx[g], &w[g],
                                                                  live_bits[g], shift[g]);
                    }
                }
            }
            for (int g = 0; g < 2; ++g) {
                if (live_bits[g] != 0) {
                    const __m256d v = quintap::canonical_nan_avx2(sums[g]);
                    double *o = ctx->image_out + r * nx_out + c + 4 * g;
                    if (live_bits[g] == 0xF) {
                        _mm256_storeu_pd(o, v);
                    } else {
                        _mm256_maskstore_pd(o, live[g], v);
                    }
                }
            }
        }
    }
}

QUINTAP_AVX512 void warp_rows_avx512(const warp_context *ctx, int64_t first_row, int64_t last_row)
{
    const __m512d zero = _mm512_setzero_pd();
    const __m512d nx_in_d = _mm512_set1_pd((double)ctx->nx_in);
    const __m512d ny_in_d = _mm512_set1_pd((double)ctx->ny_in);
    const int64_t nx_out = ctx->nx_out;
    for (int64_t r = first_row; r <= last_row; ++r) {
        for (int64_t c = 0; c < nx_out; c += 8) {
            const int64_t i = r * nx_out + c;
            const int64_t left = nx_out - c;
            const __mmask8 lanes = left >= 8 ? (__mmask8)0xFF : (__mmask8)((1u << left) - 1u);
            const __m512d yv = _mm512_maskz_loadu_pd(lanes, ctx->y_coords + i);
            const __m512d xv = _mm512_maskz_loadu_pd(lanes, ctx->x_coords + i);
            // The range test; NaN compares false and so passes.
            const __mmask8 skip = _mm512_cmp_pd_mask(yv, zero, _CMP_LT_OQ) | _mm512_cmp_pd_mask(yv, ny_in_d, _CMP_GE_OQ) |
                                  _mm512_cmp_pd_mask(xv, zero, _CMP_LT_OQ) | _mm512_cmp_pd_mask(xv, nx_in_d, _CMP_GE_OQ);
            const __mmask8 live = lanes & (__mmask8)~skip;
            if (live == 0) {
                continue;
            }
            quintap::warp_weights_avx512 w;
            __m512d ry, rx;
            quintap::axis_weights_avx512(yv, w.Py, w.Qy, &ry);
            quintap::axis_weights_avx512(xv, w.Px, w.Qx, &rx);
            for (int k = 0; k < 5; ++k) {
                w.Qx4[k] = _mm512_mul_pd(w.Qx[k], _mm512_set1_pd(0.25));
            }
            const __m512i by = quintap::base_index_avx512(ry);
            const __m512i bx = quintap::base_index_avx512(rx);
            const __m512d sum = quintap::canonical_nan_avx512(
                quintap::warp_sum_avx512(ctx->image_in, ctx->nx_in, ctx->ny_in, by, bx, &w, live));
            _mm512_mask_storeu_pd(ctx->image_out + i, live, sum);
        }
    }
}

#endif  // __x86_64__

void warp_rows(const warp_context *ctx, int64_t first_row, int64_t last_row, bool finite)
{
    switch (ctx->target) {
#if defined(__x86_64__)
    case quintap::kTargetAvx512:
        warp_rows_avx512(ctx, first_row, last_row);
        return;
    case quintap::kTargetAvx2:
        if (finite) {
            warp_rows_avx2<true>(ctx, first_row, last_row);
        } else {
            warp_rows_avx2<false>(ctx, first_row, last_row);
        }
        return;
    case quintap::kTargetSse2:
        warp_rows_sse2(ctx, first_row, last_row);
        return;
#endif
    default:
        warp_rows_scalar(ctx, first_row, last_row);
        return;
    }
}

// Checks slice `index` of the input for Inf and NaN and records it.
void check_slice(warp_context *ctx, int64_t index)
{
    const int64_t n = ctx->nx_in * ctx->ny_in;
    const int64_t first = n / ctx->slices * index + (n % ctx->slices) * index / ctx->slices;
    const int64_t end = n / ctx->slices * (index + 1) + (n % ctx->slices) * (index + 1) / ctx->slices;
    bool finite = true;
#if defined(__x86_64__)
    finite = quintap::all_finite_avx2(ctx->image_in + first, end - first);
#endif
    if (!finite) {
        __atomic_store_n(&ctx->nonfinite, 1, __ATOMIC_RELAXED);
    }
    // Release: whoever sees the count complete also sees every slice's finding.
    __atomic_fetch_add(&ctx->slices_done, 1, __ATOMIC_RELEASE);
}

// Whether every slice has been checked and found free of Inf and NaN.
bool known_finite(const warp_context *ctx)
{
    return ctx->slices != 0 && __atomic_load_n(&ctx->slices_done, __ATOMIC_ACQUIRE) == ctx->slices &&
           __atomic_load_n(&ctx->nonfinite, __ATOMIC_RELAXED) == 0;
}

// Claims and checks slices of the input, then claims and computes blocks of
// rows, until none is left.
void claim_work(warp_context *ctx)
{
    for (;;) {
        const int64_t slice = __atomic_fetch_add(&ctx->next_slice, 1, __ATOMIC_RELAXED);
        if (slice >= ctx->slices) {
            break;
        }
        check_slice(ctx, slice);
    }
    for (;;) {
        const int64_t block = __atomic_fetch_add(&ctx->next_block, 1, __ATOMIC_RELAXED);
        if (block >= ctx->blocks) {
            break;
        }
        const int64_t first_row = block * ctx->rows_per_block;
        const int64_t last_row =
            first_row + ctx->rows_per_block - 1 < ctx->rows ? first_row + ctx->rows_per_block - 1 : ctx->rows - 1;
        warp_rows(ctx, first_row, last_row, known_finite(ctx));
    }
}

void *warp_thread(void *arg)
{
    // A new thread inherits its creator's environment; set the default one
    // explicitly all the same, so the workers never depend on it.
    quintap::fp_default_env env;
    claim_work(static_cast<warp_context *>(arg));
    return nullptr;
}

}  // namespace

// Resamples image_in (ny_in rows of nx_in) at one position per output pixel:
// output pixel (r, c) is sampled at column x_coords[r*nx_out + c] and row
// y_coords[r*nx_out + c], both arrays of the output's shape.  A pixel whose
// position lies outside [0, nx_in) x [0, ny_in) is left untouched; NaN
// positions pass that test and give 0.0.  The calling thread and up to
// nthreads - 1 threads it starts (nthreads <= 0 counts as 1; never more
// threads than rows) share the rows; a thread that cannot be started leaves
// them to the others.  Returns 0; 1, with image_out untouched, when the
// thread handles cannot be allocated; 2 if a worker could not be joined.
QUINTAP_EXPORT int32_t cubic_warp_c(const double *image_in, int32_t nx_in, int32_t ny_in, double *image_out,
                                    int32_t nx_out, int32_t ny_out, const double *x_coords,
                                    const double *y_coords, int32_t nthreads)
{
    quintap::fp_default_env env;
    if (ny_out <= 0 || nx_out <= 0) {
        return 0;
    }
    const int64_t rows = ny_out;
    const int64_t nthr = nthreads <= 0 ? 1 : (nthreads < rows ? nthreads : rows);
    warp_context ctx;
    ctx.image_in = image_in;
    ctx.image_out = image_out;
    ctx.x_coords = x_coords;
    ctx.y_coords = y_coords;
    ctx.nx_in = nx_in;
    ctx.ny_in = ny_in;
    ctx.nx_out = nx_out;
    ctx.target = quintap::simd_target();
    ctx.rows = rows;
    // About eight blocks per thread: enough for the threads that start first
    // to take over the share of the last, few enough that each block's rows
    // still reuse the input lines the previous row brought into the cache.
    ctx.rows_per_block = nthr == 1 ? rows : (rows + 8 * nthr - 1) / (8 * nthr);
    ctx.blocks = (rows + ctx.rows_per_block - 1) / ctx.rows_per_block;
    // The AVX2 path looks at the input only where reading it costs little
    // beside the resampling: an input of at most twice the output's pixels.
    ctx.slices = 0;
    if (ctx.target == quintap::kTargetAvx2 && nx_in > 0 && ny_in > 0 &&
        (int64_t)nx_in * ny_in <= 2 * (int64_t)nx_out * ny_out) {
        ctx.slices = nthr == 1 ? 1 : 4 * nthr;
    }
    // Set before any thread starts; pthread_create orders them before the
    // threads' first reads.
    ctx.next_slice = 0;
    ctx.slices_done = 0;
    ctx.nonfinite = 0;
    ctx.next_block = 0;
    if (nthr == 1) {
        claim_work(&ctx);
        return 0;
    }

    // The calling thread starts the others itself: threads that start
    // threads while the first ones already work measured slower here.
    pthread_t *handles = (pthread_t *)malloc((size_t)nthr * sizeof(pthread_t));
    bool *started = (bool *)malloc((size_t)nthr * sizeof(bool));
    if (handles == nullptr || started == nullptr) {
        free(handles);
        free(started);
        return 1;
    }
    for (int64_t t = 1; t < nthr; ++t) {
        started[t] = pthread_create(&handles[t], nullptr, warp_thread, &ctx) == 0;
    }
    claim_work(&ctx);
    bool joined = true;
    for (int64_t t = 1; t < nthr; ++t) {
        if (started[t] && pthread_join(handles[t], nullptr) != 0) {
            joined = false;
        }
    }
    free(handles);
    free(started);
    return joined ? 0 : 2;
}

QUINTAP_DEFINE_TARGET_QUERY()

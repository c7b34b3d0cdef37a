// libquintap: single-threaded cubic-convolution resampling (Keys kernel,
// a = -0.5, 5 x 5 taps around the nearest input pixel), and the exported
// rounding rule.
//
// Runs entirely on the calling thread, allocates nothing and keeps no state:
// concurrent calls are independent as long as their outputs do not overlap.
#include <stdint.h>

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

// Plain reference loop: one pixel at a time, all weights local to the pixel.
static void cubic_conv_scalar(const double *image_in, int64_t nx_in, int64_t ny_in,
                              double *image_out, int64_t nx_out, int64_t ny_out,
                              const double *x_coords, const double *y_coords)
{
    const double nx_in_d = (double)nx_in;
    const double ny_in_d = (double)ny_in;
    for (int64_t r = 0; r < ny_out; ++r) {
        for (int64_t c = 0; c < nx_out; ++c) {
            const int64_t i = r * nx_out + c;
            const double yv = y_coords[i];
            if (yv < 0.0 || yv >= ny_in_d) {
                continue;
            }
            const double xv = x_coords[i];
            if (xv < 0.0 || xv >= nx_in_d) {
                continue;
            }
            double P_row[5], Q_row[5], P_col[5], Q_col[5];
            const int32_t by = axis_weights(yv, P_row, Q_row);
            const int32_t bx = axis_weights(x_coords[c], P_col, Q_col);
            image_out[i] = quintap::canonical_nan(pixel_sum(image_in, nx_in, ny_in, by, P_row, Q_row,
                                                            bx, P_col, Q_col));
        }
    }
}

#if defined(__x86_64__)

// The vector variants walk the output in blocks of kColumnBlock columns.  The
// column weights of a block (P, Q, Q*0.25 and Q*(-0.5) in groups of eight
// columns, see column_weights_at) and its column bases are computed once and
// kept on the stack: 20 + 1 doubles per column, 42 KiB in all (and 3 KiB of
// AVX2 plans), and nothing is allocated.  Within a block the rows are walked
// top to bottom.  The order in which pixels are visited does not change any
// pixel's value.
static const int64_t kColumnBlock = 256;

// The rows of a block lie nx_out apart, a stride that the hardware
// prefetchers do not follow across pages, so the rows are taken in bands of
// kRowBand: the blocks of one band revisit pages that are still cached and
// mapped, for one more column-table fill per band and block.  (128 rows:
// +10 % at 2048 columns, within 6 % of walking whole rows.)
static const int64_t kRowBand = 128;

struct column_block {
    alignas(64) double weights[kColumnBlock / 8 * quintap::kGroupDoubles];
    alignas(64) int64_t base[kColumnBlock];
};

// Column weights for output columns c0 .. c0+n-1, from the first output row's
// positions x_coords[c].  Entries past n (up to the next multiple of 16) are
// filled too, from position 0, so that whole vectors can be loaded.
static void column_block_fill(column_block *cb, const double *x_coords, int64_t c0, int64_t n)
{
    const int64_t padded = (n + 15) / 16 * 16;
    for (int64_t c = 0; c < padded; ++c) {
        double P[5], Q[5];
        cb->base[c] = quintap::axis_weights(c < n ? x_coords[c0 + c] : 0.0, P, Q);
        quintap::store_column_weights(cb->weights, c, P, Q);
    }
}

static void cubic_conv_sse2(const double *image_in, int64_t nx_in, int64_t ny_in, double *image_out,
                            int64_t nx_out, int64_t ny_out, const double *x_coords,
                            const double *y_coords)
{
    const double nx_in_d = (double)nx_in;
    const double ny_in_d = (double)ny_in;
    column_block cb;
    for (int64_t r0 = 0; r0 < ny_out; r0 += kRowBand) {
        const int64_t r1 = ny_out - r0 < kRowBand ? ny_out : r0 + kRowBand;
        for (int64_t c0 = 0; c0 < nx_out; c0 += kColumnBlock) {
            const int64_t n = nx_out - c0 < kColumnBlock ? nx_out - c0 : kColumnBlock;
            column_block_fill(&cb, x_coords, c0, n);
            for (int64_t r = r0; r < r1; ++r) {
                quintap::row_weights_sse2 rw;
                quintap::row_weights_sse2_init(&rw, y_coords[r * nx_out + c0]);
                for (int64_t c = 0; c < n; c += 2) {
                    const int64_t i = r * nx_out + c0 + c;
                    const int lanes = c + 1 < n ? 2 : 1;
                    bool live[2] = {false, false};
                    double yl[2] = {0.0, 0.0};
                    for (int l = 0; l < lanes; ++l) {
                        const double yv = y_coords[i + l];
                        const double xv = x_coords[i + l];
                        live[l] = !(yv < 0.0 || yv >= ny_in_d) && !(xv < 0.0 || xv >= nx_in_d);
                        yl[l] = yv;
                    }
                    if (!live[0] && !live[1]) {
                        continue;
                    }
                    __m128d Py[5], Qy[5];
                    int64_t by[2];
                    quintap::row_weights_pair_sse2(&rw, yl, Py, Qy, by);
                    const quintap::column_weights cw = quintap::column_weights_at(cb.weights, c);
                    __m128d Px[5], Qx[5], Qx4[5];
                    for (int k = 0; k < 5; ++k) {
                        Px[k] = _mm_loadu_pd(cw.p + 8 * k);
                        Qx[k] = _mm_loadu_pd(cw.q + 8 * k);
                        Qx4[k] = _mm_loadu_pd(cw.q4 + 8 * k);
                    }
                    const __m128d sum = quintap::pixel_sum_sse2(image_in, nx_in, ny_in, by, Py, Qy,
                                                                &cb.base[c], Px, Qx, Qx4, live);
                    double out[2];
                    _mm_storeu_pd(out, quintap::canonical_nan_sse2(sum));
                    for (int l = 0; l < lanes; ++l) {
                        if (live[l]) {
                            image_out[i + l] = out[l];
                        }
                    }
                }
            }
        }
    }
}

QUINTAP_AVX2 static void cubic_conv_avx2(const double *image_in, int64_t nx_in, int64_t ny_in,
                                         double *image_out, int64_t nx_out, int64_t ny_out,
                                         const double *x_coords, const double *y_coords)
{
    column_block cb;
    quintap::column_plan_avx2 plans[kColumnBlock / 4];
    quintap::cubic_row_ctx_avx2 ctx;
    ctx.image_in = image_in;
    ctx.nx_in = nx_in;
    ctx.ny_in = ny_in;
    ctx.weights = cb.weights;
    ctx.plans = plans;
    ctx.base = cb.base;
    ctx.x_first = x_coords;
    // The 4 x 4 windows are only looked into where reading the input costs
    // little beside the resampling: an input of at most twice the output's
    // pixels.
    alignas(64) double weights4[kColumnBlock / 8 * quintap::kGroupDoubles4];
    alignas(64) int64_t start4[kColumnBlock];
    quintap::column_plan_avx2 plans4[kColumnBlock / 4];
    quintap::four_tap_block four = {-1, false, x_coords, 0, weights4, start4, plans4};
    ctx.four = nx_in > 0 && ny_in > 0 && nx_in * ny_in <= 2 * nx_out * ny_out ? &four : nullptr;
    for (int64_t r0 = 0; r0 < ny_out; r0 += kRowBand) {
        const int64_t r1 = ny_out - r0 < kRowBand ? ny_out : r0 + kRowBand;
        for (int64_t c0 = 0; c0 < nx_out; c0 += kColumnBlock) {
            const int64_t n = nx_out - c0 < kColumnBlock ? nx_out - c0 : kColumnBlock;
            column_block_fill(&cb, x_coords, c0, n);
            quintap::column_plans_fill_avx2(plans, cb.base, n, nx_in);
            four.filled = false;
            four.x = x_coords + c0;
            four.n = n;
            for (int64_t r = r0; r < r1; ++r) {
                const int64_t i = r * nx_out + c0;
                ctx.next_row = r + 1 < r1 ? nx_out : 0;
                quintap::cubic_row_avx2<true>(&ctx, x_coords + i, y_coords + i, image_out + i, n);
            }
        }
    }
}

QUINTAP_AVX512 static void cubic_conv_avx512(const double *image_in, int64_t nx_in, int64_t ny_in,
                                             double *image_out, int64_t nx_out, int64_t ny_out,
                                             const double *x_coords, const double *y_coords)
{
    const __m512d zero = _mm512_setzero_pd();
    const __m512d nx_in_d = _mm512_set1_pd((double)nx_in);
    const __m512d ny_in_d = _mm512_set1_pd((double)ny_in);
    column_block cb;
    for (int64_t c0 = 0; c0 < nx_out; c0 += kColumnBlock) {
        const int64_t n = nx_out - c0 < kColumnBlock ? nx_out - c0 : kColumnBlock;
        column_block_fill(&cb, x_coords, c0, n);
        for (int64_t r = 0; r < ny_out; ++r) {
            quintap::row_weights_avx512 rw;
            rw.valid = false;
            // Two groups of eight columns at a time.
            for (int64_t c = 0; c < n; c += 16) {
                quintap::group_weights_avx512 gw[2];
                __m512i by[2], bx[2];
                __mmask8 live[2];
                for (int g = 0; g < 2; ++g) {
                    const int64_t cg = c + 8 * g;
                    const int64_t i = r * nx_out + c0 + cg;
                    const int64_t left = n - cg;
                    const __mmask8 lanes =
                        left >= 8 ? (__mmask8)0xFF : (left > 0 ? (__mmask8)((1u << left) - 1u) : (__mmask8)0);
                    const __m512d yv = _mm512_maskz_loadu_pd(lanes, y_coords + i);
                    const __m512d xv = _mm512_maskz_loadu_pd(lanes, x_coords + i);
                    // The range test; NaN compares false and so passes.
                    const __mmask8 skip = _mm512_cmp_pd_mask(yv, zero, _CMP_LT_OQ) |
                                          _mm512_cmp_pd_mask(yv, ny_in_d, _CMP_GE_OQ) |
                                          _mm512_cmp_pd_mask(xv, zero, _CMP_LT_OQ) |
                                          _mm512_cmp_pd_mask(xv, nx_in_d, _CMP_GE_OQ);
                    live[g] = lanes & (__mmask8)~skip;
                    quintap::row_weights_at_avx512(&rw, yv);
                    for (int j = 0; j < 5; ++j) {
                        gw[g].Py[j] = rw.P[j];
                        gw[g].Qy[j] = rw.Q[j];
                    }
                    by[g] = rw.b;
                    bx[g] = _mm512_loadu_si512(&cb.base[cg]);
                    const quintap::column_weights cw = quintap::column_weights_at(cb.weights, cg);
                    gw[g].px = cw.p;
                    gw[g].qx = cw.q;
                    gw[g].qx4 = cw.q4;
                }
                if ((live[0] | live[1]) == 0) {
                    continue;
                }
                __m512d sums[2];
                quintap::pixel_sums2_avx512(image_in, nx_in, ny_in, by, bx, gw, 8, live, sums);
                for (int g = 0; g < 2; ++g) {
                    _mm512_mask_storeu_pd(image_out + r * nx_out + c0 + c + 8 * g, live[g], quintap::canonical_nan_avx512(sums[g]));
                }
            }
        }
    }
}

#endif  // __x86_64__

// Resamples image_in (ny_in rows of nx_in) at one position per output pixel:
// output pixel (r, c) is sampled at column x_coords[r*nx_out + c] and row
// y_coords[r*nx_out + c].  The column position must depend on the column only
// (its weights are taken from the first row's entry).  A pixel whose position
// lies outside [0, nx_in) x [0, ny_in) is left untouched; NaN positions pass
// that test and give 0.0.  ny_out <= 0 reads and writes nothing.
QUINTAP_EXPORT void cubic_conv_c(const double *image_in, int32_t nx_in, int32_t ny_in,
                                 double *image_out, int32_t nx_out, int32_t ny_out,
                                 const double *x_coords, const double *y_coords)
{
    if (ny_out <= 0) {
        return;
    }
    quintap::fp_default_env env;
    switch (quintap::simd_target()) {
#if defined(__x86_64__)
    case quintap::kTargetAvx512:
        cubic_conv_avx512(image_in, nx_in, ny_in, image_out, nx_out, ny_out, x_coords, y_coords);
        return;
    case quintap::kTargetAvx2:
        cubic_conv_avx2(image_in, nx_in, ny_in, image_out, nx_out, ny_out, x_coords, y_coords);
        return;
    case quintap::kTargetSse2:
        cubic_conv_sse2(image_in, nx_in, ny_in, image_out, nx_out, ny_out, x_coords, y_coords);
        return;
#endif
    default:
        cubic_conv_scalar(image_in, nx_in, ny_in, image_out, nx_out, ny_out, x_coords, y_coords);
        return;
    }
}

// Nearest integer, halves away from zero: floor(v + 0.5) for v > 0 and
// -floor(0.5 - v) otherwise (so 0 gives -0.0).
QUINTAP_EXPORT double roundval(double v)
{
    quintap::fp_default_env env;
    return quintap::canonical_nan(quintap::round_half_away(v));
}

QUINTAP_DEFINE_TARGET_QUERY()

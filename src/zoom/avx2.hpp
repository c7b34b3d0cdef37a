// The zoom's AVX2 kernels, over the rows-as-lanes layout of
// zoom/lanes4_plan.hpp: four output rows as the four lanes of a vector.
// Every function that uses AVX2 is compiled with the "avx2" target attribute
// (never "fma"), so nothing outside them does; the taps themselves are
// common/codegen_fence.hpp's pinned_rows4_pass_avx2, sum + product * weight
// as separate instructions.
#ifndef QUINTAP_ZOOM_AVX2_HPP
#define QUINTAP_ZOOM_AVX2_HPP

#include <stdint.h>

#if defined(__x86_64__)
#include <immintrin.h>

#include "common/canonical_nan.hpp"
#include "common/codegen_fence.hpp"
#include "common/cpu_target.hpp"
#include "zoom/lanes4_plan.hpp"
#include "zoom/plain.hpp"

namespace quintap {
namespace {

// --- Rows as lanes (zoom/lanes4_plan.hpp's rows4_layout) -------------------

// The products of one strip for the four rows of a group: q[m*qs + 4*x + l]
// = src[l][m*n_in + x] * wy[l][m] for its nx input columns, src[l] pointing
// at lane l's first input row at the strip's first column.  Each is one
// multiplication, as in the plain loop; two rows' pairs of columns are
// loaded into the halves of a vector and interleaved, so that the four
// lanes of an input column come out side by side.  Kept out of line (one
// call per group and strip), so that profiles show it apart.
__attribute__((noinline)) QUINTAP_AVX2 void rows4_products_avx2(double *q, int64_t qs, const double *const *src,
                                                                int64_t n_in, const double *const *wy, int64_t nx)
{
    for (int m = 0; m < kTaps; ++m) {
        const double *r0 = src[0] + m * n_in;
        const double *r1 = src[1] + m * n_in;
        const double *r2 = src[2] + m * n_in;
        const double *r3 = src[3] + m * n_in;
        const __m256d w = _mm256_setr_pd(wy[0][m], wy[1][m], wy[2][m], wy[3][m]);
        double *dst = q + m * qs;
        int64_t x = 0;
        for (; x + 4 <= nx; x += 4) {
            // a: columns x, x+1 of rows 0 | 2 (one in each half); b: of
            // rows 1 | 3; c, d: x+2, x+3.
            const __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r0 + x)), _mm_loadu_pd(r2 + x), 1);
            const __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r1 + x)), _mm_loadu_pd(r3 + x), 1);
            const __m256d c = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r0 + x + 2)), _mm_loadu_pd(r2 + x + 2), 1);
            const __m256d d = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r1 + x + 2)), _mm_loadu_pd(r3 + x + 2), 1);
            _mm256_store_pd(dst + 4 * x, _mm256_mul_pd(_mm256_unpacklo_pd(a, b), w));
            _mm256_store_pd(dst + 4 * x + 4, _mm256_mul_pd(_mm256_unpackhi_pd(a, b), w));
            _mm256_store_pd(dst + 4 * x + 8, _mm256_mul_pd(_mm256_unpacklo_pd(c, d), w));
            _mm256_store_pd(dst + 4 * x + 12, _mm256_mul_pd(_mm256_unpackhi_pd(c, d), w));
        }
        for (; x < nx; ++x) {
            dst[4 * x] = r0[x] * wy[0][m];
            dst[4 * x + 1] = r1[x] * wy[1][m];
            dst[4 * x + 2] = r2[x] * wy[2][m];
            dst[4 * x + 3] = r3[x] * wy[3][m];
        }
    }
}

// One pass: the 12 columns of ps over the four rows of a group, NW sets of
// 12/NW columns each with its own weights, one broadcast a tap per set (NW
// 1, 2, 3, 4, 6 or 12).  Each accumulator adds its 169 taps in the plain
// order (common/codegen_fence.hpp's pinned_rows4_pass_avx2); with FETCH
// (NW = 1) it also prefetches kFetchLines lines from fetch on.  LANES rows
// are stored, 4 but in a last group of fewer.  Kept out of line: one call
// per 12 x 4 pixels.
template <int NW, int LANES, bool FETCH = false>
__attribute__((noinline)) QUINTAP_AVX2 void rows4_pass_avx2(const rows4_pass *ps, const double *pw, const double *q,
                                                            int64_t qs, double *const *out_rows,
                                                            const char *fetch = nullptr)
{
    const double *src[kRowsCols];
    for (int k = 0; k < kRowsCols; ++k) {
        src[k] = q + 4 * ps->off[k];
    }
    double sums[4 * kRowsCols];
    pinned_rows4_pass_avx2<NW, FETCH>(sums, src, pw + ps->wat, qs, fetch);
    double *const r0 = out_rows[0];
    double *const r1 = out_rows[1];
    double *const r2 = out_rows[2];
    double *const r3 = out_rows[3];
#pragma GCC unroll 12
    for (int k = 0; k < kRowsCols; ++k) {
        const __m256d v = canonical_nan_avx2(_mm256_loadu_pd(sums + 4 * k));
        const __m128d lo = _mm256_castpd256_pd128(v);
        const __m128d hi = _mm256_extractf128_pd(v, 1);
        const int64_t j = ps->col[k];
        _mm_storel_pd(r0 + j, lo);
        if (LANES > 1) {
            _mm_storeh_pd(r1 + j, lo);
        }
        if (LANES > 2) {
            _mm_storel_pd(r2 + j, hi);
        }
        if (LANES > 3) {
            _mm_storeh_pd(r3 + j, hi);
        }
    }
}

// The pass of ps by the instance built for its sets and the group's rows.
template <int LANES>
QUINTAP_AVX2 void rows4_pass_fit_avx2(const rows4_pass *ps, const double *pw, const double *q, int64_t qs,
                                      double *const *out_rows)
{
    switch (ps->nw) {
    case 1: rows4_pass_avx2<1, LANES>(ps, pw, q, qs, out_rows); break;
    case 2: rows4_pass_avx2<2, LANES>(ps, pw, q, qs, out_rows); break;
    case 3: rows4_pass_avx2<3, LANES>(ps, pw, q, qs, out_rows); break;
    case 4: rows4_pass_avx2<4, LANES>(ps, pw, q, qs, out_rows); break;
    case 6: rows4_pass_avx2<6, LANES>(ps, pw, q, qs, out_rows); break;
    default: rows4_pass_avx2<12, LANES>(ps, pw, q, qs, out_rows); break;
    }
}

// The next group of four output rows from i (i < i1): up to four live rows
// (a last group of fewer repeats its last row in the spare lanes), the
// count in *lanes (0 when no live row is left), and the index after them.
inline int64_t rows4_next_group(const rows4_layout *z, int64_t i, int64_t i1, int64_t *rows, int *lanes)
{
    while (i < i1 && z->cls[i] < 0) {
        ++i;
    }
    int n = 0;
    while (n < 4 && i < i1 && z->cls[i] >= 0) {
        rows[n++] = i++;
    }
    for (int l = n; l < 4; ++l) {
        rows[l] = n > 0 ? rows[n - 1] : 0;
    }
    *lanes = n;
    return i;
}

// The input rows that the next group of a strip reads and the current one
// does not (8 of 19 at x0.5), over the strip's columns, fetched into the
// cache a few lines after each of the current group's passes.  Each row's
// stretch is a few KB, too short for the hardware's stream detection to run
// ahead of the product loop; the rows the two groups share are still in the
// second-level cache.
// A pass of one weight set takes the next 65 lines of the list
// (common/codegen_fence.hpp's fetching pass, five lines in each of its 13
// rows; a stretch shorter than that is taken whole, a longer one in parts),
// the others prefetch per_step lines after they return; whatever is left
// when the group's passes are done is prefetched then.
const int64_t kFetchLines = 65;

struct rows4_prefetch {
    uintptr_t row[4 * kTaps];  // the first line of each row's stretch
    int64_t nrows;
    int64_t lines;  // cache lines per row
    int64_t at_row;
    int64_t at_line;
    int64_t per_step;
};

inline void rows4_prefetch_plan(rows4_prefetch *pf, const rows4_layout *z, const double *image_in, int64_t n_in,
                                const int64_t *rows, int lanes, const int64_t *had, int had_lanes,
                                const rows4_strip *st, int64_t steps)
{
    // The rows of the group before, which its products have just read.
    const int64_t ha = z->centre[had[0]], hb = z->centre[had[had_lanes - 1]];
    const int64_t ex_lo = (ha < hb ? ha : hb) - kReach, ex_hi = (ha < hb ? hb : ha) + kReach;
    pf->nrows = 0;
    pf->at_row = 0;
    pf->at_line = 0;
    const uintptr_t first = (uintptr_t)(image_in + st->x0) & ~(uintptr_t)63;
    const uintptr_t last = (uintptr_t)(image_in + st->x0 + st->nx - 1);
    pf->lines = (int64_t)((last - first) / 64 + 1);
    for (int l = 0; l < lanes; ++l) {
        const int64_t c = z->centre[rows[l]];
        int64_t lo = c - kReach, hi = c + kReach;
        if (l > 0) {
            // The centres are monotonic in the row: skip the rows of the
            // lane before.
            const int64_t p = z->centre[rows[l - 1]];
            if (c > p) {
                lo = lo > p + kReach + 1 ? lo : p + kReach + 1;
            } else {
                hi = hi < p - kReach - 1 ? hi : p - kReach - 1;
            }
        }
        for (int64_t r = lo; r <= hi; ++r) {
            if (r >= ex_lo && r <= ex_hi) {
                continue;
            }
            pf->row[pf->nrows++] = first + (uintptr_t)(r * n_in * (int64_t)sizeof(double));
        }
    }
    const int64_t total = pf->nrows * pf->lines;
    pf->per_step = steps > 0 ? (total + steps - 1) / steps : total;
}

inline void rows4_prefetch_step(rows4_prefetch *pf)
{
    for (int64_t k = 0; k < pf->per_step && pf->at_row < pf->nrows; ++k) {
        __builtin_prefetch((const void *)(pf->row[pf->at_row] + (uintptr_t)(64 * pf->at_line)), 0, 3);
        if (++pf->at_line == pf->lines) {
            pf->at_line = 0;
            ++pf->at_row;
        }
    }
}

// Output rows i0 <= i < i1 by the rows-as-lanes layout: strip by strip, and
// in each strip the live rows four at a time (a last group of fewer repeats
// its last row in the spare lanes, which are not stored), so that the input
// rows consecutive groups share are read from the second-level cache; while
// a group's passes run, the rows new to the next group are fetched.
QUINTAP_AVX2 void zoom_rows4_avx2(const rows4_layout *z, double *scratch, const double *image_in, int64_t n_in,
                                  double *image_out, int64_t i0, int64_t i1)
{
    double *q = (double *)(((uintptr_t)scratch + 63) & ~(uintptr_t)63);
    const int64_t qs = z->q_stride;
    rows4_prefetch pf = {};
    for (int64_t s = 0; s < z->nstrips; ++s) {
        const rows4_strip *st = &z->strips[s];
        int64_t rows[4], next_rows[4];
        int lanes = 0, next_lanes = 0;
        int64_t i = rows4_next_group(z, i0, i1, next_rows, &next_lanes);
        while (next_lanes > 0) {
            lanes = next_lanes;
            for (int l = 0; l < 4; ++l) {
                rows[l] = next_rows[l];
            }
            i = rows4_next_group(z, i, i1, next_rows, &next_lanes);
            double *out_rows[4];
            const double *wy[4];
            const double *src[4];
            for (int l = 0; l < 4; ++l) {
                out_rows[l] = image_out + rows[l] * z->n_out;
                wy[l] = z->cw + z->cls[rows[l]] * kTaps;
                src[l] = image_in + (z->centre[rows[l]] - kReach) * n_in + st->x0;
            }
            rows4_products_avx2(q, qs, src, n_in, wy, st->nx);
            pf.nrows = 0;
            pf.at_row = 0;
            pf.per_step = 0;
            if (next_lanes > 0) {
                rows4_prefetch_plan(&pf, z, image_in, n_in, next_rows, next_lanes, rows, lanes, st, st->count);
            }
            for (int64_t k = st->first; k < st->first + st->count; ++k) {
                const rows4_pass *ps = &z->passes[k];
                if (ps->nw == 1 && pf.at_row < pf.nrows) {
                    const char *at = (const char *)(pf.row[pf.at_row] + (uintptr_t)(64 * pf.at_line));
                    pf.at_line += kFetchLines;
                    if (pf.at_line >= pf.lines) {
                        pf.at_line = 0;
                        ++pf.at_row;
                    }
                    if (lanes == 4) {
                        rows4_pass_avx2<1, 4, true>(ps, z->pw, q, qs, out_rows, at);
                    } else if (lanes == 3) {
                        rows4_pass_avx2<1, 3, true>(ps, z->pw, q, qs, out_rows, at);
                    } else if (lanes == 2) {
                        rows4_pass_avx2<1, 2, true>(ps, z->pw, q, qs, out_rows, at);
                    } else {
                        rows4_pass_avx2<1, 1, true>(ps, z->pw, q, qs, out_rows, at);
                    }
                    continue;
                }
                if (lanes == 4) {
                    rows4_pass_fit_avx2<4>(ps, z->pw, q, qs, out_rows);
                } else if (lanes == 3) {
                    rows4_pass_fit_avx2<3>(ps, z->pw, q, qs, out_rows);
                } else if (lanes == 2) {
                    rows4_pass_fit_avx2<2>(ps, z->pw, q, qs, out_rows);
                } else {
                    rows4_pass_fit_avx2<1>(ps, z->pw, q, qs, out_rows);
                }
                rows4_prefetch_step(&pf);
            }
            pf.per_step = pf.nrows * pf.lines;
            rows4_prefetch_step(&pf);
        }
    }
}

}  // namespace
}  // namespace quintap

#endif  // __x86_64__

#endif  // QUINTAP_ZOOM_AVX2_HPP

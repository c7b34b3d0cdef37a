// The zoom's AVX2 kernels: the four-lane layout of zoom/lanes4_plan.hpp,
// each group's four lanes one vector.  Every function that uses AVX2 is
// compiled with the "avx2" target attribute (never "fma"), so nothing
// outside them does; the taps themselves are the pinned_*_avx2 of
// common/codegen_fence.hpp, sum + product * weight as separate instructions.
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

// products[m][x] = image_in[(cy - 6 + m)*n_in + x] * table[i][m] for the 13
// input rows of output row i: each product is one multiplication, as in the
// plain loop (D = 2: even columns, then odd ones; with copy_offset, the
// same products again that many doubles further on).
QUINTAP_AVX2 void row_products4_avx2(const zoom_layout4 *z, double *products, const double *image_in,
                                     int64_t n_in, int64_t cy, int64_t i)
{
    const int64_t half = z->prod_stride / 2;
    for (int m = 0; m < kTaps; ++m) {
        const double wy = weight4(z, i, m);
        const double *src = image_in + (cy - kReach + m) * n_in;
        double *dst = products + m * z->prod_stride;
        const __m256d w = _mm256_set1_pd(wy);
        int64_t x = 0;
        if (z->spread == 1 && z->copy_offset > 0) {
            double *copy = dst + z->copy_offset;
            for (; x + 4 <= n_in; x += 4) {
                const __m256d v = _mm256_mul_pd(_mm256_loadu_pd(src + x), w);
                _mm256_storeu_pd(dst + x, v);
                _mm256_storeu_pd(copy + x, v);
            }
            for (; x < n_in; ++x) {
                dst[x] = src[x] * wy;
                copy[x] = dst[x];
            }
        } else if (z->spread == 1) {
            for (; x + 4 <= n_in; x += 4) {
                _mm256_storeu_pd(dst + x, _mm256_mul_pd(_mm256_loadu_pd(src + x), w));
            }
            for (; x < n_in; ++x) {
                dst[x] = src[x] * wy;
            }
        } else {
            for (; x + 8 <= n_in; x += 8) {
                const __m256d a = _mm256_mul_pd(_mm256_loadu_pd(src + x), w);
                const __m256d b = _mm256_mul_pd(_mm256_loadu_pd(src + x + 4), w);
                // (x0 x4 x2 x6) and (x1 x5 x3 x7), put in column order.
                _mm256_storeu_pd(dst + x / 2, _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8));
                _mm256_storeu_pd(dst + half + x / 2, _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8));
            }
            for (; x < n_in; ++x) {
                dst[(x & 1) * half + (x >> 1)] = src[x] * wy;
            }
        }
    }
}

// Stores the sums of one group (lanes in load order) into its columns;
// lanes with centre -1 are left alone when `all` is false.
QUINTAP_AVX2 inline void store_group4_avx2(const zoom_layout4 *z, int64_t g, __m256d sum, bool all,
                                           double *out_row)
{
    sum = canonical_nan_avx2(sum);
    if (all && z->step == 1) {
        if (z->reversed) {
            _mm256_storeu_pd(out_row + column4(z, g, 3), _mm256_permute4x64_pd(sum, 0x1B));
        } else {
            _mm256_storeu_pd(out_row + column4(z, g, 0), sum);
        }
        return;
    }
    alignas(32) double v[4];
    _mm256_store_pd(v, sum);
    for (int l = 0; l < 4; ++l) {
        if (all || z->centre[4 * g + l] >= 0) {
            out_row[column4(z, g, l)] = v[l];
        }
    }
}

// Stores the S group sums of block b (load order), whole vectors where the
// block's columns allow it: S = 1, 2 and 4 are transposed in registers.
template <int S>
QUINTAP_AVX2 inline void store_block4_avx2(const zoom_layout4 *z, int64_t b, const __m256d *sum,
                                           double *out_row)
{
    __m256d v[S];
    for (int r = 0; r < S; ++r) {
        v[r] = canonical_nan_avx2(sum[r]);
        if (z->reversed) {
            v[r] = _mm256_permute4x64_pd(v[r], 0x1B);
        }
    }
    // Lane l of v[r] now goes to column 4S*blk + r + S*l.
    double *dst = out_row + 4 * S * (z->reversed ? z->nblocks - 1 - b : b);
    if (S == 1) {
        _mm256_storeu_pd(dst, v[0]);
    } else if (S == 2) {
        const __m256d lo = _mm256_unpacklo_pd(v[0], v[1 % S]);
        const __m256d hi = _mm256_unpackhi_pd(v[0], v[1 % S]);
        _mm256_storeu_pd(dst, _mm256_permute2f128_pd(lo, hi, 0x20));
        _mm256_storeu_pd(dst + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
    } else if (S == 4) {
        const __m256d t0 = _mm256_unpacklo_pd(v[0], v[1 % S]);
        const __m256d t1 = _mm256_unpackhi_pd(v[0], v[1 % S]);
        const __m256d t2 = _mm256_unpacklo_pd(v[2 % S], v[3 % S]);
        const __m256d t3 = _mm256_unpackhi_pd(v[2 % S], v[3 % S]);
        _mm256_storeu_pd(dst, _mm256_permute2f128_pd(t0, t2, 0x20));
        _mm256_storeu_pd(dst + 4, _mm256_permute2f128_pd(t1, t3, 0x20));
        _mm256_storeu_pd(dst + 8, _mm256_permute2f128_pd(t0, t2, 0x31));
        _mm256_storeu_pd(dst + 12, _mm256_permute2f128_pd(t1, t3, 0x31));
    } else {
        alignas(32) double t[4 * S];
        for (int r = 0; r < S; ++r) {
            _mm256_store_pd(t + 4 * r, v[r]);
        }
        for (int r = 0; r < S; ++r) {
            for (int l = 0; l < 4; ++l) {
                dst[r + S * l] = t[4 * r + l];
            }
        }
    }
}

// NB blocks of S groups from block `first`: each tap of each group is one
// unaligned load of a product row.  Group r of block first+k reads the
// centres of group r of the first block plus 4*D*k, so one pointer per
// group of the first block (two with D = 2: even and odd taps) serves all
// blocks.  Shared: the weight vectors of the first block's groups serve all
// blocks too, loaded once per tap.
//
// PH >= 0 (D = 1 with S <= 2; the code also knows D = 2 with S = 1, the odd
// taps' pointer being the second): the first pointer's first product is
// PH & 7 doubles past a 64-byte boundary and the second one's (the second
// group's) PH >> 3 further; every load that would then straddle two cache
// lines (3 in 8 of them, each costing a second access) reads the copy of
// the products 32 bytes off instead, where it does not.
//
// The weight pointer is made opaque at each input row (QUINTAP_OPAQUE_PTR,
// no instruction), so that the weight loads stay inside the m loop instead
// of being hoisted: 26 weight vectors do not fit in registers, and spilled
// they cost a load each as well as the stores.  The taps keep each sum in
// its register between its adds, so that all of them are in flight.
template <int NB, int S, int D, bool SHARED, int PH = -1>
QUINTAP_AVX2 void zoom_blocks4_avx2(const zoom_layout4 *z, const double *products, int64_t first,
                                    double *out_row)
{
    constexpr int G = NB * S;
    const int64_t ps = z->prod_stride;
    const double *even[S];
    const double *odd[S];
    for (int r = 0; r < S; ++r) {
        const int64_t q = z->lo[first * S + r] - kReach;
        even[r] = product4(z, products, q);
        odd[r] = product4(z, products, q + 1);
    }
    const double *w = z->weights + first * S * kLaneWeights;
    __m256d sum[G];
    for (int g = 0; g < G; ++g) {
        sum[g] = _mm256_setzero_pd();
    }
    for (int m = 0; m < kTaps; ++m) {
        const double *wm = w;
        QUINTAP_OPAQUE_PTR(wm);
        // This row's pointers, opaque so that GCC does not hoist every
        // pointer-plus-offset out of the loop (into spilled registers).
        const double *re[S], *ro[S], *ce[S], *co[S];
        for (int r = 0; r < S; ++r) {
            re[r] = even[r] + m * ps;
            ro[r] = odd[r] + m * ps;
            ce[r] = re[r] + (PH >= 0 ? z->copy_offset : 0);
            co[r] = ro[r] + (PH >= 0 ? z->copy_offset : 0);
            QUINTAP_OPAQUE_PTR(re[r]);
            if (D == 2) {
                QUINTAP_OPAQUE_PTR(ro[r]);
            }
            if (PH >= 0) {
                QUINTAP_OPAQUE_PTR(ce[r]);
                if (D == 2) {
                    QUINTAP_OPAQUE_PTR(co[r]);
                }
            }
        }
        if constexpr (S == 2 && D == 1 && SHARED && PH >= 0) {
            // The second group's centres are the first's plus PH >> 3 (0
            // or 1), so its tap p - (PH >> 3) reads the four products of
            // the first group's tap p: one load serves both.
            constexpr int delta = PH >> 3;
#pragma GCC unroll 14
            for (int p = 0; p < kTaps + delta; ++p) {
                const bool ta = p < kTaps;
                const bool tb = p - delta >= 0 && p - delta < kTaps;
                __m256d wa = _mm256_setzero_pd(), wb = _mm256_setzero_pd();
                if (ta) {
                    wa = _mm256_load_pd(wm + 4 * p);
                }
                if (tb) {
                    wb = _mm256_load_pd(wm + kLaneWeights + 4 * (p - delta));
                }
#pragma GCC unroll 16
                for (int k = 0; k < NB; ++k) {
                    const double *src = ((((PH & 7) + p + 4 * k) & 7) >= 5 ? ce[0] : re[0]) + p + 4 * k;
                    const __m256d v = pinned_load_avx2(src);
                    if (ta) {
                        sum[2 * k] = pinned_tap_reg_avx2(sum[2 * k], v, wa);
                    }
                    if (tb) {
                        sum[2 * k + 1] = pinned_tap_reg_avx2(sum[2 * k + 1], v, wb);
                    }
                }
            }
            continue;
        }
#pragma GCC unroll 13
        for (int p = 0; p < kTaps; ++p) {
            __m256d wr[S];
            if (SHARED) {
                for (int r = 0; r < S; ++r) {
                    wr[r] = _mm256_load_pd(wm + r * kLaneWeights + 4 * p);
                }
            }
#pragma GCC unroll 16
            for (int k = 0; k < NB; ++k) {
#pragma GCC unroll 8
                for (int r = 0; r < S; ++r) {
                    const int g = k * S + r;
                    const double *src = D == 1 ? re[r] + p : (p % 2 == 0 ? re[r] + p / 2 : ro[r] + p / 2);
                    if (PH >= 0) {
                        // Where in its 64-byte line the load starts, in doubles.
                        const int at = D == 1 ? (PH & 7) + r * (PH >> 3) + p + 4 * k
                                              : (PH & 7) + (p % 2) * (PH >> 3) + p / 2 + 4 * k;
                        if ((at & 7) >= 5) {
                            src = D == 1 ? ce[r] + p : (p % 2 == 0 ? ce[r] + p / 2 : co[r] + p / 2);
                        }
                    }
                    if (SHARED) {
                        sum[g] = pinned_tap_avx2(sum[g], src + 4 * k, wr[r]);
                    } else {
                        sum[g] = pinned_tap_mem_avx2(sum[g], src + 4 * k, wm + g * kLaneWeights + 4 * p);
                    }
                }
            }
        }
    }
    // Unrolled, so that sum is never indexed at run time (it would then
    // live in memory).
#pragma GCC unroll 16
    for (int k = 0; k < NB; ++k) {
        __m256d t[S];  // a copy, so that sum's address is never taken
        for (int r = 0; r < S; ++r) {
            t[r] = sum[k * S + r];
        }
        store_block4_avx2<S>(z, first + k, t, out_row);
    }
}

// G entries of the list from `first`, all of one kind (kPassLoad,
// kPassShift or kPassPermute), each with its own pointer and weights.
template <int G, int KIND>
QUINTAP_AVX2 void zoom_list4_avx2(const zoom_layout4 *z, const double *products, int64_t first, double *out_row)
{
    const int64_t ps = z->prod_stride;
    const double *src[G];
    __m256i ctl[G];
    for (int g = 0; g < G; ++g) {
        src[g] = products + z->llo[first + g] - kReach;
        ctl[g] = _mm256_loadu_si256((const __m256i *)(z->lctl + 4 * (first + g)));
    }
    const double *w = z->lweights + first * kLaneWeights;
    __m256d sum[G];
    for (int g = 0; g < G; ++g) {
        sum[g] = _mm256_setzero_pd();
    }
    for (int m = 0; m < kTaps; ++m) {
        const int64_t mo = m * ps;
        const double *wm = w;
        QUINTAP_OPAQUE_PTR(wm);
#pragma GCC unroll 13
        for (int p = 0; p < kTaps; ++p) {
            for (int g = 0; g < G; ++g) {
                const double *wp = wm + g * kLaneWeights + 4 * p;
                if (KIND == kPassLoad) {
                    sum[g] = pinned_tap_mem_avx2(sum[g], src[g] + mo + p, wp);
                } else if (KIND == kPassShift) {
                    sum[g] = pinned_tap_shift_avx2(sum[g], src[g] + mo + p, ctl[g], wp);
                } else {
                    sum[g] = pinned_tap_permute_avx2(sum[g], src[g] + mo + p, ctl[g], wp);
                }
            }
        }
    }
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        store_group4_avx2(z, z->lgroup[first + g], sum[g], true, out_row);
    }
}

// P pairs of list entries from pair `first` (see kPassPair0): each load of
// four products serves the tap p of the pair's first entry and the tap
// p - DELTA of its second, each sum still adding its taps in order.
template <int P, int DELTA, bool SHIFT>
QUINTAP_AVX2 void zoom_pairs4_avx2(const zoom_layout4 *z, const double *products, int64_t first, double *out_row)
{
    const int64_t ps = z->prod_stride;
    const double *src[P];
    __m256d ctl[2 * P];
    for (int k = 0; k < P; ++k) {
        src[k] = products + z->llo[2 * (first + k)] - kReach;
    }
    for (int g = 0; g < 2 * P; ++g) {
        ctl[g] = SHIFT ? _mm256_castsi256_pd(_mm256_loadu_si256((const __m256i *)(z->lctl + 4 * (2 * first + g))))
                       : _mm256_setzero_pd();
    }
    const double *w = z->lweights + 2 * first * kLaneWeights;
    __m256d sum[2 * P];
    for (int g = 0; g < 2 * P; ++g) {
        sum[g] = _mm256_setzero_pd();
    }
    for (int m = 0; m < kTaps; ++m) {
        const int64_t mo = m * ps;
        const double *wm = w;
        QUINTAP_OPAQUE_PTR(wm);
#pragma GCC unroll 14
        for (int p = 0; p < kTaps + DELTA; ++p) {
#pragma GCC unroll 8
            for (int k = 0; k < P; ++k) {
                const __m256d v = pinned_load_avx2(src[k] + mo + p);
                const __m256d v1 = SHIFT ? pinned_load_avx2(src[k] + mo + p + 1) : v;
                if (p < kTaps) {
                    const __m256d x = SHIFT ? _mm256_blendv_pd(v, v1, ctl[2 * k]) : v;
                    sum[2 * k] = pinned_tap_regmem_avx2(sum[2 * k], x, wm + 2 * k * kLaneWeights + 4 * p);
                }
                if (p >= DELTA) {
                    const __m256d x = SHIFT ? _mm256_blendv_pd(v, v1, ctl[2 * k + 1]) : v;
                    sum[2 * k + 1] =
                        pinned_tap_regmem_avx2(sum[2 * k + 1], x, wm + (2 * k + 1) * kLaneWeights + 4 * (p - DELTA));
                }
            }
        }
    }
#pragma GCC unroll 16
    for (int g = 0; g < 2 * P; ++g) {
        store_group4_avx2(z, z->lgroup[2 * first + g], sum[g], true, out_row);
    }
}

template <int DELTA, bool SHIFT>
QUINTAP_AVX2 void zoom_pairs4_fit_avx2(const zoom_layout4 *z, const double *products, const zoom_pass4 &ps,
                                       double *out_row)
{
    // The sizes tile_pass4 makes of kPairGroups or kShiftPairGroups.
    constexpr int most = SHIFT ? kShiftPairGroups : kPairGroups;
    if (ps.count == most) {
        zoom_pairs4_avx2<most, DELTA, SHIFT>(z, products, ps.first, out_row);
    } else if (most > 4 && ps.count == 4) {
        zoom_pairs4_avx2<(most > 4 ? 4 : 1), DELTA, SHIFT>(z, products, ps.first, out_row);
    } else if (most > 2 && ps.count == 2) {
        zoom_pairs4_avx2<(most > 2 ? 2 : 1), DELTA, SHIFT>(z, products, ps.first, out_row);
    } else {
        zoom_pairs4_avx2<1, DELTA, SHIFT>(z, products, ps.first, out_row);
    }
}

template <int KIND>
QUINTAP_AVX2 void zoom_list4_fit_avx2(const zoom_layout4 *z, const double *products, const zoom_pass4 &ps,
                                      double *out_row)
{
    switch (ps.count) {
    case kPermuteGroups:
        zoom_list4_avx2<kPermuteGroups, KIND>(z, products, ps.first, out_row);
        break;
    case 4:
        zoom_list4_avx2<4, KIND>(z, products, ps.first, out_row);
        break;
    case 2:
        zoom_list4_avx2<2, KIND>(z, products, ps.first, out_row);
        break;
    default:
        zoom_list4_avx2<1, KIND>(z, products, ps.first, out_row);
        break;
    }
}

// One group lane by lane: any centres, any of them outside.
template <int D>
QUINTAP_AVX2 void zoom_any4_avx2(const zoom_layout4 *z, const double *products, int64_t g, double *out_row)
{
    const int64_t ps = z->prod_stride;
    const double *even[4];
    const double *odd[4];
    for (int l = 0; l < 4; ++l) {
        const int64_t c = z->centre[4 * g + l];
        const int64_t q = (c >= 0 ? c : kReach) - kReach;
        even[l] = product4(z, products, q);
        odd[l] = product4(z, products, q + 1);
    }
    const double *w = z->weights + g * kLaneWeights;
    __m256d sum = _mm256_setzero_pd();
    for (int m = 0; m < kTaps; ++m) {
        const int64_t mo = m * ps;
        for (int p = 0; p < kTaps; ++p) {
            const int64_t at = mo + (D == 1 ? p : p / 2);
            const double *const *s = D == 1 || p % 2 == 0 ? even : odd;
            const __m256d pix = _mm256_setr_pd(s[0][at], s[1][at], s[2][at], s[3][at]);
            sum = _mm256_add_pd(sum, _mm256_mul_pd(pix, _mm256_load_pd(w + 4 * p)));
        }
    }
    store_group4_avx2(z, g, sum, false, out_row);
}

// Calls the PH = ph instance of the NB-block kernel, ph in PH..15.
template <int NB, int S, int D, int PH>
QUINTAP_AVX2 void zoom_blocks4_phased_avx2(int ph, const zoom_layout4 *z, const double *products, int64_t first,
                                           double *out_row)
{
    if constexpr (PH < (S == 1 && D == 1 ? 8 : 16)) {
        if (ph == PH) {
            zoom_blocks4_avx2<NB, S, D, true, PH>(z, products, first, out_row);
        } else {
            zoom_blocks4_phased_avx2<NB, S, D, PH + 1>(ph, z, products, first, out_row);
        }
    }
}

template <int S, int D, bool SHARED>
QUINTAP_AVX2 void zoom_blocks4_fit_avx2(const zoom_layout4 *z, const double *products, const zoom_pass4 &ps,
                                        double *out_row)
{
    constexpr int most = max_blocks4(S, SHARED, false);
    if constexpr (SHARED && D == 1 && S <= 2) {
        if (ps.count == most && z->copy_offset > 0) {
            const int64_t q = z->lo[ps.first * S] - kReach;
            // The second pointer's offset from the first, in doubles mod 8.
            const int64_t step = D == 2 ? (q & 1) : S == 2 ? z->lo[ps.first * S + 1] - z->lo[ps.first * S] : 0;
            if (step == 0 || step == 1) {
                const int ph = (int)((D == 1 ? q : q >> 1) & 7) + 8 * (int)step;
                zoom_blocks4_phased_avx2<most, S, D, 0>(ph, z, products, ps.first, out_row);
                return;
            }
        }
    }
    if (ps.count == most) {
        zoom_blocks4_avx2<most, S, D, SHARED>(z, products, ps.first, out_row);
    } else if (most > 4 && ps.count == 4) {
        zoom_blocks4_avx2<(most > 4 ? 4 : 1), S, D, SHARED>(z, products, ps.first, out_row);
    } else if (most > 2 && ps.count == 2) {
        zoom_blocks4_avx2<(most > 2 ? 2 : 1), S, D, SHARED>(z, products, ps.first, out_row);
    } else {
        zoom_blocks4_avx2<1, S, D, SHARED>(z, products, ps.first, out_row);
    }
}

template <int S, int D>
QUINTAP_AVX2 void zoom_pass4_avx2(const zoom_layout4 *z, const double *products, const zoom_pass4 &ps,
                                  double *out_row)
{
    if (ps.kind == kPassShared) {
        if constexpr (S == 1 || S == 2 || S == 4) {
            zoom_blocks4_fit_avx2<S, D, true>(z, products, ps, out_row);
        }
    } else if (ps.kind == kPassBlocks) {
        zoom_blocks4_fit_avx2<S, D, false>(z, products, ps, out_row);
    } else if (ps.kind == kPassLoad) {
        zoom_list4_fit_avx2<kPassLoad>(z, products, ps, out_row);
    } else if (ps.kind == kPassShift) {
        zoom_list4_fit_avx2<kPassShift>(z, products, ps, out_row);
    } else if (ps.kind == kPassPermute) {
        zoom_list4_fit_avx2<kPassPermute>(z, products, ps, out_row);
    } else if (ps.kind == kPassPair0) {
        zoom_pairs4_fit_avx2<0, false>(z, products, ps, out_row);
    } else if (ps.kind == kPassPair1) {
        zoom_pairs4_fit_avx2<1, false>(z, products, ps, out_row);
    } else if (ps.kind == kPassShiftPair0) {
        zoom_pairs4_fit_avx2<0, true>(z, products, ps, out_row);
    } else if (ps.kind == kPassShiftPair1) {
        zoom_pairs4_fit_avx2<1, true>(z, products, ps, out_row);
    } else {
        zoom_any4_avx2<D>(z, products, ps.first, out_row);
    }
}

// One output row: every pass of the plan.  The kernel set of
// zoom_row4_dispatch.
struct row4_avx2 {
    template <int S, int D>
    QUINTAP_AVX2 static void run(const zoom_layout4 *z, const double *products, double *out_row)
    {
        for (int64_t k = 0; k < z->npasses; ++k) {
            zoom_pass4_avx2<S, D>(z, products, z->passes[k], out_row);
        }
    }
};

// --- Rows as lanes (zoom/lanes4_plan.hpp's rows4_layout) -------------------

// The products of one strip for the four rows of a group: q[m*qs + 4*x + l]
// = src[l][m*n_in + x] * wy[l][m] for its nx input columns, src[l] pointing
// at lane l's first input row at the strip's first column.  Each is one
// multiplication, as in the plain loop; two rows' pairs of columns are
// loaded into the halves of a vector and interleaved, so that the four
// lanes of an input column come out side by side.
__attribute__((noinline)) QUINTAP_AVX2 void rows4_products_avx2(double *q, int64_t qs, const double *const *src, int64_t n_in,
                                      const double *const *wy, int64_t nx)
{
    for (int m = 0; m < kTaps; ++m) {
        const double *r0 = src[0] + m * n_in;
        const double *r1 = src[1] + m * n_in;
        const double *r2 = src[2] + m * n_in;
        const double *r3 = src[3] + m * n_in;
        const __m256d w0 = _mm256_set1_pd(wy[0][m]);
        const __m256d w1 = _mm256_set1_pd(wy[1][m]);
        const __m256d w2 = _mm256_set1_pd(wy[2][m]);
        const __m256d w3 = _mm256_set1_pd(wy[3][m]);
        double *dst = q + m * qs;
        int64_t x = 0;
        for (; x + 4 <= nx; x += 4) {
            // Rows 0-3 of columns x..x+3, multiplied by their weights,
            // then transposed into the four columns' lane vectors.
            const __m256d a = _mm256_mul_pd(_mm256_loadu_pd(r0 + x), w0);
            const __m256d b = _mm256_mul_pd(_mm256_loadu_pd(r1 + x), w1);
            const __m256d c = _mm256_mul_pd(_mm256_loadu_pd(r2 + x), w2);
            const __m256d d = _mm256_mul_pd(_mm256_loadu_pd(r3 + x), w3);
            const __m256d ab0 = _mm256_unpacklo_pd(a, b);  // a0 b0 a2 b2
            const __m256d ab1 = _mm256_unpackhi_pd(a, b);  // a1 b1 a3 b3
            const __m256d cd0 = _mm256_unpacklo_pd(c, d);
            const __m256d cd1 = _mm256_unpackhi_pd(c, d);
            _mm256_store_pd(dst + 4 * x, _mm256_permute2f128_pd(ab0, cd0, 0x20));
            _mm256_store_pd(dst + 4 * x + 4, _mm256_permute2f128_pd(ab1, cd1, 0x20));
            _mm256_store_pd(dst + 4 * x + 8, _mm256_permute2f128_pd(ab0, cd0, 0x31));
            _mm256_store_pd(dst + 4 * x + 12, _mm256_permute2f128_pd(ab1, cd1, 0x31));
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
// 12/NW columns each with its own weights, one broadcast a tap per set
// (NW 1 or 12).  Each accumulator adds its 169 taps in the plain order,
// (common/codegen_fence.hpp's pinned_rows4_pass_avx2).
template <int NW>
__attribute__((noinline)) QUINTAP_AVX2 void rows4_pass_avx2(const rows4_pass *ps, const double *pw, const double *q, int64_t qs,
                                  double *const *out_rows, int lanes)
{
    const double *src[kRowsCols];
    for (int k = 0; k < kRowsCols; ++k) {
        src[k] = q + 4 * ps->off[k];
    }
    double sums[4 * kRowsCols];
    pinned_rows4_pass_avx2<NW>(sums, src, pw + ps->wat, qs);
#pragma GCC unroll 12
    for (int k = 0; k < kRowsCols; ++k) {
        alignas(32) double v[4];
        _mm256_store_pd(v, canonical_nan_avx2(_mm256_loadu_pd(sums + 4 * k)));
        const int64_t j = ps->col[k];
        for (int l = 0; l < lanes; ++l) {
            out_rows[l][j] = v[l];
        }
    }
}

// Output rows i0 <= i < i1 by the rows-as-lanes layout: the live ones four
// at a time (a last group of fewer repeats its last row in the spare lanes,
// which are not stored), each group strip by strip.
QUINTAP_AVX2 void zoom_rows4_avx2(const rows4_layout *z, double *scratch, const double *image_in, int64_t n_in,
                                  double *image_out, int64_t i0, int64_t i1)
{
    double *q = (double *)(((uintptr_t)scratch + 63) & ~(uintptr_t)63);
    const int64_t qs = z->q_stride;
    int64_t i = i0;
    while (i < i1) {
        if (z->cls[i] < 0) {
            ++i;
            continue;
        }
        int64_t rows[4];
        int lanes = 0;
        while (lanes < 4 && i < i1 && z->cls[i] >= 0) {
            rows[lanes++] = i++;
        }
        double *out_rows[4];
        const double *wy[4];
        const double *src[4];
        for (int l = 0; l < 4; ++l) {
            const int64_t r = rows[l < lanes ? l : lanes - 1];
            out_rows[l] = image_out + r * z->n_out;
            wy[l] = z->cw + z->cls[r] * kTaps;
        }
        for (int64_t s = 0; s < z->nstrips; ++s) {
            const rows4_strip *st = &z->strips[s];
            for (int l = 0; l < 4; ++l) {
                const int64_t r = rows[l < lanes ? l : lanes - 1];
                src[l] = image_in + (z->centre[r] - kReach) * n_in + st->x0;
            }
            rows4_products_avx2(q, qs, src, n_in, wy, st->nx);
            for (int64_t k = st->first; k < st->first + st->count; ++k) {
                const rows4_pass *ps = &z->passes[k];
                switch (ps->nw) {
                case 1: rows4_pass_avx2<1>(ps, z->pw, q, qs, out_rows, lanes); break;
                case 2: rows4_pass_avx2<2>(ps, z->pw, q, qs, out_rows, lanes); break;
                case 3: rows4_pass_avx2<3>(ps, z->pw, q, qs, out_rows, lanes); break;
                case 4: rows4_pass_avx2<4>(ps, z->pw, q, qs, out_rows, lanes); break;
                case 6: rows4_pass_avx2<6>(ps, z->pw, q, qs, out_rows, lanes); break;
                default: rows4_pass_avx2<12>(ps, z->pw, q, qs, out_rows, lanes); break;
                }
            }
        }
    }
}

}  // namespace
}  // namespace quintap

#endif  // __x86_64__

#endif  // QUINTAP_ZOOM_AVX2_HPP

// The zoom's SSE2 kernels: the four-lane layout of zoom/lanes4_plan.hpp,
// each group's four lanes as two halves of two doubles.  SSE2 is the x86-64
// baseline, so these need no target attribute.
#ifndef QUINTAP_ZOOM_SSE2_HPP
#define QUINTAP_ZOOM_SSE2_HPP

#include <stdint.h>

#if defined(__x86_64__)
#include <immintrin.h>

#include "common/canonical_nan.hpp"
#include "common/codegen_fence.hpp"
#include "zoom/lanes4_plan.hpp"
#include "zoom/plain.hpp"

namespace quintap {
namespace {

// products[m][x] = image_in[(cy - 6 + m)*n_in + x] * table[i][m] for the 13
// input rows of output row i: each product is one multiplication, as in the
// plain loop (D = 2: even columns, then odd ones).
void row_products4_sse2(const zoom_layout4 *z, double *products, const double *image_in, int64_t n_in,
                        int64_t cy, int64_t i)
{
    const int64_t half = z->prod_stride / 2;
    for (int m = 0; m < kTaps; ++m) {
        const double wy = weight4(z, i, m);
        const double *src = image_in + (cy - kReach + m) * n_in;
        double *dst = products + m * z->prod_stride;
        const __m128d w = _mm_set1_pd(wy);
        int64_t x = 0;
        if (z->spread == 1) {
            for (; x + 2 <= n_in; x += 2) {
                _mm_storeu_pd(dst + x, _mm_mul_pd(_mm_loadu_pd(src + x), w));
            }
            for (; x < n_in; ++x) {
                dst[x] = src[x] * wy;
            }
        } else {
            for (; x + 4 <= n_in; x += 4) {
                const __m128d a = _mm_mul_pd(_mm_loadu_pd(src + x), w);
                const __m128d b = _mm_mul_pd(_mm_loadu_pd(src + x + 2), w);
                _mm_storeu_pd(dst + x / 2, _mm_unpacklo_pd(a, b));
                _mm_storeu_pd(dst + half + x / 2, _mm_unpackhi_pd(a, b));
            }
            for (; x < n_in; ++x) {
                dst[(x & 1) * half + (x >> 1)] = src[x] * wy;
            }
        }
    }
}

// Stores the sums of one group (lanes in load order, 0-1 in a and 2-3 in b)
// into its columns; lanes with centre -1 are left alone when `all` is false.
inline void store_group4_sse2(const zoom_layout4 *z, int64_t g, __m128d a, __m128d b, bool all, double *out_row)
{
    a = canonical_nan_sse2(a);
    b = canonical_nan_sse2(b);
    if (all && z->step == 1) {
        if (z->reversed) {
            double *dst = out_row + column4(z, g, 3);
            _mm_storeu_pd(dst, _mm_shuffle_pd(b, b, 1));
            _mm_storeu_pd(dst + 2, _mm_shuffle_pd(a, a, 1));
        } else {
            double *dst = out_row + column4(z, g, 0);
            _mm_storeu_pd(dst, a);
            _mm_storeu_pd(dst + 2, b);
        }
        return;
    }
    alignas(16) double v[4];
    _mm_store_pd(v, a);
    _mm_store_pd(v + 2, b);
    for (int l = 0; l < 4; ++l) {
        if (all || z->centre[4 * g + l] >= 0) {
            out_row[column4(z, g, l)] = v[l];
        }
    }
}

// Stores the S group sums of block b (load order), whole vectors where the
// block's columns allow it: S = 1 and 2 are transposed in registers.
template <int S>
inline void store_block4_sse2(const zoom_layout4 *z, int64_t b, const __m128d *lo, const __m128d *hi,
                              double *out_row)
{
    // v[2r], v[2r+1]: lanes 0-1 and 2-3 of group r in column order.
    __m128d v[2 * S];
    for (int r = 0; r < S; ++r) {
        const __m128d a = canonical_nan_sse2(lo[r]);
        const __m128d c = canonical_nan_sse2(hi[r]);
        if (z->reversed) {
            v[2 * r] = _mm_shuffle_pd(c, c, 1);
            v[2 * r + 1] = _mm_shuffle_pd(a, a, 1);
        } else {
            v[2 * r] = a;
            v[2 * r + 1] = c;
        }
    }
    double *dst = out_row + 4 * S * (z->reversed ? z->nblocks - 1 - b : b);
    if (S == 1) {
        _mm_storeu_pd(dst, v[0]);
        _mm_storeu_pd(dst + 2, v[1]);
    } else if (S == 2) {
        _mm_storeu_pd(dst, _mm_unpacklo_pd(v[0], v[2 % (2 * S)]));
        _mm_storeu_pd(dst + 2, _mm_unpackhi_pd(v[0], v[2 % (2 * S)]));
        _mm_storeu_pd(dst + 4, _mm_unpacklo_pd(v[1], v[3 % (2 * S)]));
        _mm_storeu_pd(dst + 6, _mm_unpackhi_pd(v[1], v[3 % (2 * S)]));
    } else {
        alignas(16) double t[4 * S];
        for (int r = 0; r < 2 * S; ++r) {
            _mm_store_pd(t + 2 * r, v[r]);
        }
        for (int r = 0; r < S; ++r) {
            for (int l = 0; l < 4; ++l) {
                dst[r + S * l] = t[4 * r + l];
            }
        }
    }
}

// NB blocks of S groups from block `first` (a Blocks or Shared pass): each
// tap of each group is two unaligned loads of a product row, group r of
// block first+k reading the centres of group r of the first block plus
// 4*D*k.  Shared: the weight vectors of the first block's groups serve all
// blocks, loaded once per tap.
//
// The fences change no operation.  QUINTAP_PIN_VEC keeps each sum in its
// register after its add: without it GCC forms each accumulator's whole
// chain of 169 adds as one expression and emits the chains one after
// another, so that only one is in flight.  QUINTAP_OPAQUE_PTR makes the
// weight pointer unknown at each input row, so that the weight loads stay
// inside the m loop instead of being hoisted (26 weight vectors do not fit
// in registers, and spilled they cost a load each as well as the stores),
// and the product pointers at each tap, so that GCC does not hoist every
// pointer-plus-offset out of the loop (into spilled registers).
template <int NB, int S, int D, bool SHARED>
void zoom_blocks4_sse2(const zoom_layout4 *z, const double *products, int64_t first, double *out_row)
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
    __m128d lo[G], hi[G];
    for (int g = 0; g < G; ++g) {
        lo[g] = _mm_setzero_pd();
        hi[g] = _mm_setzero_pd();
    }
    for (int m = 0; m < kTaps; ++m) {
        const int64_t mo = m * ps;
        const double *wm = w;
        QUINTAP_OPAQUE_PTR(wm);
#pragma GCC unroll 13
        for (int p = 0; p < kTaps; ++p) {
            for (int r = 0; r < S; ++r) {
                QUINTAP_OPAQUE_PTR(even[r]);
                if (D == 2) {
                    QUINTAP_OPAQUE_PTR(odd[r]);
                }
            }
            __m128d wa[S], wb[S];
            if (SHARED) {
                for (int r = 0; r < S; ++r) {
                    wa[r] = _mm_load_pd(wm + r * kLaneWeights + 4 * p);
                    wb[r] = _mm_load_pd(wm + r * kLaneWeights + 4 * p + 2);
                }
            }
            for (int k = 0; k < NB; ++k) {
                for (int r = 0; r < S; ++r) {
                    const int g = k * S + r;
                    const double *src =
                        (D == 1 ? even[r] + p : (p % 2 == 0 ? even[r] + p / 2 : odd[r] + p / 2)) + mo + 4 * k;
                    const __m128d va = SHARED ? wa[r] : _mm_load_pd(wm + g * kLaneWeights + 4 * p);
                    const __m128d vb = SHARED ? wb[r] : _mm_load_pd(wm + g * kLaneWeights + 4 * p + 2);
                    lo[g] = _mm_add_pd(lo[g], _mm_mul_pd(_mm_loadu_pd(src), va));
                    hi[g] = _mm_add_pd(hi[g], _mm_mul_pd(_mm_loadu_pd(src + 2), vb));
                    QUINTAP_PIN_VEC(lo[g]);
                    QUINTAP_PIN_VEC(hi[g]);
                }
            }
        }
    }
    // Unrolled, so that sum is never indexed at run time (it would then
    // live in memory).
#pragma GCC unroll 16
    for (int k = 0; k < NB; ++k) {
        __m128d a[S], b[S];  // copies, so that no sum's address is taken
        for (int r = 0; r < S; ++r) {
            a[r] = lo[k * S + r];
            b[r] = hi[k * S + r];
        }
        store_block4_sse2<S>(z, first + k, a, b, out_row);
    }
}

// G groups lane by lane (SSE2 has no lane permute): any centres; with
// `all` false, lanes outside are not stored.
// LIST: entries first.. of the list (all lanes inside) rather than groups.
template <int G, int D, bool LIST>
void zoom_lanes4_sse2(const zoom_layout4 *z, const double *products, int64_t first, double *out_row)
{
    const int64_t ps = z->prod_stride;
    const double *even[4 * G];
    const double *odd[4 * G];
    for (int l = 0; l < 4 * G; ++l) {
        const int64_t c = z->centre[4 * (LIST ? z->lgroup[first + l / 4] : first + l / 4) + l % 4];
        const int64_t q = (c >= 0 ? c : kReach) - kReach;
        even[l] = product4(z, products, q);
        odd[l] = product4(z, products, q + 1);
    }
    const double *w = (LIST ? z->lweights : z->weights) + first * kLaneWeights;
    __m128d sum[2 * G];
    for (int h = 0; h < 2 * G; ++h) {
        sum[h] = _mm_setzero_pd();
    }
    for (int m = 0; m < kTaps; ++m) {
        const int64_t mo = m * ps;
        for (int p = 0; p < kTaps; ++p) {
            const int64_t at = mo + (D == 1 ? p : p / 2);
            const double *const *s = D == 1 || p % 2 == 0 ? even : odd;
            for (int h = 0; h < 2 * G; ++h) {
                const __m128d pix = _mm_loadh_pd(_mm_load_sd(s[2 * h] + at), s[2 * h + 1] + at);
                const __m128d wv = _mm_load_pd(w + (h / 2) * kLaneWeights + 4 * p + 2 * (h % 2));
                sum[h] = _mm_add_pd(sum[h], _mm_mul_pd(pix, wv));
            }
        }
    }
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        store_group4_sse2(z, LIST ? z->lgroup[first + g] : first + g, sum[2 * g], sum[2 * g + 1], LIST, out_row);
    }
}

// A Blocks or Shared pass by the instance built for its size.
template <int S, int D, bool SHARED>
void zoom_blocks4_fit_sse2(const zoom_layout4 *z, const double *products, const zoom_pass4 &ps, double *out_row)
{
    constexpr int most = max_blocks4(S, SHARED);
    if (ps.count == most) {
        zoom_blocks4_sse2<most, S, D, SHARED>(z, products, ps.first, out_row);
    } else if (most > 4 && ps.count == 4) {
        zoom_blocks4_sse2<(most > 4 ? 4 : 1), S, D, SHARED>(z, products, ps.first, out_row);
    } else if (most > 2 && ps.count == 2) {
        zoom_blocks4_sse2<(most > 2 ? 2 : 1), S, D, SHARED>(z, products, ps.first, out_row);
    } else {
        zoom_blocks4_sse2<1, S, D, SHARED>(z, products, ps.first, out_row);
    }
}

// One output row: every pass of the plan, the list entries two at a time
// lane by lane.  The kernel set of zoom_row4_dispatch.
struct row4_sse2 {
    template <int S, int D>
    static void run(const zoom_layout4 *z, const double *products, double *out_row)
    {
        for (int64_t k = 0; k < z->npasses; ++k) {
            const zoom_pass4 &ps = z->passes[k];
            if (ps.kind == kPassShared) {
                if constexpr (S == 1 || S == 2 || S == 4) {
                    zoom_blocks4_fit_sse2<S, D, true>(z, products, ps, out_row);
                }
            } else if (ps.kind == kPassBlocks) {
                zoom_blocks4_fit_sse2<S, D, false>(z, products, ps, out_row);
            } else if (ps.kind == kPassAny) {
                zoom_lanes4_sse2<1, D, false>(z, products, ps.first, out_row);
            } else if (ps.count == 2) {
                zoom_lanes4_sse2<2, D, true>(z, products, ps.first, out_row);
            } else {
                zoom_lanes4_sse2<1, D, true>(z, products, ps.first, out_row);
            }
        }
    }
};

}  // namespace
}  // namespace quintap

#endif  // __x86_64__

#endif  // QUINTAP_ZOOM_SSE2_HPP

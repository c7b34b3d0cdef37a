// The zoom's SSE2 kernels: the four-lane layout of zoom/lanes4_plan.hpp,
// each group's four lanes as two halves of two doubles.  The kernels shared
// with NEON are those of zoom/lanes2.hpp over the operations below; the lane
// by lane one (loads of single doubles) is SSE2's own.  SSE2 is the x86-64
// baseline, so these need no target attribute.
#ifndef QUINTAP_ZOOM_SSE2_HPP
#define QUINTAP_ZOOM_SSE2_HPP

#include <stdint.h>

#if defined(__x86_64__)
#include <immintrin.h>

#include "common/canonical_nan.hpp"
#include "common/codegen_fence.hpp"
#include "zoom/lanes2.hpp"
#include "zoom/lanes4_plan.hpp"
#include "zoom/plain.hpp"

namespace quintap {
namespace {

// The two-double operations of zoom/lanes2.hpp's kernels on SSE2.
struct lanes2_sse2 {
    using vec = __m128d;
    static constexpr bool kFenceTapPointers = false;
    static inline vec zero() { return _mm_setzero_pd(); }
    static inline vec set1(double x) { return _mm_set1_pd(x); }
    static inline vec load(const double *p) { return _mm_load_pd(p); }
    static inline vec loadu(const double *p) { return _mm_loadu_pd(p); }
    static inline void store(double *p, vec v) { _mm_store_pd(p, v); }
    static inline void storeu(double *p, vec v) { _mm_storeu_pd(p, v); }
    static inline vec add(vec a, vec b) { return _mm_add_pd(a, b); }
    static inline vec mul(vec a, vec b) { return _mm_mul_pd(a, b); }
    static inline vec zip_lo(vec a, vec b) { return _mm_unpacklo_pd(a, b); }
    static inline vec zip_hi(vec a, vec b) { return _mm_unpackhi_pd(a, b); }
    static inline vec swap(vec v) { return _mm_shuffle_pd(v, v, 1); }
    static inline vec canonical_nan(vec v) { return canonical_nan_sse2(v); }
    static inline vec pin(vec v)
    {
        QUINTAP_PIN_VEC(v);
        return v;
    }
    static inline const double *opaque(const double *p)
    {
        QUINTAP_OPAQUE_PTR(p);
        return p;
    }
};

// The SSE2 zoom's Blocks and Shared passes: zoom/lanes2.hpp's kernel, a
// function of its own per instance.
template <int NB, int S, int D, bool SHARED>
void zoom_blocks4_sse2(const zoom_layout4 *z, const double *products, int64_t first, double *out_row)
{
    zoom_blocks4<lanes2_sse2, NB, S, D, SHARED>(z, products, first, out_row);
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
    lane_products4<G, LIST>(z, products, first, even, odd);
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
        const int64_t group = LIST ? z->lgroup[first + g] : first + g;
        store_group4<lanes2_sse2>(z, group, sum[2 * g], sum[2 * g + 1], LIST, out_row);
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

// One NaN: every NaN a library writes or returns is 0x7FF8000000000000, the
// positive quiet NaN (numpy's np.nan).  Processors create different NaNs
// (x86 0xFFF8000000000000, ARM and s390x 0x7FF8000000000000) and which input
// payload survives a sum depends on the operand order, which differs between
// the plain loop and the vector paths; so each value is made canonical just
// before it is stored.  A finite or infinite value passes unchanged.
#ifndef QUINTAP_CANONICAL_NAN_HPP
#define QUINTAP_CANONICAL_NAN_HPP

#include <stdint.h>
#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace quintap {

static const uint64_t kCanonicalNanBits = 0x7FF8000000000000ull;

static inline double canonical_nan_value()
{
    double v;
    memcpy(&v, &kCanonicalNanBits, sizeof v);
    return v;
}

static inline double canonical_nan(double v)
{
    return v == v ? v : canonical_nan_value();
}

#if defined(__x86_64__)

static inline __m128d canonical_nan_sse2(__m128d v)
{
    const __m128d ordered = _mm_cmpord_pd(v, v);
    return _mm_or_pd(_mm_and_pd(ordered, v),
                     _mm_andnot_pd(ordered, _mm_castsi128_pd(_mm_set1_epi64x((int64_t)kCanonicalNanBits))));
}

static inline __attribute__((target("avx2"))) __m256d canonical_nan_avx2(__m256d v)
{
    return _mm256_blendv_pd(_mm256_castsi256_pd(_mm256_set1_epi64x((int64_t)kCanonicalNanBits)), v,
                            _mm256_cmp_pd(v, v, _CMP_ORD_Q));
}

#endif  // __x86_64__

#if defined(__aarch64__)

static inline float64x2_t canonical_nan_neon(float64x2_t v)
{
    return vbslq_f64(vceqq_f64(v, v), v, vreinterpretq_f64_u64(vdupq_n_u64(kCanonicalNanBits)));
}

#endif  // __aarch64__

}  // namespace quintap

#endif  // QUINTAP_CANONICAL_NAN_HPP

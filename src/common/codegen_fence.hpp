// Codegen fences: statements that constrain how the compiler emits the code
// around them, where its own choice would be slower, and never what the code
// computes.
//
//   QUINTAP_PIN_VEC(v), QUINTAP_PIN_VEC2(a, b), QUINTAP_PIN_VEC3(a, b, c)
//       An empty statement that may have changed the vector values: each is
//       kept in a register at that point, and the expressions that produced
//       them are not merged with the ones that follow (one chain of adds per
//       accumulator formed as a whole, say, or a vector merged into a wider
//       shuffle).
//   QUINTAP_OPAQUE_PTR(p)
//       An empty statement that may have changed the pointer: it stays in a
//       general register, its value unknown from there on, so that loads
//       through it are not hoisted or their addresses rematerialized.
//   pinned_*_avx2
//       The AVX2 taps of the Lanczos zoom, sum + product * weight with the
//       product loaded, permuted or blended on the way, as exactly the
//       instructions named and in that order.
//
// None of them changes an operation or its order: every multiply and add is
// its own IEEE operation either way, so the bits are the same with or
// without them.
//
// They are GNU inline asm.  Compilers without it, and builds configured with
// QUINTAP_CODEGEN_ASM=OFF (which defines QUINTAP_NO_ASM), get the plain
// forms: the empty fences vanish and the taps are the same operations as
// intrinsics, leaving the instruction choice to the compiler.
#ifndef QUINTAP_CODEGEN_FENCE_HPP
#define QUINTAP_CODEGEN_FENCE_HPP

#if !defined(QUINTAP_NO_ASM) && !(defined(__GNUC__) || defined(__clang__))
#define QUINTAP_NO_ASM 1
#endif

#if defined(__x86_64__)
#include <immintrin.h>

#include "common/cpu_target.hpp"
#endif

#if !defined(QUINTAP_NO_ASM) && defined(__x86_64__)
#define QUINTAP_PIN_VEC(v) __asm__("" : "+x"(v))
#define QUINTAP_PIN_VEC2(a, b) __asm__("" : "+x"(a), "+x"(b))
#define QUINTAP_PIN_VEC3(a, b, c) __asm__("" : "+x"(a), "+x"(b), "+x"(c))
#define QUINTAP_OPAQUE_PTR(p) __asm__("" : "+r"(p))
#else
#define QUINTAP_PIN_VEC(v) ((void)0)
#define QUINTAP_PIN_VEC2(a, b) ((void)0)
#define QUINTAP_PIN_VEC3(a, b, c) ((void)0)
#define QUINTAP_OPAQUE_PTR(p) ((void)0)
#endif

#if defined(__x86_64__)

namespace quintap {

// The zoom's taps.  As asm, each is one block the compiler cannot take
// apart: it neither merges a tap's load into another tap's (two taps on the
// same products stay two loads, not one value kept in a spilled register)
// nor reorders the adds of one accumulator across the others', so that many
// accumulators stay in flight.  The operand constraints say which of them
// read memory: the product loads are unaligned ("m" of __m256d_u), the
// weight loads aligned, so that they never split a cache line and may be
// part of the multiply.

// sum + products[src..src+3] * w: a load, a multiply and an add.
static inline QUINTAP_AVX2 __m256d pinned_tap_avx2(__m256d sum, const double *src, __m256d w)
{
#if !defined(QUINTAP_NO_ASM)
    __m256d t;
    __asm__("vmovupd %2, %1\n\tvmulpd %3, %1, %1\n\tvaddpd %1, %0, %0"
            : "+x"(sum), "=&x"(t)
            : "m"(*(const __m256d_u *)src), "x"(w));
    return sum;
#else
    return _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(src), w));
#endif
}

// The same with the weights read from memory (w aligned to 32 bytes).
static inline QUINTAP_AVX2 __m256d pinned_tap_mem_avx2(__m256d sum, const double *src, const double *w)
{
#if !defined(QUINTAP_NO_ASM)
    __m256d t;
    __asm__("vmovupd %2, %1\n\tvmulpd %3, %1, %1\n\tvaddpd %1, %0, %0"
            : "+x"(sum), "=&x"(t)
            : "m"(*(const __m256d_u *)src), "m"(*(const __m256d *)w));
    return sum;
#else
    return _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(src), _mm256_load_pd(w)));
#endif
}

// A load of four products, to be shared by several taps.  (volatile: two
// loads of the same products, 4 taps and a block apart, stay two loads.)
static inline QUINTAP_AVX2 __m256d pinned_load_avx2(const double *src)
{
#if !defined(QUINTAP_NO_ASM)
    __m256d v;
    __asm__ volatile("vmovupd %1, %0" : "=x"(v) : "m"(*(const __m256d_u *)src));
    return v;
#else
    return _mm256_loadu_pd(src);
#endif
}

// sum + v * w on products already loaded: a multiply and an add.
static inline QUINTAP_AVX2 __m256d pinned_tap_reg_avx2(__m256d sum, __m256d v, __m256d w)
{
#if !defined(QUINTAP_NO_ASM)
    __m256d t;
    __asm__("vmulpd %2, %3, %1\n\tvaddpd %1, %0, %0" : "+x"(sum), "=&x"(t) : "x"(v), "x"(w));
    return sum;
#else
    return _mm256_add_pd(sum, _mm256_mul_pd(v, w));
#endif
}

// The same with the weights read from memory (w aligned to 32 bytes).
static inline QUINTAP_AVX2 __m256d pinned_tap_regmem_avx2(__m256d sum, __m256d v, const double *w)
{
#if !defined(QUINTAP_NO_ASM)
    __m256d t;
    __asm__("vmulpd %3, %2, %1\n\tvaddpd %1, %0, %0" : "+x"(sum), "=&x"(t) : "x"(v), "m"(*(const __m256d *)w));
    return sum;
#else
    return _mm256_add_pd(sum, _mm256_mul_pd(v, _mm256_load_pd(w)));
#endif
}

// A tap whose four products are among the four doubles at src: the load, a
// lane permute (idx: two 32-bit indices per double, so that the doubles move
// whole), the multiply and the add.
static inline QUINTAP_AVX2 __m256d pinned_tap_permute_avx2(__m256d sum, const double *src, __m256i idx,
                                                           const double *w)
{
#if !defined(QUINTAP_NO_ASM)
    __m256d t;
    __asm__("vpermps %2, %3, %1\n\tvmulpd %4, %1, %1\n\tvaddpd %1, %0, %0"
            : "+x"(sum), "=&x"(t)
            : "m"(*(const __m256d_u *)src), "x"(idx), "m"(*(const __m256d *)w));
    return sum;
#else
    const __m256 v = _mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_loadu_pd(src)), idx);
    return _mm256_add_pd(sum, _mm256_mul_pd(_mm256_castps_pd(v), _mm256_load_pd(w)));
#endif
}

// A tap whose lane l reads src[l] or src[l + 1]: two loads, a blend (mask:
// all ones in the lanes that read src[l + 1]), the multiply and the add.
static inline QUINTAP_AVX2 __m256d pinned_tap_shift_avx2(__m256d sum, const double *src, __m256i mask,
                                                         const double *w)
{
#if !defined(QUINTAP_NO_ASM)
    __m256d t;
    __asm__("vmovupd %2, %1\n\tvblendvpd %4, %3, %1, %1\n\tvmulpd %5, %1, %1\n\tvaddpd %1, %0, %0"
            : "+x"(sum), "=&x"(t)
            : "m"(*(const __m256d_u *)src), "m"(*(const __m256d_u *)(src + 1)), "x"(_mm256_castsi256_pd(mask)),
              "m"(*(const __m256d *)w));
    return sum;
#else
    const __m256d v = _mm256_blendv_pd(_mm256_loadu_pd(src), _mm256_loadu_pd(src + 1), _mm256_castsi256_pd(mask));
    return _mm256_add_pd(sum, _mm256_mul_pd(v, _mm256_load_pd(w)));
#endif
}

}  // namespace quintap

#endif  // __x86_64__

#endif  // QUINTAP_CODEGEN_FENCE_HPP

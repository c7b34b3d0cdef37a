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
//   QUINTAP_FRESH_PTR2(p, q)
//       QUINTAP_OPAQUE_PTR for two pointers, and a fence that is neither
//       moved nor merged with another: written in each branch of a choice,
//       it keeps the loads through p and q inside that branch, where GCC
//       would hoist the loads that all branches share above the choice
//       (and spill them).
//   pinned_rows4_pass_avx2
//       The AVX2 taps of the Lanczos zoom's rows-as-lanes pass, each
//       sum + product * weight as a multiply and an add, in the plain
//       order, with the sums and pointers held in registers throughout.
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
#define QUINTAP_FRESH_PTR2(p, q) __asm__ volatile("" : "+r"(p), "+r"(q))
#else
#define QUINTAP_PIN_VEC(v) ((void)0)
#define QUINTAP_PIN_VEC2(a, b) ((void)0)
#define QUINTAP_PIN_VEC3(a, b, c) ((void)0)
#define QUINTAP_OPAQUE_PTR(p) ((void)0)
#define QUINTAP_FRESH_PTR2(p, q) ((void)0)
#endif

#if defined(__x86_64__)

namespace quintap {

// The 169 taps of the zoom's rows-as-lanes pass, for 12 sums at once:
// for each input row m and each tap p, the weights of NW sets of 12/NW
// sums broadcast from w (w[NW*p + s] for set s: NW = 1, one for all 12
// sums; NW = 12, one for each) and, for k =
// 0..11, sum[k] + products[src[k] + m*qs + 4*p ..] * weight, a multiply
// reading the aligned products and an add; the 12 sums, starting at +0.0,
// are stored to out[4*k ..].  One asm block with the sums in ymm0-ymm11 and
// the 12 pointers in general registers for the whole pass: left to
// itself, GCC moves sums and pointers through the stack at every row.  With
// FETCH (NW = 1 only) the pass also prefetches 65 lines from fetch on
// (QUINTAP_R4_FETCH below).
#define QUINTAP_R4_REG0 "%%rax"
#define QUINTAP_R4_REG1 "%%rbx"
#define QUINTAP_R4_REG2 "%%rcx"
#define QUINTAP_R4_REG3 "%%rdx"
#define QUINTAP_R4_REG4 "%%rsi"
#define QUINTAP_R4_REG5 "%%rdi"
#define QUINTAP_R4_REG6 "%%r8"
#define QUINTAP_R4_REG7 "%%r9"
#define QUINTAP_R4_REG8 "%%r10"
#define QUINTAP_R4_REG9 "%%r11"
#define QUINTAP_R4_REG10 "%%r12"
#define QUINTAP_R4_REG11 "%%r13"
#define QUINTAP_R4_TAP(k, p) \
    "vmulpd 32*" #p "(" QUINTAP_R4_REG##k "), %%ymm12, %%ymm13\n\tvaddpd %%ymm13, %%ymm" #k ", %%ymm" #k "\n\t"
#define QUINTAP_R4_B(nw, p, s) "vbroadcastsd 8*(" #nw "*" #p "+" #s ")(%[wp]), %%ymm12\n\t"
#define QUINTAP_R4_T3(a, b, c, p) QUINTAP_R4_TAP(a, p) QUINTAP_R4_TAP(b, p) QUINTAP_R4_TAP(c, p)
#define QUINTAP_R4_P1(p)                                                                 \
    QUINTAP_R4_B(1, p, 0) QUINTAP_R4_T3(0, 1, 2, p) QUINTAP_R4_T3(3, 4, 5, p)              \
        QUINTAP_R4_T3(6, 7, 8, p) QUINTAP_R4_T3(9, 10, 11, p)
#define QUINTAP_R4_P2(p)                                                                 \
    QUINTAP_R4_B(2, p, 0) QUINTAP_R4_T3(0, 1, 2, p) QUINTAP_R4_T3(3, 4, 5, p)              \
        QUINTAP_R4_B(2, p, 1) QUINTAP_R4_T3(6, 7, 8, p) QUINTAP_R4_T3(9, 10, 11, p)
#define QUINTAP_R4_P3(p)                                                                 \
    QUINTAP_R4_B(3, p, 0) QUINTAP_R4_T3(0, 1, 2, p) QUINTAP_R4_TAP(3, p)                   \
        QUINTAP_R4_B(3, p, 1) QUINTAP_R4_TAP(4, p) QUINTAP_R4_T3(5, 6, 7, p)               \
            QUINTAP_R4_B(3, p, 2) QUINTAP_R4_T3(8, 9, 10, p) QUINTAP_R4_TAP(11, p)
#define QUINTAP_R4_P4(p)                                                                 \
    QUINTAP_R4_B(4, p, 0) QUINTAP_R4_T3(0, 1, 2, p) QUINTAP_R4_B(4, p, 1)                  \
        QUINTAP_R4_T3(3, 4, 5, p) QUINTAP_R4_B(4, p, 2) QUINTAP_R4_T3(6, 7, 8, p)          \
            QUINTAP_R4_B(4, p, 3) QUINTAP_R4_T3(9, 10, 11, p)
#define QUINTAP_R4_T2(a, b, p) QUINTAP_R4_TAP(a, p) QUINTAP_R4_TAP(b, p)
#define QUINTAP_R4_P6(p)                                                                 \
    QUINTAP_R4_B(6, p, 0) QUINTAP_R4_T2(0, 1, p) QUINTAP_R4_B(6, p, 1) QUINTAP_R4_T2(2, 3, p) \
        QUINTAP_R4_B(6, p, 2) QUINTAP_R4_T2(4, 5, p) QUINTAP_R4_B(6, p, 3)                 \
            QUINTAP_R4_T2(6, 7, p) QUINTAP_R4_B(6, p, 4) QUINTAP_R4_T2(8, 9, p)            \
                QUINTAP_R4_B(6, p, 5) QUINTAP_R4_T2(10, 11, p)
#define QUINTAP_R4_BT(k, p) QUINTAP_R4_B(12, p, k) QUINTAP_R4_TAP(k, p)
#define QUINTAP_R4_P12(p)                                                                              \
    QUINTAP_R4_BT(0, p) QUINTAP_R4_BT(1, p) QUINTAP_R4_BT(2, p) QUINTAP_R4_BT(3, p) QUINTAP_R4_BT(4, p) \
    QUINTAP_R4_BT(5, p) QUINTAP_R4_BT(6, p) QUINTAP_R4_BT(7, p) QUINTAP_R4_BT(8, p) QUINTAP_R4_BT(9, p) \
    QUINTAP_R4_BT(10, p) QUINTAP_R4_BT(11, p)
#define QUINTAP_R4_EACH(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)
#define QUINTAP_R4_ZERO(k) "vxorpd %%xmm" #k ", %%xmm" #k ", %%xmm" #k "\n\t"
#define QUINTAP_R4_LOAD(k) "mov %[s" #k "], " QUINTAP_R4_REG##k "\n\t"
// The row stride is held in r14, and early in each row the pass asks for
// (prefetches) the first line of every accumulator's products in the next
// row, and the rest of the last one's: each row of products lies a stride
// apart, so at the start of a row every accumulator would otherwise wait on
// a line from the second-level cache at once.  Sanitizer builds address
// their locals through a register of their own, which leaves none for the
// stride: there it stays in memory and the pass asks for nothing ahead (the
// same arithmetic; a prefetch changes no value).  The sums are stored
// through the out pointer loaded into rax once the loop is done, so that no
// register is held for it meanwhile.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUINTAP_R4_FEW_REGS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUINTAP_R4_FEW_REGS 1
#endif
#endif
#if defined(QUINTAP_R4_FEW_REGS)
#define QUINTAP_R4_STRIDE_SET ""
#define QUINTAP_R4_STEP(k) "add %[qs], " QUINTAP_R4_REG##k "\n\t"
#define QUINTAP_R4_NEXT(k) ""
#define QUINTAP_R4_NEXT_AT(k, j) ""
#define QUINTAP_R4_STRIDE_REG
#else
#define QUINTAP_R4_STRIDE_SET "mov %[qs], %%r14\n\t"
#define QUINTAP_R4_STEP(k) "add %%r14, " QUINTAP_R4_REG##k "\n\t"
#define QUINTAP_R4_NEXT(k) "prefetcht0 (" QUINTAP_R4_REG##k ", %%r14)\n\t"
#define QUINTAP_R4_NEXT_AT(k, j) "prefetcht0 64*" #j "(" QUINTAP_R4_REG##k ", %%r14)\n\t"
#define QUINTAP_R4_STRIDE_REG "r14",
#endif
#define QUINTAP_R4_NEXT2(a, b) QUINTAP_R4_NEXT(a) QUINTAP_R4_NEXT(b)
// A fetching pass also asks, in each row, for the next five cache lines from
// *fetch on (65 over the pass), advancing it: input lines that the caller
// wants in the cache later, asked for among the taps rather than in a burst
// between passes, where they would wait for free miss buffers.  The stride
// register lends itself for it.
#if defined(QUINTAP_R4_FEW_REGS)
#define QUINTAP_R4_FETCH ""
#else
#define QUINTAP_R4_FETCH                                                                        \
    "mov %[fp], %%r14\n\tprefetcht0 (%%r14)\n\tprefetcht0 64(%%r14)\n\tprefetcht0 128(%%r14)\n\t"     \
    "prefetcht0 192(%%r14)\n\tprefetcht0 256(%%r14)\n\tadd $320, %%r14\n\tmov %%r14, %[fp]\n\t"         \
    "mov %[qs], %%r14\n\t"
#endif
#define QUINTAP_R4_STORE(k) "vmovupd %%ymm" #k ", 32*" #k "(%%rax)\n\t"
#define QUINTAP_R4_PASS(P, F)                                                               \
    QUINTAP_R4_EACH(QUINTAP_R4_ZERO) QUINTAP_R4_EACH(QUINTAP_R4_LOAD) QUINTAP_R4_STRIDE_SET "1:\n\t"    \
        P(0) QUINTAP_R4_NEXT2(0, 1) P(1) QUINTAP_R4_NEXT2(2, 3) P(2) QUINTAP_R4_NEXT2(4, 5)       \
            P(3) QUINTAP_R4_NEXT2(6, 7) P(4) QUINTAP_R4_NEXT2(8, 9) P(5) QUINTAP_R4_NEXT2(10, 11)  \
                P(6) QUINTAP_R4_NEXT_AT(11, 1) P(7) QUINTAP_R4_NEXT_AT(11, 2) P(8)             \
                    QUINTAP_R4_NEXT_AT(11, 3) P(9) QUINTAP_R4_NEXT_AT(11, 4) P(10)              \
                        QUINTAP_R4_NEXT_AT(11, 5) P(11) QUINTAP_R4_NEXT_AT(11, 6) F P(12)          \
            QUINTAP_R4_EACH(QUINTAP_R4_STEP) "cmp %[end], %%rax\n\tjne 1b\n\t"               \
                "mov %[out], %%rax\n\t" QUINTAP_R4_EACH(QUINTAP_R4_STORE)

template <int NW, bool FETCH = false>
static inline QUINTAP_AVX2_INLINE void pinned_rows4_pass_avx2(double *out, const double *const *src, const double *w,
                                                              int64_t qs, const char *fetch = nullptr)
{
    static_assert(NW == 1 || NW == 2 || NW == 3 || NW == 4 || NW == 6 || NW == 12, "sets of equal size");
#if !defined(QUINTAP_NO_ASM)
    // Locals, so that the operands address the stack and leave every
    // register free but the weights' pointer.
    const int64_t qs_bytes = qs * (int64_t)sizeof(double);
    const double *end = src[0] + 13 * qs;
    const double *s[12];
    for (int k = 0; k < 12; ++k) {
        s[k] = src[k];
    }
    const char *fp = fetch;
#define QUINTAP_R4_OPERANDS                                                                                    \
    : [fp] "+m"(fp)                                                                                            \
    : [wp] "r"(w), [out] "m"(out), [qs] "m"(qs_bytes), [end] "m"(end), [s0] "m"(s[0]), [s1] "m"(s[1]), [s2] "m"(s[2]),         \
      [s3] "m"(s[3]), [s4] "m"(s[4]), [s5] "m"(s[5]), [s6] "m"(s[6]), [s7] "m"(s[7]), [s8] "m"(s[8]),          \
      [s9] "m"(s[9]), [s10] "m"(s[10]), [s11] "m"(s[11])                                                      \
    : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", QUINTAP_R4_STRIDE_REG "xmm0", "xmm1", "xmm2", \
      "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "cc", "memory"
    if constexpr (FETCH) {
        static_assert(NW == 1, "fetching passes share one weight set");
        __asm__ volatile(QUINTAP_R4_PASS(QUINTAP_R4_P1, QUINTAP_R4_FETCH) QUINTAP_R4_OPERANDS);
    } else if constexpr (NW == 1) {
        __asm__ volatile(QUINTAP_R4_PASS(QUINTAP_R4_P1, "") QUINTAP_R4_OPERANDS);
    } else if constexpr (NW == 2) {
        __asm__ volatile(QUINTAP_R4_PASS(QUINTAP_R4_P2, "") QUINTAP_R4_OPERANDS);
    } else if constexpr (NW == 3) {
        __asm__ volatile(QUINTAP_R4_PASS(QUINTAP_R4_P3, "") QUINTAP_R4_OPERANDS);
    } else if constexpr (NW == 4) {
        __asm__ volatile(QUINTAP_R4_PASS(QUINTAP_R4_P4, "") QUINTAP_R4_OPERANDS);
    } else if constexpr (NW == 6) {
        __asm__ volatile(QUINTAP_R4_PASS(QUINTAP_R4_P6, "") QUINTAP_R4_OPERANDS);
    } else {
        __asm__ volatile(QUINTAP_R4_PASS(QUINTAP_R4_P12, "") QUINTAP_R4_OPERANDS);
    }
#undef QUINTAP_R4_OPERANDS
#else
    (void)fetch;
    __m256d a[12];
    for (int k = 0; k < 12; ++k) {
        a[k] = _mm256_setzero_pd();
    }
    for (int m = 0; m < 13; ++m) {
        for (int p = 0; p < 13; ++p) {
            for (int k = 0; k < 12; ++k) {
                const __m256d wv = _mm256_broadcast_sd(w + NW * p + k / (12 / NW));
                a[k] = _mm256_add_pd(a[k], _mm256_mul_pd(_mm256_load_pd(src[k] + m * qs + 4 * p), wv));
            }
        }
    }
    for (int k = 0; k < 12; ++k) {
        _mm256_storeu_pd(out + 4 * k, a[k]);
    }
#endif
}

}  // namespace quintap

#endif  // __x86_64__

#endif  // QUINTAP_CODEGEN_FENCE_HPP

// Instruction-set dispatch: the target attribute macros, processor and
// operating-system detection, the cached choice, and the test-only queries.
#ifndef QUINTAP_SIMD_DISPATCH_HPP
#define QUINTAP_SIMD_DISPATCH_HPP

#include <stdint.h>

// GCC 12's AVX-512 headers start some intrinsics from an undefined vector and
// then warn about it where they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif
#endif

#include "export.hpp"

namespace quintap {

// Every library keeps its plain loop as the reference and adds variants for
// SSE2 (the x86-64 baseline), AVX2 and AVX-512F, each compiled with a target
// attribute inside the library's own translation unit, so nothing outside
// those functions ever uses the wider instructions.  A variant gives each
// output pixel to one vector lane and performs, in every lane, exactly the
// operations of the helpers in resample_math.hpp in the same order: a tap that the plain
// loop skips becomes a lane whose sum is left unchanged, which is what adding
// +0.0 does (the sum starts at +0.0 and an IEEE sum in round-to-nearest never
// becomes -0.0 from there).  No multiply-add is fused: the AVX2 variants are
// compiled for "avx2" only, never "fma", and every product and sum is its own
// intrinsic.
enum simd_target : int32_t {
    kTargetScalar = 0,
    kTargetSse2 = 1,
    kTargetAvx2 = 2,
    kTargetAvx512 = 3,
};

#if defined(__x86_64__)

#define QUINTAP_AVX2 __attribute__((target("avx2")))
#define QUINTAP_AVX512 __attribute__((target("avx512f")))
// For the small pieces of an unrolled hot loop, which the compiler's size
// limits would otherwise leave as calls.
#define QUINTAP_AVX2_INLINE __attribute__((target("avx2"), always_inline))

static inline uint64_t read_xcr0()
{
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return ((uint64_t)hi << 32) | lo;
}

// The widest instruction set that both the processor and the operating system
// support.  AVX needs OSXSAVE and the SSE and YMM state enabled in XCR0;
// AVX-512 also needs the opmask and both ZMM state components.  macOS enables
// the AVX-512 state only on first use, so XCR0 under-reports it there and the
// kernel's own answer is asked instead.
static inline int32_t detect_simd_target()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) {
        return kTargetSse2;
    }
    const bool osxsave = (c >> 27) & 1u;
    const bool avx = (c >> 28) & 1u;
    if (!osxsave || !avx) {
        return kTargetSse2;
    }
    const uint64_t xcr0 = read_xcr0();
    if ((xcr0 & 0x6u) != 0x6u || __get_cpuid_max(0, nullptr) < 7) {
        return kTargetSse2;
    }
    __cpuid_count(7, 0, a, b, c, d);
    const bool avx2 = (b >> 5) & 1u;
    const bool avx512f = (b >> 16) & 1u;
    if (avx512f) {
#if defined(__APPLE__)
        int on = 0;
        size_t len = sizeof(on);
        if (sysctlbyname("hw.optional.avx512f", &on, &len, nullptr, 0) == 0 && on != 0) {
            return kTargetAvx512;
        }
#else
        if ((xcr0 & 0xE6u) == 0xE6u) {
            return kTargetAvx512;
        }
#endif
    }
    return avx2 ? kTargetAvx2 : kTargetSse2;
}

#endif  // __x86_64__

// The instruction set the kernels use.  CPUID traps to the hypervisor on
// virtual machines (microseconds per call), so the answer is kept once found.
// That cache is benign: every thread computes the same value, and the value
// is read and written atomically, so a race only repeats the detection.  A
// test build may pin the choice with QUINTAP_FORCE_TARGET.
#if defined(__x86_64__) && !defined(QUINTAP_FORCE_TARGET)
static int32_t g_simd_target_cache = -1;
#endif

static inline int32_t simd_target()
{
#if defined(QUINTAP_FORCE_TARGET)
    return QUINTAP_FORCE_TARGET;
#elif defined(__x86_64__)
    int32_t t = __atomic_load_n(&g_simd_target_cache, __ATOMIC_RELAXED);
    if (t < 0) {
        t = detect_simd_target();
        __atomic_store_n(&g_simd_target_cache, t, __ATOMIC_RELAXED);
    }
    return t;
#else
    return kTargetScalar;
#endif
}

// Test builds only (QUINTAP_FORCE_TARGET set): each library also exports
// quintap_simd_target(), the instruction set its dispatcher picks, and
// quintap_simd_detected(), the widest one this processor and system support,
// so that the tests can check that a pinned build runs the path it names and
// skip the paths the machine cannot run.  Shipped builds export neither.
#if defined(QUINTAP_FORCE_TARGET)
#if defined(__x86_64__)
#define QUINTAP_DETECTED_TARGET() quintap::detect_simd_target()
#else
#define QUINTAP_DETECTED_TARGET() quintap::kTargetScalar
#endif
#define QUINTAP_DEFINE_TEST_QUERIES()                                                  \
    QUINTAP_EXPORT int32_t quintap_simd_target(void) { return quintap::simd_target(); } \
    QUINTAP_EXPORT int32_t quintap_simd_detected(void) { return QUINTAP_DETECTED_TARGET(); }
#else
#define QUINTAP_DEFINE_TEST_QUERIES()
#endif

}  // namespace quintap

#endif  // QUINTAP_SIMD_DISPATCH_HPP

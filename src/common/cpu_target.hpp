// Where the path is chosen: the instruction sets the kernels come in, the
// processor and operating-system detection, the run-time cap
// QUINTAP_MAX_TARGET, the cached choice and the query every library exports.
#ifndef QUINTAP_CPU_TARGET_HPP
#define QUINTAP_CPU_TARGET_HPP

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "common/export.hpp"

namespace quintap {

// Every kernel family keeps its plain loop as the reference and adds
// variants for SSE2 (the x86-64 baseline) and AVX2, each compiled with a
// target attribute, so nothing outside those functions ever uses the wider
// instructions, and on AArch64 for NEON (Advanced SIMD, two doubles a
// vector), which every AArch64 processor has and needs no detection.  A
// variant gives each output pixel to one vector lane and performs, in every
// lane, exactly the operations of the plain loop in the
// same order: a tap that the plain loop skips becomes a lane whose sum is
// left unchanged, which is what adding +0.0 does (the sum starts at +0.0 and
// an IEEE sum in round-to-nearest never becomes -0.0 from there).  No
// multiply-add is fused: the AVX2 variants are compiled for "avx2" only,
// never "fma", and every product and sum is its own operation; the NEON
// variants use the separate multiply and add intrinsics (vmulq_f64,
// vaddq_f64), which -ffp-contract=off keeps from being fused into fmla.
//
// AVX-512 processors take the AVX2 path: no machine this project is built
// and tested on can run AVX-512 code, and a path nobody has run does not
// ship.
enum simd_target : int32_t {
    kTargetScalar = 0,
    kTargetSse2 = 1,
    kTargetAvx2 = 2,
    kTargetNeon = 3,
};

#if defined(__x86_64__)

#if defined(_WIN32)
// The AVX2 functions call one another with the System V convention on
// Windows too: the Windows x64 one keeps xmm6-xmm15 across calls and passes
// vectors in memory, so each call of a sum that the compiler leaves out of
// line saves and restores ten registers (the cubic kernels measured 4-5 %
// slower).  None of them is exported, and a pointer to one has a type of its
// own, which the compiler does not convert to a plain function pointer.
#define QUINTAP_AVX2 __attribute__((target("avx2"), sysv_abi))
#else
#define QUINTAP_AVX2 __attribute__((target("avx2")))
#endif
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
// support.  AVX needs OSXSAVE and the SSE and YMM state enabled in XCR0.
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
    if ((read_xcr0() & 0x6u) != 0x6u || __get_cpuid_max(0, nullptr) < 7) {
        return kTargetSse2;
    }
    __cpuid_count(7, 0, a, b, c, d);
    const bool avx2 = (b >> 5) & 1u;
    return avx2 ? kTargetAvx2 : kTargetSse2;
}

#elif defined(__aarch64__)

// Advanced SIMD is part of the AArch64 base architecture.
static inline int32_t detect_simd_target()
{
    return kTargetNeon;
}

#else

static inline int32_t detect_simd_target()
{
    return kTargetScalar;
}

#endif  // __x86_64__

// QUINTAP_MAX_TARGET=scalar|sse2|avx2|neon caps the choice, so that any
// installed build can be made to take any of its paths (to compare them, or
// to rule one out while chasing a fault).  The paths give the same bits;
// only the speed changes.  An unset, empty or unknown value leaves the
// choice to the processor: a C library has no way to report a bad setting,
// and refusing to run over one would be worse.
static inline int32_t parse_target_cap(const char *s)
{
    if (s == nullptr) {
        return -1;
    }
    static const char *const names[] = {"scalar", "sse2", "avx2", "neon"};
    for (int32_t t = 0; t < 4; ++t) {
        if (strcmp(s, names[t]) == 0) {
            return t;
        }
    }
    return -1;
}

// The paths of one processor form a chain, scalar < sse2 < avx2 on x86-64
// and scalar < neon on AArch64.  A cap lowers the detected target to itself
// when it lies below it on that chain; "scalar" does so everywhere, and a
// cap naming another processor's path (neon on x86-64, sse2 or avx2 on
// AArch64) leaves the choice as it was.
static inline int32_t capped_target(int32_t detected, int32_t cap)
{
    if (cap < 0 || cap >= detected) {
        return detected;
    }
    const bool x86_cap = cap == kTargetSse2 || cap == kTargetAvx2;
    const bool x86_detected = detected == kTargetSse2 || detected == kTargetAvx2;
    if (cap == kTargetScalar || (x86_cap && x86_detected)) {
        return cap;
    }
    return detected;
}

// The instruction set the kernels use: the detected one, lowered to the cap.
// CPUID traps to the hypervisor on virtual machines (microseconds per call),
// so the answer is kept once found, and the cap is read with it, once per
// process (per library).  The cache is benign: every thread computes the
// same value, and it is read and written atomically, so a race only repeats
// the detection.
static int32_t g_simd_target_cache = -1;

static inline int32_t simd_target()
{
    int32_t t = __atomic_load_n(&g_simd_target_cache, __ATOMIC_RELAXED);
    if (t < 0) {
        t = detect_simd_target();
        t = capped_target(t, parse_target_cap(getenv("QUINTAP_MAX_TARGET")));
        __atomic_store_n(&g_simd_target_cache, t, __ATOMIC_RELAXED);
    }
    return t;
}

}  // namespace quintap

// Every library exports quintap_simd_target(): the path its kernels take in
// this process (0 scalar, 1 SSE2, 2 AVX2, 3 NEON), so that a user or a test can see
// which one ran.
#define QUINTAP_DEFINE_TARGET_QUERY() \
    QUINTAP_EXPORT int32_t quintap_simd_target(void) { return quintap::simd_target(); }

#endif  // QUINTAP_CPU_TARGET_HPP

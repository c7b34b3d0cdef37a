// Non-temporal stores for outputs much larger than the caches: written once
// and not read back by the kernel, such an output only evicts the inputs
// from the caches and, with normal stores, is read from memory before each
// line is written.  Stores never change a value: the same bits either way.
#ifndef QUINTAP_STREAM_STORE_HPP
#define QUINTAP_STREAM_STORE_HPP

#include <stddef.h>
#include <stdint.h>

#include "common/cpu_target.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

namespace quintap {

// Outputs of more bytes than this are streamed; smaller ones are likely to
// be read again soon from the caches.
static const size_t kStreamBytes = (size_t)64 << 20;

static inline bool stream_output(int64_t pixels)
{
    return pixels > 0 && (size_t)pixels > kStreamBytes / sizeof(double);
}

// Copies n doubles from src to dst: where dst is 32-byte aligned with
// non-temporal stores of four, the unaligned head and the tail with normal
// ones.  Whole runs of consecutive lines are what the processor combines
// into full-line writes, so callers collect a row segment in src (cached)
// and copy it in one go.  The stores are weakly ordered: stream_fence()
// before the output is handed to another thread or back to the caller.
static inline QUINTAP_AVX2 void stream_copy_avx2(double *dst, const double *src, int64_t n)
{
    int64_t i = 0;
    for (; i < n && ((uintptr_t)(dst + i) & 31) != 0; ++i) {
        dst[i] = src[i];
    }
    for (; i + 4 <= n; i += 4) {
        _mm256_stream_pd(dst + i, _mm256_loadu_pd(src + i));
    }
    for (; i < n; ++i) {
        dst[i] = src[i];
    }
}

static inline void stream_fence()
{
    _mm_sfence();
}

}  // namespace quintap

#endif  // __x86_64__

#endif  // QUINTAP_STREAM_STORE_HPP

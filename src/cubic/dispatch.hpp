// Where the path is chosen, for every library of the cubic family
// (libquintap, libquintapthread, libquintapwarp).
//
// The paths are types: each row function of the family takes one as its
// first argument, so that its variants share its name and live in the file
// of their instruction set (plain.hpp; sse2.hpp and warp_sse2.hpp; avx2.hpp
// and warp_avx2.hpp; neon.hpp and warp_neon.hpp), and the target that
// cpu_target.hpp chose for the process is mapped to them here, once.  An
// exported function hands with_path the work of the call, written for any
// path; everything below it is then compiled for one path, and no worker
// thread chooses again.
#ifndef QUINTAP_CUBIC_DISPATCH_HPP
#define QUINTAP_CUBIC_DISPATCH_HPP

#include <stdint.h>

#include "common/cpu_target.hpp"

namespace quintap {

struct plain_path {};
#if defined(__x86_64__)
struct sse2_path {};
struct avx2_path {};
#endif
#if defined(__aarch64__)
struct neon_path {};
#endif

// Calls work(path) with the path of the target.
template <class Work>
static inline void with_path(int32_t target, Work &&work)
{
    switch (target) {
#if defined(__x86_64__)
    case kTargetAvx2:
        work(avx2_path{});
        return;
    case kTargetSse2:
        work(sse2_path{});
        return;
#endif
#if defined(__aarch64__)
    case kTargetNeon:
        work(neon_path{});
        return;
#endif
    default:
        work(plain_path{});
        return;
    }
}

}  // namespace quintap

#endif  // QUINTAP_CUBIC_DISPATCH_HPP

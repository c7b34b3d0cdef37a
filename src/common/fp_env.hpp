// The guard that gives every call the default floating-point environment.
#ifndef QUINTAP_FP_ENV_HPP
#define QUINTAP_FP_ENV_HPP

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#elif defined(__aarch64__)
#include <stdint.h>
#else
#include <fenv.h>
#endif

namespace quintap {

// Gives the current thread the default floating-point environment (round to
// nearest, no flush-to-zero, no denormals-are-zero, exceptions masked) for the
// guard's lifetime, then puts the caller's control modes back.  Exception
// flags raised meanwhile stay raised, as they would for any arithmetic the
// caller did itself.
#if defined(__x86_64__) || defined(_M_X64)
class fp_default_env {
public:
    fp_default_env() : saved_(_mm_getcsr()) { _mm_setcsr(kDefaultMxcsr); }
    ~fp_default_env() { _mm_setcsr(saved_ | (_mm_getcsr() & kFlagBits)); }
    fp_default_env(const fp_default_env &) = delete;
    fp_default_env &operator=(const fp_default_env &) = delete;

private:
    static const unsigned kDefaultMxcsr = 0x1F80u;  // all exceptions masked, nearest
    static const unsigned kFlagBits = 0x3Fu;        // sticky exception flags
    unsigned saved_;
};
#elif defined(__aarch64__)
// AArch64 keeps the control modes in FPCR (flush-to-zero FZ, bit 24; the
// rounding mode, bits 22-23; default NaN, half-precision flush and the trap
// enables) and the sticky exception flags apart, in FPSR: the default
// environment is FPCR = 0, and putting the caller's FPCR back leaves the
// flags raised meanwhile as they are.  Read and written directly (the same
// on Linux and macOS, and no call into libm).
class fp_default_env {
public:
    fp_default_env() : saved_(read_fpcr())
    {
        if (saved_ != 0) {
            write_fpcr(0);
        }
    }
    ~fp_default_env()
    {
        if (saved_ != 0) {
            write_fpcr(saved_);
        }
    }
    fp_default_env(const fp_default_env &) = delete;
    fp_default_env &operator=(const fp_default_env &) = delete;

private:
    // volatile: the compiler keeps the register accesses where they are
    // written, not moved across the arithmetic between them.
    static uint64_t read_fpcr()
    {
        uint64_t v;
        __asm__ volatile("mrs %0, fpcr" : "=r"(v) : : "memory");
        return v;
    }
    static void write_fpcr(uint64_t v) { __asm__ volatile("msr fpcr, %0" : : "r"(v) : "memory"); }
    uint64_t saved_;
};
#else
class fp_default_env {
public:
    fp_default_env() { fegetenv(&saved_); fesetenv(FE_DFL_ENV); }
    ~fp_default_env() { feupdateenv(&saved_); }
    fp_default_env(const fp_default_env &) = delete;
    fp_default_env &operator=(const fp_default_env &) = delete;

private:
    fenv_t saved_;
};
#endif

}  // namespace quintap

#endif  // QUINTAP_FP_ENV_HPP

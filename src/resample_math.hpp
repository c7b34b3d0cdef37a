// Arithmetic shared by the resampling libraries: the rounding rule, the
// per-axis cubic-convolution weights, the 2-D tap weight and the 5 x 5 pixel
// sum, plus the guard that gives every call the default floating-point
// environment.
//
// Every expression here is evaluated in IEEE double, one operation at a time,
// in the order written.  The libraries are compiled with -ffp-contract=off so
// that no multiply and add are fused; any faster path elsewhere must perform
// the same operations in the same order for each pixel, so that every library,
// thread count and instruction set gives the same bits.
//
// Pixel convention: the integer position k is the centre of input pixel k.
#ifndef QUINTAP_RESAMPLE_MATH_HPP
#define QUINTAP_RESAMPLE_MATH_HPP

#include <math.h>
#include <stdint.h>

// GCC 12's AVX-512 headers start some intrinsics from an undefined vector and
// then warn about it where they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#include <immintrin.h>
#include <xmmintrin.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif
#else
#include <fenv.h>
#endif

#if defined(_WIN32)
#define QUINTAP_EXPORT extern "C" __declspec(dllexport)
#else
#define QUINTAP_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace quintap {

// Round to the nearest integer, halves away from zero, as
// floor(v + 0.5) for v > 0 and -floor(0.5 - v) otherwise.  The formula is the
// contract, not the description: 0 returns -0.0, and v + 0.5 is rounded to
// double before the floor (0.49999999999999994 gives 1; an odd integer between
// 2^52 and 2^53 gives the next even one).  NaN stays NaN.
static inline double round_half_away(double v)
{
    if (v > 0.0) {
        return floor(v + 0.5);
    }
    return -floor(0.5 - v);
}

// Base index of a rounded position r.  A base that would not leave room for the
// tap offsets -2..+2 inside a 32-bit int (and NaN or infinite r) is replaced by
// -3: every tap b-2..b+2 of -3 is negative, so the pixel sum skips them all and
// the pixel gets 0.0.  The comparisons are made in double, before any
// conversion, so no out-of-range conversion ever happens.
static const int32_t kOutsideBase = -3;

static inline int32_t base_index(double r)
{
    if (r >= -2147483646.0 && r <= 2147483645.0) {
        return (int32_t)r;
    }
    return kOutsideBase;
}

// Axis weights of the cubic-convolution kernel at position v.  Tap j (0..4)
// stands for input index b + j - 2.  P is the kernel for a = 0 and Q the
// coefficient of a, so the kernel for parameter a is P + a*Q.  Returns b.
// d <= 1 is tested first, so d == 1 takes the first branch and d == 2 the
// second; a NaN distance gives P = Q = 0.
static inline int32_t axis_weights(double v, double P[5], double Q[5])
{
    const double r = round_half_away(v);
    const double f = r - v;
    for (int j = 0; j < 5; ++j) {
        const double t = (double)(j - 2) + f;
        const double d = fabs(t);
        const double s = t * t;
        if (d <= 1.0) {
            P[j] = ((d + d) + (-3.0)) * s + 1.0;
            Q[j] = (d + (-1.0)) * s;
        } else if (d <= 2.0) {
            P[j] = 0.0;
            Q[j] = ((s + d * (-5.0)) + 8.0) * d + (-4.0);
        } else {
            P[j] = 0.0;
            Q[j] = 0.0;
        }
    }
    return base_index(r);
}

// Weight of one tap of the separable kernel with a = -0.5 on both axes:
// the expansion of (Px - 0.5*Qx)*(Py - 0.5*Qy), evaluated in exactly this
// order with the literals 0.25 and -0.5.
static inline double tap_weight(double Py, double Qy, double Px, double Qx)
{
    return (Qx * 0.25) * Qy + (((Py * Qx) + (Px * Qy)) * (-0.5) + Px * Py);
}

// The 5 x 5 weighted sum of one output pixel.  Row taps are the outer loop,
// column taps the inner one.  Taps outside the image are left out (no clamping,
// no renormalisation); the sum starts at +0.0, so a pixel with no tap inside
// is +0.0.  Indices are formed in 64 bits.
static inline double pixel_sum(const double *image_in, int64_t nx_in, int64_t ny_in,
                               int64_t by, const double *P_row, const double *Q_row,
                               int64_t bx, const double *P_col, const double *Q_col)
{
    double sum = 0.0;
    for (int j = 0; j < 5; ++j) {
        const int64_t iy = by + j - 2;
        if (iy < 0 || iy >= ny_in) {
            continue;
        }
        const double *row = image_in + iy * nx_in;
        for (int k = 0; k < 5; ++k) {
            const int64_t ix = bx + k - 2;
            if (ix < 0 || ix >= nx_in) {
                continue;
            }
            const double w = tap_weight(P_row[j], Q_row[j], P_col[k], Q_col[k]);
            sum = sum + w * row[ix];
        }
    }
    return sum;
}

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

// ---------------------------------------------------------------------------
// Instruction-set dispatch.
//
// Every library keeps its plain loop as the reference and adds variants for
// SSE2 (the x86-64 baseline), AVX2 and AVX-512F, each compiled with a target
// attribute inside the library's own translation unit, so nothing outside
// those functions ever uses the wider instructions.  A variant gives each
// output pixel to one vector lane and performs, in every lane, exactly the
// operations of the helpers above in the same order: a tap that the plain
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

// Column weights for the vector paths, in groups of eight columns: group g
// holds P, then Q, then Q*0.25, each as five taps of eight columns, so that
// tap k of columns 8g..8g+7 is one vector load and one group's weights lie
// in 15 consecutive cache lines.  (One table row per tap would put rows a
// power of two apart into the same cache sets, where they evict each other.)
static const int64_t kGroupDoubles = 3 * 5 * 8;

struct column_weights {
    const double *p;    // tap k of this column at p[8*k]
    const double *q;
    const double *q4;
};

static inline column_weights column_weights_at(const double *table, int64_t c)
{
    const double *g = table + (c / 8) * kGroupDoubles + c % 8;
    return column_weights{g, g + 40, g + 80};
}

// Stores the weights of column c (P, Q from axis_weights, and Q*0.25).
static inline void store_column_weights(double *table, int64_t c, const double P[5], const double Q[5])
{
    double *g = table + (c / 8) * kGroupDoubles + c % 8;
    for (int k = 0; k < 5; ++k) {
        g[8 * k] = P[k];
        g[40 + 8 * k] = Q[k];
        g[80 + 8 * k] = Q[k] * 0.25;
    }
}

#if defined(__x86_64__)

// --- SSE2: two lanes ------------------------------------------------------

// floor() for every double, without SSE4.1's roundpd.  For |x| < 2^52,
// (|x| + 2^52) - 2^52 is |x| rounded to the nearest integer (the default
// rounding mode is in force); x's sign is put back, which also keeps -0.0,
// and 1 is taken off where that rounded up.  |x| >= 2^52 is already
// integral, and NaN fails the comparison: both are returned as they are.
static inline __m128d floor_sse2(__m128d x)
{
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d two52 = _mm_set1_pd(4503599627370496.0);
    const __m128d ax = _mm_andnot_pd(sign, x);
    const __m128d small = _mm_cmplt_pd(ax, two52);
    __m128d r = _mm_sub_pd(_mm_add_pd(ax, two52), two52);
    r = _mm_or_pd(r, _mm_and_pd(x, sign));
    const __m128d up = _mm_cmpgt_pd(r, x);
    r = _mm_sub_pd(r, _mm_and_pd(up, _mm_set1_pd(1.0)));
    return _mm_or_pd(_mm_and_pd(small, r), _mm_andnot_pd(small, x));
}

static inline __m128d round_half_away_sse2(__m128d v)
{
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d pos = _mm_cmpgt_pd(v, _mm_setzero_pd());
    const __m128d up = floor_sse2(_mm_add_pd(v, half));
    const __m128d down = _mm_xor_pd(floor_sse2(_mm_sub_pd(half, v)), _mm_set1_pd(-0.0));
    return _mm_or_pd(_mm_and_pd(pos, up), _mm_andnot_pd(pos, down));
}

// axis_weights() in each lane; r receives the rounded position.
static inline void axis_weights_sse2(__m128d v, __m128d P[5], __m128d Q[5], __m128d *r_out)
{
    const __m128d r = round_half_away_sse2(v);
    const __m128d f = _mm_sub_pd(r, v);
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d two = _mm_set1_pd(2.0);
    for (int j = 0; j < 5; ++j) {
        const __m128d t = _mm_add_pd(_mm_set1_pd((double)(j - 2)), f);
        const __m128d d = _mm_andnot_pd(sign, t);
        const __m128d s = _mm_mul_pd(t, t);
        const __m128d p1 = _mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_add_pd(d, d), _mm_set1_pd(-3.0)), s), one);
        const __m128d q1 = _mm_mul_pd(_mm_add_pd(d, _mm_set1_pd(-1.0)), s);
        const __m128d q2 = _mm_add_pd(
            _mm_mul_pd(_mm_add_pd(_mm_add_pd(s, _mm_mul_pd(d, _mm_set1_pd(-5.0))), _mm_set1_pd(8.0)), d),
            _mm_set1_pd(-4.0));
        const __m128d near = _mm_cmple_pd(d, one);
        const __m128d mid = _mm_andnot_pd(near, _mm_cmple_pd(d, two));
        P[j] = _mm_and_pd(near, p1);
        Q[j] = _mm_or_pd(_mm_and_pd(near, q1), _mm_and_pd(mid, q2));
    }
    *r_out = r;
}

static inline __m128d tap_weight_sse2(__m128d Py, __m128d Qy, __m128d Px, __m128d Qx, __m128d Qx4)
{
    return _mm_add_pd(_mm_mul_pd(Qx4, Qy),
                      _mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(Py, Qx), _mm_mul_pd(Px, Qy)),
                                            _mm_set1_pd(-0.5)),
                                 _mm_mul_pd(Px, Py)));
}

// The pixel sum of two lanes.  Lane l has bases by[l], bx[l] and takes part
// only if live[l]; the index arithmetic is done per lane in 64 bits, and a
// tap outside the image (or a lane not taking part) loads nothing.
static inline __m128d pixel_sum_sse2(const double *image_in, int64_t nx_in, int64_t ny_in,
                                     const int64_t by[2], const __m128d Py[5], const __m128d Qy[5],
                                     const int64_t bx[2], const __m128d Px[5], const __m128d Qx[5],
                                     const __m128d Qx4[5], const bool live[2])
{
    __m128d sum = _mm_setzero_pd();
    const bool inside =
        live[0] && live[1] && by[0] >= 2 && by[0] < ny_in - 2 && by[1] >= 2 && by[1] < ny_in - 2 &&
        bx[0] >= 2 && bx[0] < nx_in - 2 && bx[1] >= 2 && bx[1] < nx_in - 2;
    if (inside) {
        for (int j = 0; j < 5; ++j) {
            const double *row0 = image_in + (by[0] + j - 2) * nx_in + bx[0] - 2;
            const double *row1 = image_in + (by[1] + j - 2) * nx_in + bx[1] - 2;
            for (int k = 0; k < 5; ++k) {
                const __m128d pix = _mm_loadh_pd(_mm_load_sd(row0 + k), row1 + k);
                const __m128d w = tap_weight_sse2(Py[j], Qy[j], Px[k], Qx[k], Qx4[k]);
                sum = _mm_add_pd(sum, _mm_mul_pd(w, pix));
            }
        }
        return sum;
    }
    for (int j = 0; j < 5; ++j) {
        bool row_ok[2];
        const double *row[2];
        for (int l = 0; l < 2; ++l) {
            const int64_t iy = by[l] + j - 2;
            row_ok[l] = live[l] && iy >= 0 && iy < ny_in;
            row[l] = row_ok[l] ? image_in + iy * nx_in : image_in;
        }
        if (!row_ok[0] && !row_ok[1]) {
            continue;
        }
        for (int k = 0; k < 5; ++k) {
            double pix[2] = {0.0, 0.0};
            uint64_t keep[2] = {0, 0};
            for (int l = 0; l < 2; ++l) {
                const int64_t ix = bx[l] + k - 2;
                if (row_ok[l] && ix >= 0 && ix < nx_in) {
                    pix[l] = row[l][ix];
                    keep[l] = ~(uint64_t)0;
                }
            }
            const __m128d w = tap_weight_sse2(Py[j], Qy[j], Px[k], Qx[k], Qx4[k]);
            const __m128d m = _mm_castsi128_pd(_mm_set_epi64x((int64_t)keep[1], (int64_t)keep[0]));
            const __m128d prod = _mm_mul_pd(w, _mm_loadu_pd(pix));
            sum = _mm_add_pd(sum, _mm_and_pd(prod, m));
        }
    }
    return sum;
}

// --- AVX2: four lanes -----------------------------------------------------

static inline QUINTAP_AVX2 __m256d round_half_away_avx2(__m256d v)
{
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d pos = _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_GT_OQ);
    const __m256d up = _mm256_floor_pd(_mm256_add_pd(v, half));
    const __m256d down = _mm256_xor_pd(_mm256_floor_pd(_mm256_sub_pd(half, v)), _mm256_set1_pd(-0.0));
    return _mm256_blendv_pd(down, up, pos);
}

// base_index() in each lane, as 64-bit integers.
static inline QUINTAP_AVX2 __m256i base_index_avx2(__m256d r)
{
    const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(r, _mm256_set1_pd(-2147483646.0), _CMP_GE_OQ),
                                     _mm256_cmp_pd(r, _mm256_set1_pd(2147483645.0), _CMP_LE_OQ));
    const __m256i b = _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(r));
    return _mm256_blendv_epi8(_mm256_set1_epi64x(kOutsideBase), b, _mm256_castpd_si256(ok));
}

static inline QUINTAP_AVX2 void axis_weights_avx2(__m256d v, __m256d P[5], __m256d Q[5], __m256d *r_out)
{
    const __m256d r = round_half_away_avx2(v);
    const __m256d f = _mm256_sub_pd(r, v);
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d two = _mm256_set1_pd(2.0);
    for (int j = 0; j < 5; ++j) {
        const __m256d t = _mm256_add_pd(_mm256_set1_pd((double)(j - 2)), f);
        const __m256d d = _mm256_andnot_pd(sign, t);
        const __m256d s = _mm256_mul_pd(t, t);
        const __m256d p1 = _mm256_add_pd(
            _mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(d, d), _mm256_set1_pd(-3.0)), s), one);
        const __m256d q1 = _mm256_mul_pd(_mm256_add_pd(d, _mm256_set1_pd(-1.0)), s);
        const __m256d q2 = _mm256_add_pd(
            _mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(s, _mm256_mul_pd(d, _mm256_set1_pd(-5.0))),
                                        _mm256_set1_pd(8.0)),
                          d),
            _mm256_set1_pd(-4.0));
        const __m256d near = _mm256_cmp_pd(d, one, _CMP_LE_OQ);
        const __m256d mid = _mm256_andnot_pd(near, _mm256_cmp_pd(d, two, _CMP_LE_OQ));
        P[j] = _mm256_and_pd(near, p1);
        Q[j] = _mm256_or_pd(_mm256_and_pd(near, q1), _mm256_and_pd(mid, q2));
    }
    *r_out = r;
}

static inline QUINTAP_AVX2 __m256d tap_weight_avx2(__m256d Py, __m256d Qy, __m256d Px, __m256d Qx,
                                                   __m256d Qx4)
{
    return _mm256_add_pd(
        _mm256_mul_pd(Qx4, Qy),
        _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(Py, Qx), _mm256_mul_pd(Px, Qy)),
                                    _mm256_set1_pd(-0.5)),
                      _mm256_mul_pd(Px, Py)));
}

// The shared-row path of four lanes: all taps inside, every lane's rows
// among by_lo-2 .. by_lo+3; lane l takes element d[l] of the four doubles at
// row + k (idx holds d as pairs of 32-bit indices), from the next row where
// upper is set.  Lanes not taking part compute from in-range addresses and
// are discarded by the caller.
template <bool TwoRows>
static inline QUINTAP_AVX2 __m256d pixel_sum_rows_avx2(const double *image_in, int64_t nx_in, int64_t by_lo,
                                                       int64_t bx_lo, __m256i idx, __m256d upper,
                                                       const __m256d Py[5], const __m256d Qy[5],
                                                       const double *px, const double *qx,
                                                       const double *qx4, int64_t kstride)
{
    __m256d sum = _mm256_setzero_pd();
    for (int j = 0; j < 5; ++j) {
        const double *row = image_in + (by_lo + j - 2) * nx_in + bx_lo - 2;
        for (int k = 0; k < 5; ++k) {
            __m256d pix = _mm256_castps_pd(
                _mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_loadu_pd(row + k)), idx));
            if (TwoRows) {
                const __m256d below = _mm256_castps_pd(
                    _mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_loadu_pd(row + nx_in + k)), idx));
                pix = _mm256_blendv_pd(pix, below, upper);
            }
            const __m256d w = tap_weight_avx2(Py[j], Qy[j], _mm256_loadu_pd(px + k * kstride),
                                              _mm256_loadu_pd(qx + k * kstride),
                                              _mm256_loadu_pd(qx4 + k * kstride));
            sum = _mm256_add_pd(sum, _mm256_mul_pd(w, pix));
        }
    }
    return sum;
}

// The pixel sum of four lanes.  Only the lanes whose 64 bits are all set in
// live matter (the others come back as anything), and a lane's tap outside
// the image adds nothing to its sum.  The column weights of tap k are the
// four doubles at px + k*kstride (likewise qx, and qx4 = Q*0.25).  No
// gathers (slow on many processors): when every live lane reads the same one
// or two input rows and their column bases lie within 3 of each other, each
// tap is one unaligned load of a row, moved into place by a lane permute;
// otherwise the taps are loaded lane by lane.
static inline QUINTAP_AVX2 __m256d pixel_sum_avx2(const double *image_in, int64_t nx_in, int64_t ny_in,
                                                  __m256i by, const __m256d Py[5], const __m256d Qy[5],
                                                  __m256i bx, const double *px, const double *qx,
                                                  const double *qx4, int64_t kstride, __m256i live)
{
    alignas(32) int64_t byl[4], bxl[4], livel[4];
    _mm256_store_si256((__m256i *)byl, by);
    _mm256_store_si256((__m256i *)bxl, bx);
    _mm256_store_si256((__m256i *)livel, live);
    int64_t by_lo = INT64_MAX, by_hi = INT64_MIN, bx_lo = INT64_MAX, bx_hi = INT64_MIN;
    for (int l = 0; l < 4; ++l) {
        if (livel[l] != 0) {
            by_lo = byl[l] < by_lo ? byl[l] : by_lo;
            by_hi = byl[l] > by_hi ? byl[l] : by_hi;
            bx_lo = bxl[l] < bx_lo ? bxl[l] : bx_lo;
            bx_hi = bxl[l] > bx_hi ? bxl[l] : bx_hi;
        }
    }
    if (by_lo > by_hi) {
        return _mm256_setzero_pd();  // no live lane
    }
    if (by_hi - by_lo <= 1 && bx_hi - bx_lo <= 3 && by_lo >= 2 && by_hi + 2 < ny_in && bx_lo >= 2 &&
        bx_lo + 5 < nx_in) {
        const __m256i d = _mm256_and_si256(_mm256_sub_epi64(bx, _mm256_set1_epi64x(bx_lo)), live);
        const __m256i d2 = _mm256_add_epi64(d, d);
        const __m256i idx =
            _mm256_or_si256(d2, _mm256_slli_epi64(_mm256_add_epi64(d2, _mm256_set1_epi64x(1)), 32));
        const __m256d upper = _mm256_castsi256_pd(
            _mm256_and_si256(_mm256_cmpeq_epi64(by, _mm256_set1_epi64x(by_lo + 1)), live));
        if (by_hi == by_lo) {
            return pixel_sum_rows_avx2<false>(image_in, nx_in, by_lo, bx_lo, idx, upper, Py, Qy, px, qx, qx4,
                                              kstride);
        }
        return pixel_sum_rows_avx2<true>(image_in, nx_in, by_lo, bx_lo, idx, upper, Py, Qy, px, qx, qx4,
                                         kstride);
    }
    __m256d sum = _mm256_setzero_pd();
    for (int j = 0; j < 5; ++j) {
        const double *row[4];
        bool row_ok[4];
        bool any = false;
        for (int l = 0; l < 4; ++l) {
            const int64_t iy = byl[l] + j - 2;
            row_ok[l] = livel[l] != 0 && iy >= 0 && iy < ny_in;
            row[l] = row_ok[l] ? image_in + iy * nx_in : image_in;
            any = any || row_ok[l];
        }
        if (!any) {
            continue;
        }
        for (int k = 0; k < 5; ++k) {
            alignas(32) double pix[4];
            alignas(32) int64_t keep[4];
            for (int l = 0; l < 4; ++l) {
                const int64_t ix = bxl[l] + k - 2;
                const bool ok = row_ok[l] && ix >= 0 && ix < nx_in;
                pix[l] = ok ? row[l][ix] : 0.0;
                keep[l] = ok ? -1 : 0;
            }
            const __m256d w = tap_weight_avx2(Py[j], Qy[j], _mm256_loadu_pd(px + k * kstride),
                                              _mm256_loadu_pd(qx + k * kstride),
                                              _mm256_loadu_pd(qx4 + k * kstride));
            const __m256d prod = _mm256_mul_pd(w, _mm256_load_pd(pix));
            sum = _mm256_add_pd(sum, _mm256_and_pd(prod, _mm256_load_pd((const double *)keep)));
        }
    }
    return sum;
}

// --- AVX-512F: eight lanes ------------------------------------------------

static inline QUINTAP_AVX512 __m512d abs_avx512(__m512d x)
{
    return _mm512_castsi512_pd(
        _mm512_and_epi64(_mm512_castpd_si512(x), _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFLL)));
}

static inline QUINTAP_AVX512 __m512d neg_avx512(__m512d x)
{
    return _mm512_castsi512_pd(
        _mm512_xor_epi64(_mm512_castpd_si512(x), _mm512_set1_epi64((int64_t)0x8000000000000000ULL)));
}

static inline QUINTAP_AVX512 __m512d floor_avx512(__m512d x)
{
    return _mm512_roundscale_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}

static inline QUINTAP_AVX512 __m512d round_half_away_avx512(__m512d v)
{
    const __m512d half = _mm512_set1_pd(0.5);
    const __mmask8 pos = _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_GT_OQ);
    const __m512d up = floor_avx512(_mm512_add_pd(v, half));
    const __m512d down = neg_avx512(floor_avx512(_mm512_sub_pd(half, v)));
    return _mm512_mask_blend_pd(pos, down, up);
}

static inline QUINTAP_AVX512 __m512i base_index_avx512(__m512d r)
{
    const __mmask8 ok = _mm512_cmp_pd_mask(r, _mm512_set1_pd(-2147483646.0), _CMP_GE_OQ) &
                        _mm512_cmp_pd_mask(r, _mm512_set1_pd(2147483645.0), _CMP_LE_OQ);
    const __m512i b = _mm512_cvtepi32_epi64(_mm512_cvttpd_epi32(r));
    return _mm512_mask_blend_epi64(ok, _mm512_set1_epi64(kOutsideBase), b);
}

static inline QUINTAP_AVX512 void axis_weights_avx512(__m512d v, __m512d P[5], __m512d Q[5],
                                                      __m512d *r_out)
{
    const __m512d r = round_half_away_avx512(v);
    const __m512d f = _mm512_sub_pd(r, v);
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d two = _mm512_set1_pd(2.0);
    for (int j = 0; j < 5; ++j) {
        const __m512d t = _mm512_add_pd(_mm512_set1_pd((double)(j - 2)), f);
        const __m512d d = abs_avx512(t);
        const __m512d s = _mm512_mul_pd(t, t);
        const __m512d p1 = _mm512_add_pd(
            _mm512_mul_pd(_mm512_add_pd(_mm512_add_pd(d, d), _mm512_set1_pd(-3.0)), s), one);
        const __m512d q1 = _mm512_mul_pd(_mm512_add_pd(d, _mm512_set1_pd(-1.0)), s);
        const __m512d q2 = _mm512_add_pd(
            _mm512_mul_pd(_mm512_add_pd(_mm512_add_pd(s, _mm512_mul_pd(d, _mm512_set1_pd(-5.0))),
                                        _mm512_set1_pd(8.0)),
                          d),
            _mm512_set1_pd(-4.0));
        const __mmask8 near = _mm512_cmp_pd_mask(d, one, _CMP_LE_OQ);
        const __mmask8 mid = (__mmask8)(~near & _mm512_cmp_pd_mask(d, two, _CMP_LE_OQ));
        P[j] = _mm512_maskz_mov_pd(near, p1);
        Q[j] = _mm512_mask_mov_pd(_mm512_maskz_mov_pd(mid, q2), near, q1);
    }
    *r_out = r;
}

static inline QUINTAP_AVX512 __m512d tap_weight_avx512(__m512d Py, __m512d Qy, __m512d Px, __m512d Qx,
                                                       __m512d Qx4)
{
    return _mm512_add_pd(
        _mm512_mul_pd(Qx4, Qy),
        _mm512_add_pd(_mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(Py, Qx), _mm512_mul_pd(Px, Qy)),
                                    _mm512_set1_pd(-0.5)),
                      _mm512_mul_pd(Px, Py)));
}

// How a group of eight lanes is summed on the shared-row path: the first
// input row and column of its window, where lane l reads (element d[l] of
// the window's columns), and which lanes read one row further down.
struct rows_plan_avx512 {
    int64_t by_lo;
    int64_t bx_lo;
    __m512i d;
    __mmask8 upper;
    bool two_rows;
};

// Whether every live lane's taps all lie inside the image, in the same one or
// two input rows, with column bases within 15 of each other: then each tap
// is two unaligned loads of a row and one two-source lane permute.
static inline QUINTAP_AVX512 bool plan_rows_avx512(int64_t nx_in, int64_t ny_in, __m512i by, __m512i bx,
                                                   __mmask8 live, rows_plan_avx512 *plan)
{
    if (live == 0) {
        return false;
    }
    const int64_t by_lo = _mm512_mask_reduce_min_epi64(live, by);
    const int64_t by_hi = _mm512_mask_reduce_max_epi64(live, by);
    const int64_t bx_lo = _mm512_mask_reduce_min_epi64(live, bx);
    const int64_t bx_hi = _mm512_mask_reduce_max_epi64(live, bx);
    if (!(by_hi - by_lo <= 1 && bx_hi - bx_lo <= 15 && by_lo >= 2 && by_hi + 2 < ny_in && bx_lo >= 2 &&
          bx_lo + 17 < nx_in)) {
        return false;
    }
    plan->by_lo = by_lo;
    plan->bx_lo = bx_lo;
    plan->d = _mm512_maskz_sub_epi64(live, bx, _mm512_set1_epi64(bx_lo));
    plan->upper = live & _mm512_cmpeq_epi64_mask(by, _mm512_set1_epi64(by_lo + 1));
    plan->two_rows = by_hi != by_lo;
    return true;
}

// Row weights of the last group of lanes formed along an output row, kept
// for the next group when its row positions have the same bits (a row
// sampled at one y, as in a separable map): the same input gives the same
// weights, so they are not formed again.  Start each output row with
// valid = false.
struct row_weights_avx2 {
    __m256i y;
    __m256d P[5];
    __m256d Q[5];
    __m256i b;
    bool valid;
};

static inline QUINTAP_AVX2 void row_weights_at_avx2(row_weights_avx2 *rw, __m256d yv)
{
    const __m256i ybits = _mm256_castpd_si256(yv);
    if (rw->valid && _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(ybits, rw->y))) == 0xF) {
        return;
    }
    __m256d ry;
    axis_weights_avx2(yv, rw->P, rw->Q, &ry);
    rw->b = base_index_avx2(ry);
    rw->y = ybits;
    rw->valid = true;
}

struct row_weights_avx512 {
    __m512i y;
    __m512d P[5];
    __m512d Q[5];
    __m512i b;
    bool valid;
};

static inline QUINTAP_AVX512 void row_weights_at_avx512(row_weights_avx512 *rw, __m512d yv)
{
    const __m512i ybits = _mm512_castpd_si512(yv);
    if (rw->valid && _mm512_cmpeq_epi64_mask(ybits, rw->y) == 0xFF) {
        return;
    }
    __m512d ry;
    axis_weights_avx512(yv, rw->P, rw->Q, &ry);
    rw->b = base_index_avx512(ry);
    rw->y = ybits;
    rw->valid = true;
}

// The row weights and column weights of one group: tap k of the column
// weights is the eight doubles at px + k*kstride (likewise qx, and
// qx4 = Q*0.25).
struct group_weights_avx512 {
    __m512d Py[5];
    __m512d Qy[5];
    const double *px;
    const double *qx;
    const double *qx4;
};

// The sums of G groups on the shared-row path, interleaved tap by tap.  Lanes not taking part compute from
// in-range addresses and their sums are discarded by the caller, so nothing
// is masked here.
template <int G, bool TwoRows>
static inline QUINTAP_AVX512 void pixel_sums_rows_avx512(const double *image_in, int64_t nx_in,
                                                         const rows_plan_avx512 *plan,
                                                         const group_weights_avx512 *gw, int64_t kstride,
                                                         __m512d *sums)
{
    __m512d sum[G];
    for (int g = 0; g < G; ++g) {
        sum[g] = _mm512_setzero_pd();
    }
    for (int j = 0; j < 5; ++j) {
        const double *row[G];
        for (int g = 0; g < G; ++g) {
            row[g] = image_in + (plan[g].by_lo + j - 2) * nx_in + plan[g].bx_lo - 2;
        }
        for (int k = 0; k < 5; ++k) {
            for (int g = 0; g < G; ++g) {
                __m512d pix = _mm512_permutex2var_pd(_mm512_loadu_pd(row[g] + k), plan[g].d,
                                                     _mm512_loadu_pd(row[g] + k + 8));
                if (TwoRows) {
                    const double *next = row[g] + nx_in;
                    const __m512d below = _mm512_permutex2var_pd(_mm512_loadu_pd(next + k), plan[g].d,
                                                                 _mm512_loadu_pd(next + k + 8));
                    pix = _mm512_mask_blend_pd(plan[g].upper, pix, below);
                }
                const __m512d w = tap_weight_avx512(gw[g].Py[j], gw[g].Qy[j], _mm512_loadu_pd(gw[g].px + k * kstride),
                                                    _mm512_loadu_pd(gw[g].qx + k * kstride),
                                                    _mm512_loadu_pd(gw[g].qx4 + k * kstride));
                sum[g] = _mm512_add_pd(sum[g], _mm512_mul_pd(w, pix));
            }
        }
    }
    for (int g = 0; g < G; ++g) {
        sums[g] = sum[g];
    }
}

template <int G>
static inline QUINTAP_AVX512 void pixel_sums_planned_avx512(const double *image_in, int64_t nx_in,
                                                            const rows_plan_avx512 *plan,
                                                            const group_weights_avx512 *gw, int64_t kstride,
                                                            __m512d *sums)
{
    bool two = false;
    for (int g = 0; g < G; ++g) {
        two = two || plan[g].two_rows;
    }
    if (two) {
        pixel_sums_rows_avx512<G, true>(image_in, nx_in, plan, gw, kstride, sums);
    } else {
        pixel_sums_rows_avx512<G, false>(image_in, nx_in, plan, gw, kstride, sums);
    }
}

// The pixel sum of eight lanes taken lane by lane, for any bases: a lane's
// tap outside the image (or a lane not in live) loads nothing and leaves its
// sum as it was.
static inline QUINTAP_AVX512 __m512d pixel_sum_lanes_avx512(const double *image_in, int64_t nx_in,
                                                            int64_t ny_in, __m512i by, __m512i bx,
                                                            const group_weights_avx512 *gw, int64_t kstride,
                                                            __mmask8 live)
{
    __m512d sum = _mm512_setzero_pd();
    alignas(64) int64_t byl[8], bxl[8];
    _mm512_store_si512(byl, by);
    _mm512_store_si512(bxl, bx);
    for (int j = 0; j < 5; ++j) {
        const double *row[8];
        __mmask8 row_ok = 0;
        for (int l = 0; l < 8; ++l) {
            const int64_t iy = byl[l] + j - 2;
            const bool ok = ((live >> l) & 1) != 0 && iy >= 0 && iy < ny_in;
            row[l] = ok ? image_in + iy * nx_in : image_in;
            row_ok = (__mmask8)(row_ok | (ok ? 1u << l : 0u));
        }
        if (row_ok == 0) {
            continue;
        }
        for (int k = 0; k < 5; ++k) {
            alignas(64) double pix[8];
            __mmask8 m = 0;
            for (int l = 0; l < 8; ++l) {
                const int64_t ix = bxl[l] + k - 2;
                const bool ok = ((row_ok >> l) & 1) != 0 && ix >= 0 && ix < nx_in;
                pix[l] = ok ? row[l][ix] : 0.0;
                m = (__mmask8)(m | (ok ? 1u << l : 0u));
            }
            const __m512d w = tap_weight_avx512(gw->Py[j], gw->Qy[j], _mm512_loadu_pd(gw->px + k * kstride),
                                                _mm512_loadu_pd(gw->qx + k * kstride),
                                                _mm512_loadu_pd(gw->qx4 + k * kstride));
            sum = _mm512_mask_add_pd(sum, m, sum, _mm512_mul_pd(w, _mm512_load_pd(pix)));
        }
    }
    return sum;
}

// The pixel sums of two groups of eight lanes (sixteen pixels).  Only the
// lanes in live[g] matter; the others come back as anything.  (Summing the
// two groups interleaved, two sums in flight, measured no faster here: the
// loop is bound by its arithmetic, not by the sum's latency.)
static inline QUINTAP_AVX512 void pixel_sums2_avx512(const double *image_in, int64_t nx_in, int64_t ny_in,
                                                     const __m512i *by, const __m512i *bx,
                                                     const group_weights_avx512 *gw, int64_t kstride,
                                                     const __mmask8 *live, __m512d *sums)
{
    rows_plan_avx512 plan[2];
    const bool fast0 = plan_rows_avx512(nx_in, ny_in, by[0], bx[0], live[0], &plan[0]);
    const bool fast1 = plan_rows_avx512(nx_in, ny_in, by[1], bx[1], live[1], &plan[1]);
    for (int g = 0; g < 2; ++g) {
        if (g == 0 ? fast0 : fast1) {
            pixel_sums_planned_avx512<1>(image_in, nx_in, &plan[g], &gw[g], kstride, &sums[g]);
        } else if (live[g] != 0) {
            sums[g] = pixel_sum_lanes_avx512(image_in, nx_in, ny_in, by[g], bx[g], &gw[g], kstride, live[g]);
        } else {
            sums[g] = _mm512_setzero_pd();
        }
    }
}

#endif  // __x86_64__

}  // namespace quintap

#endif  // QUINTAP_RESAMPLE_MATH_HPP

// The zoom's own sine: sin(x) correctly rounded to nearest, from plain IEEE
// double operations (and, on the rare slow path, integer arithmetic) only.
// No libm call, no long double, no fused multiply-add: the same bits on every
// IEEE-754 machine, compiler and operating system, and the same bits as any
// correctly rounded libm.
//
// Domain: |x| <= 6*pi, i.e. |x| <= 18.84955592153876 (the double nearest
// 6*3.141592653589793 rounded up; the zoom's sin(z) has |z| <= 6*pi and its
// sin(h) has |h| <= pi).  The analysis below holds for every double with
// |x| <= 19.  Outside that, and for NaN or infinities, the result is
// meaningless: callers must not pass such arguments.
//
// Needs IEEE double evaluation of every operation as written: compile with
// -ffp-contract=off and without -ffast-math (FLT_EVAL_METHOD 0, so no x87).
//
// Method (Ziv):
//   1. |x| < 2^-27: sin(x) = x(1 - x^2/6 + ...) lies within x^3/6 < 2^-54 |x|
//      of x, closer than half the spacing of the doubles next to x, so x is
//      the correctly rounded result (also for subnormals and signed zeros).
//   2. Fast path.  k = nearest integer to |x|*2/pi (0..12), and
//      r = |x| - k*pi/2 in double-double, with pi/2 = C1 + C2 + C3 + e:
//      C1 and C2 have 48 significant bits, so k*C1 and k*C2 are exact, and
//      |x| - k*C1 is exact (both are multiples of ulp(|x|) and the
//      difference is smaller than |x|'s binade); |e| < 2^-150.  Then sin or
//      cos of r (|r| <= 0.786) by its Taylor series in y = r^2: the high
//      terms in double, the low ones in double-double.
//   3. Rounding test: with (hi, lo) the approximation and B its relative
//      error bound, hi + lo is accepted if hi + (lo - 2B|hi|) and
//      hi + (lo + 2B|hi|) round to the same double.  The factor 2 covers the
//      rounding of lo -/+ 2B|hi| itself (at most 2^-106 |hi|).
//   4. Slow path (about one argument in 10^5): the same reduction and series
//      in 256-bit fixed point with 32-bit integer limbs, absolute error
//      below 2^-250, i.e. relative error below 2^-196 (|sin x| >= 2^-55 in
//      the domain for |x| >= 2^-27).  The hardest doubles for sin lie about
//      2^-120 (relative) from a rounding boundary, far outside that error,
//      and the slow path checks its own margin (cr_sin_slow's *decided).
//
// Error bound B of the fast path, relative to the exact sin(x):
//   - reduction: |k*e| < 2^-146.4; k*C3 rounded, < 2^-145.4; t - k*C3
//     rounded, < 2^-106 |r| + 2^-145.  For k >= 1, |r| >= 2^-53.85 (the
//     nearest doubles to k*pi/2, k = 1..12, are no closer), so r's relative
//     error is below 2^-89.8; for k = 0, r = |x| exactly.  sin(r) and
//     cos(r) keep that relative error (|r cos r / sin r| <= 1,
//     |r sin r / cos r| <= 1).
//   - y = r^2 in double-double: relative error < 2^-104.
//   - series truncation: sin after y^12/25!, |r|*y^12/27! < 2^-101 |r|;
//     cos after y^13/26!, y^14/28! < 2^-107.
//   - tail in double: sin from 1/9! (y^4 * T4), |T4| <= 2.8e-6 with Horner
//     error < 2^-52 |T4| (each step adds a term 40 times smaller), times
//     y^4 <= 0.146: < 2^-73.2 |r|, and sin(r) >= 0.9|r|: < 2^-73.0;
//     cos from 1/10! (y^5 * T5): < 2^-52 * 2.8e-7 * 0.090 / 0.707 < 2^-76.8.
//   - double-double steps (no cancellation: each adds a term at most a
//     tenth of the coefficient it is added to, and the last one a tenth,
//     resp. a third, of r resp. 1): < 2^-98 in all.
//   Sum: < 2^-72.9, so B = 2^-72 and the test uses 2^-71 |hi|.
#ifndef QUINTAP_CR_SIN_HPP
#define QUINTAP_CR_SIN_HPP

#include <float.h>
#include <stdint.h>
#include <string.h>

static_assert(FLT_EVAL_METHOD == 0, "cr_sin needs double operations evaluated in double");

namespace quintap {
namespace cr_sin_detail {

// --- double-double ----------------------------------------------------------

struct dd {
    double hi, lo;
};

// a + b = s + e exactly (Knuth), any magnitudes.
static inline dd two_sum(double a, double b)
{
    const double s = a + b;
    const double bb = s - a;
    const double e = (a - (s - bb)) + (b - bb);
    return dd{s, e};
}

// a + b = s + e exactly, for |a| >= |b| (Dekker).
static inline dd fast_two_sum(double a, double b)
{
    const double s = a + b;
    const double e = b - (s - a);
    return dd{s, e};
}

// a = hi + lo with 26-bit halves (Veltkamp); |a| < 2^995.
static inline void split(double a, double *hi, double *lo)
{
    const double c = 134217729.0 * a;  // 2^27 + 1
    *hi = c - (c - a);
    *lo = a - *hi;
}

// a * b = p + e exactly (Dekker), without a fused multiply-add.
static inline dd two_prod(double a, double b)
{
    const double p = a * b;
    double ah, al, bh, bl;
    split(a, &ah, &al);
    split(b, &bh, &bl);
    const double e = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
    return dd{p, e};
}

static inline dd dd_mul(dd a, dd b)
{
    const dd p = two_prod(a.hi, b.hi);
    return fast_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

static inline dd dd_mul_d(dd a, double b)
{
    const dd p = two_prod(a.hi, b);
    return fast_two_sum(p.hi, p.lo + a.lo * b);
}

// Sum without cancellation (|b| well below |a|, or the same sign).
static inline dd dd_add(dd a, dd b)
{
    const dd s = two_sum(a.hi, b.hi);
    return fast_two_sum(s.hi, s.lo + (a.lo + b.lo));
}

// pi/2 = kC1 + kC2 + kC3 + e, |e| < 2^-150; kC1, kC2 with 48 significant bits.
static const double kC1 = 0x1.921fb54442d00p+0;
static const double kC2 = 0x1.8469898cc5160p-48;
static const double kC3 = 0x1.01b839a25204ap-96;
static const double kTwoOverPi = 0x1.45f306dc9c883p-1;

// sin(r)/r - 1 = y*(S1 + y*(S2 + ...)), S_n = (-1)^n/(2n+1)!, y = r^2.
static const dd kS1 = {-0x1.5555555555555p-3, -0x1.5555555555555p-57};
static const dd kS2 = {0x1.1111111111111p-7, 0x1.1111111111111p-63};
static const dd kS3 = {-0x1.a01a01a01a01ap-13, -0x1.a01a01a01a01ap-73};
static const double kS4 = 0x1.71de3a556c734p-19;
static const double kS5 = -0x1.ae64567f544e4p-26;
static const double kS6 = 0x1.6124613a86d09p-33;
static const double kS7 = -0x1.ae7f3e733b81fp-41;
static const double kS8 = 0x1.952c77030ad4ap-49;
static const double kS9 = -0x1.2f49b46814157p-57;
static const double kS10 = 0x1.71b8ef6dcf572p-66;
static const double kS11 = -0x1.761b41316381ap-75;
static const double kS12 = 0x1.3f3ccdd165fa9p-84;

// cos(r) - 1 = y*(K1 + y*(K2 + ...)), K_n = (-1)^n/(2n)!.
static const dd kK1 = {-0.5, 0.0};
static const dd kK2 = {0x1.5555555555555p-5, 0x1.5555555555555p-59};
static const dd kK3 = {-0x1.6c16c16c16c17p-10, 0x1.f49f49f49f49fp-65};
static const dd kK4 = {0x1.a01a01a01a01ap-16, 0x1.a01a01a01a01ap-76};
static const double kK5 = -0x1.27e4fb7789f5cp-22;
static const double kK6 = 0x1.1eed8eff8d898p-29;
static const double kK7 = -0x1.93974a8c07c9dp-37;
static const double kK8 = 0x1.ae7f3e733b81fp-45;
static const double kK9 = -0x1.6827863b97d97p-53;
static const double kK10 = 0x1.e542ba4020225p-62;
static const double kK11 = -0x1.0ce396db7f853p-70;
static const double kK12 = 0x1.f2cf01972f578p-80;
static const double kK13 = -0x1.88e85fc6a4e5ap-89;

static const double kSmall = 0x1p-27;     // below it, sin(x) rounds to x
static const double kTestError = 0x1p-71;  // 2B, see the top of the file

static inline double abs_of(double x)
{
    return x < 0.0 ? -x : x;
}

// Quadrant k of |x| (|x|*2/pi rounded to nearest; any nearby integer would
// do, only |r| <= 0.786 matters).
static inline int32_t quadrant_of(double ax)
{
    return (int32_t)(ax * kTwoOverPi + 0.5);
}

// sin(x) as hi + lo, relative error below 2^-72 (see the top of the file).
// 2^-27 <= |x| <= 19.
static inline dd sin_dd(double x)
{
    const double ax = abs_of(x);
    const int32_t k = quadrant_of(ax);
    const double kd = (double)k;
    // r = |x| - k*pi/2 as rh + rl.
    const double a = ax - kd * kC1;  // exact
    const dd s = two_sum(a, -(kd * kC2));
    const dd r = two_sum(s.hi, s.lo - kd * kC3);
    // y = r^2; rl^2 < 2^-106 y is left out.
    const dd y0 = two_prod(r.hi, r.hi);
    const dd y = fast_two_sum(y0.hi, y0.lo + (r.hi * r.lo + r.hi * r.lo));
    const double yh = y.hi;
    dd v;
    if ((k & 1) == 0) {
        double t = kS12;
        t = kS11 + yh * t;
        t = kS10 + yh * t;
        t = kS9 + yh * t;
        t = kS8 + yh * t;
        t = kS7 + yh * t;
        t = kS6 + yh * t;
        t = kS5 + yh * t;
        t = kS4 + yh * t;
        dd q = dd_add(kS3, dd_mul_d(y, t));
        q = dd_add(kS2, dd_mul(y, q));
        q = dd_add(kS1, dd_mul(y, q));
        v = dd_add(r, dd_mul(r, dd_mul(y, q)));
    } else {
        double t = kK13;
        t = kK12 + yh * t;
        t = kK11 + yh * t;
        t = kK10 + yh * t;
        t = kK9 + yh * t;
        t = kK8 + yh * t;
        t = kK7 + yh * t;
        t = kK6 + yh * t;
        t = kK5 + yh * t;
        dd q = dd_add(kK4, dd_mul_d(y, t));
        q = dd_add(kK3, dd_mul(y, q));
        q = dd_add(kK2, dd_mul(y, q));
        q = dd_add(kK1, dd_mul(y, q));
        v = dd_add(dd{1.0, 0.0}, dd_mul(y, q));
    }
    // sin(x) = sign(x) * (+-sin r or +-cos r by quadrant).
    const bool negative = (x < 0.0) != ((k & 2) != 0);
    return negative ? dd{-v.hi, -v.lo} : v;
}

// --- 256-bit fixed point ------------------------------------------------------
//
// value = sum w[i] * 2^(-32 i), i = 0..8: limb 0 the integer part, 256
// fractional bits.  Only non-negative values.  Products and quotients are
// truncated; each loses less than one unit 2^-256.

static const int kLimbs = 9;
static const int kFracBits = 256;

struct fixed {
    uint32_t w[kLimbs];
};

// floor(pi/2 * 2^256) * 2^-256.
static const fixed kHalfPi = {{0x00000001u, 0x921FB544u, 0x42D18469u, 0x898CC517u, 0x01B839A2u,
                               0x52049C11u, 0x14CF98E8u, 0x04177D4Cu, 0x76273644u}};

static inline fixed fix_zero()
{
    fixed r;
    for (int i = 0; i < kLimbs; ++i) {
        r.w[i] = 0;
    }
    return r;
}

static inline bool fix_is_zero(const fixed &a)
{
    for (int i = 0; i < kLimbs; ++i) {
        if (a.w[i] != 0) {
            return false;
        }
    }
    return true;
}

static inline int fix_cmp(const fixed &a, const fixed &b)
{
    for (int i = 0; i < kLimbs; ++i) {
        if (a.w[i] != b.w[i]) {
            return a.w[i] < b.w[i] ? -1 : 1;
        }
    }
    return 0;
}

static inline fixed fix_add(const fixed &a, const fixed &b)
{
    fixed r;
    uint64_t carry = 0;
    for (int i = kLimbs - 1; i >= 0; --i) {
        const uint64_t s = (uint64_t)a.w[i] + b.w[i] + carry;
        r.w[i] = (uint32_t)s;
        carry = s >> 32;
    }
    return r;
}

// a - b for a >= b.
static inline fixed fix_sub(const fixed &a, const fixed &b)
{
    fixed r;
    int64_t borrow = 0;
    for (int i = kLimbs - 1; i >= 0; --i) {
        int64_t d = (int64_t)a.w[i] - (int64_t)b.w[i] - borrow;
        borrow = d < 0 ? 1 : 0;
        if (d < 0) {
            d += (int64_t)1 << 32;
        }
        r.w[i] = (uint32_t)d;
    }
    return r;
}

static inline fixed fix_mul_u32(const fixed &a, uint32_t k)
{
    fixed r;
    uint64_t carry = 0;
    for (int i = kLimbs - 1; i >= 0; --i) {
        const uint64_t p = (uint64_t)a.w[i] * k + carry;
        r.w[i] = (uint32_t)p;
        carry = p >> 32;
    }
    return r;
}

// a * b truncated to 256 fractional bits; a * b < 2^32.
static inline fixed fix_mul(const fixed &a, const fixed &b)
{
    uint64_t acc[2 * kLimbs] = {0};
    for (int i = 0; i < kLimbs; ++i) {
        for (int j = 0; j < kLimbs; ++j) {
            const uint64_t p = (uint64_t)a.w[i] * b.w[j];
            acc[i + j] += p & 0xFFFFFFFFu;
            if (i + j > 0) {
                acc[i + j - 1] += p >> 32;
            }
        }
    }
    for (int i = 2 * kLimbs - 1; i > 0; --i) {
        acc[i - 1] += acc[i] >> 32;
        acc[i] &= 0xFFFFFFFFu;
    }
    fixed r;
    for (int i = 0; i < kLimbs; ++i) {
        r.w[i] = (uint32_t)acc[i];
    }
    return r;
}

// a / d truncated; 0 < d < 2^31.
static inline fixed fix_div_u32(const fixed &a, uint32_t d)
{
    fixed r;
    uint64_t rem = 0;
    for (int i = 0; i < kLimbs; ++i) {
        const uint64_t cur = (rem << 32) | a.w[i];
        r.w[i] = (uint32_t)(cur / d);
        rem = cur % d;
    }
    return r;
}

// Bit p of a, weight 2^(p - 256), p = 0 .. 287.
static inline int fix_bit(const fixed &a, int p)
{
    return (int)((a.w[kLimbs - 1 - p / 32] >> (p % 32)) & 1u);
}

static inline uint64_t bits_of(double x)
{
    uint64_t u;
    memcpy(&u, &x, sizeof u);
    return u;
}

static inline double double_of(uint64_t u)
{
    double x;
    memcpy(&x, &u, sizeof x);
    return x;
}

// ax exactly, for a normal double 2^-200 <= ax < 2^32.
static inline fixed fix_from_double(double ax)
{
    const uint64_t u = bits_of(ax);
    const int e = (int)((u >> 52) & 0x7FF) - 1075;  // ax = m * 2^e
    const uint64_t m = (u & 0xFFFFFFFFFFFFFull) | (1ull << 52);
    fixed r = fix_zero();
    for (int b = 0; b < 53; ++b) {
        if ((m >> b) & 1u) {
            const int p = b + e + kFracBits;
            r.w[kLimbs - 1 - p / 32] |= 1u << (p % 32);
        }
    }
    return r;
}

// Margin, in units of 2^-256, that the value must keep from a rounding
// boundary: 2^10, against an error below 2^6.
static const int kMarginBits = 10;

// a rounded to the nearest double; *decided tells whether a lies more than
// 2^-246 from the midpoint between two doubles, so that every value within
// the slow path's error rounds the same way.  a >= 2^-200, or zero.
static inline double fix_to_double(const fixed &a, bool *decided)
{
    int top = 32 * kLimbs - 1;
    while (top >= 0 && fix_bit(a, top) == 0) {
        --top;
    }
    if (top < 0) {
        *decided = true;
        return 0.0;
    }
    uint64_t m = 0;
    for (int p = top; p > top - 53; --p) {
        m = (m << 1) | (uint64_t)fix_bit(a, p);
    }
    const int round = fix_bit(a, top - 53);
    bool sticky = false;
    bool near_half = true;  // every bit below the round bit is the opposite of it
    for (int p = top - 54; p >= 0; --p) {
        const int b = fix_bit(a, p);
        sticky = sticky || b != 0;
        if (p >= kMarginBits && b == round) {
            near_half = false;
        }
    }
    *decided = !near_half;
    if (round != 0 && (sticky || (m & 1u) != 0)) {
        ++m;
    }
    int exp2 = top - 52 - kFracBits;  // value = m * 2^exp2
    if (m == (1ull << 53)) {
        m >>= 1;
        ++exp2;
    }
    return (double)m * double_of((uint64_t)(exp2 + 1023) << 52);
}

// sin(r) or cos(r) for 0 <= r < 1 by the Taylor series, until a term
// truncates to 0: about 30 terms.
static inline fixed fix_sin_cos(const fixed &r, bool cosine)
{
    const fixed y = fix_mul(r, r);
    fixed term = r;
    if (cosine) {
        term = fix_zero();
        term.w[0] = 1;
    }
    fixed pos = term;
    fixed neg = fix_zero();
    for (uint32_t n = 1; n < 60; ++n) {
        const uint32_t d = cosine ? (2 * n - 1) * (2 * n) : (2 * n) * (2 * n + 1);
        term = fix_div_u32(fix_mul(term, y), d);
        if (fix_is_zero(term)) {
            break;
        }
        if (n % 2 == 1) {
            neg = fix_add(neg, term);
        } else {
            pos = fix_add(pos, term);
        }
    }
    return fix_sub(pos, neg);
}

}  // namespace cr_sin_detail

// sin(x) correctly rounded, by the slow path alone; 2^-27 <= |x| <= 19.
// *decided (if given) is false only if the fixed-point value lies too close
// to a rounding boundary to decide, which no argument in the domain is known
// to do.
static inline double cr_sin_slow(double x, bool *decided)
{
    using namespace cr_sin_detail;
    const double ax = abs_of(x);
    const int32_t k = quadrant_of(ax);
    const fixed fx = fix_from_double(ax);
    const fixed fk = fix_mul_u32(kHalfPi, (uint32_t)k);
    const bool r_negative = fix_cmp(fx, fk) < 0;
    const fixed r = r_negative ? fix_sub(fk, fx) : fix_sub(fx, fk);
    const bool cosine = (k & 1) != 0;
    bool ok = true;
    const double v = fix_to_double(fix_sin_cos(r, cosine), &ok);
    if (decided != nullptr) {
        *decided = ok;
    }
    // sin(x) = sign(x) * sin(k pi/2 + r): sin r, cos r, -sin r, -cos r.
    const bool negative = ((x < 0.0) != ((k & 2) != 0)) != (!cosine && r_negative);
    return negative ? -v : v;
}

// Whether the fast path decides x, and its result if so; |x| <= 19.
static inline bool cr_sin_fast(double x, double *result)
{
    using namespace cr_sin_detail;
    if (abs_of(x) < kSmall) {
        *result = x;
        return true;
    }
    const dd v = sin_dd(x);
    const double eps = abs_of(v.hi) * kTestError;
    const double lo_side = v.hi + (v.lo - eps);
    const double hi_side = v.hi + (v.lo + eps);
    *result = hi_side;
    return lo_side == hi_side;
}

// sin(x) correctly rounded to nearest, for |x| <= 6*pi (see the top).
static inline double cr_sin(double x)
{
    double s;
    if (cr_sin_fast(x, &s)) {
        return s;
    }
    return cr_sin_slow(x, nullptr);
}

}  // namespace quintap

#endif  // QUINTAP_CR_SIN_HPP

// The zoom's own sine: sin(x) correctly rounded to nearest, from plain IEEE
// double operations (and, on the rare slow path, integer arithmetic) only.
// No libm call, no long double, no fused multiply-add: the same bits on every
// IEEE-754 machine, compiler and operating system, and the same bits as any
// correctly rounded libm.
//
// Domain: |x| <= 6*pi, i.e. |x| <= 18.84955592153876 (6 * 3.141592653589793
// rounded to double: the zoom's sin(z) has |z| = |t*pi| with |t| <= 6, and its
// sin(h) has |h| = |z/6| <= pi).  The analysis below holds for every double with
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
//      difference is smaller than |x|'s binade); |e| < 2^-150.  Then
//      |r| = a + b with a = j/128 and |b| <= 1/256 (|r| - a is exact, by the
//      same argument), and sin or cos of r from the table of sin a, cos a
//      (double-doubles) and short series for sin b and cos b:
//        sin r = S + C b + (C b ps + S pc),  cos r = C - S b + (C pc - S b ps),
//      ps = sin(b)/b - 1 and pc = cos(b) - 1 in double, S + C b (resp.
//      C - S b) in double-double.
//   3. Rounding test: with (hi, lo) the approximation and B its relative
//      error bound, hi + lo is accepted if hi + (lo - 2B|hi|) and
//      hi + (lo + 2B|hi|) round to the same double (rounding is monotonic,
//      so everything between rounds the same); the factor 2 covers the
//      rounding of lo -/+ 2B|hi| itself (at most 2^-106 |hi|).  About one
//      argument in 1300 fails it.
//   4. Slow path: the same reduction and series in 256-bit fixed point with
//      32-bit integer limbs, absolute error below 2^-250, so relative error
//      below 2^-195 (|sin x| >= 2^-55 in the domain for |x| >= 2^-27).  The
//      hardest doubles for sin lie about 2^-120 (relative) from a rounding
//      boundary, far outside that error, and the slow path checks its own
//      margin anyway (cr_sin_slow's *decided).  It takes about 4 us.
//
// Error bound B of the fast path, relative to the exact value R (sin r or
// cos r; R >= |r|/2 when j >= 1 and S <= 2R, R = sin r ~ b when j = 0,
// R >= 0.7 for cos):
//   - reduction: |k*e| < 2^-146.4; k*C3 rounded, < 2^-145.4; t - k*C3
//     rounded, < 2^-106 |r| + 2^-145.  For k >= 1, |r| >= 2^-53.85 (the
//     nearest doubles to k*pi/2, k = 1..12, are no closer), so r's relative
//     error is below 2^-89.8; for k = 0, r = |x| exactly.  sin and cos keep
//     that relative error (|r cos r / sin r| <= 1, |r sin r / cos r| <= 1).
//   - table entries: relative error below 2^-106 each, < 2^-104 of R.
//   - series truncation: b^8/9! and b^8/8! relative to 1, < 2^-79.
//   - y = bh*(bh + 2 bl) is b^2 within 2^-52 y + bl^2 (bl^2 < 2^-108), and
//     each of ps, pc is within 2^-50.4 of itself;
//     |ps| <= 2^-18.5, |pc| <= 2^-17.  Hence C b ps within 2^-69 R,
//     S pc within 2 * 2^-17 * 2^-50.4 R = 2^-66.4 R (cos: C pc within
//     2^-66.9 R); their products and the three additions of small terms
//     round at 2^-53 of values below 2^-16 R: < 3 * 2^-69 R.
//   - S + C b (C - S b): two_prod and two_sum exact; the lo parts rounded at
//     2^-106 of R.
//   Sum: < 2^-65.8, so B = 2^-65 and the test uses 2^-64 |hi|.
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

// pi/2 = kC1 + kC2 + kC3 + e, |e| < 2^-150; kC1, kC2 with 48 significant bits.
static const double kC1 = 0x1.921fb54442d00p+0;
static const double kC2 = 0x1.8469898cc5160p-48;
static const double kC3 = 0x1.01b839a25204ap-96;
static const double kTwoOverPi = 0x1.45f306dc9c883p-1;

// sin(b)/b - 1 and cos(b) - 1 for |b| <= 1/256, as y*(S1 + y*(S2 + y*S3))
// and y*(K1 + y*(K2 + y*K3)), y = b^2: (-1)^n/(2n+1)! and (-1)^n/(2n)!
// rounded to double.
static const double kS1 = -0x1.5555555555555p-3;
static const double kS2 = 0x1.1111111111111p-7;
static const double kS3 = -0x1.a01a01a01a01ap-13;
static const double kK1 = -0.5;
static const double kK2 = 0x1.5555555555555p-5;
static const double kK3 = -0x1.6c16c16c16c17p-10;

// sin(j/128) and cos(j/128), j = 0..102, each as a double-double (hi, lo)
// rounded to nearest from 300-bit values: sin hi, sin lo, cos hi, cos lo.
static const double kTable[103][4] = {
    {0x0.0p+0, 0x0.0p+0, 0x1.0000000000000p+0, 0x0.0p+0},
    {0x1.fffeaaaaeeeefp-8, -0x1.e45e2ec67b77cp-62, 0x1.fffc000155552p-1, 0x1.f4a01a0196daep-55},
    {0x1.fffaaaaeeeed5p-7, -0x1.2ab639a9f0776p-63, 0x1.fff000155549fp-1, 0x1.28a28a03a5ef3p-55},
    {0x1.7ff7001033255p-6, 0x1.efe2b51527336p-64, 0x1.ffdc006bff7e6p-1, 0x1.ae6dae86977bdp-55},
    {0x1.ffeaaaeeee86fp-6, -0x1.cd406fb224ae2p-60, 0x1.ffc00155527d3p-1, -0x1.3b54492d89b5bp-55},
    {0x1.3feb2b12d45d5p-5, 0x1.4ec54203d1c11p-60, 0x1.ff9c03414a7bap-1, 0x1.991f4be6c59bfp-57},
    {0x1.7fdc01032fba9p-5, -0x1.599bdf46e997ap-59, 0x1.ff7006bfdf99fp-1, -0x1.8b3b560648d5fp-56},
    {0x1.bfc6d78586dacp-5, 0x1.8e4fd03dbf236p-62, 0x1.ff3c0c8103a31p-1, 0x1.4856dbddc0e66p-56},
    {0x1.ffaaaeeed4edbp-5, -0x1.2d16d32684b69p-59, 0x1.ff0015549f4d3p-1, 0x1.328387b99426fp-55},
    {0x1.1fc343d808befp-4, -0x1.f3d32e6f3be4fp-58, 0x1.febc222a8ef9fp-1, 0x1.7934934f54c77p-58},
    {0x1.3facb12d1755bp-4, -0x1.921915299468bp-58, 0x1.fe7034129ef6fp-1, -0x1.cbf4337c96f97p-57},
    {0x1.5f911fd10b737p-4, -0x1.0184f02be9102p-58, 0x1.fe1c4c3c873ebp-1, -0x1.5a9c9057c4a02p-60},
    {0x1.7f701032550e4p-4, 0x1.afc2d1800501ap-60, 0x1.fdc06bf7e6b9bp-1, 0x1.31902b535f8dbp-55},
    {0x1.9f4902d55d1f9p-4, 0x1.2696d7eac1dc1p-58, 0x1.fd5c94b43e000p-1, -0x1.2e768cb4f92f9p-57},
    {0x1.bf1b78568391dp-4, 0x1.e91841dea4cc8p-58, 0x1.fcf0c800e99b1p-1, 0x1.ea3d786d186acp-57},
    {0x1.dee6f16c1cce6p-4, -0x1.50f8e2fb71673p-59, 0x1.fc7d078d1bc88p-1, 0x1.075d2447db685p-55},
    {0x1.feaaeee86ee36p-4, -0x1.afcb2bcc6f03bp-59, 0x1.fc015527d5bd3p-1, 0x1.b68f35094efb8p-55},
    {0x1.0f3378ddd71d1p-3, 0x1.d8468724f0f9ep-57, 0x1.fb7db2bfe0695p-1, 0x1.21dadf4f65ab1p-55},
    {0x1.1f0d3d7afceafp-3, -0x1.6ef95099769a5p-57, 0x1.faf22263c4bd3p-1, -0x1.52ace133a2769p-58},
    {0x1.2ee285e4ab88fp-3, -0x1.e4d0f05dee058p-57, 0x1.fa5ea641c36f2p-1, 0x1.04da6ed17cc7cp-59},
    {0x1.3eb312c5d66cbp-3, 0x1.47d666b66cb91p-57, 0x1.f9c340a7cc428p-1, 0x1.c5b6b063b7462p-55},
    {0x1.4e7ea4dc5f27bp-3, 0x1.949db2ac072fcp-58, 0x1.f91ff40374d01p-1, -0x1.7d03f4d3a9e4cp-57},
    {0x1.5e44fcfa126f3p-3, -0x1.6f443063f89b6p-57, 0x1.f874c2e1eecf6p-1, -0x1.c6514e1332b16p-55},
    {0x1.6e05dc05a4d4cp-3, -0x1.32c5c8b81c919p-66, 0x1.f7c1afeffde24p-1, -0x1.8f55bc47540b1p-56},
    {0x1.7dc102fbaf2b5p-3, 0x1.5ab50e23c97c3p-59, 0x1.f706bdf9ece1cp-1, -0x1.698c80c36dcb4p-55},
    {0x1.8d7632efaa944p-3, -0x1.20fa262cbb953p-57, 0x1.f643efeb82acdp-1, 0x1.6b00ac1fe28acp-56},
    {0x1.9d252d0cec312p-3, 0x1.9c43d80b1137dp-58, 0x1.f57948cff6797p-1, 0x1.e3a0d3e03b1d4p-57},
    {0x1.accdb297a0765p-3, -0x1.9883b57d6cdeap-58, 0x1.f4a6cbd1e3a79p-1, 0x1.13df0edaebb57p-55},
    {0x1.bc6f84edc6199p-3, 0x1.9c1a56a7b0cabp-57, 0x1.f3cc7c3b3d16ep-1, -0x1.21a3ad28a3494p-57},
    {0x1.cc0a6588289a3p-3, -0x1.868d09bc87c6bp-57, 0x1.f2ea5d753ffedp-1, 0x1.cc4215f56d583p-55},
    {0x1.db9e15fb5a5d0p-3, -0x1.32e20d6cc6fc2p-57, 0x1.f20073086649fp-1, 0x1.b940416c1984bp-56},
    {0x1.eb2a57f8ae5a3p-3, -0x1.0be06af572cebp-57, 0x1.f10ec09c5873bp-1, 0x1.d9072762c1283p-55},
    {0x1.faaeed4f31577p-3, -0x1.15d88508e32b8p-57, 0x1.f01549f7deea1p-1, 0x1.d3c1e99e5cafdp-55},
    {0x1.0515cbf65155cp-2, -0x1.9b8c29dfd8ec7p-56, 0x1.ef141300d2f26p-1, -0x1.2aa1b08ded372p-55},
    {0x1.0cd00cef36436p-2, -0x1.9fb0a0c93e2b4p-56, 0x1.ee0b1fbc0f11cp-1, -0x1.bfd2380bbc3b1p-59},
    {0x1.14861aa94ddebp-2, -0x1.be881b5b615a4p-57, 0x1.ecfa744d5efa1p-1, -0x1.56d0a4af541d0p-58},
    {0x1.1c37d64c6b876p-2, 0x1.46076fe0dcff4p-56, 0x1.ebe214f76efa8p-1, -0x1.02f9f12ba543ep-55},
    {0x1.23e52111aaf36p-2, -0x1.4f080334eff18p-56, 0x1.eac2061bbaf4fp-1, 0x1.2c1d53e94658dp-57},
    {0x1.2b8ddc43eb49fp-2, 0x1.1553899f2d807p-57, 0x1.e99a4c3a7cd83p-1, -0x1.2264b1bc53ce8p-55},
    {0x1.3331e94049f87p-2, 0x1.e0cb6b40c302cp-56, 0x1.e86aebf29a9edp-1, 0x1.9397afdbb58a7p-55},
    {0x1.3ad129769d3d8p-2, 0x1.03d550487839ap-63, 0x1.e733ea0193d40p-1, -0x1.6428b3546ce13p-55},
    {0x1.426b7e69ee697p-2, -0x1.f09c75705c59fp-56, 0x1.e5f54b436e9d0p-1, 0x1.7eb0fd02fc8bcp-55},
    {0x1.4a00c9b0f3d20p-2, 0x1.823ba6bb08eadp-56, 0x1.e4af14b2a449cp-1, -0x1.68ca02e8a6833p-55},
    {0x1.5190ecf68a77ap-2, 0x1.b357155eef0f3p-56, 0x1.e3614b680d6a5p-1, -0x1.27793aa015237p-56},
    {0x1.591bc9fa2f597p-2, 0x1.7c74bac3fe0cbp-57, 0x1.e20bf49acd6c1p-1, -0x1.660aec7ef636bp-58},
    {0x1.60a1429078775p-2, 0x1.b1fd80ba89133p-58, 0x1.e0af15a03dbcep-1, 0x1.fe8e702771ae6p-58},
    {0x1.682138a38d7f7p-2, -0x1.d889202444aadp-56, 0x1.df4ab3ebd875ep-1, -0x1.e2d8a7e6736c4p-55},
    {0x1.6f9b8e33a0255p-2, 0x1.42bc14ee9da0dp-56, 0x1.ddded50f228d6p-1, -0x1.e80c8d42ba2bfp-57},
    {0x1.7710255764214p-2, -0x1.6ead7314bb6cep-57, 0x1.dc6b7eb995912p-1, 0x1.4b364776dcd35p-58},
    {0x1.7e7ee03c86d4ep-2, -0x1.b63bcdabf5af2p-56, 0x1.daf0b6b888e83p-1, 0x1.a249e2b5e5ceap-55},
    {0x1.85e7a12826949p-2, 0x1.8a40e9b5face0p-56, 0x1.d96e82f71a9dcp-1, 0x1.ff61bd5d2039dp-55},
    {0x1.8d4a4a774992fp-2, 0x1.44a02ea766326p-56, 0x1.d7e4e97e17b4ap-1, -0x1.3b770352bed94p-57},
    {0x1.94a6be9f546c5p-2, -0x1.69ce13e683f58p-56, 0x1.d653f073e4040p-1, -0x1.76236434bec37p-55},
    {0x1.9bfce02e80510p-2, 0x1.09e39a320b0a4p-56, 0x1.d4bb9e1c619e0p-1, 0x1.f34bb77858f61p-55},
    {0x1.a34c91cc50ccap-2, -0x1.a310e3b50cecdp-58, 0x1.d31bf8d8d7c06p-1, 0x1.e60dd3089cbddp-56},
    {0x1.aa95b63a09277p-2, -0x1.6293eb13c0381p-57, 0x1.d1750727d94f0p-1, 0x1.0d52b1ec1a48ep-55},
    {0x1.b1d8305321617p-2, -0x1.ae242cb99f519p-56, 0x1.cfc6cfa52ad9fp-1, 0x1.8b5b5508f2a0dp-55},
    {0x1.b913e30dbac43p-2, -0x1.e38ad2f6c3ff1p-56, 0x1.ce115909a82e5p-1, 0x1.1f139bb31109ap-55},
    {0x1.c048b17b140a3p-2, 0x1.19fe6757e9fa7p-57, 0x1.cc54aa2b2972ep-1, 0x1.4ee162ba83a98p-57},
    {0x1.c7767ec7fd19ep-2, -0x1.eb14d1a3d5826p-58, 0x1.ca90c9fc67d0bp-1, -0x1.46a81485e3462p-57},
    {0x1.ce9d2e3d4a51fp-2, -0x1.2fc8a12dae298p-57, 0x1.c8c5bf8ce1a84p-1, 0x1.ab3d1a1590123p-56},
    {0x1.d5bca34047661p-2, 0x1.28a44a75fc29cp-56, 0x1.c6f39208be53bp-1, -0x1.741dbfbaadb42p-55},
    {0x1.dcd4c15329c9ap-2, 0x1.0d4c6e171fd9ap-56, 0x1.c51a48b8b175ep-1, -0x1.1bbb43b9aa880p-57},
    {0x1.e3e56c1582a69p-2, -0x1.0a4821099f88fp-58, 0x1.c339eb01ddd81p-1, -0x1.caaf5ee82c5c0p-55},
    {0x1.eaee8744b05f0p-2, -0x1.789b43c9b027dp-58, 0x1.c1528065b7d50p-1, -0x1.892111312e828p-55},
    {0x1.f1eff6bc4f97bp-2, 0x1.17212f8a7525cp-56, 0x1.bf641081e7536p-1, 0x1.b7bd71628a9a1p-55},
    {0x1.f8e99e76abc97p-2, 0x1.9d950af2d00a3p-58, 0x1.bd6ea310294f5p-1, 0x1.31bbcc88c109dp-56},
    {0x1.ffdb628d2f57ap-2, 0x1.f4a992e905b6ap-57, 0x1.bb723fe630f32p-1, 0x1.72bd2452d0a39p-56},
    {0x1.0362939c69955p-1, -0x1.2d8cd78397b01p-55, 0x1.b96eeef58840ep-1, 0x1.45a3cc78fade0p-58},
    {0x1.06d3686946e5bp-1, 0x1.3f5ae4538ff1bp-55, 0x1.b764b84b704c2p-1, -0x1.f5848c21b389bp-55},
    {0x1.0a4021e9e1001p-1, -0x1.6f643a13914f6p-55, 0x1.b553a410c104ep-1, 0x1.8ff7947027a15p-58},
    {0x1.0da8b26b5672ep-1, -0x1.a58def0bee909p-55, 0x1.b33bba89c8948p-1, 0x1.ea6a51d1f6ca9p-55},
    {0x1.110d0c4b69c3bp-1, 0x1.d918998809981p-55, 0x1.b11d04162a4c6p-1, 0x1.1dd561efbc0c2p-56},
    {0x1.146d21f8b7f82p-1, 0x1.bf9535e2739a8p-56, 0x1.aef78930bd275p-1, -0x1.f836279746f94p-56},
    {0x1.17c8e5f2eedb0p-1, 0x1.35e57102e2488p-57, 0x1.accb526f69de5p-1, 0x1.8fb6a8dd6b6ccp-55},
    {0x1.1b204acb02fddp-1, -0x1.f190c70cbb5fep-58, 0x1.aa98688308913p-1, -0x1.b83d607cd5072p-63},
    {0x1.1e7343236574cp-1, 0x1.22a3fa4f41d5ap-56, 0x1.a85ed4373e02dp-1, 0x1.9be06385ec792p-57},
    {0x1.21c1c1b0394cfp-1, 0x1.e5b324b23aa31p-58, 0x1.a61e9e72586afp-1, 0x1.58330e2fd453fp-55},
    {0x1.250bb93788bbbp-1, 0x1.ea3d02457bccep-56, 0x1.a3d7d0352bdcfp-1, -0x1.68dbaeca19669p-55},
    {0x1.28511c917a067p-1, -0x1.01df1d9a16b70p-55, 0x1.a18a729aee445p-1, 0x1.95e25736c0357p-60},
    {0x1.2b91dea88421ep-1, -0x1.fa371db216ab0p-55, 0x1.9f368ed912f85p-1, -0x1.1d200c5791606p-55},
    {0x1.2ecdf279a3082p-1, 0x1.d3557e0e7e37ep-55, 0x1.9cdc2e3f25e5cp-1, 0x1.3f99112993f62p-55},
    {0x1.32054b148bc4fp-1, 0x1.f6b42095a135bp-55, 0x1.9a7b5a36a6514p-1, 0x1.722cfcc9fa7a9p-55},
    {0x1.3537db9be0367p-1, 0x1.b327e7af040f0p-57, 0x1.98141c42e1310p-1, 0x1.d1ff80488f08dp-55},
    {0x1.386597456282bp-1, -0x1.10fada93b07a8p-56, 0x1.95a67e00cb1fdp-1, -0x1.0befda21f862dp-55},
    {0x1.3b8e715a2840ap-1, -0x1.97653a7d2f07ap-56, 0x1.93328926d9e92p-1, -0x1.bb77003600cdap-55},
    {0x1.3eb25d36cd53ap-1, -0x1.be570e1570fc0p-58, 0x1.90b84784ddaf7p-1, -0x1.0feb10ab93b87p-56},
    {0x1.41d14e4ba6790p-1, 0x1.4608fd287ecf5p-55, 0x1.8e37c303d9ad1p-1, -0x1.463a4b53d4bf8p-57},
    {0x1.44eb381cf386bp-1, -0x1.3ed6c1e6a5505p-55, 0x1.8bb105a5dc900p-1, 0x1.863e03e9474c1p-55},
    {0x1.48000e431159fp-1, -0x1.b194a7463ed10p-55, 0x1.89241985d871fp-1, 0x1.c48d9c413ed84p-55},
    {0x1.4b0fc46aab761p-1, 0x1.0da05738cc59cp-61, 0x1.869108d77a6c6p-1, 0x1.338ffe2bfe9ddp-56},
    {0x1.4e1a4e54ed51bp-1, -0x1.a492f89b7c76ap-55, 0x1.83f7dde701ca0p-1, -0x1.152cf609bc6e8p-59},
    {0x1.511f9fd7b351cp-1, -0x1.5c0e861c48831p-55, 0x1.8158a31916d5dp-1, -0x1.de8b90b8228dep-57},
    {0x1.541facddbb724p-1, 0x1.232c28520d391p-56, 0x1.7eb362eaa1488p-1, 0x1.a1d65a4a5959fp-58},
    {0x1.571a6966d59b3p-1, 0x1.c843b4d0fb197p-58, 0x1.7c0827f09e54fp-1, -0x1.c73d6d72aee68p-57},
    {0x1.5a0fc98813a12p-1, -0x1.d82e2b7d4227bp-55, 0x1.7956fcd7f6543p-1, -0x1.ab276e9d45ae4p-55},
    {0x1.5cffc16bf8f0dp-1, 0x1.96cb370eb578ap-55, 0x1.769fec655211fp-1, -0x1.827d5cf8c68c5p-57},
    {0x1.5fea4552a9e57p-1, 0x1.0b6cef7ee20b7p-55, 0x1.73e30174efba1p-1, -0x1.5d3ae3d94ad5fp-57},
    {0x1.62cf49921ac79p-1, -0x1.edd9855b6241ap-55, 0x1.712046fa77678p-1, 0x1.425b0a5029c81p-55},
    {0x1.65aec2963e755p-1, 0x1.126f96b71053cp-55, 0x1.6e57c800cf55ep-1, 0x1.60286dedbd0a6p-55},
    {0x1.6888a4e134b2fp-1, -0x1.6b7d37644d5e6p-55, 0x1.6b898fa9efb5dp-1, 0x1.15ac786ccf4b2p-56},
    {0x1.6b5ce50b7821ap-1, -0x1.5d5158f702e0fp-57, 0x1.68b5a92eb6253p-1, -0x1.9a91ad985f89cp-55},
    {0x1.6e2b77c40bde1p-1, -0x1.0e729857fad53p-56, 0x1.65dc1fdeb8cbap-1, -0x1.97c1b47337c77p-58},
};

static const double kSmall = 0x1p-27;     // below it, sin(x) rounds to x
static const double kTestError = 0x1p-64;  // 2B, see the top of the file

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

// sin(x) as hi + lo, relative error below B = 2^-65 (see the top of the
// file).  2^-27 <= |x| <= 19.
static inline dd sin_dd(double x)
{
    const double ax = abs_of(x);
    const int32_t k = quadrant_of(ax);
    const double kd = (double)k;
    // r = |x| - k*pi/2 as s.hi + rl, |rl| <= 2^-53 |s.hi| + 2^-92 (not
    // renormalised: nothing below needs |rl| <= ulp(s.hi)/2).
    const double a = ax - kd * kC1;  // exact
    const dd s = two_sum(a, -(kd * kC2));
    const double rl = s.lo - kd * kC3;
    // |r| = j/128 + b, b = bh + bl with |b| <= 1/256; bh is exact.
    const bool r_negative = s.hi < 0.0;
    const double rh = r_negative ? -s.hi : s.hi;
    const double bl = r_negative ? -rl : rl;
    const int32_t j = (int32_t)(rh * 128.0 + 0.5);
    const double bh = rh - (double)j * 0.0078125;
    const double y = bh * (bh + 2.0 * bl);
    const double ps = y * (kS1 + y * (kS2 + y * kS3));  // sin(b)/b - 1
    const double pc = y * (kK1 + y * (kK2 + y * kK3));  // cos(b) - 1
    const double *t = kTable[j];
    dd v;
    if ((k & 1) == 0) {
        // sin(a + b) = S + C*b + (C*b*ps + S*pc)
        const dd cb = two_prod(t[2], bh);
        const double cb_lo = cb.lo + (t[2] * bl + t[3] * bh);
        const double small = cb.hi * ps + t[0] * pc;
        const dd h = two_sum(t[0], cb.hi);
        v = fast_two_sum(h.hi, h.lo + ((t[1] + cb_lo) + small));
        if (r_negative) {
            v = dd{-v.hi, -v.lo};
        }
    } else {
        // cos(a + b) = C - S*b + (C*pc - S*b*ps)
        const dd sb = two_prod(t[0], bh);
        const double sb_lo = sb.lo + (t[0] * bl + t[1] * bh);
        const double small = t[2] * pc - sb.hi * ps;
        const dd h = two_sum(t[2], -sb.hi);
        v = fast_two_sum(h.hi, h.lo + ((t[3] - sb_lo) + small));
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
    // The series' terms shrink fast: their leading zero limbs are skipped.
    int ia = 0, ib = 0;
    while (ia < kLimbs && a.w[ia] == 0) {
        ++ia;
    }
    while (ib < kLimbs && b.w[ib] == 0) {
        ++ib;
    }
    uint64_t acc[2 * kLimbs] = {0};
    for (int i = ia; i < kLimbs; ++i) {
        for (int j = ib; j < kLimbs; ++j) {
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

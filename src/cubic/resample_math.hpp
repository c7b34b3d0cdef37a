// Arithmetic shared by the resampling libraries: the rounding rule, the base
// index, the per-axis cubic-convolution weights, the 2-D tap weight and the
// 5 x 5 pixel sum.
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

}  // namespace quintap

#endif  // QUINTAP_RESAMPLE_MATH_HPP

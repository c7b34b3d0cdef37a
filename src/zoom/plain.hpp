// The plain Lanczos zoom: the arithmetic every path shares (the window
// centre of an output index and its 13 weights) and the plain loop, the
// reference the vector paths match bit for bit.
//
// The plain loop keeps one block of 13 weights per output index and forms
// every product image_in[..] * row weight again per pixel, then adds
// product * column weight, m outer and p inner.
#ifndef QUINTAP_ZOOM_PLAIN_HPP
#define QUINTAP_ZOOM_PLAIN_HPP

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include "common/canonical_nan.hpp"
#include "cubic/resample_math.hpp"
#include "zoom/sine.hpp"

namespace quintap {
namespace {

const int kTaps = 13;
const int kReach = 6;
const double kPi = 3.141592653589793;

// Centred offset of output index i in input pixels: (i - half_out) / mag, the
// int difference converted to double before the division.
inline double centred_offset(int64_t i, int64_t half_out, double mag)
{
    return (double)(i - half_out) / mag;
}

// Weights of the 13 taps (offsets -6..+6) for output index i: the sinc damped
// by a six-times wider sinc, sinc(t)*sinc(t/6), at each tap's distance t.
// |t| = 6 is evaluated by the formula (a tiny non-zero weight); a NaN distance
// (mag zero or not finite) gives weight 0.
void fill_weights(double *w, double u)
{
    const double f = round_half_away(u) - u;
    for (int m = 0; m < kTaps; ++m) {
        const double t = (double)(m - kReach) + f;
        if (!(fabs(t) <= 6.0)) {
            w[m] = 0.0;
        } else if (t == 0.0) {
            w[m] = 1.0;
        } else {
            const double z = t * kPi;
            const double q = quintap::cr_sin(z) / z;
            const double h = z / 6.0;
            w[m] = (quintap::cr_sin(h) * q) / h;
        }
    }
}

// Input centre index sampled by output index i, or -1 when its 13-tap window
// does not lie wholly inside the input.  The test is made in double on the
// integral value roundval(u) + half_in, before any conversion to int, so NaN
// and huge offsets (mag zero, not finite or tiny) are simply "outside".
inline int64_t window_centre(double u, double half_in, int64_t n_in)
{
    const double c = round_half_away(u) + half_in;
    if (c - (double)kReach >= 0.0 && c + (double)kReach < (double)n_in) {
        return (int64_t)c;
    }
    return -1;
}

// The input centre row of output row i, or -1 when the row is skipped.
inline int64_t centre_row(int64_t i, int64_t n_in, int64_t n_out, double mag)
{
    return window_centre(centred_offset(i, n_out / 2, mag), (double)(n_in / 2), n_in);
}

void plain_table_free(double **table, int64_t n_out)
{
    if (table == nullptr) {
        return;
    }
    for (int64_t i = 0; i < n_out; ++i) {
        free(table[i]);
    }
    free(table);
}

// The plain loop's weights: table[k] holds the 13 weights of output index k.
// NULL when they cannot be allocated.
double **plain_table_new(int64_t n_out, double mag)
{
    double **table = (double **)malloc((size_t)n_out * sizeof(double *));
    if (table == nullptr) {
        return nullptr;
    }
    for (int64_t i = 0; i < n_out; ++i) {
        table[i] = (double *)malloc(kTaps * sizeof(double));
        if (table[i] == nullptr) {
            plain_table_free(table, i);
            return nullptr;
        }
    }
    const int64_t half_out = n_out / 2;
    for (int64_t i = 0; i < n_out; ++i) {
        fill_weights(table[i], centred_offset(i, half_out, mag));
    }
    return table;
}

// Output rows i0 <= i < i1 by the plain loop, with the weights of output
// index k at table[k].
void zoom_rows_plain(const double *image_in, int64_t n_in, double *image_out, int64_t n_out, double mag,
                     double *const *table, int64_t i0, int64_t i1)
{
    const int64_t half_in_i = n_in / 2;
    const int64_t half_out = n_out / 2;
    const double half_in = (double)half_in_i;
    for (int64_t i = i0; i < i1; ++i) {
        const int64_t cy = window_centre(centred_offset(i, half_out, mag), half_in, n_in);
        if (cy < 0) {
            continue;  // the whole output row is skipped
        }
        const double *wy = table[i];
        for (int64_t j = 0; j < n_out; ++j) {
            const int64_t cx = window_centre(centred_offset(j, half_out, mag), half_in, n_in);
            if (cx < 0) {
                continue;
            }
            const double *wx = table[j];
            double sum = 0.0;
            for (int m = 0; m < kTaps; ++m) {
                const double *row = image_in + (cy - kReach + m) * n_in + (cx - kReach);
                for (int p = 0; p < kTaps; ++p) {
                    sum = sum + (row[p] * wy[m]) * wx[p];
                }
            }
            image_out[i * n_out + j] = quintap::canonical_nan(sum);
        }
    }
}

}  // namespace
}  // namespace quintap

#endif  // QUINTAP_ZOOM_PLAIN_HPP

// liblancmag: magnifies or shrinks a square image about its centre with a
// 13 x 13-tap Lanczos (a = 6) kernel, and exports the rounding rule.
//
// Runs on the calling thread, keeps no state, and frees its weight tables
// before returning.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include "resample_math.hpp"

using quintap::round_half_away;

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
            const double q = sin(z) / z;
            const double h = z / 6.0;
            w[m] = (sin(h) * q) / h;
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

void lancmag_scalar(const double *image_in, int64_t n_in, double *image_out, int64_t n_out,
                    double mag, double *const *table)
{
    const int64_t half_in_i = n_in / 2;
    const int64_t half_out = n_out / 2;
    const double half_in = (double)half_in_i;
    for (int64_t i = 0; i < n_out; ++i) {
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
            image_out[i * n_out + j] = sum;
        }
    }
}

}  // namespace

// Zooms image_in (n_in x n_in) by mag about its centre into image_out
// (n_out x n_out): output index i samples input position
// (i - n_out/2)/mag + n_in/2 on both axes (integer halves), so the centre pixel
// maps onto the centre pixel; a negative mag also mirrors both axes.  Only
// pixels whose whole 13 x 13 window lies inside the input are written.
// Returns 0, or 1 with image_out untouched when the weight tables cannot be
// allocated.
QUINTAP_EXPORT int32_t ovra_lancmag_c(const double *image_in, int32_t n_in, double *image_out,
                                      int32_t n_out, double mag)
{
    quintap::fp_default_env env;
    if (n_out <= 0) {
        return 0;
    }
    double **table = (double **)malloc((size_t)n_out * sizeof(double *));
    if (table == nullptr) {
        return 1;
    }
    for (int64_t i = 0; i < n_out; ++i) {
        table[i] = (double *)malloc(kTaps * sizeof(double));
        if (table[i] == nullptr) {
            for (int64_t k = 0; k < i; ++k) {
                free(table[k]);
            }
            free(table);
            return 1;
        }
    }
    const int64_t half_out = n_out / 2;
    for (int64_t i = 0; i < n_out; ++i) {
        fill_weights(table[i], centred_offset(i, half_out, mag));
    }

    lancmag_scalar(image_in, n_in, image_out, n_out, mag, table);

    for (int64_t i = 0; i < n_out; ++i) {
        free(table[i]);
    }
    free(table);
    return 0;
}

// Nearest integer, halves away from zero: floor(v + 0.5) for v > 0 and
// -floor(0.5 - v) otherwise (so 0 gives -0.0).
QUINTAP_EXPORT double roundval(double v)
{
    quintap::fp_default_env env;
    return round_half_away(v);
}

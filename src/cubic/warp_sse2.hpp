// The SSE2 warp: libquintapwarp's rows on two lanes, each pixel with its
// own row and column weights.
//
// Each lane performs exactly the operations of pixel_sum, in its order: row
// taps outer, column taps inner, w = tap_weight(...), sum += w*pixel,
// starting from +0.0; a tap the plain loop skips is a lane whose sum is left
// as it was.  No gathers: when both taking-part lanes' windows lie inside the
// image, each lane's five contiguous pixels of an input row are loaded as
// ordinary unaligned loads and transposed into one vector per column tap;
// otherwise the pixels are fetched lane by lane.
#ifndef QUINTAP_CUBIC_WARP_SSE2_HPP
#define QUINTAP_CUBIC_WARP_SSE2_HPP

#include <stdint.h>

#include "common/canonical_nan.hpp"
#include "cubic/call.hpp"
#include "cubic/dispatch.hpp"
#include "cubic/lanes2.hpp"
#include "cubic/resample_math.hpp"
#include "cubic/sse2_lanes.hpp"

#if defined(__x86_64__)

namespace quintap {

struct warp_weights_sse2 {
    __m128d Py[5], Qy[5], Px[5], Qx[5], Qx4[5];
};

// The sums of two lanes with bases by[l], bx[l]; only lanes with live[l] count
// (the others come back as anything).
static inline __m128d warp_sum_sse2(const double *image_in, int64_t nx_in, int64_t ny_in,
                                    const int64_t by[2], const int64_t bx[2],
                                    const warp_weights_sse2 *w, const bool live[2])
{
    __m128d sum = _mm_setzero_pd();
    bool inside = live[0] || live[1];
    for (int l = 0; l < 2; ++l) {
        if (live[l]) {
            inside = inside && window_inside(by[l], ny_in) && window_inside(bx[l], nx_in);
        }
    }
    if (inside) {
        const int first = live[0] ? 0 : 1;
        const double *p[2];
        for (int l = 0; l < 2; ++l) {
            const int s = live[l] ? l : first;
            p[l] = image_in + (by[s] - 2) * nx_in + (bx[s] - 2);
        }
        for (int j = 0; j < 5; ++j) {
            const double *p0 = p[0] + j * nx_in;
            const double *p1 = p[1] + j * nx_in;
            const __m128d a = _mm_loadu_pd(p0), b = _mm_loadu_pd(p1);
            const __m128d c = _mm_loadu_pd(p0 + 2), d = _mm_loadu_pd(p1 + 2);
            __m128d pix[5];
            pix[0] = _mm_unpacklo_pd(a, b);
            pix[1] = _mm_unpackhi_pd(a, b);
            pix[2] = _mm_unpacklo_pd(c, d);
            pix[3] = _mm_unpackhi_pd(c, d);
            pix[4] = _mm_loadh_pd(_mm_load_sd(p0 + 4), p1 + 4);
            if (j == 0 || j == 4) {
                sum = inside_row2<cubic_lanes2_sse2, true>(w->Py[j], w->Qy[j], w->Px, w->Qx, w->Qx4, pix, sum);
            } else {
                sum = inside_row2<cubic_lanes2_sse2, false>(w->Py[j], w->Qy[j], w->Px, w->Qx, w->Qx4, pix, sum);
            }
        }
        return sum;
    }
    // Some window leaves the image: the lanes are taken one by one.
    return pixel_sum_sse2(image_in, nx_in, ny_in, by, w->Py, w->Qy, bx, w->Px, w->Qx, w->Qx4, live);
}

// The rows first_row..last_row of the output: the pixels whose positions pass
// the range test, two at a time.
static inline void warp_rows(sse2_path, warp_job *job, int64_t first_row, int64_t last_row)
{
    const resample_call *call = &job->call;
    const double nx_in_d = (double)call->nx_in;
    const double ny_in_d = (double)call->ny_in;
    const int64_t nx_out = call->nx_out;
    for (int64_t r = first_row; r <= last_row; ++r) {
        for (int64_t c = 0; c < nx_out; c += 2) {
            const int64_t i = r * nx_out + c;
            const int lanes = c + 1 < nx_out ? 2 : 1;
            bool live[2];
            double xl[2], yl[2];
            if (!warp_pair_positions(call->y_coords, call->x_coords, i, lanes, ny_in_d, nx_in_d, yl, xl, live)) {
                continue;
            }
            warp_weights_sse2 w;
            __m128d ry, rx;
            axis_weights_sse2(_mm_loadu_pd(yl), w.Py, w.Qy, &ry);
            axis_weights_sse2(_mm_loadu_pd(xl), w.Px, w.Qx, &rx);
            for (int k = 0; k < 5; ++k) {
                w.Qx4[k] = _mm_mul_pd(w.Qx[k], _mm_set1_pd(0.25));
            }
            double rr[2];
            _mm_storeu_pd(rr, ry);
            const int64_t by[2] = {base_index(rr[0]), base_index(rr[1])};
            _mm_storeu_pd(rr, rx);
            const int64_t bx[2] = {base_index(rr[0]), base_index(rr[1])};
            const __m128d sum =
                canonical_nan_sse2(warp_sum_sse2(call->image_in, call->nx_in, call->ny_in, by, bx, &w, live));
            double out[2];
            _mm_storeu_pd(out, sum);
            for (int l = 0; l < lanes; ++l) {
                if (live[l]) {
                    call->image_out[i + l] = out[l];
                }
            }
        }
    }
}

}  // namespace quintap

#endif  // __x86_64__

#endif  // QUINTAP_CUBIC_WARP_SSE2_HPP

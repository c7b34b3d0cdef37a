// The NEON warp: libquintapwarp's rows on two lanes, each pixel with its own
// row and column weights.
//
// Each lane performs exactly the operations of pixel_sum, in its order.
// When both taking-part lanes' windows lie inside the image, each lane reads
// its own window through its own pointer (ordinary loads, zipped into one
// vector per column tap), over the 4 x 4 windows where the input holds no
// Inf or NaN; otherwise the pixels are fetched lane by lane.
#ifndef QUINTAP_CUBIC_WARP_NEON_HPP
#define QUINTAP_CUBIC_WARP_NEON_HPP

#include <stdint.h>

#include "common/canonical_nan.hpp"
#include "common/row_threads.hpp"
#include "cubic/call.hpp"
#include "cubic/dispatch.hpp"
#include "cubic/lanes2.hpp"
#include "cubic/neon_lanes.hpp"
#include "cubic/resample_math.hpp"

#if defined(__aarch64__)

namespace quintap {

// The rows first_row..last_row of the output: the pixels whose positions
// pass the range test, two at a time.  Four: the input holds no Inf or NaN.
template <bool Four>
static inline void warp_rows_neon(const resample_call *call, int64_t first_row, int64_t last_row)
{
    const int64_t nx_in = call->nx_in, ny_in = call->ny_in;
    const double nx_in_d = (double)nx_in;
    const double ny_in_d = (double)ny_in;
    const int64_t nx_out = call->nx_out;
    const double *image_in = call->image_in;
    const float64x2_t zero = vdupq_n_f64(0.0), one = vdupq_n_f64(1.0), two = vdupq_n_f64(2.0);
    const float64x2_t nx_in_v = vdupq_n_f64(nx_in_d), ny_in_v = vdupq_n_f64(ny_in_d);
    const float64x2_t x_last = vdupq_n_f64((double)(nx_in - 3)), y_last = vdupq_n_f64((double)(ny_in - 3));
    for (int64_t r = first_row; r <= last_row; ++r) {
        for (int64_t c = 0; c < nx_out; c += 2) {
            const int64_t i = r * nx_out + c;
            const int lanes = c + 1 < nx_out ? 2 : 1;
            if (Four && lanes == 2) {
                // Both pixels live and both windows inside, tested on the
                // rounded positions (NaN fails), which then equal their
                // bases: the 4 x 4 sums with no index arithmetic but each
                // window's first pixel, formed in double (exact: the
                // offsets are integers below the image's size, which lies
                // in memory and so has fewer than 2^53 pixels).
                const float64x2_t yv = vld1q_f64(call->y_coords + i), xv = vld1q_f64(call->x_coords + i);
                const uint64x2_t out = vorrq_u64(vorrq_u64(vcltq_f64(yv, zero), vcgeq_f64(yv, ny_in_v)),
                                                 vorrq_u64(vcltq_f64(xv, zero), vcgeq_f64(xv, nx_in_v)));
                const float64x2_t ry = round_half_away_neon(yv), rx = round_half_away_neon(xv);
                const uint64x2_t in = vandq_u64(vandq_u64(vcgeq_f64(ry, two), vcleq_f64(ry, y_last)),
                                                vandq_u64(vcgeq_f64(rx, two), vcleq_f64(rx, x_last)));
                const uint64x2_t ok = vbicq_u64(in, out);
                if ((vgetq_lane_u64(ok, 0) & vgetq_lane_u64(ok, 1)) != 0) {
                    const axis_polys_neon wy = axis_polys_neon_at(yv, ry);
                    const axis_polys_neon wx = axis_polys_neon_at(xv, rx);
                    float64x2_t Wy[6], Wx[6];
                    window4_weights_neon(wy, Wy);
                    window4_weights_neon(wx, Wx);
                    const uint64x2_t one_bits = vreinterpretq_u64_f64(one);
                    const float64x2_t row0 =
                        vaddq_f64(vsubq_f64(ry, two), vreinterpretq_f64_u64(vandq_u64(wy.neg, one_bits)));
                    const float64x2_t col0 =
                        vaddq_f64(vsubq_f64(rx, two), vreinterpretq_f64_u64(vandq_u64(wx.neg, one_bits)));
                    const int64x2_t at = vcvtq_s64_f64(vaddq_f64(vmulq_f64(row0, nx_in_v), col0));
                    const float64x2_t sum = window4_sum_neon(image_in + vgetq_lane_s64(at, 0),
                                                             image_in + vgetq_lane_s64(at, 1), nx_in, Wy, Wx);
                    vst1q_f64(call->image_out + i, canonical_nan_neon(sum));
                    continue;
                }
            }
            bool live[2];
            double xl[2], yl[2];
            if (!warp_pair_positions(call->y_coords, call->x_coords, i, lanes, ny_in_d, nx_in_d, yl, xl, live)) {
                continue;
            }
            const float64x2_t yv = vld1q_f64(yl), xv = vld1q_f64(xl);
            const float64x2_t ry = round_half_away_neon(yv), rx = round_half_away_neon(xv);
            int64_t by[2], bx[2];
            base_index_neon(ry, by);
            base_index_neon(rx, bx);
            const axis_polys_neon wy = axis_polys_neon_at(yv, ry);
            const axis_polys_neon wx = axis_polys_neon_at(xv, rx);
            // The inside test on the lanes taking part; a lane not taking
            // part reads the other's window.
            bool inside = true;
            for (int l = 0; l < 2; ++l) {
                if (live[l]) {
                    inside = inside && window_inside(by[l], ny_in) && window_inside(bx[l], nx_in);
                }
            }
            const int a = live[0] ? 0 : 1, b = live[1] ? 1 : 0;
            float64x2_t sum;
            if (inside && Four) {
                float64x2_t Wy[6], Wx[6];
                window4_weights_neon(wy, Wy);
                window4_weights_neon(wx, Wx);
                uint64_t sy[2], sx[2];
                vst1q_u64(sy, vandq_u64(wy.neg, vdupq_n_u64(1)));
                vst1q_u64(sx, vandq_u64(wx.neg, vdupq_n_u64(1)));
                const double *p0 = image_in + (by[a] - 2 + (int64_t)sy[a]) * nx_in + bx[a] - 2 + (int64_t)sx[a];
                const double *p1 = image_in + (by[b] - 2 + (int64_t)sy[b]) * nx_in + bx[b] - 2 + (int64_t)sx[b];
                sum = window4_sum_neon(p0, p1, nx_in, Wy, Wx);
            } else {
                float64x2_t Py[5], Qy[5], Px[5], Qx[5], Qx4[5];
                axis_weights_neon_at(wy, Py, Qy);
                axis_weights_neon_at(wx, Px, Qx);
                for (int k = 0; k < 5; ++k) {
                    Qx4[k] = vmulq_f64(Qx[k], vdupq_n_f64(0.25));
                }
                if (inside) {
                    const double *p0 = image_in + (by[a] - 2) * nx_in + bx[a] - 2;
                    const double *p1 = image_in + (by[b] - 2) * nx_in + bx[b] - 2;
                    sum = inside_sum_neon(p0, p1, nx_in, Py, Qy, Px, Qx, Qx4);
                } else {
                    sum = pixel_sum_neon(image_in, nx_in, ny_in, by, Py, Qy, bx, Px, Qx, Qx4, live);
                }
            }
            sum = canonical_nan_neon(sum);
            if (live[0] && live[1]) {
                vst1q_f64(call->image_out + i, sum);
            } else if (live[0]) {
                call->image_out[i] = vgetq_lane_f64(sum, 0);
            } else {
                call->image_out[i + 1] = vgetq_lane_f64(sum, 1);
            }
        }
    }
}

// The rows first_row..last_row.  Where reading the input costs little beside
// the resampling (an input of at most twice the output's pixels), the input
// is first tested for Inf and NaN, in the slices of job->input_finite that
// this thread can still claim; a block that starts before the last slice has
// been tested takes the full sums, which give the same bits on any input, so
// no thread waits.
static inline void warp_rows(neon_path, warp_job *job, int64_t first_row, int64_t last_row)
{
    const resample_call *call = &job->call;
    bool finite = false;
    if (four_taps_worth(call)) {
        const double *image_in = call->image_in;
        claimed_test_run(&job->input_finite,
                         [&](int64_t first, int64_t end) { return all_finite_neon(image_in + first, end - first); });
        finite = claimed_test_passed(&job->input_finite);
    }
    if (finite) {
        warp_rows_neon<true>(call, first_row, last_row);
    } else {
        warp_rows_neon<false>(call, first_row, last_row);
    }
}

}  // namespace quintap

#endif  // __aarch64__

#endif  // QUINTAP_CUBIC_WARP_NEON_HPP

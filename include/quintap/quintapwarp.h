/* libquintapwarp: cubic-convolution resampling (Keys kernel, a = -0.5,
 * 5 x 5 taps) at a column and a row position of its own for every output
 * pixel (rotations, affine maps, distortions, reprojections), over threads.
 *
 * Link with -lquintapwarp (pkg-config quintapwarp, CMake
 * quintap::quintapwarp).  Its one kernel name is its own, so it links
 * beside any other quintap library.
 *
 * Images, positions, arithmetic and threads from several callers: as in
 * <quintap/quintap.h>.
 */
#ifndef QUINTAP_QUINTAPWARP_H
#define QUINTAP_QUINTAPWARP_H

#include <stdint.h>

#ifndef QUINTAP_API
#define QUINTAP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Output pixel i = r*nx_out + c is sampled at column x_coords[i] and row
 * y_coords[i] (both arrays of the output's shape); both axes' weights come
 * from the pixel's own entries.  Wherever x is the same in every row the
 * bits equal libquintap's cubic_conv_c.
 *
 * A pixel whose position lies outside [0, nx_in) x [0, ny_in) keeps the
 * caller's value; NaN positions pass and give 0.0.  nx_out <= 0 or
 * ny_out <= 0 reads and writes nothing.
 *
 * The calling thread and up to nthreads - 1 threads it starts (nthreads <= 0
 * counts as 1; never more threads than output rows) claim blocks of rows; a
 * thread that cannot be started leaves its share to the others, same bits.
 * Returns 0; 1, with image_out untouched, when the thread handles cannot be
 * allocated; 2 if a worker cannot be joined. */
QUINTAP_API int32_t cubic_warp_c(const double *image_in, int32_t nx_in, int32_t ny_in,
                                 double *image_out, int32_t nx_out, int32_t ny_out,
                                 const double *x_coords, const double *y_coords,
                                 int32_t nthreads);

/* The instruction-set path this library takes: 0 plain, 1 SSE2, 2 AVX2, 3 NEON. */
QUINTAP_API int32_t quintap_simd_target(void);

#ifdef __cplusplus
}
#endif

#endif /* QUINTAP_QUINTAPWARP_H */

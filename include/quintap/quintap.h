/* libquintap: cubic-convolution resampling (Keys kernel, a = -0.5, 5 x 5
 * taps) on the calling thread, and the kernels' rounding rule.
 *
 * Link with -lquintap (pkg-config quintap, CMake quintap::quintap).
 *
 * libquintap and libquintapthread export the same name, cubic_conv_c, with
 * different arguments.  Link one of the two into a program: with both, the
 * dynamic linker binds every call to the library named first, whichever
 * header the caller used.  To call both from one program, open them with
 * dlopen (LoadLibrary on Windows) and look the function up in each.  This
 * header and <quintap/quintapthread.h> cannot be included together.
 *
 * Common to every quintap library:
 * - Images are contiguous row-major arrays of double: pixel (r, c) of an
 *   image nx wide is element r*nx + c.  Positions are in input pixels, and
 *   the integer k is the centre of pixel k.
 * - Nothing is validated: sizes, array lengths and pointers are trusted.
 * - IEEE double arithmetic in a fixed order, no fused multiply-add, in the
 *   default floating-point environment whatever the caller's (its control
 *   bits are given back): the same bits on every CPU, vector path and
 *   thread count.  Every NaN written is 0x7FF8000000000000.
 * - No global state: calls from several threads at once are safe as long as
 *   their outputs overlap neither each other nor the inputs.
 */
#ifndef QUINTAP_QUINTAP_H
#define QUINTAP_QUINTAP_H

#ifdef QUINTAP_QUINTAPTHREAD_H
#error "<quintap/quintap.h> and <quintap/quintapthread.h> declare cubic_conv_c differently: link and include one of the two, or dlopen both"
#endif

#include <stdint.h>

#ifndef QUINTAP_API
#define QUINTAP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Resamples image_in (ny_in rows of nx_in) into image_out (ny_out rows of
 * nx_out): output pixel i = r*nx_out + c is sampled at column x_coords[i]
 * and row y_coords[i] (both arrays of the output's shape).  The column
 * position must be the same in every row: the column weights come from the
 * first row's x_coords[c].
 *
 * A pixel is written only if its position lies in [0, nx_in) x [0, ny_in);
 * every other pixel keeps the caller's value.  NaN positions pass that test
 * and give 0.0.  Taps outside the input are left out of the sum, without
 * renormalisation.  nx_out <= 0 or ny_out <= 0 reads and writes nothing.
 * Allocates nothing. */
QUINTAP_API void cubic_conv_c(const double *image_in, int32_t nx_in, int32_t ny_in,
                              double *image_out, int32_t nx_out, int32_t ny_out,
                              const double *x_coords, const double *y_coords);

/* The rounding rule of every kernel's base indices: floor(v + 0.5) for
 * v > 0, -floor(0.5 - v) otherwise (halves away from zero, -0.0 for 0,
 * NaN for NaN).  The same function as liblancmag's. */
QUINTAP_API double roundval(double v);

/* The instruction-set path this library takes in this process: 0 plain,
 * 1 SSE2, 2 AVX2, 3 NEON (capped by the environment variable QUINTAP_MAX_TARGET,
 * read once).  Every path gives the same bits. */
QUINTAP_API int32_t quintap_simd_target(void);

#ifdef __cplusplus
}
#endif

#endif /* QUINTAP_QUINTAP_H */

/* liblancmag: magnifies or shrinks a square image about its centre with a
 * 13 x 13-tap Lanczos kernel (a = 6), on the calling thread; and the
 * kernels' rounding rule.
 *
 * Link with -llancmag (pkg-config lancmag, CMake quintap::lancmag).
 *
 * liblancmag and liblancmagthread export the same name, ovra_lancmag_c, with
 * different arguments.  Link one of the two into a program: with both, the
 * dynamic linker binds every call to the library named first, whichever
 * header the caller used.  To call both from one program, open them with
 * dlopen (LoadLibrary on Windows) and look the function up in each.  This
 * header and <quintap/lancmagthread.h> cannot be included together.
 *
 * Images, positions, arithmetic and threads from several callers: as in
 * <quintap/quintap.h>.  The sines of the Lanczos weights are the library's
 * own, correctly rounded, so the bits do not depend on the platform's libm.
 */
#ifndef QUINTAP_LANCMAG_H
#define QUINTAP_LANCMAG_H

#ifdef QUINTAP_LANCMAGTHREAD_H
#error "<quintap/lancmag.h> and <quintap/lancmagthread.h> declare ovra_lancmag_c differently: link and include one of the two, or dlopen both"
#endif

#include <stdint.h>

#ifndef QUINTAP_API
#define QUINTAP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Zooms image_in (n_in x n_in) by mag into image_out (n_out x n_out): output
 * index i, on both axes, samples input position (i - n_out/2)/mag + n_in/2
 * (integer halves), so the centre pixel lands on the centre pixel; a
 * negative mag also mirrors both axes.
 *
 * Only output pixels whose whole 13 x 13 window lies inside the input are
 * written; the others keep the caller's values (an input smaller than
 * 13 x 13 leaves the output untouched).  mag 0 or NaN writes nothing.
 *
 * Returns 0, also for n_out <= 0 (nothing written); 1, with image_out
 * untouched, when the weight tables cannot be allocated. */
QUINTAP_API int32_t ovra_lancmag_c(const double *image_in, int32_t n_in,
                                   double *image_out, int32_t n_out, double mag);

/* The rounding rule of every kernel's base indices: floor(v + 0.5) for
 * v > 0, -floor(0.5 - v) otherwise.  The same function as libquintap's. */
QUINTAP_API double roundval(double v);

/* The instruction-set path this library takes: 0 plain, 1 SSE2, 2 AVX2, 3 NEON. */
QUINTAP_API int32_t quintap_simd_target(void);

#ifdef __cplusplus
}
#endif

#endif /* QUINTAP_LANCMAG_H */

/* libquintap: shrink a 32 x 32 image to 20 rows of 24 by cubic convolution,
 * on the calling thread, and print the output.
 *
 * Output pixel (r, c) samples input column 0.3 + 1.25*c and row 0.7 + 1.75*r.
 * The last rows' positions lie below the input: libquintap leaves those
 * pixels as the caller set them (-1 here).
 *
 * Build against an installed quintap:
 *   cc cubic_conv.c $(pkg-config --cflags --libs quintap) -o cubic_conv
 * or with CMake: find_package(quintap) and link quintap::quintap. */
#include <stdint.h>
#include <stdio.h>

#include <quintap/quintap.h>

enum { NX_IN = 32, NY_IN = 32, NX_OUT = 24, NY_OUT = 20 };

int main(void)
{
    static double image[NY_IN * NX_IN], out[NY_OUT * NX_OUT];
    static double x[NY_OUT * NX_OUT], y[NY_OUT * NX_OUT];
    for (int r = 0; r < NY_IN; ++r) {
        for (int c = 0; c < NX_IN; ++c) {
            image[r * NX_IN + c] = ((r * 7 + c * 13) % 17) / 16.0;
        }
    }
    /* x depends on the column only, as libquintap requires; y per row. */
    for (int r = 0; r < NY_OUT; ++r) {
        for (int c = 0; c < NX_OUT; ++c) {
            x[r * NX_OUT + c] = 0.3 + 1.25 * c;
            y[r * NX_OUT + c] = 0.7 + 1.75 * r;
            out[r * NX_OUT + c] = -1.0;
        }
    }
    cubic_conv_c(image, NX_IN, NY_IN, out, NX_OUT, NY_OUT, x, y);

    printf("# libquintap cubic_conv_c, path %d: %d x %d\n", (int)quintap_simd_target(), NY_OUT, NX_OUT);
    for (int i = 0; i < NY_OUT * NX_OUT; ++i) {
        printf("%.17g\n", out[i]);
    }
    return 0;
}

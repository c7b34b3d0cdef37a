/* libquintapwarp: rotate a 32 x 32 image (cos = 0.8, sin = 0.6, about 36.87
 * degrees) into 30 x 30 over 2 threads, and print it.  Output pixel (r, c)
 * samples column 0.8*c - 0.6*r + 9 and row 0.6*c + 0.8*r - 6; pixels whose
 * position lies outside the input keep the caller's value (0 here).
 *
 * Build against an installed quintap:
 *   cc warp.c $(pkg-config --cflags --libs quintapwarp) -o warp
 * or with CMake: find_package(quintap) and link quintap::quintapwarp. */
#include <stdint.h>
#include <stdio.h>

#include <quintap/quintapwarp.h>

enum { NX_IN = 32, NY_IN = 32, NX_OUT = 30, NY_OUT = 30 };

int main(void)
{
    static double image[NY_IN * NX_IN], out[NY_OUT * NX_OUT]; /* out starts at 0 */
    static double x[NY_OUT * NX_OUT], y[NY_OUT * NX_OUT];
    for (int r = 0; r < NY_IN; ++r) {
        for (int c = 0; c < NX_IN; ++c) {
            image[r * NX_IN + c] = ((r * 7 + c * 13) % 17) / 16.0;
        }
    }
    for (int r = 0; r < NY_OUT; ++r) {
        for (int c = 0; c < NX_OUT; ++c) {
            x[r * NX_OUT + c] = 0.8 * c - 0.6 * r + 9.0;
            y[r * NX_OUT + c] = 0.6 * c + 0.8 * r - 6.0;
        }
    }
    if (cubic_warp_c(image, NX_IN, NY_IN, out, NX_OUT, NY_OUT, x, y, 2) != 0) {
        fprintf(stderr, "cubic_warp_c failed\n");
        return 1;
    }

    printf("# libquintapwarp cubic_warp_c, path %d: %d x %d\n", (int)quintap_simd_target(), NY_OUT, NX_OUT);
    for (int i = 0; i < NY_OUT * NX_OUT; ++i) {
        printf("%.17g\n", out[i]);
    }
    return 0;
}

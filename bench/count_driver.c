/* One kernel call on a small fixed case, for counting the instructions it
 * executes under qemu-user (bench/count_instructions.py).
 *
 *   count_driver LIBDIR CASE N CALLS
 *
 * Loads the five libraries from LIBDIR (tests/native/kernel_libs.h), makes
 * CASE's inputs for an N x N output from integers and IEEE operations (the
 * same on every processor), calls the kernel CALLS times (0: nothing but the
 * setup, the baseline that the counter subtracts) and prints the output
 * pixels written, the path the library took and a hash of the output's bits,
 * so that two builds can be seen to compute the same.
 *
 * Cases: scale-shift, shear (libquintap), scale-shift-thread
 * (libquintapthread, one thread), rotation (libquintapwarp, one thread),
 * zoom2, zoom3.7 (liblancmag).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../tests/native/kernel_libs.h"

static uint64_t g_rng = 12345u;

static double uniform(void)
{
    g_rng = g_rng * 6364136223846793005ull + 1442695040888963407ull;
    return (double)(g_rng >> 11) * 0x1p-53 * 2.0 - 1.0;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: count_driver LIBDIR CASE N CALLS\n");
        return 2;
    }
    const char *dir = argv[1], *kind = argv[2];
    const int n = atoi(argv[3]), calls = atoi(argv[4]);
    const size_t pix = (size_t)n * (size_t)n;
    int n_in = n, lib = 0;
    double mag = 0.0;
    if (strcmp(kind, "zoom2") == 0) {
        mag = 2.0;
    } else if (strcmp(kind, "zoom3.7") == 0) {
        mag = 3.7;
    }
    if (mag != 0.0) {
        n_in = (int)(n / mag) + 13;
        lib = 2;
    } else if (strcmp(kind, "scale-shift-thread") == 0) {
        lib = 1;
    } else if (strcmp(kind, "rotation") == 0) {
        lib = 4;
    } else if (strcmp(kind, "scale-shift") != 0 && strcmp(kind, "shear") != 0) {
        fprintf(stderr, "count_driver: unknown case %s\n", kind);
        return 2;
    }
    static const char *const names[5] = {"quintap", "quintapthread", "lancmag", "lancmagthread", "quintapwarp"};
    void *h = open_library("count_driver", dir, names[lib]);
    double *img = malloc((size_t)n_in * (size_t)n_in * sizeof(double));
    double *x = malloc(pix * sizeof(double)), *y = malloc(pix * sizeof(double));
    double *out = malloc(pix * sizeof(double));
    if (img == NULL || x == NULL || y == NULL || out == NULL) {
        return 1;
    }
    for (size_t i = 0; i < (size_t)n_in * (size_t)n_in; ++i) {
        img[i] = uniform();
    }
    const double h0 = (n - 1) / 2.0, ca = 0.955336489125606, sa = 0.29552020666133955; /* cos, sin 0.3 */
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            const size_t i = (size_t)r * n + c;
            if (strcmp(kind, "shear") == 0) {
                x[i] = 0.98 * c + 0.5;
                y[i] = 0.97 * r + 0.03 * (c - n / 2.0) + 0.3;
            } else if (strcmp(kind, "rotation") == 0) {
                y[i] = h0 + ca * (r - h0) + sa * (c - h0);
                x[i] = h0 - sa * (r - h0) + ca * (c - h0);
            } else {
                x[i] = 0.93 * c + 0.03 * n;
                y[i] = 0.91 * r + 0.04 * n;
            }
            out[i] = -1.0;
        }
    }
    for (int k = 0; k < calls; ++k) {
        switch (lib) {
        case 0: ((cubic_fn)symbol("count_driver", h, "cubic_conv_c"))(img, n, n, out, n, n, x, y); break;
        case 1: ((cubic_thread_fn)symbol("count_driver", h, "cubic_conv_c"))(img, n, n, out, n, n, x, y, 1); break;
        case 2: ((zoom_fn)symbol("count_driver", h, "ovra_lancmag_c"))(img, n_in, out, n, mag); break;
        default: ((cubic_thread_fn)symbol("count_driver", h, "cubic_warp_c"))(img, n, n, out, n, n, x, y, 1); break;
        }
    }
    size_t written = 0;
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < pix; ++i) {
        uint64_t u;
        memcpy(&u, &out[i], sizeof u);
        written += out[i] != -1.0;
        hash = (hash ^ u) * 1099511628211ull;
    }
    const int path = ((target_fn)symbol("count_driver", h, "quintap_simd_target"))();
    printf("%zu %d %016llx\n", written, path, (unsigned long long)hash);
    return 0;
}

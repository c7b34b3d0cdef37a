/* One fixed sweep of the five libraries, for comparing builds bit for bit.
 *
 *   sweep_driver LIBDIR > out.bin
 *   sweep_driver LIBDIR paths
 *
 * dlopen()s libquintap.so, libquintapthread.so, liblancmag.so,
 * liblancmagthread.so and libquintapwarp.so from LIBDIR and writes the path
 * each takes (quintap_simd_target(): 0 plain, 1 SSE2, 2 AVX2, under the cap
 * QUINTAP_MAX_TARGET of the environment) as one line "paths Q T L LT W", to
 * standard error for a sweep, to standard output alone with "paths".  Then it
 * runs a fixed table of cases (sizes from empty to small, positions at
 * integers, halves, the edges, NaN, infinities and huge values, images with
 * NaN and infinite pixels, many magnifications) and writes every output
 * double and every return code as 8 little-endian bytes, in a fixed order, to
 * standard output.  Inputs are made from integers only, so they are the same
 * on every machine; a big-endian machine writes its outputs byte-swapped so
 * that the files compare directly.  Cross-built for Windows, it loads the DLLs
 * through the shim of win_dlfcn.h (kernel_libs.h).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kernel_libs.h"

static cubic_fn cubic;
static cubic_thread_fn cubic_thread;
static zoom_fn zoom;
static zoom_thread_fn zoom_thread;
static cubic_thread_fn warp;
static round_fn round_q, round_l;

static uint64_t rng_state;

static uint64_t next_random(void)
{
    uint64_t z = (rng_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/* A double in [lo, hi) on a grid of 2^-20, exactly the same everywhere. */
static double grid(double lo, double hi)
{
    const uint64_t steps = (uint64_t)((hi - lo) * 1048576.0);
    return lo + (double)(next_random() % (steps ? steps : 1)) / 1048576.0;
}

static double from_bits(uint64_t u)
{
    double d;
    memcpy(&d, &u, sizeof d);
    return d;
}

static void put_u64(uint64_t u)
{
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) {
        b[i] = (unsigned char)(u >> (8 * i));
    }
    fwrite(b, 1, 8, stdout);
}

static void put_double(double d)
{
    uint64_t u;
    memcpy(&u, &d, sizeof u);
    put_u64(u);
}

static void put_array(const double *a, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        put_double(a[i]);
    }
}

static const uint64_t kSpecialPixels[] = {
    0x7FF8000000000000ull, /* NaN */
    0xFFF8000000000000ull, /* -NaN, the x86 default */
    0x7FF800000000BEEFull, /* NaN with a payload */
    0xFFF4000000000001ull, /* signalling -NaN */
    0x7FF0000000000000ull, /* +inf */
    0xFFF0000000000000ull, /* -inf */
    0x8000000000000000ull, /* -0.0 */
    0x0000000000000001ull, /* smallest subnormal */
    0x7E37E43C8800759Cull, /* 1e300 */
};

static const double kSpecialPositions[] = {
    0.0, -0.0, 0.5, -0.5, 1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
    1e300, -1e300, 2147483645.4, 2147483645.6, -2147483646.4, -2147483646.6,
    4503599627370497.0, 5e-324, -1.0, -3.0,
};

/* An image of n values; one in `every` pixels is a special value. */
static void fill_image(double *img, size_t n, int every)
{
    for (size_t i = 0; i < n; ++i) {
        img[i] = grid(-4.0, 4.0);
        if (every > 0 && next_random() % (uint64_t)every == 0) {
            img[i] = from_bits(kSpecialPixels[next_random() % (sizeof kSpecialPixels / sizeof kSpecialPixels[0])]);
        }
    }
}

/* Column (x) and row (y) positions of one kind; x depends on the column only. */
static void fill_positions(double *x, double *y, int kind, int nx_in, int ny_in, int nx_out, int ny_out)
{
    double *xr = (double *)malloc(sizeof(double) * (size_t)(nx_out > 0 ? nx_out : 1));
    const size_t n_special = sizeof kSpecialPositions / sizeof kSpecialPositions[0];
    for (int c = 0; c < nx_out; ++c) {
        switch (kind) {
        case 0: xr[c] = (double)c; break;                                          /* integers */
        case 1: xr[c] = (double)((int64_t)(next_random() % (uint64_t)(2 * nx_in + 8)) - 4) * 0.5; break;
        case 2: {                                                                  /* the edges */
            const double edges[] = {0.0, -0.0, (double)nx_in - 1.0, (double)nx_in - 0x1p-40, (double)nx_in,
                                    -0x1p-40, (double)nx_in - 0.5, 0.5, 1.0};
            xr[c] = edges[c % 9];
            break;
        }
        case 3: xr[c] = c < (int)n_special ? kSpecialPositions[c] : grid(-3.0, nx_in + 3.0); break;
        default: xr[c] = grid(-3.0, nx_in + 3.0); break;                          /* anywhere */
        }
    }
    if (kind == 3 && nx_out > 2) {
        xr[nx_out - 1] = from_bits(0x7FF8000000000000ull);
        xr[nx_out - 2] = from_bits(0xFFF0000000000000ull);
        xr[nx_out / 2] = from_bits(0x7FF0000000000000ull);
    }
    for (int r = 0; r < ny_out; ++r) {
        for (int c = 0; c < nx_out; ++c) {
            const size_t i = (size_t)r * (size_t)nx_out + (size_t)c;
            x[i] = xr[c];
            switch (kind) {
            case 0: y[i] = (double)r; break;
            case 1: y[i] = (double)((int64_t)(next_random() % (uint64_t)(2 * ny_in + 8)) - 4) * 0.5; break;
            case 2: y[i] = (r % 2 == 0) ? 0.0 : (double)ny_in - 0x1p-40; break;
            case 3:
                y[i] = (next_random() % 4 == 0) ? kSpecialPositions[next_random() % n_special]
                                                : grid(-3.0, ny_in + 3.0);
                if (next_random() % 16 == 0) {
                    y[i] = from_bits(next_random() % 2 ? 0x7FF8000000000000ull : 0xFFF0000000000000ull);
                }
                break;
            default: y[i] = grid(-3.0, ny_in + 3.0) + 0.3 * (double)(c % 3); break;
            }
        }
    }
    free(xr);
}

static void sweep_cubic(void)
{
    static const int shapes[][4] = {
        /* ny_in, nx_in, ny_out, nx_out */
        {1, 1, 3, 5},  {2, 3, 4, 9},  {5, 5, 11, 13}, {7, 13, 7, 13}, {16, 16, 17, 23},
        {33, 29, 21, 37}, {3, 40, 5, 40}, {4, 4, 0, 5}, {4, 4, 3, 0}, {0, 0, 2, 3},
    };
    for (size_t s = 0; s < sizeof shapes / sizeof shapes[0]; ++s) {
        const int ny_in = shapes[s][0], nx_in = shapes[s][1], ny_out = shapes[s][2], nx_out = shapes[s][3];
        const size_t n_in = (size_t)ny_in * (size_t)nx_in, n_out = (size_t)ny_out * (size_t)nx_out;
        double *img = (double *)malloc(sizeof(double) * (n_in + 1));
        double *x = (double *)malloc(sizeof(double) * (n_out + 1));
        double *y = (double *)malloc(sizeof(double) * (n_out + 1));
        double *out = (double *)malloc(sizeof(double) * (n_out + 1));
        for (int kind = 0; kind < 5; ++kind) {
            for (int special = 0; special < 2; ++special) {
                fill_image(img, n_in, special ? 7 : 0);
                fill_positions(x, y, kind, nx_in, ny_in, nx_out, ny_out);
                for (size_t i = 0; i < n_out; ++i) {
                    out[i] = -7.25;
                }
                cubic(img, nx_in, ny_in, out, nx_out, ny_out, x, y);
                put_array(out, n_out);
                for (int nthreads = 1; nthreads <= 3; nthreads += 2) {
                    for (size_t i = 0; i < n_out; ++i) {
                        out[i] = -7.25;
                    }
                    put_u64((uint64_t)(int64_t)cubic_thread(img, nx_in, ny_in, out, nx_out, ny_out, x, y, nthreads));
                    put_array(out, n_out);
                    for (size_t i = 0; i < n_out; ++i) {
                        out[i] = -7.25;
                    }
                    put_u64((uint64_t)(int64_t)warp(img, nx_in, ny_in, out, nx_out, ny_out, x, y, nthreads));
                    put_array(out, n_out);
                }
            }
        }
        /* The warp alone: x per pixel too, a rotation by the angle whose
         * cosine is 0.8 and sine 0.6, about a point off the pixel grid. */
        fill_image(img, n_in, 5);
        for (int r = 0; r < ny_out; ++r) {
            for (int c = 0; c < nx_out; ++c) {
                const double u = (double)c - 0.5 * (double)nx_out, v = (double)r - 0.5 * (double)ny_out;
                x[(size_t)r * (size_t)nx_out + (size_t)c] = 0.8 * u - 0.6 * v + 0.5 * (double)nx_in + 0.25;
                y[(size_t)r * (size_t)nx_out + (size_t)c] = 0.6 * u + 0.8 * v + 0.5 * (double)ny_in - 0.125;
            }
        }
        for (int nthreads = 1; nthreads <= 3; nthreads += 2) {
            for (size_t i = 0; i < n_out; ++i) {
                out[i] = -7.25;
            }
            put_u64((uint64_t)(int64_t)warp(img, nx_in, ny_in, out, nx_out, ny_out, x, y, nthreads));
            put_array(out, n_out);
        }
        free(img);
        free(x);
        free(y);
        free(out);
    }
}

static void sweep_zoom(void)
{
    static const int sizes[][2] = {{0, 7}, {5, 9}, {13, 13}, {14, 30}, {31, 61}, {40, 23}, {26, 70}, {45, 0}};
    static const double mags[] = {3.7, 1.3, -1.5, 0.77, 1.01, 5.3, 2.0, 0.5, 1.0, -1.0, -2.5, 0.2,
                                  0.0, 1e-300, 1e300};
    for (size_t s = 0; s < sizeof sizes / sizeof sizes[0]; ++s) {
        const int n_in = sizes[s][0], n_out = sizes[s][1];
        const size_t nn_in = (size_t)n_in * (size_t)n_in, nn_out = (size_t)n_out * (size_t)n_out;
        double *img = (double *)malloc(sizeof(double) * (nn_in + 1));
        double *out = (double *)malloc(sizeof(double) * (nn_out + 1));
        const size_t n_mags = sizeof mags / sizeof mags[0];
        for (size_t m = 0; m < n_mags + 3; ++m) {
            double mag;
            if (m < n_mags) {
                mag = mags[m];
            } else if (m == n_mags) {
                mag = from_bits(0x7FF8000000000000ull);
            } else if (m == n_mags + 1) {
                mag = from_bits(0x7FF0000000000000ull);
            } else {
                mag = from_bits(0xFFF0000000000000ull);
            }
            for (int special = 0; special < 2; ++special) {
                fill_image(img, nn_in, special ? 61 : 0);
                for (size_t i = 0; i < nn_out; ++i) {
                    out[i] = -7.25;
                }
                put_u64((uint64_t)(int64_t)zoom(img, n_in, out, n_out, mag));
                put_array(out, nn_out);
                for (size_t i = 0; i < nn_out; ++i) {
                    out[i] = -7.25;
                }
                put_u64((uint64_t)(int64_t)zoom_thread(img, n_in, out, n_out, mag, 3));
                put_array(out, nn_out);
            }
        }
        free(img);
        free(out);
    }
}

static void sweep_roundval(void)
{
    const size_t n_pixels = sizeof kSpecialPixels / sizeof kSpecialPixels[0];
    const size_t n_positions = sizeof kSpecialPositions / sizeof kSpecialPositions[0];
    for (size_t i = 0; i < n_pixels + n_positions + 64; ++i) {
        double v;
        if (i < n_pixels) {
            v = from_bits(kSpecialPixels[i]);
        } else if (i < n_pixels + n_positions) {
            v = kSpecialPositions[i - n_pixels];
        } else {
            v = grid(-40.0, 40.0);
        }
        put_double(round_q(v));
        put_double(round_l(v));
    }
}

int main(int argc, char **argv)
{
    const int paths_only = argc == 3 && strcmp(argv[2], "paths") == 0;
    if (argc != 2 && !paths_only) {
        fprintf(stderr, "usage: sweep_driver LIBDIR [paths]\n");
        return 2;
    }
    void *q = open_library("sweep_driver", argv[1], "quintap");
    void *t = open_library("sweep_driver", argv[1], "quintapthread");
    void *l = open_library("sweep_driver", argv[1], "lancmag");
    void *lt = open_library("sweep_driver", argv[1], "lancmagthread");
    void *w = open_library("sweep_driver", argv[1], "quintapwarp");
    void *const libs[] = {q, t, l, lt, w};
    FILE *paths = paths_only ? stdout : stderr;
    fprintf(paths, "paths");
    for (int k = 0; k < 5; ++k) {
        target_fn target;
        *(void **)&target = symbol("sweep_driver", libs[k], "quintap_simd_target");
        fprintf(paths, " %d", target());
    }
    fprintf(paths, "\n");
    if (paths_only) {
        return fflush(stdout) == 0 ? 0 : 1;
    }
    *(void **)&cubic = symbol("sweep_driver", q, "cubic_conv_c");
    *(void **)&round_q = symbol("sweep_driver", q, "roundval");
    *(void **)&cubic_thread = symbol("sweep_driver", t, "cubic_conv_c");
    *(void **)&zoom = symbol("sweep_driver", l, "ovra_lancmag_c");
    *(void **)&round_l = symbol("sweep_driver", l, "roundval");
    *(void **)&zoom_thread = symbol("sweep_driver", lt, "ovra_lancmag_c");
    *(void **)&warp = symbol("sweep_driver", w, "cubic_warp_c");
    rng_state = 20261218u;
    sweep_cubic();
    sweep_zoom();
    sweep_roundval();
    return fflush(stdout) == 0 ? 0 : 1;
}

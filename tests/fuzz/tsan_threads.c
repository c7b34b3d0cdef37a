/* Drives libquintapthread, liblancmagthread and libquintapwarp under ThreadSanitizer.
 *
 * For several output shapes it calls cubic_conv_c and cubic_warp_c with 1, 2,
 * 3 and 7 threads, with more threads than output rows, and with no output
 * rows at all, and checks that every call gives the bits of the 1-thread
 * call.  It then runs
 * the same call from four caller threads at once, each on its own output
 * array.  The zoom's ovra_lancmag_c goes through the same thread counts and
 * concurrent callers for several sizes and magnifications, and the warp
 * through thread counts up to 16 on a tall input holding one NaN.  ThreadSanitizer
 * reports any race between the workers (or between a worker and the caller's
 * joins); this program reports wrong pixels and returns 1.  Last it prints
 * the path libquintapthread took (its quintap_simd_target(), asked only then
 * so that the first choice of the path is made by the calls themselves),
 * which QUINTAP_MAX_TARGET chooses.
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int32_t cubic_conv_c(const double *image_in, int32_t nx_in, int32_t ny_in, double *image_out,
                     int32_t nx_out, int32_t ny_out, const double *x_coords,
                     const double *y_coords, int32_t nthreads);
int32_t ovra_lancmag_c(const double *image_in, int32_t n_in, double *image_out, int32_t n_out,
                       double mag, int32_t nthreads);
int32_t cubic_warp_c(const double *image_in, int32_t nx_in, int32_t ny_in, double *image_out,
                     int32_t nx_out, int32_t ny_out, const double *x_coords,
                     const double *y_coords, int32_t nthreads);
int32_t quintap_simd_target(void);  /* libquintapthread's, the first library linked */

enum { NX_IN = 19, NY_IN = 17 };

struct shape {
    int32_t nx_out, ny_out;
};

static const struct shape kShapes[] = {{1, 1}, {4, 5}, {3, 10}, {7, 9}, {23, 37}, {5, 0}};

static double image_in[NX_IN * NY_IN];

static uint64_t next_random(uint64_t *state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static double uniform(uint64_t *state, double lo, double hi)
{
    return lo + (hi - lo) * ((double)(next_random(state) >> 11) / 9007199254740992.0);
}

struct problem {
    int32_t nx_out, ny_out;
    double *x, *y;
    double *xw; /* x varied per pixel, for the warp */
};

/* Positions from a little outside the input to a little past it, so that
 * edge taps, skipped taps and pixels with no tap inside all occur. */
static struct problem make_problem(struct shape s, uint64_t seed)
{
    struct problem p = {s.nx_out, s.ny_out, NULL, NULL, NULL};
    const size_t n = (size_t)s.nx_out * (size_t)s.ny_out;
    p.x = malloc((n ? n : 1) * sizeof(double));
    p.y = malloc((n ? n : 1) * sizeof(double));
    p.xw = malloc((n ? n : 1) * sizeof(double));
    uint64_t state = seed;
    for (int32_t c = 0; c < s.nx_out; ++c) {
        const double xc = uniform(&state, -3.0, NX_IN + 3.0);
        for (int32_t r = 0; r < s.ny_out; ++r) {
            p.x[(size_t)r * s.nx_out + c] = xc;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        p.y[i] = uniform(&state, -3.0, NY_IN + 3.0);
        p.xw[i] = p.x[i] + uniform(&state, -1.5, 1.5);
    }
    return p;
}

static double *resample(const struct problem *p, int32_t nthreads)
{
    const size_t n = (size_t)p->nx_out * (size_t)p->ny_out;
    double *out = calloc(n ? n : 1, sizeof(double));
    const int32_t rc = cubic_conv_c(image_in, NX_IN, NY_IN, out, p->nx_out, p->ny_out, p->x,
                                    p->y, nthreads);
    if (rc != 0) {
        fprintf(stderr, "tsan_threads: cubic_conv_c returned %d\n", rc);
        exit(1);
    }
    return out;
}

static double *warp(const struct problem *p, int32_t nthreads)
{
    const size_t n = (size_t)p->nx_out * (size_t)p->ny_out;
    double *out = calloc(n ? n : 1, sizeof(double));
    const int32_t rc = cubic_warp_c(image_in, NX_IN, NY_IN, out, p->nx_out, p->ny_out, p->xw, p->y,
                                    nthreads);
    if (rc != 0) {
        fprintf(stderr, "tsan_threads: cubic_warp_c returned %d\n", rc);
        exit(1);
    }
    return out;
}

static int same_bits(const double *a, const double *b, size_t n)
{
    return n == 0 || memcmp(a, b, n * sizeof(double)) == 0;
}

struct caller {
    const struct problem *p;
    double *out;
};

static void *call_from_thread(void *arg)
{
    struct caller *c = arg;
    c->out = resample(c->p, 3);
    return NULL;
}

/* The zoom: input ZOOM_IN x ZOOM_IN, output n_out x n_out. */
enum { ZOOM_IN = 40 };

static double zoom_in[ZOOM_IN * ZOOM_IN];

struct zoom_case {
    int32_t n_out;
    double mag;
};

static const struct zoom_case kZooms[] = {{1, 1.0}, {9, 1.0}, {37, 1.3}, {80, 2.0}, {61, -0.7}, {20, 0.0}};

static double *zoom(const struct zoom_case *z, int32_t nthreads)
{
    const size_t n = (size_t)z->n_out * (size_t)z->n_out;
    double *out = calloc(n ? n : 1, sizeof(double));
    const int32_t rc = ovra_lancmag_c(zoom_in, ZOOM_IN, out, z->n_out, z->mag, nthreads);
    if (rc != 0) {
        fprintf(stderr, "tsan_threads: ovra_lancmag_c returned %d\n", rc);
        exit(1);
    }
    return out;
}

struct zoom_caller {
    const struct zoom_case *z;
    double *out;
};

static void *zoom_from_thread(void *arg)
{
    struct zoom_caller *c = arg;
    c->out = zoom(c->z, 3);
    return NULL;
}

/* Every thread count and four concurrent callers for each zoom; returns the
 * number of outputs that differ from the 1-thread call's. */
static int check_zooms(int *calls)
{
    int failures = 0;
    const int nzooms = (int)(sizeof kZooms / sizeof kZooms[0]);
    for (int k = 0; k < nzooms; ++k) {
        const struct zoom_case *z = &kZooms[k];
        const size_t n = (size_t)z->n_out * (size_t)z->n_out;
        double *want = zoom(z, 1);
        const int32_t counts[] = {2, 3, 7, z->n_out + 1, z->n_out + 5, 0, -2};
        for (int t = 0; t < (int)(sizeof counts / sizeof counts[0]); ++t) {
            double *got = zoom(z, counts[t]);
            ++*calls;
            if (!same_bits(want, got, n)) {
                fprintf(stderr, "tsan_threads: zoom %d x%g differs with %d threads\n", z->n_out, z->mag,
                        counts[t]);
                ++failures;
            }
            free(got);
        }
        struct zoom_caller callers[4];
        pthread_t handles[4];
        for (int t = 0; t < 4; ++t) {
            callers[t].z = z;
            callers[t].out = NULL;
            if (pthread_create(&handles[t], NULL, zoom_from_thread, &callers[t]) != 0) {
                fprintf(stderr, "tsan_threads: cannot start a caller thread\n");
                exit(1);
            }
        }
        for (int t = 0; t < 4; ++t) {
            pthread_join(handles[t], NULL);
            ++*calls;
            if (!same_bits(want, callers[t].out, n)) {
                fprintf(stderr, "tsan_threads: zoom %d x%g differs from a concurrent caller\n", z->n_out,
                        z->mag);
                ++failures;
            }
            free(callers[t].out);
        }
        free(want);
    }
    return failures;
}

static void *warp_from_thread(void *arg)
{
    struct caller *c = arg;
    c->out = warp(c->p, 3);
    return NULL;
}

/* The warp tests its input for Inf and NaN in bands of rows, shared by its
 * threads, which may sum rows ahead of that test and sum them again where a
 * band fails: a tall input of several bands with one NaN in the last, the
 * first output rows at a distance of 2 or 2.25 rows or columns from it (a
 * tap of weight zero, which a finite input lets the sums leave out), the
 * others all over the input; each thread count against one thread. */
enum { BANDS_NX = 40, BANDS_NY = 300, BANDS_NX_OUT = 64, BANDS_NY_OUT = 96 };

static int check_warp_bands(int *calls)
{
    static double tall[BANDS_NX * BANDS_NY];
    static double x[BANDS_NX_OUT * BANDS_NY_OUT], y[BANDS_NX_OUT * BANDS_NY_OUT];
    static double want[BANDS_NX_OUT * BANDS_NY_OUT], got[BANDS_NX_OUT * BANDS_NY_OUT];
    static const double near[4][2] = {{2.0, 0.0}, {-2.25, 0.5}, {0.0, 2.0}, {-2.25, -2.25}};
    uint64_t state = 777;
    for (int i = 0; i < BANDS_NX * BANDS_NY; ++i) {
        tall[i] = uniform(&state, -1.0, 1.0);
    }
    tall[250 * BANDS_NX + 20] = __builtin_nan("");
    for (int r = 0; r < BANDS_NY_OUT; ++r) {
        for (int c = 0; c < BANDS_NX_OUT; ++c) {
            y[r * BANDS_NX_OUT + c] = r < 4 ? 250.0 + near[r][0] : uniform(&state, 0.0, BANDS_NY);
            x[r * BANDS_NX_OUT + c] = r < 4 ? 20.0 + near[r][1] : uniform(&state, 0.0, BANDS_NX);
        }
    }
    int failures = 0;
    const int32_t counts[] = {1, 2, 3, 7, 16};
    for (int t = 0; t < (int)(sizeof counts / sizeof counts[0]); ++t) {
        double *out = t == 0 ? want : got;
        memset(out, 0, sizeof want);
        if (cubic_warp_c(tall, BANDS_NX, BANDS_NY, out, BANDS_NX_OUT, BANDS_NY_OUT, x, y, counts[t]) != 0) {
            fprintf(stderr, "tsan_threads: cubic_warp_c returned an error\n");
            return failures + 1;
        }
        if (t > 0) {
            ++*calls;
            if (!same_bits(want, got, BANDS_NX_OUT * BANDS_NY_OUT)) {
                fprintf(stderr, "tsan_threads: warp of a NaN-holding input differs with %d threads\n", counts[t]);
                ++failures;
            }
        }
    }
    return failures;
}

int main(void)
{
    uint64_t state = 12345;
    for (int i = 0; i < NX_IN * NY_IN; ++i) {
        image_in[i] = uniform(&state, -1.0, 1.0);
    }

    int calls = 0, failures = 0;
    const int nshapes = (int)(sizeof kShapes / sizeof kShapes[0]);
    for (int k = 0; k < nshapes; ++k) {
        struct problem p = make_problem(kShapes[k], 1000 + (uint64_t)k);
        const size_t n = (size_t)p.nx_out * (size_t)p.ny_out;
        double *want = resample(&p, 1);
        const int32_t counts[] = {2, 3, 7, p.ny_out + 1, p.ny_out + 5};
        for (int t = 0; t < (int)(sizeof counts / sizeof counts[0]); ++t) {
            double *got = resample(&p, counts[t]);
            ++calls;
            if (!same_bits(want, got, n)) {
                fprintf(stderr, "tsan_threads: %dx%d output differs with %d threads\n",
                        p.ny_out, p.nx_out, counts[t]);
                ++failures;
            }
            free(got);
        }

        struct caller callers[4];
        pthread_t handles[4];
        for (int t = 0; t < 4; ++t) {
            callers[t].p = &p;
            callers[t].out = NULL;
            if (pthread_create(&handles[t], NULL, call_from_thread, &callers[t]) != 0) {
                fprintf(stderr, "tsan_threads: cannot start a caller thread\n");
                return 1;
            }
        }
        for (int t = 0; t < 4; ++t) {
            pthread_join(handles[t], NULL);
            ++calls;
            if (!same_bits(want, callers[t].out, n)) {
                fprintf(stderr, "tsan_threads: %dx%d output differs from a concurrent caller\n",
                        p.ny_out, p.nx_out);
                ++failures;
            }
            free(callers[t].out);
        }
        free(want);

        double *want_warp = warp(&p, 1);
        for (int t = 0; t < (int)(sizeof counts / sizeof counts[0]); ++t) {
            double *got = warp(&p, counts[t]);
            ++calls;
            if (!same_bits(want_warp, got, n)) {
                fprintf(stderr, "tsan_threads: %dx%d warp differs with %d threads\n", p.ny_out,
                        p.nx_out, counts[t]);
                ++failures;
            }
            free(got);
        }
        for (int t = 0; t < 4; ++t) {
            callers[t].p = &p;
            callers[t].out = NULL;
            if (pthread_create(&handles[t], NULL, warp_from_thread, &callers[t]) != 0) {
                fprintf(stderr, "tsan_threads: cannot start a caller thread\n");
                return 1;
            }
        }
        for (int t = 0; t < 4; ++t) {
            pthread_join(handles[t], NULL);
            ++calls;
            if (!same_bits(want_warp, callers[t].out, n)) {
                fprintf(stderr, "tsan_threads: %dx%d warp differs from a concurrent caller\n",
                        p.ny_out, p.nx_out);
                ++failures;
            }
            free(callers[t].out);
        }
        free(want_warp);
        free(p.x);
        free(p.y);
        free(p.xw);
    }
    for (int i = 0; i < ZOOM_IN * ZOOM_IN; ++i) {
        zoom_in[i] = uniform(&state, -1.0, 1.0);
    }
    failures += check_zooms(&calls);
    failures += check_warp_bands(&calls);
    printf("tsan_threads: %d calls compared, %d differ\n", calls, failures);
    printf("tsan_threads: path %d\n", (int)quintap_simd_target());
    return failures == 0 ? 0 : 1;
}

/* The memory floor of libquintapthread's call: what the call must move,
 * with none of its arithmetic.  bench/bench_cubic.py builds this file with
 * the system compiler into a temporary shared library and times
 * floor_call beside libquintapthread and the plain threaded transcription.
 *
 * floor_call takes libquintapthread's arguments and splits the output rows
 * the same way: one contiguous block of ceil(ny_out / nthreads) rows per
 * POSIX thread, started with default attributes and joined in the call,
 * the calling thread idle.  Each thread reads the x and y of every pixel
 * of its rows, reads each input row its rows' windows reach (the columns
 * between the first and the last column's window, about the first
 * column's y; once each, as the rows come to it) and writes every output
 * pixel, with non-temporal stores where the call streams its output.
 *
 * block_cols 0 walks each thread's rows whole, one after the other; a
 * positive block_cols walks them as the library does, in bands of 128 rows
 * and blocks of block_cols columns (every row of the band for one block of
 * columns, then the next block).  times, when not NULL, receives each
 * thread's start and end, in seconds from the call's start (2 * nthreads
 * doubles).  Returns 0, or 1 with nothing done when memory for the thread
 * records cannot be allocated.
 *
 *   cc -O2 -shared -fPIC -pthread -o floor_threads.so floor_threads.c
 */
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

enum { kBand = 128 };

struct job {
    const double *in;
    int64_t nx_in, ny_in;
    double *out;
    int64_t nx_out, ny_out;
    const double *x, *y;
    int64_t block_cols;
    int stream;
    struct timespec t0;
    double *times;
};

struct part {
    const struct job *job;
    int64_t first, last, index;
    double sink;
};

static double seconds_since(const struct timespec *t0)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)(t.tv_sec - t0->tv_sec) + 1e-9 * (double)(t.tv_nsec - t0->tv_nsec);
}

static int64_t clamp(int64_t v, int64_t lo, int64_t hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

/* Reads n doubles (the input), kept from being optimised away. */
static double read_run(const double *p, int64_t n)
{
#if defined(__SSE2__)
    __m128d a = _mm_setzero_pd(), b = _mm_setzero_pd(), c = _mm_setzero_pd(), d = _mm_setzero_pd();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        a = _mm_or_pd(a, _mm_loadu_pd(p + i));
        b = _mm_or_pd(b, _mm_loadu_pd(p + i + 2));
        c = _mm_or_pd(c, _mm_loadu_pd(p + i + 4));
        d = _mm_or_pd(d, _mm_loadu_pd(p + i + 6));
    }
    double s = _mm_cvtsd_f64(_mm_or_pd(_mm_or_pd(a, b), _mm_or_pd(c, d)));
#else
    double s = 0.0;
    int64_t i = 0;
#endif
    for (; i < n; ++i) {
        s += p[i];
    }
    return s;
}

/* out[i] = x[i] + y[i] for n pixels: both positions read, the output
 * written (non-temporal where stream is set and out is 16-byte aligned). */
static void positions_run(double *out, const double *x, const double *y, int64_t n, int stream)
{
    int64_t i = 0;
#if defined(__SSE2__)
    if (stream) {
        if (((uintptr_t)out & 15) != 0 && n > 0) {
            out[0] = x[0] + y[0];
            i = 1;
        }
        for (; i + 2 <= n; i += 2) {
            _mm_stream_pd(out + i, _mm_add_pd(_mm_loadu_pd(x + i), _mm_loadu_pd(y + i)));
        }
    }
#endif
    for (; i < n; ++i) {
        out[i] = x[i] + y[i];
    }
}

/* The input rows that output row r's windows reach, lo .. hi - 1. */
static void window_rows(const struct job *j, int64_t r, int64_t *lo, int64_t *hi)
{
    const double v = j->y[r * j->nx_out];
    const int64_t b = (int64_t)(v > 0 ? floor(v + 0.5) : -floor(0.5 - v));
    *lo = clamp(b - 2, 0, j->ny_in);
    *hi = clamp(b + 3, 0, j->ny_in);
}

/* Rows r0 .. r1 - 1, columns c0 .. c1 - 1 of the output. */
static double rect(const struct job *j, int64_t r0, int64_t r1, int64_t c0, int64_t c1)
{
    const double *xr = j->x + r0 * j->nx_out;
    const double vx0 = xr[c0], vx1 = xr[c1 - 1];
    const int64_t b0 = (int64_t)(vx0 > 0 ? floor(vx0 + 0.5) : -floor(0.5 - vx0));
    const int64_t b1 = (int64_t)(vx1 > 0 ? floor(vx1 + 0.5) : -floor(0.5 - vx1));
    const int64_t ix0 = clamp((b0 < b1 ? b0 : b1) - 2, 0, j->nx_in);
    const int64_t ix1 = clamp((b0 < b1 ? b1 : b0) + 3, 0, j->nx_in);
    int64_t done = -1; /* input rows below this one have been read */
    double s = 0.0;
    for (int64_t r = r0; r < r1; ++r) {
        int64_t lo, hi;
        window_rows(j, r, &lo, &hi);
        for (int64_t iy = lo > done ? lo : done; iy < hi; ++iy) {
            s += read_run(j->in + iy * j->nx_in + ix0, ix1 - ix0);
        }
        done = hi > done ? hi : done;
        const int64_t i = r * j->nx_out + c0;
        positions_run(j->out + i, j->x + i, j->y + i, c1 - c0, j->stream);
    }
    return s;
}

static void *worker(void *arg)
{
    struct part *p = (struct part *)arg;
    const struct job *j = p->job;
    if (j->times != NULL) {
        j->times[2 * p->index] = seconds_since(&j->t0);
    }
    double s = 0.0;
    if (j->nx_out > 0) {
        if (j->block_cols <= 0) {
            if (p->first <= p->last) {
                s += rect(j, p->first, p->last + 1, 0, j->nx_out);
            }
        } else {
            const int64_t w = j->block_cols;
            for (int64_t r0 = p->first; r0 <= p->last; r0 += kBand) {
                const int64_t r1 = p->last + 1 - r0 < kBand ? p->last + 1 : r0 + kBand;
                for (int64_t c0 = 0; c0 < j->nx_out; c0 += w) {
                    s += rect(j, r0, r1, c0, j->nx_out - c0 < w ? j->nx_out : c0 + w);
                }
            }
        }
    }
#if defined(__SSE2__)
    _mm_sfence();
#endif
    p->sink = s;
    if (j->times != NULL) {
        j->times[2 * p->index + 1] = seconds_since(&j->t0);
    }
    return NULL;
}

int32_t floor_call(const double *image_in, int32_t nx_in, int32_t ny_in, double *image_out, int32_t nx_out,
                   int32_t ny_out, const double *x_coords, const double *y_coords, int32_t nthreads,
                   int32_t block_cols, double *times)
{
    struct job j = {image_in, nx_in, ny_in, image_out, nx_out, ny_out, x_coords, y_coords, block_cols,
                    (int64_t)nx_out * ny_out > (64 << 20) / 8, {0, 0}, times};
    clock_gettime(CLOCK_MONOTONIC, &j.t0);
    const int64_t nthr = nthreads > 0 ? nthreads : 1;
    struct part *parts = (struct part *)malloc((size_t)nthr * sizeof(struct part));
    pthread_t *handles = (pthread_t *)malloc((size_t)nthr * sizeof(pthread_t));
    if (parts == NULL || handles == NULL) {
        free(parts);
        free(handles);
        return 1;
    }
    const int64_t rows = ny_out;
    const int64_t chunk = rows / nthr + (rows % nthr != 0 ? 1 : 0);
    for (int64_t t = 0; t < nthr; ++t) {
        parts[t].job = &j;
        parts[t].index = t;
        parts[t].first = t * chunk;
        parts[t].last = parts[t].first + chunk - 1 >= rows ? rows - 1 : parts[t].first + chunk - 1;
        if (pthread_create(&handles[t], NULL, worker, &parts[t]) != 0) {
            abort(); /* a benchmark: no partial call to report */
        }
    }
    for (int64_t t = 0; t < nthr; ++t) {
        pthread_join(handles[t], NULL);
    }
    free(parts);
    free(handles);
    return 0;
}

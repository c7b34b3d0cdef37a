/* Small probes of the five libraries that the sweep does not make, built for
 * Linux and cross-built for Windows (run under Wine), from one source:
 *
 *   probe_driver LIBDIR fpenv
 *       calls every kernel under each caller MXCSR of a fixed table (the
 *       default, flush-to-zero with denormals-are-zero and rounding up,
 *       rounding down, rounding toward zero with denormals-are-zero) and
 *       writes every output's bits, one block per MXCSR, to standard output;
 *       exits 3 if a call leaves the caller another MXCSR than it had
 *       (exception flags aside) or if setting one changes nothing here.
 *       On AArch64 the same with the caller's FPCR (the default, flush-to-zero
 *       with rounding up, rounding down, flush-to-zero with rounding toward
 *       zero), where the exception flags live apart, in FPSR
 *   probe_driver LIBDIR threads ROOM_KIB NAME NTHREADS   (Windows only)
 *       reserves all of the process's address space but ROOM_KIB (under a
 *       cap that the caller sets, such as Linux's RLIMIT_AS for Wine), so
 *       that no or only a few thread stacks fit, then calls NAME's kernel
 *       (quintapthread, lancmagthread or quintapwarp) with NTHREADS and
 *       writes its result and output's bits; ROOM_KIB "all" reserves
 *       nothing
 *
 * The inputs are made from integers by IEEE operations in the default
 * environment, so they are the same on every machine.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(__aarch64__)
/* FPCR: FZ is bit 24, the rounding mode bits 22-23 (1 up, 2 down, 3 toward
 * zero); the default is 0.  Written through volatile asm, so that no
 * arithmetic moves across it. */
static unsigned fp_control_get(void)
{
    uint64_t v;
    __asm__ volatile("mrs %0, fpcr" : "=r"(v) : : "memory");
    return (unsigned)v;
}
static void fp_control_set(unsigned v)
{
    __asm__ volatile("msr fpcr, %0" : : "r"((uint64_t)v) : "memory");
}
#define FP_DEFAULT 0u
#define FP_FLAGS 0u
#define FP_NAME "FPCR"
#else
#include <xmmintrin.h>
static unsigned fp_control_get(void) { return _mm_getcsr(); }
static void fp_control_set(unsigned v) { _mm_setcsr(v); }
#define FP_DEFAULT 0x1F80u
#define FP_FLAGS 0x3Fu
#define FP_NAME "MXCSR"
#endif

#include "kernel_libs.h"

static const char *const kNames[5] = {"quintap", "quintapthread", "lancmag", "lancmagthread", "quintapwarp"};
static void *g_lib[5];

static void *lib_symbol(int lib, const char *name)
{
    return symbol("probe_driver", g_lib[lib], name);
}

static void put_u64(uint64_t u)
{
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) {
        b[i] = (unsigned char)(u >> (8 * i));
    }
    fwrite(b, 1, 8, stdout);
}

static void put_array(const double *a, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        uint64_t u;
        memcpy(&u, &a[i], sizeof u);
        put_u64(u);
    }
}

static uint64_t g_rng = 77u;

static uint64_t next_random(void)
{
    uint64_t z = (g_rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/* Pixels whose sums round differently in every mode: in the top quarter of
 * the image subnormal themselves (read as zero under DAZ), in the next one
 * so small that their products with the weights are subnormal (flushed to
 * zero under FTZ), below them thirds and sevenths. */
static void fill_image(double *img, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const double v = (double)(int64_t)(next_random() % 2000001u) - 1000000.0;
        switch (4 * i / n) {
        case 0: img[i] = v * 0x1p-1050; break;
        case 1: img[i] = v * 0x1p-1015; break;
        case 2: img[i] = v / 3.0; break;
        default: img[i] = v / 7.0; break;
        }
    }
}

static double position(double hi)
{
    return (double)(next_random() % (uint64_t)(hi * 4096.0)) / 4096.0 - 0.5 + 1.0 / 3.0;
}

enum { kSide = 23, kOut = 29, kPix = kOut * kOut };

/* Every kernel once on fixed inputs, the threaded ones with 1 and 3 threads;
 * checks after each call that the MXCSR is the caller's again. */
static int run_kernels(unsigned mxcsr)
{
    cubic_fn cubic = (cubic_fn)lib_symbol(0, "cubic_conv_c");
    cubic_thread_fn cubic_thread = (cubic_thread_fn)lib_symbol(1, "cubic_conv_c");
    zoom_fn zoom = (zoom_fn)lib_symbol(2, "ovra_lancmag_c");
    zoom_thread_fn zoom_thread = (zoom_thread_fn)lib_symbol(3, "ovra_lancmag_c");
    cubic_thread_fn warp = (cubic_thread_fn)lib_symbol(4, "cubic_warp_c");
    round_fn round_q = (round_fn)lib_symbol(0, "roundval");
    round_fn round_l = (round_fn)lib_symbol(2, "roundval");
    static double img[kSide * kSide], x[kPix], y[kPix], halves[kPix], out[kPix];
    int bad = 0;

    g_rng = 77u;
    fill_image(img, kSide * kSide);
    for (int r = 0; r < kOut; ++r) {
        const double xr = position(kSide);
        for (int c = 0; c < kOut; ++c) {
            x[r * kOut + c] = r == 0 ? xr : x[c];
            y[r * kOut + c] = position(kSide);
        }
    }
    /* roundval's arguments, computed here in the default mode. */
    for (int i = 0; i < kPix; ++i) {
        halves[i] = i % 2 ? x[i] * 2.0 - 0.5 : y[i] * -2.0 + 0.5;
    }
    for (int call = 0; call < 9; ++call) {
        for (int i = 0; i < kPix; ++i) {
            out[i] = -7.25;
        }
        int rc = 0;
        fp_control_set(mxcsr);
        switch (call) {
        case 0: cubic(img, kSide, kSide, out, kOut, kOut, x, y); break;
        case 1: rc = cubic_thread(img, kSide, kSide, out, kOut, kOut, x, y, 1); break;
        case 2: rc = cubic_thread(img, kSide, kSide, out, kOut, kOut, x, y, 3); break;
        case 3: rc = zoom(img, kSide, out, kOut, 1.3); break;
        case 4: rc = zoom_thread(img, kSide, out, kOut, 1.3, 3); break;
        case 5: rc = zoom(img, kSide, out, kOut, -0.77); break;
        case 6: rc = warp(img, kSide, kSide, out, kOut, kOut, y, x, 1); break;
        case 7: rc = warp(img, kSide, kSide, out, kOut, kOut, y, x, 3); break;
        default:
            for (int i = 0; i < kPix; ++i) {
                out[i] = i % 2 ? round_q(halves[i]) : round_l(halves[i]);
            }
            break;
        }
        const unsigned back = fp_control_get();
        fp_control_set(FP_DEFAULT);
        if ((back & ~FP_FLAGS) != (mxcsr & ~FP_FLAGS)) {
            fprintf(stderr, "probe_driver: call %d under " FP_NAME " %#x returned with %#x\n", call, mxcsr, back);
            bad = 1;
        }
        put_u64((uint64_t)(int64_t)rc);
        put_array(out, kPix);
    }
    return bad;
}

/* Each caller MXCSR (on AArch64, FPCR) that the libraries must not see: all exceptions masked
 * (0x1F80) plus FTZ (0x8000), DAZ (0x0040) and the rounding field (0x6000:
 * 0x2000 down, 0x4000 up, 0x6000 toward zero). */
#if defined(__aarch64__)
static const unsigned kModes[] = {0u, (1u << 24) | (1u << 22), 2u << 22, (1u << 24) | (3u << 22)};
#else
static const unsigned kModes[] = {0x1F80u, 0x1F80u | 0x8000u | 0x0040u | 0x4000u, 0x1F80u | 0x2000u,
                                  0x1F80u | 0x0040u | 0x6000u};
#endif

/* The same division in the given MXCSR, to see that it takes effect here. */
static uint64_t third_in(unsigned mxcsr)
{
    /* Volatile on both sides: the division happens between the two MXCSR
     * writes, which the compiler does not otherwise order it against. */
    volatile double one = 1.0, three = 3.0, q;
    fp_control_set(mxcsr);
    q = one / three;
    fp_control_set(FP_DEFAULT);
    const double v = q;
    uint64_t u;
    memcpy(&u, &v, sizeof u);
    return u;
}

static int probe_fpenv(void)
{
    int bad = 0;
    if (third_in(kModes[1]) == third_in(kModes[0])) {
        fprintf(stderr, "probe_driver: rounding up changes nothing here; the probe would prove nothing\n");
        return 3;
    }
    for (size_t m = 0; m < sizeof kModes / sizeof kModes[0]; ++m) {
        bad |= run_kernels(kModes[m]);
    }
    return bad ? 3 : 0;
}

#if defined(_WIN32)
/* Reserves every free range of the address space, largest pieces first,
 * then gives back the last ones until room_bytes are free again.  Under an
 * address-space cap the reservations end when the cap is reached. */
static void leave_room(size_t room_bytes)
{
    static void *held[1 << 16];
    static size_t held_size[1 << 16];
    size_t n = 0;
    for (size_t size = (size_t)1 << 40; size >= ((size_t)1 << 16) && n < (1 << 16);) {
        void *p = VirtualAlloc(NULL, size, MEM_RESERVE, PAGE_NOACCESS);
        if (p == NULL) {
            size /= 2;
            continue;
        }
        held[n] = p;
        held_size[n++] = size;
    }
    size_t freed = 0;
    while (freed < room_bytes && n > 0) {
        --n;
        VirtualFree(held[n], 0, MEM_RELEASE);
        freed += held_size[n];
    }
}

static int probe_threads(const char *room_kib, const char *name, const char *nthreads_s)
{
    enum { nx_in = 40, ny_in = 40, nx_out = 48, ny_out = 256 };
    const int nthreads = atoi(nthreads_s);
    static double img[nx_in * ny_in], x[nx_out * ny_out], y[nx_out * ny_out], out[nx_out * ny_out];
    g_rng = 5u;
    fill_image(img, nx_in * ny_in);
    for (int i = 0; i < nx_out * ny_out; ++i) {
        x[i] = position(nx_in);
        y[i] = position(ny_in);
    }
    int lib;
    for (lib = 0; lib < 5 && strcmp(kNames[lib], name) != 0; ++lib) {
    }
    if (lib != 1 && lib != 3 && lib != 4) {
        fprintf(stderr, "probe_driver: no threaded library %s\n", name);
        return 2;
    }
    cubic_thread_fn cubic = lib == 1 ? (cubic_thread_fn)lib_symbol(1, "cubic_conv_c") : NULL;
    zoom_thread_fn zoom = lib == 3 ? (zoom_thread_fn)lib_symbol(3, "ovra_lancmag_c") : NULL;
    cubic_thread_fn warp = lib == 4 ? (cubic_thread_fn)lib_symbol(4, "cubic_warp_c") : NULL;
    /* Each library chooses its path before the room is taken away. */
    ((target_fn)lib_symbol(lib, "quintap_simd_target"))();
    for (int i = 0; i < nx_out * ny_out; ++i) {
        out[i] = -7.25;
    }
    if (strcmp(room_kib, "all") != 0) {
        leave_room((size_t)atoll(room_kib) * 1024u);
    }
    int rc;
    if (cubic != NULL) {
        rc = cubic(img, nx_in, ny_in, out, nx_out, ny_out, x, y, nthreads);
    } else if (zoom != NULL) {
        rc = zoom(img, nx_in, out, nx_out, 1.17, nthreads);
    } else {
        rc = warp(img, nx_in, ny_in, out, nx_out, ny_out, x, y, nthreads);
    }
    put_u64((uint64_t)(int64_t)rc);
    put_array(out, zoom != NULL ? (size_t)nx_out * nx_out : (size_t)nx_out * ny_out);
    fflush(stdout);
    return 0;
}
#endif

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: probe_driver LIBDIR fpenv|threads ROOM_KIB NAME NTHREADS\n");
        return 2;
    }
    for (int i = 0; i < 5; ++i) {
        g_lib[i] = open_library("probe_driver", argv[1], kNames[i]);
    }
    if (strcmp(argv[2], "fpenv") == 0) {
        const int rc = probe_fpenv();
        return fflush(stdout) == 0 ? rc : 1;
    }
#if defined(_WIN32)
    if (strcmp(argv[2], "threads") == 0 && argc == 6) {
        return probe_threads(argv[3], argv[4], argv[5]);
    }
#endif
    fprintf(stderr, "probe_driver: unknown probe %s\n", argv[2]);
    return 2;
}

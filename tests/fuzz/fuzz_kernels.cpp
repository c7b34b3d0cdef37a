// Fuzz harness for the kernel libraries.
//
// Each input is decoded into one call of each kernel under test: output and
// cubic input sizes from -2 to 32, zoom inputs up to 64, positions and
// magnifications taken either from a small structured set or as raw 8-byte
// doubles (so NaN, infinities, subnormals and huge values all occur), a thread
// count from -3 to 4 or, for one input in 16, more threads than rows, and an
// image filled from a seed.  Sizes and thread counts stay small because the
// instrumented thread start-up and the larger images would set the rate.
//
// QUINTAP_FUZZ_KERNEL picks the kernel under test: libquintap,
// libquintapthread, liblancmag, liblancmagthread, libquintapwarp, or "all"
// (the default), so that a fuzzer spends each run on one library and its
// coverage guides the mutations for that library alone.  Every kernel reads
// the same input format, so any corpus can be replayed through any kernel.  The libraries are loaded with dlopen from one
// directory, each with RTLD_LOCAL, because libquintap and libquintapthread
// export the same symbol name.
//
// Checked for every input, besides "no crash and no sanitizer report":
//   * libquintap leaves every pixel outside [0, nx_in) x [0, ny_in) untouched,
//     writes every other one, and writes +0.0 where a position is NaN;
//   * libquintapthread returns 0, writes every pixel of its output, writes +0.0
//     wherever a position leaves no tap inside the input, agrees bit for bit
//     with libquintap wherever libquintap wrote (when the caller keeps the
//     column-position contract), and gives the same bits for another thread
//     count;
//   * libquintapwarp returns 0, writes exactly the pixels libquintap's range
//     rule lets through (+0.0 where a position is NaN), writes every NaN as
//     0x7FF8000000000000, agrees bit for bit with libquintap where the caller
//     keeps the column-position contract, and gives the same bits for another
//     thread count;
//   * liblancmag returns 0, writes exactly the pixels whose whole 13 x 13
//     window lies inside the input and leaves the others untouched;
//   * liblancmagthread returns 0 and gives liblancmag's bits, for the fuzzed
//     thread count and for another one;
//   * roundval of both libraries follows floor(v + 0.5) / -floor(0.5 - v);
//   * with flush-to-zero, denormals-are-zero and a fuzzed rounding mode set
//     by the caller, every kernel gives the same bits as in the default
//     environment and hands the caller's control bits back unchanged;
//   * every kernel gives, bit for bit and with the same result, what a copy
//     of the same libraries on the plain path gives (loaded from copies of
//     the files under QUINTAP_MAX_TARGET=scalar, each a library of its own
//     to the loader); the libraries under test take the path the
//     environment's QUINTAP_MAX_TARGET allows, so one instrumented build is
//     fuzzed on each path by changing the variable.  On the plain path itself
//     that comparison would run the same code twice and is left out.
// The checks that relate a kernel to libquintap or liblancmag take those
// libraries' plain copies when the kernel under test is another one.
//
// Built two ways (tests/fuzz/build.sh): with clang's libFuzzer, and with
// QUINTAP_FUZZ_REPLAY defined, as a plain program that runs the files named on
// its command line once each (the committed corpus is replayed so as a test).
// The library directory is $QUINTAP_FUZZ_LIBDIR, else the program's own.
#include <dlfcn.h>
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <string>
#include <vector>

namespace {

typedef void (*cubic_fn)(const double *, int32_t, int32_t, double *, int32_t, int32_t,
                         const double *, const double *);
typedef int32_t (*cubic_threaded_fn)(const double *, int32_t, int32_t, double *, int32_t,
                                     int32_t, const double *, const double *, int32_t);
typedef int32_t (*lancmag_fn)(const double *, int32_t, double *, int32_t, double);
typedef int32_t (*lancmag_threaded_fn)(const double *, int32_t, double *, int32_t, double, int32_t);
typedef double (*roundval_fn)(double);
typedef int32_t (*warp_fn)(const double *, int32_t, int32_t, double *, int32_t, int32_t,
                           const double *, const double *, int32_t);
typedef int32_t (*target_fn)(void);

struct kernels {
    cubic_fn cubic;
    cubic_threaded_fn cubic_threaded;
    lancmag_fn lancmag;
    lancmag_threaded_fn lancmag_threaded;
    roundval_fn roundval_quintap;
    roundval_fn roundval_lancmag;
    warp_fn warp;
    int32_t path;  // quintap_simd_target() of every library (they agree)
};

const char *const kLibraryFiles[] = {"libquintap.so", "libquintapthread.so", "liblancmag.so",
                                     "liblancmagthread.so", "libquintapwarp.so"};
const int kNumLibraries = sizeof kLibraryFiles / sizeof kLibraryFiles[0];

kernels g_kernels;  // the libraries under test, on the path the environment allows
kernels g_plain;    // copies of them on the plain path

// The kernels a run calls, one bit each.
enum : unsigned {
    kQuintap = 1u,
    kQuintapThread = 2u,
    kLancmag = 4u,
    kLancmagThread = 8u,
    kWarp = 16u,
    kAll = 31u,
};
const char *const kKernelNames[] = {"libquintap", "libquintapthread", "liblancmag",
                                    "liblancmagthread", "libquintapwarp"};
unsigned g_mask = kAll;
const char *g_mask_name = "all";

// QUINTAP_FUZZ_KERNEL: one library's name, or "all" (also when unset).
void select_kernels()
{
    const char *env = getenv("QUINTAP_FUZZ_KERNEL");
    if (env == nullptr || env[0] == '\0' || strcmp(env, "all") == 0) {
        return;
    }
    for (int i = 0; i < kNumLibraries; ++i) {
        if (strcmp(env, kKernelNames[i]) == 0) {
            g_mask = 1u << i;
            g_mask_name = kKernelNames[i];
            return;
        }
    }
    fprintf(stderr, "fuzz_kernels: QUINTAP_FUZZ_KERNEL=%s names no kernel\n", env);
    exit(2);
}

const unsigned kDefaultMxcsr = 0x1F80u;
const unsigned kMxcsrFlags = 0x3Fu;
// A signalling NaN with a recognisable payload.  Arithmetic never produces a
// signalling NaN, so any pixel a kernel writes differs from it.
const uint64_t kSentinel = 0x7FF4A5A5DEADBEEFull;
const uint64_t kCanonicalNan = 0x7FF8000000000000ull;

[[noreturn]] void fail(const char *what, long a, long b)
{
    fprintf(stderr, "fuzz_kernels: check failed: %s (%ld, %ld)\n", what, a, b);
    abort();
}

std::string library_dir()
{
    const char *env = getenv("QUINTAP_FUZZ_LIBDIR");
    if (env != nullptr && env[0] != '\0') {
        return env;
    }
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return ".";
    }
    buf[n] = '\0';
    std::string path(buf);
    return path.substr(0, path.rfind('/'));
}

void *open_library(const std::string &dir, const char *name)
{
    const std::string path = dir + "/" + name;
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        fprintf(stderr, "fuzz_kernels: cannot load %s: %s\n", path.c_str(), dlerror());
        exit(2);
    }
    return h;
}

void *symbol(void *h, const char *name)
{
    void *s = dlsym(h, name);
    if (s == nullptr) {
        fprintf(stderr, "fuzz_kernels: missing symbol %s\n", name);
        exit(2);
    }
    return s;
}

// The five libraries of `dir`, each asked for its path once loaded, so that
// each makes its choice under the environment of this moment.
kernels load_kernels(const std::string &dir)
{
    void *h[kNumLibraries];
    kernels k;
    for (int i = 0; i < kNumLibraries; ++i) {
        h[i] = open_library(dir, kLibraryFiles[i]);
        const int32_t path = ((target_fn)symbol(h[i], "quintap_simd_target"))();
        if (i > 0 && path != k.path) {
            fail("the libraries took different paths", (long)k.path, (long)path);
        }
        k.path = path;
    }
    k.cubic = (cubic_fn)symbol(h[0], "cubic_conv_c");
    k.cubic_threaded = (cubic_threaded_fn)symbol(h[1], "cubic_conv_c");
    k.lancmag = (lancmag_fn)symbol(h[2], "ovra_lancmag_c");
    k.lancmag_threaded = (lancmag_threaded_fn)symbol(h[3], "ovra_lancmag_c");
    k.roundval_quintap = (roundval_fn)symbol(h[0], "roundval");
    k.roundval_lancmag = (roundval_fn)symbol(h[2], "roundval");
    k.warp = (warp_fn)symbol(h[4], "cubic_warp_c");
    return k;
}

void copy_file(const std::string &from, const std::string &to)
{
    FILE *in = fopen(from.c_str(), "rb");
    FILE *out = in != nullptr ? fopen(to.c_str(), "wb") : nullptr;
    if (out == nullptr) {
        fprintf(stderr, "fuzz_kernels: cannot copy %s to %s: %s\n", from.c_str(), to.c_str(),
                strerror(errno));
        exit(2);
    }
    char buf[1 << 16];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, in)) > 0) {
        if (fwrite(buf, 1, got, out) != got) {
            fprintf(stderr, "fuzz_kernels: cannot write %s\n", to.c_str());
            exit(2);
        }
    }
    fclose(in);
    if (fclose(out) != 0) {
        fprintf(stderr, "fuzz_kernels: cannot write %s\n", to.c_str());
        exit(2);
    }
}

// Copies of the libraries of `dir`, loaded with QUINTAP_MAX_TARGET=scalar.
// A copy under another path is a library of its own to the loader, with its
// own choice of path; once mapped, its files are no longer needed.
kernels load_plain_copies(const std::string &dir)
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                        "/quintap-fuzz-plain-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        fprintf(stderr, "fuzz_kernels: mkdtemp %s: %s\n", templ.c_str(), strerror(errno));
        exit(2);
    }
    const std::string copies(name.data());
    for (const char *file : kLibraryFiles) {
        copy_file(dir + "/" + file, copies + "/" + file);
    }
    const char *saved = getenv("QUINTAP_MAX_TARGET");
    const std::string saved_value = saved != nullptr ? saved : "";
    setenv("QUINTAP_MAX_TARGET", "scalar", 1);
    const kernels plain = load_kernels(copies);
    if (saved != nullptr) {
        setenv("QUINTAP_MAX_TARGET", saved_value.c_str(), 1);
    } else {
        unsetenv("QUINTAP_MAX_TARGET");
    }
    for (const char *file : kLibraryFiles) {
        unlink((copies + "/" + file).c_str());
    }
    rmdir(copies.c_str());
    if (plain.path != 0) {
        fail("the copies under QUINTAP_MAX_TARGET=scalar are not on the plain path", (long)plain.path, 0);
    }
    return plain;
}

// ---- input decoding ------------------------------------------------------

// Reads bytes from the front of the input; past its end every read gives 0,
// so that short inputs still decode into a full call.
class reader {
public:
    reader(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    bool empty() const { return n_ == 0; }
    uint8_t byte()
    {
        if (n_ == 0) {
            return 0;
        }
        --n_;
        return *p_++;
    }
    uint64_t u64()
    {
        uint64_t v = 0;
        for (int k = 0; k < 8; ++k) {
            v |= (uint64_t)byte() << (8 * k);
        }
        return v;
    }
    double raw_double()
    {
        const uint64_t bits = u64();
        double d;
        memcpy(&d, &bits, sizeof d);
        return d;
    }

private:
    const uint8_t *p_;
    size_t n_;
};

double from_bits(uint64_t bits)
{
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

uint64_t to_bits(double d)
{
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    return bits;
}

// Sizes -2..32 (negative and zero sizes are legal arguments); a zoom input
// -2..64, as its 13 x 13 window leaves only the pixels 6 away from the edge.
int32_t decode_size(reader &in)
{
    return (int32_t)(in.byte() % 35) - 2;
}

int32_t decode_zoom_input_size(reader &in)
{
    return (int32_t)(in.byte() % 67) - 2;
}

// Values at which the conversions and comparisons of the kernels change.
const double kSpecialPositions[] = {
    NAN, -NAN, INFINITY, -INFINITY, 0.0, -0.0, 0.5, -0.5, 1e300, -1e300,
    2147483648.0, -2147483651.0, 2147483645.0, 2147483645.5, 2147483646.0,
    -2147483646.0, -2147483646.5, -2147483647.0, 4503599627370497.0,
    1.7976931348623157e308, 4.9406564584124654e-324, -4.9406564584124654e-324,
    2.2250738585072014e-308, 0.49999999999999994, -0.49999999999999994,
    63.5, 64.0, 63.999999999999993, 1e-300, -2.5, 2.5,
};
const int kNumSpecialPositions = sizeof kSpecialPositions / sizeof kSpecialPositions[0];

// A position: mostly a multiple of 1/16 in about [-4, 68], often a raw
// double, sometimes one of the special values above or a value at the end of
// the axis (`size`, the largest double below it, size -+ 0.5).  Past the end
// of the input, `fallback` keeps the call meaningful.
double decode_position(reader &in, double fallback, int32_t size)
{
    if (in.empty()) {
        return fallback;
    }
    const uint8_t tag = in.byte();
    if (tag < 128) {
        const int v = (int)in.byte() | ((int)(tag & 0x7F) << 8);  // 0..32767
        return (double)(v % 1152) / 16.0 - 4.0;
    }
    if (tag < 192) {
        return in.raw_double();
    }
    const int k = (tag - 192) % (kNumSpecialPositions + 4);
    if (k < kNumSpecialPositions) {
        return kSpecialPositions[k];
    }
    const double end = (double)size;
    switch (k - kNumSpecialPositions) {
    case 0:
        return end;
    case 1:
        return nextafter(end, -INFINITY);
    case 2:
        return end - 0.5;
    default:
        return end + 0.5;
    }
}

const double kSpecialMags[] = {
    0.0, -0.0, NAN, INFINITY, -INFINITY, 1e-300, -1e-300, 4.9406564584124654e-324,
    1e300, 1.0, -1.0, 2.0, 0.5, 1.0 / 3.0, 4.656612873077393e-10,
};
const int kNumSpecialMags = sizeof kSpecialMags / sizeof kSpecialMags[0];

double decode_mag(reader &in)
{
    const uint8_t tag = in.byte();
    if (tag < 128) {
        const int v = (int)in.byte() | ((int)(tag & 0x7F) << 8);
        return (double)(v - 16384) / 1024.0;  // about -16..16, zero included
    }
    if (tag < 192) {
        return in.raw_double();
    }
    return kSpecialMags[(tag - 192) % kNumSpecialMags];
}

// splitmix64: a cheap, well-mixed stream for the image values.
uint64_t next_random(uint64_t &state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Image values: ordinary values in [-1, 1), arbitrary bit patterns (NaN, Inf
// and subnormals included), subnormals only, or a mix of all three.
void fill_image(std::vector<double> &img, uint8_t mode, uint64_t seed)
{
    uint64_t state = seed;
    for (double &v : img) {
        const uint64_t r = next_random(state);
        uint8_t m = mode % 4;
        if (m == 3) {
            m = (uint8_t)(r % 3);
        }
        if (m == 0) {
            v = (double)(int64_t)(r >> 11) / 4503599627370496.0 - 1.0;
        } else if (m == 1) {
            v = from_bits(next_random(state));
        } else {
            v = from_bits(next_random(state) & 0x800FFFFFFFFFFFFFull);
        }
    }
}

size_t count(int32_t n)
{
    return n > 0 ? (size_t)n : 0;
}

// ---- independent expectations -------------------------------------------

double round_half_away(double v)
{
    if (v > 0.0) {
        return floor(v + 0.5);
    }
    return -floor(0.5 - v);
}

// Whether any of the taps b-2..b+2 of position v lies in [0, n): false for NaN
// and infinite positions and for bases without room for the tap offsets in a
// 32-bit int.  Decided in double, where every integral value involved is exact.
bool axis_has_tap(double v, int32_t n)
{
    const double b = round_half_away(v);
    if (!(b >= -2147483646.0 && b <= 2147483645.0)) {
        return false;
    }
    return b + 2.0 >= 0.0 && b - 2.0 < (double)n;
}

bool same_value(double a, double b)
{
    return to_bits(a) == to_bits(b) || (isnan(a) && isnan(b));
}

bool is_sentinel(double v)
{
    return to_bits(v) == kSentinel;
}

std::vector<double> sentinel_image(size_t n)
{
    return std::vector<double>(n, from_bits(kSentinel));
}

// An exactly-sized heap copy, so that AddressSanitizer sees any access past
// the end of the caller's array (a std::vector may hold spare capacity).
struct exact_array {
    explicit exact_array(const std::vector<double> &v)
        : n(v.size()), p((double *)malloc(v.size() * sizeof(double)))
    {
        if (!v.empty()) {
            memcpy(p, v.data(), v.size() * sizeof(double));
        }
    }
    ~exact_array() { free(p); }
    exact_array(const exact_array &) = delete;
    exact_array &operator=(const exact_array &) = delete;
    std::vector<double> values() const { return std::vector<double>(p, p + n); }
    size_t n;
    double *p;
};

struct case_data {
    int32_t nx_in, ny_in, nx_out, ny_out, nthreads;
    bool column_contract;
    std::vector<double> image, x, y;
    int32_t n_in, n_out;
    double mag;
    int32_t zoom_nthreads;
    std::vector<double> zoom_image;
    unsigned mxcsr;  // the caller's environment for the second pass
};

case_data decode(const uint8_t *data, size_t size)
{
    reader in(data, size);
    case_data c;
    c.nx_in = decode_size(in);
    c.ny_in = decode_size(in);
    c.nx_out = decode_size(in);
    c.ny_out = decode_size(in);
    const uint8_t t = in.byte();
    c.nthreads = t < 240 ? (int32_t)(t % 8) - 3 : (int32_t)count(c.ny_out) + 1 + (t - 240) % 4;
    const uint8_t flags = in.byte();
    c.column_contract = (flags & 0x70) != 0x70;  // broken for 1 input in 8
    const uint8_t image_mode = flags & 0x0F;
    // FTZ (bit 15), DAZ (bit 6) and the rounding control (bits 13-14); the
    // exception masks stay set, as a caller's trapping would be its own.
    const uint8_t env = in.byte();
    c.mxcsr = kDefaultMxcsr | ((env & 1u) ? 0x8000u : 0u) | ((env & 2u) ? 0x0040u : 0u) |
              ((unsigned)((env >> 2) & 3u) << 13);
    const uint64_t seed = in.u64();

    c.image.resize(count(c.nx_in) * count(c.ny_in));
    fill_image(c.image, image_mode, seed);

    const size_t nx = count(c.nx_out), ny = count(c.ny_out);
    c.x.resize(nx * ny);
    c.y.resize(nx * ny);
    for (size_t col = 0; col < nx && ny > 0; ++col) {
        c.x[col] = decode_position(in, (double)col * 0.37 - 1.0, c.nx_in);
    }
    for (size_t r = 1; r < ny; ++r) {
        for (size_t col = 0; col < nx; ++col) {
            c.x[r * nx + col] = c.column_contract ? c.x[col]
                                                  : decode_position(in, c.x[col] + 0.25, c.nx_in);
        }
    }
    for (size_t r = 0; r < ny; ++r) {
        for (size_t col = 0; col < nx; ++col) {
            c.y[r * nx + col] =
                decode_position(in, (double)r * 0.61 - 1.0 + (double)col * 0.01, c.ny_in);
        }
    }

    c.n_in = decode_zoom_input_size(in);
    c.n_out = decode_size(in);
    c.mag = in.empty() ? 1.0 : decode_mag(in);
    // The cubic's thread count, or more threads than the zoom's rows.
    c.zoom_nthreads = t < 240 ? c.nthreads : (int32_t)count(c.n_out) + 1 + (t - 240) % 4;
    c.zoom_image.resize(count(c.n_in) * count(c.n_in));
    fill_image(c.zoom_image, (uint8_t)(image_mode >> 2), seed ^ 0x5DEECE66Dull);
    return c;
}

// ---- the kernels, called as a host would ---------------------------------

// The outputs of the kernels of one run; those a run leaves out stay empty,
// with result 0.
struct results {
    std::vector<double> single, threaded, zoom, zoom_threaded, warp;
    int32_t threaded_rc = 0, zoom_rc = 0, zoom_threaded_rc = 0, warp_rc = 0;
};

void check_control(unsigned control, const char *library)
{
    if ((_mm_getcsr() & ~kMxcsrFlags) != control) {
        fprintf(stderr, "fuzz_kernels: %s changed the caller's MXCSR\n", library);
        fail("MXCSR control bits before and after the call", (long)control, (long)_mm_getcsr());
    }
}

// The kernels of `mask` from `k` once, with the current floating-point
// environment.  After each call the caller's control bits must be what they
// were before it.
results run_kernels(const kernels &k, const case_data &c, unsigned mask)
{
    const unsigned control = _mm_getcsr() & ~kMxcsrFlags;
    const size_t n_out = count(c.nx_out) * count(c.ny_out);
    const size_t n_zoom = count(c.n_out) * count(c.n_out);
    results res;

    if (mask & (kQuintap | kQuintapThread | kWarp)) {
        exact_array image(c.image), x(c.x), y(c.y);
        if (mask & kQuintap) {
            exact_array single(sentinel_image(n_out));
            k.cubic(image.p, c.nx_in, c.ny_in, single.p, c.nx_out, c.ny_out, x.p, y.p);
            check_control(control, "libquintap");
            res.single = single.values();
        }
        if (mask & kQuintapThread) {
            exact_array threaded(sentinel_image(n_out));
            res.threaded_rc = k.cubic_threaded(image.p, c.nx_in, c.ny_in, threaded.p, c.nx_out,
                                               c.ny_out, x.p, y.p, c.nthreads);
            check_control(control, "libquintapthread");
            res.threaded = threaded.values();
        }
        if (mask & kWarp) {
            exact_array warp(sentinel_image(n_out));
            res.warp_rc = k.warp(image.p, c.nx_in, c.ny_in, warp.p, c.nx_out, c.ny_out, x.p, y.p,
                                 c.nthreads);
            check_control(control, "libquintapwarp");
            res.warp = warp.values();
        }
    }
    if (mask & (kLancmag | kLancmagThread)) {
        exact_array zoom_image(c.zoom_image);
        if (mask & kLancmag) {
            exact_array zoom(sentinel_image(n_zoom));
            res.zoom_rc = k.lancmag(zoom_image.p, c.n_in, zoom.p, c.n_out, c.mag);
            check_control(control, "liblancmag");
            res.zoom = zoom.values();
        }
        if (mask & kLancmagThread) {
            exact_array zoom_threaded(sentinel_image(n_zoom));
            res.zoom_threaded_rc = k.lancmag_threaded(zoom_image.p, c.n_in, zoom_threaded.p,
                                                      c.n_out, c.mag, c.zoom_nthreads);
            check_control(control, "liblancmagthread");
            res.zoom_threaded = zoom_threaded.values();
        }
    }
    return res;
}

// `single`: libquintap's output for the case, from the library under test or
// from its plain copy.
void check_cubic(const case_data &c, const results &res, const std::vector<double> &single)
{
    const int64_t nx = (int64_t)count(c.nx_out), ny = (int64_t)count(c.ny_out);
    const bool threaded = (g_mask & kQuintapThread) != 0, warp = (g_mask & kWarp) != 0;
    if (threaded && res.threaded_rc != 0) {
        fail("libquintapthread returned non-zero", res.threaded_rc, c.nthreads);
    }
    if (warp && res.warp_rc != 0) {
        fail("libquintapwarp returned non-zero", res.warp_rc, c.nthreads);
    }
    for (int64_t r = 0; r < ny; ++r) {
        for (int64_t col = 0; col < nx; ++col) {
            const int64_t i = r * nx + col;
            const double xv = c.x[i], yv = c.y[i];
            const double s = single[i];

            const bool in_range = !(yv < 0.0 || yv >= (double)c.ny_in) &&
                                  !(xv < 0.0 || xv >= (double)c.nx_in);
            if (!in_range && !is_sentinel(s)) {
                fail("libquintap wrote a pixel outside the input", (long)r, (long)col);
            }
            if (in_range && is_sentinel(s)) {
                fail("libquintap skipped a pixel inside the input", (long)r, (long)col);
            }
            if (c.column_contract && in_range && (isnan(xv) || isnan(yv)) &&
                to_bits(s) != 0) {
                fail("libquintap: a NaN position must give +0.0", (long)r, (long)col);
            }

            if (threaded) {
                const double t = res.threaded[i];
                if (is_sentinel(t)) {
                    fail("libquintapthread left a pixel unwritten", (long)r, (long)col);
                }
                if ((!axis_has_tap(xv, c.nx_in) || !axis_has_tap(yv, c.ny_in)) && to_bits(t) != 0) {
                    fail("libquintapthread: no tap inside must give +0.0", (long)r, (long)col);
                }
                if (c.column_contract && in_range && !same_value(s, t)) {
                    fail("libquintap and libquintapthread disagree", (long)r, (long)col);
                }
            }

            if (warp) {
                const double w = res.warp[i];
                if (in_range == is_sentinel(w)) {
                    fail(in_range ? "libquintapwarp skipped a pixel inside the input"
                                  : "libquintapwarp wrote a pixel outside the input",
                         (long)r, (long)col);
                }
                if (in_range && isnan(w) && to_bits(w) != kCanonicalNan) {
                    fail("libquintapwarp wrote a NaN other than 0x7FF8000000000000", (long)r,
                         (long)col);
                }
                if (in_range && (isnan(xv) || isnan(yv)) && to_bits(w) != 0) {
                    fail("libquintapwarp: a NaN position must give +0.0", (long)r, (long)col);
                }
                if (c.column_contract && in_range && !same_value(s, w)) {
                    fail("libquintap and libquintapwarp disagree", (long)r, (long)col);
                }
            }
        }
    }
}

// `zoom`: liblancmag's output for the case, from the library under test or
// from its plain copy, with its result `zoom_rc`.
void check_zoom(const case_data &c, const results &res, const std::vector<double> &zoom,
                int32_t zoom_rc)
{
    if (zoom_rc != 0) {
        fail("liblancmag returned non-zero", zoom_rc, c.n_out);
    }
    const int64_t n = (int64_t)count(c.n_out);
    const int64_t half_out = c.n_out / 2;
    const double half_in = (double)(c.n_in / 2);
    std::vector<bool> inside((size_t)n);
    for (int64_t i = 0; i < n; ++i) {
        const double centre = round_half_away((double)(i - half_out) / c.mag) + half_in;
        inside[(size_t)i] = centre - 6.0 >= 0.0 && centre + 6.0 < (double)c.n_in;
    }
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < n; ++j) {
            const bool written = !is_sentinel(zoom[(size_t)(i * n + j)]);
            if (written != (inside[(size_t)i] && inside[(size_t)j])) {
                fail(written ? "liblancmag wrote outside the valid window"
                             : "liblancmag skipped a pixel with a full window",
                     (long)i, (long)j);
            }
        }
    }
    if ((g_mask & kLancmagThread) == 0) {
        return;
    }
    if (res.zoom_threaded_rc != 0) {
        fail("liblancmagthread returned non-zero", res.zoom_threaded_rc, c.n_out);
    }
    for (size_t k = 0; k < zoom.size(); ++k) {
        if (!same_value(zoom[k], res.zoom_threaded[k]) ||
            is_sentinel(zoom[k]) != is_sentinel(res.zoom_threaded[k])) {
            fail("liblancmag and liblancmagthread disagree", (long)k, (long)c.zoom_nthreads);
        }
    }
}

void check_roundval(const case_data &c)
{
    const size_t n = c.x.size() < 16 ? c.x.size() : 16;
    for (size_t k = 0; k < n; ++k) {
        for (double v : {c.x[k], c.y[k]}) {
            const double want = round_half_away(v);
            if (!same_value(g_kernels.roundval_quintap(v), want) ||
                !same_value(g_kernels.roundval_lancmag(v), want)) {
                fail("roundval differs from the rounding rule", (long)k, 0);
            }
        }
    }
}

void check_same(const std::vector<double> &a, const std::vector<double> &b, const char *what)
{
    for (size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b[i])) {
            fail(what, (long)i, 0);
        }
    }
}

void check_same_bits(const std::vector<double> &a, const std::vector<double> &b, const char *what)
{
    for (size_t i = 0; i < a.size(); ++i) {
        if (to_bits(a[i]) != to_bits(b[i])) {
            fail(what, (long)i, (long)g_kernels.path);
        }
    }
}

// Every output of the path under test has the plain path's bits, NaNs
// included, and every call its result.
void check_against_plain(const case_data &c, const results &res, const results &plain)
{
    check_same_bits(res.single, plain.single, "libquintap differs from its plain path");
    check_same_bits(res.threaded, plain.threaded, "libquintapthread differs from its plain path");
    check_same_bits(res.warp, plain.warp, "libquintapwarp differs from its plain path");
    check_same_bits(res.zoom, plain.zoom, "liblancmag differs from its plain path");
    check_same_bits(res.zoom_threaded, plain.zoom_threaded, "liblancmagthread differs from its plain path");
    if (res.threaded_rc != plain.threaded_rc || res.zoom_rc != plain.zoom_rc ||
        res.zoom_threaded_rc != plain.zoom_threaded_rc || res.warp_rc != plain.warp_rc) {
        fail("a return value differs from the plain path's", res.threaded_rc, plain.threaded_rc);
    }
    if ((g_mask & (kQuintap | kLancmag)) == 0) {
        return;
    }
    const size_t n = c.x.size() < 16 ? c.x.size() : 16;
    for (size_t k = 0; k < n; ++k) {
        for (double v : {c.x[k], c.y[k], c.mag}) {
            if (to_bits(g_kernels.roundval_quintap(v)) != to_bits(g_plain.roundval_quintap(v)) ||
                to_bits(g_kernels.roundval_lancmag(v)) != to_bits(g_plain.roundval_lancmag(v))) {
                fail("roundval differs from its plain path", (long)k, 0);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    select_kernels();
    const std::string dir = library_dir();
    g_kernels = load_kernels(dir);
    g_plain = load_plain_copies(dir);
    fprintf(stderr, "fuzz_kernels: %s on path %d, %s\n", g_mask_name, (int)g_kernels.path,
            g_kernels.path != 0 ? "compared with the plain path" : "the plain path itself");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const case_data c = decode(data, size);
    const bool other_path = g_kernels.path != 0;

    const results base = run_kernels(g_kernels, c, g_mask);
    // The plain path's outputs: of every kernel under test when the path
    // under test is another one, and of libquintap and liblancmag when the
    // checks need them and they are not under test.
    unsigned plain_mask = other_path ? g_mask : 0u;
    if ((g_mask & (kQuintapThread | kWarp)) && !(g_mask & kQuintap)) {
        plain_mask |= kQuintap;
    }
    if ((g_mask & kLancmagThread) && !(g_mask & kLancmag)) {
        plain_mask |= kLancmag;
    }
    // On one thread: the thread count changes no bit, which the second pass
    // below checks on the path under test, and each thread the instrumented
    // code starts costs about as much as a whole small call.
    case_data one_thread = c;
    one_thread.nthreads = 1;
    one_thread.zoom_nthreads = 1;
    results plain = run_kernels(g_plain, one_thread, plain_mask);
    if (g_mask & (kQuintap | kQuintapThread | kWarp)) {
        check_cubic(c, base, (g_mask & kQuintap) ? base.single : plain.single);
    }
    if (g_mask & (kLancmag | kLancmagThread)) {
        const bool own = (g_mask & kLancmag) != 0;
        check_zoom(c, base, own ? base.zoom : plain.zoom, own ? base.zoom_rc : plain.zoom_rc);
    }
    if (g_mask & (kQuintap | kLancmag)) {
        check_roundval(c);
    }
    if (other_path) {
        // Only the kernels under test: the plain copies run for the checks
        // above compare with themselves.
        if (!(g_mask & kQuintap)) {
            plain.single.clear();
        }
        if (!(g_mask & kLancmag)) {
            plain.zoom.clear();
            plain.zoom_rc = 0;
        }
        check_against_plain(c, base, plain);
    }

    // The same calls again from a caller with flush-to-zero, denormals-are-zero
    // or another rounding mode, which the kernels must not see, and with
    // another thread count, which must not change a bit either.
    case_data again = c;
    again.nthreads = c.nthreads == 1 ? 3 : 1;
    again.zoom_nthreads = c.zoom_nthreads == 1 ? 3 : 1;
    _mm_setcsr(c.mxcsr);
    const results other = run_kernels(g_kernels, again, g_mask);
    _mm_setcsr(kDefaultMxcsr);
    check_same(base.single, other.single, "libquintap depends on the caller's MXCSR");
    check_same(base.threaded, other.threaded,
               "libquintapthread depends on the caller's MXCSR or the thread count");
    check_same(base.zoom, other.zoom, "liblancmag depends on the caller's MXCSR");
    check_same(base.zoom_threaded, other.zoom_threaded,
               "liblancmagthread depends on the caller's MXCSR or the thread count");
    check_same_bits(base.warp, other.warp,
                    "libquintapwarp depends on the caller's MXCSR or the thread count");
    if (other.threaded_rc != base.threaded_rc || other.zoom_rc != base.zoom_rc ||
        other.zoom_threaded_rc != base.zoom_threaded_rc || other.warp_rc != base.warp_rc) {
        fail("return value depends on the caller's MXCSR", other.threaded_rc, other.zoom_rc);
    }
    return 0;
}

#ifdef QUINTAP_FUZZ_REPLAY
// Runs each file named on the command line through the harness once.
int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    int ran = 0;
    for (int a = 1; a < argc; ++a) {
        FILE *f = fopen(argv[a], "rb");
        if (f == nullptr) {
            fprintf(stderr, "fuzz_kernels: cannot open %s\n", argv[a]);
            return 2;
        }
        std::vector<uint8_t> bytes;
        uint8_t buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
            bytes.insert(bytes.end(), buf, buf + got);
        }
        fclose(f);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++ran;
    }
    printf("fuzz_kernels: replayed %d inputs through %s on path %d\n", ran, g_mask_name,
           (int)g_kernels.path);
    return 0;
}
#endif

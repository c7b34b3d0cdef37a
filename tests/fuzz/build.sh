#!/usr/bin/env bash
# Builds instrumented copies of the libraries, with the program that
# drives them, into OUTDIR:
#
#   build.sh asan OUTDIR   GCC, AddressSanitizer + UndefinedBehaviorSanitizer
#                          (float-cast-overflow named, as GCC's "undefined"
#                          leaves it out): the libraries, for the Python test
#                          suite with libasan preloaded, and replay_kernels,
#                          the fuzz harness as a plain program that runs the
#                          files given on its command line.
#   build.sh tsan OUTDIR   GCC, ThreadSanitizer: the libraries and
#                          tsan_threads, which runs libquintapthread,
#                          liblancmagthread and
#                          libquintapwarp with many thread counts.
#   build.sh fuzz OUTDIR   Clang, libFuzzer + ASan + UBSan: the libraries (with
#                          coverage) and fuzz_kernels.
#
# Compilers: $CC/$CXX for asan and tsan (default gcc/g++), $CLANG/$CLANGXX for
# fuzz (default clang-14/clang++-14, else clang/clang++).  The libraries are
# configured by the project's own CMakeLists.txt through QUINTAP_SANITIZE, so
# they get exactly the flags of a normal build plus the instrumentation.
set -euo pipefail

mode=${1:?usage: build.sh asan|tsan|fuzz OUTDIR}
out=${2:?usage: build.sh asan|tsan|fuzz OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)

pick() {
    for c in "$@"; do
        if command -v "$c" >/dev/null 2>&1; then
            echo "$c"
            return
        fi
    done
    echo "build.sh: none of $* found" >&2
    exit 3
}

case $mode in
asan)
    cc=${CC:-gcc}
    cxx=${CXX:-g++}
    sanitize=address,undefined,float-cast-overflow
    ;;
tsan)
    cc=${CC:-gcc}
    cxx=${CXX:-g++}
    sanitize=thread
    ;;
fuzz)
    cc=${CLANG:-$(pick clang-14 clang)}
    cxx=${CLANGXX:-$(pick clang++-14 clang++)}
    sanitize=address,undefined,float-cast-overflow,fuzzer-no-link
    # Edge coverage of the kernels guides the fuzzer; tracing every integer
    # comparison of their inner loops would only slow it down several times.
    extra_flags=-fno-sanitize-coverage=trace-cmp
    ;;
*)
    echo "build.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac

cmake_bin=${CMAKE:-cmake}
"$cmake_bin" -S "$root" -B "$out/cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DQUINTAP_SANITIZE="$sanitize" -DCMAKE_CXX_FLAGS="${extra_flags:-}" >"$out/cmake.log" 2>&1 ||
    { cat "$out/cmake.log" >&2; exit 1; }
"$cmake_bin" --build "$out/cmake" --parallel >>"$out/cmake.log" 2>&1 ||
    { cat "$out/cmake.log" >&2; exit 1; }
cp "$out"/cmake/libquintap.so "$out"/cmake/libquintapthread.so "$out"/cmake/liblancmag.so \
    "$out"/cmake/liblancmagthread.so "$out"/cmake/libquintapwarp.so "$out"/

common=(-std=c++17 -g -O1 -ffp-contract=off -fno-omit-frame-pointer -Wall -Wextra)
case $mode in
asan)
    "$cxx" "${common[@]}" -DQUINTAP_FUZZ_REPLAY -fsanitize=address,undefined,float-cast-overflow \
        -fno-sanitize-recover=all "$here/fuzz_kernels.cpp" -o "$out/replay_kernels" -ldl
    ;;
tsan)
    "$cc" -std=c11 -g -O1 -fsanitize=thread -Wall -Wextra "$here/tsan_threads.c" \
        -o "$out/tsan_threads" -L"$out" -lquintapthread -llancmagthread -lquintapwarp -Wl,-rpath,"$out" -lpthread
    ;;
fuzz)
    "$cxx" "${common[@]}" -fsanitize=fuzzer,address,undefined,float-cast-overflow \
        -fno-sanitize-recover=all "$here/fuzz_kernels.cpp" -o "$out/fuzz_kernels" -ldl
    ;;
esac

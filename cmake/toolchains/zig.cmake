# Cross-compilation with Zig's bundled clang (the `ziglang` package on PyPI),
# which carries the C library headers and link stubs of every target it
# supports: glibc of a chosen version, and macOS's libSystem without an SDK.
# Included by the per-target files beside it, which set QUINTAP_ZIG_TARGET
# (a Zig target triple such as x86_64-linux-gnu.2.17), CMAKE_SYSTEM_NAME and
# CMAKE_SYSTEM_PROCESSOR.  The compile and link flags stay those of
# CMakeLists.txt; this file only chooses the compiler and the target.
#
# The zig executable is $ENV{QUINTAP_ZIG} when set (tools/build_wheels.py sets
# it; an environment variable also reaches CMake's try_compile projects),
# else `zig` on PATH, else the one inside the ziglang package of python3.

if(NOT QUINTAP_ZIG_TARGET)
  message(FATAL_ERROR "zig.cmake is included by a per-target toolchain file")
endif()

if(DEFINED ENV{QUINTAP_ZIG} AND NOT "$ENV{QUINTAP_ZIG}" STREQUAL "")
  set(quintap_zig "$ENV{QUINTAP_ZIG}")
else()
  find_program(quintap_zig NAMES zig)
  if(NOT quintap_zig)
    find_program(quintap_python NAMES python3 python)
    if(quintap_python)
      execute_process(
        COMMAND "${quintap_python}" -c
                "import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), 'zig'))"
        OUTPUT_VARIABLE quintap_zig OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE quintap_zig_rc ERROR_QUIET)
      if(NOT quintap_zig_rc EQUAL 0)
        set(quintap_zig "")
      endif()
    endif()
  endif()
endif()
if(NOT quintap_zig OR NOT EXISTS "${quintap_zig}")
  message(FATAL_ERROR "zig not found: pip install ziglang, or set QUINTAP_ZIG")
endif()

# A compiler given as a list is the executable and its mandatory arguments.
# -mcpu=baseline: the oldest processor of the architecture (x86-64: SSE2), so
# only the vector variants that the libraries choose at run time use more.
set(CMAKE_C_COMPILER "${quintap_zig}" cc -target ${QUINTAP_ZIG_TARGET} -mcpu=baseline)
# C++ sources go through `zig cc` too: clang compiles them as C++ by their
# extension, and unlike `zig c++` it links no C++ run time (the libraries
# need none and are linked as C).
set(CMAKE_CXX_COMPILER "${quintap_zig}" cc -target ${QUINTAP_ZIG_TARGET} -mcpu=baseline)

# Strip at link time: the host's strip cannot read every target's objects.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-s")

# Nothing is looked up in the host's library folders (a host libm of another
# architecture would link).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

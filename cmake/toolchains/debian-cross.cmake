# Cross build for Linux with one of Debian's cross compilers
# (g++-aarch64-linux-gnu, g++-s390x-linux-gnu, ...), named by its triple:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/debian-cross.cmake \
#         -DQUINTAP_CROSS_TRIPLE=aarch64-linux-gnu
# The libraries then run under qemu-<arch> -L /usr/<triple> (tests/cross_sweep.py).
if(NOT QUINTAP_CROSS_TRIPLE)
  message(FATAL_ERROR "debian-cross.cmake needs -DQUINTAP_CROSS_TRIPLE=<triple>, e.g. aarch64-linux-gnu")
endif()
# The compiler checks' own projects read this file again: give them the triple.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUINTAP_CROSS_TRIPLE)
string(REGEX REPLACE "-.*$" "" _quintap_processor "${QUINTAP_CROSS_TRIPLE}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_quintap_processor})
set(CMAKE_C_COMPILER ${QUINTAP_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUINTAP_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${QUINTAP_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows x86_64 with the MinGW-w64 headers and the Universal C Runtime
# (zig's x86_64-windows-gnu): the DLLs import only KERNEL32 and the UCRT's
# api-ms-win-crt-* sets, and winpthreads and compiler-rt are linked in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(QUINTAP_ZIG_TARGET x86_64-windows-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)

# macOS x86_64, deployment target 10.9 and later.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUINTAP_ZIG_TARGET x86_64-macos.10.9)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)

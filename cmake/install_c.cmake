# `cmake --install build --prefix P`, for C and C++ programs: the libraries in
# P/lib (P/bin for Windows DLLs), one header per library in P/include/quintap,
# a CMake package (find_package(quintap) gives quintap::quintap and so on)
# and a pkg-config file per library.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS ${quintap_libraries}
        EXPORT quintapTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/quintap DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

set(quintap_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quintap)
install(EXPORT quintapTargets NAMESPACE quintap:: DESTINATION ${quintap_cmake_dir})
configure_package_config_file(cmake/quintapConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/quintapConfig.cmake
    INSTALL_DESTINATION ${quintap_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quintapConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quintapConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/quintapConfigVersion.cmake
        DESTINATION ${quintap_cmake_dir})

# The .pc files find the prefix from their own place (pkg-config's
# pcfiledir), so that `cmake --install --prefix P` and a moved tree both work.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(quintap_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  set(quintap_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH quintap_pc_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" quintap_pc_up "${quintap_pc_up}")
  set(quintap_pc_prefix "\${pcfiledir}/${quintap_pc_up}")
  set(quintap_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(quintap_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(quintap_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()

# The libraries keep the name libNAME.so on macOS too, which -lNAME does not
# find there: the .pc files name the file itself on that platform.
foreach(name IN LISTS quintap_libraries)
  if(APPLE)
    set(quintap_pc_libs "\${libdir}/lib${name}.so")
  else()
    set(quintap_pc_libs "-L\${libdir} -l${name}")
  endif()
  set(quintap_pc_name ${name})
  configure_file(cmake/quintap.pc.in ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

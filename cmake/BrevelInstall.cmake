# Install rules: the programs, the library (static and shared) with its
# public header, a pkg-config file, a CMake package and the manual pages.
include(CMakePackageConfigHelpers)

# bv_installables: everything the install rules copy, so that `make
# install` builds the suite without its tests.
add_custom_target(bv_installables)
foreach(program ${BV_PROGRAMS})
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  add_dependencies(bv_installables ${program})
endforeach()

if(TARGET brevel_shared)
  install(TARGETS brevel_shared brevel_static EXPORT brevelTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${BV_LIB_DIR}/core/brevel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  add_dependencies(bv_installables brevel_shared brevel_static)

  # CMake package: find_package(brevel) gives brevel::brevel (shared) and
  # brevel::brevel_static.
  set(BV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/brevel)
  install(EXPORT brevelTargets NAMESPACE brevel:: DESTINATION ${BV_CMAKE_DIR})
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/brevelConfig.cmake.in
    ${CMAKE_BINARY_DIR}/brevelConfig.cmake
    INSTALL_DESTINATION ${BV_CMAKE_DIR})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/brevelConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
  install(FILES
    ${CMAKE_BINARY_DIR}/brevelConfig.cmake
    ${CMAKE_BINARY_DIR}/brevelConfigVersion.cmake
    DESTINATION ${BV_CMAKE_DIR})

  # pkg-config file.  The prefix is found from the file's own place, so the
  # same file serves `cmake --install --prefix <any>` and the package.
  set(BV_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH BV_PKGCONFIG_TO_PREFIX /${BV_PKGCONFIG_DIR} /)
  string(REGEX REPLACE "/$" "" BV_PKGCONFIG_TO_PREFIX "${BV_PKGCONFIG_TO_PREFIX}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/brevel.pc.in ${CMAKE_BINARY_DIR}/brevel.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/brevel.pc DESTINATION ${BV_PKGCONFIG_DIR})
endif()

file(GLOB BV_MAN1_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
file(GLOB BV_MAN3_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.3)
install(FILES ${BV_MAN1_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${BV_MAN3_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

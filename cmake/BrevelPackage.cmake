# Debian package of everything that `cmake --install` installs, built with
# `cpack -G DEB` in the build directory (`make package`).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brevel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Brevel maintainers <brevel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Brevel message-base maintenance tools and library")
set(CPACK_PACKAGE_DESCRIPTION
  "Maintenance programs for Brevel message areas (bvinfo, bvset, bvreidx,\n\
bvconv, bvfix, bvexport) and the message-base library with its header, pkg-config\n\
file and CMake package.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
include(CPack)

# SPDX-License-Identifier: MIT
# Debian package of the install tree: cpack -G DEB in a build directory.
# tools/debs.sh builds the host's, the arm64 and the armhf package.
set(CPACK_GENERATOR DEB)
# Written into CPackConfig.cmake as they are: without it the quotes of the
# description break the line they are on.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME morvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "morvex developers <morvex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "push-buttons on a Raspberry Pi as keys of a virtual keyboard")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "morvex turns push-buttons on GPIO pins and on MCP23008/MCP23017 I2C\n expanders into key presses of the uinput keyboard \"uinput-sample\".")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The install tree holds /etc/morvex.conf, outside the prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# The architecture of the program inside: the host's, or the cross target's.
if(NOT MORVEX_DEB_ARCH)
  if(CMAKE_CROSSCOMPILING)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
      set(MORVEX_DEB_ARCH arm64)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
      set(MORVEX_DEB_ARCH armhf)
    endif()
  else()
    find_program(MORVEX_DPKG dpkg)
    if(MORVEX_DPKG)
      execute_process(COMMAND ${MORVEX_DPKG} --print-architecture
        OUTPUT_VARIABLE MORVEX_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
  endif()
endif()
if(MORVEX_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MORVEX_DEB_ARCH})
endif()
# A static program needs no C library of the target's (the armhf package
# carries the ARMv6 soft-float program, which no armhf library could serve).
# Otherwise the C library built against is the oldest the program runs on:
# its symbols carry that library's versions (pidfd_open 2.36 on Debian 12;
# a build on Debian 11 asks for no more than its 2.31).
if(NOT MORVEX_STATIC)
  set(_probe ${CMAKE_BINARY_DIR}/glibc-version.cpp)
  file(WRITE ${_probe} "#include <features.h>\nglibc __GLIBC__ . __GLIBC_MINOR__\n")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -E -P ${_probe} OUTPUT_VARIABLE _glibc ERROR_QUIET)
  if(_glibc MATCHES "glibc ([0-9]+) \\. ([0-9]+)")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${CMAKE_MATCH_1}.${CMAKE_MATCH_2})")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

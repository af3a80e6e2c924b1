# SPDX-License-Identifier: MIT
# Build variants of morvex. Included from the top-level CMakeLists.txt right
# after project(), before any target is defined:
#   MORVEX_STATIC    link the morvex program statically: the file a Pi user
#                    copies to the board (with cmake/arm1176.cmake)
#   MORVEX_SANITIZE  AddressSanitizer and UndefinedBehaviorSanitizer on all code
#   MORVEX_FUZZ      clang only: libFuzzer target for the configuration loader
option(MORVEX_STATIC "Link the morvex program statically" OFF)
option(MORVEX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(MORVEX_FUZZ "Build the configuration loader's fuzz target (clang++)" OFF)

set(_morvex_root ${CMAKE_CURRENT_SOURCE_DIR})

if(MORVEX_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "MORVEX_FUZZ needs clang++ (libFuzzer); no fuzz target is built")
  set(MORVEX_FUZZ OFF)
endif()

if(MORVEX_STATIC AND (MORVEX_SANITIZE OR MORVEX_FUZZ))
  message(FATAL_ERROR "MORVEX_STATIC cannot be combined with sanitizers")
endif()

# Through the flag variables rather than directory options, so that
# compiler checks (check_cxx_source_compiles and friends) see them too.
# A directory that must stay uninstrumented can remove MORVEX_SANITIZER_FLAGS
# from CMAKE_CXX_FLAGS and MORVEX_SANITIZER_LINK_FLAGS from the linker flags.
set(MORVEX_SANITIZER_FLAGS "")
set(MORVEX_SANITIZER_LINK_FLAGS "")
if(MORVEX_SANITIZE OR MORVEX_FUZZ)
  set(MORVEX_SANITIZER_LINK_FLAGS "-fsanitize=address,undefined -fno-sanitize-recover=undefined")
  set(MORVEX_SANITIZER_FLAGS "${MORVEX_SANITIZER_LINK_FLAGS} -fno-omit-frame-pointer")
  string(APPEND CMAKE_C_FLAGS " ${MORVEX_SANITIZER_FLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${MORVEX_SANITIZER_FLAGS}")
  foreach(_kind EXE SHARED MODULE)
    string(APPEND CMAKE_${_kind}_LINKER_FLAGS " ${MORVEX_SANITIZER_LINK_FLAGS}")
  endforeach()
endif()
if(MORVEX_SANITIZE)
  # The virtual board is an LD_PRELOAD library, so it comes before the ASan
  # runtime in the library list; ASan's check of that order is switched off
  # for every test (the board itself is instrumented like the rest). Options
  # given in the environment of ctest are kept.
  file(WRITE ${CMAKE_BINARY_DIR}/sanitizer-env.cmake
    "if(NOT DEFINED ENV{ASAN_OPTIONS})\n"
    "  set(ENV{ASAN_OPTIONS} verify_asan_link_order=0:detect_leaks=1)\n"
    "endif()\n"
    "if(NOT DEFINED ENV{UBSAN_OPTIONS})\n"
    "  set(ENV{UBSAN_OPTIONS} print_stacktrace=1:halt_on_error=1)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/sanitizer-env.cmake)
endif()
if(MORVEX_FUZZ)
  # Coverage feedback for every module; only the fuzz target links libFuzzer.
  string(APPEND CMAKE_C_FLAGS " -fsanitize=fuzzer-no-link")
  string(APPEND CMAKE_CXX_FLAGS " -fsanitize=fuzzer-no-link")
endif()

# Emulated test programs start as child subreapers (see qemu-subreaper.cpp),
# through a helper built here with the host's compiler.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(MORVEX_HOST_CXX NAMES c++ g++ clang++)
  set(_helper ${CMAKE_BINARY_DIR}/qemu-subreaper)
  if(MORVEX_HOST_CXX)
    execute_process(COMMAND ${MORVEX_HOST_CXX} -O2 -Wall -Wextra -Werror -o ${_helper}
        ${CMAKE_CURRENT_LIST_DIR}/qemu-subreaper.cpp
      RESULT_VARIABLE _rc OUTPUT_QUIET)
  endif()
  if(MORVEX_HOST_CXX AND _rc EQUAL 0)
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 _first)
    if(NOT _first STREQUAL _helper)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${_helper} ${CMAKE_CROSSCOMPILING_EMULATOR})
    endif()
  else()
    message(WARNING "no host C++ compiler for ${_helper}: daemons left by emulated tests are not reaped")
  endif()
endif()

# Cross builds: the host's libgtest is of the wrong architecture, so
# GoogleTest is built from the sources Debian ships in package googletest,
# and find_package(GTest) then finds these targets.
if(CMAKE_CROSSCOMPILING AND (NOT DEFINED MORVEX_TESTS OR MORVEX_TESTS))
  set(MORVEX_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
  if(NOT EXISTS ${MORVEX_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "cross build needs GoogleTest sources in ${MORVEX_GTEST_SOURCE} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${MORVEX_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(_t gtest gtest_main gmock gmock_main)
    # GoogleTest's own warnings are not ours to fix; -w keeps -Werror quiet.
    target_compile_options(${_t} PRIVATE -w)
    add_library(GTest::${_t} ALIAS ${_t})
  endforeach()
  set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/gtest-source CACHE PATH "" FORCE)
endif()

# Steps that need the program's targets run at the end of the top directory.
if(MORVEX_STATIC OR MORVEX_FUZZ)
  if(CMAKE_VERSION VERSION_LESS 3.19)
    message(FATAL_ERROR "MORVEX_STATIC and MORVEX_FUZZ need CMake 3.19 or later")
  endif()
  function(_morvex_variant_targets)
    if(MORVEX_STATIC)
      target_link_options(morvex PRIVATE -static)
    endif()
    if(MORVEX_FUZZ)
      enable_testing()
      include(${_morvex_root}/fuzz/targets.cmake)
    endif()
  endfunction()
  cmake_language(DEFER CALL _morvex_variant_targets)
endif()

# SPDX-License-Identifier: MIT
# libFuzzer target for the configuration loader (MORVEX_FUZZ=ON, clang++).
# Included by cmake/options.cmake once the program's modules are defined.
set(_fuzz_bin ${CMAKE_BINARY_DIR}/fuzz)
add_executable(config_fuzz ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp)
set_target_properties(config_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_fuzz_bin})
target_include_directories(config_fuzz PRIVATE ${MORVEX_SRC_DIR})
target_link_libraries(config_fuzz PRIVATE keymap iic messages vkbd)
target_link_options(config_fuzz PRIVATE -fsanitize=fuzzer)

set(MORVEX_FUZZ_SECONDS 60 CACHE STRING "Length of the fuzz run in CTest")

# The seeds stay untouched: new inputs go to a corpus in the build tree.
add_test(NAME config_fuzz_run
  COMMAND $<TARGET_FILE:config_fuzz> -max_total_time=${MORVEX_FUZZ_SECONDS}
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -dict=${CMAKE_CURRENT_LIST_DIR}/config.dict
    -artifact_prefix=${_fuzz_bin}/
    ${_fuzz_bin}/corpus ${CMAKE_CURRENT_LIST_DIR}/corpus)
set_tests_properties(config_fuzz_run PROPERTIES LABELS fuzz TIMEOUT 600)
file(MAKE_DIRECTORY ${_fuzz_bin}/corpus)

# Every input that once crashed the loader, and the seeds, run once each
# (libFuzzer runs files named on its command line one by one).
file(GLOB _fuzz_inputs CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/regressions/* ${CMAKE_CURRENT_LIST_DIR}/corpus/*)
add_test(NAME config_fuzz_regressions COMMAND $<TARGET_FILE:config_fuzz> ${_fuzz_inputs})
set_tests_properties(config_fuzz_regressions PROPERTIES LABELS fuzz TIMEOUT 120)

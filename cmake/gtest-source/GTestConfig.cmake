# SPDX-License-Identifier: MIT
# Found when cmake/options.cmake has built GoogleTest from source for a cross build.
if(NOT TARGET GTest::gtest OR NOT TARGET GTest::gtest_main)
  set(GTest_FOUND FALSE)
  set(GTest_NOT_FOUND_MESSAGE "GoogleTest source targets are missing")
endif()

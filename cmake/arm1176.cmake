# SPDX-License-Identifier: MIT
# Cross build for the Raspberry Pi's ARM1176JZF-S (ARMv6) with Debian's armel
# compiler: soft-float ABI, so the armel C and C++ libraries run on the board.
# The armhf compiler targets ARMv7 and its output traps on this CPU.
#
#   cmake -S . -B build/arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm1176.cmake
#
# Test programs run through qemu-arm emulating that CPU, with the armel
# libraries as the guest's root for the dynamic loader.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(MORVEX_ARM_TRIPLE arm-linux-gnueabi)
set(MORVEX_ARM_SYSROOT /usr/${MORVEX_ARM_TRIPLE})

set(CMAKE_C_COMPILER ${MORVEX_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MORVEX_ARM_TRIPLE}-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv6 -mfloat-abi=soft -marm")
set(CMAKE_CXX_FLAGS_INIT "-march=armv6 -mfloat-abi=soft -marm")

set(CMAKE_FIND_ROOT_PATH ${MORVEX_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-arm-static, not the dynamically linked qemu-arm: a test process that
# starts an ARM program with LD_PRELOAD naming an ARM library must not make
# the host's dynamic loader (of a dynamic qemu) try to load it.
find_program(MORVEX_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(MORVEX_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${MORVEX_QEMU_ARM} -cpu arm1176 -L ${MORVEX_ARM_SYSROOT})
endif()

# SPDX-License-Identifier: MIT
# Runs the built morvex program as a Pi user would (on the emulated ARM1176
# when QEMU is given) and compares what it prints, byte for byte, with the
# files in EXPECTED. With READELF it first checks the file itself: ARMv6
# code, no VFP argument passing, and the armel loader or none when STATIC.
#
#   cmake -DMORVEX=prog -DEXPECTED=dir [-DQEMU=qemu-arm] [-DQEMU_ROOT=dir]
#         [-DREADELF=readelf] [-DSTATIC=ON] -P program_check.cmake
cmake_minimum_required(VERSION 3.16)

set(failures 0)
macro(fail text)
  message(SEND_ERROR "${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

if(READELF)
  execute_process(COMMAND ${READELF} -A -l ${MORVEX} OUTPUT_VARIABLE elf RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("${READELF} failed on ${MORVEX}")
  endif()
  if(NOT elf MATCHES "Tag_CPU_arch: v6\n")
    fail("not ARMv6 code (the ARM1176 runs nothing newer):\n${elf}")
  endif()
  if(elf MATCHES "Tag_ABI_VFP_args")
    fail("hard-float calling convention: armhf libraries do not run on the ARM1176")
  endif()
  if(STATIC AND elf MATCHES "INTERP")
    fail("the static program asks for a dynamic loader")
  elseif(NOT STATIC AND NOT elf MATCHES "/lib/ld-linux\\.so\\.3\\]")
    fail("not the armel dynamic loader /lib/ld-linux.so.3")
  endif()
endif()

set(run ${MORVEX})
# Errors that come from the emulator, not from the program: qemu-user has no
# translation for the i2c-dev request I2C_SLAVE and answers ENOSYS, where the
# Pi's kernel reports the closed descriptor.
set(slave_err "Bad file descriptor")
if(QEMU)
  set(run ${QEMU} -cpu arm1176)
  if(QEMU_ROOT)
    list(APPEND run -L ${QEMU_ROOT})
  endif()
  list(APPEND run ${MORVEX})
  set(slave_err "Function not implemented")
endif()

string(RANDOM LENGTH 10 tag)
set(home /tmp/morvex-arm-${tag})
file(MAKE_DIRECTORY ${home})
set(ENV{HOME} ${home})

# name | arguments | configuration file in HOME | exit status
set(cases
  "version|-v||0"
  "usage|-h||0"
  "usage|-r,-h||0"
  "version|-v,-h||0"
  "nodevice||nodevice.conf|0"
  "check|-t|nodevice.conf|1")

foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 name)
  list(GET f 1 args)
  list(GET f 2 conf)
  list(GET f 3 want_rc)
  string(REPLACE "," ";" args "${args}")
  file(REMOVE ${home}/.morvex.conf)
  if(conf)
    configure_file(${EXPECTED}/${conf} ${home}/.morvex.conf COPYONLY)
  endif()
  execute_process(COMMAND ${run} ${args}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
  foreach(stream out err)
    set(want "")
    if(EXISTS ${EXPECTED}/${name}.${stream})
      file(READ ${EXPECTED}/${name}.${stream} want)
    endif()
    string(REPLACE "@HOME@" "${home}" want "${want}")
    string(REPLACE "@SLAVE_ERR@" "${slave_err}" want "${want}")
    if(NOT "${${stream}}" STREQUAL "${want}")
      fail("morvex ${args}: std${stream} differs\n--- expected\n${want}--- got\n${${stream}}---")
    endif()
  endforeach()
  if(NOT "${rc}" STREQUAL "${want_rc}")
    fail("morvex ${args}: exit status ${rc}, expected ${want_rc}")
  endif()
endforeach()
file(REMOVE_RECURSE ${home})

if(failures)
  message(FATAL_ERROR "${failures} check(s) failed")
endif()

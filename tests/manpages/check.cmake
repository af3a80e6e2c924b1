# SPDX-License-Identifier: MIT
# cmake -DMORVEX=program -DSOURCE=tree [-DMAN=man] -P check.cmake
#
# 1. Each option line of "morvex -h" is in the OPTIONS section of morvex(8)
#    (".B -x" and a description beginning with the help text), and that
#    section lists no option the help lacks.
# 2. Each message the daemon's sources print (string literals given to
#    printf, puts, perror, fprintf, syslog and the like, the complaints of
#    the check, and those of the error printer's "..._texts = {...}" tables)
#    appears in a man page, conversions standing for any text: the
#    configuration loader's and the check's complaints in morvex.conf(5),
#    all others in morvex(8).
# 3. man renders both pages without a warning.
cmake_minimum_required(VERSION 3.16)
set(_failures 0)
macro(fail)
  message(SEND_ERROR ${ARGN})
  math(EXPR _failures "${_failures} + 1")
endmacro()

# The page as text: font escapes gone, escaped characters plain.
function(page_text file out)
  file(READ ${file} _t)
  string(REGEX REPLACE "\\\\f[BIRP]" "" _t "${_t}")
  string(REPLACE "\\-" "-" _t "${_t}")
  string(REPLACE "\\e" "\\" _t "${_t}")
  string(REPLACE "\\ " " " _t "${_t}")
  string(REPLACE "\\&" "" _t "${_t}")
  set(${out} "${_t}" PARENT_SCOPE)
endfunction()

page_text(${SOURCE}/docs/morvex.8 page8)
page_text(${SOURCE}/docs/morvex.conf.5 page5)

# --- 1. options ----------------------------------------------------------------
execute_process(COMMAND ${MORVEX} -h OUTPUT_VARIABLE _help RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  fail("morvex -h exited with ${_rc}")
endif()
string(REGEX MATCH "\n\\.SH OPTIONS\n.*" _opts "${page8}")
string(REGEX REPLACE "^\n\\.SH OPTIONS\n" "\n" _opts "${_opts}")
string(REGEX REPLACE "\n\\.SH [^\n]*\n.*" "" _opts "${_opts}")
string(TOLOWER "${_opts}" _opts_lower)
string(REGEX MATCHALL "  -[a-z]    [^\n]*" _lines "${_help}")
if(NOT _lines)
  fail("no option lines in the output of morvex -h:\n${_help}")
endif()
set(_help_opts "")
foreach(_line ${_lines})
  string(REGEX REPLACE "^  (-[a-z])    (.*)$" "\\1" _opt "${_line}")
  string(REGEX REPLACE "^  (-[a-z])    (.*)$" "\\2" _desc "${_line}")
  string(TOLOWER "${_desc}" _desc)
  list(APPEND _help_opts ${_opt})
  if(NOT _opts_lower MATCHES "\n\\.tp\n\\.b ${_opt}\n${_desc}")
    fail("morvex(8) OPTIONS: no entry \".B ${_opt}\" described as \"${_desc}\"")
  endif()
endforeach()
string(REGEX MATCHALL "\n\\.TP\n\\.B -[a-z]\n" _page_opts "${_opts}")
foreach(_entry ${_page_opts})
  string(REGEX REPLACE ".*(-[a-z]).*" "\\1" _opt "${_entry}")
  if(NOT _opt IN_LIST _help_opts)
    fail("morvex(8) OPTIONS lists ${_opt}, which morvex -h does not")
  endif()
endforeach()

# --- 2. messages -----------------------------------------------------------------
# A format as a pattern: its conversions match any text on the line.
function(message_pattern text out)
  string(REGEX REPLACE "\\\\n$" "" _t "${text}")
  string(REGEX REPLACE "([][.^$*+?()|\\\\])" "\\\\\\1" _t "${_t}")
  string(REGEX REPLACE "%[-0-9.]*(ll|l|h)?[a-z]" "[^\n]+" _t "${_t}")
  set(${out} "${_t}" PARENT_SCOPE)
endfunction()

set(_checked 0)
file(GLOB _sources ${SOURCE}/src/*.cpp ${SOURCE}/padscan/*.cpp ${SOURCE}/daemon/*.cpp)
foreach(_src ${_sources})
  get_filename_component(_name ${_src} NAME)
  if(_name STREQUAL "config.cpp" OR _name STREQUAL "confcheck.cpp")
    set(_page "${page5}")
    set(_page_name "morvex.conf(5)")
  else()
    set(_page "${page8}")
    set(_page_name "morvex(8)")
  endif()
  file(READ ${_src} _code)
  string(REGEX MATCHALL
    "(printf|puts|perror|fprintf|syslog|give_up|snprintf|[a-z_]*complain[a-z_]*)[ ]*\\([^\"();]*\"[^\"]*\"" _calls "${_code}")
  # Texts kept in tables for the error printer: "..._texts = {...}".
  string(REGEX MATCHALL "_texts[ ]*=[ ]*{[^}]*}" _tables "${_code}")
  foreach(_table ${_tables})
    string(REGEX MATCHALL "\"[^\"]*\"" _literals "${_table}")
    list(APPEND _calls ${_literals})
  endforeach()
  foreach(_call ${_calls})
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\"$" "\\1" _msg "${_call}")
    # Only texts with words of their own: "%d\n" and the like are no messages.
    string(REGEX REPLACE "%[-0-9.]*(ll|l|h)?[a-z]" "" _words "${_msg}")
    string(REGEX REPLACE "\\\\n" "" _words "${_words}")
    string(REGEX MATCHALL "[A-Za-z]" _letters "${_words}")
    list(LENGTH _letters _n)
    if(_n LESS 3)
      continue()
    endif()
    message_pattern("${_msg}" _re)
    math(EXPR _checked "${_checked} + 1")
    if(NOT _page MATCHES "${_re}")
      fail("${_name}: message \"${_msg}\" is not in ${_page_name}")
    endif()
  endforeach()
endforeach()
if(_checked LESS 20)
  fail("only ${_checked} messages found in the sources; the extraction is broken")
endif()
message(STATUS "${_checked} messages of the sources found in the man pages")

# --- 3. rendering ------------------------------------------------------------------
if(NOT MAN)
  fail("man not found (Debian package man-db)")
else()
  foreach(_p morvex.8 morvex.conf.5)
    execute_process(COMMAND ${MAN} --warnings -l ${SOURCE}/docs/${_p}
      OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0 OR NOT _err STREQUAL "" OR _out STREQUAL "")
      fail("man ${_p}: status ${_rc}, warnings:\n${_err}")
    endif()
  endforeach()
endif()

if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} mismatch(es) between the man pages and the program")
endif()

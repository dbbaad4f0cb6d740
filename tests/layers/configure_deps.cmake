# Configures the stand-alone project in deps/ into a fresh BINARY folder with
# the definitions in DEFINES and checks how the configure step ends: with
# EXPECT=refused it must fail and its output must contain MESSAGE (spaces and
# line breaks count as one space, as CMake wraps long errors); with
# EXPECT=accepted it must succeed.
#
#   cmake -DBINARY=<dir> -DGENERATOR=<generator> -DDEFINES=-DLOW_DEPS=high \
#         -DEXPECT=refused "-DMESSAGE=module low (layer base) ..." -P configure_deps.cmake
foreach(v BINARY GENERATOR EXPECT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "configure_deps.cmake: ${v} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${BINARY}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/deps" -B "${BINARY}" -G "${GENERATOR}" ${DEFINES}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
set(output "${out}${err}")
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")

if(EXPECT STREQUAL "refused")
  if(rc EQUAL 0)
    message(FATAL_ERROR "the configure step accepted what it must refuse (${DEFINES}):\n${output}")
  endif()
  string(FIND "${flat}" "${MESSAGE}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the configure step failed, but its output lacks \"${MESSAGE}\":\n${output}")
  endif()
elseif(EXPECT STREQUAL "accepted")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the configure step refused what it must accept (${DEFINES}):\n${output}")
  endif()
else()
  message(FATAL_ERROR "configure_deps.cmake: EXPECT is refused or accepted, not ${EXPECT}")
endif()

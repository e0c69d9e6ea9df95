# SPDX-License-Identifier: Apache-2.0
# The shared libraries' ABI against the baseline committed in abi/.
#
#   cmake -DMODE=check|update -DABIDW=... -DABIDIFF=... -DSOURCE_DIR=...
#         -DWORK_DIR=... -DCLIENT=... -DCORE=... -P check_abi.cmake
#
# Each library's exported interface (its symbols, their versions and the types
# its public headers declare) is written with abidw. "check" compares it with
# abi/<soname>.abi through abidiff and fails on any difference, printing it;
# "update" writes it to abi/<soname>.abi when abidiff finds a difference (or
# there is no baseline yet) and leaves the baseline as it is otherwise. The
# build's abi-baseline target runs "update", so an ABI change is deliberate:
# it comes with a new baseline in the same commit.
#
# abidw's text holds more than the ABI: the types it reaches are described
# from the library's debug information, which also varies with the compiler,
# its flags and build type, and the dependencies' headers (which member
# typedefs of a standard template the code used, where an empty namespace
# falls), none of which changes the ABI and which abidiff therefore passes.
# Rewriting the baseline on every update would put those differences in
# unrelated commits; it is the same, byte for byte, from any source and build
# directory with the same compiler and flags (the paths are left out).

set(baseline_dir ${SOURCE_DIR}/abi)
set(update_command "cmake --build <build dir> --target abi-baseline")

# Writes the ABI of LIBRARY, whose public headers are under HEADERS, to OUTPUT.
function(write_abi library headers output)
  execute_process(
    COMMAND ${ABIDW} --no-show-locs --no-corpus-path --no-comp-dir-path --type-id-style hash
            --headers-dir ${headers} --drop-private-types --drop-undefined-syms
            --exported-interfaces-only --out-file ${output} ${library}
    RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "abidw failed on ${library} (exit ${result}):\n${errors}")
  endif()
  # Builds without -ffile-prefix-map name their sources by absolute path; the
  # baseline names them relative to the tree, the same from any checkout.
  file(READ ${output} abi)
  string(REPLACE "path='${SOURCE_DIR}/" "path='./" abi "${abi}")
  file(WRITE ${output} "${abi}")
endfunction()

function(check_library library headers)
  execute_process(COMMAND objdump -p ${library} OUTPUT_VARIABLE header)
  if(NOT header MATCHES "SONAME +([^\n]+)\n")
    message(FATAL_ERROR "${library} has no soname")
  endif()
  set(soname ${CMAKE_MATCH_1})
  set(baseline ${baseline_dir}/${soname}.abi)
  if(NOT EXISTS ${baseline})
    if(MODE STREQUAL "update")
      write_abi(${library} ${SOURCE_DIR}/${headers} ${baseline})
      message(STATUS "Wrote ${baseline}")
      return()
    endif()
    message(FATAL_ERROR "No ABI baseline ${baseline}; make it with: ${update_command}")
  endif()
  set(current ${WORK_DIR}/${soname}.abi)
  write_abi(${library} ${SOURCE_DIR}/${headers} ${current})
  # --harmless: an added enumerator or typedef change is still a change. The
  # report goes straight to the output, as abidiff writes it.
  execute_process(COMMAND ${ABIDIFF} --harmless ${baseline} ${current} RESULT_VARIABLE result)
  if(MODE STREQUAL "update")
    if(result EQUAL 0)
      message(STATUS "${soname}: ABI as in abi/${soname}.abi, which is kept as it is")
    else()
      file(COPY_FILE ${current} ${baseline})
      message(STATUS "Wrote ${baseline}")
    endif()
    return()
  endif()
  if(NOT result EQUAL 0)
    message(FATAL_ERROR
      "The ABI of ${soname} differs from abi/${soname}.abi (abidiff exit ${result}, "
      "its report above). If the change is deliberate, regenerate the baseline with\n"
      "  ${update_command}\n"
      "and commit abi/ with the change.")
  endif()
  message(STATUS "${soname}: ABI as in abi/${soname}.abi")
endfunction()

if(NOT MODE MATCHES "^(check|update)$")
  message(FATAL_ERROR "MODE must be check or update")
endif()
check_library(${CLIENT} include/zorvcacheclient)
check_library(${CORE} platform/zorvcore)

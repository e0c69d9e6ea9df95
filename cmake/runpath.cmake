# SPDX-License-Identifier: Apache-2.0
# The RUNPATH of installed programs and libraries. Installed where the dynamic
# loader does not look by itself (a home directory, /usr/local, /opt), they
# find the libraries installed with them through a RUNPATH relative to their
# own place ($ORIGIN/../lib...), so that they start without LD_LIBRARY_PATH
# and keep working when the whole prefix is moved. Installed where it does
# look (the /usr/lib/<triplet> of a package) they carry none.
#
# The prefix is only final at install time (cmake --install --prefix, DESTDIR
# for packages): every such target is linked for install with the relative
# RUNPATH, and the install removes it when the final library directory is one
# the loader searches.

# The directories glibc searches without being told: the platform's library
# directories and their multiarch subdirectories.
set(ZORV_LOADER_DIRECTORIES ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES})
if(CMAKE_LIBRARY_ARCHITECTURE)
  list(APPEND ZORV_LOADER_DIRECTORIES /lib/${CMAKE_LIBRARY_ARCHITECTURE}
                                      /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()

# zorv_install_runpath(TARGET COMPONENT): TARGET (an executable installed to
# CMAKE_INSTALL_BINDIR or a shared library installed to CMAKE_INSTALL_LIBDIR)
# gets the RUNPATH above. Call it after the install(TARGETS) of TARGET, with
# that rule's component.
function(zorv_install_runpath target component)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    file(RELATIVE_PATH to_libdir "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(runpath "$ORIGIN/${to_libdir}")
    set(destination "${CMAKE_INSTALL_BINDIR}")
  elseif(type STREQUAL "SHARED_LIBRARY")
    set(runpath "$ORIGIN")
    set(destination "${CMAKE_INSTALL_LIBDIR}")
  else()
    message(FATAL_ERROR "zorv_install_runpath: ${target} is a ${type}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${runpath}")
  install(CODE "
    set(ZORV_LOADER_DIRECTORIES \"${ZORV_LOADER_DIRECTORIES}\")
    set(libdir \"${CMAKE_INSTALL_LIBDIR}\")
    set(destination \"${destination}\")
    foreach(name libdir destination)
      if(NOT IS_ABSOLUTE \"\${\${name}}\")
        set(\${name} \"\${CMAKE_INSTALL_PREFIX}/\${\${name}}\")
      endif()
    endforeach()
    cmake_path(NORMAL_PATH libdir)
    string(REGEX REPLACE \"(.)/$\" \"\\\\1\" libdir \"\${libdir}\")
    list(FIND ZORV_LOADER_DIRECTORIES \"\${libdir}\" searched)
    if(searched GREATER -1)
      file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${destination}/$<TARGET_FILE_NAME:${target}>\")
    endif()
  " COMPONENT ${component})
endfunction()

# SPDX-License-Identifier: Apache-2.0
# Installation: libraries, headers, pkg-config files and a CMake package.
# The core library has components of its own, so that it can be packaged apart.
install(TARGETS zorvcore EXPORT zorvcacheclientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT core-runtime
    NAMELINK_COMPONENT core-development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT core-runtime)
install(TARGETS zorvcacheclient EXPORT zorvcacheclientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
zorv_install_runpath(zorvcacheclient runtime)
install(TARGETS zorvcore-keygen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT core-tools)
zorv_install_runpath(zorvcore-keygen core-tools)
install(DIRECTORY include/zorvcacheclient DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development FILES_MATCHING PATTERN "*.h")
install(FILES platform/zorvcore/zorvcore.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zorvcore
  COMPONENT core-development)

# The pkg-config files name the install directories of the final prefix, so
# they are made at install time (cmake --install --prefix, DESTDIR for
# packages): an install under /usr gives plain -I/usr/include and
# -L/usr/lib/<triplet> flags, which pkg-config leaves out as the system's.
set(ZORV_PC_STAGING ${CMAKE_CURRENT_BINARY_DIR}/installed-pkgconfig)
foreach(pc zorvcacheclient:development zorvcore:core-development)
  string(REPLACE ":" ";" pc "${pc}")
  list(GET pc 0 name)
  list(GET pc 1 component)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(ZORV_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(ZORV_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(pcdir \"\${ZORV_PC_LIBDIR}/pkgconfig\")
    if(NOT IS_ABSOLUTE \"\${pcdir}\")
      set(pcdir \"\${prefix}/\${pcdir}\")
    endif()
    foreach(dir ZORV_PC_LIBDIR ZORV_PC_INCLUDEDIR)
      if(NOT IS_ABSOLUTE \"\${\${dir}}\")
        set(\${dir} \"\\\${prefix}/\${\${dir}}\")
      endif()
    endforeach()
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/${name}.pc.in\"
                   \"${ZORV_PC_STAGING}/${name}.pc\" @ONLY)
    file(INSTALL \"${ZORV_PC_STAGING}/${name}.pc\" DESTINATION \"\${pcdir}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  " COMPONENT ${component})
endforeach()

set(ZORV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zorvcacheclient)
install(EXPORT zorvcacheclientTargets NAMESPACE zorvcacheclient:: DESTINATION ${ZORV_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(cmake/zorvcacheclientConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zorvcacheclientConfig.cmake INSTALL_DESTINATION ${ZORV_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zorvcacheclientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zorvcacheclientConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/zorvcacheclientConfigVersion.cmake
  DESTINATION ${ZORV_CMAKE_DIR} COMPONENT development)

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

# The pkg-config files name the install directories as configured, so that an
# install under /usr gives plain -I/usr/include and -L/usr/lib/<triplet> flags.
configure_file(cmake/zorvcacheclient.pc.in zorvcacheclient.pc @ONLY)
configure_file(cmake/zorvcore.pc.in zorvcore.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zorvcacheclient.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zorvcore.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT core-development)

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

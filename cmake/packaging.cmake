# Debian packages, one per install component:
#   libzorvcore7            the core library (core-runtime)
#   libzorvcore-dev         its header, link and pkg-config file (core-development)
#   zorvcore-tools          zorvcore-keygen (core-tools)
#   libzorvcacheclient7     the client library (runtime)
#   libzorvcacheclient-dev  headers, link, pkg-config and CMake package (development)
#   zorvcache-tools         zorvcache, its manual pages, unit and examples (tools)
# Build them with: cpack --config <build>/CPackConfig.cmake (in the build tree).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvcacheclient)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zorvcacheclient developers <zorvcacheclient@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL core-runtime core-development core-tools runtime development tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

# Dependencies on system libraries come from dpkg-shlibdeps; the libraries of
# this tree are found in the build tree and get shlibs files of their own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(zorv_exact "(= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(zorv_at_least "(>= ${PROJECT_VERSION})")

function(zorv_package component name section depends summary description)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper}_DESCRIPTION "${summary}\n${description}" PARENT_SCOPE)
endfunction()

zorv_package(core-runtime libzorvcore7 libs ""
  "core platform services: program start, encryption, Base64, lookup"
  "libzorvcore.so.7 starts programs without a shell, encrypts text with\nAES-256-SIV, encodes Base64 and reads key=value configuration files.")
zorv_package(core-development libzorvcore-dev libdevel "libzorvcore7 ${zorv_exact}"
  "core platform services: development files"
  "The header zorvcore/zorvcore.h, the link to libzorvcore.so.7 and its\npkg-config file.")
zorv_package(core-tools zorvcore-tools utils "libzorvcore7 ${zorv_at_least}"
  "core platform services: key maker"
  "zorvcore-keygen writes a new random key file with mode 0600 and never\nreplaces an existing one.")
zorv_package(runtime libzorvcacheclient7 libs "libzorvcore7 ${zorv_at_least}"
  "runs collector programs and reports their encrypted output as JSON"
  "libzorvcacheclient.so.7 runs a configured set of collector programs,\nencrypts what they print, packages it as JSON report records and leaves\nout what has not changed since the last run.")
zorv_package(development libzorvcacheclient-dev libdevel
  "libzorvcacheclient7 ${zorv_exact}, libzorvcore-dev ${zorv_exact}, libjsoncpp-dev"
  "runs collector programs and reports their output: development files"
  "Headers, the link to libzorvcacheclient.so.7, its pkg-config file, its\nCMake package (find_package(zorvcacheclient CONFIG)) and an example host.")
zorv_package(tools zorvcache-tools utils
  "libzorvcacheclient7 ${zorv_at_least}, libzorvcore7 ${zorv_at_least}"
  "command-line tool for libzorvcacheclient"
  "zorvcache collects a report, runs the scheduling loop, decrypts reports,\nencodes files and makes keys. With manual pages, a systemd unit and\nexample collectors.")

include(CPack)

# SPDX-License-Identifier: Apache-2.0
# Cross build for arm64 (AArch64) Linux with Debian's cross toolchain and the
# :arm64 development packages installed beside the native ones (multiarch):
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# When qemu-user is installed, the build's own runs of target programs (test
# discovery, the tests, the manual pages) go through it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZORV_CROSS_TRIPLET aarch64-linux-gnu)

# Debian's cross g++ unless another compiler is named (clang, which the
# target option below points at arm64).
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${ZORV_CROSS_TRIPLET}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${ZORV_CROSS_TRIPLET}-g++)
endif()
set(CMAKE_C_COMPILER_TARGET ${ZORV_CROSS_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${ZORV_CROSS_TRIPLET})
# The multiarch libraries of the target live in /usr/lib/aarch64-linux-gnu;
# CMake searches there first because it takes the library architecture from
# the compiler. Programs (help2man, gzip, nm) are the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE ${ZORV_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config reads the target's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${ZORV_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ZORV_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
  if(ZORV_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZORV_QEMU_AARCH64})
  endif()
endif()

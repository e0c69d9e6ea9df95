# SPDX-License-Identifier: Apache-2.0
# The file encoder's benchmarks; run by file_bench.sh.
find_package(benchmark REQUIRED)

# EncodeFileBase64 on one file, through the shared libraries as a host links them.
add_executable(file_bench ${CMAKE_CURRENT_LIST_DIR}/file_bench.cc)
target_link_libraries(file_bench PRIVATE zorvcacheclient)

# The core encoder's paths are internal to the core library, so this program
# links the core's objects.
add_executable(base64_bench ${CMAKE_CURRENT_LIST_DIR}/base64_bench.cc)
target_link_libraries(base64_bench PRIVATE zorvcore_objects benchmark::benchmark)

# SPDX-License-Identifier: Apache-2.0
# zorv_add_tool_test(NAME SOURCES...) builds a test that drives the real
# zorvcache binary as a user runs it: real arguments, real output and exit
# status (tests/support/tool_runner.h).
function(zorv_add_tool_test name)
  zorv_add_test(${name} ${ARGN})
  target_compile_definitions(${name} PRIVATE
    ZORVCACHE_BINARY="$<TARGET_FILE:zorvcache>"
    ZORVCACHE_VERSION="${PROJECT_VERSION}"
    ZORV_EXAMPLE_CONFIG_DIR="${PROJECT_BINARY_DIR}/examples/config"
    ZORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${name} zorvcache)
endfunction()

# The commands and their options, errors and exit statuses, and check.
zorv_add_tool_test(zorvcache_test zorvcache_test.cc)
zorv_add_tool_test(zorvcache_check_test zorvcache_check_test.cc)
# A configuration file edited between two readings, at the same moment every
# time: preloaded into the command, it renames a file over another right after
# its Nth open.
add_library(swap_on_open MODULE support/swap_on_open.cc)
target_compile_options(swap_on_open PRIVATE -fno-sanitize=all)
target_link_options(swap_on_open PRIVATE -fno-sanitize=all)
target_link_libraries(swap_on_open PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(zorvcache_check_test PRIVATE
                           ZORV_SWAP_ON_OPEN="$<TARGET_FILE:swap_on_open>")
add_dependencies(zorvcache_check_test swap_on_open)
# What standard error holds: text lines, and a progress line only on a terminal.
zorv_add_tool_test(zorvcache_stderr_test zorvcache_stderr_test.cc)

# Where the command's records go: standard output, files, and real HTTP and
# HTTPS servers on 127.0.0.1 with certificates the tests make.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(OpenSSL 3 REQUIRED COMPONENTS SSL Crypto)
zorv_add_test(line_sink_test line_sink_test.cc)
zorv_add_test(sink_test sink_test.cc)
zorv_add_test(http_sink_test http_sink_test.cc support/certificates.cc support/http_server.cc)
foreach(test line_sink_test sink_test http_sink_test)
  target_link_libraries(${test} PRIVATE zorvcache_sinks)
endforeach()
# A second writer's append between the line sink's look at a file's size and
# its cut, at that exact moment: the sink's ftruncate calls the test first.
target_link_options(line_sink_test PRIVATE -Wl,--wrap=ftruncate)
# The sweep owns the allocator, which the sanitizers' runtime owns in a
# sanitizer build.
if(NOT ZORV_SANITIZE)
  zorv_add_test(json_text_alloc_test json_text_alloc_test.cc support/alloc_failure.cc)
  target_link_libraries(json_text_alloc_test PRIVATE zorvcache_sinks)
  target_link_options(json_text_alloc_test PRIVATE -Wl,--wrap=syslog -Wl,--wrap=__syslog_chk)
endif()
# zlib inflates the bodies: a decoder other than the sink's compressor.
find_package(ZLIB REQUIRED)
target_link_libraries(http_sink_test PRIVATE PkgConfig::CPP_HTTPLIB OpenSSL::SSL ZLIB::ZLIB)
# The CA file of an https:// output, checked at start; the test asks libcurl
# which one the command uses by default.
find_package(CURL REQUIRED)
zorv_add_tool_test(zorvcache_ca_test zorvcache_ca_test.cc support/certificates.cc
                   support/http_server.cc)
target_link_libraries(zorvcache_ca_test PRIVATE PkgConfig::CPP_HTTPLIB OpenSSL::SSL CURL::libcurl)

# The pieces of the command: the run loop's scheduler, the signals' thread,
# the configuration checks, the expansion of --config directories and one
# collector's run.
foreach(test scheduler_test stop_signals_test config_check_test config_files_test
             collector_run_test)
  zorv_add_test(${test} ${test}.cc)
  target_link_libraries(${test} PRIVATE zorvcache_parts)
endforeach()

# The limits of a collector's run: deadlines, the output cap, crashes, stops
# by signal and what is left of a collector's processes afterwards.
zorv_add_tool_test(zorvcache_limits_test zorvcache_limits_test.cc)

# The run loop over real programs on several threads: --jobs, stops during
# parallel runs, --config directories, SIGHUP reloads and wall-clock steps
# (through libfaketime, Debian package faketime).
zorv_add_tool_test(zorvcache_loop_test zorvcache_loop_test.cc)

# The command delivering to real servers on 127.0.0.1 and to files.
zorv_add_tool_test(zorvcache_delivery_test zorvcache_delivery_test.cc support/certificates.cc
                   support/http_server.cc)
target_link_libraries(zorvcache_delivery_test PRIVATE PkgConfig::CPP_HTTPLIB OpenSSL::SSL)

# Keys for a fleet: derived keys against the openssl command's HKDF (Debian
# package openssl), two agents delivering to a real server on 127.0.0.1 and
# the receiver decrypting its log host by host.
zorv_add_tool_test(zorvcache_fleet_key_test zorvcache_fleet_key_test.cc support/certificates.cc
                   support/http_server.cc)
target_link_libraries(zorvcache_fleet_key_test PRIVATE PkgConfig::CPP_HTTPLIB OpenSSL::SSL)

# Containment: nothing a collector's program leaves outlives its run, in
# cgroups of their own (a private subtree the tests make) and without.
zorv_add_tool_test(zorvcache_containment_test zorvcache_containment_test.cc)

# run --metrics-file against real Prometheus components from Debian: promtool
# (prometheus) checks the file, prometheus-node-exporter serves it on
# 127.0.0.1 and python3-prometheus-client parses the scrape. Debian's own
# python3, which has that module.
add_test(NAME zorvcache_metrics_test
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/zorvcache_metrics_test.py
                 $<TARGET_FILE:zorvcache>)
set_tests_properties(zorvcache_metrics_test PROPERTIES
                     ENVIRONMENT "ZORVCACHE_VERSION=${PROJECT_VERSION};ZORV_TEST_LAUNCHER=${launcher};ZORVCACHE_CGROUP=none"
                     TIMEOUT 300)

# zorvcache status on metrics files that real runs wrote: healthy, failing,
# stale, behind on delivery, missing and foreign; and on what no run wrote:
# FIFOs, devices, huge files, bad numbers, escapes in labels, a file others
# may write. ZORV_SANITIZE (1 in a sanitizer build): the sanitizers need the
# address space that the test otherwise bounds.
add_test(NAME zorvcache_status_test
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/zorvcache_status_test.py
                 $<TARGET_FILE:zorvcache>)
set_tests_properties(zorvcache_status_test PROPERTIES
                     ENVIRONMENT "ZORV_TEST_LAUNCHER=${launcher};ZORVCACHE_CGROUP=none;ZORV_SANITIZE=$<OR:$<BOOL:${ZORV_SANITIZE}>,$<BOOL:${ZORV_SANITIZE_THREAD}>>"
                     TIMEOUT 300)

# run --health-record: the agent's own record decrypts and names its failing
# collectors; a configured collector of that name is refused and not run.
add_test(NAME zorvcache_health_record_test
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/zorvcache_health_record_test.py
                 $<TARGET_FILE:zorvcache>)
set_tests_properties(zorvcache_health_record_test PROPERTIES
                     ENVIRONMENT "ZORV_TEST_LAUNCHER=${launcher};ZORVCACHE_CGROUP=none" TIMEOUT 300)

# The figures run keeps per collector.
zorv_add_test(health_test health_test.cc ${PROJECT_SOURCE_DIR}/tools/health/health_record.cc)
target_link_libraries(health_test PRIVATE zorvcache_parts zorvcache_sinks)

# Collectors run as an unprivileged user: their identity, and what a hostile
# one cannot reach.
add_executable(hostile_collector support/hostile_collector.cc)
zorv_add_tool_test(zorvcache_user_test zorvcache_user_test.cc)
target_compile_definitions(zorvcache_user_test PRIVATE
  HOSTILE_COLLECTOR="$<TARGET_FILE:hostile_collector>")
add_dependencies(zorvcache_user_test hostile_collector)

# The state directory's store on real files (SQLite).
zorv_add_test(state_store_test state_store_test.cc)
find_package(SQLite3 REQUIRED)
target_link_libraries(state_store_test PRIVATE zorvcache_state SQLite::SQLite3)

# collect --state-dir against a real server: restarts, damaged stores, a
# second agent, and collect killed with SIGKILL at random moments.
add_test(NAME zorvcache_state_test
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/zorvcache_state_test.py
                 $<TARGET_FILE:zorvcache>)
set_tests_properties(zorvcache_state_test PROPERTIES
                     ENVIRONMENT "ZORV_TEST_LAUNCHER=${launcher};ZORVCACHE_CGROUP=none" TIMEOUT 300)

# How the agent's containment shows in the metrics file, in cgroups (a private
# subtree the test makes), without, and after a refused call under a seccomp
# filter.
zorv_add_test(run_containment_test run_containment_test.cc
              ${PROJECT_SOURCE_DIR}/tools/output/report_line.cc
              ${PROJECT_SOURCE_DIR}/tools/output/progress.cc)
target_link_libraries(run_containment_test PRIVATE zorvcache_parts)

# The worker pool under allocation failure. The sweep owns the allocator,
# which the sanitizers' runtime owns in a sanitizer build.
if(NOT ZORV_SANITIZE)
  zorv_add_test(workers_alloc_test workers_alloc_test.cc support/alloc_failure.cc)
  target_link_libraries(workers_alloc_test PRIVATE zorvcache_parts)
  target_link_options(workers_alloc_test PRIVATE -Wl,--wrap=syslog -Wl,--wrap=__syslog_chk)
endif()

# SPDX-License-Identifier: Apache-2.0
# Reliability tests: the allocation-failure sweep and hostile inputs.

# The sweep replaces the process's allocator, which the sanitizers' runtime
# owns in a sanitizer build; it runs in the normal build and under valgrind.
if(NOT ZORV_SANITIZE)
  zorv_add_test(alloc_failure_test alloc_failure_test.cc support/alloc_failure.cc)
  target_link_options(alloc_failure_test PRIVATE -Wl,--wrap=syslog -Wl,--wrap=__syslog_chk)
endif()

zorv_add_test(hostile_input_test hostile_input_test.cc)

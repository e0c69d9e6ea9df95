# The zorvcache command, driven as a user runs it: real arguments, real
# output and exit status.
zorv_add_test(zorvcache_test zorvcache_test.cc)
# A cross build's test runs under the emulator and starts the tool through it.
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " launcher)
target_compile_definitions(zorvcache_test PRIVATE
  ZORV_TEST_LAUNCHER="${launcher}"
  ZORVCACHE_BINARY="$<TARGET_FILE:zorvcache>"
  ZORVCACHE_VERSION="${PROJECT_VERSION}"
  ZORV_EXAMPLE_CONFIG_DIR="${PROJECT_BINARY_DIR}/examples/config"
  ZORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(zorvcache_test zorvcache)

# The zorvcache command, driven as a user runs it: real arguments, real
# output and exit status.
zorv_add_test(zorvcache_test zorvcache_test.cc)
target_compile_definitions(zorvcache_test PRIVATE
  ZORVCACHE_BINARY="$<TARGET_FILE:zorvcache>"
  ZORVCACHE_VERSION="${PROJECT_VERSION}"
  ZORV_EXAMPLE_CONFIG_DIR="${PROJECT_BINARY_DIR}/examples/config"
  ZORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(zorvcache_test zorvcache)

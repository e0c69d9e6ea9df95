# The zorvcache command, driven as a user runs it: real arguments, real
# output and exit status.
if(TARGET zorvcache)
  zorv_add_test(zorvcache_test zorvcache_test.cc)
  target_compile_definitions(zorvcache_test PRIVATE
    ZORVCACHE_BINARY="$<TARGET_FILE:zorvcache>"
    ZORVCACHE_VERSION="${PROJECT_VERSION}"
    ZORV_EXAMPLE_CONFIG_DIR="${PROJECT_BINARY_DIR}/examples/config"
    ZORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(zorvcache_test zorvcache)
endif()

# The pieces of the command, each over its own sources.
if(TARGET zorvcache)
  set(ZORV_TOOLS_DIR ${PROJECT_SOURCE_DIR}/tools)
  zorv_add_test(scheduler_test scheduler_test.cc ${ZORV_TOOLS_DIR}/clock.cc
                ${ZORV_TOOLS_DIR}/scheduler.cc ${ZORV_TOOLS_DIR}/workers.cc)
  target_include_directories(scheduler_test PRIVATE ${ZORV_TOOLS_DIR})
endif()
if(TARGET zorvcache)
  zorv_add_test(config_check_test config_check_test.cc ${ZORV_TOOLS_DIR}/check.cc
                ${ZORV_TOOLS_DIR}/config_files.cc)
  target_include_directories(config_check_test PRIVATE ${ZORV_TOOLS_DIR})
endif()
if(TARGET zorvcache)
  zorv_add_test(config_files_test config_files_test.cc ${ZORV_TOOLS_DIR}/config_files.cc)
  target_include_directories(config_files_test PRIVATE ${ZORV_TOOLS_DIR})
endif()
if(TARGET zorvcache)
  zorv_add_test(zorvcache_check_test zorvcache_check_test.cc)
  target_compile_definitions(zorvcache_check_test PRIVATE
    ZORVCACHE_BINARY="$<TARGET_FILE:zorvcache>"
    ZORV_EXAMPLE_CONFIG_DIR="${PROJECT_BINARY_DIR}/examples/config")
  add_dependencies(zorvcache_check_test zorvcache)
endif()

# The file encoder and the core Base64 encoder.

# The encoder's paths are internal to the core library, so this binary builds
# their sources in to reach them; its TOLRABase64SzEncodeFull is its own copy.
zorv_add_test(base64_test base64_test.cc ${PROJECT_SOURCE_DIR}/platform/base64.cc
              ${PROJECT_SOURCE_DIR}/platform/base64_simd.cc)

# Puts its own TOLRABase64SzEncodeFull and fstat in front of the libraries'
# to watch the encoder's calls and make them fail on demand.
zorv_add_test(file_test file_test.cc)

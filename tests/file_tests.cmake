# SPDX-License-Identifier: Apache-2.0
# The file encoder and the core Base64 encoder.

# The encoder's paths are internal to the core library, so this binary links
# the core's objects to reach them.
zorv_add_test(base64_test base64_test.cc CORE_OBJECTS)

# Puts its own TOLRABase64SzEncodeFull and fstat in front of the libraries'
# to watch the encoder's calls and make them fail on demand.
zorv_add_test(file_test file_test.cc)

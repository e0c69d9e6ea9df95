// SPDX-License-Identifier: Apache-2.0
// Key lookup and configuration loading over arbitrary file contents and keys.
// The first byte picks the key (one of the loader's, or the next bytes up to a
// zero byte) and the buffer size; the rest is the file.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "zorvcacheclient/collector_queue.h"
#include "zorvcore/zorvcore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kKeys[] = {"interval", "name", "path"};
  const uint8_t choice = data[0];
  ++data;
  --size;
  std::string key;
  if (choice % 4 < 3) {
    key = kKeys[choice % 4];
  } else {
    const void* zero = std::memchr(data, 0, size);
    const size_t length = zero != nullptr ? static_cast<const uint8_t*>(zero) - data : size;
    key.assign(reinterpret_cast<const char*>(data), length);
    data += length < size ? length + 1 : length;
    size -= length < size ? length + 1 : length;
  }
  const zorvfuzz::MemoryFile file(data, size);

  // The buffer is exactly bufferSize bytes, so ASan sees any write past it.
  const uint32_t buffer_size = 1u + (choice >> 2) * 17u;
  char* buffer = new char[buffer_size];
  const int32_t result = TOLRAFileGetKeyValue(file.path(), key.c_str(), buffer, buffer_size, 0);
  if (result >= 0) {
    if (static_cast<uint32_t>(result) >= buffer_size)
      zorvfuzz::Fail("value longer than the buffer");
    if (buffer[result] != '\0' || std::strlen(buffer) > static_cast<size_t>(result)) {
      // A value may hold no zero byte before its end...
      if (buffer[result] != '\0') zorvfuzz::Fail("value not terminated at its length");
    }
  }
  delete[] buffer;

  CollectorQueue queue;
  queue.readConfig(file.path());
  while (!queue.empty()) {
    const DataCollector collector = queue.pop();
    const std::string module = collector.getModuleName();
    if (module.find_first_of(", ") != std::string::npos) zorvfuzz::Fail("delimiter in a module");
  }
  return 0;
}

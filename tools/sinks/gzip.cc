// SPDX-License-Identifier: Apache-2.0
#include "sinks/gzip.h"

#include <new>
#include <stdexcept>

namespace zorvcache {

// libdeflate rather than zlib: the sink always has the whole body in memory,
// which is all libdeflate takes, and at its fastest level it deflates the
// example collectors' bodies in less CPU than zlib's fastest, for about the
// same bytes (bench/README.md, "gzip bodies and connections", has the figures).
GzipCompressor::GzipCompressor(int level) {
  constexpr int kLowestLevel = 0;
  constexpr int kHighestLevel = 12;
  if (level < kLowestLevel || level > kHighestLevel) {
    throw std::invalid_argument("gzip level out of 0 to 12");
  }
  compressor_.reset(libdeflate_alloc_compressor(level));
  if (compressor_ == nullptr) throw std::bad_alloc();
}

std::string GzipCompressor::Compress(const std::string& text) {
  const std::size_t bound = libdeflate_gzip_compress_bound(compressor_.get(), text.size());
  if (bound < text.size()) throw std::bad_alloc();  // the bound overflowed
  std::string compressed(bound, '\0');
  // The bound leaves room for any input: 0 (no room) cannot happen but is
  // not taken for a body.
  const std::size_t size = libdeflate_gzip_compress(compressor_.get(), text.data(), text.size(),
                                                    &compressed[0], compressed.size());
  if (size == 0) throw std::bad_alloc();
  compressed.resize(size);
  return compressed;
}

}  // namespace zorvcache

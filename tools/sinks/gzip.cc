// SPDX-License-Identifier: Apache-2.0
#include "sinks/gzip.h"

#include <limits>
#include <new>

namespace zorvcache {

namespace {

// 15 bits of window, and 16 more asks deflate for the gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;

}  // namespace

GzipCompressor::GzipCompressor(int level) {
  if (deflateInit2(&stream_, level, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
}

GzipCompressor::~GzipCompressor() { deflateEnd(&stream_); }

std::string GzipCompressor::Compress(const std::string& text) {
  if (text.size() > std::numeric_limits<uInt>::max() / 2) throw std::bad_alloc();
  if (deflateReset(&stream_) != Z_OK) throw std::bad_alloc();
  std::string compressed(deflateBound(&stream_, static_cast<uLong>(text.size())), '\0');
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream_.avail_in = static_cast<uInt>(text.size());
  stream_.next_out = reinterpret_cast<Bytef*>(&compressed[0]);
  stream_.avail_out = static_cast<uInt>(compressed.size());
  // deflateBound leaves room for the whole stream: one call finishes it.
  if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) throw std::bad_alloc();
  compressed.resize(stream_.total_out);
  return compressed;
}

}  // namespace zorvcache

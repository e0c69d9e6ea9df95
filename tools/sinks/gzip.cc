// SPDX-License-Identifier: Apache-2.0
#include "sinks/gzip.h"

#include <limits>
#include <new>

namespace zorvcache {

namespace {

// A 4 KiB window, and 16 more asks deflate for the gzip wrapper. What repeats
// in a body is the envelope of neighbouring records (a few hundred bytes
// apart); the Base64 of the ciphertext between them matches nothing, and every
// position of it is looked up in the window. zlib's default 32 KiB window made
// deflate a third slower on the example collectors' records, for 2 % more
// bytes (the longer window finds more far, short matches that cost more than
// the literals they replace).
constexpr int kGzipWindowBits = 12 + 16;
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

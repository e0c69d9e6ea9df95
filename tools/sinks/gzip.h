// SPDX-License-Identifier: Apache-2.0
// GzipCompressor: request bodies in the gzip format (RFC 1952) with zlib, for
// Content-Encoding: gzip. One compressor keeps its zlib state from one body to
// the next, which saves the allocation of its window for every request. Not
// thread-safe.
#ifndef ZORVCACHE_TOOLS_SINKS_GZIP_H_
#define ZORVCACHE_TOOLS_SINKS_GZIP_H_

#include <zlib.h>

#include <string>

namespace zorvcache {

class GzipCompressor {
 public:
  // Throws std::bad_alloc when zlib cannot have its memory.
  explicit GzipCompressor(int level = kDefaultLevel);
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  // `text` compressed whole. Throws std::bad_alloc when memory runs out.
  std::string Compress(const std::string& text);

  // zlib's fastest level: CPU matters more here than the last few bytes
  // (bench/delivery_bench --gzip gives the figures).
  static constexpr int kDefaultLevel = 1;

 private:
  z_stream stream_{};
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_SINKS_GZIP_H_

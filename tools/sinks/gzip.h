// SPDX-License-Identifier: Apache-2.0
// GzipCompressor: request bodies in the gzip format (RFC 1952) with libdeflate,
// for Content-Encoding: gzip. One compressor is kept from one body to the
// next, which saves the allocation of its tables for every request. Not
// thread-safe.
#ifndef ZORVCACHE_TOOLS_SINKS_GZIP_H_
#define ZORVCACHE_TOOLS_SINKS_GZIP_H_

#include <libdeflate.h>

#include <memory>
#include <string>

namespace zorvcache {

class GzipCompressor {
 public:
  // Throws std::bad_alloc when libdeflate cannot have its memory, and
  // std::invalid_argument for a level it does not have (0 to 12).
  explicit GzipCompressor(int level = kDefaultLevel);

  // `text` compressed whole, one gzip member. Throws std::bad_alloc when
  // memory runs out.
  std::string Compress(const std::string& text);

  // libdeflate's fastest level: CPU matters more here than the last few bytes
  // (bench/delivery_bench --gzip gives the figures).
  static constexpr int kDefaultLevel = 1;

 private:
  struct Free {
    void operator()(libdeflate_compressor* compressor) const {
      libdeflate_free_compressor(compressor);
    }
  };
  std::unique_ptr<libdeflate_compressor, Free> compressor_;
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_SINKS_GZIP_H_

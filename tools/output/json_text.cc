// SPDX-License-Identifier: Apache-2.0
// JSON text made whole or not at all, with one writer per thread and style.
#include "output/json_text.h"

#include <json/writer.h>

#include <ios>
#include <memory>
#include <ostream>
#include <streambuf>

namespace zorvcache {

namespace {

Json::StreamWriterBuilder Builder(const char* indentation) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  return builder;
}

// A stream buffer that appends to the string it is pointed at. Unlike
// std::stringbuf it lets an allocation failure through to the stream, and it
// leaves its text in place rather than handing over a copy.
class StringBuffer : public std::streambuf {
 public:
  void Target(std::string* text) { text_ = text; }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    text_->append(data, static_cast<std::size_t>(count));
    return count;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      text_->push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }

 private:
  std::string* text_ = nullptr;
};

// A writer with its stream, made once per thread and style: making a
// writer and an ostream (its locale) for every record cost more than
// writing a small record.
class ThreadWriter {
 public:
  explicit ThreadWriter(const char* indentation) : indentation_(indentation), stream_(&buffer_) {
    // The stream rethrows what the buffer throws; without this it would only
    // mark itself bad and the writer would go on, leaving the text cut.
    stream_.exceptions(std::ios::badbit | std::ios::failbit);
  }

  std::string Write(const Json::Value& value) {
    // A writer that threw midway may hold state of that value (its indent):
    // a fresh one writes the next.
    if (!writer_) writer_.reset(Builder(indentation_).newStreamWriter());
    std::string text;
    buffer_.Target(&text);
    try {
      stream_.clear();
      writer_->write(value, &stream_);
    } catch (...) {
      buffer_.Target(nullptr);
      writer_.reset();
      throw;
    }
    buffer_.Target(nullptr);
    return text;
  }

 private:
  const char* const indentation_;
  StringBuffer buffer_;
  std::ostream stream_;
  std::unique_ptr<Json::StreamWriter> writer_;
};

}  // namespace

std::string JsonText(const Json::Value& value, bool pretty) {
  if (pretty) {
    thread_local ThreadWriter indented("  ");
    return indented.Write(value);
  }
  thread_local ThreadWriter compact("");
  return compact.Write(value);
}

}  // namespace zorvcache

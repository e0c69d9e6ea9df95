// SPDX-License-Identifier: Apache-2.0
// The streamed MD5 of a JSON value's compact text against MD5 of the text
// JsonCpp's compact writer produces, over the shapes a collection run's array
// takes and the ones a caller may pass in.
#include "json_digest.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <string>

#include "support/reference_digest.h"

namespace {

// MD5 hash text of the compact text, written whole by JsonCpp.
std::string Md5OfWrittenText(const Json::Value& value) {
  // An empty result is reported here, since two empty strings would compare equal in the caller
  // and pass a row with no digest behind it.
  const std::string hex = zorvtest::ReferenceMd5(value);
  EXPECT_FALSE(hex.empty());
  return hex;
}

// The array type is set before the loop, so an empty list gives [] and not null.
Json::Value Array(std::initializer_list<Json::Value> elements) {
  Json::Value array(Json::arrayValue);
  for (const Json::Value& element : elements) array.append(element);
  return array;
}

// Built from a pointer pair, so the length is explicit and a zero byte does not end the text: the
// bytes a, 0, b stay three.
Json::Value String(const std::string& bytes) {
  return Json::Value(bytes.data(), bytes.data() + bytes.size());
}

// Base64-like text, as an encrypted output reads.
std::string Base64Text(std::size_t length) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The last two characters keep the '=' set here, so a text of length 2 or less is nothing but
  // '='.
  std::string text(length, '=');
  // The bound is i + 2 < length because length - 2 would wrap round for lengths 0 and 1. The step
  // of 7 shares no factor with 64, so a full run of 64 places uses the whole alphabet, and i / 64
  // shifts the next run by one: place 0 is 'A', place 64 gives 449 % 64 = 1, which is 'B'.
  for (std::size_t i = 0; i + 2 < length; ++i) text[i] = kAlphabet[(i * 7 + i / 64) % 64];
  return text;
}

// Comments in the text stay attached to the parsed values, which the comment rows depend on. A
// parse error fails the test, but the value is still returned.
Json::Value Parsed(const std::string& text) {
  Json::Value value;
  std::string errors;
  const Json::CharReaderBuilder builder;  // comments are kept, as by default
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
  return value;
}

TEST(JsonDigest, EqualsMd5OfTheCompactWrittenText) {
  constexpr std::size_t kLong = 3 * 64 * 1024 + 17;  // several of the direct path's chunks
  std::string escape_late = Base64Text(kLong);
  // kLong is 196625, so the quote stands at 196620, behind three full 64 KiB chunks and 12 bytes
  // into the 17 left over.
  escape_late[kLong - 5] = '"';
  std::string control_in_tail = Base64Text(64 * 1024 + 70);
  // Of the 70 bytes after the first 64 KiB, the tab is at offset 66, in the six that follow a
  // whole block of 64.
  control_in_tail[64 * 1024 + 66] = '\t';
  const struct {
    const char* name;
    std::function<Json::Value()> make;
  } rows[] = {
      {"null", [] { return Json::Value(); }},
      {"empty array", [] { return Json::Value(Json::arrayValue); }},
      {"one plain string", [] { return Array({"cpu 42 user=1"}); }},
      {"empty string", [] { return Array({""}); }},
      {"every printable character but the escaped two",
       [] {
         std::string all;
         for (char c = 0x20; c < 0x7F; ++c) {
           if (c != '"' && c != '\\') all += c;
         }
         return Array({String(all)});
       }},
      {"quote", [] { return Array({"say \"hi\""}); }},
      {"backslash", [] { return Array({"C:\\dir"}); }},
      {"newline and tab", [] { return Array({"a\nb\tc"}); }},
      {"control character 0x1f", [] { return Array({String("x\x1fy")}); }},
      {"zero byte inside", [] { return Array({String(std::string("a\0b", 3))}); }},
      {"delete 0x7f", [] { return Array({String("x\x7fy")}); }},
      {"UTF-8 text", [] { return Array({"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}); }},
      {"invalid UTF-8", [] { return Array({String("\xff\xfe\x80 \xc3")}); }},
      {"numbers",
       [] {
         // The casts choose the 64-bit constructors, so both integer extremes reach the writer as
         // integers and not as doubles.
         return Array({0, -1, 2.5, 1e300, -0.0, Json::Value::UInt64(UINT64_MAX),
                       Json::Value::Int64(INT64_MIN), std::numeric_limits<double>::denorm_min()});
       }},
      {"booleans and null",
       [] {
         return Array({true, false, Json::Value()});
       }},
      {"nested values",
       [] {
         Json::Value object;
         object["k"] = "v";
         object["n"] = Array({1, Array({})});
         return Array({Array({"a", "b"}), object, Json::Value(Json::objectValue)});
       }},
      {"an object", [] { return Parsed(R"({"data": ["x"], "module_name": "m"})"); }},
      {"a bare string", [] { return Json::Value("plain"); }},
      {"earlier plain strings, then the new one",
       [] {
         return Array({"first", Base64Text(100), Base64Text(45)});
       }},
      {"an earlier string with escapes",
       [] {
         return Array({"tab\there", Base64Text(200)});
       }},
      {"an earlier number",
       [] {
         return Array({7, Base64Text(200)});
       }},
      {"twenty-six strings (past the writer's line width)",
       [] {
         // Lengths run from 0 to 25, so the first element is the empty string and the next two are
         // "=" and "==".
         Json::Value array(Json::arrayValue);
         for (int i = 0; i < 26; ++i) array.append(Base64Text(static_cast<std::size_t>(i)));
         return array;
       }},
      {"a gap below the size reads as null",
       [] {
         Json::Value array(Json::arrayValue);
         // Setting index 3 alone makes the size 4 while 0 to 2 hold no element.
         array[3] = "x";
         return array;
       }},
      {"a comment on the array only", [] { return Parsed("// before\n[\"a\", \"b\"]\n"); }},
      {"comments on the array and an element",
       [] { return Parsed("// before\n[\"a\", /* inline */ \"b\"] // after\n"); }},
      {"a comment set on a string",
       [] {
         Json::Value array = Array({"a"});
         array[0].setComment(std::string("// note"), Json::commentBefore);
         return array;
       }},
      {"very long plain string", [&] { return Array({Base64Text(kLong)}); }},
      {"very long string, escape near its end", [&] { return Array({String(escape_late)}); }},
      {"control character in a chunk's tail", [&] { return Array({String(control_in_tail)}); }},
      {"very long plain strings, the last with an escape",
       [&] {
         return Array({Base64Text(kLong), String(escape_late)});
       }},
  };
  for (const auto& row : rows) {
    // One value serves both sides, so they see the same elements and the same attached comments.
    const Json::Value value = row.make();
    EXPECT_EQ(zorvcacheclient::JsonMd5Hex(value), Md5OfWrittenText(value)) << row.name;
  }
}

// The direct path copies only what the writer would copy verbatim: for every
// byte value, in a vectorised block and in the tail behind it.
TEST(JsonDigest, VerbatimBytesAreWhatTheWriterLeavesUnescaped) {
  Json::StreamWriterBuilder builder;
  // No indentation means no added line breaks, so a written string is just its quotes and content.
  builder["indentation"] = "";
  for (int byte = 0; byte < 256; ++byte) {
    // Offset 5 lies in the first 64 bytes of the 70, offset 66 in the six behind them.
    for (const std::size_t position : {std::size_t{5}, std::size_t{66}}) {
      std::string bytes(70, 'A');
      bytes[position] = static_cast<char>(byte);
      const bool verbatim = zorvcacheclient::WrittenVerbatim(bytes.data(), bytes.size());
      const bool printable = byte >= 0x20 && byte <= 0x7E && byte != '"' && byte != '\\';
      EXPECT_EQ(verbatim, printable) << "byte " << byte << " at " << position;
      // Only one direction is checked against the writer: a string judged verbatim must come out
      // unchanged between its quotes. For a rejected one, the writer's text is not compared.
      if (verbatim) {
        EXPECT_EQ(Json::writeString(builder, String(bytes)), '"' + bytes + '"') << "byte " << byte;
      }
    }
  }
}

}  // namespace

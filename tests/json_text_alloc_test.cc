// SPDX-License-Identifier: Apache-2.0
// The JSON text of a record under memory exhaustion: with each allocation
// failing in turn, JsonText either throws std::bad_alloc or returns the whole
// text, and the next text made on the same thread (whose writer and stream
// are kept from one record to the next) is byte for byte the JSON writer's.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <new>
#include <string>

#include "sinks/sink.h"
#include "support/alloc_failure.h"

namespace {

using zorvtest::FailNthAllocation;

constexpr unsigned long kSweepLimit = 500;

// A record as run writes it, with nesting, so that a cut write leaves the
// writer indented.
Json::Value Record() {
  Json::Value record(Json::objectValue);
  record["group_name"] = "basic";
  record["module_name"] = "cpu\t\"load\"";
  record["next_time"] = Json::UInt64(1767225600);
  Json::Value data(Json::arrayValue);
  data.append("BASE64+/=");
  Json::Value inner(Json::objectValue);
  inner["list"].append(1);
  inner["list"].append(Json::Value(Json::objectValue));
  inner["empty"] = Json::Value(Json::arrayValue);
  data.append(inner);
  record["data"] = data;
  return record;
}

std::string WriterText(const Json::Value& value, const char* indentation) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  return Json::writeString(builder, value);
}

TEST(JsonTextUnderExhaustion, WholeOrNothingAndTheNextTextIsUncut) {
  if (!zorvtest::AllocationFailureAvailable()) {
    GTEST_SKIP() << "the process's allocator is not the harness's (a memory checker replaced it)";
  }
  const Json::Value record = Record();
  const struct {
    bool pretty;
    const char* indentation;
  } styles[] = {{false, ""}, {true, "  "}};
  for (const auto& style : styles) {
    const std::string expected = WriterText(record, style.indentation);
    // Each style's writer is made on first use: the sweep starts after that.
    ASSERT_EQ(zorvcache::JsonText(record, style.pretty), expected);
    unsigned long failed = 0;
    for (unsigned long n = 1; n <= kSweepLimit; ++n) {
      std::string text;
      bool threw = false;
      bool fired = false;
      {
        FailNthAllocation fail(n);
        try {
          text = zorvcache::JsonText(record, style.pretty);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        fired = fail.fired();
      }
      if (!fired) break;
      ++failed;
      if (!threw) {
        EXPECT_EQ(text, expected) << "pretty " << style.pretty << ", allocation " << n;
      }
      EXPECT_EQ(zorvcache::JsonText(record, style.pretty), expected)
          << "pretty " << style.pretty << ", after allocation " << n << " failed";
    }
    EXPECT_GT(failed, 0u) << "no allocation of the text failed";
  }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The figures run keeps per collector: what a sequence of runs leaves in
// them, when the health record's summary changes, and what a reload forgets.
#include "health/health.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "health/health_record.h"
#include "support/temp_dir.h"

namespace {

using zorvcache::CollectorFigures;
using zorvcache::Health;
using zorvcache::HealthSnapshot;
using zorvcache::RunReport;
using zorvcache::RunResult;

// Expected values are those right after the step's run. In the table summary_changed is true for a
// first run, for the first failure after a success, for the third failure in a row and for the
// success that ends a failing streak. The second failure leaves it false.
struct Step {
  RunResult result;
  bool summary_changed;
  std::uint32_t consecutive_failures;
  // The end time of the run that began the present streak, so it moves when success turns to
  // failure or back: failures at 100, 101 and 102 keep 100, and the success at 103 sets 103.
  std::uint32_t state_since;   // expected after the step
  // Stays 0 until the first success and keeps its value through later failures.
  std::uint32_t last_success;  // expected after the step
};

// Run i ends at time 100 + i.
const struct Case {
  const char* name;
  std::vector<Step> steps;
} kCases[] = {
    {"successes",
     {{RunResult::kChanged, true, 0, 100, 100},
      {RunResult::kUnchanged, false, 0, 100, 101},
      {RunResult::kChanged, false, 0, 100, 102}}},
    {"failing from the start, then healed",
     {{RunResult::kTimedOut, true, 1, 100, 0},
      {RunResult::kTimedOut, false, 2, 100, 0},
      {RunResult::kSignal, true, 3, 100, 0},
      {RunResult::kUnchanged, true, 0, 103, 103}}},
    {"a success breaks into failures",
     {{RunResult::kChanged, true, 0, 100, 100},
      {RunResult::kExitStatus, true, 1, 101, 100},
      {RunResult::kExitStatus, false, 2, 101, 100},
      {RunResult::kCannotStart, true, 3, 101, 100}}},
};

// Each case gets a new Health, so no count or streak carries over, and every figure is compared
// after every run, not just at the end.
TEST(HealthFigures, RunsLeaveTheirCountsStreaksAndSummaryChanges) {
  for (const Case& c : kCases) {
    Health health("test", 1);
    std::uint32_t time = 100;
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(RunResult::kCount));
    for (const Step& step : c.steps) {
      RunReport report;
      report.result = step.result;
      // The increment comes after the copy, so the run just recorded ended at time - 1, which the
      // last_run_time check uses.
      report.end_time = time++;
      // 2500 microseconds must show as 2 milliseconds: the fraction is cut off, not rounded up.
      report.duration_micros = 2500;
      // 3 << 20 is 3145728 bytes, reported below as 3 << 10, that is 3072 KiB.
      report.usage.peak_memory_bytes = 3 << 20;
      report.usage.cpu_micros = 7;
      report.usage.output_bytes = 11;
      EXPECT_EQ(health.RecordRun("g", "m", report), step.summary_changed) << c.name;
      ++counts[static_cast<std::size_t>(step.result)];
      const HealthSnapshot snapshot = health.Snapshot(0);
      ASSERT_EQ(snapshot.collectors.size(), 1u) << c.name;
      const CollectorFigures& figures = snapshot.collectors[0].figures;
      EXPECT_EQ(figures.last_result, step.result) << c.name;
      EXPECT_EQ(figures.consecutive_failures, step.consecutive_failures) << c.name;
      EXPECT_EQ(figures.state_since, step.state_since) << c.name;
      EXPECT_EQ(figures.last_success_time, step.last_success) << c.name;
      EXPECT_EQ(figures.last_run_time, time - 1) << c.name;
      EXPECT_EQ(figures.last_duration_millis, 2u) << c.name;
      EXPECT_EQ(figures.last_peak_memory_kib, 3u << 10) << c.name;
      EXPECT_EQ(figures.last_cpu_micros, 7u) << c.name;
      EXPECT_EQ(figures.last_output_bytes, 11u) << c.name;
      // Checks the counters of results that did not occur too, so a run counted under a second
      // result is caught.
      for (std::size_t r = 0; r < counts.size(); ++r) {
        EXPECT_EQ(figures.Runs(static_cast<RunResult>(r)), counts[r]) << c.name << " result " << r;
      }
    }
  }
}

TEST(HealthFigures, ReloadForgetsRemovedCollectorsAndKeepsTheOthersFigures) {
  Health health("test", 1);
  // Names that share prefixes, so that group and module must stay apart.
  EXPECT_FALSE(health.Configured({{"ab", "c"}, {"a", "bc"}, {"storage", "disk"}}));
  RunReport report;
  report.result = RunResult::kTimedOut;
  report.end_time = 50;
  health.RecordRun("ab", "c", report);
  health.RecordRun("a", "bc", report);
  // The reload drops two collectors, one of them with a recorded failure, and lists the new one
  // twice. It must report a change, while the first list and the repeated one at the end must not.
  EXPECT_TRUE(health.Configured({{"a", "bc"}, {"basic", "new"}, {"basic", "new"}}));
  const HealthSnapshot snapshot = health.Snapshot(0);
  // The doubled entry yields one collector, and the kept collector still has its failure from
  // before the reload.
  ASSERT_EQ(snapshot.collectors.size(), 2u);
  EXPECT_EQ(snapshot.collectors[0].group, "a");
  EXPECT_EQ(snapshot.collectors[0].module, "bc");
  EXPECT_EQ(snapshot.collectors[0].figures.consecutive_failures, 1u);
  EXPECT_EQ(snapshot.collectors[1].group, "basic");
  EXPECT_EQ(snapshot.collectors[1].module, "new");
  EXPECT_FALSE(snapshot.collectors[1].figures.Ran());
  EXPECT_FALSE(health.Configured({{"a", "bc"}, {"basic", "new"}}));
}

// With no change at all, a record still comes every period, and each one
// decrypts to the summary of the moment.
TEST(HealthRecordsTest, RecordComesEveryPeriodWithoutAChange) {
  zorvtest::UseTestKey();
  Health health("test", 1);
  health.Configured({{"g", "failing"}});
  RunReport report;
  report.result = RunResult::kTimedOut;
  report.end_time = 50;
  health.RecordRun("g", "failing", report);
  // These are declared outside the block so that they outlive the object whose callbacks fill
  // them. After the block they are read without the lock, which relies on no callback running once
  // that object is gone.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Json::Value> records;
  std::vector<std::string> lines;
  {
    zorvcache::HealthRecords made(
        health,
        [&](const Json::Value& record) {
          const std::lock_guard<std::mutex> lock(mutex);
          records.push_back(record);
          arrived.notify_all();
        },
        [&](const std::string& line) {
          const std::lock_guard<std::mutex> lock(mutex);
          lines.push_back(line);
        },
        std::chrono::seconds(1));
    // Declared after the record maker, so the lock is released first on leaving the block. A
    // callback waiting for the mutex can then finish while the maker is being destroyed.
    std::unique_lock<std::mutex> lock(mutex);
    // Two periods' records; the bound is generous for a loaded machine.
    ASSERT_TRUE(
        arrived.wait_for(lock, std::chrono::seconds(30), [&] { return records.size() >= 2; }))
        << records.size() << " records";
  }
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(lines.empty()) << lines.front();
  for (const Json::Value& record : records) {
    EXPECT_EQ(record["group_name"].asString(), "zorvcache");
    EXPECT_EQ(record["module_name"].asString(), "health");
    Json::Value summary;
    std::string errors;
    // The first data element is the encrypted text of the summary, itself a JSON document that
    // needs a second parse.
    const std::string text = zorvtest::Decrypt(record["data"][0].asString());
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &summary, &errors)) << errors;
    EXPECT_EQ(summary["failing"].asUInt(), 1u) << text;
    ASSERT_EQ(summary["collectors"].size(), 1u) << text;
    EXPECT_EQ(summary["collectors"][0]["module_name"].asString(), "failing") << text;
    EXPECT_EQ(summary["collectors"][0]["consecutive_failures"].asUInt(), 1u) << text;
  }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Report records as the command emits them, with really encrypted data.
#ifndef ZORV_TESTS_SUPPORT_REPORT_RECORDS_H_
#define ZORV_TESTS_SUPPORT_REPORT_RECORDS_H_

#include <gtest/gtest.h>
#include <json/value.h>

#include <ctime>
#include <string>
#include <vector>

#include "zorvcore/zorvcore.h"

namespace zorvtest {

// The record of collector `group`/`module` whose run printed `text`, encrypted
// with the key in use.
inline Json::Value EncryptedRecord(const std::string& group, const std::string& module,
                                   const std::string& text) {
  std::vector<char> buffer(TOLRACryptSzEncryptBound(text.size()));
  const int64_t written = TOLRACryptSzEncrypt(text.c_str(), buffer.data(), buffer.size());
  EXPECT_GT(written, 0) << "encryption failed with 0x" << std::hex << TOLRAErrGet();
  Json::Value record;
  record["data"].append(Json::Value(written > 0 ? buffer.data() : ""));
  record["group_name"] = group;
  record["module_name"] = module;
  record["collect_time"] = static_cast<Json::UInt64>(std::time(nullptr));
  return record;
}

}  // namespace zorvtest

#endif  // ZORV_TESTS_SUPPORT_REPORT_RECORDS_H_

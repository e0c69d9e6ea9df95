// SPDX-License-Identifier: Apache-2.0
#include "common/collector_id.h"

#include <algorithm>
#include <cstddef>

namespace zorvcache {

namespace {

// A line names this many collectors and counts the rest.
constexpr std::size_t kNamesShown = 5;

}  // namespace

CollectorId CollectorId::Of(const Json::Value& record) {
  const auto text = [&record](const char* member) {
    // A record that is not an object is not indexed but read as null, so it ends up as "?" like a
    // missing member or one that is not a string.
    const Json::Value& value = record.isObject() ? record[member] : Json::Value::nullSingleton();
    return value.isString() ? value.asString() : std::string("?");
  };
  return CollectorId{text("group_name"), text("module_name")};
}

std::string CollectorNames(const std::vector<CollectorId>& collectors) {
  std::string names;
  // Eight collectors give five names and " and 3 more"; five or fewer are all named, and none
  // gives an empty string.
  const std::size_t shown = std::min(collectors.size(), kNamesShown);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) names += ", ";
    names += collectors[i].Name();
  }
  if (shown < collectors.size()) {
    names += " and " + std::to_string(collectors.size() - shown) + " more";
  }
  return names;
}

}  // namespace zorvcache

// SPDX-License-Identifier: Apache-2.0
// Decryption of report records, and their names in messages.
#ifndef ZORVCACHE_TOOLS_REPORT_H_
#define ZORVCACHE_TOOLS_REPORT_H_

#include <json/value.h>

#include <string>

namespace zorvcache {

// Adds "decrypted" to a report record: an array holding the plaintext of each
// element of its "data" array, in order. On the first element that cannot be
// decrypted returns false with the cause in `reason` and leaves the record as
// it was.
bool AddDecrypted(Json::Value& record, std::string& reason);

// AddDecrypted, naming a record that cannot be decrypted (its position
// `index` among those shown) on standard error. Returns whether it could.
bool DecryptRecordOrSay(Json::Value& record, Json::ArrayIndex index);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_REPORT_H_

// SPDX-License-Identifier: Apache-2.0
// The wall clock in whole seconds, as the collectors' due times and the
// health figures count it; the command's one reading of it. Header-only, so
// that the sinks and the run loop share it without depending on each other.
#ifndef ZORVCACHE_TOOLS_COMMON_WALL_CLOCK_H_
#define ZORVCACHE_TOOLS_COMMON_WALL_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace zorvcache {

// Whole seconds since the epoch of `time` (0 before the epoch), by default of
// now.
inline std::uint64_t WallSeconds(
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now()) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMON_WALL_CLOCK_H_

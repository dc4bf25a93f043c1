// CXTime: a calendar time in whole seconds since 1970-01-01 00:00 UTC, a plain value; and
// timeGetTick, a monotonic millisecond clock for measuring intervals. Both are thread-safe.
#pragma once

#include <compare>
#include <cstdint>

namespace mesharo {

class CXTime {
 public:
  CXTime() = default;
  explicit CXTime(std::uint64_t secondsSince1970) : seconds_(secondsSince1970) {}

  // The current calendar time (the system clock, so it follows changes of the clock).
  static CXTime GetCurrentTime();
  // Seconds since 1970 UTC.
  std::uint64_t GetTime() const { return seconds_; }

  friend bool operator==(const CXTime&, const CXTime&) = default;
  friend auto operator<=>(const CXTime&, const CXTime&) = default;

 private:
  std::uint64_t seconds_ = 0;
};

// Milliseconds of a clock that never goes backwards (unaffected by changes of the calendar
// clock); only differences between two readings are meaningful.
std::uint64_t timeGetTick();

}  // namespace mesharo

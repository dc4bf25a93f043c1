#include "platform/mesharo/core/xtime.h"

#include <chrono>

namespace mesharo {

CXTime CXTime::GetCurrentTime() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 reads as 1970 rather than as a huge unsigned value.
  return CXTime(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

std::uint64_t timeGetTick() {
  const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count());
}

}  // namespace mesharo

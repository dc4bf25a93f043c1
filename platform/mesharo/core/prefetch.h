// PrefetchBytes: asks the processor to start loading the cache lines of [p, p + size), up to
// `maxLines` of them (the start of an object is what a read needs first). Loops over items
// scattered on the heap call it a few items ahead, so that the memory has arrived when the item's
// turn comes. Reads nothing and changes nothing; a null or stale pointer is harmless.
#pragma once

#include <cstddef>

namespace mesharo {

inline void PrefetchBytes(const void* p, std::size_t size, std::size_t maxLines = 8) {
#if defined(__GNUC__) || defined(__clang__)
  constexpr std::size_t kLine = 64;
  const auto* b = static_cast<const char*>(p);
  for (std::size_t at = 0; at < size && at < kLine * maxLines; at += kLine)
    __builtin_prefetch(b + at);
#else
  (void)p;
  (void)size;
  (void)maxLines;
#endif
}

}  // namespace mesharo

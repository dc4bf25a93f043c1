#include "apps/receiver/allocator.h"

#include <memory>

#if LUMORA_WITH_MIMALLOC
#include <mimalloc.h>
#endif

namespace lumora {

std::string AllocatorName() {
#if LUMORA_WITH_MIMALLOC
  // Linked is not the same as serving: a preloaded allocator would still come first.
  const auto probe = std::make_unique<char[]>(64);
  if (mi_is_in_heap_region(probe.get())) {
    const int v = mi_version();
    return "mimalloc " + std::to_string(v / 100) + "." + std::to_string(v / 10 % 10) + "." +
           std::to_string(v % 10);
  }
#endif
  return "system";
}

}  // namespace lumora

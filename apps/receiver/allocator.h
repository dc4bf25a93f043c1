// Which memory allocator serves this process: benchmarks print it beside their figures, since a
// merge's speed depends on it as much as on the merge itself.
#pragma once

#include <string>

namespace lumora {

// "mimalloc 2.0.9" when mimalloc serves malloc and operator new, "system" otherwise.
std::string AllocatorName();

}  // namespace lumora

/*
 * Wraps malloc and free, so callers share one matching allocation pair.
 */
#include "platform/mesharo/core/memory.h"

#include <cstdlib>

namespace mesharo {

void* XAlloc(std::size_t size) { return size == 0 ? nullptr : std::malloc(size); }

void XFree(void* buffer) { std::free(buffer); }

}  // namespace mesharo

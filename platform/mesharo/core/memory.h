// The library's memory allocation for buffers it hands to callers (serialised containers, saved
// records). A buffer from XAlloc is released with XFree, never with delete.
#pragma once

#include <cstddef>

namespace mesharo {

void* XAlloc(std::size_t size);  // null when size is 0 or memory is exhausted
void XFree(void* buffer);        // null is ignored

}  // namespace mesharo

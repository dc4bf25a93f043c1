#include "platform/mesharo/scene/geometry_allocator.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace mesharo::geometry_memory {
namespace {

constexpr std::size_t kPage = 4096;

// Asks the kernel to map the whole block now, in one call, instead of taking one page fault per
// page as the array is first written. Only a hint: when refused, pages fault in as usual.
void Populate(void* p, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kPage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace

void* Allocate(std::size_t bytes) {
  if (bytes < kPopulateThreshold) return ::operator new(bytes);
  if (bytes < kHugeThreshold) {
    void* p = ::operator new(bytes);
    Populate(p, bytes);
    return p;
  }
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (!p) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
  ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: failure leaves ordinary pages
#endif
  Populate(p, bytes);
  return p;
}

void Release(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kHugeThreshold)
    ::operator delete(p);
  else
    std::free(p);
}

}  // namespace mesharo::geometry_memory

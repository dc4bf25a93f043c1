// CGeometryAllocator<T>: the allocator of the library's geometry arrays (points, faces, UV data).
// Arrays of 2 MiB and more are placed on 2 MiB boundaries and offered to the kernel for huge pages,
// so that filling a large mesh costs a few page faults instead of one per 4 KiB. Stateless and
// thread-safe; behaves as std::allocator otherwise.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace mesharo {

namespace geometry_memory {
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
inline constexpr std::size_t kHugeThreshold = std::size_t{1} << 20;
inline constexpr std::size_t kPopulateThreshold = std::size_t{256} << 10;
// Large blocks come from aligned_alloc (released with free), small ones from operator new.
void* Allocate(std::size_t bytes);
void Release(void* p, std::size_t bytes) noexcept;
}  // namespace geometry_memory

template <class T>
class CGeometryAllocator {
 public:
  using value_type = T;

  CGeometryAllocator() noexcept = default;
  template <class U>
  CGeometryAllocator(const CGeometryAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(geometry_memory::Allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { geometry_memory::Release(p, n * sizeof(T)); }

  friend bool operator==(const CGeometryAllocator&, const CGeometryAllocator&) { return true; }
};

}  // namespace mesharo

// The stand-in's table of open handles, internal to platform/windows. A handle value is a number
// handed out once (never a pointer), so a stale or forged handle is looked up and refused rather
// than dereferenced. The table shares ownership of each object with the calls using it, so closing
// a handle on one thread while another uses it is safe. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>

namespace winstub::internal {

class HandleObject {
 public:
  virtual ~HandleObject() = default;
};

// The objects CloseHandle releases (snapshots, processes, threads); registry keys are not.
class KernelObject : public HandleObject {};

// Adds `object` and returns its new handle value (non-zero, a multiple of 4, below 0x80000000 so
// that it never meets the registry's predefined roots); 0 when the table is full.
std::uintptr_t AddHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> FindHandle(std::uintptr_t handle);
// Removes the handle when its object is a T; false when no such handle is open.
template <class T>
bool RemoveHandleOf(std::uintptr_t handle);
bool RemoveHandleIf(std::uintptr_t handle, bool (*matches)(const HandleObject&));

template <class T>
std::shared_ptr<T> FindHandleOf(std::uintptr_t handle) {
  return std::dynamic_pointer_cast<T>(FindHandle(handle));
}

template <class T>
bool RemoveHandleOf(std::uintptr_t handle) {
  return RemoveHandleIf(handle, [](const HandleObject& object) {
    return dynamic_cast<const T*>(&object) != nullptr;
  });
}

}  // namespace winstub::internal

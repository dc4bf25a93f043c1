// C3DKeyframable: the keyframes of a scene node, kept in time order per key type; owns its keys.
// A node's local matrix at a time is the matrix of the last matrix key at or before that time
// (the first key before the first time, the identity without keys). Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/scene/key.h"

namespace mesharo {

class C3DKeyframable {
 public:
  C3DKeyframable() = default;
  C3DKeyframable(const C3DKeyframable& other);  // clones the keys
  C3DKeyframable& operator=(const C3DKeyframable& other);
  virtual ~C3DKeyframable() = default;

  // Adds a key (taken over), replacing a key of the same type and time; returns it. Null in,
  // or a key whose time is not a number (it would have no place in time order), gives null.
  C3DKey* AddKey(std::unique_ptr<C3DKey> key);
  // Creates and adds a key of `type` at `time` with `flags` — a C3DMatrixKey holding the
  // identity for kKeyTypeMatrix, the only type this library knows; null for any other type.
  C3DKey* CreateKey(double time, std::uint64_t type, std::uint32_t flags);
  C3DMatrixKey* CreateMatrixKey(double time, const C4x4TMatrix<float>& matrix);
  bool DeleteKey(const C3DKey* key);
  void DeleteAllKeys() { keys_.clear(); }

  XIndex GetKeyCount() const { return static_cast<XIndex>(keys_.size()); }
  // By position in time order; CXInvalidArgException out of range.
  C3DKey* GetKey(XIndex i) const;
  C3DKey* FindKey(std::uint64_t type, double time) const;
  // The matrix key in force at `time` (see above); null without matrix keys.
  const C3DMatrixKey* GetMatrixKeyAt(double time) const;
  // Its matrix, or the identity.
  C4x4TMatrix<float> GetMatrixAt(double time) const;

 private:
  std::vector<std::unique_ptr<C3DKey>> keys_;  // ascending time; ties keep insertion order
};

}  // namespace mesharo

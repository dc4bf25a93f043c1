/*
 * Keeps a node's keys in one vector sorted by time and answers which matrix applies at a moment.
 * Insertion goes through AddKey, which maintains the order that GetMatrixKeyAt relies on; the
 * lookups are linear scans.
 */
#include "platform/mesharo/scene/keyframable.h"

#include <algorithm>
#include <cmath>

#include "platform/mesharo/core/exceptions.h"

namespace mesharo {

C3DKeyframable::C3DKeyframable(const C3DKeyframable& other) { *this = other; }

C3DKeyframable& C3DKeyframable::operator=(const C3DKeyframable& other) {
  if (this == &other) return *this;
  std::vector<std::unique_ptr<C3DKey>> keys;
  keys.reserve(other.keys_.size());
  for (const auto& k : other.keys_) keys.push_back(k->Clone());
  // The clones are built aside and swapped in last, so a failing Clone leaves the present keys
  // untouched. The old keys die on return, along with pointers to them.
  keys_.swap(keys);
  return *this;
}

C3DKey* C3DKeyframable::AddKey(std::unique_ptr<C3DKey> key) {
  if (!key || std::isnan(key->GetTime())) return nullptr;
  for (auto& k : keys_)
    if (k->GetKeyType() == key->GetKeyType() && k->GetTime() == key->GetTime()) {
      // Equal time means the slot stays in order. The replaced key is destroyed, so pointers to it
      // dangle.
      k = std::move(key);
      return k.get();
    }
  // After every key at or before its time: equal times keep insertion order.
  auto at =
      std::upper_bound(keys_.begin(), keys_.end(), key->GetTime(),
                       [](double t, const std::unique_ptr<C3DKey>& k) { return t < k->GetTime(); });
  return keys_.insert(at, std::move(key))->get();
}

C3DKey* C3DKeyframable::CreateKey(double time, std::uint64_t type, std::uint32_t flags) {
  if (type != kKeyTypeMatrix) return nullptr;
  return AddKey(std::make_unique<C3DMatrixKey>(time, flags));
}

C3DMatrixKey* C3DKeyframable::CreateMatrixKey(double time, const C4x4TMatrix<float>& matrix) {
  // The downcast holds because AddKey returns the very key passed in, or null for a NaN time.
  return static_cast<C3DMatrixKey*>(AddKey(std::make_unique<C3DMatrixKey>(time, 0, matrix)));
}

bool C3DKeyframable::DeleteKey(const C3DKey* key) {
  auto it = std::find_if(keys_.begin(), keys_.end(), [&](const auto& k) { return k.get() == key; });
  if (it == keys_.end()) return false;
  keys_.erase(it);
  return true;
}

C3DKey* C3DKeyframable::GetKey(XIndex i) const {
  if (i < 0 || i >= GetKeyCount())
    throw CXInvalidArgException("C3DKeyframable: key index out of range");
  return keys_[static_cast<std::size_t>(i)].get();
}

C3DKey* C3DKeyframable::FindKey(std::uint64_t type, double time) const {
  for (const auto& k : keys_)
    if (k->GetKeyType() == type && k->GetTime() == time) return k.get();
  return nullptr;
}

const C3DMatrixKey* C3DKeyframable::GetMatrixKeyAt(double time) const {
  const C3DMatrixKey* first = nullptr;
  const C3DMatrixKey* inForce = nullptr;
  for (const auto& k : keys_) {
    if (k->GetKeyType() != kKeyTypeMatrix) continue;
    const auto* m = static_cast<const C3DMatrixKey*>(k.get());
    if (!first) first = m;
    // No early exit: the last match wins. With matrix keys at 1 and 3, time 2 gives the key at 1,
    // and time 0 leaves inForce null, so the first key is returned.
    if (m->GetTime() <= time) inForce = m;
  }
  return inForce ? inForce : first;
}

C4x4TMatrix<float> C3DKeyframable::GetMatrixAt(double time) const {
  const C3DMatrixKey* k = GetMatrixKeyAt(time);
  return k ? k->GetMatrix() : C4x4TMatrix<float>();
}

}  // namespace mesharo

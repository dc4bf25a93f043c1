// Helpers of the record tests: build a record from hand-made stores (to feed it bytes and keys a
// well-behaved writer would not produce) and look at the stores a record writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "linktag/linktag.h"
#include "platform/mesharo/core/custom_data.h"

namespace mesharo::testing_record {

namespace key = link_tag_key;

// A record whose stores are exactly `core` and `runtime`.
inline void ReadStores(CLinkTag& record, const CCustomData& core, const CCustomData& runtime) {
  CCustomData container;
  container.SetCustom(key::kCoreStore, core);
  container.SetCustom(key::kRuntimeStore, runtime);
  record.GetLinkTag(container);
}

inline CCustomData CoreOf(const CLinkTag& record) {
  CCustomData container;
  record.SetLinkTag(container);
  CCustomData core;
  container.GetCustom(key::kCoreStore, core);
  return core;
}

inline CCustomData RuntimeOf(const CLinkTag& record) {
  CCustomData container;
  record.SetLinkTag(container);
  CCustomData runtime;
  container.GetCustom(key::kRuntimeStore, runtime);
  return runtime;
}

inline CXArray<std::uint64_t> Guids(std::initializer_list<std::uint64_t> values) {
  CXArray<std::uint64_t> out;
  for (std::uint64_t v : values) out.Add(v);
  return out;
}

inline std::vector<std::uint64_t> Sorted(const CXArray<std::uint64_t>& values) {
  std::vector<std::uint64_t> out(values.begin(), values.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Exposes the protected operations that the sender and receiver use.
class ExposedTag : public CLinkTag {
 public:
  using CLinkTag::CLinkTag;
  using CLinkTag::GetChecksum;
  using CLinkTag::HasChecksum;
  using CLinkTag::Serialize;
  using CLinkTag::SetChecksum;
  using CLinkTag::SetCompatibleVersion;
};

}  // namespace mesharo::testing_record

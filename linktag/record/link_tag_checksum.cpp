// CLinkTag::SetChecksum: the content checksum of a node's object. Beyond the scene library's
// checksums of the geometry and of the object's own custom data, it follows the order in which
// the faces use materials, a few face flags, and the GUIDs of the materials used, so that a node
// whose faces were re-assigned to other (or re-identified) materials compares as changed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "linktag/record/exchanger_callbacks.h"
#include "linktag/record/link_tag.h"
#include "linktag/record/link_tag_keys.h"
#include "platform/mesharo/scene/geom_object.h"
#include "platform/mesharo/scene/scene.h"

namespace mesharo {

namespace key = link_tag_key;

namespace {

// Parts of the object covered by the scene library's checksum: points, faces and UVW channels.
constexpr std::uint32_t kObjectChecksumFlags = 0x15;
// Face property bits that count.
constexpr std::uint32_t kFaceChecksumBits = 0x34;
// The record's own containers, left out of the object's custom-data checksum: the record being
// computed lives there.
constexpr std::uint32_t kRecordContainers[] = {key::kCoreStore, key::kRuntimeStore, 0};

// Thomas Wang's 64-to-32-bit integer hash.
std::uint32_t WangHash64To32(std::uint64_t k) {
  k = (k << 18) - k - 1;
  k ^= k >> 31;
  k *= 21;
  k ^= k >> 11;
  k *= 65;
  k ^= k >> 22;
  return static_cast<std::uint32_t>(k);
}

// The ordinal of each material in the order the faces first use it (1, 2, ...). Objects use few
// materials and runs of faces share one, so the first ones sit in a short inline array searched
// after the last one found; a hash map takes the rest only for objects that use many. Nothing is
// allocated for an object of up to kInline materials.
class MaterialOrdinals {
 public:
  // The material's ordinal, or 0 when it has none yet.
  std::uint32_t Find(std::uint32_t material) {
    if (count_ > 0 && inline_[last_].material == material) return inline_[last_].ordinal;
    for (std::size_t i = 0; i < count_; ++i) {
      if (inline_[i].material == material) {
        last_ = i;
        return inline_[i].ordinal;
      }
    }
    if (overflow_) {
      const auto found = overflow_->find(material);
      if (found != overflow_->end()) return found->second;
    }
    return 0;
  }
  // Precondition: Find(material) is 0.
  void Add(std::uint32_t material, std::uint32_t ordinal) {
    if (count_ < kInline) {
      inline_[count_] = {material, ordinal};
      last_ = count_++;
      return;
    }
    if (!overflow_) overflow_.emplace();
    overflow_->emplace(material, ordinal);
  }

 private:
  static constexpr std::size_t kInline = 16;
  struct Slot {
    std::uint32_t material;
    std::uint32_t ordinal;
  };
  Slot inline_[kInline];
  std::size_t count_ = 0;
  std::size_t last_ = 0;
  std::optional<std::unordered_map<std::uint32_t, std::uint32_t>> overflow_;
};

}  // namespace

void CLinkTag::SetChecksum(const C3DBaseObject* object) {
  if (object == nullptr) {
    RemoveCustom(key::kChecksum);
    return;
  }
  std::uint32_t s = object->GetCustomDataChecksum(kRecordContainers);
  s += object->GetChecksum(kObjectChecksumFlags);

  const C3DGeomObject* geometry = object->AsGeomObject();
  const C3DFaceList* faces = geometry != nullptr ? geometry->GetFaceList() : nullptr;
  if (faces != nullptr) {
    const C3DScene* scene = object->GetScene();
    MaterialOrdinals ordinals;
    std::uint32_t next = 1;
    // One record reads the materials' records, made only when a used material exists.
    std::optional<CLinkTag> record;
    const XIndex count = faces->GetFaceCount();
    for (XIndex i = 0; i < count; ++i) {
      const C3DFace& face = faces->GetFace(i);
      s += (face.GetProperty() & kFaceChecksumBits) << 4;
      const std::uint32_t material = face.GetMaterialID();
      if (const std::uint32_t ordinal = ordinals.Find(material); ordinal != 0) {
        s += (ordinal + s) << 4;
        continue;
      }
      s += (next + s) << 4;
      ordinals.Add(material, next++);
      const C3DMaterial* used = scene != nullptr ? scene->GetMaterialByID(material) : nullptr;
      if (used != nullptr) {
        // A material without a record still counts, with GUID 0.
        if (!record) record.emplace();
        const bool read = ExchangerCallbacks::GetLinkTag(used, *record);
        s += WangHash64To32(read ? record->GetObjectGuid() : 0);
      }
    }
  }
  SetUInt(key::kChecksum, s);
}

}  // namespace mesharo

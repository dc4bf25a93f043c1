/*
 * Copies, edits and compares materials, each of which owns its texture maps through unique
 * pointers. Copying therefore duplicates every map, and comparison looks at map contents rather
 * than addresses.
 */
#include "platform/mesharo/scene/material.h"

#include "platform/mesharo/core/exceptions.h"

namespace mesharo {

// The ID is set here because the assignment that copies the rest leaves it alone.
C3DMaterial::C3DMaterial(const C3DMaterial& other) : id_(other.id_) { *this = other; }

C3DMaterial& C3DMaterial::operator=(const C3DMaterial& other) {
  if (this == &other) return *this;
  name_ = other.name_;
  for (int c = 0; c < kMaterialChannelCount; ++c) {
    diffuse_[c] = other.diffuse_[c];
    transparency_[c] = other.transparency_[c];
  }
  flags_ = other.flags_;
  std::vector<std::unique_ptr<CMaterialMap>> maps;
  maps.reserve(other.maps_.size());
  for (const auto& m : other.maps_) maps.push_back(std::make_unique<CMaterialMap>(*m));
  // Frees this material's former maps when the local vector goes out of scope; pointers obtained
  // from GetMaterialMap before the assignment become invalid.
  maps_.swap(maps);
  custom_data_ = other.custom_data_;
  return *this;
}

C3DMaterial::~C3DMaterial() = default;

void C3DMaterial::SetDiffuseColor(int channel, const CRGBColor& color) {
  if (channel == 0 || channel == 1) diffuse_[channel] = color;
}

void C3DMaterial::SetTransparencyFactor(int channel, float factor) {
  if (channel == 0 || channel == 1) transparency_[channel] = factor;
}

CMaterialMap* C3DMaterial::AddMaterialMap(const wchar_t* bitmapPath, float strength,
                                          std::uint32_t type, std::uint32_t projection) {
  if (!bitmapPath || !*bitmapPath) return nullptr;
  return AddMaterialMap(std::make_unique<CMaterialMap>(bitmapPath, strength, type, projection));
}

CMaterialMap* C3DMaterial::AddMaterialMap(std::unique_ptr<CMaterialMap> map) {
  if (!map) return nullptr;
  // Types are not checked for duplicates: a second map of one type is kept, but GetMaterialMap
  // still finds the earlier one, so reach the later by position.
  maps_.push_back(std::move(map));
  return maps_.back().get();
}

CMaterialMap* C3DMaterial::GetMaterialMap(std::uint32_t type) const {
  for (const auto& m : maps_)
    if (m->GetType() == type) return m.get();
  return nullptr;
}

CMaterialMap* C3DMaterial::GetMaterialMapAt(XIndex i) const {
  if (i < 0 || i >= GetMaterialMapCount())
    throw CXInvalidArgException("C3DMaterial: map index out of range");
  return maps_[static_cast<std::size_t>(i)].get();
}

bool operator==(const C3DMaterial& a, const C3DMaterial& b) {
  if (a.id_ != b.id_ || !(a.name_ == b.name_) || a.flags_ != b.flags_ ||
      a.maps_.size() != b.maps_.size() || !(a.custom_data_ == b.custom_data_))
    return false;
  for (int c = 0; c < kMaterialChannelCount; ++c)
    if (!(a.diffuse_[c] == b.diffuse_[c]) || a.transparency_[c] != b.transparency_[c]) return false;
  // Sizes were compared above, so i is valid in both vectors. Order counts: the same two different
  // maps added in reverse order make the materials unequal.
  for (std::size_t i = 0; i < a.maps_.size(); ++i)
    if (!(*a.maps_[i] == *b.maps_[i])) return false;
  return true;
}

}  // namespace mesharo

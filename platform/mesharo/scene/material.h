// C3DMaterial: a material of a scene — 32-bit ID (unique in its scene), name, diffuse colour and
// transparency per channel (0 front, 1 back), flags, texture maps (owned) and custom data for
// metadata. Owned by its C3DScene. Not thread-safe (the custom data has its own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mesharo/core/custom_data.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/core/xstring.h"
#include "platform/mesharo/scene/color.h"
#include "platform/mesharo/scene/material_map.h"

namespace mesharo {

// Material flags. Bits not listed are free for the application and carried unchanged.
inline constexpr std::uint32_t kMaterialHasColor = 2;  // colour and opacity come from the source
inline constexpr std::uint32_t kMaterialImported = 4;  // made by an importer, not by the user

inline constexpr int kMaterialChannelCount = 2;  // 0 front, 1 back

class C3DMaterial {
 public:
  explicit C3DMaterial(std::uint32_t id = 0) : id_(id) {}
  C3DMaterial(const C3DMaterial& other);
  // Copies everything but the material ID (a scene keys its materials by ID).
  C3DMaterial& operator=(const C3DMaterial& other);
  ~C3DMaterial();

  std::uint32_t GetMaterialID() const { return id_; }

  const CXString& GetName() const { return name_; }
  void SetName(const wchar_t* name) { name_ = name; }

  // Channel 0 or 1; other channels are ignored by the setters and read as channel 0.
  CRGBColor GetDiffuseColor(int channel = 0) const { return diffuse_[Channel(channel)]; }
  void SetDiffuseColor(int channel, const CRGBColor& color);
  // 0 opaque, 1 fully transparent.
  float GetTransparencyFactor(int channel = 0) const { return transparency_[Channel(channel)]; }
  void SetTransparencyFactor(int channel, float factor);

  std::uint32_t GetFlags() const { return flags_; }
  bool GetFlag(std::uint32_t flag) const { return (flags_ & flag) == flag; }
  void SetFlag(std::uint32_t flag, bool on) { flags_ = on ? (flags_ | flag) : (flags_ & ~flag); }
  void SetFlags(std::uint32_t flags) { flags_ = flags; }

  // Texture maps, in the order added. AddMaterialMap returns the new map (owned by the
  // material), or null when the path is null or empty.
  CMaterialMap* AddMaterialMap(const wchar_t* bitmapPath, float strength, std::uint32_t type,
                               std::uint32_t projection);
  CMaterialMap* AddMaterialMap(std::unique_ptr<CMaterialMap> map);
  // The first map of `type`, or null.
  CMaterialMap* GetMaterialMap(std::uint32_t type) const;
  XIndex GetMaterialMapCount() const { return static_cast<XIndex>(maps_.size()); }
  // By position; CXInvalidArgException out of range.
  CMaterialMap* GetMaterialMapAt(XIndex i) const;
  void RemoveAllMaps() { maps_.clear(); }

  // The material's metadata container; never null.
  CCustomData* GetCustomData() { return &custom_data_; }
  const CCustomData* GetCustomData() const { return &custom_data_; }

  // Field by field, ID included.
  friend bool operator==(const C3DMaterial& a, const C3DMaterial& b);

 private:
  friend class C3DScene;  // CopyMaterials keeps IDs
  static int Channel(int c) { return c == 1 ? 1 : 0; }

  std::uint32_t id_;
  CXString name_;
  CRGBColor diffuse_[kMaterialChannelCount];
  float transparency_[kMaterialChannelCount] = {0.0f, 0.0f};
  std::uint32_t flags_ = 0;
  std::vector<std::unique_ptr<CMaterialMap>> maps_;
  CCustomData custom_data_;
};

}  // namespace mesharo

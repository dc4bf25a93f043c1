// CMaterialMap: one texture map of a material — the bitmap file, what the map is used for (type),
// how it is projected, which UVW channel it reads, its strength and flags. Owned by its
// C3DMaterial; copies are independent. Not thread-safe.
#pragma once

#include <cstdint>

#include "platform/mesharo/core/xstring.h"

namespace mesharo {

class C3DScene;

// Map types.
inline constexpr std::uint32_t kMapDiffuse = 1;  // colour texture
inline constexpr std::uint32_t kMapBump = 2;
inline constexpr std::uint32_t kMapOpacity = 3;
// Projections.
inline constexpr std::uint32_t kProjectionUVW = 1;  // coordinates from the map's UVW channel
inline constexpr std::uint32_t kProjectionPlanar = 2;
// Map flags.
inline constexpr std::uint32_t kMapNoAlpha = 4;  // ignore the image's alpha channel

class CMaterialMap {
 public:
  CMaterialMap() = default;
  CMaterialMap(const wchar_t* bitmapPath, float strength, std::uint32_t type,
               std::uint32_t projection)
      : path_(bitmapPath), strength_(strength), type_(type), projection_(projection) {}

  // The path as stored. `scene` (may be null) is the material's scene; with `fileNameOnly` only
  // the part after the last '/' or '\'; with `absolute` a relative path is made absolute against
  // the current directory.
  CXString GetBitmapPath(const C3DScene* scene, bool fileNameOnly, bool absolute) const;
  const CXString& GetPath() const { return path_; }
  void SetBitmapPath(const wchar_t* path) { path_ = path; }

  std::uint32_t GetType() const { return type_; }
  void SetType(std::uint32_t type) { type_ = type; }
  std::uint32_t GetProjection() const { return projection_; }
  void SetProjection(std::uint32_t projection) { projection_ = projection; }
  float GetStrength() const { return strength_; }
  void SetStrength(float strength) { strength_ = strength; }

  // The UVW channel the map reads. `locked` marks the choice as made by the producer, so that
  // tools that reassign channels leave it alone.
  std::uint32_t GetChannelID() const { return channel_id_; }
  bool IsChannelLocked() const { return channel_locked_; }
  void SetChannelID(std::uint32_t channelId, bool locked) {
    channel_id_ = channelId;
    channel_locked_ = locked;
  }

  std::uint32_t GetFlags() const { return flags_; }
  bool GetFlag(std::uint32_t flag) const { return (flags_ & flag) == flag; }
  void SetFlag(std::uint32_t flag, bool on) { flags_ = on ? (flags_ | flag) : (flags_ & ~flag); }
  void SetFlags(std::uint32_t flags) { flags_ = flags; }

  friend bool operator==(const CMaterialMap&, const CMaterialMap&) = default;

 private:
  CXString path_;
  float strength_ = 1.0f;
  std::uint32_t type_ = kMapDiffuse;
  std::uint32_t projection_ = kProjectionUVW;
  std::uint32_t channel_id_ = 1;
  bool channel_locked_ = false;
  std::uint32_t flags_ = 0;
};

}  // namespace mesharo

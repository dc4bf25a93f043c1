// Object kinds of the scene library: the value C3DBaseObject::GetKindOf returns, one bit each, so
// that traversals and queries select objects with a mask of several kinds. Constants only.
#pragma once

#include <cstdint>

namespace mesharo {

inline constexpr std::uint32_t kKindObject = 1;           // C3DObject: polygon mesh
inline constexpr std::uint32_t kKindCurve = 2;            // C3DCurve: polyline
inline constexpr std::uint32_t kKindMultiresolution = 4;  // CMultiresolutionObject
inline constexpr std::uint32_t kKindGroup = 8;            // C3DGroup: a container without data
inline constexpr std::uint32_t kKindCamera = 32;          // C3DCamera
// Bit 16 is reserved; no object kind uses it.

// The geometry kinds: objects deriving from C3DGeomObject (points, optional faces and channels).
inline constexpr std::uint32_t kKindGeometry = kKindObject | kKindCurve | kKindMultiresolution;
// Every kind; as a traversal mask it also selects nodes that hold no object.
inline constexpr std::uint32_t kAllKinds = 0xFFFFFFFFu;

}  // namespace mesharo

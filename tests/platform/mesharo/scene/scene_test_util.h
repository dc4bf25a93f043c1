// Builders and comparisons shared by the scene library's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/mesharo/mesharo.h"

namespace mesharo::testing {

// A square (two triangles over four points) at height z, with a front channel and, when asked,
// a back channel and back-face materials.
inline std::unique_ptr<C3DObject> MakeSquare(float z = 0.0f, std::uint32_t material = 1,
                                             bool backSide = false) {
  // The corners run around the unit square. Faces 0-1-2 and 0-2-3 share the diagonal from point 0
  // to point 2.
  auto object = std::make_unique<C3DObject>();
  auto points = std::make_unique<C3DPointList>();
  points->Add(0, 0, z);
  points->Add(1, 0, z);
  points->Add(1, 1, z);
  points->Add(0, 1, z);
  auto faces = std::make_unique<C3DFaceList>();
  faces->AddFace(0, 1, 2, material);
  faces->AddFace(0, 2, 3, material, kFaceHidden);
  auto front = std::make_unique<CUVWChannel>(kChannelFront);
  // The UV points repeat the x and y of the mesh points in the same order, so the UV faces can use
  // the same corner numbers as the mesh faces.
  front->AddPoint({0, 0, 0});
  front->AddPoint({1, 0, 0});
  front->AddPoint({1, 1, 0});
  front->AddPoint({0, 1, 0});
  front->AddFace(0, 1, 2);
  front->AddFace(0, 2, 3);
  if (backSide) {
    // Only the second face gets a back material, one above the front: material 3 gives 4. This has
    // to happen before the face list is moved into the object.
    faces->SetBackFaceMaterial(1, material + 1);
    auto back = std::make_unique<CUVWChannel>(kChannelBack);
    back->AddPoint({0.5f, 0.5f, 0});
    // A channel needs one UV face for each mesh face or the scene will not encode. The first
    // collapses onto the single UV point; the second is marked as having no coordinates.
    back->AddFace(0, 0, 0);
    back->AddFace(0, 0, 0, kUVFaceNoCoordinates);
    // Added before the front channel, so channel positions differ with backSide. Find a channel by
    // its ID, not by its index.
    object->AddUVWChannel(std::move(back));
  }
  object->SetPointList(std::move(points));
  object->SetFaceList(std::move(faces));
  object->AddUVWChannel(std::move(front));
  object->SetFaceMode(kFaceModeTriangles);
  return object;
}

inline std::unique_ptr<C3DSceneNode> MakeNode(const wchar_t* name,
                                              std::unique_ptr<C3DBaseObject> object = nullptr) {
  auto node = std::make_unique<C3DSceneNode>(name);
  node->SetObject(std::move(object));
  return node;
}

// Gives names a form that tests can compare and print. Characters outside ASCII become UTF-8, so
// an e with an acute accent compares as the bytes c3 a9.
inline std::string Narrow(const CXString& s) { return ToUtf8(s.view()); }

// Geometry, kind and custom data equal (data identity not compared).
inline void ExpectObjectsEqual(const C3DBaseObject& a, const C3DBaseObject& b,
                               const std::string& where) {
  SCOPED_TRACE(where);
  // A failed ASSERT leaves this function only; the caller carries on with its own checks.
  ASSERT_EQ(a.GetKindOf(), b.GetKindOf());
  EXPECT_TRUE(a.GetCustomData() == b.GetCustomData());
  const C3DGeomObject* ga = a.AsGeomObject();
  const C3DGeomObject* gb = b.AsGeomObject();
  // Passes when both have geometry or neither has. After the return below, both pointers can be
  // dereferenced.
  ASSERT_EQ(ga == nullptr, gb == nullptr);
  if (!ga) return;
  EXPECT_EQ(ga->GetFaceMode(), gb->GetFaceMode());
  ASSERT_EQ(ga->GetPointList() == nullptr, gb->GetPointList() == nullptr);
  if (ga->GetPointList()) {
    EXPECT_TRUE(*ga->GetPointList() == *gb->GetPointList());
  }
  ASSERT_EQ(ga->GetFaceList() == nullptr, gb->GetFaceList() == nullptr);
  if (ga->GetFaceList()) {
    EXPECT_TRUE(*ga->GetFaceList() == *gb->GetFaceList());
  }
  // Equal counts keep the index valid for both objects. Channels are compared by position, so
  // their order matters too.
  ASSERT_EQ(ga->GetUVWChannelCount(), gb->GetUVWChannelCount());
  for (XIndex i = 0; i < ga->GetUVWChannelCount(); ++i)
    EXPECT_TRUE(*ga->GetUVWChannel(i) == *gb->GetUVWChannel(i)) << "channel " << i;
}

// Name, flags, keys, custom data and object equal; with `children` the subtrees too.
inline void ExpectNodesEqual(const C3DSceneNode& a, const C3DSceneNode& b, bool children) {
  const std::string where = Narrow(a.GetName());
  SCOPED_TRACE(where);
  EXPECT_EQ(Narrow(a.GetName()), Narrow(b.GetName()));
  EXPECT_EQ(a.GetFlags(), b.GetFlags());
  ASSERT_EQ(a.GetKeyCount(), b.GetKeyCount());
  for (XIndex i = 0; i < a.GetKeyCount(); ++i) {
    // The cast is unchecked: callers must pass nodes whose keys are all matrix keys.
    const auto* ka = static_cast<const C3DMatrixKey*>(a.GetKey(i));
    const auto* kb = static_cast<const C3DMatrixKey*>(b.GetKey(i));
    EXPECT_EQ(ka->GetTime(), kb->GetTime());
    EXPECT_EQ(ka->GetFlags(), kb->GetFlags());
    EXPECT_TRUE(ka->GetMatrix() == kb->GetMatrix());
  }
  EXPECT_TRUE(a.GetCustomData() == b.GetCustomData());
  ASSERT_EQ(a.GetBaseObject() == nullptr, b.GetBaseObject() == nullptr);
  if (a.GetBaseObject()) ExpectObjectsEqual(*a.GetBaseObject(), *b.GetBaseObject(), where);
  if (!children) return;
  // The loop tests only ca, so equal counts are what keep cb from running out first.
  ASSERT_EQ(a.GetChildCount(), b.GetChildCount());
  for (const C3DSceneNode *ca = a.GetFirstChild(), *cb = b.GetFirstChild(); ca;
       ca = ca->GetNextSibling(), cb = cb->GetNextSibling())
    ExpectNodesEqual(*ca, *cb, true);
}

}  // namespace mesharo::testing

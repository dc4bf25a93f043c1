// Geometry lists and operations: faces and back materials, channels, preparation, welding,
// triangulation, and matrices.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/mesharo/mesharo.h"
#include "tests/platform/mesharo/scene/scene_test_util.h"

namespace mesharo {
namespace {

using testing::MakeSquare;

TEST(FaceList, BackMaterialsAndCounts) {
  C3DFaceList faces;
  faces.AddFace(0, 1, 2, 5);
  faces.AddFace(0, 2, 3, 5, kFaceHidden);
  faces.AddFace(1, 2, 3, 6, kFaceHidden | 16);
  EXPECT_EQ(faces.GetNumberOfFaces(kFaceHidden), 2);
  EXPECT_EQ(faces.GetNumberOfFaces(kFaceHidden | 16), 1);
  EXPECT_EQ(faces.GetNumberOfFaces(0), 3);
  EXPECT_FALSE(faces.HasBackFaceMaterials());
  EXPECT_EQ(faces.GetBackFaceMaterial(2), 6u);  // the front one without a table
  EXPECT_THROW(faces.GetFace(3), CXInvalidArgException);

  faces.SetBackFaceMaterial(1, 9);
  ASSERT_TRUE(faces.HasBackFaceMaterials());
  EXPECT_EQ(faces.GetBackFaceMaterial(0), 5u);
  faces.AddFace(0, 1, 3, 7);
  EXPECT_EQ(faces.GetBackFaceMaterial(3), 7u);
  XIndex diff = 0;
  EXPECT_FALSE(faces.CompareBackAndFrontMaterials(true, false, &diff));
  EXPECT_EQ(diff, 1);
  EXPECT_TRUE(faces.HasBackFaceMaterials());
  // Face 1 is hidden: ignoring hidden faces the table matches and goes.
  EXPECT_TRUE(faces.CompareBackAndFrontMaterials(false, true, &diff));
  EXPECT_TRUE(faces.HasBackFaceMaterials());
  EXPECT_TRUE(faces.CompareBackAndFrontMaterials(true, true, &diff));
  EXPECT_EQ(diff, -1);
  EXPECT_FALSE(faces.HasBackFaceMaterials());

  faces.SetBackFaceMaterial(0, 1);
  faces.SetSize(2);
  EXPECT_EQ(faces.back_materials().size(), 2u);
  faces.SetSize(5);
  EXPECT_EQ(faces.GetBackFaceMaterial(4), 0u);
}

TEST(UVWChannel, EqualCoordinatesCompareEqualWhateverTheIndices) {
  CUVWChannel front(kChannelFront), back(kChannelBack);
  front.AddPoint({0, 0, 0});
  front.AddPoint({1, 0, 0});
  front.AddFace(0, 1, 0);
  front.AddFace(0, 0, 0, kUVFaceNoCoordinates);
  back.AddPoint({1, 0, 0});
  back.AddPoint({0, 0, 0});
  back.AddFace(1, 0, 1);
  back.AddFace(7, 7, 7, kUVFaceNoCoordinates);  // indices of a face without coordinates: ignored
  EXPECT_TRUE(front.IsEqual(back));
  EXPECT_FALSE(front == back);
  back.GetPoint(0) = {1, 0.5f, 0};
  EXPECT_FALSE(front.IsEqual(back));
  back.AddFace(0, 0, 0);
  EXPECT_FALSE(front.IsEqual(back));
}

TEST(GeomObject, PrepareMarksWhatCannotBeUsed) {
  auto object = MakeSquare(0, 1, true);
  EXPECT_TRUE(object->Prepare());
  object->GetFaceList()->AddFace(0, 1, 9);  // point 9 does not exist
  object->GetUVWChannelByID(kChannelFront)->GetFace(0).points[1] = 99;
  EXPECT_FALSE(object->Prepare());
  EXPECT_TRUE(object->GetFaceList()->GetFace(2).HasProperty(kFaceInvalid));
  const CUVWChannel* front = object->GetUVWChannelByID(kChannelFront);
  ASSERT_EQ(front->GetFaceCount(), 3);  // one UV face per face again
  EXPECT_TRUE(front->GetFace(0).HasProperty(kUVFaceNoCoordinates));
  EXPECT_TRUE(front->GetFace(2).HasProperty(kUVFaceNoCoordinates));
  EXPECT_TRUE(object->Prepare());
}

TEST(GeomObject, WeldMergesEqualPointsAndRenumbersFaces) {
  // Two squares sharing an edge, each with its own four points: eight points, six distinct.
  C3DObject object;
  auto points = std::make_unique<C3DPointList>();
  for (float x : {0.0f, 1.0f}) {
    points->Add(x, 0, 0);
    points->Add(x + 1, 0, 0);
    points->Add(x + 1, 1, 0);
    points->Add(x, 1, 0);
  }
  auto faces = std::make_unique<C3DFaceList>();
  for (std::uint32_t base : {0u, 4u}) {
    faces->AddFace(base, base + 1, base + 2);
    faces->AddFace(base, base + 2, base + 3);
  }
  faces->AddFace(50, 51, 52, 0, kFaceInvalid);  // left alone
  object.SetPointList(std::move(points));
  object.SetFaceList(std::move(faces));

  EXPECT_EQ(object.Weld3DPoints(0.0f, false, 0xFFFF, 0), 2);
  EXPECT_EQ(object.GetPointNbr(), 6);
  const C3DFaceList& f = *object.GetFaceList();
  const auto& p = *object.GetPointList();
  EXPECT_EQ(p.GetAt(f.GetFace(2).points[0]), (C3DTPoint<float>{1, 0, 0}));
  EXPECT_EQ(f.GetFace(2).points[0], f.GetFace(0).points[1]);
  EXPECT_EQ(f.GetFace(4).points[0], 50u);

  // Within a tolerance, and dropping a point no face uses.
  object.GetPointList()->Add(5, 5, 5);
  object.GetPointList()->SetAt(5, {0.0005f, 1, 0});  // near point 3 of the first square
  EXPECT_EQ(object.Weld3DPoints(0.001f, false, 0xFFFF, kWeldRemoveUnused), 2);
  EXPECT_EQ(object.GetPointNbr(), 5);

  C3DCurve curve(std::make_unique<C3DPointList>(*object.GetPointList()));
  EXPECT_EQ(curve.Weld3DPoints(0.0f, false, 0xFFFF, 0), 0);  // a polyline keeps its points
}

TEST(GeomObject, WeldUVWOnlyInSelectedChannels) {
  auto object = MakeSquare(0, 1, true);
  CUVWChannel* front = object->GetUVWChannelByID(kChannelFront);
  front->AddPoint({0, 0, 0});  // a duplicate of point 0
  front->GetFace(1).points[0] = 4;
  CUVWChannel* back = object->GetUVWChannelByID(kChannelBack);
  back->AddPoint({0.5f, 0.5f, 0});
  EXPECT_EQ(object->Weld3DPoints(0.0f, true, 1u << (kChannelFront - 1), 0), 0);
  EXPECT_EQ(front->GetPointCount(), 4);
  EXPECT_EQ(front->GetFace(1).points[0], 0u);
  EXPECT_EQ(back->GetPointCount(), 2);  // channel 2 not selected
}

TEST(GeomObject, TriangulateRemovesDegenerateFacesWithTheirParallelData) {
  auto object = MakeSquare(0, 1, true);
  C3DFaceList* faces = object->GetFaceList();
  faces->AddFace(1, 1, 2, 8, kFaceHidden);
  faces->AddFace(3, 2, 3, 9);
  faces->SetBackFaceMaterial(3, 33);
  for (XIndex c = 0; c < object->GetUVWChannelCount(); ++c) {
    object->GetUVWChannel(c)->AddFace(0, 0, 0, 0);
    object->GetUVWChannel(c)->AddFace(0, 0, 0, 64);  // tags the last face's UV face
  }
  object->SetFaceMode(kFaceModeUnset);

  // Only hidden faces are considered: face 2 goes, face 3 stays.
  ASSERT_TRUE(object->Triangulate(0xFFFF, kFaceHidden, true));
  EXPECT_EQ(object->GetFaceMode(), kFaceModeTriangles);
  ASSERT_EQ(faces->GetFaceCount(), 3);
  EXPECT_EQ(faces->GetBackFaceMaterial(2), 33u);
  for (XIndex c = 0; c < object->GetUVWChannelCount(); ++c)
    EXPECT_EQ(object->GetUVWChannel(c)->GetFace(2).property, 64u);
  EXPECT_TRUE(object->Triangulate(0xFFFF, 0, true));
  ASSERT_EQ(faces->GetFaceCount(), 2);
  EXPECT_EQ(faces->back_materials().size(), 2u);
  EXPECT_EQ(faces->GetBackFaceMaterial(1), 2u);
  for (XIndex c = 0; c < object->GetUVWChannelCount(); ++c) {
    EXPECT_EQ(object->GetUVWChannel(c)->GetFaceCount(), 2);
    EXPECT_EQ(object->GetUVWChannel(c)->GetNumberOfFaces(64), 0);
  }

  // Channels outside the mask are dropped.
  EXPECT_TRUE(object->Triangulate(1u << (kChannelFront - 1), 0, false));
  EXPECT_EQ(object->GetUVWChannelCount(), 1);
  C3DCurve curve;
  EXPECT_FALSE(curve.Triangulate(0xFFFF, 0, true));
}

TEST(Matrix, RowMajorProductAndAffineInverse) {
  const auto t = C4x4TMatrix<float>::Translation(1, 2, 3);
  const auto s = C4x4TMatrix<float>::Scaling(2, 2, 2);
  // T * S scales first, then translates.
  EXPECT_EQ((t * s).TransformPoint({1, 1, 1}), (C3DTPoint<float>{3, 4, 5}));
  EXPECT_EQ((s * t).TransformPoint({1, 1, 1}), (C3DTPoint<float>{4, 6, 8}));

  const float values[16] = {0, -1, 0, 5, 1, 0, 0, -2, 0, 0, 4, 1, 0, 0, 0, 1};
  const C4x4TMatrix<float> m(values);
  C4x4TMatrix<float> inverse;
  ASSERT_TRUE(m.GetAffineInverse(inverse));
  const auto id = m * inverse;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(id(r, c), r == c ? 1.0 : 0.0, 1e-6) << r << c;

  const auto singular = C4x4TMatrix<float>::Scaling(1, 0, 1);
  C4x4TMatrix<float> untouched = t;
  EXPECT_FALSE(singular.GetAffineInverse(untouched));
  EXPECT_TRUE(untouched == t);
  // Tiny but well-conditioned: the threshold is relative to the products, so this inverts.
  EXPECT_TRUE(C4x4TMatrix<float>::Scaling(1e-6f, 1e-6f, 1e-6f).GetAffineInverse(untouched));
  // Dependent rows with a translation: the 3x3 part decides.
  const float dependent[16] = {1, 2, 3, 4, 4, 5, 6, 4, 7, 8, 9, 4, 0, 0, 0, 1};
  EXPECT_FALSE(C4x4TMatrix<float>(dependent).GetAffineInverse(untouched));
}

}  // namespace
}  // namespace mesharo

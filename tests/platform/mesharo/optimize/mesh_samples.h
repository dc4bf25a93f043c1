// Meshes for the optimisation tests and benchmarks: grids and spheres of triangles.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "platform/mesharo/mesharo.h"

namespace mesharo::testing {

// An n x n grid of squares (2 n^2 triangles) over [0, size]^2 at height `bump` * sin waves,
// material `material` on the left half and `material2` on the right half, with a front UV
// channel when `uv` is set.
inline std::unique_ptr<C3DObject> MakeGrid(int n, float size = 1.0f, float bump = 0.0f,
                                           std::uint32_t material = 1, std::uint32_t material2 = 1,
                                           bool uv = false) {
  auto object = std::make_unique<C3DObject>();
  auto points = std::make_unique<C3DPointList>();
  auto faces = std::make_unique<C3DFaceList>();
  std::unique_ptr<CUVWChannel> channel;
  if (uv) channel = std::make_unique<CUVWChannel>(kChannelFront);
  points->PreAllocate((n + 1) * (n + 1));
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x) {
      const float fx = size * static_cast<float>(x) / static_cast<float>(n);
      const float fy = size * static_cast<float>(y) / static_cast<float>(n);
      const float z = bump * std::sin(fx * 12.0f) * std::cos(fy * 9.0f);
      points->Add(fx, fy, z);
      if (channel) channel->AddPoint({fx, fy, 0});
    }
  faces->PreAllocate(2 * n * n);
  auto at = [n](int x, int y) { return static_cast<std::uint32_t>(y * (n + 1) + x); };
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const std::uint32_t m = x < n / 2 ? material : material2;
      faces->AddFace(at(x, y), at(x + 1, y), at(x + 1, y + 1), m);
      faces->AddFace(at(x, y), at(x + 1, y + 1), at(x, y + 1), m);
      if (channel) {
        channel->AddFace(at(x, y), at(x + 1, y), at(x + 1, y + 1));
        channel->AddFace(at(x, y), at(x + 1, y + 1), at(x, y + 1));
      }
    }
  object->SetPointList(std::move(points));
  object->SetFaceList(std::move(faces));
  if (channel) object->AddUVWChannel(std::move(channel));
  object->SetFaceMode(kFaceModeTriangles);
  return object;
}

// A closed unit box (12 triangles) at `origin` with material `material`.
inline std::unique_ptr<C3DObject> MakeBox(C3DTPoint<float> origin, float side,
                                          std::uint32_t material) {
  auto object = std::make_unique<C3DObject>();
  auto points = std::make_unique<C3DPointList>();
  for (int i = 0; i < 8; ++i)
    points->Add(origin.x + ((i & 1) ? side : 0), origin.y + ((i & 2) ? side : 0),
                origin.z + ((i & 4) ? side : 0));
  auto faces = std::make_unique<C3DFaceList>();
  const std::uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                     {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& q : quads) {
    faces->AddFace(q[0], q[1], q[2], material);
    faces->AddFace(q[0], q[2], q[3], material);
  }
  object->SetPointList(std::move(points));
  object->SetFaceList(std::move(faces));
  object->SetFaceMode(kFaceModeTriangles);
  return object;
}

}  // namespace mesharo::testing

// C4x4TMatrix<T>: a 4x4 transform, a plain value stored row by row. Points are column vectors
// transformed as M * (x, y, z, 1): the translation sits in column 3 and the product A * B applies
// B first, so a node's world matrix is parent world * local. Not thread-safe to share while
// written.
#pragma once

#include <cmath>
#include <cstring>

#include "platform/mesharo/scene/point.h"

namespace mesharo {

template <class T>
class C4x4TMatrix {
 public:
  // The identity.
  constexpr C4x4TMatrix() {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m_[r][c] = r == c ? T(1) : T(0);
  }
  // From 16 values, row by row.
  explicit C4x4TMatrix(const T (&rowMajor)[16]) {
    for (int i = 0; i < 16; ++i) m_[i / 4][i % 4] = rowMajor[i];
  }

  static C4x4TMatrix Identity() { return C4x4TMatrix(); }
  static C4x4TMatrix Translation(T x, T y, T z) {
    C4x4TMatrix m;
    m.m_[0][3] = x;
    m.m_[1][3] = y;
    m.m_[2][3] = z;
    return m;
  }
  static C4x4TMatrix Scaling(T x, T y, T z) {
    C4x4TMatrix m;
    m.m_[0][0] = x;
    m.m_[1][1] = y;
    m.m_[2][2] = z;
    return m;
  }

  // Element at row r, column c (both 0..3).
  T& operator()(int r, int c) { return m_[r][c]; }
  T operator()(int r, int c) const { return m_[r][c]; }
  T GetAt(int r, int c) const { return m_[r][c]; }
  void SetAt(int r, int c, T v) { m_[r][c] = v; }
  // The 16 values row by row.
  const T* GetData() const { return &m_[0][0]; }
  T* GetData() { return &m_[0][0]; }

  bool IsIdentity() const { return *this == C4x4TMatrix(); }
  C3DTPoint<T> GetTranslation() const { return {m_[0][3], m_[1][3], m_[2][3]}; }
  void SetTranslation(const C3DTPoint<T>& t) {
    m_[0][3] = t.x;
    m_[1][3] = t.y;
    m_[2][3] = t.z;
  }

  // Row-major product: (A * B)(r, c) = sum over k of A(r, k) * B(k, c).
  friend C4x4TMatrix operator*(const C4x4TMatrix& a, const C4x4TMatrix& b) {
    C4x4TMatrix p;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        T s = 0;
        for (int k = 0; k < 4; ++k) s += a.m_[r][k] * b.m_[k][c];
        p.m_[r][c] = s;
      }
    return p;
  }
  friend bool operator==(const C4x4TMatrix& a, const C4x4TMatrix& b) {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        if (!(a.m_[r][c] == b.m_[r][c])) return false;
    return true;
  }

  // M * (p, 1), the homogeneous row ignored (affine matrices).
  C3DTPoint<T> TransformPoint(const C3DTPoint<T>& p) const {
    return {m_[0][0] * p.x + m_[0][1] * p.y + m_[0][2] * p.z + m_[0][3],
            m_[1][0] * p.x + m_[1][1] * p.y + m_[1][2] * p.z + m_[1][3],
            m_[2][0] * p.x + m_[2][1] * p.y + m_[2][2] * p.z + m_[2][3]};
  }
  // The upper 3x3 part times v (directions: no translation).
  C3DTPoint<T> TransformVector(const C3DTPoint<T>& v) const {
    return {m_[0][0] * v.x + m_[0][1] * v.y + m_[0][2] * v.z,
            m_[1][0] * v.x + m_[1][1] * v.y + m_[1][2] * v.z,
            m_[2][0] * v.x + m_[2][1] * v.y + m_[2][2] * v.z};
  }

  C4x4TMatrix Transposed() const {
    C4x4TMatrix t;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) t.m_[r][c] = m_[c][r];
    return t;
  }

  // Inverse of an affine matrix: the upper 3x3 part A by cofactors over its determinant, the
  // translation -A^-1 * t, the last row (0, 0, 0, 1); the last row of this matrix is ignored.
  // Computed in double precision. Fails (out untouched) when the determinant is 0 or its
  // magnitude is below 1e-15 times the sum of the magnitudes of the six products forming it.
  bool GetAffineInverse(C4x4TMatrix& out) const {
    const double a = m_[0][0], b = m_[0][1], c = m_[0][2];
    const double d = m_[1][0], e = m_[1][1], f = m_[1][2];
    const double g = m_[2][0], h = m_[2][1], i = m_[2][2];
    const double p1 = a * e * i, p2 = b * f * g, p3 = c * d * h;
    const double p4 = a * f * h, p5 = b * d * i, p6 = c * e * g;
    const double det = p1 + p2 + p3 - p4 - p5 - p6;
    const double mag = std::fabs(p1) + std::fabs(p2) + std::fabs(p3) + std::fabs(p4) +
                       std::fabs(p5) + std::fabs(p6);
    if (det == 0.0 || std::fabs(det) < 1e-15 * mag) return false;
    const double inv[3][3] = {
        {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
        {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
        {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}};
    const double t[3] = {m_[0][3], m_[1][3], m_[2][3]};
    C4x4TMatrix r;
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) r.m_[row][col] = static_cast<T>(inv[row][col]);
      r.m_[row][3] =
          static_cast<T>(-(inv[row][0] * t[0] + inv[row][1] * t[1] + inv[row][2] * t[2]));
    }
    out = r;
    return true;
  }
  // Inverts in place; false (unchanged) when singular, as GetAffineInverse.
  bool InvertAffine() { return GetAffineInverse(*this); }

 private:
  T m_[4][4];
};

}  // namespace mesharo

// C3DKey: one keyframe of a node — a time, a 64-bit key type and flags; C3DMatrixKey, the only
// key type of this library, holds the node's local matrix at that time. Keys are owned by the
// C3DKeyframable that holds them. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/mesharo/core/four_cc.h"
#include "platform/mesharo/scene/matrix.h"

namespace mesharo {

// Key type of matrix keys: the four characters MATR in the high half.
inline constexpr std::uint64_t kKeyTypeMatrix = static_cast<std::uint64_t>(FourCC("MATR")) << 32;

class C3DKey {
 public:
  C3DKey(double time, std::uint64_t type, std::uint32_t flags)
      : time_(time), type_(type), flags_(flags) {}
  virtual ~C3DKey() = default;

  double GetTime() const { return time_; }
  std::uint64_t GetKeyType() const { return type_; }
  // Flags are carried unchanged; the library holds each key's value until the next key.
  std::uint32_t GetFlags() const { return flags_; }
  void SetFlags(std::uint32_t flags) { flags_ = flags; }

  virtual std::unique_ptr<C3DKey> Clone() const = 0;

 protected:
  C3DKey(const C3DKey&) = default;
  C3DKey& operator=(const C3DKey&) = default;

 private:
  friend class C3DKeyframable;  // keeps time_ in order
  double time_;
  std::uint64_t type_;
  std::uint32_t flags_;
};

class C3DMatrixKey : public C3DKey {
 public:
  explicit C3DMatrixKey(double time = 0.0, std::uint32_t flags = 0,
                        const C4x4TMatrix<float>& matrix = C4x4TMatrix<float>())
      : C3DKey(time, kKeyTypeMatrix, flags), matrix_(matrix) {}

  const C4x4TMatrix<float>& GetMatrix() const { return matrix_; }
  void SetMatrix(const C4x4TMatrix<float>& matrix) { matrix_ = matrix; }

  std::unique_ptr<C3DKey> Clone() const override { return std::make_unique<C3DMatrixKey>(*this); }

 private:
  C4x4TMatrix<float> matrix_;
};

}  // namespace mesharo

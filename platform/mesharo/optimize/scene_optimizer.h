// CSceneOptimizer: makes a reduced copy of a scene. Optimize copies the input scene into an
// output scene whose multiresolution objects are independent of the input's (instances shared
// inside the output as they were in the input), each output node pointing back to its input node
// under kBackReferenceKey; resolutions are then set per object, or found automatically with
// MagicGrinderOptimization. The optimiser holds a reference to the input scene while it is set
// and owns the output scene until DetachScene hands it over. Not thread-safe.
#pragma once

#include <cstdint>

#include "platform/mesharo/core/four_cc.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/scene/instanciated_object.h"

namespace mesharo {

class C3DScene;
class C3DSceneNode;

// Custom-data key of an output node's back-reference: the 8 bytes of the input node's address,
// as raw data. The address is only meaningful while the input scene lives.
inline constexpr std::uint32_t kBackReferenceKey = FourCC("RFNO");

// SetFlag flags.
inline constexpr std::uint32_t kOptimizerBackReferences = 0x20000;  // write kBackReferenceKey

// Optimize options.
inline constexpr std::uint32_t kOptimizeCopyTree = 1;        // build the output scene
inline constexpr std::uint32_t kOptimizeCopyMaterials = 16;  // with the input's materials

// GetScene selectors.
inline constexpr std::uint32_t kOptimizerInputScene = 0x01;
inline constexpr std::uint32_t kOptimizerOutputScene = 0x10;

// MagicGrinderOptimization flags and targets.
inline constexpr std::uint32_t kMagicRelativeTolerance = 0x20;  // tolerance relative to extent
inline constexpr std::uint32_t kMagicLockBorders = 0x100;       // open borders stay in place
inline constexpr std::uint32_t kApplyToAll = 0;                 // every multiresolution node
inline constexpr std::uint32_t kApplyToMarked = 1;              // nodes with kNodeAutoReduce only

class CSceneOptimizer {
 public:
  CSceneOptimizer() = default;
  CSceneOptimizer(const CSceneOptimizer&) = delete;
  CSceneOptimizer& operator=(const CSceneOptimizer&) = delete;
  ~CSceneOptimizer();

  // The scene to optimise (not owned; with `addRef` the optimiser holds a reference to it until
  // another scene is set or the optimiser is destroyed). Releases any output not detached.
  void SetScene(C3DScene* scene, bool addRef);

  void SetFlag(std::uint32_t flag, bool on) { flags_ = on ? (flags_ | flag) : (flags_ & ~flag); }
  bool GetFlag(std::uint32_t flag) const { return (flags_ & flag) == flag; }
  // Settings changed between these two take effect together at UnlockInitialization.
  void LockInitialization() { ++lock_; }
  void UnlockInitialization() {
    if (lock_ > 0) --lock_;
  }
  // Reduction features selected as bits; kept for the reducer, which keeps every attribute
  // boundary whatever is selected.
  void SetOptimizeMode(std::uint32_t mode, bool on) {
    mode_ = on ? (mode_ | mode) : (mode_ & ~mode);
  }
  std::uint32_t GetOptimizeMode() const { return mode_; }
  // Tolerances for merging texture coordinates, vertex colours, normals and symmetric parts.
  // The reducer never merges across a UV or material boundary, so only 0 is meaningful.
  void SetUVWTolerance(double t) { uvw_tolerance_ = t; }
  void SetVCTolerance(double t) { vc_tolerance_ = t; }
  void SetNormalThreshold(double t) { normal_threshold_ = t; }
  void SetSymetryTolerance(double t) { symmetry_tolerance_ = t; }
  double GetUVWTolerance() const { return uvw_tolerance_; }
  double GetVCTolerance() const { return vc_tolerance_; }
  double GetNormalThreshold() const { return normal_threshold_; }
  double GetSymetryTolerance() const { return symmetry_tolerance_; }
  bool IsInitializationLocked() const { return lock_ > 0; }

  // Builds the output scene (options kOptimizeCopyTree, kOptimizeCopyMaterials). With `quality`
  // above 0 every multiresolution object of the output is set to that ratio of its faces and
  // applied; 0 leaves them at full resolution. `stop` (may be null) is set when nothing could be
  // built: no input scene, or kOptimizeCopyTree not given. Returns false exactly then.
  bool Optimize(double quality, bool* stop, std::uint32_t options);

  // kOptimizerOutputScene: the output (null before Optimize); kOptimizerInputScene: the input.
  C3DScene* GetScene(std::uint32_t which) const;

  // Hands the optimiser's reference to the output over to the caller. The optimiser keeps
  // working on that scene (MagicGrinderOptimization) as long as the caller keeps it alive.
  CXRef<C3DScene> DetachScene();

  // Automatic reduction of the output scene (the input before Optimize): every multiresolution
  // object of the nodes selected by `applyTo` gets the face count the reducer reaches within
  // `tolerance` (relative to the object's extent with kMagicRelativeTolerance; otherwise an
  // absolute length, divided by the extent), as its requested resolution. With `apply` the
  // resolution is applied at once. Objects shared by several nodes are reduced once. Returns the
  // number of objects reduced.
  XIndex MagicGrinderOptimization(std::uint32_t flags, double tolerance, std::uint32_t applyTo,
                                  bool apply);

 private:
  C3DScene* Working() const { return output_ ? output_ : input_; }
  void ReleaseInput();
  void ReleaseOutput();

  C3DScene* input_ = nullptr;
  bool input_ref_ = false;
  C3DScene* output_ = nullptr;  // the scene worked on
  bool output_owned_ = false;   // the optimiser still holds the output's first reference
  std::uint32_t flags_ = 0;
  std::uint32_t mode_ = 0;
  int lock_ = 0;
  double uvw_tolerance_ = 0, vc_tolerance_ = 0, normal_threshold_ = 0, symmetry_tolerance_ = 0;
};

}  // namespace mesharo

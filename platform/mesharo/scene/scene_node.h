// C3DSceneNode: a node of a scene tree — a name, flags, keyframes giving its local matrix, one
// owned object (or none), custom data for metadata, and owned children in order. Tree changes go
// through C3DScene (AddNode, RemoveNode, ...), which owns the nodes it holds; a node outside any
// scene is owned by whoever detached or created it. Not thread-safe (the custom data has its own
// lock).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/mesharo/core/custom_data.h"
#include "platform/mesharo/core/xstring.h"
#include "platform/mesharo/scene/base_object.h"
#include "platform/mesharo/scene/box.h"
#include "platform/mesharo/scene/keyframable.h"
#include "platform/mesharo/scene/matrix.h"

namespace mesharo {

class C3DScene;

// Node flags. Bits not listed are free for the application and carried unchanged.
inline constexpr std::uint32_t kNodeHidden = 1;      // the node and what it holds are hidden
inline constexpr std::uint32_t kNodeAutoReduce = 2;  // marked for the automatic scene reduction

// GetBoundingBox modes.
inline constexpr std::uint32_t kBoxObjectSpace = 1;  // the object's points as they are
inline constexpr std::uint32_t kBoxWorldSpace = 2;   // transformed by the node's world matrix

class C3DSceneNode : public C3DKeyframable {
 public:
  C3DSceneNode() = default;
  explicit C3DSceneNode(const wchar_t* name) : name_(name) {}
  C3DSceneNode(const C3DSceneNode&) = delete;
  C3DSceneNode& operator=(const C3DSceneNode&) = delete;
  // Destroys the subtree without recursion, however deep it is.
  ~C3DSceneNode() override;

  const CXString& GetName() const { return name_; }
  void SetName(const wchar_t* name) { name_ = name; }

  // The object. SetObject takes it over (replacing and destroying any earlier one; null removes
  // it). GetBaseObject returns it when `kindMask` is 0 or shares a bit with its kind, else null.
  void SetObject(std::unique_ptr<C3DBaseObject> object);
  C3DBaseObject* GetBaseObject(std::uint32_t kindMask = 0) const;
  std::unique_ptr<C3DBaseObject> DetachObject();
  // The object's kind, 0 without an object.
  std::uint32_t GetKindOf() const { return object_ ? object_->GetKindOf() : 0; }
  // Whether the node holds a geometry object.
  bool IsGeomObject() const { return object_ && object_->IsGeomObject(); }

  std::uint32_t GetFlags() const { return flags_; }
  bool GetFlag(std::uint32_t flag) const { return (flags_ & flag) == flag; }
  void SetFlag(std::uint32_t flag, bool on) { flags_ = on ? (flags_ | flag) : (flags_ & ~flag); }
  void SetFlags(std::uint32_t flags) { flags_ = flags; }

  CCustomData& GetCustomData() { return custom_data_; }
  const CCustomData& GetCustomData() const { return custom_data_; }

  // Tree links (non-owning). A scene's root has no parent; top-level nodes have the root.
  C3DSceneNode* GetParent() const { return parent_; }
  C3DSceneNode* GetFirstChild() const { return first_child_; }
  C3DSceneNode* GetLastChild() const { return last_child_; }
  C3DSceneNode* GetNextSibling() const { return next_sibling_; }
  C3DSceneNode* GetPreviousSibling() const { return previous_sibling_; }
  // Number of direct children.
  XIndex GetChildCount() const { return child_count_; }
  bool HasChildren() const { return first_child_ != nullptr; }
  // The scene whose tree holds the node; null outside a scene.
  C3DScene* GetScene() const { return scene_; }
  bool IsRoot() const { return is_root_; }
  // Whether `ancestor` is this node or one of its ancestors.
  bool IsInSubtreeOf(const C3DSceneNode* ancestor) const;

  // The local matrix at `time` (see C3DKeyframable).
  C4x4TMatrix<float> GetObjectLocalTM(double time) const { return GetMatrixAt(time); }
  // Replaces every key by one matrix key at time 0 holding `matrix`.
  void SetObjectLocalTM(const C4x4TMatrix<float>& matrix);
  // Product of the local matrices from the top-level ancestor down to this node.
  C4x4TMatrix<float> GetWorldTM(double time) const;

  // Box of the object's points (mode kBoxObjectSpace) or of those points under the node's world
  // matrix at `time` (kBoxWorldSpace, the corners of the object box transformed). False when the
  // node holds no geometry with points.
  bool GetBoundingBox(double time, std::uint32_t mode, C3DTBox<float>& box) const;

  // A node with this node's name, flags, keys, custom data and a copy of its object made with
  // C3DBaseObject::Copy(objectCopyFlags) — an instance unless kCopyIndependent is given.
  // Children are not copied. The copy belongs to no scene.
  std::unique_ptr<C3DSceneNode> Copy(std::uint32_t objectCopyFlags = 0) const;

 private:
  friend class C3DScene;

  CXString name_;
  std::uint32_t flags_ = 0;
  std::unique_ptr<C3DBaseObject> object_;
  CCustomData custom_data_;
  // The children form a list through their sibling links, kept in the nodes themselves so that
  // a tree costs no allocation beyond its nodes and a walk follows one pointer per step. A node
  // owns its children.
  C3DSceneNode* first_child_ = nullptr;
  C3DSceneNode* last_child_ = nullptr;
  C3DSceneNode* next_sibling_ = nullptr;      // null for the last child and outside a tree
  C3DSceneNode* previous_sibling_ = nullptr;  // null for the first child and outside a tree
  XIndex child_count_ = 0;
  C3DSceneNode* parent_ = nullptr;
  C3DScene* scene_ = nullptr;  // the scene holding the node, kept by C3DScene
  bool is_root_ = false;
};

}  // namespace mesharo

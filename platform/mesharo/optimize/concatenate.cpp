// C3DScene::Concatenate and ConcatenateByMaterials, and the library's answers of
// C3DConcatenateFilter.
#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/mesharo/optimize/concatenate_filter.h"
#include "platform/mesharo/scene/geom_object.h"
#include "platform/mesharo/scene/object.h"
#include "platform/mesharo/scene/scene.h"

namespace mesharo {

// ---- The library's filter -----------------------------------------------------------------

bool C3DConcatenateFilter::ProcessNode(const C3DSceneNode* node) const {
  const C3DBaseObject* object = node ? node->GetBaseObject() : nullptr;
  const C3DGeomObject* geom = object ? object->AsGeomObject() : nullptr;
  return geom && geom->GetPointList() && geom->GetFaceNbr() > 0;
}

bool C3DConcatenateFilter::ProcessFace(const C3DSceneNode*, C3DFace& face, std::uint32_t&) const {
  return !face.HasProperty(kFaceInvalid);
}

void C3DConcatenateFilter::ProcessPoint(const C3DSceneNode*, C3DTPoint<float>&) const {}

// These counters are zeroed nowhere else. An override that does not call this body lets the counts
// run on from one merged node to the next in ConcatenateByMaterials.
void C3DConcatenateFilter::OnConcatenateBegin() {
  node_count_ = 0;
  face_count_ = 0;
}

void C3DConcatenateFilter::OnConcatenateEnd(C3DSceneNode*, bool) {}

bool C3DConcatenateFilter::OnConcatenate(C3DSceneNode*, const C3DSceneNode*,
                                         const C4x4TMatrix<float>&) {
  return true;
}

void C3DConcatenateFilter::OnConcatenate(C3DSceneNode*, const C3DSceneNode*, XIndex, XIndex) {}

void C3DConcatenateFilter::OnNodeConcatenated(C3DSceneNode*, const C3DSceneNode*) {}

bool C3DConcatenateFilter::ProcessChildren(const C3DSceneNode*) const { return true; }

namespace {

// A node of the walk and the matrix taking its points into the container's space.
struct Candidate {
  C3DSceneNode* node;
  C4x4TMatrix<float> to_container;
};

// A face accepted from a source: the face as the filter left it, its back material and its
// position in the source (for the UV faces).
struct AcceptedFace {
  C3DFace face;
  std::uint32_t back;
  std::uint32_t source_index;
};

// Pre-order walk of the container's subtree, descending where the filter allows.
std::vector<Candidate> Collect(C3DSceneNode* container, const C3DConcatenateFilter& filter) {
  // An explicit stack replaces recursion. The container's own matrix is left out of the products,
  // so points end up in its local space, and the container itself is not a candidate.
  std::vector<Candidate> out;
  std::vector<Candidate> stack;
  auto pushChildren = [&](const C3DSceneNode* parent, const C4x4TMatrix<float>& parentTM) {
    // Children are pushed last to first so that they pop first to last. With children A and B, B
    // goes in before A; A and its whole subtree then come out before B.
    for (C3DSceneNode* c = parent->GetLastChild(); c; c = c->GetPreviousSibling())
      stack.push_back({c, parentTM * c->GetObjectLocalTM(0.0)});
  };
  pushChildren(container, C4x4TMatrix<float>());
  while (!stack.empty()) {
    // Copied rather than referenced, because pop_back destroys the element and pushChildren may
    // reallocate the stack.
    Candidate c = stack.back();
    stack.pop_back();
    out.push_back(c);
    // A refusal only cuts off the children; the node itself is already in the list.
    if (c.node->HasChildren() && filter.ProcessChildren(c.node))
      pushChildren(c.node, c.to_container);
  }
  return out;
}

// Returns the node's geometry only if both lists exist and it has a face. This check does not
// depend on the filter, so an overridden ProcessNode that accepts a node without a mesh cannot
// lead the builder to a null list.
const C3DGeomObject* MeshOf(const C3DSceneNode* node) {
  const C3DBaseObject* object = node->GetBaseObject();
  const C3DGeomObject* geom = object ? object->AsGeomObject() : nullptr;
  if (!geom || !geom->GetPointList() || !geom->GetFaceList() || geom->GetFaceNbr() == 0)
    return nullptr;
  return geom;
}

// Determinant of the upper-left 3x3 part, expanded along row 0 and computed in double. Only its
// sign is used: a scale of (-1, 1, 1) gives -1, which marks a mirroring transform.
double Determinant3(const C4x4TMatrix<float>& m) {
  return double(m(0, 0)) * (double(m(1, 1)) * m(2, 2) - double(m(1, 2)) * m(2, 1)) -
         double(m(0, 1)) * (double(m(1, 0)) * m(2, 2) - double(m(1, 2)) * m(2, 0)) +
         double(m(0, 2)) * (double(m(1, 0)) * m(2, 1) - double(m(1, 1)) * m(2, 0));
}

// Builds the merged mesh one source at a time, into the object the merged node holds.
class MergeBuilder {
 public:
  explicit MergeBuilder(C3DObject* object) : object_(object) {
    object_->SetPointList(std::make_unique<C3DPointList>());
    object_->SetFaceList(std::make_unique<C3DFaceList>());
    object_->SetFaceMode(kFaceModeTriangles);
  }

  // Appends `faces` of `node` (geometry `geom`), points taken through `tm`.
  void Append(const C3DSceneNode* node, const C3DGeomObject& geom, const C4x4TMatrix<float>& tm,
              const std::vector<AcceptedFace>& faces, const C3DConcatenateFilter& filter) {
    C3DPointList& points = *object_->GetPointList();
    C3DFaceList& list = *object_->GetFaceList();
    const auto& src = geom.GetPointList()->points();
    const bool mirrored = Determinant3(tm) < 0.0;
    // Point indices are local to a source, so the table starts afresh for each node. With 100
    // points already merged, faces {4,5,6} and {6,5,7} become {100,101,102} and {102,101,103};
    // points that no accepted face uses are not copied.
    remap_.assign(src.size(), kUnset);
    const std::size_t firstFace = list.faces().size();
    for (const AcceptedFace& a : faces) {
      C3DFace f = a.face;
      bool ok = true;
      // All three indices are checked before any point is added, so a skipped face leaves no stray
      // points behind.
      for (std::uint32_t& i : f.points) {
        if (i >= src.size()) {
          ok = false;  // a producer left a bad index without marking the face: skip it whole
          break;
        }
      }
      if (!ok) continue;
      for (std::uint32_t& i : f.points) {
        // The first use of a point transforms, filters and stores it; later uses take the stored
        // index. ProcessPoint therefore runs once per used point of a source, not once per corner.
        if (remap_[i] == kUnset) {
          C3DTPoint<float> p = tm.TransformPoint(src[i]);
          filter.ProcessPoint(node, p);
          remap_[i] = static_cast<std::uint32_t>(points.Add(p));
        }
        i = remap_[i];
      }
      // A mirroring transform reverses the winding, and swapping two corners turns the face back
      // the right way.
      if (mirrored) std::swap(f.points[1], f.points[2]);
      const XIndex at = list.AddFace(f);
      // Back materials are written from the first face whose back differs from its front. Once the
      // table exists every later face writes its entry too, even when both IDs are equal.
      if (a.back != f.material_id || list.HasBackFaceMaterials())
        list.SetBackFaceMaterial(at, a.back);
      // Records only faces really appended, in order, so that AppendChannels adds UV faces
      // matching them one to one.
      taken_.push_back(a.source_index);
    }
    AppendChannels(geom, firstFace, mirrored);
    taken_.clear();
  }

 private:
  static constexpr std::uint32_t kUnset = 0xFFFFFFFFu;

  // Keeps every merged channel as long as the merged face list, matching channels by ID. If 10
  // faces exist and a source adds 4 with a new channel, that channel is padded to 10 and then gets
  // 4; a channel the source lacks is padded from 10 to 14 at the end.
  void AppendChannels(const C3DGeomObject& geom, std::size_t firstFace, bool mirrored) {
    const std::size_t total = object_->GetFaceList()->faces().size();
    for (XIndex k = 0; k < geom.GetUVWChannelCount(); ++k) {
      const CUVWChannel& sc = *geom.GetUVWChannel(k);
      CUVWChannel* mc = object_->GetUVWChannelByID(sc.GetChannelID());
      if (!mc) mc = object_->AddUVWChannel(std::make_unique<CUVWChannel>(sc.GetChannelID()));
      Pad(*mc, firstFace);
      uvRemap_.assign(sc.points().size(), kUnset);
      for (std::uint32_t index : taken_) {
        CUVWFace uf{{0, 0, 0}, kUVFaceNoCoordinates};
        // A source channel may have fewer faces than its mesh; the missing ones stay without
        // coordinates.
        if (index < sc.faces().size()) uf = sc.faces()[index];
        if (!uf.HasProperty(kUVFaceNoCoordinates)) {
          bool ok = true;
          for (std::uint32_t i : uf.points) ok = ok && i < sc.points().size();
          // A bad UV index costs the face only its coordinates in this channel. The face is
          // already in the mesh, so an entry must still be added.
          if (!ok) {
            uf = CUVWFace{{0, 0, 0}, kUVFaceNoCoordinates};
          } else {
            for (std::uint32_t& i : uf.points) {
              if (uvRemap_[i] == kUnset)
                uvRemap_[i] = static_cast<std::uint32_t>(mc->AddPoint(sc.points()[i]));
              i = uvRemap_[i];
            }
            // Follows the corner swap done on the mesh face, so each corner keeps its own
            // coordinates.
            if (mirrored) std::swap(uf.points[1], uf.points[2]);
          }
        }
        mc->AddFace(uf);
      }
    }
    for (XIndex k = 0; k < object_->GetUVWChannelCount(); ++k)
      Pad(*object_->GetUVWChannel(k), total);
  }

  // Gives a channel UV faces without coordinates up to `count` faces.
  static void Pad(CUVWChannel& channel, std::size_t count) {
    while (channel.faces().size() < count)
      channel.AddFace(CUVWFace{{0, 0, 0}, kUVFaceNoCoordinates});
  }

  C3DObject* object_;
  std::vector<std::uint32_t> remap_;
  std::vector<std::uint32_t> uvRemap_;
  std::vector<std::uint32_t> taken_;
};

void GatherFaces(const C3DSceneNode* node, const C3DGeomObject& geom,
                 const C3DConcatenateFilter& filter, std::vector<AcceptedFace>& out) {
  const C3DFaceList& list = *geom.GetFaceList();
  const auto& faces = list.faces();
  out.clear();
  out.reserve(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    // The filter edits copies, so remapped materials reach the merged node while the source mesh
    // stays as it was.
    C3DFace f = faces[i];
    std::uint32_t back = list.GetBackFaceMaterial(static_cast<XIndex>(i));
    if (filter.ProcessFace(node, f, back)) out.push_back({f, back, static_cast<std::uint32_t>(i)});
  }
}

// One merged node in the making.
struct Merge {
  // Must be declared before the builder, which is initialised with a raw pointer to the object
  // this node owns.
  std::unique_ptr<C3DSceneNode> node;
  MergeBuilder builder;
  bool named = false;

  Merge() : node(NewNode()), builder(static_cast<C3DObject*>(node->GetBaseObject())) {}
  static std::unique_ptr<C3DSceneNode> NewNode() {
    auto n = std::make_unique<C3DSceneNode>(L"Concatenated");
    n->SetObject(std::make_unique<C3DObject>());
    return n;
  }

  // Appends one source and runs the per-node hooks.
  void Add(const Candidate& c, const C3DGeomObject& geom, const std::vector<AcceptedFace>& faces,
           C3DConcatenateFilter& filter, XIndex& nodeCount, XIndex& faceCount) {
    if (!filter.OnConcatenate(node.get(), c.node, c.to_container)) return;
    const XIndex first = node->GetBaseObject()->AsGeomObject()->GetFaceNbr();
    builder.Append(c.node, geom, c.to_container, faces, filter);
    // Counted from the merged mesh rather than from the accepted faces, since Append may skip some
    // of them.
    const XIndex added = node->GetBaseObject()->AsGeomObject()->GetFaceNbr() - first;
    filter.OnConcatenate(node.get(), c.node, first, added);
    ++nodeCount;
    faceCount += added;
    if (!named && filter.GetOption(kConcatenateNameFromFirstNode) != 0) {
      node->SetName(c.node->GetName().c_str());
      named = true;
    }
    filter.OnNodeConcatenated(node.get(), c.node);
  }

  // Ends the merge: the node when it holds a face, else null.
  std::unique_ptr<C3DSceneNode> Finish(C3DConcatenateFilter& filter) {
    // The end hook runs in both outcomes, while the node is still owned here. On success ownership
    // leaves this struct, so nothing may be added afterwards.
    const bool done = node->GetBaseObject()->AsGeomObject()->GetFaceNbr() > 0;
    filter.OnConcatenateEnd(node.get(), done);
    if (!done) return nullptr;
    return std::move(node);
  }
};

}  // namespace

std::unique_ptr<C3DSceneNode> C3DScene::Concatenate(C3DSceneNode* container, std::uint32_t,
                                                    C3DConcatenateFilter& filter) {
  C3DSceneNode* top = Resolve(container);
  if (!Holds(top)) return nullptr;
  filter.SetCurrentMaterialIDs(kNoSecondMaterial, kNoSecondMaterial);
  filter.OnConcatenateBegin();
  Merge merge;
  // The list holds raw node pointers, so hooks must not delete nodes of the subtree while the
  // merge runs.
  const std::vector<Candidate> candidates = Collect(top, filter);
  std::vector<AcceptedFace> faces;
  for (const Candidate& c : candidates) {
    const bool accepted = filter.ProcessNode(c.node);
    const C3DGeomObject* geom = MeshOf(c.node);
    if (!accepted || !geom) continue;
    GatherFaces(c.node, *geom, filter, faces);
    merge.Add(c, *geom, faces, filter, filter.node_count_, filter.face_count_);
  }
  return merge.Finish(filter);
}

// Works in two passes: first it sorts the faces of all sources by material pair, then it builds
// one node per pair. Results are appended without clearing the vector, and the return value counts
// only the nodes added by this call.
XIndex C3DScene::ConcatenateByMaterials(C3DSceneNode* container, std::uint32_t,
                                        C3DConcatenateFilter& filter,
                                        std::vector<std::unique_ptr<C3DSceneNode>>& results) {
  C3DSceneNode* top = Resolve(container);
  if (!Holds(top)) return 0;
  const std::vector<Candidate> candidates = Collect(top, filter);

  // Faces of every source, bucketed by material pair in the order the pairs are first met.
  struct Entry {
    std::size_t candidate;
    std::vector<AcceptedFace> faces;
  };
  struct Pair {
    std::uint32_t first, second;
    std::vector<Entry> entries;
  };
  std::vector<Pair> pairs;
  // Maps a pair key to its position in `pairs`; the vector keeps the first-met order, which sets
  // the order of the results.
  std::unordered_map<std::uint64_t, std::size_t> pairIndex;
  std::vector<AcceptedFace> faces;
  // Groups one node's faces by pair, so a node gives each pair a single entry and the per-node
  // hooks run once per pair for it.
  std::vector<std::pair<std::size_t, std::vector<AcceptedFace>>> perNode;  // pair -> faces
  for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
    const C3DGeomObject* geom = MeshOf(candidates[ci].node);
    if (!geom) continue;
    GatherFaces(candidates[ci].node, *geom, filter, faces);
    perNode.clear();
    for (const AcceptedFace& a : faces) {
      const std::uint32_t second = a.back == a.face.material_id ? kNoSecondMaterial : a.back;
      // Front ID in the high half, second ID in the low half. Front 5 with back 7 gives
      // 0x0000000500000007; front 5 with back 5 gives 0x00000005FFFFFFFF.
      const std::uint64_t key = (std::uint64_t(a.face.material_id) << 32) | second;
      const auto [it, added] = pairIndex.try_emplace(key, pairs.size());
      if (added) pairs.push_back({a.face.material_id, second, {}});
      const std::size_t pairSlot = it->second;
      auto slot = std::find_if(perNode.begin(), perNode.end(),
                               [pairSlot](const auto& p) { return p.first == pairSlot; });
      if (slot == perNode.end()) {
        perNode.emplace_back(pairSlot, std::vector<AcceptedFace>{});
        slot = perNode.end() - 1;
      }
      slot->second.push_back(a);
    }
    for (auto& [pi, list] : perNode) pairs[pi].entries.push_back({ci, std::move(list)});
  }

  XIndex made = 0;
  for (Pair& pair : pairs) {
    filter.SetCurrentMaterialIDs(pair.first, pair.second);
    filter.OnConcatenateBegin();
    Merge merge;
    for (const Entry& e : pair.entries) {
      const Candidate& c = candidates[e.candidate];
      // Asked again for each pair the node has faces in, so the answer may depend on the current
      // material IDs.
      if (!filter.ProcessNode(c.node)) continue;
      // MeshOf was non-null when the entry was made; dereferencing it here relies on hooks leaving
      // the source geometry in place.
      merge.Add(c, *MeshOf(c.node), e.faces, filter, filter.node_count_, filter.face_count_);
    }
    // A pair whose nodes were all refused, or whose faces were all skipped, yields null and is not
    // counted.
    if (std::unique_ptr<C3DSceneNode> node = merge.Finish(filter)) {
      results.push_back(std::move(node));
      ++made;
    }
  }
  filter.SetCurrentMaterialIDs(kNoSecondMaterial, kNoSecondMaterial);
  return made;
}

}  // namespace mesharo

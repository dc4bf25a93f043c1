// CMultiresolutionObject: the full mesh, the vertex layout handed to the reducer
// (meshoptimizer's simplifier) and the rebuilding of the lists at a resolution.
#include "platform/mesharo/scene/multiresolution_object.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace mesharo {

// The full mesh, the reducer's vertices built from it (once, on first use), the requested face
// count and the last reduction, kept so that asking for the same count again costs nothing.
class CMultiresolutionMesh {
 public:
  C3DPointList points;
  C3DFaceList faces;
  // Channel faces run parallel to `faces`: entry i of a channel holds the UV indices for the
  // corners of face i.
  std::vector<std::unique_ptr<CUVWChannel>> channels;
  std::uint32_t face_mode = kFaceModeUnset;
  XIndex target_faces = -1;  // -1: full resolution

  // Takes deep copies, so later changes to `g` don't reach this mesh; missing lists become empty
  // ones. The reducer's data isn't reset here, so the copy has to be made before the first Reduce.
  void CopyFrom(const C3DGeometryData& g) {
    points = g.points ? *g.points : C3DPointList();
    faces = g.faces ? *g.faces : C3DFaceList();
    channels.clear();
    for (const auto& c : g.channels) channels.push_back(std::make_unique<CUVWChannel>(*c));
    face_mode = g.face_mode;
  }
  // Copies the full mesh and the requested count but not the reducer's vertices or the cached
  // reduction; the clone works those out again on its first Reduce.
  std::unique_ptr<CMultiresolutionMesh> Clone() const {
    auto m = std::make_unique<CMultiresolutionMesh>();
    m->points = points;
    m->faces = faces;
    for (const auto& c : channels) m->channels.push_back(std::make_unique<CUVWChannel>(*c));
    m->face_mode = face_mode;
    m->target_faces = target_faces;
    return m;
  }
  XIndex FullFaces() const { return faces.GetFaceCount(); }

  // Reduced index buffer (reducer vertices) for a target, computed or taken from the cache.
  const std::vector<std::uint32_t>& Reduce(XIndex targetFaces, float error, unsigned options,
                                           XIndex* reachedFaces);
  // Writes the lists of `g` from a reduced index buffer.
  void Build(const std::vector<std::uint32_t>& indices, C3DGeometryData& g) const;
  void BuildFull(C3DGeometryData& g) const;
  // Files the last reduction under a plain face-count request for `targetFaces`.
  void KeepCachedAs(XIndex targetFaces) {
    // These three values must match what ApplyResolution passes to Reduce, otherwise the lookup
    // misses and the reduction is run again without the error bound.
    cached_target_ = targetFaces;
    cached_error_ = std::numeric_limits<float>::max();
    cached_options_ = 0;
  }

 private:
  // One reducer vertex per distinct (point, front material, back material, property, UV index
  // of every channel) found at the corners of the valid faces: boundaries between those become
  // seams the reducer keeps. When no channel exists and every valid face has the same
  // attributes, the reducer works on the points directly.
  void Prepare();

  bool prepared_ = false;
  bool direct_ = false;                 // reducer vertices are the points
  std::vector<std::uint32_t> indices_;  // 3 per valid face, reducer vertices
  std::vector<float> positions_;        // xyz per reducer vertex (empty when direct_)
  // The face part is a position in valid_faces_, not a face number of the mesh. Corner 7 is corner
  // 1 of the third valid face, valid_faces_[2].
  std::vector<std::uint32_t> corner_;   // per reducer vertex: a corner (face * 3 + k) using it
  XIndex vertex_count_ = 0;

  // Cache of the last reduction.
  XIndex cached_target_ = -2;
  float cached_error_ = 0;
  unsigned cached_options_ = 0;
  std::vector<std::uint32_t> cached_;
  std::vector<std::uint32_t> valid_faces_;  // face index per valid face
};

namespace {

// Folds one word into a running hash, sensitive to the order of the words. It only picks the
// starting slot in Prepare, where whole records are compared, so a collision costs time but can't
// merge different corners.
std::uint64_t Mix(std::uint64_t h, std::uint32_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

}  // namespace

// Runs its work once per mesh: lists the usable faces, then either hands the points over as they
// are or splits them by attributes. Points and faces must not change afterwards, since nothing
// here is rebuilt.
void CMultiresolutionMesh::Prepare() {
  if (prepared_) return;
  prepared_ = true;
  const auto& f = faces.faces();
  const std::size_t pointCount = points.points().size();
  valid_faces_.clear();
  valid_faces_.reserve(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) {
    const C3DFace& face = f[i];
    if (face.HasProperty(kFaceInvalid)) continue;
    // Dropping faces with out-of-range points here is what lets the later code index the point
    // list without further checks.
    if (face.points[0] >= pointCount || face.points[1] >= pointCount ||
        face.points[2] >= pointCount)
      continue;
    valid_faces_.push_back(static_cast<std::uint32_t>(i));
  }
  // Splitting is needed only if corners of the same point can differ. Without channels that leaves
  // the per-face attributes, so one face that deviates from the first valid one is enough to
  // require it.
  bool uniform = channels.empty();
  if (uniform && !valid_faces_.empty()) {
    const C3DFace& a = f[valid_faces_[0]];
    const std::uint32_t back = faces.GetBackFaceMaterial(valid_faces_[0]);
    for (std::uint32_t i : valid_faces_) {
      if (f[i].material_id != a.material_id || f[i].property != a.property ||
          faces.GetBackFaceMaterial(i) != back) {
        uniform = false;
        break;
      }
    }
  }
  indices_.resize(valid_faces_.size() * 3);
  if (uniform) {
    // Here a reducer vertex number is a point number, and corner_ and positions_ stay empty. Code
    // that looks up corners must test direct_ first.
    direct_ = true;
    vertex_count_ = static_cast<XIndex>(pointCount);
    for (std::size_t k = 0; k < valid_faces_.size(); ++k)
      for (int c = 0; c < 3; ++c) indices_[k * 3 + c] = f[valid_faces_[k]].points[c];
    return;
  }
  // Corner records of fixed width, deduplicated with an open-addressing table.
  const std::size_t width = 4 + channels.size();
  const std::size_t corners = valid_faces_.size() * 3;
  std::vector<std::uint32_t> record(width);
  auto fill = [&](std::size_t corner) {
    const std::uint32_t fi = valid_faces_[corner / 3];
    const int c = static_cast<int>(corner % 3);
    const C3DFace& face = f[fi];
    record[0] = face.points[c];
    record[1] = face.material_id;
    record[2] = faces.GetBackFaceMaterial(fi);
    record[3] = face.property;
    for (std::size_t ch = 0; ch < channels.size(); ++ch) {
      const CUVWChannel& channel = *channels[ch];
      // Marks a corner without usable coordinates in this channel: the channel has too few faces,
      // the face is flagged, or the index is out of range. Such corners compare equal to each
      // other but differ from corners that have a UV.
      std::uint32_t uv = 0xFFFFFFFFu;
      if (fi < channel.faces().size()) {
        const CUVWFace& u = channel.faces()[fi];
        if (!u.HasProperty(kUVFaceNoCoordinates) && u.points[c] < channel.points().size())
          uv = u.points[c];
      }
      record[4 + ch] = uv;
    }
  };
  // Records of all corners are kept, because the table stores only vertex numbers and finds a
  // vertex's record again through corner_.
  std::vector<std::uint32_t> records(corners * width);
  for (std::size_t k = 0; k < corners; ++k) {
    fill(k);
    std::memcpy(&records[k * width], record.data(), width * sizeof(std::uint32_t));
  }
  // A power of two lets the mask below replace a modulo, and at least twice as many slots as
  // corners guarantees an empty slot to end the probing. 100 faces give 300 corners and a table of
  // 1024.
  std::size_t size = 16;
  while (size < corners * 2) size <<= 1;
  std::vector<std::uint32_t> table(size, 0xFFFFFFFFu);  // reducer vertex per slot
  corner_.clear();
  for (std::size_t k = 0; k < corners; ++k) {
    const std::uint32_t* r = &records[k * width];
    std::uint64_t h = 0;
    for (std::size_t w = 0; w < width; ++w) h = Mix(h, r[w]);
    std::size_t slot = static_cast<std::size_t>(h) & (size - 1);
    for (;;) {
      const std::uint32_t v = table[slot];
      // An empty slot means this record is new: it becomes the next reducer vertex, with corner k
      // as its source. If point 5 carries UV 2 in one face and UV 9 in another, it ends up as two
      // vertices at the same position, which the reducer recognises as a seam.
      if (v == 0xFFFFFFFFu) {
        table[slot] = static_cast<std::uint32_t>(corner_.size());
        indices_[k] = static_cast<std::uint32_t>(corner_.size());
        corner_.push_back(static_cast<std::uint32_t>(k));
        break;
      }
      if (std::memcmp(&records[corner_[v] * width], r, width * sizeof(std::uint32_t)) == 0) {
        indices_[k] = v;
        break;
      }
      slot = (slot + 1) & (size - 1);
    }
  }
  vertex_count_ = static_cast<XIndex>(corner_.size());
  positions_.resize(corner_.size() * 3);
  for (std::size_t v = 0; v < corner_.size(); ++v) {
    const std::uint32_t corner = corner_[v];
    const auto& p = points.points()[f[valid_faces_[corner / 3]].points[corner % 3]];
    positions_[v * 3] = p.x;
    positions_[v * 3 + 1] = p.y;
    positions_[v * 3 + 2] = p.z;
  }
}

// Returns a reference to the cache, valid until the next Reduce with other arguments overwrites
// it. The count reached can stay above `targetFaces` when the error bound or the mesh's topology
// stops the reducer earlier.
const std::vector<std::uint32_t>& CMultiresolutionMesh::Reduce(XIndex targetFaces, float error,
                                                               unsigned options,
                                                               XIndex* reachedFaces) {
  Prepare();
  // The initial target of -2 matches no request made in this file, so the first call computes.
  if (cached_target_ != targetFaces || cached_error_ != error || cached_options_ != options) {
    // The simplifier may need room for as many indices as it is given, whatever the target, so the
    // buffer starts at full size and is cut to the result afterwards.
    cached_.assign(indices_.size(), 0);
    // Reading the points as floats relies on each being three packed floats, matching the stride
    // of three floats passed below.
    const float* pos =
        direct_ ? reinterpret_cast<const float*>(points.GetData()) : positions_.data();
    std::size_t count = 0;
    if (!indices_.empty()) {
      // The target is counted in indices, three per face, and is capped at the input because
      // dropped faces can leave fewer than the requested count.
      const std::size_t target =
          std::min(indices_.size(), static_cast<std::size_t>(std::max<XIndex>(targetFaces, 0)) * 3);
      count = meshopt_simplify(cached_.data(), indices_.data(), indices_.size(), pos,
                               static_cast<std::size_t>(vertex_count_), sizeof(float) * 3, target,
                               error, options, nullptr);
    }
    cached_.resize(count);
    cached_target_ = targetFaces;
    cached_error_ = error;
    cached_options_ = options;
  }
  if (reachedFaces) *reachedFaces = static_cast<XIndex>(cached_.size() / 3);
  return cached_;
}

// Replaces the lists of `g` with fresh copies, including faces that the reducer would skip as
// invalid. The mesh itself stays intact, so any resolution can be built later.
void CMultiresolutionMesh::BuildFull(C3DGeometryData& g) const {
  g.points = std::make_unique<C3DPointList>(points);
  g.faces = std::make_unique<C3DFaceList>(faces);
  g.channels.clear();
  for (const auto& c : channels) g.channels.push_back(std::make_unique<CUVWChannel>(*c));
  g.face_mode = face_mode;
}

// Turns reducer vertices back into points, faces and UV channels, keeping only the points and
// coordinates still in use. `reduced` must come from Reduce on this mesh, because its numbers are
// looked up in corner_ and valid_faces_.
void CMultiresolutionMesh::Build(const std::vector<std::uint32_t>& reduced,
                                 C3DGeometryData& g) const {
  const auto& f = faces.faces();
  // The source corner of a reducer vertex.
  auto cornerOf = [&](std::uint32_t v, std::uint32_t& face, int& c) {
    const std::uint32_t corner = corner_[v];
    face = valid_faces_[corner / 3];
    c = static_cast<int>(corner % 3);
  };
  auto outPoints = std::make_unique<C3DPointList>();
  auto outFaces = std::make_unique<C3DFaceList>();
  const std::size_t faceCount = reduced.size() / 3;
  outFaces->PreAllocate(static_cast<XIndex>(faceCount));
  // Old point number to new one, filled on first use. Triangle 7, 2, 9 as the first gives new
  // points 0, 1, 2. Reducer vertices split from one point at a seam map to the same new point, so
  // the surface is joined again.
  std::vector<std::uint32_t> pointMap(points.points().size(), 0xFFFFFFFFu);
  std::vector<std::unique_ptr<CUVWChannel>> outChannels;
  std::vector<std::vector<std::uint32_t>> uvMap;
  for (const auto& c : channels) {
    outChannels.push_back(std::make_unique<CUVWChannel>(c->GetChannelID()));
    outChannels.back()->PreAllocate(static_cast<XIndex>(faceCount), 0);
    uvMap.emplace_back(c->points().size(), 0xFFFFFFFFu);
  }
  bool anyBack = false;
  std::vector<std::uint32_t> backs;
  backs.reserve(faceCount);
  for (std::size_t t = 0; t < faceCount; ++t) {
    C3DFace out;
    std::uint32_t back = 0;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t v = reduced[t * 3 + k];
      std::uint32_t point;
      std::uint32_t face = 0;
      int corner = 0;
      if (direct_) {
        point = v;
      } else {
        cornerOf(v, face, corner);
        point = f[face].points[corner];
      }
      if (pointMap[point] == 0xFFFFFFFFu)
        pointMap[point] = static_cast<std::uint32_t>(outPoints->Add(points.points()[point]));
      out.points[k] = pointMap[point];
      // Material, property and back material belong to the whole face, so the first corner alone
      // supplies them.
      if (k != 0) continue;
      // A triangle of the reducer keeps the attributes its corners were split by.
      const std::uint32_t src = direct_ ? valid_faces_.empty() ? 0 : valid_faces_[0] : face;
      out.material_id = f[src].material_id;
      out.property = f[src].property;
      back = faces.GetBackFaceMaterial(src);
    }
    outFaces->AddFace(out);
    backs.push_back(back);
    anyBack = anyBack || back != out.material_id;
    for (std::size_t ch = 0; ch < channels.size(); ++ch) {
      CUVWFace uf{{0, 0, 0}, 0};
      bool coords = !direct_;
      // One corner without coordinates makes the whole output face uncoordinated in this channel.
      // A UV face is added either way, which keeps the channel parallel to the face list.
      for (int k = 0; k < 3 && coords; ++k) {
        std::uint32_t face;
        int corner;
        cornerOf(reduced[t * 3 + k], face, corner);
        const CUVWChannel& channel = *channels[ch];
        if (face >= channel.faces().size()) {
          coords = false;
          break;
        }
        const CUVWFace& u = channel.faces()[face];
        if (u.HasProperty(kUVFaceNoCoordinates) || u.points[corner] >= channel.points().size()) {
          coords = false;
          break;
        }
        const std::uint32_t uv = u.points[corner];
        if (uvMap[ch][uv] == 0xFFFFFFFFu)
          uvMap[ch][uv] =
              static_cast<std::uint32_t>(outChannels[ch]->AddPoint(channel.points()[uv]));
        uf.points[k] = uvMap[ch][uv];
      }
      if (!coords) uf = CUVWFace{{0, 0, 0}, kUVFaceNoCoordinates};
      outChannels[ch]->AddFace(uf);
    }
  }
  // The back table has one entry per output face, in the order the faces were added.
  if (anyBack || faces.HasBackFaceMaterials())
    outFaces->SetBackFaceTable(C3DFaceList::MaterialStorage(backs.begin(), backs.end()));
  g.points = std::move(outPoints);
  g.faces = std::move(outFaces);
  g.channels = std::move(outChannels);
  g.face_mode = face_mode;
}

// ---- CMultiresolutionObject ---------------------------------------------------------------

CMultiresolutionObject::CMultiresolutionObject() : C3DGeomObject(NewGeometry()) {}

CMultiresolutionObject::CMultiresolutionObject(CXRef<C3DObjectData> data)
    : C3DGeomObject(std::move(data)) {}

CMultiresolutionObject::~CMultiresolutionObject() = default;

// Leaves `mesh` unchanged. The new object starts at full resolution, with one copy of the lists to
// display and another as the source for reductions.
std::unique_ptr<CMultiresolutionObject> CMultiresolutionObject::CreateFrom(
    const C3DGeomObject& mesh) {
  auto object = std::make_unique<CMultiresolutionObject>();
  object->GetCustomData() = mesh.GetCustomData();
  auto state = std::make_shared<CMultiresolutionMesh>();
  state->CopyFrom(mesh.geometry());
  state->BuildFull(object->geometry());
  object->mesh_ = std::move(state);
  return object;
}

// Without kCopyIndependent the copy shares the full mesh, and with it the requested face count:
// SetResolution on one is seen by the other. An independent copy gets its own.
std::unique_ptr<C3DBaseObject> CMultiresolutionObject::Copy(std::uint32_t flags) const {
  std::unique_ptr<CMultiresolutionObject> copy(new CMultiresolutionObject(DataForCopy(flags)));
  copy->GetCustomData() = GetCustomData();
  if (mesh_) copy->mesh_ = (flags & kCopyIndependent) ? std::shared_ptr(mesh_->Clone()) : mesh_;
  return copy;
}

// Takes the current geometry as the full mesh on first use if none was attached, so even const
// queries can make this snapshot. Later reductions start from it, not from the already reduced
// lists.
CMultiresolutionMesh& CMultiresolutionObject::Mesh() const {
  if (!mesh_) {
    mesh_ = std::make_shared<CMultiresolutionMesh>();
    mesh_->CopyFrom(geometry());
  }
  return *mesh_;
}

// Only records the request; the lists change in ApplyResolution. A ratio of 0.5 on 7 faces rounds
// 3.5 up to 4. NaN is refused because clamping wouldn't catch it and it can't be converted to a
// count.
bool CMultiresolutionObject::SetResolution(double value, std::uint32_t mode) {
  if (std::isnan(value)) return false;
  CMultiresolutionMesh& m = Mesh();
  const double full = static_cast<double>(m.FullFaces());
  double faces;
  if (mode == kResolutionRatio) {
    faces = std::round(std::clamp(value, 0.0, 1.0) * full);
  } else if (mode == kResolutionFaceCount) {
    faces = std::clamp(std::round(value), 0.0, full);
  } else {
    return false;
  }
  // Full resolution is stored as -1 so that ApplyResolution copies the original lists instead of
  // running the reducer. An empty mesh also lands here, as 0 >= 0.
  m.target_faces = faces >= full ? -1 : static_cast<XIndex>(faces);
  return true;
}

XIndex CMultiresolutionObject::GetTargetFaceCount() const {
  const CMultiresolutionMesh& m = Mesh();
  return m.target_faces < 0 ? m.FullFaces() : m.target_faces;
}

CResolutionCounts CMultiresolutionObject::ApplyResolution() {
  CMultiresolutionMesh& m = Mesh();
  if (m.target_faces < 0) {
    m.BuildFull(geometry());
  } else {
    // Without an error bound the reducer goes down to the count if the mesh allows it.
    const auto& reduced = m.Reduce(m.target_faces, std::numeric_limits<float>::max(), 0, nullptr);
    m.Build(reduced, geometry());
  }
  return GetAppliedResolutionCounts();
}

CResolutionCounts CMultiresolutionObject::GetFullResolutionCounts() const {
  const CMultiresolutionMesh& m = Mesh();
  return {static_cast<std::int32_t>(m.points.GetSize()), static_cast<std::int32_t>(m.FullFaces())};
}

CResolutionCounts CMultiresolutionObject::GetAppliedResolutionCounts() const {
  return {static_cast<std::int32_t>(GetPointNbr()), static_cast<std::int32_t>(GetFaceNbr())};
}

// Finds the lowest face count within `tolerance`, a share of the mesh's extent (0.01 is one
// percent), and stores it as the request without rebuilding the lists. Negative tolerances count
// as 0.
XIndex CMultiresolutionObject::ComputeAutoResolution(double tolerance, std::uint32_t flags) {
  CMultiresolutionMesh& m = Mesh();
  const unsigned options = (flags & kAutoResolutionLockBorders) ? meshopt_SimplifyLockBorder : 0;
  XIndex reached = 0;
  const float error = static_cast<float>(std::max(0.0, tolerance));
  // A target of 0 faces leaves the error bound as the limit. If 1000 faces come down to 240, the
  // request becomes 240 and the cached result is filed under that count.
  m.Reduce(0, error, options, &reached);
  m.target_faces = reached >= m.FullFaces() ? -1 : reached;
  // ApplyResolution asks for the count without an error bound: let it find this reduction.
  m.KeepCachedAs(reached);
  return reached;
}

}  // namespace mesharo

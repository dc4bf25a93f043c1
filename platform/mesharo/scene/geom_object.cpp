/*
 * Edits, checks and sums up the geometry that an object shares with its instances: points, faces,
 * and UVW channels whose face arrays run parallel to the face list. An edit made through one
 * object therefore shows in its instances. Weld3DPoints merges values and renumbers indices,
 * Triangulate drops faces from the parallel arrays together, and Prepare brings those arrays back
 * into step. Faces with unresolvable indices are flagged rather than deleted, and code that
 * follows indices skips flagged faces.
 */
#include "platform/mesharo/scene/geom_object.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "platform/mesharo/scene/checksum_builder.h"

namespace mesharo {
namespace {

// Channel 3 tests bit 2, so mask 0x4 selects it and 0x3 does not. IDs outside 1 to 32 have no bit
// and count as selected whatever the mask; the range test also keeps the shift count below 32, as
// a larger one would be undefined.
bool ChannelSelected(std::uint32_t channelId, std::uint32_t mask) {
  if (channelId < 1 || channelId > 32) return true;
  return ((mask >> (channelId - 1)) & 1u) != 0;
}

// Grid cell of a coordinate for tolerance welding; clamped so that the integer conversion is
// always defined.
std::int64_t Cell(float v, double tolerance) {
  // Rounding down keeps cells equally wide around zero: with tolerance 0.5, -0.2 falls in cell -1
  // and 0.2 in cell 0, where truncation would put both in 0. The clamp also leaves room in 64 bits
  // for the neighbour offsets of -1 and +1.
  const double c = std::floor(static_cast<double>(v) / tolerance);
  return static_cast<std::int64_t>(std::clamp(c, -4.0e18, 4.0e18));
}

struct CellKey {
  std::int64_t x, y, z;
  friend bool operator==(const CellKey&, const CellKey&) = default;
};
struct CellKeyHash {
  std::size_t operator()(const CellKey& k) const {
    return HashCombine3(static_cast<std::size_t>(k.x), static_cast<std::size_t>(k.y),
                        static_cast<std::size_t>(k.z));
  }
};

// These overloads let WeldValues read points and UVW points alike, by an index from 0 to 2.
float Coord(const C3DTPoint<float>& p, int i) { return p[i]; }
float Coord(const CUVWPoint& p, int i) { return i == 0 ? p.u : (i == 1 ? p.v : p.w); }

// Keeps the elements of `values` whose `keep` entry is set (entries past `keep` are dropped).
template <class Vec>
void Compact(Vec& values, const std::vector<std::uint8_t>& keep) {
  // Works in place: out never passes k, so no unread element is overwritten. With keep {1, 0, 1},
  // A, B, C becomes A, C.
  std::size_t out = 0;
  for (std::size_t k = 0; k < values.size() && k < keep.size(); ++k)
    if (keep[k]) values[out++] = values[k];
  values.resize(out);
}

// Welds `values` (points or UVW points, three floats each); fills `remap` (old index -> new
// index) and replaces `values` by the distinct ones in first-use order.
template <class Vec>
void WeldValues(Vec& values, float tolerance, std::vector<std::uint32_t>& remap) {
  using V = typename Vec::value_type;
  // For the values A, B, A the result is remap {0, 1, 0} and values {A, B}. Callers must check
  // their indices against the old size before using remap.
  remap.assign(values.size(), 0);
  Vec kept;
  kept.reserve(values.size());
  auto coord = [](const V& v, int i) { return Coord(v, i); };
  // Without a positive tolerance only values that compare equal merge, found by hash; the grid
  // would have to divide by the tolerance.
  if (tolerance <= 0.0f) {
    std::unordered_map<V, std::uint32_t> index;
    index.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      // kept.size() is the index the value gets if it is new. For a repeated value try_emplace
      // changes nothing, and it->second is the index of the first one.
      auto [it, added] = index.try_emplace(values[i], static_cast<std::uint32_t>(kept.size()));
      if (added) kept.push_back(values[i]);
      remap[i] = it->second;
    }
  } else {
    const double tol = tolerance;
    std::unordered_map<CellKey, std::vector<std::uint32_t>, CellKeyHash> grid;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const V& v = values[i];
      // A value with a NaN or infinite coordinate has no cell. It matches nothing, is kept as an
      // entry of its own and stays out of the grid.
      const bool finite =
          std::isfinite(coord(v, 0)) && std::isfinite(coord(v, 1)) && std::isfinite(coord(v, 2));
      std::uint32_t found = 0xFFFFFFFFu;
      CellKey home{0, 0, 0};
      if (finite) {
        home = {Cell(coord(v, 0), tol), Cell(coord(v, 1), tol), Cell(coord(v, 2), tol)};
        // Cells are one tolerance wide, so a match can lie at most one cell away on each axis and
        // 27 cells suffice. With tolerance 0.5, 0.4 is in cell 0 and 0.6 in cell 1, yet they are
        // only 0.2 apart.
        for (int dx = -1; dx <= 1 && found == 0xFFFFFFFFu; ++dx)
          for (int dy = -1; dy <= 1 && found == 0xFFFFFFFFu; ++dy)
            for (int dz = -1; dz <= 1 && found == 0xFFFFFFFFu; ++dz) {
              auto it = grid.find({home.x + dx, home.y + dy, home.z + dz});
              if (it == grid.end()) continue;
              for (std::uint32_t r : it->second) {
                double d2 = 0;
                for (int c = 0; c < 3; ++c) {
                  const double d = static_cast<double>(coord(v, c)) - coord(kept[r], c);
                  d2 += d * d;
                }
                // The distance is measured to kept values, not to merged ones, so welding does not
                // chain. With tolerance 0.5, the values 0, 0.4, 0.8 on one axis keep 0 and 0.8:
                // 0.4 merges into 0, and 0.8 is too far from 0. The outcome thus depends on input
                // order.
                if (d2 <= tol * tol) {
                  found = r;
                  break;
                }
              }
            }
      }
      if (found == 0xFFFFFFFFu) {
        found = static_cast<std::uint32_t>(kept.size());
        kept.push_back(v);
        if (finite) grid[home].push_back(found);
      }
      remap[i] = found;
    }
  }
  values.swap(kept);
}

}  // namespace

// A deep copy: lists and channels are cloned, so later edits on either side do not reach the
// other. Null lists stay null, a state GetChecksum tells apart from an empty list.
CXRef<C3DObjectData> C3DGeometryData::Duplicate() const {
  auto* copy = new C3DGeometryData();
  if (points) copy->points = std::make_unique<C3DPointList>(*points);
  if (faces) copy->faces = std::make_unique<C3DFaceList>(*faces);
  for (const auto& c : channels) copy->channels.push_back(std::make_unique<CUVWChannel>(*c));
  copy->face_mode = face_mode;
  return CXRef<C3DObjectData>::Adopt(copy);
}

CXRef<C3DObjectData> C3DGeomObject::NewGeometry() {
  return CXRef<C3DObjectData>::Adopt(new C3DGeometryData());
}

void C3DGeomObject::SetPointList(std::unique_ptr<C3DPointList> points) {
  // The previous list is destroyed, so pointers to it end here, including those obtained through
  // other instances. Face indices are not checked against the new list; Prepare does that.
  geometry().points = std::move(points);
}

void C3DGeomObject::SetFaceList(std::unique_ptr<C3DFaceList> faces) {
  geometry().faces = std::move(faces);
}

CUVWChannel* C3DGeomObject::GetUVWChannel(XIndex index) {
  auto& ch = geometry().channels;
  if (index < 0 || index >= static_cast<XIndex>(ch.size()))
    throw CXInvalidArgException("C3DGeomObject: channel index out of range");
  return ch[static_cast<std::size_t>(index)].get();
}

const CUVWChannel* C3DGeomObject::GetUVWChannel(XIndex index) const {
  // Shares the range check of the other overload, which only reads, so casting away const modifies
  // nothing.
  return const_cast<C3DGeomObject*>(this)->GetUVWChannel(index);
}

CUVWChannel* C3DGeomObject::GetUVWChannelByID(std::uint32_t channelId) {
  for (auto& c : geometry().channels)
    if (c->GetChannelID() == channelId) return c.get();
  return nullptr;
}

const CUVWChannel* C3DGeomObject::GetUVWChannelByID(std::uint32_t channelId) const {
  return const_cast<C3DGeomObject*>(this)->GetUVWChannelByID(channelId);
}

CUVWChannel* C3DGeomObject::AddUVWChannel(std::unique_ptr<CUVWChannel> channel) {
  if (!channel) return nullptr;
  auto& ch = geometry().channels;
  for (auto& c : ch)
    if (c->GetChannelID() == channel->GetChannelID()) {
      // A channel with the same ID is replaced in its slot, so the indices of the other channels
      // hold, but pointers to the old channel become invalid.
      c = std::move(channel);
      return c.get();
    }
  ch.push_back(std::move(channel));
  return ch.back().get();
}

bool C3DGeomObject::RemoveUVWChannel(std::uint32_t channelId) {
  auto& ch = geometry().channels;
  auto it = std::find_if(ch.begin(), ch.end(),
                         [&](const auto& c) { return c->GetChannelID() == channelId; });
  if (it == ch.end()) return false;
  // Later channels move down by one index, whereas lookups by ID are unaffected.
  ch.erase(it);
  return true;
}

XIndex C3DGeomObject::GetPointNbr() const {
  const C3DPointList* p = GetPointList();
  return p ? p->GetSize() : 0;
}

XIndex C3DGeomObject::GetFaceNbr() const {
  const C3DFaceList* f = GetFaceList();
  return f ? f->GetFaceCount() : 0;
}

bool C3DGeomObject::Prepare() {
  bool unchanged = true;
  C3DFaceList* faces = GetFaceList();
  if (!faces) return true;
  // A missing point list counts as 0 points, so every face not yet flagged becomes invalid.
  const std::uint64_t points = static_cast<std::uint64_t>(GetPointNbr());
  for (C3DFace& f : faces->faces()) {
    // Flags are only added, never cleared, so a second call with nothing changed in between
    // returns true.
    if (f.property & kFaceInvalid) continue;
    if (f.points[0] >= points || f.points[1] >= points || f.points[2] >= points) {
      f.property |= kFaceInvalid;
      unchanged = false;
    }
  }
  if (faces->HasBackFaceMaterials() && faces->back_materials().size() != faces->faces().size()) {
    faces->RemoveBackFaceMaterials();
    unchanged = false;
  }
  const std::size_t n = faces->faces().size();
  for (auto& c : geometry().channels) {
    auto& uv = c->faces();
    if (uv.size() != n) {
      const std::size_t old = uv.size();
      uv.resize(n, CUVWFace{});
      // Added faces have default indices, so without this flag they could pass the range check
      // below and seem to have real coordinates.
      for (std::size_t k = old; k < n; ++k) uv[k].property = kUVFaceNoCoordinates;
      unchanged = false;
    }
    const std::uint64_t uvPoints = c->points().size();
    for (CUVWFace& f : uv) {
      if (f.property & kUVFaceNoCoordinates) continue;
      if (f.points[0] >= uvPoints || f.points[1] >= uvPoints || f.points[2] >= uvPoints) {
        f.property |= kUVFaceNoCoordinates;
        unchanged = false;
      }
    }
  }
  return unchanged;
}

XIndex C3DGeomObject::Weld3DPoints(float tolerance, bool weldUVW, std::uint32_t channelMask,
                                   std::uint32_t flags) {
  C3DPointList* pointList = GetPointList();
  C3DFaceList* faceList = GetFaceList();
  // Points without faces (a curve) have no indices to renumber: their order is their meaning.
  if (!pointList || !faceList) return 0;
  auto& points = pointList->points();
  // The old count must be taken before welding: face indices still refer to the old numbering, and
  // remap has exactly this many entries.
  const std::size_t before = points.size();
  std::vector<std::uint32_t> remap;
  WeldValues(points, tolerance, remap);
  for (C3DFace& f : faceList->faces()) {
    if (f.property & kFaceInvalid) continue;
    // An index past the old points would read outside remap, so the face is flagged and its
    // indices stay as they are.
    if (f.points[0] >= before || f.points[1] >= before || f.points[2] >= before) {
      f.property |= kFaceInvalid;
      continue;
    }
    for (std::uint32_t& i : f.points) i = remap[i];
  }
  if (flags & kWeldRemoveUnused) {
    // used serves twice. First 0 marks a point that a valid face refers to and 0xFFFFFFFF one that
    // none does; then each 0 is overwritten with the point's new index. If only points 0 and 2 of
    // three are used, it ends as {0, 0xFFFFFFFF, 1}.
    std::vector<std::uint32_t> used(points.size(), 0xFFFFFFFFu);
    for (const C3DFace& f : faceList->faces())
      if (!(f.property & kFaceInvalid))
        for (std::uint32_t i : f.points) used[i] = 0;
    C3DPointList::Storage kept;
    kept.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
      if (used[i] == 0) {
        used[i] = static_cast<std::uint32_t>(kept.size());
        kept.push_back(points[i]);
      }
    for (C3DFace& f : faceList->faces())
      if (!(f.property & kFaceInvalid))
        for (std::uint32_t& i : f.points) i = used[i];
    points.swap(kept);
  }
  if (weldUVW) {
    for (auto& c : geometry().channels) {
      if (!ChannelSelected(c->GetChannelID(), channelMask)) continue;
      auto& uvPoints = c->points();
      const std::size_t uvBefore = uvPoints.size();
      // remap is refilled for each channel, which is possible because the 3D faces have already
      // been renumbered.
      WeldValues(uvPoints, tolerance, remap);
      for (CUVWFace& f : c->faces()) {
        if (f.property & kUVFaceNoCoordinates) continue;
        if (f.points[0] >= uvBefore || f.points[1] >= uvBefore || f.points[2] >= uvBefore) {
          f.property |= kUVFaceNoCoordinates;
          continue;
        }
        for (std::uint32_t& i : f.points) i = remap[i];
      }
    }
  }
  // Counts merged points and, with kWeldRemoveUnused, removed ones as well; UVW points are not
  // included.
  return static_cast<XIndex>(before - points.size());
}

bool C3DGeomObject::Triangulate(std::uint32_t channelMask, std::uint32_t property,
                                bool removeDegenerate) {
  C3DFaceList* faceList = GetFaceList();
  if (!faceList) return false;
  SetFaceMode(kFaceModeTriangles);
  auto& ch = geometry().channels;
  // Unselected channels are removed even when removeDegenerate is false.
  std::erase_if(ch,
                [&](const auto& c) { return !ChannelSelected(c->GetChannelID(), channelMask); });
  if (!removeDegenerate) return true;
  auto& faces = faceList->faces();
  std::vector<std::uint8_t> keep(faces.size(), 1);
  bool any = false;
  for (std::size_t k = 0; k < faces.size(); ++k) {
    const C3DFace& f = faces[k];
    const bool selected = property == 0 || (f.property & property) == property;
    // Degenerate means that two corners share a point index; distinct points at equal coordinates
    // do not count until they are welded. Invalid faces are left alone, as their indices mean
    // nothing.
    const bool degenerate =
        !(f.property & kFaceInvalid) &&
        (f.points[0] == f.points[1] || f.points[1] == f.points[2] || f.points[0] == f.points[2]);
    if (selected && degenerate) keep[k] = 0, any = true;
  }
  if (!any) return true;
  // The same keep array is applied to faces, back materials and each channel, so entry k goes on
  // describing the same face in all of them.
  Compact(faces, keep);
  if (faceList->HasBackFaceMaterials()) Compact(faceList->back_materials(), keep);
  for (auto& c : ch) Compact(c->faces(), keep);
  return true;
}

bool C3DGeomObject::GetBoundingBox(C3DTBox<float>& box) const {
  const C3DPointList* p = GetPointList();
  if (!p || p->IsEmpty()) return false;
  // Built in a local box, so the caller's box is untouched when there are no points.
  C3DTBox<float> b;
  for (const auto& pt : p->points()) b.Add(pt);
  box = b;
  return true;
}

std::uint32_t C3DGeomObject::GetChecksum(std::uint32_t flags) const {
  // The order of the Add calls is part of the result: moving, adding or dropping one changes the
  // checksum of unchanged content.
  ChecksumBuilder sum;
  sum.AddU32(GetKindOf());
  if (flags & kChecksumCustomData) sum.AddU32(GetCustomData().GetChecksum(nullptr));
  const C3DPointList* points = GetPointList();
  const C3DFaceList* faces = GetFaceList();
  if (flags & kChecksumPoints) {
    // Presence and count go in before the elements, so a missing list (0) differs from an empty
    // one (1, then a count of 0).
    sum.AddU32(points ? 1 : 0);
    if (points) {
      sum.AddU64(points->points().size());
      for (const auto& p : points->points()) {
        sum.AddFloat(p.x);
        sum.AddFloat(p.y);
        sum.AddFloat(p.z);
      }
    }
  }
  // Faces and materials share this header, which is added once even when both flags are set.
  if (flags & (kChecksumFaces | kChecksumMaterials)) {
    sum.AddU32(faces ? 1 : 0);
    if (faces) sum.AddU64(faces->faces().size());
  }
  if (faces && (flags & kChecksumFaces)) {
    for (const C3DFace& f : faces->faces()) {
      sum.AddU32(f.points[0]);
      sum.AddU32(f.points[1]);
      sum.AddU32(f.points[2]);
      sum.AddU32(f.property);
    }
  }
  if (faces && (flags & kChecksumMaterials)) {
    for (const C3DFace& f : faces->faces()) sum.AddU32(f.material_id);
    sum.AddU32(faces->HasBackFaceMaterials() ? 1 : 0);
    for (std::uint32_t m : faces->back_materials()) sum.AddU32(m);
  }
  if (flags & kChecksumUVW) {
    std::vector<const CUVWChannel*> channels;
    for (const auto& c : geometry().channels) channels.push_back(c.get());
    // Sorting by ID makes the result independent of the order in which channels were added. Only
    // pointers are sorted; the object's own channel order stays.
    std::sort(channels.begin(), channels.end(), [](const CUVWChannel* a, const CUVWChannel* b) {
      return a->GetChannelID() < b->GetChannelID();
    });
    sum.AddU64(channels.size());
    for (const CUVWChannel* c : channels) {
      sum.AddU32(c->GetChannelID());
      sum.AddU64(c->faces().size());
      for (const CUVWFace& f : c->faces()) {
        sum.AddU32(f.points[0]);
        sum.AddU32(f.points[1]);
        sum.AddU32(f.points[2]);
        sum.AddU32(f.property);
      }
      sum.AddU64(c->points().size());
      for (const CUVWPoint& p : c->points()) {
        sum.AddFloat(p.u);
        sum.AddFloat(p.v);
        sum.AddFloat(p.w);
      }
    }
  }
  return sum.Finish();
}

}  // namespace mesharo

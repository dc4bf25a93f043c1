/*
 * Turns a whole scene, or a loose batch of nodes, into one run of bytes and back. Both forms carry
 * a header, a table of object data and the node fields; a scene adds unit, scale, materials and
 * parent positions. Nodes refer to table entries by index, so data shared by several objects is
 * written once and shared again after decoding. Each Write function and its Read counterpart must
 * handle the same fields in the same order. Errors travel as exceptions up to Encode, which
 * restores the output and returns false, or Decode, which returns a status and byte offset.
 */
#include "platform/mesharo/scene/scene_transfer.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "platform/mesharo/core/custom_data_codec.h"
#include "platform/mesharo/scene/geom_object.h"
#include "platform/mesharo/scene/transfer_bytes.h"

namespace mesharo {
namespace {

using transfer::TransferFailure;
using transfer::TransferReader;
using transfer::TransferWriter;
using Status = SceneTransferStatus;

// Stands in the stream both for "no object data" and for "no parent", that is, a top-level node.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// Four magic bytes, a 16-bit version and a 16-bit transfer type.
constexpr std::size_t kHeaderBytes = 8;

// Geometry part bits.
constexpr std::uint32_t kPartPoints = 1;
constexpr std::uint32_t kPartFaces = 2;
constexpr std::uint32_t kPartBack = 4;
// Bits outside this mask make ReadGeometry refuse the entry, so a new part needs its bit added
// here as well as code on both sides.
constexpr std::uint32_t kPartsKnown = kPartPoints | kPartFaces | kPartBack;

// Batch record flag: the node travels without its object.
constexpr std::uint8_t kRecordWithoutObject = 1;

// Smallest encodings, used to check claimed counts against the bytes left.
constexpr std::size_t kMinMaterialBytes = 4 + 4 + 4 + 6 + 8 + 4 + 4;
// Path length, strength, type, projection, channel ID, lock byte and flags: 25 bytes for a map
// with an empty path. These minimums must never exceed what the writer can really produce, or
// valid input would be refused.
constexpr std::size_t kMinMapBytes = 4 + 4 + 4 + 4 + 4 + 1 + 4;
// Only the kind. A geometry entry takes more, but the minimum has to hold for entries that consist
// of nothing else.
constexpr std::size_t kMinDataBytes = 4;
// Name, flags, key count, custom data length, object index; a scene record adds its parent, a
// batch record its flag byte.
constexpr std::size_t kMinNodeFieldBytes = 4 + 4 + 4 + 4 + 4;
// Key type, time, flags and sixteen floats, 84 bytes. This size is exact, not just a lower bound.
constexpr std::size_t kKeyBytes = 8 + 8 + 4 + 64;
// Channel ID, face count and point count of an empty channel.
constexpr std::size_t kMinChannelBytes = 12;

// Besides touching the geometry mask, the kind must be a single bit: kind & (kind - 1) clears the
// lowest set bit, so 6 leaves 4 and fails. The writer and the reader both decide with this test
// whether a geometry body follows the kind, and both cast the data to C3DGeometryData on its
// result.
bool IsGeometryKind(std::uint32_t kind) {
  return (kind & kKindGeometry) != 0 && (kind & (kind - 1)) == 0;
}
// The kinds a table entry may have when decoded. ReadDataTable tests this before it asks for data
// of that kind.
bool IsKnownKind(std::uint32_t kind) {
  return kind == kKindObject || kind == kKindCurve || kind == kKindMultiresolution ||
         kind == kKindGroup || kind == kKindCamera;
}

// ---- Encoding -----------------------------------------------------------------------------

struct EncodeOverflow {};  // a count or size the format cannot carry

// Narrows a count for the stream, or abandons the whole encoding rather than write a truncated
// number.
std::uint32_t Count32(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw EncodeOverflow{};
  return static_cast<std::uint32_t>(n);
}

// The length counts UTF-16 units, not characters, so a character outside the basic plane counts as
// 2. Converting first keeps the stream independent of the platform's wchar_t width.
void WriteString(TransferWriter& w, const CXString& text) {
  const std::u16string units = ToUtf16(text.view());
  w.U32(Count32(units.size()));
  for (char16_t c : units) w.U16(static_cast<std::uint16_t>(c));
}

// The encoded size is unknown beforehand, so a zero placeholder is written and patched afterwards.
// The 4 subtracted is the length field itself: starting at 100 and ending at 116, the stored
// length is 12.
void WriteCustom(TransferWriter& w, const CCustomData& data) {
  const std::size_t at = w.Position();
  w.U32(0);
  if (!CustomDataCodec::Encode(data, w.out())) throw EncodeOverflow{};
  w.PatchU32(at, Count32(w.Position() - at - 4));
}

// All channel colours come first, then all transparencies; ReadMaterial relies on this grouping.
void WriteMaterial(TransferWriter& w, const C3DMaterial& m) {
  w.U32(m.GetMaterialID());
  WriteString(w, m.GetName());
  w.U32(m.GetFlags());
  for (int c = 0; c < kMaterialChannelCount; ++c) {
    const CRGBColor color = m.GetDiffuseColor(c);
    w.U8(color.red);
    w.U8(color.green);
    w.U8(color.blue);
  }
  for (int c = 0; c < kMaterialChannelCount; ++c) w.F32(m.GetTransparencyFactor(c));
  WriteCustom(w, *m.GetCustomData());
  w.U32(Count32(static_cast<std::size_t>(m.GetMaterialMapCount())));
  for (XIndex i = 0; i < m.GetMaterialMapCount(); ++i) {
    const CMaterialMap& map = *m.GetMaterialMapAt(i);
    WriteString(w, map.GetPath());
    w.F32(map.GetStrength());
    w.U32(map.GetType());
    w.U32(map.GetProjection());
    w.U32(map.GetChannelID());
    w.U8(map.IsChannelLocked() ? 1 : 0);
    w.U32(map.GetFlags());
  }
}

// An estimate used only to reserve the output buffer. An inexact result costs a reallocation or
// some spare memory and does not change the bytes written.
std::size_t GeometryBytes(const C3DGeometryData& g) {
  std::size_t n = 64;
  if (g.points) n += g.points->points().size() * sizeof(C3DTPoint<float>);
  if (g.faces)
    n += g.faces->faces().size() * sizeof(C3DFace) + g.faces->back_materials().size() * 4;
  for (const auto& c : g.channels)
    n += 16 + c->faces().size() * sizeof(CUVWFace) + c->points().size() * sizeof(CUVWPoint);
  return n;
}

// The part bits tell an absent point or face list from an empty one: an absent list has no count
// in the stream, an empty one has a count of 0. Arrays are written as whole elements and read back
// by sizeof, so changing the layout of a point, face or UV type changes the format.
void WriteGeometry(TransferWriter& w, const C3DGeometryData& g) {
  const C3DFaceList* faces = g.faces.get();
  const bool back = faces && faces->HasBackFaceMaterials();
  w.U32(g.face_mode);
  w.U32((g.points ? kPartPoints : 0) | (faces ? kPartFaces : 0) | (back ? kPartBack : 0));
  if (g.points) {
    w.U32(Count32(g.points->points().size()));
    w.Array(g.points->GetData(), g.points->points().size());
  }
  // Without a face list this stays 0, and a UVW channel is then accepted only if it has no faces
  // either.
  const std::size_t faceCount = faces ? faces->faces().size() : 0;
  if (faces) {
    w.U32(Count32(faceCount));
    w.Array(faces->GetData(), faceCount);
    if (back) {
      // The back material table is stored without a count of its own; the reader takes the face
      // count for it, so the two must agree.
      if (faces->back_materials().size() != faceCount) throw EncodeOverflow{};
      w.Array(faces->GetBackFaceData(), faceCount);
    }
  }
  w.U32(Count32(g.channels.size()));
  for (const auto& c : g.channels) {
    w.U32(c->GetChannelID());
    // One UV face per face is the channel's invariant; geometry breaking it cannot travel.
    if (c->faces().size() != faceCount) throw EncodeOverflow{};
    w.U32(Count32(c->faces().size()));
    w.Array(c->faces().data(), c->faces().size());
    w.U32(Count32(c->points().size()));
    w.Array(c->points().data(), c->points().size());
  }
}

// Object data of one transfer, each entry written once and referenced by index.
class DataTable {
 public:
  // Index of the object's data entry, adding it on first use.
  std::uint32_t Add(const C3DBaseObject& object) {
    // Entries are matched by data address and kind, not by content: instances share an entry,
    // while equal data held at two addresses is written twice. Adding objects with data A, B, A
    // returns 0, 1, 0.
    const Key key{object.GetData(), object.GetKindOf()};
    auto [it, added] = index_.try_emplace(key, static_cast<std::uint32_t>(entries_.size()));
    if (added) {
      // Called only for its check: it throws when the enlarged table would no longer fit the
      // 32-bit count that Write stores.
      Count32(entries_.size() + 1);
      entries_.push_back(key);
    }
    return it->second;
  }
  std::size_t Bytes() const {
    std::size_t n = 0;
    // Entries that are not geometry fail the cast and count only towards the fixed 8 bytes per
    // entry.
    for (const Key& e : entries_)
      if (auto* g = dynamic_cast<const C3DGeometryData*>(e.first)) n += GeometryBytes(*g);
    return n + 8 * entries_.size();
  }
  void Write(TransferWriter& w) const {
    w.U32(Count32(entries_.size()));
    // Goes through entries_ rather than index_, because the map is ordered by address while node
    // records refer to positions in order of first use.
    for (const Key& e : entries_) {
      w.U32(e.second);
      if (IsGeometryKind(e.second)) WriteGeometry(w, static_cast<const C3DGeometryData&>(*e.first));
    }
  }

 private:
  using Key = std::pair<const C3DObjectData*, std::uint32_t>;  // data, kind
  std::map<Key, std::uint32_t> index_;
  std::vector<Key> entries_;
};

// `dataIndex` is kNone for a node that travels without an object; any other value requires the
// node to hold one, since its custom data is read at the end. That custom data is stored per node
// and not in the table, because objects sharing data still have their own.
void WriteNodeFields(TransferWriter& w, const C3DSceneNode& node, std::uint32_t dataIndex) {
  WriteString(w, node.GetName());
  w.U32(node.GetFlags());
  // The count precedes the keys, so matrix keys are counted in a pass of their own. Keys of other
  // types are left out, and both loops must use the same test.
  XIndex matrixKeys = 0;
  for (XIndex i = 0; i < node.GetKeyCount(); ++i)
    matrixKeys += node.GetKey(i)->GetKeyType() == kKeyTypeMatrix ? 1 : 0;
  w.U32(Count32(static_cast<std::size_t>(matrixKeys)));
  for (XIndex i = 0; i < node.GetKeyCount(); ++i) {
    const C3DKey* key = node.GetKey(i);
    if (key->GetKeyType() != kKeyTypeMatrix) continue;
    const auto* mk = static_cast<const C3DMatrixKey*>(key);
    w.U64(mk->GetKeyType());
    w.F64(mk->GetTime());
    w.U32(mk->GetFlags());
    for (int k = 0; k < 16; ++k) w.F32(mk->GetMatrix().GetData()[k]);
  }
  WriteCustom(w, node.GetCustomData());
  w.U32(dataIndex);
  if (dataIndex != kNone) WriteCustom(w, node.GetBaseObject()->GetCustomData());
}

void WriteHeader(TransferWriter& w, SceneTransferType type) {
  w.Bytes(SceneTransferCodec::kMagic, 4);
  w.U16(SceneTransferCodec::kVersion);
  w.U16(static_cast<std::uint16_t>(type));
}

// Runs an encoder; on failure the output is restored to its size before the call.
template <class F>
bool Encode(std::vector<std::uint8_t>& out, F&& body) {
  // Encoding appends, so bytes already in `out` are kept and do not count towards the size limit.
  // The limit is the one Decode applies, so an accepted encoding is not refused later for its
  // size.
  const std::size_t start = out.size();
  try {
    TransferWriter w(out);
    body(w);
    if (out.size() - start > kSceneTransferMaxBytes) throw EncodeOverflow{};
    return true;
  } catch (const EncodeOverflow&) {
  } catch (const std::exception&) {  // allocation failure or a container's range error
  }
  // Drops whatever the failed encoder had appended, leaving the caller's earlier bytes as they
  // were.
  out.resize(start);
  return false;
}

// ---- Decoding -----------------------------------------------------------------------------

CXString ReadString(TransferReader& r) {
  // Count is given the smallest size of one element, here 2 bytes per unit, so that an impossible
  // length is refused before the string is allocated.
  const std::size_t length = r.Count(2);
  std::u16string units(length, u'\0');
  for (std::size_t i = 0; i < length; ++i) units[i] = static_cast<char16_t>(r.U16());
  return FromUtf16(units);
}

// The codec sees only its own slice and reports offsets within it. Adding the slice's start turns
// them into stream offsets: an error at 5 in a slice starting at 40 is reported as 45.
void ReadCustom(TransferReader& r, CCustomData& out) {
  const std::size_t length = r.Count(1);
  const std::size_t at = r.Position();
  const CustomDataDecodeResult result = CustomDataCodec::Decode(r.Take(length), length, out);
  if (!result.ok()) r.FailAt(Status::kBadCustomData, at + result.offset);
}

void ReadMaterial(TransferReader& r, C3DScene& scene) {
  const std::size_t at = r.Position();
  const std::uint32_t id = r.U32();
  // This ID would make the scene choose a free one, and the material would lose the ID that faces
  // refer to.
  if (id == kFreeMaterialID) r.FailAt(Status::kBadMaterial, at);
  C3DMaterial* m = scene.CreateNewMaterial(id);
  // A null result means the ID is already taken by an earlier material in the stream.
  if (!m) r.FailAt(Status::kBadMaterial, at);
  const CXString name = ReadString(r);
  m->SetName(name);
  m->SetFlags(r.U32());
  for (int c = 0; c < kMaterialChannelCount; ++c) {
    // Separate initialisers are evaluated from left to right. Three U8 calls written as
    // constructor arguments would have no fixed order, and the colour bytes could be swapped.
    const std::uint8_t red = r.U8(), green = r.U8(), blue = r.U8();
    m->SetDiffuseColor(c, CRGBColor(red, green, blue));
  }
  for (int c = 0; c < kMaterialChannelCount; ++c) m->SetTransparencyFactor(c, r.F32());
  ReadCustom(r, *m->GetCustomData());
  const std::size_t maps = r.Count(kMinMapBytes);
  for (std::size_t i = 0; i < maps; ++i) {
    auto map = std::make_unique<CMaterialMap>();
    const CXString path = ReadString(r);
    map->SetBitmapPath(path);
    map->SetStrength(r.F32());
    map->SetType(r.U32());
    map->SetProjection(r.U32());
    // Read into a local because SetChannelID takes the channel together with the lock byte that
    // follows it.
    const std::uint32_t channel = r.U32();
    const std::size_t lockedAt = r.Position();
    const std::uint8_t locked = r.U8();
    // Only 0 and 1 are accepted; other values are not taken as true.
    if (locked > 1) r.FailAt(Status::kBadValue, lockedAt);
    map->SetChannelID(channel, locked == 1);
    map->SetFlags(r.U32());
    m->AddMaterialMap(std::move(map));
  }
}

// Fills an empty geometry and checks every index against the counts read so far. That is why
// points must precede faces in the stream.
void ReadGeometry(TransferReader& r, C3DGeometryData& g) {
  g.face_mode = r.U32();
  const std::size_t partsAt = r.Position();
  const std::uint32_t parts = r.U32();
  // A back material table without faces is refused because its length is derived from the face
  // count.
  if ((parts & ~kPartsKnown) || ((parts & kPartBack) && !(parts & kPartFaces)))
    r.FailAt(Status::kBadGeometry, partsAt);
  // Stays 0 when the points part is missing, so any face not marked invalid then fails the range
  // test.
  std::uint64_t pointCount = 0;
  if (parts & kPartPoints) {
    const std::size_t n = r.Count(sizeof(C3DTPoint<float>));
    g.points = std::make_unique<C3DPointList>();
    r.Array(g.points->points(), n);
    pointCount = n;
  }
  std::size_t faceCount = 0;
  if (parts & kPartFaces) {
    faceCount = r.Count(sizeof(C3DFace));
    const std::size_t facesAt = r.Position();
    g.faces = std::make_unique<C3DFaceList>();
    auto& faces = g.faces->faces();
    r.Array(faces, faceCount);
    for (std::size_t k = 0; k < faceCount; ++k) {
      const C3DFace& f = faces[k];
      // The three comparisons are joined with | instead of || so that all are evaluated without
      // branching in this per-face loop. Faces marked kFaceInvalid may hold any index, and code
      // using them has to test the flag first.
      const bool outside =
          (f.points[0] >= pointCount) | (f.points[1] >= pointCount) | (f.points[2] >= pointCount);
      if (outside && !(f.property & kFaceInvalid))
        r.FailAt(Status::kIndexOutOfRange, facesAt + k * sizeof(C3DFace));
    }
    if (parts & kPartBack) {
      // There is no stored count for Count to check, so the space is tested here. Dividing the
      // remaining bytes by 4 avoids the overflow that multiplying the face count could cause.
      if (faceCount > r.Remaining() / 4) r.Fail(Status::kLengthExceedsInput);
      C3DFaceList::MaterialStorage back;
      r.Array(back, faceCount);
      g.faces->SetBackFaceTable(std::move(back));
    }
  }
  const std::size_t channels = r.Count(kMinChannelBytes);
  for (std::size_t i = 0; i < channels; ++i) {
    const std::size_t channelAt = r.Position();
    auto channel = std::make_unique<CUVWChannel>(r.U32());
    // Channel IDs must be unique within a geometry; a repeated one is reported at the position of
    // its ID.
    for (const auto& c : g.channels)
      if (c->GetChannelID() == channel->GetChannelID()) r.FailAt(Status::kBadGeometry, channelAt);
    const std::size_t countAt = r.Position();
    const std::size_t uvFaces = r.Count(sizeof(CUVWFace));
    // One UV face per mesh face: a mesh with 12 faces needs exactly 12 here, even where some carry
    // no coordinates.
    if (uvFaces != faceCount) r.FailAt(Status::kBadGeometry, countAt);
    const std::size_t uvFacesAt = r.Position();
    CUVWChannel::FaceStorage faces;
    r.Array(faces, uvFaces);
    // The point count stands between the two arrays, so the UV faces can be checked before the
    // points themselves are loaded.
    const std::size_t uvPoints = r.Count(sizeof(CUVWPoint));
    for (std::size_t k = 0; k < uvFaces; ++k) {
      const CUVWFace& f = faces[k];
      const bool outside =
          (f.points[0] >= uvPoints) | (f.points[1] >= uvPoints) | (f.points[2] >= uvPoints);
      if (outside && !(f.property & kUVFaceNoCoordinates))
        r.FailAt(Status::kIndexOutOfRange, uvFacesAt + k * sizeof(CUVWFace));
    }
    // Swapping hands the loaded faces to the channel without copying them.
    channel->faces().swap(faces);
    r.Array(channel->points(), uvPoints);
    g.channels.push_back(std::move(channel));
  }
}

// The kind is kept beside the data because CreateOfKind needs both for each node that refers to
// the entry.
struct DataEntry {
  std::uint32_t kind;
  CXRef<C3DObjectData> data;
};

std::vector<DataEntry> ReadDataTable(TransferReader& r) {
  const std::size_t count = r.Count(kMinDataBytes);
  std::vector<DataEntry> table;
  table.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = r.Position();
    const std::uint32_t kind = r.U32();
    if (!IsKnownKind(kind)) r.FailAt(Status::kBadObjectKind, at);
    // The kind has passed IsKnownKind by now, and the geometry test below decides both the cast
    // and whether a body is read.
    CXRef<C3DObjectData> data = C3DBaseObject::NewDataOfKind(kind);
    if (IsGeometryKind(kind)) ReadGeometry(r, static_cast<C3DGeometryData&>(*data));
    table.push_back({kind, std::move(data)});
  }
  return table;
}

// Reads name, flags, keys, custom data and object into `node`; returns whether an object came.
bool ReadNodeFields(TransferReader& r, C3DSceneNode& node, const std::vector<DataEntry>& table) {
  const CXString name = ReadString(r);
  node.SetName(name);
  node.SetFlags(r.U32());
  const std::size_t keys = r.Count(kKeyBytes);
  for (std::size_t i = 0; i < keys; ++i) {
    const std::size_t at = r.Position();
    const std::uint64_t type = r.U64();
    if (type != kKeyTypeMatrix) r.FailAt(Status::kBadKey, at);
    const double time = r.F64();
    // A NaN compares false with every time, so such a key could not be placed in time order. The
    // time starts 8 bytes into the key, after its type. Infinite times pass.
    if (std::isnan(time)) r.FailAt(Status::kBadKey, at + 8);
    const std::uint32_t flags = r.U32();
    C4x4TMatrix<float> m;
    for (int k = 0; k < 16; ++k) m.GetData()[k] = r.F32();
    node.AddKey(std::make_unique<C3DMatrixKey>(time, flags, m));
  }
  ReadCustom(r, node.GetCustomData());
  const std::size_t at = r.Position();
  const std::uint32_t index = r.U32();
  if (index == kNone) return false;
  // The table is read in full before any node, so an index is checked against its final size.
  if (index >= table.size()) r.FailAt(Status::kIndexOutOfRange, at);
  std::unique_ptr<C3DBaseObject> object =
      C3DBaseObject::CreateOfKind(table[index].kind, table[index].data);
  // The object's custom data is read before the node takes the object; if this throws, the local
  // pointer still destroys it.
  ReadCustom(r, object->GetCustomData());
  node.SetObject(std::move(object));
  return true;
}

// The failure offsets 0, 4 and 6 are the fixed positions of the magic, version and type. `type` is
// assigned only after all three have passed.
void ReadHeader(TransferReader& r, SceneTransferType& type) {
  const std::uint8_t* magic = r.Take(4);
  if (std::memcmp(magic, SceneTransferCodec::kMagic, 4) != 0) r.FailAt(Status::kBadMagic, 0);
  if (r.U16() != SceneTransferCodec::kVersion) r.FailAt(Status::kUnsupportedVersion, 4);
  const std::uint16_t t = r.U16();
  if (t != static_cast<std::uint16_t>(SceneTransferType::kScene) &&
      t != static_cast<std::uint16_t>(SceneTransferType::kNodes))
    r.FailAt(Status::kWrongTransferType, 6);
  type = static_cast<SceneTransferType>(t);
}

// Refuses a valid transfer of the other type, reporting the type field.
void ExpectHeader(TransferReader& r, SceneTransferType expected) {
  SceneTransferType type;
  ReadHeader(r, type);
  if (type != expected) r.FailAt(Status::kWrongTransferType, 6);
}

template <class F>
SceneTransferResult Decode(const std::uint8_t* data, std::size_t size, F&& body) {
  if (size > kSceneTransferMaxBytes) return {Status::kTooLarge, 0};
  // A null pointer is accepted only with size 0. The reader then gets the address of a dummy byte,
  // so it is never handed null, and the body runs into the missing header.
  if (!data && size > 0) return {Status::kTruncated, 0};
  static const std::uint8_t kEmpty = 0;
  TransferReader r(data ? data : &kEmpty, size);
  try {
    body(r);
    // The body must use up the input exactly; leftover bytes turn an otherwise complete decode
    // into a failure.
    if (r.Remaining() != 0) return {Status::kTrailingBytes, r.Position()};
    return {};
  } catch (const TransferFailure& f) {
    return {f.status, f.offset};
  } catch (const std::bad_alloc&) {
    // Memory running out is reported as a size problem, at the point the reader had reached.
    return {Status::kTooLarge, r.Position()};
  }
}

}  // namespace

const char* SceneTransferStatusName(SceneTransferStatus status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kTruncated:
      return "truncated";
    case Status::kBadMagic:
      return "bad magic";
    case Status::kUnsupportedVersion:
      return "unsupported version";
    case Status::kWrongTransferType:
      return "wrong transfer type";
    case Status::kLengthExceedsInput:
      return "length exceeds input";
    case Status::kTooLarge:
      return "too large";
    case Status::kBadObjectKind:
      return "bad object kind";
    case Status::kBadGeometry:
      return "bad geometry";
    case Status::kIndexOutOfRange:
      return "index out of range";
    case Status::kBadMaterial:
      return "bad material";
    case Status::kBadKey:
      return "bad key";
    case Status::kBadValue:
      return "bad value";
    case Status::kBadCustomData:
      return "bad custom data";
    case Status::kTooDeep:
      return "too deep";
    case Status::kTrailingBytes:
      return "trailing bytes";
  }
  // Reached only by a value outside the enumeration's cases. With no default label above,
  // compilers can warn when a new status lacks a name.
  return "unknown";
}

bool SceneTransferCodec::EncodeScene(const C3DScene& scene, std::vector<std::uint8_t>& out) {
  return Encode(out, [&](TransferWriter& w) {
    // Nodes in pre-order with their parent's position and depth.
    struct Record {
      const C3DSceneNode* node;
      std::uint32_t parent;
      std::uint32_t data;
    };
    // The tree is flattened first, because the data table precedes the nodes in the stream and is
    // complete only after every node has been visited.
    std::vector<Record> records;
    DataTable table;
    std::vector<std::pair<const C3DSceneNode*, std::uint32_t>> stack;  // node, its position
    const C3DSceneNode* root = scene.GetRootNode();
    std::vector<int> depth;
    // Children are pushed last to first so that the first is popped first. For A(B, C) followed by
    // D the records are A, B, C, D with parents none, 0, 0, none.
    for (const C3DSceneNode* c = root->GetLastChild(); c; c = c->GetPreviousSibling())
      stack.emplace_back(c, kNone);
    while (!stack.empty()) {
      auto [node, parent] = stack.back();
      stack.pop_back();
      // Top-level nodes have depth 1. A parent is recorded before its children are pushed, so its
      // depth is already known, and its position is lower than theirs, as DecodeScene requires.
      const int d = parent == kNone ? 1 : depth[parent] + 1;
      if (d > kSceneTransferMaxDepth) throw EncodeOverflow{};
      const C3DBaseObject* object = node->GetBaseObject();
      const std::uint32_t self = Count32(records.size());
      records.push_back({node, parent, object ? table.Add(*object) : kNone});
      depth.push_back(d);
      for (const C3DSceneNode* c = node->GetLastChild(); c; c = c->GetPreviousSibling())
        stack.emplace_back(c, self);
    }
    // A rough size to limit reallocations, not a bound.
    w.Reserve(table.Bytes() + records.size() * 96 + 64);
    WriteHeader(w, SceneTransferType::kScene);
    w.U32(scene.GetUnit());
    w.F64(scene.GetScaleFactor());
    w.U32(Count32(static_cast<std::size_t>(scene.GetMaterialCount())));
    for (const C3DMaterial* m = scene.GetFirstMaterial(); m; m = scene.GetNextMaterial(m))
      WriteMaterial(w, *m);
    table.Write(w);
    w.U32(Count32(records.size()));
    for (const Record& rec : records) {
      w.U32(rec.parent);
      WriteNodeFields(w, *rec.node, rec.data);
    }
  });
}

// Each listed node travels alone: neither its parent nor its children are recorded. As in
// EncodeScene, a first pass fills the table and a second writes the records.
bool SceneTransferCodec::EncodeNodes(const CXArray<C3DSceneNode*>& nodes,
                                     const CBitArray& withoutObject,
                                     std::vector<std::uint8_t>& out) {
  return Encode(out, [&](TransferWriter& w) {
    DataTable table;
    std::vector<std::uint32_t> data(static_cast<std::size_t>(nodes.GetSize()), kNone);
    for (XIndex i = 0; i < nodes.GetSize(); ++i) {
      const C3DSceneNode* node = nodes[i];
      if (!node) throw EncodeOverflow{};
      // The bit array may be shorter than the node list; nodes past its end keep their object.
      const bool bare = i < withoutObject.GetSize() && withoutObject.GetAt(i);
      const C3DBaseObject* object = node->GetBaseObject();
      if (object && !bare) data[static_cast<std::size_t>(i)] = table.Add(*object);
    }
    w.Reserve(table.Bytes() + data.size() * 96 + 64);
    WriteHeader(w, SceneTransferType::kNodes);
    table.Write(w);
    w.U32(Count32(data.size()));
    for (XIndex i = 0; i < nodes.GetSize(); ++i) {
      const bool bare = i < withoutObject.GetSize() && withoutObject.GetAt(i);
      // The flag is written even for a node that holds no object, and lets the receiver tell an
      // object left out on purpose from one that does not exist.
      w.U8(bare ? kRecordWithoutObject : 0);
      WriteNodeFields(w, *nodes[i], data[static_cast<std::size_t>(i)]);
    }
  });
}

SceneTransferResult SceneTransferCodec::DecodeScene(const std::uint8_t* data, std::size_t size,
                                                    std::unique_ptr<C3DScene>& scene) {
  // The caller's scene is dropped at once and set again only on success, so a failure leaves null
  // and not a partly filled scene.
  scene.reset();
  auto decoded = std::make_unique<C3DScene>();
  const SceneTransferResult result = Decode(data, size, [&](TransferReader& r) {
    ExpectHeader(r, SceneTransferType::kScene);
    decoded->SetUnit(r.U32());
    decoded->SetScaleFactor(r.F64());
    const std::size_t materials = r.Count(kMinMaterialBytes);
    for (std::size_t i = 0; i < materials; ++i) ReadMaterial(r, *decoded);
    const std::vector<DataEntry> table = ReadDataTable(r);
    // The extra 4 bytes are the parent position in front of the node fields.
    const std::size_t count = r.Count(kMinNodeFieldBytes + 4);
    std::vector<C3DSceneNode*> nodes;
    std::vector<int> depth;
    nodes.reserve(count);
    depth.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = r.Position();
      const std::uint32_t parent = r.U32();
      // A parent must be an earlier record: record 2 may name 0 or 1. This rules out cycles and
      // guarantees that nodes[parent] and depth[parent] exist.
      if (parent != kNone && parent >= i) r.FailAt(Status::kIndexOutOfRange, at);
      const int d = parent == kNone ? 1 : depth[parent] + 1;
      if (d > kSceneTransferMaxDepth) r.FailAt(Status::kTooDeep, at);
      auto node = std::make_unique<C3DSceneNode>();
      ReadNodeFields(r, *node, table);
      // The scene owns the node from here on, and `nodes` only keeps its address for later
      // children. Adding as the last child in stream order restores the sibling order.
      nodes.push_back(decoded->AddNode(parent == kNone ? nullptr : nodes[parent], std::move(node)));
      depth.push_back(d);
    }
  });
  if (result.ok()) scene = std::move(decoded);
  return result;
}

SceneTransferResult SceneTransferCodec::DecodeNodes(const std::uint8_t* data, std::size_t size,
                                                    CNodeTransfer& batch) {
  batch.nodes.clear();
  batch.without_object.RemoveAll();
  CNodeTransfer decoded;
  const SceneTransferResult result = Decode(data, size, [&](TransferReader& r) {
    ExpectHeader(r, SceneTransferType::kNodes);
    const std::vector<DataEntry> table = ReadDataTable(r);
    // The extra byte is the record's flag byte.
    const std::size_t count = r.Count(kMinNodeFieldBytes + 1);
    decoded.nodes.reserve(count);
    decoded.without_object.SetSize(static_cast<XIndex>(count));
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = r.Position();
      const std::uint8_t flags = r.U8();
      if (flags & ~kRecordWithoutObject) r.FailAt(Status::kBadValue, at);
      auto node = std::make_unique<C3DSceneNode>();
      const bool hasObject = ReadNodeFields(r, *node, table);
      // A record marked as travelling without its object must not bring one. The reverse is
      // allowed: no mark and no object describes a node that has none.
      if ((flags & kRecordWithoutObject) && hasObject) r.FailAt(Status::kBadValue, at);
      decoded.without_object.SetAt(static_cast<XIndex>(i), (flags & kRecordWithoutObject) != 0);
      decoded.nodes.push_back(std::move(node));
    }
  });
  // `batch` was emptied at the start and is filled only here, so after a failure it stays empty.
  if (result.ok()) batch = std::move(decoded);
  return result;
}

SceneTransferResult SceneTransferCodec::PeekType(const std::uint8_t* data, std::size_t size,
                                                 SceneTransferType& type) {
  if (!data || size < kHeaderBytes) return {Status::kTruncated, 0};
  // The reader is limited to the header, so a successful result says nothing about the rest of the
  // input.
  TransferReader r(data, kHeaderBytes);
  try {
    ReadHeader(r, type);
  } catch (const TransferFailure& f) {
    return {f.status, f.offset};
  }
  return {};
}

}  // namespace mesharo

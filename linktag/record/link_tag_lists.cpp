// CLinkTag: the identity lists. The node GUID set of collapsed nodes (staged as CPID), the GUID
// lists of deletion and query messages, the archived GUID-action list and layer records.
#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "linktag/record/guid_action.h"
#include "linktag/record/link_tag.h"
#include "linktag/record/link_tag_keys.h"
#include "platform/mesharo/core/archive.h"

namespace mesharo {

namespace key = link_tag_key;

namespace {

// Stores and restores the GUID lists of a record, each kind by its own route. The node GUID set
// lives in node_guids_ and reaches the core store only through SaveNodeGuids, from which
// LoadNodeGuids rebuilds it, both only for DATA_COLLAPSED_NODE. Message lists go straight to the
// runtime store, and the action list goes there as one block of archived bytes. Layers are split:
// count, flags and names in the core store, GUID lists in the runtime store.
constexpr std::uint32_t kGuidBytes = sizeof(std::uint64_t);
// Parameters of the memory file and archive of the GUID-action list.
constexpr int kActionFileMode = 1;
constexpr std::size_t kActionFileGrowBytes = 1024;
constexpr std::size_t kActionArchiveBuffer = 4096;

// SetArray takes a pointer to contiguous elements, which a hash table does not offer; the order is
// the table's iteration order.
template <class Table>
std::vector<std::uint64_t> ToVector(const Table& table) {
  return std::vector<std::uint64_t>(table.begin(), table.end());
}

// The fewest bytes one archived GUID-action entry can take: an empty record and its action.
// Bounds how many entries a list of a given size can hold, so that a hostile count cannot make us
// reserve memory for entries the bytes cannot contain.
std::size_t MinimumActionEntryBytes() {
  // Measured once, on the first call, by archiving a sample: two empty containers stand for a
  // record's two stores, followed by the 32-bit action.
  static const std::size_t bytes = [] {
    CXMemFile file(kActionFileMode, kActionFileGrowBytes);
    CXArchive ar(&file, CXArchive::store, kActionArchiveBuffer);
    CCustomData empty;
    empty.Serialize(ar);
    empty.Serialize(ar);
    ar << std::uint32_t{0};
    ar.Close();
    // The lower bound of 4 keeps the result from being zero, since GetQueryGuids divides by it.
    return std::max<std::size_t>(file.GetLength(), sizeof(std::uint32_t));
  }();
  return bytes;
}

}  // namespace

// Node GUID set.

void CLinkTag::AddNodeGuid(std::uint64_t guid) {
  CXSingleLock lock(&Section());
  // The node's own GUID is kept out of the set, so GetNodeGuids can put it in front without
  // listing it twice. The set is created on the first accepted GUID; until then the null pointer
  // means there is none.
  if (guid == 0 || guid == GetObjectGuid()) return;
  if (!node_guids_) node_guids_ = std::make_unique<GuidSet>();
  node_guids_->Add(guid);
}

bool CLinkTag::HasGuid(std::uint64_t guid) const {
  CXSingleLock lock(&Section());
  if (guid == GetObjectGuid()) return true;
  return node_guids_ && node_guids_->Contains(guid);
}

XIndex CLinkTag::GetNodeGuids(CXArray<std::uint64_t>& guids, bool includeOwn) const {
  CXSingleLock lock(&Section());
  const std::uint64_t own = GetObjectGuid();
  // Without a set the own GUID is returned even when includeOwn is false, so the array is not
  // empty. With a set of three, the result has four entries or three, depending on includeOwn.
  const bool withOwn = includeOwn || !node_guids_;
  guids.SetSize((withOwn ? 1 : 0) + (node_guids_ ? node_guids_->GetCount() : 0));
  XIndex n = 0;
  if (withOwn) guids[n++] = own;
  if (node_guids_)
    for (const std::uint64_t guid : *node_guids_) guids[n++] = guid;
  guids.SetSize(n);
  return n;
}

XIndex CLinkTag::GetNodeGuids(CHashTable<std::uint64_t>& guids, bool includeOwn,
                              bool clearFirst) const {
  CXSingleLock lock(&Section());
  if (clearFirst) guids.RemoveAll();
  // Unlike the array overload, this one adds nothing when there is no set, not even the own GUID.
  // Otherwise the return value is the size of the whole table, including entries kept from before
  // when clearFirst is false.
  if (!node_guids_) return 0;
  if (includeOwn) guids.Add(GetObjectGuid());
  for (const std::uint64_t guid : *node_guids_) guids.Add(guid);
  return guids.GetCount();
}

void CLinkTag::ResetGuids() {
  CXSingleLock lock(&Section());
  SetObjectGuid(0);
  // The staged array must go along with the set, or a later LoadNodeGuids would bring the old
  // GUIDs back.
  RemoveCustom(key::kCollapsedGuids);
  ReleaseNodes();
}

// Takes no lock itself; its callers here already hold Section().
void CLinkTag::ReleaseNodes() const { node_guids_.reset(); }

// Copies the set into the core store, so it must run before that store is written out, or the
// stored array lags behind the set.
void CLinkTag::SaveNodeGuids() const {
  CXSingleLock lock(&Section());
  if (GetDataType() != DATA_COLLAPSED_NODE) return;
  if (!node_guids_) {
    // Removes an array staged earlier, so that loading does not revive a set that has been
    // released.
    MutableCore().RemoveCustom(key::kCollapsedGuids);
    return;
  }
  const std::vector<std::uint64_t> guids = ToVector(*node_guids_);
  MutableCore().SetArray(key::kCollapsedGuids, guids.data(), kGuidBytes,
                         static_cast<XIndex>(guids.size()));
}

void CLinkTag::LoadNodeGuids() const {
  CXSingleLock lock(&Section());
  if (GetDataType() != DATA_COLLAPSED_NODE) return;
  // Held until the loop ends, because data points into the store's own memory.
  CXSingleLock arrayLock = MakeLock();
  const void* data = nullptr;
  std::uint32_t elementSize = 0;
  XIndex count = 0;
  if (!GetArrayData(key::kCollapsedGuids, arrayLock, data, elementSize, count) ||
      elementSize != kGuidBytes) {
    ReleaseNodes();
    return;
  }
  if (node_guids_) {
    node_guids_->InitHashTable(static_cast<std::size_t>(count));
  } else {
    node_guids_ = std::make_unique<GuidSet>(static_cast<std::size_t>(count));
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (XIndex i = 0; i < count; ++i) {
    std::uint64_t guid = 0;
    // Copied bytewise because the stored bytes need not be aligned for a 64-bit read.
    std::memcpy(&guid, bytes + static_cast<std::size_t>(i) * kGuidBytes, kGuidBytes);
    node_guids_->Add(guid);
  }
}

// For other data types this drops the set, where LoadNodeGuids alone would leave it untouched. The
// nested call locks Section() again, so that lock must be re-entrant.
void CLinkTag::ReloadNodeGuids() const {
  CXSingleLock lock(&Section());
  if (GetDataType() == DATA_COLLAPSED_NODE) {
    LoadNodeGuids();
  } else {
    ReleaseNodes();
  }
}

// GUID lists.

void CLinkTag::SetGuids(std::uint32_t listKey, const CXArray<std::uint64_t>& guids) {
  // An empty list removes the key, so no earlier list remains to be read back.
  if (guids.IsEmpty()) {
    runtime_.RemoveCustom(listKey);
  } else {
    runtime_.SetArray(listKey, guids);
  }
}

XIndex CLinkTag::GetGuids(std::uint32_t listKey, CXArray<std::uint64_t>& guids) const {
  // GetArray holds the runtime store's lock object while it copies, and empties the output
  // (keeping its growth setting) when the key holds no array of 64-bit elements.
  runtime_.GetArray(listKey, guids);
  return guids.GetSize();
}

void CLinkTag::SetGuids(const CXArray<std::uint64_t>& guids) { SetGuids(key::kGuids, guids); }

XIndex CLinkTag::GetGuids(CXArray<std::uint64_t>& guids) const {
  return GetGuids(key::kGuids, guids);
}

// Shares its key with SetGuids and SetQueryGuids, so a record carries one of the three and the
// last one set replaces the others.
void CLinkTag::SetQueryGroupsGuids(const CXArray<std::uint64_t>& guids) {
  SetGuids(key::kGuids, guids);
}

XIndex CLinkTag::GetQueryGroupsGuids(CXArray<std::uint64_t>& guids) const {
  return GetGuids(key::kGuids, guids);
}

void CLinkTag::SetDeletedGuids(const CXArray<std::uint64_t>& guids) {
  SetGuids(key::kDeletedGuids, guids);
}

XIndex CLinkTag::GetDeletedGuids(CXArray<std::uint64_t>& guids) const {
  return GetGuids(key::kDeletedGuids, guids);
}

void CLinkTag::SetQueryGroupsCollapsedGuidsKeys(const CHashTable<std::uint64_t>& keys) {
  const std::vector<std::uint64_t> guids = ToVector(keys);
  runtime_.SetArray(key::kCollapsedKeys, guids.data(), kGuidBytes,
                    static_cast<XIndex>(guids.size()));
}

XIndex CLinkTag::GetQueryGroupsCollapsedKeys(CXArray<std::uint64_t>& keys) {
  return GetGuids(key::kCollapsedKeys, keys);
}

XIndex CLinkTag::ConvertQueryGroupsCollapsedKeys(const CHashTable<CXString>& names,
                                                 CHashTable<std::uint64_t>& keys) {
  keys.RemoveAll();
  // Empty names are skipped, as they would all become the key 5381. Names with the same hash
  // merge, so the count can be lower than the number of names.
  for (const CXString& name : names)
    if (!name.IsEmpty()) keys.Add(CreateGuid(name.c_str()));
  return keys.GetCount();
}

// GUID-action list.

void CLinkTag::SetQueryGuids(const CGuidActionArrayBase& actions) {
  try {
    CXMemFile file(kActionFileMode, kActionFileGrowBytes);
    CXArchive ar(&file, CXArchive::store, kActionArchiveBuffer);
    // The layout is a signed 32-bit count, then a record and its 32-bit action per entry;
    // GetQueryGuids must read in the same order.
    ar << static_cast<std::int32_t>(actions.GetSize());
    for (const CGuidActionBase& entry : actions) {
      // Storing stages the entry's node GUID set into its core store, as SetLinkTag does.
      const_cast<CLinkTag&>(entry.GetRecord()).Serialize(ar);
      ar << entry.GetAction();
    }
    // Closing flushes the archive's buffer into the file; the length and bytes taken next would
    // otherwise lack the tail.
    ar.Close();
    runtime_.SetData(key::kGuids, file.GetBuffer(), file.GetLength());
  } catch (const std::exception&) {
    // The earlier value of the key stays.
  }
}

XIndex CLinkTag::GetQueryGuids(CGuidActionArrayBase& actions) const {
  CXSingleLock lock(&Section());
  CXSingleLock bytesLock = runtime_.MakeLock();
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  bool ok = runtime_.GetDataPointer(key::kGuids, bytesLock, data, size) && size > 0;
  if (ok) {
    try {
      actions.RemoveAll();
      CXMemFile file(kActionFileMode, kActionFileGrowBytes);
      // The file reads the stored bytes in place, so bytesLock has to outlive it.
      file.Attach(data, size);
      CXArchive ar(&file, CXArchive::load, kActionArchiveBuffer);
      std::int32_t count = 0;
      ar >> count;
      // Dividing the remaining bytes avoids the overflow that count times size could cause. If an
      // entry took at least 20 bytes and 100 remained, a count of 6 would be refused.
      if (count < 0 ||
          static_cast<std::size_t>(count) > ar.GetRemaining() / MinimumActionEntryBytes()) {
        ok = false;
      } else {
        actions.PreAllocate(count);
        for (std::int32_t i = 0; i < count; ++i) {
          CGuidActionBase& entry = actions[actions.Add(CGuidActionBase())];
          entry.GetRecord().Serialize(ar);
          std::uint32_t action = 0;
          ar >> action;
          entry.SetAction(action);
        }
      }
    } catch (const std::exception&) {
      ok = false;
    }
  }
  // All or nothing: when the third entry fails to load, the two already read are dropped too.
  if (!ok) actions.RemoveAll();
  return actions.GetSize();
}

// Layer records.

bool CLinkTag::SetLayers(const CXArray<Layers>& layers) {
  // An empty list is refused and leaves the layers already stored as they are.
  if (layers.IsEmpty()) return false;
  const auto count = static_cast<std::uint32_t>(layers.GetSize());
  // Key 0 holds the count and layer i takes three keys from 1 + 3i: 1 to 3 for layer 0, 4 to 6 for
  // layer 1.
  SetUInt(key::kLayerCount, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const Layers& layer = layers[i];
    if (layer.guids) {
      SetGuids(key::LayerGuidsKey(i), *layer.guids);
    } else {
      // Without this, a list stored earlier under the same index would be read back as this
      // layer's.
      runtime_.RemoveCustom(key::LayerGuidsKey(i));
    }
    SetUInt(key::LayerFlagsKey(i), layer.flags);
    SetString(key::LayerNameKey(i), layer.name.c_str());
  }
  return true;
}

XIndex CLinkTag::GetLayers(CXArray<Layers>& layers) const {
  layers.RemoveAll();
  std::uint32_t count = 0;
  GetUInt(key::kLayerCount, count, 0);
  // Every layer SetLayers writes puts its flags and name in the core store, so a count beyond
  // what the store can hold comes from a malformed record and is cut to that.
  const auto storable = static_cast<std::uint32_t>(std::min<XIndex>(GetIDCount() / 2, count));
  // With 7 keys in the store, a claimed count of 1000 is cut to 3. Other fields count as keys too,
  // so this is an upper bound, not an exact figure.
  layers.SetSize(storable);
  for (std::uint32_t i = 0; i < storable; ++i) {
    Layers& layer = layers[i];
    // A list is made for every layer, so one stored without GUIDs comes back with an empty list,
    // not a null pointer.
    layer.guids = std::make_unique<CXArray<std::uint64_t>>();
    GetGuids(key::LayerGuidsKey(i), *layer.guids);
    GetUInt(key::LayerFlagsKey(i), layer.flags, 0);
    GetString(key::LayerNameKey(i), layer.name);
  }
  return layers.GetSize();
}

CLinkTag::Layers::Layers() = default;

CLinkTag::Layers::Layers(const CXString& layerName, bool layerFlag)
    : name(layerName), flags(layerFlag ? 1u : 0u) {}

// Copies the list itself, since each layer owns its own; a null list stays null.
CLinkTag::Layers::Layers(const Layers& other)
    : guids(other.guids ? std::make_unique<CXArray<std::uint64_t>>(*other.guids) : nullptr),
      name(other.name),
      flags(other.flags) {}

CLinkTag::Layers& CLinkTag::Layers::operator=(const Layers& other) {
  if (this != &other) {
    // The new list is built before the old one is freed and before other fields change, so a
    // failed allocation here leaves the layer as it was.
    guids = other.guids ? std::make_unique<CXArray<std::uint64_t>>(*other.guids) : nullptr;
    name = other.name;
    flags = other.flags;
  }
  return *this;
}

// Moving hands over the list and leaves the source with null guids.
CLinkTag::Layers::Layers(Layers&& other) noexcept = default;
CLinkTag::Layers& CLinkTag::Layers::operator=(Layers&& other) noexcept = default;
CLinkTag::Layers::~Layers() = default;

}  // namespace mesharo

// CLinkTag: the two stores, their encodings (container, buffer, archive), assignment and the
// scalar accessors. Lists live in link_tag_lists.cpp, comparisons in link_tag_compare.cpp, BIM data
// in link_tag_bim.cpp.
#include "linktag/record/link_tag.h"

#include <limits>
#include <utility>

#include "linktag/record/link_tag_keys.h"
#include "platform/mesharo/core/archive.h"
#include "platform/mesharo/core/memory.h"

namespace mesharo {

namespace key = link_tag_key;

namespace {

// Old-style decimal versions (yyyymmmm) written by earlier hosts without a build number.
constexpr std::uint32_t kLegacyVersionFirst = 20190000;
// Both ends count as old-style: 20190000 reads as 2019.0 and 20200000 as 2020.0.
constexpr std::uint32_t kLegacyVersionLast = 20200000;
// Save stamps this number into the core store and Load accepts only an equal one, so raising it
// makes Load return false for buffers saved before.
constexpr std::uint32_t kSavedRecordVersion = 1;

// The default stands for an absent key, so each getter decides through it what a record that never
// had the value reports.
std::uint32_t ReadUInt(const CCustomData& store, std::uint32_t k, std::uint32_t defaultValue) {
  std::uint32_t v = 0;
  store.GetUInt(k, v, defaultValue);
  return v;
}

// An absent key reads as 0, which makes a missing GUID or time indistinguishable from a stored 0.
std::uint64_t ReadUInt64(const CCustomData& store, std::uint32_t k) {
  std::uint64_t v = 0;
  store.GetUInt64(k, v, 0);
  return v;
}

}  // namespace

CLinkTag::CLinkTag() = default;

// The base starts empty and the assignment does the copying, so both ways of copying treat the
// GUID set and the staged BIM map alike.
CLinkTag::CLinkTag(const CLinkTag& other) : CCustomData() { *this = other; }

CLinkTag::~CLinkTag() = default;

CLinkTag& CLinkTag::operator=(const CLinkTag& other) {
  // Without this test a self-assignment would destroy the GUID set below before copying from it.
  if (this == &other) return *this;
  CXSingleLock lock(&Section());
  runtime_ = other.runtime_;
  node_guids_.reset();
  if (other.node_guids_) node_guids_ = std::make_unique<GuidSet>(*other.node_guids_);
  // The staged entries belonged to the content being replaced; kept, a later FlushBim would write
  // them over the BIM container just copied.
  bim_.reset();
  // The base assignment covers the core store alone, which is why the runtime store and the set
  // are copied by hand above.
  CCustomData::operator=(static_cast<const CCustomData&>(other));
  return *this;
}

void CLinkTag::RemoveAll() {
  CXSingleLock lock(&Section());
  node_guids_.reset();
  bim_.reset();
  // The qualified name empties the core store; an unqualified call would come back to this
  // override and recurse.
  CCustomData::RemoveAll();
  runtime_.RemoveAll();
}

bool CLinkTag::SetLinkTag(CCustomData& target) const {
  CXSingleLock lock(&Section());
  // Has to come before the core store is copied out, or the nested container would carry an
  // outdated GUID list.
  SaveNodeGuids();
  // The cast hands over only the base container; the runtime store follows under a key of its own,
  // and GetLinkTag reads the same two keys.
  target.SetCustom(key::kCoreStore, static_cast<const CCustomData&>(*this));
  target.SetCustom(key::kRuntimeStore, runtime_);
  return true;
}

bool CLinkTag::GetLinkTag(const CCustomData& source) {
  CXSingleLock lock(&Section());
  // GetCustomInto empties its output when the container is absent, so a reused record reads an
  // untagged item as empty; it empties only the base container's keys, so the runtime store read
  // first stays. Both stores are copied into their own storage, so a record reused for every node
  // of a send stops allocating once it has the shape of the nodes' records. Reading a record out
  // of its own core store is safe: the runtime store comes out of it first, and the core store is
  // then copied aside before it is replaced.
  // One hold of the source's lock serves both reads (they re-enter it).
  CXSingleLock sourceLock(&source.GetCriticalSection());
  source.GetCustomInto(key::kRuntimeStore, runtime_);
  const bool hasCore = source.GetCustomInto(key::kCoreStore, *this);
  // The set in memory still describes the previous content, so it is brought into line with the
  // core store just read.
  ReloadNodeGuids();
  return hasCore;
}

bool CLinkTag::Save(std::uint8_t*& buffer, std::uint32_t& size) const {
  // Clearing the results first means that each failing return leaves null and 0 behind.
  buffer = nullptr;
  size = 0;
  CXSingleLock lock(&Section());
  SaveNodeGuids();
  // Written into the record itself despite the const method, so the version key stays in the core
  // store after the call.
  MutableCore().SetUInt(key::kRecordVersion, kSavedRecordVersion);
  std::uint64_t bytes = 0;
  // Only the core store goes into the buffer. Values kept in the runtime store, such as the
  // texture path, the synchro mode or the exchange status, are not saved.
  std::uint8_t* data = CCustomData::SerializeToData(bytes);
  if (data == nullptr || bytes == 0 || bytes > std::numeric_limits<std::uint32_t>::max()) {
    // A size that does not fit the 32-bit result would be cut; report the failure instead.
    XFree(data);
    return false;
  }
  buffer = data;
  size = static_cast<std::uint32_t>(bytes);
  return true;
}

bool CLinkTag::Load(const void* buffer, std::uint32_t size) {
  if (buffer == nullptr && size != 0) return false;
  CXSingleLock lock(&Section());
  // Decode aside and move in, so that bytes that do not decode leave the record as it was.
  CCustomData decoded;
  if (!decoded.SerializeFromData(buffer, size)) return false;
  // Calling the base assignment replaces the core keys only and leaves the runtime store and the
  // staged BIM map alone.
  CCustomData::operator=(std::move(decoded));
  ReloadNodeGuids();
  // By now the fields have been replaced, so a false from here differs from the earlier ones,
  // which leave the record unchanged.
  return ReadUInt(*this, key::kRecordVersion, key::kRecordVersion) == kSavedRecordVersion;
}

// Storing and loading share one sequence, core store then runtime store, so the order cannot
// change without breaking existing archives. The GUID set is staged before the core store is
// written and rebuilt only after both stores are read.
void CLinkTag::Serialize(CXArchive& ar) {
  if (ar.IsStoring()) SaveNodeGuids();
  CCustomData::Serialize(ar);
  runtime_.Serialize(ar);
  if (ar.IsLoading()) ReloadNodeGuids();
}

bool CLinkTag::IsCompatibleVersion(const CLinkTag& record) {
  // A record that was never marked reads 0 and so counts as not compatible.
  return ReadUInt(record, key::kCompatibleVersion, 0) == 1;
}

void CLinkTag::SetCompatibleVersion() { SetUInt(key::kCompatibleVersion, 1); }

// Identity.

std::uint64_t CLinkTag::GetObjectGuid() const { return ReadUInt64(*this, key::kObjectGuid); }
void CLinkTag::SetObjectGuid(std::uint64_t guid) { SetUInt64(key::kObjectGuid, guid); }
std::uint64_t CLinkTag::GetParentGuid() const { return ReadUInt64(*this, key::kParentGuid); }

void CLinkTag::SetParentGuid(std::uint64_t guid, bool parentIsRoot) {
  SetUInt64(key::kParentGuid, guid);
  if (parentIsRoot) SetUInt(key::kParentIsRoot, 1);
}

bool CLinkTag::IsParentRoot() const { return ReadUInt(*this, key::kParentIsRoot, 0) != 0; }
std::uint64_t CLinkTag::GetInstanceGuid() const { return ReadUInt64(*this, key::kInstanceGuid); }
void CLinkTag::SetInstanceGuid(std::uint64_t guid) { SetUInt64(key::kInstanceGuid, guid); }
std::uint64_t CLinkTag::GetDocumentGuid() const { return ReadUInt64(*this, key::kDocumentGuid); }
void CLinkTag::SetDocumentGuid(std::uint64_t guid) { SetUInt64(key::kDocumentGuid, guid); }

// Type.

CLinkTag::DataType CLinkTag::GetDataType() const {
  return static_cast<DataType>(ReadUInt(*this, key::kDataType, DATA_NONE));
}

void CLinkTag::SetDataType(DataType type) { SetUInt(key::kDataType, type); }

CLinkTag::NodeType CLinkTag::GetNodeType() const {
  const DataType type = GetDataType();
  // The stored node type is masked, not erased: SetDataType writes only its own key, so a node
  // changed to a material returns 0 here and its old node type shows again if it becomes a node
  // once more.
  if (type != DATA_NODE && type != DATA_COLLAPSED_NODE) return static_cast<NodeType>(0);
  // A node record without a stored type counts as an ordinary object.
  return static_cast<NodeType>(ReadUInt(*this, key::kNodeType, NODE_OBJECT));
}

void CLinkTag::SetNodeType(NodeType type) {
  const DataType dataType = GetDataType();
  // For other data types the call is dropped silently, so calling this before SetDataType on a new
  // record loses the value.
  if (dataType == DATA_NODE || dataType == DATA_COLLAPSED_NODE) SetUInt(key::kNodeType, type);
}

bool CLinkTag::IsCollapsedNode() const { return GetDataType() == DATA_COLLAPSED_NODE; }

// Times.

std::uint64_t CLinkTag::GetModifiedTime() const { return ReadUInt64(*this, key::kModifiedTime); }
void CLinkTag::SetModifiedTime(std::uint64_t time) { SetUInt64(key::kModifiedTime, time); }

std::uint64_t CLinkTag::UpdateModifiedTime() {
  const std::uint64_t now = GetCurrentTimeStamp();
  SetModifiedTime(now);
  return now;
}

std::uint64_t CLinkTag::GetDocumentTime() const { return ReadUInt64(*this, key::kDocumentTime); }
void CLinkTag::SetDocumentTime(std::uint64_t time) { SetUInt64(key::kDocumentTime, time); }

std::uint64_t CLinkTag::GetFullSynchroTime() const {
  // Unlike the modified and document times this one lives in the runtime store, so Save leaves it
  // out.
  return ReadUInt64(runtime_, key::kFullSynchroTime);
}

void CLinkTag::SetFullSynchroTime(std::uint64_t time) {
  runtime_.SetUInt64(key::kFullSynchroTime, time);
}

// Document settings.

UnitMode CLinkTag::GetDocumentUnitAndScale(double& scale) const {
  // The lock spans both reads and the setter holds it over both writes, so a unit is never paired
  // with the scale of another call.
  CXSingleLock lock(&Section());
  GetDouble(key::kDocumentScale, scale, 1.0);
  return static_cast<UnitMode>(ReadUInt(*this, key::kDocumentUnit, kUnitCentimetre));
}

void CLinkTag::SetDocumentUnitAndScale(UnitMode unit, double scale) {
  CXSingleLock lock(&Section());
  SetUInt(key::kDocumentUnit, static_cast<std::uint32_t>(unit));
  SetDouble(key::kDocumentScale, scale);
}

bool CLinkTag::GetDocumentSpecificData(CCustomData& data) const {
  return GetCustom(key::kDocumentData, data);
}

void CLinkTag::SetDocumentSpecificData(const CCustomData& data) {
  // Removing the key lets GetDocumentSpecificData report false instead of handing back an empty
  // container.
  if (data.GetIDCount() == 0) {
    RemoveCustom(key::kDocumentData);
  } else {
    SetCustom(key::kDocumentData, data);
  }
}

void CLinkTag::SetSoftware(SoftwareID software, unsigned major, unsigned minor) {
  CXSingleLock lock(&Section());
  SetUInt(key::kSoftware, software);
  // Major goes into the upper 16 bits and minor into the lower: 2.5 is stored as 2 * 65536 + 5 =
  // 131077. The mask keeps a large minor from spilling into major.
  SetUInt(key::kSoftwareVersion, (major << 16) | (minor & 0xFFFFu));
  // The build is not 0, and that keeps records written here out of the old-style branch of
  // GetSoftware whatever their version number is.
  SetUInt(key::kSoftwareBuild, kLibraryBuild);
}

CLinkTag::SoftwareID CLinkTag::GetSoftware(unsigned& major, unsigned& minor,
                                           unsigned& build) const {
  CXSingleLock lock(&Section());
  const std::uint32_t software = ReadUInt(*this, key::kSoftware, 0);
  const std::uint32_t version = ReadUInt(*this, key::kSoftwareVersion, 0);
  build = ReadUInt(*this, key::kSoftwareBuild, 0);
  // Range and missing build must both hold, because a packed version can fall into the same range.
  // 20190004 without a build gives 2019 and 4; unpacked by shifting it would read as 308 and 4916.
  // The stored identifier is ignored in this case.
  if (build == 0 && version >= kLegacyVersionFirst && version <= kLegacyVersionLast) {
    major = version / 10000;
    minor = version % 10000;
    return SOFTWARE_LEGACY;
  }
  major = version >> 16;
  minor = version & 0xFFFFu;
  return static_cast<SoftwareID>(software);
}

CXString CLinkTag::GetTexturePath() const {
  CXString path;
  runtime_.GetString(key::kTexturePath, path);
  return path;
}

void CLinkTag::SetTexturePath(const CXString& path) {
  runtime_.SetString(key::kTexturePath, path.c_str());
}

bool CLinkTag::GetFullUV() const { return ReadUInt(*this, key::kFullUv, 0) != 0; }
void CLinkTag::SetFullUV(bool fullUv) { SetUInt(key::kFullUv, fullUv ? 1 : 0); }

bool CLinkTag::GetPreventMaterialPropagation() const {
  return ReadUInt(*this, key::kPreventPropagation, 0) != 0;
}

void CLinkTag::PreventMaterialPropagation(bool prevent) {
  SetUInt(key::kPreventPropagation, prevent ? 1 : 0);
}

// Exchange control.

CLinkTag::SyncMode CLinkTag::GetSynchroMode() const {
  // Synchro mode, exchange status and exchange error sit in the runtime store: SetLinkTag and
  // Serialize carry them, Save does not.
  return static_cast<SyncMode>(ReadUInt(runtime_, key::kSynchroMode, SYNC_NONE));
}

void CLinkTag::SetSynchroMode(SyncMode mode) { runtime_.SetUInt(key::kSynchroMode, mode); }

CLinkTag::ExchangeStatus CLinkTag::GetExchangeStatus() const {
  // A record without a status counts as ready, not as an unknown state.
  return static_cast<ExchangeStatus>(ReadUInt(runtime_, key::kExchangeStatus, EXCHANGE_READY));
}

void CLinkTag::SetExchangeStatus(ExchangeStatus status) {
  runtime_.SetUInt(key::kExchangeStatus, status);
}

CLinkTag::ExchangeError CLinkTag::GetExchangeError() const {
  return static_cast<ExchangeError>(ReadUInt(runtime_, key::kExchangeError, EXCHANGE_ERROR_NONE));
}

void CLinkTag::SetExchangeError(ExchangeError error) {
  runtime_.SetUInt(key::kExchangeError, error);
}

CLinkTag::QueryResult CLinkTag::GetQueryResult() const {
  // This one is kept in the core store, unlike the status and error above, so it is part of a
  // saved buffer.
  return static_cast<QueryResult>(ReadUInt(*this, key::kQueryResult, QUERY_NONE));
}

void CLinkTag::SetQueryResult(QueryResult result) { SetUInt(key::kQueryResult, result); }

// Processing.

CLinkTag::CollapseMode CLinkTag::GetCollapseMode() const {
  return static_cast<CollapseMode>(ReadUInt(*this, key::kCollapseMode, COLLAPSE_NONE));
}

unsigned CLinkTag::GetCollapseSubType() const { return ReadUInt(*this, key::kCollapseSubType, 0); }

void CLinkTag::SetCollapseMode(CollapseMode mode, unsigned subType) {
  CXSingleLock lock(&Section());
  SetUInt(key::kCollapseMode, mode);
  // COLLAPSE_BY_MATERIAL with sub-type 5 stores 2 and 0, whereas COLLAPSE_BY_KEY with 5 stores 1
  // and 5.
  SetUInt(key::kCollapseSubType, mode == COLLAPSE_BY_MATERIAL ? 0u : subType);
}

void CLinkTag::SetCollapseKey(const CXString& name, std::uint64_t guid) {
  CXSingleLock lock(&Section());
  // Name and GUID are set and removed together; a GUID passed with an empty name is ignored.
  if (name.IsEmpty()) {
    runtime_.RemoveCustom(key::kCollapseKeyName);
    runtime_.RemoveCustom(key::kCollapseKeyGuid);
    return;
  }
  runtime_.SetString(key::kCollapseKeyName, name.c_str());
  // The hash depends on the text alone, so records given the same name without a GUID end up with
  // the same key GUID.
  runtime_.SetUInt64(key::kCollapseKeyGuid, guid != 0 ? guid : CreateGuid(name.c_str()));
}

bool CLinkTag::GetCollapseKeyName(CXString& name) const {
  runtime_.GetString(key::kCollapseKeyName, name);
  return !name.IsEmpty();
}

bool CLinkTag::GetCollapseKeyGuid(std::uint64_t& guid) const {
  guid = ReadUInt64(runtime_, key::kCollapseKeyGuid);
  return guid != 0;
}

unsigned CLinkTag::GetPreprocessFlags() const { return ReadUInt(*this, key::kPreprocess, 0); }

void CLinkTag::SetPreprocessFlags(unsigned flags) {
  // An absent key reads as 0, so removing it loses nothing and ComparePreprocess still treats
  // "never set" and "set to 0" as equal.
  if (flags == 0) {
    RemoveCustom(key::kPreprocess);
  } else {
    SetUInt(key::kPreprocess, flags);
  }
}

bool CLinkTag::ComparePreprocess(const CLinkTag& other) const {
  return GetPreprocessFlags() == other.GetPreprocessFlags();
}

unsigned CLinkTag::GetGuidFlags() const { return ReadUInt(*this, key::kGuidFlags, 0); }
void CLinkTag::SetGuidFlags(unsigned flags) { SetUInt(key::kGuidFlags, flags); }

unsigned CLinkTag::GetRuntimeGuidFlags() const {
  // Separate from GetGuidFlags in both key and store: setting one leaves the other as it was.
  return ReadUInt(runtime_, key::kRuntimeGuidFlags, 0);
}

void CLinkTag::SetRuntimeGuidFlags(unsigned flags) {
  runtime_.SetUInt(key::kRuntimeGuidFlags, flags);
}

// The extern declaration in the header stops other units from instantiating this array, so the one
// definition has to stay here or they fail to link.
template class CXArray<CLinkTag::Layers>;  // exported by the declaration in the header

}  // namespace mesharo

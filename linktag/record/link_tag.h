// CLinkTag: the synchronisation record attached to every exchanged node and material and carried
// by every exchange message. The record owns its two stores (the core store is the CCustomData
// base, the runtime store a member) and its two staging structures (node GUID set, BIM map).
// Single-key accessors are as thread-safe as CCustomData; multi-key operations hold the record's
// re-entrant lock, the core store's critical section (see each operation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "linktag/linktag_api.h"
#include "platform/mesharo/core/custom_data.h"
#include "platform/mesharo/core/hash_table.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/core/xstring.h"
#include "platform/mesharo/scene/scene_unit.h"

namespace mesharo {

class C3DBaseObject;
class CGuidActionArrayBase;
class CXArchive;
class CXTime;
class ExchangerCallbacks;
class ReceiverCallbacks;
class SenderCallbacks;

class LINKTAG_API CLinkTag : public CCustomData {
 public:
  // What a record describes. Values not listed are carried through unchanged.
  enum DataType : std::uint32_t {
    DATA_NONE = 0,
    DATA_NODE = 1,
    DATA_MATERIAL = 2,
    DATA_EXCHANGE = 3,
    DATA_QUERY_GROUPS = 4,
    DATA_QUERY_GUIDS = 5,
    DATA_COLLAPSED_NODE = 6,
  };
  enum NodeType : std::uint32_t {
    NODE_OBJECT = 1,
    NODE_USER_VIEW = 3,  // the camera node holding the sender's current view
  };
  enum SyncMode : std::uint32_t {
    SYNC_NONE = 0,
    SYNC_NEW = 1,
    SYNC_FULL = 2,
    SYNC_UPDATE = 3,
  };
  enum CollapseMode : std::uint32_t {
    COLLAPSE_NONE = 0,
    COLLAPSE_BY_KEY = 1,
    COLLAPSE_BY_MATERIAL = 2,
    COLLAPSE_RECEIVER = 3,
  };
  enum OptimizationMethod : std::uint32_t {
    OPTIMIZE_NONE = 0,
    OPTIMIZE_AUTO_1 = 1,
    OPTIMIZE_AUTO_2 = 2,
    OPTIMIZE_RATIO = 3,
  };
  enum ExchangeStatus : std::uint32_t {
    EXCHANGE_READY = 1,
    EXCHANGE_BUSY = 3,
  };
  enum ExchangeError : std::uint32_t {
    EXCHANGE_ERROR_NONE = 0,
    EXCHANGE_ERROR_CANCELLED = 1,
    EXCHANGE_ERROR_REFUSED = 2,
  };
  enum QueryResult : std::uint32_t {
    QUERY_NONE = 0,
    QUERY_LIST = 1,
    QUERY_NO_LIST = 2,
  };
  enum SoftwareID : std::uint32_t {
    SOFTWARE_SKETCHUP = 3,
    SOFTWARE_LEGACY = 100,  // reported for records with an old-style decimal version
  };
  enum SubstitutionType : std::uint32_t {
    SUBSTITUTE_NONE = 0,
    SUBSTITUTE_MATERIAL = 1,
    SUBSTITUTE_VEGETATION = 2,
    SUBSTITUTE_CHARACTER = 3,
    SUBSTITUTE_VEHICLE = 4,
    SUBSTITUTE_ANY_OBJECT = 0xFFFFFFFFu,
  };
  enum TimeCompare : int {
    TIME_OLDER = -1,
    TIME_EQUAL = 0,
    TIME_NEWER = 1,
  };

  // Build number of this library, written by SetSoftware.
  static constexpr std::uint32_t kLibraryBuild = 71;

  // A layer of a layer message. The structure owns its GUID list (null when the layer has none);
  // copies get their own list.
  struct LINKTAG_API Layers {
    Layers();
    Layers(const CXString& layerName, bool layerFlag);
    Layers(const Layers& other);
    Layers& operator=(const Layers& other);
    Layers(Layers&& other) noexcept;
    Layers& operator=(Layers&& other) noexcept;
    ~Layers();

    std::unique_ptr<CXArray<std::uint64_t>> guids;
    CXString name;
    std::uint32_t flags = 0;
  };

  // One object to place by depth when the receiver processes objects parents first.
  struct GuidSortInfo {
    GuidSortInfo() = default;
    GuidSortInfo(std::uint64_t objectGuid, DataType objectType)
        : guid(objectGuid), type(objectType) {}

    std::uint64_t guid = 0;
    DataType type = DATA_NONE;
    std::int32_t depth = 0;
  };

  // Result of the last automatic reduction of a node's geometry; stored byte for byte,
  // little-endian, as the 24-byte value TRGT.
  struct OptimisationInfo {
    std::uint64_t point_count = 0;    // points of the geometry when it was reduced
    std::uint64_t face_count = 0;     // faces of the geometry when it was reduced
    std::uint32_t reached_count = 0;  // count the reduction reached, reapplied next time
    std::uint32_t reserved = 0;       // zero filler of the stored form
  };
  static_assert(sizeof(OptimisationInfo) == 24);

  // One BIM property: key (never empty once stored) and value (may be empty).
  struct BimInfo {
    BimInfo() = default;
    BimInfo(const CXString& entryKey, const CXString& entryValue)
        : key(entryKey), value(entryValue) {}

    CXString key;
    CXString value;
  };

  CLinkTag();
  CLinkTag(const CLinkTag& other);
  // Locks only this record; the caller keeps `other` from changing meanwhile. The other's node
  // GUID set is deep-copied; its staged (unflushed) BIM map is not copied.
  virtual CLinkTag& operator=(const CLinkTag& other);
  ~CLinkTag() override;

  // Under the lock: drops the node GUID set and the BIM map, then empties both stores.
  void RemoveAll() override;

  // The const operations that write a record out (SetLinkTag, Save, storing Serialize) first
  // stage the node GUID set into CPID (and Save its VERS) in the record's own core store, so a
  // record is never defined const itself; const references to it are fine.

  // Writes the record into `target` as the nested containers YSNC (core) and YRTS (runtime),
  // replacing earlier ones. Always true.
  bool SetLinkTag(CCustomData& target) const;
  // Reads both stores back from `source`; a missing container leaves its store empty. True when
  // `source` held YSNC.
  bool GetLinkTag(const CCustomData& source);

  // Serialises the core store (with VERS = 1 and CPID staged) into a buffer that the caller owns
  // and releases with XFree. False, with buffer null and size 0, when nothing could be written.
  bool Save(std::uint8_t*& buffer, std::uint32_t& size) const;
  // Replaces the core store with a buffer made by Save; the runtime store is not touched. False
  // when the bytes do not decode (the record is then unchanged) or when the buffer's VERS is not 1
  // (its fields are loaded all the same). `buffer` is only read during the call.
  bool Load(const void* buffer, std::uint32_t size);

  static bool IsCompatibleVersion(const CLinkTag& record);

  // Identity.
  std::uint64_t GetObjectGuid() const;
  void SetObjectGuid(std::uint64_t guid);
  std::uint64_t GetParentGuid() const;
  // A true `parentIsRoot` marks the parent as the scene root; false leaves an earlier mark.
  void SetParentGuid(std::uint64_t guid, bool parentIsRoot);
  bool IsParentRoot() const;
  std::uint64_t GetInstanceGuid() const;
  void SetInstanceGuid(std::uint64_t guid);
  std::uint64_t GetDocumentGuid() const;
  void SetDocumentGuid(std::uint64_t guid);

  // Type. The node type is kept only for node and collapsed-node records: set the data type first.
  DataType GetDataType() const;
  void SetDataType(DataType type);
  NodeType GetNodeType() const;  // 0 for records that are not nodes
  void SetNodeType(NodeType type);
  bool IsCollapsedNode() const;

  // Times: seconds since 1970 (UTC).
  std::uint64_t GetModifiedTime() const;
  void SetModifiedTime(std::uint64_t time);
  std::uint64_t UpdateModifiedTime();  // writes the current time stamp and returns it
  std::uint64_t GetDocumentTime() const;
  void SetDocumentTime(std::uint64_t time);
  std::uint64_t GetFullSynchroTime() const;
  void SetFullSynchroTime(std::uint64_t time);
  TimeCompare CompareModifiedTime(const CLinkTag& other) const;
  static std::uint64_t GetCurrentTimeStamp();
  static std::uint64_t GetTimeStamp(const CXTime& time);

  // Document settings.
  // The sender's document unit (the scene library's UnitMode; default centimetre) and scale.
  UnitMode GetDocumentUnitAndScale(double& scale) const;
  void SetDocumentUnitAndScale(UnitMode unit, double scale);
  // Copies the document-specific container into `data`; false (data emptied) when there is none.
  bool GetDocumentSpecificData(CCustomData& data) const;
  void SetDocumentSpecificData(const CCustomData& data);  // an empty container removes it
  // The writing software: identifier, version major.minor (each 16 bits) and build kLibraryBuild.
  void SetSoftware(SoftwareID software, unsigned major, unsigned minor);
  // Reads identifier and version back; old-style decimal versions (20190000 to 20200000 without
  // build) are reported as SOFTWARE_LEGACY.
  SoftwareID GetSoftware(unsigned& major, unsigned& minor, unsigned& build) const;
  CXString GetTexturePath() const;
  void SetTexturePath(const CXString& path);
  bool GetFullUV() const;
  void SetFullUV(bool fullUv);
  bool GetPreventMaterialPropagation() const;
  void PreventMaterialPropagation(bool prevent);

  // Exchange control (meaningful in message payloads).
  SyncMode GetSynchroMode() const;
  void SetSynchroMode(SyncMode mode);
  ExchangeStatus GetExchangeStatus() const;
  void SetExchangeStatus(ExchangeStatus status);
  ExchangeError GetExchangeError() const;
  void SetExchangeError(ExchangeError error);
  QueryResult GetQueryResult() const;
  void SetQueryResult(QueryResult result);

  // Processing.
  CollapseMode GetCollapseMode() const;
  unsigned GetCollapseSubType() const;
  void SetCollapseMode(CollapseMode mode, unsigned subType);  // by material forces sub-type 0
  // An empty name removes the key; a GUID of 0 becomes CreateGuid(name).
  void SetCollapseKey(const CXString& name, std::uint64_t guid);
  bool GetCollapseKeyName(CXString& name) const;       // true when the name is not empty
  bool GetCollapseKeyGuid(std::uint64_t& guid) const;  // true when the GUID is not 0
  unsigned GetPreprocessFlags() const;
  void SetPreprocessFlags(unsigned flags);  // 0 removes the key
  bool ComparePreprocess(const CLinkTag& other) const;
  // Ratio is kept for OPTIMIZE_RATIO, the reduction result (TRGT) for the automatic methods.
  void SetOptimisationMethod(OptimizationMethod method, double ratio);
  // The method (a stored value above 3 reads as OPTIMIZE_NONE), its ratio (1.0 unless method 3)
  // and, for the automatic methods, the reduction result into `info` (may be null; zeroed first).
  OptimizationMethod GetOptimisationMethod(double& ratio, OptimisationInfo* info) const;
  bool HasOptimizationMethodSet() const;
  // Records a reduction result; only for the automatic methods (false otherwise, nothing written).
  bool UpdateOptimisationInfo(const OptimisationInfo& info);
  // Equal methods and ratios; the reduction results are not compared.
  bool CompareOptimizationMethod(const CLinkTag& other) const;
  // Takes over the reduction result of `other` (the receiver's record of the same node) when
  // both use an automatic method. False when `other` uses none.
  bool InheritFromReceiverData(const CLinkTag& other);
  // True only when both records carry a checksum and the two are equal.
  bool CompareChecksum(const CLinkTag& other) const;
  unsigned GetGuidFlags() const;
  void SetGuidFlags(unsigned flags);
  unsigned GetRuntimeGuidFlags() const;
  void SetRuntimeGuidFlags(unsigned flags);

  // 64-bit djb2 hash of the text's UTF-16 code units; 0 for null.
  static std::uint64_t CreateGuid(const wchar_t* text);

  // Node GUID set: the GUIDs merged into a collapsed node (never 0, never the object GUID).
  void AddNodeGuid(std::uint64_t guid);
  bool HasGuid(std::uint64_t guid) const;
  // The set's GUIDs, preceded by the object GUID when `includeOwn` is true or there is no set.
  XIndex GetNodeGuids(CXArray<std::uint64_t>& guids, bool includeOwn) const;
  // Adds the set's GUIDs (and the object GUID with `includeOwn`) to `guids`; adds nothing when
  // there is no set. Returns the table's count.
  XIndex GetNodeGuids(CHashTable<std::uint64_t>& guids, bool includeOwn, bool clearFirst) const;
  // Object GUID 0, no CPID, no set.
  void ResetGuids();

  // GUID lists of the runtime store; an empty list removes the key, an absent key reads as empty.
  void SetGuids(const CXArray<std::uint64_t>& guids);
  XIndex GetGuids(CXArray<std::uint64_t>& guids) const;
  void SetQueryGroupsGuids(const CXArray<std::uint64_t>& guids);
  XIndex GetQueryGroupsGuids(CXArray<std::uint64_t>& guids) const;
  void SetDeletedGuids(const CXArray<std::uint64_t>& guids);
  XIndex GetDeletedGuids(CXArray<std::uint64_t>& guids) const;
  // Stored also when empty.
  void SetQueryGroupsCollapsedGuidsKeys(const CHashTable<std::uint64_t>& keys);
  XIndex GetQueryGroupsCollapsedKeys(CXArray<std::uint64_t>& keys);
  // CreateGuid of every non-empty name into `keys` (emptied first); returns its count.
  static XIndex ConvertQueryGroupsCollapsedKeys(const CHashTable<CXString>& names,
                                                CHashTable<std::uint64_t>& keys);
  // GUID-action list, archived under the runtime GUID key. Archive errors leave the key as it was.
  void SetQueryGuids(const CGuidActionArrayBase& actions);
  // Reads the archived list; a missing, corrupt or truncated archive gives an empty list and 0.
  XIndex GetQueryGuids(CGuidActionArrayBase& actions) const;
  // Layer record: false (nothing written) for an empty array.
  bool SetLayers(const CXArray<Layers>& layers);
  XIndex GetLayers(CXArray<Layers>& layers) const;

  // BIM properties. Staged entries live in a map until FlushBim writes them to BIMT; only flushed
  // entries are copied, written by SetLinkTag or archived. Within a topic the first value of a
  // key stays.
  void SetRuntimeBim(const CXString& topic, const BimInfo& entry);
  void SetRuntimeBim(const wchar_t* topic, const wchar_t* key, const wchar_t* value);
  // Both leave `out` untouched when nothing is staged (call PrepareBim after GetLinkTag).
  XIndex GetRuntimeBimTopics(CXArray<CXString>& topics) const;
  XIndex GetRuntimeBimKeyByTopic(const CXString& topic, CXArray<BimInfo>& entries) const;
  void PrepareBim() const;  // stages BIMT into the map
  void FlushBim();          // writes the map to BIMT and drops it
  void ReleaseBim() const;  // drops the map without writing it
  // Copies the runtime BIMT of `source`, unless `keepExisting` and this record already has one.
  void CopyBim(const CLinkTag& source, bool keepExisting);
  // Stores the key trimmed and lower-cased; false (nothing stored) for an empty key or
  // SUBSTITUTE_NONE.
  bool SetRuntimeSubstitutionKey(const CXString& key, SubstitutionType type);
  SubstitutionType GetRuntimeSubstitutionKey(CXString& key) const;

 protected:
  // Stores or loads the core store, then the runtime store (the form of a GUID-action entry).
  // Loading raises CXArchiveException on bytes that do not decode.
  void Serialize(CXArchive& ar) override;
  void SetCompatibleVersion();

  // Content checksum of a node's object (null removes it).
  void SetChecksum(const C3DBaseObject* object);
  std::uint32_t GetChecksum() const;
  bool HasChecksum() const;

  void LoadNodeGuids() const;
  void SaveNodeGuids() const;
  void ReleaseNodes() const;  // callers hold the lock
  void LoadBimMap() const;
  void SaveBimMap() const;  // requires a map

 private:
  friend class ExchangerCallbacks;
  friend class ReceiverCallbacks;
  friend class SenderCallbacks;

  struct BimKeyHash {
    std::size_t operator()(const BimInfo& entry) const noexcept { return entry.key.Hash(); }
  };
  struct BimKeyEqual {
    bool operator()(const BimInfo& a, const BimInfo& b) const noexcept { return a.key == b.key; }
  };
  using BimSet = CHashTable<BimInfo, BimKeyHash, BimKeyEqual>;
  using BimMap = CHashMap<CXString, BimSet>;
  using GuidSet = CHashTable<std::uint64_t>;

  void SetGuids(std::uint32_t key, const CXArray<std::uint64_t>& guids);
  XIndex GetGuids(std::uint32_t key, CXArray<std::uint64_t>& guids) const;
  // The core store for the const operations that stage CPID and VERS into it.
  CCustomData& MutableCore() const { return const_cast<CLinkTag&>(*this); }
  const CXCriticalSection& Section() const { return GetCriticalSection(); }
  void AddBim(const CXString& topic, const BimInfo& entry) const;
  // After the core store was replaced by a read: rebuilds the set of a collapsed record and drops
  // a set left over from an earlier content otherwise.
  void ReloadNodeGuids() const;

  // Declared in this order so that destruction drops the BIM map and the set before the stores.
  mutable CCustomData runtime_;
  mutable std::unique_ptr<BimMap> bim_;
  mutable std::unique_ptr<GuidSet> node_guids_;
};

extern template class LINKTAG_API CXArray<CLinkTag::Layers>;

}  // namespace mesharo

// CCustomData: the library's typed key/value container, in which all metadata of the system lives.
// Keys are 32-bit (usually FourCC values); each holds one typed value. Values are owned by the
// container and copied with it (nested containers deeply). A copy shares the values with its
// source until either side changes, so copies are cheap whatever their size. Every operation takes
// the container's re-entrant critical section for its own duration, so single calls are safe from
// several threads; callers that need several calls to be atomic hold GetCriticalSection() through a
// CXSingleLock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <variant>
#include <vector>

#include "platform/mesharo/core/critical_section.h"
#include "platform/mesharo/core/shared_array.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/core/xstring.h"

namespace mesharo {

class CXArchive;

// Type tags of the stored values; they are also the tags of the serialised form, so their values
// never change.
enum class CustomDataType : std::uint8_t {
  kNone = 0,  // key absent
  kUInt32 = 1,
  kUInt64 = 2,
  kInt32 = 3,
  kFloat = 4,
  kDouble = 5,
  kBool = 6,
  kString = 7,   // wide text
  kBytes = 8,    // raw bytes
  kArray = 9,    // elements of one fixed size (1 to 65536 bytes)
  kCustom = 10,  // nested CCustomData
};

// Limits the decoder enforces on bytes it did not write itself.
inline constexpr int kCustomDataMaxDepth = 64;

class CCustomData {
 public:
  CCustomData();
  // Copies values only; each container has its own critical section. Copy and move take the
  // source's lock while reading it and this container's lock while replacing the content, never
  // both at once. A moved-from container is empty.
  CCustomData(const CCustomData& other);
  CCustomData(CCustomData&& other) noexcept;
  CCustomData& operator=(const CCustomData& other);
  CCustomData& operator=(CCustomData&& other) noexcept;
  virtual ~CCustomData();

  // Stores (archive storing) or replaces the content with (archive loading) this container, as a
  // u64 byte length followed by the bytes SerializeToData gives. Loading raises
  // CXArchiveException (content emptied) when the archive is short or its bytes do not decode;
  // storing raises it when the content nests deeper than kCustomDataMaxDepth.
  virtual void Serialize(CXArchive& ar);
  // Replaces the content with the container encoded in data[0, size); false (content emptied)
  // when the bytes do not decode. Never reads outside the buffer, and allocates no more than a
  // small multiple of `size` whatever lengths the bytes claim.
  virtual bool SerializeFromData(const void* data, std::uint64_t size);
  // Encodes the content (format in docs/formats.md) into a buffer allocated with XAlloc; the
  // caller owns it and releases it with XFree. Returns the buffer and sets size; returns null with
  // size 0 when allocation fails or the content nests deeper than kCustomDataMaxDepth.
  virtual std::uint8_t* SerializeToData(std::uint64_t& size) const;
  // Removes every key.
  virtual void RemoveAll();

  // Appends the encoded form (same bytes as SerializeToData) to `out`; false (out unchanged) when
  // the content nests deeper than kCustomDataMaxDepth.
  bool AppendEncoded(std::vector<std::uint8_t>& out) const;

  // Setters: store the value under key, replacing any earlier value of any type.
  void SetUInt(std::uint32_t key, std::uint32_t value);
  void SetUInt64(std::uint32_t key, std::uint64_t value);
  void SetInt(std::uint32_t key, std::int32_t value);
  void SetFloat(std::uint32_t key, float value);
  void SetDouble(std::uint32_t key, double value);
  void SetBool(std::uint32_t key, bool value);
  void SetString(std::uint32_t key, const wchar_t* value);  // null stores the empty text
  void SetData(std::uint32_t key, const void* data, std::size_t size);  // raw bytes, copied
  // An array of `count` elements of `elementSize` bytes each, copied from `data` (may be null
  // when count is 0). Precondition: 1 <= elementSize <= 65536 and count >= 0; otherwise nothing
  // is stored.
  void SetArray(std::uint32_t key, const void* data, std::uint32_t elementSize, XIndex count);
  template <class T>
  void SetArray(std::uint32_t key, const CXArray<T>& values) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 65536);
    SetArray(key, values.GetData(), static_cast<std::uint32_t>(sizeof(T)), values.GetSize());
  }
  // Stores a copy (holding both containers' locks together).
  void SetCustom(std::uint32_t key, const CCustomData& value);
  void SetCustom(std::uint32_t key, CCustomData&& value);

  // Getters: copy the value under key into `value` and return true when the key holds a value of
  // that type; otherwise set `value` to `defaultValue` and return false.
  bool GetUInt(std::uint32_t key, std::uint32_t& value, std::uint32_t defaultValue = 0) const;
  bool GetUInt64(std::uint32_t key, std::uint64_t& value, std::uint64_t defaultValue = 0) const;
  bool GetInt(std::uint32_t key, std::int32_t& value, std::int32_t defaultValue = 0) const;
  bool GetFloat(std::uint32_t key, float& value, float defaultValue = 0.0f) const;
  bool GetDouble(std::uint32_t key, double& value, double defaultValue = 0.0) const;
  bool GetBool(std::uint32_t key, bool& value, bool defaultValue = false) const;
  bool GetString(std::uint32_t key, CXString& value, const wchar_t* defaultValue = L"") const;
  // Raw bytes: `value` receives a copy (emptied when absent).
  bool GetData(std::uint32_t key, std::vector<std::uint8_t>& value) const;
  // Nested container: `value` receives a copy; when absent or of another type `value` is emptied.
  bool GetCustom(std::uint32_t key, CCustomData& value) const;
  // The same as GetCustom, named for readers that reuse one container for many items. Either
  // costs no copy of the values: `value` shares the nested container's storage until one of them
  // changes. The two locks are taken one after the other, never together.
  bool GetCustomInto(std::uint32_t key, CCustomData& value) const;
  // Copies an array whose element size is sizeof(T); `values` is emptied (storage released,
  // growth setting kept) when the key is absent or holds something else.
  template <class T>
  bool GetArray(std::uint32_t key, CXArray<T>& values) const;

  // Read access without copying, to an array (GetArrayData) or to raw bytes (GetDataPointer).
  // `lock` must be on this container's section (MakeLock gives one); it is locked here if it is
  // not already, and the pointer stays valid while it stays locked and the locking thread does
  // not modify the container. Returns false (pointer null, sizes 0) when the key holds no value
  // of that kind; an empty value gives true with a null pointer and a size of 0.
  bool GetArrayData(std::uint32_t key, CXSingleLock& lock, const void*& data,
                    std::uint32_t& elementSize, XIndex& count) const;
  bool GetDataPointer(std::uint32_t key, CXSingleLock& lock, const std::uint8_t*& data,
                      std::size_t& size) const;
  // A lock object for the two calls above, not yet locked.
  CXSingleLock MakeLock() const { return CXSingleLock(&section_, false); }

  // For loops over many containers scattered in memory: asks the processor to start loading what
  // a read of this container reaches `hops` pointers away — 0 its entries, 1 the entries of the
  // nested containers they hold, 2 those of the containers nested in these — so that it has
  // arrived when the read comes. Up to `maxLines` cache lines of each are requested (what the
  // caller expects the entries to take: the size is not known before they arrive). Called with
  // rising hops on containers a few items ahead, each call finds the memory of the step before in
  // the cache. Changes nothing; does nothing when another thread holds the lock.
  void Prefetch(int hops, std::size_t maxLines = 8) const;

  bool HasData(std::uint32_t key) const;
  CustomDataType GetDataType(std::uint32_t key) const;
  // Removes key; true when it was present.
  bool RemoveCustom(std::uint32_t key);
  // Copies the value under key from `source` (replacing this container's value); when the source
  // lacks the key, removes it here. Returns whether the source held it.
  bool CopyID(const CCustomData& source, std::uint32_t key);
  // Number of keys held.
  XIndex GetIDCount() const;
  // The keys in ascending order.
  std::vector<std::uint32_t> GetIDs() const;

  // 32-bit checksum of the content (keys, types and values), skipping the keys listed in
  // `excludedKeys`, a list ended by 0 (null excludes nothing; key 0 cannot be excluded). Nested
  // containers are checksummed with the same exclusions. It is FNV-1a 32 over the encoded body of
  // the container with the excluded keys left out (docs/formats.md), so equal content gives equal
  // checksums on every platform and in every build.
  std::uint32_t GetChecksum(const std::uint32_t* excludedKeys = nullptr) const;

  // Preferences files (CPrefsFile, prefs.h) hold several sections, each one container under a
  // 32-bit section tag, in a file marked with a 32-bit file tag. Paths may use '/' or '\'.
  // LoadFromPrefs empties this container first; false when the file, its tag or the section is
  // missing or does not decode.
  bool LoadFromPrefs(const wchar_t* path, std::uint32_t fileTag, std::uint32_t sectionTag);
  // Writes this container as the section, keeping the other sections of an existing file with
  // the same file tag; a missing or corrupt file is replaced. The file is replaced atomically
  // (temporary file in the same folder, then rename). False, leaving the file as it was, when the
  // folder does not exist, the file cannot be read, or it is a valid file with another file tag.
  bool SaveToPrefs(const wchar_t* path, std::uint32_t fileTag, std::uint32_t sectionTag) const;

  // The container's re-entrant lock, shared by every operation above.
  CXCriticalSection& GetCriticalSection() const { return section_; }

  // Same keys with the same types and values; floating-point values compare by their bits, so
  // equal containers have equal encodings.
  friend bool operator==(const CCustomData& a, const CCustomData& b);

 private:
  struct ArrayValue {
    std::uint32_t element_size = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const ArrayValue&, const ArrayValue&) = default;
  };
  // A value held on the heap, so that every entry stays small (a few entries share a cache
  // line, which is what a lookup reads): never null, copied deeply.
  template <class T>
  struct Boxed {
    std::unique_ptr<T> p;
    Boxed() : p(std::make_unique<T>()) {}
    explicit Boxed(T value) : p(std::make_unique<T>(std::move(value))) {}
    Boxed(const Boxed& o) : p(std::make_unique<T>(*o.p)) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& o) {
      if (this != &o) p = std::make_unique<T>(*o.p);
      return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    ~Boxed() = default;
    T& operator*() const { return *p; }
    T* operator->() const { return p.get(); }
    bool operator==(const Boxed& o) const { return *p == *o.p; }
  };
  using Text = Boxed<CXString>;
  using Bytes = Boxed<std::vector<std::uint8_t>>;
  using Array = Boxed<ArrayValue>;
  struct Entry;
  // A container's entries, sorted by key. Copies share them until one side changes, so copying a
  // container (or reading a nested one out) costs no copy of its values.
  using EntryList = CSharedArray<Entry>;
  // A nested container: only its entries, reached and locked through the container holding it.
  struct Nested {
    EntryList entries;
    bool operator==(const Nested& other) const { return EntriesEqual(entries, other.entries); }
  };
  using Value = std::variant<std::monostate, std::uint32_t, std::uint64_t, std::int32_t, float,
                             double, bool, Text, Bytes, Array, Nested>;
  struct Entry {
    std::uint32_t key;
    Value value;
  };
  static_assert(sizeof(Entry) <= 24, "entries stay small: large values are boxed");
  friend class CustomDataCodec;

  const Entry* FindEntry(std::uint32_t key) const;
  // Position of the first entry whose key is not less than `key`.
  std::size_t LowerBound(std::uint32_t key) const;
  // Same keys with the same types and values, floating-point values by their bits.
  static bool EntriesEqual(const EntryList& a, const EntryList& b);
  // Requests the entries of the containers nested `hops` levels below `entries` (0: `entries`).
  static void PrefetchLevel(const EntryList& entries, int hops, std::size_t maxLines);
  void Put(std::uint32_t key, Value value);
  // Empties this container only; unlike the virtual RemoveAll it never reaches a subclass's
  // other stores.
  void Clear();

  EntryList entries_;
  mutable CXCriticalSection section_;
};

template <class T>
bool CCustomData::GetArray(std::uint32_t key, CXArray<T>& values) const {
  static_assert(std::is_trivially_copyable_v<T>);
  CXSingleLock lock = MakeLock();
  const void* data = nullptr;
  std::uint32_t element_size = 0;
  XIndex count = 0;
  if (!GetArrayData(key, lock, data, element_size, count) || element_size != sizeof(T)) {
    values.RemoveAll();
    return false;
  }
  values.SetSize(count);
  if (count > 0) std::memcpy(values.GetData(), data, static_cast<std::size_t>(count) * sizeof(T));
  return true;
}

}  // namespace mesharo

/*
 * Stores typed values under 32-bit keys in a list sorted by key: the setters build a Value and
 * pass it to Put, and the getters find the key with FindEntry and accept only the stored type they
 * ask for. CustomDataCodec does the encoding, decoding and checksum. A container's section_ guards
 * its entries_, and where content moves between two containers it passes through a local, with one
 * lock released before the next is taken, so opposite transfers on two threads cannot deadlock.
 * Only operator== holds two sections at once. Replaced content is swapped into an object that
 * outlives the lock, so freeing a large tree does not keep other threads waiting.
 */
#include "platform/mesharo/core/custom_data.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/mesharo/core/archive.h"
#include "platform/mesharo/core/custom_data_codec.h"
#include "platform/mesharo/core/memory.h"
#include "platform/mesharo/core/prefetch.h"

namespace mesharo {

namespace {

// Adapts a critical section to std::scoped_lock, whose deadlock-avoiding algorithm is used where
// two containers must be held at once.
struct SectionLockable {
  const CXCriticalSection& s;
  void lock() { s.Lock(); }
  bool try_lock() { return s.TryLock(); }
  void unlock() { s.Unlock(); }
};

// The upper bound is inclusive: SetArray accepts elements of exactly this many bytes.
constexpr std::uint32_t kMaxElementSize = 65536;

}  // namespace

// ---- Construction, copy and move.

CCustomData::CCustomData() = default;

// Only the source is locked, since no other thread can know the object under construction yet. The
// section is not copied; the new container starts with its own free one.
CCustomData::CCustomData(const CCustomData& other) {
  CXSingleLock lock(&other.section_);
  entries_ = other.entries_;
}

// Swapping with the still empty entries_ leaves the source empty but usable.
CCustomData::CCustomData(CCustomData&& other) noexcept {
  CXSingleLock lock(&other.section_);
  entries_.swap(other.entries_);
}

CCustomData& CCustomData::operator=(const CCustomData& other) {
  if (this == &other) return *this;
  EntryList copy;
  {
    CXSingleLock lock(&other.section_);
    copy = other.entries_;
  }
  CXSingleLock lock(&section_);
  entries_.swap(copy);
  return *this;  // the old content goes with `copy`, after the lock is released
}

CCustomData& CCustomData::operator=(CCustomData&& other) noexcept {
  // Without this return a self-move would still end with the right content, but other threads
  // could find the container empty between the two locked steps.
  if (this == &other) return *this;
  EntryList taken;
  {
    CXSingleLock lock(&other.section_);
    taken.swap(other.entries_);
  }
  CXSingleLock lock(&section_);
  entries_.swap(taken);
  return *this;
}

CCustomData::~CCustomData() = default;

// ---- Encoding.

void CCustomData::Serialize(CXArchive& ar) {
  if (ar.IsStoring()) {
    std::vector<std::uint8_t> bytes;
    // The length goes in front of the bytes, so the content is encoded into a buffer first. This
    // also means that a failed encoding throws before anything has reached the archive.
    if (!AppendEncoded(bytes))
      throw CXArchiveException("CCustomData: content nested too deep to be archived");
    ar << static_cast<std::uint64_t>(bytes.size());
    ar.Write(bytes.data(), bytes.size());
    return;
  }
  // Cleared before the first read, so a missing or excessive length leaves the container empty
  // rather than with its old content.
  Clear();
  std::uint64_t size = 0;
  ar >> size;
  // Compared as 64-bit values before the casts to size_t below. Where size_t has 32 bits, a length
  // of 2^32 + 8 would otherwise be cut to 8 and pass.
  if (size > ar.GetRemaining()) {
    throw CXArchiveException("CCustomData: archived length " + std::to_string(size) +
                             " exceeds the " + std::to_string(ar.GetRemaining()) + " bytes left");
  }
  // Decode in place from the archive's file: no copy of the bytes.
  const std::uint8_t* bytes = ar.ReadInPlace(static_cast<std::size_t>(size));
  // ReadInPlace has already moved the archive past the whole block, so its position does not
  // depend on how the decoding ends.
  const CustomDataDecodeResult result =
      CustomDataCodec::Decode(bytes, static_cast<std::size_t>(size), *this);
  if (!result.ok()) {
    throw CXArchiveException(std::string("CCustomData: archived container does not decode (") +
                             CustomDataDecodeStatusName(result.status) + " at byte " +
                             std::to_string(result.offset) + ")");
  }
}

bool CCustomData::SerializeFromData(const void* data, std::uint64_t size) {
  // Can only be true where size_t is narrower than 64 bits; there the cast below would drop the
  // high bits and decode a shorter block.
  if (size > SIZE_MAX) {
    Clear();
    return false;
  }
  return CustomDataCodec::Decode(static_cast<const std::uint8_t*>(data),
                                 static_cast<std::size_t>(size), *this)
      .ok();
}

// Measures first, then encodes into a buffer of exactly that size. The lock spans both steps,
// because a change between them could make the content outgrow the buffer. The buffer comes from
// XAlloc and passes to the caller; when null is returned, size stays 0.
std::uint8_t* CCustomData::SerializeToData(std::uint64_t& size) const {
  size = 0;
  CXSingleLock lock(&section_);
  const std::size_t n = CustomDataCodec::EncodedSize(*this);
  if (n == 0) return nullptr;
  auto* buffer = static_cast<std::uint8_t*>(XAlloc(n));
  if (!buffer) return nullptr;
  CustomDataCodec::EncodeTo(*this, buffer);
  size = n;
  return buffer;
}

bool CCustomData::AppendEncoded(std::vector<std::uint8_t>& out) const {
  return CustomDataCodec::Encode(*this, out);
}

void CCustomData::RemoveAll() { Clear(); }

void CCustomData::Clear() {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the section is
  // released first and the old content freed after it.
  EntryList old;
  CXSingleLock lock(&section_);
  old.swap(entries_);
}

// ---- Keyed access.

const CCustomData::Entry* CCustomData::FindEntry(std::uint32_t key) const {
  // Every read goes through here, so the search is branch-free: it narrows to the last entry
  // whose key is not greater than `key` with conditional moves instead of unpredictable jumps.
  std::size_t n = entries_.size();
  // The caller must hold section_, and may use the returned pointer only while it holds it and
  // leaves entries_ unchanged.
  if (n == 0) return nullptr;
  const Entry* base = entries_.data();
  // With keys 2, 5, 9, 12 and key 9: half is 2 and 9 <= 9, so base moves to 9 and n becomes 2;
  // then half is 1 and 12 > 9, so base stays and n becomes 1. A key below the first, such as 1,
  // leaves base on 2, and the final comparison rejects it.
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half].key <= key ? base + half : base;
    // Subtracted whether or not base moved. For an odd n such as 5, half is 2 and 3 entries
    // remain: exactly the rest if base moved, and one already excluded entry too many if it did
    // not, which does no harm.
    n -= half;
  }
  return base->key == key ? base : nullptr;
}

// Gives the position of the key if present, else the place to insert it. With keys 2, 5, 9: key 5
// gives 1, key 6 gives 2, and key 10 gives 3, which is size(), so callers test for the end before
// reading the entry.
std::size_t CCustomData::LowerBound(std::uint32_t key) const {
  return static_cast<std::size_t>(
      std::lower_bound(entries_.begin(), entries_.end(), key,
                       [](const Entry& e, std::uint32_t k) { return e.key < k; }) -
      entries_.begin());
}

void CCustomData::Put(std::uint32_t key, Value value) {
  CXSingleLock lock(&section_);
  const std::size_t at = LowerBound(key);
  if (at < entries_.size() && entries_[at].key == key) {
    entries_.MutableData()[at].value.swap(value);  // the old value is destroyed with `value`
  } else {
    // Inserting at the lower bound keeps the keys ascending and unique, which both searches rely
    // on: 5 added to 2, 9 goes to index 1.
    entries_.insert(at, Entry{key, std::move(value)});
  }
}

// The setters name the variant alternative explicitly, so the stored type follows the method
// called and not a conversion. Setting an existing key with another setter changes its type as
// well as its value.
void CCustomData::SetUInt(std::uint32_t key, std::uint32_t value) {
  Put(key, Value(std::in_place_type<std::uint32_t>, value));
}
void CCustomData::SetUInt64(std::uint32_t key, std::uint64_t value) {
  Put(key, Value(std::in_place_type<std::uint64_t>, value));
}
void CCustomData::SetInt(std::uint32_t key, std::int32_t value) {
  Put(key, Value(std::in_place_type<std::int32_t>, value));
}
void CCustomData::SetFloat(std::uint32_t key, float value) {
  Put(key, Value(std::in_place_type<float>, value));
}
void CCustomData::SetDouble(std::uint32_t key, double value) {
  Put(key, Value(std::in_place_type<double>, value));
}
void CCustomData::SetBool(std::uint32_t key, bool value) {
  Put(key, Value(std::in_place_type<bool>, value));
}

void CCustomData::SetString(std::uint32_t key, const wchar_t* value) {
  Put(key, Value(std::in_place_type<Text>, CXString(value)));
}

void CCustomData::SetData(std::uint32_t key, const void* data, std::size_t size) {
  assert(data || size == 0);
  const auto* b = static_cast<const std::uint8_t*>(data);
  // A null pointer is stored as an empty block whatever the size says, so nothing is read through
  // it when asserts are compiled out.
  Put(key, Value(std::in_place_type<Bytes>, std::vector<std::uint8_t>(b, b + (b ? size : 0))));
}

void CCustomData::SetArray(std::uint32_t key, const void* data, std::uint32_t elementSize,
                           XIndex count) {
  assert(elementSize >= 1 && elementSize <= kMaxElementSize && count >= 0);
  assert(data || count == 0);
  // Repeats the asserts for builds without them: bad arguments leave the container unchanged,
  // including an older value under the key. The minimum of 1 matters later, as GetArrayData
  // divides by the element size.
  if (elementSize < 1 || elementSize > kMaxElementSize || count < 0 || (!data && count > 0)) return;
  const auto* b = static_cast<const std::uint8_t*>(data);
  ArrayValue a;
  a.element_size = elementSize;
  // Widened before multiplying, so the product is formed in size_t. Three elements of 12 bytes
  // store 36 bytes; a count of 0 stores an empty array that still knows its element size.
  if (count > 0) a.bytes.assign(b, b + static_cast<std::size_t>(count) * elementSize);
  Put(key, Value(std::in_place_type<Array>, std::move(a)));
}

// The nested content is a snapshot taken before this container is locked, so a container may even
// be stored in itself: it then holds its earlier content under key.
void CCustomData::SetCustom(std::uint32_t key, const CCustomData& value) {
  Nested nested;
  {
    CXSingleLock lock(&value.section_);
    nested.entries = value.entries_;
  }
  Put(key, Value(std::move(nested)));
}

// Leaves value empty. Passing the container itself therefore leaves it with a single entry, its
// former content under key.
void CCustomData::SetCustom(std::uint32_t key, CCustomData&& value) {
  Nested nested;
  {
    CXSingleLock lock(&value.section_);
    nested.entries.swap(value.entries_);
  }
  Put(key, Value(std::move(nested)));
}

namespace {

// Reads alternative T of the value under key into `value`, or the default.
template <class T, class Entry>
bool GetScalar(const Entry* e, T& value, T defaultValue) {
  if (e) {
    // Matches the exact alternative with no numeric conversion: a 5 stored by SetInt and read by
    // GetUInt gives the default and false.
    if (const T* v = std::get_if<T>(&e->value)) {
      value = *v;
      return true;
    }
  }
  value = defaultValue;
  return false;
}

}  // namespace

bool CCustomData::GetUInt(std::uint32_t key, std::uint32_t& value,
                          std::uint32_t defaultValue) const {
  CXSingleLock lock(&section_);
  // The lookup and the copy both happen under the lock, since the entry pointer is good only that
  // long.
  return GetScalar(FindEntry(key), value, defaultValue);
}

bool CCustomData::GetUInt64(std::uint32_t key, std::uint64_t& value,
                            std::uint64_t defaultValue) const {
  CXSingleLock lock(&section_);
  return GetScalar(FindEntry(key), value, defaultValue);
}

bool CCustomData::GetInt(std::uint32_t key, std::int32_t& value, std::int32_t defaultValue) const {
  CXSingleLock lock(&section_);
  return GetScalar(FindEntry(key), value, defaultValue);
}

bool CCustomData::GetFloat(std::uint32_t key, float& value, float defaultValue) const {
  CXSingleLock lock(&section_);
  return GetScalar(FindEntry(key), value, defaultValue);
}

bool CCustomData::GetDouble(std::uint32_t key, double& value, double defaultValue) const {
  CXSingleLock lock(&section_);
  return GetScalar(FindEntry(key), value, defaultValue);
}

bool CCustomData::GetBool(std::uint32_t key, bool& value, bool defaultValue) const {
  CXSingleLock lock(&section_);
  return GetScalar(FindEntry(key), value, defaultValue);
}

bool CCustomData::GetString(std::uint32_t key, CXString& value, const wchar_t* defaultValue) const {
  CXSingleLock lock(&section_);
  if (const Entry* e = FindEntry(key)) {
    if (const auto* v = std::get_if<Text>(&e->value)) {
      value = **v;
      return true;
    }
  }
  value = defaultValue;
  return false;
}

bool CCustomData::GetData(std::uint32_t key, std::vector<std::uint8_t>& value) const {
  CXSingleLock lock(&section_);
  if (const Entry* e = FindEntry(key)) {
    if (const auto* v = std::get_if<Bytes>(&e->value)) {
      value = **v;
      return true;
    }
  }
  // A stored empty block also yields an empty vector, so only the return value tells it from a
  // missing key or another type.
  value.clear();
  return false;
}

bool CCustomData::GetCustom(std::uint32_t key, CCustomData& value) const {
  // The optional tells a nested container that is empty, which is a success, from a key that is
  // missing or of another type.
  std::optional<EntryList> shared;
  {
    CXSingleLock lock(&section_);
    if (const Entry* e = FindEntry(key)) {
      if (const auto* v = std::get_if<Nested>(&e->value)) shared.emplace(v->entries);
    }
  }
  // `value` is replaced outside this container's lock: it may be this container itself. Its old
  // content goes after its own lock is released.
  EntryList old;
  CXSingleLock lock(&value.section_);
  old.swap(value.entries_);  // only the container's own keys: a subclass's other stores stay
  // The target has been emptied by now, so a miss clears it too, even when it is this container.
  if (!shared) return false;
  value.entries_.swap(*shared);
  return true;
}

bool CCustomData::GetCustomInto(std::uint32_t key, CCustomData& value) const {
  return GetCustom(key, value);
}

bool CCustomData::GetArrayData(std::uint32_t key, CXSingleLock& lock, const void*& data,
                               std::uint32_t& elementSize, XIndex& count) const {
  // The lock must be built on this container's section. It stays held on return, also after a
  // miss, because data points into the stored value. The section is re-entrant, so it does not
  // keep the holding thread from changing the container, which would invalidate the pointer.
  lock.Lock();
  if (const Entry* e = FindEntry(key)) {
    if (const auto* box = std::get_if<Array>(&e->value)) {
      const ArrayValue* a = box->p.get();
      // An empty array is a hit with null data and count 0, but with its real element size; a miss
      // reports element size 0.
      data = a->bytes.empty() ? nullptr : a->bytes.data();
      elementSize = a->element_size;
      count = static_cast<XIndex>(a->bytes.size() / a->element_size);
      return true;
    }
  }
  data = nullptr;
  elementSize = 0;
  count = 0;
  return false;
}

bool CCustomData::GetDataPointer(std::uint32_t key, CXSingleLock& lock, const std::uint8_t*& data,
                                 std::size_t& size) const {
  // Same contract as GetArrayData: the pointer is valid while the caller keeps the lock and leaves
  // the container unchanged. A stored empty block returns true with a null pointer.
  lock.Lock();
  if (const Entry* e = FindEntry(key)) {
    if (const auto* box = std::get_if<Bytes>(&e->value)) {
      const std::vector<std::uint8_t>* v = box->p.get();
      data = v->empty() ? nullptr : v->data();
      size = v->size();
      return true;
    }
  }
  data = nullptr;
  size = 0;
  return false;
}

// With hops 0 this requests the storage of the given list; with hops 1 it walks that list and
// requests the storage of the containers nested directly in it.
void CCustomData::PrefetchLevel(const EntryList& entries, int hops, std::size_t maxLines) {
  // The level requested is never read, only the levels above it, which earlier calls brought in:
  // reading the storage to learn its size would wait for the very load being started.
  if (hops <= 0) {
    if (const void* storage = entries.storage()) PrefetchBytes(storage, maxLines * 64, maxLines);
    return;
  }
  for (const Entry& e : entries) {
    if (const auto* nested = std::get_if<Nested>(&e.value))
      PrefetchLevel(nested->entries, hops - 1, maxLines);
  }
}

void CCustomData::Prefetch(int hops, std::size_t maxLines) const {
  // Pointers are followed only under the lock: a container another thread is changing may hold
  // storage that is being freed.
  if (!section_.TryLock()) return;
  PrefetchLevel(entries_, hops, maxLines);
  // Released by hand, as CXSingleLock has no try form; a return added above this line would leave
  // the section held.
  section_.Unlock();
}

bool CCustomData::HasData(std::uint32_t key) const {
  CXSingleLock lock(&section_);
  return FindEntry(key) != nullptr;
}

CustomDataType CCustomData::GetDataType(std::uint32_t key) const {
  CXSingleLock lock(&section_);
  const Entry* e = FindEntry(key);
  // The cast relies on the alternatives of Value standing in the same order as the CustomDataType
  // enumerators, so the two must change together.
  return e ? static_cast<CustomDataType>(e->value.index()) : CustomDataType::kNone;
}

// Removes the entry whatever its type, not just nested containers.
bool CCustomData::RemoveCustom(std::uint32_t key) {
  Value old;
  CXSingleLock lock(&section_);
  const std::size_t at = LowerBound(key);
  if (at == entries_.size() || entries_[at].key != key) return false;
  // Takes the value out before erase, which then only has an emptied slot to destroy under the
  // lock.
  old.swap(entries_.MutableData()[at].value);
  entries_.erase(at);
  return true;
}

// Makes the key here match the source: a key the source lacks is also removed here, and the call
// returns false.
bool CCustomData::CopyID(const CCustomData& source, std::uint32_t key) {
  if (&source == this) return HasData(key);
  std::optional<Value> value;
  {
    CXSingleLock lock(&source.section_);
    if (const Entry* e = source.FindEntry(key)) value.emplace(e->value);
  }
  if (!value) {
    RemoveCustom(key);
    return false;
  }
  Put(key, std::move(*value));
  return true;
}

XIndex CCustomData::GetIDCount() const {
  CXSingleLock lock(&section_);
  return static_cast<XIndex>(entries_.size());
}

// A snapshot in ascending key order; the keys may be gone by the time the caller uses them.
std::vector<std::uint32_t> CCustomData::GetIDs() const {
  CXSingleLock lock(&section_);
  std::vector<std::uint32_t> keys;
  keys.reserve(entries_.size());
  for (const Entry& e : entries_) keys.push_back(e.key);
  return keys;
}

std::uint32_t CCustomData::GetChecksum(const std::uint32_t* excludedKeys) const {
  return CustomDataCodec::Checksum(*this, excludedKeys);
}

bool CCustomData::EntriesEqual(const EntryList& a, const EntryList& b) {
  // Lists that share storage are equal without looking at a single value.
  if (a.SharesWith(b)) return true;
  if (a.size() != b.size()) return false;
  // Both lists are sorted with unique keys, so equal content means equal entries at the same
  // index.
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    // The type check must come before the std::get calls below, which throw on a different
    // alternative.
    if (x.key != y.key || x.value.index() != y.value.index()) return false;
    // Floating-point values by their bits: NaN equals itself and 0.0 differs from -0.0, as in the
    // encoding.
    if (const float* f = std::get_if<float>(&x.value)) {
      if (std::bit_cast<std::uint32_t>(*f) !=
          std::bit_cast<std::uint32_t>(std::get<float>(y.value)))
        return false;
    } else if (const double* d = std::get_if<double>(&x.value)) {
      if (std::bit_cast<std::uint64_t>(*d) !=
          std::bit_cast<std::uint64_t>(std::get<double>(y.value)))
        return false;
    } else if (x.value != y.value) {
      return false;
    }
  }
  return true;
}

bool operator==(const CCustomData& a, const CCustomData& b) {
  if (&a == &b) return true;
  SectionLockable la{a.section_}, lb{b.section_};
  // Both sections stay held for the whole comparison. Taking them with two plain locks could
  // deadlock when one thread evaluates a == b and another b == a.
  std::scoped_lock lock(la, lb);
  return CCustomData::EntriesEqual(a.entries_, b.entries_);
}

}  // namespace mesharo

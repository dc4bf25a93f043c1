// CLinkTag: name hashes, time stamps and the comparisons the receiver uses to decide whether an
// incoming item differs from the copy it holds (times, checksums, optimisation settings).
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "linktag/record/link_tag.h"
#include "linktag/record/link_tag_keys.h"
#include "platform/mesharo/core/xtime.h"

namespace mesharo {

namespace key = link_tag_key;

namespace {

// Hashes text into identifiers, makes time stamps, and compares two records by modification time,
// checksum and optimisation settings. The settings span three keys: the method, a ratio that
// belongs to OPTIMIZE_RATIO, and a 24-byte info block that belongs to the two automatic methods.
// SetOptimisationMethod removes what the new method does not use, and GetOptimisationMethod reads
// only what the stored method uses, giving defaults for the rest. The other optimisation methods
// build on that pairing.
constexpr std::size_t kOptimisationInfoBytes = 24;

void PutLe(std::uint8_t* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t GetLe(const std::uint8_t* in, int bytes) {
  std::uint64_t v = 0;
  // The cast comes before the shift: a byte would promote only to int, too narrow for shifts of up
  // to 56 bits.
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}

// Reads TRGT into info; a missing or short value leaves info zero.
void ReadOptimisationInfo(const CCustomData& store, CLinkTag::OptimisationInfo& info) {
  info = CLinkTag::OptimisationInfo();
  std::vector<std::uint8_t> bytes;
  if (!store.GetData(key::kOptimisationInfo, bytes) || bytes.size() < kOptimisationInfoBytes)
    return;
  info.point_count = GetLe(bytes.data(), 8);
  info.face_count = GetLe(bytes.data() + 8, 8);
  info.reached_count = static_cast<std::uint32_t>(GetLe(bytes.data() + 16, 4));
}

void WriteOptimisationInfo(CCustomData& store, const CLinkTag::OptimisationInfo& info) {
  // Layout: points in bytes 0-7, faces in 8-15, reached count in 16-19. The zero fill covers bytes
  // 20-23, which no field sets.
  std::uint8_t bytes[kOptimisationInfoBytes] = {};
  PutLe(bytes, info.point_count, 8);
  PutLe(bytes + 8, info.face_count, 8);
  PutLe(bytes + 16, info.reached_count, 4);
  store.SetData(key::kOptimisationInfo, bytes, sizeof bytes);
}

// The stored method as the comparisons see it: values above 3 count as none.
CLinkTag::OptimizationMethod StoredMethod(const CCustomData& store) {
  std::uint32_t method = 0;
  store.GetUInt(key::kOptimisation, method, CLinkTag::OPTIMIZE_NONE);
  // The range check precedes the cast, so a stored 7 is read as OPTIMIZE_NONE and does not become
  // an enum value that no branch handles.
  return method > CLinkTag::OPTIMIZE_RATIO ? CLinkTag::OPTIMIZE_NONE
                                           : static_cast<CLinkTag::OptimizationMethod>(method);
}

bool IsAutomatic(CLinkTag::OptimizationMethod method) {
  return method == CLinkTag::OPTIMIZE_AUTO_1 || method == CLinkTag::OPTIMIZE_AUTO_2;
}

}  // namespace

// Multiplies by 33 and adds each UTF-16 unit, starting at 5381 and wrapping at 64 bits: "a" gives
// 5381 * 33 + 97 = 177670. Hashing UTF-16 units keeps the result independent of the width of
// wchar_t. Null gives 0, but empty text gives 5381.
std::uint64_t CLinkTag::CreateGuid(const wchar_t* text) {
  if (text == nullptr) return 0;
  std::uint64_t h = 5381;
  for (const char16_t c : ToUtf16(std::wstring_view(text))) h = h * 33 + c;
  return h;
}

std::uint64_t CLinkTag::GetCurrentTimeStamp() {
  return static_cast<std::uint64_t>(std::time(nullptr));
}

std::uint64_t CLinkTag::GetTimeStamp(const CXTime& time) {
  return static_cast<std::uint64_t>(time.GetTime());
}

// The result describes this record relative to the other: 100 against 200 is TIME_OLDER.
CLinkTag::TimeCompare CLinkTag::CompareModifiedTime(const CLinkTag& other) const {
  // Compared as integers: a difference taken in double would call distinct large times equal.
  const std::uint64_t mine = GetModifiedTime();
  const std::uint64_t theirs = other.GetModifiedTime();
  if (mine == theirs) return TIME_EQUAL;
  return mine < theirs ? TIME_OLDER : TIME_NEWER;
}

// A missing checksum and a stored 0 both read as 0; HasChecksum tells them apart.
std::uint32_t CLinkTag::GetChecksum() const {
  std::uint32_t checksum = 0;
  GetUInt(key::kChecksum, checksum, 0);
  return checksum;
}

bool CLinkTag::HasChecksum() const { return HasData(key::kChecksum); }

// Both reads must succeed, so two records without a checksum do not count as equal.
bool CLinkTag::CompareChecksum(const CLinkTag& other) const {
  std::uint32_t mine = 0;
  std::uint32_t theirs = 0;
  return GetUInt(key::kChecksum, mine) && other.GetUInt(key::kChecksum, theirs) && mine == theirs;
}

void CLinkTag::SetOptimisationMethod(OptimizationMethod method, double ratio) {
  CXSingleLock lock(&Section());
  SetUInt(key::kOptimisation, method);
  if (method == OPTIMIZE_RATIO) {
    SetDouble(key::kOptimisationRatio, ratio);
    RemoveCustom(key::kOptimisationInfo);
  } else if (IsAutomatic(method)) {
    // The info block stays, so a switch between the two automatic methods keeps the counts already
    // recorded.
    RemoveCustom(key::kOptimisationRatio);
  } else {
    RemoveCustom(key::kOptimisationRatio);
    RemoveCustom(key::kOptimisationInfo);
  }
}

CLinkTag::OptimizationMethod CLinkTag::GetOptimisationMethod(double& ratio,
                                                             OptimisationInfo* info) const {
  CXSingleLock lock(&Section());
  ratio = 1.0;
  if (info != nullptr) *info = OptimisationInfo();
  const OptimizationMethod method = StoredMethod(*this);
  if (method == OPTIMIZE_RATIO) {
    GetDouble(key::kOptimisationRatio, ratio, 1.0);
  } else if (IsAutomatic(method) && info != nullptr) {
    ReadOptimisationInfo(*this, *info);
  }
  return method;
}

bool CLinkTag::HasOptimizationMethodSet() const { return HasData(key::kOptimisation); }

// Refuses, writing nothing, unless the stored method is automatic; otherwise the block would
// belong to no method.
bool CLinkTag::UpdateOptimisationInfo(const OptimisationInfo& info) {
  CXSingleLock lock(&Section());
  if (!IsAutomatic(StoredMethod(*this))) return false;
  WriteOptimisationInfo(*this, info);
  return true;
}

// The ratio is 1.0 for every method but OPTIMIZE_RATIO, so the exact comparison only separates two
// ratio records, such as 0.5 and 0.25. The info counts are not compared.
bool CLinkTag::CompareOptimizationMethod(const CLinkTag& other) const {
  double mineRatio = 1.0;
  double theirRatio = 1.0;
  const OptimizationMethod mine = GetOptimisationMethod(mineRatio, nullptr);
  const OptimizationMethod theirs = other.GetOptimisationMethod(theirRatio, nullptr);
  return mine == theirs && mineRatio == theirRatio;
}

// Returns whether the other record is automatic, even when this one is not and nothing is written.
// The other record is read before this one's lock is taken, so this method never holds both locks
// and two records inheriting from each other cannot deadlock here.
bool CLinkTag::InheritFromReceiverData(const CLinkTag& other) {
  OptimisationInfo info;
  double ratio = 1.0;
  if (!IsAutomatic(other.GetOptimisationMethod(ratio, &info))) return false;
  CXSingleLock lock(&Section());
  if (IsAutomatic(StoredMethod(*this))) WriteOptimisationInfo(*this, info);
  return true;
}

}  // namespace mesharo

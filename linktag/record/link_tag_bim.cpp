// CLinkTag: BIM properties (staged in a topic map, travelling as the nested container BIMT) and
// the substitution key that names a library asset able to replace the item.
#include <utility>

#include "linktag/record/link_tag.h"
#include "linktag/record/link_tag_keys.h"

namespace mesharo {

namespace key = link_tag_key;

// Takes no lock itself; its callers hold the record's lock. It is const because PrepareBim, a
// const operation, fills the mutable map through it.
void CLinkTag::AddBim(const CXString& topic, const BimInfo& entry) const {
  if (topic.IsEmpty() || entry.key.IsEmpty()) return;
  // Created on first use, so a null map means that nothing is staged, which the getters and
  // FlushBim test for.
  if (!bim_) bim_ = std::make_unique<BimMap>();
  BimSet* entries = bim_->Find(topic);
  if (entries == nullptr) entries = &(*bim_)[topic];
  // Entries are equal when their keys are: adding Width=10 and then Width=20 to a topic leaves 10.
  entries->Add(entry);  // a key already present keeps its first value
}

void CLinkTag::SetRuntimeBim(const CXString& topic, const BimInfo& entry) {
  CXSingleLock lock(&Section());
  AddBim(topic, entry);
}

void CLinkTag::SetRuntimeBim(const wchar_t* topic, const wchar_t* entryKey,
                             const wchar_t* entryValue) {
  if (topic == nullptr || entryKey == nullptr) return;
  CXSingleLock lock(&Section());
  AddBim(CXString(topic), BimInfo(CXString(entryKey), CXString(entryValue)));
}

XIndex CLinkTag::GetRuntimeBimTopics(CXArray<CXString>& topics) const {
  CXSingleLock lock(&Section());
  if (!bim_) return 0;
  topics.RemoveAll();
  topics.PreAllocate(bim_->GetCount());
  // Topics come out in the map's iteration order, which callers should not take for the order of
  // insertion.
  for (const auto& [topic, entries] : *bim_) topics.Add(topic);
  return topics.GetSize();
}

XIndex CLinkTag::GetRuntimeBimKeyByTopic(const CXString& topic, CXArray<BimInfo>& entries) const {
  CXSingleLock lock(&Section());
  if (!bim_) return 0;
  entries.RemoveAll();
  const BimSet* found = bim_->Find(topic);
  // Here the result is 0 with the array emptied, whereas without a map it is 0 with the array
  // untouched.
  if (found == nullptr) return 0;
  entries.PreAllocate(found->GetCount());
  for (const BimInfo& entry : *found) entries.Add(entry);
  return entries.GetSize();
}

void CLinkTag::PrepareBim() const { LoadBimMap(); }

void CLinkTag::LoadBimMap() const {
  CXSingleLock lock(&Section());
  // Loading replaces the staged content and does not merge, so entries not yet flushed are lost.
  if (bim_) bim_->RemoveAll();
  CCustomData topics;
  if (!runtime_.GetCustom(key::kBim, topics) || topics.GetIDCount() == 0) {
    bim_.reset();
    return;
  }
  if (!bim_) bim_ = std::make_unique<BimMap>();
  CCustomData container;
  // Topics are numbered from 0; the first missing number ends the list.
  for (std::uint32_t i = 0; topics.GetCustom(i, container); ++i) {
    CXString topic;
    // A topic without a name or a first entry is passed over, but the numbering goes on and later
    // topics are still read.
    if (!container.GetString(key::kBimTopic, topic) || !container.HasData(key::BimEntryKey(0)))
      continue;
    // A gap ends the list: with entries 0, 1 and 3 present, only 0 and 1 are staged.
    for (std::uint32_t j = 0; container.HasData(key::BimEntryKey(j)); ++j) {
      BimInfo entry;
      container.GetString(key::BimEntryKey(j), entry.key);
      container.GetString(key::BimEntryValue(j), entry.value);
      AddBim(topic, entry);
    }
  }
}

void CLinkTag::SaveBimMap() const {
  CXSingleLock lock(&Section());
  // Removed before the test below, so saving an empty map clears the container written earlier.
  runtime_.RemoveCustom(key::kBim);
  if (bim_ && !bim_->IsEmpty()) {
    CCustomData topics;
    std::uint32_t i = 0;
    for (const auto& [topic, entries] : *bim_) {
      CCustomData container;
      container.SetString(key::kBimTopic, topic.c_str());
      std::uint32_t j = 0;
      for (const BimInfo& entry : entries) {
        container.SetString(key::BimEntryKey(j), entry.key.c_str());
        container.SetString(key::BimEntryValue(j), entry.value.c_str());
        ++j;
      }
      // Numbers run from 0 without gaps, as LoadBimMap stops at the first missing one.
      topics.SetCustom(i++, std::move(container));
    }
    if (topics.GetIDCount() > 0) runtime_.SetCustom(key::kBim, std::move(topics));
  }
  // After this the getters return 0 until PrepareBim stages the container again.
  bim_.reset();
}

void CLinkTag::FlushBim() {
  CXSingleLock lock(&Section());
  // Without this guard, flushing a record with nothing staged would delete its existing BIM
  // container.
  if (bim_) SaveBimMap();
}

void CLinkTag::ReleaseBim() const {
  CXSingleLock lock(&Section());
  bim_.reset();
}

void CLinkTag::CopyBim(const CLinkTag& source, bool keepExisting) {
  CXSingleLock lock(&Section());
  if (keepExisting && runtime_.HasData(key::kBim)) return;
  // Copies the source's container, not its staged map, so the source must be flushed first. A map
  // staged in this record survives and would replace the copy at the next FlushBim.
  runtime_.CopyID(source.runtime_, key::kBim);
}

bool CLinkTag::SetRuntimeSubstitutionKey(const CXString& substitutionKey, SubstitutionType type) {
  if (type == SUBSTITUTE_NONE) return false;
  CXString normalised(substitutionKey);
  normalised.Trim();
  // A key of white space only would read back as no key at all: refuse it like an empty one.
  if (normalised.IsEmpty()) return false;
  // Spellings that differ only in case or outer blanks are stored alike: " Oak Tree " becomes "oak
  // tree".
  normalised.MakeLower();
  CXSingleLock lock(&Section());
  runtime_.SetString(key::kSubstitutionKey, normalised.c_str());
  runtime_.SetUInt(key::kSubstitutionType, type);
  return true;
}

CLinkTag::SubstitutionType CLinkTag::GetRuntimeSubstitutionKey(CXString& substitutionKey) const {
  CXSingleLock lock(&Section());
  std::uint32_t type = SUBSTITUTE_NONE;
  runtime_.GetUInt(key::kSubstitutionType, type, SUBSTITUTE_NONE);
  runtime_.GetString(key::kSubstitutionKey, substitutionKey);
  // Both halves are needed for a usable key. With a key but no type the result is SUBSTITUTE_NONE
  // although the text has been filled in, so callers go by the return value.
  if (substitutionKey.IsEmpty() || type == SUBSTITUTE_NONE) return SUBSTITUTE_NONE;
  return static_cast<SubstitutionType>(type);
}

}  // namespace mesharo

// Substitution tables: the files the receiving application names per sender software and
// substitution type, read once when the server starts, and the lookup of a record's
// substitution key.
#include <unordered_set>

#include "linktag/receiver/receiver_callbacks.h"
#include "platform/mesharo/core/stdio_file_ex.h"

namespace mesharo {
namespace {

using ST = CLinkTag::SubstitutionType;

// Ties a header line of a substitution file to the type under which the entries after it are
// stored.
struct Section {
  const wchar_t* header;
  ST type;
};
// A header has to match the whole trimmed line. The spellings are part of the file format, so
// changing one here would make existing files lose that section.
constexpr Section kSections[] = {
    {L"[CHARACTERS]", CLinkTag::SUBSTITUTE_CHARACTER},
    {L"[VEGETATIONS]", CLinkTag::SUBSTITUTE_VEGETATION},
    {L"[MATERIALS]", CLinkTag::SUBSTITUTE_MATERIAL},
    {L"[VEHICULES]", CLinkTag::SUBSTITUTE_VEHICLE},
};

constexpr CLinkTag::SoftwareID kSoftwares[] = {
    static_cast<CLinkTag::SoftwareID>(1), static_cast<CLinkTag::SoftwareID>(2),
    static_cast<CLinkTag::SoftwareID>(3), static_cast<CLinkTag::SoftwareID>(4)};
// The order matters when one path is named for several types: the file is parsed once, with the
// first of these types as its starting type. A path given for both material and vehicle has its
// lines before any header stored as materials.
constexpr ST kFileTypes[] = {CLinkTag::SUBSTITUTE_MATERIAL, CLinkTag::SUBSTITUTE_CHARACTER,
                             CLinkTag::SUBSTITUTE_VEGETATION, CLinkTag::SUBSTITUTE_VEHICLE};

}  // namespace

void ReceiverCallbacks::InitSubstitutionFiles() {
  if (!substitutions_) return;
  for (CLinkTag::SoftwareID software : kSoftwares) {
    // Made anew for each software, because the software is part of the key: a file shared by two
    // of them has to be parsed once for each.
    std::unordered_set<std::wstring> parsed;  // paths in lower case: compared without case
    for (ST type : kFileTypes) {
      const CXString path = GetSubstitutionFile(software, type);
      if (path.IsEmpty()) continue;
      if (!parsed.insert(std::wstring(LowerCaseString(path).view())).second) continue;
      ParseSubstitutionFile(path, software, type);
    }
  }
}

void ReceiverCallbacks::ParseSubstitutionFile(const CXString& path, CLinkTag::SoftwareID software,
                                              CLinkTag::SubstitutionType type) {
  if (!substitutions_) return;
  CStdioFileEx file;
  if (!file.Open(path.c_str(), CStdioFileEx::kReadText)) return;
  // Entries ahead of the first header take the type the file was named for. A header then holds
  // until the next one, so a single file can fill all four types.
  ST current = type;
  CXString line;
  while (file.ReadString(line)) {
    line.Trim();
    bool header = false;
    for (const Section& s : kSections) {
      if (StringCompare(line.c_str(), s.header, false)) {
        current = s.type;
        header = true;
        break;
      }
    }
    if (header) continue;
    const int separator = line.Find(L"<=>");
    // Blank lines, remarks and anything else without the separator are passed over.
    if (separator == CXString::npos) continue;
    CXString source = line.Left(separator);
    CXString target = line.Mid(separator + 3);
    // Stays null unless at least one word follows the bar. "Oak <=> Tree_01 || big green" is
    // stored as name "oak", target "tree_01" and the words "big" and "green", which keep their
    // case.
    std::unique_ptr<CXArray<CXString>> words;
    const int bar = target.Find(L"||");
    if (bar != CXString::npos) {
      CXString rest = target.Mid(bar + 2);
      rest.TrimLeft();
      target = target.Left(bar);
      int pos = 0;
      for (CXString word = rest.Tokenize(L" ", pos); !word.IsEmpty();
           word = rest.Tokenize(L" ", pos)) {
        if (!words) words = std::make_unique<CXArray<CXString>>();
        words->Add(word);
      }
    }
    source.Trim();
    target.Trim();
    // Tested after the cut at the bar, so a line with words but no target, such as "Oak <=> ||
    // big", is dropped too.
    if (source.IsEmpty() || target.IsEmpty()) continue;
    source.MakeLower();
    target.MakeLower();
    SubstitutionKey key;
    key.name = source;
    key.software = software;
    key.type = current;
    SubstitutionTarget value;
    value.name = target;
    value.words = std::move(words);
    substitutions_->SetAt(key, std::move(value));
  }
  file.Close();
}

// Looks up the record's key among the entries of the current sender's software. On a miss `name`
// is empty and `words` null; on a hit `words` points into the table entry, which keeps ownership,
// so it must not be used after that entry is gone.
CLinkTag::SubstitutionType ReceiverCallbacks::IsSubstituted(const CLinkTag& tag, CXString& name,
                                                            const CXArray<CXString>*& words) const {
  words = nullptr;
  name = CXString();
  CXString key;
  const ST t = tag.GetRuntimeSubstitutionKey(key);
  if (key.IsEmpty() || t == CLinkTag::SUBSTITUTE_NONE || !substitutions_)
    return CLinkTag::SUBSTITUTE_NONE;
  // The order decides between entries of the same name: one listed as both vegetation and vehicle
  // gives the vegetation target.
  static constexpr ST kAnyObject[] = {CLinkTag::SUBSTITUTE_VEGETATION,
                                      CLinkTag::SUBSTITUTE_CHARACTER, CLinkTag::SUBSTITUTE_VEHICLE};
  const ST* tries = kAnyObject;
  std::size_t count = 3;
  if (t != CLinkTag::SUBSTITUTE_ANY_OBJECT) {
    tries = &t;
    count = 1;
  }
  SubstitutionKey probe;
  probe.name = key;
  probe.software = sender_software_;
  for (std::size_t i = 0; i < count; ++i) {
    probe.type = tries[i];
    if (const SubstitutionTarget* hit = substitutions_->Find(probe)) {
      name = hit->name;
      words = hit->words.get();
      // This is the type the record asked for, so a hit found through the list above still returns
      // SUBSTITUTE_ANY_OBJECT and not the type that matched.
      return t;
    }
  }
  return CLinkTag::SUBSTITUTE_NONE;
}

}  // namespace mesharo

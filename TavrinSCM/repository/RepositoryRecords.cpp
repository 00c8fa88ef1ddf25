/*
 * Describes the stored repository, map, link and ignore-rule records to the JSON layer and
 * implements the operations on maps and rule sets. Each contract function builds its descriptor
 * once, in a function-local static, and returns that one on later calls. Map edits normalise the
 * path with FixPath and then use the ordinal lookup GetEntryByWorkspacePath. Sort and IsSameAs
 * compare by culture instead, so two paths can be equal there and still be separate entries for
 * the lookup.
 */
#include "TavrinSCM/repository/RepositoryRecords.h"

#include <algorithm>

#include "Common/base/TavrinRequest.h"
#include "TavrinSCM/NameComparison.h"

namespace tavrin {

TAVRIN_JSON_CONTRACT(BranchDesc) {
  static const auto& info = json::RecordContract<BranchDesc>("BranchDesc")
                                .Member("Name", &BranchDesc::Name)
                                .Member("RepositoryName", &BranchDesc::RepositoryName)
                                .Member("ParentBranchName", &BranchDesc::ParentBranchName)
                                .Member("RootRevisionCLID", &BranchDesc::RootRevisionCLID)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RepositoryDesc) {
  static const auto& info = json::RecordContract<RepositoryDesc>("RepositoryDesc")
                                .Member("VersionMajor", &RepositoryDesc::VersionMajor)
                                .Member("VersionMinor", &RepositoryDesc::VersionMinor)
                                .Member("Name", &RepositoryDesc::Name)
                                .Member("Branches", &RepositoryDesc::Branches)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RepositoryMap::Entry) {
  static const auto& info = json::RecordContract<RepositoryMap::Entry>("Entry")
                                .Member("WorkspacePath", &RepositoryMap::Entry::WorkspacePath)
                                .Member("Repository", &RepositoryMap::Entry::Repository)
                                .Member("Branch", &RepositoryMap::Entry::Branch)
                                .Build();
  return info;
}

// Binds fields alone, with no sort or validity step, so a map just read may be unsorted or hold
// absent entries. The methods below therefore test Entries and its elements before using them.
TAVRIN_JSON_CONTRACT(RepositoryMap) {
  static const auto& info = json::RecordContract<RepositoryMap>("RepositoryMap")
                                .Member("Name", &RepositoryMap::Name)
                                .Member("Custom", &RepositoryMap::Custom)
                                .Member("Entries", &RepositoryMap::Entries)
                                .Build();
  return info;
}

// Binds the raw SettledCLID, not Settled(), so absence is kept: with MostRecentCLID 50 and no
// SettledCLID, Settled() gives 50 while the field stays empty.
TAVRIN_JSON_CONTRACT(RepositoryLinkDesc) {
  static const auto& info = json::RecordContract<RepositoryLinkDesc>("RepositoryLinkDesc")
                                .Member("UID", &RepositoryLinkDesc::UID)
                                .Member("Repository", &RepositoryLinkDesc::Repository)
                                .Member("Branch", &RepositoryLinkDesc::Branch)
                                .Member("WorkspacePath", &RepositoryLinkDesc::WorkspacePath)
                                .Member("MostRecentCLID", &RepositoryLinkDesc::MostRecentCLID)
                                .Member("SettledCLID", &RepositoryLinkDesc::SettledCLID)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(IgnoreRules::IgnoreRuleSet) {
  using S = IgnoreRules::IgnoreRuleSet;
  static const auto& info = json::RecordContract<S>("IgnoreRuleSet")
                                .Member("RepositoryPath", &S::RepositoryPath)
                                .Member("Directories", &S::Directories)
                                .Member("Files", &S::Files)
                                .Member("Extensions", &S::Extensions)
                                .Member("DirectoryNames", &S::DirectoryNames)
                                .Member("Exceptions", &S::Exceptions)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(IgnoreRules) {
  static const auto& info =
      json::RecordContract<IgnoreRules>("IgnoreRules").Member("RuleSetsByPath", &IgnoreRules::RuleSetsByPath).Build();
  return info;
}

// ---------------------------------------------------------------------------------------------
// RepositoryMap

bool RepositoryMap::IsValid() const {
  using V = TavrinRequest::Validation;
  // Checks presence and length, not the form of a path. HasCanonicalPaths covers the form but
  // passes an absent list or entry, so neither check replaces the other.
  if (!V::IsValidName(Name, 1, 64)) return false;
  if (!Entries || Entries->empty()) return false;
  for (const auto& entry : *Entries) {
    if (!entry) return false;
    if (!V::IsValidString(entry->WorkspacePath, 1, 1024) || !V::IsValidString(entry->Repository, 1, 256) ||
        !V::IsValidString(entry->Branch, 1, 128))
      return false;
  }
  return true;
}

bool RepositoryMap::HasCanonicalPaths() const {
  if (!Entries) return true;
  for (const auto& entry : *Entries) {
    if (entry && !TavrinRequest::Validation::IsCanonicalRepositoryPath(entry->WorkspacePath, true)) return false;
  }
  return true;
}

std::string RepositoryMap::FixPath(std::string_view path) {
  std::string fixed(path);
  // Separators are unified before the front is looked at: "\src" becomes "/src" without a second
  // slash, and "src\lib" becomes "/src/lib". A trailing slash is kept, so "/src/" and "/src"
  // remain different paths.
  std::replace(fixed.begin(), fixed.end(), '\\', '/');
  if (fixed.empty() || fixed.front() != '/') fixed.insert(fixed.begin(), '/');
  return fixed;
}

// The pointer leads into the Entries vector, so it must not be kept across adding, erasing or
// sorting entries.
const RepositoryMap::Entry* RepositoryMap::GetEntryByWorkspacePath(std::string_view path) const {
  if (!Entries) return nullptr;
  for (const auto& entry : *Entries)
    if (entry && entry->WorkspacePath && *entry->WorkspacePath == path) return &*entry;
  return nullptr;
}

RepositoryMap::Entry* RepositoryMap::GetEntryByWorkspacePath(std::string_view path) {
  // The cast to const selects the const overload; without it this function would call itself
  // without end.
  return const_cast<Entry*>(static_cast<const RepositoryMap&>(*this).GetEntryByWorkspacePath(path));
}

void RepositoryMap::Set(std::string_view path, std::optional<std::string> repository,
                        std::optional<std::string> branch) {
  // Lookup and new entry share the normalised text, so Set("a\b") after Set("/a/b") finds the
  // existing entry instead of adding a duplicate.
  const std::string fixed = FixPath(path);
  if (Entry* entry = GetEntryByWorkspacePath(fixed)) {
    entry->Repository = std::move(repository);
    entry->Branch = std::move(branch);
    return;
  }
  if (!Entries) Entries.emplace();
  Entries->push_back(Entry{fixed, std::move(repository), std::move(branch)});
  Sort();
  Custom = true;
}

void RepositoryMap::DeleteEntryByPath(std::string_view path) {
  const Entry* entry = GetEntryByWorkspacePath(FixPath(path));
  if (!entry) return;
  // Matching by address removes just the first entry with this path; a later duplicate stays. The
  // predicate sees an element at its old place, before it is shifted, so the address still
  // identifies the right one.
  std::erase_if(*Entries, [&](const std::optional<Entry>& e) { return e && &*e == entry; });
  Custom = true;
}

void RepositoryMap::Sort() {
  if (!Entries) return;
  // A missing entry or path sorts first, as a null text does in culture order.
  std::stable_sort(Entries->begin(), Entries->end(), [](const std::optional<Entry>& a, const std::optional<Entry>& b) {
    // stable_sort needs a strict ordering: a missing path is less than a present one, not the
    // reverse, and two missing ones give false both ways.
    const bool aNull = !a || !a->WorkspacePath;
    const bool bNull = !b || !b->WorkspacePath;
    if (aNull || bNull) return aNull && !bNull;
    return NameComparison::CompareCulture(*a->WorkspacePath, *b->WorkspacePath) < 0;
  });
}

// Custom is not compared, so a locally changed map with equal content counts as the same. An
// absent list equals an empty one here, while operator== tells them apart.
bool RepositoryMap::IsSameAs(const RepositoryMap& other) const {
  if (Name != other.Name) return false;
  const std::size_t count = Entries ? Entries->size() : 0;
  const std::size_t otherCount = other.Entries ? other.Entries->size() : 0;
  if (count != otherCount) return false;
  auto same = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Absent matches absent alone, not "", and CompareCulture is reached with both texts present.
    if (!a || !b) return !a && !b;
    return NameComparison::CompareCulture(*a, *b) == 0;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const auto& a = (*Entries)[i];
    const auto& b = (*other.Entries)[i];
    if (!a || !b) {
      if (a || b) return false;
      continue;
    }
    if (!same(a->WorkspacePath, b->WorkspacePath) || !same(a->Repository, b->Repository) || !same(a->Branch, b->Branch))
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// IgnoreRules

void IgnoreRules::IgnoreRuleSet::Clear() {
  // emplace also turns an absent list into a present, empty one.
  Directories.emplace();
  Files.emplace();
  Extensions.emplace();
  DirectoryNames.emplace();
  Exceptions.emplace();
}

IgnoreRules::IgnoreRuleSet IgnoreRules::IgnoreRuleSet::Clone() const {
  // Copying the whole record keeps an absent list absent, unlike Clear.
  IgnoreRuleSet copy = *this;
  copy.RepositoryPath = std::string();
  return copy;
}

}  // namespace tavrin

#pragma once
// Repository descriptions (the server's Repos/<name>/<name>.json), repository maps (named layouts
// of branches in a workspace), the workspace's repository links and its ignore rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"

namespace tavrin {

// One branch of a repository.
struct BranchDesc {
  std::optional<std::string> Name;
  std::optional<std::string> RepositoryName;
  std::optional<std::string> ParentBranchName;  // the branch it was created from
  std::uint64_t RootRevisionCLID = 0;           // the change list of the parent at which it starts

  friend bool operator==(const BranchDesc&, const BranchDesc&) = default;
};
TAVRIN_JSON_CONTRACT(BranchDesc);

// One repository.
struct RepositoryDesc {
  std::int32_t VersionMajor = 1;
  std::int32_t VersionMinor = 0;
  std::optional<std::string> Name;
  std::optional<std::vector<BranchDesc>> Branches = std::vector<BranchDesc>();

  friend bool operator==(const RepositoryDesc&, const RepositoryDesc&) = default;
};
TAVRIN_JSON_CONTRACT(RepositoryDesc);

// A named layout of repository branches in a workspace. Entries are kept sorted by WorkspacePath
// by the map's own operations.
struct RepositoryMap : json::Record {
  static constexpr std::string_view FileName = "RepositoryMaps.json";  // the server's maps, by name

  struct Entry {
    std::optional<std::string> WorkspacePath;  // "/" separators, leading "/"; "/" is the root
    std::optional<std::string> Repository;
    std::optional<std::string> Branch;

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  std::optional<std::string> Name;
  bool Custom = false;  // changed locally from the map it was made from
  std::optional<std::vector<std::optional<Entry>>> Entries = std::vector<std::optional<Entry>>();

  RepositoryMap() = default;
  explicit RepositoryMap(std::optional<std::string> name) : Name(std::move(name)) {}

  // Name of 1 to 64 characters; at least one entry; every entry present with a workspace path of
  // 1 to 1024, a repository of 1 to 256 and a branch of 1 to 128 characters.
  bool IsValid() const;
  // Every present entry's workspace path is canonical (TavrinRequest::Validation::
  // IsCanonicalRepositoryPath, "/" allowed).
  bool HasCanonicalPaths() const;
  // A new map with the same name, Custom flag and a copy of every entry.
  RepositoryMap CloneMe() const { return *this; }
  // "\" becomes "/", and "/" is put in front when missing ("" gives "/").
  static std::string FixPath(std::string_view path);
  // The first entry whose WorkspacePath equals `path` ordinally (no normalisation), or null.
  const Entry* GetEntryByWorkspacePath(std::string_view path) const;
  Entry* GetEntryByWorkspacePath(std::string_view path);
  // Maps the (normalised) path; a new path is appended, the entries sorted and the map marked
  // Custom; an existing path only changes its repository and branch.
  void Set(std::string_view path, std::optional<std::string> repository, std::optional<std::string> branch);
  // Removes the (normalised) path and marks the map Custom; nothing changes for a path not mapped.
  void DeleteEntryByPath(std::string_view path);
  // Orders the entries by WorkspacePath in culture order (see NameComparison), keeping the order
  // of equal paths.
  void Sort();
  // Same name (ordinal) and the same entries in the same order (paths, repositories and branches
  // equal in culture comparison).
  bool IsSameAs(const RepositoryMap& other) const;

  friend bool operator==(const RepositoryMap& a, const RepositoryMap& b) {
    return a.Name == b.Name && a.Custom == b.Custom && a.Entries == b.Entries;
  }
};
TAVRIN_JSON_CONTRACT(RepositoryMap);
TAVRIN_JSON_CONTRACT(RepositoryMap::Entry);

// One repository link of a workspace (Repos/<UID>/<UID>.json in its metadata folder).
struct RepositoryLinkDesc : json::Record {
  std::uint64_t UID = 0;  // GenerateUID of Repository, Branch and WorkspacePath joined with "/"
  std::optional<std::string> Repository;
  std::optional<std::string> Branch;
  std::optional<std::string> WorkspacePath;  // the map entry's path without a trailing "/"
  std::uint64_t MostRecentCLID = 0;
  // The link holds every change list of the branch at or below this one; the ones above it up to
  // MostRecentCLID that it holds landed above an upload still running when they were read. Absent
  // (as in the files of older programs): MostRecentCLID.
  std::optional<std::uint64_t> SettledCLID;

  std::uint64_t Settled() const { return SettledCLID.value_or(MostRecentCLID); }

  friend bool operator==(const RepositoryLinkDesc& a, const RepositoryLinkDesc& b) {
    return a.UID == b.UID && a.Repository == b.Repository && a.Branch == b.Branch &&
           a.WorkspacePath == b.WorkspacePath && a.MostRecentCLID == b.MostRecentCLID && a.SettledCLID == b.SettledCLID;
  }
};
TAVRIN_JSON_CONTRACT(RepositoryLinkDesc);

// The rules of one folder of a repository link (IgnoreRules::IgnoreRuleSet); folders below without
// their own rule set follow it. Declared at namespace scope so that it is complete where
// IgnoreRules' member initializers need it.
struct IgnoreRuleSet {
  std::optional<std::string> RepositoryPath = std::string();  // empty for the link's root
  std::optional<std::vector<std::string>> Directories = std::vector<std::string>();
  std::optional<std::vector<std::string>> Files = std::vector<std::string>();
  std::optional<std::vector<std::string>> Extensions = std::vector<std::string>();  // with the leading dot
  std::optional<std::vector<std::string>> DirectoryNames = std::vector<std::string>();
  std::optional<std::vector<std::string>> Exceptions = std::vector<std::string>();

  // Empties the five lists; the path is kept.
  void Clear();
  // Copies of the five lists under the empty path.
  IgnoreRuleSet Clone() const;

  friend bool operator==(const IgnoreRuleSet&, const IgnoreRuleSet&) = default;
};

// The ignore rules of one repository link (the file ".tavcliignore" in the link's root folder).
struct IgnoreRules : json::Record {
  static constexpr std::string_view FileName = ".tavcliignore";

  using IgnoreRuleSet = ::tavrin::IgnoreRuleSet;

  // Repository path (ordinal keys) -> rule set. A new record holds one empty set under "".
  std::optional<OrderedMap<std::string, IgnoreRuleSet>> RuleSetsByPath =
      OrderedMap<std::string, IgnoreRuleSet>{{std::string(), IgnoreRuleSet()}};

  friend bool operator==(const IgnoreRules& a, const IgnoreRules& b) { return a.RuleSetsByPath == b.RuleSetsByPath; }
};
TAVRIN_JSON_CONTRACT(IgnoreRules);
TAVRIN_JSON_CONTRACT(IgnoreRules::IgnoreRuleSet);

}  // namespace tavrin

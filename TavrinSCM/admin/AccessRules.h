#pragma once
// Access rules: one tree per server (ServerRules), with the rules of each repository, each branch
// of a repository, and each directory and file of a branch. Every node maps group identifiers
// (TavrinHashCode of the group name) to an AccessLevel; a group without an entry has no rule at
// that node. The server saves the tree in "Rules.json" and hands it whole to every branch.
//
// The maps keep insertion order, which is the order in which they are written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"

namespace tavrin {

enum class AccessLevel : std::int32_t {
  NoAccess = 0,
  Read = 1,
  FileServer = 2,
  Write = 3,
  SuperUser = 4,
  Admin = 5,
};

// A level gives write access when it is above FileServer.
inline bool GivesWriteAccess(AccessLevel level) { return static_cast<std::int32_t>(level) > 2; }
// The level's member name ("NoAccess" ... "Admin"), as command lines and views show it; empty for a
// value that names no member.
std::string_view AccessLevelName(AccessLevel level);

// Group identifier -> level.
using AccessPerGroupMap = OrderedMap<std::int32_t, AccessLevel>;

// Rules of one directory of a branch.
struct DirectoryRules : json::Record {
  std::optional<AccessPerGroupMap> AccessPerGroup = AccessPerGroupMap();

  friend bool operator==(const DirectoryRules& a, const DirectoryRules& b) {
    return a.AccessPerGroup == b.AccessPerGroup;
  }
};
TAVRIN_JSON_CONTRACT(DirectoryRules);

// Rules of one file of a branch.
struct FileRules : json::Record {
  static constexpr std::int32_t NoRevisionLimit = -1;

  // Revisions of the file that stay available; -1 for no limit. Always written, so that a limit
  // of 0 is stored and sent as 0.
  std::int32_t MaxRevisions = NoRevisionLimit;
  std::optional<AccessPerGroupMap> AccessPerGroup = AccessPerGroupMap();

  friend bool operator==(const FileRules& a, const FileRules& b) {
    return a.MaxRevisions == b.MaxRevisions && a.AccessPerGroup == b.AccessPerGroup;
  }
};
TAVRIN_JSON_CONTRACT(FileRules);

// Rules of one branch, with its directories' and files' rules keyed by path identifier.
struct BranchRules : json::Record {
  std::optional<std::string> Name;
  std::optional<AccessPerGroupMap> AccessPerGroup = AccessPerGroupMap();
  std::optional<OrderedMap<std::uint64_t, DirectoryRules>> Directories = OrderedMap<std::uint64_t, DirectoryRules>();
  std::optional<OrderedMap<std::uint64_t, FileRules>> Files = OrderedMap<std::uint64_t, FileRules>();

  // The file's MaxRevisions, or -1 when the file has no rules.
  std::int32_t GetMaximumNumberOfRevisionsAvailableForFile(std::uint64_t fileUid) const;

  // True when the group's level on the branch, or on any of its directories or files, gives write
  // access.
  bool DoesGroupNecessitateWriteAccessSomewhere(std::int32_t groupId) const;

  friend bool operator==(const BranchRules& a, const BranchRules& b) {
    return a.Name == b.Name && a.AccessPerGroup == b.AccessPerGroup && a.Directories == b.Directories &&
           a.Files == b.Files;
  }
};
TAVRIN_JSON_CONTRACT(BranchRules);

// Rules of one repository, with its branches' rules keyed by TavrinHashCode of the branch name.
struct RepositoryRules : json::Record {
  std::optional<std::string> Name;
  std::optional<AccessPerGroupMap> AccessPerGroup = AccessPerGroupMap();
  std::optional<OrderedMap<std::int32_t, BranchRules>> Branches = OrderedMap<std::int32_t, BranchRules>();

  // True when the group's repository level gives write access, or a branch of the repository
  // needs write access for the group somewhere.
  bool DoesGroupProvideWriteAccessSomewhere(std::int32_t groupId) const;

  friend bool operator==(const RepositoryRules& a, const RepositoryRules& b) {
    return a.Name == b.Name && a.AccessPerGroup == b.AccessPerGroup && a.Branches == b.Branches;
  }
};
TAVRIN_JSON_CONTRACT(RepositoryRules);

// The access rules of a server.
struct ServerRules : json::Record {
  // The file name under which the server keeps its rules.
  static constexpr std::string_view FileName = "Rules.json";

  std::optional<AccessPerGroupMap> AccessPerGroup = AccessPerGroupMap();
  std::optional<OrderedMap<std::int32_t, RepositoryRules>> Repositories = OrderedMap<std::int32_t, RepositoryRules>();

  // The key of a repository or branch name in the rule maps.
  static std::int32_t KeyOf(std::string_view name);
  // The rules of a new server: the group "Admin" at Admin, the group "FileServers" at FileServer.
  static ServerRules ForNewServer();

  // The repository's rules, or null.
  const RepositoryRules* FindRepositoryRules(std::string_view repository) const;
  RepositoryRules* FindRepositoryRules(std::string_view repository);
  // The branch's rules, or null when the repository or the branch has no rules.
  const BranchRules* FindBranchRules(std::string_view repository, std::string_view branch) const;
  BranchRules* FindBranchRules(std::string_view repository, std::string_view branch);

  // Each lookup sets `level` to NoAccess first. True when the node itself holds an entry for the
  // group (with `level` its value).
  bool GetGroupAccessForRepository(std::int32_t groupId, std::string_view repository, AccessLevel& level) const;
  // A branch entry overrides the repository entry: true with the branch's level when the branch
  // holds an entry; otherwise false, with `level` the repository's entry when there is one.
  bool GetGroupAccessForBranch(std::int32_t groupId, std::string_view repository, std::string_view branch,
                               AccessLevel& level) const;
  // Directory and file entries only; no fall-back to the branch or repository.
  bool GetGroupAccessForDirectory(std::int32_t groupId, std::string_view repository, std::string_view branch,
                                  std::uint64_t directoryUid, AccessLevel& level) const;
  bool GetGroupAccessForFile(std::int32_t groupId, std::string_view repository, std::string_view branch,
                             std::uint64_t fileUid, AccessLevel& level) const;

  // True when the group's server-wide level gives write access, or any repository needs write
  // access for the group somewhere.
  bool DoesGroupProvideWriteAccessSomewhere(std::int32_t groupId) const;

  friend bool operator==(const ServerRules& a, const ServerRules& b) {
    return a.AccessPerGroup == b.AccessPerGroup && a.Repositories == b.Repositories;
  }
};
TAVRIN_JSON_CONTRACT(ServerRules);

}  // namespace tavrin

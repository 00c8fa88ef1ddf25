/*
 * Finds the level a group holds at a node of the server's rule tree, and describes the tree's
 * records to the JSON layer. Repository and branch nodes are reached by hashing their names with
 * KeyOf, directories and files by numeric identifier. The level lookups reset the caller's level,
 * walk down to one node and return whether that node itself holds an entry. The write-access
 * searches scan a node's own map and then its children, stopping at the first entry that gives
 * write access. In both, a missing map counts as an empty one.
 */
#include "TavrinSCM/admin/AccessRules.h"

#include "Common/base/TavrinStringExtension.h"

namespace tavrin {

std::string_view AccessLevelName(AccessLevel level) {
  switch (level) {
    case AccessLevel::NoAccess:
      return "NoAccess";
    case AccessLevel::Read:
      return "Read";
    case AccessLevel::FileServer:
      return "FileServer";
    case AccessLevel::Write:
      return "Write";
    case AccessLevel::SuperUser:
      return "SuperUser";
    case AccessLevel::Admin:
      return "Admin";
  }
  // The switch has no default label, so compilers that check switches can flag a new enumerator
  // without a name. A number outside the enumerators, such as 9 cast to AccessLevel, ends up here.
  return {};
}

namespace {

// The group's entry in a map that may be missing.
const AccessLevel* EntryOf(const std::optional<AccessPerGroupMap>& map, std::int32_t groupId) {
  return map ? map->Find(groupId) : nullptr;
}

// Looks at a single map only; the searches below combine the nodes. Write (3) passes and
// FileServer (2) does not, and a group without an entry counts as not writing.
bool GroupWrites(const std::optional<AccessPerGroupMap>& map, std::int32_t groupId) {
  const AccessLevel* level = EntryOf(map, groupId);
  return level && GivesWriteAccess(*level);
}

// Leaves `level` untouched on a miss, so callers must give it a value first.
// GetGroupAccessForBranch relies on this to try two maps in turn with the same variable.
bool Lookup(const std::optional<AccessPerGroupMap>& map, std::int32_t groupId, AccessLevel& level) {
  if (const AccessLevel* found = EntryOf(map, groupId)) {
    level = *found;
    return true;
  }
  return false;
}

}  // namespace

// The function-local static is built on the first call, which the language makes thread-safe, and
// later calls return the same contract. The other contracts follow this pattern.
TAVRIN_JSON_CONTRACT(DirectoryRules) {
  static const auto& info = json::RecordContract<DirectoryRules>("DirectoryRules")
                                .Member("AccessPerGroup", &DirectoryRules::AccessPerGroup)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileRules) {
  static const auto& info = json::RecordContract<FileRules>("FileRules")
                                .Member("MaxRevisions", &FileRules::MaxRevisions, json::AlwaysWrite)
                                .Member("AccessPerGroup", &FileRules::AccessPerGroup)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(BranchRules) {
  static const auto& info = json::RecordContract<BranchRules>("BranchRules")
                                .Member("Name", &BranchRules::Name)
                                .Member("AccessPerGroup", &BranchRules::AccessPerGroup)
                                .Member("Directories", &BranchRules::Directories)
                                .Member("Files", &BranchRules::Files)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RepositoryRules) {
  static const auto& info = json::RecordContract<RepositoryRules>("RepositoryRules")
                                .Member("Name", &RepositoryRules::Name)
                                .Member("AccessPerGroup", &RepositoryRules::AccessPerGroup)
                                .Member("Branches", &RepositoryRules::Branches)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(ServerRules) {
  static const auto& info = json::RecordContract<ServerRules>("ServerRules")
                                .Member("AccessPerGroup", &ServerRules::AccessPerGroup)
                                .Member("Repositories", &ServerRules::Repositories)
                                .Build();
  return info;
}

std::int32_t BranchRules::GetMaximumNumberOfRevisionsAvailableForFile(std::uint64_t fileUid) const {
  // A file entry that exists only for its group levels still has the default MaxRevisions of -1,
  // so it answers the same as no entry at all.
  if (Files) {
    if (const FileRules* rules = Files->Find(fileUid)) return rules->MaxRevisions;
  }
  return FileRules::NoRevisionLimit;
}

// A low level higher up does not cancel a hit below: a branch entry of NoAccess with one file at
// Write still yields true.
bool BranchRules::DoesGroupNecessitateWriteAccessSomewhere(std::int32_t groupId) const {
  if (GroupWrites(AccessPerGroup, groupId)) return true;
  if (Directories) {
    for (const auto& [uid, rules] : *Directories)
      if (GroupWrites(rules.AccessPerGroup, groupId)) return true;
  }
  if (Files) {
    for (const auto& [uid, rules] : *Files)
      if (GroupWrites(rules.AccessPerGroup, groupId)) return true;
  }
  return false;
}

bool RepositoryRules::DoesGroupProvideWriteAccessSomewhere(std::int32_t groupId) const {
  if (GroupWrites(AccessPerGroup, groupId)) return true;
  if (Branches) {
    for (const auto& [key, branch] : *Branches)
      if (branch.DoesGroupNecessitateWriteAccessSomewhere(groupId)) return true;
  }
  return false;
}

// Rules are stored under the hash and not under the name, so code that reads or fills Repositories
// or Branches must use this same function, or it misses the entry.
std::int32_t ServerRules::KeyOf(std::string_view name) { return TavrinStringExtension::TavrinHashCode(name); }

ServerRules ServerRules::ForNewServer() {
  // The default member initializer already holds an empty map, which makes the dereferences below
  // valid. Admin is inserted first and is therefore also written first.
  ServerRules rules;
  (*rules.AccessPerGroup)[TavrinStringExtension::TavrinHashCode("Admin")] = AccessLevel::Admin;
  (*rules.AccessPerGroup)[TavrinStringExtension::TavrinHashCode("FileServers")] = AccessLevel::FileServer;
  return rules;
}

const RepositoryRules* ServerRules::FindRepositoryRules(std::string_view repository) const {
  return Repositories ? Repositories->Find(KeyOf(repository)) : nullptr;
}

// Lets a caller edit an existing node in place. It does not create a missing one, so null must be
// handled before writing.
RepositoryRules* ServerRules::FindRepositoryRules(std::string_view repository) {
  return Repositories ? Repositories->Find(KeyOf(repository)) : nullptr;
}

const BranchRules* ServerRules::FindBranchRules(std::string_view repository, std::string_view branch) const {
  const RepositoryRules* repo = FindRepositoryRules(repository);
  if (!repo || !repo->Branches) return nullptr;
  return repo->Branches->Find(KeyOf(branch));
}

BranchRules* ServerRules::FindBranchRules(std::string_view repository, std::string_view branch) {
  RepositoryRules* repo = FindRepositoryRules(repository);
  if (!repo || !repo->Branches) return nullptr;
  return repo->Branches->Find(KeyOf(branch));
}

bool ServerRules::GetGroupAccessForRepository(std::int32_t groupId, std::string_view repository,
                                              AccessLevel& level) const {
  level = AccessLevel::NoAccess;
  const RepositoryRules* repo = FindRepositoryRules(repository);
  return repo && Lookup(repo->AccessPerGroup, groupId, level);
}

bool ServerRules::GetGroupAccessForBranch(std::int32_t groupId, std::string_view repository, std::string_view branch,
                                          AccessLevel& level) const {
  // Set before any return, so an unknown repository leaves NoAccess and not a stale value from the
  // caller.
  level = AccessLevel::NoAccess;
  const RepositoryRules* repo = FindRepositoryRules(repository);
  if (!repo) return false;
  if (repo->Branches) {
    if (const BranchRules* rules = repo->Branches->Find(KeyOf(branch))) {
      // The branch entry wins even when it is lower: with Write on the repository and Read on the
      // branch, the result is true with Read.
      if (Lookup(rules->AccessPerGroup, groupId, level)) return true;
    }
  }
  // The result is dropped because false has to mean "not from the branch"; `level` may still have
  // become the repository's value.
  Lookup(repo->AccessPerGroup, groupId, level);
  return false;
}

// An explicit NoAccess entry returns true and a missing entry returns false, both with NoAccess in
// `level`. Callers that want to fall back to the branch must therefore test the return value.
bool ServerRules::GetGroupAccessForDirectory(std::int32_t groupId, std::string_view repository, std::string_view branch,
                                             std::uint64_t directoryUid, AccessLevel& level) const {
  level = AccessLevel::NoAccess;
  const BranchRules* rules = FindBranchRules(repository, branch);
  if (!rules || !rules->Directories) return false;
  const DirectoryRules* dir = rules->Directories->Find(directoryUid);
  return dir && Lookup(dir->AccessPerGroup, groupId, level);
}

bool ServerRules::GetGroupAccessForFile(std::int32_t groupId, std::string_view repository, std::string_view branch,
                                        std::uint64_t fileUid, AccessLevel& level) const {
  level = AccessLevel::NoAccess;
  const BranchRules* rules = FindBranchRules(repository, branch);
  if (!rules || !rules->Files) return false;
  const FileRules* file = rules->Files->Find(fileUid);
  // A file node may exist only to hold a revision limit; the group then has no entry and the
  // result is false.
  return file && Lookup(file->AccessPerGroup, groupId, level);
}

// Reads the server-wide map, which the GetGroupAccess lookups above do not consult.
bool ServerRules::DoesGroupProvideWriteAccessSomewhere(std::int32_t groupId) const {
  if (GroupWrites(AccessPerGroup, groupId)) return true;
  if (Repositories) {
    for (const auto& [key, repo] : *Repositories)
      if (repo.DoesGroupProvideWriteAccessSomewhere(groupId)) return true;
  }
  return false;
}

}  // namespace tavrin

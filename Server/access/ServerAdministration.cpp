// Administration of repositories, access rules and repository maps: deleting a repository, the
// rules of a repository, branch, directory or file, the revisions kept of a file, and the upload
// of a repository map. Every handler runs on the server worker.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Common/base/TavrinStringExtension.h"
#include "Common/files/RelativePath.h"
#include "Server/TavrinServer.h"
#include "Server/repository/Repository.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/admin/AdminRequests.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<TavrinResult> AdminCode(ResultCode code, std::optional<std::string> message = std::nullopt) {
  return std::make_shared<TavrinResult>(code, std::move(message));
}

// The change is in effect; a failed save is reported, never answered as success.
std::shared_ptr<TavrinResult> SaveOutcome(bool saved) {
  if (saved) return AdminCode(ResultCode::Ok);
  return AdminCode(ResultCode::Failed, std::string("The change could not be saved on the server."));
}

// Null when the context has no request or one of another type. The handlers answer that with
// InvalidParameters instead of reading fields that are not there.
template <class T>
const T* AdminRequestAs(const RequestContext& context) {
  return dynamic_cast<const T*>(context.OriginalRequest().get());
}

void AdminInfo(const LogManager::AotLog* logger, const std::string& text) {
  LogManager::Write(logger->Name(), LogManager::kInfo, text);
}

}  // namespace

// Where a rule goes: the repository, one of its branches, or a directory or file of a branch.
struct TavrinServer::AccessRuleChange {
  // Level decides which other fields count: Repository uses neither Branch nor Uid, Branch uses
  // Branch, and Directory and File use both.
  enum class Holder { Repository, Branch, Directory, File };
  Holder Level = Holder::Repository;
  std::string Group;
  std::string Repository;
  std::string Branch;
  std::uint64_t Uid = 0;  // directory or file
  AccessLevel Access = AccessLevel::NoAccess;
  // Removes the group's entry instead of setting it. Access is then not stored, but it must still
  // be a valid level to pass the check in ChangeAccessRule.
  bool Clear = false;
};

// Finds the rules of a repository or adds empty ones under the key made from its name. Use it just
// where a change is about to be stored; a lookup that must leave the rules as they are goes
// through FindRepositoryRules.
RepositoryRules& TavrinServer::RepositoryRulesFor(const std::string& repository) {
  if (!serverRules_.Repositories) serverRules_.Repositories.emplace();
  const std::int32_t key = ServerRules::KeyOf(repository);
  if (RepositoryRules* rules = serverRules_.Repositories->Find(key)) return *rules;
  RepositoryRules rules;
  rules.Name = repository;
  return serverRules_.Repositories->InsertOrAssign(key, std::move(rules));
}

// One sufficient group is enough. Ids without a group in the database are skipped before the
// built-in groups are tested, so membership in a group that does not exist grants nothing. The
// administrators' and file servers' groups pass without a rule; another group needs an entry at or
// above the minimum, and a repository without rules has none to offer. The comparison relies on
// the numbers of AccessLevel rising with the rights they give.
bool TavrinServer::ValidateGroupAccessToRepository(const std::vector<std::int32_t>& groupIds,
                                                   const std::string& repository, AccessLevel minimum) const {
  const RepositoryRules* rules = serverRules_.FindRepositoryRules(repository);
  for (std::int32_t groupId : groupIds) {
    const UserGroup* group = userDatabase_.FindUserGroupById(groupId);
    if (!group) continue;
    if (groupId == UserDatabase::AdminGroupId() || groupId == UserDatabase::FileServersGroupId()) return true;
    const AccessLevel* level = rules && rules->AccessPerGroup ? rules->AccessPerGroup->Find(groupId) : nullptr;
    if (level && static_cast<std::int32_t>(*level) >= static_cast<std::int32_t>(minimum)) return true;
  }
  return false;
}

// Follows the same order as ValidateGroupAccessToRepository, but looks the level up for the
// branch. The level starts at NoAccess anew for each group, so a group without an entry does not
// inherit what the previous one was given.
bool TavrinServer::ValidateGroupAccessToBranch(const std::vector<std::int32_t>& groupIds, const std::string& repository,
                                               const std::string& branch, AccessLevel minimum) const {
  for (std::int32_t groupId : groupIds) {
    if (!userDatabase_.FindUserGroupById(groupId)) continue;
    if (groupId == UserDatabase::AdminGroupId() || groupId == UserDatabase::FileServersGroupId()) return true;
    // The branch's entry for the group, else the repository's.
    AccessLevel level = AccessLevel::NoAccess;
    serverRules_.GetGroupAccessForBranch(groupId, repository, branch, level);
    if (static_cast<std::int32_t>(level) >= static_cast<std::int32_t>(minimum)) return true;
  }
  return false;
}

// Requests marked internal have no user to check and pass. Otherwise the user is looked up again
// on each call, by the hash of the name, so a user who is gone from the database or has no groups
// is refused.
bool TavrinServer::RequestUserMayReadBranch(const RequestContext& context, const std::string& repository,
                                            const std::string& branch) const {
  if (context.Internal()) return true;
  const User* user = userDatabase_.FindUserById(TavrinStringExtension::TavrinHashCode(context.User()));
  if (!user || !user->GroupIds) return false;
  return ValidateGroupAccessToBranch(*user->GroupIds, repository, branch, AccessLevel::Read);
}

// Tests the id list alone. Unlike the ValidateGroupAccess methods it does not ask whether the
// group exists in the database.
bool TavrinServer::IsFileServerUser(const User& user) {
  if (!user.GroupIds) return false;
  const auto& groups = *user.GroupIds;
  return std::find(groups.begin(), groups.end(), UserDatabase::FileServersGroupId()) != groups.end();
}

bool TavrinServer::IsAdministrator(const User& user) {
  if (!user.GroupIds) return false;
  const auto& groups = *user.GroupIds;
  return std::find(groups.begin(), groups.end(), UserDatabase::AdminGroupId()) != groups.end();
}

// Membership of the file servers' group is what counts: an administrator outside that group gets
// false here.
bool TavrinServer::RequestUserIsFileServer(const RequestContext& context) const {
  if (context.Internal()) return true;
  const User* user = userDatabase_.FindUserById(TavrinStringExtension::TavrinHashCode(context.User()));
  return user && IsFileServerUser(*user);
}

// Looks at the repository's own entries. A group that may read just one branch through a branch
// rule does not pass here; RequestUserMayReadBranch answers that question.
bool TavrinServer::RequestUserMayRead(const RequestContext& context, const std::string& repository) const {
  if (context.Internal()) return true;
  const User* user = userDatabase_.FindUserById(TavrinStringExtension::TavrinHashCode(context.User()));
  if (!user || !user->GroupIds) return false;
  return ValidateGroupAccessToRepository(*user->GroupIds, repository, AccessLevel::Read);
}

// ---- Repositories ---------------------------------------------------------------------------

std::shared_ptr<TavrinResult> TavrinServer::OnDeleteRepositoryRequest(RequestContext& context) {
  const auto* request = AdminRequestAs<DeleteRepositoryRequest>(context);
  // The rights are checked before the request itself, so a user without them gets AdminError
  // whatever the request holds and cannot tell from the answer whether a repository exists.
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return AdminCode(ResultCode::AdminError);
  if (!request) return AdminCode(ResultCode::InvalidParameters);
  auto repository = GetRepositoryByName(request->RepositoryName.value_or(std::string()));
  if (!repository) return AdminCode(ResultCode::InvalidRepository);
  // The stored name (the request may differ in letter case); it was checked as a folder name when
  // the repository loaded.
  const std::string name = repository->Name();

  // Shut down while the folder is still there; the files are removed only afterwards.
  repository->Shutdown();
  // The removal below is recursive, so the path is built only from a name that is accepted as a
  // single folder name. A name that is not would leave the disk untouched.
  if (const auto folder = PathComponent::Make(name)) {
    const std::string path = RelativePath(*folder).JoinTo(storage_.Root() + std::string(Repository::kReposFolder));
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
      logger_->Error(LogManager::AotLog::Format("Error while attempting to delete repository: {0}", ec.message()));
    }
  }
  // The name was copied above, so the steps from here on do not depend on the repository object.
  repositories_.erase(std::remove(repositories_.begin(), repositories_.end(), repository), repositories_.end());

  // Without this, a repository created later under the same name would take over the old access
  // rules.
  if (serverRules_.Repositories) serverRules_.Repositories->erase(ServerRules::KeyOf(name));
  bool saved = SaveRules();
  serverRulesJson_ = Utils::SerializeJson(serverRules_, true);
  // The save stands on the left of && here and below, so it runs even when an earlier one failed,
  // while one failure is enough to make the final answer Failed.
  saved = SaveConfiguration() && saved;

  // The bindings go before Rebuild, which is given this database and would otherwise still see the
  // deleted repository in it.
  fileServerDatabase_.RemoveRepositoryBindings(name);
  fileServers_->Rebuild(fileServerDatabase_, RepositoryNames());

  // The names are gathered first and erased in a second loop, because erasing from the map while
  // walking it could invalidate the iterator.
  std::vector<std::string> dropped;
  // The dash ends the name: deleting "Game" drops the map "Game-Win" but not "Game2-Win". The
  // comparison respects letter case.
  const std::string prefix = name + "-";
  for (const auto& [mapName, map] : repositoryMaps_) {
    if (mapName.starts_with(prefix)) dropped.push_back(mapName);
  }
  for (const auto& mapName : dropped) repositoryMaps_.erase(mapName);
  saved = SaveRepositoryMaps() && saved;
  saved = SaveFileServerDatabase() && saved;
  AdminInfo(logger_, LogManager::AotLog::Format("User '{0}' deleted repository '{1}'", PrintableName(context.User()),
                                                PrintableName(name)));
  return SaveOutcome(saved);
}

// ---- Access rules ---------------------------------------------------------------------------

std::shared_ptr<TavrinResult> TavrinServer::ChangeAccessRule(RequestContext& context, const AccessRuleChange& change) {
  using Holder = AccessRuleChange::Holder;
  // The shared path of the four access handlers. Rights, level, group, repository and branch are
  // checked before a rule is touched, so a refused request leaves the rules as they were. After
  // that the holder is found or made, its entry changed, empty holders pruned, and the result
  // saved and applied.
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return AdminCode(ResultCode::AdminError);
  // The unsigned comparison covers both ends of the range: a negative value such as -1 becomes a
  // very large number and is refused as well.
  if (static_cast<std::uint32_t>(change.Access) > static_cast<std::uint32_t>(AccessLevel::Admin))
    return AdminCode(ResultCode::InvalidParameters);
  const UserGroup* group = userDatabase_.FindUserGroupByName(change.Group);
  if (!group) return AdminCode(ResultCode::InvalidUserGroup);
  auto repository = GetRepositoryByName(change.Repository);
  if (!repository) return AdminCode(ResultCode::InvalidParameters);
  if (change.Level != Holder::Repository && !repository->HasBranch(change.Branch))
    return AdminCode(ResultCode::InvalidParameters);

  // A clear finds the holders without making them: a group without an entry changes nothing, so
  // no empty holder is left behind for the next save.
  const std::string& repositoryName = repository->Name();
  RepositoryRules* repositoryRules =
      change.Clear ? serverRules_.FindRepositoryRules(repositoryName) : &RepositoryRulesFor(repositoryName);
  BranchRules* branchRules = nullptr;
  AccessPerGroupMap* entries = nullptr;
  if (repositoryRules) {
    // The inner maps are optional, so they are made here before the code below takes pointers into
    // them.
    if (!repositoryRules->AccessPerGroup) repositoryRules->AccessPerGroup.emplace();
    if (!repositoryRules->Branches) repositoryRules->Branches.emplace();
    if (change.Level == Holder::Repository) {
      entries = &*repositoryRules->AccessPerGroup;
    } else {
      const std::int32_t key = ServerRules::KeyOf(change.Branch);
      // For a clear on a branch without rules this stays null, and so does entries; the clear then
      // ends as Ok with nothing changed.
      branchRules = repositoryRules->Branches->Find(key);
      if (!branchRules && !change.Clear) {
        BranchRules fresh;
        fresh.Name = change.Branch;
        branchRules = &repositoryRules->Branches->InsertOrAssign(key, std::move(fresh));
      }
    }
  }
  if (branchRules) {
    if (!branchRules->AccessPerGroup) branchRules->AccessPerGroup.emplace();
    if (!branchRules->Directories) branchRules->Directories.emplace();
    if (!branchRules->Files) branchRules->Files.emplace();
    // Each case leaves entries pointing at the group map of the one holder that the change is for.
    // Directories and files are looked up by Uid, and a missing one is made only when setting.
    if (change.Level == Holder::Branch) {
      entries = &*branchRules->AccessPerGroup;
    } else if (change.Level == Holder::Directory) {
      DirectoryRules* directory = branchRules->Directories->Find(change.Uid);
      if (!directory && !change.Clear) directory = &(*branchRules->Directories)[change.Uid];
      if (directory) {
        if (!directory->AccessPerGroup) directory->AccessPerGroup.emplace();
        entries = &*directory->AccessPerGroup;
      }
    } else {
      FileRules* file = branchRules->Files->Find(change.Uid);
      if (!file && !change.Clear) file = &(*branchRules->Files)[change.Uid];
      if (file) {
        if (!file->AccessPerGroup) file->AccessPerGroup.emplace();
        entries = &*file->AccessPerGroup;
      }
    }
  }

  if (change.Clear) {
    // Clearing what is not there counts as done, so repeating a clear is harmless and costs no
    // save.
    if (!entries || !entries->contains(group->Id)) return AdminCode(ResultCode::Ok);
    entries->erase(group->Id);
    if (branchRules) {
      // Pruning goes from the inside out, because the test on the branch below looks at whether
      // its directories and files are gone. If directory 7 loses its last group and the branch
      // holds nothing else, both are removed. Once its holder is erased, entries points at freed
      // memory; the test of Level comes first in the next condition and keeps it from being read.
      if (change.Level == Holder::Directory && entries->empty()) branchRules->Directories->erase(change.Uid);
      // A file without group entries loses its rules, its revision limit with them.
      if (change.Level == Holder::File && entries->empty()) branchRules->Files->erase(change.Uid);
      if (branchRules->AccessPerGroup->empty() && branchRules->Directories->empty() && branchRules->Files->empty())
        repositoryRules->Branches->erase(ServerRules::KeyOf(change.Branch));
    }
  } else {
    // When setting, entries is not null here, because each holder missing on the way was made
    // above. An equal level is answered at once, without a log line, a save or a new pass over the
    // branches.
    if (const AccessLevel* current = entries->Find(group->Id); current && *current == change.Access)
      return AdminCode(ResultCode::Ok);
    (*entries)[group->Id] = change.Access;
  }
  // The text grows from the outside in: the repository's text is replaced by the branch's, which a
  // directory or file then prefixes, giving for example "file 12 of branch 'Game/main'".
  std::string target = "repository '" + PrintableName(repositoryName) + "'";
  if (change.Level != Holder::Repository)
    target = "branch '" + PrintableName(repositoryName + "/" + change.Branch) + "'";
  if (change.Level == Holder::Directory) target = "folder " + std::to_string(change.Uid) + " of " + target;
  if (change.Level == Holder::File) target = "file " + std::to_string(change.Uid) + " of " + target;
  AdminInfo(logger_, change.Clear ? LogManager::AotLog::Format("User '{0}' cleared the access of group '{1}' on {2}",
                                                               PrintableName(context.User()), *group->Name, target)
                                  : LogManager::AotLog::Format("User '{0}' set the access of group '{1}' on {2} to {3}",
                                                               PrintableName(context.User()), *group->Name, target,
                                                               static_cast<std::int32_t>(change.Access)));
  // The rules are applied even when the save failed, so the running server follows the change and
  // the answer reports that it was not stored.
  const bool saved = SaveRules();
  ApplyServerRulesToAllRepositoryBranches();
  return SaveOutcome(saved);
}

std::shared_ptr<TavrinResult> TavrinServer::OnSetRepositoryAccessRequest(RequestContext& context) {
  const auto* request = AdminRequestAs<SetRepositoryAccessRequest>(context);
  // The rights are left to ChangeAccessRule. Just the type is checked here, since the fields could
  // not be read otherwise.
  if (!request) return AdminCode(ResultCode::InvalidParameters);
  AccessRuleChange change;
  change.Level = AccessRuleChange::Holder::Repository;
  // A missing name becomes an empty string and goes through the same lookups as any other, so
  // ChangeAccessRule alone decides how to refuse it.
  change.Group = request->GroupName.value_or(std::string());
  change.Repository = request->RepositoryName.value_or(std::string());
  change.Access = request->AccessLvl;
  change.Clear = request->ClearCurrentValue;
  return ChangeAccessRule(context, change);
}

std::shared_ptr<TavrinResult> TavrinServer::OnSetBranchAccessRequest(RequestContext& context) {
  const auto* request = AdminRequestAs<SetBranchAccessRequest>(context);
  if (!request) return AdminCode(ResultCode::InvalidParameters);
  AccessRuleChange change;
  change.Level = AccessRuleChange::Holder::Branch;
  change.Group = request->GroupName.value_or(std::string());
  change.Repository = request->RepositoryName.value_or(std::string());
  // Must name an existing branch of the repository, unlike at repository level, where
  // ChangeAccessRule skips that check.
  change.Branch = request->BranchName.value_or(std::string());
  change.Access = request->AccessLvl;
  change.Clear = request->ClearCurrentValue;
  return ChangeAccessRule(context, change);
}

std::shared_ptr<TavrinResult> TavrinServer::OnSetDirectoryAccessRequest(RequestContext& context) {
  const auto* request = AdminRequestAs<SetDirectoryAccessRequest>(context);
  if (!request) return AdminCode(ResultCode::InvalidParameters);
  AccessRuleChange change;
  change.Level = AccessRuleChange::Holder::Directory;
  change.Group = request->GroupName.value_or(std::string());
  change.Repository = request->RepositoryName.value_or(std::string());
  change.Branch = request->BranchName.value_or(std::string());
  // The directory is named by its number, which becomes the key in the branch's Directories map.
  change.Uid = request->DirectoryUID;
  change.Access = request->AccessLvl;
  change.Clear = request->ClearCurrentValue;
  return ChangeAccessRule(context, change);
}

std::shared_ptr<TavrinResult> TavrinServer::OnSetFileAccessRequest(RequestContext& context) {
  const auto* request = AdminRequestAs<SetFileAccessRequest>(context);
  if (!request) return AdminCode(ResultCode::InvalidParameters);
  AccessRuleChange change;
  change.Level = AccessRuleChange::Holder::File;
  change.Group = request->GroupName.value_or(std::string());
  change.Repository = request->RepositoryName.value_or(std::string());
  change.Branch = request->BranchName.value_or(std::string());
  // Shares the Uid field with directories. Level selects the map, so a file and a directory with
  // the same number keep separate rules.
  change.Uid = request->FUID;
  change.Access = request->AccessLvl;
  change.Clear = request->ClearCurrentValue;
  return ChangeAccessRule(context, change);
}

std::shared_ptr<TavrinResult> TavrinServer::OnSetFileMaximumRevisionsRequest(RequestContext& context) {
  const auto* request = AdminRequestAs<SetFileMaximumRevisionsRequest>(context);
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return AdminCode(ResultCode::AdminError);
  if (!request) return AdminCode(ResultCode::InvalidParameters);
  // Revision limits apply to the main branch only.
  const std::string branch = request->BranchName.value_or(std::string());
  // An exact comparison: the main branch's name in other letter case is refused too.
  if (branch != Repository::kMainBranch) return AdminCode(ResultCode::InvalidBranch);
  auto repository = GetRepositoryByName(request->RepositoryName.value_or(std::string()));
  if (!repository || !repository->HasBranch(branch)) return AdminCode(ResultCode::InvalidParameters);

  RepositoryRules& repositoryRules = RepositoryRulesFor(repository->Name());
  if (!repositoryRules.Branches) repositoryRules.Branches.emplace();
  const std::int32_t key = ServerRules::KeyOf(branch);
  BranchRules* branchRules = repositoryRules.Branches->Find(key);
  if (!branchRules) {
    BranchRules fresh;
    fresh.Name = branch;
    branchRules = &repositoryRules.Branches->InsertOrAssign(key, std::move(fresh));
  }
  if (!branchRules->Files) branchRules->Files.emplace();

  if (request->ClearCurrentValue) {
    // Just the limit is reset. The file's entry stays, since it may also hold the access of
    // groups.
    if (FileRules* file = branchRules->Files->Find(request->FUID)) file->MaxRevisions = FileRules::NoRevisionLimit;
  } else {
    FileRules* file = branchRules->Files->Find(request->FUID);
    if (!file) file = &(*branchRules->Files)[request->FUID];
    // An unchanged limit is answered without a log line or a save.
    if (file->MaxRevisions == request->MaximumRevisions) return AdminCode(ResultCode::Ok);
    file->MaxRevisions = request->MaximumRevisions;
  }
  AdminInfo(logger_, LogManager::AotLog::Format(
                         "User '{0}' set the revisions kept of file {1} of '{2}/{3}' to {4}",
                         PrintableName(context.User()), request->FUID, PrintableName(repository->Name()), branch,
                         request->ClearCurrentValue ? FileRules::NoRevisionLimit : request->MaximumRevisions));
  // As with access rules, the limit is applied to the branches whether or not the save succeeded.
  const bool saved = SaveRules();
  ApplyServerRulesToAllRepositoryBranches();
  return SaveOutcome(saved);
}

// ---- Repository maps ------------------------------------------------------------------------

std::shared_ptr<TavrinResult> TavrinServer::OnUploadRepositoryMapRequest(RequestContext& context) {
  const auto* request = AdminRequestAs<UploadRepositoryMapRequest>(context);
  if (!request || !request->RepositoryMap || !request->RepositoryMap->Name)
    return AdminCode(ResultCode::InvalidParameters);
  const RepositoryMap& map = *request->RepositoryMap;
  const ServerLimits& limits = params_.Limits;
  auto refused = [](std::string why) {
    return std::make_shared<TavrinResult>(ResultCode::InvalidParameters, std::move(why));
  };
  const std::size_t entries = map.Entries ? map.Entries->size() : 0;
  // A negative limit is treated as 0. Cast directly to size_t it would become a huge number and
  // lift the limit altogether.
  if (entries > static_cast<std::size_t>(std::max(limits.MaxRepositoryMapEntries, 0)))
    return refused("A repository map may hold at most " + std::to_string(limits.MaxRepositoryMapEntries) +
                   " entries; this one holds " + std::to_string(entries) + ".");
  for (const auto& entry : *map.Entries) {
    if (entry && TavrinRequest::Validation::Utf16Length(entry->WorkspacePath.value_or(std::string())) >
                     static_cast<std::size_t>(std::max(limits.MaxRepositoryMapPathLength, 0)))
      return refused("A path of a repository map may be at most " + std::to_string(limits.MaxRepositoryMapPathLength) +
                     " characters long.");
  }

  const std::string& name = *map.Name;
  // Internal requests get an empty user name, which later keeps them from being recorded as a
  // map's maker.
  const std::string user = context.Internal() ? std::string() : context.User();
  const bool administrator = ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal());
  // Null when no maker is recorded for the name. Such a map can be replaced by an administrator
  // only.
  const std::string* owner = repositoryMapOwners_.Find(name);
  if (repositoryMaps_.contains(name)) {
    // This holds for administrators and the map's maker as well: replacing must be asked for.
    if (!request->Overwrite) return AdminCode(ResultCode::RepositoryMapAlreadyExists);
    // A map that others see is replaced only by an administrator or by the user who made it.
    if (!administrator && (!owner || !NameComparison::EqualsIgnoreCase(*owner, user)))
      return std::make_shared<TavrinResult>(ResultCode::AdminError,
                                            std::string("Only an administrator or its maker may replace a map."));
  } else if (!administrator) {
    // The limit applies to new names only, since replacing a map takes the other branch. With a
    // limit of 3, a user recorded as maker of three maps is refused a fourth but may still replace
    // those three. Names are compared ignoring case, so another spelling does not start a new
    // count.
    std::int32_t made = 0;
    for (const auto& [mapName, maker] : repositoryMapOwners_) {
      if (NameComparison::EqualsIgnoreCase(maker, user)) ++made;
    }
    if (made >= limits.MaxRepositoryMapsPerUser)
      return refused("A user may make at most " + std::to_string(limits.MaxRepositoryMapsPerUser) +
                     " repository maps.");
  }
  // Must come before the map is stored, because afterwards the name is always present and no maker
  // would be recorded. A replacement leaves the maker as it was, so a map that an administrator
  // replaces still belongs to the user who made it.
  if (!repositoryMaps_.contains(name) && !user.empty()) repositoryMapOwners_.InsertOrAssign(name, user);
  repositoryMaps_.InsertOrAssign(name, map);
  return SaveOutcome(SaveRepositoryMaps());
}

}  // namespace tavrin

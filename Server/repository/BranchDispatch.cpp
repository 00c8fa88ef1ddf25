// Branch requests: the dispatch by request kind, the server's updates of the branch's copies of its
// records, and the access checks every branch handler uses.
#include <algorithm>
#include <map>
#include <shared_mutex>
#include <unordered_set>

#include "Common/Json/JsonUtils.h"
#include "Common/base/TavrinStringExtension.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Server/RequestContext.h"
#include "Server/repository/Branch.h"
#include "TavrinSCM/admin/AdminRequests.h"

namespace tavrin {

namespace {

std::shared_ptr<TavrinResult> DispatchCode(ResultCode code) { return std::make_shared<TavrinResult>(code); }

// Handlers registered by the files of other areas, by kind.
struct RegisteredHandlers {
  // Lookups share the lock and can run side by side; a registration takes it alone.
  std::shared_mutex Lock;
  std::map<eRequestType, Branch::RequestHandler> ByKind;
};

// Constructed on first use, so registrations work whatever the order in which the program's other
// statics are set up.
RegisteredHandlers& Registered() {
  static RegisteredHandlers handlers;
  return handlers;
}

// The identifiers of the folders of a path, nearest first, ending with the root (0). The folder
// part is split as the folder entries are built: "\" counts as "/", empty names are dropped.
std::vector<std::uint64_t> FolderUidsOfPath(std::string_view filePath) {
  // For "a\b//c.txt" the separators become "a/b//c.txt", and cutting at the last one leaves
  // "a/b/". The loop then collects the identifiers of "/a" and "/a/b", and the result is "/a/b",
  // "/a", 0. A path without a separator gives only the root.
  std::string path(filePath);
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto lastSeparator = path.rfind('/');
  path.resize(lastSeparator == std::string::npos ? 0 : lastSeparator);
  std::vector<std::uint64_t> uids;
  std::string current;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Two separators in a row, or one at the start, give an empty name, which is skipped so that
    // it does not alter the identifiers of the folders below.
    if (end > start) {
      current += '/';
      current.append(path, start, end - start);
      uids.push_back(Utils::GenerateUID(current));
    }
    start = end + 1;
  }
  std::reverse(uids.begin(), uids.end());
  uids.push_back(0);
  return uids;
}

// Follows the parent links, which gives the same order as FolderUidsOfPath: nearest folder first.
// The root is added only if the chain does not already end in 0.
std::vector<std::uint64_t> FolderUidsOfEntry(const FileEntry& file) {
  std::vector<std::uint64_t> uids;
  for (const DirectoryEntry* folder = file.Directory(); folder != nullptr; folder = folder->Parent)
    uids.push_back(folder->UID);
  if (uids.empty() || uids.back() != 0) uids.push_back(0);
  return uids;
}

// The level a rule map gives the group, when it holds an entry for it.
const AccessLevel* LevelIn(const std::optional<AccessPerGroupMap>& rules, std::int32_t groupId) {
  // Null means the group has no entry, which is not the same as an entry of NoAccess: the first
  // lets a wider rule decide, the second is a decision.
  return rules ? rules->Find(groupId) : nullptr;
}

// Levels are compared by number, so the enumeration's values must rise with the rights they give.
bool Reaches(AccessLevel level, AccessLevel wanted) {
  return static_cast<std::int32_t>(level) >= static_cast<std::int32_t>(wanted);
}

// Members of these groups pass before any rule is read, so no rule can shut them out. A group
// without a name does not qualify.
bool IsAlwaysAllowed(const UserGroup& group) {
  return group.Name &&
         (*group.Name == UserDatabase::AdminGroupName || *group.Name == UserDatabase::FileServersGroupName);
}

}  // namespace

// ---- Dispatch ----

Branch::RequestHandler Branch::HandlerFor(eRequestType kind) {
  // Wraps a member function in the same callable type the registered handlers have, so
  // ProcessRequest need not tell them apart.
  auto member = [](std::shared_ptr<TavrinResult> (Branch::*handler)(RequestContext&)) -> RequestHandler {
    return [handler](Branch& branch, RequestContext& context) { return (branch.*handler)(context); };
  };
  // The kinds listed here are decided before the registered handlers are looked up, so registering
  // a handler for one of them has no effect.
  switch (kind) {
    case eRequestType::UpdateUserDatabase:
      return member(&Branch::OnUpdateUserDatabaseRequest);
    case eRequestType::UpdateFileServerDatabase:
      return member(&Branch::OnUpdateFileServerDatabaseRequest);
    case eRequestType::UpdateServerRules:
      return member(&Branch::OnUpdateServerRulesRequest);
    case eRequestType::QueryFileOpsChanged:
      return member(&Branch::OnQueryFileOpsChangedRequest);
    case eRequestType::FileOp:
      return member(&Branch::OnFileOpRequest);
    case eRequestType::RequestFileOps:
      return member(&Branch::OnRequestFileOpsRequest);
    case eRequestType::DeleteFileOp:
      return member(&Branch::OnDeleteFileOpRequest);
    default:
      break;
  }
  // Directory information, submit and its contract completion, pull contracts, change-list
  // queries, workspace refresh and change-list attachments are registered by their own files.
  RegisteredHandlers& registered = Registered();
  // The handler is returned as a copy made under the lock. The lock is gone before the handler
  // runs, so a slow handler does not hold up registrations.
  std::shared_lock lock(registered.Lock);
  auto it = registered.ByKind.find(kind);
  return it == registered.ByKind.end() ? RequestHandler() : it->second;
}

// The last registration of a kind wins, without a warning. A handler that wraps another area's
// handler relies on being registered after it.
void Branch::RegisterRequestHandler(eRequestType kind, RequestHandler handler) {
  RegisteredHandlers& registered = Registered();
  std::unique_lock lock(registered.Lock);
  registered.ByKind[kind] = std::move(handler);
}

void Branch::ProcessRequest(RequestContext& context) {
  const auto& request = context.OriginalRequest();
  std::shared_ptr<TavrinResult> result;
  if (request) {
    // An unknown kind gives an empty handler, which tests false and leaves the result null.
    if (RequestHandler handler = HandlerFor(request->GetRequestType())) result = handler(*this, context);
  }
  // A missing request, an unknown kind and a handler that returns null all end as Failed, so the
  // context always gets a result.
  if (!result) result = DispatchCode(ResultCode::Failed);
  // The handler's effects, and the line of a failure, are complete before its reply leaves.
  if (result->Code != ResultCode::Ok) {
    Info(LogManager::AotLog::Format(
        "ProcessRequest FAILED: user='{0}', request='{1}'. result='{2}'", PrintablePathText(context.User()),
        request ? RequestClassName(*request) : std::string("null"), ResultCodeName(result->Code)));
  }
  context.SetResult(std::move(result));
}

// Users are looked up by the hash of their name. Until the server has sent a user database, every
// name is unknown.
const User* Branch::FindUser(std::string_view userName) const {
  if (!userDatabase_) return nullptr;
  return userDatabase_->FindUserById(TavrinStringExtension::TavrinHashCode(userName));
}

// On Ok with a null user the caller is the server itself, so callers must read null as full rights
// and not as a missing user. When the level is refused, user is still set.
ResultCode Branch::CheckUserAccess(const RequestContext& context, AccessLevel wanted, const User*& user) const {
  user = nullptr;
  if (context.Internal()) return ResultCode::Ok;
  user = FindUser(context.User());
  if (user == nullptr) return ResultCode::InvalidUser;
  // A user without groups is checked with an empty list, which reaches no level and is refused.
  if (ValidateGroupAccessToThisBranch(user->GroupIds.value_or(std::vector<std::int32_t>()), wanted))
    return ResultCode::Ok;
  // The code names the level that was missing. Levels without a case of their own are reported as
  // write access.
  switch (wanted) {
    case AccessLevel::Read:
      return ResultCode::RequiresReadAccess;
    case AccessLevel::SuperUser:
      return ResultCode::RequiresSuperUserAccess;
    default:
      return ResultCode::RequiresWriteAccess;
  }
}

// ---- The server's updates ----
// Only the server's own requests carry them (they are refused on a link before they get here).

std::shared_ptr<TavrinResult> Branch::OnUpdateUserDatabaseRequest(RequestContext& context) {
  const auto* update = dynamic_cast<const UpdateUserDatabaseRequest*>(context.OriginalRequest().get());
  if (!context.Internal() || !update || !update->UserDatabaseJson) return DispatchCode(ResultCode::Failed);
  std::unique_ptr<UserDatabase> users;
  try {
    // Decoded into a local first, so that text which does not decode leaves the branch's present
    // database in use.
    users = Utils::DeserializeJson<UserDatabase>(*update->UserDatabaseJson);
  } catch (const std::exception& e) {
    Error(std::string("The user database sent to the branch does not decode; the branch keeps its copy: ") + e.what());
    return DispatchCode(ResultCode::Failed);
  }
  if (!users) {
    Error("The user database sent to the branch is empty; the branch keeps its copy.");
    return DispatchCode(ResultCode::Failed);
  }
  users->Initialize();
  // The old database is kept until the function ends, because the clean-up below compares its
  // users with the new ones.
  std::unique_ptr<UserDatabase> previous = std::move(userDatabase_);
  userDatabase_ = std::move(users);
  // The pending operations of users who are gone go with them.
  if (previous && previous->Users) {
    for (const auto& user : *previous->Users) {
      // A user counts as gone when the new database does not hold the id. The name for the removal
      // has to come from the old database, as the new one no longer has it.
      if (!user || userDatabase_->FindUserById(user->Id) != nullptr) continue;
      RemoveAllFileOperationsFromUser(user->Name.value_or(std::string()));
    }
  }
  return DispatchCode(ResultCode::Ok);
}

std::shared_ptr<TavrinResult> Branch::OnUpdateFileServerDatabaseRequest(RequestContext& context) {
  const auto* update = dynamic_cast<const UpdateFileServerDatabaseRequest*>(context.OriginalRequest().get());
  if (!context.Internal() || !update || !update->FSDatabaseJson) return DispatchCode(ResultCode::Failed);
  std::unique_ptr<FileServerDatabase> database;
  try {
    // As with the users, the copy in use is replaced only after the new one has decoded.
    database = Utils::DeserializeJson<FileServerDatabase>(*update->FSDatabaseJson);
  } catch (const std::exception& e) {
    Error(std::string("The file-server database sent to the branch does not decode; the branch keeps its copy: ") +
          e.what());
    return DispatchCode(ResultCode::Failed);
  }
  if (!database) return DispatchCode(ResultCode::Failed);
  fileServerDatabase_ = std::move(*database);
  return DispatchCode(ResultCode::Ok);
}

std::shared_ptr<TavrinResult> Branch::OnUpdateServerRulesRequest(RequestContext& context) {
  const auto* update = dynamic_cast<const UpdateServerRulesRequest*>(context.OriginalRequest().get());
  if (!context.Internal() || !update) return DispatchCode(ResultCode::Failed);
  ReplaceRules(update->NewRules);
  return DispatchCode(ResultCode::Ok);
}

// ---- Access ----

bool Branch::ValidateGroupAccessToThisBranch(const std::vector<std::int32_t>& groupIds, AccessLevel wanted) const {
  if (!userDatabase_) return false;
  const RulesView rules = Rules();
  for (std::int32_t groupId : groupIds) {
    const UserGroup* group = userDatabase_->FindUserGroupById(groupId);
    if (group == nullptr) continue;
    if (IsAlwaysAllowed(*group)) return true;
    // A group with no entry in either rule set stays at this level.
    AccessLevel level = AccessLevel::NoAccess;
    if (rules.ForRepository) {
      if (const AccessLevel* found = LevelIn(rules.ForRepository->AccessPerGroup, groupId)) level = *found;
    }
    if (rules.ForBranch) {
      if (const AccessLevel* found = LevelIn(rules.ForBranch->AccessPerGroup, groupId)) level = *found;
    }
    if (Reaches(level, wanted)) return true;
  }
  return false;
}

// The narrowest rule with an entry for the group decides: file, then folders from the nearest to
// the root, then branch, then repository. The first one found is final even when it refuses, so
// NoAccess on "/a" wins over Write on the branch for files below it. That is why folderUids must
// come nearest first. With no entry anywhere, access is refused.
bool Branch::ValidateGroupAccessToFile(const UserGroup& group, const FileEntry* file,
                                       std::span<const std::uint64_t> folderUids, AccessLevel wanted) const {
  if (IsAlwaysAllowed(group)) return true;
  const RulesView rules = Rules();
  const std::int32_t groupId = group.Id;
  if (rules.ForBranch) {
    const BranchRules& branch = *rules.ForBranch;
    if (file != nullptr && branch.Files) {
      if (const FileRules* fileRules = branch.Files->Find(file->RUID())) {
        if (const AccessLevel* level = LevelIn(fileRules->AccessPerGroup, groupId)) return Reaches(*level, wanted);
      }
    }
    if (branch.Directories) {
      for (std::uint64_t uid : folderUids) {
        // A folder that has rules, but none for this group, does not end the search; the next
        // folder up is tried.
        if (const DirectoryRules* folderRules = branch.Directories->Find(uid)) {
          if (const AccessLevel* level = LevelIn(folderRules->AccessPerGroup, groupId)) return Reaches(*level, wanted);
        }
      }
    }
    if (const AccessLevel* level = LevelIn(branch.AccessPerGroup, groupId)) return Reaches(*level, wanted);
  }
  if (rules.ForRepository) {
    if (const AccessLevel* level = LevelIn(rules.ForRepository->AccessPerGroup, groupId))
      return Reaches(*level, wanted);
  }
  return false;
}

// Any one of the groups may grant the access. A file the branch does not know has no folders to go
// by, so only rules on the root, the branch and the repository count for it.
bool Branch::ValidateGroupAccessToFile(const std::vector<std::int32_t>& groupIds, std::uint64_t ruid,
                                       AccessLevel wanted) const {
  if (!userDatabase_) return false;
  const FileEntry* file = FindFileEntry(ruid);
  const std::vector<std::uint64_t> folders = file != nullptr ? FolderUidsOfEntry(*file) : std::vector<std::uint64_t>{0};
  for (std::int32_t groupId : groupIds) {
    const UserGroup* group = userDatabase_->FindUserGroupById(groupId);
    if (group != nullptr && ValidateGroupAccessToFile(*group, file, folders, wanted)) return true;
  }
  return false;
}

// Serves files that may not exist yet: an unknown path is judged by the folders in its text, with
// no file rule. For a known file the entry's own folders are used.
bool Branch::ValidateGroupAccessToFile(const std::vector<std::int32_t>& groupIds, std::string_view path,
                                       AccessLevel wanted) const {
  if (!userDatabase_) return false;
  const FileEntry* file = FindFileEntry(Utils::GenerateUID(path));
  const std::vector<std::uint64_t> folders = file != nullptr ? FolderUidsOfEntry(*file) : FolderUidsOfPath(path);
  for (std::int32_t groupId : groupIds) {
    const UserGroup* group = userDatabase_->FindUserGroupById(groupId);
    if (group != nullptr && ValidateGroupAccessToFile(*group, file, folders, wanted)) return true;
  }
  return false;
}

Branch::ReadFilter::ReadFilter(const Branch& branch, const User* user) : branch_(branch), user_(user) {
  // The server itself is not filtered. The methods below use user_ without a test once filters_ is
  // set, so it must never become true for a null user.
  if (user_ == nullptr) return;
  const RulesView rules = branch_.Rules();
  // Any folder or file rule on the branch turns the filter on, whichever group it is for; whether
  // it concerns this user is found out per file.
  const bool folderOrFileRules =
      rules.ForBranch && ((rules.ForBranch->Files && !rules.ForBranch->Files->empty()) ||
                          (rules.ForBranch->Directories && !rules.ForBranch->Directories->empty()));
  filters_ = folderOrFileRules;
}

bool Branch::ReadFilter::MayReadFile(std::uint64_t ruid, std::string_view path) const {
  // With no filter the answer is yes without a look at the branch's rules, so the reader must have
  // passed CheckUserAccess before.
  if (!filters_) return true;
  const std::vector<std::int32_t> groups = user_->GroupIds.value_or(std::vector<std::int32_t>());
  // A file the branch does not hold can still be judged by its folders when the caller gives its
  // path. Without a path, the check by identifier falls back to the root's rules.
  if (branch_.FindFileEntry(ruid) == nullptr && !path.empty())
    return branch_.ValidateGroupAccessToFile(groups, path, AccessLevel::Read);
  return branch_.ValidateGroupAccessToFile(groups, ruid, AccessLevel::Read);
}

bool Branch::ReadFilter::MayReadFolder(const DirectoryEntry& folder) const {
  if (!filters_ || !branch_.userDatabase_) return true;
  std::vector<std::uint64_t> uids;
  for (const DirectoryEntry* at = &folder; at != nullptr; at = at->Parent) uids.push_back(at->UID);
  // The list is never empty here, as the loop starts at the folder itself, so reading its last
  // element is valid.
  if (uids.back() != 0) uids.push_back(0);
  for (std::int32_t groupId : user_->GroupIds.value_or(std::vector<std::int32_t>())) {
    const UserGroup* group = branch_.userDatabase_->FindUserGroupById(groupId);
    // No file is passed, so the folder is judged by its own rule first and then by those above it.
    // File rules play no part.
    if (group != nullptr && branch_.ValidateGroupAccessToFile(*group, nullptr, uids, AccessLevel::Read)) return true;
  }
  return false;
}

bool Branch::ValidateUserRightsToFileOperation(const User& user, const FileOperation& op,
                                               std::vector<FileOperationError>& errors) const {
  // Only a delete that also obliterates asks for SuperUser; the flag on another operation changes
  // nothing.
  const AccessLevel wanted =
      op.Op == FileOperationNames::Delete && op.Obliterate ? AccessLevel::SuperUser : AccessLevel::Write;
  const std::vector<std::int32_t> groups = user.GroupIds.value_or(std::vector<std::int32_t>());
  // A file the branch knows is judged by its entry, whatever path the operation names; a new file
  // by its path.
  const bool allowed = FindFileEntry(op.RUID) != nullptr
                           ? ValidateGroupAccessToFile(groups, op.RUID, wanted)
                           : ValidateGroupAccessToFile(groups, std::string_view(op.F.value_or(std::string())), wanted);
  if (allowed) return true;
  // Added to the caller's list and not returned at once, so one pass over many operations can
  // collect every refusal.
  errors.emplace_back(op.F, ResultCode::RequiresWriteAccess);
  return false;
}

}  // namespace tavrin

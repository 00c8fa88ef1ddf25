// The administration requests (types 4 to 31): each sends its server operations through the
// controller's client, logs its outcome, queues or runs the refreshes that follow a change and
// leaves its result in the record.
#include "Client/TavrinClient.h"
#include "Common/files/UtilsFiles.h"
#include "Common/text/Text.h"
#include "UI/Controller/TavrinDC.h"

namespace tavrin {

namespace {

// Copies the reply into a plain TavrinResult, so a wider reply such as a repository lookup keeps
// only its base part. That is enough for a failure, whose code and message are what counts. A
// handler whose extra fields must reach the record builds its own shared pointer, as the OpenID
// Connect getter does.
std::shared_ptr<const TavrinResult> Result(const TavrinResult& reply) { return std::make_shared<TavrinResult>(reply); }
// For outcomes decided here, where no server reply carries the right code.
std::shared_ptr<const TavrinResult> Result(ResultCode code) { return std::make_shared<TavrinResult>(code); }

}  // namespace

// Only queues the fetch; the handler that calls this goes on without waiting for the new database.
void TavrinDC::RefreshUsers() { AddRequest(std::make_shared<RequestGetUserDatabase>()); }
// Queued like RefreshUsers, and unlike RefreshServerInfo, which calls the server at once on the
// calling thread.
void TavrinDC::RefreshFileServers() { AddRequest(std::make_shared<RequestGetFSDatabase>()); }

// Picks the handler by type code, then casts the record to its class. The cast is to a reference,
// so a record whose code and class disagree throws std::bad_cast instead of running the wrong
// handler. A null return means there is no reply to put in the record; many handlers use it for
// success, so null by itself is not an error.
TavrinDC::ResultPtr TavrinDC::ProcessAdministration(Request& request) {
  switch (request.TypeCode()) {
    case RequestCreateRepository::kType:
      return ProcessRequestCreateRepository(dynamic_cast<RequestCreateRepository&>(request));
    case RequestDeleteRepository::kType:
      return ProcessRequestDeleteRepository(dynamic_cast<RequestDeleteRepository&>(request));
    case RequestGetFolderInfo::kType:
      return ProcessRequestGetFolderInfo(dynamic_cast<RequestGetFolderInfo&>(request));
    case RequestCreateRepositoryBranch::kType:
      return ProcessRequestCreateRepositoryBranch(dynamic_cast<RequestCreateRepositoryBranch&>(request));
    case RequestDeleteRepositoryBranch::kType:
      return ProcessRequestDeleteRepositoryBranch(dynamic_cast<RequestDeleteRepositoryBranch&>(request));
    case RequestCreateUserGroup::kType:
      return ProcessRequestCreateUserGroup(dynamic_cast<RequestCreateUserGroup&>(request));
    case RequestCreateUser::kType:
      return ProcessRequestCreateUser(dynamic_cast<RequestCreateUser&>(request));
    case RequestEditUser::kType:
      return ProcessRequestEditUser(dynamic_cast<RequestEditUser&>(request));
    case RequestDeleteUserGroup::kType:
      return ProcessRequestDeleteUserGroup(dynamic_cast<RequestDeleteUserGroup&>(request));
    case RequestDeleteUsers::kType:
      return ProcessRequestDeleteUsers(dynamic_cast<RequestDeleteUsers&>(request));
    case RequestAssignUsersToGroup::kType:
      return ProcessRequestAssignUsersToGroup(dynamic_cast<RequestAssignUsersToGroup&>(request));
    // These four share one handler, which tells them apart again by class. A new access type needs
    // both a case here and a branch there.
    case RequestSetRepositoryAccess::kType:
    case RequestSetBranchAccess::kType:
    case RequestSetFolderAccess::kType:
    case RequestSetFileAccess::kType:
      return ProcessAccessRequest(request);
    case RequestGetFSDatabase::kType:
      return ProcessRequestGetFSDatabase();
    // Shared in the same way: a case missing here falls to the default, and a branch missing in
    // the handler ends without a server call.
    case RequestCreateFSInfo::kType:
    case RequestUpdateFSInfo::kType:
    case RequestDeleteFSInfo::kType:
    case RequestSetFSAccessToRepository::kType:
      return ProcessFileServerRequest(request);
    case RequestUploadRepositoryMap::kType:
      return ProcessRequestUploadRepositoryMap(dynamic_cast<RequestUploadRepositoryMap&>(request));
    case RequestGetOpenIdConnectConfiguration::kType:
      return ProcessRequestGetOpenIdConnectConfiguration();
    case RequestUpdateOpenIdConnectConfiguration::kType:
      return ProcessRequestUpdateOpenIdConnectConfiguration(
          dynamic_cast<RequestUpdateOpenIdConnectConfiguration&>(request));
    default:
      return nullptr;  // no handler: completed without a result
  }
}

// ---- Repositories and branches ----

TavrinDC::ResultPtr TavrinDC::ProcessRequestCreateRepository(RequestCreateRepository& request) {
  const std::string& name = request.RepositoryName;
  // The lookup has three outcomes: Ok means the name is taken, InvalidRepository means it is free,
  // and any other code leaves the question open. Only the second goes on to create.
  GetRepositoryInfoResult lookup = client_->GetRepositoryInfo(name);
  if (lookup.Code == ResultCode::Ok) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_RepositoryAlreadyExists, name);
    // The lookup itself succeeded, so its own reply would read as success; the refusal needs a
    // code of its own.
    return Result(ResultCode::RepositoryAlreadyExists);
  }
  // A lookup that failed for another reason (a lost link, no right to read) says nothing about
  // the repository: its own reply is the answer.
  if (lookup.Code != ResultCode::InvalidRepository) return Result(lookup);
  TavrinResult reply = client_->CreateRepository(name);
  if (reply.Code != ResultCode::Ok) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_FailedToCreateRepository, name);
    return Result(reply);
  }
  DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_CreatedRepository, name);
  // Null makes it ask the server again, since the stored information predates the new repository.
  // This runs before the handler returns, while the file server refresh below is merely queued.
  RefreshServerInfo(nullptr);
  RefreshFileServers();
  // Success leaves no result. Both refreshes happen only on this path, so a refused creation costs
  // no further server calls.
  return nullptr;
}

// Looks the repository up first, so that a missing one gets its own log line and a failed lookup
// stops the request before anything is deleted.
TavrinDC::ResultPtr TavrinDC::ProcessRequestDeleteRepository(RequestDeleteRepository& request) {
  const std::string& name = request.RepositoryName;
  GetRepositoryInfoResult lookup = client_->GetRepositoryInfo(name);
  if (lookup.Code == ResultCode::InvalidRepository) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_RepositoryNotPresentOnServer, name);
    return Result(lookup);
  }
  // Any other failed lookup, for example a lost link, is returned as it came, without the line
  // about a missing repository.
  if (lookup.Code != ResultCode::Ok) return Result(lookup);
  TavrinResult reply = client_->DeleteRepository(name);
  if (reply.Code != ResultCode::Ok) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_FailedToDeleteRepository, name);
    return Result(reply);
  }
  DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_DeletedRepository, name);
  // Rebuilds the list of repositories and branches from a new server reply, so the deleted name
  // drops out of it.
  RefreshServerInfo(nullptr);
  RefreshFileServers();
  return nullptr;
}

TavrinDC::ResultPtr TavrinDC::ProcessRequestGetFolderInfo(RequestGetFolderInfo& request) {
  // The answer is stored in the request itself, not returned as a result. Whoever reads the record
  // must check FolderInfo.Code, because the handler returns null on success and on failure alike.
  request.FolderInfo = client_->GetFolderInfo(request.Repository, request.Branch, request.DirectoryUID);
  if (request.FolderInfo.Code == ResultCode::Ok)
    DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_SuccessfullyRetrievedFolderInfo, request.DirectoryUID);
  else
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_FailedToGetFolderInfo, request.DirectoryUID);
  return nullptr;
}

TavrinDC::ResultPtr TavrinDC::ProcessRequestCreateRepositoryBranch(RequestCreateRepositoryBranch& request) {
  // Same pattern as creating a repository, with InvalidBranch as the one code that lets the
  // creation go ahead.
  GetRepositoryBranchInfoResult lookup = client_->GetRepositoryBranchInfo(request.Repository, request.NewBranch);
  if (lookup.Code == ResultCode::Ok) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_RepositoryBranchAlreadyExists, request.Repository,
                                 request.NewBranch);
    return Result(ResultCode::BranchAlreadyExists);
  }
  // A lookup that failed because the repository itself is unknown also ends here, with that reply
  // as the answer.
  if (lookup.Code != ResultCode::InvalidBranch) return Result(lookup);
  // The parent branch and the change list are passed on as they came; nothing here checks them, so
  // a bad value shows up as the code of this reply.
  TavrinResult reply =
      client_->CreateBranch(request.Repository, request.ParentBranch, request.NewBranch, request.ChangeListId);
  if (reply.Code != ResultCode::Ok) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_FailedToCreateRepositoryBranch, request.Repository,
                                 request.NewBranch);
    return Result(reply);
  }
  DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_CreatedBranchOnRepository, request.NewBranch,
                              request.Repository);
  // The branch list is filled from a lookup of each repository, so the refetch is what makes the
  // new branch appear. No file server refresh is queued for a branch change.
  RefreshServerInfo(nullptr);
  return nullptr;
}

TavrinDC::ResultPtr TavrinDC::ProcessRequestDeleteRepositoryBranch(RequestDeleteRepositoryBranch& request) {
  GetRepositoryBranchInfoResult lookup = client_->GetRepositoryBranchInfo(request.Repository, request.Branch);
  // Not found, and any other failed lookup: its own reply (nothing is deleted on a guess).
  if (lookup.Code != ResultCode::Ok) return Result(lookup);
  // Reached only when the lookup found the branch. It can still fail if the branch goes away
  // between the two calls, which the check below reports.
  TavrinResult reply = client_->DeleteBranch(request.Repository, request.Branch);
  if (reply.Code != ResultCode::Ok) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_FailedToDeleteRepositoryBranch, request.Repository,
                                 request.Branch);
    return Result(reply);
  }
  DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_DeletedBranchOnRepository, request.Repository,
                              request.Branch);
  // Needed after the delete, because the cached branch names would otherwise still list the
  // removed branch.
  RefreshServerInfo(nullptr);
  return nullptr;
}

// ---- Users and groups ----

TavrinDC::ResultPtr TavrinDC::ProcessRequestCreateUserGroup(RequestCreateUserGroup& request) {
  // There is no lookup first: a name that is already taken comes back as the code of this one
  // call.
  TavrinResult reply = client_->CreateUserGroup(request.GroupName);
  if (reply.Code != ResultCode::Ok) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_FailedToCreateUserGroup, request.GroupName);
  } else {
    DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_SuccessfullyCreatedUserGroup, request.GroupName);
    RefreshUsers();
  }
  // The reply is returned on success too, unlike the repository handlers, so here a result in the
  // record does not mean failure; read its code.
  return Result(reply);
}

TavrinDC::ResultPtr TavrinDC::ProcessRequestCreateUser(RequestCreateUser& request) {
  // The group has to be made before the user, because the user is created with it as primary
  // group. If the group fails, the request ends with the group's reply and no user is sent.
  if (request.CreatePrimaryGroupFirst) {
    TavrinResult group = client_->CreateUserGroup(request.PrimaryGroup);
    if (group.Code != ResultCode::Ok) {
      DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_FailedToCreateTheUserGroup, request.PrimaryGroup);
      return Result(group);
    }
  }
  // CreateUser takes a list whose entries may be null, so the plain strings are copied over one by
  // one. An empty list stays empty.
  NullableStringList groups(request.Groups.begin(), request.Groups.end());
  TavrinResult reply = client_->CreateUser(request.UserName, request.LoginName, request.AuthenticationMethod,
                                           request.Password, request.MustProvideTrustedCertificate,
                                           request.CertificateThumbprint, request.PrimaryGroup, groups);
  if (reply.Code != ResultCode::Ok) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_FailedToCreateUser, request.UserName,
                                 ResultCodeName(reply.Code));
  } else {
    DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_SuccessfullyCreatedUser, request.UserName);
    RefreshUsers();
  }
  return Result(reply);
}

TavrinDC::ResultPtr TavrinDC::ProcessRequestEditUser(RequestEditUser& request) {
  // One server call, so the progress is counted as a single step.
  request.Current = 0;
  request.Total = 1;
  // Change flags travel beside the new values, so that a field left alone can be told from one set
  // to an empty value. For the certificate, both flags come first and both values after them; keep
  // that order, since a swap of two arguments of the same type would still compile.
  TavrinResult reply = client_->EditUser(
      request.UserName, request.ChangeLoginName, request.LoginName, request.ChangeAuthenticationMethod,
      request.AuthenticationMethod, request.ChangePassword, request.Password, request.ChangeCertificateRequirement,
      request.ChangeThumbprint, request.MustProvideTrustedCertificate, request.CertificateThumbprint);
  // The user database is fetched again only when the edit went through; the reply is the answer
  // either way.
  if (reply.Code == ResultCode::Ok) RefreshUsers();
  return Result(reply);
}

TavrinDC::ResultPtr TavrinDC::ProcessRequestDeleteUserGroup(RequestDeleteUserGroup& request) {
  // Sent without a lookup, so an unknown group is reported through the reply's code.
  TavrinResult reply = client_->DeleteUserGroup(request.GroupName);
  if (reply.Code != ResultCode::Ok) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_FailedToDeleteUserGroup, request.GroupName,
                                 ResultCodeName(reply.Code));
  } else {
    DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_SuccessfullyDeletedUserGroup, request.GroupName);
    RefreshUsers();
  }
  return Result(reply);
}

namespace {

// Runs one operation per user in list order, counting progress; the first failure ends the run
// and is the answer (users handled before it stay handled).
template <class Operation>
std::optional<TavrinResult> ForEachUser(Request& request, const std::vector<std::string>& names,
                                        const LogManager::AotLog* log, DiagTextId failureLine, Operation operation) {
  // Total is the list's length and Current the number of users done. With three names where the
  // second fails, Current stops at 1 of 3, the first user stays changed and the third is not
  // tried.
  request.Current = 0;
  request.Total = static_cast<float>(names.size());
  for (const std::string& name : names) {
    TavrinResult reply = operation(name);
    if (reply.Code != ResultCode::Ok) {
      // Names the user that stopped the run, which the returned reply alone need not tell.
      DiagLogExtensions::DiagError(log, failureLine, name, ResultCodeName(reply.Code));
      return reply;
    }
    // Counted after the check, so a failed user does not add to the progress.
    request.Current = request.Current + 1.0f;
  }
  // No value means that no operation failed. An empty list also ends here, with no server call
  // made.
  return std::nullopt;
}

}  // namespace

TavrinDC::ResultPtr TavrinDC::ProcessRequestDeleteUsers(RequestDeleteUsers& request) {
  // The optional is true only when a user failed, so the branch below is the failure path and
  // falling through means the whole list was handled.
  if (auto failed = ForEachUser(request, request.UserNames, log_, DiagTextId::TavrinDC_Log_FailedToDeleteUser,
                                [&](const std::string& name) { return client_->DeleteUser(name); }))
    return Result(*failed);
  // The list's size is the number deleted, because one failure would have returned above.
  DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_SuccessfullyDeletedUsers,
                              static_cast<std::int32_t>(request.UserNames.size()));
  // One refresh for the whole batch, queued after the last deletion, not one per user.
  RefreshUsers();
  return nullptr;
}

TavrinDC::ResultPtr TavrinDC::ProcessRequestAssignUsersToGroup(RequestAssignUsersToGroup& request) {
  // Remove is passed through unchanged, so the same loop and the same log lines serve both of its
  // values. The lambda holds references into the request, which is fine because it runs only
  // inside this call.
  if (auto failed = ForEachUser(
          request, request.UserNames, log_, DiagTextId::TavrinDC_Log_FailedToReassignUser,
          [&](const std::string& name) { return client_->AssignUserToGroup(name, request.GroupName, request.Remove); }))
    return Result(*failed);
  DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_SuccessfullyReassignedUsersToGroup,
                              static_cast<std::int32_t>(request.UserNames.size()), request.GroupName);
  RefreshUsers();
  return nullptr;
}

// ---- Access rules ----

TavrinDC::ResultPtr TavrinDC::ProcessAccessRequest(Request& request) {
  // Shared by the four access requests: each branch makes its own server call and notes the group
  // and the two log lines, and the common end logs and refreshes. Progress is a single step.
  request.Current = 0;
  request.Total = 1;
  TavrinResult reply;
  // Points into the request, which outlives this call. It is set in each branch that reaches the
  // logging below.
  const std::string* group = nullptr;
  // Placeholder values, overwritten by the branch that matches before either is used.
  DiagTextId failure{}, success{};
  if (auto* r = dynamic_cast<RequestSetRepositoryAccess*>(&request)) {
    reply = client_->SetRepositoryAccess(r->Group, r->Repository, r->Level, r->ClearCurrentValue);
    group = &r->Group;
    failure = DiagTextId::TavrinDC_Log_FailedToSetRepositoryAccessForGroup;
    success = DiagTextId::TavrinDC_Log_SuccessfullySetRepositoryAccessForGroup;
  } else if (auto* r = dynamic_cast<RequestSetBranchAccess*>(&request)) {
    reply = client_->SetBranchAccess(r->Group, r->Repository, r->Branch, r->Level, r->ClearCurrentValue);
    group = &r->Group;
    failure = DiagTextId::TavrinDC_Log_FailedToSetBranchAccessForGroup;
    success = DiagTextId::TavrinDC_Log_SuccessfullySetBranchAccessForGroup;
  } else if (auto* r = dynamic_cast<RequestSetFolderAccess*>(&request)) {
    reply =
        client_->SetFolderAccess(r->Group, r->Repository, r->Branch, r->DirectoryUID, r->Level, r->ClearCurrentValue);
    group = &r->Group;
    failure = DiagTextId::TavrinDC_Log_FailedToSetFolderAccessForGroup;
    success = DiagTextId::TavrinDC_Log_SuccessfullySetFolderAccessForGroup;
  } else if (auto* r = dynamic_cast<RequestSetFileAccess*>(&request)) {
    reply = client_->SetFileAccess(r->Group, r->Repository, r->Branch, r->FileUID, r->Level, r->ClearCurrentValue);
    group = &r->Group;
    failure = DiagTextId::TavrinDC_Log_FailedToSetFileAccessForGroup;
    success = DiagTextId::TavrinDC_Log_SuccessfullySetFileAccessForGroup;
  } else {
    // No class matched: nothing was sent, so there is nothing to log and no group to name.
    return nullptr;
  }
  if (reply.Code != ResultCode::Ok) {
    // The group pointer is set here, since the one branch that leaves it null has already
    // returned.
    DiagLogExtensions::DiagError(log_, failure, *group, ResultCodeName(reply.Code));
    return Result(reply);
  }
  DiagLogExtensions::DiagInfo(log_, success, *group);
  RefreshUsers();  // the rules come with the user database
  return nullptr;
}

// ---- File servers ----

TavrinDC::ResultPtr TavrinDC::ProcessRequestGetFSDatabase() {
  // The stored database is replaced only if the call succeeds and its text can be read. On either
  // failure the earlier one stays in place, the reason is logged and no update event is raised.
  GetFSDatabaseResult reply = client_->GetFSDatabase();
  if (reply.Code != ResultCode::Ok) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_FailedToRetrieveFileServerDatabase);
    return nullptr;
  }
  // Missing text goes through the same parse as any other, so the null check below is the single
  // test for an unusable database. The type is const because the object is shared with readers
  // once it is published.
  std::shared_ptr<const FileServerDatabase> database =
      Utils::DeserializeFromJsonString<FileServerDatabase>(reply.jsonFSDatabase.value_or(""));
  if (!database) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_FailedToDeserializeFileServerDatabase);
    return nullptr;
  }
  {
    // The lock covers just the pointer swap. Reading the text is done before it, and a reader that
    // copied the old pointer keeps a whole, unchanged database.
    std::lock_guard guard(dataLock_);
    fsDatabase_ = std::move(database);
  }
  DiagLogExtensions::DiagInfo(log_, DiagTextId::TavrinDC_Log_UpdatedFileServerDatabase);
  // Raised after the lock is released, so a listener can read the new database under the same lock
  // without blocking itself.
  OnFSDatabaseUpdated.Raise();
  return nullptr;
}

TavrinDC::ResultPtr TavrinDC::ProcessFileServerRequest(Request& request) {
  // Works like the access handler, with two extra choices made by the branches: whether users are
  // refreshed as well, and whether the log line takes a repository name.
  TavrinResult reply;
  bool refreshUsers = false;
  // Set only for an access change. Whether it holds a value, not its text, decides how many
  // arguments the log line gets.
  std::optional<std::string> repository;
  DiagTextId failure{}, success{};
  if (auto* r = dynamic_cast<RequestCreateFSInfo*>(&request)) {
    reply = client_->CreateFSInfo(r->Info, r->Password);
    failure = DiagTextId::TavrinDC_Log_FailedToCreateAndSetFileServerInfo;
    success = DiagTextId::TavrinDC_Log_CreatedFileServer;
    // Creating and deleting a file server also refresh the users; updating one or changing its
    // access refreshes only the file servers.
    refreshUsers = true;
  } else if (auto* r = dynamic_cast<RequestUpdateFSInfo*>(&request)) {
    reply = client_->UpdateFSInfo(r->Info);
    failure = DiagTextId::TavrinDC_Log_FailedToUpdateFileServerInformation;
    success = DiagTextId::TavrinDC_Log_UpdatedFileServerInformation;
  } else if (auto* r = dynamic_cast<RequestDeleteFSInfo*>(&request)) {
    reply = client_->DeleteFSInfo(r->FileServerName);
    failure = DiagTextId::TavrinDC_Log_FailedToDeleteFileServerInformation;
    success = DiagTextId::TavrinDC_Log_DeletedFileServerInformation;
    refreshUsers = true;
  } else if (auto* r = dynamic_cast<RequestSetFSAccessToRepository*>(&request)) {
    reply = client_->SetFSAccessToRepository(r->FileServerName, r->Repository, r->Access);
    failure = DiagTextId::TavrinDC_Log_FailedToSetFileServerAccessToRepository;
    success = DiagTextId::TavrinDC_Log_SuccessfullySetFileServerAccessToRepository;
    repository = r->Repository;
  } else {
    return nullptr;
  }
  const bool ok = reply.Code == ResultCode::Ok;
  // A named string and not a temporary, so it lives until Write returns, whatever the format
  // argument keeps of it.
  const std::string repositoryName = repository.value_or("");
  // The array has one slot in any case, and the span's length says whether it counts: setting
  // access to repository "Main" passes one argument, while creating a server passes none.
  const FormatArg arguments[1] = {FormatArg(repositoryName)};
  DiagLogExtensions::Write(log_, ok ? LogManager::kInfo : LogManager::kError, ok ? success : failure,
                           FormatArgs(std::span<const FormatArg>(arguments, repository ? 1 : 0)));
  // A refused change leaves the cached databases as they are, so no refresh is queued.
  if (!ok) return Result(reply);
  if (refreshUsers) RefreshUsers();
  RefreshFileServers();
  return nullptr;
}

// ---- Maps and OpenID Connect ----

TavrinDC::ResultPtr TavrinDC::ProcessRequestUploadRepositoryMap(RequestUploadRepositoryMap& request) {
  TavrinResult reply = client_->UploadRepositoryMap(request.Map, request.Overwrite);
  if (reply.Code != ResultCode::Ok) {
    DiagLogExtensions::DiagError(log_, DiagTextId::TavrinDC_Log_FailedToUploadRepositoryMap);
    // The failure is the request's answer, so the progress dialog reports it.
    return Result(reply);
  }
  // An accepted map can change what the server reports, so its information is fetched again now,
  // before the request completes.
  RefreshServerInfo(nullptr);
  return nullptr;
}

TavrinDC::ResultPtr TavrinDC::ProcessRequestGetOpenIdConnectConfiguration() {
  // The client is empty after a disconnect, so this request is answered here without a call.
  if (!client_) return Result(ResultCode::UserNotLoggedIn);
  // Built in its full type, because Result would copy only the base and drop the configuration.
  return std::make_shared<GetOpenIdConnectConfigurationResult>(client_->GetOpenIdConnectConfiguration());
}

TavrinDC::ResultPtr TavrinDC::ProcessRequestUpdateOpenIdConnectConfiguration(
    RequestUpdateOpenIdConnectConfiguration& request) {
  // Checked before the configuration, so without a client the answer is UserNotLoggedIn even if
  // the configuration is missing too.
  if (!client_) return Result(ResultCode::UserNotLoggedIn);
  if (!request.Configuration) return Result(ResultCode::InvalidParameters);
  // The server's reply is the result for success and failure alike; nothing cached here depends on
  // it, so no refresh follows.
  return Result(client_->UpdateOpenIdConnectConfiguration(request.Configuration));
}

}  // namespace tavrin

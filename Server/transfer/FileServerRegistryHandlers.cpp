// File servers on the server: their records and users, their bindings to repositories, the
// registration of their callback connections, the push of the file-server database and the events
// sent to every registered file server.
#include "Common/base/TavrinStringExtension.h"
#include "Common/base/ThreadSafety.h"
#include "Common/crypto/Base64.h"
#include "Common/crypto/Crypto.h"
#include "Server/TavrinServer.h"
#include "Server/repository/BranchAttachments.h"
#include "Server/repository/BranchPull.h"
#include "Server/transfer/ServerSubmit.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"

namespace tavrin {

namespace {

// The same name identifies the file server's record, its login account and its entry among the
// user keys, so the three must change together.
constexpr std::string_view kDefaultFileServerName = "FS-DEFAULT";

template <class T>
const T* RegistryRequestAs(const RequestContext& context) {
  // The pointer is null for a request of another type and refers into the context's request, so it
  // must not be kept beyond the context.
  return dynamic_cast<const T*>(context.OriginalRequest().get());
}

std::shared_ptr<TavrinResult> RegistryCode(ResultCode code, std::optional<std::string> message = std::nullopt) {
  return std::make_shared<TavrinResult>(code, std::move(message));
}
std::shared_ptr<TavrinResult> RegistryCode(const TavrinResult& result) {
  return std::make_shared<TavrinResult>(result);
}

// The change is in effect; a failed save is reported, never answered as success.
std::shared_ptr<TavrinResult> RegistrySaveOutcome(bool saved) {
  if (saved) return RegistryCode(ResultCode::Ok);
  return RegistryCode(ResultCode::Failed, std::string("The change could not be saved on the server."));
}

void RegistryInfo(const LogManager::AotLog* logger, const std::string& text) {
  LogManager::Write(logger->Name(), LogManager::kInfo, text);
}

// A request of the same user (and the same internal flag) as the one being served, run by another
// handler on the worker thread.
std::shared_ptr<RequestContext> SameUser(const RequestContext& context, std::shared_ptr<TavrinRequest> request) {
  // The inner handler judges the original caller: an internal request stays internal, and a
  // client's request keeps its user name and gains no extra rights.
  return context.Internal() ? RequestContext::ForServer(std::move(request))
                            : RequestContext::ForConnection(context.User(), std::move(request), nullptr, nullptr);
}

}  // namespace

void TavrinServer::RegisterFileServerHandlers() {
  // Wraps a member function as a handler that captures this server by pointer, so the table must
  // not be used after the server is gone.
  auto bind = [this](std::shared_ptr<TavrinResult> (TavrinServer::*member)(RequestContext&)) {
    return [this, member](RequestContext& context) { return (this->*member)(context); };
  };
  // Assigning by request type replaces a handler already entered for that type.
  handlers_[eRequestType::CreateFSInfo] = bind(&TavrinServer::OnCreateFSInfoRequest);
  handlers_[eRequestType::UpdateFSInfo] = bind(&TavrinServer::OnUpdateFSInfoRequest);
  handlers_[eRequestType::DeleteFSInfo] = bind(&TavrinServer::OnDeleteFSInfoRequest);
  handlers_[eRequestType::SetFSAccessToRepository] = bind(&TavrinServer::OnSetFSAccessToRepositoryRequest);
  handlers_[eRequestType::RaiseEventOnFileServers] = bind(&TavrinServer::OnRaiseEventOnFileServersRequest);
  handlers_[eRequestType::RegisterFS] = bind(&TavrinServer::OnRegisterFSRequest);
  handlers_[eRequestType::GetServerBackupData] = bind(&TavrinServer::OnGetServerBackupDataRequest);
  // The branches' submit requests.
  SubmitService::RegisterBranchHandlers();
  // Pull contracts, change-list pages, folder listings and branch refreshes.
  branchpull::RegisterBranchHandlers();
  // Change-list attachments (after submit: they take the completions of their own contracts).
  branchattachments::RegisterBranchHandlers();
  submit_ = std::make_shared<SubmitService>(*this);
}

std::vector<std::string> TavrinServer::RepositoryNames() const {
  std::vector<std::string> names;
  // The order of repositories_ carries over to the registry's per-repository table, which is built
  // in the order of these names.
  names.reserve(repositories_.size());
  for (const auto& repository : repositories_) names.push_back(repository->Name());
  return names;
}

void TavrinServer::RaiseEventOnFileServers(std::string_view eventName, std::optional<std::string> eventArgument) {
  // The event becomes a request instead of being sent here, because sending waits for each file
  // server in turn. It has to be an internal one, since OnRaiseEventOnFileServersRequest refuses
  // the rest.
  AddRequest(RequestContext::ForServer(
      std::make_shared<RaiseEventOnFileServersRequest>(std::string(eventName), std::move(eventArgument))));
}

void TavrinServer::PushFileServerDatabaseUpdateToAllBranchesAndFileServers() {
  // Serialised once, and the same text then goes into the request for each branch, so the branches
  // all receive the same state of the database.
  fileServerDatabaseJson_ = Utils::SerializeJson(fileServerDatabase_, true);
  // The registry must follow the changed bindings before the event goes out, or look-ups made in
  // response would still find the old primary or secondaries.
  fileServers_->Rebuild(fileServerDatabase_, RepositoryNames());
  // One request goes out per branch, so two repositories with three branches each receive six.
  for (const auto& repository : repositories_) {
    for (const auto& branch : repository->BranchNames()) {
      auto update = std::make_shared<UpdateFileServerDatabaseRequest>(fileServerDatabaseJson_);
      update->RepositoryName = repository->Name();
      update->BranchName = branch;
      repository->AddRequest(RequestContext::ForServer(update));
    }
  }
  RaiseEventOnFileServers(FileServerEventNames::FSDBChanged);
}

// ---- Records ----------------------------------------------------------------------------------

std::shared_ptr<TavrinResult> TavrinServer::OnCreateFSInfoRequest(RequestContext& context) {
  // Rights are checked before the parameters, so a caller without them gets AdminError even for a
  // malformed request. The internal flag lets the server's own requests, such as the one for the
  // default file server, use this same path.
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return RegistryCode(ResultCode::AdminError);
  const auto* request = RegistryRequestAs<CreateFSInfoRequest>(context);
  // The name is required because it becomes the account's name as well as the record's.
  if (!request || !request->FSInfo || !request->FSInfo->Name) return RegistryCode(ResultCode::InvalidParameters);
  const std::string name = *request->FSInfo->Name;

  // The file server logs in as a password user of the same name in "FileServers".
  const std::string group(UserDatabase::FileServersGroupName);
  auto createUser =
      std::make_shared<CreateUserRequest>(name, name, std::string(UserDatabase::PasswordAuthMethod), request->Password,
                                          false, std::nullopt, group, NullableStringList{group});
  auto userContext = SameUser(context, createUser);
  // Called directly instead of queued, so the account exists before the record is added. If it is
  // refused, for instance because the name is taken, the file-server database has not been
  // touched.
  auto created = OnCreateUserRequest(*userContext);
  if (!created || !created->Succeeded()) return created ? created : RegistryCode(ResultCode::Failed);

  TavrinResult added = fileServerDatabase_.AddFileServer(*request->FSInfo);
  if (!added.Succeeded()) return RegistryCode(added);

  bool saved = SaveUserDatabase();
  // The call stands on the left of && so that it runs even when the user database could not be
  // saved; the other way round, a first failure would skip the second save. The result is true
  // only if both succeeded.
  saved = SaveFileServerDatabase() && saved;
  // Runs whether or not the saves succeeded, because the change already applies in memory and the
  // branches must work with the same state.
  PushFileServerDatabaseUpdateToAllBranchesAndFileServers();
  RegistryInfo(logger_, LogManager::AotLog::Format("User '{0}' created file server info '{1}'",
                                                   PrintableName(context.User()), PrintableName(name)));
  return RegistrySaveOutcome(saved);
}

std::shared_ptr<TavrinResult> TavrinServer::OnUpdateFSInfoRequest(RequestContext& context) {
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return RegistryCode(ResultCode::AdminError);
  const auto* request = RegistryRequestAs<UpdateFSInfoRequest>(context);
  if (!request || !request->FSInfo) return RegistryCode(ResultCode::InvalidParameters);
  TavrinResult updated = fileServerDatabase_.UpdateFileServerInfo(*request->FSInfo);
  if (!updated.Succeeded()) return RegistryCode(updated);
  // Only the file-server database is saved, since an update leaves the account as it is.
  const bool saved = SaveFileServerDatabase();
  PushFileServerDatabaseUpdateToAllBranchesAndFileServers();
  RegistryInfo(logger_,
               LogManager::AotLog::Format("User '{0}' updated file server info '{1}'", PrintableName(context.User()),
                                          PrintableName(request->FSInfo->Name.value_or(""))));
  return RegistrySaveOutcome(saved);
}

std::shared_ptr<TavrinResult> TavrinServer::OnDeleteFSInfoRequest(RequestContext& context) {
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return RegistryCode(ResultCode::AdminError);
  const auto* request = RegistryRequestAs<DeleteFSInfoRequest>(context);
  if (!request) return RegistryCode(ResultCode::InvalidParameters);
  const std::string name = request->FSName.value_or("");
  // Tested before the look-up, so the default file server gets this answer whether or not its
  // record exists.
  if (name == kDefaultFileServerName) return RegistryCode(ResultCode::FileServerCannotBeDeleted);
  // This must come before the account is deleted: without it, the name of an ordinary user who is
  // no file server would cost that user the account.
  if (!fileServerDatabase_.GetFileServerInfo(name)) return RegistryCode(ResultCode::FileServerDoesNotExist);

  auto userContext = SameUser(context, std::make_shared<DeleteUserRequest>(name));
  // The account goes first; if its deletion is refused, the record stays and the file server
  // remains fully declared.
  auto deleted = OnDeleteUserRequest(*userContext);
  if (!deleted || !deleted->Succeeded()) return deleted ? deleted : RegistryCode(ResultCode::Failed);

  TavrinResult removed = fileServerDatabase_.DeleteFileServer(name);
  if (!removed.Succeeded()) return RegistryCode(removed);
  bool saved = SaveUserDatabase();
  // As in creation, the second save is attempted even after the first has failed.
  saved = SaveFileServerDatabase() && saved;
  PushFileServerDatabaseUpdateToAllBranchesAndFileServers();
  RegistryInfo(logger_, LogManager::AotLog::Format("User '{0}' deleted file server info '{1}'",
                                                   PrintableName(context.User()), PrintableName(name)));
  return RegistrySaveOutcome(saved);
}

std::shared_ptr<TavrinResult> TavrinServer::OnSetFSAccessToRepositoryRequest(RequestContext& context) {
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return RegistryCode(ResultCode::AdminError);
  const auto* request = RegistryRequestAs<SetFSAccessToRepositoryRequest>(context);
  if (!request) return RegistryCode(ResultCode::InvalidParameters);
  // Missing names become empty strings, and accepting or refusing them is left to the database
  // call below.
  const std::string repository = request->RepositoryName.value_or("");
  TavrinResult set =
      fileServerDatabase_.SetFileServerAccessToRepository(request->FSName.value_or(""), repository, request->Access);
  if (!set.Succeeded()) return RegistryCode(set);
  const bool saved = SaveFileServerDatabase();
  PushFileServerDatabaseUpdateToAllBranchesAndFileServers();
  RegistryInfo(logger_, LogManager::AotLog::Format("User '{0}' granted file server access '{1}' to repository '{2}'",
                                                   PrintableName(context.User()),
                                                   std::string(FileServerAccessName(request->Access)),
                                                   PrintableName(repository)));
  return RegistrySaveOutcome(saved);
}

// ---- The default file server ------------------------------------------------------------------

void TavrinServer::StartFileServerServices() {
  // The submit service is created in RegisterFileServerHandlers and used here without a null
  // check, so the handlers must be registered before the services start.
  submit_->Attach(storage_.Root());
  DeclareDefaultFileServer();
}

void TavrinServer::DeclareDefaultFileServer() {
  // A new password is made for each run and kept in a member, because StartDefaultFileServer later
  // hands the same one to the file server. This method must therefore run before that one.
  defaultFileServerPassword_ = Base64::Encode(Crypto::RandomBytes(16));
  FileServerInfo info;
  info.Name = std::string(kDefaultFileServerName);
  info.BackupServer = false;
  // The record uses the machine name, while StartDefaultFileServer gives the file server an
  // endpoint on localhost or the bound address. For a machine "build1" and port 9000 the record
  // lists "build1:9000".
  info.Endpoints = NullableStringList{machineName_ + ":" + std::to_string(params_.DefaultFileServerPort)};
  // A server that has it already (its account and its record: every start after the first) has
  // nothing to create; its key for this run is set below all the same.
  const bool declared = fileServerDatabase_.GetFileServerInfo(std::string(kDefaultFileServerName)) != nullptr &&
                        userDatabase_.FindUserByName(kDefaultFileServerName) != nullptr;
  if (!declared) {
    // An internal context, because no user is logged in at this point and OnCreateFSInfoRequest
    // checks for administrator rights.
    auto context =
        RequestContext::ForServer(std::make_shared<CreateFSInfoRequest>(std::move(info), defaultFileServerPassword_));
    ProcessAdminRequest(*context);
  }
  std::lock_guard guard(userKeysLock_);
  // Replaces an existing entry on purpose: a plain insert would keep a key made from an earlier
  // password, and it would not match the one handed to the file server in this run.
  userKeys_.insert_or_assign(TavrinStringExtension::TavrinHashCode(kDefaultFileServerName),
                             Crypto::GenerateTavrinKey(defaultFileServerPassword_));
}

bool TavrinServer::StartDefaultFileServer() {
  // Running without an embedded file server is a valid setup, so the start goes on and reports
  // success.
  if (!params_.DefaultFileServerFactory) {
    RegistryInfo(logger_, "No default file server runs in this process; FS-DEFAULT is served from elsewhere.");
    return true;
  }
  RaiseStatus(Status::Initializing, std::string("Starting FS-DEFAULT initialization"));
  defaultFileServer_ = params_.DefaultFileServerFactory();
  RaiseStatus(Status::Initializing, std::string("Waiting for FS-DEFAULT startup tasks"));
  // A listener bound to every address is reached through the loopback name; a specific address
  // directly.
  const bool anyAddress = params_.BindAddress.empty() || params_.BindAddress == "0.0.0.0";
  const std::string host = anyAddress ? std::string("localhost") : params_.BindAddress;
  EmbeddedFileServer::StartParams start;
  start.Name = std::string(kDefaultFileServerName);
  start.Password = defaultFileServerPassword_;
  start.OwnEndpoint = host + ":" + std::to_string(params_.DefaultFileServerPort);
  // Takes the port in actual use instead of the configured one, which may be 0 for a free port.
  // The server must therefore be listening before this method is called.
  start.ServerEndpoint = host + ":" + std::to_string(ListeningPort());
  start.BaseFolder = params_.DefaultFileServerLocation;
  start.ServerSha256Thumbprint = ServerCertificate().Sha256Thumbprint();
  start.BindAddress = anyAddress ? std::string("0.0.0.0") : params_.BindAddress;
  // Made anew at each start, so nothing may count on the file server showing the same certificate
  // after a restart.
  start.Certificate = Crypto::GenerateSelfSignedCertificate();
  // The file server reports its progress from its own thread. Once its start has returned, no
  // report may follow, or the status would go back to Initializing behind Running: a report is
  // raised under the relay's lock, and the relay is closed under it.
  struct ProgressRelay {
    Mutex Lock;
    bool Open TAVRIN_GUARDED_BY(Lock) = true;
  };
  // Shared ownership, because the file server may keep its copy of the callback after this method
  // has returned. The callback also captures the server itself, which must outlive it.
  auto relay = std::make_shared<ProgressRelay>();
  start.Progress = [this, relay](const std::string& text) {
    MutexLock guard(relay->Lock);
    // The status handlers run while the relay's lock is held, so a handler must not wait for this
    // start to finish: closing the relay needs the same lock.
    if (relay->Open) RaiseStatus(Status::Initializing, "FS-DEFAULT: " + text);
  };
  // A factory that returned null counts as a failed start and takes the same path as a Start that
  // returns false.
  const bool started = defaultFileServer_ && defaultFileServer_->Start(start);
  {
    // Closed after success and failure alike, so a late report cannot follow the failure status
    // either. Taking the lock also waits for a report that is just being raised.
    MutexLock guard(relay->Lock);
    relay->Open = false;
  }
  if (!started) return FailInitialization("Failed to initialize default file server (FS-DEFAULT)");
  RaiseStatus(Status::Initializing, std::string("FS-DEFAULT initialized"));
  return true;
}

void TavrinServer::StopDefaultFileServer() {
  // Makes the call harmless when no file server was created or it has already been stopped, since
  // the pointer is cleared below.
  if (!defaultFileServer_) return;
  defaultFileServer_->Shutdown();
  defaultFileServer_.reset();
}

// Uses the same handler as an administrator's request, so the binding is saved, pushed to the
// branches and announced to the file servers in the same way.
TavrinResult TavrinServer::BindDefaultFileServerToRepository(RequestContext& /*context*/,
                                                             const std::string& repository) {
  // The server's own request: whoever created the repository, the binding is the server's.
  auto bind = RequestContext::ForServer(std::make_shared<SetFSAccessToRepositoryRequest>(
      std::string(kDefaultFileServerName), repository, FileServerAccess::Primary));
  auto result = OnSetFSAccessToRepositoryRequest(*bind);
  // A missing result is turned into Failed, so the caller has a code to test in either case.
  return result ? TavrinResult(result->Code, result->Msg) : TavrinResult(ResultCode::Failed);
}

// ---- Events and registration ------------------------------------------------------------------

std::shared_ptr<TavrinResult> TavrinServer::OnRaiseEventOnFileServersRequest(RequestContext& context) {
  // Only the server raises events; a client's request of this kind sends nothing.
  if (!context.Internal()) return RegistryCode(ResultCode::Failed);
  const auto* request = RegistryRequestAs<RaiseEventOnFileServersRequest>(context);
  if (!request || !request->EventName) return RegistryCode(ResultCode::Failed);
  // Returns after each registered file server has been tried. Failed sends are logged by the
  // registry and do not show in the answer, so Ok means that the event was processed, not that it
  // arrived everywhere.
  fileServers_->SendEventToAll(*request->EventName, request->EventArgument);
  return RegistryCode(ResultCode::Ok);
}

std::shared_ptr<TavrinResult> TavrinServer::OnRegisterFSRequest(RequestContext& context) {
  const auto* request = RegistryRequestAs<RegisterFSRequest>(context);
  // The account and its group are checked before the request's content, so a user outside the file
  // servers' group is turned away whatever the request holds.
  const User* user = userDatabase_.FindUserById(TavrinStringExtension::TavrinHashCode(context.User()));
  if (!user) return std::make_shared<RegisterFSResult>(ResultCode::InvalidUser);
  if (!user->IsInGroup(TavrinStringExtension::TavrinHashCode(UserDatabase::FileServersGroupName)))
    return std::make_shared<RegisterFSResult>(ResultCode::FileServerDoesNotExist);
  if (!request || !request->Key || !context.Connection()) {
    // A registration binds the link it arrived on; without a link or key there is nothing to bind.
    auto refused = std::make_shared<RegisterFSResult>(ResultCode::InvalidParameters);
    refused->Msg = "A file server registers on its own connection, with its key.";
    return refused;
  }
  // The name comes from the logged-in account and not from the request, so a file server can
  // register only under its own name.
  const std::string name = user->Name.value_or(context.User());
  // The old registration must go first: Add only appends, and look-ups by name would go on finding
  // the older entry. Passing the current connection keeps it open if the old registration used the
  // same link. This also happens before the record is checked, so an account whose record is gone
  // loses its earlier registration.
  fileServers_->Remove(name, context.Connection());
  if (!fileServerDatabase_.GetFileServerInfo(name))
    return std::make_shared<RegisterFSResult>(ResultCode::FileServerDoesNotExist);
  fileServers_->Add(name, *request->Key, context.Connection(), fileServerDatabase_, RepositoryNames());
  // The submit service is told after the connection has been added, so a look-up by this name
  // already finds the new registration.
  if (submit_) submit_->OnFileServerStarted(name, *request->Key);
  RegistryInfo(logger_, LogManager::AotLog::Format("File server '{0}' registered its callback connection from '{1}'",
                                                   PrintableName(name), context.Connection()->Name()));
  return std::make_shared<RegisterFSResult>(ResultCode::Ok);
}

}  // namespace tavrin

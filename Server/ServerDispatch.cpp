// Connection authentication, receipt of commands, the request queue and routing.
#include <algorithm>

#include "Common/base/TavrinStringExtension.h"
#include "Common/oidc/LoginMessages.h"
#include "Common/text/Text.h"
#include "Server/ClientSession.h"
#include "Server/TavrinServer.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/admin/AdminRequests.h"

namespace tavrin {

// Gives the class name for log lines. A kind that is missing from the type table, or listed there
// with an empty class name, falls back to its request type name, so the text still identifies the
// request.
std::string RequestClassName(const TavrinRequest& request) {
  if (const auto* info = FindRequestTypeInfo(request.GetRequestType()); info && !info->RequestClass.empty()) {
    return std::string(info->RequestClass);
  }
  return RequestTypeName(request.GetRequestType());
}

// Names sent by a peer pass through here before they are logged, as in the hold-back and
// refused-kind messages.
std::string TavrinServer::PrintableName(std::string_view text) { return LogManager::PeerText(text); }

// Fills the table that RunHandler searches by request kind. A kind left out here finds no handler
// and is answered with Failed. Registering a kind a second time would replace the first entry, so
// the three helper calls at the end must not reuse a kind bound above.
void TavrinServer::RegisterHandlers() {
  // Wraps a member function pointer in a callable that holds this server, so the table can store
  // plain functions of the context. The callables keep a raw pointer to the server and must not
  // outlive it.
  auto bind = [this](std::shared_ptr<TavrinResult> (TavrinServer::*member)(RequestContext&)) {
    return [this, member](RequestContext& context) { return (this->*member)(context); };
  };
  // Log-in and sessions.
  handlers_[eRequestType::Login] = bind(&TavrinServer::OnUserLoginRequest);
  handlers_[eRequestType::LogInChallengeResponse] = bind(&TavrinServer::OnUserLoginChallengeResponseRequest);
  handlers_[eRequestType::LogOut] = bind(&TavrinServer::OnUserLogOutRequest);
  // OpenID Connect settings.
  handlers_[eRequestType::GetOpenIdConnectConfiguration] = bind(&TavrinServer::OnGetOpenIdConnectConfigurationRequest);
  handlers_[eRequestType::UpdateOpenIdConnectConfiguration] =
      bind(&TavrinServer::OnUpdateOpenIdConnectConfigurationRequest);
  // Users and groups.
  handlers_[eRequestType::CreateUserGroup] = bind(&TavrinServer::OnCreateUserGroupRequest);
  handlers_[eRequestType::DeleteUserGroup] = bind(&TavrinServer::OnDeleteUserGroupRequest);
  handlers_[eRequestType::GetUserDatabase] = bind(&TavrinServer::OnGetUserDatabaseRequest);
  handlers_[eRequestType::CreateUser] = bind(&TavrinServer::OnCreateUserRequest);
  handlers_[eRequestType::ChangeUserPassword] = bind(&TavrinServer::OnChangeUserPasswordRequest);
  handlers_[eRequestType::ChangeUserCertSettings] = bind(&TavrinServer::OnChangeUserCertSettingsRequest);
  handlers_[eRequestType::DeleteUser] = bind(&TavrinServer::OnDeleteUserRequest);
  handlers_[eRequestType::AssignUserToGroup] = bind(&TavrinServer::OnAssignUserToGroupRequest);
  handlers_[eRequestType::ChangeUserLoginName] = bind(&TavrinServer::OnChangeUserLoginNameRequest);
  handlers_[eRequestType::EditUser] = bind(&TavrinServer::OnEditUserRequest);
  handlers_[eRequestType::CreateRepository] = bind(&TavrinServer::OnCreateRepositoryRequest);
  handlers_[eRequestType::DeleteRepositoryBranch] = bind(&TavrinServer::OnDeleteRepositoryBranchRequest);
  // Repositories, access rules and repository maps.
  handlers_[eRequestType::DeleteRepository] = bind(&TavrinServer::OnDeleteRepositoryRequest);
  handlers_[eRequestType::SetRepositoryAccess] = bind(&TavrinServer::OnSetRepositoryAccessRequest);
  handlers_[eRequestType::SetBranchAccess] = bind(&TavrinServer::OnSetBranchAccessRequest);
  handlers_[eRequestType::SetDirectoryAccess] = bind(&TavrinServer::OnSetDirectoryAccessRequest);
  handlers_[eRequestType::SetFileAccess] = bind(&TavrinServer::OnSetFileAccessRequest);
  handlers_[eRequestType::SetFileMaximumRevision] = bind(&TavrinServer::OnSetFileMaximumRevisionsRequest);
  handlers_[eRequestType::UploadRepositoryMap] = bind(&TavrinServer::OnUploadRepositoryMapRequest);
  // Server information and identifiers.
  handlers_[eRequestType::GetServerInfo] = bind(&TavrinServer::OnUserGetServerInfoRequest);
  handlers_[eRequestType::GetRepositoryInfo] = bind(&TavrinServer::OnUserGetRepositoryInfoRequest);
  handlers_[eRequestType::GetRepositoryBranchInfo] = bind(&TavrinServer::OnUserGetRepositoryBranchInfoRequest);
  handlers_[eRequestType::GetRepositoryFSInfo] = bind(&TavrinServer::OnGetRepositoryFSInfoRequest);
  handlers_[eRequestType::GetFSDatabase] = bind(&TavrinServer::OnGetFSDatabaseRequest);
  handlers_[eRequestType::AllocateServerId] = bind(&TavrinServer::OnAllocateServerIdRequest);
  // File servers: records, bindings, registration, events, backup data.
  RegisterFileServerHandlers();
  // Stashes.
  RegisterStashHandlers();
  // Workspace refresh (after the stashes: it runs the stash service's queries).
  RegisterWorkspaceRefreshHandlers();
}

// ---- Queue ----------------------------------------------------------------------------------

void TavrinServer::AddRequest(const std::shared_ptr<RequestContext>& context) {
  if (!context) return;
  bool refused = false;
  {
    // The stop test and the push share one lock. Whoever sets queueClosed_ under that lock can
    // therefore rely on no request slipping into the queue afterwards.
    std::lock_guard guard(queueLock_);
    if (stopFlag_.load() || queueClosed_) {
      refused = true;
    } else {
      // The keep-alive starts just for requests that are really queued, and before the lock is
      // released, so it is already running when the worker can first take the context.
      context->StartKeepAlive(keepAlive_);
      queue_.push_back(context);
    }
  }
  // A refused request still gets a result, because its sender may be blocked in WaitForResult, as
  // AuthenticateTcpConnection is. The result is set after the queue lock is released, so whatever
  // SetResult triggers does not run under it.
  if (refused) {
    context->SetResult(std::make_shared<TavrinResult>(ResultCode::Failed));
    return;
  }
  queueWake_.notify_all();
}

// Blocks until a request is queued or the server stops, and hands requests out in order of
// arrival. Null means stop, so the calling loop should end on it.
std::shared_ptr<RequestContext> TavrinServer::FetchNextAvailableRequest() {
  std::unique_lock guard(queueLock_);
  queueWake_.wait(guard, [this] { return stopFlag_.load() || !queue_.empty(); });
  // Stop wins over waiting work: with three requests queued and the stop flag set, this returns
  // null and the three stay in the queue.
  if (stopFlag_.load() || queue_.empty()) return nullptr;
  auto context = queue_.front();
  queue_.pop_front();
  return context;
}

void TavrinServer::CompleteWithCode(const std::shared_ptr<RequestContext>& context, ResultCode code,
                                    std::optional<std::string> message) {
  context->SetResult(std::make_shared<TavrinResult>(code, std::move(message)));
}

// Turns a standard exception from routing or a handler into an Exception result that carries the
// exception's text. The sender gets its answer and the calling thread goes on to the next request.
void TavrinServer::ProcessRequest(const std::shared_ptr<RequestContext>& context) {
  try {
    RouteRequest(context);
  } catch (const std::exception& e) {
    // The request may be null, so its class name is taken only after a test; otherwise the error
    // path itself would dereference null.
    const std::string type = context->OriginalRequest() ? RequestClassName(*context->OriginalRequest()) : "null";
    DiagLogExtensions::DiagError(logger_,
                                 DiagTextId::TavrinServer_Log_AGeneralExceptionHasOccuredWhileProcessingRequestOfType,
                                 type, std::string(e.what()));
    DiagLogExtensions::DiagError(logger_, DiagTextId::TavrinServer_Log_ExceptionDetails, LogManager::ExceptionText(e));
    CompleteWithCode(context, ResultCode::Exception, std::string(e.what()));
  }
}

// Linear search that ignores letter case, so "Game" and "game" name the same repository. An empty
// name finds nothing. The shared pointer returned keeps the repository alive while the caller uses
// it.
std::shared_ptr<ServerRepository> TavrinServer::FindRepository(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (const auto& repository : repositories_) {
    if (NameComparison::EqualsIgnoreCase(repository->Name(), name)) return repository;
  }
  return nullptr;
}

// Chooses the path by the request's base kind. Repository and branch requests are passed on to the
// repository's own AddRequest, and this method returns without setting a result for them. The
// other kinds run their handler right here and are answered before the return. Each path must
// either hand the context over or set a result, or the sender would wait without an answer.
void TavrinServer::RouteRequest(const std::shared_ptr<RequestContext>& context) {
  const auto& request = context->OriginalRequest();
  if (!request) {
    CompleteWithCode(context, ResultCode::Failed);
    return;
  }
  // Shared refusal for both repository kinds. It also covers a missing branch: a request for
  // branch "x" of an existing repository "Game" that has no such branch is answered
  // InvalidRepository, and the log line names "Game".
  auto unknownRepository = [&](const std::optional<std::string>& name) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::TavrinServer_Log_UserAttemptedToAccessInvalidRepository,
                                 context->User(), name.value_or(""));
    CompleteWithCode(context, ResultCode::InvalidRepository);
  };

  switch (request->GetRequestBase()) {
    case RequestBase::RepositoryBranchRequest: {
      const auto* branchRequest = dynamic_cast<const RepositoryBranchRequest*>(request.get());
      const std::string repositoryName = branchRequest ? branchRequest->RepositoryName.value_or("") : "";
      auto repository = FindRepository(repositoryName);
      // The branch is tested before the hand-over, so the repository's queue receives a branch
      // request only for a branch that existed at this moment.
      if (repository && branchRequest && repository->HasBranch(branchRequest->BranchName.value_or(""))) {
        repository->AddRequest(context);
        return;
      }
      unknownRepository(branchRequest ? branchRequest->RepositoryName : std::nullopt);
      return;
    }
    case RequestBase::RepositoryRequest: {
      const auto* repositoryRequest = dynamic_cast<const RepositoryRequest*>(request.get());
      // DeleteBranch needs the server admin right, although it travels as a repository request.
      // The test comes before the repository lookup, so a user without the right gets AdminError
      // whether or not the repository exists.
      if (request->GetRequestType() == eRequestType::DeleteBranch &&
          !ValidateRequestHasServerAdminPriviledge(context->User(), context->Internal())) {
        CompleteWithCode(context, ResultCode::AdminError);
        return;
      }
      auto repository = FindRepository(repositoryRequest ? repositoryRequest->RepositoryName.value_or("") : "");
      if (repository) {
        repository->AddRequest(context);
        return;
      }
      unknownRepository(repositoryRequest ? repositoryRequest->RepositoryName : std::nullopt);
      return;
    }
    case RequestBase::UserRequest:
      context->SetResult(ProcessUserRequest(*context));
      return;
    case RequestBase::StashRequest:
      context->SetResult(ProcessStashRequest(*context));
      return;
    case RequestBase::AdminRequest:
      context->SetResult(ProcessAdminRequest(*context));
      return;
    // Plain requests go straight to the handler. Unlike the user, stash and admin paths, a failed
    // result is not logged here.
    case RequestBase::TavrinRequest: {
      auto result = RunHandler(*context);
      context->SetResult(result ? result : std::make_shared<TavrinResult>(ResultCode::Failed));
      return;
    }
    default:
      // A record that no dispatcher serves (file-server kinds): answered, so the link is free again.
      CompleteWithCode(context, ResultCode::Failed);
      return;
  }
}

// Null means either that no handler is registered for the kind or that the handler itself returned
// null. Callers must replace null with a Failed result before they read its code.
std::shared_ptr<TavrinResult> TavrinServer::RunHandler(RequestContext& context) {
  auto it = handlers_.find(context.OriginalRequest()->GetRequestType());
  if (it == handlers_.end() || !it->second) return nullptr;
  return it->second(context);
}

std::shared_ptr<TavrinResult> TavrinServer::ProcessUserRequest(RequestContext& context) {
  auto result = RunHandler(context);
  if (!result) result = std::make_shared<TavrinResult>(ResultCode::Failed);
  if (!result->Succeeded()) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::TavrinServer_Log_ProcessUserRequestFailed, context.User(),
                                 RequestClassName(*context.OriginalRequest()), ResultCodeName(result->Code));
  }
  return result;
}

std::shared_ptr<TavrinResult> TavrinServer::ProcessStashRequest(RequestContext& context) {
  auto result = RunHandler(context);
  if (!result) result = std::make_shared<TavrinResult>(ResultCode::Failed);
  // Stash failures are logged as information, while the user and admin paths log theirs as errors.
  // The message text is the one user requests use.
  if (!result->Succeeded()) {
    DiagLogExtensions::DiagInfo(logger_, DiagTextId::TavrinServer_Log_ProcessUserRequestFailed, context.User(),
                                RequestClassName(*context.OriginalRequest()), ResultCodeName(result->Code));
  }
  return result;
}

std::shared_ptr<TavrinResult> TavrinServer::ProcessAdminRequest(RequestContext& context) {
  std::shared_ptr<TavrinResult> result;
  // The server's own requests skip the account lookup, since they need not belong to a stored
  // user. For others an unknown account is answered InvalidUser and the handler does not run.
  if (!context.Internal() &&
      userDatabase_.FindUserById(TavrinStringExtension::TavrinHashCode(context.User())) == nullptr) {
    DiagLogExtensions::DiagWarn(logger_, DiagTextId::TavrinServer_Log_InvalidUserTryToPerformAdminCommand,
                                context.User(), RequestTypeName(context.OriginalRequest()->GetRequestType()));
    result = std::make_shared<TavrinResult>(ResultCode::InvalidUser);
  } else {
    result = RunHandler(context);
    if (!result) result = std::make_shared<TavrinResult>(ResultCode::Failed);
  }
  // A refused unknown account also passes through here, so it leaves two log lines: the warning
  // above and this general failure.
  if (!result->Succeeded()) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::TavrinServer_Log_ProcessAdminRequestFailed, context.User(),
                                 RequestClassName(*context.OriginalRequest()), ResultCodeName(result->Code));
  }
  return result;
}

// ---- Connections ----------------------------------------------------------------------------

bool TavrinServer::AuthenticateTcpConnection(const TcpConnection::Ptr& connection) {
  // A link without authentication data, or without a user in it, goes on with an empty name. Its
  // attempt is still counted against the address.
  const auto auth = connection->ReceivedAuth();
  const std::string user = auth && auth->User ? *auth->User : std::string();
  const std::string endpoint = connection->Name();
  const std::string address = LoginThrottle::AddressOfEndpoint(endpoint);

  // The attempt counts against the address and the account from that address; failed attempts of
  // either, and attempts of either in flight, hold it back on this link's own thread, at most
  // until the link's set-up deadline.
  const auto start = LoginThrottle::Clock::now();
  // SetupDeadline is a count of nanoseconds and is turned into a time point of the throttle's own
  // clock, so both must count from the same epoch.
  const auto deadline = LoginThrottle::Clock::time_point(std::chrono::nanoseconds(connection->SetupDeadline()));
  // A link that ends meanwhile (displaced by a newer one, closed by its peer) waits no more.
  auto attempt = loginThrottle_->Begin({address, LoginThrottle::AccountSubject(user, address)}, deadline,
                                       [this, &connection] { return stopFlag_.load() || connection->Terminated(); });
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(LoginThrottle::Clock::now() - start);
  // Short waits stay out of the log: an attempt admitted after 3 ms is silent, one admitted after
  // 12 ms is logged. An attempt that was not admitted is logged however short its wait.
  if (held.count() >= 10 || !attempt) {
    DiagLogExtensions::DiagInfo(logger_, DiagTextId::TavrinServer_Log_LoginHeldBack, PrintableName(user), endpoint,
                                static_cast<std::int64_t>(held.count()));
  }
  if (!attempt) return false;

  std::optional<LoginCertificate> certificate;
  // Without a remote certificate the optional stays empty, so the log-in request can tell "no
  // certificate" from a certificate record.
  if (X509Certificate remote = connection->RemoteCertificate()) {
    LoginCertificate copy;
    copy.Certificate = remote;
    certificate = std::move(copy);
  }
  auto request = std::make_shared<LoginRequest>(user, std::string("tmp"), std::move(certificate));
  auto session = std::make_shared<ClientSession>(endpoint, user);
  // The session takes over the attempt, because the log-in is not decided when this method
  // returns: the challenge is still to be answered. The local pointer must not be used after this
  // line.
  session->SetLoginAttempt(std::move(attempt));
  auto context = RequestContext::ForConnection(user, request, connection, session);
  AddRequest(context);
  // The log-in runs through the same queue as other requests while this link's thread waits.
  // During shutdown AddRequest answers at once with Failed, so the wait ends there too.
  auto result = context->WaitForResult();
  if (!result || !result->Succeeded()) return false;

  // The link is the user's only once the challenge is answered (logged then).
  DiagLogExtensions::DiagInfo(logger_, DiagTextId::TavrinServer_Log_LoginAttemptFrom, PrintableName(user), endpoint);
  // Commands are accepted only after the first log-in step has succeeded. The callback shares
  // ownership of the session, which keeps it alive between commands. The connection is passed in
  // as an argument instead of being captured, so its own callback holds no reference back to it.
  connection->OnCommandReceived.Set(
      [this, session](const TcpConnection::Ptr& link, std::shared_ptr<json::Record> command) {
        TcpChannelOnReceiveCommand(session, link, std::move(command));
      });
  return true;
}

void TavrinServer::ReplyOutsideQueue(const TcpConnection::Ptr& connection, ResultCode code,
                                     std::optional<std::string> message) {
  // Answers without a RequestContext, so nothing here releases the link. The caller has to set
  // Busy back to 0 itself.
  connection->SendCommand(std::make_shared<TavrinResult>(code, std::move(message)));
}

void TavrinServer::TcpChannelOnReceiveCommand(const std::shared_ptr<ClientSession>& session,
                                              const TcpConnection::Ptr& connection,
                                              std::shared_ptr<json::Record> command) {
  std::int32_t idle = 0;
  // Busy moves from 0 to 1 in one atomic step, which allows one request at a time per link; a
  // second one faults the connection. Each refusal below sets it back to 0 after replying. When
  // the request is queued at the end, Busy stays 1 on leaving this method, so a new early return
  // must release it as well.
  if (!connection->Busy.compare_exchange_strong(idle, 1)) {
    connection->SetFaulted("A second request arrived while one was in progress");
    return;
  }
  auto request = std::dynamic_pointer_cast<TavrinRequest>(command);
  if (!request) {
    // A result or another record sent in place of a request: answered as a request no handler
    // serves.
    ReplyOutsideQueue(connection, ResultCode::Failed, "The record is not a request.");
    connection->Busy.exchange(0);
    return;
  }
  const eRequestType kind = request->GetRequestType();
  if (!IsAcceptedByServerOnConnection(kind)) {
    // Kinds that only the server makes for itself never come from a link, whoever sends them.
    DiagLogExtensions::DiagWarn(logger_, DiagTextId::TavrinServer_Log_RefusedServerOnlyRequestKind,
                                RequestTypeName(kind), connection->Name(), PrintableName(session->User()));
    ReplyOutsideQueue(connection, ResultCode::FailedParameterValidation,
                      "Request kind " + RequestTypeName(kind) + " is not accepted from a connection.");
    connection->Busy.exchange(0);
    return;
  }
  // Field validation comes after the kind test and before the path test, so a refused kind is
  // reported as such even when its fields are also wrong.
  if (!request->Validate()) {
    ReplyOutsideQueue(connection, ResultCode::FailedParameterValidation, std::nullopt);
    connection->Busy.exchange(0);
    return;
  }
  if (!request->HasCanonicalPaths()) {
    // No handler ever sees "/pub/../secret", "\\share\\x" or a workspace named "../ws".
    ReplyOutsideQueue(connection, ResultCode::InvalidParameters,
                      "A path or workspace name of the request is not in canonical form.");
    connection->Busy.exchange(0);
    return;
  }
  // Until the challenge is answered, the response to it is the one kind let through. Anything else
  // gets InvalidCredentials and then a faulted link, so the reply has to be sent before
  // SetFaulted.
  if (!session->LoggedIn() && kind != eRequestType::LogInChallengeResponse) {
    ReplyOutsideQueue(connection, ResultCode::InvalidCredentials, std::nullopt);
    connection->SetFaulted("Request before the log-in challenge was answered");
    connection->Busy.exchange(0);
    return;
  }
  // A client may not ask for a temporary user. The flag is cleared before queueing and the request
  // goes on as an ordinary user creation; it is not refused.
  if (kind == eRequestType::CreateUser) {
    if (auto* create = dynamic_cast<CreateUserRequest*>(request.get()); create && create->TempUser) {
      DiagLogExtensions::DiagError(logger_, DiagTextId::TavrinServer_Log_ClientTriedToCreateATemporaryUser,
                                   PrintableName(session->User()));
      create->TempUser = false;
    }
  }
  // The user name comes from the session, not from the request, so a command runs under the name
  // its link logged in with. The request is moved away here and must not be read afterwards.
  AddRequest(RequestContext::ForConnection(session->User(), std::move(request), connection, session));
}

}  // namespace tavrin

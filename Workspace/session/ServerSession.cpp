// The workspace's server session: log-in, the version check, and what the model needs from the
// server after each log-in (users, groups and rules, the file-server database, branch
// information).
#include "Workspace/session/ServerSession.h"

#include <algorithm>

#include "Client/TavrinClient.h"
#include "Common/base/TavrinStringExtension.h"
#include "Common/base/Version.h"
#include "Common/files/UtilsFiles.h"
#include "Common/oidc/OIDCSessionStore.h"
#include "Common/oidc/OIDCTokenService.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/WorkspaceParams.h"

namespace tavrin {

namespace {

constexpr std::int32_t kLoginTimeoutMilliseconds = 300000;
// How long an attempt begun before the model's start-up may wait for it to be taken over.
constexpr auto kLongestEarlyLogInWait = std::chrono::seconds(10);

}  // namespace

ServerSession::ServerSession(SessionHost& host) : host_(host) {}

ServerSession::~ServerSession() { Release(); }

std::shared_ptr<const UserDatabase> ServerSession::GetUserDatabase() const {
  MutexLock guard(sessionLock_);
  return userDatabase_;
}

std::shared_ptr<const ServerRules> ServerSession::GetServerRules() const {
  MutexLock guard(sessionLock_);
  return serverRules_;
}

std::shared_ptr<const FileServerDatabase> ServerSession::GetFileServerDatabase() const {
  MutexLock guard(sessionLock_);
  return fileServerDatabase_;
}

std::optional<std::vector<std::int32_t>> ServerSession::SignedInUserGroups() const {
  MutexLock guard(sessionLock_);
  if (!signedInUser_) return std::nullopt;
  return signedInUser_->GroupIds.value_or(std::vector<std::int32_t>());
}

std::shared_ptr<const User> ServerSession::SignedInUser() const {
  MutexLock guard(sessionLock_);
  return signedInUser_;
}

std::optional<TavrinResult> ServerSession::LastLoginFailure() const {
  MutexLock guard(sessionLock_);
  return lastLoginFailure_;
}

bool ServerSession::TryLogIn() {
  loginState_ = 1;
  DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_InitiatingConnectionTo,
                              host_.Params().ServerEndpoint.value_or(std::string()));
  TavrinResult result = CreateTavrinClientAndLogIn();
  if (result.Succeeded()) {
    loginState_ = 2;
  } else {
    {
      MutexLock guard(sessionLock_);
      lastLoginFailure_ = result;
    }
    ++failedLogins_;
    loginState_ = 0;
  }
  return result.Succeeded();
}

void ServerSession::NoteConnectionState() {
  if (client_ && !client_->IsConnectionOpened()) loginState_ = 0;
}

void ServerSession::Release() {
  {
    // An attempt waiting for a request to send ahead sends none.
    MutexLock guard(aheadLock_);
    if (ahead_ == Ahead::kNone || ahead_ == Ahead::kOffered) ahead_ = Ahead::kClosed;
  }
  aheadChanged_.NotifyAll();
  if (early_.valid()) {
    early_.wait();
    Attempt dropped = early_.get();
    if (dropped.client) dropped.client->Release();
  }
  if (earlyThread_.joinable()) earlyThread_.join();
  if (client_) client_->Release();
  client_.reset();
}

void ServerSession::BeginLogIn() {
  if (beganEarly_ || early_.valid()) return;
  beganEarly_ = true;
  // The worker takes the attempt once it is made, not once its thread has ended: the thread's
  // end (its thread-local state freed, its stack handed back) no longer stands between the
  // log-in's last reply and the worker's next step.
  std::promise<Attempt> made;
  std::future<Attempt> attempt = made.get_future();
  earlyThread_ = std::thread([this, made = std::move(made)]() mutable {
    try {
      made.set_value(Connect(host_.Params().RefreshAhead));
    } catch (...) {
      made.set_exception(std::current_exception());
    }
  });
  early_ = std::move(attempt);
}

ServerSession::Attempt ServerSession::Connect(bool sendsAhead) const {
  Attempt attempt;
  attempt.client = std::make_unique<TavrinClient>();
  const WorkspaceInitializationParams& params = host_.Params();
  attempt.client->Initialize(host_.Name(), params.ServerEndpoint.value_or(std::string()));
  attempt.client->SetTlsSessionFile(params.TlsSessionFile);

  const std::string loginName = host_.EffectiveLoginName();
  // A workspace never asks anyone to trust a certificate, and signs in with OpenID Connect only
  // with a valid cached token or when the settings allow it.
  TavrinClient::OIDCTokenAcquireHandler tokenHandler =
      [&params, loginName](const OIDCChallenge& challenge, const OIDCTokenAcquireContext& context,
                           const CancellationToken& cancel) -> std::optional<OIDCTokenResult> {
    std::shared_ptr<OIDCTokenResult> cached;
    auto& store = OIDCSessionStore::Shared();
    const bool validCached = store.TryGetToken(loginName, &challenge, cached) && store.IsTokenValid(cached.get());
    if (!params.UseSsoLogin && !validCached) {
      OIDCTokenResult refused;
      refused.Success = false;
      refused.Error = "Interactive SSO is disabled for this workspace.";
      return refused;
    }
    OIDCTokenAcquireOptions options;
    if (!params.AllowInteractiveSso) options.OpenBrowser = [](const std::string&) { return false; };
    options.LoginHint = (params.OidcUserName && !IsBlank(*params.OidcUserName)) ? *params.OidcUserName : loginName;
    options.AllowRefresh = context.CanRefreshSession;
    if (params.OidcPrompt && !IsBlank(*params.OidcPrompt))
      options.Prompt = *params.OidcPrompt;
    else if (!params.UseSsoLogin)
      options.Prompt = "none";
    return OIDCTokenService::AcquireToken(loginName, &challenge, cancel, &options);
  };

  attempt.result =
      attempt.client->Login(loginName, params.UserKey.value_or(TavrinKey()), params.ServerMustProvideTrustedCertificate,
                            params.ClientCertificate, tokenHandler, host_.ShutdownToken(), kLoginTimeoutMilliseconds,
                            params.ServerCertificateSha256Thumbprint, nullptr);
  attempt.ended = std::chrono::steady_clock::now();
  if (!attempt.result.Succeeded()) return attempt;
  const GetServerInfoResult info = attempt.client->GetServerInfo();
  attempt.compatible =
      info.Succeeded() && info.Version && Version::IsClientCompatibleWithServer(&Version::Current(), &*info.Version);
  attempt.ended = std::chrono::steady_clock::now();
  if (!attempt.compatible) return attempt;
  if (params.UpdateUserDatabaseAfterLogin) attempt.users = ReadUserRecords(attempt.client->GetUserDatabase());
  if (params.UpdateFileServerDatabaseAfterLogin) attempt.fileServers = attempt.client->GetFSDatabase();
  // The links are the settings' map entries: their branches are asked for now, each pair once.
  if (params.UpdateRepositoryBranchInfoAfterLogin)
    for (auto& branch : host_.MappedBranches()) {
      const bool asked = std::any_of(attempt.branches.begin(), attempt.branches.end(),
                                     [&](const auto& fetched) { return fetched.first == branch; });
      if (asked) continue;
      GetRepositoryBranchInfoResult info = attempt.client->GetRepositoryBranchInfo(branch.first, branch.second);
      attempt.branches.emplace_back(std::move(branch), std::move(info));
    }
  attempt.ended = std::chrono::steady_clock::now();
  // Its answer is the refresh's, which tells whether it is still of use: the attempt's records
  // are as old as their own exchanges.
  if (sendsAhead) SendRefreshAhead(*attempt.client);
  return attempt;
}

void ServerSession::OfferRefreshAhead(RefreshWorkspaceRequest request, std::string text) {
  MutexLock guard(aheadLock_);
  if (ahead_ != Ahead::kNone) return;
  aheadRequest_ = std::make_shared<const RefreshWorkspaceRequest>(std::move(request));
  aheadAnswer_.emplace();
  aheadAnswer_->requestText = std::move(text);
  ahead_ = Ahead::kOffered;
  aheadChanged_.NotifyAll();
}

bool ServerSession::RefreshAheadAwaited() const {
  MutexLock guard(aheadLock_);
  return aheadAwaited_;
}

void ServerSession::SendRefreshAhead(TavrinClient& client) const {
  std::shared_ptr<const RefreshWorkspaceRequest> request;
  {
    UniqueMutexLock lock(aheadLock_);
    // The model's load may not have reached its links yet: its offer, or the end of the start-up
    // that closes it, comes soon; an attempt that waited longer would not be taken over anyway.
    const auto deadline = std::chrono::steady_clock::now() + kLongestEarlyLogInWait;
    aheadAwaited_ = true;
    while (ahead_ == Ahead::kNone)
      if (!aheadChanged_.WaitUntil(lock, deadline)) break;
    aheadAwaited_ = false;
    if (ahead_ != Ahead::kOffered) return;
    ahead_ = Ahead::kSending;
    request = aheadRequest_;
  }
  RefreshWorkspaceResult answer = client.RefreshWorkspace(*request);
  const TcpConnection::Ptr link = client.Connection();
  MutexLock guard(aheadLock_);
  aheadAnswer_->answer = std::move(answer);
  aheadAnswer_->link = link;
  aheadAnswer_->framesSent = link ? link->FramesSent() : 0;
  ahead_ = Ahead::kAnswered;
  aheadChanged_.NotifyAll();
}

std::optional<RefreshAhead> ServerSession::CloseRefreshAhead() {
  UniqueMutexLock lock(aheadLock_);
  // A request being sent is waited for, and so is one offered to an attempt already waiting for it,
  // which was woken to send it: its round trip is the refresh's own, begun sooner.
  while (ahead_ == Ahead::kSending || (ahead_ == Ahead::kOffered && aheadAwaited_)) aheadChanged_.Wait(lock);
  const Ahead was = std::exchange(ahead_, Ahead::kClosed);
  aheadChanged_.NotifyAll();
  aheadRequest_.reset();
  std::optional<RefreshAhead> answer = std::move(aheadAnswer_);
  aheadAnswer_.reset();
  if (was != Ahead::kAnswered) return std::nullopt;
  return answer;
}

TavrinResult ServerSession::CreateTavrinClientAndLogIn() {
  if (client_) client_->Release();
  client_.reset();
  Attempt attempt;
  if (early_.valid()) {
    attempt = early_.get();
    // One that waited long for the model (another process held the workspace), or whose
    // connection the server closed meanwhile, is not taken over: the records it fetched may be
    // old, and what follows would fail on the connection.
    const bool stale =
        attempt.result.Succeeded() && (std::chrono::steady_clock::now() - attempt.ended > kLongestEarlyLogInWait ||
                                       !attempt.client->IsConnectionOpened());
    if (stale) {
      attempt.client->Release();
      attempt = Connect(false);
    }
  } else {
    attempt = Connect(false);
  }
  client_ = std::move(attempt.client);
  if (!attempt.result.Succeeded()) return attempt.result;
  loginState_ = 2;
  if (!attempt.compatible) {
    attempt.result.Code = ResultCode::IncompatibleVersion;
    return attempt.result;
  }
  if (attempt.users) ApplyUserRecords(std::move(*attempt.users));
  if (attempt.fileServers) ApplyFileServerDatabase(*attempt.fileServers);
  const WorkspaceInitializationParams& params = host_.Params();
  if (params.UpdateRepositoryBranchInfoAfterLogin) UpdateRepositoryBranchInfo(&attempt.branches);
  // Active file operations and remote stashes.
  if (params.UpdateActiveFileOperationsAfterLogin) host_.UpdateActiveFileOperations();
  if (params.UpdateActiveRemoteStashesAfterLogin) host_.UpdateActiveRemoteStashes();
  return attempt.result;
}

bool ServerSession::UpdateUserDatabase() {
  if (client_) ApplyUserDatabase(client_->GetUserDatabase());
  return true;
}

ServerSession::UserRecords ServerSession::ReadUserRecords(const GetUserDatabaseResult& result) {
  UserRecords records;
  if (!result.Succeeded()) return records;
  records.fetched = true;
  if (result.jsonUserDatabase)
    records.database = Utils::DeserializeFromJsonString<UserDatabase>(*result.jsonUserDatabase);
  if (result.jsonServerRules) records.rules = Utils::DeserializeFromJsonString<ServerRules>(*result.jsonServerRules);
  if (records.database) records.database->Initialize();
  return records;
}

void ServerSession::ApplyUserDatabase(const GetUserDatabaseResult& result) {
  ApplyUserRecords(ReadUserRecords(result));
}

void ServerSession::ApplyUserRecords(UserRecords records) {
  if (records.fetched) {
    std::unique_ptr<UserDatabase> database = std::move(records.database);
    std::unique_ptr<ServerRules> rules = std::move(records.rules);
    if (database) {
      const User* user = database->FindUserByLoginName(host_.EffectiveLoginName());
      if (!user) user = database->FindUserByName(host_.UserName());
      std::shared_ptr<const User> signedIn = user ? std::make_shared<const User>(*user) : nullptr;
      if (signedIn && signedIn->Name) host_.FollowSignedInUserName(*signedIn->Name);
      MutexLock guard(sessionLock_);
      userDatabase_ = std::shared_ptr<const UserDatabase>(std::move(database));
      signedInUser_ = std::move(signedIn);
    }
    const std::shared_ptr<const ServerRules> previous = GetServerRules();
    if (rules) {
      {
        MutexLock guard(sessionLock_);
        serverRules_ = std::shared_ptr<const ServerRules>(std::move(rules));
      }
      host_.ApplyUserRulesToLinks();
    }
    host_.EvaluateAccessLevels(previous.get(), GetServerRules().get());
  }
}

bool ServerSession::UpdateFileServerDatabase() {
  if (client_) ApplyFileServerDatabase(client_->GetFSDatabase());
  return true;
}

void ServerSession::ApplyFileServerDatabase(const GetFSDatabaseResult& result) {
  if (result.Succeeded() && result.jsonFSDatabase) {
    if (auto database = Utils::DeserializeFromJsonString<FileServerDatabase>(*result.jsonFSDatabase)) {
      MutexLock guard(sessionLock_);
      fileServerDatabase_ = std::shared_ptr<const FileServerDatabase>(std::move(database));
    }
  }
}

bool ServerSession::UpdateRepositoryBranchInfo(
    const std::vector<std::pair<std::pair<std::string, std::string>, GetRepositoryBranchInfoResult>>* fetched) {
  if (!client_) return true;
  for (const auto& link : host_.Links()) {
    const std::pair<std::string, std::string> branch(link->Repository(), link->Branch());
    const GetRepositoryBranchInfoResult* known = nullptr;
    if (fetched)
      for (const auto& [asked, answer] : *fetched)
        if (asked == branch) {
          known = &answer;
          break;
        }
    GetRepositoryBranchInfoResult info =
        known ? *known : client_->GetRepositoryBranchInfo(link->Repository(), link->Branch());
    // The link and everything below it, its nested links included, are faulted (its file
    // operations leave the model).
    if (!info.Succeeded()) host_.SetRepositoryLinkFaulted(*link);
    auto session = link->Session();
    session.branchInfo = std::move(info);
    link->SetSession(std::move(session));
  }
  return true;
}

}  // namespace tavrin

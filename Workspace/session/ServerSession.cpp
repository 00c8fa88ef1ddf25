// The workspace's server session: log-in, the version check, and what the model needs from the
// server after each log-in (users, groups and rules, the file-server database, branch
// information).
#include "Workspace/session/ServerSession.h"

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

}  // namespace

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
  if (client_) client_->Release();
  client_.reset();
}

TavrinResult ServerSession::CreateTavrinClientAndLogIn() {
  if (client_) client_->Release();
  client_ = std::make_unique<TavrinClient>();
  const WorkspaceInitializationParams& params = host_.Params();
  client_->Initialize(host_.Name(), params.ServerEndpoint.value_or(std::string()));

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

  TavrinResult result =
      client_->Login(loginName, params.UserKey.value_or(TavrinKey()), params.ServerMustProvideTrustedCertificate,
                     params.ClientCertificate, tokenHandler, host_.ShutdownToken(), kLoginTimeoutMilliseconds,
                     params.ServerCertificateSha256Thumbprint, nullptr);
  if (!result.Succeeded()) return result;
  loginState_ = 2;
  if (!ValidateServerCompatibility()) {
    result.Code = ResultCode::IncompatibleVersion;
    return result;
  }
  if (params.UpdateUserDatabaseAfterLogin) UpdateUserDatabase();
  if (params.UpdateFileServerDatabaseAfterLogin) UpdateFileServerDatabase();
  if (params.UpdateRepositoryBranchInfoAfterLogin) UpdateRepositoryBranchInfo();
  // Active file operations and remote stashes.
  if (params.UpdateActiveFileOperationsAfterLogin) host_.UpdateActiveFileOperations();
  if (params.UpdateActiveRemoteStashesAfterLogin) host_.UpdateActiveRemoteStashes();
  return result;
}

bool ServerSession::ValidateServerCompatibility() {
  if (!client_) return false;
  const GetServerInfoResult info = client_->GetServerInfo();
  if (!info.Succeeded() || !info.Version) return false;
  return Version::IsClientCompatibleWithServer(&Version::Current(), &*info.Version);
}

bool ServerSession::UpdateUserDatabase() {
  if (!client_) return true;
  const GetUserDatabaseResult result = client_->GetUserDatabase();
  if (result.Succeeded()) {
    std::unique_ptr<UserDatabase> database;
    std::unique_ptr<ServerRules> rules;
    if (result.jsonUserDatabase) database = Utils::DeserializeFromJsonString<UserDatabase>(*result.jsonUserDatabase);
    if (result.jsonServerRules) rules = Utils::DeserializeFromJsonString<ServerRules>(*result.jsonServerRules);
    if (database) {
      database->Initialize();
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
  return true;
}

bool ServerSession::UpdateFileServerDatabase() {
  if (!client_) return true;
  const GetFSDatabaseResult result = client_->GetFSDatabase();
  if (result.Succeeded() && result.jsonFSDatabase) {
    if (auto database = Utils::DeserializeFromJsonString<FileServerDatabase>(*result.jsonFSDatabase)) {
      MutexLock guard(sessionLock_);
      fileServerDatabase_ = std::shared_ptr<const FileServerDatabase>(std::move(database));
    }
  }
  return true;
}

bool ServerSession::UpdateRepositoryBranchInfo() {
  if (!client_) return true;
  for (const auto& link : host_.Links()) {
    GetRepositoryBranchInfoResult info = client_->GetRepositoryBranchInfo(link->Repository(), link->Branch());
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

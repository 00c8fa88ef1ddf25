// The workspace's server session: log-in, the version check, and what the model needs from the
// server after each log-in (users, groups and rules, the file-server database, branch
// information); the edit of the preferred file servers (request 48).
#include "Common/base/TavrinStringExtension.h"
#include "Common/base/Version.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/oidc/OIDCSessionStore.h"
#include "Common/oidc/OIDCTokenService.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "Workspace/Workspace.h"
#include "Workspace/disk/Reconciler.h"

namespace tavrin {

namespace {

constexpr std::int32_t kLoginTimeoutMilliseconds = 300000;

}  // namespace

std::shared_ptr<const UserDatabase> Workspace::GetUserDatabase() const {
  std::lock_guard guard(sessionLock_);
  return userDatabase_;
}

std::shared_ptr<const ServerRules> Workspace::GetServerRules() const {
  std::lock_guard guard(sessionLock_);
  return serverRules_;
}

std::shared_ptr<const FileServerDatabase> Workspace::GetFileServerDatabase() const {
  std::lock_guard guard(sessionLock_);
  return fileServerDatabase_;
}

std::optional<std::vector<std::int32_t>> Workspace::SignedInUserGroups() const {
  std::lock_guard guard(sessionLock_);
  if (!signedInUser_) return std::nullopt;
  return signedInUser_->GroupIds.value_or(std::vector<std::int32_t>());
}

std::shared_ptr<const User> Workspace::SignedInUser() const {
  std::lock_guard guard(sessionLock_);
  return signedInUser_;
}

TavrinResult Workspace::CreateTavrinClientAndLogIn() {
  if (client_) client_->Release();
  client_ = std::make_unique<TavrinClient>();
  client_->Initialize(Name(), params_.ServerEndpoint.value_or(std::string()));

  const std::string loginName = EffectiveLoginName();
  // A workspace never asks anyone to trust a certificate, and signs in with OpenID Connect only
  // with a valid cached token or when the settings allow it.
  TavrinClient::OIDCTokenAcquireHandler tokenHandler =
      [this, loginName](const OIDCChallenge& challenge, const OIDCTokenAcquireContext& context,
                        const CancellationToken& cancel) -> std::optional<OIDCTokenResult> {
    std::shared_ptr<OIDCTokenResult> cached;
    auto& store = OIDCSessionStore::Shared();
    const bool validCached = store.TryGetToken(loginName, &challenge, cached) && store.IsTokenValid(cached.get());
    if (!params_.UseSsoLogin && !validCached) {
      OIDCTokenResult refused;
      refused.Success = false;
      refused.Error = "Interactive SSO is disabled for this workspace.";
      return refused;
    }
    OIDCTokenAcquireOptions options;
    if (!params_.AllowInteractiveSso) options.OpenBrowser = [](const std::string&) { return false; };
    options.LoginHint = (params_.OidcUserName && !IsBlank(*params_.OidcUserName)) ? *params_.OidcUserName : loginName;
    options.AllowRefresh = context.CanRefreshSession;
    if (params_.OidcPrompt && !IsBlank(*params_.OidcPrompt))
      options.Prompt = *params_.OidcPrompt;
    else if (!params_.UseSsoLogin)
      options.Prompt = "none";
    return OIDCTokenService::AcquireToken(loginName, &challenge, cancel, &options);
  };

  TavrinResult result =
      client_->Login(loginName, params_.UserKey.value_or(TavrinKey()), params_.ServerMustProvideTrustedCertificate,
                     params_.ClientCertificate, tokenHandler, shutdownCancel_.Token(), kLoginTimeoutMilliseconds,
                     params_.ServerCertificateSha256Thumbprint, nullptr);
  if (!result.Succeeded()) return result;
  loginState_ = 2;
  if (!ValidateServerCompatibility()) {
    result.Code = ResultCode::IncompatibleVersion;
    return result;
  }
  if (params_.UpdateUserDatabaseAfterLogin) UpdateUserDatabase();
  if (params_.UpdateFileServerDatabaseAfterLogin) UpdateFileServerDatabase();
  if (params_.UpdateRepositoryBranchInfoAfterLogin) UpdateRepositoryBranchInfo();
  // Active file operations and remote stashes.
  if (params_.UpdateActiveFileOperationsAfterLogin) refresh_->UpdateActiveFileOperations();
  if (params_.UpdateActiveRemoteStashesAfterLogin) stashes_->UpdateActiveRemoteStashes();
  return result;
}

bool Workspace::ValidateServerCompatibility() {
  if (!client_) return false;
  const GetServerInfoResult info = client_->GetServerInfo();
  if (!info.Succeeded() || !info.Version) return false;
  return Version::IsClientCompatibleWithServer(&Version::Current(), &*info.Version);
}

bool Workspace::UpdateUserDatabase() {
  if (!client_) return true;
  const GetUserDatabaseResult result = client_->GetUserDatabase();
  if (result.Succeeded()) {
    std::unique_ptr<UserDatabase> database;
    std::unique_ptr<ServerRules> rules;
    if (result.jsonUserDatabase) database = Utils::DeserializeFromJsonString<UserDatabase>(*result.jsonUserDatabase);
    if (result.jsonServerRules) rules = Utils::DeserializeFromJsonString<ServerRules>(*result.jsonServerRules);
    if (database) {
      database->Initialize();
      const User* user = database->FindUserByLoginName(EffectiveLoginName());
      if (!user) user = database->FindUserByName(Settings().Username.value_or(std::string()));
      std::shared_ptr<const User> signedIn = user ? std::make_shared<const User>(*user) : nullptr;
      if (signedIn && signedIn->Name) {
        std::lock_guard guard(settingsLock_);
        const std::string current = settings_.Username.value_or(std::string());
        // Only another name replaces it: a difference in letter case alone is kept.
        if (Utils::ToLowerInvariant(current) != Utils::ToLowerInvariant(*signedIn->Name))
          settings_.Username = *signedIn->Name;
      }
      std::lock_guard guard(sessionLock_);
      userDatabase_ = std::shared_ptr<const UserDatabase>(std::move(database));
      signedInUser_ = std::move(signedIn);
    }
    const std::shared_ptr<const ServerRules> previous = GetServerRules();
    if (rules) {
      {
        std::lock_guard guard(sessionLock_);
        serverRules_ = std::shared_ptr<const ServerRules>(std::move(rules));
      }
      reconciler_->ApplyUserRulesToLinks();
    }
    reconciler_->EvaluateAccessLevelsFrom(*root_);
    ReEvaluateFileRevisions(previous.get(), GetServerRules().get());
  }
  return true;
}

bool Workspace::UpdateFileServerDatabase() {
  if (!client_) return true;
  const GetFSDatabaseResult result = client_->GetFSDatabase();
  if (result.Succeeded() && result.jsonFSDatabase) {
    if (auto database = Utils::DeserializeFromJsonString<FileServerDatabase>(*result.jsonFSDatabase)) {
      std::lock_guard guard(sessionLock_);
      fileServerDatabase_ = std::shared_ptr<const FileServerDatabase>(std::move(database));
    }
  }
  return true;
}

bool Workspace::UpdateRepositoryBranchInfo() {
  if (!client_) return true;
  for (const auto& link : CopyListOfRepositoryLinks()) {
    GetRepositoryBranchInfoResult info = client_->GetRepositoryBranchInfo(link->Repository(), link->Branch());
    // The link and everything below it, its nested links included, are faulted (its file
    // operations leave the model).
    if (!info.Succeeded()) refresh_->SetLinkFaulted(*link);
    auto session = link->Session();
    session.branchInfo = std::move(info);
    link->SetSession(std::move(session));
  }
  return true;
}

TavrinResult Workspace::EditWorkspaceSettings(const RequestEditWorkspaceSettings& request) {
  auto fail = [](UserTextId text, std::optional<TextArguments> args = std::nullopt,
                 ResultCode code = ResultCode::InvalidParameters) { return TavrinResult(code, text, std::move(args)); };
  auto blank = [](const std::optional<std::string>& text) { return !text || IsBlank(*text); };
  if (blank(request.PrimaryFileServerName) && blank(request.PrimaryEndpoint) &&
      blank(request.SecondaryFileServerName) && blank(request.SecondaryEndpoint))
    return fail(UserTextId::Workspace_Error_NoEditOptionsSpecified);
  if (!GetFileServerDatabase()) UpdateFileServerDatabase();
  const auto database = GetFileServerDatabase();
  if (!database)
    return fail(UserTextId::Workspace_Error_FailedToRetrieveFileServerDatabase, std::nullopt, ResultCode::Failed);
  auto firstEndpoint = [&](const std::string& name) -> std::optional<std::string> {
    const FileServerInfo* info = database->GetFileServerInfo(name);
    if (!info || !info->Endpoints) return std::nullopt;
    for (const auto& endpoint : *info->Endpoints)
      if (endpoint) return *endpoint;
    return std::nullopt;
  };

  WorkspaceDesc settings = Settings();
  // Primary file server.
  {
    bool newName = false;
    std::string name;
    if (request.PrimaryFileServerName) {
      if (IsBlank(*request.PrimaryFileServerName))
        return fail(UserTextId::Workspace_Error_InvalidPrimaryFileServerName);
      name = std::string(TrimBlank(*request.PrimaryFileServerName));
      if (!database->GetFileServerInfo(name))
        return fail(UserTextId::Workspace_Error_UnknownPrimaryFileServer, TextArguments{name});
      newName = true;
    } else {
      name = (settings.PrimaryFS && settings.PrimaryFS->FSName) ? *settings.PrimaryFS->FSName : "FS-DEFAULT";
    }
    std::optional<std::string> endpoint = settings.PrimaryFS ? settings.PrimaryFS->Endpoint : std::nullopt;
    if (request.PrimaryEndpoint) {
      if (IsBlank(*request.PrimaryEndpoint)) return fail(UserTextId::Workspace_Error_PrimaryFileServerEndpointEmpty);
      endpoint = std::string(TrimBlank(*request.PrimaryEndpoint));
    } else if (newName || !endpoint) {
      if (auto first = firstEndpoint(name)) endpoint = first;
    }
    settings.PrimaryFS = WorkspaceDesc::PreferredEndpoint{name, endpoint};
  }
  auto commit = [&]() {
    {
      std::lock_guard guard(settingsLock_);
      settings_.PrimaryFS = settings.PrimaryFS;
      settings_.SecondaryFS = settings.SecondaryFS;
    }
    Save();
    return TavrinResult(ResultCode::Ok);
  };
  // Secondary file server.
  const auto& secondaryName = request.SecondaryFileServerName;
  if (secondaryName && (IsBlank(*secondaryName) || Utils::ToLowerInvariant(TrimBlank(*secondaryName)) == "none")) {
    settings.SecondaryFS.reset();
    return commit();
  }
  if (blank(secondaryName) && blank(request.SecondaryEndpoint)) return commit();
  bool newSecondary = false;
  std::string name;
  if (!blank(secondaryName)) {
    name = std::string(TrimBlank(*secondaryName));
    if (!database->GetFileServerInfo(name))
      return fail(UserTextId::Workspace_Error_UnknownSecondaryFileServer, TextArguments{name});
    newSecondary = true;
  } else if (settings.SecondaryFS && settings.SecondaryFS->FSName) {
    name = *settings.SecondaryFS->FSName;
  } else {
    return fail(UserTextId::Workspace_Error_SecondaryFileServerNotSet);
  }
  std::optional<std::string> endpoint = settings.SecondaryFS ? settings.SecondaryFS->Endpoint : std::nullopt;
  if (request.SecondaryEndpoint) {
    if (IsBlank(*request.SecondaryEndpoint)) return fail(UserTextId::Workspace_Error_SecondaryFileServerEndpointEmpty);
    endpoint = std::string(TrimBlank(*request.SecondaryEndpoint));
  } else if (newSecondary || !endpoint) {
    if (auto first = firstEndpoint(name)) endpoint = first;
  }
  settings.SecondaryFS = WorkspaceDesc::PreferredEndpoint{name, endpoint};
  return commit();
}

}  // namespace tavrin

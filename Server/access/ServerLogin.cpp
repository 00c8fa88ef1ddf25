// Log-in: the challenge issued when a link authenticates, its answer, the log-in sessions and
// log-out.
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "Common/base/TavrinStringExtension.h"
#include "Common/base/Version.h"
#include "Common/crypto/Crypto.h"
#include "Common/crypto/UtilsCertificates.h"
#include "Common/crypto/X509CertificateNative.h"
#include "Common/oidc/LoginMessages.h"
#include "Common/text/Text.h"
#include "Server/ClientSession.h"
#include "Server/TavrinServer.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/admin/ResultRecords.h"

namespace tavrin {

namespace {

using Validation = TavrinRequest::Validation;

// Base64 of 16 bytes from OpenSSL's random generator.
std::string RandomToken() { return Base64Encode(Crypto::RandomBytes(16)); }

// A session identifier: a version-4 GUID text whose bits come from OpenSSL's random generator.
std::string NewSessionId() {
  const auto bytes = Crypto::RandomBytes(16);
  Guid guid;
  std::copy(bytes.begin(), bytes.end(), guid.Bytes.begin());
  guid.Bytes[6] = static_cast<std::uint8_t>((guid.Bytes[6] & 0x0F) | 0x40);
  guid.Bytes[8] = static_cast<std::uint8_t>((guid.Bytes[8] & 0x3F) | 0x80);
  return guid.ToString();
}

// The chain of a client certificate against the machine's trusted roots (revocation not checked).
// On failure `statuses` holds the subject and problems of each element.
struct ChainElementStatus {
  std::string Subject;
  std::string Status;
};
bool BuildClientCertificateChain(const X509Certificate& certificate, std::vector<ChainElementStatus>& statuses,
                                 std::string& error) {
  X509* leaf = NativeCertificate(certificate);
  if (!leaf) {
    error = "no certificate";
    return false;
  }
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  if (!store || !context || X509_STORE_set_default_paths(store) != 1 ||
      X509_STORE_CTX_init(context, store, leaf, nullptr) != 1) {
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    error = TakeOpenSslError();
    return false;
  }
  const bool valid = X509_verify_cert(context) == 1;
  if (!valid) {
    const int depth = X509_STORE_CTX_get_error_depth(context);
    const int code = X509_STORE_CTX_get_error(context);
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    const int count = chain ? sk_X509_num(chain) : 0;
    for (int i = 0; i < std::max(count, 1); ++i) {
      X509* element = count > 0 ? sk_X509_value(chain, i) : leaf;
      char subject[512] = {};
      X509_NAME_oneline(X509_get_subject_name(element), subject, sizeof subject - 1);
      statuses.push_back({subject, i == depth || count == 0 ? X509_verify_cert_error_string(code) : ""});
    }
  }
  ERR_clear_error();
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  return valid;
}

}  // namespace

bool TavrinServer::CheckClientCertificate(const std::string& requestUser, const User& user,
                                          const LoginRequest& request) {
  using D = DiagTextId;
  const std::string name = PrintableName(requestUser);
  const X509Certificate certificate = request.Certificate ? request.Certificate->Certificate : X509Certificate();
  if (!certificate) {
    DiagLogExtensions::DiagWarn(logger_, D::TavrinServer_Log_UserAttemptedToLogInButDidnTProvideAnyCertificate, name);
    return false;
  }
  if (!Validation::IsBlank(user.CertificateThumbprint) &&
      !Utils::DoesCertificateSha256ThumbprintMatch(certificate, *user.CertificateThumbprint)) {
    DiagLogExtensions::DiagWarn(logger_,
                                D::TavrinServer_Log_UserAttemptedToLogInWithACertificateThatHasAnInvalidThumbpri, name);
    return false;
  }
  if (user.MustProvideValidCertificate) {
    std::vector<ChainElementStatus> statuses;
    std::string error;
    if (!BuildClientCertificateChain(certificate, statuses, error)) {
      if (!error.empty())
        DiagLogExtensions::DiagWarn(logger_, D::TavrinServer_Log_ClientCertificateChainCheckFailed, error);
      DiagLogExtensions::DiagWarn(logger_, D::TavrinServer_Log_UserProvidedACertificateThatIsInvalidSubjectIssuer, name,
                                  certificate.Subject(), certificate.Issuer());
      for (const auto& status : statuses) {
        DiagLogExtensions::DiagWarn(logger_, D::Common_Log_ChainElementSubjectStatus, status.Subject, status.Status);
      }
      return false;
    }
  }
  DiagLogExtensions::DiagInfo(logger_, D::TavrinServer_Log_UserProvidedAValidCertificate, name);
  return true;
}

void TavrinServer::RecordFailedLogin(RequestContext& context, const std::string& reason) {
  const std::string endpoint = context.Session() ? context.Session()->RemoteEndpoint() : std::string();
  const std::string address = LoginThrottle::AddressOfEndpoint(endpoint);
  // The link's attempt ends now as a failure of its address and account (an attempt that ends
  // without a word, a challenge never answered, counts the same when its link goes).
  if (context.Session()) context.Session()->EndLoginAttempt(false);
  DiagLogExtensions::DiagWarn(
      logger_, DiagTextId::TavrinServer_Log_LoginFailedFromAddress, PrintableName(context.User()), endpoint, reason,
      address, static_cast<std::int64_t>(loginThrottle_->Penalty(address, LoginThrottle::Clock::now()).count()));
}

std::shared_ptr<TavrinResult> TavrinServer::OnUserLoginRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const LoginRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<LoginResult>(ResultCode::InvalidParameters);

  // 1. Version.
  Version clientVersion(std::string("Beta"), 0, 8, 4);
  if (const auto& connection = context.Connection()) {
    if (auto auth = connection->ReceivedAuth(); auth && auth->ClientVersion) clientVersion = *auth->ClientVersion;
  }
  const Version& serverVersion = Version::Current();
  if (Version::IsVersionAtLeast(&serverVersion, 0, 9, 0) &&
      !Version::IsClientCompatibleWithServer(&clientVersion, &serverVersion)) {
    auto result = std::make_shared<LoginResult>(ResultCode::IncompatibleVersion);
    result->Msg = "Client version '" + clientVersion.ToString() + "' is incompatible with server version '" +
                  serverVersion.ToString() + "'.";
    return result;
  }

  // 2. The user, by login name ignoring case. An unknown name gets a password challenge that looks
  // like any other (its key derived from the log-in secret and the name) and fails at its answer,
  // so the reply does not tell which names exist.
  const std::string loginName = request->Username.value_or("");
  User* user = Validation::IsBlank(loginName) ? nullptr : userDatabase_.FindUserByLoginName(loginName);
  if (!user) return UnanswerablePasswordChallenge(context, loginName);

  // 3. Certificate rules.
  if (user->MustProvideValidCertificate || !Validation::IsBlank(user->CertificateThumbprint)) {
    if (!CheckClientCertificate(context.User(), *user, *request)) {
      RecordFailedLogin(context, "certificate refused");
      return std::make_shared<LoginResult>(ResultCode::InvalidCertificate);
    }
  }

  // 4. Logged-in users.
  const std::int32_t userId = user->Id;
  const std::string machineName = request->MachineName.value_or("");
  {
    std::lock_guard guard(loggedInUsersLock_);
    auto it = loggedInUsers_.find(userId);
    if (it == loggedInUsers_.end()) {
      loggedInUsers_.emplace(userId, LoggedInUser{user->Name.value_or(""), userId, 1, machineName});
    } else if (it->second.MachineName != machineName) {
      return std::make_shared<LoginResult>(ResultCode::UserLoggedInFromAnotherMachine);
    } else {
      ++it->second.RefCount;
    }
  }

  // 5. Last access (kept in memory; saved with the next change of the database).
  user->LastAccessTimeStamp = DateTime::UtcNow().Ticks;

  // 6. Method.
  const std::string method =
      Validation::IsBlank(user->AuthMethod) ? std::string(UserDatabase::PasswordAuthMethod) : *user->AuthMethod;
  auto result = std::make_shared<LoginResult>(ResultCode::Ok);
  if (method == UserDatabase::SsoAuthMethod || method == "Open ID Connect") {
    // 8. OpenID Connect.
    const auto& oidc = configuration_.OIDC;
    if (!oidc || Validation::IsBlank(oidc->Authority) || Validation::IsBlank(oidc->ClientId)) {
      RollbackLoggedInUserRefCount(userId);
      auto refused = std::make_shared<LoginResult>(ResultCode::NotImplemented);
      refused->MsgKey = "OIDC_NotConfiguredOnServer";
      refused->MsgArgs = TextArguments();
      return refused;
    }
    OIDCChallenge challenge;
    challenge.Authority = oidc->Authority;
    challenge.ClientId = oidc->ClientId;
    challenge.Audience = Validation::IsBlank(oidc->Audience) ? oidc->ClientId : oidc->Audience;
    challenge.Scopes = oidc->Scopes;
    challenge.AuthorizeEndpoint = oidc->AuthorizeEndpoint;
    challenge.TokenEndpoint = oidc->TokenEndpoint;
    challenge.RedirectUri = oidc->RedirectUri;
    challenge.RequirePkce = oidc->RequirePkce;
    challenge.UserNameClaim = Validation::IsBlank(oidc->UserNameClaim)
                                  ? std::string(OIDCConfiguration::DefaultUserNameClaim)
                                  : *oidc->UserNameClaim;
    challenge.Nonce = RandomToken();
    {
      std::lock_guard guard(sessionsLock_);
      if (auto it = sessions_.find(userId); it != sessions_.end()) {
        challenge.SessionId = it->second.Id;
        challenge.SessionRefreshChallenge = Crypto::EncryptString(RandomToken(), it->second.SessionKey);
      }
    }
    if (context.Session()) context.Session()->SetPendingChallenge(challenge);
    // Its user goes through a browser to answer it.
    if (const auto& link = context.Connection()) link->ExtendLoginDeadline(params_.Limits.OidcLoginTimeout);
    result->OIDC = std::move(challenge);
    return result;
  }

  // 7. Password. A user without a key can never answer: the same challenge as an unknown name.
  const auto key = GetUserKey(userId);
  if (!key) {
    RollbackLoggedInUserRefCount(userId);
    return UnanswerablePasswordChallenge(context, loginName);
  }
  PasswordChallenge challenge;
  challenge.Challenge = Crypto::EncryptString(RandomToken(), *key);
  if (context.Session()) context.Session()->SetPendingChallenge(challenge);
  result->PW = std::move(challenge);
  return result;
}

std::shared_ptr<TavrinResult> TavrinServer::UnanswerablePasswordChallenge(RequestContext& context,
                                                                          const std::string& loginName) {
  PasswordChallenge challenge;
  challenge.Challenge = Crypto::EncryptString(RandomToken(), UnknownLoginKey(loginName));
  if (context.Session()) context.Session()->SetPendingChallenge(challenge);
  auto result = std::make_shared<LoginResult>(ResultCode::Ok);
  result->PW = std::move(challenge);
  return result;
}

bool TavrinServer::ValidateChallenge(const User& user, const std::string& challenge, const std::string& response,
                                     const std::optional<TavrinKey>& key) const {
  if (!key) return false;
  try {
    const auto plain = Crypto::DecryptString(challenge, *key);
    const auto answer = Crypto::DecryptString(response, *key);
    if (!plain || plain->empty() || !answer) return false;
    // The client appends the login name as the user typed it; the user was found by that name
    // ignoring case, so the name part is compared the same way. The challenge part is exact.
    const std::string prefix = *plain + "-";
    if (answer->size() <= prefix.size() || answer->compare(0, prefix.size(), prefix) != 0) return false;
    return NameComparison::EqualsIgnoreCase(std::string_view(*answer).substr(prefix.size()),
                                            user.LoginName.value_or(""));
  } catch (const std::exception&) {
    // An answer too short to hold an IV is a wrong answer; the caller logs the failed log-in.
    return false;
  }
}

std::shared_ptr<TavrinResult> TavrinServer::OnUserLoginChallengeResponseRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const LogInChallengeResponseRequest*>(context.OriginalRequest().get());
  const std::string requestUser = context.User();
  const User* user = Validation::IsBlank(requestUser) ? nullptr : userDatabase_.FindUserByLoginName(requestUser);
  const auto& session = context.Session();

  bool proven = false;
  std::string failure = user ? "wrong challenge answer" : "unknown login name";
  if (user && request && session) {
    const ClientSession::Challenge pending = session->PendingChallenge();
    if (const auto* password = std::get_if<PasswordChallenge>(&pending)) {
      proven = ValidateChallenge(*user, password->Challenge.value_or(""), request->Response.value_or(""),
                                 GetUserKey(user->Id));
    } else if (const auto* oidc = std::get_if<OIDCChallenge>(&pending)) {
      proven = ProveOpenIdConnectAnswer(*user, requestUser, *oidc, *request, failure);
    }
  }
  if (!user || !request || !session || !proven) {
    // The link is closed after this answer: one guess per link, and the address and the account
    // are slowed. An unknown name is answered as a wrong password is.
    context.CloseConnectionAfterReply();
    RecordFailedLogin(context, failure);
    return std::make_shared<LogInChallengeResponseResult>(ResultCode::InvalidCredentials, std::string("Disconnect"));
  }

  // The link now counts among the client links of its account and its address, and of the server
  // (a file server's does not); beyond a limit the log-in is refused, and the link goes.
  const bool fileServer = IsFileServerUser(*user);
  std::unique_ptr<ClientLinkQuota::Slot> slot;
  std::string refusal = "The server holds its most connections.";
  if (!fileServer) {
    slot = clientLinks_->Take(user->Id, LoginThrottle::AddressOfEndpoint(session->RemoteEndpoint()),
                              IsAdministrator(*user), refusal);
  }
  const auto& link = context.Connection();
  if ((!fileServer && !slot) || (link && !link->Admit(!fileServer))) {
    context.CloseConnectionAfterReply();
    session->EndLoginAttempt(true);
    DiagLogExtensions::DiagWarn(logger_, DiagTextId::TavrinServer_Log_LoginRefusedForConnectionLimit,
                                PrintableName(requestUser), session->RemoteEndpoint(), refusal);
    return std::make_shared<LogInChallengeResponseResult>(ResultCode::ConnectionRefused, refusal);
  }
  session->SetLinkSlot(std::move(slot));

  std::string sessionId;
  TavrinKey sessionKey;
  {
    std::lock_guard guard(sessionsLock_);
    auto it = sessions_.find(user->Id);
    if (it == sessions_.end()) {
      UserSession created;
      created.Id = NewSessionId();
      created.UserName = user->Name.value_or("");
      created.SessionKey = Crypto::GenerateTavrinKey(RandomToken());
      it = sessions_.emplace(user->Id, std::move(created)).first;
    }
    it->second.LastUse = std::chrono::system_clock::now();
    it->second.RemoteEndpoint = session->RemoteEndpoint();
    sessionId = it->second.Id;
    sessionKey = it->second.SessionKey;
  }
  session->ClearPendingChallenge();
  session->SetUser(user->Name.value_or(""));
  session->SetLoggedIn(true);
  session->EndLoginAttempt(true);
  // Only now is the link the user's.
  DiagLogExtensions::DiagInfo(logger_, DiagTextId::TavrinServer_Log_UserHasConnectedFrom,
                              PrintableName(user->Name.value_or("")), session->RemoteEndpoint());
  return std::make_shared<LogInChallengeResponseResult>(ResultCode::Ok, sessionId, sessionKey);
}

std::shared_ptr<TavrinResult> TavrinServer::OnUserLogOutRequest(RequestContext& context) {
  DiagLogExtensions::DiagInfo(logger_, DiagTextId::TavrinServer_Log_UserLoggedOut, PrintableName(context.User()));
  const std::int32_t userId = TavrinStringExtension::TavrinHashCode(context.User());
  {
    std::lock_guard guard(loggedInUsersLock_);
    if (auto it = loggedInUsers_.find(userId); it != loggedInUsers_.end()) {
      if (it->second.RefCount <= 1) {
        loggedInUsers_.erase(it);
      } else {
        --it->second.RefCount;
      }
    }
  }
  context.CloseConnectionAfterReply();
  return std::make_shared<TavrinResult>(ResultCode::Ok);
}

void TavrinServer::RollbackLoggedInUserRefCount(std::int32_t userId) {
  std::lock_guard guard(loggedInUsersLock_);
  auto it = loggedInUsers_.find(userId);
  if (it == loggedInUsers_.end()) return;
  if (it->second.RefCount <= 1) {
    loggedInUsers_.erase(it);
  } else {
    --it->second.RefCount;
  }
}

}  // namespace tavrin

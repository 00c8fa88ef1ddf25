// TavrinClient: set-up, log-in with its certificate trust and challenges, release, state queries
// and the logging of outcomes. The operations are in TavrinClientOperations.cpp.
#include "Client/TavrinClient.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "Common/base/TavrinRequest.h"
#include "Common/base/Version.h"
#include "Common/crypto/Crypto.h"
#include "Common/crypto/LogInToken.h"
#include "Common/crypto/NameKeyCache.h"
#include "Common/crypto/SelfSignedClientCertificate.h"
#include "Common/crypto/UtilsCertificates.h"
#include "Common/files/UtilsFiles.h"
#include "Common/net/TlsSessionStore.h"
#include "Common/net/UtilsEndpoints.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/RegisterJsonTypes.h"

namespace tavrin {

namespace {

constexpr std::string_view kAuthToken = "Token";
constexpr std::string_view kSsoTokenFailure = "Failed to acquire SSO token.";

bool IsBlankText(const std::optional<std::string>& text) { return !text || IsBlank(*text); }

// The 36-character hyphenated form of a GUID: 8-4-4-4-12 hexadecimal digits.
bool IsGuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !TavrinRequest::Validation::IsHexCharacter(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

// The key under which session key files are kept: derived from the machine name.
TavrinKey MachineKey() { return NameKeyCache::KeyOf(Utils::GetMachineName()); }

// Cancels by itself after a time-out, or when the caller's CancellationToken is cancelled: for a
// wait of the caller's own (the OpenID Connect token's). The watcher ends as soon as the scope
// does. A log-in's links take the caller's token's own stop token, with no thread of their own.
class CancellationRelay {
 public:
  CancellationRelay(CancellationToken token, std::chrono::milliseconds limit)
      : token_(std::move(token)), limit_(limit) {
    watcher_ = std::thread([this] { Watch(); });
  }
  ~CancellationRelay() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    watcher_.join();
  }
  CancellationRelay(const CancellationRelay&) = delete;
  CancellationRelay& operator=(const CancellationRelay&) = delete;

  // A token that is cancelled when the caller's is, or when the time-out passed.
  CancellationToken Token() const { return linked_.Token(); }
  bool TimedOut() const { return timedOut_.load(); }

 private:
  void Watch() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (token_.IsCancellationRequested()) break;
      if (limit_.count() > 0 && std::chrono::steady_clock::now() - start >= limit_) {
        timedOut_ = true;
        break;
      }
      wake_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (!done_) linked_.Cancel();
  }

  CancellationToken token_;
  std::chrono::milliseconds limit_;
  CancellationSource linked_;
  std::atomic<bool> timedOut_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread watcher_;
};

void WriteKeepAliveLine(const LogManager::AotLog* logger, const TcpConnection::Ptr& connection) {
  if (!logger) return;
  LogManager::Write(logger->Name(), LogManager::kInfo,
                    LogManager::AotLog::Format("Keepalive ping received from server on '{0}'.",
                                               connection ? FormatArg(connection->Name()) : FormatArg()));
}

}  // namespace

TavrinClient::TavrinClient() = default;

TavrinClient::~TavrinClient() { Release(); }

bool TavrinClient::Initialize(const std::string& clientName, const std::string& endpoint) {
  RegisterAllJsonTypes();
  clientName_ = clientName;
  endpoint_ = endpoint;
  logger_ = &LogManager::GetLogger("[client][" + clientName + "]");
  return true;
}

void TavrinClient::Release() {
  if (connection_) {
    connection_->Close();
    connection_.reset();
  }
  loggedIn_ = false;
}

bool TavrinClient::IsConnectionOpened() const { return connection_ && !connection_->Terminated() && loggedIn_; }

bool TavrinClient::IsConnectionFaulted() const { return connection_ && connection_->Faulted(); }

void TavrinClient::OnTcpConnectionPingReceived(const TcpConnection::Ptr& connection) const {
  WriteKeepAliveLine(logger_, connection);
}

TcpConnection::Ptr TavrinClient::MakeConnection() {
  auto connection = TcpConnection::Create(logger_, TcpConnectionFrameLimits::ServerConnection(),
                                          TcpConnectionTimeouts::Default(), false);
  // The handler may run after this client is gone (the link's reading thread), so it holds only
  // the process-wide logger.
  const LogManager::AotLog* logger = logger_;
  connection->OnPingReceived.Add([logger](const TcpConnection::Ptr& link) { WriteKeepAliveLine(logger, link); });
  return connection;
}

// ---- Logging ------------------------------------------------------------------------------

void TavrinClient::LogResult(int level, const std::string& text) const {
  if (!logger_) return;
  switch (level) {
    case 0:
      LogManager::Write(logger_->Name(), LogManager::kInfo, text);
      break;
    case 1:
      LogManager::Write(logger_->Name(), LogManager::kWarn, text);
      break;
    case 2:
      LogManager::Write(logger_->Name(), LogManager::kError, text);
      break;
    default:
      break;
  }
}

namespace {
std::int64_t ElapsedMilliseconds(const std::chrono::steady_clock::time_point* started) {
  if (!started) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *started).count();
}
}  // namespace

void TavrinClient::LogIt(DiagTextId commandTextId, const TavrinResult& result,
                         const std::chrono::steady_clock::time_point* started,
                         const std::vector<FormatArg>& arguments) const {
  if (result.Code == ResultCode::Ok) return;
  const std::int64_t elapsed = ElapsedMilliseconds(started);
  const std::string command = Text::Diag(commandTextId, FormatArgs(std::span<const FormatArg>(arguments)));
  LogResult(2, Text::Diag(DiagTextId::TavrinClient_Log_CommandResult, command, elapsed, result.ToString()));
}

void TavrinClient::LogCommand(const CommandText& command, const TavrinResult& result,
                              std::chrono::steady_clock::time_point started) const {
  if (command.id) {
    LogIt(*command.id, result, &started, command.arguments);
    return;
  }
  if (!command.format || result.Code == ResultCode::Ok) return;
  const std::int64_t elapsed = ElapsedMilliseconds(&started);
  const std::string text =
      LogManager::AotLog::Format(*command.format, FormatArgs(std::span<const FormatArg>(command.arguments)));
  LogResult(2, Text::Diag(DiagTextId::TavrinClient_Log_CommandResult, text, elapsed, result.ToString()));
}

// ---- Session key files --------------------------------------------------------------------

std::optional<std::string> TavrinClient::SessionKeyFilePath(const std::string& sessionId) {
  if (!IsGuidText(sessionId)) return std::nullopt;
  return Utils::GetApplicationDataPath() + "Sessions/" + sessionId + ".json";
}

void TavrinClient::WriteSessionKeyFile(const std::optional<std::string>& sessionId,
                                       const std::optional<TavrinKey>& key) const {
  if (!sessionId || sessionId->empty() || !key) return;
  std::optional<std::string> path;
  try {
    path = SessionKeyFilePath(*sessionId);
  } catch (const std::exception& e) {
    LogResult(1, "Session key not kept: " + LogManager::ExceptionText(e));
    return;
  }
  if (!path) {
    LogResult(1, "Session key not kept: the server's session id is not a GUID.");
    return;
  }
  std::error_code ec;
  if (std::filesystem::exists(*path, ec)) return;
  if (!Utils::SerializeAndSaveToFile(*key, *path, MachineKey(), false)) {
    LogResult(1, "Session key not kept: the file could not be written.");
  }
}

// ---- Log-in -------------------------------------------------------------------------------

TavrinResult TavrinClient::Login(const std::string& loginName, const TavrinKey& userKey, bool mustTrustServer,
                                 X509Certificate clientCertificate, OIDCTokenAcquireHandler tokenHandler,
                                 CancellationToken cancel, std::int32_t tokenTimeoutMilliseconds,
                                 std::optional<std::string> expectedServerSha256Thumbprint,
                                 ServerApprovalCallback approveServer) {
  // A client serves one log-in; a link left from an earlier attempt is closed, never leaked.
  Release();
  loginName_ = loginName;
  approvedThumbprint_.reset();
  const auto started = std::chrono::steady_clock::now();
  if (logger_) DiagLogExtensions::DiagInfo(logger_, DiagTextId::TavrinClient_Log_AttemptingToConnectTo, endpoint_);

  std::string address;
  int port = -1;
  TavrinResult outcome = Utils::ResolveEndpointToIPAddress(endpoint_, address, port);
  if (outcome.Code == ResultCode::Ok) {
    try {
      outcome =
          LoginExchange(address, port, userKey, mustTrustServer, std::move(clientCertificate), tokenHandler, cancel,
                        tokenTimeoutMilliseconds, std::move(expectedServerSha256Thumbprint), approveServer);
    } catch (const std::exception& e) {
      const std::string message = e.what();
      if (message.find("The remote certificate was rejected by the provided") != std::string::npos) {
        outcome = TavrinResult(ResultCode::InvalidServerCertificate);
      } else if (dynamic_cast<const std::system_error*>(&e)) {
        outcome = TavrinResult(ResultCode::ConnectionRefused);
      } else {
        outcome = TavrinResult(ResultCode::Exception);
        if (logger_) {
          logger_->ErrorFormat("Exception while connecting to {0}\n{1}", "ssl:" + address + ":" + std::to_string(port),
                               message);
        }
      }
    }
  }

  LogIt(DiagTextId::TavrinClient_Log_Command_Login, outcome, &started, {FormatArg(loginName)});
  if (outcome.Code != ResultCode::Ok) {
    Utils::InvalidateHostnameIPCache();
  } else {
    loggedIn_ = true;
  }
  return outcome;
}

TavrinResult TavrinClient::LoginExchange(const std::string& address, int port, const TavrinKey& userKey,
                                         bool mustTrustServer, X509Certificate clientCertificate,
                                         const OIDCTokenAcquireHandler& tokenHandler, const CancellationToken& cancel,
                                         std::int32_t tokenTimeoutMilliseconds,
                                         std::optional<std::string> expectedThumbprint,
                                         const ServerApprovalCallback& approveServer) {
  // The links stop when the caller cancels: the callbacks they register run on the caller's
  // cancelling thread.
  const std::stop_token stop = cancel.StopToken();

  // Trust on first use: learn the server's thumbprint on a link that carries nothing, ask, then
  // connect again pinned to the approved thumbprint with the caller's certificate.
  if (IsBlankText(expectedThumbprint) && approveServer) {
    auto probe = MakeConnection();
    connection_ = probe;
    X509Certificate presented = probe->ProbeServerCertificate(address, port, stop);
    const std::string fault = probe->FaultReason();
    probe->Close();
    connection_.reset();
    std::optional<std::string> thumbprint = Utils::GetSha256ThumbprintFromCertificate(presented);
    // No certificate came: nothing answered there, which is no fault of a certificate.
    if (IsBlankText(thumbprint)) {
      TavrinResult unreached(ResultCode::Failed);
      if (!fault.empty()) unreached.Msg = fault;
      return unreached;
    }
    if (!approveServer(*thumbprint)) {
      return TavrinResult(ResultCode::InvalidServerCertificate);
    }
    expectedThumbprint = thumbprint;
    approvedThumbprint_ = thumbprint;
  }

  auto connection = MakeConnection();
  connection_ = connection;
  // A kept session resumes only on a link pinned to its certificate's thumbprint. It also carries
  // the certificate this end presented when it was made, which a resumed link presents again: it
  // is kept for the user and that certificate's thumbprint, and offered only while this end would
  // present the same one (the caller's, or the user's saved self-signed one), so that a log-in with
  // another one (or with none) runs a full handshake and presents its own. A self-signed
  // certificate deleted, replaced or due to be made anew offers no session: the server would pin
  // the old one in the transfer contracts, which a link to a file server that runs a full
  // handshake could not present.
  const bool resumable = !tlsSessionFile_.empty() && !mustTrustServer && !IsBlankText(expectedThumbprint);
  const auto ownerWith = [this](const std::optional<std::string>& thumbprint) {
    return thumbprint && !thumbprint->empty() ? loginName_ + "\n" + *thumbprint : std::string();
  };
  std::string sessionOwner;
  if (resumable)
    sessionOwner = ownerWith(clientCertificate ? Utils::GetSha256ThumbprintFromCertificate(clientCertificate)
                                               : SelfSignedClientCertificate::SavedThumbprint());
  bool offered = false;
  if (!sessionOwner.empty()) {
    auto session = TlsSessionStore::Find(tlsSessionFile_, endpoint_, sessionOwner, *expectedThumbprint);
    offered = !session.empty();
    connection->SetSessionToResume(std::move(session));
  }
  if (!connection->SetUpAsClientSide(address, port, std::move(clientCertificate), mustTrustServer,
                                     IsBlankText(expectedThumbprint) ? std::nullopt : expectedThumbprint, std::nullopt,
                                     stop)) {
    if (offered) TlsSessionStore::Forget(tlsSessionFile_, endpoint_, sessionOwner);
    if (auto error = connection->ServerCertificateValidationError()) {
      return TavrinResult(ResultCode::InvalidServerCertificate, *error);
    }
    return TavrinResult(ResultCode::Failed);
  }

  // The server sends pings while a request waits; the link itself has no idle limit.
  connection->SetTimeout(false, 60);
  auto auth = std::make_shared<Auth>();
  auth->User = loginName_;
  auth->Token = std::string(kAuthToken);
  auth->ClientVersion = Version::Current();
  std::shared_ptr<json::Record> reply = connection->SendRequest(auth, kRequestTimeoutMilliseconds);
  auto* replyResult = dynamic_cast<TavrinResult*>(reply.get());
  if (!replyResult) return TavrinResult(ResultCode::Failed);
  if (replyResult->Code != ResultCode::Ok) return static_cast<const TavrinResult&>(*replyResult);
  auto* login = dynamic_cast<LoginResult*>(replyResult);
  if (!login) return TavrinResult(ResultCode::Failed);

  std::shared_ptr<LogInChallengeResponseRequest> answer;
  if (login->PW) {
    std::optional<std::string> challenge;
    if (login->PW->Challenge) {
      try {
        challenge = Crypto::DecryptString(*login->PW->Challenge, userKey);
      } catch (const std::invalid_argument&) {
        // Too short to hold an IV: not a challenge of ours; no answer.
        LogResult(1, "The server's password challenge is malformed.");
      }
    }
    if (challenge) {
      answer = std::make_shared<LogInChallengeResponseRequest>(
          Crypto::EncryptString(*challenge + "-" + loginName_, userKey), std::nullopt);
    }
  } else if (login->OIDC) {
    if (auto ended = AnswerOpenIdConnect(*login->OIDC, tokenHandler, cancel, tokenTimeoutMilliseconds, answer)) {
      return *ended;
    }
  }
  if (!answer) return TavrinResult(ResultCode::Failed);

  reply = connection->SendRequest(answer, kRequestTimeoutMilliseconds);
  replyResult = dynamic_cast<TavrinResult*>(reply.get());
  if (!replyResult) return TavrinResult(ResultCode::Failed);
  if (auto* accepted = dynamic_cast<LogInChallengeResponseResult*>(replyResult)) {
    if (accepted->Code == ResultCode::Ok) {
      WriteSessionKeyFile(accepted->SessionId, accepted->SessionKey);
      // A resumed session is offered again until it is stale; a full handshake's new one is kept.
      if (resumable && !connection->ResumedSession()) {
        // Kept for the certificate the handshake presented (a new self-signed one included).
        const auto session = connection->ResumableSession();
        const std::string owner = session.empty()
                                      ? std::string()
                                      : ownerWith(Utils::GetSha256ThumbprintFromCertificate(connection->Certificate()));
        if (!owner.empty() && !TlsSessionStore::Keep(tlsSessionFile_, endpoint_, owner, *expectedThumbprint, session))
          LogResult(1, "TLS session not kept: the file could not be written.");
      }
    }
  }
  return static_cast<const TavrinResult&>(*replyResult);
}

std::optional<TavrinResult> TavrinClient::AnswerOpenIdConnect(
    const OIDCChallenge& challenge, const OIDCTokenAcquireHandler& tokenHandler, const CancellationToken& cancel,
    std::int32_t tokenTimeoutMilliseconds, std::shared_ptr<LogInChallengeResponseRequest>& answer) const {
  if (!tokenHandler) {
    return TavrinResult(ResultCode::NotImplemented, UserTextId::OIDC_TokenHandlerNotConfigured, TextArguments());
  }

  // A session this client already holds the key of lets it answer without a fresh nonce.
  std::optional<std::string> refreshAnswer;
  if (challenge.SessionId && challenge.SessionRefreshChallenge) {
    if (auto path = SessionKeyFilePath(*challenge.SessionId)) {
      std::error_code ec;
      if (std::filesystem::exists(*path, ec)) {
        if (auto sessionKey = Utils::LoadAndDeserializeFromFile<TavrinKey>(*path, MachineKey(), false)) {
          std::optional<std::string> text;
          try {
            text = Crypto::DecryptString(*challenge.SessionRefreshChallenge, *sessionKey);
          } catch (const std::invalid_argument&) {
            LogResult(1, "The server's session-refresh challenge is malformed.");
          }
          if (text && !text->empty()) refreshAnswer = Crypto::EncryptString(*text + "-" + loginName_, *sessionKey);
        }
      }
    }
  }

  std::optional<OIDCTokenResult> token;
  {
    CancellationRelay relay(cancel, std::chrono::milliseconds(std::max<std::int32_t>(tokenTimeoutMilliseconds, 0)));
    OIDCTokenAcquireContext context;
    context.CanRefreshSession = refreshAnswer.has_value();
    try {
      token = tokenHandler(challenge, context, relay.Token());
    } catch (const OperationCanceledError&) {
      return TavrinResult(ResultCode::Timeout, UserTextId::OIDC_LoginCancelledOrTimedOut, TextArguments());
    } catch (const std::exception& e) {
      return TavrinResult(ResultCode::Failed, UserTextId::OIDC_LoginFailedWithReason,
                          TextArguments{std::optional<std::string>(e.what())});
    }
  }
  if (!token) return TavrinResult(ResultCode::InvalidCredentials, std::string(kSsoTokenFailure));
  if (!token->HasSucceeded()) {
    return TavrinResult(ResultCode::InvalidCredentials, token->Error ? *token->Error : std::string(kSsoTokenFailure));
  }
  answer = std::make_shared<LogInChallengeResponseRequest>(token->IdToken, refreshAnswer);
  return std::nullopt;
}

}  // namespace tavrin

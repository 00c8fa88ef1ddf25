#include "tavhost/StandaloneFileServerController.h"

#include "Common/base/LogManager.h"
#include "Common/base/TavrinRequest.h"
#include "Common/crypto/LogInToken.h"
#include "Common/net/UtilsEndpoints.h"
#include "Common/text/WhiteSpace.h"
#include "Hosting/HostingValues.h"
#include "TavrinSCM/NameComparison.h"

namespace tavrin {

namespace {

// How often a worker waiting for the user's answer looks whether the question was withdrawn.
constexpr std::chrono::milliseconds kQuestionPoll{200};

// An endpoint on this machine: the loopback names and addresses, or the machine's own name.
bool IsThisMachine(std::string_view host) {
  for (std::string_view local : {"localhost", "127.0.0.1", "::1", "[::1]"})
    if (NameComparison::EqualsIgnoreCase(host, local)) return true;
  return NameComparison::EqualsIgnoreCase(host, Utils::GetMachineName());
}

}  // namespace

StandaloneFileServerController::StandaloneFileServerController(UIDispatcher& dispatcher, HostSettings& settings,
                                                               Texts texts, ViewHandler onView, TrustAsker askTrust,
                                                               HostedServerFacts hostedServer)
    : dispatcher_(dispatcher),
      settings_(settings),
      texts_(std::move(texts)),
      onView_(std::move(onView)),
      askTrust_(std::move(askTrust)),
      hostedServer_(std::move(hostedServer)) {
  statusText_ = texts_.Status(StatusText::Disconnected);
  syncText_ = texts_.UpToDate();
}

StandaloneFileServerController::~StandaloneFileServerController() { Close(); }

std::optional<std::string> StandaloneFileServerController::PinnedThumbprintFor(
    const std::string& serverEndpoint) const {
  std::string host;
  int port = -1;
  if (hostedServer_ && Utils::ParseEndpoint(TrimBlank(serverEndpoint), host, port))
    if (auto hosted = hostedServer_(); hosted && hosted->second == port && IsThisMachine(TrimBlank(host)))
      return hosted->first;
  const auto& config = settings_.Record().PreviousFSConfig;
  if (config && !TavrinRequest::Validation::IsBlank(config->ServerCertificateSha256Thumbprint))
    return config->ServerCertificateSha256Thumbprint;
  return std::nullopt;
}

std::optional<StandaloneFileServerController::FieldError> StandaloneFileServerController::Toggle(const Fields& fields) {
  if (host_.Current()) {
    Stop();
    return std::nullopt;
  }
  // An own endpoint of port 0 would take one at random, and be saved.
  auto port = Hosting::ParsePort(fields.Port);
  if (!port) return FieldError::InvalidPort;
  {
    std::lock_guard guard(textLock_);
    statusText_ = texts_.Status(StatusText::ConnectingToServer);
    closing_ = false;
  }
  port_ = *port;
  location_ = fields.Location;
  certificate_ = fields.Certificate;
  CertificateReference reference = fields.Certificate.value_or(CertificateReference());
  bool generated = false;
  X509Certificate certificate = Hosting::FileServerCertificate(&reference, generated);
  // A certificate that was chosen but no longer loads stops the start, as any other start failure
  // does: presenting a self-signed one instead would hide the fault from whoever pinned the one
  // chosen. The reason names the file, never its password.
  if (generated && reference.CertificateSource != CertificateReference::Source::None) {
    LogManager::GetLogger("[FS][" + fields.Name + "]")
        .Error(reference.LoadError.value_or("The client certificate was not loaded."));
    {
      std::lock_guard guard(textLock_);
      statusText_ = texts_.Status(StatusText::FailedToInitialize);
    }
    Refresh();
    return std::nullopt;
  }
  std::optional<std::string> pinned =
      fields.MustTrustServer ? std::nullopt : PinnedThumbprintFor(fields.ServerEndpoint);
  TavrinFileServer::InitParams params =
      Hosting::FileServerStartParams({fields.Name, fields.Password, *port, fields.ServerEndpoint, fields.Location,
                                      fields.MustTrustServer, pinned, std::move(certificate)});
  if (!fields.MustTrustServer)
    params.ApproveServer = [this, endpoint = fields.ServerEndpoint](const std::string& thumbprint) {
      return AskTrust(endpoint, thumbprint);
    };
  host_.Start(
      std::move(params), [this](Status status) { OnStatusChanged(status); },
      [this](const std::string& text) { OnSyncStatusChanged(text); });
  Refresh();
  return std::nullopt;
}

void StandaloneFileServerController::Stop() {
  std::shared_ptr<TrustQuestion> question;
  {
    std::lock_guard guard(textLock_);
    closing_ = true;
    question = std::move(question_);
  }
  // The worker may be waiting for the user: it is answered first, or the stop would wait forever.
  if (question) question->Withdraw();
  host_.Stop();
  {
    std::lock_guard guard(textLock_);
    statusText_ = texts_.Status(StatusText::Disconnected);
  }
  Refresh();
}

void StandaloneFileServerController::Close() {
  alive_.reset();
  std::shared_ptr<TrustQuestion> question;
  {
    std::lock_guard guard(textLock_);
    closing_ = true;
    question = std::move(question_);
  }
  if (question) question->Withdraw();
  host_.Stop();
}

// The file server's worker, or the start (FailedToInitialize).
void StandaloneFileServerController::OnStatusChanged(Status status) {
  std::optional<StatusText> text;
  switch (status) {
    case Status::Connected:
      text = StatusText::Connected;
      break;
    case Status::FailedToInitialize:
      text = StatusText::FailedToInitialize;
      break;
    case Status::FailedToConnect:
      text = StatusText::FailedToConnectToServer;
      break;
    // A running file server that lost its server shows it while it logs in again.
    case Status::Disconnected:
      text = StatusText::Disconnected;
      break;
    case Status::Connecting:
      text = StatusText::ConnectingToServer;
      break;
  }
  {
    std::lock_guard guard(textLock_);
    if (text) statusText_ = texts_.Status(*text);
  }
  if (status == Status::Connected) {
    // The thumbprint the links are pinned to now (approved by the user at the first log-in).
    auto fileServer = host_.Current();
    std::optional<std::string> thumbprint = fileServer ? fileServer->ServerSha256Thumbprint() : std::nullopt;
    Post([this, thumbprint] { settings_.SaveValidFileServerConfig(port_, location_, certificate_, thumbprint); });
  }
  // A failed file server is stopped by the holder after this handler: the view shows it gone.
  Post([this] { Refresh(); });
}

void StandaloneFileServerController::OnSyncStatusChanged(const std::string& text) {
  // The file server's progress texts are its own; its "Up-to-date" is the tab's state in the
  // interface language.
  std::string shown = text == TavrinFileServer::kSyncUpToDate ? texts_.UpToDate() : text;
  {
    std::lock_guard guard(textLock_);
    syncText_ = std::move(shown);
  }
  Post([this] { Refresh(); });
}

// The file server's worker, at its first log-in.
bool StandaloneFileServerController::AskTrust(const std::string& endpoint, const std::string& thumbprint) {
  auto question = std::make_shared<TrustQuestion>(endpoint, thumbprint);
  {
    std::lock_guard guard(textLock_);
    if (closing_) return false;
    question_ = question;
  }
  Post([this, question] {
    if (!question->IsWithdrawn() && askTrust_) askTrust_(question);
  });
  std::optional<bool> answer;
  while (!(answer = question->WaitFor(kQuestionPoll))) {
  }
  {
    std::lock_guard guard(textLock_);
    if (question_ == question) question_.reset();
  }
  return *answer;
}

void StandaloneFileServerController::Post(std::function<void()> step) {
  std::weak_ptr<int> alive = alive_;
  dispatcher_.Post([alive, step = std::move(step)] {
    if (!alive.expired()) step();
  });
}

StandaloneFileServerController::View StandaloneFileServerController::CurrentView() const {
  View view;
  auto fileServer = host_.Current();
  view.Running = fileServer != nullptr;
  view.BindingsEnabled = fileServer && fileServer->Status() == Status::Connected;
  std::lock_guard guard(textLock_);
  view.StatusText = statusText_;
  view.SyncText = syncText_;
  return view;
}

void StandaloneFileServerController::Refresh() {
  if (onView_) onView_(CurrentView());
}

}  // namespace tavrin

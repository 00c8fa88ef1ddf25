/*
 * Turns the tab's fields into the engine's start parameters, and the engine's reports into views.
 * Toggle chooses between Start and Stop by the current state, and Start hands the engine a handler
 * whose reports arrive in OnStatusChanged on the worker. The state and the kept message are
 * recorded there at once, while the rest is posted to the dispatcher, where Show builds the view.
 * params_ keeps the values of the last start until a report of Running has them saved.
 */
#include "tavhost/HostedServerController.h"

#include "Common/base/TavrinRequest.h"
#include "Common/crypto/LogInToken.h"

namespace tavrin {

namespace {

bool IsBlankText(const std::optional<std::string>& text) { return TavrinRequest::Validation::IsBlank(text); }

}  // namespace

HostedServerController::HostedServerController(UIDispatcher& dispatcher, HostSettings& settings,
                                               std::string appDataPath, ViewHandler onView)
    : dispatcher_(dispatcher),
      settings_(settings),
      appDataPath_(std::move(appDataPath)),
      onView_(std::move(onView)),
      params_(Hosting::ServerStartParams(appDataPath_)) {}

HostedServerController::~HostedServerController() { Close(); }

std::optional<HostedServerController::FieldError> HostedServerController::Toggle(const Fields& fields) {
  switch (status_.load()) {
    case Status::Offline:
    case Status::ErrorInitializing:
      return Start(fields);
    case Status::Running:
      Stop();
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<HostedServerController::FieldError> HostedServerController::Start(const Fields& fields) {
  // A port the engine would read as 0 would take one at random, and be saved.
  auto port = Hosting::ParsePort(fields.Port);
  if (!port) return FieldError::InvalidPort;
  auto defaultFileServerPort = Hosting::ParsePort(fields.DefaultFileServerPort);
  if (!defaultFileServerPort) return FieldError::InvalidDefaultFileServerPort;

  // Rebuilt at each start, so that nothing of an earlier attempt stays in a parameter not set
  // below.
  params_ = Hosting::ServerStartParams(appDataPath_);
  params_.ServerName = fields.Name;
  params_.ServerPort = *port;
  params_.ServerLocation = fields.Location;
  params_.DefaultFileServerPort = *defaultFileServerPort;
  params_.DefaultFileServerLocation = fields.DefaultFileServerLocation;
  params_.Certificate = fields.Certificate ? Utils::EncryptForThisMachine(*fields.Certificate) : std::nullopt;
  {
    std::lock_guard guard(messageLock_);
    keptMessage_.reset();
  }
  // Shown before the engine starts: afterwards it could overwrite a state the engine had already
  // reported.
  Show(Status::Initializing, std::nullopt);
  // Each start gets its own flag, and the handler holds the pointer by value, so late reports of
  // an earlier engine test that engine's flag and not the new one.
  startFailed_ = std::make_shared<std::atomic<bool>>(false);
  engines_.Start(params_, [this, failed = startFailed_](Status status, const std::optional<std::string>& message) {
    OnStatusChanged(*failed, status, message);
  });
  return std::nullopt;
}

void HostedServerController::Stop() {
  Show(Status::ShuttingDown, std::nullopt);
  engines_.Stop();
}

void HostedServerController::Close() {
  // Dropped before the wait, so that steps already queued find the pointer expired and do nothing.
  alive_.reset();
  engines_.StopAndWait(true);
  // Set after the wait, so that a report made during the stop does not leave another state behind.
  status_ = Status::Offline;
}

std::optional<std::pair<std::string, std::int32_t>> HostedServerController::RunningServer() const {
  if (status_ != Status::Running) return std::nullopt;
  auto engine = engines_.Current();
  if (!engine) return std::nullopt;
  return std::make_pair(engine->ServerCertificate().Sha256Thumbprint(), engine->ListeningPort());
}

void HostedServerController::OnStatusChanged(Status status, const std::optional<std::string>& message) {
  OnStatusChanged(*startFailed_, status, message);
}

// The engine's worker.
void HostedServerController::OnStatusChanged(std::atomic<bool>& failed, Status status,
                                             const std::optional<std::string>& message) {
  // A late progress report of the start-up never takes the tab back from Running.
  if (status_ == Status::Running && status == Status::Initializing) return;
  // An engine whose start failed stops itself: the tab keeps showing why, with Start usable.
  if (failed) return;
  // This first error still goes on to be shown; a later report of the same engine, such as Offline
  // from its shutdown, returns above.
  if (status == Status::ErrorInitializing) failed = true;
  status_ = status;
  {
    std::lock_guard guard(messageLock_);
    // A blank start-up message leaves the kept one alone: after "Loading" and then an error
    // without text, "Loading" is still there to show.
    if (status != Status::Initializing && status != Status::ErrorInitializing)
      keptMessage_.reset();
    else if (!IsBlankText(message))
      keptMessage_ = message;
  }
  std::weak_ptr<int> alive = alive_;
  dispatcher_.Post([this, alive, status, message] {
    // Tested before any member is touched, since the controller may be gone by now.
    if (alive.expired()) return;
    Show(status, message);
    if (status == Status::Running) {
      settings_.SaveValidServerConfig(params_);
      requiresAdmin_ = message && *message == "Requires admin";
    } else if (status == Status::ErrorInitializing) {
      // Goes to the engines directly: the controller's own Stop would show ShuttingDown over the
      // reason for the failure.
      engines_.Stop();
    }
  });
}

void HostedServerController::Show(Status status, const std::optional<std::string>& message) {
  status_ = status;
  View view;
  view.State = status;
  // An empty message counts as given and is not replaced by the kept one; ShowMessage then stays
  // false.
  if (message) {
    view.Message = *message;
  } else {
    std::lock_guard guard(messageLock_);
    view.Message = keptMessage_.value_or(std::string());
  }
  view.ShowMessage =
      (status == Status::Initializing || status == Status::ErrorInitializing) && !IsBlankText(view.Message);
  switch (status) {
    case Status::Offline:
    case Status::ErrorInitializing:
      view.ToggleText = View::Toggle::Start;
      view.ToggleEnabled = true;
      view.FieldsEnabled = true;
      break;
    // The view's defaults hold here: everything is disabled and the button keeps its text, so
    // Toggle cannot be pressed halfway through a change.
    case Status::Initializing:
    case Status::ShuttingDown:
      break;
    case Status::Running:
      view.ToggleText = View::Toggle::Stop;
      view.ToggleEnabled = true;
      view.BindingsEnabled = true;
      view.AdministrationAndLogsEnabled = true;
      break;
  }
  if (onView_) onView_(view);
}

}  // namespace tavrin

#include "tavhost/Windows/TemporaryAdministration.h"

#include <atomic>

#include "Server/TavrinServer.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Localization/UIText.h"
#include "UI/QtControllerViews.h"
#include "UI/QtDispatcher.h"
#include "UI/Windows/Administration/Administration.h"

namespace tavrin::DeskServer {

namespace {

constexpr int kPollMs = 10;

QString Text(const char* key) { return QString::fromStdString(UIText::GetByKey(key)); }

}  // namespace

// What the controller's events leave for the operation (written on its worker).
struct TemporaryAdministration::Signals {
  std::atomic<int> Connected{0};  // 0 not yet, 1 connected, 2 failed
  std::atomic<bool> Loaded{false};
};

// ---- The controller slot ----

TemporaryAdministration::ControllerSlot::ControllerSlot() = default;

TemporaryAdministration::ControllerSlot::~ControllerSlot() {
  // The controller's destructor takes it out of the process-wide slot; its views go after it.
  Controller.reset();
  Views.reset();
}

TavrinDC& TemporaryAdministration::ControllerSlot::Replace() {
  std::unique_ptr<TavrinDC> previous = std::move(Controller);
  std::unique_ptr<QtControllerViews> previousViews = std::move(Views);
  Views = std::make_unique<QtControllerViews>();
  Controller = std::make_unique<TavrinDC>(&QtDispatcher::Instance(), Views.get());
  Views->SetController(Controller.get());
  TavrinDC::SetInstance(Controller.get());
  previous.reset();
  previousViews.reset();
  return *Controller;
}

// ---- The opening ----

TemporaryAdministration::TemporaryAdministration(QWidget* owner, Target target, bool requiresAdmin,
                                                 ControllerSlot& slot, ErrorWindow showError)
    : owner_(owner),
      target_(std::move(target)),
      requiresAdmin_(requiresAdmin),
      slot_(slot),
      showError_(std::move(showError)),
      account_(TemporaryAdministrator::Make()) {
  poll_.setInterval(kPollMs);
  connect(&poll_, &QTimer::timeout, this, [this] {
    if (!ready_() && std::chrono::steady_clock::now() < deadline_) return;
    poll_.stop();
    std::function<void()> next = std::move(next_);
    next();
  });
}

TemporaryAdministration::~TemporaryAdministration() {
  // Nothing hears of an end that comes with the destruction.
  blockSignals(true);
  Abort();
}

void TemporaryAdministration::WaitFor(std::function<bool()> ready, std::function<void()> next) {
  ready_ = std::move(ready);
  next_ = std::move(next);
  deadline_ = std::chrono::steady_clock::now() + kStepTimeout;
  poll_.start();
}

void TemporaryAdministration::Start() {
  if (!target_.Server) {
    CleanUp();
    return;
  }
  // The engine runs it with administrator rights, without a link; the account lives in its memory.
  accountRequest_ = RequestContext::ForServer(account_.CreateRequest());
  target_.Server->AddRequest(accountRequest_);
  std::shared_ptr<RequestContext> request = accountRequest_;
  WaitFor([request] { return request->Completed(); }, [this] { OnAccountAnswered(); });
}

void TemporaryAdministration::OnAccountAnswered() {
  const std::shared_ptr<TavrinResult> result = accountRequest_->Completed() ? accountRequest_->Result() : nullptr;
  if (!result || result->Code != ResultCode::Ok) {
    accountRefused_ = result != nullptr;
    const std::string code =
        result ? ResultCodeName(result->Code) : UIText::GetByKey("ChangeListAttachmentsPanel_Value_Unknown");
    Fail(QString::fromStdString(UIText::GetByKey("DeskServer_MainWindow_Error_TemporaryAdminCreation_Format", code)));
    return;
  }
  accountCreated_ = true;
  Connect();
}

void TemporaryAdministration::Connect() {
  TavrinDC& controller = slot_.Replace();
  controller_ = &controller;
  controller.Initialize(true);
  signals_ = std::make_shared<Signals>();
  connectedHandle_ = controller.OnConnected.Add([s = signals_] {
    int unset = 0;
    s->Connected.compare_exchange_strong(unset, 1);
  });
  failedHandle_ = controller.OnFailedToConnect.Add([s = signals_] {
    int unset = 0;
    s->Connected.compare_exchange_strong(unset, 2);
  });
  loadedHandle_ = controller.OnAvailableWorkspaceModified.Add([s = signals_] { s->Loaded = true; });
  // The host knows its own server's certificate: the login is pinned to it.
  controller.Connect("localhost:" + std::to_string(target_.Port), account_.Name, account_.Password, false, std::nullopt,
                     target_.Sha256Thumbprint, std::nullopt, false, nullptr, nullptr);
  WaitFor([s = signals_] { return s->Connected != 0; }, [this] { OnConnectedAnswered(); });
}

void TemporaryAdministration::OnConnectedAnswered() {
  controller_->OnConnected.Remove(connectedHandle_);
  controller_->OnFailedToConnect.Remove(failedHandle_);
  connectedHandle_ = failedHandle_ = 0;
  if (signals_->Connected != 1) {
    controller_->OnAvailableWorkspaceModified.Remove(loadedHandle_);
    loadedHandle_ = 0;
    Fail(Text("DeskServer_MainWindow_Error_TemporaryAdminConnection"));
    return;
  }
  // The repositories are normally read before the connection is reported.
  WaitFor([s = signals_] { return s->Loaded.load(); }, [this] { OnRepositoriesAnswered(); });
}

void TemporaryAdministration::OnRepositoriesAnswered() {
  controller_->OnAvailableWorkspaceModified.Remove(loadedHandle_);
  loadedHandle_ = 0;
  if (!signals_->Loaded) {
    Fail(Text("DeskServer_MainWindow_Error_TemporaryAdminRepositories"));
    return;
  }
  OpenWindow();
}

void TemporaryAdministration::OpenWindow() {
  if (!owner_) {
    CleanUp();
    return;
  }
  window_ = Administration::Open(owner_, Administration::Repositories, requiresAdmin_);
  connect(window_, &QDialog::finished, this, [this] { CleanUp(); });
  connect(window_, &QObject::destroyed, this, [this] { CleanUp(); });
}

void TemporaryAdministration::Fail(const QString& message) {
  if (!showError_) {
    CleanUp();
    return;
  }
  QPointer<TemporaryAdministration> self(this);
  showError_(message, [self] {
    if (self) self->CleanUp();
  });
}

void TemporaryAdministration::RemoveHandlers() {
  if (!controller_) return;
  if (connectedHandle_) controller_->OnConnected.Remove(connectedHandle_);
  if (failedHandle_) controller_->OnFailedToConnect.Remove(failedHandle_);
  if (loadedHandle_) controller_->OnAvailableWorkspaceModified.Remove(loadedHandle_);
  connectedHandle_ = failedHandle_ = loadedHandle_ = 0;
}

void TemporaryAdministration::Abort() {
  if (window_) {
    // Gone before the controller it reads, whatever happens to the host's window next.
    disconnect(window_, nullptr, this, nullptr);
    delete window_.data();
  }
  CleanUp();
}

void TemporaryAdministration::CleanUp() {
  if (cleanedUp_) return;
  cleanedUp_ = true;
  poll_.stop();
  RemoveHandlers();
  if (controller_) {
    controller_->AddRequest(std::make_shared<TavrinDC::RequestDisconnect>());
    controller_->Shutdown();
  }
  // Also when the engine did not answer in time: a late answer must not leave the account behind
  // (the engine runs its requests in order, so the deletion comes after the creation).
  if (accountRequest_ && !accountRefused_ && target_.Server)
    target_.Server->AddRequest(RequestContext::ForServer(account_.DeleteRequest()));
  finished_ = true;
  Q_EMIT Finished();
}

}  // namespace tavrin::DeskServer

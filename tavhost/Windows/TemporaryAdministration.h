#pragma once
// TemporaryAdministration: one opening of the administration window on the server the host runs,
// without asking for an account. It makes a temporary administrator inside the running engine,
// connects a temporary desktop controller to the local server with it (pinned to the engine's own
// certificate), puts that controller in the process-wide slot the administration views read,
// shows the administration window modally over the host's window and, once it has closed (or a
// step failed), disconnects and shuts the controller down and has the engine delete the account.
// Each step waits at most five seconds; a failed step is shown in an error window before the
// clean-up. The controller stays in the slot (owned by the host's window) until the next opening
// replaces it.
//
// Thread contract: user-interface thread. The engine and the controller answer on their workers;
// their answers are posted here and reach nothing once the operation is gone.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "UI/Windows/Administration/Administration.h"
#include "tavhost/TemporaryAdministrator.h"

class QWidget;

namespace tavrin {

class QtControllerViews;
class RequestContext;
class TavrinDC;
class TavrinServer;

namespace DeskServer {

class TemporaryAdministration : public QObject {
  Q_OBJECT

 public:
  // The temporary controller and its dialogs, kept by the host's window between openings.
  struct ControllerSlot {
    std::unique_ptr<QtControllerViews> Views;
    std::unique_ptr<TavrinDC> Controller;
    ControllerSlot();
    ~ControllerSlot();
    // Makes a new controller the process-wide one; the previous one (shut down) goes.
    TavrinDC& Replace();
  };
  // What the operation reaches: the running engine, where it listens, and its certificate.
  struct Target {
    std::shared_ptr<TavrinServer> Server;
    std::int32_t Port = 0;
    std::string Sha256Thumbprint;
  };
  // Shows a failure over the host's window; `closed` runs once the window has closed.
  using ErrorWindow = std::function<void(const QString& message, std::function<void()> closed)>;

  TemporaryAdministration(QWidget* owner, Target target, bool requiresAdmin, ControllerSlot& slot,
                          ErrorWindow showError);
  // Cleans up when the operation has not ended (see Abort), without raising Finished.
  ~TemporaryAdministration() override;

  // Runs the opening; Finished is raised after the clean-up.
  void Start();
  // Ends at once: the window and the error window close, the clean-up runs, Finished is raised.
  void Abort();

  const TemporaryAdministrator& Account() const { return account_; }
  bool AccountCreated() const { return accountCreated_; }
  // The administration window while it is open.
  Administration* Window() const { return window_; }
  bool IsFinished() const { return finished_; }

  static constexpr std::chrono::milliseconds kStepTimeout{5000};

 Q_SIGNALS:
  void Finished();

 private:
  struct Signals;
  void OnAccountAnswered();
  void Connect();
  void OnConnectedAnswered();
  void OnRepositoriesAnswered();
  void OpenWindow();
  void Fail(const QString& message);
  void CleanUp();
  void RemoveHandlers();
  // Polls `ready` every few milliseconds until it holds or the step's time is over, then runs
  // `next` (on this thread).
  void WaitFor(std::function<bool()> ready, std::function<void()> next);

  QPointer<QWidget> owner_;
  Target target_;
  bool requiresAdmin_;
  ControllerSlot& slot_;
  ErrorWindow showError_;
  TemporaryAdministrator account_;
  std::shared_ptr<RequestContext> accountRequest_;
  bool accountCreated_ = false;
  bool accountRefused_ = false;  // the engine answered the account request with a refusal
  TavrinDC* controller_ = nullptr;
  std::shared_ptr<Signals> signals_;
  int connectedHandle_ = 0, failedHandle_ = 0, loadedHandle_ = 0;
  QTimer poll_;
  std::chrono::steady_clock::time_point deadline_;
  std::function<bool()> ready_;
  std::function<void()> next_;
  QPointer<Administration> window_;
  bool cleanedUp_ = false;
  bool finished_ = false;
};

}  // namespace DeskServer
}  // namespace tavrin

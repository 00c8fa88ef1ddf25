#pragma once
// The hosted-server tab of the server host without its window: starts and stops the server engine
// in this process from the tab's fields, follows its reports, and saves the fields once a server
// started from them runs. Ports outside 1 to 65535 are refused before a start. A start that fails
// leaves the tab in ErrorInitializing with the engine's reason (the failed engine's own shutdown
// reports are not shown), from where it can start again.
//
// Thread contract: every public member on the user-interface thread. The engine reports on its
// worker: the controller records the state there and posts everything else (the view, the save,
// the stop after a failed start) through the dispatcher; nothing it posts runs after Close.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Common/crypto/CertificateReference.h"
#include "Hosting/HostedServer.h"
#include "UI/Controller/ControllerViews.h"
#include "tavhost/HostSettings.h"

namespace tavrin {

class HostedServerController {
 public:
  using Status = TavrinServer::Status;

  // The texts of the tab's fields, as the user typed them.
  struct Fields {
    std::string Name;
    std::string Port;
    std::string Location;
    std::string DefaultFileServerPort;
    std::string DefaultFileServerLocation;
    // The server certificate; none or source None: the engine makes its own.
    std::optional<CertificateReference> Certificate;
  };
  // Why a start was refused before anything happened.
  enum class FieldError { InvalidPort, InvalidDefaultFileServerPort };

  // What the tab shows for a state (the window's UpdateUI).
  struct View {
    Status State = Status::Offline;
    // The reported message, else the last message of Initializing, else empty.
    std::string Message;
    enum class Toggle { Start, Stop, Unchanged } ToggleText = Toggle::Unchanged;
    bool ToggleEnabled = false;
    bool BindingsEnabled = false;
    bool AdministrationAndLogsEnabled = false;
    bool FieldsEnabled = false;
    // The message belongs on the status line (Initializing and ErrorInitializing only).
    bool ShowMessage = false;
  };
  using ViewHandler = std::function<void(const View& view)>;

  // The view handler runs on the user-interface thread whenever the tab's state changes.
  HostedServerController(UIDispatcher& dispatcher, HostSettings& settings, std::string appDataPath, ViewHandler onView);
  // Close, when the window has not.
  ~HostedServerController();
  HostedServerController(const HostedServerController&) = delete;
  HostedServerController& operator=(const HostedServerController&) = delete;

  // The toggle button: starts in Offline and ErrorInitializing, stops in Running, nothing else.
  // A start with a port outside 1 to 65535 is refused before anything changes.
  std::optional<FieldError> Toggle(const Fields& fields);

  // Closing the window: unsubscribes from the engines and stops them, waiting for each. The state
  // is then Offline and nothing posted earlier runs.
  void Close();

  // The last state the engine reported (or that the tab assumed).
  Status State() const { return status_.load(); }
  // The running engine reported "Requires admin" (until cleared: the administration window was
  // opened with it once).
  bool RequiresAdmin() const { return requiresAdmin_; }
  void ClearRequiresAdmin() { requiresAdmin_ = false; }
  // The engines: the running one, its default file server.
  HostedServer& Engines() { return engines_; }
  // The SHA-256 thumbprint of the running server's certificate and its port; nothing unless Running.
  std::optional<std::pair<std::string, std::int32_t>> RunningServer() const;

  // The view of a state with a message (the window's UpdateUI): shows it and makes it the state.
  void Show(Status status, const std::optional<std::string>& message);

  // A report of the engine started last, on its worker (the engine's status handler).
  void OnStatusChanged(Status status, const std::optional<std::string>& message);

 private:
  std::optional<FieldError> Start(const Fields& fields);
  void Stop();
  // failed: the engine reporting has reported ErrorInitializing before.
  void OnStatusChanged(std::atomic<bool>& failed, Status status, const std::optional<std::string>& message);

  UIDispatcher& dispatcher_;
  HostSettings& settings_;
  const std::string appDataPath_;
  ViewHandler onView_;
  // Posted steps hold it weakly: Close drops it so they do nothing later.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  std::atomic<Status> status_{Status::Offline};
  mutable std::mutex messageLock_;
  std::optional<std::string> keptMessage_;
  bool requiresAdmin_ = false;
  TavrinServer::InitParams params_;
  // Whether the engine started last has failed (its handler holds it too).
  std::shared_ptr<std::atomic<bool>> startFailed_ = std::make_shared<std::atomic<bool>>(false);
  HostedServer engines_;
};

}  // namespace tavrin

#pragma once
// The standalone file-server tab of the server host without its window: starts and stops one file
// server in this process, connected to the server the user names, follows its connection and
// synchronisation, and saves its fields once a file server started from them is connected.
//
// The file server logs in pinned to a server thumbprint: the hosted server's own for an endpoint on
// this machine at its port, else the one trusted at the last connection; with none (or when the
// server presents another one) the user is asked about the thumbprint the server presents, once,
// at the first log-in. Requiring a trusted certificate chain asks nothing.
//
// Thread contract: every public member on the user-interface thread. The file server reports on its
// worker (FailedToInitialize from inside a start): the controller records the texts there and
// posts the view and the save through the dispatcher; nothing it posts runs after Close.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Common/crypto/CertificateReference.h"
#include "Hosting/HostedFileServer.h"
#include "UI/Controller/ControllerViews.h"
#include "tavhost/HostSettings.h"

namespace tavrin {

class StandaloneFileServerController {
 public:
  using Status = TavrinFileServer::FSConnectionStatus;

  // The status texts, looked up in the language in force when the state changes (they keep it).
  enum class StatusText { Disconnected, ConnectingToServer, Connected, FailedToInitialize, FailedToConnectToServer };
  struct Texts {
    std::function<std::string(StatusText)> Status;
    std::function<std::string()> UpToDate;  // the sync text before any report, and for "Up-to-date"
  };

  // The texts of the tab's fields.
  struct Fields {
    std::string ServerEndpoint;
    std::string Name;
    std::string Password;
    std::string Port;
    std::string Location;
    bool MustTrustServer = false;  // the second item of the certificate requirement list
    std::optional<CertificateReference> Certificate;
  };
  enum class FieldError { InvalidPort };

  struct View {
    bool Running = false;  // a file server exists: "Stop file server", fields locked
    bool BindingsEnabled = false;
    std::string StatusText;
    std::string SyncText;
  };
  using ViewHandler = std::function<void(const View& view)>;
  // Opens the trust question on the user-interface thread; the answer goes to the question.
  using TrustAsker = std::function<void(std::shared_ptr<TrustQuestion> question)>;
  // The hosted server's certificate thumbprint and port while it runs; nothing otherwise.
  using HostedServerFacts = std::function<std::optional<std::pair<std::string, std::int32_t>>()>;

  StandaloneFileServerController(UIDispatcher& dispatcher, HostSettings& settings, Texts texts, ViewHandler onView,
                                 TrustAsker askTrust, HostedServerFacts hostedServer);
  ~StandaloneFileServerController();
  StandaloneFileServerController(const StandaloneFileServerController&) = delete;
  StandaloneFileServerController& operator=(const StandaloneFileServerController&) = delete;

  // The toggle button: starts without a file server, stops with one. A port outside 1 to 65535 is
  // refused before anything changes. A certificate chosen that does not load fails the start
  // (logged with its reason, the status "Failed to initialize").
  std::optional<FieldError> Toggle(const Fields& fields);
  // Closing the window: withdraws an open trust question, unsubscribes and stops the file server,
  // waiting for it. Nothing posted earlier runs afterwards.
  void Close();

  // The tab as it is now (the window's UpdateFileServerTabUI), also sent to the view handler.
  View CurrentView() const;
  void Refresh();
  // The running file server, for its bindings (null when none).
  std::shared_ptr<TavrinFileServer> FileServer() const { return host_.Current(); }

  // The thumbprint a file server started now would be pinned to; nothing: the user is asked.
  std::optional<std::string> PinnedThumbprintFor(const std::string& serverEndpoint) const;

 private:
  void Stop();
  void OnStatusChanged(Status status);
  void OnSyncStatusChanged(const std::string& text);
  bool AskTrust(const std::string& endpoint, const std::string& thumbprint);
  void Post(std::function<void()> step);

  UIDispatcher& dispatcher_;
  HostSettings& settings_;
  Texts texts_;
  ViewHandler onView_;
  TrustAsker askTrust_;
  HostedServerFacts hostedServer_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  mutable std::mutex textLock_;  // the two texts and the open question
  std::string statusText_;
  std::string syncText_;
  std::shared_ptr<TrustQuestion> question_;
  bool closing_ = false;

  // What the last start used, saved at each Connected.
  std::int32_t port_ = 0;
  std::string location_;
  std::optional<CertificateReference> certificate_;

  HostedFileServer host_;
};

}  // namespace tavrin

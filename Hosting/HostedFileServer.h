#pragma once
// A standalone file server run inside a program (tavcli host-file-server, tavhost): the certificate
// it presents, its start arguments, and the holder that starts it and stops it once.
//
// Thread contract: HostedFileServer's members may be called from any thread, the file server's own
// status handlers included (a stop from there does not wait for the worker it runs on).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/crypto/CertificateReference.h"
#include "FileServer/TavrinFileServer.h"

namespace tavrin::Hosting {

// The certificate a standalone file server presents to its server and its clients: the one the
// reference loads; with no reference, a reference of source None, or one that loads nothing, a new
// self-signed one (generated is then set).
X509Certificate FileServerCertificate(CertificateReference* reference, bool& generated);

// The start arguments of a standalone file server that listens on "localhost:<port>" and keeps its
// folder under the base folder.
struct FileServerStart {
  std::string Name;
  std::string Password;
  std::int32_t Port = 8669;
  std::string ServerEndpoint;
  std::string BaseFolder;
  bool MustTrustServer = false;
  std::optional<std::string> ServerSha256Thumbprint;
  X509Certificate Certificate;
};
TavrinFileServer::InitParams FileServerStartParams(FileServerStart start);

}  // namespace tavrin::Hosting

namespace tavrin {

class HostedFileServer {
 public:
  HostedFileServer() = default;
  // Stops the file server and waits for every file server started here.
  ~HostedFileServer();
  HostedFileServer(const HostedFileServer&) = delete;
  HostedFileServer& operator=(const HostedFileServer&) = delete;

  // Makes a new file server, subscribes the handlers and initializes it (a file server still
  // running is stopped first). False when its start-up failed: FailedToInitialize has then been
  // reported, from inside this call. File servers stopped earlier are let go here.
  //
  // A file server that reports FailedToInitialize or FailedToConnect has ended (or never started):
  // it is stopped as Stop does, right after its status handler has seen the report, so Current is
  // null from then on.
  bool Start(TavrinFileServer::InitParams params, TavrinFileServer::StatusChangedHandler status,
             TavrinFileServer::SyncStatusChangedHandler sync);

  // Unsubscribes the handlers and shuts the file server down, once: of several callers only the
  // first finds it. Waits for the file server's worker, except when called on that worker (from a
  // status handler), where the worker ends by itself once the handler has returned. The stopped
  // object is kept until the next Start or the destructor.
  void Stop();

  // The current file server (null when none).
  std::shared_ptr<TavrinFileServer> Current() const;

 private:
  struct Entry {
    std::shared_ptr<TavrinFileServer> FileServer;
    int StatusHandler = 0;
    int SyncHandler = 0;
  };

  // Stop, when `which` is still the current file server (a late report of a file server already
  // stopped never stops its successor).
  void StopIfCurrent(const TavrinFileServer* which);

  mutable std::mutex lock_;
  std::optional<Entry> current_;
  std::vector<std::shared_ptr<TavrinFileServer>> stopped_;
};

}  // namespace tavrin

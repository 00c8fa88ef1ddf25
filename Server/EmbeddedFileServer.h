#pragma once
// The file server that a server runs inside its own process ("FS-DEFAULT"). The server engine does
// not link the file server: its host hands the engine a factory (TavrinServer::InitParams), and the
// engine starts the file server through this interface once its listener is open, pinned to its
// own certificate, and shuts it down first when it stops.
#include <functional>
#include <memory>
#include <string>

#include "Common/crypto/X509Certificate.h"

namespace tavrin {

class EmbeddedFileServer {
 public:
  struct StartParams {
    std::string Name;
    std::string Password;
    std::string OwnEndpoint;     // "host:port" the file server listens on and registers
    std::string ServerEndpoint;  // "host:port" of this server
    std::string BaseFolder;
    std::string ServerSha256Thumbprint;  // the server's own certificate: the only one trusted
    std::string BindAddress;             // the address the file server's listener binds to
    // The file server's own certificate, presented to the server and to its clients alike.
    X509Certificate Certificate;
    std::function<void(const std::string& text)> Progress;
  };

  virtual ~EmbeddedFileServer() = default;
  // Starts hosting and the file server's worker (which then logs in); false when hosting cannot start.
  virtual bool Start(const StartParams& params) = 0;
  // Stops the file server and waits for its threads.
  virtual void Shutdown() = 0;
};

using EmbeddedFileServerFactory = std::function<std::unique_ptr<EmbeddedFileServer>()>;

}  // namespace tavrin

#pragma once
// The default file server ("FS-DEFAULT") of a hosted server, made from a TavrinFileServer: what a
// host (tavcli host-server, the test hosts) hands the engine as its DefaultFileServerFactory. The
// engine only sees the EmbeddedFileServer interface, so it never links the file server.
//
// Thread contract: the engine calls Start and Shutdown from its worker; the observer pointer given
// to the factory is set while the made object lives and cleared when it is destroyed. The made
// callback runs on the engine's worker too: with the file server when it is made, with null once it
// has been shut down; a host that keeps the file server past that keeps an object that is stopped.
#include <functional>
#include <memory>

#include "FileServer/TavrinFileServer.h"
#include "Server/EmbeddedFileServer.h"

namespace tavrin {

class EmbeddedTavrinFileServer final : public EmbeddedFileServer {
 public:
  using MadeCallback = std::function<void(const std::shared_ptr<TavrinFileServer>& fileServer)>;

  // made, when given, points at the file server while this object lives.
  explicit EmbeddedTavrinFileServer(TavrinFileServer** made = nullptr, MadeCallback onMade = nullptr);
  ~EmbeddedTavrinFileServer() override;
  EmbeddedTavrinFileServer(const EmbeddedTavrinFileServer&) = delete;
  EmbeddedTavrinFileServer& operator=(const EmbeddedTavrinFileServer&) = delete;

  // Starts the file server pinned to the server's own certificate only.
  bool Start(const StartParams& params) override;
  void Shutdown() override;
  TavrinFileServer& FileServer() { return *fileServer_; }

  static EmbeddedFileServerFactory Factory(TavrinFileServer** made = nullptr);
  static EmbeddedFileServerFactory Factory(MadeCallback onMade);

 private:
  TavrinFileServer** made_;
  MadeCallback onMade_;
  std::shared_ptr<TavrinFileServer> fileServer_;
};

}  // namespace tavrin

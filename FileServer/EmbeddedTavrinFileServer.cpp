/*
 * Wraps a shared TavrinFileServer for the engine, passing start parameters and shutdown through to
 * it. Construction publishes the server to the host by pointer slot, callback or both, and
 * destruction withdraws it.
 */
#include "FileServer/EmbeddedTavrinFileServer.h"

namespace tavrin {

EmbeddedTavrinFileServer::EmbeddedTavrinFileServer(TavrinFileServer** made, MadeCallback onMade)
    : made_(made), onMade_(std::move(onMade)), fileServer_(std::make_shared<TavrinFileServer>()) {
  if (made_) *made_ = fileServer_.get();
  if (onMade_) onMade_(fileServer_);
}

EmbeddedTavrinFileServer::~EmbeddedTavrinFileServer() {
  // Stops the server before the observers are told, so a host that receives null knows its own
  // shared reference holds a stopped server.
  fileServer_->Shutdown();
  if (made_) *made_ = nullptr;
  if (onMade_) onMade_(nullptr);
}

bool EmbeddedTavrinFileServer::Start(const StartParams& params) {
  TavrinFileServer::InitParams init;
  init.Name = params.Name;
  init.Password = params.Password;
  init.OwnEndpoint = params.OwnEndpoint;
  init.ServerEndpoint = params.ServerEndpoint;
  init.BaseFolder = params.BaseFolder;
  // The server runs in this process: its certificate is known, so it is the only one trusted.
  init.MustTrustServer = false;
  init.ExpectedServerSha256Thumbprint = params.ServerSha256Thumbprint;
  init.Progress = params.Progress;
  init.BindAddress = params.BindAddress;
  init.Certificate = params.Certificate;
  return fileServer_->Initialize(std::move(init));
}

void EmbeddedTavrinFileServer::Shutdown() { fileServer_->Shutdown(); }

EmbeddedFileServerFactory EmbeddedTavrinFileServer::Factory(TavrinFileServer** made) {
  // Only the slot's address is captured, and the destructor writes to it again, so the slot must
  // outlive the factory's servers as well as the factory.
  return [made]() -> std::unique_ptr<EmbeddedFileServer> { return std::make_unique<EmbeddedTavrinFileServer>(made); };
}

EmbeddedFileServerFactory EmbeddedTavrinFileServer::Factory(MadeCallback onMade) {
  return [onMade]() -> std::unique_ptr<EmbeddedFileServer> {
    return std::make_unique<EmbeddedTavrinFileServer>(nullptr, onMade);
  };
}

}  // namespace tavrin

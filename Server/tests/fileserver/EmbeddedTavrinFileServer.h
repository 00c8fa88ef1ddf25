#pragma once
// The default file server of a hosted server made from a TavrinFileServer: what a host hands the
// engine as its DefaultFileServerFactory.
#include <memory>

#include "FileServer/TavrinFileServer.h"
#include "Server/EmbeddedFileServer.h"

namespace tavrin::testing {

class EmbeddedTavrinFileServer final : public EmbeddedFileServer {
 public:
  // made, when given, points at the file server while this object lives.
  explicit EmbeddedTavrinFileServer(TavrinFileServer** made = nullptr) : made_(made) {
    if (made_) *made_ = &fileServer_;
  }
  ~EmbeddedTavrinFileServer() override {
    fileServer_.Shutdown();
    if (made_) *made_ = nullptr;
  }

  bool Start(const StartParams& params) override {
    TavrinFileServer::InitParams init;
    init.Name = params.Name;
    init.Password = params.Password;
    init.OwnEndpoint = params.OwnEndpoint;
    init.ServerEndpoint = params.ServerEndpoint;
    init.BaseFolder = params.BaseFolder;
    init.MustTrustServer = false;
    init.ExpectedServerSha256Thumbprint = params.ServerSha256Thumbprint;
    init.Progress = params.Progress;
    init.BindAddress = params.BindAddress;
    init.Certificate = params.Certificate;
    return fileServer_.Initialize(std::move(init));
  }
  void Shutdown() override { fileServer_.Shutdown(); }
  TavrinFileServer& FileServer() { return fileServer_; }

  static EmbeddedFileServerFactory Factory(TavrinFileServer** made = nullptr) {
    return [made]() -> std::unique_ptr<EmbeddedFileServer> {
      return std::make_unique<EmbeddedTavrinFileServer>(made);
    };
  }

 private:
  TavrinFileServer** made_;
  TavrinFileServer fileServer_;
};

}  // namespace tavrin::testing

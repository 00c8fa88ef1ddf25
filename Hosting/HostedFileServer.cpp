/*
 * Runs at most one current file server for a host program, and prepares the certificate and start
 * parameters for it. Start replaces the running server, and a server that reports a failure to
 * initialize or connect stops itself through its status handler. Stopped servers are parked in
 * stopped_ until the next Start or the destructor, because a stop may come from a server's own
 * handler. The lock guards current_ and stopped_ and is released before calling into a server.
 */
#include "Hosting/HostedFileServer.h"

#include "Common/crypto/Crypto.h"

namespace tavrin::Hosting {

// Falls back to a self-signed certificate when the reference is null, has no source or loads
// nothing; "generated" tells the caller which case it was.
X509Certificate FileServerCertificate(CertificateReference* reference, bool& generated) {
  X509Certificate certificate;
  if (reference && reference->CertificateSource != CertificateReference::Source::None)
    certificate = reference->LoadX509Certificate();
  generated = !certificate;
  if (generated) certificate = Crypto::GenerateSelfSignedCertificate();
  return certificate;
}

TavrinFileServer::InitParams FileServerStartParams(FileServerStart start) {
  TavrinFileServer::InitParams params;
  params.Name = std::move(start.Name);
  params.Password = std::move(start.Password);
  params.OwnEndpoint = "localhost:" + std::to_string(start.Port);
  params.ServerEndpoint = std::move(start.ServerEndpoint);
  params.BaseFolder = std::move(start.BaseFolder);
  params.MustTrustServer = start.MustTrustServer;
  params.ExpectedServerSha256Thumbprint = std::move(start.ServerSha256Thumbprint);
  params.Certificate = std::move(start.Certificate);
  return params;
}

}  // namespace tavrin::Hosting

namespace tavrin {

HostedFileServer::~HostedFileServer() {
  Stop();
  std::lock_guard guard(lock_);
  stopped_.clear();
}

bool HostedFileServer::Start(TavrinFileServer::InitParams params, TavrinFileServer::StatusChangedHandler status,
                             TavrinFileServer::SyncStatusChangedHandler sync) {
  Stop();
  std::vector<std::shared_ptr<TavrinFileServer>> stopped;
  Entry entry;
  entry.FileServer = std::make_shared<TavrinFileServer>();
  // Registered before Initialize so that early failures are seen. The raw pointer only identifies
  // the server, so a late report from a replaced one can't stop its successor.
  entry.StatusHandler =
      entry.FileServer->AddStatusHandler([this, which = entry.FileServer.get(),
                                          status = std::move(status)](TavrinFileServer::FSConnectionStatus reported) {
        if (status) status(reported);
        if (reported == TavrinFileServer::FSConnectionStatus::FailedToInitialize ||
            reported == TavrinFileServer::FSConnectionStatus::FailedToConnect)
          StopIfCurrent(which);
      });
  if (sync) entry.SyncHandler = entry.FileServer->AddSyncStatusHandler(std::move(sync));
  // This local reference keeps the server alive through Initialize, even if it is stopped
  // meanwhile.
  std::shared_ptr<TavrinFileServer> fileServer = entry.FileServer;
  {
    std::lock_guard guard(lock_);
    stopped.swap(stopped_);
    current_ = std::move(entry);
  }
  // Their destructors wait for workers that were asked to end from their own handlers.
  stopped.clear();
  // Outside the lock: a FailedToInitialize handler may stop it from inside this call.
  return fileServer->Initialize(std::move(params));
}

void HostedFileServer::Stop() { StopIfCurrent(nullptr); }

void HostedFileServer::StopIfCurrent(const TavrinFileServer* which) {
  Entry entry;
  {
    std::lock_guard guard(lock_);
    // Null means whichever is current; a repeated stop finds nothing and returns.
    if (!current_ || (which && current_->FileServer.get() != which)) return;
    entry = std::move(*current_);
    current_.reset();
    stopped_.push_back(entry.FileServer);
  }
  // Handlers go first, so that Shutdown does not report to them.
  entry.FileServer->RemoveStatusHandler(entry.StatusHandler);
  if (entry.SyncHandler) entry.FileServer->RemoveSyncStatusHandler(entry.SyncHandler);
  entry.FileServer->Shutdown();
}

// The caller shares ownership, so the object outlives a Stop, though it is then shut down; null
// when none runs.
std::shared_ptr<TavrinFileServer> HostedFileServer::Current() const {
  std::lock_guard guard(lock_);
  return current_ ? current_->FileServer : nullptr;
}

}  // namespace tavrin

// host-file-server: one standalone file server inside this process, connected to a server.
#include <filesystem>

#include "Common/crypto/CertificateReference.h"
#include "Common/crypto/Crypto.h"
#include "Common/net/UtilsEndpoints.h"
#include "Common/text/WhiteSpace.h"
#include "FileServer/TavrinFileServer.h"
#include "tavcli/Tavcli.h"
#include "tavcli/TavcliConsole.h"
#include "tavcli/TavcliSettings.h"

namespace tavrin {

namespace {

std::string Trimmed(std::string_view text) { return std::string(TrimBlank(text)); }

}  // namespace

int TAVCLI::ExecuteHostFileServer(const ParsedArgs& args) {
  for (const char* required : {"server", "fsname", "fspass"})
    if (!args.NonBlankOption(required)) {
      Console::Err(std::string("Missing required option: ") + required);
      return 2;
    }
  const std::string serverEndpoint = Trimmed(*args.NonBlankOption("server"));
  const std::string name = Trimmed(*args.NonBlankOption("fsname"));
  const std::string password = *args.NonBlankOption("fspass");

  int port = Utils::kDefaultStandaloneFileServerPort;
  if (auto option = args.NonBlankOption("port")) {
    int parsed = 0;
    if (!Utils::TryParseInt32(*option, parsed) || parsed < 1 || parsed > 65535) {
      Console::Err("Invalid option value: port must be an integer between 1 and 65535");
      return 2;
    }
    port = parsed;
  }
  std::string baseFolder = appDataPath_ + "FileServers";
  if (auto option = args.NonBlankOption("path")) {
    try {
      baseFolder = std::filesystem::absolute(Trimmed(*option)).lexically_normal().generic_string();
    } catch (const std::exception& e) {
      Console::Err(std::string("Invalid option value: path (") + e.what() + ")");
      return 2;
    }
  }
  bool mustTrust = false;
  if (!args.TryGetBool("trustedservercert", false, mustTrust)) {
    Console::Err("Invalid boolean value for: trustedservercert (expected true/false or 1/0)");
    return 2;
  }
  std::optional<std::string> thumbprint;
  if (auto option = args.NonBlankOption("servercertthumbprint")) thumbprint = Trimmed(*option);
  // The file server logs in to its server: it must know which certificate to trust.
  if (!mustTrust && !thumbprint) {
    Console::Err("Missing required option: servercertthumbprint (or --trustedservercert:true to require a trusted "
                 "certificate chain)");
    return 2;
  }

  auto storeThumbprint = args.NonBlankOption("certthumbprint");
  auto pfx = args.NonBlankOption("certpfx");
  auto pfxPassword = args.NonBlankOption("certpfxpwd");
  if (storeThumbprint && (pfx || pfxPassword)) {
    Console::Err("Invalid options: use either certthumbprint or certpfx/certpfxpwd (not both)");
    return 2;
  }
  if (static_cast<bool>(pfx) != static_cast<bool>(pfxPassword)) {
    Console::Err("Invalid options: certpfx and certpfxpwd must be provided together");
    return 2;
  }
  X509Certificate certificate;
  if (storeThumbprint) {
    CertificateReference reference;
    reference.CertificateSource = CertificateReference::Source::Store;
    reference.CertificateStoreThumbprint = Trimmed(*storeThumbprint);
    certificate = reference.LoadX509Certificate();
  } else if (pfx) {
    CertificateReference reference;
    reference.CertificateSource = CertificateReference::Source::File;
    reference.CertificateFileLocation = Trimmed(*pfx);
    reference.CertificateFilePassword = *pfxPassword;
    certificate = reference.LoadX509Certificate();
  }
  if (!certificate) {
    certificate = Crypto::GenerateSelfSignedCertificate();
    Console::Out("No client certificate provided. Generated a self-signed certificate.");
  }

  const std::string ownEndpoint = "localhost:" + std::to_string(port);
  Console::Out("Starting Tavrin file server host...");
  Console::Out("  Tavrin server endpoint: " + serverEndpoint);
  Console::Out("  File server name: " + name);
  Console::Out("  File server endpoint: " + ownEndpoint);
  Console::Out("  File server path: " + baseFolder);
  Console::Out(std::string("  Require trusted server cert: ") + (mustTrust ? "True" : "False"));
  Console::Out("  Server certificate SHA-256 thumbprint: " + thumbprint.value_or("<none>"));

  fileServerStopEvent_.Reset();
  hostExitCode_ = 0;
  stdinRedirected_ = Console::IsInputRedirected();
  signalMode_ = stdinRedirected_ ? SignalMode::HostFileServerProcessExit : SignalMode::HostFileServerCancel;

  TavrinFileServer::InitParams params;
  params.Name = name;
  params.Password = password;
  params.OwnEndpoint = ownEndpoint;
  params.ServerEndpoint = serverEndpoint;
  params.BaseFolder = baseFolder;
  params.MustTrustServer = mustTrust;
  params.ExpectedServerSha256Thumbprint = thumbprint;
  params.Certificate = certificate;
  params.Progress = [](const std::string& text) { Console::Out("[host-file-server] init: " + text); };
  params.BindAddress = TavcliSettings::ServerBindAddress();

  TavrinFileServer* fileServer = nullptr;
  {
    std::lock_guard guard(fileServerLock_);
    fileServer_ = std::make_unique<TavrinFileServer>();
    fileServer = fileServer_.get();
  }
  const int statusHandler = fileServer->AddStatusHandler([this](TavrinFileServer::FSConnectionStatus status) {
    Console::Out("[host-file-server] status: " + TavrinFileServer::StatusName(status));
    if (status == TavrinFileServer::FSConnectionStatus::Connected && !stdinRedirected_)
      Console::Out("Tavrin file server is connected. Press Ctrl-C to stop.");
    if (status == TavrinFileServer::FSConnectionStatus::FailedToInitialize ||
        status == TavrinFileServer::FSConnectionStatus::FailedToConnect) {
      hostExitCode_ = 1;
      fileServerStopEvent_.Set();
    }
  });
  const int syncHandler = fileServer->AddSyncStatusHandler([](const std::string& text) {
    Console::Out("[host-file-server] sync: " + (IsBlank(text) ? std::string("<empty>") : text));
  });
  const bool initialized = fileServer->Initialize(std::move(params));
  {
    std::lock_guard guard(fileServerLock_);
    fileServerInitialized_ = initialized;
  }
  if (!initialized) {
    fileServer->RemoveStatusHandler(statusHandler);
    fileServer->RemoveSyncStatusHandler(syncHandler);
    Console::Err("Failed to initialize file server host.");
    return 1;
  }
  if (stdinRedirected_) {
    fileServerDetached_ = true;
    return hostExitCode_;
  }
  fileServerStopEvent_.Wait();
  ShutDownHostedFileServer();
  return hostExitCode_;
}

void TAVCLI::ShutDownHostedFileServer() {
  std::unique_ptr<TavrinFileServer> fileServer;
  {
    std::lock_guard guard(fileServerLock_);
    if (!fileServer_ || !fileServerInitialized_) return;
    fileServerInitialized_ = false;
    fileServer = std::move(fileServer_);
  }
  // Shutdown stops the worker and every link; the destructor finishes after it.
  fileServer->Shutdown();
}

void TAVCLI::PrintHelpHostFileServer() {
  for (const char* line : {
           "Usage:",
           "  TAVCLI host-file-server --server:<host:port> --fsname:<name> --fspass:<password> [options]",
           "",
           "Required options:",
           "  --server:<host:port>            Tavrin server endpoint",
           "  --fsname:<name>                 File server login name",
           "  --fspass:<password>             File server login password",
           "",
           "Options:",
           "  --port:<port>                   File server TCP port (default: 8669)",
           "  --path:<path>                   File server storage path (default: appdata/FileServers)",
           "  --trustedservercert:true|false  Require trusted server certificate (default: false)",
           "  --servercertthumbprint:<sha256> Server certificate SHA-256 thumbprint",
           "  --certthumbprint:<thumbprint>   Client certificate thumbprint",
           "  --certpfx:<path>                Client certificate PFX path",
           "  --certpfxpwd:<password>         Client certificate PFX password",
           "",
           "Notes:",
           "  - Hosted endpoint is always localhost:<port>.",
           "  - If no client certificate is provided, a self-signed certificate is generated.",
           "  - Runs as a long-lived process until Ctrl-C or process termination.",
           "  - Stops with non-zero exit code on failed initialization or failed connection.",
           "",
       })
    Console::Out(line);
}

}  // namespace tavrin

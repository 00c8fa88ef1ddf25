// host-file-server: one standalone file server inside this process, connected to a server.
#include "Common/crypto/CertificateReference.h"
#include "Common/net/UtilsEndpoints.h"
#include "Common/text/WhiteSpace.h"
#include "FileServer/TavrinFileServer.h"
#include "Hosting/HostedFileServer.h"
#include "Hosting/HostedServer.h"
#include "tavcli/Tavcli.h"
#include "tavcli/TavcliConsole.h"
#include "tavcli/TavcliSettings.h"

namespace tavrin {

namespace {

// Copies the trimmed text into a string of its own, so the result does not depend on how long the
// option's text lives.
std::string Trimmed(std::string_view text) { return std::string(TrimBlank(text)); }

}  // namespace

// Checks the options before anything starts, and a bad one ends the command with 2. A certificate
// that fails to load or a failed start ends it with 1. Once started, the host reports through the
// callbacks below, and the command either waits here or, with redirected input, returns at once
// and leaves the waiting to WaitForDetachedHost.
int TAVCLI::ExecuteHostFileServer(const ParsedArgs& args) {
  for (const char* required : {"server", "fsname", "fspass"})
    if (!args.NonBlankOption(required)) {
      Console::Err(std::string("Missing required option: ") + required);
      return 2;
    }
  const std::string serverEndpoint = Trimmed(*args.NonBlankOption("server"));
  const std::string name = Trimmed(*args.NonBlankOption("fsname"));
  // Unlike the endpoint and the name, the password is taken as given: blanks at its ends may be
  // part of it.
  const std::string password = *args.NonBlankOption("fspass");

  std::int32_t port = Utils::kDefaultStandaloneFileServerPort;
  if (auto option = args.NonBlankOption("port")) {
    auto parsed = Hosting::ParsePort(*option);
    if (!parsed) {
      Console::Err("Invalid option value: port must be an integer between 1 and 65535");
      return 2;
    }
    port = *parsed;
  }
  std::string baseFolder = appDataPath_ + "FileServers";
  // A path that cannot be made full stops the command with the reason; it does not fall back to
  // the default folder.
  if (auto option = args.NonBlankOption("path")) {
    std::string error;
    auto full = Hosting::FullFolderPath(*option, error);
    if (!full) {
      Console::Err("Invalid option value: path (" + error + ")");
      return 2;
    }
    baseFolder = std::move(*full);
  }
  bool mustTrust = false;
  if (!args.TryGetBool("trustedservercert", false, mustTrust)) {
    Console::Err("Invalid boolean value for: trustedservercert (expected true/false or 1/0)");
    return 2;
  }
  // Stays empty when no thumbprint is given, which is accepted only together with
  // trustedservercert. Both may be given, and then both are handed on.
  std::optional<std::string> thumbprint;
  if (auto option = args.NonBlankOption("servercertthumbprint")) thumbprint = Trimmed(*option);
  // The file server logs in to its server: it must know which certificate to trust.
  if (!mustTrust && !thumbprint) {
    Console::Err(
        "Missing required option: servercertthumbprint (the server certificate's SHA-256 thumbprint, "
        "which host-server prints when it runs; or --trustedservercert:true to require a trusted "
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
  // True when exactly one of the two is present: certpfx without certpfxpwd compares true with
  // false and is refused, while both or neither pass.
  if (static_cast<bool>(pfx) != static_cast<bool>(pfxPassword)) {
    Console::Err("Invalid options: certpfx and certpfxpwd must be provided together");
    return 2;
  }
  // Left as constructed when no certificate option is given; the check after loading tells that
  // case by Source::None.
  CertificateReference reference;
  if (storeThumbprint) {
    reference.CertificateSource = CertificateReference::Source::Store;
    reference.CertificateStoreThumbprint = Trimmed(*storeThumbprint);
  } else if (pfx) {
    reference.CertificateSource = CertificateReference::Source::File;
    reference.CertificateFileLocation = Trimmed(*pfx);
    reference.CertificateFilePassword = *pfxPassword;
  }
  // Set to true in two cases that must be told apart: no certificate was named, which is fine, or
  // the named one did not load. The source in the reference decides which it was.
  bool generated = false;
  X509Certificate certificate = Hosting::FileServerCertificate(&reference, generated);
  // A certificate that was named but cannot be loaded stops the host: running on a self-signed one
  // instead would hide the fault from whoever pins the one they meant.
  if (generated && reference.CertificateSource != CertificateReference::Source::None) {
    Console::Err(reference.LoadError.value_or("The client certificate was not loaded."));
    return 1;
  }
  if (generated) Console::Out("No client certificate provided. Generated a self-signed certificate.");

  // The certificate is moved into the parameters here, so the local one must not be used below
  // this point.
  TavrinFileServer::InitParams params = Hosting::FileServerStartParams(
      {name, password, port, serverEndpoint, baseFolder, mustTrust, thumbprint, std::move(certificate)});
  Console::Out("Starting Tavrin file server host...");
  Console::Out("  Tavrin server endpoint: " + serverEndpoint);
  Console::Out("  File server name: " + name);
  Console::Out("  File server endpoint: " + params.OwnEndpoint);
  Console::Out("  File server path: " + baseFolder);
  Console::Out(std::string("  Require trusted server cert: ") + (mustTrust ? "True" : "False"));
  Console::Out("  Server certificate SHA-256 thumbprint: " + thumbprint.value_or("<none>"));

  // The event, the exit code and the input mode are set before Start because the status callback
  // uses them. A reset after Start could wipe out a failure already signalled, and the wait below
  // would then miss it.
  fileServerStopEvent_.Reset();
  hostExitCode_ = 0;
  stdinRedirected_ = Console::IsInputRedirected();
  signalMode_ = stdinRedirected_ ? SignalMode::HostFileServerProcessExit : SignalMode::HostFileServerCancel;

  params.Progress = [](const std::string& text) { Console::Out("[host-file-server] init: " + text); };
  params.BindAddress = TavcliSettings::ServerBindAddress();

  // A failed status stores the exit code before it sets the event, since the waiting thread reads
  // the code after it wakes. Statuses other than the two failures are just printed and leave the
  // host running.
  auto onStatus = [this](TavrinFileServer::FSConnectionStatus status) {
    Console::Out("[host-file-server] status: " + TavrinFileServer::StatusName(status));
    if (status == TavrinFileServer::FSConnectionStatus::Connected && !stdinRedirected_)
      Console::Out("Tavrin file server is connected. Press Ctrl-C to stop.");
    if (status == TavrinFileServer::FSConnectionStatus::FailedToInitialize ||
        status == TavrinFileServer::FSConnectionStatus::FailedToConnect) {
      hostExitCode_ = 1;
      fileServerStopEvent_.Set();
    }
  };
  auto onSync = [](const std::string& text) {
    Console::Out("[host-file-server] sync: " + (IsBlank(text) ? std::string("<empty>") : text));
  };
  // The parameters are moved away here, which is why the endpoint and the folder are printed
  // earlier.
  if (!hostedFileServer_->Start(std::move(params), onStatus, onSync)) {
    Console::Err("Failed to initialize file server host.");
    return 1;
  }
  // The code returned here may still be 0 while the connection is being made. WaitForDetachedHost
  // sees the flag, waits for the stop event and picks up a failure that comes later.
  if (stdinRedirected_) {
    fileServerDetached_ = true;
    return hostExitCode_;
  }
  // The host is shut down before the exit code is read, so a failure reported during the wait is
  // in the result.
  fileServerStopEvent_.Wait();
  ShutDownHostedFileServer();
  return hostExitCode_;
}

// Called at the end of ExecuteHostFileServer, by WaitForDetachedHost and by the destructor, so one
// process can come here more than once, also when no file server was started. Stop has to bear
// that.
void TAVCLI::ShutDownHostedFileServer() {
  // Stops the worker and every link, once, whichever of the main thread and the process-exit
  // handler comes first.
  hostedFileServer_->Stop();
}

void TAVCLI::PrintHelpHostFileServer() {
  // The defaults in this text are written by hand. A change of kDefaultStandaloneFileServerPort or
  // of the FileServers folder has to be repeated here.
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

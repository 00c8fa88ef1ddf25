// host-server: the server engine inside this process, with its first administrator.
#include "Common/base/TavrinRequest.h"
#include "Common/crypto/Crypto.h"
#include "Common/net/UtilsEndpoints.h"
#include "Common/text/WhiteSpace.h"
#include "FileServer/TavrinFileServer.h"
#include "Hosting/HostedFileServer.h"
#include "Hosting/HostedServer.h"
#include "Server/TavrinServer.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/admin/Users.h"
#include "tavcli/Tavcli.h"
#include "tavcli/TavcliConsole.h"
#include "tavcli/TavcliSettings.h"

namespace tavrin {

namespace {

using Validation = TavrinRequest::Validation;

// 24 characters of letters and digits from the system's random source: a name and a password
// that the server's name and password rules accept (about 142 bits).
std::string GenerateCredential() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string text;
  // On average 31 of 32 bytes are usable, so one batch of 32 will usually do; if too many are
  // dropped, another is drawn. For example, byte 63 gives 63 % 62 = 1, the letter B, and byte 250
  // is skipped.
  while (text.size() < 24) {
    for (std::uint8_t byte : Crypto::RandomBytes(32)) {
      // 248 = 4 * 62: values above it would favour the first letters.
      if (byte >= 248) continue;
      text.push_back(kAlphabet[byte % kAlphabet.size()]);
      if (text.size() == 24) break;
    }
  }
  return text;
}

// Both ways of making the first administrator build their request here, so a generated and a typed
// account differ in name, password and the temporary flag, but not in their group.
std::shared_ptr<CreateUserRequest> AdministratorRequest(const std::string& name, const std::string& password,
                                                        bool temporary) {
  const std::string admin(UserDatabase::AdminGroupName);
  auto request = std::make_shared<CreateUserRequest>(name, name, std::string(UserDatabase::PasswordAuthMethod),
                                                     password, false, std::nullopt, admin, NullableStringList{admin});
  request->TempUser = temporary;
  return request;
}

// A folder option as a full path ending in "/"; false with the reason when it cannot be made.
bool MakeFullPath(const std::string& value, std::string& path, std::string& error) {
  // On failure path is left untouched and error holds the reason for the caller's message.
  auto full = Hosting::FullFolderPath(value, error);
  if (!full) return false;
  path = std::move(*full);
  // Adds the slash only where there is none: "/srv/data" becomes "/srv/data/", and "/srv/data/"
  // stays as it is.
  if (path.empty() || path.back() != '/') path += '/';
  return true;
}

// Writes port only on success, so a refused value leaves the default in place.
bool ParsePort(const std::string& value, std::int32_t& port) {
  auto parsed = Hosting::ParsePort(value);
  if (parsed) port = *parsed;
  return parsed.has_value();
}

}  // namespace

TAVCLI::TAVCLI()
    : hostedServer_(std::make_unique<HostedServer>()), hostedFileServer_(std::make_unique<HostedFileServer>()) {}

// The administrator thread uses this object, so it has to be joined before the members go;
// destroying a std::thread that is still joinable would also end the process. Both stops run
// whether or not a host was started.
TAVCLI::~TAVCLI() {
  StopHostedServer();
  ShutDownHostedFileServer();
}

// Starts from the default parameters and lets each option replace one of them. A bad value ends
// the command with 2 before the engine starts. Later failures arrive as a status, not as a result
// of Start.
int TAVCLI::ExecuteHostServer(const ParsedArgs& args) {
  TavrinServer::InitParams params = Hosting::ServerStartParams(appDataPath_);
  params.BindAddress = TavcliSettings::ServerBindAddress();
  std::string error;
  if (auto name = args.NonBlankOption("servername")) params.ServerName = std::string(TrimBlank(*name));
  if (auto location = args.NonBlankOption("serverlocation")) {
    if (!MakeFullPath(*location, params.ServerLocation, error)) {
      Console::Err("Invalid option value: serverlocation (" + error + ")");
      return 2;
    }
  }
  if (auto location = args.NonBlankOption("defaultfslocation")) {
    if (!MakeFullPath(*location, params.DefaultFileServerLocation, error)) {
      Console::Err("Invalid option value: defaultfslocation (" + error + ")");
      return 2;
    }
  }
  // An absent option skips the parsing and keeps the default; the error is for a value that is
  // present and not a port.
  if (auto port = args.NonBlankOption("serverport"); port && !ParsePort(*port, params.ServerPort)) {
    Console::Err("Invalid option value: serverport must be an integer between 1 and 65535");
    return 2;
  }
  if (auto port = args.NonBlankOption("defaultfsport"); port && !ParsePort(*port, params.DefaultFileServerPort)) {
    Console::Err("Invalid option value: defaultfsport must be an integer between 1 and 65535");
    return 2;
  }

  Console::Out("Starting Tavrin server host...");
  Console::Out("  Name: " + params.ServerName);
  Console::Out("  Server endpoint: localhost:" + std::to_string(params.ServerPort));
  Console::Out("  Default FS endpoint: localhost:" + std::to_string(params.DefaultFileServerPort));
  Console::Out("  Server storage: " + params.ServerLocation);
  Console::Out("  Default FS storage: " + params.DefaultFileServerLocation);

  // Has to come before Start: the status callback may set the event and the exit code from the
  // worker at once, and resetting them later would lose a failed start.
  serverStopEvent_.Reset();
  hostExitCode_ = 0;
  stdinRedirected_ = Console::IsInputRedirected();
  signalMode_ = stdinRedirected_ ? SignalMode::HostServerProcessExit : SignalMode::HostServerCancel;
  hostedServer_->Start(std::move(params),
                       [this](TavrinServer::Status status, const std::optional<std::string>& message) {
                         // Running: the certificate is in place; clients pin its thumbprint. (Current only reads the
                         // holder under its own lock, which no one holds while waiting for this worker.)
                         std::string thumbprint;
                         // If there is no current engine, the thumbprint stays empty and
                         // OnHostServerStatus leaves out its line.
                         if (status == TavrinServer::Status::Running)
                           if (const auto engine = hostedServer_->Current())
                             thumbprint = engine->ServerCertificate().Sha256Thumbprint();
                         OnHostServerStatus(static_cast<int>(status), message, thumbprint);
                       });
  // Returns with the engine still running. The flag tells WaitForDetachedHost to do the waiting
  // and stopping that follow here for a terminal.
  if (stdinRedirected_) {
    hostDetached_ = true;
    return hostExitCode_;
  }
  serverStopEvent_.Wait();
  StopHostedServer();
  return hostExitCode_;
}

// Keeps the process alive after a host command that returned early; without such a host it hands
// the code straight back. A failure code of the command wins over the host's: 2 stays 2, while 0
// with a host that failed becomes 1.
int TAVCLI::WaitForDetachedHost(int exitCode) {
  if (fileServerDetached_) {
    // The process lives on with the file server until a signal asks it to end or it fails.
    fileServerStopEvent_.Wait();
    ShutDownHostedFileServer();
    fileServerDetached_ = false;
    return exitCode != 0 ? exitCode : hostExitCode_.load();
  }
  if (!hostDetached_) return exitCode;
  // The process lives on with the engine until a signal asks it to end or the engine fails.
  serverStopEvent_.Wait();
  StopHostedServer();
  hostDetached_ = false;
  return exitCode != 0 ? exitCode : hostExitCode_.load();
}

// The status arrives as a plain int and is cast back, so callers must pass a value of
// TavrinServer::Status.
void TAVCLI::OnHostServerStatus(int statusValue, const std::optional<std::string>& message,
                                const std::string& thumbprint) {
  const auto status = static_cast<TavrinServer::Status>(statusValue);
  std::string line = std::string("[host-server] ") + TavrinServer::StatusName(status);
  if (message && !IsBlank(*message)) line += " - " + *message;
  Console::Out(line);
  if (status == TavrinServer::Status::Running) {
    // On a line of its own, for the --servercertthumbprint option of a first log-in.
    if (!thumbprint.empty()) Console::Out("Server certificate SHA-256 thumbprint: " + thumbprint);
    // Compared word for word with the server's message, so the two texts must change together.
    if (message && *message == "Requires admin") {
      std::lock_guard guard(adminThreadLock_);
      // A repeated Running status does not start a second thread while one is held.
      // StopHostedServer sets the event before it takes this lock, so a thread is either started
      // in time to be joined there or not started at all. It needs its own thread because asking
      // for a name would hold up the status callback.
      if (!adminThread_.joinable() && !serverStopEvent_.IsSet())
        adminThread_ = std::thread([this] { CreateServerAdminAccount(); });
    }
    if (!stdinRedirected_) Console::Out("Tavrin server is running. Press Ctrl-C to stop.");
  } else if (status == TavrinServer::Status::ErrorInitializing) {
    // The code is stored before the event is set, because the waiting thread reads it after
    // waking.
    hostExitCode_ = 1;
    serverStopEvent_.Set();
  }
}

void TAVCLI::StopHostedServer() {
  // Set first so that the administrator thread gives up its waits and prompts; otherwise the join
  // below could last until someone types.
  serverStopEvent_.Set();
  std::thread adminThread;
  {
    std::lock_guard guard(adminThreadLock_);
    // Moved out under the lock and joined outside it, so a status callback that needs the lock is
    // not blocked meanwhile. A second caller finds an empty thread and skips the join.
    adminThread = std::move(adminThread_);
  }
  if (adminThread.joinable()) adminThread.join();
  // Comes after the join, so the administrator thread is done with its requests before the engine
  // is stopped.
  hostedServer_->StopAndWait(false);
}

// Runs on adminThread_. The shared pointer keeps the engine object alive through the prompts,
// however long they take. Redirected input gets a generated temporary account, a terminal gets
// questions.
void TAVCLI::CreateServerAdminAccount() {
  std::shared_ptr<TavrinServer> server = hostedServer_->Current();
  if (!server) return;
  if (stdinRedirected_) {
    // The pause doubles as a stop check: a true result means the host is ending, and no account is
    // made.
    if (serverStopEvent_.WaitFor(std::chrono::milliseconds(2000))) return;
    const std::string name = GenerateCredential();
    const std::string password = GenerateCredential();
    auto result = server->ExecuteHostRequest(AdministratorRequest(name, password, true));
    if (!result || result->Code != ResultCode::Ok) {
      Console::Err("Failed to create a temporary admin user.");
      PrintResult(result.get());
      return;
    }
    Console::Out("");
    Console::Out("");
    Console::Out("Created a temporary admin user.");
    Console::Out("Username: " + name);
    Console::Out("Password: " + password);
    Console::Out("");
    return;
  }
  if (serverStopEvent_.WaitFor(std::chrono::milliseconds(1000))) return;
  // The console reader notices a stop within its poll period.
  const auto stop = [this] { return serverStopEvent_.IsSet(); };
  Console::Out("");
  Console::Out("");
  Console::Out("");
  Console::Out("No Admin users exist. Please create one.");
  // A refused entry starts again from the user name. The loop ends when a read gives nothing, as
  // on a stop, or once a request was sent, even if it failed.
  for (;;) {
    Console::Out("");
    auto name = Console::ReadUserInput("Enter a username: ", false, stop);
    if (!name) break;
    auto password = Console::ReadUserInput("Enter password: ", true, stop);
    if (!password) break;
    auto repeated = Console::ReadUserInput("Repeat password: ", true, stop);
    if (!repeated) break;
    if (*password != *repeated) {
      Console::Out("");
      Console::OutText("Passwords do not match!");
      continue;
    }
    // The server's own rules, checked here so that a refused name can be typed again.
    if (!Validation::IsValidUsername(*name)) {
      Console::Out("");
      Console::OutText("Invalid user name (" + std::string(Validation::UsernameRule) + ").");
      continue;
    }
    if (!Validation::IsValidPassword(*password)) {
      Console::Out("");
      Console::OutText("Invalid password (" + std::string(Validation::NameRule) + ").");
      continue;
    }
    // Asked of the running engine, after the fixed rules have passed; it returns the text to show,
    // or nothing if the password will do.
    if (auto weak = server->PasswordStrengthProblem(*password)) {
      Console::Out("");
      Console::OutText(*weak);
      continue;
    }
    // No result counts as a failure like any other code than Ok. The host keeps running either
    // way, since neither the exit code nor the event is touched.
    auto result = server->ExecuteHostRequest(AdministratorRequest(*name, *password, false));
    if (!result || result->Code != ResultCode::Ok) {
      Console::Err("Failed to create the admin user.");
      PrintResult(result.get());
    }
    break;
  }
}

void TAVCLI::PrintHelpHostServer() {
  // The ports and folders named here are literals, while the real defaults come from
  // Hosting::ServerStartParams; a change there has to be copied into this text.
  for (const char* line : {
           "Usage:",
           "  TAVCLI host-server [options]",
           "",
           "Options:",
           "  --servername:<name>             Server name (default: TAVRIN)",
           "  --serverport:<port>             Server TCP port (default: 8666)",
           "  --defaultfsport:<port>          Default file server TCP port (default: 8667)",
           "  --serverlocation:<path>         Server storage path (default: appdata/Servers)",
           "  --defaultfslocation:<path>      Default file server storage path (default: appdata/FileServers)",
           "",
           "Notes:",
           "  - Runs as a long-lived process until Ctrl-C or process termination.",
           "  - If no admin users exist, prompts for admin creation on interactive terminals.",
           "  - If stdin is redirected, auto-creates a temporary admin and prints credentials.",
           "",
       })
    Console::Out(line);
}

}  // namespace tavrin

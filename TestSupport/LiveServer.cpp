/*
 * Runs a real server engine inside the test process and gives tests clients, users, repositories
 * and workspace parameters for it. TryStart builds the start parameters, starts the engine through
 * hosted_ or as alone_, waits until it runs, and fills it once with the administrator and
 * repositories. The client helpers read the endpoint and thumbprint from the current engine, so
 * they need a started server. Status messages go to a locked record shared with the engines'
 * handlers.
 */
#include "TestSupport/LiveServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>

#include "Common/Json/JsonUtils.h"
#include "Common/crypto/Crypto.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TestSupport/Ports.h"
#include "TestSupport/Waiting.h"

namespace tavrin {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// ResultCode rather than in testsupport.
void PrintTo(ResultCode code, std::ostream* out) { *out << ResultCodeName(code); }

}  // namespace tavrin

namespace tavrin::testsupport {

namespace {

// TryStart looks the file server's connection up under this name, so it must equal the name the
// file server registers with.
constexpr const char* kDefaultFileServer = "FS-DEFAULT";
constexpr const char* kWritersGroup = "Writers";

}  // namespace

TavrinServer::InitParams ServerParams(const std::string& location, const std::string& name) {
  TavrinServer::InitParams params;
  params.ServerLocation = location;
  params.ServerName = name;
  // Port 0 lets the system pick; LiveServer::Port() reads the real one back from the running
  // engine.
  params.ServerPort = 0;
  params.BindAddress = "127.0.0.1";
  return params;
}

std::string UniqueClientName(const std::string& base) {
  // One counter serves all bases: the first call with "login" gives "login-1", and a following one
  // with "live-root" gives "live-root-2". It is atomic, so names stay distinct across threads.
  static std::atomic<int> counter{0};
  return base + "-" + std::to_string(++counter);
}

std::unique_ptr<TavrinClient> LogInClient(const std::string& endpoint, const std::string& thumbprint,
                                          const std::string& user, const std::string& password, TavrinResult* outcome,
                                          const std::string& clientName) {
  auto client = std::make_unique<TavrinClient>();
  client->Initialize(clientName.empty() ? UniqueClientName("login") : clientName, endpoint);
  TavrinResult result =
      client->Login(user, Crypto::GenerateTavrinKey(password), false, {}, nullptr, {}, 300000, thumbprint, nullptr);
  // The client is returned even when the log-in failed, so a caller that passes no outcome has to
  // ask the client itself.
  if (outcome) *outcome = result;
  return client;
}

std::unique_ptr<UserDatabase> ReadUserDatabase(const GetUserDatabaseResult& result) {
  auto database = Utils::DeserializeFromJsonString<UserDatabase>(result.jsonUserDatabase.value_or(""));
  EXPECT_TRUE(database) << "the reply carries the user database";
  // EXPECT_TRUE does not leave the function, so the null case still arrives here and must skip
  // Initialize.
  if (database) database->Initialize();
  return database;
}

LiveServer::LiveServer(LiveServerOptions options)
    : folder_(MakeTempDir("live-server")), ownsFolder_(true), options_(std::move(options)) {}

LiveServer::LiveServer(const fs::path& folder, LiveServerOptions options)
    : folder_(folder), options_(std::move(options)) {}

LiveServer::~LiveServer() {
  // The engines have to be down before their folder is deleted. The error_code overload of
  // remove_all reports through its argument, so a failed deletion does not throw out of the
  // destructor.
  Stop();
  if (ownsFolder_) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

std::string LiveServer::TryStart() {
  // A repeated call first takes down the engine of the previous one, including one left behind by
  // a failed start.
  Stop();
  TavrinServer::InitParams params = ServerParams((folder_ / "servers").string() + "/", options_.Name);
  params.DefaultFileServerLocation = (folder_ / "fs").string() + "/";
  // FS-DEFAULT in this process listens on a port the system picks unless one is named; a server
  // alone keeps the port its default file server is declared with.
  if (options_.NamedFileServerPort && fileServerPort_ == 0) fileServerPort_ = FreeLoopbackPort();
  // fileServerPort_ is picked only while it is still 0, which is how later starts come to reuse
  // the same port.
  if (options_.DefaultFileServer) params.DefaultFileServerPort = options_.NamedFileServerPort ? fileServerPort_ : 0;
  // The tests' accounts have short passwords; the length rule has tests of its own.
  params.Limits.MinimumPasswordLength = 4;
  // Runs after the settings above, so a test can override them, the password length and the ports
  // included.
  if (options_.Adjust) options_.Adjust(params);
  // Captures the shared record instead of this, so a message that comes late still finds a live
  // record.
  auto record = [statuses = statuses_](TavrinServer::Status, const std::optional<std::string>& message) {
    std::lock_guard guard(statuses->Lock);
    statuses->Messages.push_back(message.value_or(""));
  };
  if (options_.DefaultFileServer) {
    hosted_.Start(std::move(params), record);
  } else {
    alone_ = std::make_shared<TavrinServer>();
    // Added before Initialize so that messages sent during the start are recorded too.
    alone_->AddStatusHandler(record);
    alone_->Initialize(std::move(params));
  }
  // This shared pointer keeps the engine alive through the waits and requests below.
  const auto engine = Engine();
  // A status other than Running after the wait counts as failure. The engine is then left in place
  // until the next Stop, TryStart or the destructor.
  if (engine->WaitUntilStarted(std::chrono::seconds(60)) != TavrinServer::Status::Running)
    return "the server did not start: " + engine->CurrentStatusMessage().value_or("");
  // Both halves are needed: the file server must exist in this process, and the engine must hold a
  // connection from it under its name.
  if (options_.DefaultFileServer &&
      !WaitUntil(
          [&] { return FileServer() != nullptr && engine->FileServers().GetFSConnectionByName(kDefaultFileServer); },
          std::chrono::seconds(60)))
    return "FS-DEFAULT did not register with the server";
  // Set only once everything below has succeeded. A start that fails halfway is therefore prepared
  // again next time, which is why the "already exists" codes are accepted.
  if (prepared_) return {};
  // A folder a server already used keeps its administrator and repositories.
  if (!options_.Administrator.empty()) {
    // The administrator comes first. With an empty administrator name this whole block is skipped,
    // so options_.Repositories are not made either.
    const TavrinResult made = CreateAdministrator(options_.Administrator, options_.AdministratorPassword);
    if (made.Code != ResultCode::Ok && made.Code != ResultCode::UserAlreadyExists)
      return "no administrator: " + made.ToString();
    // Made by the host, which waits for them as long as they take: over a link a creation slowed
    // by a busy disk past the client's request time-out would fail the test's set-up.
    for (const auto& repository : options_.Repositories) {
      // A null result means that no answer came, which is reported apart from an answer carrying
      // an error code.
      const auto created = engine->ExecuteHostRequest(std::make_shared<CreateRepositoryRequest>(repository));
      if (!created) return "no repository " + repository + ": no answer";
      if (created->Code != ResultCode::Ok && created->Code != ResultCode::RepositoryAlreadyExists)
        return "no repository " + repository + ": " + created->ToString();
    }
  }
  prepared_ = true;
  return {};
}

void LiveServer::Start() {
  const std::string failure = TryStart();
  // FAIL() returns from the enclosing function and so needs one that returns void. TryStart gives
  // text instead, for tests that expect a start to fail.
  if (!failure.empty()) FAIL() << failure;
}

void LiveServer::Stop() {
  hosted_.StopAndWait(false);
  if (alone_) alone_->Shutdown(true);
  // Dropping the pointer makes Engine() null for a server run alone, and lets a second Stop skip
  // the shutdown.
  alone_.reset();
}

void LiveServer::Restart() {
  Stop();
  Start();
}

int LiveServer::Port() const {
  const auto engine = Engine();
  return engine ? engine->ListeningPort() : 0;
}

std::string LiveServer::Thumbprint() const {
  const auto engine = Engine();
  return engine ? engine->ServerCertificate().Sha256Thumbprint() : std::string();
}

std::string LiveServer::FileServerEndpoint() const {
  const TavrinFileServer* fileServer = FileServer();
  return "127.0.0.1:" + std::to_string(fileServer ? fileServer->ListeningPort() : 0);
}

std::vector<std::string> LiveServer::Statuses() const {
  // Copies the messages under the lock, since the engine's handlers may append at the same time.
  std::lock_guard guard(statuses_->Lock);
  return statuses_->Messages;
}

std::unique_ptr<TavrinClient> LiveServer::LogIn(const std::string& user, const std::string& password,
                                                TavrinResult* outcome) const {
  return LogInClient(Endpoint(), Thumbprint(), user, password, outcome, UniqueClientName("live-" + user));
}

std::unique_ptr<TavrinClient> LiveServer::Admin() const {
  // Without an administrator in the options, this counts on the test having called
  // CreateAdministrator with its default arguments. Both fallbacks depend on the name, so a
  // password set without a name is ignored.
  return LogIn(options_.Administrator.empty() ? kAdministrator : options_.Administrator,
               options_.Administrator.empty() ? kAdministratorPassword : options_.AdministratorPassword);
}

TavrinResult LiveServer::CreateAdministrator(const std::string& user, const std::string& password) {
  // Goes straight to the engine, as there may be no account yet to log in with. Server()
  // dereferences Engine(), so the server must be running.
  return Server().CreateAdministrator(user, password);
}

TavrinResult LiveServer::MakeUser(const std::string& name, const std::string& password, bool administrator) const {
  auto admin = Admin();
  if (!admin->IsLoggedIn())
    return TavrinResult(ResultCode::UserNotLoggedIn, std::string("the administrator cannot log in"));
  // The outcome is dropped on purpose: from the second user on, the group is already there.
  admin->CreateUserGroup(kWritersGroup);
  NullableStringList groups;
  groups.push_back(std::string(kWritersGroup));
  if (administrator) groups.push_back(std::string("Admin"));
  TavrinResult made = admin->CreateUser(name, name, "Password", password, false, std::nullopt,
                                        administrator ? "Admin" : kWritersGroup, groups);
  // Each call logs in a client of its own, and logs it out once the outcome is held in made.
  admin->LogOut("done");
  return made;
}

void LiveServer::CreateUser(const std::string& name, const std::string& password, bool administrator) const {
  const TavrinResult made = MakeUser(name, password, administrator);
  EXPECT_EQ(made.Code, ResultCode::Ok) << "the user " << name << ": " << made.ToString();
}

TavrinResult LiveServer::CreateRepository(const std::string& name) const {
  auto admin = Admin();
  if (!admin->IsLoggedIn())
    return TavrinResult(ResultCode::UserNotLoggedIn, std::string("the administrator cannot log in"));
  TavrinResult created = admin->CreateRepository(name);
  admin->LogOut("done");
  return created;
}

Workspace::InitializationParams LiveServer::Params(const std::string& user, const std::string& password) const {
  Workspace::InitializationParams params;
  // Holds the port of this moment. After a Restart the system may have picked another, so take
  // fresh parameters then.
  params.ServerEndpoint = Endpoint();
  params.ServerCertificateSha256Thumbprint = Thumbprint();
  params.LoginNameOverride = user;
  // The key is derived just as LogInClient derives it, so the same password works for a client and
  // a workspace.
  params.UserKey = Crypto::GenerateTavrinKey(password);
  params.WatchFiles = false;
  params.ReconcileOnStart = false;
  return params;
}

}  // namespace tavrin::testsupport

// The engine on its own: storage folder, identifier sequence, status events, shutdown, and the
// administration handlers with requests made in-process (internal) or as a named user.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "Common/base/TavrinStringExtension.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "ServerTestSupport.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/admin/ResultRecords.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::StatusLog;
using testing::TempFolder;
using testing::TestParams;
using testing::ThreadNames;
using Status = TavrinServer::Status;

constexpr auto kStart = std::chrono::seconds(60);

std::size_t ThreadCount() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// The thread count once it has come down to `expected`, or what it still is after a generous bound:
// a joined thread can stay listed for a moment while the kernel finishes its exit.
std::size_t ThreadCountSettledAt(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t count = ThreadCount();
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    count = ThreadCount();
  }
  return count;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class ServerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::QuietLog(); }

  std::unique_ptr<TavrinServer> Start(StatusLog* log = nullptr) {
    auto server = std::make_unique<TavrinServer>();
    if (log) log->Attach(*server);
    server->Initialize(TestParams(folder_.Path()));
    EXPECT_EQ(server->WaitUntilStarted(kStart), Status::Running) << server->CurrentStatusMessage().value_or("");
    return server;
  }

  std::string Root() const { return folder_.Path() + "/TestServer/"; }

  // A request as if a logged-in user had sent it (not internal; no link).
  static std::shared_ptr<TavrinResult> RunAs(TavrinServer& server, const std::string& user,
                                             std::shared_ptr<TavrinRequest> request) {
    auto context = RequestContext::ForConnection(user, std::move(request), nullptr, nullptr);
    server.AddRequest(context);
    return context->WaitForResult();
  }

  TempFolder folder_;
};

TEST_F(ServerEngineTest, NewServerWritesEveryFileOwnerOnlyAndReportsRequiresAdmin) {
  StatusLog log;
  auto server = Start(&log);
  EXPECT_EQ(server->CurrentStatusMessage(), "Requires admin");
  EXPECT_NE(server->ListeningPort(), 0);
  EXPECT_EQ(server->RootPath(), Root());

  for (const char* file : {"TavrinServer.json", "ServerIdSequence.json", "UserDatabase.json", "FileServerDatabase.json",
                           "Rules.json", "RepositoryMaps.json", "keys"}) {
    EXPECT_TRUE(fs::is_regular_file(Root() + file)) << file;
  }
  EXPECT_EQ(Mode(Root()), 0700u);
  EXPECT_EQ(Mode(Root() + "keys"), 0600u);

  auto sequence =
      Utils::LoadAndDeserializeFromFile<ServerIdContainer>(Root() + "ServerIdSequence.json", std::nullopt, false);
  ASSERT_TRUE(sequence);
  EXPECT_EQ(sequence->NextAvailableId, 1000u);

  auto users = Utils::LoadAndDeserializeFromFile<UserDatabase>(Root() + "UserDatabase.json", std::nullopt, false);
  ASSERT_TRUE(users);
  users->Initialize();
  ASSERT_TRUE(users->FindUserGroupByName("Admin"));
  ASSERT_TRUE(users->FindUserGroupByName("FileServers"));

  auto rules = Utils::LoadAndDeserializeFromFile<ServerRules>(Root() + "Rules.json", std::nullopt, false);
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules->AccessPerGroup->Find(UserDatabase::AdminGroupId()), AccessLevel::Admin);
  EXPECT_EQ(*rules->AccessPerGroup->Find(UserDatabase::FileServersGroupId()), AccessLevel::FileServer);

  // The keys file is not readable as plain JSON, only with the data key.
  EXPECT_FALSE(
      (Utils::LoadAndDeserializeFromFile<std::map<std::int32_t, TavrinKey>>(Root() + "keys", std::nullopt, false)));

  server->Shutdown(true);
  auto entries = log.Copy();
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(entries.front().first, Status::Initializing);
  EXPECT_EQ(entries[entries.size() - 3], std::make_pair(Status::Running, std::string("Requires admin")));
  EXPECT_EQ(entries[entries.size() - 2], std::make_pair(Status::ShuttingDown, std::string("<null>")));
  EXPECT_EQ(entries.back(), std::make_pair(Status::Offline, std::string("<null>")));
}

TEST_F(ServerEngineTest, RestartFindsUsersGroupsAndKeysAgain) {
  {
    auto server = Start();
    ASSERT_TRUE(server->CreateAdministrator("admin1", "secret-1").Succeeded());
    ASSERT_TRUE(server->ExecuteHostRequest(std::make_shared<CreateUserGroupRequest>("Builders"))->Succeeded());
    ASSERT_TRUE(server
                    ->ExecuteHostRequest(std::make_shared<CreateUserRequest>(
                        "builder", "Builder.Login", "Password", "pw-builder", false, std::nullopt, "Builders",
                        NullableStringList{std::string("Builders")}))
                    ->Succeeded());
    server->Shutdown(true);
  }
  auto server = Start();
  EXPECT_EQ(server->CurrentStatusMessage(), "Ok");
  auto result = std::dynamic_pointer_cast<GetUserDatabaseResult>(
      server->ExecuteHostRequest(std::make_shared<GetUserDatabaseRequest>()));
  ASSERT_TRUE(result && result->jsonUserDatabase);
  auto users = Utils::DeserializeFromJsonString<UserDatabase>(*result->jsonUserDatabase);
  ASSERT_TRUE(users);
  users->Initialize();
  const User* admin = users->FindUserByName("admin1");
  ASSERT_TRUE(admin);
  EXPECT_TRUE(UserDatabase::IsUserAnAdmin(admin));
  const User* builder = users->FindUserByLoginName("builder.login");
  ASSERT_TRUE(builder);
  EXPECT_TRUE(builder->IsInGroup(TavrinStringExtension::TavrinHashCode("Builders")));
  EXPECT_EQ(server->GetUserKey(admin->Id), Crypto::GenerateTavrinKey("secret-1"));
  EXPECT_EQ(server->GetUserKey(builder->Id), Crypto::GenerateTavrinKey("pw-builder"));
}

// Clients and file servers pin the thumbprint, so a server without a configured certificate keeps
// the one it made; a kept file that cannot be read is replaced rather than stopping the start.
// A host that restarts its server starts the new engine without waiting for the old one to stop:
// the new one waits for the folder's lock, then loads what the old one left.
TEST_F(ServerEngineTest, ASecondEngineOnTheFolderStartsOnceTheFirstHasStopped) {
  auto first = Start();
  ASSERT_TRUE(first->CreateAdministrator("admin1", "secret-1").Succeeded());
  auto second = std::make_unique<TavrinServer>();
  second->Initialize(TestParams(folder_.Path()));
  first->Shutdown(false);
  ASSERT_EQ(second->WaitUntilStarted(kStart), Status::Running) << second->CurrentStatusMessage().value_or("");
  EXPECT_EQ(second->CurrentStatusMessage(), "Ok");  // the administrator the first one made
  second->Shutdown(true);
  first->Shutdown(true);
}

TEST_F(ServerEngineTest, ItsOwnCertificateIsKeptAcrossRestartsAndAnUnreadableOneReplaced) {
  std::string first;
  {
    auto server = Start();
    first = server->ServerCertificate().Sha256Thumbprint();
    server->Shutdown(true);
  }
  EXPECT_EQ(Mode(Root() + "certificate"), 0600u);
  {
    auto server = Start();
    EXPECT_EQ(server->ServerCertificate().Sha256Thumbprint(), first);
    EXPECT_TRUE(server->ServerCertificate().HasPrivateKey());
    server->Shutdown(true);
  }
  fs::remove(Root() + "certificate.backup");
  { std::ofstream(Root() + "certificate") << "not a certificate"; }
  auto server = Start();
  EXPECT_NE(server->ServerCertificate().Sha256Thumbprint(), first);
  EXPECT_TRUE(server->ServerCertificate().HasPrivateKey());
}

TEST_F(ServerEngineTest, MissingFileIsReadFromItsBackupAndABrokenOneStopsTheStart) {
  {
    auto server = Start();
    ASSERT_TRUE(server->CreateAdministrator("admin1", "secret-1").Succeeded());
  }
  // An interrupted save leaves only the ".backup" copy.
  fs::rename(Root() + "UserDatabase.json", Root() + "UserDatabase.json.backup");
  {
    auto server = Start();
    EXPECT_EQ(server->CurrentStatusMessage(), "Ok");
  }
  // A damaged file with no backup: the start fails with the step's text and ends Offline.
  fs::remove(Root() + "UserDatabase.json.backup");
  { std::ofstream(Root() + "UserDatabase.json") << "{ \"Users\": [ {"; }
  StatusLog log;
  TavrinServer server;
  log.Attach(server);
  server.Initialize(TestParams(folder_.Path()));
  EXPECT_EQ(server.WaitUntilStarted(kStart), Status::Offline);
  server.Shutdown(true);
  auto entries = log.Copy();
  EXPECT_NE(std::find(entries.begin(), entries.end(),
                      std::make_pair(Status::ErrorInitializing, std::string("Error while loading User database"))),
            entries.end());
  EXPECT_EQ(entries.back().first, Status::Offline);
}

TEST_F(ServerEngineTest, IdentifierSequenceStartsAt1000PersistsAndSurvivesAFailedSave) {
  {
    auto server = Start();
    server->Shutdown(true);
  }
  // A stored sequence below the floor is raised to it.
  ASSERT_TRUE(
      Utils::SerializeAndSaveToFile(ServerIdContainer{7}, Root() + "ServerIdSequence.json", std::nullopt, true));
  {
    auto server = Start();
    std::uint64_t id = 0;
    ASSERT_TRUE(server->ObtainNextAvailableServerId(id).Succeeded());
    EXPECT_EQ(id, 1000u);
    ASSERT_TRUE(server->ObtainNextAvailableServerId(id).Succeeded());
    EXPECT_EQ(id, 1001u);

    // The save cannot write its temporary file: no id is handed out and none is lost.
    fs::create_directory(Root() + "ServerIdSequence.json.tmp");
    TavrinResult failed = server->ObtainNextAvailableServerId(id);
    EXPECT_EQ(failed.Code, ResultCode::Failed);
    EXPECT_EQ(failed.Msg, "Failed to persist the next server ID.");
    fs::remove(Root() + "ServerIdSequence.json.tmp");
    // A full file system is named in the answer (a submit or an id request passes it on).
    Utils::Testing::SetFullFolder(Root());
    failed = server->ObtainNextAvailableServerId(id);
    Utils::Testing::SetFullFolder("");
    EXPECT_EQ(failed.Code, ResultCode::Failed);
    EXPECT_EQ(failed.Msg, "Failed to persist the next server ID: the file system mounted at '" +
                              Utils::MountPointOf(Root()) + "' is full.");
    ASSERT_TRUE(server->ObtainNextAvailableServerId(id).Succeeded());
    EXPECT_EQ(id, 1002u);
  }
  auto server = Start();
  std::uint64_t id = 0;
  ASSERT_TRUE(server->ObtainNextAvailableServerId(id).Succeeded());
  EXPECT_EQ(id, 1003u);
}

// Each identifier is kept in the sequence file before it is handed out; the configuration, saved
// with it, is written only when its text changed: an allocation leaves the file as it was, a
// change of the configuration is written and read back at the next start.
TEST_F(ServerEngineTest, AnIdentifierLeavesTheConfigurationFileAloneUnlessItChanged) {
  auto inode = [&](const char* file) {
    struct stat info {};
    return ::stat((Root() + file).c_str(), &info) == 0 ? info.st_ino : 0;
  };
  {
    auto server = Start();
    const auto configuration = inode("TavrinServer.json");
    const auto sequence = inode("ServerIdSequence.json");
    ASSERT_NE(configuration, 0u);
    std::uint64_t id = 0;
    ASSERT_TRUE(server->ObtainNextAvailableServerId(id).Succeeded());
    EXPECT_NE(inode("ServerIdSequence.json"), sequence) << "the sequence is saved anew";
    EXPECT_EQ(inode("TavrinServer.json"), configuration) << "the configuration's text did not change";
    const auto kept =
        Utils::LoadAndDeserializeFromFile<ServerIdContainer>(Root() + "ServerIdSequence.json", std::nullopt, false);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->NextAvailableId, id + 1);

    OIDCConfiguration settings;
    settings.Authority = "https://id.example.test";
    settings.ClientId = "tavrin";
    ASSERT_TRUE(
        server->ExecuteHostRequest(std::make_shared<UpdateOpenIdConnectConfigurationRequest>(settings))->Succeeded());
    EXPECT_NE(inode("TavrinServer.json"), configuration);
    const auto changed = inode("TavrinServer.json");
    ASSERT_TRUE(server->ObtainNextAvailableServerId(id).Succeeded());
    EXPECT_EQ(inode("TavrinServer.json"), changed);
    server->Shutdown(true);
  }
  const auto saved =
      Utils::LoadAndDeserializeFromFile<ServerConfiguration>(Root() + "TavrinServer.json", std::nullopt, false);
  ASSERT_TRUE(saved && saved->OIDC);
  EXPECT_EQ(saved->OIDC->Authority, "https://id.example.test");
  auto server = Start();
  std::uint64_t id = 0;
  ASSERT_TRUE(server->ObtainNextAvailableServerId(id).Succeeded());
  EXPECT_EQ(id, 1002u);
}

// A server whose file system is full starts again when it has nothing new to keep; an id it is
// asked for then cannot be kept, and none is handed out.
TEST_F(ServerEngineTest, AServerWithNothingNewToSaveStartsOnAFullFileSystem) {
  std::uint64_t id = 0;
  {
    auto server = Start();
    ASSERT_TRUE(server->ObtainNextAvailableServerId(id).Succeeded());
    server->Shutdown(true);
  }
  Utils::Testing::SetFullFolder(Root());
  struct Empty {
    ~Empty() { Utils::Testing::SetFullFolder(""); }
  } emptied;
  auto server = Start();
  EXPECT_EQ(server->CurrentStatus(), Status::Running);
  std::uint64_t refused = 0;
  EXPECT_EQ(server->ObtainNextAvailableServerId(refused).Code, ResultCode::Failed);
  Utils::Testing::SetFullFolder("");
  ASSERT_TRUE(server->ObtainNextAvailableServerId(refused).Succeeded());
  EXPECT_EQ(refused, id + 1);
}

TEST_F(ServerEngineTest, ShutdownJoinsEveryThreadItStarted) {
  const std::size_t before = ThreadCount();
  {
    auto server = Start();
    EXPECT_TRUE(ThreadNames().count("TavrinServer Wo")) << "the worker is named for the kernel";
    server->Shutdown(false);  // returns without waiting
    server->Shutdown(true);
    EXPECT_EQ(server->CurrentStatus(), Status::Offline);
    EXPECT_EQ(ThreadCountSettledAt(before), before);
    // Requests after the stop are answered at once.
    EXPECT_EQ(server->ExecuteHostRequest(std::make_shared<GetUserDatabaseRequest>())->Code, ResultCode::Failed);
  }
  EXPECT_EQ(ThreadCountSettledAt(before), before);
}

TEST_F(ServerEngineTest, OnlyAdministratorsAdministerAndUnknownUsersAreRefused) {
  auto server = Start();
  ASSERT_TRUE(server->CreateAdministrator("admin1", "secret-1").Succeeded());
  // A group with SuperUser on the whole server is still no administrator.
  ASSERT_TRUE(server->ExecuteHostRequest(std::make_shared<CreateUserGroupRequest>("Leads"))->Succeeded());
  ASSERT_TRUE(server
                  ->ExecuteHostRequest(std::make_shared<CreateUserRequest>("lead", "lead", "Password", "pw-lead", false,
                                                                           std::nullopt, "Leads",
                                                                           NullableStringList{std::string("Leads")}))
                  ->Succeeded());

  EXPECT_EQ(RunAs(*server, "admin1", std::make_shared<CreateUserGroupRequest>("Team"))->Code, ResultCode::Ok);
  EXPECT_EQ(RunAs(*server, "lead", std::make_shared<CreateUserGroupRequest>("Team2"))->Code, ResultCode::AdminError);
  EXPECT_EQ(RunAs(*server, "nobody", std::make_shared<CreateUserGroupRequest>("Team3"))->Code, ResultCode::InvalidUser);
  // Any existing user may read the database.
  EXPECT_EQ(RunAs(*server, "lead", std::make_shared<GetUserDatabaseRequest>())->Code, ResultCode::Ok);
  // "Admin" is only a name: a request from a link in that name gets no internal rights.
  EXPECT_EQ(RunAs(*server, "Admin", std::make_shared<CreateUserGroupRequest>("Team4"))->Code, ResultCode::InvalidUser);
  // A temporary user asked for by a user is an ordinary one.
  auto temp = std::make_shared<CreateUserRequest>("tempuser", "tempuser", "Password", "pw-temporary", false,
                                                  std::nullopt, "Admin", std::nullopt);
  temp->TempUser = true;
  EXPECT_EQ(RunAs(*server, "admin1", temp)->Code, ResultCode::Ok);
  server->Shutdown(true);
  auto users = Utils::LoadAndDeserializeFromFile<UserDatabase>(Root() + "UserDatabase.json", std::nullopt, true);
  ASSERT_TRUE(users);
  users->Initialize();
  EXPECT_TRUE(users->FindUserByName("tempuser"));
}

TEST_F(ServerEngineTest, UserAdministrationAnswersWithTheCodesOfEachRefusal) {
  auto server = Start();
  ASSERT_TRUE(server->CreateAdministrator("admin1", "secret-1").Succeeded());
  auto run = [&](std::shared_ptr<TavrinRequest> request) { return RunAs(*server, "admin1", std::move(request))->Code; };
  auto create = [](std::string name, std::optional<std::string> method, std::optional<std::string> password) {
    return std::make_shared<CreateUserRequest>(name, name, method, password, false, std::nullopt, "Admin",
                                               std::nullopt);
  };
  const std::int32_t ssoId = TavrinStringExtension::TavrinHashCode("ssouser");

  EXPECT_EQ(run(create("nopass", "Password", std::nullopt)), ResultCode::InvalidParameters);
  EXPECT_EQ(run(create("ssouser", "Sso", std::nullopt)), ResultCode::Ok);
  EXPECT_FALSE(server->GetUserKey(ssoId)) << "an Sso user has no key";
  EXPECT_EQ(run(create("ssouser", "Sso", std::nullopt)), ResultCode::UserAlreadyExists);
  EXPECT_EQ(run(std::make_shared<AssignUserToGroupRequest>("ssouser", "FileServers", false)),
            ResultCode::InvalidUserGroup);
  EXPECT_EQ(run(std::make_shared<DeleteUserGroupRequest>("Admin")), ResultCode::UserGroupCannotBeDeleted);
  EXPECT_EQ(run(std::make_shared<ChangeUserPasswordRequest>("ghost", "pw-ghost")), ResultCode::InvalidUser);

  // Sso -> Password needs a password; with one, a key is stored.
  auto toPassword = [](std::optional<std::string> password) {
    return std::make_shared<EditUserRequest>("ssouser", false, std::nullopt, true, "Password", password.has_value(),
                                             password, false, false, false, std::nullopt);
  };
  EXPECT_EQ(run(toPassword(std::nullopt)), ResultCode::InvalidParameters);
  EXPECT_FALSE(server->GetUserKey(ssoId));
  EXPECT_EQ(run(toPassword("pw-now-longer")), ResultCode::Ok);
  EXPECT_EQ(server->GetUserKey(ssoId), Crypto::GenerateTavrinKey("pw-now-longer"));

  EXPECT_EQ(run(std::make_shared<ChangeUserLoginNameRequest>("ssouser", "sso.login")), ResultCode::Ok);
  EXPECT_EQ(run(std::make_shared<AssignUserToGroupRequest>("ssouser", "Admin", false)), ResultCode::Ok);
  EXPECT_EQ(run(std::make_shared<DeleteUserRequest>("ssouser")), ResultCode::Ok);
  EXPECT_FALSE(server->GetUserKey(ssoId)) << "a deleted user's key goes with it";
  EXPECT_EQ(run(std::make_shared<DeleteUserRequest>("ssouser")), ResultCode::InvalidUser);
}

TEST_F(ServerEngineTest, RequestsForUnknownRepositoriesAreAnsweredInvalidRepository) {
  auto server = Start();
  auto update = std::make_shared<UpdateUserDatabaseRequest>(std::string("{}"));
  update->RepositoryName = "Nowhere";
  update->BranchName = "main";
  EXPECT_EQ(server->ExecuteHostRequest(update)->Code, ResultCode::InvalidRepository);
}

}  // namespace
}  // namespace tavrin

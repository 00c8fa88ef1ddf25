// The workspace's server session against a real server on loopback: log-in, what is fetched after
// it, faulted links, failed log-ins, and the edit of the preferred file servers.
#include "Client/tests/ClientTestSupport.h"
#include "Common/crypto/Crypto.h"
#include "Workspace/NamedMutex.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/session/ServerSession.h"
#include "Workspace/tests/WorkspaceTestSupport.h"

namespace tavrin::workspacetest {
namespace {

using clienttest::kAdminName;
using clienttest::kAdminPassword;
using clienttest::ServerHost;

class WorkspaceSessionTest : public WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    host_ = std::make_unique<ServerHost>();
    host_->CreateAdministrator();
    auto admin = clienttest::LogIn(*host_, kAdminName, kAdminPassword);
    ASSERT_TRUE(admin->IsLoggedIn());
    ASSERT_EQ(admin->CreateRepository("Game").Code, ResultCode::Ok);
  }
  void TearDown() override {
    WorkspaceFixture::TearDown();
    host_.reset();
  }
  WorkspaceInitializationParams OnlineParams(const std::string& password) const {
    auto params = OfflineParams();
    params.ServerEndpoint = host_->Endpoint();
    params.ServerCertificateSha256Thumbprint = host_->Thumbprint();
    params.LoginNameOverride = kAdminName;
    params.UserKey = Crypto::GenerateTavrinKey(password);
    return params;
  }

  std::unique_ptr<ServerHost> host_;
};

TEST_F(WorkspaceSessionTest, LogsInAndFetchesWhatTheModelNeeds) {
  // Two links of one branch both have its information.
  Start(OnlineParams(kAdminPassword),
        {{"/", "Game", "main"}, {"/missing", "NoSuchRepository", "main"}, {"/again", "Game", "main"}});
  ASSERT_TRUE(WaitUntil([&] { return workspace_->LoginState() == 2; }, 30s));
  // The users and rules arrive in the same turn of the worker; wait for the link levels.
  const auto links = workspace_->Model().CopyListOfRepositoryLinks();
  ASSERT_EQ(links.size(), 3u);
  ASSERT_TRUE(WaitUntil([&] { return links[2]->Session().branchInfo.has_value(); }, 30s));
  EXPECT_EQ(links[2]->Session().branchInfo->Code, ResultCode::Ok);
  EXPECT_FALSE(links[2]->IsFaulted());
  ASSERT_TRUE(workspace_->Session().GetUserDatabase());
  ASSERT_TRUE(workspace_->Session().GetServerRules());
  const auto groups = workspace_->Session().SignedInUserGroups();
  ASSERT_TRUE(groups);
  EXPECT_NE(std::find(groups->begin(), groups->end(), UserDatabase::AdminGroupId()), groups->end());
  // The administrator's name replaces the settings' user name (another name, not only its case).
  EXPECT_EQ(workspace_->Settings().Username, kAdminName);
  // Administrators get the highest level on every link, rules or not.
  EXPECT_EQ(links[0]->Session().branchAccessLevel, 5u);
  EXPECT_EQ(links[0]->Session().repositoryAccessLevel, 5u);
  EXPECT_EQ(links[0]->Session().branchInfo->Code, ResultCode::Ok);
  EXPECT_FALSE(links[0]->IsFaulted());
  // A link to a repository the server does not have is faulted with everything below it.
  EXPECT_TRUE(links[1]->IsFaulted());
  WriteFile(folder_ / "missing" / "m.txt", "m");
  WriteFile(folder_ / "here.txt", "h");
  ReconcileAll();
  EXPECT_NE(FlagsOf("/missing/m.txt") & kRepoLinkFaulted, 0);
  EXPECT_EQ(FlagsOf("/missing/m.txt") & kHintExtra, 0);
  EXPECT_NE(FlagsOf("/here.txt") & kHintExtra, 0);
  EXPECT_EQ(File("/here.txt")->AccessLevel(), 5u);
}

TEST_F(WorkspaceSessionTest, FailedLogInIsKeptAndTriedOnceWhenAsked) {
  Start(OnlineParams("wrong password"));
  ASSERT_TRUE(WaitUntil([&] { return workspace_->Session().FailedLoginCount() == 1; }, 30s));
  const auto failure = workspace_->Session().LastLoginFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Code, ResultCode::InvalidCredentials);
  EXPECT_EQ(workspace_->LoginState(), 0);
  // Offline, requests are still served.
  ASSERT_TRUE(RunRequest(*workspace_, std::make_shared<RequestReconcileFile>("/x.txt")));
  EXPECT_EQ(workspace_->Session().FailedLoginCount(), 1);
}

// A workspace whose log-in's fields come later loads without trying any log-in (the endpoint it
// started with would fail at once), then logs in with the fields SetLogIn brings: a wrong password
// is one failed attempt with the server's answer, the right one logs in.
TEST_F(WorkspaceSessionTest, ALogInToComeIsTriedOnlyWithTheFieldsItBrings) {
  for (const bool rightPassword : {false, true}) {
    SCOPED_TRACE(rightPassword ? "the right password" : "a wrong password");
    name_ = UniqueName("ws");
    const fs::path folder = folder_ / name_;
    fs::create_directories(folder);
    auto params = OfflineParams();
    params.LogInLater = true;
    params.ServerEndpoint = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
    workspace_ = std::make_unique<Workspace>();
    ASSERT_TRUE(workspace_->Initialize(MakeSettings(name_, folder), params).Succeeded());
    ASSERT_TRUE(WaitUntil([&] { return workspace_->IsStartupDone(); }, 30s));
    workspace_->SetLogIn(OnlineParams(rightPassword ? kAdminPassword : "wrong password"));
    ASSERT_TRUE(
        WaitUntil([&] { return workspace_->LoginState() == 2 || workspace_->Session().FailedLoginCount() > 0; }, 30s));
    if (rightPassword) {
      EXPECT_EQ(workspace_->Session().FailedLoginCount(), 0);
      EXPECT_EQ(workspace_->EffectiveLoginName(), kAdminName);
    } else {
      EXPECT_EQ(workspace_->Session().FailedLoginCount(), 1);
      const auto failure = workspace_->Session().LastLoginFailure();
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->Code, ResultCode::InvalidCredentials);
    }
    workspace_->Shutdown();
  }
}

// The first log-in's exchanges run while the start-up waits (here for the request lock another
// holder keeps): once the start-up is done, the log-in is finished on what they brought, unless the
// server went away meanwhile; then the attempt fails as any other, and no link is faulted by a
// closed connection.
TEST_F(WorkspaceSessionTest, TheLogInBegunDuringTheStartUpIsFinishedOnlyOnALiveConnection) {
  for (const bool serverStops : {false, true}) {
    SCOPED_TRACE(serverStops ? "the server stops" : "the server stays");
    name_ = UniqueName("ws");
    const fs::path folder = folder_ / name_;
    fs::create_directories(folder);
    std::string error;
    NamedMutex held = NamedMutex::TryLockExclusive("Global\\" + name_, 10s, error);
    ASSERT_TRUE(held.IsHeld()) << error;
    workspace_ = std::make_unique<Workspace>();
    ASSERT_TRUE(workspace_->Initialize(MakeSettings(name_, folder), OnlineParams(kAdminPassword)).Succeeded());
    ASSERT_TRUE(WaitUntil(
        [&] {
          return TestLog::Instance().HasPrefix("[client][" + name_ + "]",
                                               " INFO|Client-side SSL authentication successful");
        },
        30s));
    EXPECT_FALSE(workspace_->IsStartupDone());
    if (serverStops) host_->Stop();
    held.Release();
    ASSERT_TRUE(WaitUntil(
        [&] {
          return workspace_->IsStartupDone() &&
                 (workspace_->LoginState() == 2 || workspace_->Session().FailedLoginCount() > 0);
        },
        30s));
    const auto links = workspace_->Model().CopyListOfRepositoryLinks();
    ASSERT_EQ(links.size(), 1u);
    if (serverStops) {
      EXPECT_EQ(workspace_->Session().FailedLoginCount(), 1);
      EXPECT_EQ(workspace_->LoginState(), 0);
      EXPECT_FALSE(links[0]->IsFaulted());
    } else {
      ASSERT_TRUE(WaitUntil([&] { return links[0]->Session().branchInfo.has_value(); }, 30s));
      EXPECT_EQ(links[0]->Session().branchInfo->Code, ResultCode::Ok);
      EXPECT_EQ(workspace_->Session().FailedLoginCount(), 0);
      EXPECT_TRUE(workspace_->Session().GetUserDatabase());
      EXPECT_TRUE(workspace_->Session().GetFileServerDatabase());
    }
    workspace_->Shutdown();
  }
}

TEST_F(WorkspaceSessionTest, EditWorkspaceSettingsRefusesWhatItCannotApply) {
  Start(OnlineParams(kAdminPassword));
  ASSERT_TRUE(
      WaitUntil([&] { return workspace_->LoginState() == 2 && workspace_->Session().GetFileServerDatabase(); }, 30s));
  struct Case {
    std::string name;
    std::optional<std::string> primaryName, primaryEndpoint, secondaryName, secondaryEndpoint;
    ResultCode code;
    std::optional<std::string> msgKey;
  };
  const Case cases[] = {
      {"nothing given", {}, {}, {}, {}, ResultCode::InvalidParameters, "Workspace_Error_NoEditOptionsSpecified"},
      {"only blanks given", " ", "", {}, " ", ResultCode::InvalidParameters, "Workspace_Error_NoEditOptionsSpecified"},
      {"blank primary",
       " ",
       {},
       "x",
       {},
       ResultCode::InvalidParameters,
       "Workspace_Error_InvalidPrimaryFileServerName"},
      {"unknown primary",
       "FS-NOPE",
       {},
       {},
       {},
       ResultCode::InvalidParameters,
       "Workspace_Error_UnknownPrimaryFileServer"},
      {"blank primary endpoint",
       {},
       " ",
       "x",
       {},
       ResultCode::InvalidParameters,
       "Workspace_Error_PrimaryFileServerEndpointEmpty"},
      {"secondary endpoint without a secondary",
       {},
       {},
       {},
       "127.0.0.1:9",
       ResultCode::InvalidParameters,
       "Workspace_Error_SecondaryFileServerNotSet"},
      {"unknown secondary",
       {},
       {},
       "FS-NOPE",
       {},
       ResultCode::InvalidParameters,
       "Workspace_Error_UnknownSecondaryFileServer"},
      {"secondary cleared with NONE", {}, {}, "NONE", {}, ResultCode::Ok, std::nullopt},
  };
  for (const auto& c : cases) {
    auto request = std::make_shared<RequestEditWorkspaceSettings>();
    request->PrimaryFileServerName = c.primaryName;
    request->PrimaryEndpoint = c.primaryEndpoint;
    request->SecondaryFileServerName = c.secondaryName;
    request->SecondaryEndpoint = c.secondaryEndpoint;
    ASSERT_TRUE(RunRequest(*workspace_, request));
    ASSERT_TRUE(request->Result()) << c.name;
    EXPECT_EQ(request->Result()->Code, c.code) << c.name;
    EXPECT_EQ(request->Result()->MsgKey, c.msgKey) << c.name;
  }
  EXPECT_EQ(workspace_->Settings().PrimaryFS->FSName, "FS-DEFAULT");
  EXPECT_FALSE(workspace_->Settings().SecondaryFS);
}

}  // namespace
}  // namespace tavrin::workspacetest

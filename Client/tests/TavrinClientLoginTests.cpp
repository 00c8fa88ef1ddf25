// Log-in, trust of the server's certificate, log-out, failed log-ins and the common send path of
// TavrinClient, against a real server engine over TLS on 127.0.0.1.
#include <gtest/gtest.h>

#include <set>

#include "Client/tests/ClientTestSupport.h"
#include "Common/crypto/LogInToken.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/admin/Users.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "TavrinSCM/fileserver/TransferContracts.h"
#include "TavrinSCM/repository/BranchRequests.h"
#include "TestSupport/Ports.h"

namespace tavrin::clienttest {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClientTestEnvironment);

class TavrinClientLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<ServerHost>();
    host_->CreateAdministrator();
  }
  std::unique_ptr<ServerHost> host_;
};

TEST_F(TavrinClientLoginTest, LogsInRunsARequestAndLogsOut) {
  TavrinResult outcome;
  auto client = LogIn(*host_, kAdminName, kAdminPassword, &outcome);
  ASSERT_EQ(outcome.Code, ResultCode::Ok) << outcome.ToString();
  EXPECT_TRUE(client->IsLoggedIn());
  EXPECT_TRUE(client->IsConnectionOpened());
  EXPECT_FALSE(client->IsConnectionFaulted());

  GetUserDatabaseResult database = client->GetUserDatabase();
  ASSERT_EQ(database.Code, ResultCode::Ok) << database.ToString();
  auto users = ReadUserDatabase(database);
  ASSERT_TRUE(users);
  EXPECT_NE(users->FindUserByName(kAdminName), nullptr);

  // A successful log-in writes no result line.
  EXPECT_FALSE(TestLog::Instance().HasPrefix(LoggerOf(*client), "ERROR|Login "));

  TavrinResult loggedOut = client->LogOut("Done for the day");
  EXPECT_EQ(loggedOut.Code, ResultCode::Ok) << loggedOut.ToString();
  EXPECT_FALSE(client->IsConnectionOpened());
  EXPECT_EQ(client->Connection(), nullptr);
}

TEST_F(TavrinClientLoginTest, KeepsTheSessionKeyOnceAndNeverRewritesIt) {
  const fs::path sessions = fs::path(Utils::GetApplicationDataPath()) / "Sessions";
  auto listFiles = [&] {
    std::set<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sessions, ec)) found.insert(entry.path());
    return found;
  };
  const std::set<fs::path> earlier = listFiles();
  TavrinResult outcome;
  auto first = LogIn(*host_, kAdminName, kAdminPassword, &outcome);
  ASSERT_EQ(outcome.Code, ResultCode::Ok);

  // The server offers one session per user; its key file is named after the session id.
  std::vector<fs::path> files;
  for (const auto& path : listFiles()) {
    if (!earlier.count(path)) files.push_back(path);
  }
  ASSERT_EQ(files.size(), 1u);
  const std::string sessionId = files[0].stem().string();
  ASSERT_EQ(TavrinClient::SessionKeyFilePath(sessionId), files[0].string());
  auto key = Utils::LoadAndDeserializeFromFile<TavrinKey>(files[0].string(),
                                                          Crypto::GenerateTavrinKey(Utils::GetMachineName()), false);
  ASSERT_TRUE(key) << "the file holds the session key under the machine key";

  const std::string before = transporttest::ReadFile(files[0]);
  auto second = LogIn(*host_, kAdminName, kAdminPassword, &outcome);
  ASSERT_EQ(outcome.Code, ResultCode::Ok);
  EXPECT_EQ(transporttest::ReadFile(files[0]), before);

  // An id from a server becomes part of a path only in the GUID form.
  EXPECT_FALSE(TavrinClient::SessionKeyFilePath("../../token"));
  EXPECT_FALSE(TavrinClient::SessionKeyFilePath(""));
  EXPECT_TRUE(TavrinClient::SessionKeyFilePath("0f8fad5b-d9cb-469f-a165-70867728950e"));
}

TEST_F(TavrinClientLoginTest, TrustOnFirstUseAsksWithTheServerThumbprintThenPins) {
  struct Case {
    const char* name;
    bool approve;
    ResultCode expected;
  };
  for (const Case& c :
       {Case{"approved", true, ResultCode::Ok}, Case{"declined", false, ResultCode::InvalidServerCertificate}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    TavrinClient client;
    client.Initialize(UniqueClientName("tofu"), host_->Endpoint());
    TavrinResult outcome = client.Login(kAdminName, Crypto::GenerateTavrinKey(kAdminPassword), false, {}, nullptr, {},
                                        300000, std::nullopt, [&](const std::string& thumbprint) {
                                          asked.push_back(thumbprint);
                                          return c.approve;
                                        });
    EXPECT_EQ(outcome.Code, c.expected) << outcome.ToString();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], host_->Thumbprint());
    if (c.approve) {
      EXPECT_TRUE(client.IsConnectionOpened());
      EXPECT_EQ(client.ApprovedServerThumbprint(), host_->Thumbprint());
      EXPECT_EQ(client.Connection()->RemoteCertificate().Sha256Thumbprint(), host_->Thumbprint());
    } else {
      EXPECT_FALSE(outcome.Msg.has_value());
      EXPECT_EQ(client.Connection(), nullptr);
    }
  }
}

// Nothing listens at the endpoint: the log-in fails as a link that never came up, not as a
// certificate that was refused, and nobody is asked to trust anything.
TEST_F(TavrinClientLoginTest, TrustOnFirstUseWhereNoServerAnswersIsAConnectionFailure) {
  bool asked = false;
  TavrinClient client;
  client.Initialize(UniqueClientName("down"), "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()));
  TavrinResult outcome = client.Login(kAdminName, Crypto::GenerateTavrinKey(kAdminPassword), false, {}, nullptr, {},
                                      300000, std::nullopt, [&](const std::string&) { return asked = true; });
  EXPECT_EQ(outcome.Code, ResultCode::Failed) << outcome.ToString();
  EXPECT_FALSE(outcome.Msg.value_or("").empty());
  EXPECT_FALSE(asked);
  EXPECT_FALSE(client.IsLoggedIn());
}

TEST_F(TavrinClientLoginTest, RefusesAServerCertificateThatNothingVouchesFor) {
  // A pin that does not match: the transport's text, and the approval callback is never asked.
  {
    bool asked = false;
    TavrinClient client;
    client.Initialize(UniqueClientName("pin"), host_->Endpoint());
    TavrinResult outcome = client.Login(kAdminName, Crypto::GenerateTavrinKey(kAdminPassword), false, {}, nullptr, {},
                                        300000, std::string(64, 'A'), [&](const std::string&) { return asked = true; });
    EXPECT_EQ(outcome.Code, ResultCode::InvalidServerCertificate);
    EXPECT_NE(outcome.Msg.value_or("").find("thumbprint mismatch"), std::string::npos) << outcome.ToString();
    EXPECT_FALSE(asked);
    EXPECT_FALSE(client.IsLoggedIn());
  }
  // Neither pinned, nor trusted, nor a callback to ask.
  {
    TavrinClient client;
    client.Initialize(UniqueClientName("nopin"), host_->Endpoint());
    TavrinResult outcome = client.Login(kAdminName, Crypto::GenerateTavrinKey(kAdminPassword), false);
    EXPECT_EQ(outcome.Code, ResultCode::InvalidServerCertificate);
  }
  // Required to chain to a trusted root: the server's self-signed certificate does not.
  {
    TavrinClient client;
    client.Initialize(UniqueClientName("trusted"), host_->Endpoint());
    TavrinResult outcome = client.Login(kAdminName, Crypto::GenerateTavrinKey(kAdminPassword), true);
    EXPECT_EQ(outcome.Code, ResultCode::Failed) << outcome.ToString();
  }
}

TEST_F(TavrinClientLoginTest, WrongPasswordIsRefusedTheLinkClosedAndTheAddressSlowed) {
  const std::string wrongPassword = "Not.The-Password7";
  std::chrono::milliseconds previousDelay{0};
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    TavrinResult outcome;
    auto client = LogIn(*host_, kAdminName, wrongPassword, &outcome);
    EXPECT_EQ(outcome.Code, ResultCode::InvalidCredentials) << outcome.ToString();
    EXPECT_FALSE(client->IsLoggedIn());
    EXPECT_EQ(ResultLines(*client), std::vector<std::string>{"ERROR|Login root. (*ms) InvalidCredentials: Disconnect"});
    ASSERT_NE(client->Connection(), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return client->Connection()->Terminated(); })) << "the server closes the link";
    // The link is gone (closed, or faulted by the close): an operation gets no answer from it.
    const ResultCode afterClose = client->GetUserDatabase().Code;
    EXPECT_TRUE(afterClose == ResultCode::Failed || afterClose == ResultCode::ConnectionLost)
        << ResultCodeName(afterClose);

    const auto delay = host_->Server().LoginDelayForAddress("127.0.0.1");
    EXPECT_GT(delay, previousDelay) << "each further failure from the address holds it back longer";
    previousDelay = delay;
  }
  // The right password still gets in after the hold, and no secret reached the log.
  TavrinResult outcome;
  auto client = LogIn(*host_, kAdminName, kAdminPassword, &outcome);
  EXPECT_EQ(outcome.Code, ResultCode::Ok) << outcome.ToString();
  const std::string log = TestLog::Instance().Content();
  EXPECT_EQ(log.find(wrongPassword), std::string::npos);
  EXPECT_EQ(log.find(kAdminPassword), std::string::npos);
}

TEST_F(TavrinClientLoginTest, UnknownUserIsRefused) {
  TavrinResult outcome;
  auto client = LogIn(*host_, "nobody", kAdminPassword, &outcome);
  EXPECT_EQ(outcome.Code, ResultCode::InvalidCredentials) << outcome.ToString();
  EXPECT_FALSE(client->IsConnectionOpened());
  // Refused at the answer, as a wrong password is: the reply does not tell which names exist.
  EXPECT_EQ(ResultLines(*client), std::vector<std::string>{"ERROR|Login nobody. (*ms) InvalidCredentials: Disconnect"});
}

TEST_F(TavrinClientLoginTest, LoginNameTypedInOtherCaseLogsIn) {
  auto admin = LogIn(*host_, kAdminName, kAdminPassword);
  ASSERT_TRUE(admin->IsLoggedIn());
  ASSERT_EQ(admin->CreateUserGroup("Writers").Code, ResultCode::Ok);
  ASSERT_EQ(admin
                ->CreateUser("alice", "Alice.Smith", "Password", std::string("Alice.Pass1"), false, std::nullopt,
                             "Writers", std::nullopt)
                .Code,
            ResultCode::Ok);
  for (const char* typed : {"Alice.Smith", "alice.smith", "ALICE.SMITH"}) {
    SCOPED_TRACE(typed);
    TavrinResult outcome;
    auto client = LogIn(*host_, typed, "Alice.Pass1", &outcome);
    EXPECT_EQ(outcome.Code, ResultCode::Ok) << outcome.ToString();
    // From now on the link runs as the user: alice is no administrator.
    EXPECT_EQ(client->CreateUserGroup("Readers").Code, ResultCode::AdminError);
  }
}

// Kinds the server only makes for itself are refused when a client sends them, whoever it is
// (here the administrator), and the link stays usable.
TEST_F(TavrinClientLoginTest, ServerOnlyRequestKindsAreRefusedFromAConnection) {
  auto admin = LogIn(*host_, kAdminName, kAdminPassword);
  ASSERT_TRUE(admin->IsLoggedIn());

  auto userDatabase = std::make_shared<UpdateUserDatabaseRequest>();
  userDatabase->RepositoryName = "Repo";
  userDatabase->BranchName = "main";
  userDatabase->UserDatabaseJson = std::string("{}");
  auto fileServers = std::make_shared<UpdateFileServerDatabaseRequest>();
  fileServers->RepositoryName = "Repo";
  fileServers->BranchName = "main";
  auto rules = std::make_shared<UpdateServerRulesRequest>();
  rules->RepositoryName = "Repo";
  rules->BranchName = "main";
  auto completion = std::make_shared<CompleteSubmissionProcessRequest>();
  completion->RepositoryName = "Repo";
  completion->BranchName = "main";
  const std::vector<std::shared_ptr<TavrinRequest>> requests = {
      std::make_shared<RaiseEventOnFileServersRequest>(std::string("UDBChanged"), std::string("x")),
      userDatabase,
      fileServers,
      rules,
      completion,
      std::make_shared<LoginRequest>(std::string(kAdminName), std::string("tmp"), std::nullopt),
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(RequestTypeName(request->GetRequestType()));
    ASSERT_TRUE(request->IsServerInternal());
    auto reply = admin->Connection()->SendRequest(request, TavrinClient::kRequestTimeoutMilliseconds);
    auto* result = dynamic_cast<TavrinResult*>(reply.get());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->Code, ResultCode::FailedParameterValidation) << result->ToString();
  }
  EXPECT_TRUE(admin->IsConnectionOpened());
  EXPECT_EQ(admin->GetUserDatabase().Code, ResultCode::Ok);
}

TEST(TavrinClientOffline, EndpointWithoutPortFailsAtOnce) {
  TavrinClient client;
  client.Initialize(UniqueClientName("noport"), "127.0.0.1");
  TavrinResult outcome = client.Login(kAdminName, Crypto::GenerateTavrinKey(kAdminPassword), false);
  EXPECT_EQ(outcome.Code, ResultCode::CannotResolveHost);
  EXPECT_EQ(client.Connection(), nullptr);
  EXPECT_EQ(ResultLines(client), std::vector<std::string>{"ERROR|Login root. (*ms) CannotResolveHost"});
}

// Operations on a client that never logged in: the user administration does not check for a link,
// so the send fails (Exception) and the failure is logged; the database query answers Failed.
TEST(TavrinClientOffline, OperationsWithoutALinkFailAndAreLogged) {
  TavrinClient client;
  client.Initialize(UniqueClientName("offline"), "127.0.0.1:1");
  EXPECT_EQ(client.CreateUserGroup("Dev").Code, ResultCode::Exception);
  EXPECT_EQ(client.GetUserDatabase().Code, ResultCode::Failed);
  EXPECT_EQ(ResultLines(client), (std::vector<std::string>{"ERROR|CreateUserGroup Dev. (*ms) Exception",
                                                           "ERROR|GetUserDatabase. (*ms) Failed"}));
  EXPECT_EQ(client.LogOut("bye").Code, ResultCode::UserNotLoggedIn);
}

// Once the link is faulted every operation answers ConnectionLost without sending or logging.
TEST_F(TavrinClientLoginTest, AFaultedLinkAnswersConnectionLostUnlogged) {
  auto admin = LogIn(*host_, kAdminName, kAdminPassword);
  ASSERT_TRUE(admin->IsLoggedIn());
  const auto sentBefore = admin->Connection()->TotalBytesSent();
  admin->Connection()->SetFaulted("test fault");
  EXPECT_TRUE(admin->IsConnectionFaulted());
  EXPECT_EQ(admin->CreateUserGroup("Dev").Code, ResultCode::ConnectionLost);
  EXPECT_EQ(admin->GetUserDatabase().Code, ResultCode::ConnectionLost);
  EXPECT_EQ(admin
                ->EditUser(kAdminName, true, std::string("boss"), false, std::nullopt, false, std::nullopt, false,
                           false, false, std::nullopt)
                .Code,
            ResultCode::ConnectionLost);
  EXPECT_EQ(admin->Connection()->TotalBytesSent(), sentBefore);
  for (const auto& line : TestLog::Instance().LinesOf(LoggerOf(*admin))) {
    EXPECT_EQ(line.find("EditUser"), std::string::npos) << line;
  }
  EXPECT_TRUE(ResultLines(*admin).empty());
}

}  // namespace
}  // namespace tavrin::clienttest

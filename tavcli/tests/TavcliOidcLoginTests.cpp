// `tavcli login` of an OpenID Connect account end to end: the test provider (oidc-provider on
// Node.js) signs the user in through the browser double, which tavcli starts as $BROWSER, and the
// server checks the provider's own ID token (its signature against the provider's published keys,
// issuer, audience, nonce and user) before it lets the account in.
#include <gtest/gtest.h>

#include "Common/oidc/OIDCLoopbackListener.h"
#include "Common/tests/OIDCTestProvider.h"
#include "Server/TavrinServer.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using tavcli_testing::RunResult;
using tavcli_testing::RunTavcli;
using tavcli_testing::TempFolder;

TEST(TavcliOidcLogin, TheServerTakesTheProvidersOwnIdTokenAndRefusesItForAnotherAudience) {
  auto& provider = oidctest::OidcProvider::Instance();
  ASSERT_TRUE(provider.Problem().empty()) << "The log-in test needs its provider: " << provider.Problem();
  TempFolder serverData;
  TempFolder clientData;
  TavrinServer server;
  TavrinServer::InitParams params;
  params.ServerLocation = serverData.str() + "/";
  params.ServerPort = 0;
  params.BindAddress = "127.0.0.1";
  server.Initialize(params);
  ASSERT_EQ(server.WaitUntilStarted(60s), TavrinServer::Status::Running);
  ASSERT_TRUE(server.CreateAdministrator("admin1", "secret-1").Succeeded());
  auto host = [&](std::shared_ptr<TavrinRequest> request) {
    const auto result = server.ExecuteHostRequest(std::move(request));
    ASSERT_TRUE(result && result->Succeeded()) << (result ? result->ToString() : std::string("no result"));
  };
  OIDCConfiguration settings;
  settings.Authority = provider.Issuer();
  settings.ClientId = "tavrin-test";
  settings.Scopes = "openid profile";
  settings.RedirectUri = "http://127.0.0.1:" + std::to_string(OIDCLoopbackListener::GetEphemeralPort()) + "/callback/";
  host(std::make_shared<UpdateOpenIdConnectConfigurationRequest>(settings));
  host(std::make_shared<CreateUserRequest>("Alice", "alice", "Sso", std::nullopt, false, std::nullopt, "Admin",
                                           NullableStringList{std::string("Admin")}));

  const std::vector<std::string> login = {"login", "--server:127.0.0.1:" + std::to_string(server.ListeningPort()),
                                          "--user:alice",
                                          "--servercertthumbprint:" + server.ServerCertificate().Sha256Thumbprint()};
  const std::vector<std::string> browser = {std::string("BROWSER=") + TAVRIN_TEST_BROWSER,
                                            "TAVRIN_TEST_BROWSER_ORIGIN=" + provider.Issuer(),
                                            "TAVRIN_TEST_BROWSER_LOGIN=alice"};
  const RunResult signedIn = RunTavcli(clientData.str(), login, {}, {}, browser);
  ASSERT_EQ(signedIn.exitCode, 0) << signedIn.err;
  // The saved binding logs in again on its own for the next command.
  const RunResult users = RunTavcli(clientData.str(), {"list-users"}, {}, {}, browser);
  EXPECT_EQ(users.exitCode, 0) << users.err;
  EXPECT_NE(users.out.find("Alice"), std::string::npos) << users.out;

  // The account's settings now name another audience: the provider's token (issued to the client
  // id) is refused, whether it comes from the cache, a refresh or a new sign-in.
  settings.Audience = "another-audience";
  host(std::make_shared<UpdateOpenIdConnectConfigurationRequest>(settings));
  const RunResult refused = RunTavcli(clientData.str(), login, {}, {}, browser);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("Login result code: InvalidCredentials"), std::string::npos) << refused.err;
  server.Shutdown(true);
}

}  // namespace
}  // namespace tavrin

// The sign-in against servers and providers that misbehave: a server that names a token endpoint
// of its own, provider texts that are not what a provider sends, redirects on token requests, and
// requests to the loopback listener that are not the provider's answer. The peers are scripted
// HTTP servers on 127.0.0.1.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Common/files/UtilsFiles.h"
#include "Common/oidc/OIDCHttp.h"
#include "Common/oidc/OIDCLoopbackListener.h"
#include "Common/oidc/OIDCProviderJson.h"
#include "Common/oidc/OIDCTokenService.h"
#include "Common/tests/OIDCScriptedServer.h"
#include "Common/tests/TestProcess.h"
#include "Common/text/Text.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::MakeUnsignedJwt;
using testing::OIDCScriptedServer;

std::string TokenResponseFor(const std::string& user, const std::string& refreshToken) {
  const std::string idToken = MakeUnsignedJwt(R"({"preferred_username":")" + user + R"(","exp":4102444800})");
  return R"({"id_token":")" + idToken + R"(","access_token":"at","refresh_token":")" + refreshToken +
         R"(","token_type":"Bearer"})";
}

bool AnyBodyHolds(const std::vector<OIDCScriptedServer::Request>& requests, const std::string& text) {
  for (const auto& r : requests)
    if (r.Body.find(text) != std::string::npos) return true;
  return false;
}

class OIDCHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    challenge_.Authority = server_.Origin();
    challenge_.ClientId = "tavrin-test";
    challenge_.RedirectUri = "http://127.0.0.1:" + std::to_string(OIDCLoopbackListener::GetEphemeralPort()) + "/cb/";
    challenge_.AuthorizeEndpoint = server_.Origin() + "/auth";
    challenge_.TokenEndpoint = server_.Origin() + "/token";
    options_.SessionStore = &store_;
    options_.HttpTimeout = 10s;
    options_.InteractiveTimeout = 1s;
    options_.PromptMode = 0;
    // No browser here: a sign-in that gets as far as the browser fails there.
    options_.OpenBrowser = [this](const std::string&) { return ++browserOpened_, false; };
    options_.Log = [this](const std::string& line) { log_.push_back(line); };
  }

  // A cached session of alice whose ID token has expired, so that the next sign-in refreshes it.
  void CacheExpiredSession(const OIDCChallenge& challenge, const std::string& refreshToken) {
    auto token = std::make_shared<OIDCTokenResult>();
    token->Success = true;
    token->IdToken = MakeUnsignedJwt(R"({"preferred_username":"alice"})");
    token->RefreshToken = refreshToken;
    store_.StoreToken("alice", &challenge, token);
  }

  OIDCTokenResult Acquire(const OIDCChallenge& challenge) {
    return OIDCTokenService::AcquireToken("alice", &challenge, CancellationToken(), &options_);
  }

  bool Logged(const std::string& text) const {
    for (const auto& line : log_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  OIDCScriptedServer server_;
  OIDCChallenge challenge_;
  // Every stored token counts as expired: the skew is longer than any lifetime.
  OIDCSessionStore store_{OIDCSessionStoreOptions{std::chrono::hours(1), std::chrono::hours(2)}};
  OIDCTokenAcquireOptions options_;
  int browserOpened_ = 0;
  std::vector<std::string> log_;
};

TEST_F(OIDCHostileTest, RefreshTokenGoesOnlyToTheTokenEndpointItCameFrom) {
  server_.Answer("/token", 200, TokenResponseFor("alice", "rt-renewed"));
  server_.Answer("/evil/token", 400, R"({"error":"invalid_grant"})");
  CacheExpiredSession(challenge_, "rt-from-token");

  // Another server names the same authority, client and audience with a token endpoint of its own.
  OIDCChallenge hostile = challenge_;
  hostile.TokenEndpoint = server_.Origin() + "/evil/token";
  const OIDCTokenResult refused = Acquire(hostile);
  EXPECT_EQ(refused.Error, Text::Get(UserTextId::OIDC_FailedToOpenBrowserForSsoLogin));
  EXPECT_TRUE(server_.RequestsFor("/evil/token").empty());
  EXPECT_TRUE(Logged("OIDC: session token found=False"));

  // The endpoint the session came from still renews it.
  const OIDCTokenResult renewed = Acquire(challenge_);
  ASSERT_TRUE(renewed.HasSucceeded()) << renewed.Error.value_or("");
  EXPECT_EQ(renewed.RefreshToken, "rt-renewed");
  EXPECT_TRUE(AnyBodyHolds(server_.RequestsFor("/token"), "refresh_token=rt-from-token"));
  EXPECT_EQ(browserOpened_, 1);  // only the refused sign-in went on to the browser
}

TEST_F(OIDCHostileTest, ASessionFoundIgnoringCaseIsRenewedOnlyAtTheEndpointSpeltAsItWasSaved) {
  server_.Answer("/realtoken", 200, TokenResponseFor("alice", "rt-renewed"));
  server_.Answer("/REALTOKEN", 200, TokenResponseFor("alice", "rt-other"));
  OIDCChallenge saved = challenge_;
  saved.TokenEndpoint = server_.Origin() + "/realtoken";
  CacheExpiredSession(saved, "rt-secret");

  // The lookup ignores case and finds the session, but its refresh token is not posted there.
  OIDCChallenge respelt = challenge_;
  respelt.TokenEndpoint = server_.Origin() + "/REALTOKEN";
  EXPECT_FALSE(Acquire(respelt).Success);
  EXPECT_FALSE(AnyBodyHolds(server_.RequestsFor("/REALTOKEN"), "rt-secret"));

  const OIDCTokenResult renewed = Acquire(saved);
  ASSERT_TRUE(renewed.HasSucceeded()) << renewed.Error.value_or("");
  EXPECT_TRUE(AnyBodyHolds(server_.RequestsFor("/realtoken"), "refresh_token=rt-secret"));
}

TEST_F(OIDCHostileTest, SessionSavedWithoutItsEndpointIsRenewedOnlyWhereTheAuthorityPublishes) {
  server_.Answer("/.well-known/openid-configuration", 200,
                 R"({"authorization_endpoint":")" + server_.Origin() + R"(/auth","token_endpoint":")" +
                     server_.Origin() + R"(/token"})");
  server_.Answer("/token", 200, TokenResponseFor("alice", "rt-renewed"));
  server_.Answer("/evil/token", 400, R"({"error":"invalid_grant"})");

  // A store file saved before sessions named their token endpoint: keys of four parts.
  auto saved = std::make_shared<OIDCTokenResult>();
  saved->Success = true;
  saved->IdToken = MakeUnsignedJwt(R"({"preferred_username":"alice","exp":1})");
  saved->RefreshToken = "rt-saved";
  saved->ExpiresAt = DateTimeOffset{DateTime::UnixEpochTicks + DateTime::TicksPerSecond, 0};
  OIDCSessionStore::OIDCSessionStoreState state;
  (*state.TokensByKey)[server_.Origin() + "|tavrin-test||alice"] = saved;
  testing::TempDir dir;
  const std::string path = (dir.path() / "oidc-session-store").string();
  ASSERT_TRUE(Utils::SerializeToProtectedFile(state, path));
  ASSERT_TRUE(store_.LoadFromFile(path));

  OIDCChallenge hostile = challenge_;
  hostile.TokenEndpoint = server_.Origin() + "/evil/token";
  EXPECT_FALSE(Acquire(hostile).Success);
  EXPECT_TRUE(server_.RequestsFor("/evil/token").empty());

  // A challenge that leaves the endpoints to discovery renews it at the published endpoint.
  OIDCChallenge discovered = challenge_;
  discovered.AuthorizeEndpoint.reset();
  discovered.TokenEndpoint.reset();
  const OIDCTokenResult renewed = Acquire(discovered);
  ASSERT_TRUE(renewed.HasSucceeded()) << renewed.Error.value_or("");
  EXPECT_TRUE(AnyBodyHolds(server_.RequestsFor("/token"), "refresh_token=rt-saved"));
}

// Texts no provider should send: each is a clean failure, never a crash, an exhausted stack or a
// reason dropped on the way.
TEST_F(OIDCHostileTest, ProviderTextsThatAreNotObjectsAreRefused) {
  const std::string deepArrays(100000, '[');
  std::string deepObjects;
  for (int i = 0; i < 100000; ++i) deepObjects += R"({"a":)";
  // More values than one read may make, in the members each reader keeps (unknown members are
  // skipped without making anything).
  std::string zeros = "[0";
  for (std::size_t i = 0; i < kOIDCMaxJsonValues; ++i) zeros += ",0";
  zeros += "]";
  const std::string manyValues = R"({"token_endpoint":)" + zeros + R"(,"id_token":)" + zeros + "}";
  const std::vector<std::string> bodies = {
      "1",          "\"text\"", "null", "[]", "", "{", deepArrays, deepObjects, R"({"token_endpoint":"x"} trailing)",
      "\xff\xfe{}", manyValues};
  for (const std::string& body : bodies) {
    const std::string shown = body.substr(0, 16);
    server_.Answer("/.well-known/openid-configuration", 200, body);
    log_.clear();
    EXPECT_FALSE(OIDCTokenService::FetchOidcMetadata(server_.Origin(), CancellationToken(), 10s, options_.Log))
        << shown;
    EXPECT_TRUE(Logged("OIDC: discovery document " + server_.Origin() + "/.well-known/openid-configuration not used: "))
        << shown;

    server_.Answer("/token", 200, body);
    const auto ok = OIDCTokenService::ExchangeCodeForToken(server_.Origin() + "/token", "c", "http://127.0.0.1:1/cb/",
                                                           "code", std::nullopt, CancellationToken(), 10s);
    EXPECT_EQ(ok.Error, Text::Get(UserTextId::OIDC_InvalidTokenResponse)) << shown;
    server_.Answer("/token", 400, body);
    const auto failed = OIDCTokenService::ExchangeCodeForToken(
        server_.Origin() + "/token", "c", "http://127.0.0.1:1/cb/", "code", std::nullopt, CancellationToken(), 10s);
    EXPECT_EQ(failed.Error, Text::Get(UserTextId::OIDC_TokenEndpointError, "BadRequest")) << shown;
    EXPECT_FALSE(failed.ErrorCode) << shown;

    // The same texts as the payload of an ID token have no claims.
    const std::string jwt = MakeUnsignedJwt(body);
    EXPECT_FALSE(OIDCTokenService::TryGetJwtStringClaim(jwt, "preferred_username")) << shown;
    EXPECT_FALSE(OIDCTokenService::TryGetJwtExpiry(jwt)) << shown;
  }
  // "MQ" is the payload "1" without padding.
  EXPECT_FALSE(OIDCTokenService::TryGetJwtStringClaim("x.MQ.y", "sub"));
}

TEST_F(OIDCHostileTest, MembersOfOtherKindsCountAsAbsent) {
  // Some providers write expires_in as a string: the expiry then comes from nowhere, the tokens
  // are still taken.
  const std::string idToken = MakeUnsignedJwt(
      R"({"preferred_username":"alice","groups":["a","b"],"address":{"country":"NZ"},"exp":"soon","EXP":1})");
  server_.Answer("/token", 200,
                 R"({"id_token":")" + idToken +
                     R"(","access_token":{"nested":[1,2]},"refresh_token":7,"expires_in":"3600","ID_TOKEN":"x"})");
  const auto taken = OIDCTokenService::ExchangeCodeForToken(server_.Origin() + "/token", "c", "http://127.0.0.1:1/cb/",
                                                            "code", std::nullopt, CancellationToken(), 10s);
  ASSERT_TRUE(taken.HasSucceeded()) << taken.Error.value_or("");
  EXPECT_FALSE(taken.AccessToken);
  EXPECT_FALSE(taken.RefreshToken);
  EXPECT_FALSE(taken.HasExpiry());

  // Claims: names match exactly; values that are not strings read as their compact JSON.
  EXPECT_FALSE(OIDCTokenService::TryGetJwtExpiry(idToken));
  EXPECT_EQ(OIDCTokenService::TryGetJwtStringClaim(idToken, "groups"), R"(["a","b"])");
  EXPECT_EQ(OIDCTokenService::TryGetJwtStringClaim(idToken, "address"), R"({"country":"NZ"})");
  EXPECT_FALSE(OIDCTokenService::TryGetJwtStringClaim(idToken, "PREFERRED_USERNAME"));

  server_.Answer("/.well-known/openid-configuration", 200,
                 R"({"authorization_endpoint":5,"token_endpoint":"https://idp.example/token","Token_Endpoint":"x"})");
  const auto endpoints = OIDCTokenService::FetchOidcMetadata(server_.Origin(), CancellationToken(), 10s);
  ASSERT_TRUE(endpoints);
  EXPECT_FALSE(endpoints->AuthorizationEndpoint);
  EXPECT_EQ(endpoints->TokenEndpoint, "https://idp.example/token");
}

TEST_F(OIDCHostileTest, ResponsesBeyondTheLimitEndTheRequest) {
  const std::string huge = R"({"token_endpoint":")" + std::string(OIDCHttpClient::kMaxResponseBytes, 'a') + "\"}";
  server_.Answer("/.well-known/openid-configuration", 200, huge);
  EXPECT_FALSE(OIDCTokenService::FetchOidcMetadata(server_.Origin(), CancellationToken(), 10s, options_.Log));
  EXPECT_TRUE(Logged("is longer than"));

  server_.Answer("/token", 200, huge);
  EXPECT_THROW(
      OIDCTokenService::ExchangeRefreshTokenForToken(server_.Origin() + "/token", "c", "rt", CancellationToken(), 10s),
      HttpRequestError);
}

TEST_F(OIDCHostileTest, TokenRequestsDoNotFollowRedirects) {
  server_.On("/token", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 307;  // would repeat the form, refresh token and all, at the new address
    res.set_header("Location", server_.Origin() + "/collect");
  });
  server_.Answer("/collect", 200, TokenResponseFor("alice", "rt"));
  const auto result = OIDCTokenService::ExchangeRefreshTokenForToken(server_.Origin() + "/token", "c", "rt-secret",
                                                                     CancellationToken(), 10s);
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Error, Text::Get(UserTextId::OIDC_TokenEndpointError, "TemporaryRedirect"));
  EXPECT_TRUE(server_.RequestsFor("/collect").empty());
}

TEST_F(OIDCHostileTest, AuthorizationPageMustComeOverHttpsOffThisMachine) {
  for (const char* endpoint : {"http://idp.example.com/authorize", "ftp://idp.example.com/authorize", "authorize"}) {
    OIDCChallenge challenge = challenge_;
    challenge.AuthorizeEndpoint = endpoint;
    EXPECT_EQ(Acquire(challenge).Error, Text::Get(UserTextId::OIDC_MissingOidcEndpoints)) << endpoint;
  }
  EXPECT_EQ(browserOpened_, 0);
  EXPECT_TRUE(Logged("OIDC: authorization endpoint refused"));
  // https anywhere and http on this machine are fine: the sign-in gets as far as the browser.
  for (const std::string& endpoint : {std::string("https://idp.example.com/authorize"), server_.Origin() + "/auth"}) {
    OIDCChallenge challenge = challenge_;
    challenge.AuthorizeEndpoint = endpoint;
    EXPECT_EQ(Acquire(challenge).Error, Text::Get(UserTextId::OIDC_FailedToOpenBrowserForSsoLogin)) << endpoint;
  }
}

// Only the provider's answer (a GET under the redirect path with state, code or error) takes the
// listener's one slot: an icon request or a probe from another local program does not end the
// sign-in.
TEST(OIDCLoopbackListenerTest, OnlyTheProvidersAnswerEndsTheWait) {
  OIDCLoopbackListener listener;
  const int port = OIDCLoopbackListener::GetEphemeralPort();
  std::string error;
  ASSERT_TRUE(listener.Start("127.0.0.1", port, "/", error)) << error;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  for (const std::string path : {"/favicon.ico", "/", "/?foo=bar", "/?=state", "/?STATEX=1"}) {
    const auto response = OIDCHttpClient::Get(origin + path, CancellationToken(), 10s);
    EXPECT_EQ(response.Status, 404) << path;
  }
  const auto posted = OIDCHttpClient::PostForm(origin + "/", {{"state", "s"}, {"code", "c"}}, CancellationToken(), 10s);
  EXPECT_NE(posted.Status, 200);
  // Another local program posting without end is refused before the listener holds its body.
  const auto flood =
      OIDCHttpClient::PostForm(origin + "/", {{"state", std::string(1 << 20, 's')}}, CancellationToken(), 10s);
  EXPECT_EQ(flood.Status, 413);
  EXPECT_FALSE(listener.WaitForCallback(1ms, CancellationToken()));  // all of them answered, none taken

  HttpResponse answer;
  std::thread browser([&] { answer = OIDCHttpClient::Get(origin + "/?Code=c1&state=s1", CancellationToken(), 10s); });
  const auto query = listener.WaitForCallback(30s, CancellationToken());
  listener.Respond(200, "text/html", "done");
  browser.join();
  ASSERT_TRUE(query);
  EXPECT_EQ(*query, "Code=c1&state=s1");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Body, "done");
}

// A listener stopped right after it starts, before its thread may have begun to serve, ends and
// gives its port back; one started again on that port serves.
TEST(OIDCLoopbackListenerTest, StoppingAtOnceAfterTheStartEndsItAndFreesThePort) {
  const int port = OIDCLoopbackListener::GetEphemeralPort();
  std::string error;
  for (int round = 0; round < 50; ++round) {
    OIDCLoopbackListener listener;
    ASSERT_TRUE(listener.Start("127.0.0.1", port, "/", error)) << "round " << round << ": " << error;
    listener.Stop();
  }
  OIDCLoopbackListener listener;
  ASSERT_TRUE(listener.Start("127.0.0.1", port, "/", error)) << error;
  const auto response =
      OIDCHttpClient::Get("http://127.0.0.1:" + std::to_string(port) + "/x", CancellationToken(), 10s);
  EXPECT_EQ(response.Status, 404);
}

}  // namespace
}  // namespace tavrin

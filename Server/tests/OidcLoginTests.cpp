// The OpenID Connect log-in on raw TLS links to a real server, with ID tokens of a provider on
// 127.0.0.1 that the test signs: the challenge, the accepted answers, the refused ones, and the
// session-refresh answer that lifts the nonce.
#include <gtest/gtest.h>

#include <thread>

#include "Common/base/TransportRecords.h"
#include "Common/crypto/Crypto.h"
#include "Common/net/TcpConnection.h"
#include "Common/oidc/LoginMessages.h"
#include "OidcTestIssuer.h"
#include "ServerTestSupport.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/admin/ResultRecords.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::OidcTestIssuer;
using Signer = OidcTestIssuer::Signer;

// Starts a real server on a temporary folder and drives its OpenID Connect log-in over real TCP
// links. SetUp starts the server first, then creates the user carol and points the server at
// issuer_, the provider that signs the tokens. Each log-in takes two steps on one link: Connect
// sends the Auth and keeps the challenge, then Answer sends a token back. A token has to carry the
// nonce of its own challenge, so it is signed after Connect returns. The server keeps session
// state from one link to the next, so the order of log-ins within a test matters.
class OidcLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::QuietLog();
    server_.Initialize(testing::TestParams(folder_.Path()));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_EQ(server_.WaitUntilStarted(60s), TavrinServer::Status::Running);
    ASSERT_TRUE(server_.CreateAdministrator("admin1", "secret-1").Succeeded());
    // Carol is an "Sso" user without a password, so a token is what proves who she is. Her only
    // group is Admin.
    ASSERT_TRUE(server_
                    .ExecuteHostRequest(std::make_shared<CreateUserRequest>("Carol", "carol", "Sso", std::nullopt,
                                                                            false, std::nullopt, "Admin",
                                                                            NullableStringList{std::string("Admin")}))
                    ->Succeeded());
    OIDCConfiguration settings;
    // The provider's address is known only at run time, so the settings are built here rather than
    // as constants. Audience stays blank on purpose: the first test checks what the server puts in
    // its place.
    settings.Authority = issuer_.Issuer();
    settings.ClientId = OidcTestIssuer::kClientId;
    ASSERT_TRUE(
        server_.ExecuteHostRequest(std::make_shared<UpdateOpenIdConnectConfigurationRequest>(settings))->Succeeded());
  }

  // Keeps a challenge together with the connection it arrived on, because the answer has to go
  // back over that same connection.
  struct Link {
    TcpConnection::Ptr Connection;
    OIDCChallenge Challenge;
  };

  // A pinned link that has sent its Auth and received an OpenID Connect challenge.
  Link Connect(const std::string& loginName) {
    Link link;
    link.Connection =
        TcpConnection::Create(&LogManager::GetLogger("[test]"), TcpConnectionFrameLimits::ServerConnection(),
                              TcpConnectionTimeouts::Default(), false);
    EXPECT_TRUE(link.Connection->SetUpAsClientSide("127.0.0.1", server_.ListeningPort(), {}, false,
                                                   server_.ServerCertificate().Sha256Thumbprint(), std::nullopt));
    auto auth = std::make_shared<Auth>();
    auth->User = loginName;
    auth->ClientVersion = Version::Current();
    auto login = std::dynamic_pointer_cast<LoginResult>(link.Connection->SendRequest(auth, 10000));
    // EXPECT is used because ASSERT cannot return from a function that has a result. If the log-in
    // fails, the challenge stays default-constructed and has no nonce, which is why several
    // callers read it with value_or.
    EXPECT_TRUE(login && login->Code == ResultCode::Ok && login->OIDC) << link.Connection->FaultReason();
    if (login && login->OIDC) link.Challenge = *login->OIDC;
    return link;
  }

  // The cast gives null when the reply is missing or of another type, so callers check the pointer
  // before they read its Code.
  static std::shared_ptr<LogInChallengeResponseResult> Answer(Link& link, std::optional<std::string> response,
                                                              std::optional<std::string> refresh = std::nullopt) {
    return std::dynamic_pointer_cast<LogInChallengeResponseResult>(link.Connection->SendRequest(
        std::make_shared<LogInChallengeResponseRequest>(std::move(response), std::move(refresh)), 10000));
  }

  // The answer to a session-refresh challenge made with a session key.
  static std::string RefreshAnswer(const OIDCChallenge& challenge, const TavrinKey& key, const std::string& login) {
    // The answer proves possession of the session key: the challenge is decrypted, "-" and the
    // login name are appended, and the result is encrypted with the same key. A challenge that
    // decrypts to "X" gives the encryption of "X-carol". The challenge must hold a
    // SessionRefreshChallenge, since it is dereferenced unchecked.
    return Crypto::EncryptString(*Crypto::DecryptString(*challenge.SessionRefreshChallenge, key) + "-" + login, key);
  }

  // The close can reach this side after the answer does, so the state is polled: 500 rounds of 10
  // ms, about 5 seconds, before giving up.
  static bool WaitClosed(const TcpConnection::Ptr& link) {
    for (int i = 0; i < 500 && !link->Terminated(); ++i) std::this_thread::sleep_for(10ms);
    return link->Terminated();
  }

  // Logs in with a good token; answers the session key.
  TavrinKey GoodLogIn() {
    Link link = Connect("carol");
    auto result = Answer(link, issuer_.Sign(issuer_.Claims("carol", link.Challenge.Nonce.value_or(""))));
    EXPECT_TRUE(result && result->Code == ResultCode::Ok && result->SessionKey);
    // A failed log-in has already been recorded by the EXPECT above. The default key only lets the
    // caller go on.
    return result && result->SessionKey ? *result->SessionKey : TavrinKey();
  }

  // Members are destroyed in reverse order: the server goes first, then its folder, then the
  // provider, so the server never outlives its storage or its issuer.
  OidcTestIssuer issuer_;
  testing::TempFolder folder_;
  TavrinServer server_;
};

TEST_F(OidcLoginTest, ASignedTokenOfTheUserAnswersTheChallenge) {
  // The account's login name is "carol". Sending it in capitals shows that the look-up ignores
  // letter case.
  Link link = Connect("CAROL");
  const OIDCChallenge& challenge = link.Challenge;
  EXPECT_EQ(challenge.Authority, issuer_.Issuer());
  EXPECT_EQ(challenge.ClientId, OidcTestIssuer::kClientId);
  EXPECT_EQ(challenge.Audience, OidcTestIssuer::kClientId);  // blank audience: the client id
  EXPECT_EQ(challenge.UserNameClaim, "preferred_username");
  EXPECT_TRUE(challenge.RequirePkce);
  // Base64 turns each started group of 3 bytes into 4 characters: 16 bytes make 6 groups, hence 24
  // characters with padding.
  EXPECT_EQ(challenge.Nonce.value_or("").size(), 24u);  // Base64 of 16 random bytes
  // The server is fresh and carol has not logged in yet, so there is no session to name.
  EXPECT_FALSE(challenge.SessionId);

  // The word Bearer before the token is dropped; the claim matches the login name ignoring case.
  auto result = Answer(link, "Bearer " + issuer_.Sign(issuer_.Claims("Carol", *challenge.Nonce)));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->Code, ResultCode::Ok) << result->ToString();
  EXPECT_EQ(result->SessionId.value_or("").size(), 36u);
  EXPECT_TRUE(result->SessionKey);
  // An ordinary request on the same link shows that the accepted answer logged the connection
  // itself in, not just that it returned Ok.
  auto users = std::dynamic_pointer_cast<TavrinResult>(
      link.Connection->SendRequest(std::make_shared<GetUserDatabaseRequest>(), 10000));
  ASSERT_TRUE(users);
  EXPECT_EQ(users->Code, ResultCode::Ok);

  // The next challenge names that session.
  Link next = Connect("carol");
  EXPECT_EQ(next.Challenge.SessionId, result->SessionId);
  EXPECT_TRUE(next.Challenge.SessionRefreshChallenge);
  // A nonce that repeated would let a token made for one challenge answer a later one.
  EXPECT_NE(next.Challenge.Nonce, challenge.Nonce);
}

// Each case breaks one thing in an otherwise acceptable answer, except the last, which sends no
// token at all. All of them must end in the same refusal.
TEST_F(OidcLoginTest, TokensThatProveNothingAreRefusedAndTheLinkClosed) {
  const std::string later = std::to_string(OidcTestIssuer::Now() + 3600);
  // Unlike the issuer's own Claims, this lets the audience and expiry vary. The expiry is inserted
  // without quotes because it is a JSON number.
  const auto claims = [&](const std::string& nonce, const std::string& aud, const std::string& exp) {
    return R"({"iss":")" + issuer_.Issuer() + R"(","aud":")" + aud + R"(","preferred_username":"carol","nonce":")" +
           nonce + R"(","exp":)" + exp + "}";
  };
  struct Case {
    const char* Name;
    // A function rather than a finished string, since the nonce is not known until the case's own
    // link has been challenged.
    std::function<std::string(const std::string& nonce)> Token;
  };
  const std::vector<Case> cases = {
      {"another audience", [&](const std::string& n) { return issuer_.Sign(claims(n, "another-client", later)); }},
      {"expired",
       [&](const std::string& n) {
         // An hour in the past is well beyond the tolerance for clock differences: the validator
         // tests already refuse 600 seconds.
         return issuer_.Sign(claims(n, OidcTestIssuer::kClientId, std::to_string(OidcTestIssuer::Now() - 3600)));
       }},
      {"signed by another key",
       [&](const std::string& n) { return issuer_.Sign(claims(n, OidcTestIssuer::kClientId, later), Signer::Forger); }},
      {"unsigned",
       [&](const std::string& n) {
         return issuer_.Unsigned(R"({"alg":"none"})", claims(n, OidcTestIssuer::kClientId, later));
       }},
      {"an earlier challenge's nonce",
       [&](const std::string&) {
         // Everything but the nonce is right for this link, so the nonce comparison alone has to
         // refuse it.
         return issuer_.Sign(claims("AAAAAAAAAAAAAAAAAAAAAA==", OidcTestIssuer::kClientId, later));
       }},
      {"another user", [&](const std::string& n) { return issuer_.Sign(issuer_.Claims("dave", n)); }},
      {"not a token", [&](const std::string&) { return std::string("Bearer"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case needs a new link because the server closes the one it refused.
    Link link = Connect("carol");
    auto result = Answer(link, c.Token(link.Challenge.Nonce.value_or("")));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Code, ResultCode::InvalidCredentials);
    // Code and message are the same for each case, so the client is not told which check failed.
    EXPECT_EQ(result->Msg, "Disconnect");
    EXPECT_FALSE(result->SessionKey);
    EXPECT_TRUE(WaitClosed(link.Connection));
    // A good log-in clears the hold the failure put on this address.
    GoodLogIn();
  }
}

TEST_F(OidcLoginTest, ASessionRefreshAnswerLiftsTheNonceOnlyWhenRightAndOnlyOnce) {
  Link first = Connect("carol");
  // This token carries the first link's nonce and is reused unchanged below. On a later link it
  // can pass only if the nonce is not checked.
  const std::string token = issuer_.Sign(issuer_.Claims("carol", *first.Challenge.Nonce));
  auto accepted = Answer(first, token);
  ASSERT_TRUE(accepted && accepted->Code == ResultCode::Ok && accepted->SessionKey);
  const TavrinKey sessionKey = *accepted->SessionKey;

  // The first challenge's token with a right refresh answer.
  Link second = Connect("carol");
  ASSERT_TRUE(second.Challenge.SessionRefreshChallenge);
  const std::string refresh = RefreshAnswer(second.Challenge, sessionKey, "carol");
  auto refreshed = Answer(second, token, refresh);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->Code, ResultCode::Ok) << refreshed->ToString();
  // A refresh continues the existing session instead of opening a new one.
  EXPECT_EQ(refreshed->SessionId, accepted->SessionId);

  // The same with a refresh answer made with another key: the nonce is required, and missing.
  Link third = Connect("carol");
  auto wrong = Answer(third, token, RefreshAnswer(third.Challenge, Crypto::GenerateTavrinKey("guess"), "carol"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->Code, ResultCode::InvalidCredentials);
  EXPECT_EQ(wrong->Msg, "Disconnect");
  // As in the test above, a good log-in clears the hold left by the refusal, so the replay below
  // is judged on its own content.
  GoodLogIn();

  // The second link's whole answer replayed on a new link: its refresh answer belongs to the old
  // challenge.
  Link replay = Connect("carol");
  // The refresh answer was built from the second link's challenge, while this link was given its
  // own, so it does not lift the nonce check.
  auto replayed = Answer(replay, token, refresh);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->Code, ResultCode::InvalidCredentials);
  EXPECT_EQ(replayed->Msg, "Disconnect");
  EXPECT_TRUE(WaitClosed(replay.Connection));
}

TEST_F(OidcLoginTest, SettingsWithoutAuthorityOrClientIdRefuseTheUser) {
  OIDCConfiguration settings;
  settings.Authority = issuer_.Issuer();
  // A single space must count as missing, just like an empty client id. The update itself still
  // succeeds, and the refusal comes at log-in.
  settings.ClientId = " ";
  ASSERT_TRUE(
      server_.ExecuteHostRequest(std::make_shared<UpdateOpenIdConnectConfigurationRequest>(settings))->Succeeded());
  // The link is set up by hand because Connect records a failure when no challenge arrives, and
  // that is the expected outcome here.
  auto link = TcpConnection::Create(&LogManager::GetLogger("[test]"), TcpConnectionFrameLimits::ServerConnection(),
                                    TcpConnectionTimeouts::Default(), false);
  ASSERT_TRUE(link->SetUpAsClientSide("127.0.0.1", server_.ListeningPort(), {}, false,
                                      server_.ServerCertificate().Sha256Thumbprint(), std::nullopt));
  auto auth = std::make_shared<Auth>();
  auth->User = "carol";
  auth->ClientVersion = Version::Current();
  auto login = std::dynamic_pointer_cast<LoginResult>(link->SendRequest(auth, 10000));
  ASSERT_TRUE(login);
  // The refusal comes in reply to the Auth itself, before any challenge, so there is nothing for a
  // client to answer.
  EXPECT_EQ(login->Code, ResultCode::NotImplemented);
  EXPECT_EQ(login->MsgKey, "OIDC_NotConfiguredOnServer");
  EXPECT_FALSE(login->OIDC);
}

}  // namespace
}  // namespace tavrin

// OpenID Connect log-in end to end: a real server engine, the test provider (oidc-provider on
// Node.js) and a browser double that signs in at it; the server's OpenID Connect settings set and
// read by an administrator.
#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "Common/crypto/LogInToken.h"
#include "Common/oidc/OIDCTokenService.h"
#include "Common/tests/OIDCTestProvider.h"

namespace tavrin::clienttest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOidcUser = "Alice";
constexpr const char* kOidcLogin = "alice";

class TavrinClientOidcTest : public AdminSessionTest {
 protected:
  void SetUp() override {
    AdminSessionTest::SetUp();
    auto& provider = oidctest::OidcProvider::Instance();
    ASSERT_TRUE(provider.Problem().empty()) << "The log-in tests need their provider: " << provider.Problem();
    issuer_ = provider.Issuer();
    settings_.Authority = issuer_;
    settings_.ClientId = "tavrin-test";
    settings_.Scopes = "openid profile";
    settings_.RedirectUri =
        "http://127.0.0.1:" + std::to_string(OIDCLoopbackListener::GetEphemeralPort()) + "/callback/";
    ASSERT_EQ(admin_
                  ->CreateUser(kOidcUser, kOidcLogin, "Sso", std::nullopt, false, std::nullopt, "Admin",
                               NullableStringList{std::string("Admin")})
                  .Code,
              ResultCode::Ok);
    browser_ = std::make_unique<oidctest::TestBrowser>(issuer_);
    options_.SessionStore = &store_;
    options_.OpenBrowser = browser_->Launcher();
    options_.InteractiveTimeout = 15s;
    options_.HttpTimeout = 10s;
  }

  // A handler that signs in at the provider through the browser double, recording what it was asked.
  TavrinClient::OIDCTokenAcquireHandler SignInHandler() {
    return [this](const OIDCChallenge& challenge, const OIDCTokenAcquireContext& context,
                  const CancellationToken& cancel) -> std::optional<OIDCTokenResult> {
      challenges_.push_back(challenge);
      contexts_.push_back(context);
      OIDCTokenResult result = OIDCTokenService::AcquireToken(kOidcLogin, &challenge, cancel, &options_);
      browser_->Join();
      return result;
    };
  }
  // A handler that presents a token obtained earlier.
  TavrinClient::OIDCTokenAcquireHandler Presenting(OIDCTokenResult token) {
    return [this, token](const OIDCChallenge& challenge, const OIDCTokenAcquireContext& context,
                         const CancellationToken&) -> std::optional<OIDCTokenResult> {
      challenges_.push_back(challenge);
      contexts_.push_back(context);
      return token;
    };
  }

  std::unique_ptr<TavrinClient> LogInOidc(const std::string& loginName, TavrinClient::OIDCTokenAcquireHandler handler,
                                          TavrinResult& outcome) {
    auto client = std::make_unique<TavrinClient>();
    client->Initialize(UniqueClientName("oidc"), host_->Endpoint());
    outcome =
        client->Login(loginName, TavrinKey(), false, {}, std::move(handler), {}, 60000, host_->Thumbprint(), nullptr);
    return client;
  }

  std::string issuer_;
  OIDCConfiguration settings_;
  OIDCSessionStore store_;
  OIDCTokenAcquireOptions options_;
  std::unique_ptr<oidctest::TestBrowser> browser_;
  std::vector<OIDCChallenge> challenges_;
  std::vector<OIDCTokenAcquireContext> contexts_;
};

TEST_F(TavrinClientOidcTest, SettingsAreAdministeredAndTheUserLogsInThroughTheProvider) {
  // A server without settings refuses an OpenID Connect user before any token is sought.
  TavrinResult outcome;
  LogInOidc(kOidcLogin, SignInHandler(), outcome);
  EXPECT_EQ(outcome.Code, ResultCode::NotImplemented);
  EXPECT_EQ(outcome.MsgKey, "OIDC_NotConfiguredOnServer");
  EXPECT_TRUE(challenges_.empty());

  // The settings start with their defaults, and read back as stored.
  GetOpenIdConnectConfigurationResult current = admin_->GetOpenIdConnectConfiguration();
  ASSERT_EQ(current.Code, ResultCode::Ok);
  EXPECT_EQ(current.Configuration, OIDCConfiguration());
  ASSERT_EQ(admin_->UpdateOpenIdConnectConfiguration(settings_).Code, ResultCode::Ok);
  current = admin_->GetOpenIdConnectConfiguration();
  ASSERT_EQ(current.Code, ResultCode::Ok);
  EXPECT_EQ(current.Configuration, settings_);
  EXPECT_EQ(admin_->UpdateOpenIdConnectConfiguration(std::nullopt).Code, ResultCode::InvalidParameters);

  // The login name typed in another case; the provider's preferred_username is "alice".
  auto client = LogInOidc("ALICE", SignInHandler(), outcome);
  ASSERT_EQ(outcome.Code, ResultCode::Ok)
      << outcome.ToString() << " " << ::testing::PrintToString(browser_->Problems());
  ASSERT_EQ(challenges_.size(), 1u);
  const OIDCChallenge& challenge = challenges_[0];
  EXPECT_EQ(challenge.Authority, issuer_);
  EXPECT_EQ(challenge.ClientId, "tavrin-test");
  EXPECT_EQ(challenge.Audience, "tavrin-test");
  EXPECT_EQ(challenge.UserNameClaim, "preferred_username");
  EXPECT_EQ(challenge.RedirectUri, settings_.RedirectUri);
  EXPECT_TRUE(challenge.RequirePkce);
  EXPECT_FALSE(challenge.Nonce.value_or("").empty());
  EXPECT_FALSE(challenge.SessionRefreshChallenge);  // no session yet
  EXPECT_EQ(client->GetUserDatabase().Code, ResultCode::Ok);
  EXPECT_EQ(client->LogOut("done").Code, ResultCode::Ok);

  // Only administrators read or change the settings.
  ASSERT_EQ(admin_->CreateUserGroup("Devs").Code, ResultCode::Ok);
  ASSERT_EQ(admin_
                ->CreateUser("Devon", "devon", "Password", std::string("DevPass1"), false, std::nullopt, "Devs",
                             NullableStringList{std::string("Devs")})
                .Code,
            ResultCode::Ok);
  auto developer = LogIn(*host_, "devon", "DevPass1", &outcome);
  ASSERT_EQ(outcome.Code, ResultCode::Ok) << outcome.ToString();
  EXPECT_EQ(developer->GetOpenIdConnectConfiguration().Code, ResultCode::AdminError);
  EXPECT_EQ(developer->UpdateOpenIdConnectConfiguration(OIDCConfiguration()).Code, ResultCode::AdminError);
  EXPECT_EQ(admin_->GetOpenIdConnectConfiguration().Configuration, settings_);
}

TEST_F(TavrinClientOidcTest, TheSessionRefreshAnswerStandsInForTheNonce) {
  ASSERT_EQ(admin_->UpdateOpenIdConnectConfiguration(settings_).Code, ResultCode::Ok);
  TavrinResult outcome;
  std::optional<OIDCTokenResult> first;
  auto recording = [&first, inner = SignInHandler()](const OIDCChallenge& challenge,
                                                     const OIDCTokenAcquireContext& context,
                                                     const CancellationToken& cancel) {
    first = inner(challenge, context, cancel);
    return first;
  };
  LogInOidc(kOidcLogin, recording, outcome);
  ASSERT_EQ(outcome.Code, ResultCode::Ok) << outcome.ToString();
  ASSERT_TRUE(first && first->IdToken);

  // The same token again (its nonce is the first challenge's): the client answers the server's
  // session-refresh challenge with the session key it kept, so the new nonce is not asked for.
  LogInOidc(kOidcLogin, Presenting(*first), outcome);
  EXPECT_EQ(outcome.Code, ResultCode::Ok) << outcome.ToString();
  ASSERT_EQ(challenges_.size(), 2u);
  ASSERT_TRUE(challenges_[1].SessionId && challenges_[1].SessionRefreshChallenge);
  EXPECT_TRUE(contexts_[1].CanRefreshSession);
  EXPECT_NE(challenges_[1].Nonce, challenges_[0].Nonce);

  // A session key that does not open the refresh challenge gives no answer the server takes, and
  // without any key the old token is a replay: the new nonce is required, and the old token is
  // refused. The wrong key's decryption ends in valid padding about once in 256 tries, so the
  // client may then send a refresh answer of garbage; only its refusal is certain.
  const auto path = TavrinClient::SessionKeyFilePath(*challenges_[1].SessionId);
  ASSERT_TRUE(path);
  fs::remove(*path);
  ASSERT_TRUE(Utils::SerializeAndSaveToFile(Crypto::GenerateTavrinKey("not the session key"), *path,
                                            Crypto::GenerateTavrinKey(Utils::GetMachineName()), false));
  for (const bool keyFile : {true, false}) {
    SCOPED_TRACE(keyFile ? "wrong session key" : "no session key");
    if (!keyFile) fs::remove(*path);
    auto refused = LogInOidc(kOidcLogin, Presenting(*first), outcome);
    EXPECT_EQ(outcome.Code, ResultCode::InvalidCredentials);
    EXPECT_EQ(outcome.Msg, "Disconnect");
    if (!keyFile) {
      EXPECT_FALSE(contexts_.back().CanRefreshSession);
    }
    EXPECT_FALSE(refused->IsLoggedIn());
  }

  // The server logged why, and no one logged the token.
  const std::string log = TestLog::Instance().Content();
  EXPECT_NE(log.find("ID token refused: Invalid nonce."), std::string::npos);
  EXPECT_EQ(log.find(first->IdToken->substr(first->IdToken->rfind('.') + 1)), std::string::npos);

  // A fresh sign-in (the provider's session signs in silently) carries the new nonce again.
  OIDCSessionStore fresh;
  options_.SessionStore = &fresh;
  LogInOidc(kOidcLogin, SignInHandler(), outcome);
  EXPECT_EQ(outcome.Code, ResultCode::Ok) << outcome.ToString();
}

}  // namespace
}  // namespace tavrin::clienttest

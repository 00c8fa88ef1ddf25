// The server's ID-token check against a provider on 127.0.0.1 whose keys and tokens the test
// makes: what is accepted, and the reason given for each token that is not.
#include <gtest/gtest.h>

#include <functional>

#include "OidcTestIssuer.h"
#include "Server/access/ServerOidcTokenValidator.h"
#include "ServerTestSupport.h"

namespace tavrin {
namespace {

using testing::OidcTestIssuer;
using Signer = OidcTestIssuer::Signer;

// Calls the token validator directly, without starting a server, and checks both its verdict and
// the exact error text. Tokens come from issuer_, whose local HTTP server also supplies the
// discovery document and the keys the validator fetches. SetUp fills settings_ with that provider
// and its client id; tests then vary either the token or one setting and go through Validate.
// Metadata is kept between calls, so a test that breaks the provider has to validate once
// beforehand.
class OidcTokenValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::QuietLog();
    settings_.Authority = issuer_.Issuer();
    settings_.ClientId = OidcTestIssuer::kClientId;
  }

  // Passing no nonce turns the nonce check off, as after a session refresh. An empty string does
  // not: it is an expected nonce that nothing can match. The error text is overwritten on
  // acceptance too, where it becomes empty.
  bool Validate(const std::string& token, const std::string& user, const std::optional<std::string>& nonce,
                std::string& error) {
    return OIDCTokenValidator::ValidateIdToken(token, &settings_, user, nonce, error);
  }

  OidcTestIssuer issuer_;
  OIDCConfiguration settings_;
};

TEST_F(OidcTokenValidatorTest, EachTokenIsAcceptedOrRefusedWithItsReason) {
  const auto& I = issuer_;
  const std::string now = std::to_string(OidcTestIssuer::Now());
  // Faults of the token itself are reported with this prefix and a class-like name. The nonce and
  // user checks give plain sentences without it.
  const std::string failed = "Token validation failed: ";
  // Claims with the issuer, audience and lifetime given.
  const auto claims = [&](const std::string& iss, const std::string& aud, const std::string& tail) {
    // The audience goes in as raw JSON, so a case can pass either a quoted string or a whole list.
    // The tail follows the last claim and must therefore begin with its own comma.
    return R"({"iss":")" + iss + R"(","aud":)" + aud + R"(,"preferred_username":"Alice","nonce":"n-1")" + tail + "}";
  };
  // The quotes are part of the value, so it can stand alone or as an element of a list such as
  // ["x","tavrin-server-test"].
  const std::string audience = std::string("\"") + OidcTestIssuer::kClientId + "\"";
  const std::string hourLeft = R"(,"exp":)" + std::to_string(OidcTestIssuer::Now() + 3600);
  struct Case {
    const char* Name;
    // Tokens are made when the loop reaches their case, so times inside these functions are
    // measured close to the check.
    std::function<std::string()> Token;
    std::string User;
    std::optional<std::string> Nonce;
    std::string Error;  // empty: accepted
  };
  // The accepted cases come first. The two expiry cases bracket the default clock tolerance: 60
  // seconds late passes and 600 seconds late does not. The weak, unknown and wrong-type keys all
  // end as "key not found", which means they are ruled out before any signature is checked; only
  // the forger, who uses a published kid, gets as far as a bad signature.
  const std::vector<Case> cases = {
      {"RS256 by the published key", [&] { return I.Sign(I.Claims("alice", "n-1")); }, "alice", "n-1", ""},
      {"ES256 by the published key", [&] { return I.Sign(I.Claims("alice", "n-1"), Signer::Ec); }, "alice", "n-1", ""},
      {"user claim in another letter case", [&] { return I.Sign(I.Claims("ALICE", "n-1")); }, "alice", "n-1", ""},
      {"audience in a list", [&] { return I.Sign(claims(I.Issuer(), "[\"x\"," + audience + "]", hourLeft)); }, "alice",
       "n-1", ""},
      {"expired within the clock skew",
       [&] { return I.Sign(claims(I.Issuer(), audience, R"(,"exp":)" + std::to_string(OidcTestIssuer::Now() - 60))); },
       "alice", "n-1", ""},
      {"no nonce expected (session refreshed)", [&] { return I.Sign(I.Claims("alice", "old")); }, "alice", std::nullopt,
       ""},
      {"another audience", [&] { return I.Sign(claims(I.Issuer(), "\"someone-else\"", hourLeft)); }, "alice", "n-1",
       failed + "SecurityTokenInvalidAudienceException"},
      {"expired beyond the clock skew",
       [&] { return I.Sign(claims(I.Issuer(), audience, R"(,"exp":)" + std::to_string(OidcTestIssuer::Now() - 600))); },
       "alice", "n-1", failed + "SecurityTokenExpiredException"},
      {"not valid before a later time",
       [&] {
         // The expiry is still an hour away, so only the start time, 1200 seconds ahead and beyond
         // the clock tolerance, can cause the refusal.
         return I.Sign(
             claims(I.Issuer(), audience, hourLeft + R"(,"nbf":)" + std::to_string(OidcTestIssuer::Now() + 1200)));
       },
       "alice", "n-1", failed + "SecurityTokenNotYetValidException"},
      {"no expiry", [&] { return I.Sign(claims(I.Issuer(), audience, R"(,"iat":)" + now)); }, "alice", "n-1",
       failed + "SecurityTokenNoExpirationException"},
      {"another issuer", [&] { return I.Sign(claims("https://elsewhere.test", audience, hourLeft)); }, "alice", "n-1",
       failed + "SecurityTokenInvalidIssuerException"},
      {"signed by another key under the published kid",
       [&] { return I.Sign(I.Claims("alice", "n-1"), Signer::Forger); }, "alice", "n-1",
       failed + "SecurityTokenInvalidSignatureException"},
      {"signed by a published RSA key shorter than 2048 bits",
       [&] { return I.Sign(I.Claims("alice", "n-1"), Signer::Weak); }, "alice", "n-1",
       failed + "SecurityTokenSignatureKeyNotFoundException"},
      {"a kid the provider does not publish",
       [&] { return I.Sign(I.Claims("alice", "n-1"), Signer::Rsa, nullptr, "rsa-9"); }, "alice", "n-1",
       failed + "SecurityTokenSignatureKeyNotFoundException"},
      {"RS256 under the EC key's kid", [&] { return I.Sign(I.Claims("alice", "n-1"), Signer::Rsa, nullptr, "ec-1"); },
       "alice", "n-1", failed + "SecurityTokenSignatureKeyNotFoundException"},
      {"alg none", [&] { return I.Unsigned(R"({"alg":"none","kid":"rsa-1"})", I.Claims("alice", "n-1")); }, "alice",
       "n-1", failed + "SecurityTokenInvalidAlgorithmException"},
      {"HS256 keyed with the public key",
       [&] { return I.Unsigned(R"({"alg":"HS256","kid":"rsa-1"})", I.Claims("alice", "n-1")); }, "alice", "n-1",
       failed + "SecurityTokenInvalidAlgorithmException"},
      {"alg named twice",
       [&] {
         const std::string good = I.Sign(I.Claims("alice", "n-1"));
         // Keeps the dot, the claims and the signature of a good token, so that only the header is
         // exchanged.
         const std::string rest = good.substr(good.find('.'));
         // The new header no longer matches the signature, yet the expected reason is a malformed
         // token: the repeated name is caught before the signature is looked at. Otherwise the
         // outcome would depend on which of the two values a parser keeps.
         return OidcTestIssuer::Part(R"({"alg":"RS256","kid":"rsa-1","alg":"none"})") + rest;
       },
       "alice", "n-1", failed + "SecurityTokenMalformedException"},
      {"claims changed after signing",
       [&] {
         const std::string good = I.Sign(I.Claims("alice", "n-1"));
         const auto first = good.find('.');
         const auto second = good.find('.', first + 1);
         // Header and signature stay, and only the middle part changes. In "hhh.ppp.sss" the dots
         // are at 3 and 7, so "hhh." and ".sss" are kept around the new claims. The case also
         // expects the user mallory, so the user check cannot be what refuses it.
         return good.substr(0, first + 1) + OidcTestIssuer::Part(I.Claims("mallory", "n-1")) + good.substr(second);
       },
       "mallory", "n-1", failed + "SecurityTokenInvalidSignatureException"},
      {"not a JWT", [] { return std::string("abc.def"); }, "alice", "n-1", failed + "SecurityTokenMalformedException"},
      {"wrong nonce", [&] { return I.Sign(I.Claims("alice", "n-2")); }, "alice", "n-1", "Invalid nonce."},
      {"blank nonce", [&] { return I.Sign(I.Claims("alice", "")); }, "alice", "", "Invalid nonce."},
      {"no user claim",
       [&] {
         // The token has a "name" claim with the right person but no preferred_username, which
         // shows that no other claim is used in its place.
         return I.Sign(R"({"iss":")" + I.Issuer() + R"(","aud":)" + audience + R"(,"name":"Alice","nonce":"n-1")" +
                       hourLeft + "}");
       },
       "alice", "n-1", "Token missing 'preferred_username' claim."},
      {"another user", [&] { return I.Sign(I.Claims("bob", "n-1")); }, "alice", "n-1",
       "Token user does not match requester."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A value the validator never writes, so an accepted token also proves that the error is
    // cleared.
    std::string error = "unset";
    const bool accepted = Validate(c.Token(), c.User, c.Nonce, error);
    EXPECT_EQ(accepted, c.Error.empty());
    EXPECT_EQ(error, c.Error);
  }
}

// Each block changes one setting, checks its effect and puts it back to blank before the next, so
// a refusal can be traced to a single setting.
TEST_F(OidcTokenValidatorTest, SettingsDecideClaimAudienceIssuerAndSkew) {
  std::string error;
  // The login name in another claim.
  settings_.UserNameClaim = "email";
  // The preferred_username here is "x", so the token can pass only through the email claim, which
  // is compared without regard to letter case.
  EXPECT_TRUE(Validate(issuer_.Sign(issuer_.Claims("x", "n", R"(,"email":"Alice@example.test")")), "alice@example.test",
                       "n", error))
      << error;
  // A good preferred_username does not help once another claim is configured.
  EXPECT_FALSE(Validate(issuer_.Sign(issuer_.Claims("alice", "n")), "alice", "n", error));
  EXPECT_EQ(error, "Token missing 'email' claim.");
  settings_.UserNameClaim = "";
  // An audience of its own replaces the client id.
  settings_.Audience = "api://scm";
  // The token still names the client id as its audience, which was enough before and no longer
  // counts.
  EXPECT_FALSE(Validate(issuer_.Sign(issuer_.Claims("alice", "n")), "alice", "n", error));
  EXPECT_EQ(error, "Token validation failed: SecurityTokenInvalidAudienceException");
  settings_.Audience = "";
  // A configured issuer replaces the published one.
  settings_.Issuer = "https://login.example.test/";
  // The token's issuer equals the one in the discovery document, but the configured value takes
  // precedence.
  EXPECT_FALSE(Validate(issuer_.Sign(issuer_.Claims("alice", "n")), "alice", "n", error));
  EXPECT_EQ(error, "Token validation failed: SecurityTokenInvalidIssuerException");
  settings_.Issuer = "";
  // A negative skew counts as none: a token expired a minute ago is refused.
  settings_.ClockSkewSeconds = -300;
  // The earlier table accepts a token expired by the same 60 seconds under the default skew, so
  // the refusal here comes from the setting. There is no nonce claim, and none is asked for.
  const std::string expired = R"({"iss":")" + issuer_.Issuer() + R"(","aud":")" + OidcTestIssuer::kClientId +
                              R"(","preferred_username":"alice","exp":)" + std::to_string(OidcTestIssuer::Now() - 60) +
                              "}";
  EXPECT_FALSE(Validate(issuer_.Sign(expired), "alice", std::nullopt, error));
  EXPECT_EQ(error, "Token validation failed: SecurityTokenExpiredException");
}

TEST_F(OidcTokenValidatorTest, MissingSettingsAndUnreachableMetadataAreRefused) {
  std::string error;
  // Missing input is refused before the token is parsed: "a.b.c" is not a usable token, yet the
  // error speaks only of the configuration.
  EXPECT_FALSE(OIDCTokenValidator::ValidateIdToken("a.b.c", nullptr, "alice", std::nullopt, error));
  EXPECT_EQ(error, "Missing token or configuration.");
  EXPECT_FALSE(Validate("  ", "alice", std::nullopt, error));
  EXPECT_EQ(error, "Missing token or configuration.");
  settings_.ClientId = " ";
  EXPECT_FALSE(Validate("a.b.c", "alice", std::nullopt, error));
  EXPECT_EQ(error, "OIDC configuration missing Authority/ClientId.");
  // Without this, every case below would stop at the client id check and never load any metadata.
  settings_.ClientId = OidcTestIssuer::kClientId;

  struct Case {
    const char* Name;
    std::string Authority;
    std::string Error;
  };
  // Each scripted provider fails at a different stage of loading: the HTTP status, the shape of
  // the document, the address of the keys, or the shape of the key set.
  testing::OIDCScriptedServer broken;
  broken.Answer("/.well-known/openid-configuration", 500, "{}");
  testing::OIDCScriptedServer scalar;
  // "42" is valid JSON, so parsing succeeds and the check for an object has to catch it.
  scalar.Answer("/.well-known/openid-configuration", 200, "42");
  testing::OIDCScriptedServer clearKeys;
  // The discovery document itself is served over plain HTTP from this machine and is accepted.
  // Only the key address on another host breaks the rule.
  clearKeys.Answer("/.well-known/openid-configuration", 200,
                   R"({"issuer":"x","jwks_uri":"http://keys.example.test/"})");
  testing::OIDCScriptedServer noKeys;
  noKeys.Answer("/.well-known/openid-configuration", 200,
                R"({"issuer":"x","jwks_uri":")" + noKeys.Origin() + R"(/jwks"})");
  // "keys" holds a single object where a list is required.
  noKeys.Answer("/jwks", 200, R"({"keys":{"kty":"RSA"}})");
  const std::vector<Case> cases = {
      {"a key set without a list of keys", noKeys.Origin(), "Failed to load OIDC metadata: InvalidKeySetError"},
      {"plain http to another machine", "http://login.example.test",
       "Failed to load OIDC metadata: InsecureEndpointError"},
      {"an error status", broken.Origin(), "Failed to load OIDC metadata: HttpStatusError"},
      {"a document that is not an object", scalar.Origin(), "Failed to load OIDC metadata: JsonException"},
      {"keys over plain http to another machine", clearKeys.Origin(),
       "Failed to load OIDC metadata: InsecureEndpointError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    settings_.Authority = c.Authority;
    // The token is good for issuer_, but the metadata failure is reported before anything in the
    // token is judged.
    EXPECT_FALSE(Validate(issuer_.Sign(issuer_.Claims("alice", "n")), "alice", "n", error));
    EXPECT_EQ(error, c.Error);
  }
}

TEST_F(OidcTokenValidatorTest, KeptMetadataOutlivesAProviderThatGoesAway) {
  std::string error;
  ASSERT_TRUE(Validate(issuer_.Sign(issuer_.Claims("alice", "n")), "alice", "n", error)) << error;
  // Counted after the first validation, which had to fetch the keys. The comparison at the end is
  // made against this number.
  const auto fetched = issuer_.Server().RequestsFor("/jwks").size();
  // From here on both addresses answer with an error, so any new fetch would fail.
  issuer_.Server().Answer("/.well-known/openid-configuration", 500, "{}");
  issuer_.Server().Answer("/jwks", 500, "{}");
  EXPECT_TRUE(Validate(issuer_.Sign(issuer_.Claims("alice", "n")), "alice", "n", error)) << error;
  // An unchanged count shows that the kept keys were used directly, not as a fallback after a
  // failed request.
  EXPECT_EQ(issuer_.Server().RequestsFor("/jwks").size(), fetched);
}

TEST(OidcTokenValidator, OneManagerPerDiscoveryAddressAndTheBearerWordDropped) {
  // Surrounding spaces and all trailing slashes are removed before the well-known path is
  // appended.
  const auto a = OIDCTokenValidator::GetOidcManager(" https://login.example.test/tenant// ");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->DiscoveryAddress(), "https://login.example.test/tenant/.well-known/openid-configuration");
  // The same object, not just an equal one: different spellings of an authority share one manager,
  // and so its kept metadata.
  EXPECT_EQ(OIDCTokenValidator::GetOidcManager("https://login.example.test/tenant"), a);
  // An address that already ends in the well-known path, in any letter case, is used as written
  // and does not get the path a second time.
  EXPECT_EQ(OIDCTokenValidator::GetOidcManager("https://login.example.test/tenant/.WELL-KNOWN/openid-configuration")
                ->DiscoveryAddress(),
            "https://login.example.test/tenant/.WELL-KNOWN/openid-configuration");
  EXPECT_EQ(OIDCTokenValidator::GetOidcManager("  "), nullptr);

  // The text is trimmed first, then a leading "Bearer" in any letter case is dropped if white
  // space follows it. "Bearer " is trimmed to "Bearer", has no space left and so stays as it is,
  // while "Bearerabc" is simply a token that starts with those letters.
  const std::pair<const char*, const char*> responses[] = {
      {"abc.def.ghi", "abc.def.ghi"}, {"Bearer abc.def.ghi", "abc.def.ghi"},
      {" bEARER   abc ", "abc"},      {"Bearerabc", "Bearerabc"},
      {"Bearer ", "Bearer"},          {"\tabc\n", "abc"},
  };
  for (const auto& [response, token] : responses) EXPECT_EQ(OIDCTokenValidator::TokenOfResponse(response), token);
}

}  // namespace
}  // namespace tavrin

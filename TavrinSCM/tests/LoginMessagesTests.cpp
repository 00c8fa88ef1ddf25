/*
 * Pins down the JSON form and the validation rules of the login, challenge response and logout
 * requests, and of the challenges and result sent back. Objects are compared with exact JSON text,
 * so renaming or reordering a member, or changing a default, shows up as a failure. Reading is
 * checked separately, since it accepts more than writing produces, such as member names in another
 * case. The last test sends the requests and the result through an envelope that carries their
 * type name.
 */
#include "Common/oidc/LoginMessages.h"

#include <gtest/gtest.h>

#include "AdminRecordTestSupport.h"
#include "Common/base/RequestType.h"
#include "Common/crypto/Crypto.h"

namespace tavrin {
namespace {

using admintest::ExpectGolden;
using admintest::ExpectReadsAs;

// Validates through the base class, as code would that holds a request without knowing its exact
// type.
bool Valid(const TavrinRequest& r) { return r.Validate(); }

// Members without a value are left out when writing, and a missing certificate reads the same as a
// null one. A null private key is passed over, while an object or a string in its place makes the
// read fail.
TEST(LoginMessagesJson, LoginRequest) {
  ExpectGolden(LoginRequest(), "{}");
  ExpectGolden(LoginRequest("alice", "tmp", std::nullopt), R"({"Username":"alice","MachineName":"tmp"})");
  EXPECT_FALSE(json::Read<LoginRequest>(R"({"Username":"alice"})").Certificate);
  EXPECT_FALSE(json::Read<LoginRequest>(R"({"Certificate":null})").Certificate);

  // A certificate object reads as an empty certificate taking only its settable members.
  const auto read = json::Read<LoginRequest>(
      R"({"username":"alice","Certificate":{"Archived":true,"Extensions":[{"Critical":true,"Oid":{"Value":"2.5.29.15"}}],)"
      R"("FriendlyName":"my cert","HasPrivateKey":true,"PrivateKey":null,"Subject":"CN=x","Handle":12345,"Version":3}})");
  EXPECT_EQ(read.Username, "alice");
  ASSERT_TRUE(read.Certificate);
  EXPECT_TRUE(read.Certificate->Archived);
  EXPECT_EQ(read.Certificate->FriendlyName, "my cert");
  // Members such as Subject and Handle are accepted but build no certificate, so the inner one
  // stays empty.
  EXPECT_FALSE(read.Certificate->Certificate);
  EXPECT_TRUE(admintest::ReadFails<LoginRequest>(R"({"Certificate":{"PrivateKey":{"KeySize":2048}}})"));
  EXPECT_TRUE(admintest::ReadFails<LoginRequest>(R"({"Certificate":{"PrivateKey":"x"}})"));

  // A certificate holds a platform handle, which cannot be written.
  LoginRequest withCertificate("alice", "tmp",
                               LoginCertificate{Crypto::GenerateSelfSignedCertificate(), false, std::nullopt});
  EXPECT_THROW((void)json::Write(withCertificate), json::JsonException);
  // Even the certificate just read, which has no handle inside, refuses to be written: its
  // presence is enough.
  EXPECT_THROW((void)json::Write(read), json::JsonException);
}

TEST(LoginMessagesJson, ChallengeResponseAndLogOut) {
  ExpectGolden(LogInChallengeResponseRequest(), "{}");
  ExpectGolden(LogInChallengeResponseRequest("answer", std::nullopt), R"({"Response":"answer"})");
  ExpectGolden(LogInChallengeResponseRequest("answer", "refresh"),
               R"({"Response":"answer","SessionRefreshResponse":"refresh"})");
  EXPECT_FALSE(json::Read<LogInChallengeResponseRequest>(R"({"Response":"answer"})").SessionRefreshResponse);
  // Answers never reach the log.
  const std::string log = json::WriteForLog(LogInChallengeResponseRequest("id-token-text", "refresh-answer"));
  // The names stay and the values are masked, so a log still shows which answers were sent.
  EXPECT_EQ(log, R"({"Response":"***","SessionRefreshResponse":"***"})");

  ExpectGolden(LogOutRequest(), "{}");
  ExpectGolden(LogOutRequest("bye"), R"({"Reason":"bye"})");
  ExpectReadsAs<LogOutRequest>(R"({"REASON":"x"})", R"({"Reason":"x"})");
}

TEST(LoginMessagesJson, Challenges) {
  ExpectGolden(PasswordChallenge(), "{}");
  ExpectGolden(PasswordChallenge{"c2VjcmV0"}, R"({"Challenge":"c2VjcmV0"})");

  // These two members have defaults that are not empty, so even a fresh challenge writes them, and
  // reading an empty object brings them back.
  const std::string fresh = R"({"RequirePkce":true,"UserNameClaim":"preferred_username"})";
  ExpectGolden(OIDCChallenge(), fresh);
  ExpectReadsAs<OIDCChallenge>("{}", fresh);
  OIDCChallenge full;
  full.Authority = "https://idp";
  full.ClientId = "cid";
  full.Audience = "aud";
  full.Scopes = "openid";
  full.AuthorizeEndpoint = "https://idp/a";
  full.TokenEndpoint = "https://idp/t";
  full.RedirectUri = "http://127.0.0.1/cb";
  // The opposite of the default. False must be written out, because a reader that finds the member
  // missing takes it as true.
  full.RequirePkce = false;
  full.Nonce = "bm9uY2U=";
  full.UserNameClaim = "email";
  full.SessionId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  full.SessionRefreshChallenge = "ZW5j";
  ExpectGolden(
      full,
      R"({"Authority":"https://idp","ClientId":"cid","Audience":"aud","Scopes":"openid",)"
      R"("AuthorizeEndpoint":"https://idp/a","TokenEndpoint":"https://idp/t","RedirectUri":"http://127.0.0.1/cb",)"
      R"("RequirePkce":false,"Nonce":"bm9uY2U=","UserNameClaim":"email",)"
      R"("SessionId":"0f8fad5b-d9cb-469f-a165-70867728950e","SessionRefreshChallenge":"ZW5j"})");
  // PKCE switched off reaches the client switched off.
  OIDCChallenge noPkce;
  noPkce.RequirePkce = false;
  EXPECT_FALSE(json::Read<OIDCChallenge>(json::Write(noPkce)).RequirePkce);
}

TEST(LoginMessagesJson, LoginResult) {
  ExpectGolden(LoginResult(), "{}");
  // The code is written as an unsigned number. It lies above 2,147,483,647, so a signed 32-bit
  // conversion would turn it negative.
  ExpectGolden(LoginResult(ResultCode::InvalidCredentials), R"({"Code":2197815299})");
  LoginResult pw;
  pw.PW = PasswordChallenge{"Y2hhbGxlbmdl"};
  ExpectGolden(pw, R"({"PW":{"Challenge":"Y2hhbGxlbmdl"}})");
  LoginResult oidc;
  oidc.OIDC = OIDCChallenge();
  oidc.Msg = "m";
  ExpectGolden(oidc, R"({"OIDC":{"RequirePkce":true,"UserNameClaim":"preferred_username"},"Msg":"m"})");
  // Written through its base, a result keeps all its members.
  const TavrinResult& base = pw;
  EXPECT_EQ(json::Write(base), R"({"PW":{"Challenge":"Y2hhbGxlbmdl"}})");
}

TEST(LoginMessagesValidation, Requests) {
  // An empty certificate is enough to pass, so these checks ask only whether one is present;
  // without it the same request fails.
  LoginCertificate certificate;
  EXPECT_TRUE(Valid(LoginRequest("alice", "tmp", certificate)));
  EXPECT_TRUE(Valid(LoginRequest("alice smith@corp", "tmp", certificate)));  // login names allow blanks
  EXPECT_FALSE(Valid(LoginRequest("alice", "tmp", std::nullopt)));
  EXPECT_FALSE(Valid(LoginRequest("abc", "tmp", certificate)));
  EXPECT_FALSE(Valid(LoginRequest("alice", "t", certificate)));
  EXPECT_FALSE(Valid(LoginRequest("alice", "tmp!", certificate)));

  EXPECT_TRUE(Valid(LogInChallengeResponseRequest("a", std::nullopt)));
  // The longest accepted answer is 16,384 characters, and one more fails. The refresh answer takes
  // no part: a line break in it does no harm, and it cannot stand in for a missing response.
  EXPECT_TRUE(Valid(LogInChallengeResponseRequest(std::string(16384, 'x'), "not looked at\n")));
  EXPECT_FALSE(Valid(LogInChallengeResponseRequest(std::string(16385, 'x'), std::nullopt)));
  EXPECT_FALSE(Valid(LogInChallengeResponseRequest(std::nullopt, "r")));
  EXPECT_FALSE(Valid(LogInChallengeResponseRequest(" ", std::nullopt)));

  EXPECT_TRUE(Valid(LogOutRequest("bye")));
  // A reason is required and may have up to 256 characters; empty, missing and 257 characters all
  // fail.
  EXPECT_TRUE(Valid(LogOutRequest(std::string(256, 'b'))));
  EXPECT_FALSE(Valid(LogOutRequest(std::string(257, 'b'))));
  EXPECT_FALSE(Valid(LogOutRequest("")));
  EXPECT_FALSE(Valid(LogOutRequest(std::nullopt)));

  // The type is known even for empty requests that would not pass validation.
  EXPECT_EQ(LoginRequest().GetRequestType(), eRequestType::Login);
  EXPECT_EQ(LogInChallengeResponseRequest().GetRequestType(), eRequestType::LogInChallengeResponse);
  EXPECT_EQ(LogOutRequest().GetRequestType(), eRequestType::LogOut);
  EXPECT_EQ(LogOutRequest().GetRequestBase(), RequestBase::UserRequest);
}

TEST(LoginMessages, EnvelopeTypes) {
  admintest::ExpectEnvelopeRoundTrip(LoginRequest("alice", "tmp", std::nullopt), "LoginRequest");
  admintest::ExpectEnvelopeRoundTrip(LogInChallengeResponseRequest("a", "b"), "LogInChallengeResponseRequest");
  admintest::ExpectEnvelopeRoundTrip(LogOutRequest("bye"), "LogOutRequest");
  LoginResult result;
  result.PW = PasswordChallenge{"x"};
  admintest::ExpectEnvelopeRoundTrip(result, "LoginResult");
  // Registration comes first, so the null results mean that the challenges are deliberately not
  // resolvable by name, not that the registry is still empty. They travel as members of a login
  // result.
  RegisterAdminRecordJsonTypes();
  EXPECT_EQ(json::TypeRegistry::Resolve("TavrinSCM.OIDCChallenge, TavrinSCM"), nullptr);
  EXPECT_EQ(json::TypeRegistry::Resolve("TavrinSCM.PasswordChallenge, TavrinSCM"), nullptr);
}

}  // namespace
}  // namespace tavrin

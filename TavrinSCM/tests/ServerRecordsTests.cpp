/*
 * Pins how the stored server records behave in JSON: the sign-in settings, the server
 * configuration that embeds them, and the counter for server identifiers. The main concern is what
 * a missing member, an explicit null and a default value each turn into when read back. FilledOidc
 * and its golden text are used by several tests and have to change together. The last test also
 * fixes which of these records may travel in an envelope.
 */
#include "TavrinSCM/admin/ServerRecords.h"

#include <gtest/gtest.h>

#include <regex>

#include "AdminRecordTestSupport.h"

namespace tavrin {
namespace {

using admintest::ExpectGolden;
using admintest::ExpectReadsAs;

const std::string kDefaultOidcRecord =
    R"({"Authority":"","ClientId":"","Audience":"","Scopes":"","AuthorizeEndpoint":"","TokenEndpoint":"",)"
    R"("RedirectUri":"","RequirePkce":true,"UserNameClaim":"preferred_username","Issuer":"","ClockSkewSeconds":120})";

// Every text and the clock skew differ from the defaults, so a member lost on the way shows up.
// RequirePkce equals its default here, which is why the false case has a test of its own.
OIDCConfiguration FilledOidc() {
  OIDCConfiguration c;
  c.Authority = "https://login.example.com/tenant";
  c.ClientId = "tavrin-client";
  c.Audience = "api://tavrin";
  c.Scopes = "openid profile email offline_access";
  c.AuthorizeEndpoint = "https://login.example.com/authorize";
  c.TokenEndpoint = "https://login.example.com/token";
  c.RedirectUri = "http://127.0.0.1:7890/callback";
  c.RequirePkce = true;
  c.UserNameClaim = "upn";
  c.Issuer = "https://login.example.com/tenant/v2.0";
  c.ClockSkewSeconds = 30;
  return c;
}

// Golden text for FilledOidc; a value changed in one must be changed in the other.
const std::string kFilledOidc =
    R"({"Authority":"https://login.example.com/tenant","ClientId":"tavrin-client","Audience":"api://tavrin",)"
    R"("Scopes":"openid profile email offline_access","AuthorizeEndpoint":"https://login.example.com/authorize",)"
    R"("TokenEndpoint":"https://login.example.com/token","RedirectUri":"http://127.0.0.1:7890/callback",)"
    R"("RequirePkce":true,"UserNameClaim":"upn","Issuer":"https://login.example.com/tenant/v2.0","ClockSkewSeconds":30})";

TEST(ServerRecordsJson, OidcConfiguration) {
  ExpectGolden(OIDCConfiguration(), kDefaultOidcRecord);
  ExpectReadsAs<OIDCConfiguration>("{}", kDefaultOidcRecord);
  ExpectGolden(FilledOidc(), kFilledOidc);
  // Null texts are left out (an empty text is written) and read back as the creator's texts.
  OIDCConfiguration nulls;
  nulls.Authority.reset();
  nulls.UserNameClaim.reset();
  const std::string written = R"({"ClientId":"","Audience":"","Scopes":"","AuthorizeEndpoint":"","TokenEndpoint":"",)"
                              R"("RedirectUri":"","RequirePkce":true,"Issuer":"","ClockSkewSeconds":120})";
  // Writing and reading are checked separately because this trip does not restore the input: the
  // two null texts are dropped, then come back as "" and "preferred_username".
  EXPECT_EQ(json::Write(nulls), written);
  ExpectReadsAs<OIDCConfiguration>(written, kDefaultOidcRecord);
}

TEST(ServerRecordsJson, PkceOffAndNoClockSkewSurviveARoundTrip) {
  OIDCConfiguration c;
  c.RequirePkce = false;
  c.ClockSkewSeconds = 0;
  const std::string text = json::Write(c);
  // false and 0 must be written out. If they were dropped as empty values, reading would put back
  // the defaults true and 120, silently turning PKCE on and widening the allowed skew.
  EXPECT_NE(text.find(R"("RequirePkce":false)"), std::string::npos);
  EXPECT_NE(text.find(R"("ClockSkewSeconds":0)"), std::string::npos);
  const auto back = json::Read<OIDCConfiguration>(text);
  EXPECT_FALSE(back.RequirePkce);
  EXPECT_EQ(back.ClockSkewSeconds, 0);
  ExpectGolden(c, text);
  // Also inside the stored server configuration.
  ServerConfiguration config;
  config.OIDC = c;
  const auto stored = json::Read<ServerConfiguration>(json::Write(config, json::Format::Indented));
  EXPECT_FALSE(stored.OIDC->RequirePkce);
  EXPECT_EQ(stored.OIDC->ClockSkewSeconds, 0);
}

TEST(ServerRecordsJson, ServerConfiguration) {
  const ServerConfiguration fresh;
  ASSERT_TRUE(fresh.GUID);
  // The generated GUID uses lower-case hex digits in groups of 8-4-4-4-12 without braces.
  EXPECT_TRUE(
      std::regex_match(*fresh.GUID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  // Each construction makes its own GUID, so a value shared between instances would fail here.
  EXPECT_NE(ServerConfiguration().GUID, fresh.GUID);
  // The GUID is different on every run, so the expected text is put together from the object
  // itself.
  ExpectGolden(fresh, R"({"OIDC":)" + kDefaultOidcRecord + R"(,"GUID":")" + *fresh.GUID + R"("})");

  ServerConfiguration filled;
  filled.OIDC = FilledOidc();
  filled.Name = "TAVRIN";
  filled.GUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  filled.Version = Version("Beta", 0, 8, 7);
  ExpectGolden(filled, R"({"OIDC":)" + kFilledOidc +
                           R"(,"Name":"TAVRIN","GUID":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                           R"("Version":{"ReleaseName":"Beta","Major":0,"Minor":8,"Patch":7}})");

  // Creator defaults: a missing GUID gets a fresh one, missing settings the defaults.
  const auto read = json::Read<ServerConfiguration>(R"({"Name":"X"})");
  ASSERT_TRUE(read.GUID);
  // 32 hex digits and 4 hyphens make 36 characters.
  EXPECT_EQ(read.GUID->size(), 36u);
  EXPECT_EQ(read.OIDC, OIDCConfiguration());
  EXPECT_FALSE(read.Version);
  const auto nullOidc = json::Read<ServerConfiguration>(R"({"OIDC":null,"GUID":"g"})");
  // An explicit null switches the settings off, whereas the missing member above got the defaults.
  // The GUID "g" is kept as read, so reading does not check its form.
  EXPECT_FALSE(nullOidc.OIDC);
  EXPECT_EQ(json::Write(nullOidc), R"({"GUID":"g"})");
}

TEST(ServerRecordsJson, ServerIdContainer) {
  ExpectGolden(ServerIdContainer(), R"({"NextAvailableId":1000})");
  ExpectReadsAs<ServerIdContainer>("{}", R"({"NextAvailableId":1000})");
  ServerIdContainer big;
  // The largest unsigned 64-bit value. Passing it through a signed integer or a double would
  // change it; a double would round it up to 18446744073709551616.
  big.NextAvailableId = 18446744073709551615ull;
  ExpectGolden(big, R"({"NextAvailableId":18446744073709551615})");
  // A stored 0 is left out and reads back as the first identifier.
  ServerIdContainer zero;
  zero.NextAvailableId = 0;
  EXPECT_EQ(json::Write(zero), "{}");
  EXPECT_EQ(json::Read<ServerIdContainer>(json::Write(zero)).NextAvailableId, 1000u);
  // A negative number is an error and does not wrap round to a huge identifier.
  EXPECT_TRUE(admintest::ReadFails<ServerIdContainer>(R"({"NextAvailableId":-1})"));
}

TEST(ServerRecordsJson, OidcConfigurationIsAnEnvelopeType) {
  admintest::ExpectEnvelopeRoundTrip(FilledOidc(), "OIDCConfiguration");
  // Registration has to run before the lookups below; otherwise a null result could just mean that
  // nothing was registered yet.
  RegisterAdminRecordJsonTypes();
  // The stored records do not travel in envelopes.
  EXPECT_EQ(json::TypeRegistry::Resolve("TavrinSCM.ServerConfiguration, TavrinSCM"), nullptr);
  EXPECT_EQ(json::TypeRegistry::Resolve("TavrinSCM.ServerIdContainer, TavrinSCM"), nullptr);
}

}  // namespace
}  // namespace tavrin

/*
 * Pins the JSON text, validation limits, request type codes and envelope names of the query
 * records for servers, repositories, file servers, backups and sign-in settings. The JSON tests
 * set a record next to a literal golden text, which makes left-out members as much a part of the
 * contract as written ones. Where a record carries a key, its log form is checked as well, because
 * that goes through a separate writer call. The tests share only two constant texts, so they can
 * run in any order.
 */
#include "TavrinSCM/admin/ServerQueries.h"

#include <gtest/gtest.h>

#include "AdminRecordTestSupport.h"
#include "Common/base/RequestType.h"

namespace tavrin {
namespace {

using admintest::ExpectGolden;
using admintest::ExpectReadsAs;

// Expected DerivedBytes text of a default-constructed TavrinKey. The log check searches for this
// same constant, so the wire form and the hidden form are tested against one value.
constexpr const char* kZeroServerKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// Expected text of a default-constructed OIDCConfiguration. Empty texts are written out instead of
// being dropped, and the defaults that are not empty are PKCE on, the preferred_username claim and
// a clock skew of 120 seconds.
const std::string kDefaultOidc =
    R"({"Authority":"","ClientId":"","Audience":"","Scopes":"","AuthorizeEndpoint":"","TokenEndpoint":"",)"
    R"("RedirectUri":"","RequirePkce":true,"UserNameClaim":"preferred_username","Issuer":"","ClockSkewSeconds":120})";

TEST(ServerQueriesJson, RequestsWithoutMembers) {
  ExpectGolden(GetServerInfoRequest(), "{}");
  ExpectGolden(GetServerBackupDataRequest(), "{}");
  ExpectGolden(AllocateServerIdRequest(), "{}");
  // A null pointer becomes the JSON word null while a request without members becomes {}. Reading
  // keeps the two apart, so an absent request is not mistaken for an empty one.
  EXPECT_EQ(json::Write(std::shared_ptr<GetServerInfoRequest>()), "null");
  EXPECT_EQ(json::Write(std::shared_ptr<GetServerBackupDataRequest>()), "null");
  EXPECT_FALSE(json::Read<std::shared_ptr<AllocateServerIdRequest>>("null"));
  EXPECT_TRUE(json::Read<std::shared_ptr<AllocateServerIdRequest>>("{}"));
}

TEST(ServerQueriesJson, ServerInfo) {
  ExpectGolden(GetServerInfoResult(), "{}");
  // Unset and empty are different states: an optional without a value is left out, while an
  // engaged but empty list or map is written as [] or {}.
  GetServerInfoResult empty;
  empty.RepositoryNames.emplace();
  empty.RepositoryMaps.emplace();
  ExpectGolden(empty, R"({"RepositoryNames":[],"RepositoryMaps":{}})");

  GetServerInfoResult info;
  info.Name = "TAVRIN";
  info.GUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The C++ literal holds one backslash. The raw golden text shows two because JSON escapes it, so
  // this value also covers escaping.
  info.MachineName = "CORP\\BUILD01";
  info.Version = Version("Beta", 0, 8, 7);
  info.RepositoryNames = std::vector<std::string>{"Game", "Tools"};
  RepositoryMap map("Game-main");
  map.Set("/", "Game", "main");
  // The optional has to be engaged before it is dereferenced for the insert; indexing through an
  // empty optional is undefined behaviour.
  info.RepositoryMaps.emplace();
  (*info.RepositoryMaps)["Game-main"] = map;
  ExpectGolden(
      info,
      R"({"Name":"TAVRIN","GUID":"0f8fad5b-d9cb-469f-a165-70867728950e","MachineName":"CORP\\BUILD01",)"
      R"("Version":{"ReleaseName":"Beta","Major":0,"Minor":8,"Patch":7},"RepositoryNames":["Game","Tools"],)"
      R"("RepositoryMaps":{"Game-main":{"Name":"Game-main","Custom":true,"Entries":[{"WorkspacePath":"/","Repository":"Game","Branch":"main"}]}}})");
  // Result codes are written as unsigned 32-bit numbers. 4294967291 is above 2147483647, the
  // signed maximum, so a signed conversion on the way would change the text.
  ExpectGolden(GetServerInfoResult(ResultCode::IncompatibleVersion), R"({"Code":4294967291})");
}

TEST(ServerQueriesJson, RepositoryInfo) {
  ExpectGolden(GetRepositoryInfoRequest(), "{}");
  ExpectGolden(GetRepositoryInfoRequest("Game"), R"({"RepositoryName":"Game"})");

  GetRepositoryInfoResult none;
  none.BranchNames = std::vector<std::string>{"main"};
  none.SecondaryFileServers.emplace();
  ExpectGolden(none, R"({"BranchNames":["main"],"SecondaryFileServers":[]})");
  // Copies the record above, so the branch list carries over and SecondaryFileServers is already
  // engaged, which the push_back below needs.
  GetRepositoryInfoResult full = none;
  full.PrimaryFileServer = FSLink{"FS-DEFAULT", TavrinKey()};
  // A link without a key drops the FSKey member altogether, while the primary link above writes
  // its key as a nested object.
  full.SecondaryFileServers->push_back(FSLink{"FS-2", std::nullopt});
  ExpectGolden(
      full,
      std::string(R"({"BranchNames":["main"],"PrimaryFileServer":{"FSName":"FS-DEFAULT","FSKey":{"DerivedBytes":")") +
          kZeroServerKey + R"("}},"SecondaryFileServers":[{"FSName":"FS-2"}]})");
  // The log form of the same record must not contain the key text, although the normal form just
  // compared does.
  EXPECT_EQ(json::WriteForLog(full).find(kZeroServerKey), std::string::npos);
  ExpectGolden(GetRepositoryInfoResult(ResultCode::InvalidRepository), R"({"Code":2164260865})");

  ExpectGolden(GetRepositoryBranchInfoRequest("Game", "main"), R"({"RepositoryName":"Game","BranchName":"main"})");
  // With only the second member present, the first must stay without a value. This shows that
  // members are matched by name, not by their position in the constructor.
  const auto onlyBranch = json::Read<GetRepositoryBranchInfoRequest>(R"({"BranchName":"main"})");
  EXPECT_FALSE(onlyBranch.RepositoryName);
  EXPECT_EQ(onlyBranch.BranchName, "main");

  ExpectGolden(GetRepositoryFSInfoRequest("Game"), R"({"RepositoryName":"Game"})");
  ExpectGolden(GetRepositoryFSInfoResult(), "{}");
  GetRepositoryFSInfoResult fs;
  fs.RepositoryName = "Game";
  // One default element is enough to show that a file server entry writes its Endpoints list even
  // when empty, while its other unset members are left out.
  fs.FileServers = std::vector<FileServerInfo>(1);
  (*fs.FileServers)[0].Name = "FS-DEFAULT";
  ExpectGolden(fs, R"({"RepositoryName":"Game","FileServers":[{"Name":"FS-DEFAULT","Endpoints":[]}]})");
}

TEST(ServerQueriesJson, RegisterFs) {
  ExpectGolden(RegisterFSRequest(), "{}");
  ExpectGolden(RegisterFSRequest("localhost:8669", TavrinKey()),
               std::string(R"({"Endpoint":"localhost:8669","Key":{"DerivedBytes":")") + kZeroServerKey + R"("}})");
  // A missing key reads as no value, not as a default-constructed key, so the receiver can tell
  // that none was sent.
  EXPECT_FALSE(json::Read<RegisterFSRequest>(R"({"Endpoint":"x"})").Key);
  // In the log form the whole key object is replaced by "***", while the endpoint stays readable.
  EXPECT_EQ(json::WriteForLog(RegisterFSRequest("localhost:8669", TavrinKey())),
            R"({"Endpoint":"localhost:8669","Key":"***"})");
}

TEST(ServerQueriesJson, BackupData) {
  // Unlike the other optional lists here, RepositoryDescriptions starts out engaged and empty, so
  // it is written even in a result that carries only an error code.
  ExpectGolden(GetServerBackupDataResult(), R"({"RepositoryDescriptions":[]})");
  ExpectGolden(GetServerBackupDataResult(ResultCode::BackupServerAccessDenied),
               R"({"RepositoryDescriptions":[],"Code":2197815304})");
  // A missing list keeps the constructor's empty list, but an explicit null clears it. Code that
  // reads this result must therefore check the optional before using it.
  ExpectReadsAs<GetServerBackupDataResult>("{}", R"({"RepositoryDescriptions":[]})");
  EXPECT_FALSE(json::Read<GetServerBackupDataResult>(R"({"RepositoryDescriptions":null})").RepositoryDescriptions);

  GetServerBackupDataResult full;
  full.UserDatabase = "u";
  full.FSDatabase = "f";
  full.Rules = "r";
  full.ServerConfiguration = "c";
  full.Keys = "ENCRYPTED";
  full.RepositoryMaps = "m";
  full.StashChangeLists = "s";
  full.StashAttachmentsMetadata = "a";
  full.ChangeListMetadataFiles = "l";
  // Works without an emplace only because the default constructor already engaged the list.
  full.RepositoryDescriptions->push_back(RepositoryDesc());
  ExpectGolden(
      full,
      R"({"UserDatabase":"u","FSDatabase":"f","Rules":"r","ServerConfiguration":"c","Keys":"ENCRYPTED",)"
      R"("RepositoryMaps":"m","StashChangeLists":"s","StashAttachmentsMetadata":"a","ChangeListMetadataFiles":"l",)"
      R"("RepositoryDescriptions":[{"VersionMajor":1,"Branches":[]}]})");
  // The Keys text is written in full in the normal form above but must not show up in the log
  // form.
  EXPECT_EQ(json::WriteForLog(full).find("ENCRYPTED"), std::string::npos);
}

TEST(ServerQueriesJson, OpenIdConnectConfigurationResult) {
  ExpectGolden(GetOpenIdConnectConfigurationResult(), "{}");
  // The Ok code is not written: the expected text holds the configuration alone, whereas the
  // Failed case below writes its Code.
  ExpectGolden(GetOpenIdConnectConfigurationResult(ResultCode::Ok, OIDCConfiguration()),
               R"({"Configuration":)" + kDefaultOidc + "}");
  ExpectGolden(GetOpenIdConnectConfigurationResult(ResultCode::Failed, std::nullopt), R"({"Code":4294967295})");
  // Constructor parameters match members ignoring case.
  const auto lower = json::Read<GetOpenIdConnectConfigurationResult>(
      R"({"configuration":{"ClientId":"c"},"code":4294967295,"Msg":"m"})");
  // Stops the test here if the lower-case name was not matched, since the next line dereferences
  // the optional.
  ASSERT_TRUE(lower.Configuration);
  EXPECT_EQ(lower.Configuration->ClientId, "c");
  EXPECT_EQ(lower.Code, ResultCode::Failed);
  EXPECT_EQ(lower.Msg, "m");
  EXPECT_FALSE(json::Read<GetOpenIdConnectConfigurationResult>("{}").Configuration);
}

TEST(ServerQueriesValidation, Requests) {
  EXPECT_TRUE(GetServerInfoRequest().Validate());
  EXPECT_TRUE(GetServerBackupDataRequest().Validate());
  EXPECT_TRUE(AllocateServerIdRequest().Validate());
  EXPECT_TRUE(GetRepositoryInfoRequest("Game").Validate());
  // Three characters are too few for a repository name and four are enough, while a branch name
  // passes with the single character "m" below.
  EXPECT_FALSE(GetRepositoryInfoRequest("Gam").Validate());
  EXPECT_FALSE(GetRepositoryInfoRequest(std::nullopt).Validate());
  EXPECT_TRUE(GetRepositoryBranchInfoRequest("Game", "m").Validate());
  EXPECT_FALSE(GetRepositoryBranchInfoRequest(std::nullopt, "main").Validate());
  EXPECT_FALSE(GetRepositoryBranchInfoRequest("Game", "ma/in").Validate());
  EXPECT_TRUE(GetRepositoryFSInfoRequest("Game").Validate());
  EXPECT_FALSE(GetRepositoryFSInfoRequest("G\tame").Validate());
  // The key is optional for validation; the endpoint is not. It must hold 1 to 512 characters: 512
  // passes, 513 and the empty text fail.
  EXPECT_TRUE(RegisterFSRequest("localhost:8669", std::nullopt).Validate());
  EXPECT_TRUE(RegisterFSRequest(std::string(512, 'h'), TavrinKey()).Validate());
  EXPECT_FALSE(RegisterFSRequest(std::string(513, 'h'), TavrinKey()).Validate());
  EXPECT_FALSE(RegisterFSRequest("", TavrinKey()).Validate());

  // Default-constructed requests are used on purpose: the type code depends on the class alone and
  // is available before any member is filled or validated.
  EXPECT_EQ(GetServerInfoRequest().GetRequestType(), eRequestType::GetServerInfo);
  EXPECT_EQ(GetRepositoryInfoRequest().GetRequestType(), eRequestType::GetRepositoryInfo);
  EXPECT_EQ(GetRepositoryBranchInfoRequest().GetRequestType(), eRequestType::GetRepositoryBranchInfo);
  EXPECT_EQ(GetRepositoryFSInfoRequest().GetRequestType(), eRequestType::GetRepositoryFSInfo);
  EXPECT_EQ(RegisterFSRequest().GetRequestType(), eRequestType::RegisterFS);
  EXPECT_EQ(GetServerBackupDataRequest().GetRequestType(), eRequestType::GetServerBackupData);
  EXPECT_EQ(AllocateServerIdRequest().GetRequestType(), eRequestType::AllocateServerId);
  EXPECT_EQ(AllocateServerIdRequest().GetRequestBase(), RequestBase::UserRequest);
}

// Sends requests and results through an envelope under the type name in the second argument. The
// samples mix empty records, filled ones and one with an error code, so the payload is covered as
// well as the name.
TEST(ServerQueries, EnvelopeTypes) {
  using admintest::ExpectEnvelopeRoundTrip;
  ExpectEnvelopeRoundTrip(GetServerInfoRequest(), "GetServerInfoRequest");
  ExpectEnvelopeRoundTrip(GetServerInfoResult(ResultCode::Failed), "GetServerInfoResult");
  ExpectEnvelopeRoundTrip(GetRepositoryInfoRequest("Game"), "GetRepositoryInfoRequest");
  ExpectEnvelopeRoundTrip(GetRepositoryInfoResult(), "GetRepositoryInfoResult");
  ExpectEnvelopeRoundTrip(GetRepositoryBranchInfoRequest("Game", "main"), "GetRepositoryBranchInfoRequest");
  ExpectEnvelopeRoundTrip(GetRepositoryFSInfoRequest("Game"), "GetRepositoryFSInfoRequest");
  ExpectEnvelopeRoundTrip(GetRepositoryFSInfoResult(), "GetRepositoryFSInfoResult");
  ExpectEnvelopeRoundTrip(RegisterFSRequest("h:1", TavrinKey()), "RegisterFSRequest");
  ExpectEnvelopeRoundTrip(GetServerBackupDataRequest(), "GetServerBackupDataRequest");
  ExpectEnvelopeRoundTrip(GetServerBackupDataResult(), "GetServerBackupDataResult");
  ExpectEnvelopeRoundTrip(AllocateServerIdRequest(), "AllocateServerIdRequest");
  ExpectEnvelopeRoundTrip(GetOpenIdConnectConfigurationResult(ResultCode::Ok, OIDCConfiguration()),
                          "GetOpenIdConnectConfigurationResult");
}

}  // namespace
}  // namespace tavrin

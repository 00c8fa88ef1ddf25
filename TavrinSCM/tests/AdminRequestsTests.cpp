/*
 * Tests the administration requests from three sides: the JSON they write and read, the parameter
 * check that decides between Ok and FailedParameterValidation, and the request kind and envelope
 * name by which they are identified. The JSON tests use exact golden texts, where null, false and
 * zero members of a request are normally left out. The validation tests start from a valid request
 * and vary one thing at a time, so a failure points at the changed member. Serialization and
 * validation are independent here: several requests with invalid contents are still expected to
 * survive a round trip.
 */
#include "TavrinSCM/admin/AdminRequests.h"

#include <gtest/gtest.h>

#include <functional>

#include "AdminRecordTestSupport.h"
#include "Common/base/RequestType.h"

namespace tavrin {
namespace {

using admintest::ExpectGolden;
using admintest::ExpectReadsAs;

// Sixty-four hexadecimal characters, a length the thumbprint check accepts. The validation tests
// use 63 as the failing neighbour.
const std::string kThumb(64, 'a');
const std::string kGame = "Game";

// What the server answers before any handler runs.
ResultCode ServerCheck(const TavrinRequest& request) {
  // Reduces a request to the result code of its own Validate(), so the tests below compare codes
  // and need no server or handler.
  return request.Validate() ? ResultCode::Ok : ResultCode::FailedParameterValidation;
}

// The request's kind is declared for its class, with the base that routes it.
template <class T>
void ExpectKind(eRequestType kind) {
  // The request is built without arguments, so its kind has to come from the class and not from
  // its contents.
  const T request{};
  EXPECT_EQ(request.GetRequestType(), kind);
  // Looks the kind up in the request type table and compares both directions: the class name
  // stored there must be the JSON contract name of T, and the base must be the one the object
  // reports. A kind without a table entry stops this helper before the pointer is used, while the
  // calling test goes on.
  const RequestTypeInfo* info = FindRequestTypeInfo(kind);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->RequestClass, json::ContractOf<T>().Name);
  EXPECT_EQ(info->Base, request.GetRequestBase());
}

// The smallest map the upload check accepts in these tests: one entry that puts branch "main" of
// "Game" at the workspace root. Without an entry the map is rejected.
RepositoryMap ValidMap() {
  RepositoryMap map("Game-main");
  map.Set("/", "Game", "main");
  return map;
}

// Passing {} gives an empty endpoint list, written as [], not a null one. A test that needs a null
// list has to reset Endpoints afterwards.
FileServerInfo FsInfo(std::string name, NullableStringList endpoints) {
  FileServerInfo info;
  info.Name = std::move(name);
  info.Endpoints = std::move(endpoints);
  return info;
}

// Pins the text of the user and group requests. A default-built request writes {}, since its null
// and false members are omitted.
TEST(AdminRequestsJson, UsersAndGroups) {
  ExpectGolden(CreateUserGroupRequest(), "{}");
  ExpectGolden(CreateUserGroupRequest("Devs"), R"({"UserGroupName":"Devs"})");
  ExpectGolden(DeleteUserGroupRequest("Devs"), R"({"UserGroupName":"Devs"})");
  ExpectReadsAs<DeleteUserGroupRequest>(R"({"usergroupname":"X"})", R"({"UserGroupName":"X"})");
  ExpectGolden(GetUserDatabaseRequest(), "{}");

  ExpectGolden(CreateUserRequest(), "{}");
  // Fills the constructor's parameters with non-default values so that the member order is visible
  // in full. The null inside Groups is kept as an element: nulls are left out as members but not
  // within a list.
  CreateUserRequest create("alice", "Alice.L", "Password", "pass word", true, kThumb, "Devs",
                           NullableStringList{"Devs", std::nullopt});
  ExpectGolden(create, R"({"UserName":"alice","LoginName":"Alice.L","AuthMethod":"Password","Password":"pass word",)"
                       R"("RequiresCertificate":true,"CertificateThumbprint":")" +
                           kThumb + R"(","UserGroupName":"Devs","Groups":["Devs",null]})");
  // TempUser is set apart from the constructor. The searched text ends with the closing brace, so
  // this also pins it as the last member.
  create.TempUser = true;
  EXPECT_NE(json::Write(create).find(R"(,"TempUser":true})"), std::string::npos);
  // Plain creation: an absent AuthMethod stays null.
  EXPECT_FALSE(json::Read<CreateUserRequest>(R"({"UserName":"x"})").AuthMethod);

  ExpectGolden(ChangeUserPasswordRequest("alice", "new pass"), R"({"UserName":"alice","Password":"new pass"})");
  ExpectGolden(ChangeUserLoginNameRequest("alice", "a.l"), R"({"UserName":"alice","LoginName":"a.l"})");
  // Turning the certificate requirement off sends nothing but the user name, because false and
  // null are both omitted. The receiver reads the absent flag as false.
  ExpectGolden(ChangeUserCertSettingsRequest("alice", false, std::nullopt), R"({"UserName":"alice"})");
  // A thumbprint of blanks goes out unchanged. Only null is left out, not blank text.
  ExpectGolden(ChangeUserCertSettingsRequest("alice", true, "   "),
               R"({"UserName":"alice","RequireCert":true,"Thumbprint":"   "})");
  ExpectGolden(GetUserInfoRequest("alice"), R"({"UserName":"alice"})");
  ExpectGolden(DeleteUserRequest("alice"), R"({"UserName":"alice"})");
  ExpectGolden(AssignUserToGroupRequest("alice", "Devs", true),
               R"({"UserName":"alice","GroupName":"Devs","Remove":true})");
  ExpectGolden(AssignUserToGroupRequest(), "{}");
}

// Covers a request that carries a value and a separate update flag for each setting, so that
// "leave it alone" and "set it to null" can be told apart.
TEST(AdminRequestsJson, EditUserRequest) {
  ExpectGolden(EditUserRequest(), "{}");
  // After the user name come pairs of flag and value for login name, method and password. The last
  // four arguments are the two certificate update flags, then the two certificate values.
  EditUserRequest all("alice", true, "a.l", true, "Sso", true, "pass word", true, true, true, kThumb);
  // This flag is not an argument. The constructor derives it from the two certificate update
  // flags, both true here.
  EXPECT_TRUE(all.UpdateCertificateSettings);
  ExpectGolden(
      all,
      R"({"UserName":"alice","UpdateLoginName":true,"LoginName":"a.l","UpdateAuthMethod":true,"AuthMethod":"Sso",)"
      R"("UpdatePassword":true,"Password":"pass word","UpdateCertificateSettings":true,"UpdateRequireCertificate":true,)"
      R"("UpdateCertificateThumbprint":true,"RequireCertificate":true,"CertificateThumbprint":")" +
          kThumb + R"("})");

  // The constructor computes UpdateCertificateSettings; a value in the JSON wins.
  EXPECT_TRUE(json::Read<EditUserRequest>(R"({"UpdateRequireCertificate":true,"UpdateCertificateThumbprint":true})")
                  .UpdateCertificateSettings);
  // The requirement flag alone is not enough to derive the combined flag: with the thumbprint flag
  // absent the result is false.
  EXPECT_FALSE(json::Read<EditUserRequest>(R"({"UpdateRequireCertificate":true})").UpdateCertificateSettings);
  EXPECT_TRUE(json::Read<EditUserRequest>(R"({"UpdateCertificateSettings":true})").UpdateCertificateSettings);
  // Both single flags are true, which would derive true, but the explicit false in the text is
  // applied after that and stays.
  EXPECT_FALSE(
      json::Read<EditUserRequest>(
          R"({"UpdateRequireCertificate":true,"UpdateCertificateThumbprint":true,"UpdateCertificateSettings":false})")
          .UpdateCertificateSettings);
  EXPECT_FALSE(EditUserRequest("a", false, std::nullopt, false, std::nullopt, false, std::nullopt, true, false, false,
                               std::nullopt)
                   .UpdateCertificateSettings);
  // A blank thumbprint becomes null (the other user records keep it as given).
  const auto blank = json::Read<EditUserRequest>(R"({"UserName":"alice","CertificateThumbprint":"  "})");
  // The two blanks were turned into null while reading, so the member also disappears when the
  // record is written again.
  EXPECT_FALSE(blank.CertificateThumbprint);
  EXPECT_EQ(json::Write(blank), R"({"UserName":"alice"})");
  EXPECT_EQ(json::Read<CreateUserRequest>(R"({"CertificateThumbprint":"  "})").CertificateThumbprint, "  ");
  EXPECT_EQ(json::Read<ChangeUserCertSettingsRequest>(R"({"Thumbprint":"  "})").Thumbprint, "  ");
}

// Pins the requests on repositories, access levels and repository maps. Levels travel as numbers,
// for example Write as 3 and SuperUser as 4.
TEST(AdminRequestsJson, RepositoriesAccessAndMaps) {
  ExpectGolden(CreateRepositoryRequest(kGame), R"({"RepositoryName":"Game"})");
  ExpectGolden(DeleteRepositoryRequest(kGame), R"({"RepositoryName":"Game"})");
  ExpectGolden(DeleteRepositoryBranchRequest(kGame, "dev"), R"({"RepositoryName":"Game","BranchName":"dev"})");
  // Input members may come in another order. The output returns to the fixed order, repository
  // before branch.
  ExpectReadsAs<DeleteRepositoryBranchRequest>(R"({"BranchName":"dev","RepositoryName":"Game"})",
                                               R"({"RepositoryName":"Game","BranchName":"dev"})");

  ExpectGolden(SetRepositoryAccessRequest(), "{}");
  // Level 0 without clearing: only the names are written.
  ExpectGolden(SetRepositoryAccessRequest("Devs", kGame, AccessLevel::NoAccess, false),
               R"({"GroupName":"Devs","RepositoryName":"Game"})");
  ExpectGolden(SetRepositoryAccessRequest("Devs", kGame, AccessLevel::Write, true),
               R"({"GroupName":"Devs","RepositoryName":"Game","AccessLvl":3,"ClearCurrentValue":true})");
  ExpectGolden(SetBranchAccessRequest("Devs", kGame, "main", AccessLevel::Read, false),
               R"({"GroupName":"Devs","RepositoryName":"Game","BranchName":"main","AccessLvl":1})");
  // The directory id is the largest unsigned 64-bit value and is written as a bare number, unlike
  // the quoted map keys of the rules. Reading it through a double would round it and break the
  // round trip.
  ExpectGolden(
      SetDirectoryAccessRequest("Devs", kGame, "main", 18446744073709551615ull, AccessLevel::SuperUser, true),
      R"({"GroupName":"Devs","RepositoryName":"Game","BranchName":"main","DirectoryUID":18446744073709551615,"AccessLvl":4,"ClearCurrentValue":true})");
  ExpectGolden(SetFileAccessRequest("Devs", kGame, "main", 77, AccessLevel::Admin, false),
               R"({"GroupName":"Devs","RepositoryName":"Game","BranchName":"main","FUID":77,"AccessLvl":5})");
  SetFileMaximumRevisionsRequest maxRevisions;
  maxRevisions.RepositoryName = kGame;
  maxRevisions.BranchName = "main";
  maxRevisions.FUID = 5;
  // -1 is an ordinary non-zero value and is written.
  maxRevisions.MaximumRevisions = -1;
  ExpectGolden(maxRevisions, R"({"RepositoryName":"Game","BranchName":"main","FUID":5,"MaximumRevisions":-1})");
  // A limit of 0 is left out in this request, in contrast to FileRules, where it has to be
  // written. That works here because an absent limit reads back as 0.
  maxRevisions.MaximumRevisions = 0;
  maxRevisions.ClearCurrentValue = true;
  ExpectGolden(maxRevisions, R"({"RepositoryName":"Game","BranchName":"main","FUID":5,"ClearCurrentValue":true})");

  // Without a map the request is just {}. The filled form nests the whole map record, including
  // its Custom flag, which is written as true although this test never sets it.
  ExpectGolden(UploadRepositoryMapRequest(), "{}");
  UploadRepositoryMapRequest upload;
  upload.RepositoryMap = ValidMap();
  upload.Overwrite = true;
  ExpectGolden(
      upload,
      R"({"RepositoryMap":{"Name":"Game-main","Custom":true,"Entries":[{"WorkspacePath":"/","Repository":"Game","Branch":"main"}]},"Overwrite":true})");
}

// Pins the file server requests, the event request and the OpenID Connect settings.
TEST(AdminRequestsJson, FileServersAndSettings) {
  ExpectGolden(GetFSDatabaseRequest(), "{}");
  ExpectGolden(CreateFSInfoRequest(), "{}");
  // The empty endpoint list is written as [], so a receiver can tell it from a list that was not
  // given.
  ExpectGolden(CreateFSInfoRequest(FsInfo("FS-2", {}), "pass word"),
               R"({"FSInfo":{"Name":"FS-2","Endpoints":[]},"Password":"pass word"})");
  ExpectGolden(UpdateFSInfoRequest(FsInfo("FS-2", {"h:1"})), R"({"FSInfo":{"Name":"FS-2","Endpoints":["h:1"]}})");
  ExpectGolden(DeleteFSInfoRequest("FS-2"), R"({"FSName":"FS-2"})");
  ExpectGolden(SetFSAccessToRepositoryRequest("FS-2", kGame, FileServerAccess::Primary),
               R"({"FSName":"FS-2","RepositoryName":"Game","Access":3})");
  // Reads lower-case member names and checks the values one by one, which a comparison of
  // rewritten text would show less directly. The number 2 becomes Secondary.
  const auto lower = json::Read<SetFSAccessToRepositoryRequest>(R"({"fsname":"F","repositoryname":"R","access":2})");
  EXPECT_EQ(lower.FSName, "F");
  EXPECT_EQ(lower.RepositoryName, "R");
  EXPECT_EQ(lower.Access, FileServerAccess::Secondary);
  // An absent access value reads as NoAccess, so a request that forgets it grants nothing.
  EXPECT_EQ(json::Read<SetFSAccessToRepositoryRequest>(R"({"FSName":"F"})").Access, FileServerAccess::NoAccess);

  ExpectGolden(RaiseEventOnFileServersRequest("RulesChanged", std::nullopt), R"({"EventName":"RulesChanged"})");
  ExpectGolden(RaiseEventOnFileServersRequest("E", "arg"), R"({"EventName":"E","EventArgument":"arg"})");
  ExpectGolden(GetOpenIdConnectConfigurationRequest(), "{}");
  ExpectGolden(UpdateOpenIdConnectConfigurationRequest(), "{}");
  OIDCConfiguration config;
  // RequirePkce is false and the clock skew is 0, the kind of values the requests above leave out.
  // The configuration has to write them, otherwise the receiver could not tell them from members
  // that were not sent.
  config.RequirePkce = false;
  config.ClockSkewSeconds = 0;
  config.ClientId = "client";
  // Texts that were not set appear as empty strings, and UserNameClaim shows its default,
  // "preferred_username".
  ExpectGolden(
      UpdateOpenIdConnectConfigurationRequest(config),
      R"({"Configuration":{"Authority":"","ClientId":"client","Audience":"","Scopes":"","AuthorizeEndpoint":"",)"
      R"("TokenEndpoint":"","RedirectUri":"","RequirePkce":false,"UserNameClaim":"preferred_username","Issuer":"","ClockSkewSeconds":0}})");
  // Sends the configuration through text once more and looks at the two values themselves, to show
  // that false and 0 arrive as such.
  const auto sent =
      json::Read<UpdateOpenIdConnectConfigurationRequest>(json::Write(UpdateOpenIdConnectConfigurationRequest(config)));
  EXPECT_FALSE(sent.Configuration->RequirePkce);
  EXPECT_EQ(sent.Configuration->ClockSkewSeconds, 0);
}

// Pins the updates that name a repository and a branch. Their own payload is written first and the
// two names follow.
TEST(AdminRequestsJson, BranchUpdates) {
  ExpectGolden(UpdateUserDatabaseRequest(), "{}");
  UpdateUserDatabaseRequest users("{\n  \"Users\": []\n}");
  users.RepositoryName = kGame;
  users.BranchName = "main";
  ExpectGolden(users,
               R"({"UserDatabaseJson":"{\n  \u0022Users\u0022: []\n}","RepositoryName":"Game","BranchName":"main"})");
  UpdateFileServerDatabaseRequest fs("{}");
  fs.RepositoryName = kGame;
  ExpectGolden(fs, R"({"FSDatabaseJson":"{}","RepositoryName":"Game"})");

  // The rules are handed over through a shared pointer and written in place as a nested object,
  // not as escaped text like the databases above.
  auto rules = std::make_shared<ServerRules>();
  (*rules->AccessPerGroup)[7] = AccessLevel::Admin;
  UpdateServerRulesRequest update(rules);
  update.RepositoryName.emplace(kGame);
  update.BranchName = "main";
  ExpectGolden(
      update,
      R"({"NewRules":{"AccessPerGroup":{"7":5},"Repositories":{}},"RepositoryName":"Game","BranchName":"main"})");
  // With no rules in the text the pointer stays null. It does not become an empty rule set, so a
  // handler has to expect null.
  EXPECT_FALSE(json::Read<UpdateServerRulesRequest>(R"({"RepositoryName":"Game"})").NewRules);
  ExpectGolden(UpdateServerRulesRequest(), "{}");
}

// Log text is produced by WriteForLog, a different path from the Write used for sending. Each of
// the four requests here carries a password and has to mask it.
TEST(AdminRequestsJson, PasswordsNeverReachTheLog) {
  // The secret occurs in no other member, so finding it anywhere in a log line means that the
  // password got through.
  const std::string secret = "top secret";
  const std::string logs[] = {
      json::WriteForLog(
          CreateUserRequest("alice", "alice", "Password", secret, false, std::nullopt, "Devs", std::nullopt)),
      json::WriteForLog(ChangeUserPasswordRequest("alice", secret)),
      json::WriteForLog(EditUserRequest("alice", false, std::nullopt, false, std::nullopt, true, secret, false, false,
                                        false, std::nullopt)),
      json::WriteForLog(CreateFSInfoRequest(FsInfo("FS-2", {}), secret)),
  };
  for (const std::string& log : logs) {
    SCOPED_TRACE(log);
    // Two checks are needed: the secret must be gone, and the mask must be there. The second one
    // fails if the member were simply dropped from the log.
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_NE(log.find(R"("Password":"***")"), std::string::npos);
  }
  // The wire form carries it.
  EXPECT_NE(json::Write(ChangeUserPasswordRequest("alice", secret)).find(secret), std::string::npos);
}

// Goes through the limits on names, passwords, methods and thumbprints. Several pairs differ by a
// single character, to hold the exact boundary.
TEST(AdminRequestsValidation, UsersAndGroups) {
  // Builds a request that passes, lets the caller change it, and returns the check's result. Since
  // the starting point is valid, a failure comes from the change.
  const auto create = [](auto change) {
    CreateUserRequest r("alice", "alice@corp", "Password", "pass word", false, std::nullopt, "Devs", std::nullopt);
    change(r);
    return ServerCheck(r);
  };
  // Proves that the unchanged request passes. Without this the failing cases below would show
  // nothing.
  EXPECT_EQ(create([](auto&) {}), ResultCode::Ok);
  // The method "Sso" needs no password, while the method "Password" with a null password fails
  // further down.
  EXPECT_EQ(create([](auto& r) {
              r.AuthMethod = "Sso";
              r.Password.reset();
            }),
            ResultCode::Ok);
  // Method names are compared with their case, so "password" is not "Password".
  EXPECT_EQ(create([](auto& r) { r.AuthMethod = "password"; }), ResultCode::FailedParameterValidation);
  // Reading leaves an absent method null, and this check is where such a request is turned away.
  EXPECT_EQ(create([](auto& r) { r.AuthMethod.reset(); }), ResultCode::FailedParameterValidation);
  EXPECT_EQ(create([](auto& r) { r.Password.reset(); }), ResultCode::FailedParameterValidation);
  // An empty thumbprint fails although a null one passes, as in the starting request. Null means
  // none was given, while any given text must have the right form.
  EXPECT_EQ(create([](auto& r) { r.CertificateThumbprint = ""; }), ResultCode::FailedParameterValidation);
  EXPECT_EQ(create([](auto& r) { r.CertificateThumbprint = kThumb; }), ResultCode::Ok);
  EXPECT_EQ(create([](auto& r) { r.CertificateThumbprint = std::string(63, 'a'); }),
            ResultCode::FailedParameterValidation);
  // Three characters are too short for a user name. The same limit shows for login names and
  // groups: "Dev" fails and "Devs" passes.
  EXPECT_EQ(create([](auto& r) { r.UserName = "abc"; }), ResultCode::FailedParameterValidation);
  EXPECT_EQ(create([](auto& r) { r.LoginName = "ab c"; }), ResultCode::Ok);  // login names allow any character
  EXPECT_EQ(create([](auto& r) { r.LoginName = "abc"; }), ResultCode::FailedParameterValidation);
  EXPECT_EQ(create([](auto& r) { r.UserGroupName = "Dev"; }), ResultCode::FailedParameterValidation);
  // Further groups are checked name by name, so one bad element fails the whole request. The list
  // itself may be null, as it is in the starting request.
  EXPECT_EQ(create([](auto& r) { r.Groups = NullableStringList{"Devs", "Artists"}; }), ResultCode::Ok);
  // A null element can be written and read as JSON but is refused here.
  EXPECT_EQ(create([](auto& r) {
              r.Groups = NullableStringList{"Devs", std::nullopt};
            }),
            ResultCode::FailedParameterValidation);
  EXPECT_EQ(create([](auto& r) { r.Groups = NullableStringList{"x!"}; }), ResultCode::FailedParameterValidation);

  EXPECT_EQ(ServerCheck(CreateUserGroupRequest("Devs")), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(CreateUserGroupRequest("Dev")), ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(DeleteUserGroupRequest(std::nullopt)), ResultCode::FailedParameterValidation);
  // Group names may contain a space. User names may not, as "al ice" shows below.
  EXPECT_EQ(ServerCheck(DeleteUserGroupRequest("Dev Team")), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(GetUserDatabaseRequest()), ResultCode::Ok);
  // Four characters are the shortest password accepted, and three fail.
  EXPECT_EQ(ServerCheck(ChangeUserPasswordRequest("alice", "pass")), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(ChangeUserPasswordRequest("alice", "pas")), ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(ChangeUserLoginNameRequest("alice", "a.l.x")), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(ChangeUserLoginNameRequest("al", "a.l.x")), ResultCode::FailedParameterValidation);
  // Requiring a certificate without naming a thumbprint is allowed. Empty text in its place is
  // not.
  EXPECT_EQ(ServerCheck(ChangeUserCertSettingsRequest("alice", true, std::nullopt)), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(ChangeUserCertSettingsRequest("alice", true, kThumb)), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(ChangeUserCertSettingsRequest("alice", true, "")), ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(GetUserInfoRequest("alice")), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(GetUserInfoRequest("a")), ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(DeleteUserRequest("alice")), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(DeleteUserRequest("al ice")), ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(AssignUserToGroupRequest("alice", "Devs", false)), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(AssignUserToGroupRequest("alice", "De", false)), ResultCode::FailedParameterValidation);
}

// Shows that a value is checked when its update flag is set, and that a request without any update
// flag is refused.
TEST(AdminRequestsValidation, EditUser) {
  using R = EditUserRequest;
  // The parameters follow the constructor's order. The user name and the certificate requirement
  // are fixed, so a case varies the flags and values alone.
  const auto make = [](bool updLogin, std::optional<std::string> login, bool updMethod,
                       std::optional<std::string> method, bool updPassword, std::optional<std::string> password,
                       bool updRequire, bool updThumb, std::optional<std::string> thumb) {
    return ServerCheck(
        R("alice", updLogin, login, updMethod, method, updPassword, password, updRequire, updThumb, false, thumb));
  };
  const auto none = std::nullopt;
  // The login name is fine, but no flag asks for a change, so the request as a whole fails.
  // Setting the flag in the next case makes the same name pass.
  EXPECT_EQ(make(false, "valid-login", false, none, false, none, false, false, none),
            ResultCode::FailedParameterValidation);
  EXPECT_EQ(make(true, "valid-login", false, none, false, none, false, false, none), ResultCode::Ok);
  EXPECT_EQ(make(true, "abc", false, none, false, none, false, false, none), ResultCode::FailedParameterValidation);
  EXPECT_EQ(make(false, none, true, "Sso", false, none, false, false, none), ResultCode::Ok);
  EXPECT_EQ(make(false, none, true, "sso", false, none, false, false, none), ResultCode::FailedParameterValidation);
  EXPECT_EQ(make(false, none, false, none, true, "pass word", false, false, none), ResultCode::Ok);
  EXPECT_EQ(make(false, none, false, none, true, "pw", false, false, none), ResultCode::FailedParameterValidation);
  // The thumbprint is malformed but its update flag is off, so it is not looked at. With the flag
  // on, "xyz" fails below.
  EXPECT_EQ(make(false, none, false, none, false, none, true, false, "not a thumbprint"), ResultCode::Ok);
  EXPECT_EQ(make(false, none, false, none, false, none, false, true, kThumb), ResultCode::Ok);
  // Updating the thumbprint to null is valid, so null is a permitted new value and not a missing
  // parameter.
  EXPECT_EQ(make(false, none, false, none, false, none, false, true, none), ResultCode::Ok);
  EXPECT_EQ(make(false, none, false, none, false, none, false, true, "xyz"), ResultCode::FailedParameterValidation);
  R bad = R("alice", true, "valid-login", false, none, false, none, false, false, false, none);
  // The update itself is valid. The short user name alone makes the request fail, so that check
  // does not depend on the flags.
  bad.UserName = "al";
  EXPECT_EQ(ServerCheck(bad), ResultCode::FailedParameterValidation);
  // Sets the combined certificate flag by hand and leaves both single flags false, a state the
  // constructor does not derive. With a malformed thumbprint the request is refused.
  R settingsOnly;
  settingsOnly.UserName = "alice";
  settingsOnly.UpdateCertificateSettings = true;
  settingsOnly.CertificateThumbprint = "xyz";
  EXPECT_EQ(ServerCheck(settingsOnly), ResultCode::FailedParameterValidation);
}

// Covers names, access levels and maps. Repository names follow the four-character minimum, but
// branch names do not.
TEST(AdminRequestsValidation, RepositoriesAccessAndMaps) {
  EXPECT_EQ(ServerCheck(CreateRepositoryRequest(kGame)), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(CreateRepositoryRequest("Gam")), ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(DeleteRepositoryRequest(std::nullopt)), ResultCode::FailedParameterValidation);
  // A space is allowed within a repository name.
  EXPECT_EQ(ServerCheck(DeleteRepositoryRequest("My Game")), ResultCode::Ok);
  // One character is enough for a branch name, while empty text and null both fail.
  EXPECT_EQ(ServerCheck(DeleteRepositoryBranchRequest(kGame, "m")), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(DeleteRepositoryBranchRequest(kGame, "")), ResultCode::FailedParameterValidation);

  // SuperUser is the highest level a repository accepts through this request. Admin, one step
  // above, is rejected in the next case.
  EXPECT_EQ(ServerCheck(SetRepositoryAccessRequest("Devs", kGame, AccessLevel::SuperUser, false)), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(SetRepositoryAccessRequest("Devs", kGame, AccessLevel::Admin, false)),
            ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(SetRepositoryAccessRequest("Devs", "x", AccessLevel::Read, false)),
            ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(SetBranchAccessRequest("Devs", kGame, "main", AccessLevel::NoAccess, false)), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(SetBranchAccessRequest("Devs", kGame, "main", AccessLevel::Admin, false)),
            ResultCode::FailedParameterValidation);
  // The casts here and for the file request make levels outside the enumeration, as a number read
  // from JSON can be. The check has to catch them, since reading does not.
  EXPECT_EQ(ServerCheck(SetBranchAccessRequest("Devs", kGame, "main", static_cast<AccessLevel>(-1), false)),
            ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(SetBranchAccessRequest("Devs", kGame, std::nullopt, AccessLevel::Read, false)),
            ResultCode::FailedParameterValidation);
  // Directory and file requests check the same names as the branch request and pass with a small
  // id such as 1.
  EXPECT_EQ(ServerCheck(SetDirectoryAccessRequest("Devs", kGame, "main", 1, AccessLevel::Write, false)),
            ResultCode::Ok);
  EXPECT_EQ(ServerCheck(SetDirectoryAccessRequest("D", kGame, "main", 1, AccessLevel::Write, false)),
            ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(SetFileAccessRequest("Devs", kGame, "main", 1, AccessLevel::Read, true)), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(SetFileAccessRequest("Devs", kGame, "main", 1, static_cast<AccessLevel>(9), true)),
            ResultCode::FailedParameterValidation);
  SetFileMaximumRevisionsRequest maxRevisions;
  maxRevisions.RepositoryName = kGame;
  maxRevisions.BranchName = "dev";
  // A negative limit is accepted, so the outcome of this request rests on its names: resetting the
  // branch name below is what makes it fail.
  maxRevisions.MaximumRevisions = -5;
  EXPECT_EQ(ServerCheck(maxRevisions), ResultCode::Ok);
  maxRevisions.BranchName.reset();
  EXPECT_EQ(ServerCheck(maxRevisions), ResultCode::FailedParameterValidation);

  UploadRepositoryMapRequest upload;
  // The map is null at first, which fails. It then passes with one entry and fails again with a
  // map that has a name but no entries.
  EXPECT_EQ(ServerCheck(upload), ResultCode::FailedParameterValidation);
  upload.RepositoryMap = ValidMap();
  EXPECT_EQ(ServerCheck(upload), ResultCode::Ok);
  upload.RepositoryMap = RepositoryMap("empty");
  EXPECT_EQ(ServerCheck(upload), ResultCode::FailedParameterValidation);
}

// Covers file server descriptions, their access to repositories and the OpenID Connect settings.
TEST(AdminRequestsValidation, FileServersAndSettings) {
  EXPECT_EQ(ServerCheck(CreateFSInfoRequest(FsInfo("FS-2", {}), "pass")), ResultCode::Ok);
  // "h:12" has four characters and passes, while "a:1" with three fails.
  EXPECT_EQ(ServerCheck(CreateFSInfoRequest(FsInfo("FS-2", {"h:12", "host:8667"}), "pass")), ResultCode::Ok);
  // The same endpoint twice is accepted, so code that reads the list cannot count on distinct
  // entries.
  EXPECT_EQ(ServerCheck(CreateFSInfoRequest(FsInfo("FS-2", {"h:12", "h:12"}), "pass")), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(CreateFSInfoRequest(FsInfo("FS-2", {"a:1"}), "pass")), ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(CreateFSInfoRequest(FsInfo("FS-2", {":12"}), "pass")), ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(CreateFSInfoRequest(FsInfo("FS-2", {std::nullopt}), "pass")),
            ResultCode::FailedParameterValidation);
  // File server names may not contain a space, unlike group and repository names.
  EXPECT_EQ(ServerCheck(CreateFSInfoRequest(FsInfo("FS 2", {}), "pass")), ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(CreateFSInfoRequest(FsInfo("FS-2", {}), "pw")), ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(CreateFSInfoRequest(std::nullopt, "pass")), ResultCode::FailedParameterValidation);
  FileServerInfo noList = FsInfo("FS-2", {});
  // A null endpoint list passes just like an empty one. A null element inside the list does not.
  noList.Endpoints.reset();
  EXPECT_EQ(ServerCheck(UpdateFSInfoRequest(noList)), ResultCode::Ok);
  // This text is 257 characters long and has no port either.
  EXPECT_EQ(ServerCheck(UpdateFSInfoRequest(FsInfo("FS-2", {std::string(257, 'h')}))),
            ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(UpdateFSInfoRequest(std::nullopt)), ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(DeleteFSInfoRequest("FS-2")), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(DeleteFSInfoRequest("FS")), ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(SetFSAccessToRepositoryRequest("FS-2", kGame, FileServerAccess::Primary)), ResultCode::Ok);
  // Primary is 3, so 4 is the first value above the valid range, and the next case takes the first
  // one below it.
  EXPECT_EQ(ServerCheck(SetFSAccessToRepositoryRequest("FS-2", kGame, static_cast<FileServerAccess>(4))),
            ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(SetFSAccessToRepositoryRequest("FS-2", kGame, static_cast<FileServerAccess>(-1))),
            ResultCode::FailedParameterValidation);
  EXPECT_EQ(ServerCheck(SetFSAccessToRepositoryRequest("FS-2", "G", FileServerAccess::Backup)),
            ResultCode::FailedParameterValidation);
  // An event request without a name still passes, so a receiver must be ready for a null event
  // name.
  EXPECT_EQ(ServerCheck(RaiseEventOnFileServersRequest()), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(GetFSDatabaseRequest()), ResultCode::Ok);
  EXPECT_EQ(ServerCheck(GetOpenIdConnectConfigurationRequest()), ResultCode::Ok);

  // Starts from a default configuration and applies one change. The request carries the changed
  // copy.
  const auto oidc = [](auto change) {
    OIDCConfiguration c;
    change(c);
    return ServerCheck(UpdateOpenIdConnectConfigurationRequest(c));
  };
  EXPECT_EQ(oidc([](auto& c) { c.ClockSkewSeconds = 0; }), ResultCode::Ok);  // every text empty
  EXPECT_EQ(oidc([](auto& c) { c.ClockSkewSeconds = -1; }), ResultCode::FailedParameterValidation);
  // The client id may be 256 characters long and fails at 257. The audience and the user name
  // claim are tested at the same failing length.
  EXPECT_EQ(oidc([](auto& c) { c.ClientId = std::string(256, 'c'); }), ResultCode::Ok);
  EXPECT_EQ(oidc([](auto& c) { c.ClientId = std::string(257, 'c'); }), ResultCode::FailedParameterValidation);
  EXPECT_EQ(oidc([](auto& c) { c.Audience = std::string(257, 'c'); }), ResultCode::FailedParameterValidation);
  EXPECT_EQ(oidc([](auto& c) { c.UserNameClaim = std::string(257, 'c'); }), ResultCode::FailedParameterValidation);
  // Address-like members have a higher limit: the authority passes at 2048 characters and fails at
  // 2049, as does the issuer.
  EXPECT_EQ(oidc([](auto& c) { c.Authority = std::string(2048, 'a'); }), ResultCode::Ok);
  EXPECT_EQ(oidc([](auto& c) { c.Authority = std::string(2049, 'a'); }), ResultCode::FailedParameterValidation);
  EXPECT_EQ(oidc([](auto& c) { c.Issuer = std::string(2049, 'a'); }), ResultCode::FailedParameterValidation);
  // The address is short enough, so it is the line break at its end that gets it refused.
  EXPECT_EQ(oidc([](auto& c) { c.RedirectUri = "http://x/\n"; }), ResultCode::FailedParameterValidation);
  // Null and blank texts both pass, so a configuration may be stored half filled.
  EXPECT_EQ(oidc([](auto& c) {
              c.Scopes.reset();
              c.TokenEndpoint = "   ";
            }),
            ResultCode::Ok);
  EXPECT_EQ(ServerCheck(UpdateOpenIdConnectConfigurationRequest()), ResultCode::FailedParameterValidation);
}

// These updates take their branch check from the names, which have to be present and valid. The
// payload does not stand in for them.
TEST(AdminRequestsValidation, BranchUpdatesCheckTheirBranch) {
  UpdateUserDatabaseRequest users("{}");
  EXPECT_EQ(ServerCheck(users), ResultCode::FailedParameterValidation);
  users.RepositoryName = kGame;
  users.BranchName = "main";
  EXPECT_EQ(ServerCheck(users), ResultCode::Ok);
  // NewRules stays null and the request still passes: validation does not vouch for the payload,
  // and a handler has to check it.
  UpdateServerRulesRequest rules;
  rules.RepositoryName = kGame;
  rules.BranchName = "main";
  EXPECT_EQ(ServerCheck(rules), ResultCode::Ok);
  UpdateFileServerDatabaseRequest fs;
  // Two characters are too short for a repository name, even next to a valid branch.
  fs.RepositoryName = "Gm";
  fs.BranchName = "main";
  EXPECT_EQ(ServerCheck(fs), ResultCode::FailedParameterValidation);
}

// Ties the request classes to their kinds. A new administration request needs a line here and one
// in the envelope test below.
TEST(AdminRequests, KindsAndBases) {
  ExpectKind<CreateUserGroupRequest>(eRequestType::CreateUserGroup);
  ExpectKind<DeleteUserGroupRequest>(eRequestType::DeleteUserGroup);
  ExpectKind<GetUserDatabaseRequest>(eRequestType::GetUserDatabase);
  ExpectKind<CreateUserRequest>(eRequestType::CreateUser);
  ExpectKind<ChangeUserPasswordRequest>(eRequestType::ChangeUserPassword);
  ExpectKind<ChangeUserCertSettingsRequest>(eRequestType::ChangeUserCertSettings);
  ExpectKind<GetUserInfoRequest>(eRequestType::GetUserInfo);
  ExpectKind<DeleteUserRequest>(eRequestType::DeleteUser);
  ExpectKind<AssignUserToGroupRequest>(eRequestType::AssignUserToGroup);
  ExpectKind<CreateRepositoryRequest>(eRequestType::CreateRepository);
  ExpectKind<DeleteRepositoryRequest>(eRequestType::DeleteRepository);
  ExpectKind<SetRepositoryAccessRequest>(eRequestType::SetRepositoryAccess);
  ExpectKind<SetBranchAccessRequest>(eRequestType::SetBranchAccess);
  ExpectKind<SetDirectoryAccessRequest>(eRequestType::SetDirectoryAccess);
  ExpectKind<SetFileAccessRequest>(eRequestType::SetFileAccess);
  ExpectKind<GetFSDatabaseRequest>(eRequestType::GetFSDatabase);
  ExpectKind<CreateFSInfoRequest>(eRequestType::CreateFSInfo);
  ExpectKind<DeleteFSInfoRequest>(eRequestType::DeleteFSInfo);
  ExpectKind<UpdateFSInfoRequest>(eRequestType::UpdateFSInfo);
  ExpectKind<SetFSAccessToRepositoryRequest>(eRequestType::SetFSAccessToRepository);
  ExpectKind<RaiseEventOnFileServersRequest>(eRequestType::RaiseEventOnFileServers);
  // The kind's name is singular, "SetFileMaximumRevision", while the class says "Revisions". The
  // pairing goes by the table and not by matching names.
  ExpectKind<SetFileMaximumRevisionsRequest>(eRequestType::SetFileMaximumRevision);
  ExpectKind<UploadRepositoryMapRequest>(eRequestType::UploadRepositoryMap);
  ExpectKind<GetOpenIdConnectConfigurationRequest>(eRequestType::GetOpenIdConnectConfiguration);
  ExpectKind<UpdateOpenIdConnectConfigurationRequest>(eRequestType::UpdateOpenIdConnectConfiguration);
  ExpectKind<ChangeUserLoginNameRequest>(eRequestType::ChangeUserLoginName);
  ExpectKind<DeleteRepositoryBranchRequest>(eRequestType::DeleteRepositoryBranch);
  ExpectKind<EditUserRequest>(eRequestType::EditUser);
  ExpectKind<UpdateUserDatabaseRequest>(eRequestType::UpdateUserDatabase);
  ExpectKind<UpdateFileServerDatabaseRequest>(eRequestType::UpdateFileServerDatabase);
  ExpectKind<UpdateServerRulesRequest>(eRequestType::UpdateServerRules);
  // Both of these requests report themselves as internal to the servers.
  EXPECT_TRUE(RaiseEventOnFileServersRequest().IsServerInternal());
  EXPECT_TRUE(UpdateServerRulesRequest().IsServerInternal());
}

// Checks the type names that travel in the envelope. They are part of the wire format, so renaming
// a class must not change them. The helper registers the types itself, so the test does not depend
// on another one having run.
TEST(AdminRequests, EnvelopeTypes) {
  using admintest::ExpectEnvelopeRoundTrip;
  ExpectEnvelopeRoundTrip(CreateUserGroupRequest("Devs"), "CreateUserGroupRequest");
  ExpectEnvelopeRoundTrip(DeleteUserGroupRequest("Devs"), "DeleteUserGroupRequest");
  ExpectEnvelopeRoundTrip(GetUserDatabaseRequest(), "GetUserDatabaseRequest");
  // One-letter names would fail validation, but wrapping and unwrapping do not validate. The
  // values only have to come back unchanged.
  ExpectEnvelopeRoundTrip(
      CreateUserRequest("a", "b", "Sso", std::nullopt, false, std::nullopt, "G", NullableStringList{}),
      "CreateUserRequest");
  ExpectEnvelopeRoundTrip(ChangeUserPasswordRequest("a", "b"), "ChangeUserPasswordRequest");
  ExpectEnvelopeRoundTrip(ChangeUserLoginNameRequest("a", "b"), "ChangeUserLoginNameRequest");
  ExpectEnvelopeRoundTrip(ChangeUserCertSettingsRequest("a", true, "t"), "ChangeUserCertSettingsRequest");
  ExpectEnvelopeRoundTrip(
      EditUserRequest("a", true, "b", false, std::nullopt, false, std::nullopt, true, true, true, "t"),
      "EditUserRequest");
  ExpectEnvelopeRoundTrip(GetUserInfoRequest("a"), "GetUserInfoRequest");
  ExpectEnvelopeRoundTrip(DeleteUserRequest("a"), "DeleteUserRequest");
  ExpectEnvelopeRoundTrip(AssignUserToGroupRequest("a", "g", true), "AssignUserToGroupRequest");
  ExpectEnvelopeRoundTrip(CreateRepositoryRequest("r"), "CreateRepositoryRequest");
  ExpectEnvelopeRoundTrip(DeleteRepositoryRequest("r"), "DeleteRepositoryRequest");
  ExpectEnvelopeRoundTrip(DeleteRepositoryBranchRequest("r", "b"), "DeleteRepositoryBranchRequest");
  ExpectEnvelopeRoundTrip(SetRepositoryAccessRequest("g", "r", AccessLevel::Read, false), "SetRepositoryAccessRequest");
  ExpectEnvelopeRoundTrip(SetBranchAccessRequest("g", "r", "b", AccessLevel::Read, false), "SetBranchAccessRequest");
  ExpectEnvelopeRoundTrip(SetDirectoryAccessRequest("g", "r", "b", 1, AccessLevel::Read, false),
                          "SetDirectoryAccessRequest");
  ExpectEnvelopeRoundTrip(SetFileAccessRequest("g", "r", "b", 1, AccessLevel::Read, false), "SetFileAccessRequest");
  ExpectEnvelopeRoundTrip(SetFileMaximumRevisionsRequest(), "SetFileMaximumRevisionsRequest");
  UploadRepositoryMapRequest upload;
  upload.RepositoryMap = ValidMap();
  ExpectEnvelopeRoundTrip(upload, "UploadRepositoryMapRequest");
  ExpectEnvelopeRoundTrip(GetFSDatabaseRequest(), "GetFSDatabaseRequest");
  ExpectEnvelopeRoundTrip(CreateFSInfoRequest(FsInfo("f", {}), "p"), "CreateFSInfoRequest");
  ExpectEnvelopeRoundTrip(UpdateFSInfoRequest(FsInfo("f", {"h:1"})), "UpdateFSInfoRequest");
  ExpectEnvelopeRoundTrip(DeleteFSInfoRequest("f"), "DeleteFSInfoRequest");
  ExpectEnvelopeRoundTrip(SetFSAccessToRepositoryRequest("f", "r", FileServerAccess::Backup),
                          "SetFSAccessToRepositoryRequest");
  ExpectEnvelopeRoundTrip(RaiseEventOnFileServersRequest("e", "a"), "RaiseEventOnFileServersRequest");
  // This request has no contents to compare, so the check rests on the type name and on the class
  // of the object that comes back.
  ExpectEnvelopeRoundTrip(GetOpenIdConnectConfigurationRequest(), "GetOpenIdConnectConfigurationRequest");
  ExpectEnvelopeRoundTrip(UpdateOpenIdConnectConfigurationRequest(OIDCConfiguration()),
                          "UpdateOpenIdConnectConfigurationRequest");
  ExpectEnvelopeRoundTrip(UpdateUserDatabaseRequest("{}"), "UpdateUserDatabaseRequest");
  ExpectEnvelopeRoundTrip(UpdateFileServerDatabaseRequest("{}"), "UpdateFileServerDatabaseRequest");
  // An empty rule set is passed so that the nested object is present in the envelope. A null
  // pointer would be left out.
  ExpectEnvelopeRoundTrip(UpdateServerRulesRequest(std::make_shared<ServerRules>()), "UpdateServerRulesRequest");
}

}  // namespace
}  // namespace tavrin

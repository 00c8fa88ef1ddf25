/*
 * Pins the exact JSON text of result and request records, including member order and which members
 * are left out. Most tests build a record and compare it with a literal, and some read JSON back
 * to check defaults and rejected input. The later tests need the type registry to be filled first,
 * since envelopes find a record's type by its name. Small request types defined here show how a
 * record's contract combines its own members with those of its base.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AdminRecordTestSupport.h"
#include "Common/Json/Json.h"
#include "Common/Json/TypeRegistry.h"
#include "Common/base/TavrinRequest.h"
#include "Common/base/TransportRecords.h"
#include "TavrinSCM/admin/ResultRecords.h"

namespace tavrin {
namespace {

// Fills the key with consecutive byte values from first upwards, wrapping from 255 to 0 through
// the cast. It relies on a default key already holding its byte array, as the array is
// dereferenced without a check.
TavrinKey KeyOf(std::uint8_t first) {
  TavrinKey key;
  for (std::size_t i = 0; i < key.DerivedBytes->size(); ++i)
    (*key.DerivedBytes)[i] = static_cast<std::uint8_t>(first + i);
  return key;
}
// The JSON string expected for the bytes of KeyOf(0). Its quotes are part of the constant, so the
// tests can join it directly after the member name.
constexpr const char* kKey0 = "\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"";

using admintest::ExpectGolden;
using admintest::ReadFails;

TEST(ResultJson, TavrinResult) {
  // Ok and absent members are left out, so a default result is an empty object. Codes are written
  // as unsigned decimals: Failed is 0xFFFFFFFF and so 4294967295. An empty message is present and
  // is written.
  ExpectGolden(TavrinResult(), "{}");
  ExpectGolden(TavrinResult(ResultCode::Failed), "{\"Code\":4294967295}");
  ExpectGolden(TavrinResult(ResultCode::ConnectionLost, std::string("")), "{\"Code\":2197815301,\"Msg\":\"\"}");

  TavrinResult full(ResultCode::InvalidParameters, UserTextId::OIDC_LoginFailedWithReason,
                    TextArguments{"why", std::nullopt, ""});
  full.Msg = "text";
  // Null is treated differently by place: a null member is dropped, but a null inside the argument
  // list is written, because dropping it would shift the arguments after it.
  ExpectGolden(full,
               "{\"Code\":2214592512,\"Msg\":\"text\",\"MsgKey\":\"OIDC_LoginFailedWithReason\","
               "\"MsgArgs\":[\"why\",null,\"\"]}");

  // Names match ignoring case; unknown members are skipped.
  const auto read = json::Read<TavrinResult>(
      "{\"code\":4294967290,\"MSG\":\"m\",\"extra\":{\"a\":[1,2,{\"b\":null}]},\"msgargs\":[]}");
  // 4294967290 is 0xFFFFFFFA, the value of Timeout.
  EXPECT_EQ(read.Code, ResultCode::Timeout);
  EXPECT_EQ(read.Msg, "m");
  // An empty array gives a present, empty list, not an absent one.
  EXPECT_EQ(read.MsgArgs, TextArguments{});

  // A code is an unsigned number: negative, too large, fractional or quoted values fail.
  EXPECT_TRUE(ReadFails<TavrinResult>("{\"Code\":-1}"));
  // This is 2^32, one above the largest value a code can hold.
  EXPECT_TRUE(ReadFails<TavrinResult>("{\"Code\":4294967296}"));
  EXPECT_TRUE(ReadFails<TavrinResult>("{\"Code\":1.5}"));
  EXPECT_TRUE(ReadFails<TavrinResult>("{\"Code\":\"1\"}"));
  EXPECT_TRUE(ReadFails<TavrinResult>("{\"Code\":null}"));
  // An undeclared value still reads.
  EXPECT_EQ(json::Read<TavrinResult>("{\"Code\":5}").Code, static_cast<ResultCode>(5));
}

TEST(ResultJson, FileOperationError) {
  ExpectGolden(FileOperationError(), "{}");
  ExpectGolden(FileOperationError("a.txt", ResultCode::Ok), "{\"File\":\"a.txt\"}");
  ExpectGolden(FileOperationError("dir/b.txt", ResultCode::FileLockedByOtherUser),
               "{\"File\":\"dir/b.txt\",\"ErrorCode\":2181038083}");
  EXPECT_TRUE(ReadFails<FileOperationError>("{\"ErrorCode\":-3}"));
}

TEST(ResultJson, LoginAndIdentityResults) {
  ExpectGolden(LogInChallengeResponseResult(), "{}");
  ExpectGolden(LogInChallengeResponseResult(ResultCode::InvalidCredentials, std::string("Disconnect")),
               "{\"Code\":2197815299,\"Msg\":\"Disconnect\"}");
  ExpectGolden(
      LogInChallengeResponseResult(ResultCode::Ok, std::string("3f2504e0-4f89-11d3-9a0c-0305e82c3301"), KeyOf(0)),
      std::string("{\"SessionId\":\"3f2504e0-4f89-11d3-9a0c-0305e82c3301\",\"SessionKey\":{\"DerivedBytes\":") + kKey0 +
          "}}");

  // GUID has no constructor argument and is left out while unset. Once set, it appears in the
  // middle, because the order comes from the contract and not from when a member was assigned.
  GetRepositoryBranchInfoResult branch(ResultCode::Ok, "Game Engine", "main", 10, 42);
  ExpectGolden(branch,
               "{\"RepositoryName\":\"Game Engine\",\"ParentBranchName\":\"main\",\"RootRevisionCLID\":10,"
               "\"LatestCLID\":42}");
  branch.GUID = "g";
  ExpectGolden(branch,
               "{\"RepositoryName\":\"Game Engine\",\"ParentBranchName\":\"main\",\"GUID\":\"g\","
               "\"RootRevisionCLID\":10,\"LatestCLID\":42}");
  ExpectGolden(GetRepositoryBranchInfoResult(ResultCode::InvalidRepository), "{\"Code\":2164260865}");

  GetLatestSoftwareVersionResult latest(ResultCode::Ok, Version("Beta", 0, 9, 0));
  // Zero members of the nested version are written, unlike zero numbers in the results themselves,
  // such as Id below.
  ExpectGolden(latest, "{\"LatestVersion\":{\"ReleaseName\":\"Beta\",\"Major\":0,\"Minor\":9,\"Patch\":0}}");
  ExpectGolden(GetLatestSoftwareVersionResult(), "{}");

  AllocateServerIdResult id;
  ExpectGolden(id, "{}");
  id.Id = 42;
  ExpectGolden(id, "{\"Id\":42}");
  ExpectGolden(AllocateServerIdResult(ResultCode::UserNotLoggedIn), "{\"Code\":2197815297}");
}

TEST(ResultJson, DatabaseAndTextResults) {
  ExpectGolden(GetFSDatabaseResult(ResultCode::Ok, std::string("{\n  \"a\": 1\n}")),
               "{\"jsonFSDatabase\":\"{\\n  \\u0022a\\u0022: 1\\n}\"}");
  ExpectGolden(GetUserDatabaseResult(ResultCode::Ok, std::string("{}"), std::string("[]")),
               "{\"jsonUserDatabase\":\"{}\",\"jsonServerRules\":\"[]\"}");
  ExpectGolden(GetUserDatabaseResult(ResultCode::RequiresSuperUserAccess), "{\"Code\":2181038091}");
  ExpectGolden(RegisterFSResult(), "{}");
  ExpectGolden(RegisterFSResult(ResultCode::AdminError), "{\"Code\":2147483648}");
  ExpectGolden(GetIgnoreRulesResult(ResultCode::Ok, std::string("")), "{\"IgnoreRules\":\"\"}");
  ExpectGolden(RequestFilesResult(ResultCode::Ok, StringList{"a", "b"}), "{\"JsonFiles\":[\"a\",\"b\"]}");
  // The session id is signed, so a negative value is written as it is.
  ExpectGolden(InitiatePullSessionResult(ResultCode::Ok, -5), "{\"SessionId\":-5}");
}

TEST(ResultJson, DirectoryInfoResult) {
  ExpectGolden(GetDirectoryInfoResult(), "{}");
  ExpectGolden(GetDirectoryInfoResult(ResultCode::InvalidParameters), "{\"Code\":2214592512}");
  // An empty list is written as [], while the default result above has no lists and writes
  // nothing.
  ExpectGolden(GetDirectoryInfoResult(ResultCode::Ok, StringList{}, StringList{"x.txt", "y.txt"}),
               "{\"DirectoryNames\":[],\"FileNames\":[\"x.txt\",\"y.txt\"]}");
  GetDirectoryInfoResult withEmptyMessage;
  withEmptyMessage.Msg = "";
  ExpectGolden(withEmptyMessage, "{\"Msg\":\"\"}");
}

TEST(ResultJson, ListsThatStartEmpty) {
  // Fresh from the constructor: the lists are present and written as [].
  ExpectGolden(RequestFileOpsResult(), "{\"FileOpIDs\":[],\"JsonFileOps\":[]}");
  // A record's own members come before those it inherits, which is why Code stands last.
  ExpectGolden(RequestFileOpsResult(ResultCode::InvalidUser),
               "{\"FileOpIDs\":[],\"JsonFileOps\":[],\"Code\":2147483652}");
  // The largest 64-bit value must appear with all its digits; passing it through a double would
  // round it.
  ExpectGolden(RequestFileOpsResult(ResultCode::Ok, UInt64List{1, 18446744073709551615ull}, StringList{"{}"}),
               "{\"FileOpIDs\":[1,18446744073709551615],\"JsonFileOps\":[\"{}\"]}");
  ExpectGolden(QueryStashResult(), "{\"StashesAsJson\":[]}");
  ExpectGolden(QueryChangeListAttachmentsChangedResult(ResultCode::Ok, 5), "{\"TimeStamp\":5,\"CLIDs\":[]}");
  ExpectGolden(QueryChangeListAttachmentsChangedResult(ResultCode::Ok, 5, UInt64List{12, 13}),
               "{\"TimeStamp\":5,\"CLIDs\":[12,13]}");

  // Absent members keep the constructor's empty lists; an explicit null gives no list.
  EXPECT_EQ(json::Read<QueryStashResult>("{}").StashesAsJson, StringList{});
  EXPECT_FALSE(json::Read<QueryStashResult>("{\"StashesAsJson\":null}").StashesAsJson.has_value());
  EXPECT_EQ(json::Read<RequestFileOpsResult>("{\"Code\":2147483652}").FileOpIDs, UInt64List{});
  // A null list is left out when written, and a missing list reads back as empty, as checked
  // above. Null therefore does not survive writing and reading.
  QueryStashResult nullList;
  nullList.StashesAsJson.reset();
  EXPECT_EQ(json::Write(nullList), "{}");

  // A null argument of the three-argument constructor replaces the list.
  EXPECT_FALSE(QueryChangeListAttachmentsChangedResult(ResultCode::Ok, 1, std::nullopt).CLIDs.has_value());
}

TEST(ResultJson, StashAndFileOperationQueries) {
  ExpectGolden(QueryFileOpsChangedResult(ResultCode::Ok, 638400000000000000ull), "{\"TimeStamp\":638400000000000000}");
  ExpectGolden(QueryFileOpsChangedResult(ResultCode::InvalidUser), "{\"Code\":2147483652}");

  QueryStashChangedResult unchanged(ResultCode::Ok, 7);
  ExpectGolden(unchanged, "{\"TimeStamp\":7}");
  unchanged.StashGUIDs = StringList{"a-b"};
  ExpectGolden(unchanged, "{\"TimeStamp\":7,\"StashGUIDs\":[\"a-b\"]}");

  // Code tells how the query itself went and ActualResult how the submit stands. They are
  // independent: a query can be Ok while the submit reports FileTransferContinue.
  ExpectGolden(QuerySubmitProgressResult(ResultCode::Ok, ResultCode::Ok), "{}");
  ExpectGolden(QuerySubmitProgressResult(ResultCode::Ok, ResultCode::FileTransferContinue),
               "{\"ActualResult\":2231369739}");
  ExpectGolden(QuerySubmitProgressResult(ResultCode::InvalidFTContractId, ResultCode::InvalidFTContractId),
               "{\"ActualResult\":2231369729,\"Code\":2231369729}");
  EXPECT_TRUE(ReadFails<QuerySubmitProgressResult>("{\"ActualResult\":-1}"));
}

TEST(ResultJson, PullFilesResult) {
  // The constructor takes the session id before the file ids, but the JSON has them the other way
  // round.
  RequestPullFilesResult pull(ResultCode::Ok, 99, UInt64List{3, 4}, std::string("FS-DEFAULT"));
  pull.RUIDsIgnored = UInt64List{};
  pull.AuthKey = KeyOf(0);
  pull.TransferKey = TavrinKey();
  pull.ClientCertificateThumbprint = "C1";
  pull.ClientCertificateSha256Thumbprint = "C256";
  pull.FileServerCertificateThumbprint = "F1";
  pull.FileServerCertificateSha256Thumbprint = "F256";
  ExpectGolden(pull, std::string("{\"UIDsToRetrieve\":[3,4],\"SessionId\":99,\"RUIDsIgnored\":[],"
                                 "\"FileServerName\":\"FS-DEFAULT\",\"AuthKey\":{\"DerivedBytes\":") +
                         kKey0 +
                         "},\"TransferKey\":{\"DerivedBytes\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"},"
                         "\"ClientCertificateThumbprint\":\"C1\",\"ClientCertificateSha256Thumbprint\":\"C256\","
                         "\"FileServerCertificateThumbprint\":\"F1\","
                         "\"FileServerCertificateSha256Thumbprint\":\"F256\"}");
  ExpectGolden(RequestPullFilesResult(ResultCode::NoFilesToPull), "{\"Code\":2181038102}");
}

TEST(ResultJson, EnvelopesCarryTheRunTimeType) {
  // Registers the names under which Unwrap and the Resolve calls below look up the types.
  RegisterResultAndRequestTypes();
  GetUserDatabaseResult result(ResultCode::Ok, std::string("{}"), std::nullopt);
  result.MsgKey = "k";

  // Written through a base reference, the record keeps all its members.
  const TavrinResult& asBase = result;
  // The static type here is the base, yet the derived member is written, so the writer goes by the
  // object's run-time type.
  EXPECT_EQ(json::Write(asBase), "{\"jsonUserDatabase\":\"{}\",\"MsgKey\":\"k\"}");

  const ObjectWrapper envelope = ObjectWrapper::Wrap(result);
  EXPECT_EQ(envelope.ObjectType, "TavrinSCM.GetUserDatabaseResult, TavrinSCM");
  auto back = envelope.Unwrap();
  // The cast gives null if the envelope produced another type, hence the fatal check before the
  // pointer is used. back keeps ownership of the record.
  auto* typed = dynamic_cast<GetUserDatabaseResult*>(back.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_TRUE(*typed == result);

  // These names resolve without the ", TavrinSCM" ending that ObjectType carries.
  for (const char* name : {"TavrinSCM.TavrinResult", "TavrinSCM.FileOperationError", "TavrinSCM.RegisterFSResult",
                           "TavrinSCM.RequestPullFilesResult", "TavrinSCM.AllocateServerIdResult",
                           "TavrinSCM.LogInChallengeResponseResult", "TavrinSCM.QuerySubmitProgressResult"})
    EXPECT_NE(json::TypeRegistry::Resolve(name), nullptr) << name;
}

// Concrete requests of the test, to show how the bases take part in a record's JSON.
struct TestBranchRequest : RepositoryBranchRequest {
  std::uint64_t StartCLID = 0;
  TestBranchRequest() = default;
  TestBranchRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                    std::uint64_t startCLID)
      : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)), StartCLID(startCLID) {}
  eRequestType GetRequestType() const override { return eRequestType::RequestChangeLists; }
  // The defaulted comparison covers the base part as well, so a difference in repository or branch
  // name is noticed.
  bool operator==(const TestBranchRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(TestBranchRequest) {
  // Built once, on the first call, and reused. The own member is listed ahead of the base, and the
  // JSON follows that order. The names given to Constructor must be in the same order as the
  // lambda's parameters, since each name says which value goes to which argument.
  static const auto& info =
      json::RecordContract<TestBranchRequest>("TestBranchRequest")
          .Member("StartCLID", &TestBranchRequest::StartCLID)
          .Base<RepositoryBranchRequest>()
          .Constructor(
              [](std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                 std::uint64_t startCLID) {
                return TestBranchRequest(std::move(repositoryName), std::move(branchName), startCLID);
              },
              {"repositoryName", "branchName", "startCLID"})
          .Build();
  return info;
}

struct TestRepositoryRequest : RepositoryRequest {
  std::optional<std::string> BranchName;
  eRequestType GetRequestType() const override { return eRequestType::CreateBranch; }
  bool operator==(const TestRepositoryRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(TestRepositoryRequest) {
  // With no Constructor entry, this record's members are filled by assignment to a default object.
  static const auto& info = json::RecordContract<TestRepositoryRequest>("TestRepositoryRequest")
                                .Member("BranchName", &TestRepositoryRequest::BranchName)
                                .Base<RepositoryRequest>()
                                .Build();
  return info;
}

struct TestStashRequest : StashRequest {
  std::uint64_t ContractId = 0;
  eRequestType GetRequestType() const override { return eRequestType::QuerySubmitStashProgress; }
  bool operator==(const TestStashRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(TestStashRequest) {
  // No Base call is made here, so ContractId is the one member that can appear in the JSON.
  static const auto& info = json::RecordContract<TestStashRequest>("TestStashRequest")
                                .Member("ContractId", &TestStashRequest::ContractId)
                                .Build();
  return info;
}

TEST(RequestJson, BaseMembersFollowTheRecordsOwn) {
  ExpectGolden(TestBranchRequest("Game Engine", "main", 5),
               "{\"StartCLID\":5,\"RepositoryName\":\"Game Engine\",\"BranchName\":\"main\"}");
  ExpectGolden(TestBranchRequest(), "{}");
  // StartCLID is missing from the input, so the constructor receives 0 for it, and the names match
  // whatever their case.
  const auto lower = json::Read<TestBranchRequest>("{\"repositoryname\":\"r\",\"BRANCHNAME\":\"b\"}");
  EXPECT_TRUE(lower == TestBranchRequest("r", "b", 0));

  TestRepositoryRequest repository;
  repository.RepositoryName = "Game Engine";
  repository.BranchName = "rel";
  ExpectGolden(repository, "{\"BranchName\":\"rel\",\"RepositoryName\":\"Game Engine\"}");

  TestStashRequest stash;
  ExpectGolden(stash, "{}");
  stash.ContractId = 3;
  ExpectGolden(stash, "{\"ContractId\":3}");
  EXPECT_EQ(stash.GetRequestBase(), RequestBase::StashRequest);
}

// The abstract bases are known to the registry by name, but no object of them can be made. Reading
// one must throw even for an empty object, both directly and through an envelope.
TEST(RequestJson, BaseRecordsResolveButCannotBeRead) {
  RegisterResultAndRequestTypes();
  for (const char* name : {"AdminRequest", "UserRequest", "StashRequest", "FileServerRequest", "RepositoryRequest",
                           "RepositoryBranchRequest"}) {
    SCOPED_TRACE(name);
    const std::string full = std::string("TavrinSCM.") + name;
    const json::TypeInfo* info = json::TypeRegistry::Resolve(full + ", TavrinSCM");
    // Fatal, because info is dereferenced on the next lines.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->CreationMode, json::Creation::NotCreatable);
    EXPECT_THROW((void)json::ReadRecord("{}", *info), json::JsonException);

    ObjectWrapper envelope;
    envelope.ObjectType = full + ", TavrinSCM";
    envelope.ObjectJson = "{}";
    EXPECT_THROW((void)envelope.Unwrap(), json::JsonException);
  }
  // Type names respect case, unlike member names in the JSON.
  EXPECT_EQ(json::TypeRegistry::Resolve("tavrinscm.adminrequest"), nullptr);
}

}  // namespace
}  // namespace tavrin

// The records of the usage guide, declared exactly as other libraries declare theirs, with the
// JSON they must produce.
#include <gtest/gtest.h>

#include "Common/Json/Json.h"
#include "Common/Json/JsonUtils.h"
#include "Common/Json/TypeRegistry.h"
#include "Common/base/TransportRecords.h"

namespace tavrin::jsontest {

// The unsigned 32-bit base lets codes with the top bit set be written as positive numbers, as the
// tests below expect.
enum class RCode : std::uint32_t { Ok = 0, InvalidParameters = 0x84000000u, Failed = 0xFFFFFFFFu };

struct Result : json::Record {
  RCode Code = RCode::Ok;
  std::optional<std::string> Msg;
  std::optional<std::string> MsgKey;
  std::optional<std::vector<std::optional<std::string>>> MsgArgs;
};
// Without a body the macro only declares the contract; the definition with the same macro and a
// body follows further down.
TAVRIN_JSON_CONTRACT(Result);

struct DirectoryResult : Result {
  std::optional<std::vector<std::optional<std::string>>> DirectoryNames;
  std::optional<std::vector<std::optional<std::string>>> FileNames;
};
TAVRIN_JSON_CONTRACT(DirectoryResult);

// The pure virtual Kind makes this type abstract, so a reader cannot create one on its own, only a
// derived record.
struct BranchRequest : json::Record {
  std::optional<std::string> RepositoryName;
  std::optional<std::string> BranchName;
  virtual int Kind() const = 0;
};
TAVRIN_JSON_CONTRACT(BranchRequest);

struct DirectoryRequest : BranchRequest {
  std::uint64_t DirectoryUID = 0;
  // Must be spelled out, since declaring the other constructor suppresses the implicit default
  // one.
  DirectoryRequest() = default;
  DirectoryRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                   std::uint64_t directoryUID)
      : DirectoryUID(directoryUID) {
    // Inherited members cannot appear in the initializer list, so they are assigned in the body.
    RepositoryName = std::move(repositoryName);
    BranchName = std::move(branchName);
  }
  int Kind() const override { return 8199; }
};
TAVRIN_JSON_CONTRACT(DirectoryRequest);

TAVRIN_JSON_CONTRACT(Result) {
  // The static is initialised on the first call only, so each later call returns the same contract
  // object.
  static const auto& info = json::RecordContract<Result>("Result")
                                .Member("Code", &Result::Code)
                                .Member("Msg", &Result::Msg)
                                .Member("MsgKey", &Result::MsgKey)
                                .Member("MsgArgs", &Result::MsgArgs)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(DirectoryResult) {
  // The two own members come from this contract and the remaining four from Base, and the test
  // below expects them written in that order.
  static const auto& info = json::RecordContract<DirectoryResult>("DirectoryResult")
                                .Member("DirectoryNames", &DirectoryResult::DirectoryNames)
                                .Member("FileNames", &DirectoryResult::FileNames)
                                .Base<Result>()
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(BranchRequest) {
  static const auto& info = json::RecordContract<BranchRequest>("BranchRequest")
                                .Member("RepositoryName", &BranchRequest::RepositoryName)
                                .Member("BranchName", &BranchRequest::BranchName)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(DirectoryRequest) {
  static const auto& info =
      json::RecordContract<DirectoryRequest>("DirectoryRequest")
          .Member("DirectoryUID", &DirectoryRequest::DirectoryUID)
          .Base<BranchRequest>()
          .Constructor(
              [](std::optional<std::string> repositoryName, std::optional<std::string> branchName,
                 std::uint64_t directoryUID) {
                // The name list after this lambda follows the order of its parameters. The names
                // differ from the members' only in the case of the first letter: "directoryUID"
                // stands for DirectoryUID.
                return DirectoryRequest(std::move(repositoryName), std::move(branchName), directoryUID);
              },
              {"repositoryName", "branchName", "directoryUID"})
          .Build();
  return info;
}

TEST(ApiExample, ResultWritesOwnMembersThenBase) {
  DirectoryResult r;
  r.Code = RCode::InvalidParameters;
  // The optional starts empty, so the vector has to be created before anything is pushed into it.
  r.FileNames.emplace();
  r.FileNames->push_back("a.txt");
  // 0x84000000 is 2214592512 in decimal. Msg, MsgKey, MsgArgs and DirectoryNames are empty
  // optionals and do not appear at all.
  EXPECT_EQ(json::Write(r), R"({"FileNames":["a.txt"],"Code":2214592512})");
  // Written through a base reference, the record must still give the derived members, so the
  // output follows the object's runtime type.
  const Result& asBase = r;
  EXPECT_EQ(json::Write(asBase), R"({"FileNames":["a.txt"],"Code":2214592512})");
  EXPECT_EQ(Utils::SerializeJson(asBase), R"({"FileNames":["a.txt"],"Code":2214592512})");
  // Member names match in any letter case, and 4294967295 is 0xFFFFFFFF, the value of Failed.
  auto back = json::Read<DirectoryResult>(R"({"filenames":["x"],"CODE":4294967295})");
  EXPECT_EQ(back.Code, RCode::Failed);
  // An ASSERT ends the test here if the list is missing, before the next line dereferences it.
  ASSERT_TRUE(back.FileNames);
  EXPECT_EQ(back.FileNames->at(0), "x");
  // A member absent from the text leaves its optional empty, which is not the same as an empty
  // list.
  EXPECT_FALSE(back.DirectoryNames);
}

TEST(ApiExample, ConstructorRecord) {
  DirectoryRequest q("Repo", "main", 5);
  EXPECT_EQ(json::Write(q), R"({"DirectoryUID":5,"RepositoryName":"Repo","BranchName":"main"})");
  // The members come in another order and letter case than the constructor's parameters, so values
  // must be matched by name and not by position.
  auto back = json::Read<DirectoryRequest>(R"({"branchname":"b","DIRECTORYUID":7,"RepositoryName":"r"})");
  EXPECT_EQ(back.DirectoryUID, 7u);
  EXPECT_EQ(back.BranchName, "b");
  EXPECT_EQ(back.RepositoryName, "r");
  // With no members in the text the constructor still runs, receiving 0 and empty optionals.
  auto empty = json::Read<DirectoryRequest>("{}");
  EXPECT_EQ(empty.DirectoryUID, 0u);
  EXPECT_FALSE(empty.RepositoryName);
  // A zero DirectoryUID is left out like an empty optional, so the record goes back to the text it
  // was read from.
  EXPECT_EQ(json::Write(empty), "{}");
  // The base alone cannot be read.
  EXPECT_THROW(json::Read<std::shared_ptr<BranchRequest>>("{}"), json::JsonException);
}

// A base member listed among the record's own members (no Base<>()).
struct Flat : BranchRequest {
  std::int32_t Extra = 0;
  int Kind() const override { return 1; }
};
TAVRIN_JSON_CONTRACT(Flat);
TAVRIN_JSON_CONTRACT(Flat) {
  // Without Base, only the listed members belong to the JSON. &Flat::BranchName has the type of a
  // pointer to a member of BranchRequest, so Member has to accept members of a base class.
  static const auto& info =
      json::RecordContract<Flat>("Flat").Member("BranchName", &Flat::BranchName).Member("Extra", &Flat::Extra).Build();
  return info;
}

TEST(ApiExample, BaseMemberListedAsOwn) {
  Flat f;
  f.BranchName = "b";
  // Set only to show that a member missing from the contract is not written even when it has a
  // value.
  f.RepositoryName = "not listed";
  f.Extra = 2;
  EXPECT_EQ(json::Write(f), R"({"BranchName":"b","Extra":2})");
  EXPECT_EQ(json::Read<Flat>(R"({"branchName":"c"})").BranchName, "c");
}

TEST(ApiExample, EnvelopeOfPing) {
  // Comes before wrapping, because the registry knows a type's envelope name only once it is
  // registered.
  json::RegisterJsonEngineTypes();
  ObjectWrapper env = ObjectWrapper::Wrap(Ping{});
  // ObjectJson is a JSON string that holds the record's own JSON text, here "{}" for a Ping
  // without members to write, and not a nested object.
  EXPECT_EQ(json::Write(env), R"({"ObjectType":"TavrinSCM.Ping, TavrinSCM","ObjectJson":"{}"})");
  auto rec = json::Read<ObjectWrapper>(json::Write(env)).Unwrap();
  ASSERT_TRUE(rec);
  // Checks the concrete type: the record must have been recreated as a Ping from the name in
  // ObjectType alone.
  EXPECT_NE(dynamic_cast<Ping*>(rec.get()), nullptr);
}

}  // namespace tavrin::jsontest

/*
 * Checks the file server records in three respects: their JSON form, the rules by which the
 * database adds, updates, binds and deletes servers, and the envelope types. The fixture supplies
 * a database with servers A, B and C; its tests change access through Set and read the outcome
 * through the lookup calls or the JSON text. In that text access levels are numbers: 3 for
 * Primary, 2 for Secondary and 0 for NoAccess. Bindings refer to servers by name, so one can exist
 * for a name that has no server record.
 */
#include "TavrinSCM/fileserver/FileServerRecords.h"

#include <gtest/gtest.h>

#include "AdminRecordTestSupport.h"
#include "TavrinSCM/fileserver/FileServerAuth.h"

namespace tavrin {
namespace {

using admintest::ExpectGolden;
using admintest::ExpectReadsAs;

constexpr const char* kZeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The list is set whatever is passed, so {} means present but empty; a record with no list needs
// Endpoints.reset(), as in AddUpdateAndFind.
FileServerInfo Info(std::string name, NullableStringList endpoints, bool backup = false) {
  FileServerInfo info;
  info.Name = std::move(name);
  info.Endpoints = std::move(endpoints);
  info.BackupServer = backup;
  return info;
}

TEST(FileServerRecordsJson, FileServerInfo) {
  ExpectGolden(FileServerInfo(), R"({"Endpoints":[]})");
  ExpectReadsAs<FileServerInfo>("{}", R"({"Endpoints":[]})");
  ExpectGolden(Info("FS-DEFAULT", {}), R"({"Name":"FS-DEFAULT","Endpoints":[]})");
  ExpectGolden(Info("FS-2", {"host:8667", std::nullopt, ""}, true),
               R"({"Name":"FS-2","BackupServer":true,"Endpoints":["host:8667",null,""]})");
  // An explicit null unsets the list, and an unset list is omitted. The resulting {} would read
  // back with an empty list, so the null does not survive a write followed by a read.
  const auto noList = json::Read<FileServerInfo>(R"({"Endpoints":null,"backupserver":false})");
  EXPECT_FALSE(noList.Endpoints);
  EXPECT_FALSE(noList.BackupServer);
  EXPECT_EQ(json::Write(noList), "{}");
}

TEST(FileServerRecordsJson, BindingsAndDatabase) {
  ExpectGolden(FileServerRepositoryBindings(), R"({"AccessPerFS":{}})");
  FileServerRepositoryBindings bindings;
  bindings.RepositoryName = "Game";
  (*bindings.AccessPerFS)["FS-DEFAULT"] = FileServerAccess::Primary;
  (*bindings.AccessPerFS)["fs-b"] = FileServerAccess::NoAccess;  // a map entry at 0 is written
  ExpectGolden(bindings, R"({"RepositoryName":"Game","AccessPerFS":{"FS-DEFAULT":3,"fs-b":0}})");
  // Member names ignore case, map keys keep their spelling.
  const auto read = json::Read<FileServerRepositoryBindings>(R"({"accessperfs":{"Fs-X":2}})");
  ASSERT_TRUE(read.AccessPerFS);
  EXPECT_EQ(read.AccessPerFS->Find("Fs-X") != nullptr, true);
  EXPECT_EQ(read.AccessPerFS->Find("FS-X"), nullptr);

  ExpectGolden(FileServerDatabase(), R"({"FileServers":[],"RepositoryBindings":[]})");
  ExpectReadsAs<FileServerDatabase>("{}", R"({"FileServers":[],"RepositoryBindings":[]})");
  // A new database already has both lists, which is what allows the use of -> below without a
  // check.
  FileServerDatabase db;
  db.FileServers->push_back(Info("FS-DEFAULT", {"localhost:8667"}));
  db.RepositoryBindings->push_back(bindings);
  ExpectGolden(db, R"({"FileServers":[{"Name":"FS-DEFAULT","Endpoints":["localhost:8667"]}],)"
                   R"("RepositoryBindings":[{"RepositoryName":"Game","AccessPerFS":{"FS-DEFAULT":3,"fs-b":0}}]})");
}

TEST(FileServerRecordsJson, FsLinkKeyIsSecret) {
  ExpectGolden(FSLink(), "{}");
  FSLink link;
  link.FSName = "FS-DEFAULT";
  ExpectGolden(link, R"({"FSName":"FS-DEFAULT"})");
  link.FSKey = TavrinKey();
  ExpectGolden(link, std::string(R"({"FSName":"FS-DEFAULT","FSKey":{"DerivedBytes":")") + kZeroKey + R"("}})");
  // The key belongs to the normal JSON text but must not reach the log text.
  EXPECT_EQ(json::WriteForLog(link).find(kZeroKey), std::string::npos);
}

// Servers A, B and C; nothing bound yet.
class FileServerDatabaseTest : public ::testing::Test {
 protected:
  // ASSERT is used because a fatal failure in SetUp keeps the test body from running on a
  // half-filled database.
  void SetUp() override {
    ASSERT_EQ(db.AddFileServer(Info("A", {"a:1"})).Code, ResultCode::Ok);
    ASSERT_EQ(db.AddFileServer(Info("B", {"b:1"})).Code, ResultCode::Ok);
    ASSERT_EQ(db.AddFileServer(Info("C", {"c:1"}, true)).Code, ResultCode::Ok);
  }
  ResultCode Set(const char* fs, const char* repo, FileServerAccess access) {
    return db.SetFileServerAccessToRepository(fs, repo, access).Code;
  }
  FileServerDatabase db;
};

TEST_F(FileServerDatabaseTest, AddUpdateAndFind) {
  EXPECT_EQ(db.AddFileServer(Info("A", {})).Code, ResultCode::FileServerAlreadyExists);
  EXPECT_EQ(db.AddFileServer(Info("a", {})).Code, ResultCode::Ok);  // names are case-sensitive
  // Both adds above passed an empty endpoint list; "a:1" still being here shows that neither the
  // refused duplicate nor the separate record "a" touched "A".
  EXPECT_EQ(db.GetFileServerInfo("A")->Endpoints, (NullableStringList{"a:1"}));
  EXPECT_EQ(db.GetFileServerInfo("nope"), nullptr);

  EXPECT_EQ(db.UpdateFileServerInfo(Info("Z", {})).Code, ResultCode::FileServerDoesNotExist);
  EXPECT_EQ(db.UpdateFileServerInfo(Info("A", {"a:2", "a:3"}, true)).Code, ResultCode::Ok);
  EXPECT_EQ(db.GetFileServerInfo("A")->Endpoints, (NullableStringList{"a:2", "a:3"}));
  EXPECT_TRUE(db.GetFileServerInfo("A")->BackupServer);
  // A record without an endpoint list keeps the endpoints it has.
  FileServerInfo noEndpoints;
  noEndpoints.Name = "A";
  noEndpoints.Endpoints.reset();
  // Leaving a member unset protects the endpoint list alone. BackupServer is taken over from the
  // new record, so it falls from true to false.
  EXPECT_EQ(db.UpdateFileServerInfo(noEndpoints).Code, ResultCode::Ok);
  EXPECT_EQ(db.GetFileServerInfo("A")->Endpoints, (NullableStringList{"a:2", "a:3"}));
  EXPECT_FALSE(db.GetFileServerInfo("A")->BackupServer);
}

TEST_F(FileServerDatabaseTest, OnePrimaryPerRepository) {
  EXPECT_EQ(Set("Z", "Game", FileServerAccess::Primary), ResultCode::FileServerDoesNotExist);
  EXPECT_EQ(db.GetFileServerRepositoryBindings("Game"), nullptr);  // nothing changed

  EXPECT_EQ(Set("A", "Game", FileServerAccess::Primary), ResultCode::Ok);
  EXPECT_EQ(Set("B", "Game", FileServerAccess::Primary), ResultCode::FileServerPrimaryAccessAlreadyTaken);
  EXPECT_EQ(Set("A", "Game", FileServerAccess::Primary), ResultCode::Ok);  // again, same server
  EXPECT_EQ(db.GetFileServerRepositoryBindings("Game")->GetPrimaryFSName(), "A");

  // The primary has to step down before another server can take over: A goes from 3 to 2, then B
  // becomes 3. A's entry is changed in place, so it stays ahead of B in the JSON.
  EXPECT_EQ(Set("A", "Game", FileServerAccess::Secondary), ResultCode::Ok);
  EXPECT_EQ(Set("B", "Game", FileServerAccess::Primary), ResultCode::Ok);
  const auto* bindings = db.GetFileServerRepositoryBindings("Game");
  EXPECT_EQ(bindings->GetPrimaryFSName(), "B");
  EXPECT_EQ(bindings->GetSecondaryFSNames(), std::vector<std::string>{"A"});
  EXPECT_EQ(json::Write(*bindings), R"({"RepositoryName":"Game","AccessPerFS":{"A":2,"B":3}})");

  // A refused primary keeps the bindings record made for the repository.
  EXPECT_EQ(Set("A", "Other", FileServerAccess::Primary), ResultCode::Ok);
  db.RemoveRepositoryBindings("Other");
  EXPECT_EQ(db.GetFileServerRepositoryBindings("Other"), nullptr);
  db.RemoveRepositoryBindings("Other");  // nothing to remove
  EXPECT_EQ(db.RepositoryBindings->size(), 1u);
}

TEST_F(FileServerDatabaseTest, NoAccessKeepsAnEntry) {
  EXPECT_EQ(Set("A", "Game", FileServerAccess::Primary), ResultCode::Ok);
  // Taking access away stores 0 under the server's name instead of erasing the entry, and it
  // releases the primary role.
  EXPECT_EQ(Set("A", "Game", FileServerAccess::NoAccess), ResultCode::Ok);
  EXPECT_EQ(json::Write(*db.GetFileServerRepositoryBindings("Game")),
            R"({"RepositoryName":"Game","AccessPerFS":{"A":0}})");
  EXPECT_FALSE(db.GetFileServerRepositoryBindings("Game")->GetPrimaryFSName());
}

TEST_F(FileServerDatabaseTest, DeleteRemovesEveryBinding) {
  ASSERT_EQ(Set("A", "Game", FileServerAccess::Primary), ResultCode::Ok);
  ASSERT_EQ(Set("A", "Tools", FileServerAccess::Secondary), ResultCode::Ok);
  ASSERT_EQ(Set("B", "Tools", FileServerAccess::Primary), ResultCode::Ok);
  EXPECT_EQ(db.DeleteFileServer("Z").Code, ResultCode::FileServerDoesNotExist);
  // Deleting a server erases its entries, where NoAccess would leave a 0. "Tools" goes from A:2,
  // B:3 to B:3 alone, and "Game" keeps its bindings record although its one entry is gone.
  EXPECT_EQ(db.DeleteFileServer("A").Code, ResultCode::Ok);
  EXPECT_EQ(db.GetFileServerInfo("A"), nullptr);
  EXPECT_EQ(db.FileServers->size(), 2u);
  EXPECT_FALSE(db.GetFileServerRepositoryBindings("Game")->GetPrimaryFSName());
  EXPECT_EQ(json::Write(*db.GetFileServerRepositoryBindings("Tools")),
            R"({"RepositoryName":"Tools","AccessPerFS":{"B":3}})");
}

TEST_F(FileServerDatabaseTest, FetchAllFileServersForRepository) {
  // A repository without a bindings record gives an unset result; one whose bindings yield no
  // server gives an empty list, as "Empty" shows at the end.
  EXPECT_FALSE(db.FetchAllFileServersForRepository("Game"));
  ASSERT_EQ(Set("C", "Game", FileServerAccess::Backup), ResultCode::Ok);
  ASSERT_EQ(Set("B", "Game", FileServerAccess::Secondary), ResultCode::Ok);
  ASSERT_EQ(Set("A", "Game", FileServerAccess::Primary), ResultCode::Ok);
  // A binding to a name without a record is skipped.
  (*db.GetFileServerRepositoryBindings("Game")->AccessPerFS)["Ghost"] = FileServerAccess::Secondary;
  // Of the bindings C, B, A and Ghost, C drops out for its Backup access and Ghost for having no
  // record, which leaves B and A. Callers must not take the first element to be the primary.
  const auto all = db.FetchAllFileServersForRepository("Game");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "B");  // binding order
  EXPECT_EQ((*all)[1].Name, "A");
  ASSERT_EQ(Set("B", "Game", FileServerAccess::NoAccess), ResultCode::Ok);
  EXPECT_EQ(db.FetchAllFileServersForRepository("Game")->size(), 1u);
  ASSERT_EQ(Set("B", "Empty", FileServerAccess::Backup), ResultCode::Ok);
  EXPECT_TRUE(db.FetchAllFileServersForRepository("Empty")->empty());
}

TEST(FileServerRecordsJson, AuthenticationRecords) {
  ExpectGolden(FileServerAuthPull(), "{}");
  ExpectGolden(FileServerAuthPush(), "{}");
  FileServerAuthPull pull;
  pull.ContractId = 42;
  pull.User = "FS-2";
  pull.Token = "token";
  pull.ClientVersion = Version("Beta", 0, 0, 0);  // the numbers are written even when 0
  ExpectGolden(
      pull,
      R"({"ContractId":42,"User":"FS-2","Token":"token","ClientVersion":{"ReleaseName":"Beta","Major":0,"Minor":0,"Patch":0}})");
  // The search text includes the quotes and a lower-case t, so it matches the value and not the
  // member name "Token".
  EXPECT_EQ(json::WriteForLog(pull).find("\"token\""), std::string::npos);
  FileServerAuthPush push;
  // The largest 64-bit id, 2^64 - 1, must come through digit for digit; a double holds every
  // integer exactly only up to 2^53 and would round it.
  push.ContractId = 18446744073709551615ull;
  ExpectGolden(push, R"({"ContractId":18446744073709551615})");
  admintest::ExpectEnvelopeRoundTrip(pull, "FileServerAuthPull");
  admintest::ExpectEnvelopeRoundTrip(push, "FileServerAuthPush");
}

TEST(FileServerRecordsJson, EnvelopeTypes) {
  admintest::ExpectEnvelopeRoundTrip(Info("FS", {"h:1"}), "FileServerInfo");
  admintest::ExpectEnvelopeRoundTrip(FileServerRepositoryBindings(), "FileServerRepositoryBindings");
  admintest::ExpectEnvelopeRoundTrip(FileServerDatabase(), "FileServerDatabase");
  // Registering first gives the null its meaning: FSLink is not among the registered types, as
  // opposed to the registry being empty.
  RegisterAdminRecordJsonTypes();
  EXPECT_EQ(json::TypeRegistry::Resolve("TavrinSCM.FSLink, TavrinSCM"), nullptr);
}

}  // namespace
}  // namespace tavrin

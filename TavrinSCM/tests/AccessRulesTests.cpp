/*
 * Exercises the server's access rules: their JSON text, the lookups that turn a group and a place
 * into an access level, and the type names under which the records travel. Most lookup tests share
 * one sample tree of server, repository, branch, directory and file rules. The JSON tests compare
 * exact text, so a changed member order or default shows up at once. The lookup tests separate two
 * results, the returned flag and the level handed back through the last argument, because a false
 * flag can still come with a usable level.
 */
#include "TavrinSCM/admin/AccessRules.h"

#include <gtest/gtest.h>

#include "AdminRecordTestSupport.h"
#include "Common/base/TavrinStringExtension.h"

namespace tavrin {
namespace {

using admintest::ExpectEnvelopeRoundTrip;
using admintest::ExpectGolden;
using admintest::ExpectReadsAs;

// Group ids are signed 32-bit keys of the AccessPerGroup maps. One of the two is negative so that
// the sample also covers keys written with a minus sign.
constexpr std::int32_t kDevs = 1001;
constexpr std::int32_t kQa = -77;

// Repo "Game": Devs Write on the repository, Read on branch "main"; QA only on a directory and a
// file of "main"; branch "dev" without entries.
ServerRules SampleRules() {
  // An entry is filled before it is assigned into its parent, because the assignment takes the
  // record as it stands at that moment.
  ServerRules rules;
  RepositoryRules repo;
  repo.Name = "Game";
  (*repo.AccessPerGroup)[kDevs] = AccessLevel::Write;
  BranchRules main;
  main.Name = "main";
  (*main.AccessPerGroup)[kDevs] = AccessLevel::Read;
  // QA has entries on this directory and on the file below but none on the branch or the
  // repository, so a lookup that fell back upwards would find nothing for it.
  DirectoryRules dir;
  (*dir.AccessPerGroup)[kQa] = AccessLevel::SuperUser;
  (*main.Directories)[10] = dir;
  FileRules file;
  file.MaxRevisions = 3;
  (*file.AccessPerGroup)[kQa] = AccessLevel::Read;
  (*main.Files)[20] = file;
  (*repo.Branches)[ServerRules::KeyOf("main")] = main;
  // "dev" exists without entries, which keeps the case "branch known, group not listed" apart from
  // "feature", a branch the rules do not hold.
  BranchRules dev;
  dev.Name = "dev";
  (*repo.Branches)[ServerRules::KeyOf("dev")] = dev;
  (*rules.Repositories)[ServerRules::KeyOf("Game")] = repo;
  return rules;
}

// Pins what is written for empty and filled records. Empty maps appear as {}, while a Name that
// was not set is left out.
TEST(AccessRulesJson, GoldenForms) {
  ExpectGolden(DirectoryRules(), R"({"AccessPerGroup":{}})");
  DirectoryRules dir;
  (*dir.AccessPerGroup)[-5] = AccessLevel::Write;
  (*dir.AccessPerGroup)[7] = AccessLevel::NoAccess;  // a map entry at NoAccess is written as 0
  ExpectGolden(dir, R"({"AccessPerGroup":{"-5":3,"7":0}})");

  ExpectGolden(FileRules(), R"({"MaxRevisions":-1,"AccessPerGroup":{}})");
  // 2147483647 is the largest signed 32-bit group id, and the branch below uses
  // 18446744073709551615, the largest unsigned 64-bit directory id. Map keys are quoted text, so
  // neither passes through a JSON number.
  FileRules file;
  file.MaxRevisions = 12;
  (*file.AccessPerGroup)[2147483647] = AccessLevel::Admin;
  ExpectGolden(file, R"({"MaxRevisions":12,"AccessPerGroup":{"2147483647":5}})");

  ExpectGolden(BranchRules(), R"({"AccessPerGroup":{},"Directories":{},"Files":{}})");
  BranchRules branch;
  branch.Name = "main";
  (*branch.AccessPerGroup)[1] = AccessLevel::Read;
  (*branch.Directories)[18446744073709551615ull] = dir;
  (*branch.Files)[42] = file;
  ExpectGolden(
      branch,
      R"({"Name":"main","AccessPerGroup":{"1":1},"Directories":{"18446744073709551615":{"AccessPerGroup":{"-5":3,"7":0}}},)"
      R"("Files":{"42":{"MaxRevisions":12,"AccessPerGroup":{"2147483647":5}}}})");

  ExpectGolden(RepositoryRules(), R"({"AccessPerGroup":{},"Branches":{}})");
  ExpectGolden(ServerRules(), R"({"AccessPerGroup":{},"Repositories":{}})");
  // The map keys are hashes of the names, so the expected text computes them with KeyOf. "main" is
  // expected before "dev", as SampleRules adds them.
  const std::string key = std::to_string(ServerRules::KeyOf("Game"));
  const std::string mainKey = std::to_string(ServerRules::KeyOf("main"));
  const std::string devKey = std::to_string(ServerRules::KeyOf("dev"));
  ExpectGolden(SampleRules(),
               R"({"AccessPerGroup":{},"Repositories":{")" + key +
                   R"(":{"Name":"Game","AccessPerGroup":{"1001":3},"Branches":{")" + mainKey +
                   R"(":{"Name":"main","AccessPerGroup":{"1001":1},"Directories":{"10":{"AccessPerGroup":{"-77":4}}},)"
                   R"("Files":{"20":{"MaxRevisions":3,"AccessPerGroup":{"-77":1}}}},")" +
                   devKey + R"(":{"Name":"dev","AccessPerGroup":{},"Directories":{},"Files":{}}}}}})");
}

// Covers what reading does with incomplete input. One of the texts spells the member name in lower
// case, which is accepted too.
TEST(AccessRulesJson, CreatorDefaultsAndNulls) {
  // Absent members keep the creator's values; a JSON null gives a null map.
  ExpectReadsAs<BranchRules>("{}", R"({"AccessPerGroup":{},"Directories":{},"Files":{}})");
  ExpectReadsAs<FileRules>("{}", R"({"MaxRevisions":-1,"AccessPerGroup":{}})");
  ExpectReadsAs<ServerRules>(R"({"AccessPerGroup":{"3":2}})", R"({"AccessPerGroup":{"3":2},"Repositories":{}})");
  // Directories is absent here and keeps its empty map, while the two members given as null lose
  // theirs. Writing therefore yields Directories alone.
  const auto nulls = json::Read<BranchRules>(R"({"AccessPerGroup":null,"Files":null})");
  EXPECT_FALSE(nulls.AccessPerGroup);
  EXPECT_FALSE(nulls.Files);
  EXPECT_EQ(json::Write(nulls), R"({"Directories":{}})");
  // A level without a name travels as its number.
  ExpectReadsAs<DirectoryRules>(R"({"accesspergroup":{"9":7}})", R"({"AccessPerGroup":{"9":7}})");
  // Map keys must be decimal integers in range.
  EXPECT_TRUE(admintest::ReadFails<DirectoryRules>(R"({"AccessPerGroup":{"x":1}})"));
  // File ids are unsigned, so the key "-1" is refused, although a negative key is valid for a
  // group.
  EXPECT_TRUE(admintest::ReadFails<BranchRules>(R"({"Files":{"-1":{}}})"));
}

TEST(AccessRulesJson, RevisionLimitOfZeroSurvivesARoundTrip) {
  // Left out at 0 the limit would come back as -1 (no limit): it is always written.
  FileRules file;
  file.MaxRevisions = 0;
  ExpectGolden(file, R"({"MaxRevisions":0,"AccessPerGroup":{}})");
  // ExpectGolden mainly compares text, so the number that was read back is checked here directly.
  EXPECT_EQ(json::Read<FileRules>(json::Write(file)).MaxRevisions, 0);
}

// A missing repository and a missing branch both give a null pointer. The ASSERT lines end the
// test before a null result could be dereferenced.
TEST(AccessRules, RepositoryAndBranchLookups) {
  const ServerRules rules = SampleRules();
  ASSERT_NE(rules.FindRepositoryRules("Game"), nullptr);
  EXPECT_EQ(rules.FindRepositoryRules("game"), nullptr);  // keys are hashes of the exact name
  EXPECT_EQ(rules.FindRepositoryRules("Other"), nullptr);
  ASSERT_NE(rules.FindBranchRules("Game", "main"), nullptr);
  EXPECT_EQ(rules.FindBranchRules("Game", "main")->Name, "main");
  EXPECT_EQ(rules.FindBranchRules("Game", "feature"), nullptr);
  EXPECT_EQ(rules.FindBranchRules("Other", "main"), nullptr);
}

// The flag tells whether the branch itself lists the group, not whether the group has access: for
// kDevs on "dev" it is false, yet the level is Write from the repository.
TEST(AccessRules, BranchEntryOverridesRepositoryEntry) {
  const ServerRules rules = SampleRules();
  struct Case {
    std::int32_t group;
    const char* repository;
    const char* branch;
    bool found;
    AccessLevel level;
  };
  const Case cases[] = {
      {kDevs, "Game", "main", true, AccessLevel::Read},        // branch entry wins
      {kDevs, "Game", "dev", false, AccessLevel::Write},       // falls back to the repository
      {kDevs, "Game", "feature", false, AccessLevel::Write},   // branch without rules at all
      {kQa, "Game", "main", false, AccessLevel::NoAccess},     // neither entry
      {kDevs, "Other", "main", false, AccessLevel::NoAccess},  // repository without rules
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.repository) + "/" + c.branch);
    // Starts at Admin, a level that no case expects, so a lookup that left its output untouched
    // would fail the comparison.
    AccessLevel level = AccessLevel::Admin;
    EXPECT_EQ(rules.GetGroupAccessForBranch(c.group, c.repository, c.branch, level), c.found);
    EXPECT_EQ(level, c.level);
  }
  AccessLevel level = AccessLevel::Admin;
  EXPECT_TRUE(rules.GetGroupAccessForRepository(kDevs, "Game", level));
  EXPECT_EQ(level, AccessLevel::Write);
  level = AccessLevel::Admin;
  EXPECT_FALSE(rules.GetGroupAccessForRepository(kQa, "Game", level));
  EXPECT_EQ(level, AccessLevel::NoAccess);
}

// Unlike the branch lookup, a directory or file without an entry for the group yields NoAccess,
// even though kDevs has Read on the branch and Write on the repository.
TEST(AccessRules, DirectoryAndFileEntriesDoNotFallBack) {
  const ServerRules rules = SampleRules();
  AccessLevel level = AccessLevel::Admin;
  EXPECT_TRUE(rules.GetGroupAccessForDirectory(kQa, "Game", "main", 10, level));
  EXPECT_EQ(level, AccessLevel::SuperUser);
  level = AccessLevel::Admin;
  EXPECT_FALSE(rules.GetGroupAccessForDirectory(kDevs, "Game", "main", 10, level));  // no fall-back
  EXPECT_EQ(level, AccessLevel::NoAccess);
  EXPECT_FALSE(rules.GetGroupAccessForDirectory(kQa, "Game", "main", 11, level));
  EXPECT_TRUE(rules.GetGroupAccessForFile(kQa, "Game", "main", 20, level));
  EXPECT_EQ(level, AccessLevel::Read);
  EXPECT_FALSE(rules.GetGroupAccessForFile(kDevs, "Game", "main", 20, level));
  EXPECT_EQ(level, AccessLevel::NoAccess);
  // File 20 has rules in "main" but not in "dev", so the same id is not found under the other
  // branch.
  EXPECT_FALSE(rules.GetGroupAccessForFile(kQa, "Game", "dev", 20, level));
}

// A limit is found by file id within one branch. File 20 gives 3, an unlisted file gives -1, and
// so does a branch whose Files map is null.
TEST(AccessRules, RevisionLimits) {
  const ServerRules rules = SampleRules();
  const BranchRules* main = rules.FindBranchRules("Game", "main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->GetMaximumNumberOfRevisionsAvailableForFile(20), 3);
  EXPECT_EQ(main->GetMaximumNumberOfRevisionsAvailableForFile(21), -1);
  BranchRules withoutFiles;
  withoutFiles.Files.reset();
  EXPECT_EQ(withoutFiles.GetMaximumNumberOfRevisionsAvailableForFile(20), -1);
}

// The search goes down the tree: QA counts as a writer through one directory entry alone.
TEST(AccessRules, WriteAccessSomewhere) {
  ServerRules rules = SampleRules();
  EXPECT_TRUE(rules.DoesGroupProvideWriteAccessSomewhere(kDevs));   // repository Write
  EXPECT_TRUE(rules.DoesGroupProvideWriteAccessSomewhere(kQa));     // SuperUser on a directory
  EXPECT_FALSE(rules.DoesGroupProvideWriteAccessSomewhere(12345));  // no entry anywhere

  ServerRules server;
  (*server.AccessPerGroup)[5] = AccessLevel::FileServer;  // 2 is not write access
  EXPECT_FALSE(server.DoesGroupProvideWriteAccessSomewhere(5));
  (*server.AccessPerGroup)[5] = AccessLevel::Write;
  EXPECT_TRUE(server.DoesGroupProvideWriteAccessSomewhere(5));

  // Here the one granting entry sits on a file, the deepest level, and the branch is asked
  // directly without a server above it.
  BranchRules branch;
  FileRules file;
  (*file.AccessPerGroup)[6] = AccessLevel::Admin;
  (*branch.Files)[1] = file;
  EXPECT_TRUE(branch.DoesGroupNecessitateWriteAccessSomewhere(6));
  EXPECT_FALSE(branch.DoesGroupNecessitateWriteAccessSomewhere(7));
  EXPECT_FALSE(GivesWriteAccess(AccessLevel::FileServer));
  EXPECT_TRUE(GivesWriteAccess(AccessLevel::Write));
}

TEST(AccessRules, RulesOfANewServer) {
  // A new server starts with two groups, keyed by the hash of their names: "Admin" at level 5 and
  // "FileServers" at level 2. There are no repositories yet.
  const ServerRules rules = ServerRules::ForNewServer();
  const std::int32_t admin = TavrinStringExtension::TavrinHashCode("Admin");
  const std::int32_t fileServers = TavrinStringExtension::TavrinHashCode("FileServers");
  ExpectGolden(rules, R"({"AccessPerGroup":{")" + std::to_string(admin) + R"(":5,")" + std::to_string(fileServers) +
                          R"(":2},"Repositories":{}})");
}

TEST(AccessRules, EnvelopeTypes) {
  ExpectEnvelopeRoundTrip(SampleRules(), "ServerRules");
  // The temporary rules live until the end of the full expression, so the pointer from the lookup
  // is used while they still exist. Kept in a variable, it would outlast them.
  ExpectEnvelopeRoundTrip(*SampleRules().FindRepositoryRules("Game"), "RepositoryRules");
  ExpectEnvelopeRoundTrip(*SampleRules().FindBranchRules("Game", "main"), "BranchRules");
  ExpectEnvelopeRoundTrip(DirectoryRules(), "DirectoryRules");
  ExpectEnvelopeRoundTrip(FileRules(), "FileRules");
}

}  // namespace
}  // namespace tavrin

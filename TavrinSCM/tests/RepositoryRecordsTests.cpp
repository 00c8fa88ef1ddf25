/*
 * Checks the repository records in two groups: their JSON forms, and the operations on
 * RepositoryMap that look up, change, sort, validate and compare its entries. MapOf builds a map
 * directly from entries and Paths reduces one to its list of paths, so that order can be compared
 * in one line. The operations treat paths differently: Set and DeleteEntryByPath normalise them
 * first, whereas GetEntryByWorkspacePath takes them as given.
 */
#include "TavrinSCM/repository/RepositoryRecords.h"

#include <gtest/gtest.h>

#include "AdminRecordTestSupport.h"

namespace tavrin {
namespace {

using admintest::ExpectGolden;
using admintest::ExpectReadsAs;
using Entry = RepositoryMap::Entry;

// Adds the entries straight to the list instead of through Set, so their order and paths stay
// exactly as given and Custom stays false. The tests for sorting and validation depend on this.
RepositoryMap MapOf(std::string name, std::vector<Entry> entries) {
  RepositoryMap map(std::move(name));
  for (auto& e : entries) map.Entries->push_back(std::move(e));
  return map;
}

std::vector<std::string> Paths(const RepositoryMap& map) {
  std::vector<std::string> paths;
  // Uses different marks for an entry without a path and for an entry that is itself absent, so a
  // failed comparison shows which one occurred.
  for (const auto& e : *map.Entries) paths.push_back(e ? e->WorkspacePath.value_or("<null>") : "<missing>");
  return paths;
}

TEST(RepositoryRecordsJson, BranchAndRepositoryDescriptions) {
  ExpectGolden(BranchDesc(), "{}");
  // The revision of 0 is left out of the text.
  BranchDesc main{"main", "Game", "root", 0};
  ExpectGolden(main, R"({"Name":"main","RepositoryName":"Game","ParentBranchName":"root"})");
  // 9223372036854775808 is 2^63, one more than a signed 64-bit number can hold, so it shows that
  // the member is handled as unsigned. A negative number is refused below.
  BranchDesc big{"dev", "Game", "main", 9223372036854775808ull};
  ExpectGolden(
      big,
      R"({"Name":"dev","RepositoryName":"Game","ParentBranchName":"main","RootRevisionCLID":9223372036854775808})");
  EXPECT_TRUE(admintest::ReadFails<BranchDesc>(R"({"RootRevisionCLID":-1})"));

  // VersionMajor is written even though 1 is its constructor value; the rule for leaving a number
  // out is that it is zero.
  ExpectGolden(RepositoryDesc(), R"({"VersionMajor":1,"Branches":[]})");
  ExpectReadsAs<RepositoryDesc>("{}", R"({"VersionMajor":1,"Branches":[]})");
  RepositoryDesc desc;
  desc.VersionMinor = 2;
  desc.Name = "Game";
  desc.Branches->push_back(main);
  desc.Branches->push_back(big);
  ExpectGolden(
      desc,
      R"({"VersionMajor":1,"VersionMinor":2,"Name":"Game","Branches":[)"
      R"({"Name":"main","RepositoryName":"Game","ParentBranchName":"root"},)"
      R"({"Name":"dev","RepositoryName":"Game","ParentBranchName":"main","RootRevisionCLID":9223372036854775808}]})");
  // A version of 0 is left out and reads back as the creator's 1.
  RepositoryDesc zero;
  zero.VersionMajor = 0;
  EXPECT_EQ(json::Write(zero), R"({"Branches":[]})");
  EXPECT_EQ(json::Read<RepositoryDesc>(json::Write(zero)).VersionMajor, 1);
  // An explicit null replaces the constructor's empty list, and a null list is then left out on
  // writing.
  ExpectReadsAs<RepositoryDesc>(R"({"Branches":null})", R"({"VersionMajor":1})");
}

TEST(RepositoryRecordsJson, RepositoryMapAndLinks) {
  ExpectGolden(RepositoryMap(), R"({"Entries":[]})");
  ExpectReadsAs<RepositoryMap>("{}", R"({"Entries":[]})");
  // The second entry has no repository, so that member is missing from its text.
  RepositoryMap map = MapOf("Game-main", {{"/", "Game", "main"}, {"/tools", std::nullopt, "dev"}});
  map.Custom = true;
  map.Entries->push_back(std::nullopt);
  ExpectGolden(
      map, R"({"Name":"Game-main","Custom":true,"Entries":[{"WorkspacePath":"/","Repository":"Game","Branch":"main"},)"
           R"({"WorkspacePath":"/tools","Branch":"dev"},null]})");
  ExpectGolden(Entry(), "{}");

  ExpectGolden(RepositoryLinkDesc(), "{}");
  RepositoryLinkDesc link;
  // The largest unsigned 64-bit value, 2^64 - 1.
  link.UID = 18446744073709551615ull;
  link.Repository = "Game";
  link.Branch = "main";
  // An empty string counts as a value and is written, while an absent one is left out.
  link.WorkspacePath = "";
  link.MostRecentCLID = 17;
  ExpectGolden(
      link,
      R"({"UID":18446744073709551615,"Repository":"Game","Branch":"main","WorkspacePath":"","MostRecentCLID":17})");
}

TEST(RepositoryRecordsJson, IgnoreRules) {
  // A new set of rules already holds one empty rule set, stored under the empty path.
  const std::string fresh =
      R"({"RuleSetsByPath":{"":{"RepositoryPath":"","Directories":[],"Files":[],"Extensions":[],"DirectoryNames":[],"Exceptions":[]}}})";
  ExpectGolden(IgnoreRules(), fresh);
  ASSERT_EQ(IgnoreRules().RuleSetsByPath->size(), 1u);
  ExpectReadsAs<IgnoreRules>("{}", fresh);
  // A present map replaces the creator's one.
  ExpectReadsAs<IgnoreRules>(R"({"RuleSetsByPath":{}})", R"({"RuleSetsByPath":{}})");
  // A null map is kept as null and left out, whereas the empty map above is written as {}.
  ExpectReadsAs<IgnoreRules>(R"({"RuleSetsByPath":null})", "{}");
  ExpectGolden(
      IgnoreRules::IgnoreRuleSet(),
      R"({"RepositoryPath":"","Directories":[],"Files":[],"Extensions":[],"DirectoryNames":[],"Exceptions":[]})");

  IgnoreRules rules;
  IgnoreRules::IgnoreRuleSet set;
  set.RepositoryPath = "/src";
  set.Directories->push_back("/src/obj");
  set.Files->push_back("/src/a.tmp");
  set.Extensions->push_back(".log");
  set.DirectoryNames->push_back("bin");
  set.Exceptions->push_back("/src/obj/keep.txt");
  (*rules.RuleSetsByPath)["/src"] = set;
  ExpectGolden(
      rules,
      R"({"RuleSetsByPath":{"":{"RepositoryPath":"","Directories":[],"Files":[],"Extensions":[],"DirectoryNames":[],"Exceptions":[]},)"
      R"("/src":{"RepositoryPath":"/src","Directories":["/src/obj"],"Files":["/src/a.tmp"],"Extensions":[".log"],)"
      R"("DirectoryNames":["bin"],"Exceptions":["/src/obj/keep.txt"]}}})");

  // Clone copies the lists but leaves the path empty, so a caller has to set the path of the copy.
  // Clear does the reverse: it empties the five lists and keeps the path.
  const IgnoreRules::IgnoreRuleSet clone = set.Clone();
  EXPECT_EQ(clone.RepositoryPath, "");
  EXPECT_EQ(clone.Directories, set.Directories);
  EXPECT_EQ(clone.Exceptions, set.Exceptions);
  set.Clear();
  EXPECT_EQ(set.RepositoryPath, "/src");
  EXPECT_TRUE(set.Directories->empty() && set.Files->empty() && set.Extensions->empty() &&
              set.DirectoryNames->empty() && set.Exceptions->empty());
}

// Backslashes become slashes and a leading slash is added where there is none. The leading
// backslash of \x already counts as one, giving /x and not //x, and empty text gives the root.
TEST(RepositoryMapOps, FixPath) {
  EXPECT_EQ(RepositoryMap::FixPath("src\\game\\data"), "/src/game/data");
  EXPECT_EQ(RepositoryMap::FixPath("/"), "/");
  EXPECT_EQ(RepositoryMap::FixPath("\\x"), "/x");
  EXPECT_EQ(RepositoryMap::FixPath(""), "/");
  EXPECT_EQ(RepositoryMap::FixPath("/a/b"), "/a/b");
}

// Adding a new path normalises it, sorts the list and sets Custom. /tools/bin is added before
// /assets yet ends up after it.
TEST(RepositoryMapOps, SetAddsSortsAndMarksCustom) {
  RepositoryMap map = MapOf("m", {{"/", "Game", "main"}});
  map.Set("tools\\bin", "Tools", "main");
  EXPECT_TRUE(map.Custom);
  map.Set("/assets", "Art", "main");
  EXPECT_EQ(Paths(map), (std::vector<std::string>{"/", "/assets", "/tools/bin"}));

  // An existing path changes its repository and branch only.
  map.Custom = false;
  // The backslash form is normalised to /assets and so finds the existing entry. Custom was reset
  // just before to show that this kind of change leaves the flag alone.
  map.Set("\\assets", "Art2", "dev");
  EXPECT_FALSE(map.Custom);
  // A fatal check, as the next lines dereference the pointer.
  ASSERT_NE(map.GetEntryByWorkspacePath("/assets"), nullptr);
  EXPECT_EQ(map.GetEntryByWorkspacePath("/assets")->Repository, "Art2");
  EXPECT_EQ(map.GetEntryByWorkspacePath("/assets")->Branch, "dev");
  EXPECT_EQ(map.Entries->size(), 3u);
  // Lookups do not normalise.
  EXPECT_EQ(map.GetEntryByWorkspacePath("assets"), nullptr);
  EXPECT_EQ(map.GetEntryByWorkspacePath("/ASSETS"), nullptr);
}

// Letters are ordered first and case decides between equals, lower case first: /a, /A, then /b,
// /B. Plain byte order would put /A and /B ahead of both lower-case paths.
TEST(RepositoryMapOps, SortUsesCultureOrder) {
  RepositoryMap map =
      MapOf("m", {{"/b", "R", "B"}, {"/B", "R", "B"}, {"/a", "R", "B"}, {"/A", "R", "B"}, {"/a-b", "R", "B"}});
  map.Sort();
  EXPECT_EQ(Paths(map), (std::vector<std::string>{"/a", "/A", "/a-b", "/b", "/B"}));
}

// Deleting a path that is not there changes nothing, not even Custom. A deletion that succeeds
// sets the flag, and its argument is normalised, so tools\bin removes /tools/bin.
TEST(RepositoryMapOps, DeleteEntryByPath) {
  RepositoryMap map = MapOf("m", {{"/", "Game", "main"}, {"/tools/bin", "Tools", "main"}});
  map.DeleteEntryByPath("/nothing");
  EXPECT_FALSE(map.Custom);
  EXPECT_EQ(map.Entries->size(), 2u);
  map.DeleteEntryByPath("tools\\bin");
  EXPECT_TRUE(map.Custom);
  EXPECT_EQ(Paths(map), std::vector<std::string>{"/"});
}

// A valid map needs a name of 1 to 64 characters and at least one entry. A branch may not be
// empty, and a repository of 257, a branch of 129 or a path of 1025 characters is too long.
TEST(RepositoryMapOps, IsValid) {
  EXPECT_TRUE(MapOf("m", {{"/", "Game", "main"}}).IsValid());
  EXPECT_FALSE(MapOf("m", {}).IsValid());
  EXPECT_FALSE(MapOf(std::string(65, 'n'), {{"/", "Game", "main"}}).IsValid());
  EXPECT_TRUE(MapOf(std::string(64, 'n'), {{"/", "Game", "main"}}).IsValid());
  EXPECT_FALSE(MapOf("", {{"/", "Game", "main"}}).IsValid());
  EXPECT_FALSE(MapOf("m", {{"/", "Game", ""}}).IsValid());
  EXPECT_FALSE(MapOf("m", {{"/", std::string(257, 'r'), "main"}}).IsValid());
  EXPECT_FALSE(MapOf("m", {{"/", "Game", std::string(129, 'b')}}).IsValid());
  EXPECT_FALSE(MapOf("m", {{std::string(1025, 'p'), "Game", "main"}}).IsValid());
  RepositoryMap missing = MapOf("m", {{"/", "Game", "main"}});
  // One absent entry makes the whole map invalid, even next to a good one.
  missing.Entries->push_back(std::nullopt);
  EXPECT_FALSE(missing.IsValid());
  RepositoryMap noList = MapOf("m", {});
  // A missing list must give false and must not be dereferenced.
  noList.Entries.reset();
  EXPECT_FALSE(noList.IsValid());
}

// Two maps are the same when name, entries and entry order agree. The name is compared with case,
// so m and M differ.
TEST(RepositoryMapOps, IsSameAsAndClone) {
  const RepositoryMap a = MapOf("m", {{"/", "Game", "main"}, {"/x", "Tools", "main"}});
  const RepositoryMap b = MapOf("m", {{"/x", "Tools", "main"}, {"/", "Game", "main"}});
  EXPECT_FALSE(a.IsSameAs(b));  // same entries, other order
  RepositoryMap clone = a.CloneMe();
  EXPECT_TRUE(a.IsSameAs(clone));
  EXPECT_EQ(json::Write(clone), json::Write(a));
  // The path exists already, so Set changes the repository of that entry in place, and the
  // original must still say Tools.
  clone.Set("/x", "Other", "main");
  EXPECT_EQ(a.GetEntryByWorkspacePath("/x")->Repository, "Tools");  // entries are copies
  EXPECT_FALSE(a.IsSameAs(clone));
  EXPECT_FALSE(a.IsSameAs(MapOf("M", {{"/", "Game", "main"}, {"/x", "Tools", "main"}})));
  RepositoryMap custom = a.CloneMe();
  custom.Custom = true;
  EXPECT_TRUE(a.IsSameAs(custom));  // the Custom flag plays no part
}

TEST(RepositoryRecordsJson, EnvelopeTypes) {
  admintest::ExpectEnvelopeRoundTrip(MapOf("m", {{"/", "Game", "main"}}), "RepositoryMap");
  admintest::ExpectEnvelopeRoundTrip(RepositoryLinkDesc(), "RepositoryLinkDesc");
  admintest::ExpectEnvelopeRoundTrip(IgnoreRules(), "IgnoreRules");
  // Registering first gives the null results below their meaning: these two types are left out of
  // the registry on purpose, and it is not merely unfilled.
  RegisterAdminRecordJsonTypes();
  EXPECT_EQ(json::TypeRegistry::Resolve("TavrinSCM.RepositoryDesc, TavrinSCM"), nullptr);
  EXPECT_EQ(json::TypeRegistry::Resolve("TavrinSCM.IgnoreRuleSet, TavrinSCM"), nullptr);
}

}  // namespace
}  // namespace tavrin

/*
 * Checks the list of external compare and merge programs: its JSON form, the built-in presets,
 * list edits, the choice of a tool for a file, and whether a tool can merge. Tests fill a
 * DiffMergeTools either with hand-made tools or through the preset methods, then read the order
 * back as a list of names. Order carries meaning: the first entry is the favourite and the
 * fallback for files that no tool claims. Lookups by name return pointers to entries inside the
 * list, so the tests take them only once the list holds what they need.
 */
#include "TavrinSCM/repository/DiffMergeTools.h"

#include <gtest/gtest.h>

#include "AdminRecordTestSupport.h"

namespace tavrin {
namespace {

using admintest::ExpectGolden;
using admintest::ExpectReadsAs;

// Sets the compare command only; the merge commands and flags keep their defaults, so a test has
// to add any merge ability itself. Without a second argument the extension list is present but
// empty, which JSON writes as [].
Tool UserTool(std::string name, std::vector<std::string> extensions = {}) {
  Tool tool;
  tool.Name = std::move(name);
  tool.CompareExecutable = "cmp";
  tool.CompareArguments = "%FILE1% %FILE2%";
  tool.Extensions = std::move(extensions);
  return tool;
}

// The list itself must not be null, since it is dereferenced unchecked. A null entry shows up as
// "<missing>" and a tool without a name as "<null>", so one vector comparison covers order, names
// and holes.
std::vector<std::string> Names(const DiffMergeTools& tools) {
  std::vector<std::string> names;
  for (const auto& t : *tools.DiffTools) names.push_back(t ? t->Name.value_or("<null>") : "<missing>");
  return names;
}

TEST(DiffMergeToolsJson, ToolAndList) {
  // A new Tool already owns an empty extension list. A missing key therefore keeps that list,
  // while an explicit null clears it and the member then disappears from the output.
  ExpectGolden(Tool(), R"({"Extensions":[]})");
  ExpectReadsAs<Tool>("{}", R"({"Extensions":[]})");
  ExpectReadsAs<Tool>(R"({"Extensions":null})", "{}");
  Tool full;
  full.Name = "My Tool";
  full.CompareExecutable = "C:\\Tools\\cmp.exe";
  full.CompareArguments = R"("%FILE1%" "%FILE2%")";
  full.MergeExecutable = "merge";
  full.MergeArguments = "m";
  // Flags that are false are left out of the JSON, as the default tool above shows, so both have
  // to be true to appear in the text.
  full.SupportsThreeWayMerge = true;
  full.SupportsAutoMerge = true;
  full.ThreeWayMergeExecutable = "t";
  full.ThreeWayMergeArguments = "ta";
  full.AutoMergeExecutable = "a";
  full.AutoMergeArguments = "aa";
  full.Extensions = std::vector<std::string>{".txt", ".c"};
  // Quotation marks are written as \u0022, backslashes doubled.
  ExpectGolden(
      full,
      R"({"Name":"My Tool","CompareExecutable":"C:\\Tools\\cmp.exe","CompareArguments":"\u0022%FILE1%\u0022 \u0022%FILE2%\u0022",)"
      R"("MergeExecutable":"merge","MergeArguments":"m","SupportsThreeWayMerge":true,"SupportsAutoMerge":true,)"
      R"("ThreeWayMergeExecutable":"t","ThreeWayMergeArguments":"ta","AutoMergeExecutable":"a","AutoMergeArguments":"aa",)"
      R"("Extensions":[".txt",".c"]})");

  ExpectGolden(DiffMergeTools(), R"({"DiffTools":[]})");
  ExpectReadsAs<DiffMergeTools>("{}", R"({"DiffTools":[]})");
  const auto nullList = json::Read<DiffMergeTools>(R"({"DiffTools":null})");
  EXPECT_FALSE(nullList.DiffTools);
  DiffMergeTools tools;
  tools.DiffTools->push_back(UserTool("x"));
  // A null entry keeps its place in the array and is written as null instead of being dropped.
  tools.DiffTools->push_back(std::nullopt);
  ExpectGolden(
      tools,
      R"({"DiffTools":[{"Name":"x","CompareExecutable":"cmp","CompareArguments":"%FILE1% %FILE2%","Extensions":[]},null]})");
}

// Pins sizes and positions, because the order of these groups ends up in the stored presets.
// BuiltInPresets adds up the same sizes, so a change to a group has to be made in both tests.
TEST(DiffMergeTools, ExtensionGroups) {
  EXPECT_EQ(DiffMergeTools::TextExtensions().size(), 66u);
  EXPECT_EQ(DiffMergeTools::ImageExtensions().size(), 7u);
  EXPECT_EQ(DiffMergeTools::AudioExtensions().size(), 9u);
  EXPECT_EQ(DiffMergeTools::TextExtensions().front(), ".c");
  EXPECT_EQ(DiffMergeTools::TextExtensions()[28], ".pl");  // listed twice, as given
  EXPECT_EQ(DiffMergeTools::TextExtensions().back(), ".uprojectdirs");
  EXPECT_EQ(DiffMergeTools::AudioExtensions()[3], ".3gp");
}

// Names are matched after trimming blanks and ignoring case: "  kdiff3 " finds the row "KDiff3". A
// blank or unknown name returns false.
TEST(DiffMergeTools, CapabilityTable) {
  ToolCapabilityPreset row{};
  EXPECT_FALSE(DiffMergeTools::TryGetCapabilityPreset("   ", row));
  EXPECT_FALSE(DiffMergeTools::TryGetCapabilityPreset("Notepad", row));
  ASSERT_TRUE(DiffMergeTools::TryGetCapabilityPreset("  kdiff3 ", row));
  EXPECT_EQ(row.Name, "KDiff3");
  EXPECT_TRUE(row.SupportsAutoMerge);
  EXPECT_EQ(row.Note, "3-way + auto-merge explicit.");
  ASSERT_TRUE(DiffMergeTools::TryGetCapabilityPreset("VS CODE", row));
  EXPECT_FALSE(row.AutoMergeArguments);
  EXPECT_EQ(row.ThreeWayArguments,
            R"(--wait --merge "%WORKSPACE_FILE%" "%TARGET_FILE%" "%COMMON_FILE%" "%MERGE_FILE%")");

  // The preset is found through the tool's name. CompareExecutable stays "cmp" while
  // MergeExecutable differs, so the expectations prove that both new commands take their program
  // from MergeExecutable.
  Tool tool = UserTool("  kdiff3 ");
  tool.MergeExecutable = "/opt/kdiff3";
  DiffMergeTools::ApplyDetectedCapabilityPreset(&tool);
  EXPECT_TRUE(tool.SupportsThreeWayMerge);
  EXPECT_TRUE(tool.SupportsAutoMerge);
  EXPECT_EQ(tool.ThreeWayMergeExecutable, "/opt/kdiff3");
  EXPECT_EQ(tool.AutoMergeExecutable, "/opt/kdiff3");
  EXPECT_EQ(
      tool.AutoMergeArguments,
      R"("%COMMON_FILE%" "%TARGET_FILE%" "%WORKSPACE_FILE%" --L1 "%COMMON_DESC%" --L2 "%TARGET_DESC%" --L3 "%WORKSPACE_DESC%" --auto -o "%MERGE_FILE%")");

  // A program without automatic merges loses any automatic command.
  Tool code = UserTool("VS Code");
  code.MergeExecutable = "code";
  // The old values are needed here: without them the expectations below would also hold if nothing
  // were cleared.
  code.AutoMergeExecutable = "old";
  code.AutoMergeArguments = "old";
  code.SupportsAutoMerge = true;
  DiffMergeTools::ApplyDetectedCapabilityPreset(&code);
  EXPECT_FALSE(code.SupportsAutoMerge);
  EXPECT_FALSE(code.AutoMergeExecutable);
  EXPECT_FALSE(code.AutoMergeArguments);

  // An unknown name must leave every field as it was, and a null pointer must be accepted without
  // effect.
  Tool unknown = UserTool("Other");
  DiffMergeTools::ApplyDetectedCapabilityPreset(&unknown);
  EXPECT_EQ(unknown, UserTool("Other"));
  DiffMergeTools::ApplyDetectedCapabilityPreset(nullptr);
}

// Each preset is appended, so the list follows the order of the calls. The pointers below are
// taken after the last addition, since adding an entry could move the others.
TEST(DiffMergeTools, BuiltInPresets) {
  DiffMergeTools tools;
  tools.AddBeyondCompare("C:\\Program Files\\Beyond Compare 4\\BCompare.exe");
  tools.AddAraxisMerge("C:\\Araxis\\Merge.exe");
  tools.AddMeld("/usr/bin/meld");
  tools.AddWinMerge("C:\\WinMerge\\WinMergeU.exe");
  tools.AddKDiff3("kdiff3");
  tools.AddVSCode("code");
  tools.AddTortoiseGitMerge("TortoiseGitMerge.exe");
  EXPECT_EQ(Names(tools), (std::vector<std::string>{"Beyond Compare", "Araxis Merge", "Meld", "WinMerge", "KDiff3",
                                                    "VS Code", "TortoiseGitMerge"}));

  const Tool* bc = tools.GetDiffToolByAppName("beyond compare");
  ASSERT_NE(bc, nullptr);
  // The path passed in names BCompare.exe, but the preset stores BComp.exe from the same folder.
  // Araxis below is treated alike: Merge.exe becomes Compare.exe for comparing.
  EXPECT_EQ(bc->CompareExecutable, "C:\\Program Files\\Beyond Compare 4\\BComp.exe");
  EXPECT_EQ(bc->MergeExecutable, bc->CompareExecutable);
  EXPECT_EQ(bc->CompareArguments, R"(/title1="%FILE2_DESC%" /ro1 "%FILE2%" "%FILE1%")");
  EXPECT_EQ(bc->MergeArguments, bc->ThreeWayMergeArguments);
  // 66 text, 7 image and 6 further extensions make 79, and the further ones come last.
  EXPECT_EQ(bc->Extensions->size(), 66u + 7u + 6u);
  EXPECT_EQ(bc->Extensions->back(), ".zip");
  EXPECT_TRUE(DiffMergeTools::CanAttemptAutoMerge(bc));

  const Tool* araxis = tools.GetDiffToolByAppName("Araxis Merge");
  EXPECT_EQ(araxis->CompareExecutable, "C:\\Araxis\\Compare.exe");
  EXPECT_EQ(araxis->CompareArguments, R"(/title1:"%FILE2_DESC%" "%FILE2%" "%FILE1%")");

  // The exact stored form of one preset.
  const Tool* meld = tools.GetDiffToolByAppName("MELD");
  ASSERT_NE(meld, nullptr);
  // The whole tool is compared, so any field the Meld preset sets must be set here too.
  Tool expected;
  expected.Name = "Meld";
  expected.CompareExecutable = expected.MergeExecutable = expected.ThreeWayMergeExecutable =
      expected.AutoMergeExecutable = "/usr/bin/meld";
  expected.CompareArguments = R"("%FILE2%" "%FILE1%")";
  expected.MergeArguments = R"("%WORKSPACE_FILE%" "%COMMON_FILE%" "%TARGET_FILE%")";
  expected.SupportsThreeWayMerge = expected.SupportsAutoMerge = true;
  expected.ThreeWayMergeArguments = R"("%WORKSPACE_FILE%" "%COMMON_FILE%" "%TARGET_FILE%" --output="%MERGE_FILE%")";
  expected.AutoMergeArguments =
      R"(--auto-merge --output="%MERGE_FILE%" "%WORKSPACE_FILE%" "%COMMON_FILE%" "%TARGET_FILE%")";
  // Order counts in the comparison: the 66 text extensions first, then the 7 image ones.
  expected.Extensions.emplace();
  for (auto e : DiffMergeTools::TextExtensions()) expected.Extensions->emplace_back(e);
  for (auto e : DiffMergeTools::ImageExtensions()) expected.Extensions->emplace_back(e);
  EXPECT_EQ(*meld, expected);
  ExpectGolden(*meld, json::Write(expected));

  // WinMerge: the merge command is the three-way template without its last two words.
  const Tool* winMerge = tools.GetDiffToolByAppName("WinMerge");
  // The first erase cuts the last word with the space before it; the second keeps that space
  // because of the + 1. So "a b c" becomes "a b" and then "a ", which is why the merge arguments
  // end in a blank.
  std::string template3 = *winMerge->ThreeWayMergeArguments;
  template3.erase(template3.rfind(' '));
  template3.erase(template3.rfind(' ') + 1);
  EXPECT_EQ(winMerge->MergeArguments, template3);
  EXPECT_EQ(winMerge->MergeArguments->back(), ' ');
  EXPECT_FALSE(DiffMergeTools::CanAttemptAutoMerge(winMerge));
  EXPECT_TRUE(DiffMergeTools::CanAttemptThreeWayMerge(winMerge));
  EXPECT_EQ(winMerge->Extensions->size(), 66u);
  EXPECT_FALSE(tools.GetDiffToolByAppName("VS Code")->SupportsAutoMerge);
  EXPECT_FALSE(tools.GetDiffToolByAppName("TortoiseGitMerge")->AutoMergeExecutable);
  EXPECT_TRUE(tools.GetDiffToolByAppName("KDiff3")->SupportsAutoMerge);
}

// Replacing removes the old entry and appends the new one, so the tool loses its position: Meld,
// Mine turns into Mine, Meld.
TEST(DiffMergeTools, PresetReplacesToolOfTheSameNameIgnoringCase) {
  DiffMergeTools tools;
  tools.AddMeld("/usr/bin/meld");
  ASSERT_TRUE(tools.AddNewDiffTool(UserTool("Mine")));
  tools.AddMeld("/opt/meld");
  EXPECT_EQ(Names(tools), (std::vector<std::string>{"Mine", "Meld"}));
  EXPECT_EQ(tools.GetDiffToolByAppName("Meld")->CompareExecutable, "/opt/meld");

  DiffMergeTools own;
  // A user's own tool is replaced as well, and the entry takes the preset's spelling of the name.
  ASSERT_TRUE(own.AddNewDiffTool(UserTool("meld")));
  ASSERT_TRUE(own.AddNewDiffTool(UserTool("Other")));
  own.AddMeld("/usr/bin/meld");
  EXPECT_EQ(Names(own), (std::vector<std::string>{"Other", "Meld"}));
}

TEST(DiffMergeTools, ListEdits) {
  DiffMergeTools tools;
  EXPECT_TRUE(tools.AddNewDiffTool(UserTool("One")));
  // Names are unique ignoring case, so the second add is refused and the list stays as it is.
  EXPECT_FALSE(tools.AddNewDiffTool(UserTool("ONE")));
  EXPECT_TRUE(tools.AddNewDiffTool(UserTool("Two")));
  EXPECT_TRUE(tools.AddNewDiffTool(UserTool("Three")));
  EXPECT_TRUE(tools.AddNewDiffTool(UserTool("Four")));
  // The favourite moves to the front and the others keep their relative order.
  EXPECT_TRUE(tools.SetToolAsFavorite(tools.GetDiffToolByAppName("three")));
  EXPECT_EQ(Names(tools), (std::vector<std::string>{"Three", "One", "Two", "Four"}));
  // Entries are recognised by address, not by name: "Two" is in the list, yet this separate copy
  // moves nothing. The result is still true, so it does not prove that a move took place.
  const Tool outside = UserTool("Two");
  EXPECT_TRUE(tools.SetToolAsFavorite(&outside));  // not an element: nothing changes
  EXPECT_EQ(Names(tools), (std::vector<std::string>{"Three", "One", "Two", "Four"}));
  EXPECT_FALSE(tools.DeleteDiffTool("five"));
  EXPECT_TRUE(tools.DeleteDiffTool("TWO"));
  EXPECT_EQ(Names(tools), (std::vector<std::string>{"Three", "One", "Four"}));
  EXPECT_EQ(tools.GetDiffToolByAppName("nope"), nullptr);
}

// The extension is compared ignoring case, in list order. Without a match the first entry is used,
// and an empty list gives null.
TEST(DiffMergeTools, ToolForAFile) {
  DiffMergeTools tools;
  EXPECT_EQ(tools.GetDiffTool("a.txt"), nullptr);
  // This tool lists no extensions, so it can only be chosen as the fallback.
  tools.AddNewDiffTool(UserTool("Favourite"));
  tools.AddNewDiffTool(UserTool("Images", {".png"}));
  tools.AddMeld("meld");
  tools.AddKDiff3("kdiff3");
  EXPECT_EQ(tools.GetDiffTool("docs/README.TXT")->Name, "Meld");  // first tool listing text files
  EXPECT_EQ(tools.GetDiffTool("C:\\art\\logo.PNG")->Name, "Images");
  EXPECT_EQ(tools.GetDiffTool("Makefile")->Name, "Favourite");    // no extension
  EXPECT_EQ(tools.GetDiffTool("dir.d/file")->Name, "Favourite");  // the dot is in a folder
  EXPECT_EQ(tools.GetDiffTool("archive.")->Name, "Favourite");
  EXPECT_EQ(tools.GetDiffTool("song.wav")->Name, "Favourite");
}

// A merge needs its flag as well as a usable command; the steps below change one part at a time on
// the same tool.
TEST(DiffMergeTools, MergeCapabilities) {
  EXPECT_FALSE(DiffMergeTools::CanAttemptThreeWayMerge(nullptr));
  EXPECT_FALSE(DiffMergeTools::CanAttemptAutoMerge(nullptr));
  Tool tool = UserTool("x");
  tool.SupportsThreeWayMerge = true;
  tool.MergeExecutable = "merge";
  tool.MergeArguments = "%WORKSPACE_FILE% %TARGET_FILE%";
  // Empty and blank text count as not set, so neither value here hides the general merge command.
  tool.ThreeWayMergeExecutable = "";
  tool.ThreeWayMergeArguments = " ";
  EXPECT_TRUE(DiffMergeTools::CanAttemptThreeWayMerge(&tool));  // falls back to the merge command
  tool.MergeArguments.reset();
  EXPECT_FALSE(DiffMergeTools::CanAttemptThreeWayMerge(&tool));
  // Program and arguments fall back separately: the three-way program is still empty and comes
  // from "merge", while the arguments are now the tool's own.
  tool.ThreeWayMergeArguments = "args";
  EXPECT_TRUE(DiffMergeTools::CanAttemptThreeWayMerge(&tool));
  tool.SupportsThreeWayMerge = false;
  EXPECT_FALSE(DiffMergeTools::CanAttemptThreeWayMerge(&tool));

  tool.SupportsAutoMerge = true;
  // Automatic merging does not borrow the three-way arguments, which are still "args" here; it
  // needs arguments of its own.
  tool.AutoMergeExecutable = "auto";
  EXPECT_FALSE(DiffMergeTools::CanAttemptAutoMerge(&tool));
  tool.AutoMergeArguments = "args";
  EXPECT_TRUE(DiffMergeTools::CanAttemptAutoMerge(&tool));
  tool.SupportsAutoMerge = false;
  EXPECT_FALSE(DiffMergeTools::CanAttemptAutoMerge(&tool));
}

TEST(DiffMergeToolsJson, EnvelopeTypes) {
  admintest::ExpectEnvelopeRoundTrip(UserTool("x"), "Tool");
  DiffMergeTools tools;
  tools.AddVSCode("code");
  admintest::ExpectEnvelopeRoundTrip(tools, "DiffMergeTools");
}

}  // namespace
}  // namespace tavrin

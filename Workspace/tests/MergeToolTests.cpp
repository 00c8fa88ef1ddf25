// Compare and merge with external tools: command lines built from a tool's templates, the argument
// recorder and git merge-file as tools, accepting a merge result and forcing a revision.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "Workspace/merge/ToolCommand.h"
#include "Workspace/store/RevisionTables.h"
#include "Workspace/tests/MergeTestSupport.h"

namespace tavrin::workspacetest {
namespace {

using ToolCommand::BuildArguments;
using ToolCommand::Placeholders;

TEST(ToolCommandTest, TemplatesAreSplitBeforeTheValuesGoIn) {
  const Placeholders values = {{ToolCommand::kFile1, "/w/a b.txt"},
                               {ToolCommand::kFile1Desc, "x\" y; $(rm -rf /) `id`"},
                               {ToolCommand::kFile2, "-rf\nnext"},
                               {ToolCommand::kFile2Desc, std::nullopt},
                               {ToolCommand::kWorkspacePath, "/ws/%WORKSPACE_PATH%/%FILE1%"}};
  struct Case {
    const char* Template;
    std::vector<std::string> Expected;
  } cases[] = {
      {R"("%FILE1%" "%FILE2%")", {"/w/a b.txt", "-rf\nnext"}},
      {R"(%FILE1% %FILE2%)", {"/w/a b.txt", "-rf\nnext"}},
      // Descriptions with quotes and shell syntax stay one argument; an empty one stays when quoted.
      {R"(/title1="%FILE1_DESC%" "%FILE2_DESC%")", {"/title1=x\" y; $(rm -rf /) `id`", ""}},
      // Unquoted and empty: left out, as on a command line.
      {R"(--L1 %FILE2_DESC% --L2)", {"--L1", "--L2"}},
      // %FILE1% does not disturb %FILE1_DESC%; a value is never searched for placeholders again.
      {R"(%FILE1%|%FILE1_DESC% %WORKSPACE_PATH%)",
       {"/w/a b.txt|x\" y; $(rm -rf /) `id`", "/ws/%WORKSPACE_PATH%/%FILE1%"}},
      {R"(/ro1 "literal \"quote\"" '%FILE1%')", {"/ro1", "literal \"quote\"", "'/w/a b.txt'"}},
      {R"(%UNKNOWN% 100%)", {"%UNKNOWN%", "100%"}},
      {"  \t ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Template);
    EXPECT_EQ(BuildArguments(c.Template, values), c.Expected);
  }
  EXPECT_EQ(
      ToolCommand::Substitute("%WORKSPACE_PATH%/bin/tool", {{ToolCommand::kWorkspacePath, "/a/%WORKSPACE_PATH%"}}),
      "/a/%WORKSPACE_PATH%/bin/tool");
}

class MergeToolTest : public MergeTest {
 protected:
  // Where the recorder standing in for the tools writes how it was started (outside the workspace).
  std::string RecordPath() const { return (records_.path() / "start.record").string(); }
  testsupport::TempFolder records_{"merge-records"};
};

// Hostile names and descriptions arrive as single, unchanged arguments; the compare tool runs in
// its own folder and is not waited for.
TEST_F(MergeToolTest, CompareToolsGetEachNameAsOneUnchangedArgument) {
  const std::string hostile = "/--help me; $(touch pwned) `id` \"q\".txt";
  Seed({{hostile, "depot\n"}, {"/plain.txt", "one\n"}});
  const testsupport::TempFolder outsideFolder("compare-sides");
  const fs::path& outside = outsideFolder.path();
  const fs::path left = outside / "-left;\n$(id).txt";
  WriteFile(left, "left\n");

  const std::string record = RecordPath();
  ScopedEnvironment output("TAVRIN_RECORDER_OUTPUT", record);
  auto compare = std::make_shared<RequestCompareAgainst>();
  compare->DiffTool = RecorderTool(R"(--left "%FILE1%" --title "%FILE1_DESC%" "%FILE2%" %FILE2_DESC%)", "");
  compare->Left.Path = left.string();
  compare->Right.Kind = CompareSourceKind::DepotRevision;
  compare->Right.Path = hostile;
  compare->Right.Revision = 1;
  const auto compared = RunForResult(Bobby(), compare);
  ASSERT_EQ(compared->Code, ResultCode::Ok) << compared->ToString();
  ASSERT_TRUE(WaitUntil([&] { return testing::ReadRecordedStart(record).has_value(); }, 30s));
  const auto start = testing::ReadRecordedStart(record);
  const std::string pulled = (Bobby().MetadataRoot() + "Tmp/") + hostile.substr(1) + ".1/" + hostile.substr(1);
  EXPECT_EQ(start->Arguments, (std::vector<std::string>{"--left", left.string(), "--title", left.string(), pulled,
                                                        hostile.substr(1) + "#1"}));
  EXPECT_EQ(ReadBytes(pulled), "depot\n");
  EXPECT_EQ(fs::path(start->WorkingDirectory), fs::path(TAVRIN_ARGUMENT_RECORDER).parent_path());
  EXPECT_TRUE(start->StdinIsNull);
  EXPECT_EQ(start->DescriptorsFrom3, 0);
  EXPECT_FALSE(fs::exists(bobby_->Folder() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::path(TAVRIN_ARGUMENT_RECORDER).parent_path() / "pwned"));

  // Refusals: different extensions, a missing side, no tool, a tool that cannot be found.
  struct Case {
    const char* Name;
    std::string Right;
    std::optional<tavrin::Tool> DiffTool;
    ResultCode Expected;
  } cases[] = {
      {"extensions differ", (outside / "x.bin").string(), RecorderTool("%FILE1%", ""), ResultCode::InvalidParameters},
      {"missing side", (outside / "missing.txt").string(), RecorderTool("%FILE1%", ""), ResultCode::InvalidParameters},
      {"no tool", left.string(), std::nullopt, ResultCode::InvalidParameters},
      {"tool not found", left.string(), std::optional<Tool>([] {
         Tool t = RecorderTool("%FILE1%", "");
         t.CompareExecutable = "no-such-compare-tool-anywhere";
         return t;
       }()),
       ResultCode::CannotFindDiffTool},
  };
  WriteFile(outside / "x.bin", "bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto refused = std::make_shared<RequestCompareAgainst>();
    refused->DiffTool = c.DiffTool;
    refused->Left.Path = left.string();
    refused->Right.Path = c.Right;
    EXPECT_EQ(RunForResult(Bobby(), refused)->Code, c.Expected);
  }
  // Extensions that differ only in letter case are the same.
  WriteFile(outside / "upper.TXT", "upper");
  auto upper = std::make_shared<RequestCompareAgainst>();
  upper->DiffTool = RecorderTool("%FILE1%", "");
  upper->Left.Path = left.string();
  upper->Right.Path = (outside / "upper.TXT").string();
  EXPECT_EQ(RunForResult(Bobby(), upper)->Code, ResultCode::Ok);
}

// git merge-file as the user's own tool entry: a clean merge is accepted and records the target
// revision; a conflict is reported as its outcome; a tool that cannot be found is refused.
TEST_F(MergeToolTest, GitMergeFileMergesAndTheResultIsAccepted) {
  Seed({{"/m.txt", "one\ntwo\nthree\nfour\nfive\n"}});
  AliceSubmitsEdits({{"/m.txt", "ONE\ntwo\nthree\nfour\nfive\n"}});
  Refresh(Bobby());
  ASSERT_EQ(Revision(Bobby(), "/m.txt"), 1);
  auto file = bobby_->File("/m.txt");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->RevisionCount(), 2);
  ASSERT_NE(BobbyEdits({{"/m.txt", "one\ntwo\nthree\nfour\nFIVE\n"}}), 0u);

  auto merge = [&](const std::string& workspaceSide, std::optional<Tool> tool) {
    auto request = std::make_shared<RequestMergeAgainst>();
    request->WorkspaceSide.Path = workspaceSide;
    request->MergeSeedPath = workspaceSide;
    request->TargetSide = {"/m.txt", true, 2};
    request->CommonAncestorSide = {"/m.txt", true, 1};
    request->MergeTool = std::move(tool);
    return request;
  };
  const std::string mine = (bobby_->Folder() / "m.txt").string();
  auto clean = merge(mine, GitMergeFileTool());
  const auto merged = RunForResult(Bobby(), clean);
  ASSERT_EQ(merged->Code, ResultCode::Ok) << merged->ToString();
  EXPECT_EQ(clean->MergeOutcome, 0);
  EXPECT_EQ(clean->TargetRevision, 2);
  EXPECT_TRUE(clean->ThreeWay);
  EXPECT_FALSE(clean->AutoMerged);
  EXPECT_EQ(clean->MergedOutputPath.rfind((Bobby().MetadataRoot() + "Tmp/") + "merge", 0), 0u)
      << clean->MergedOutputPath;
  EXPECT_EQ(ReadBytes(clean->MergedOutputPath), "ONE\ntwo\nthree\nfour\nFIVE\n");
  EXPECT_EQ(ReadBytes(mine), "one\ntwo\nthree\nfour\nFIVE\n") << "the workspace file is untouched until accepted";

  auto accept = std::make_shared<RequestAcceptMergeResult>();
  accept->FileName = "/m.txt";
  accept->MergedOutputPath = clean->MergedOutputPath;
  accept->CurrentRevision = 1;
  accept->Revision = 2;
  RunForResult(Bobby(), accept);
  EXPECT_EQ(ReadBytes(mine), "ONE\ntwo\nthree\nfour\nFIVE\n");
  EXPECT_EQ(Revision(Bobby(), "/m.txt"), 2);
  EXPECT_FALSE(BobbyFlags("/m.txt") & kNewRevisionAvailable);
  EXPECT_FALSE(Bobby().Revisions().FilesNotAtLatest().contains(Utils::GenerateUID("/m.txt")));
  EXPECT_FALSE(fs::exists(clean->MergedOutputPath)) << "the temporary folder is emptied after an accept";

  // Accepting at an older revision marks the file as not at its latest.
  const testsupport::TempFolder olderFolder("older-result");
  const fs::path& older = olderFolder.path();
  WriteFile(older / "m.txt", "older\n");
  auto back = std::make_shared<RequestAcceptMergeResult>();
  back->FileName = "/m.txt";
  back->MergedOutputPath = (older / "m.txt").string();
  back->Revision = 1;
  RunForResult(Bobby(), back);
  EXPECT_EQ(Revision(Bobby(), "/m.txt"), 1);
  EXPECT_TRUE(BobbyFlags("/m.txt") & kNewRevisionAvailable);
  EXPECT_EQ(ReadBytes(mine), "older\n");

  // A conflict: git merge-file answers with the number of conflicts, the outcome stays -1.
  WriteFile(mine, "uno\ntwo\nthree\nfour\nFIVE\n");
  auto conflict = merge(mine, GitMergeFileTool());
  const auto conflicted = RunForResult(Bobby(), conflict);
  EXPECT_EQ(conflicted->Code, ResultCode::Ok) << conflicted->ToString();
  EXPECT_EQ(conflict->MergeOutcome, -1);
  EXPECT_TRUE(conflict->MergedOutputPath.empty());

  Tool missing = GitMergeFileTool();
  missing.ThreeWayMergeExecutable = missing.MergeExecutable = "no-such-merge-tool-anywhere";
  EXPECT_EQ(RunForResult(Bobby(), merge(mine, missing))->Code, ResultCode::CannotFindDiffTool);
  Tool blank = GitMergeFileTool();
  blank.ThreeWayMergeArguments = blank.MergeArguments = "";
  EXPECT_EQ(RunForResult(Bobby(), merge(mine, blank))->Code, ResultCode::FailedToRunDiffTool);
  // Sides whose extensions differ, or a side that does not exist: -1.
  auto mismatch = merge(mine, GitMergeFileTool());
  mismatch->TargetSide = {(older / "m.bin").string(), false, 0};
  EXPECT_EQ(RunForResult(Bobby(), mismatch)->Code, ResultCode::Failed);
  auto absent = merge((older / "absent.txt").string(), GitMergeFileTool());
  EXPECT_EQ(RunForResult(Bobby(), absent)->Code, ResultCode::Failed);
}

// A merge tool holds the request until it ends; a cancel ends the wait and leaves the tool running
// until it ends by itself, when it is reaped. Without %MERGE_FILE% the common file is the output.
TEST_F(MergeToolTest, CancellingEndsTheWaitAndTheToolIsReaped) {
  Seed({{"/c.txt", "base\n"}});
  const std::string record = RecordPath();
  ScopedEnvironment output("TAVRIN_RECORDER_OUTPUT", record);
  const testsupport::TempFolder sidesFolder("merge-sides");
  const fs::path& sides = sidesFolder.path();
  for (const char* name : {"w.txt", "t.txt", "c.txt"}) WriteFile(sides / name, name);
  auto request = std::make_shared<RequestMergeAgainst>();
  request->WorkspaceSide = {(sides / "w.txt").string(), false, 0};
  request->TargetSide = {(sides / "t.txt").string(), false, 4};
  request->CommonAncestorSide = {(sides / "c.txt").string(), false, 0};
  request->MergeTool = RecorderTool("", R"("%WORKSPACE_FILE%" "%TARGET_FILE%" "%COMMON_FILE%" "%WORKSPACE_DESC%")");
  {
    auto done = RunForResult(Bobby(), request);
    ASSERT_EQ(done->Code, ResultCode::Ok) << done->ToString();
    EXPECT_EQ(request->MergeOutcome, 0);
    EXPECT_EQ(request->MergedOutputPath, (sides / "c.txt").string());
    EXPECT_EQ(request->TargetRevision, 4);
    EXPECT_FALSE(request->ThreeWay) << "the tool has no three-way command";
    const auto start = testing::ReadRecordedStart(record);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->Arguments,
              (std::vector<std::string>{(sides / "w.txt").string(), (sides / "t.txt").string(),
                                        (sides / "c.txt").string(), "Your file: " + (sides / "w.txt").string()}));
  }

  ScopedEnvironment sleep("TAVRIN_RECORDER_SLEEP_MS", "4000");
  fs::remove(record);
  auto waiting = std::make_shared<RequestMergeAgainst>();
  waiting->WorkspaceSide = request->WorkspaceSide;
  waiting->TargetSide = request->TargetSide;
  waiting->CommonAncestorSide = request->CommonAncestorSide;
  waiting->MergeTool = request->MergeTool;
  Bobby().AddRequest(waiting);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(record); }, 30s)) << "the tool started";
  const auto cancelled = std::chrono::steady_clock::now();
  waiting->Cancel = true;
  ASSERT_TRUE(WaitUntil([&] { return waiting->Completed(); }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2500ms) << "the wait ends within a poll";
  EXPECT_EQ(waiting->MergeOutcome, -1);
  // The tool is still running; once it ends it is collected (a zombie would still answer kill).
  pid_t tool = -1;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string program;
    std::getline(cmdline, program, '\0');
    // "<pid> (<name>) <state> <parent pid> ..."
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    int parent = 0;
    char state = 0;
    if (close != std::string::npos) std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent);
    if (program == TAVRIN_ARGUMENT_RECORDER && parent == ::getpid()) tool = std::stoi(name);
  }
  ASSERT_GT(tool, 0) << "the cancelled tool keeps running";
  EXPECT_TRUE(WaitUntil([&] { return ::kill(tool, 0) != 0; }, 30s)) << "and is reaped when it ends";
}

TEST_F(MergeToolTest, ForcingARevisionRecordsItWithoutTouchingTheContent) {
  Seed({{"/f.txt", "one\n"}});
  AliceSubmitsEdits({{"/f.txt", "two\n"}});
  SyncLatest(Bobby());
  ASSERT_EQ(Revision(Bobby(), "/f.txt"), 2);
  auto force = std::make_shared<RequestForceRevisionOnFile>();
  force->FileName = "/f.txt";
  force->Revision = 3;  // above the revision count: nothing changes
  RunForResult(Bobby(), force);
  EXPECT_EQ(Revision(Bobby(), "/f.txt"), 2);
  force = std::make_shared<RequestForceRevisionOnFile>();
  force->FileName = "/f.txt";
  force->Revision = 1;
  RunForResult(Bobby(), force);
  EXPECT_EQ(Revision(Bobby(), "/f.txt"), 1);
  EXPECT_TRUE(BobbyFlags("/f.txt") & kNewRevisionAvailable);
  EXPECT_EQ(ReadBytes(bobby_->Folder() / "f.txt"), "two\n");
}

}  // namespace
}  // namespace tavrin::workspacetest

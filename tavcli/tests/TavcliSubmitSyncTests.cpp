// The main road through tavcli run as separate processes against `tavcli host-server`: files added
// in one workspace and submitted (a whole workspace change list, then chosen files), an edit, a
// delete and a folder move submitted, and a second workspace synced after each step, byte for byte.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <random>

#include "Common/files/UtilsFiles.h"
#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using tavcli_testing::ReadWhole;
using tavcli_testing::RunResult;
using tavcli_testing::RunTavcli;
using tavcli_testing::WriteBytes;

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(engine() & 0xFF);
  return bytes;
}

// Runs a command that must succeed, returning its standard output.
std::string MustSucceed(const std::string& appData, const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += a + " ";
  RunResult run = RunTavcli(appData, args);
  EXPECT_EQ(run.exitCode, 0) << line << "\n" << run.out << run.err;
  EXPECT_NE(run.err.find("Result: Ok"), std::string::npos) << line << "\n" << run.err;
  return run.out;
}

// Makes the hosted account's workspaces "first" and "second", at the roots of those names.
void CreateFirstAndSecond(tavcli_testing::HostedFolders& hosted) {
  ASSERT_TRUE(hosted.account.Ready()) << hosted.account.Failure();
  for (const char* name : {"first", "second"}) {
    const RunResult made = hosted.account.CreateWorkspace(hosted.Data(), name, hosted.Root(name));
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
}

TEST(TavcliSubmitSync, FilesSubmittedInOneWorkspaceArriveInAnotherAfterEachStep) {
  tavcli_testing::HostedFolders hosted;
  ASSERT_NO_FATAL_FAILURE(CreateFirstAndSecond(hosted));
  const std::string data = hosted.Data();
  const fs::path first = hosted.Root("first");
  const fs::path second = hosted.Root("second");
  const std::string inFirst = "--workspace:first";
  const std::string inSecond = "--workspace:second";
  // A sync before anything was submitted is a sync of nothing.
  MustSucceed(data, {"sync", inSecond});

  // Added and submitted as the default change list: a small text, an empty file and a file of
  // several blocks' worth of random bytes.
  const std::string big = RandomBytes(3 * 1024 * 1024 + 17, 7);
  WriteBytes(first / "readme.txt", "hello\n");
  WriteBytes(first / "src" / "empty.dat", "");
  WriteBytes(first / "src" / "big.bin", big);
  MustSucceed(data, {"add", inFirst, "--directory:" + first.string()});
  MustSucceed(data, {"submit-changelist", inFirst, "--clid:0", "--description:First files"});
  EXPECT_NE(MustSucceed(data, {"list-ops", inFirst}).find("No active operations found."), std::string::npos);
  MustSucceed(data, {"sync", inSecond});
  EXPECT_EQ(ReadWhole(second / "readme.txt"), "hello\n");
  EXPECT_EQ(ReadWhole(second / "src" / "big.bin"), big);
  EXPECT_TRUE(fs::exists(second / "src" / "empty.dat"));
  EXPECT_EQ(fs::file_size(second / "src" / "empty.dat"), 0u);

  // An edit submitted as chosen files.
  MustSucceed(data, {"edit", inFirst, "--file:" + (first / "readme.txt").string()});
  WriteBytes(first / "readme.txt", "hello again\n");
  MustSucceed(data,
              {"submit-files", inFirst, "--file:" + (first / "readme.txt").string(), "--description:Second words"});
  MustSucceed(data, {"sync", inSecond});
  EXPECT_EQ(ReadWhole(second / "readme.txt"), "hello again\n");

  // A delete leaves the second workspace once synced.
  MustSucceed(data, {"delete", inFirst, "--file:" + (first / "src" / "big.bin").string()});
  EXPECT_FALSE(fs::exists(first / "src" / "big.bin"));
  MustSucceed(data, {"submit-changelist", inFirst, "--clid:0", "--description:Drop the big file"});
  MustSucceed(data, {"sync", inSecond});
  EXPECT_FALSE(fs::exists(second / "src" / "big.bin"));
  EXPECT_EQ(ReadWhole(second / "readme.txt"), "hello again\n");

  // A folder moved in the first workspace moves in the second once synced.
  MustSucceed(
      data, {"move", inFirst, "--directory:" + (first / "src").string(), "--destination:" + (first / "lib").string()});
  EXPECT_TRUE(fs::exists(first / "lib" / "empty.dat"));
  MustSucceed(data, {"submit-changelist", inFirst, "--clid:0", "--description:Rename the folder"});
  MustSucceed(data, {"sync", inSecond});
  EXPECT_TRUE(fs::exists(second / "lib" / "empty.dat"));
  EXPECT_FALSE(fs::exists(second / "src" / "empty.dat"));
}

// A reconcile reports what another workspace submitted since the last command (a new revision, an
// added file, a folder moved, a file deleted) beside what changed on disk; the next reconcile,
// whose refresh brings nothing new, reports the same.
TEST(TavcliSubmitSync, AReconcileReportsWhatOtherWorkspacesSubmittedAndWhatChangedOnDisk) {
  tavcli_testing::HostedFolders hosted;
  ASSERT_NO_FATAL_FAILURE(CreateFirstAndSecond(hosted));
  const std::string data = hosted.Data();
  const fs::path first = hosted.Root("first");
  const fs::path second = hosted.Root("second");
  WriteBytes(first / "readme.txt", "hello\n");
  WriteBytes(first / "src" / "one.txt", "one\n");
  MustSucceed(data, {"add", "--workspace:first", "--directory:" + first.string()});
  MustSucceed(data, {"submit-changelist", "--workspace:first", "--clid:0", "--description:First files"});
  MustSucceed(data, {"sync", "--workspace:second"});

  const std::string header = "Workspace: second  (" + second.string() + ")\n";
  auto report = [](const std::vector<std::string>& lines, int modified, int missing, int notLatest) {
    std::string text = "Files:\n";
    for (const auto& line : lines) text += "  " + line + "\n";
    return text + "Summary:\n  Files: " + std::to_string(lines.size()) + "\n  Modified: " + std::to_string(modified) +
           "\n  Missing: " + std::to_string(missing) + "\n  Extra: 0\n  Not latest: " + std::to_string(notLatest) +
           "\n";
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string expected;
  };
  const std::vector<Step> steps = {
      {"nothing changed", [] {}, "No matching files found.\n"},
      {"an edit and an add submitted in the other workspace",
       [&] {
         MustSucceed(data, {"edit", "--workspace:first", "--file:" + (first / "readme.txt").string()});
         WriteBytes(first / "readme.txt", "hello again\n");
         WriteBytes(first / "src" / "two.txt", "two\n");
         MustSucceed(data, {"add", "--workspace:first", "--file:" + (first / "src" / "two.txt").string()});
         MustSucceed(data, {"submit-changelist", "--workspace:first", "--clid:0", "--description:Second words"});
       },
       report({"/readme.txt  [not-latest #1/2]", "/src/two.txt  [not-latest #0/1]"}, 0, 0, 2)},
      {"a file written and one removed on disk",
       [&] {
         WriteBytes(second / "src" / "one.txt", "one, changed here\n");
         fs::remove(second / "readme.txt");
       },
       report(
           {"/readme.txt  [missing, not-latest #1/2]", "/src/one.txt  [modified]", "/src/two.txt  [not-latest #0/1]"},
           1, 1, 2)},
      {"the other workspace's files synced",
       [&] {
         MustSucceed(data, {"sync", "--workspace:second"});
       },
       report({"/src/one.txt  [modified]"}, 1, 0, 0)},
      {"a folder moved and a file deleted in the other workspace",
       [&] {
         MustSucceed(data, {"move", "--workspace:first", "--directory:" + (first / "src").string(),
                            "--destination:" + (first / "lib").string()});
         MustSucceed(data, {"delete", "--workspace:first", "--file:" + (first / "readme.txt").string()});
         MustSucceed(data, {"submit-changelist", "--workspace:first", "--clid:0", "--description:Moved"});
       },
       report({"/lib/one.txt  [not-latest #0/1]", "/lib/two.txt  [not-latest #0/1]", "/readme.txt  [not-latest #2/3]",
               "/src/one.txt  [modified, not-latest #1/2]", "/src/two.txt  [not-latest #1/2]"},
              1, 0, 5)},
  };
  for (const Step& step : steps) {
    step.change();
    for (int run = 0; run < 2; ++run)
      EXPECT_EQ(MustSucceed(data, {"reconcile", "--workspace:second"}), header + step.expected)
          << step.what << ", run " << run;
  }
}

// Ctrl-C while the files are on their way (the failpoint build holds the push after its first
// block until the request is cancelled): the command reports the cancel and fails, nothing reaches
// the server, and the change list is submitted as it was by the next command.
TEST(TavcliSubmitSync, AnInterruptedSubmitLeavesTheChangeListReadyToSubmitAgain) {
  tavcli_testing::HostedFolders hosted;
  ASSERT_NO_FATAL_FAILURE(CreateFirstAndSecond(hosted));
  const std::string data = hosted.Data();
  const fs::path first = hosted.Root("first");
  const fs::path second = hosted.Root("second");
  const std::string big = RandomBytes(25 * 1024 * 1024, 11);
  WriteBytes(first / "big.bin", big);
  WriteBytes(first / "notes.txt", "notes\n");
  MustSucceed(data, {"add", "--workspace:first", "--directory:" + first.string()});

  tavcli_testing::HostServer::Launch launch;
  launch.program = TAVCLI_FAILPOINT_PROGRAM;
  launch.withErrors = true;
  launch.environment = {"TAVRIN_WORKSPACE_FAILPOINT=hold:push-after-block-sent"};
  tavcli_testing::HostServer submit(
      data, {"submit-changelist", "--workspace:first", "--clid:0", "--description:Interrupted"}, launch);
  // The first block's 10 MB are out: the push is held there.
  const std::string progress = submit.WaitForOutput("10.000 MB sent");
  ASSERT_NE(progress.find("10.000 MB sent"), std::string::npos) << progress;
  submit.Signal(SIGINT);
  EXPECT_EQ(submit.Wait(), 1);
  EXPECT_NE(submit.Output().find("Result: FileTransferCanceled"), std::string::npos) << submit.Output();

  const std::string pending = MustSucceed(data, {"list-ops", "--workspace:first"});
  EXPECT_NE(pending.find("big.bin"), std::string::npos) << pending;
  EXPECT_NE(pending.find("notes.txt"), std::string::npos) << pending;

  MustSucceed(data, {"submit-changelist", "--workspace:first", "--clid:0", "--description:Second try"});
  EXPECT_NE(MustSucceed(data, {"list-ops", "--workspace:first"}).find("No active operations found."),
            std::string::npos);
  MustSucceed(data, {"sync", "--workspace:second"});
  EXPECT_EQ(ReadWhole(second / "big.bin"), big);
  EXPECT_EQ(ReadWhole(second / "notes.txt"), "notes\n");
  const std::string history = MustSucceed(data, {"history", "--workspace:first"});
  EXPECT_NE(history.find("Second try"), std::string::npos) << history;
  EXPECT_EQ(history.find("Interrupted"), std::string::npos) << history;
}

// A full file system is named in the result tavcli prints: the second workspace's, for a sync
// (the failpoint build takes the full folder from the environment); the files synced later.
TEST(TavcliSubmitSync, AFullFileSystemIsNamedInTheResult) {
  tavcli_testing::HostedFolders hosted;
  ASSERT_NO_FATAL_FAILURE(CreateFirstAndSecond(hosted));
  const std::string data = hosted.Data();
  const fs::path first = hosted.Root("first");
  const fs::path second = hosted.Root("second");
  WriteBytes(first / "notes.txt", "notes\n");
  MustSucceed(data, {"add", "--workspace:first", "--directory:" + first.string()});
  MustSucceed(data, {"submit-changelist", "--workspace:first", "--clid:0", "--description:Notes"});

  tavcli_testing::HostServer::Launch launch;
  launch.program = TAVCLI_FAILPOINT_PROGRAM;
  launch.withErrors = true;
  launch.environment = {std::string(Utils::Testing::kFullFolderVariable) + "=" + second.string()};
  tavcli_testing::HostServer sync(data, {"sync", "--workspace:second"}, launch);
  EXPECT_EQ(sync.Wait(), 1);
  EXPECT_NE(
      sync.Output().find("Result: FileTransferError: The files could not be written: the file system mounted at '" +
                         Utils::MountPointOf(second.string()) + "' is full."),
      std::string::npos)
      << sync.Output();
  EXPECT_FALSE(fs::exists(second / "notes.txt"));
  MustSucceed(data, {"sync", "--workspace:second"});
  EXPECT_EQ(ReadWhole(second / "notes.txt"), "notes\n");
}

}  // namespace
}  // namespace tavrin

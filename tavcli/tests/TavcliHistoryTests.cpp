// The history and revision commands of tavcli run as separate processes against `tavcli
// host-server`: two change lists submitted, then the history of a file, of several files, of a
// folder and of the workspace root, one submitted change list shown, and the usage errors and
// refusals with their texts and exit codes.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using tavcli_testing::RunResult;
using tavcli_testing::RunTavcli;
using tavcli_testing::TempFolder;
using tavcli_testing::WriteBytes;

std::string Ok(const std::string& appData, const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += a + " ";
  RunResult run = RunTavcli(appData, args);
  EXPECT_EQ(run.exitCode, 0) << line << "\n" << run.out << run.err;
  return run.out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// A history line with its time column replaced by "<time>" (the time is local and of today).
std::string WithoutTime(const std::string& line) {
  static const std::regex time(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  return std::regex_replace(line, time, "<time>", std::regex_constants::format_first_only);
}

TEST(TavcliHistory, UsageErrorsComeBeforeAnyWorkspaceIsTouched) {
  TempFolder appData;
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  } cases[] = {
      {{"history", "--files:", "--directory:"}, 2, "file and directory cannot both be specified.\n"},
      {{"history", "--file:a.txt", "--directory:src"}, 2, "file and directory cannot both be specified.\n"},
      {{"history", "--count:0"}, 2, "Invalid value for: count (expected an integer > 0)\n"},
      {{"history", "--count:-4"}, 2, "Invalid value for: count (expected an integer > 0)\n"},
      {{"history", "--count:ten"}, 2, "Invalid value for: count (expected an integer > 0)\n"},
      {{"history", "--count:99999999999"}, 2, "Invalid value for: count (expected an integer > 0)\n"},
      {{"show-revision"}, 2, "Missing required option: clid\n"},
      {{"show-revision", "--clid: "}, 2, "Missing required option: clid\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult run = RunTavcli(appData.str(), c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  RunResult help = RunTavcli(appData.str(), {"show-revision", "--h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out,
            "Usage:\n  TAVCLI show-revision --clid:<id> [options]\n\nRequired options:\n"
            "  --clid:<id>                     Revision changelist id\n\nOptions:\n"
            "  --workspace:<name>              Workspace name (optional if inferred)\n\n");
}

TEST(TavcliHistory, SubmittedChangeListsArePrintedForFilesFoldersAndOneRevision) {
  tavcli_testing::HostedFolders hosted;
  auto& account = hosted.account;
  ASSERT_TRUE(account.Ready()) << account.Failure();
  const std::string data = hosted.Data();
  const fs::path root = hosted.Root("ws");
  const RunResult made = account.CreateWorkspace(data, "hist", root);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string ws = "--workspace:hist";

  // First change list: two files, a description of 200 characters over two lines; second: an edit.
  WriteBytes(root / "a.txt", "alpha");
  WriteBytes(root / "src" / "B.txt", "bravo!");
  Ok(data, {"add", ws, "--directory:" + root.string()});
  const std::string longText = std::string(100, 'x') + "\n" + std::string(99, 'y');
  Ok(data, {"submit-changelist", ws, "--clid:0", "--description:" + longText});
  Ok(data, {"edit", ws, "--file:" + (root / "a.txt").string()});
  WriteBytes(root / "a.txt", "alpha, edited");
  Ok(data, {"submit-files", ws, "--file:" + (root / "a.txt").string(), "--description:second"});

  // The root: both change lists, newest first, without file columns; the description on one
  // line and cut at 140 characters.
  const std::vector<std::string> rootLines = Lines(Ok(data, {"history", ws}));
  ASSERT_EQ(rootLines.size(), 2u);
  const std::string secondId = rootLines[0].substr(0, rootLines[0].find(' '));
  const std::string firstId = rootLines[1].substr(0, rootLines[1].find(' '));
  ASSERT_LT(std::stoull(firstId), std::stoull(secondId));
  const std::string cut = std::string(100, 'x') + " " + std::string(39, 'y') + "\xE2\x80\xA6";
  EXPECT_EQ(WithoutTime(rootLines[0]), secondId + "  <time>  alice  main  second");
  EXPECT_EQ(WithoutTime(rootLines[1]), firstId + "  <time>  alice  main  " + cut);

  // One file (a relative path against the current folder is made full): detailed lines; the
  // count cuts the list.
  const std::vector<std::string> fileLines = Lines(Ok(data, {"history", ws, "--file:" + (root / "a.txt").string()}));
  ASSERT_EQ(fileLines.size(), 2u);
  EXPECT_EQ(WithoutTime(fileLines[0]), secondId + "  <time>  alice  main  edit  r2  second");
  EXPECT_EQ(WithoutTime(fileLines[1]), firstId + "  <time>  alice  main  add  r1  " + cut);
  EXPECT_EQ(Lines(Ok(data, {"history", ws, "--file:" + (root / "a.txt").string(), "--count: 1 "})).size(), 1u);

  // Several files: a heading per file, indented entries, and "<no history>" for an untracked one.
  const std::vector<std::string> several = Lines(
      Ok(data, {"history", ws, "--files:" + (root / "src" / "B.txt").string() + "," + (root / "never.txt").string()}));
  ASSERT_EQ(several.size(), 4u);
  EXPECT_EQ(several[0], "/src/B.txt");
  EXPECT_EQ(WithoutTime(several[1]), "  " + firstId + "  <time>  alice  main  add  r1  " + cut);
  EXPECT_EQ(several[2], "/never.txt");
  EXPECT_EQ(several[3], "  <no history>");

  // A folder touched by the first change list only.
  const std::vector<std::string> folder = Lines(Ok(data, {"history", ws, "--directory:" + (root / "src").string()}));
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_EQ(WithoutTime(folder[0]), firstId + "  <time>  alice  main  " + cut);
  fs::create_directories(root / "empty");
  EXPECT_EQ(Ok(data, {"history", ws, "--directory:" + (root / "empty").string()}), "<no history>\n");

  // One revision: its block, then its operations sorted by file ignoring case.
  const std::vector<std::string> shown = Lines(Ok(data, {"show-revision", ws, "--clid:" + firstId}));
  ASSERT_EQ(shown.size(), 16u);
  EXPECT_EQ(shown[0], "Workspace:");
  EXPECT_EQ(shown[1], "  Name: hist");
  EXPECT_EQ(shown[2], "  Path: " + root.string());
  EXPECT_EQ(shown[3], "Revision:");
  EXPECT_EQ(shown[4], "  ID         : " + firstId);
  EXPECT_EQ(shown[5], "  Repository : Game");
  EXPECT_EQ(shown[6], "  Branch     : main");
  EXPECT_EQ(shown[7], "  User       : alice");
  EXPECT_EQ(shown[8], "  Workspace  : hist");
  EXPECT_EQ(WithoutTime(shown[9]), "  Timestamp  : <time>");
  EXPECT_EQ(shown[10], "  Operations : 2");
  EXPECT_EQ(shown[11], "  Description: " + std::string(100, 'x') + " " + std::string(99, 'y'));
  EXPECT_EQ(shown[12], "");
  EXPECT_EQ(shown[13], "Operations:");
  EXPECT_EQ(shown[14], "  add  /a.txt r1 size:5");
  EXPECT_EQ(shown[15], "  add  /src/B.txt r1 size:6");

  // Refusals of the requests: their message after the status, and the exit code of their result.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string lastErrLine;
  } refusals[] = {
      {{"show-revision", ws, "--clid:987654321"}, 2, "unknown revision"},
      {{"show-revision", ws, "--clid:CL-1"}, 2, "invalid CLID"},
      {{"history", ws, "--file:" + hosted.roots.str() + "/outside.txt"},
       2,
       "file must be inside the workspace: " + hosted.roots.str() + "/outside.txt"},
      {{"history", ws, "--directory:" + hosted.roots.str()}, 2, "Directory is not within this workspace."},
      {{"history", ws, "--file:"}, 2, "Missing required option: file"},
      {{"history", ws, "--directory: "}, 2, "Missing required option: directory"},
  };
  for (const auto& r : refusals) {
    std::string line;
    for (const auto& a : r.args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult run = RunTavcli(data, r.args);
    EXPECT_EQ(run.exitCode, r.exitCode) << run.err;
    EXPECT_EQ(run.out, "");
    const auto lines = Lines(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), r.lastErrLine) << run.err;
  }
}

}  // namespace
}  // namespace tavrin

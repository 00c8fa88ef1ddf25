// hello-agents and export-skills run as separate processes: the exact introduction, the skill
// documents written twice byte for byte as they are in the tree, the refusals that touch nothing,
// a write failure that keeps what was already written, and every command the documents and the
// introduction name being a command of the program.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "tavcli/integration/AgentSkills.h"
#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using tavcli_testing::ReadWhole;
using tavcli_testing::RunResult;
using tavcli_testing::RunTavcli;
using tavcli_testing::TempFolder;
using tavcli_testing::WriteBytes;

// Checks the two commands by exit code, output and error text. This constant is the tests' own
// copy of the introduction, so a change of wording in the program fails the first test until both
// agree; the last test also searches it for command names. SkillSource supplies the expected skill
// documents, which the export tests compare with the files written and the last test scans. The
// path test calls IsPathUnderDirectory in this process instead of starting the program. Tests that
// run the program make their own temporary folders, so they share no files and need no order.
const char* const kIntroduction =
    "Hello, AI agent.\n"
    "\n"
    "TAVCLI gives you direct command-line access to Tavrin SCM repositories, workspaces, file operations, change "
    "lists, stashes, history, attachments, and submit workflows.\n"
    "\n"
    "Choose an integration mode:\n"
    "  Direct CLI: if you have shell access, run one-shot commands directly and inspect their output.\n"
    "  MCP: if you need persistent tool access, ask the user to make TAVCLI available as an MCP server by "
    "configuring their MCP client to launch:\n"
    "    tavcli mcp\n"
    "  The MCP server is long-lived and exposes TAVCLI commands as tools. Do not run `tavcli mcp` as a normal "
    "one-shot command.\n"
    "\n"
    "Start with these direct CLI commands:\n"
    "  tavcli status                       Show login and workspace context\n"
    "  tavcli --help                       List commands and global options\n"
    "  tavcli <command> --help             Show command-specific help\n"
    "  tavcli login --help                 Show authentication options\n"
    "  tavcli export-skills --destination:<dir>  Export the embedded TAVCLI agent skill files\n"
    "\n"
    "Useful workflows include:\n"
    "  Inspect:  list-workspaces, list-repos, history, show-revision, reconcile, list-ops, list-workspace-cls\n"
    "  Workspace: refresh, sync, clean-workspace\n"
    "  Files:    add, edit, delete, move, revert\n"
    "  Change lists: create-workspace-cl, show-workspace-cl, edit-workspace-cl, delete-workspace-cl, "
    "submit-changelist\n"
    "  Recovery: list-stashes, show-stash, retrieve-stash, undo-revision\n"
    "  Sharing:  list-attachments, upload-attachment, download-attachment\n"
    "  Administration: users, groups, repositories, repository maps, and workspaces\n"
    "\n"
    "CLI conventions:\n"
    "  - Commands are flat: use `tavcli <command> [options]`.\n"
    "  - Options use `--key:value`; `--help` and `--h` are the only flags.\n"
    "  - Workspace commands infer a workspace from the current directory when possible; otherwise pass "
    "`--workspace:<name>`.\n"
    "  - Most server operations reuse saved login context. Use `tavcli login --help` and `tavcli status` when auth "
    "context is unclear.\n"
    "  - Read command help and inspect state before mutating files, change lists, or server data.\n";

// The folder is a macro set when the tests are built, but the file is read when the test runs: a
// skill edited in the tree without rebuilding the program fails the comparison.
std::string SkillSource(const std::string& skill) {
  return ReadWhole(fs::path(TAVCLI_SKILLS_DIR) / skill / "SKILL.md");
}

TEST(TavcliAgentSkills, HelloAgentsPrintsItsIntroduction) {
  TempFolder data;
  // The second case shows that the command name is matched ignoring case and that an explicit
  // false for help still runs the command.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"hello-agents"}, std::vector<std::string>{"HELLO-AGENTS", "--help:false"}}) {
    const RunResult run = RunTavcli(data.str(), args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, kIntroduction);
    EXPECT_EQ(run.err, "");
  }
}

// The first pass creates the files and the second finds them altered, so both creating and
// replacing are covered by the same checks.
TEST(TavcliAgentSkills, ExportWritesBothSkillsAsBuiltInAndReplacesThemTheSecondTime) {
  TempFolder data;
  TempFolder root;
  // Neither "new" nor "skills" exists yet, so the export has to create the missing parent folders
  // as well.
  const fs::path destination = root.path() / "new" / "skills";
  const std::string cli = (destination / "tavcli-cli" / "SKILL.md").string();
  const std::string compare = (destination / "tavcli-cl-compare" / "SKILL.md").string();
  // The order is part of the expectation: tavcli-cli is reported first, then tavcli-cl-compare,
  // one line each.
  const std::string exported = "Exported " + cli + "\nExported " + compare + "\n";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // The blanks around the path must be trimmed; otherwise the reported paths would differ from
    // the expected ones.
    const RunResult result = RunTavcli(data.str(), {"export-skills", "--destination:  " + destination.string() + "  "});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, exported);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(ReadWhole(cli), SkillSource("tavcli-cli"));
    EXPECT_EQ(ReadWhole(compare), SkillSource("tavcli-cl-compare"));
    // Spoils the exported file so that the next pass fails if the export skips files that already
    // exist.
    WriteBytes(cli, "an older version\n");
  }
  // Nothing but the two files is left behind (no temporary files).
  std::size_t files = 0;
  // Each regular file adds 1 and each folder 0, so the two skill folders do not count.
  for (const auto& entry : fs::recursive_directory_iterator(destination)) files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);

  // A destination with ".." parts is normalised.
  const RunResult relative =
      RunTavcli(data.str(), {"export-skills", "--destination:" + (root.path() / "a" / ".." / "b").string()});
  // The folder "a" is never created, so the path can only work if ".." is resolved in the text:
  // root/a/../b becomes root/b.
  EXPECT_EQ(relative.exitCode, 0);
  EXPECT_EQ(relative.out.substr(0, relative.out.find('\n')),
            "Exported " + (root.path() / "b" / "tavcli-cli" / "SKILL.md").string());
}

// Tells two kinds of failure apart: a refusal ends with code 2 before anything is written, while a
// failure during writing ends with code 1 and leaves the earlier skill in place.
TEST(TavcliAgentSkills, ExportRefusalsTouchNothingAndAWriteFailureKeepsWhatWasWritten) {
  TempFolder data;
  TempFolder root;
  const fs::path file = root.path() / "plain.txt";
  WriteBytes(file, "x");
  const fs::path blocked = root.path() / "blocked";
  // Puts a folder where the first skill's file should go, which the last of the cases below runs
  // into.
  fs::create_directories(blocked / "tavcli-cli" / "SKILL.md");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  // In order: no destination, a blank one that counts as missing after trimming, a destination
  // that is itself a file, and a target file whose place is taken by a folder.
  const std::vector<Case> cases = {
      {{"export-skills"}, 2, "Missing required option: destination\n"},
      {{"export-skills", "--destination:   "}, 2, "Missing required option: destination\n"},
      {{"export-skills", "--destination:" + file.string()}, 2, "Destination is a file: " + file.string() + "\n"},
      {{"export-skills", "--destination:" + blocked.string()},
       2,
       "Destination path is a directory: " + (blocked / "tavcli-cli" / "SKILL.md").string() + "\n"},
  };
  for (const auto& c : cases) {
    const RunResult run = RunTavcli(data.str(), c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // The second skill had nothing in its way, so its absence shows that the refusal stopped the
  // whole export, not just the blocked file.
  EXPECT_FALSE(fs::exists(blocked / "tavcli-cl-compare"));

  // The second skill's folder is taken by a file: the first skill stays exported.
  const fs::path partial = root.path() / "partial";
  WriteBytes(partial / "tavcli-cl-compare", "not a folder");
  const RunResult run = RunTavcli(data.str(), {"export-skills", "--destination:" + partial.string()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "Exported " + (partial / "tavcli-cli" / "SKILL.md").string() + "\n");
  // Only the fixed start of the message is compared; the rest may vary.
  EXPECT_EQ(run.err.rfind("Failed to export skills: ", 0), 0u) << run.err;
  EXPECT_EQ(ReadWhole(partial / "tavcli-cli" / "SKILL.md"), SkillSource("tavcli-cli"));
}

// The comparison works on whole path components after normalising, not on a plain string prefix.
TEST(TavcliAgentSkills, PathsInsideTheDestinationAreToldApartFromThoseBesideIt) {
  using agent_skills::IsPathUnderDirectory;
  EXPECT_TRUE(IsPathUnderDirectory("/d/skills/a/SKILL.md", "/d/skills"));
  EXPECT_TRUE(IsPathUnderDirectory("/d/skills/a/SKILL.md", "/d/skills///"));
  // Normalises to /d/skills/b, which is still inside.
  EXPECT_TRUE(IsPathUnderDirectory("/d/skills/./a/../b", "/d/skills"));
  // Shares the text "/d/skills" with the folder, but the next character is "-" and not a
  // separator.
  EXPECT_FALSE(IsPathUnderDirectory("/d/skills-other/a", "/d/skills"));
  // Normalises to /d/x, which has left the folder although the text begins with it.
  EXPECT_FALSE(IsPathUnderDirectory("/d/skills/../x", "/d/skills"));
  // The folder does not count as being under itself.
  EXPECT_FALSE(IsPathUnderDirectory("/d/skills", "/d/skills"));
  EXPECT_FALSE(IsPathUnderDirectory("/D/skills/a", "/d/skills"));
}

// Every command the documents and the introduction name is one of the program's sixty.
TEST(TavcliAgentSkills, TheDocumentsNameOnlyCommandsOfTheProgram) {
  const auto& all = tavcli_testing::AllCommandNames();
  const std::set<std::string> commands(all.begin(), all.end());
  std::vector<std::pair<std::string, std::string>> texts = {{"tavcli-cli", SkillSource("tavcli-cli")},
                                                            {"tavcli-cl-compare", SkillSource("tavcli-cl-compare")},
                                                            {"hello-agents", kIntroduction}};
  // The name must start with a lower-case letter right after "tavcli ", so "tavcli --help" and
  // "tavcli <command>" are passed over, while "tavcli login --help" gives "login".
  const std::regex mention(R"(tavcli ([a-z][a-z-]*))");
  std::size_t mentioned = 0;
  for (const auto& [name, text] : texts) {
    for (std::sregex_iterator it(text.begin(), text.end(), mention), end; it != end; ++it) {
      EXPECT_EQ(commands.count((*it)[1]), 1u) << name << " names " << (*it)[1];
      ++mentioned;
    }
  }
  // Guards against a pass with nothing checked: if the pattern stopped matching or the texts were
  // empty, the loop above would test no names. Repeated mentions count each time.
  EXPECT_GT(mentioned, 60u);
  // The workflow lines of the introduction list bare command names.
  std::string intro = kIntroduction;
  // The Administration line is left out because it lists plain subjects such as "users", not
  // command names.
  for (const char* heading :
       {"  Inspect:", "  Workspace:", "  Files:", "  Change lists:", "  Recovery:", "  Sharing:"}) {
    const std::size_t start = intro.find(heading) + std::string(heading).size();
    // Takes the text from after the heading's colon to the end of that line, so each heading is
    // checked against its own list only.
    std::string line = intro.substr(start, intro.find('\n', start) - start);
    std::stringstream items(line);
    for (std::string item; std::getline(items, item, ',');) {
      // Splitting at commas leaves the blanks in front: "  Files:    add, edit" gives "    add"
      // and " edit", which would not be found in the set as they are.
      item.erase(0, item.find_first_not_of(' '));
      EXPECT_EQ(commands.count(item), 1u) << heading << " lists " << item;
    }
  }
  // Both documents open with their front matter.
  for (const char* skill : {"tavcli-cli", "tavcli-cl-compare"})
    EXPECT_EQ(SkillSource(skill).rfind(std::string("---\nname: ") + skill + "\ndescription: ", 0), 0u) << skill;
}

}  // namespace
}  // namespace tavrin

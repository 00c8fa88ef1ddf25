// hello-agents (a fixed introduction) and export-skills (the embedded skill documents written
// below a destination folder, each file replaced in one step).
#include "tavcli/integration/AgentSkills.h"

#include <filesystem>
#include <system_error>

#include "Common/files/UtilsFiles.h"
#include "Common/text/WhiteSpace.h"
#include "tavcli/TavcliConsole.h"

namespace tavrin::agent_skills {

namespace fs = std::filesystem;

namespace {

// The column (counting from 1) where the descriptions of the first commands begin.
constexpr std::size_t kDescriptionColumn = 39;

// Pads with spaces so that the description starts at kDescriptionColumn. "  tavcli status" has 15
// characters, so 39 - 1 - 15 = 23 spaces fill columns 16 to 38. A command too long for that gets
// two spaces instead: the export-skills line has 42 characters, which puts its description at
// column 45.
std::string CommandLine(std::string_view command, std::string_view description) {
  std::string line = "  " + std::string(command);
  line += line.size() + 2 < kDescriptionColumn ? std::string(kDescriptionColumn - 1 - line.size(), ' ') : "  ";
  return line + std::string(description);
}

// The full, normalised form of a path; throws filesystem_error when it has none.
fs::path FullPath(const std::string& path) { return fs::absolute(fs::path(path)).lexically_normal(); }

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// ExecuteExportSkills checks and writes in this order. An entry whose ResourceName is not found by
// embedded_resources::Find stops the whole export before anything is written.
const std::vector<EmbeddedSkillFile>& SkillFiles() {
  static const std::vector<EmbeddedSkillFile> files = {
      {"tavcli-cli", "SKILL.md", "TavrinSCM.Skills.tavcli-cli.SKILL.md"},
      {"tavcli-cl-compare", "SKILL.md", "TavrinSCM.Skills.tavcli-cl-compare.SKILL.md"},
  };
  return files;
}

// On failure only error is set and bytes keeps its old content; on success error is left alone.
bool TryReadEmbeddedSkillFile(const EmbeddedSkillFile& file, std::string& bytes, std::string& error) {
  const auto found = embedded_resources::Find(file.ResourceName);
  if (!found) {
    error = "Embedded skill resource is missing: " + file.SkillName + "/" + file.RelativePath;
    return false;
  }
  // Copied by pointer and size, so a zero byte inside a resource does not cut it short.
  bytes.assign(found->data(), found->size());
  return true;
}

// Compares the text of the two paths, so neither has to exist. With the directory "/out",
// "/out/a/../b" becomes "/out/b" and is inside, while "/out/../etc" becomes "/etc" and is not.
bool IsPathUnderDirectory(const std::string& path, const std::string& directory) {
  std::error_code ec;
  const fs::path full = fs::absolute(fs::path(path), ec).lexically_normal();
  // A path that cannot be made absolute counts as outside, so the caller refuses it.
  if (ec) return false;
  const fs::path root = fs::absolute(fs::path(directory), ec).lexically_normal();
  if (ec) return false;
  std::string prefix = root.string();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The closing slash keeps sibling folders apart: "/out" becomes "/out/", which "/out-old/a" does
  // not start with. The root "/" is first stripped to an empty text and becomes "/" again here.
  prefix += '/';
  const std::string candidate = full.string();
  // The candidate must be longer than the prefix, so the directory itself does not count as being
  // inside.
  return candidate.size() > prefix.size() && candidate.compare(0, prefix.size(), prefix) == 0;
}

// ---- hello-agents -----------------------------------------------------------------------------

int ExecuteHelloAgents(TAVCLI&, const TAVCLI::ParsedArgs&) {
  Console::OutLines({
      "Hello, AI agent.",
      "",
      "TAVCLI gives you direct command-line access to Tavrin SCM repositories, workspaces, file operations, change "
      "lists, stashes, history, attachments, and submit workflows.",
      "",
      "Choose an integration mode:",
      "  Direct CLI: if you have shell access, run one-shot commands directly and inspect their output.",
      "  MCP: if you need persistent tool access, ask the user to make TAVCLI available as an MCP server by "
      "configuring their MCP client to launch:",
      "    tavcli mcp",
      "  The MCP server is long-lived and exposes TAVCLI commands as tools. Do not run `tavcli mcp` as a normal "
      "one-shot command.",
      "",
      "Start with these direct CLI commands:",
  });
  // These lines go through CommandLine to line up their descriptions, which is why the fixed text
  // is printed in two blocks around them.
  Console::Out(CommandLine("tavcli status", "Show login and workspace context"));
  Console::Out(CommandLine("tavcli --help", "List commands and global options"));
  Console::Out(CommandLine("tavcli <command> --help", "Show command-specific help"));
  Console::Out(CommandLine("tavcli login --help", "Show authentication options"));
  Console::Out(CommandLine("tavcli export-skills --destination:<dir>", "Export the embedded TAVCLI agent skill files"));
  Console::OutLines({
      "",
      "Useful workflows include:",
      "  Inspect:  list-workspaces, list-repos, history, show-revision, reconcile, list-ops, list-workspace-cls",
      "  Workspace: refresh, sync, clean-workspace",
      "  Files:    add, edit, delete, move, revert",
      "  Change lists: create-workspace-cl, show-workspace-cl, edit-workspace-cl, delete-workspace-cl, "
      "submit-changelist",
      "  Recovery: list-stashes, show-stash, retrieve-stash, undo-revision",
      "  Sharing:  list-attachments, upload-attachment, download-attachment",
      "  Administration: users, groups, repositories, repository maps, and workspaces",
      "",
      "CLI conventions:",
      "  - Commands are flat: use `tavcli <command> [options]`.",
      "  - Options use `--key:value`; `--help` and `--h` are the only flags.",
      "  - Workspace commands infer a workspace from the current directory when possible; otherwise pass "
      "`--workspace:<name>`.",
      "  - Most server operations reuse saved login context. Use `tavcli login --help` and `tavcli status` when auth "
      "context is unclear.",
      "  - Read command help and inspect state before mutating files, change lists, or server data.",
  });
  return 0;
}

void PrintHelpHelloAgents() {
  Console::OutLines(
      {"Usage:", "  TAVCLI hello-agents", "", "Notes:", "  - Prints onboarding guidance for AI agents using TAVCLI.",
       "  - Does not require authentication or a workspace.", "  - Does not change local or server state.", ""});
}

// ---- export-skills ----------------------------------------------------------------------------

int ExecuteExportSkills(TAVCLI&, const TAVCLI::ParsedArgs& args) {
  // Returns 2 when the destination given by the user cannot be used, 1 when reading a skill or
  // writing it fails, and 0 when all files are exported.
  const auto option = args.TryGetOption("destination");
  if (!option || IsBlank(*option)) {
    Console::Err("Missing required option: destination");
    return 2;
  }
  fs::path destination;
  try {
    // Made absolute once, here: a relative destination is taken from the current directory, and
    // the checks, targets and messages below all use the full form.
    destination = FullPath(std::string(TrimBlank(*option)));
  } catch (const fs::filesystem_error& e) {
    Console::Err("Invalid option value: destination (" + std::string(e.what()) + ")");
    return 2;
  }
  std::error_code ec;
  // With ec these queries return false instead of throwing. A location that cannot be examined
  // therefore passes this test, and the problem surfaces when create_directories throws below.
  if (fs::exists(destination, ec) && !fs::is_directory(destination, ec)) {
    Console::Err("Destination is a file: " + destination.string());
    return 2;
  }

  // Every skill read and every target checked before anything is written.
  struct PlanItem {
    std::string Target;
    std::string Bytes;
  };
  // Holds the full content of each skill in memory, so that a missing resource or a bad target in
  // the last entry still leaves the disk untouched.
  std::vector<PlanItem> plan;
  for (const auto& file : SkillFiles()) {
    PlanItem item;
    std::string error;
    if (!TryReadEmbeddedSkillFile(file, item.Bytes, error)) {
      Console::Err(error);
      return 1;
    }
    // With the destination "/out" the first entry gives "/out/tavcli-cli/SKILL.md". Normalising
    // resolves any ".." in the entry before the check below looks at the result.
    item.Target = (destination / file.SkillName / fs::path(file.RelativePath)).lexically_normal().string();
    if (!IsPathUnderDirectory(item.Target, destination.string())) {
      Console::Err("Embedded skill path escapes destination: " + file.SkillName + "/" + file.RelativePath);
      return 1;
    }
    // A folder standing where the file belongs is reported now, before other skills are written,
    // rather than halfway through the export.
    if (fs::is_directory(item.Target, ec)) {
      Console::Err("Destination path is a directory: " + item.Target);
      return 2;
    }
    plan.push_back(std::move(item));
  }

  try {
    // Existing folders are accepted, so exporting again to the same destination works.
    fs::create_directories(destination);
    for (const auto& item : plan) {
      const fs::path parent = fs::path(item.Target).parent_path();
      if (parent.empty()) throw std::runtime_error("Could not determine parent directory for " + item.Target);
      fs::create_directories(parent);
      // Printed only after the replacement succeeded, so the output names exactly the files that
      // were written. If a later file fails, the earlier ones stay in place; nothing is rolled
      // back.
      Utils::ReplaceFileAtomically(item.Target, item.Bytes);
      Console::Out("Exported " + item.Target);
    }
  } catch (const std::exception& e) {
    // Filesystem errors derive from std::exception too, so failures to create a folder and
    // failures to replace a file both end here with code 1.
    Console::Err("Failed to export skills: " + std::string(e.what()));
    return 1;
  }
  return 0;
}

void PrintHelpExportSkills() {
  Console::OutLines({"Usage:", "  TAVCLI export-skills --destination:<directory>", "",
                     "Required options:", "  --destination:<directory>      Export root directory", "",
                     "Notes:", "  - Files are written below <destination>/<skill-name>/.",
                     "  - Existing skill files are replaced with the version embedded in this executable.",
                     "  - Does not require authentication or a workspace.", ""});
}

void AddCommands(TAVCLI& program, TAVCLI::CommandMap& map) {
  // Each command is registered with its own pair of functions, one that runs it and one that
  // prints its help, so a new command needs both.
  program.AddCommand(map, "hello-agents", &ExecuteHelloAgents, &PrintHelpHelloAgents, TAVCLI::SharedOptions::None);
  program.AddCommand(map, "export-skills", &ExecuteExportSkills, &PrintHelpExportSkills, TAVCLI::SharedOptions::None);
}

}  // namespace tavrin::agent_skills

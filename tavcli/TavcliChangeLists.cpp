// The workspace change-list and submit commands: each checks its options, binds the workspace,
// sends its named request to the WorkspaceHelper and prints what the command prints.
#include "tavcli/TavcliChangeLists.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "Common/Json/JsonUtils.h"
#include "Common/files/UtilsPaths.h"
#include "Common/files/UtilsWorkspaces.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "WorkspaceHelper/WorkspaceHelper.h"
#include "tavcli/TavcliConsole.h"

namespace tavrin::changelist_commands {

namespace {

using Args = TAVCLI::ParsedArgs;

// An empty string prints a blank line. Each text is read up to its terminating zero, so the data()
// of the description limit note that several help functions pass must end in one, as a string
// literal does.
void PrintLines(std::initializer_list<const char*> lines) {
  for (const char* line : lines) Console::Out(line);
}

// The option's value when present and not blank; otherwise the usage error is written.
bool RequireOption(const Args& args, std::string_view name, std::string& value) {
  // IsBlank only decides between missing and present. The value is copied as TryGetOption gave it,
  // and on failure it is left as the caller had it.
  auto found = args.TryGetOption(name);
  if (!found || IsBlank(*found)) {
    Console::Err("Missing required option: " + std::string(name));
    return false;
  }
  value = *found;
  return true;
}

// The description option: present, not blank and within the server's limit.
bool RequireDescription(const Args& args, std::string& value) {
  // The order matters: the length is checked on the text that RequireOption has just stored. When
  // the length check fails, value is already filled, so callers must go by the returned bool.
  return RequireOption(args, "description", value) && TAVCLI::CheckDescriptionLength("description", value);
}

// Resolves a relative path against this process's current directory and then folds "." and ".." by
// text alone, without following symbolic links. From /work/a, "../b/./c.txt" first becomes
// /work/a/../b/./c.txt and then /work/b/c.txt. If the current directory cannot be read, the entry
// goes back as typed.
std::string Absolute(const std::string& entry) {
  std::error_code ec;
  auto full = std::filesystem::absolute(std::filesystem::path(entry), ec);
  if (ec) return entry;
  return full.lexically_normal().string();
}

// Absent and blank values both give the placeholder, while any other value comes back with its
// surrounding blanks.
std::string OrPlaceholder(const std::optional<std::string>& value, const char* placeholder) {
  return value && !IsBlank(*value) ? *value : std::string(placeholder);
}

// Ordinal comparison of the case-folded texts.
int CompareIgnoringCase(std::string_view a, std::string_view b) {
  // Just the sign of the result has a meaning. Zero means equal apart from case, which the sorts
  // below use to move on to their next key.
  return NameComparison::FoldCase(a).compare(NameComparison::FoldCase(b));
}

// The default change list is recognised by its name, whatever its case, and not by its id.
bool IsDefault(const WorkspaceCL& changeList) {
  return NameComparison::EqualsIgnoreCase(changeList.Name(), WorkspaceCL::DefaultName);
}

// Binds the workspace, runs one request with the live status and unloads; the request's result.
// `bound` is false (and `code` the binding's exit code) when the workspace could not be bound.
std::shared_ptr<const TavrinResult> RunRequest(TAVCLI& program, const Args& args, bool refreshAfterLoad,
                                               std::string_view request, const std::string& payload,
                                               std::string& workspaceName, int& code) {
  // A null result alone does not tell a failed binding from a request that returned nothing. The
  // difference is in code, so callers test code first and look at the result after that. The
  // binding step also receives workspaceName, which the listing commands print later.
  WorkspaceHelper* helper = nullptr;
  code = program.EnsureWorkspaceLoaded(args, refreshAfterLoad, false, helper, workspaceName);
  if (code != 0) {
    // The unload also runs after a failed binding, so callers never have to unload on their own.
    program.UnloadBoundWorkspace();
    return nullptr;
  }
  // The shared pointer keeps the result alive past the unload below, so callers can print from it
  // once the workspace is gone.
  auto result = TAVCLI::ProcessWorkspaceRequestWithStatus(helper, request, payload);
  program.UnloadBoundWorkspace();
  return result;
}

// Serves the commands that need nothing from the reply but its exit code. It asks for the refresh
// after loading, as create does, while list and show pass false. The workspace name is received
// and dropped.
template <class Params>
int RunPlain(TAVCLI& program, const Args& args, std::string_view request, const Params& params) {
  std::string name;
  int code = 0;
  auto result = RunRequest(program, args, true, request, Utils::SerializeObjectToJsonString(params, true), name, code);
  if (code != 0) return code;
  return TAVCLI::ExitCodeFromResult(result.get());
}

}  // namespace

// ---- The plain commands ----

int ExecuteCreateChangelist(TAVCLI& program, const Args& args) {
  // This does not go through RunPlain, because the new id has to be read from the reply and
  // RunPlain hands back just the exit code.
  std::string description;
  if (!RequireDescription(args, description)) return 2;
  WorkspaceHelper::CreateChangelistParams params;
  params.Description = description;
  std::string name;
  int code = 0;
  auto result =
      RunRequest(program, args, true, "CreateChangelist", Utils::SerializeObjectToJsonString(params, true), name, code);
  if (code != 0) return code;
  // Every later command names the change list by its id, which the server allocates: the reply
  // lists the workspace's change lists, and the new one is the one with this description and the
  // highest id (ids only grow).
  if (auto status = std::dynamic_pointer_cast<const WorkspaceHelper::UpdateChangelistsStatusResult>(result);
      status && status->Succeeded() && status->ChangeLists) {
    // Zero stands for "no match", in which case no id is printed and the exit code still comes
    // from the result. The description must match exactly. If the reply holds 3 "Fix", 5 "Other"
    // and 7 "Fix" after creating "Fix", newest goes from 0 to 3 to 7, and 7 is printed.
    std::uint64_t newest = 0;
    for (const auto& changeList : *status->ChangeLists)
      if (changeList && changeList->Description == description) newest = std::max(newest, changeList->Id);
    if (newest != 0) Console::Out("Changelist created: " + std::to_string(newest));
  }
  return TAVCLI::ExitCodeFromResult(result.get());
}

int ExecuteDeleteChangelist(TAVCLI& program, const Args& args) {
  std::string clid;
  // The id stays text from here to the request. It is not parsed as a number, so a malformed one
  // is not caught at this point.
  if (!RequireOption(args, "clid", clid)) return 2;
  WorkspaceHelper::DeleteChangelistParams params;
  params.CLID = clid;
  return RunPlain(program, args, "DeleteChangelist", params);
}

int ExecuteEditChangelist(TAVCLI& program, const Args& args) {
  std::string clid, description;
  // The options are checked one after the other and the first failure ends the command. With both
  // missing, the user is told about clid alone.
  if (!RequireOption(args, "clid", clid)) return 2;
  if (!RequireDescription(args, description)) return 2;
  WorkspaceHelper::EditChangelistParams params;
  params.CLID = clid;
  params.Description = description;
  return RunPlain(program, args, "EditChangelist", params);
}

int ExecuteSubmitWorkspaceChangelist(TAVCLI& program, const Args& args) {
  std::string clid, description;
  // The description is required here as well, even if the change list already has one, and it
  // travels in the same request as the id.
  if (!RequireOption(args, "clid", clid)) return 2;
  if (!RequireDescription(args, description)) return 2;
  WorkspaceHelper::SubmitWorkspaceCLParams params;
  params.CLID = clid;
  params.Description = description;
  return RunPlain(program, args, "SubmitWorkspaceChangelist", params);
}

int ExecuteSubmitWorkspaceFiles(TAVCLI& program, const Args& args) {
  // Either option can supply the paths, so the error below names both and appears when the
  // combined list is empty.
  std::vector<std::string> files = Args::ParseFilesArg(args.TryGetOption("files"), args.TryGetOption("file"));
  if (files.empty()) {
    Console::Err("Missing required option: file/files");
    return 2;
  }
  std::string description;
  if (!RequireDescription(args, description)) return 2;
  WorkspaceHelper::SubmitWorkspaceFilesParams params;
  // Files needs a list in it before the loop reaches through it with the arrow operator.
  params.Files = WorkspaceHelper::StringList();
  // Relative paths are resolved here, while the directory the user typed them in is still known,
  // so the request does not depend on it.
  for (const auto& file : files) params.Files->emplace_back(Absolute(file));
  params.Description = description;
  return RunPlain(program, args, "SubmitWorkspaceFiles", params);
}

// ---- list-workspace-cls ----

int ExecuteListChangelists(TAVCLI& program, const Args& args) {
  std::vector<std::string> tags;
  // An absent or blank option means no filter. A value that is given but cannot be parsed ends the
  // command with 2 before the workspace is bound.
  if (auto value = args.TryGetOption("tags"); value && !IsBlank(*value)) {
    auto parsed = TAVCLI::ParseTagsOption(value);
    if (!parsed.Ok) {
      Console::Err(parsed.Error);
      return 2;
    }
    tags = std::move(parsed.Items);
  }
  std::string name;
  int code = 0;
  auto result =
      RunRequest(program, args, false, "ListChangelists",
                 Utils::SerializeObjectToJsonString(WorkspaceHelper::ListChangelistsParams(), true), name, code);
  if (code != 0) return code;
  // The cast gives null for a missing result as well as for one of another type. A failed result
  // of another type keeps its own exit code, and the remaining cases get the general message and
  // 1.
  auto list = std::dynamic_pointer_cast<const WorkspaceHelper::ListChangelistsResult>(result);
  if (!list) {
    if (result && !result->Succeeded()) return TAVCLI::ExitCodeFromResult(result.get());
    Console::Err("Failed to list changelists.");
    return 1;
  }
  if (!list->Succeeded()) return TAVCLI::ExitCodeFromResult(list.get());
  // Null entries are dropped here, because the filter, the sort and the printing below dereference
  // each pointer without a test.
  std::vector<std::shared_ptr<WorkspaceCL>> changeLists;
  for (const auto& entry : list->ChangeLists.value_or(std::vector<std::shared_ptr<WorkspaceCL>>()))
    if (entry) changeLists.push_back(entry);
  // Tags are trimmed and lower-cased, so " Review" and "review" become one entry. If the option
  // held nothing but blank items, the set stays empty and the list is not filtered.
  std::set<std::string> wanted;
  for (const auto& tag : tags)
    if (!IsBlank(tag)) wanted.insert(Utils::ToLowerInvariant(TrimBlank(tag)));
  if (!wanted.empty()) {
    // The predicate returns true to remove. A change list stays when at least one tag found in its
    // description is wanted. The tag's value plays no part, and a description without tags is
    // removed. With review,urgent wanted, a change list tagged only Urgent stays.
    std::erase_if(changeLists, [&wanted](const std::shared_ptr<WorkspaceCL>& changeList) {
      auto found = Utils::EvaluateTags(changeList->Description.value_or(std::string()));
      if (!found) return true;
      for (const auto& [tag, value] : *found)
        if (wanted.count(Utils::ToLowerInvariant(TrimBlank(tag)))) return false;
      return true;
    });
  }
  // Sorts by ascending id and then by name without regard to case. Entries equal in both keep the
  // order of the reply.
  std::stable_sort(changeLists.begin(), changeLists.end(), [](const auto& a, const auto& b) {
    if (a->Id != b->Id) return a->Id < b->Id;
    return CompareIgnoringCase(a->Name(), b->Name()) < 0;
  });
  std::string header = "Workspace: " + name;
  // The path is looked up by the workspace name and left out when empty, so the header reads
  // "Workspace: main  (/work/main)" or just "Workspace: main".
  if (const std::string path = TAVCLI::WorkspacePathOf(name); !path.empty()) header += "  (" + path + ")";
  Console::Out(header);
  // An empty list is a success, whether the workspace has no change lists or the tag filter
  // removed them all.
  if (changeLists.empty()) {
    Console::Out("No changelists found.");
    return 0;
  }
  Console::Out("Changelists:");
  for (const auto& changeList : changeLists) {
    // This is the number of file WUIDs in the change list. The show command prints the same count
    // as "Files" and takes its "Ops" from the reply.
    const std::size_t files = changeList->GetCopyOfAllFileWUIDs().size();
    // Both prefixes are two characters wide, which keeps the names aligned. A default change list
    // with three files gives "* default  ops:3  Fix crash".
    Console::Out(std::string(IsDefault(*changeList) ? "* " : "  ") + changeList->Name() +
                 "  ops:" + std::to_string(files) + "  " + OrPlaceholder(changeList->Description, "<no description>"));
  }
  return 0;
}

// ---- show-workspace-cl ----

int ExecuteShowChangelist(TAVCLI& program, const Args& args) {
  std::string clid;
  if (!RequireOption(args, "clid", clid)) return 2;
  bool ops = false;
  // An absent option gives false. A value that is not a boolean is a usage error and is not
  // treated as false.
  if (!args.TryGetBool("ops", false, ops)) {
    Console::Err("Invalid boolean value for: ops (expected true/false or 1/0)");
    return 2;
  }
  // A bare --ops without a value is looked for among the positional words and would otherwise be
  // ignored without notice. The search is skipped when ops is already true, since the user then
  // gets the operations anyway.
  if (!ops)
    for (const auto& word : args.Positionals)
      if (NameComparison::EqualsIgnoreCase(word, "--ops")) {
        Console::Err("Invalid option format: --ops (use --ops:true)");
        return 2;
      }
  WorkspaceHelper::ShowChangelistParams params;
  params.CLID = clid;
  // The operations are requested only when they will be printed.
  params.IncludeOperations = ops;
  std::string name;
  int code = 0;
  auto result =
      RunRequest(program, args, false, "ShowChangelist", Utils::SerializeObjectToJsonString(params, true), name, code);
  if (code != 0) return code;
  auto shown = std::dynamic_pointer_cast<const WorkspaceHelper::ShowChangelistResult>(result);
  if (!shown) {
    if (result && !result->Succeeded()) return TAVCLI::ExitCodeFromResult(result.get());
    Console::Err("Failed to retrieve changelist.");
    return 1;
  }
  if (!shown->Succeeded()) return TAVCLI::ExitCodeFromResult(shown.get());
  // A successful reply without a change list means that the id matched nothing. It ends with 2,
  // unlike the unusable reply above, which ends with 1.
  if (!shown->ChangeList) {
    Console::Err("Changelist not found.");
    return 2;
  }
  const WorkspaceCL& changeList = *shown->ChangeList;
  const std::string path = TAVCLI::WorkspacePathOf(name);
  Console::Out("Workspace:");
  TAVCLI::PrintKeyValues({{"Name", name}, {"Path", path.empty() ? "<none>" : path}}, "  ");
  // The date text of the change list wins. Without it, a nonzero timestamp is printed as the bare
  // number, with no conversion to a calendar date.
  std::string date;
  if (changeList.Date && !IsBlank(*changeList.Date))
    date = *changeList.Date;
  else if (changeList.Timestamp != 0)
    date = std::to_string(changeList.Timestamp);
  else
    date = "<none>";
  Console::Out("Changelist:");
  // The operation count is a field of its own in the reply and is printed even when the operations
  // were not requested.
  TAVCLI::PrintKeyValues({{"ID", changeList.Name()},
                          {"Ops", std::to_string(shown->OperationCount)},
                          {"Files", std::to_string(changeList.GetCopyOfAllFileWUIDs().size())},
                          {"User", OrPlaceholder(changeList.User, "<none>")},
                          {"Date", date},
                          {"Description", OrPlaceholder(changeList.Description, "<no description>")}},
                         "  ");
  if (!ops) return 0;
  Console::Out("");
  Console::Out("Operations:");
  // As in the listing, null entries are removed first so that the sort and the printing can
  // dereference freely.
  std::vector<std::shared_ptr<FileOperation>> operations;
  for (const auto& operation : shown->Operations.value_or(FileOperationArray()))
    if (operation) operations.push_back(operation);
  if (operations.empty()) {
    Console::Out("  <none>");
    return 0;
  }
  // Sorts by F, then by Op, both without regard to case, and then by SID. Each condition holds
  // when the comparison is not zero, so the first difference decides. Missing texts compare as
  // empty and come first.
  std::stable_sort(operations.begin(), operations.end(), [](const auto& a, const auto& b) {
    if (int c = CompareIgnoringCase(a->F.value_or(""), b->F.value_or(""))) return c < 0;
    if (int c = CompareIgnoringCase(a->Op.value_or(""), b->Op.value_or(""))) return c < 0;
    return a->SID < b->SID;
  });
  for (const auto& operation : operations)
    Console::Out("  " + OrPlaceholder(operation->Op, "<op>") + "  " + OrPlaceholder(operation->F, "<file>") + "  (" +
                 OrPlaceholder(operation->Repo, "<repo>") + "/" + OrPlaceholder(operation->B, "<branch>") + ")");
  return 0;
}

// ---- Help ----

void PrintHelpCreateChangelist() {
  PrintLines({"Usage:", "  TAVCLI create-workspace-cl --description:<text> [options]", "",
              "Required options:", "  --description:<text>            Description", "",
              "Options:", "  --workspace:<name>              Workspace name (optional if inferred)", "",
              "Notes:", TAVCLI::kDescriptionLimitNote.data(), ""});
}

void PrintHelpListChangelists() {
  PrintLines({"Usage:", "  TAVCLI list-workspace-cls [options]", "",
              "Options:", "  --workspace:<name>              Workspace name (optional if inferred)",
              "  --tags:<csv-or-json>            Filter by tags extracted from description (match any tag)",
              "                                 Examples: --tags:review,urgent  OR  --tags:[\"review\",\"urgent\"]", "",
              "Output:", "  Prints changelist id, name, operation count, and a short description.",
              "  The default changelist is marked with '*'.", ""});
}

void PrintHelpDeleteChangelist() {
  PrintLines({"Usage:", "  TAVCLI delete-workspace-cl --clid:<id> [options]", "",
              "Required options:", "  --clid:<id>                     Workspace changelist id", "",
              "Options:", "  --workspace:<name>              Workspace name (optional if inferred)", ""});
}

void PrintHelpShowChangelist() {
  // The default stated for --ops repeats the false passed to TryGetBool in ExecuteShowChangelist,
  // so the two must change together.
  PrintLines({"Usage:", "  TAVCLI show-workspace-cl --clid:<id> [options]", "",
              "Required options:", "  --clid:<id>                     Workspace changelist id (or name like 'default')",
              "", "Options:", "  --workspace:<name>              Workspace name (optional if inferred)",
              "  --ops:true|false                Print all operations in the changelist (default: false)", ""});
}

void PrintHelpEditChangelist() {
  PrintLines({"Usage:", "  TAVCLI edit-workspace-cl --clid:<id> --description:<text> [options]", "",
              "Required options:", "  --clid:<id>                     Workspace changelist id (or name like 'default')",
              "  --description:<text>            Description", "",
              "Options:", "  --workspace:<name>              Workspace name (optional if inferred)", "",
              "Notes:", "  - The default changelist cannot be modified.", TAVCLI::kDescriptionLimitNote.data(), ""});
}

void PrintHelpSubmitWorkspaceChangelist() {
  PrintLines({"Usage:", "  TAVCLI submit-changelist --clid:<id> --description:<text> [options]", "",
              "Required options:", "  --clid:<id>                     Workspace changelist id",
              "  --description:<text>            Description", "",
              "Options:", "  --workspace:<name>              Workspace name (optional if inferred)", "",
              "Notes:", TAVCLI::kDescriptionLimitNote.data(), ""});
}

void PrintHelpSubmitWorkspaceFiles() {
  // Neither --file nor --files is listed as required by itself, because either one is enough.
  // Leaving out both is the usage error.
  PrintLines({"Usage:", "  TAVCLI submit-files --file:<path> --description:<text> [options]",
              "  TAVCLI submit-files --files:<list> --description:<text> [options]", "",
              "Required options:", "  --description:<text>            Description", "",
              "Options:", "  --workspace:<name>              Workspace name (optional if inferred)",
              "  --file:<path>                  Single file path",
              "  --files:<list>                File list: JSON ([\"a\",\"b\"]) or CSV (a,b)", "",
              "Notes:", TAVCLI::kDescriptionLimitNote.data(), ""});
}

void AddCommands(TAVCLI& program, TAVCLI::CommandMap& map) {
  // The handlers are plain function pointers, so a lambda with captures cannot be registered here.
  // The last parameter names further options that a command accepts beyond the shared workspace
  // ones.
  auto add = [&](const char* name, int (*execute)(TAVCLI&, const Args&), void (*help)(),
                 std::vector<std::string> more = {}) {
    program.AddCommand(map, name, execute, help, TAVCLI::SharedOptions::Workspace, std::move(more));
  };
  add("create-workspace-cl", &ExecuteCreateChangelist, &PrintHelpCreateChangelist);
  add("list-workspace-cls", &ExecuteListChangelists, &PrintHelpListChangelists);
  add("show-workspace-cl", &ExecuteShowChangelist, &PrintHelpShowChangelist);
  add("edit-workspace-cl", &ExecuteEditChangelist, &PrintHelpEditChangelist);
  add("delete-workspace-cl", &ExecuteDeleteChangelist, &PrintHelpDeleteChangelist);
  add("submit-changelist", &ExecuteSubmitWorkspaceChangelist, &PrintHelpSubmitWorkspaceChangelist);
  // A directory is taken and left unused: only files are submitted by name.
  add("submit-files", &ExecuteSubmitWorkspaceFiles, &PrintHelpSubmitWorkspaceFiles, {"directory"});
}

}  // namespace tavrin::changelist_commands

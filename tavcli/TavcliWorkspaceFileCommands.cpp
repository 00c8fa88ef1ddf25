// File-operation, sync and reconcile commands: each checks its options, binds the workspace,
// sends its named request(s) to the WorkspaceHelper and prints what the command prints.
#include <algorithm>
#include <filesystem>

#include "Common/Json/JsonUtils.h"
#include "Common/files/UtilsWorkspaces.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "WorkspaceHelper/WorkspaceHelper.h"
#include "tavcli/Tavcli.h"
#include "tavcli/TavcliConsole.h"

namespace tavrin {

namespace {

using StringList = WorkspaceHelper::StringList;

// Each entry goes to Console::Out in its own call, so an empty string in a help list makes the gap
// between two sections.
void PrintLines(std::initializer_list<const char*> lines) {
  for (const char* line : lines) Console::Out(line);
}

// The entry made absolute against the current folder and normalised; an absolute entry keeps its path.
std::string Absolute(const std::string& entry) {
  // The error_code overload is used so that a failure gives the text back unchanged instead of
  // throwing. The normalising step works on the text alone: with the current folder /work,
  // "src/../a.txt" becomes "/work/a.txt", whether or not that file exists, and links are not
  // resolved.
  std::error_code ec;
  auto full = std::filesystem::absolute(std::filesystem::path(entry), ec);
  if (ec) return entry;
  return full.lexically_normal().string();
}

// Merges the files and file options through ParseFilesArg, then makes each entry absolute against
// the folder the command was started in, so the paths in the request do not depend on that folder.
// An empty result is how the callers tell that no file was named.
std::vector<std::string> GatherAllFilesFromArgs(const TAVCLI::ParsedArgs& args) {
  std::vector<std::string> files =
      TAVCLI::ParsedArgs::ParseFilesArg(args.TryGetOption("files"), args.TryGetOption("file"));
  for (auto& file : files) file = Absolute(file);
  return files;
}

// A JSON list of texts (a braced list read as a bracketed one); false when it does not parse.
bool ParseJsonList(std::string text, std::vector<std::string>& items) {
  // The text must not be empty, because front() and back() are read without a check; callers make
  // sure of that by testing LooksLikeList first. Only the outer pair is swapped, so {"a","b"} is
  // parsed as ["a","b"].
  if (text.front() == '{') {
    text.front() = '[';
    text.back() = ']';
  }
  // Elements are optional so that a null inside the list can be read and then dropped along with
  // blank texts: ["a",null," "] adds just "a". Items are appended to what the caller passed, and
  // nothing is added when parsing fails.
  auto list = Utils::DeserializeFromJsonString<std::vector<std::optional<std::string>>>(text);
  if (!list) return false;
  for (const auto& item : *list)
    if (item && !IsBlank(*item)) items.push_back(*item);
  return true;
}

// Both ends must be of the same kind, so "[a}" counts as a plain path. The size test comes first
// because front() and back() are undefined on an empty view.
bool LooksLikeList(std::string_view text) {
  return text.size() >= 2 &&
         ((text.front() == '[' && text.back() == ']') || (text.front() == '{' && text.back() == '}'));
}

// Only the bracketed or braced form is split. Unlike the files option there is no comma form here:
// "a,b" is taken as one directory with a comma in its name.
std::vector<std::string> GatherAllDirectoriesFromArgs(const TAVCLI::ParsedArgs& args) {
  std::vector<std::string> directories;
  const auto value = args.TryGetOption("directory");
  if (!value || IsBlank(*value)) return directories;
  const std::string text(TrimBlank(*value));
  if (LooksLikeList(text)) {
    // A list that does not parse ends up as no directories at all, so a caller that needs a source
    // reports it as a missing option. ExecuteSync does its own parsing because for it an empty
    // list has a meaning.
    if (!ParseJsonList(text, directories)) directories.clear();
  } else {
    directories.push_back(text);
  }
  for (auto& directory : directories) directory = Absolute(directory);
  return directories;
}

// A file option naming a folder or a symbolic link is refused before the workspace is bound; false
// after writing why.
bool CheckFileEntries(const std::vector<std::string>& files) {
  namespace fs = std::filesystem;
  for (const auto& file : files) {
    std::error_code ec;
    // symlink_status looks at the entry itself and not at its target, which is what lets a link be
    // recognised. A path that does not exist gives a status that is neither link nor folder and
    // passes, so a file already gone from disk can still be named, for example for a delete.
    const fs::file_status status = fs::symlink_status(file, ec);
    // The link test comes before the folder test and is made on the unfollowed status, so a link
    // that points to a folder is refused as a link and is not answered with the advice to use the
    // directory option.
    if (fs::is_symlink(status)) {
      Console::Err("Invalid value for: file (" + file + " is a symbolic link: links are not followed or stored)");
      return false;
    }
    if (fs::is_directory(status)) {
      Console::Err("Invalid value for: file (" + file + " is a folder: --directory:" + file + " takes it)");
      return false;
    }
  }
  return true;
}

// Turns the plain strings into the list type that the request parameters use, keeping their order
// and any duplicates.
StringList ToList(const std::vector<std::string>& items) {
  StringList list;
  for (const auto& item : items) list.push_back(item);
  return list;
}

// The clid option: 0 when the text is good, else the exit code (message written).
int ReadClid(const TAVCLI::ParsedArgs& args, bool blankIsDefault, std::string& clid) {
  const auto value = args.TryGetOption("clid");
  // Set before any return, so a caller that gets 0 for a missing or blank option can use "0"
  // without a test of its own.
  clid = "0";
  if (!value) return 0;
  if (IsBlank(*value)) {
    // Sync and clean-workspace let a blank value stand for the default; add, edit, delete and move
    // refuse it, so "--clid:" with nothing after it cannot quietly send their work to changelist
    // 0.
    if (blankIsDefault) return 0;
    Console::Err("Invalid value for: clid (expected an integer >= 0)");
    return 2;
  }
  const std::string text(TrimBlank(*value));
  std::uint64_t id = 0;
  // The text is not empty here, since blank values have left already, so front() may be read. The
  // separate sign test refuses input such as "-5" no matter how the parser treats a minus.
  if (!WorkspaceCL::TryParseId(text, id) || text.front() == '-') {
    Console::Err("Invalid value for: clid (expected an integer >= 0)");
    return 2;
  }
  // The trimmed text is passed on rather than the parsed number, because the request parameters
  // carry the id as a string; id serves only for the check.
  clid = text;
  return 0;
}

// Returns false only after the message is written, so callers just return exit code 2. The value
// is to be used only when the result is true.
bool ReadBool(const TAVCLI::ParsedArgs& args, const char* name, bool defaultValue, bool& value) {
  if (args.TryGetBool(name, defaultValue, value)) return true;
  Console::Err(std::string("Invalid boolean value for: ") + name + " (expected true/false or 1/0)");
  return false;
}

// Needs the workspace name and not the helper, which is why the commands can call it after the
// workspace is unloaded. When there is no description, or its path is blank, the line ends after
// the name.
void PrintWorkspaceHeader(const std::string& name) {
  std::string line = "Workspace: " + name;
  if (auto desc = Utils::GetWorkspaceDescription<WorkspaceDesc>(name))
    if (desc->WorkspacePath && !IsBlank(*desc->WorkspacePath)) line += "  (" + *desc->WorkspacePath + ")";
  Console::Out(line);
}

std::string Or(const std::optional<std::string>& value, const char* placeholder) {
  return value && !IsBlank(*value) ? *value : placeholder;
}

const char* kWorkspaceLine = "  --workspace:<name>              Workspace name (optional if inferred)";
// For the commands that put files into a changelist. Sync and clean-workspace write their own clid
// line, since there the id names the revision to bring the workspace to.
const char* kClidLine = "  --clid:<id>                    Target workspace changelist id (default: 0)";
const char* kFileLine = "  --file:<path>                  Single file path";
const char* kFilesLine = R"(  --files:<list>                File list: JSON (["a","b"]) or CSV (a,b))";
const char* kDirectoryLine = "  --directory:<path-or-list>     Directory path, or JSON list of directory paths";

// The lock flag adds the line for the option that RunMark reads for edit alone; keep the two in
// step when another command is to accept it.
void PrintMarkHelp(const char* command, bool lock) {
  const std::string word(command);
  Console::Out("Usage:");
  Console::Out("  TAVCLI " + word + " --file:<path> [options]");
  Console::Out("  TAVCLI " + word + " --files:<list> [options]");
  Console::Out("  TAVCLI " + word + " --directory:<path-or-list> [options]");
  PrintLines({"", "Options:", kWorkspaceLine, kClidLine, kFileLine, kFilesLine, kDirectoryLine});
  if (lock) Console::Out("  --lock:true|false              Lock files");
  Console::Out("");
}

}  // namespace

// ---- Help texts -------------------------------------------------------------------------------

void TAVCLI::PrintHelpMarkForAdd() { PrintMarkHelp("add", false); }
void TAVCLI::PrintHelpMarkForEdit() { PrintMarkHelp("edit", true); }
void TAVCLI::PrintHelpMarkForDelete() { PrintMarkHelp("delete", false); }

void TAVCLI::PrintHelpMove() {
  PrintLines({"Usage:", "  TAVCLI move --file:<source> --destination:<path> [options]",
              "  TAVCLI move --directory:<source> --destination:<path> [options]", "", "Options:", kWorkspaceLine,
              kClidLine, "  --file:<path>                  Source file",
              "  --directory:<path>             Source directory",
              "  --destination:<path>           Destination file or directory path", "",
              "Notes:", "  - Specify exactly one source file or directory.",
              "  - Source and destination must be inside the same repository.",
              "  - The move is recorded as a paired source delete and destination add.", ""});
}

// Lists no clid option, because ExecuteRevert does not read one.
void TAVCLI::PrintHelpRevert() {
  PrintLines({"Usage:", "  TAVCLI revert --file:<path> [options]", "  TAVCLI revert --files:<list> [options]",
              "  TAVCLI revert --directory:<path-or-list> [options]", "", "Options:", kWorkspaceLine, kFileLine,
              kFilesLine, kDirectoryLine,
              "  --unchanged:true|false         Revert only unchanged local edit files (default: false)", ""});
}

void TAVCLI::PrintHelpRefreshWorkspace() {
  PrintLines({"Usage:", "  TAVCLI refresh [options]", "", "Options:", kWorkspaceLine, ""});
}

void TAVCLI::PrintHelpCleanWorkspace() {
  PrintLines({"Usage:", "  TAVCLI clean-workspace [options]", "", "Options:", kWorkspaceLine,
              "  --clid:<id>                     Revision changelist id (default: 0 = latest)", "", "Notes:",
              "  - Reverts local file operations, deletes extra files, and force-syncs to the target revision.",
              "  - This is destructive; local changes will be lost.", ""});
}

void TAVCLI::PrintHelpSync() {
  PrintLines({"Usage:", "  TAVCLI sync [options]", "", "Options:", kWorkspaceLine,
              "  --clid:<id>                     Revision changelist id (default: 0 = latest)",
              "  --force:true|false              Force sync (default: false)",
              "  --clfiles:true|false            Sync only files that are part of --clid (default: false)",
              "  --file:<path>                   Single file path (optional)",
              R"(  --files:<list>                  File list: JSON (["a","b"]) or CSV (a,b) (optional))",
              "  --directory:<path>              Directory path (optional; may also be a JSON list)",
              "  --destination:<path>            Download destination path (optional)", "",
              "Notes:", "  - If neither file/files nor directory is specified, syncs the entire workspace.",
              "  - When clfiles is true, clid must be set to a changelist id > 0.",
              "  - If destination is set, files are downloaded there and workspace revision state is not updated.",
              ""});
}

void TAVCLI::PrintHelpReconcile() {
  PrintLines({"Usage:", "  TAVCLI reconcile [options]", "", "Options:", kWorkspaceLine,
              "  --modified:true|false           Show modified files",
              "  --missing:true|false            Show missing files",
              "  --extra:true|false              Show extra files",
              "  --notlatest:true|false          Show files not at latest revision",
              "  --summary:true|false            Print summary counts (default: true)", "",
              "Notes:", "  - If no category filter is specified, all categories are shown.",
              "  - A file may appear in multiple categories.", ""});
}

void TAVCLI::PrintHelpListOps() {
  PrintLines({"Usage:", "  TAVCLI list-ops [options]", "",
              "Options:", "  --workspace:<name>             Workspace name (optional if inferred)",
              "  --user:<name>                  Filter by a single user",
              "  --users:<csv>                  Filter by a comma-separated list of users",
              "  --contains:<text>              Filter by filename substring",
              "  --refresh:true|false           Refresh file operations before listing (default: true)", ""});
}

// ---- add, edit, delete ------------------------------------------------------------------------

namespace {

// Chooses the parameter type, the request name and the extra steps inside RunMark, so the three
// commands share one order of checks.
enum class MarkKind { Add, Edit, Delete };

}  // namespace

// Common body of add, edit and delete. All options are checked before the workspace is bound, so a
// usage error returns 2 without anything to unload; from EnsureWorkspaceLoaded onwards every way
// out must call UnloadBoundWorkspace.
static int RunMark(TAVCLI& program, const TAVCLI::ParsedArgs& args, MarkKind kind) {
  const auto files = GatherAllFilesFromArgs(args);
  const auto directories = GatherAllDirectoriesFromArgs(args);
  if (files.empty() && directories.empty()) {
    Console::Err("Missing required option: file/files/directory");
    return 2;
  }
  if (!CheckFileEntries(files)) return 2;
  bool lock = false;
  if (kind == MarkKind::Edit && !ReadBool(args, "lock", false, lock)) return 2;
  std::string clid;
  if (int code = ReadClid(args, false, clid)) return code;
  WorkspaceHelper* helper = nullptr;
  std::string name;
  // Has to stand before EnsureWorkspaceLoaded, because it concerns the load made there. Only add
  // asks for it in this function, and add is also the kind that sends ReconcileStatus afterwards.
  if (kind == MarkKind::Add) program.ListFolderAheadOnNextLoad();
  // A code other than 0 means the load did not succeed; helper must not be used then. The unload
  // is done on this path too.
  if (int code = program.EnsureWorkspaceLoaded(args, true, false, helper, name)) {
    program.UnloadBoundWorkspace();
    return code;
  }
  int exitCode = 0;
  if (kind == MarkKind::Add) {
    // Add runs a reconcile first and goes on only when it ends with Ok. The result is used for
    // nothing but its code: the files to add come from the options, not from the status list.
    auto reconcile = helper->ProcessRequest(
        "ReconcileStatus", Utils::SerializeObjectToJsonString(WorkspaceHelper::ReconcileStatusParams(), true));
    if (!reconcile || reconcile->Code != ResultCode::Ok) {
      program.UnloadBoundWorkspace();
      // The shared pointer keeps the result alive after the unload, so its code can still be read;
      // it may also be null here, when no result came back.
      return TAVCLI::ExitCodeFromResult(reconcile.get());
    }
  }
  std::shared_ptr<const TavrinResult> result;
  // Each case fills its own parameter type, and the request name must match that type, because the
  // helper receives just the name and the JSON text.
  switch (kind) {
    case MarkKind::Add: {
      WorkspaceHelper::MarkForAddParams params;
      params.CLID = clid;
      params.Files = ToList(files);
      params.Directories = ToList(directories);
      result = TAVCLI::ProcessWorkspaceRequestWithStatus(helper, "MarkForAdd",
                                                         Utils::SerializeObjectToJsonString(params, true));
      break;
    }
    case MarkKind::Edit: {
      WorkspaceHelper::MarkForEditParams params;
      params.CLID = clid;
      params.Lock = lock;
      params.Files = ToList(files);
      params.Directories = ToList(directories);
      result = TAVCLI::ProcessWorkspaceRequestWithStatus(helper, "MarkForEdit",
                                                         Utils::SerializeObjectToJsonString(params, true));
      break;
    }
    case MarkKind::Delete: {
      WorkspaceHelper::MarkForDeleteParams params;
      params.CLID = clid;
      params.Files = ToList(files);
      params.Directories = ToList(directories);
      result = TAVCLI::ProcessWorkspaceRequestWithStatus(helper, "MarkForDelete",
                                                         Utils::SerializeObjectToJsonString(params, true));
      break;
    }
  }
  // Covers all three kinds, so each case has only to set result and break; returning from inside
  // the switch would skip the unload below.
  exitCode = TAVCLI::ExitCodeFromResult(result.get());
  program.UnloadBoundWorkspace();
  return exitCode;
}

int TAVCLI::ExecuteMarkForAdd(const ParsedArgs& args) { return RunMark(*this, args, MarkKind::Add); }
int TAVCLI::ExecuteMarkForEdit(const ParsedArgs& args) { return RunMark(*this, args, MarkKind::Edit); }
int TAVCLI::ExecuteMarkForDelete(const ParsedArgs& args) { return RunMark(*this, args, MarkKind::Delete); }

// ---- move, revert, refresh, clean -------------------------------------------------------------

int TAVCLI::ExecuteMove(const ParsedArgs& args) {
  const auto files = GatherAllFilesFromArgs(args);
  const auto directories = GatherAllDirectoriesFromArgs(args);
  // The sum refuses every other combination in one test: no source gives 0, one file plus one
  // directory gives 2, and "--files:a,b" gives 2 as well.
  if (files.size() + directories.size() != 1) {
    Console::Err("Move requires exactly one source --file or --directory option.");
    return 2;
  }
  if (!CheckFileEntries(files)) return 2;
  const auto destination = args.NonBlankOption("destination");
  if (!destination) {
    Console::Err("Missing required option: destination");
    return 2;
  }
  std::string clid;
  if (int code = ReadClid(args, false, clid)) return code;
  WorkspaceHelper* helper = nullptr;
  std::string name;
  // As with add, this comes before the load, and a reconcile must end with Ok before the Move
  // request is sent.
  ListFolderAheadOnNextLoad();
  if (int code = EnsureWorkspaceLoaded(args, true, false, helper, name)) {
    UnloadBoundWorkspace();
    return code;
  }
  auto reconcile = helper->ProcessRequest(
      "ReconcileStatus", Utils::SerializeObjectToJsonString(WorkspaceHelper::ReconcileStatusParams(), true));
  if (!reconcile || reconcile->Code != ResultCode::Ok) {
    UnloadBoundWorkspace();
    return ExitCodeFromResult(reconcile.get());
  }
  WorkspaceHelper::MoveParams params;
  params.CLID = clid;
  // Exactly one of the two lists has an entry, and the other parameter is left at its default
  // instead of being set to an empty list.
  if (!files.empty()) params.Files = ToList(files);
  if (!directories.empty()) params.Directories = ToList(directories);
  // Resolved like the source, against the current folder, so that both paths in the request are
  // absolute.
  params.Destination = Absolute(*destination);
  auto result = ProcessWorkspaceRequestWithStatus(helper, "Move", Utils::SerializeObjectToJsonString(params, true));
  UnloadBoundWorkspace();
  return ExitCodeFromResult(result.get());
}

// Needs at least one file or directory, so leaving out the options can never turn into a revert of
// the whole workspace.
int TAVCLI::ExecuteRevert(const ParsedArgs& args) {
  const auto files = GatherAllFilesFromArgs(args);
  const auto directories = GatherAllDirectoriesFromArgs(args);
  if (files.empty() && directories.empty()) {
    Console::Err("Missing required option: file/files/directory");
    return 2;
  }
  bool unchanged = false;
  if (!ReadBool(args, "unchanged", false, unchanged)) return 2;
  WorkspaceHelper* helper = nullptr;
  std::string name;
  if (int code = EnsureWorkspaceLoaded(args, true, false, helper, name)) {
    UnloadBoundWorkspace();
    return code;
  }
  WorkspaceHelper::RevertParams params;
  params.Files = ToList(files);
  params.Directories = ToList(directories);
  // Travels with the request, so the choice of which named files count as unchanged is left to the
  // helper.
  params.UnchangedOnly = unchanged;
  auto result = ProcessWorkspaceRequestWithStatus(helper, "Revert", Utils::SerializeObjectToJsonString(params, true));
  UnloadBoundWorkspace();
  return ExitCodeFromResult(result.get());
}

int TAVCLI::ExecuteRefreshWorkspace(const ParsedArgs& args) {
  WorkspaceHelper* helper = nullptr;
  std::string name;
  if (int code = EnsureWorkspaceLoaded(args, false, false, helper, name)) {
    UnloadBoundWorkspace();
    return code;
  }
  auto result = ProcessWorkspaceRequestWithStatus(
      helper, "RefreshWorkspace", Utils::SerializeObjectToJsonString(WorkspaceHelper::RefreshWorkspaceParams(), true));
  UnloadBoundWorkspace();
  return ExitCodeFromResult(result.get());
}

// Takes no file or directory options: the request covers the workspace as a whole and carries only
// the target revision. A missing or blank clid sends "0", which the help text gives as the latest.
int TAVCLI::ExecuteCleanWorkspace(const ParsedArgs& args) {
  std::string clid;
  if (int code = ReadClid(args, true, clid)) return code;
  WorkspaceHelper* helper = nullptr;
  std::string name;
  if (int code = EnsureWorkspaceLoaded(args, false, false, helper, name)) {
    UnloadBoundWorkspace();
    return code;
  }
  WorkspaceHelper::CleanWorkspaceParams params;
  params.CLID = clid;
  auto result =
      ProcessWorkspaceRequestWithStatus(helper, "CleanWorkspace", Utils::SerializeObjectToJsonString(params, true));
  UnloadBoundWorkspace();
  return ExitCodeFromResult(result.get());
}

// ---- sync -------------------------------------------------------------------------------------

int TAVCLI::ExecuteSync(const ParsedArgs& args) {
  const auto files = GatherAllFilesFromArgs(args);
  std::vector<std::string> directories;
  if (auto value = args.TryGetOption("directory"); value && !IsBlank(*value)) {
    const std::string text(TrimBlank(*value));
    if (LooksLikeList(text)) {
      // An unreadable list has to stop the command here. If it were treated as empty, the request
      // would name no directory, and with no files either that means a sync of the entire
      // workspace.
      if (!ParseJsonList(text, directories)) {
        Console::Err("Invalid value for: directory (expected a path or JSON list of paths)");
        return 2;
      }
    } else {
      directories.push_back(text);
    }
  }
  std::string clid;
  if (int code = ReadClid(args, true, clid)) return code;
  bool force = false;
  bool clfiles = false;
  if (!ReadBool(args, "force", false, force)) return 2;
  if (!ReadBool(args, "clfiles", false, clfiles)) return 2;
  // ReadClid also yields "0" when the option is missing, so this catches both a clid left out and
  // one given as 0; neither names a changelist whose files could be picked.
  if (clfiles && clid == "0") {
    Console::Err("Invalid value for: clid (required when clfiles is true)");
    return 2;
  }
  // Stays unset when the option is absent, which is how the request tells a normal sync from a
  // download to another place.
  std::optional<std::string> destinationPath;
  if (auto destination = args.TryGetOption("destination")) {
    // A blank destination is an error and not the same as none, since ignoring it would sync into
    // the workspace although the user asked for the files to go elsewhere.
    if (IsBlank(*destination)) {
      Console::Err("Invalid value for: destination (expected a non-empty path)");
      return 2;
    }
    std::error_code ec;
    auto full = std::filesystem::absolute(std::filesystem::path(std::string(TrimBlank(*destination))), ec);
    // Here a path that cannot be made absolute is refused, whereas Absolute would hand the text
    // back as it was.
    if (ec) {
      Console::Err("Invalid value for: destination (expected a valid path)");
      return 2;
    }
    destinationPath = full.lexically_normal().string();
  }
  WorkspaceHelper* helper = nullptr;
  std::string name;
  if (int code = EnsureWorkspaceLoaded(args, false, false, helper, name)) {
    UnloadBoundWorkspace();
    return code;
  }
  WorkspaceHelper::SyncToRevisionParams params;
  params.Files = ToList(files);
  params.Directories = ToList(directories);
  params.CLID = clid;
  params.Force = force;
  params.SyncOnlyFilesFromChangeList = clfiles;
  params.DestinationPath = destinationPath;
  auto result = ProcessWorkspaceRequestWithStatus(helper, "Sync", Utils::SerializeObjectToJsonString(params, true));
  UnloadBoundWorkspace();
  return ExitCodeFromResult(result.get());
}

// ---- reconcile --------------------------------------------------------------------------------

int TAVCLI::ExecuteReconcile(const ParsedArgs& args) {
  const bool anyFilter = args.TryGetOption("modified") || args.TryGetOption("missing") || args.TryGetOption("extra") ||
                         args.TryGetOption("notlatest");
  // Naming any filter, whatever its value, turns the default of the others to false. With no
  // filter all four are true; "--missing:true" leaves only missing; "--missing:false" leaves none
  // and is refused below. The summary option does not count as a filter.
  const bool defaultValue = !anyFilter;
  bool modified = false, missing = false, extra = false, notLatest = false, summary = true;
  if (!ReadBool(args, "modified", defaultValue, modified) || !ReadBool(args, "missing", defaultValue, missing) ||
      !ReadBool(args, "extra", defaultValue, extra) || !ReadBool(args, "notlatest", defaultValue, notLatest) ||
      !ReadBool(args, "summary", true, summary))
    return 2;
  if (!modified && !missing && !extra && !notLatest) {
    Console::Err("Invalid filter selection: at least one of modified, missing, extra, or notlatest must be true.");
    return 2;
  }
  WorkspaceHelper* helper = nullptr;
  std::string name;
  // These three calls concern the load that follows, so they must stay ahead of
  // EnsureWorkspaceLoaded.
  ListFolderAheadOnNextLoad();
  NoFileServersOnNextLoad();
  RefreshAheadOnNextLoad();
  if (int code = EnsureWorkspaceLoaded(args, false, false, helper, name)) {
    UnloadBoundWorkspace();
    return code;
  }
  auto result = ProcessWorkspaceRequestWithStatus(
      helper, "ReconcileStatus", Utils::SerializeObjectToJsonString(WorkspaceHelper::ReconcileStatusParams(), true));
  UnloadBoundWorkspace();
  // Only a real result with a failing code leaves here. A null result goes on to the cast, which
  // gives null for it and for a result of another type, and so ends in the message with exit code
  // 1.
  if (result && result->Code != ResultCode::Ok) return ExitCodeFromResult(result.get());
  auto status = std::dynamic_pointer_cast<const WorkspaceHelper::ReconcileStatusResult>(result);
  if (!status) {
    Console::Err("Failed to reconcile workspace.");
    return 1;
  }
  PrintWorkspaceHeader(name);
  using FileStatus = WorkspaceHelper::ReconcileStatusResult::FileStatus;
  // Holds plain pointers into status->Files, so status must live until the last row is printed. A
  // null entry is skipped, and a file is taken once even when it fits several of the wanted
  // categories.
  std::vector<const FileStatus*> selected;
  if (status->Files)
    for (const auto& file : *status->Files)
      if (file && ((modified && file->Modified) || (missing && file->Missing) || (extra && file->Extra) ||
                   (notLatest && file->NotLatest)))
        selected.push_back(file.get());
  // Orders by name without regard to case. The sort is stable, so names that compare equal keep
  // the order in which the helper sent them, and a file without a name sorts as empty text.
  std::stable_sort(selected.begin(), selected.end(), [](const FileStatus* a, const FileStatus* b) {
    return IgnoreCaseLess()(a->File.value_or(""), b->File.value_or(""));
  });
  // Finding nothing is a success, and the summary is not printed in that case even when it is
  // switched on.
  if (selected.empty()) {
    Console::Out("No matching files found.");
    return 0;
  }
  Console::Out("Files:");
  int modifiedCount = 0, missingCount = 0, extraCount = 0, notLatestCount = 0;
  // The filters decide which files are listed, but the labels and counts show every state of a
  // listed file. With "--missing:true", a file that is missing and also not at the latest revision
  // gets both labels and raises both counts.
  for (const FileStatus* file : selected) {
    std::vector<std::string> labels;
    if (file->Modified) {
      labels.push_back("modified");
      ++modifiedCount;
    }
    if (file->Missing) {
      labels.push_back("missing");
      ++missingCount;
    }
    if (file->Extra) {
      labels.push_back("extra");
      ++extraCount;
    }
    if (file->NotLatest) {
      // Shows the current revision before the latest: 3 and 5 give "not-latest #3/5".
      labels.push_back("not-latest #" + std::to_string(file->CurrentRevision) + "/" +
                       std::to_string(file->LatestRevision));
      ++notLatestCount;
    }
    std::string joined;
    // The separator is added only once something has been joined, so "modified" and "not-latest
    // #3/5" become "modified, not-latest #3/5" with no comma in front.
    for (const auto& label : labels) joined += (joined.empty() ? "" : ", ") + label;
    Console::Out("  " + Or(file->File, "<file>") + "  [" + joined + "]");
  }
  if (summary) {
    Console::Out("Summary:");
    // Counts rows, so the category counts can add up to more: one file that is modified and not
    // latest gives Files 1, Modified 1 and Not latest 1.
    Console::Out("  Files: " + std::to_string(selected.size()));
    Console::Out("  Modified: " + std::to_string(modifiedCount));
    Console::Out("  Missing: " + std::to_string(missingCount));
    Console::Out("  Extra: " + std::to_string(extraCount));
    Console::Out("  Not latest: " + std::to_string(notLatestCount));
  }
  return 0;
}

// ---- list-ops ---------------------------------------------------------------------------------

int TAVCLI::ExecuteListOps(const ParsedArgs& args) {
  const auto user = args.TryGetOption("user");
  const auto users = args.TryGetOption("users");
  const bool hasUser = user && !IsBlank(*user);
  const bool hasUsers = users && !IsBlank(*users);
  WorkspaceHelper::ListOpsParams params;
  // Both options may be given together and are then merged: user "u1" with users "u2,u3" is sent
  // as "u1,u2,u3". With neither, Users keeps its default.
  if (hasUser && hasUsers)
    params.Users = *user + "," + *users;
  else if (hasUser)
    params.Users = *user;
  else if (hasUsers)
    params.Users = *users;
  if (auto contains = args.TryGetOption("contains"); contains && !IsBlank(*contains)) params.FileContains = *contains;
  bool refresh = true;
  if (!ReadBool(args, "refresh", true, refresh)) return 2;
  params.Refresh = refresh;
  WorkspaceHelper* helper = nullptr;
  std::string name;
  if (int code = EnsureWorkspaceLoaded(args, false, false, helper, name)) {
    UnloadBoundWorkspace();
    return code;
  }
  auto result = ProcessWorkspaceRequestWithStatus(helper, "ListOps", Utils::SerializeObjectToJsonString(params, true));
  UnloadBoundWorkspace();
  // Same order as in ExecuteReconcile: a failing code is returned first, and a null or unexpected
  // result is then reported after the cast.
  if (result && result->Code != ResultCode::Ok) return ExitCodeFromResult(result.get());
  auto list = std::dynamic_pointer_cast<const WorkspaceHelper::ListOpsResult>(result);
  if (!list) {
    Console::Err("Failed to list operations.");
    return 1;
  }
  PrintWorkspaceHeader(name);
  // Any one of the three is enough to call the list empty; the pointer is tested before it is
  // followed.
  if (list->OperationCount == 0 || !list->Operations || list->Operations->empty()) {
    Console::Out("No active operations found.");
    return 0;
  }
  using Op = WorkspaceHelper::UEFileOperation;
  // These pointers refer to entries owned by list, which stays alive to the end of the method;
  // null entries are left out so that the comparison and the printing need no test.
  std::vector<const Op*> ops;
  for (const auto& op : *list->Operations)
    if (op) ops.push_back(op.get());
  auto opText = [](const Op* op) { return op->Op.value_or(""); };
  // Compares F first, then Op, then U, all without regard to case. Each key is tried both ways
  // round, and the next one decides only when neither side is less, which gives the consistent
  // order that the sort requires.
  std::stable_sort(ops.begin(), ops.end(), [&](const Op* a, const Op* b) {
    const IgnoreCaseLess less;
    const std::string fa = a->F.value_or(""), fb = b->F.value_or("");
    if (less(fa, fb)) return true;
    if (less(fb, fa)) return false;
    const std::string oa = opText(a), ob = opText(b);
    if (less(oa, ob)) return true;
    if (less(ob, oa)) return false;
    return less(a->U.value_or(""), b->U.value_or(""));
  });
  Console::Out("Operations:");
  for (const Op* op : ops) {
    const std::string opName = opText(op);
    // The name is wrapped in std::string so that both branches have the same type. Missing fields
    // show their placeholder, so a row without Repo and B still ends in "(<repo>/<branch>)".
    Console::Out("  " + (IsBlank(opName) ? std::string("<op>") : opName) + "  " + Or(op->F, "<file>") +
                 "  user:" + Or(op->U, "<user>") + "  (" + Or(op->Repo, "<repo>") + "/" + Or(op->B, "<branch>") + ")");
  }
  return 0;
}

}  // namespace tavrin

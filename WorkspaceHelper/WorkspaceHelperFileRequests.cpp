// The file-operation, sync and status requests of WorkspaceHelper, and the shared operations that
// turn caller paths into workspace names and report file states and active file operations.
#include <algorithm>
#include <filesystem>
#include <type_traits>
#include <unordered_set>

#include "Common/Json/JsonUtils.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/Reconciler.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/ops/FileOperationTable.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/store/RevisionTables.h"
#include "Workspace/transfer/ServerRefresh.h"
#include "WorkspaceHelper/WorkspaceHelper.h"

namespace tavrin {

namespace {

namespace fs = std::filesystem;

bool NotBlank(const std::optional<std::string>& text) { return text && !IsBlank(*text); }

// Text made of slashes alone, or empty, gives empty text. Backslashes are left, so callers convert
// them first. Traced for "//srv/a/": the first other character is at 2, the last at 6, and the 5
// characters from 2 are "srv/a".
std::string TrimSlashes(std::string text) {
  const auto first = text.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('/');
  return text.substr(first, last - first + 1);
}

// Removes both kinds of separator, and as many as there are. "/ws//" becomes "/ws", and a bare "/"
// becomes empty, a case IsUnderWorkspace has to handle.
std::string TrimTrailingSeparators(std::string text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

// The size test comes first so that the cut piece is as long as the prefix. Callers put a
// separator at the end of the prefix; without it "/ws2" would match "/ws".
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && NameComparison::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// The state bits of a workspace file, from its flags right after its compare with the disk.
std::int32_t StateBits(std::int32_t flags) {
  // The bits are the reply's own numbering, separate from the flag values, so callers depend on
  // these numbers staying put. The two modified flags share bit 2. A file that is present and
  // hinted as modified gives 2 + 16 = 18.
  std::int32_t bits = 0;
  if (flags & kIgnore) bits |= 1;
  if (flags & (kModified | kHintModified)) bits |= 2;
  if (flags & kHintMissing) bits |= 4;
  if (flags & kHintExtra) bits |= 8;
  if (flags & kPresentOnWorkspace) bits |= 16;
  if (flags & kMarkedForAdd) bits |= 32;
  return bits;
}

}  // namespace

// ---- Paths ----

std::string WorkspaceHelper::NormalizeFullPath(const std::optional<std::string>& path) const {
  // Null or blank text becomes empty and ends up as the workspace root, so callers for whom that
  // is wrong must refuse blank input first. Traced with root "/ws": "src\..\a.txt" becomes
  // "src/../a.txt", then "/ws/src/../a.txt", then "/ws/a.txt".
  std::string text(TrimBlank(path.value_or(std::string())));
  // On systems where a backslash is an ordinary file name character, the path would otherwise be
  // one long name, and its ".." parts would not be resolved.
  std::replace(text.begin(), text.end(), '\\', '/');
  fs::path full(text);
  if (!full.is_absolute()) full = fs::path(Root()) / full;
  // Relative segments are resolved on the text alone: nothing on disk decides where ".." leads.
  return TrimTrailingSeparators(full.lexically_normal().string());
}

bool WorkspaceHelper::IsUnderWorkspace(const std::optional<std::string>& fullPath) const {
  // The root is normalised here, but the candidate just loses its trailing separators. Callers
  // must pass a path from NormalizeFullPath, or a ".." in it could lead out of the root and still
  // match the prefix.
  const std::string root = TrimTrailingSeparators(fs::path(Root()).lexically_normal().string());
  const std::string candidate = TrimTrailingSeparators(fullPath.value_or(std::string()));
  // Without this, an empty root would leave "/" as the prefix below, and that matches any path
  // starting with a slash.
  if (root.empty()) return false;
  // The root itself counts as inside. Callers that need a file have to rule it out themselves.
  if (NameComparison::EqualsIgnoreCase(candidate, root)) return true;
  // The separator is part of the prefix, so "/ws2/a" is not inside "/ws". Both kinds are tried, as
  // the normalised path uses the platform's own.
  return StartsWithIgnoringCase(candidate, root + "\\") || StartsWithIgnoringCase(candidate, root + "/");
}

// Three outcomes that callers must keep apart: nothing for a path outside the workspace, empty
// text for the root itself, and otherwise the name from the root down. File requests reject the
// first two, while directory requests take the root as id 0.
std::optional<std::string> WorkspaceHelper::NormalizeWorkspacePath(const std::optional<std::string>& path) const {
  const std::string full = NormalizeFullPath(path);
  if (!IsUnderWorkspace(full)) return std::nullopt;
  const std::string root = TrimTrailingSeparators(fs::path(Root()).lexically_normal().string());
  // The path is known to be inside, so being no longer than the root means it is the root. With
  // root "/ws", the path "/ws/src/a.txt" goes on to the conversion.
  if (full.size() <= root.size()) return std::string();
  // Workspace names start with "/" ("/src/a.txt").
  return Utils::ConvertFullFilenameToWorkspaceFilename(full, root);
}

// ---- Shared operations ----

WorkspaceHelper::UERepositoryFileOperationsList WorkspaceHelper::FetchAllRepositoryFileOperations() {
  UERepositoryFileOperationsList out;
  auto workspace = LoadedWorkspace();
  if (!workspace) return out;
  // One entry is made for each repository link, and a link without operations still gets its
  // entry, with an empty list. With no workspace loaded the whole list is empty.
  for (const auto& link : workspace->Model().CopyListOfRepositoryLinks()) {
    auto entry = std::make_shared<UERepositoryFileOperations>();
    entry->UID = std::to_string(link->UID());
    for (const auto& operation : workspace->FileOps().CopyFileOpsOfRepositoryLink(link->UID()))
      if (operation) entry->Ops->push_back(std::make_shared<UEFileOperation>(*operation));
    out.push_back(std::move(entry));
  }
  return out;
}

WorkspaceHelper::DictionaryUInt64Int32 WorkspaceHelper::GenerateFileStatesForFiles(
    const std::optional<StringList>& files) {
  auto workspace = LoadedWorkspace();
  // A missing list and a missing workspace both give an empty result, with no request queued.
  if (!workspace || !files) return DictionaryUInt64Int32();
  // Shared with the worker: a wait that ends early must leave nothing on this stack behind.
  struct Work {
    std::vector<std::pair<std::string, std::uint64_t>> wanted;
    DictionaryUInt64Int32 states;
  };
  auto work = std::make_shared<Work>();
  // Duplicates are found by id and not by spelling, so "src/a.txt" and "src\a.txt" are compared
  // with the disk once.
  std::unordered_set<std::uint64_t> seen;
  for (const auto& entry : *files) {
    if (!entry || entry->empty()) continue;
    const auto name = NormalizeWorkspacePath(entry);
    if (!name || name->empty()) continue;  // outside the workspace: never looked up
    const std::uint64_t wuid = Utils::GenerateUID(*name);
    if (seen.insert(wuid).second) work->wanted.emplace_back(*name, wuid);
  }
  if (work->wanted.empty()) return DictionaryUInt64Int32();
  // The compare with the disk runs on the worker, where the model is changed.
  auto compare = std::make_shared<RequestInvoke>([this, work](Workspace& w) -> std::shared_ptr<const TavrinResult> {
    for (const auto& [name, wuid] : work->wanted) {
      auto file = w.Model().GetWorkspaceFileByWUID(wuid);
      // A file the model does not hold gets no entry in the result. Callers see a missing key,
      // which differs from a state of 0.
      if (!file) {
        LogWarn("Workspace file was not found: " + name);
        continue;
      }
      // The compare must come first: it brings the flags up to date, and StateBits reads them on
      // the next line.
      w.Reconciliation().ReconcileWorkspaceFile(*file);
      work->states.InsertOrAssign(wuid, StateBits(file->Flags()));
    }
    return std::make_shared<TavrinResult>(ResultCode::Ok);
  });
  const ResultPtr done = WaitForRequestToProcess(workspace, compare);
  // The states are used when there is a result, it succeeded and the request completed. If the
  // wait ended early the worker might still be writing to them, so an empty result is returned and
  // the shared block is left to the worker.
  if (!done || !done->Succeeded() || !compare->Completed()) {
    LogWarn("The file states were not read: " + (done ? done->ToString() : std::string("no result")));
    return DictionaryUInt64Int32();
  }
  return work->states;
}

void WorkspaceHelper::ReconcileDirectoriesFromFiles(const std::optional<StringList>& files) {
  auto workspace = LoadedWorkspace();
  if (!workspace || !files) return;
  std::vector<std::string> folders;
  for (const auto& entry : *files) {
    if (!entry) continue;
    // The folder is cut from the text without asking the disk, so it works for files that no
    // longer exist. "src/a.txt" gives "src". A bare "a.txt" has no folder part and is skipped, as
    // is "/a.txt", whose folder part is empty.
    const auto slash = entry->find_last_of("/\\");
    if (slash == std::string::npos) continue;
    std::string folder = entry->substr(0, slash);
    if (IsBlank(folder)) continue;
    std::replace(folder.begin(), folder.end(), '\\', '/');
    // The name serves only as a test for being inside the workspace; the request is made with the
    // full path.
    const auto name = NormalizeWorkspacePath(folder);
    if (!name) continue;  // outside the workspace
    folder = NormalizeFullPath(folder);
    // Folders are compared after normalising, so "src/a.txt" and "src\b.txt" lead to a single
    // reconcile of "src".
    if (folder.empty() || std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
    folders.push_back(folder);
  }
  std::shared_ptr<Request> last;
  for (const auto& folder : folders) {
    last = std::make_shared<RequestReconcileDirectory>(folder, false, true);
    // The address tells the last folder from the others. Those before it are queued without
    // waiting, and the last is left for the wait below: three folders make two plain additions and
    // one wait.
    if (&folder != &folders.back()) workspace->AddRequest(last);
  }
  // The queue runs in order: once the last one ends, the others have.
  if (last) WaitForRequestToProcess(workspace, last);
}

// ---- Handlers ----

namespace {

// The change list a file request names: the default one for blank text or "0".
std::shared_ptr<TavrinResult> ResolveChangeList(Workspace& workspace, const std::optional<std::string>& clid,
                                                std::optional<WorkspaceCL>& target) {
  // Unlike ParseClid of the change-list requests, nothing here handles the printed names: the text
  // must be blank, "0" or something the id parser takes. Null means blank.
  const std::string text(TrimBlank(clid.value_or(std::string())));
  std::uint64_t id = 0;
  if (!text.empty() && text != "0" && !WorkspaceCL::TryParseId(text, id))
    return WorkspaceHelper::Refuse("invalid clid (expected an integer >= 0).");
  auto found = workspace.ChangeLists().GetWorkspaceCL(id);
  // A missing change list is refused unless it is the default one, which is made on the spot. A
  // request with no CLID thus has a target even when the workspace holds no entry for id 0.
  if (!found) {
    if (id != 0) return WorkspaceHelper::Refuse("changelist not found: " + text);
    target = WorkspaceCL();  // the default change list is always id 0
    return nullptr;
  }
  // The request gets a clone, not the object held by the workspace.
  target = found->CloneMe();
  return nullptr;
}

// Why a named path that the marking did not select is not a file of the workspace, in words.
std::string WhyNotMarked(const std::string& fullPath, bool add) {
  // The error code overload is used so that a failed lookup does not throw. The status then
  // matches none of the three kinds and the answer is the last line, "not found".
  std::error_code ec;
  // symlink_status describes the link itself. With plain status a link to a file would pass for a
  // regular file, and the first answer could not be given.
  const fs::file_status status = fs::symlink_status(fullPath, ec);
  if (fs::is_symlink(status)) return "a symbolic link (links are not followed or stored): " + fullPath;
  if (fs::is_directory(status)) return "a folder, not a file (name it among the directories): " + fullPath;
  // Advice to mark for add first makes no sense when the request was an add, so in that case a
  // regular file falls through to the last line.
  if (fs::is_regular_file(status) && !add) return "not on the server yet (mark it for add first): " + fullPath;
  return "not found in the workspace: " + fullPath;
}

// A marking whose selection came out empty: none of the named entries is a file or folder of the
// workspace, and the answer says why for each (one per line).
std::shared_ptr<TavrinResult> NothingFound(const WorkspaceHelper& helper,
                                           const std::optional<WorkspaceHelper::StringList>& files,
                                           const std::optional<WorkspaceHelper::StringList>& directories, bool add) {
  std::string text;
  // The line break goes before a line, and not before the first one, so the text has none at its
  // end.
  const auto addLine = [&text](const std::string& line) { text += (text.empty() ? "" : "\n") + line; };
  if (files)
    for (const auto& entry : *files)
      if (NotBlank(entry)) addLine(WhyNotMarked(helper.NormalizeFullPath(entry), add));
  if (directories)
    for (const auto& entry : *directories)
      if (NotBlank(entry)) addLine("not found in the workspace: " + helper.NormalizeFullPath(entry));
  // The code is the one the marking ended with, so a caller that tests it sees no difference; the
  // text is what is added.
  return std::make_shared<TavrinResult>(ResultCode::InvalidFileOperation, text);
}

// Keeps the order in which ids first appear. The search is linear, so the cost grows with the
// square of the number of entries.
void AddOnce(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

// Returns null when the paths were accepted and a refusal at the first bad one. Ids are added to
// the two outputs as it goes, so after a refusal they may be partly filled and the caller must
// drop the request. A null directories pointer and an empty optional both mean that no directories
// are given.
std::shared_ptr<TavrinResult> WorkspaceHelper::CollectIds(const std::optional<StringList>& files,
                                                          const std::optional<StringList>* directories,
                                                          std::vector<std::uint64_t>& fileIds,
                                                          std::vector<std::uint64_t>& directoryIds) const {
  if (files)
    for (const auto& entry : *files) {
      // Empty entries are skipped without complaint, so callers must test afterwards whether an id
      // was collected.
      if (!entry || entry->empty()) continue;
      // A path outside the workspace folder is refused, never cut into a workspace name.
      const auto name = NormalizeWorkspacePath(entry);
      if (!name) return Refuse("file must be inside the workspace: " + *entry);
      // Empty text is the root itself, which cannot be a file. An entry of blanks ends here too,
      // because it normalises to the root.
      if (name->empty()) return Refuse("file must be inside the workspace: " + *entry);
      AddOnce(fileIds, Utils::GenerateUID(*name));
    }
  if (directories && *directories)
    for (const auto& entry : **directories) {
      if (!entry || entry->empty()) continue;
      const auto name = NormalizeWorkspacePath(entry);
      if (!name) return Refuse("directory must be inside the workspace: " + *entry);
      // Id 0 stands for the workspace root, as in the sync request. The empty name is mapped to it
      // explicitly and is not hashed.
      AddOnce(directoryIds, name->empty() ? 0 : Utils::GenerateUID(*name));
    }
  return nullptr;
}

void WorkspaceHelper::AddFilesOnDiskToTree(const std::shared_ptr<Workspace>& workspace,
                                           const std::optional<StringList>& files) {
  if (!files) return;
  // A file on disk that no reconcile has seen yet is put in the tree, as the disk has it, so that
  // marking it does not wait for the next scan.
  auto names = std::make_shared<std::vector<std::string>>();
  for (const auto& entry : *files) {
    if (!NotBlank(entry)) continue;
    std::error_code ec;
    // Looked up without following links, so a symbolic link is left out even when it leads to a
    // regular file. Folders, missing paths and failed lookups are left out as well.
    if (!fs::is_regular_file(fs::symlink_status(NormalizeFullPath(entry), ec))) continue;
    if (const auto name = NormalizeWorkspacePath(entry); name && !name->empty()) names->push_back(*name);
  }
  if (names->empty()) return;
  // The names are held by a shared pointer that the request keeps too, so they outlive this call
  // if the wait ends before the worker has run.
  auto add = std::make_shared<RequestInvoke>([names](Workspace& w) -> std::shared_ptr<const TavrinResult> {
    for (const auto& name : *names) {
      // A file already in the tree is left alone. For the rest, the lookup by name supplies the
      // tree entry, and the reconcile then sets it from the disk.
      if (w.Model().GetWorkspaceFileByWUID(Utils::GenerateUID(name))) continue;
      if (auto file = w.Model().GetWorkspaceFile(name)) w.Reconciliation().ReconcileWorkspaceFile(*file);
    }
    return std::make_shared<TavrinResult>(ResultCode::Ok);
  });
  // The outcome is not looked at. A file that did not get into the tree is left for the marking
  // request that follows to report.
  WaitForRequestToProcess(workspace, add);
}

// The path shared by mark for add, edit and delete. It reads the payload, resolves the change
// list, turns paths into ids, runs the request on the worker and builds the reply. A refusal at an
// earlier step returns before the marking is queued. The label and the missing line go to the log;
// the caller gets fixed texts.
template <class Reply, class WorkspaceRequest, class Params>
WorkspaceHelper::ResultPtr WorkspaceHelper::RunMarkRequest(std::string_view payload, const char* label,
                                                           const char* missingLine) {
  auto params = Utils::DeserializeFromJsonString<Params>(payload);
  if (!params) {
    LogError(std::string("Failed to deserialize '") + label + "'");
    return Refuse("invalid request data.");
  }
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  auto request = std::make_shared<WorkspaceRequest>();
  if (auto refused = ResolveChangeList(*workspace, params->CLID, request->TargetChangeList)) return refused;
  if (auto refused = CollectIds(params->Files, &params->Directories, request->FileWUIDs, request->DirectoryWUIDs))
    return refused;
  // Both lists must be empty for a refusal, so directories alone are enough. Entries skipped as
  // empty do not count.
  if (request->FileWUIDs.empty() && request->DirectoryWUIDs.empty()) {
    LogError(missingLine);
    return Refuse("no files or directories were specified.");
  }
  // Decided at compile time, so just the edit types need the two lock members; an ordinary if
  // would demand them of the other instantiations.
  if constexpr (std::is_same_v<Params, MarkForEditParams>) request->LockAsWell = params->Lock;
  constexpr bool add = std::is_same_v<Params, MarkForAddParams>;
  // Must come before the marking is queued, because the marking can select just what the tree
  // holds. It is done for adds, where a file may be new to the workspace.
  if constexpr (add) AddFilesOnDiskToTree(workspace, params->Files);
  const ResultPtr result = WaitForRequestToProcess(workspace, request);
  if (!result) return std::make_shared<TavrinResult>(ResultCode::Failed);
  // This code with no text means the selection came out empty. NothingFound then explains it path
  // by path; a text from the worker is kept and returned below.
  if (result->Code == ResultCode::InvalidFileOperation && !NotBlank(result->Msg))
    return NothingFound(*this, params->Files, params->Directories, add);
  if (!result->Succeeded()) return result;
  auto reply = std::make_shared<Reply>(ResultCode::Ok);
  reply->Msg = result->Msg;
  // The details cost another compare with the disk on the worker and a copy of the operations, so
  // they are made on demand. The states cover the files named by the caller, not those reached
  // through directories.
  if (fileDetailsInReplies_) {
    reply->FileStatesPerWUID = GenerateFileStatesForFiles(params->Files);
    reply->RepositoryFileOps = FetchAllRepositoryFileOperations();
  }
  return reply;
}

// The three types are spelled out because none of them appears among the parameters of
// RunMarkRequest, so they cannot be deduced. The same holds for edit and delete.
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessMarkForAdd(std::string_view payload) {
  return RunMarkRequest<MarkForAddResult, RequestMarkForAdd, MarkForAddParams>(
      payload, "MarkForAddParams", "Add request missing files or directories.");
}
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessMarkForEdit(std::string_view payload) {
  return RunMarkRequest<MarkForEditResult, RequestMarkForEdit, MarkForEditParams>(
      payload, "MarkForEditParams", "Edit request missing files or directories.");
}
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessMarkForDelete(std::string_view payload) {
  return RunMarkRequest<MarkForDeleteResult, RequestMarkForDelete, MarkForDeleteParams>(
      payload, "MarkForDelete", "Delete request missing files or directories.");
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessSave(std::string_view payload) {
  auto params = ReadParams<SaveParams>(payload, "SaveParams");
  if (!params) return Refuse("invalid request data.");
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  auto request = std::make_shared<RequestAddOrEdit>();
  request->TargetChangeList = WorkspaceCL();  // the default change list; Lock has no effect
  // No directory list is passed, so the directory ids stay empty and the test below needs to look
  // at the files alone.
  if (auto refused = CollectIds(params->Files, nullptr, request->FileWUIDs, request->DirectoryWUIDs)) return refused;
  if (request->FileWUIDs.empty()) {
    LogError("Edit request missing files.");
    return Refuse("no files were specified.");
  }
  WaitForRequestToProcess(workspace, request);  // answered with code 0 whatever its outcome
  auto reply = std::make_shared<SaveResult>(ResultCode::Ok);
  // As the code does not reflect the outcome, these states and operations are what show the caller
  // what happened to the files. They are read after the wait for that reason.
  if (fileDetailsInReplies_) {
    reply->FileStatesPerWUID = GenerateFileStatesForFiles(params->Files);
    reply->RepositoryFileOps = FetchAllRepositoryFileOperations();
  }
  return reply;
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessRevert(std::string_view payload) {
  auto params = ReadParams<RevertParams>(payload, "RevertParams");
  if (!params) return Refuse("invalid request data.");
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  auto request = std::make_shared<RequestRevert>();
  request->UnchangedOnly = params->UnchangedOnly;
  if (auto refused = CollectIds(params->Files, &params->Directories, request->FileWUIDs, request->DirectoryWUIDs))
    return refused;
  // A revert needs at least one file or directory. Nothing named is refused here and is not read
  // as the whole workspace; that takes the root given as a directory.
  if (request->FileWUIDs.empty() && request->DirectoryWUIDs.empty()) {
    LogError("Revert request missing files or directories.");
    return Refuse("no files or directories were specified.");
  }
  const ResultPtr result = WaitForRequestToProcess(workspace, request);
  if (!result) return std::make_shared<TavrinResult>(ResultCode::Failed);
  if (!result->Succeeded()) return result;
  auto reply = std::make_shared<RervertResult>(ResultCode::Ok);
  reply->Msg = result->Msg;
  // Read after the revert has succeeded, so the states describe the files as the revert left them.
  if (fileDetailsInReplies_) {
    reply->FileStatesPerWUID = GenerateFileStatesForFiles(params->Files);
    reply->RepositoryFileOps = FetchAllRepositoryFileOperations();
  }
  return reply;
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessMove(std::string_view payload) {
  auto params = ReadParams<MoveParams>(payload, "MoveParams");
  if (!params) return Refuse("invalid request data.");
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  // Tested before the path is normalised, because blank text would otherwise turn into the
  // workspace root.
  if (!NotBlank(params->Destination)) return Refuse("destination is required.");
  const auto destination = NormalizeWorkspacePath(params->Destination);
  // Refuses a path outside the workspace, and the root as well, whose name is empty. The
  // dereference in the text relies on the check above.
  if (!destination || IsBlank(*destination))
    return Refuse("destination must be inside the workspace: " + *params->Destination);
  auto request = std::make_shared<RequestMove>();
  if (auto refused = ResolveChangeList(*workspace, params->CLID, request->TargetChangeList)) return refused;
  const std::size_t fileCount = params->Files ? params->Files->size() : 0;
  const std::size_t folderCount = params->Directories ? params->Directories->size() : 0;
  // The raw lists are counted, with blank entries included. A file together with "" makes two and
  // is refused, and so is one file plus one directory.
  if (fileCount + folderCount != 1) return Refuse("exactly one source file or directory must be specified.");
  // Shared by the file and directory branches, which differ in the text of the refusal and the
  // list that takes the id. It sets SourcePath on the request as a side effect. The path is
  // normalised twice, which is harmless, as an absolute normalised path comes out unchanged.
  const auto source = [&](const std::optional<std::string>& entry, const char* refusal,
                          std::vector<std::uint64_t>& ids) -> std::shared_ptr<TavrinResult> {
    const std::string full = NormalizeFullPath(entry);
    if (!IsUnderWorkspace(full)) return Refuse(refusal);
    const auto name = NormalizeWorkspacePath(full);
    request->SourcePath = name.value_or(std::string());
    ids.push_back(request->SourcePath.empty() ? 0 : Utils::GenerateUID(request->SourcePath));
    return nullptr;
  };
  // The counts add up to one, so at most one branch can apply. A single blank entry matches
  // neither and is refused by the check after them.
  if (fileCount == 1 && NotBlank(params->Files->front())) {
    if (auto refused =
            source(params->Files->front(), "source file must be inside the workspace.", request->SourceFileWUIDs))
      return refused;
  } else if (folderCount == 1 && NotBlank(params->Directories->front())) {
    if (auto refused = source(params->Directories->front(), "source directory must be inside the workspace.",
                              request->SourceDirectoryWUIDs))
      return refused;
  }
  if (request->SourceFileWUIDs.empty() && request->SourceDirectoryWUIDs.empty())
    return Refuse("a source file or directory must be specified.");
  request->DestinationPath = *destination;
  const ResultPtr result = AwaitResult(workspace, request);
  // A move refused because something is already at the destination names it.
  if ((result->Code == ResultCode::FileCannotBeMoved || result->Code == ResultCode::InvalidMoveDestination) &&
      !NotBlank(result->Msg)) {
    // Reached when the worker gave no text of its own, so a more exact message is not replaced.
    // The lookup does not follow links, so a link whose target is gone still counts as being in
    // the way. The result code stays the same.
    const std::string target = NormalizeFullPath(params->Destination);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec)))
      return std::make_shared<TavrinResult>(result->Code, "the destination is in the way: " + target + " exists");
  }
  return result;
}

WorkspaceHelper::ResultPtr WorkspaceHelper::RefreshAndReadTargetClid(const std::shared_ptr<Workspace>& workspace,
                                                                     const std::optional<std::string>& text,
                                                                     std::uint64_t& clid) {
  // The refresh comes first because the id is checked against the newest change list known to the
  // workspace. Without it, a change list submitted elsewhere a moment ago could be refused as too
  // high.
  WaitForRequestToProcess(workspace, std::make_shared<RequestRefreshWorkspace>());
  clid = 0;
  // Blank or missing text leaves 0, which callers read as no particular change list.
  if (NotBlank(text) && !WorkspaceCL::TryParseId(*text, clid)) return Refuse("invalid request data.");
  // With 120 as the newest, 120 passes and 121 is refused. 0 is left out of the test, as it names
  // no change list.
  if (clid != 0 && clid > workspace->Settings().MostRecentCLID) return Refuse("Invalid CLID");
  return nullptr;
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessSyncToRevision(std::string_view payload) {
  auto params = ReadParams<SyncToRevisionParams>(payload, "SyncToRevisionParams");
  if (!params) return Refuse("invalid request data.");
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  std::uint64_t clid = 0;
  if (auto refused = RefreshAndReadTargetClid(workspace, params->CLID, clid)) return refused;
  // Read after the refresh made by the call above, so a sync without an id goes to the newest
  // change list.
  const std::uint64_t mostRecent = workspace->Settings().MostRecentCLID;
  auto request = std::make_shared<RequestSyncToRevision>();

  // Folders compare as "/"-separated texts without leading or trailing "/".
  const std::string rootText = TrimSlashes(fs::path(Root()).lexically_normal().string());
  if (params->Directories)
    for (const auto& entry : *params->Directories) {
      if (!NotBlank(entry)) continue;
      std::string text(TrimBlank(*entry));
      std::replace(text.begin(), text.end(), '\\', '/');
      fs::path full(text);
      if (!full.is_absolute()) full = fs::path(Root()) / full;
      const std::string folder = TrimSlashes(full.lexically_normal().string());
      // The root is compared separately because the prefix test below wants a "/" after it. It is
      // sent as id 0.
      if (NameComparison::EqualsIgnoreCase(folder, rootText)) {
        request->DirectoryWUIDs.push_back(0);
        continue;
      }
      // The added "/" keeps a sibling such as "ws2" from passing as part of "ws". An empty root
      // text is refused, since there is then no prefix to test against.
      if (rootText.empty() || !StartsWithIgnoringCase(folder, rootText + "/"))
        return Refuse("Directory must be under workspace root");
      request->DirectoryWUIDs.push_back(
          Utils::GenerateUID(Utils::ConvertFullFilenameToWorkspaceFilename(folder, rootText)));
    }
  if (params->Files)
    for (const auto& entry : *params->Files) {
      if (!NotBlank(entry)) continue;
      const auto name = NormalizeWorkspacePath(entry);
      if (!name || name->empty()) return Refuse("file must be inside the workspace: " + *entry);
      request->FileWUIDs.push_back(Utils::GenerateUID(*name));
    }
  // Nothing named means the whole workspace, sent as directory 0. This comes after both loops, so
  // lists holding just blank entries count as nothing named.
  if (request->FileWUIDs.empty() && request->DirectoryWUIDs.empty()) request->DirectoryWUIDs.push_back(0);
  request->ChangeListId = clid != 0 ? clid : mostRecent;
  request->Force = params->Force;
  request->OnlyFilesOfChangeList = params->SyncOnlyFilesFromChangeList;
  // Tests the caller's id and not the request's, which has already been filled with the newest
  // change list and would hide that none was given.
  if (params->SyncOnlyFilesFromChangeList && clid == 0)
    return Refuse("clid is required when syncing only files from a changelist");
  if (NotBlank(params->DestinationPath)) {
    std::error_code ec;
    // A relative destination is resolved against the current directory of the process, not the
    // workspace root, unlike the other paths of this request.
    const fs::path destination = fs::absolute(fs::path(std::string(TrimBlank(*params->DestinationPath))), ec);
    // Skipped when the step before failed, so the first error is the one logged. A folder that
    // exists already is no error.
    if (!ec) fs::create_directories(destination, ec);
    if (ec) {
      LogError("Invalid destination path " + *params->DestinationPath + ": " + ec.message());
      return Refuse("Invalid destination path");
    }
    request->TargetFolder = destination.lexically_normal().string();
  }
  const ResultPtr result = AwaitResult(workspace, request);
  // The list of kept files is read once the request has completed; before that the worker could
  // still be filling it. A failed sync is returned unchanged.
  if (!result->Succeeded() || !request->Completed() || request->KeptLocalChanges.empty()) return result;
  // The files left as they were are named, one per line (the first hundred).
  constexpr std::size_t kListed = 100;
  // A reference into the request, which this function keeps alive until the text is built.
  const auto& kept = request->KeptLocalChanges;
  std::string text = std::to_string(kept.size()) + (kept.size() == 1 ? " file was" : " files were") +
                     " not updated: local changes are kept (a forced sync replaces them)";
  // The kept names start with "/", so the root is added without its trailing separator: "/ws" and
  // "/src/a.txt" make "/ws/src/a.txt".
  for (std::size_t i = 0; i < kept.size() && i < kListed; ++i)
    text += "\n  " + TrimTrailingSeparators(fs::path(Root()).lexically_normal().string()) + kept[i];
  // With 103 kept files, 100 are listed and this line says "... and 3 more". The count at the top
  // of the text is still 103.
  if (kept.size() > kListed) text += "\n  ... and " + std::to_string(kept.size() - kListed) + " more";
  return std::make_shared<TavrinResult>(result->Code, text);
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessCleanWorkspace(std::string_view payload) {
  auto params = ReadParams<CleanWorkspaceParams>(payload, "CleanWorkspaceParams");
  if (!params) return Refuse("invalid request data.");
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  std::uint64_t clid = 0;
  if (auto refused = RefreshAndReadTargetClid(workspace, params->CLID, clid)) return refused;
  // A blank CLID arrives here as 0 and is passed on as such; unlike the sync, it is not replaced
  // by the newest id.
  return AwaitResult(workspace, std::make_shared<RequestCleanWorkspace>(clid));
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessListOps(std::string_view payload) {
  auto params = ReadParams<ListOpsParams>(payload, "ListOpsParams");
  if (!params) return Refuse("invalid request data.");
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  std::vector<std::string> users;
  if (NotBlank(params->Users)) {
    const std::string_view text = TrimBlank(*params->Users);
    std::size_t start = 0;
    // The last piece has no comma after it, so the end of the text stands in for one, and start
    // then passes the size and ends the loop. Traced for "a,,b,A", of size 6: "a", an empty piece
    // that is skipped, "b", then "A" from 5 to 6, dropped as a repeat of "a". start becomes 7 and
    // the loop ends.
    while (start <= text.size()) {
      const std::size_t comma = std::min(text.find(',', start), text.size());
      const std::string user(TrimBlank(text.substr(start, comma - start)));
      start = comma + 1;
      if (user.empty()) continue;
      const bool repeated = std::any_of(users.begin(), users.end(), [&](const std::string& known) {
        return NameComparison::EqualsIgnoreCase(known, user);
      });
      if (!repeated) users.push_back(user);
    }
  }
  const std::string contains = NotBlank(params->FileContains) ? std::string(TrimBlank(*params->FileContains)) : "";
  // Folded once here, as the loop below compares it with the folded name of each operation.
  const std::string containsFolded = NameComparison::FoldCase(contains);
  // Without a refresh the operations read earlier are listed; a workspace loaded without reading
  // any yet (they live on the server) reads them all the same, rather than list none.
  if (params->Refresh || !workspace->FileOps().FileOperationsKnown())
    WaitForRequestToProcess(workspace, std::make_shared<RequestRefreshFileOperations>());

  auto reply = std::make_shared<ListOpsResult>(ResultCode::Ok);
  for (const auto& operation : workspace->FileOps().CopyListOfActiveFileOperations()) {
    if (!operation) continue;
    if (!users.empty()) {
      // With a user filter set, an operation that names no user cannot match and is left out.
      // Without a filter it is listed.
      if (!NotBlank(operation->U)) continue;
      const bool named = std::any_of(users.begin(), users.end(), [&](const std::string& user) {
        return NameComparison::EqualsIgnoreCase(*operation->U, user);
      });
      if (!named) continue;
    }
    if (!contains.empty()) {
      // The same rule for the file filter: no file name, no match. The search is for a part of the
      // name anywhere in it, with both sides folded.
      if (!NotBlank(operation->F)) continue;
      if (NameComparison::FoldCase(*operation->F).find(containsFolded) == std::string::npos) continue;
    }
    reply->Operations->push_back(std::make_shared<UEFileOperation>(*operation));
  }
  // Counted after the filters, so it is the number of operations listed and not of those active.
  reply->OperationCount = static_cast<std::int32_t>(reply->Operations->size());
  return reply;
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessUpdateStatus(std::string_view payload) {
  auto params = Utils::DeserializeFromJsonString<UpdateStatusParams>(payload);
  if (!params) {
    LogError("updateStatusParams == null");
    return Refuse("Invalid request data.");
  }
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  auto reply = std::make_shared<UpdateStatusResult>(ResultCode::Ok);
  // The order matters: the refresh brings the server's view, then the folders of the named files
  // are reconciled, and the files are compared one by one after that.
  WaitForRequestToProcess(workspace, std::make_shared<RequestRefreshWorkspace>());
  ReconcileDirectoriesFromFiles(params->Files);

  // The files named, each once, compared with the disk on the worker (a file the tree does not
  // hold yet is added to it there).
  struct Work {
    std::vector<std::pair<std::string, std::uint64_t>> files;
    DictionaryStringInt32 states;
    std::vector<std::uint64_t> toRevert;
  };
  auto work = std::make_shared<Work>();
  // Kept outside the shared work because that is replaced when the compare fails, while the
  // revision counts below are still wanted.
  std::vector<std::uint64_t> remembered;
  if (params->Files)
    for (const auto& entry : *params->Files) {
      if (!entry || entry->empty()) continue;
      const auto name = NormalizeWorkspacePath(entry);
      if (!name || name->empty()) {
        LogWarn("Not a file of the workspace: " + *entry);
        continue;
      }
      const std::uint64_t wuid = Utils::GenerateUID(*name);
      remembered.push_back(wuid);
      work->files.emplace_back(*name, wuid);
    }
  if (!work->files.empty()) {
    auto compare = std::make_shared<RequestInvoke>([work](Workspace& w) -> std::shared_ptr<const TavrinResult> {
      for (const auto& [name, wuid] : work->files) {
        const std::string key = std::to_string(wuid);
        // This is where a file named twice is dropped: the first pass stored its state under the
        // id, so a later one finds the key and goes on.
        if (work->states.contains(key)) continue;
        auto file = w.Model().GetWorkspaceFileByWUID(wuid);
        // The lookup by name is what adds a file the tree does not hold. It runs after the lookup
        // by id has found nothing.
        if (!file) file = w.Model().GetWorkspaceFile(name);
        if (!file) continue;
        w.Reconciliation().ReconcileWorkspaceFile(*file);
        const std::int32_t flags = file->Flags();
        // An added or checked-out file that is not present after the compare has its operation
        // reverted further down. The flags must be read after the compare for this to hold.
        if ((flags & (kMarkedForAdd | kCheckedOut)) && !(flags & kPresentOnWorkspace)) work->toRevert.push_back(wuid);
        work->states.InsertOrAssign(key, StateBits(flags));
      }
      return std::make_shared<TavrinResult>(ResultCode::Ok);
    });
    const ResultPtr compared = WaitForRequestToProcess(workspace, compare);
    if (compared && compared->Succeeded() && compare->Completed()) {
      reply->FileStatesPerWUID = work->states;
    } else {
      LogWarn("The file states were not read: " + (compared ? compared->ToString() : std::string("no result")));
      // The fresh object has an empty revert list, so nothing is reverted on the strength of a
      // compare that did not finish.
      work = std::make_shared<Work>();  // the worker may still hold the other one
    }
  }
  // Taken before the revert so that the warnings below can tell whether the revert moved the time
  // stamp.
  const std::uint64_t stampBefore = static_cast<std::uint64_t>(workspace->Refresh().LastRefreshTicks());
  if (!work->toRevert.empty()) {
    auto revert = std::make_shared<RequestRevert>();
    revert->FileWUIDs = work->toRevert;
    WaitForRequestToProcess(workspace, revert);
  }
  // Read after the revert, so the stamp sent to the caller covers the operations it removed.
  reply->FileOpTimeStamp = static_cast<std::uint64_t>(workspace->Refresh().LastRefreshTicks());
  reply->FileOpTimeStampAsString = std::to_string(reply->FileOpTimeStamp);
  std::uint64_t callerStamp = 0;
  if (!params->FileOpTS || !WorkspaceCL::TryParseId(*params->FileOpTS, callerStamp)) return Refuse("invalid timestamp");
  // The operations are sent when the caller's stamp differs from the current one. A caller that
  // sends back the stamp of its last reply gets no list while nothing has changed, and keeps the
  // one it has.
  if (callerStamp != reply->FileOpTimeStamp) reply->RepositoryFileOps = FetchAllRepositoryFileOperations();
  if (!work->toRevert.empty()) {
    // Something was reverted, so the stamp should differ both from the caller's and from the one
    // taken before. The two checks are separate and can both write the warning.
    if (callerStamp == reply->FileOpTimeStamp) LogWarn("Found files ops to remove but timestamp remains...");
    if (stampBefore == reply->FileOpTimeStamp) LogWarn("Found files ops to remove but timestamp remains...");
  }
  reply->LatestCLID = workspace->Settings().MostRecentCLID;
  reply->LatestCLIDAsString = std::to_string(reply->LatestCLID);
  std::uint64_t clid = 0;
  if (!params->CLID || !WorkspaceCL::TryParseId(*params->CLID, clid)) return Refuse("Invalid CLID");
  // Files the model does not know are left out of the answer. A repeated id writes the same key
  // again, so duplicates do no harm.
  for (std::uint64_t wuid : remembered)
    if (auto file = workspace->Model().GetWorkspaceFileByWUID(wuid))
      reply->AvailableRevisionsPerWUID->InsertOrAssign(std::to_string(wuid), file->RevisionCount());
  // Covers the workspace as a whole, not just the files the caller named.
  for (std::uint64_t wuid : workspace->Revisions().FilesNotAtLatest())
    reply->FilesNotAtLatestRevision->InsertOrAssign(std::to_string(wuid), workspace->Revisions().CurrentRevision(wuid));
  return reply;
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessRefreshWorkspace(std::string_view payload) {
  // Any payload, none included, asks for the same refresh.
  if (!IsBlank(payload)) (void)Utils::DeserializeFromJsonString<RefreshWorkspaceParams>(payload);
  auto workspace = LoadedWorkspace();
  return WaitForRequestToProcess(workspace, std::make_shared<RequestRefreshWorkspace>());
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessReconcileStatus(std::string_view payload) {
  if (!IsBlank(payload)) (void)Utils::DeserializeFromJsonString<ReconcileStatusParams>(payload);
  auto workspace = LoadedWorkspace();
  // The reconcile follows a refresh that succeeded on the worker itself: the refresh's end queues
  // it, so the worker goes on to it without waiting for this thread to ask.
  auto reconcile = std::make_shared<RequestReconcileDirectory>(Root(), true, false);
  // Set up before the refresh is queued. The worker can start and finish the reconcile before this
  // thread reaches its wait, and a watch made later could miss the end.
  const CompletionWatch watch = WatchCompletion(reconcile);
  auto refresh = std::make_shared<RequestRefreshWorkspace>();
  // The handler holds the workspace weakly, so a waiting request does not keep it alive. If it is
  // gone by then, the reconcile is not queued.
  refresh->AddCompletedHandler([weak = std::weak_ptr<Workspace>(workspace), reconcile](Request& done) {
    const auto result = done.Result();
    // After a failed refresh the reconcile is not queued. The function then returns before it
    // waits on the watch, which would otherwise wait for a request nobody added.
    if (!result || !result->Succeeded()) return;
    if (const auto owner = weak.lock()) owner->AddRequest(reconcile);
  });
  const ResultPtr refreshed = WaitForRequestToProcess(workspace, refresh);
  if (!refreshed) return std::make_shared<TavrinResult>(ResultCode::Failed, "Failed to refresh workspace.");
  if (!refreshed->Succeeded()) return refreshed;
  WaitForQueuedRequest(workspace, watch);

  // The files to report, in name order ignoring case (the folded names made once per file).
  auto reported = [](std::int32_t flags) {
    // A newer revision on the server is reported even for an ignored file. An ignored file that is
    // merely extra on disk is left out, unless it also has the exception flag. A file with none of
    // the four states is left out too.
    const bool newer = (flags & kNewRevisionAvailable) != 0;
    if ((flags & kIgnore) && !(flags & kIgnoreException) && !newer) return false;
    return newer || (flags & (kHintModified | kHintMissing | kHintExtra)) != 0;
  };
  std::vector<std::pair<std::string, std::shared_ptr<WorkspaceFile>>> files;
  // The root counts the files below it with each of the four states: a tree in step with its
  // revisions has none, and its files are not gone through.
  const auto root = workspace->Model().Root();
  // Without a root there are no counts to go by, so the files are gone through.
  const bool anyReported = !root || root->Count(kNewRevisionAvailable) > 0 || root->Count(kHintModified) > 0 ||
                           root->Count(kHintMissing) > 0 || root->Count(kHintExtra) > 0;
  // The folded name is made from the file before the pointer is moved: std::move is just a cast,
  // and the move itself happens when the pair is built.
  if (anyReported)
    for (auto& file : workspace->Model().CopyListOfWorkspaceFiles(reported))
      files.emplace_back(NameComparison::FoldCase(file->Name()), std::move(file));
  // Stable, so names that differ in case alone keep the order in which the model gave them.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  auto result = std::make_shared<ReconcileStatusResult>(ResultCode::Ok);
  for (const auto& [folded, file] : files) {
    // Read once per file, so the counters and the fields of one entry agree with each other.
    const std::int32_t flags = file->Flags();
    const bool newer = (flags & kNewRevisionAvailable) != 0;
    const bool modified = (flags & kHintModified) != 0;
    const bool missing = (flags & kHintMissing) != 0;
    const bool extra = (flags & kHintExtra) != 0;
    // The counters are independent: a file both modified and behind the server adds to two of
    // them, so their sum can be more than the number of files.
    if (modified) ++result->ModifiedCount;
    if (missing) ++result->MissingCount;
    if (extra) ++result->ExtraCount;
    if (newer) ++result->NotLatestCount;
    auto status = std::make_shared<ReconcileStatusResult::FileStatus>();
    status->File = file->Name();
    status->Modified = modified;
    status->Missing = missing;
    status->Extra = extra;
    status->NotLatest = newer;
    // Going through uint32 keeps the number from being negative in the reply: a revision of -1
    // comes out as 4294967295.
    status->CurrentRevision =
        static_cast<std::int64_t>(static_cast<std::uint32_t>(workspace->Revisions().CurrentRevision(file->WUID())));
    status->LatestRevision = file->RevisionCount();
    result->Files->push_back(std::move(status));
  }
  return result;
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessEditWorkspace(std::string_view payload) {
  auto params = ReadParams<EditWorkspaceParams>(payload, "EditWorkspaceParams");
  if (!params) return Refuse("invalid request data.");
  // One of the four values is enough. They are then passed on as given, blank ones too, so what a
  // blank value means is left to the request.
  if (!NotBlank(params->PrimaryFSName) && !NotBlank(params->PrimaryFSEndpoint) && !NotBlank(params->SecondaryFSName) &&
      !NotBlank(params->SecondaryFSEndpoint))
    return Refuse("no edit options were specified.");
  auto request = std::make_shared<RequestEditWorkspaceSettings>();
  request->PrimaryFileServerName = params->PrimaryFSName;
  request->PrimaryEndpoint = params->PrimaryFSEndpoint;
  request->SecondaryFileServerName = params->SecondaryFSName;
  request->SecondaryEndpoint = params->SecondaryFSEndpoint;
  return WaitForRequestToProcess(LoadedWorkspace(), request);
}

}  // namespace tavrin

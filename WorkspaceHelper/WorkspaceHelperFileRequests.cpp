// The file-operation, sync and status requests of WorkspaceHelper, and the shared operations that
// turn caller paths into workspace names and report file states and active file operations.
#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "Common/Json/JsonUtils.h"
#include "Common/UtilsPaths.h"
#include "Common/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "Workspace/WorkspaceNodes.h"
#include "WorkspaceHelper/WorkspaceHelper.h"

namespace tavrin {

namespace {

namespace fs = std::filesystem;

bool NotBlank(const std::optional<std::string>& text) { return text && !IsBlank(*text); }

std::string TrimSlashes(std::string text) {
  const auto first = text.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('/');
  return text.substr(first, last - first + 1);
}

std::string TrimTrailingSeparators(std::string text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && NameComparison::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::shared_ptr<TavrinResult> Refuse(std::string message) {
  return std::make_shared<TavrinResult>(ResultCode::InvalidParameters, std::move(message));
}

// The state bits of a workspace file, from its flags right after its compare with the disk.
std::int32_t StateBits(std::int32_t flags) {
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
  std::string text(TrimBlank(path.value_or(std::string())));
  std::replace(text.begin(), text.end(), '\\', '/');
  fs::path full(text);
  if (!full.is_absolute()) full = fs::path(Root()) / full;
  // Relative segments are resolved on the text alone: nothing on disk decides where ".." leads.
  return TrimTrailingSeparators(full.lexically_normal().string());
}

bool WorkspaceHelper::IsUnderWorkspace(const std::optional<std::string>& fullPath) const {
  const std::string root = TrimTrailingSeparators(fs::path(Root()).lexically_normal().string());
  const std::string candidate = TrimTrailingSeparators(fullPath.value_or(std::string()));
  if (root.empty()) return false;
  if (NameComparison::EqualsIgnoreCase(candidate, root)) return true;
  return StartsWithIgnoringCase(candidate, root + "\\") || StartsWithIgnoringCase(candidate, root + "/");
}

std::optional<std::string> WorkspaceHelper::NormalizeWorkspacePath(const std::optional<std::string>& path) const {
  const std::string full = NormalizeFullPath(path);
  if (!IsUnderWorkspace(full)) return std::nullopt;
  const std::string root = TrimTrailingSeparators(fs::path(Root()).lexically_normal().string());
  if (full.size() <= root.size()) return std::string();
  return TrimSlashes(Utils::ConvertFullFilenameToWorkspaceFilename(full, root));
}

// ---- Shared operations ----

WorkspaceHelper::UERepositoryFileOperationsList WorkspaceHelper::FetchAllRepositoryFileOperations() {
  UERepositoryFileOperationsList out;
  auto workspace = LoadedWorkspace();
  if (!workspace) return out;
  for (const auto& link : workspace->CopyListOfRepositoryLinks()) {
    auto entry = std::make_shared<UERepositoryFileOperations>();
    entry->UID = std::to_string(link->UID());
    out.push_back(std::move(entry));
  }
  return out;
}

WorkspaceHelper::DictionaryUInt64Int32 WorkspaceHelper::GenerateFileStatesForFiles(
    const std::optional<StringList>& files) {
  auto workspace = LoadedWorkspace();
  if (!workspace || !files) return DictionaryUInt64Int32();
  // Shared with the worker: a wait that ends early must leave nothing on this stack behind.
  struct Work {
    std::vector<std::pair<std::string, std::uint64_t>> wanted;
    DictionaryUInt64Int32 states;
  };
  auto work = std::make_shared<Work>();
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
  auto compare = std::make_shared<Workspace::RequestInvoke>([this, work](Workspace& w) -> std::shared_ptr<const TavrinResult> {
    for (const auto& [name, wuid] : work->wanted) {
      auto file = w.GetWorkspaceFileByWUID(wuid);
      if (!file) {
        LogWarn("Workspace file was not found: " + name);
        continue;
      }
      w.ReconcileWorkspaceFile(*file);
      work->states.InsertOrAssign(wuid, StateBits(file->Flags()));
    }
    return std::make_shared<TavrinResult>(ResultCode::Ok);
  });
  const ResultPtr done = WaitForRequestToProcess(workspace, compare);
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
    const auto slash = entry->find_last_of("/\\");
    if (slash == std::string::npos) continue;
    std::string folder = entry->substr(0, slash);
    if (IsBlank(folder)) continue;
    std::replace(folder.begin(), folder.end(), '\\', '/');
    const auto name = NormalizeWorkspacePath(folder);
    if (!name) continue;  // outside the workspace
    folder = NormalizeFullPath(folder);
    if (folder.empty() || std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
    folders.push_back(folder);
  }
  std::shared_ptr<Request> last;
  for (const auto& folder : folders) {
    last = std::make_shared<Workspace::RequestReconcileDirectory>(folder, false, true);
    if (&folder != &folders.back()) workspace->AddRequest(last);
  }
  // The queue runs in order: once the last one ends, the others have.
  if (last) WaitForRequestToProcess(workspace, last);
}

// ---- Handlers ----

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessSave(std::string_view) { return NotYetAvailable("Save"); }
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessMarkForAdd(std::string_view) {
  return NotYetAvailable("MarkForAdd");
}
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessMarkForEdit(std::string_view) {
  return NotYetAvailable("MarkForEdit");
}
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessMarkForDelete(std::string_view) {
  return NotYetAvailable("MarkForDelete");
}
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessMove(std::string_view) { return NotYetAvailable("Move"); }
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessRevert(std::string_view) { return NotYetAvailable("Revert"); }
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessSyncToRevision(std::string_view) {
  return NotYetAvailable("Sync");
}
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessCleanWorkspace(std::string_view) {
  return NotYetAvailable("CleanWorkspace");
}
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessListOps(std::string_view) { return NotYetAvailable("ListOps"); }
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessUpdateStatus(std::string_view) {
  return NotYetAvailable("UpdateStatus");
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessRefreshWorkspace(std::string_view payload) {
  // Any payload, none included, asks for the same refresh.
  if (!IsBlank(payload)) (void)Utils::DeserializeFromJsonString<RefreshWorkspaceParams>(payload);
  auto workspace = LoadedWorkspace();
  return WaitForRequestToProcess(workspace, std::make_shared<Workspace::RequestRefreshWorkspace>());
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessReconcileStatus(std::string_view payload) {
  if (!IsBlank(payload)) (void)Utils::DeserializeFromJsonString<ReconcileStatusParams>(payload);
  auto workspace = LoadedWorkspace();
  const ResultPtr refreshed = WaitForRequestToProcess(workspace, std::make_shared<Workspace::RequestRefreshWorkspace>());
  if (!refreshed) return std::make_shared<TavrinResult>(ResultCode::Failed, "Failed to refresh workspace.");
  if (!refreshed->Succeeded()) return refreshed;
  WaitForRequestToProcess(workspace, std::make_shared<Workspace::RequestReconcileDirectory>(Root(), true, false));

  std::vector<std::shared_ptr<WorkspaceFile>> files;
  for (std::uint64_t wuid : workspace->GetListOfWorkspaceFileWUIDS())
    if (auto file = workspace->GetWorkspaceFileByWUID(wuid)) files.push_back(std::move(file));
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return NameComparison::FoldCase(a->Name()) < NameComparison::FoldCase(b->Name());
  });

  auto result = std::make_shared<ReconcileStatusResult>(ResultCode::Ok);
  for (const auto& file : files) {
    const std::int32_t flags = file->Flags();
    const bool newer = (flags & kNewRevisionAvailable) != 0;
    if ((flags & kIgnore) && !(flags & kIgnoreException) && !newer) continue;
    const bool modified = (flags & kHintModified) != 0;
    const bool missing = (flags & kHintMissing) != 0;
    const bool extra = (flags & kHintExtra) != 0;
    if (!modified && !newer && !missing && !extra) continue;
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
    status->CurrentRevision =
        static_cast<std::int64_t>(static_cast<std::uint32_t>(workspace->GetCurrentFileRevisionNumberByWUID(file->WUID())));
    status->LatestRevision = file->RevisionCount();
    result->Files->push_back(std::move(status));
  }
  return result;
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessEditWorkspace(std::string_view payload) {
  auto params = Utils::DeserializeFromJsonString<EditWorkspaceParams>(payload);
  if (!params) {
    LogError("Failed to deserialize 'EditWorkspaceParams'");
    return Refuse("invalid request data.");
  }
  if (!NotBlank(params->PrimaryFSName) && !NotBlank(params->PrimaryFSEndpoint) && !NotBlank(params->SecondaryFSName) &&
      !NotBlank(params->SecondaryFSEndpoint))
    return Refuse("no edit options were specified.");
  auto request = std::make_shared<Workspace::RequestEditWorkspaceSettings>();
  request->PrimaryFileServerName = params->PrimaryFSName;
  request->PrimaryEndpoint = params->PrimaryFSEndpoint;
  request->SecondaryFileServerName = params->SecondaryFSName;
  request->SecondaryEndpoint = params->SecondaryFSEndpoint;
  return WaitForRequestToProcess(LoadedWorkspace(), request);
}

}  // namespace tavrin

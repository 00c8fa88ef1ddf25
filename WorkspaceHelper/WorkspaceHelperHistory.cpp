// The history and revision requests of WorkspaceHelper: the submitted change lists that touched
// files or a folder ("GetHistory") and one submitted change list with its operations
// ("ShowRevision"). Also the member tables of their records.
#include <algorithm>
#include <exception>
#include <string>
#include <unordered_set>

#include "Common/Json/JsonUtils.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "Workspace/WorkspaceNodes.h"
#include "WorkspaceHelper/WorkspaceHelper.h"

namespace tavrin {

using WH = WorkspaceHelper;
using HistoryEntry = WorkspaceHelper::GetHistoryResult::HistoryEntry;
using FileHistory = WorkspaceHelper::GetHistoryResult::FileHistory;

namespace {

// An absent value and a whitespace-only one are refused alike. The null test comes first because
// the dereference after it needs a value, and callers rely on that order too: once this returns
// false they may dereference the optional.
bool Blank(const std::optional<std::string>& text) { return !text || IsBlank(*text); }

// Fills just what can be read from the change list itself. Operation, Revision and FileSize belong
// to a single file's operation, so BuildFileHistory adds them afterwards, and entries of a folder
// history keep their defaults.
HistoryEntry EntryFrom(const ChangeList& changeList) {
  HistoryEntry entry;
  entry.CLID = changeList.Id;
  entry.TimeStamp = changeList.T;
  entry.User = changeList.U.ToOptional();
  entry.Workspace = changeList.W.ToOptional();
  entry.Branch = changeList.B.ToOptional();
  entry.Description = changeList.D;
  return entry;
}

// Newest first: time stamp, then change-list number, then revision, each descending.
void SortNewestFirst(std::vector<HistoryEntry>& entries) {
  // The comparison must stay strict, returning false for equal entries, as the standard sort
  // requires. Entries written as (time, CLID, revision) (90, 12, 1), (100, 7, 1), (100, 9, 1) come
  // out with CLIDs 9, 7, 12. Entries equal in all three keep their incoming order because the sort
  // is stable.
  std::stable_sort(entries.begin(), entries.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
    if (a.TimeStamp != b.TimeStamp) return a.TimeStamp > b.TimeStamp;
    if (a.CLID != b.CLID) return a.CLID > b.CLID;
    return a.Revision > b.Revision;
  });
}

// Cuts from the back, so the list has to be sorted before this is called. A count of 2 on five
// entries drops the last three, 0 empties the list, and a negative count keeps everything.
void KeepFirst(std::vector<HistoryEntry>& entries, std::int32_t count) {
  if (count >= 0 && entries.size() > static_cast<std::size_t>(count)) entries.resize(static_cast<std::size_t>(count));
}

}  // namespace

// ---- Record tables ----

TAVRIN_JSON_CONTRACT(WorkspaceHelper::GetHistoryParams) {
  using R = WH::GetHistoryParams;
  // Built on the first call and reused afterwards; the static storage is what keeps the returned
  // reference valid. The quoted names are independent of the C++ ones, so renaming a field leaves
  // its string unchanged.
  static const json::TypeInfo& info = json::RecordContract<R>("GetHistoryParams")
                                          .Member("File", &R::File)
                                          .Member("Files", &R::Files)
                                          .Member("Directory", &R::Directory)
                                          .Member("Count", &R::Count)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::GetHistoryResult::HistoryEntry) {
  using R = HistoryEntry;
  static const json::TypeInfo& info = json::RecordContract<R>("HistoryEntry")
                                          .Member("CLID", &R::CLID)
                                          .Member("TimeStamp", &R::TimeStamp)
                                          .Member("User", &R::User)
                                          .Member("Workspace", &R::Workspace)
                                          .Member("Branch", &R::Branch)
                                          .Member("Description", &R::Description)
                                          .Member("Operation", &R::Operation)
                                          .Member("Revision", &R::Revision)
                                          .Member("FileSize", &R::FileSize)
                                          .Build();
  return info;
}

// One file's part of the reply. A file the workspace does not track still gets such a record, with
// WUID and Name set and no revisions added.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::GetHistoryResult::FileHistory) {
  using R = FileHistory;
  static const json::TypeInfo& info = json::RecordContract<R>("FileHistory")
                                          .Member("WUID", &R::WUID)
                                          .Member("Name", &R::Name)
                                          .Member("Revisions", &R::Revisions)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::GetHistoryResult) {
  using R = WH::GetHistoryResult;
  // Base brings in the contract of HostResult, from which the result derives; the members listed
  // here are the ones specific to this reply.
  static const json::TypeInfo& info = json::RecordContract<R>("GetHistoryResult")
                                          .Member("TargetType", &R::TargetType)
                                          .Member("TargetPath", &R::TargetPath)
                                          .Member("Entries", &R::Entries)
                                          .Member("FileHistories", &R::FileHistories)
                                          .Base<WH::HostResult>()
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::ShowRevisionParams) {
  using R = WH::ShowRevisionParams;
  static const json::TypeInfo& info = json::RecordContract<R>("ShowRevisionParams").Member("CLID", &R::CLID).Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::ShowRevisionResult) {
  using R = WH::ShowRevisionResult;
  static const json::TypeInfo& info = json::RecordContract<R>("ShowRevisionResult")
                                          .Member("Revision", &R::Revision)
                                          .Member("OperationCount", &R::OperationCount)
                                          .Member("Operations", &R::Operations)
                                          .Base<WH::HostResult>()
                                          .Build();
  return info;
}

// Touches the contract of each record used by the history and revision requests, nested records
// before the result that contains them. Both requests call it before they read their payload.
void WorkspaceHelper::RegisterHistoryContracts() {
  // A function-local static is initialised once even when several threads arrive together, so
  // repeated calls cost almost nothing.
  static const bool done = [] {
    (void)json::ContractOf<GetHistoryParams>();
    (void)json::ContractOf<GetHistoryResult::HistoryEntry>();
    (void)json::ContractOf<GetHistoryResult::FileHistory>();
    (void)json::ContractOf<GetHistoryResult>();
    (void)json::ContractOf<ShowRevisionParams>();
    (void)json::ContractOf<ShowRevisionResult>();
    return true;
  }();
  (void)done;
}

// ---- Shared operations ----

WorkspaceHelper::GetHistoryResult::FileHistory WorkspaceHelper::BuildFileHistory(const Workspace& workspace,
                                                                                 const WorkspaceFile& file,
                                                                                 std::int32_t count) {
  FileHistory history;
  history.WUID = file.WUID();
  history.Name = file.Name();
  std::vector<HistoryEntry> entries;
  // One entry is made per operation, not per change list, so a change list holding two operations
  // on this file appears twice.
  for (const auto& operation : file.History()) {
    if (!operation) continue;
    // The operation refers to its change list weakly. If the list is gone the operation is
    // skipped, since there would be no CLID or time stamp to report; otherwise the locked pointer
    // keeps it alive while it is read.
    std::shared_ptr<ChangeList> owner = operation->OwnerChangeList.lock();
    if (!owner) continue;
    // The workspace's table holds the change list the operation came with.
    if (auto kept = workspace.GetChangeListById(owner->Id)) owner = kept;
    HistoryEntry entry = EntryFrom(*owner);
    entry.Operation = operation->Op.ToOptional();
    entry.Revision = operation->R;
    entry.FileSize = operation->FS;
    entries.push_back(std::move(entry));
  }
  // Sorting has to precede the cut, or the count would keep whichever operations happen to be
  // stored first. With time stamps 5, 9, 7 and a count of 2, the result is 9, 7.
  SortNewestFirst(entries);
  KeepFirst(entries, count);
  history.Revisions = std::move(entries);
  return history;
}

// ---- Requests ----

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessGetHistory(std::string_view payload) {
  RegisterHistoryContracts();
  try {
    auto params = ReadParams<GetHistoryParams>(payload, "GetHistory");
    if (!params) return Refuse("invalid request data.");
    // File and Files may be given together and are merged below; only a mix with Directory is
    // refused. Giving none of the three asks for the history of the root folder.
    if (params->Directory && (params->File || params->Files))
      return Refuse("file and directory cannot both be specified.");
    if (params->Count <= 0) return Refuse("Invalid value for: count (expected an integer > 0).");
    auto workspace = LoadedWorkspace();
    if (!workspace) return NotLoaded();
    // The refresh runs before anything is looked up, so both the file and the folder branch read
    // the refreshed state. A refresh that fails ends the request with its own result.
    const ResultPtr refreshed = WaitForRequestToProcess(workspace, std::make_shared<RequestRefreshWorkspace>());
    // No result at all is reported as code -1. The cast through uint32_t wraps it to 4294967295
    // before it becomes a ResultCode.
    if (!refreshed) return std::make_shared<TavrinResult>(static_cast<ResultCode>(static_cast<std::uint32_t>(-1)));
    if (!refreshed->Succeeded()) return refreshed;

    // The paths in request order, trimmed, each once (compared ignoring case).
    std::vector<std::string> paths;
    // The first spelling wins: " src/a.txt" followed by "SRC/A.TXT" leaves just "src/a.txt". Each
    // new path is compared with all earlier ones, so the cost grows with the square of the list
    // length.
    auto take = [&paths](std::string_view text) {
      std::string path(TrimBlank(text));
      for (const auto& known : paths)
        if (NameComparison::EqualsIgnoreCase(known, path)) return;
      paths.push_back(std::move(path));
    };
    if (params->File) {
      if (IsBlank(*params->File)) return Refuse("Missing required option: file");
      take(*params->File);
    }
    if (params->Files) {
      // The whole list is checked before any of it is taken. This also makes the dereference in
      // the next loop valid, because an absent entry counts as blank.
      for (const auto& entry : *params->Files)
        if (Blank(entry)) return Refuse("Missing required option: files");
      for (const auto& entry : *params->Files) take(*entry);
      // Reached with an empty Files list and no File. An empty list beside a valid File passes, as
      // that path was already taken.
      if (paths.empty()) return Refuse("no files were specified.");
    }

    auto reply = std::make_shared<GetHistoryResult>(ResultCode::Ok);
    if (!paths.empty()) {
      // Decided after duplicates are dropped, so File "a.txt" with Files ["A.TXT"] counts as a
      // single "file". TargetPath is set only in that case, because several files have no one path
      // to name.
      reply->TargetType = paths.size() == 1 ? "file" : "files";
      if (paths.size() == 1) reply->TargetPath = paths.front();
      // Shared with the worker: a wait that ends early must leave nothing on this stack behind.
      struct Work {
        std::vector<std::string> names;
        std::int32_t count = 0;
        std::vector<FileHistory> histories;
      };
      auto work = std::make_shared<Work>();
      work->count = params->Count;
      for (const auto& path : paths) {
        // A path outside the workspace is refused, never cut into a workspace name.
        const auto name = NormalizeWorkspacePath(path);
        // An empty name is refused as well as a failed conversion. One bad path refuses the whole
        // request before any history is read.
        if (!name || name->empty()) return Refuse("file must be inside the workspace: " + path);
        work->names.push_back(*name);
      }
      // A file's operations are read on the worker, where the model changes.
      auto read = std::make_shared<RequestInvoke>([work](Workspace& w) -> std::shared_ptr<const TavrinResult> {
        for (const auto& name : work->names) {
          // The lookup id is computed from the normalized name, so it also exists for untracked
          // files and can be reported for them.
          const std::uint64_t wuid = Utils::GenerateUID(name);
          if (auto file = w.Model().GetWorkspaceFileByWUID(wuid)) {
            // The lambda captures only the shared work record, so BuildFileHistory has to remain
            // callable without a WorkspaceHelper object.
            work->histories.push_back(BuildFileHistory(w, *file, work->count));
          } else {
            // A file the workspace does not track has no history.
            FileHistory empty;
            empty.WUID = wuid;
            empty.Name = name;
            work->histories.push_back(std::move(empty));
          }
        }
        return std::make_shared<TavrinResult>(ResultCode::Ok);
      });
      const ResultPtr done = WaitForRequestToProcess(workspace, read);
      if (!done) return std::make_shared<TavrinResult>(ResultCode::Failed, "The history was not read.");
      if (!done->Succeeded()) return done;
      // The histories are taken only after the worker has reported success. They keep request
      // order, one for each distinct path.
      reply->FileHistories = std::move(work->histories);
      // For a single file the revisions are also copied into Entries, so a reader can use that
      // list as for a folder. With several files Entries is not filled here, and the revisions are
      // found per file.
      if (reply->FileHistories->size() == 1) reply->Entries = reply->FileHistories->front().Revisions;
      return reply;
    }

    // Folder history.
    const std::string folder = params->Directory ? *params->Directory : Root();
    if (IsBlank(folder)) return Refuse("Missing required option: directory");
    reply->TargetType = "directory";
    reply->TargetPath = folder;
    const auto name = NormalizeWorkspacePath(folder);
    if (!name) return Refuse("Directory is not within this workspace.");
    std::string trimmed = *name;
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.erase(trimmed.begin());
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    // The id is computed from a form with exactly one leading slash and none at the end:
    // "src/lib/" and "/src/lib" both become "/src/lib". The workspace root trims to nothing and
    // uses id 0.
    const std::uint64_t folderId = trimmed.empty() ? 0 : Utils::GenerateUID("/" + trimmed);
    std::vector<HistoryEntry> entries;
    std::unordered_set<std::uint64_t> taken;
    for (std::uint64_t id : workspace->GetChangeListHistoryForDirectory(folderId)) {
      // Id 0 is skipped, and insert reports false for an id already seen, so a change list is
      // entered at most once.
      if (id == 0 || !taken.insert(id).second) continue;
      // An id the workspace cannot resolve is left out, so the reply may hold fewer entries than
      // Count even when more ids were listed.
      if (auto changeList = workspace->GetChangeListById(id)) entries.push_back(EntryFrom(*changeList));
    }
    SortNewestFirst(entries);
    KeepFirst(entries, params->Count);
    reply->Entries = std::move(entries);
    return reply;
  } catch (const std::exception& error) {
    LogError(std::string("Exception: ") + error.what());
    // An exception becomes a result with code -2, stored as 4294967294, which keeps it distinct
    // from the -1 used when the refresh gives no result.
    return std::make_shared<TavrinResult>(static_cast<ResultCode>(static_cast<std::uint32_t>(-2)), error.what());
  }
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessShowRevision(std::string_view payload) {
  RegisterHistoryContracts();
  auto params = ReadParams<ShowRevisionParams>(payload, "ShowRevisionParams");
  if (!params) return Refuse("invalid request data.");
  if (Blank(params->CLID)) return Refuse("missing CLID");
  std::uint64_t id = 0;
  if (!WorkspaceCL::TryParseId(*params->CLID, id)) return Refuse("invalid CLID");
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  // The workspace is asked first, so a known change list needs no refresh.
  auto changeList = workspace->GetChangeListById(id);
  if (!changeList) {
    const ResultPtr refreshed = WaitForRequestToProcess(workspace, std::make_shared<RequestRefreshWorkspace>());
    // A failed refresh is only logged. The second lookup decides, because the change list may be
    // present regardless.
    if (refreshed && !refreshed->Succeeded()) LogWarn("The refresh did not succeed: " + refreshed->ToString());
    changeList = workspace->GetChangeListById(id);
  }
  if (!changeList) return Refuse("unknown revision");
  std::shared_ptr<RepositoryLink> link;
  // The link is needed to turn workspace file names into repository names. The first link whose
  // repository matches is used, and the shared pointer keeps it alive after the copied list is
  // gone.
  for (const auto& candidate : workspace->Model().CopyListOfRepositoryLinks())
    if (candidate && changeList->R == candidate->Repository()) {
      link = candidate;
      break;
    }
  if (!link) return Refuse("Workspace does not reference the repository associated with this changelist");

  // A copy: the workspace's own record of the change list is left as it is.
  auto copy = std::make_shared<ChangeList>(*changeList);
  // The copied list is replaced by a new empty one, because the loop appends its own copies of the
  // operations; without this each would be listed twice, and the originals would still be shared
  // with the workspace.
  copy->O = ChangeList::OperationList();
  auto reply = std::make_shared<ShowRevisionResult>(ResultCode::Ok);
  // A change list without an operation list gives an empty one here, so the loop does not run and
  // the count is 0.
  for (const auto& operation : changeList->O.value_or(ChangeList::OperationList())) {
    if (!operation) continue;
    // Each operation is copied because F is rewritten next. If the link does not know the file, F
    // keeps the value it was copied with. The same copy goes into both the revision and the
    // reply's own list.
    auto entry = std::make_shared<ChangeList::Operation>(*operation);
    if (auto file = link->GetWorkspaceFileByRUID(entry->RUID))
      entry->F = link->WorkspaceNameToRepositoryName(file->Name());
    copy->O->push_back(entry);
    reply->Operations->push_back(entry);
  }
  // Counts the operations actually returned; null ones were skipped above.
  reply->OperationCount = static_cast<std::int32_t>(reply->Operations->size());
  reply->Revision = copy;
  return reply;
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessUndoRevision(std::string_view payload) {
  RegisterContracts();
  auto params = ReadParams<UndoRevisionParams>(payload, "UndoRevisionParams");
  if (!params) return Refuse("invalid request data.");
  if (Blank(params->CLID)) return Refuse("missing clid");
  std::uint64_t id = 0;
  // Zero is refused as the change list to undo, whereas in TargetCLID a "0" means that no target
  // was named.
  if (!WorkspaceCL::TryParseId(*params->CLID, id) || id == 0) return Refuse("invalid clid");
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();

  // No target (blank or "0"): the workspace makes a new change list.
  std::optional<WorkspaceCL> target;
  if (!Blank(params->TargetCLID) && TrimBlank(*params->TargetCLID) != "0") {
    const std::string text(TrimBlank(*params->TargetCLID));
    std::uint64_t targetId = 0;
    if (!WorkspaceCL::TryParseId(text, targetId)) return Refuse("invalid target clid");
    const auto named = workspace->GetWorkspaceCL(targetId);
    if (!named) return Refuse("unknown target changelist: " + text);
    // The request gets a clone, so it does not work on the change list the workspace handed out.
    target = named->CloneMe();
  }
  auto undo = std::make_shared<RequestUndoRevision>();
  undo->ChangeListId = id;
  undo->TargetChangeList = target;
  undo->Description = params->Description.value_or(std::string());
  const ResultPtr done = AwaitResult(workspace, undo);
  if (!done->Succeeded()) return done;

  // The code and message are carried over, so a successful outcome other than plain Ok stays
  // visible to the caller.
  auto reply = std::make_shared<UndoRevisionResult>(done->Code);
  reply->Msg = done->Msg;
  // The namespace qualifier matters: inside a member function an unqualified name is looked up in
  // the class first. The cast tells whether the undo returned its detailed outcome or just a
  // general result.
  if (const auto* outcome = dynamic_cast<const tavrin::UndoRevisionResult*>(done.get())) {
    reply->SourceCLID = outcome->SourceCLID;
    reply->TargetCLID = outcome->TargetCLID;
    reply->AppliedCount = outcome->AppliedCount;
    reply->SkippedCount = outcome->SkippedCount;
    reply->MergeSessionItemCount = outcome->MergeSessionItemCount;
    // A missing entry list becomes an empty one, so the reply has a list either way.
    reply->Entries = outcome->Entries.value_or(std::vector<UndoRevisionEntry>());
    if (outcome->MergeSession) reply->MergeSession = outcome->MergeSession->CloneMe();
  } else {
    // Without details the reply falls back on what was requested. A target of 0 then means that
    // none was named.
    reply->SourceCLID = id;
    reply->TargetCLID = target ? target->Id : 0;
  }
  // Both lists are fetched after the undo has finished, so they can include the changes it made.
  reply->ChangeLists = FetchAllChangelists();
  reply->RepositoryFileOps = FetchAllRepositoryFileOperations();
  return reply;
}

}  // namespace tavrin

// Marking files for add, edit (with an optional lock), delete, add-or-edit and automatically, and
// the selection every file operation shares: folders and files named by WUID are expanded into
// the files they cover, grouped by repository link, sent to the server one link at a time, and the
// operations the server accepted enter the bookkeeping and a workspace change list.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>

#include "Client/TavrinClient.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/text/Text.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/ops/FileMarking.h"
#include "Workspace/ops/FileOperationTable.h"
#include "Workspace/ops/FileRequestHost.h"
#include "Workspace/ops/WorkspaceChangeLists.h"

namespace tavrin {

namespace {

// Filter bits combine with |, so 1 | 2 | 4 = 7 asks for files carrying at least one of three
// flags. A filter of 0 means no filtering, not "match nothing".
constexpr std::int32_t kFilterModified = 1;
constexpr std::int32_t kMarkFilterExtra = 2;
constexpr std::int32_t kFilterMissing = 4;
constexpr std::int32_t kFilterNewRevision = 8;
// Limits only the step that fills the model from a path. The walk that follows has no depth check
// and takes whatever subfolders the model holds.
constexpr std::int32_t kMarkSelectionDepth = 1000;

// The filter bits and the file flag each one takes.
constexpr std::pair<std::int32_t, std::int32_t> kFilterFlags[] = {
    {kFilterModified, kHintModified},
    {kMarkFilterExtra, kHintExtra},
    {kFilterMissing, kHintMissing},
    {kFilterNewRevision, kNewRevisionAvailable},
};

// One matching flag is enough. With filter 7, a file that has only kHintMissing fails the first
// two table rows and passes on the third; a file that has only kNewRevisionAvailable is refused,
// because bit 8 is not in 7.
bool FileMatchesFilter(const WorkspaceFile& file, std::int32_t filter) {
  if (filter == 0) return true;
  for (const auto& [bit, flag] : kFilterFlags)
    if ((filter & bit) != 0 && file.Has(flag)) return true;
  return false;
}

// Tests the folder's counters instead of its files, so the walk can drop a whole branch without
// opening it. That makes the walk depend on the counters: a branch whose count is 0 for each
// requested flag is never entered. With withNewRevision false, a filter of 8 alone matches no
// folder.
bool FolderMatchesFilter(const WorkspaceDirectory& folder, std::int32_t filter, bool withNewRevision) {
  if (filter == 0) return true;
  for (const auto& [bit, flag] : kFilterFlags) {
    if (bit == kFilterNewRevision && !withNewRevision) continue;
    if ((filter & bit) != 0 && folder.Count(flag) > 0) return true;
  }
  return false;
}

// An ignored file still takes part when it has an exception or a newer revision, so the ignore
// flag must not be tested alone.
bool IgnoredWithoutExceptionOrNews(const WorkspaceFile& file) {
  return file.Has(kIgnore) && !file.Has(kIgnoreException) && !file.Has(kNewRevisionAvailable);
}

// The folder form of the same rule, using counters. An ignored folder with an exception counter of
// 1 is still entered, and its files are then judged one by one.
bool FolderIgnoredWithoutExceptionOrNews(const WorkspaceDirectory& folder) {
  return folder.IsIgnored() && folder.IgnoreExceptionCounter() == 0 && folder.Count(kNewRevisionAvailable) == 0;
}

// Clears the owner's write protection of a file beneath the workspace folder (never through a
// link that leads out of it), opened once for the files of one marking. A missing file is left
// alone.
void MakeWritableBeneath(const std::string& root, std::optional<ConfinedFolder>& folder, const RelativePath& path,
                         const LogManager::AotLog* logger) {
  std::error_code error;
  // The caller keeps the optional across files, so the root is opened on the first edit only. A
  // failed open is kept as well: later files of that link stop at the IsOpen test instead of
  // retrying.
  if (!folder) folder = ConfinedFolder::Open(root, false, error);
  if (!folder->IsOpen()) return;
  // O_NOFOLLOW refuses a symbolic link as the last path component. The checks and the mode change
  // below both use this descriptor, so they concern the same file even if the name is replaced
  // meanwhile. Read access is enough, since fchmod needs ownership, not a writable descriptor.
  const UniqueFd fd = folder->OpenBeneath(path, O_RDONLY | O_NOFOLLOW, 0, error);
  if (!fd) return;
  struct stat st {};
  // Only regular files are changed, and one the owner can already write is left as it is.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) != 0) return;
  // The mask removes the file-type bits and keeps the others, so mode 0444 becomes 0644. A failure
  // is only logged; the operation already entered for the file stays.
  if (::fchmod(fd.Get(), (st.st_mode & 07777) | S_IWUSR) != 0 && logger)
    DiagLogExtensions::DiagWarn(logger, DiagTextId::Common_Log_UnableToRemoveTheReadOnlyAttributeFromTheFileException,
                                path.JoinTo(root), std::strerror(errno));
}

}  // namespace

// ---- Selection ----

FileSelection FileMarking::GetAllWorkspaceFilesFromSelection(const std::vector<std::uint64_t>& directoryWUIDs,
                                                             const std::vector<std::uint64_t>& fileWUIDs,
                                                             std::int32_t depth, std::int32_t filter,
                                                             Request* request) {
  FileSelection result;
  // Shared by all selected folders. If a folder and its subfolder are both named, the subfolder's
  // files are gathered once, whichever comes first.
  std::unordered_set<std::uint64_t> visited;
  for (const std::uint64_t wuid : directoryWUIDs) {
    // WUID 0 stands for the workspace root. An id that finds no folder is skipped without an
    // error.
    const auto folder = wuid == 0 ? host_.Root() : host_.GetWorkspaceDirectoryByWUID(wuid);
    if (!folder || folder->IsRepoLinkFaulted() || FolderIgnoredWithoutExceptionOrNews(*folder)) continue;
    if (!FolderMatchesFilter(*folder, filter, true)) continue;
    if (visited.contains(folder->WUID())) continue;
    std::int64_t counter = 0;
    // Must come before the walk: AddFilesUnderDirectory reads only the model and never the disk.
    host_.PopulateWorkspaceFilesFromPath(folder->Name(), depth, request, counter);
    AddFilesUnderDirectory(*folder, result, visited, filter, request);
  }
  // The files of a change list come grouped by folder: each folder is opened once, and nothing
  // here changes the disk.
  WorkspaceDisk::Cursor disk(host_.Disk());
  for (const std::uint64_t wuid : fileWUIDs) {
    const auto file = host_.GetWorkspaceFileByWUID(wuid);
    if (!file || IgnoredWithoutExceptionOrNews(*file)) continue;
    // A name that is not a valid path beneath the workspace gives no path, and the next line then
    // clears the file's present flag.
    const auto path = host_.Confine(file->Name(), "the file");
    // Refreshed from the disk because Run decides on an add by this flag, and a file named
    // directly has not gone through the populate step above.
    file->SetFlag(kPresentOnWorkspace, path && disk.Stat(*path).has_value());
    if (file->Has(kRepoLinkFaulted)) continue;
    if (!FileMatchesFilter(*file, filter)) continue;
    // A file already gathered through a folder keeps its earlier position, which matters because
    // the order of the selection carries over to the groups and the operations sent.
    if (!result.contains(wuid)) result.InsertOrAssign(wuid, file);
  }
  return result;
}

void FileMarking::AddFilesUnderDirectory(const WorkspaceDirectory& folder, FileSelection& result,
                                         std::unordered_set<std::uint64_t>& visited, std::int32_t filter,
                                         Request* request) {
  if (request && request->Cancel) return;
  // The insert is both test and record: a second arrival at the same folder ends here, so repeated
  // or overlapping selections cannot walk it twice.
  if (!visited.insert(folder.WUID()).second) return;
  std::vector<std::shared_ptr<WorkspaceFile>> files;
  std::vector<std::shared_ptr<WorkspaceDirectory>> folders;
  {
    // The child lists are copied under the folder's lock and walked after it is released. The
    // shared pointers keep the nodes alive, and the recursion does not hold a parent's lock while
    // taking a child's.
    std::lock_guard guard(folder.ChildrenLock());
    files = folder.Files();
    folders = folder.SubDirectories();
  }
  for (const auto& file : files) {
    if (IgnoredWithoutExceptionOrNews(*file) || !FileMatchesFilter(*file, filter)) continue;
    if (result.contains(file->WUID())) continue;
    result.InsertOrAssign(file->WUID(), file);
    if (request)
      request->OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_DiscoveringFilesFromSelection),
                                     Text::Get(UserTextId::Workspace_Status_FileCount, result.size()));
  }
  for (const auto& sub : folders) {
    // Cancelling is checked before each subfolder as well as on entry, so a wide folder stops
    // early too. Files already gathered stay in the result.
    if (request && request->Cancel) return;
    if (FolderIgnoredWithoutExceptionOrNews(*sub)) continue;
    // The same pruning as for the selected folders; without it a filtered walk would visit every
    // branch of the tree.
    if (!FolderMatchesFilter(*sub, filter, true)) continue;
    if (visited.contains(sub->WUID())) continue;
    AddFilesUnderDirectory(*sub, result, visited, filter, request);
  }
}

OrderedMap<std::uint64_t, RepositoryLinkAndFiles> FileMarking::SplitFilesPerRepositoryLink(
    const FileSelection& files) const {
  // Keyed by link UID and filled in order of first appearance: files of links A, B, A give group A
  // with two files, then group B with one.
  OrderedMap<std::uint64_t, RepositoryLinkAndFiles> out;
  for (const auto& [wuid, file] : files) {
    const RepositoryLink* link = file->Parent() ? file->Parent()->Link() : nullptr;
    if (!link) continue;  // a file outside every link has no branch to be marked on
    auto* entry = out.Find(link->UID());
    if (!entry) {
      // The group holds a shared pointer from the host, not the raw one from the folder, so the
      // link stays alive while its operations are sent. A link the host no longer finds drops its
      // files from the result.
      auto shared = host_.GetRepositoryLinkByUID(link->UID());
      if (!shared) continue;
      entry = &out[link->UID()];
      entry->Link = std::move(shared);
    }
    entry->Files.InsertOrAssign(wuid, file);
  }
  return out;
}

// ---- Marking ----

struct FileMarking::Plan {
  WorkspaceRequestType type;
  // The plan refers to the request and its id lists and copies neither, so it must not outlive the
  // request. The marking methods build it on their stack and use it within the call.
  Request& request;
  const std::vector<std::uint64_t>& directoryWUIDs;
  const std::vector<std::uint64_t>& fileWUIDs;
  std::int32_t filter = 0;
  // The change list the operations enter. It stays 0 when add-or-edit or automatic marking names
  // no list.
  std::uint64_t targetId = 0;
  bool lockAsWell = false;
};

namespace {

// The operation carries the repository name, not the workspace name. The caller chooses the
// revision: for add, edit and delete it is the number the operation would create, for a lock the
// current one.
std::shared_ptr<FileOperation> NewMarkOperation(const std::string& workspaceName, const RepositoryLink& link,
                                                const WorkspaceFile& file, const char* op, std::uint32_t revision) {
  return std::make_shared<FileOperation>(link.Repository(), link.Branch(), link.UID(), workspaceName,
                                         link.WorkspaceNameToRepositoryName(file.Name()), file.RUID(), op, revision);
}

}  // namespace

// Works link by link: choose operations from the file flags, send them in one call, enter what
// comes back. A refusal ends the run at that link; links handled before it keep the operations
// already entered.
FileOpResult FileMarking::Run(Plan& plan) {
  const auto* logger = host_.Logger();
  using T = WorkspaceRequestType;
  Request& request = plan.request;
  // For these two types the operation is chosen per file below; for the others the request type
  // fixes it.
  const bool chooses = plan.type == T::AddOrEdit || plan.type == T::MarkForAuto;
  const bool fourSteps = plan.type != T::MarkForAdd && plan.type != T::MarkForDelete;
  if (chooses)
    request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_DiscoveringFiles), std::nullopt);

  request.Current = 0;
  const FileSelection selection = GetAllWorkspaceFilesFromSelection(plan.directoryWUIDs, plan.fileWUIDs,
                                                                    kMarkSelectionDepth, plan.filter, &request);
  if (selection.empty()) return FileOpResult(ResultCode::InvalidFileOperation);
  const auto groups = SplitFilesPerRepositoryLink(selection);
  // Each group must advance by exactly its share. Four-step types step at the loop start, after
  // sorting, after the answer and after acceptance; three-step types step at the start, before
  // sending and after the answer. Two links marked for edit give a total of 8.
  request.Total = static_cast<float>(groups.size() * (fourSteps ? 4 : 3));
  auto step = [&request](int n = 1) { request.Current = request.Current + static_cast<float>(n); };

  const std::string workspaceName = host_.WorkspaceName();
  FileOpResult result;
  std::int32_t added = 0, edited = 0, deleted = 0, returned = 0;

  for (const auto& [linkUID, group] : groups) {
    RepositoryLink& link = *group.Link;
    FileOperationList list;
    auto& ops = *list.FileOps;
    step();
    if (chooses)
      request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_SortingOperationsToPerform),
                                    std::nullopt);
    for (const auto& [wuid, file] : group.Files) {
      // Read once, so all tests for this file see the same flags.
      const std::int32_t flags = file->Flags();
      auto has = [flags](std::int32_t bit) { return (flags & bit) != 0; };
      switch (plan.type) {
        case T::MarkForAdd:
          // A file deleted at head can be added again although the depot knows it. One already
          // marked for add is passed over, so repeating the request sends nothing new for it.
          if (has(kPresentOnWorkspace) && (!has(kPresentOnDepot) || has(kDeletedAtHead)) && !has(kMarkedForAdd))
            ops.push_back(NewMarkOperation(workspaceName, link, *file, "add", 1));
          break;
        case T::MarkForDelete:
          // The revision follows the file's whole history, not the one held locally: with 7
          // revisions the delete is sent as 8.
          if (has(kPresentOnDepot) && !has(kDeletedAtHead) && !has(kMarkedForDelete))
            ops.push_back(NewMarkOperation(workspaceName, link, *file, "delete",
                                           static_cast<std::uint32_t>(file->RevisionCount() + 1)));
          break;
        case T::MarkForEdit:
          if (has(kPresentOnDepot) && !has(kCheckedOut) && !has(kMarkedForDelete) && !has(kDeletedAtHead)) {
            // Based on the revision the workspace holds, not the newest. Holding 3 of 5, the edit
            // is sent as 4 and the optional lock as 3.
            const auto revision = static_cast<std::uint32_t>(host_.GetCurrentFileRevisionNumberByWUID(wuid));
            ops.push_back(NewMarkOperation(workspaceName, link, *file, "edit", revision + 1));
            // Sent right after its edit in the same list, so one file can give two operations, and
            // the count logged below is of operations, not files.
            if (plan.lockAsWell) ops.push_back(NewMarkOperation(workspaceName, link, *file, "lock", revision));
          }
          break;
        default: {
          // Busy rules out a plain edit; pending means an operation is already open. They differ:
          // a file that is only missing on disk is busy but not pending, so it gets a delete and
          // is not moved between change lists.
          const bool busy = has(kCheckedOut) || has(kMarkedForDelete) || has(kDeletedAtHead) || has(kHintMissing);
          const bool pending = has(kMarkedForAdd) || has(kMarkedForDelete) || has(kCheckedOut);
          const char* op = nullptr;
          std::uint32_t revision = 1;
          if (has(kPresentOnDepot)) {
            if (!busy) {
              op = "edit";
              revision = static_cast<std::uint32_t>(host_.GetCurrentFileRevisionNumberByWUID(wuid)) + 1;
            } else if (has(kPresentOnWorkspace) && !has(kNewRevisionAvailable) && has(kDeletedAtHead)) {
              // The file was deleted at head, is still on disk and has no newer revision, so it is
              // brought back as an add at revision 1.
              op = "add";
            } else if (has(kHintMissing)) {
              op = "delete";
            }
          } else if (!has(kMarkedForAdd) && has(kPresentOnWorkspace)) {
            op = "add";
          }
          if (op) {
            ops.push_back(NewMarkOperation(workspaceName, link, *file, op, revision));
          } else if (pending) {
            // Nothing new to open, but the file already has an operation, so it only moves to the
            // target list. This happens without a server call.
            host_.ChangeLists().AddFileToWorkspaceCL(wuid, plan.targetId);
          }
          break;
        }
      }
    }
    if (fourSteps) step();
    if (ops.empty()) {
      // Makes up the steps that sending would have taken: 2 + 2 = 4 for four-step types, 1 + 2 = 3
      // for the others.
      step(2);
      continue;
    }

    const auto count = static_cast<std::int32_t>(ops.size());
    switch (plan.type) {
      case T::MarkForAdd:
        DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_MarkingFileSForAddToTheRepositoryBranch, count,
                                    link.Repository(), link.Branch());
        request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_SendingOperationsToTheServer),
                                      std::nullopt);
        break;
      case T::MarkForDelete:
        DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_MarkingFileSForRemoval, count);
        request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_SendingOperationsToServer),
                                      std::nullopt);
        break;
      case T::MarkForEdit:
        DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_MarkingFilesForEdit, count);
        break;
      case T::AddOrEdit:
        DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_MarkingFileSForAddAndOrEdit, count);
        break;
      default:
        DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_MarkingFileSForFileOperationAutomatically, count);
        break;
    }
    if (chooses)
      request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_SubmittingOperationsToServer),
                                    std::nullopt);
    if (!fourSteps) step();

    TavrinClient* client = host_.SessionClient();
    FileOpResult answer =
        client ? client->FileOp(link.Repository(), link.Branch(), list) : FileOpResult(ResultCode::ConnectionLost);
    if (plan.type == T::MarkForAdd || plan.type == T::MarkForDelete)
      request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_UpdatingFileOperations), std::nullopt);
    step();
    // A missing client arrives here as ConnectionLost and takes the same path as a server refusal.
    // The caller gets this link's answer, not the result collected so far.
    if (answer.Code != ResultCode::Ok) {
      host_.ReportFileOpFailure(answer);
      if (answer.Errors && !answer.Errors->empty()) host_.ChangeLists().SaveWorkspaceChangeLists();
      return answer;
    }

    if (fourSteps) step();
    // Both lists of the answer may be absent, while those of the collected result are used without
    // a test, so a default FileOpResult has to come with them present.
    if (answer.FileOpIDsToRemove)
      result.FileOpIDsToRemove->insert(result.FileOpIDsToRemove->end(), answer.FileOpIDsToRemove->begin(),
                                       answer.FileOpIDsToRemove->end());
    const FileOperationArray toAdd = answer.FileOpsToAdd.value_or(FileOperationArray());
    result.FileOpsToAdd->insert(result.FileOpsToAdd->end(), toAdd.begin(), toAdd.end());
    // Counts all that the server returned, including entries skipped below. The added, edited and
    // deleted counters rise only for operations the table accepted, so the closing messages do not
    // all count the same thing.
    returned += static_cast<std::int32_t>(toAdd.size());
    std::int32_t index = 0;
    // The server answers in the order of the selection, folder by folder, and entering the
    // operations creates and removes no folder: each folder is opened once.
    WorkspaceDisk::Cursor disk(host_.Disk());
    std::optional<ConfinedFolder> workspaceFolder;
    for (const auto& operation : toAdd) {
      if (!operation) continue;
      ++index;
      if (chooses)
        request.OverrideStatusMessage(
            true, Text::Get(UserTextId::Workspace_Status_AddingFileOperations),
            Text::Get(UserTextId::Workspace_Status_ProgressCountTotal, index, static_cast<std::int32_t>(toAdd.size())));
      // An operation the table does not take is neither counted nor allowed to change the file's
      // write protection.
      if (!host_.FileOps().AddFileOp(&link, operation, plan.targetId, &disk)) continue;
      const std::string op = operation->Op.value_or(std::string());
      if (op == "add") ++added;
      if (op == "delete") ++deleted;
      // Only an edit lifts the write protection. If the file or its confined path cannot be found,
      // the edit still counts and the disk is left alone. A lock that came with the edit matches
      // none of these tests.
      if (op == "edit") {
        ++edited;
        if (const auto file = link.GetWorkspaceFileByRUID(operation->RUID))
          if (const auto path = host_.Confine(file->Name(), "the file"))
            MakeWritableBeneath(host_.WorkspacePath(), workspaceFolder, *path, logger);
      }
    }
  }

  // Needed even when no operation was sent, since files may have been moved between lists above.
  // Saving comes before the update is raised, so listeners are told after the lists are stored.
  host_.ChangeLists().SaveWorkspaceChangeLists();
  switch (plan.type) {
    case T::MarkForAdd:
      DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_OperationSuccessfulFilesMarkedForAdd, returned);
      break;
    case T::MarkForDelete:
      DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_OperationSuccessfulFilesMarkedForRemoval, returned);
      break;
    case T::MarkForEdit:
      DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_OperationSuccessfulFilesMarkedForEdit, returned);
      break;
    case T::AddOrEdit:
      DiagLogExtensions::DiagInfo(
          logger, DiagTextId::Workspace_Log_OperationSuccessfulFileSMarkedForAddFileSMarkedForEdit, added, edited);
      break;
    default:
      DiagLogExtensions::DiagInfo(
          logger, DiagTextId::Workspace_Log_OperationSuccessfulFileSMarkedForAddFileSMarkedForEditFileSMarkedForDe,
          added, edited, deleted);
      break;
  }
  host_.RaiseChangeListsUpdated();
  return result;
}

FileOpResult FileMarking::SettleAndRun(Plan& plan, const std::optional<WorkspaceCL>& target,
                                       const std::string& description) {
  // Runs before any file is selected, so a refused change list stops the request with nothing
  // sent. Run then uses the plan's targetId.
  if (const TavrinResult settled = host_.ChangeLists().SettleTargetChangeList(target, description, plan.targetId);
      !settled.Succeeded())
    return FileOpRefusal(settled);
  return Run(plan);
}

FileOpResult FileMarking::ResolveAndRun(Plan& plan, const std::optional<WorkspaceCL>& target) {
  if (target) {
    // The request holds a copy of the list, so the current one is looked up and only its Id goes
    // into the plan. A named list that is gone is refused instead of falling back to another.
    const auto cl = host_.ChangeLists().ResolveWorkspaceCL(target);
    if (!cl)
      return FileOpRefusal(TavrinResult(ResultCode::InvalidParameters,
                                        "The workspace change list " + target->Name() + " does not exist."));
    plan.targetId = cl->Id;
  }
  return Run(plan);
}

FileOpResult FileMarking::MarkForAdd(RequestMarkForAdd& request) {
  Plan plan{WorkspaceRequestType::MarkForAdd, request, request.DirectoryWUIDs, request.FileWUIDs};
  // The filter only narrows the selection; Run still applies its own flag tests. If no file
  // carries the hint, the selection is empty and the answer is InvalidFileOperation.
  plan.filter = request.OnlyHinted ? kMarkFilterExtra : 0;
  return SettleAndRun(plan, request.TargetChangeList, request.Description);
}

FileOpResult FileMarking::MarkForDelete(RequestMarkForDelete& request) {
  Plan plan{WorkspaceRequestType::MarkForDelete, request, request.DirectoryWUIDs, request.FileWUIDs};
  plan.filter = request.OnlyHinted ? kFilterMissing : 0;
  return SettleAndRun(plan, request.TargetChangeList, request.Description);
}

FileOpResult FileMarking::MarkForEdit(RequestMarkForEdit& request) {
  Plan plan{WorkspaceRequestType::MarkForEdit, request, request.DirectoryWUIDs, request.FileWUIDs};
  plan.filter = request.OnlyHinted ? kFilterModified : 0;
  // Set before the plan runs, since Run adds the lock while it builds each edit.
  plan.lockAsWell = request.LockAsWell;
  return SettleAndRun(plan, request.TargetChangeList, request.Description);
}

FileOpResult FileMarking::MarkForAddOrEdit(RequestAddOrEdit& request) {
  // The filter stays 0, so every selected file reaches Run, which picks an operation for it or
  // none.
  Plan plan{WorkspaceRequestType::AddOrEdit, request, request.DirectoryWUIDs, request.FileWUIDs};
  return ResolveAndRun(plan, request.TargetChangeList);
}

FileOpResult FileMarking::MarkForAuto(RequestMarkForAuto& request) {
  Plan plan{WorkspaceRequestType::MarkForAuto, request, request.DirectoryWUIDs, request.FileWUIDs};
  // 1 | 2 | 4 = 7: files hinted modified, extra or missing. A newer revision alone does not select
  // a file, so a selection of merely outdated files ends as InvalidFileOperation.
  plan.filter = kFilterModified | kMarkFilterExtra | kFilterMissing;
  return ResolveAndRun(plan, request.TargetChangeList);
}

}  // namespace tavrin

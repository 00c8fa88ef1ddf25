// Retrieving a stash (type 52): one revision of a stash is brought back into the workspace. Its
// files are copied over the workspace files, the file operations it recorded are opened again on
// the server, and they are gathered in a workspace change list.
//
// Nothing of the workspace changes until it is known that the retrieval can go through:
//   1. every stashed file's name must be a path beneath the workspace (a stash may be another
//      user's, shared with this one): a name that leads out refuses the retrieval;
//   2. a remote stash's files are pulled first, into the revision's remote folder, each checked
//      against the size and MD5 its operation records; a pull that fails ends the retrieval;
//   3. only then is the local work backed up (with the switch), are the workspace's own
//      operations on the stashed files reverted, and are the files copied in (each through a
//      temporary file renamed over its target) and the operations opened.
// A later step that fails does not undo the earlier ones. A process that ends in the middle leaves
// the retrieval's journal behind, and the next start settles it (RecoverInterruptedRetrieval): the
// local work is what a kill must never lose, so a retrieval that took a backup and had not copied
// every file yet is undone from that backup; any other is completed.
#include <algorithm>
#include <filesystem>
#include <map>
#include <unordered_set>

#include "Client/TavrinClient.h"
#include "Common/Json/JsonUtils.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/files/ScopedFolder.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/stash/StashHost.h"
#include "Workspace/stash/WorkspaceStashes.h"

namespace fs = std::filesystem;

namespace tavrin {

namespace {

bool IsRetrievedContentOp(const std::optional<std::string>& op) { return op && (*op == "add" || *op == "edit"); }

// How far a retrieval got, as its journal says.
enum RetrievalStep : std::int32_t {
  kStarted = 1,          // nothing of the workspace changed yet (a backup may be under way)
  kBackedUp = 2,         // the backup stash is kept
  kReverted = 3,         // the workspace's own operations on the stashed files are reverted
  kChangeListMade = 4,   // the change list that takes the operations exists; files are being copied
  kCopied = 5,           // every stashed file is in the workspace
  kOperationsOpened = 6  // the operations are open on the server
};

// The journal of a retrieval in progress: what it retrieves and how far it got.
struct RetrievalJournal : json::Record {
  std::optional<std::string> StashGUID;
  std::optional<std::string> RevisionGUID;
  std::optional<std::string> StashName;
  bool Local = true;
  bool BackupRequested = false;
  std::optional<std::string> BackupStashGUID;  // once kept
  std::optional<std::string> BackupStashName;
  std::optional<std::uint64_t> TargetChangeListId;  // the change list the request named
  std::uint64_t ChangeListId = 0;                   // the change list the retrieval made
  std::int32_t Step = 0;
  bool Undoing = false;  // the retrieval of the backup of an interrupted one
};
TAVRIN_JSON_CONTRACT(RetrievalJournal) {
  using J = RetrievalJournal;
  static const auto& info = json::RecordContract<J>("RetrievalJournal")
                                .Member("StashGUID", &J::StashGUID)
                                .Member("RevisionGUID", &J::RevisionGUID)
                                .Member("StashName", &J::StashName)
                                .Member("Local", &J::Local, json::AlwaysWrite)
                                .Member("BackupRequested", &J::BackupRequested)
                                .Member("BackupStashGUID", &J::BackupStashGUID)
                                .Member("BackupStashName", &J::BackupStashName)
                                .Member("TargetChangeListId", &J::TargetChangeListId)
                                .Member("ChangeListId", &J::ChangeListId)
                                .Member("Step", &J::Step)
                                .Member("Undoing", &J::Undoing)
                                .Build();
  return info;
}

std::string JournalPath(const StashHost& workspace) {
  return workspace.MetadataRoot() + "stash-retrieval.journal.json";
}

bool SaveJournal(const StashHost& workspace, const RetrievalJournal& journal) {
  if (Utils::SerializeAndSaveToFile(journal, JournalPath(workspace), std::nullopt, true)) return true;
  if (workspace.Logger())
    workspace.Logger()->Error("Failed to write the stash retrieval journal " + JournalPath(workspace));
  return false;
}

void RemoveJournal(const StashHost& workspace) {
  std::error_code ec;
  fs::remove(JournalPath(workspace), ec);
  fs::remove(JournalPath(workspace) + ".backup", ec);
}

}  // namespace

// ---- Checks the views make ----

bool WorkspaceStashes::CanSafelyRetrieveStashWithoutLosingWork(const StashChangeList& revision,
                                                               std::vector<std::uint64_t>& atRisk) const {
  const std::size_t before = atRisk.size();
  for (const auto& operation : revision.StashOperations.value_or(StashChangeList::OperationList())) {
    if (!operation) continue;
    const auto file = host_.GetWorkspaceFileByWUID(operation->WUID);
    if (file &&
        (file->Has(kModified) || file->Has(kCheckedOut) || file->Has(kMarkedForAdd) || file->Has(kMarkedForDelete)))
      atRisk.push_back(operation->WUID);
  }
  return atRisk.size() == before;
}

bool WorkspaceStashes::IsStashFileCompatibleWithThisWorkspace(const std::string& workspacePath,
                                                              const std::string& repository, std::uint64_t ruid) const {
  const auto link = host_.GetRepositoryLinkForWorkspacePath(workspacePath);
  if (!link || link->Repository() != repository) return false;
  return Utils::GenerateUID(link->WorkspaceNameToRepositoryName(workspacePath)) == ruid;
}

std::shared_ptr<const TavrinResult> WorkspaceStashes::ConfineStashedFiles(const StashChangeList& revision) const {
  for (const auto& operation : revision.StashOperations.value_or(StashChangeList::OperationList())) {
    const std::string name = operation ? operation->WorkspaceFile.value_or("") : std::string();
    const auto path = host_.Confine(name, "the stashed file");
    if (!path || path->empty())
      return std::make_shared<TavrinResult>(
          ResultCode::InvalidParameters,
          "The stash names a file that is not a path inside the workspace: '" + PrintablePathText(name) + "'.");
  }
  return nullptr;
}

// ---- Pull of a remote stash revision ----

TavrinResult WorkspaceStashes::PullStashFilesFromServer(RequestRetrieveStash& request) {
  const auto* logger = host_.Logger();
  request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_RequestingStashFilesFromServer),
                                std::nullopt);
  if (!request.Stash || !request.Revision || !request.Stash->GUID || !request.Revision->GUID)
    return TavrinResult(ResultCode::InvalidParameters);
  if (auto refused = ConfineStashedFiles(*request.Revision)) return *refused;

  // The added and edited files, once each, in operation order.
  std::vector<const StashChangeList::Operation*> wanted;
  std::vector<std::uint64_t> wuids;
  std::unordered_set<std::uint64_t> seen;
  for (const auto& operation : request.Revision->StashOperations.value_or(StashChangeList::OperationList())) {
    if (!operation || !IsRetrievedContentOp(operation->Op) || !seen.insert(operation->WUID).second) continue;
    wanted.push_back(operation.get());
    wuids.push_back(operation->WUID);
  }
  if (wanted.empty()) return TavrinResult(ResultCode::Ok);

  TavrinClient* client = host_.SessionClient();
  if (!client) return TavrinResult(ResultCode::UserNotLoggedIn);
  RequestPullFilesResult contract = client->RequestPullStashFiles(*request.Stash->GUID, *request.Revision->GUID, wuids);
  if (contract.Code != ResultCode::Ok) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedRequestStashFilesResult, contract.ToString());
    return static_cast<const TavrinResult&>(contract);
  }
  const UInt64List granted = contract.UIDsToRetrieve.value_or(UInt64List());
  const std::unordered_set<std::uint64_t> grantedSet(granted.begin(), granted.end());
  std::vector<const StashChangeList::Operation*> kept;
  for (const auto* operation : wanted) {
    if (grantedSet.contains(operation->WUID)) {
      kept.push_back(operation);
      continue;
    }
    DiagLogExtensions::DiagWarn(
        logger, DiagTextId::Workspace_Log_ThePullRequestForTheFileWasIgnoredBecauseOfInsufficientPermissions,
        operation->WorkspaceFile.value_or(""));
  }
  // The file server sends the granted files in the order of the grant, which must be the order of
  // the request: anything else would put one file's bytes under another's name.
  bool inOrder = kept.size() == granted.size();
  for (std::size_t i = 0; inOrder && i < granted.size(); ++i) inOrder = kept[i]->WUID == granted[i];
  if (!inOrder) {
    if (logger) logger->Error("The stash pull contract does not grant the requested files in the requested order.");
    return TavrinResult(ResultCode::FileTransferError);
  }
  if (kept.empty()) {
    DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_NoFilesToPull);
    return TavrinResult(ResultCode::Ok);
  }

  // A fresh folder: nothing of an earlier pull of the revision stays beside the new files.
  const auto folderPath = GetPathToRemoteStashOnLocalDisk(*request.Revision);
  if (!folderPath) return TavrinResult(ResultCode::InvalidParameters);
  std::error_code error;
  fs::remove_all(*folderPath, error);
  const ConfinedFolder folder = ConfinedFolder::Open(*folderPath, true, error);
  if (!folder.IsOpen()) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToCreateDirectoryException, *folderPath,
                                 ConfinedFolder::Describe(error));
    return TavrinResult(ResultCode::FileTransferError);
  }
  std::vector<StashHost::PulledStashFile> files;
  files.reserve(kept.size());
  for (const auto* operation : kept) {
    StashHost::PulledStashFile file;
    file.Target = *ConfineWorkspacePath(*operation->WorkspaceFile);
    file.Size = operation->FS;
    file.Md5 = operation->MD5;
    file.Label = *operation->WorkspaceFile;
    files.push_back(std::move(file));
  }
  return host_.PullFiles(contract, folder, files, request);
}

// ---- Retrieval ----

std::shared_ptr<FileOperation> WorkspaceStashes::ProduceFileOperationFromStashItemOp(
    const StashChangeList& revision, const StashChangeList::Operation& operation) {
  (void)revision;
  const WorkspaceDesc settings = host_.Settings();
  auto produced = std::make_shared<FileOperation>();
  produced->U = settings.Username;
  produced->W = settings.Name;
  produced->Repo = operation.Repository;
  produced->B = operation.Branch;
  produced->RL = operation.RepositoryLinkUID;
  produced->F = operation.File;
  produced->RUID = Utils::GenerateUID(operation.File.value_or(""));
  produced->Op = operation.Op;
  produced->R = operation.R;

  const auto file = host_.GetWorkspaceFile(operation.WorkspaceFile.value_or(""));
  if (!file) return nullptr;
  // Nothing is opened for a file the user may not write.
  if (file->AccessLevel() < static_cast<std::uint32_t>(AccessLevel::Write)) return nullptr;
  const bool onDepot = file->Has(kPresentOnDepot) && !file->Has(kDeletedAtHead);
  const auto next = static_cast<std::uint32_t>(file->RevisionCount() + 1);
  const std::string op = operation.Op.value_or("");
  if (op == "add") {
    if (onDepot) produced->Op = "edit";
    produced->R = next;
    return produced;
  }
  if (op == "edit") {
    if (!onDepot) {
      produced->Op = "add";
      produced->R = next;
    } else if (next < produced->R) {
      produced->R = next;
    }
    return produced;
  }
  if (op == "delete" && onDepot) return produced;
  // A delete of a file the depot no longer has, a move or a lock: nothing is opened.
  host_.RemoveWorkspaceFileIfNecessary(file);
  return nullptr;
}

StashChangeListResult WorkspaceStashes::BackupFilesToStash(Request& request, const std::vector<std::uint64_t>& wuids,
                                                           const std::string& description) {
  const std::uint64_t id = host_.FindNewChangeListId();
  if (id == 0) return StashChangeListResult(ResultCode::ConnectionLost);
  // A change list of its own that never joins the workspace's list.
  WorkspaceCL source;
  source.User = host_.Settings().Username;
  source.Id = id;
  source.Description = description;
  source.Timestamp = DateTime::UtcNow().Ticks;
  for (const std::uint64_t wuid : wuids) source.AddFile(wuid);
  auto stash = std::make_shared<RequestStashChangeList>();
  stash->TargetStashGUID = NewGuidString();
  stash->SourceChangeList = std::move(source);
  stash->Description = description;
  stash->Local = true;
  stash->BackupOfUnopenedFiles = true;
  auto result = host_.RunInline(
      request, stash, [&] { return std::make_shared<StashChangeListResult>(StashWorkspaceChangeList(*stash)); });
  if (const auto* stashed = dynamic_cast<const StashChangeListResult*>(result.get())) return *stashed;
  return StashChangeListResult(result ? result->Code : ResultCode::Failed);
}

bool WorkspaceStashes::CopyStashedFilesToWorkspace(RequestRetrieveStash& request) {
  const auto* logger = host_.Logger();
  const StashChangeList& revision = *request.Revision;
  const auto folderPath =
      request.StashIsLocal ? GetPathToLocalStash(revision) : GetPathToRemoteStashOnLocalDisk(revision);
  if (!folderPath) return false;
  std::vector<RelativePath> files;
  std::vector<std::string> names;
  for (const auto& operation : revision.StashOperations.value_or(StashChangeList::OperationList())) {
    if (!operation || !IsRetrievedContentOp(operation->Op)) continue;
    const auto path = ConfineWorkspacePath(operation->WorkspaceFile.value_or(""));
    if (!path || path->empty()) return false;  // refused before anything was changed
    files.push_back(*path);
    names.push_back(*operation->WorkspaceFile);
  }
  std::error_code error;
  const ConfinedFolder source = ConfinedFolder::Open(*folderPath, false, error);
  const TavrinResult copied = host_.CopyIntoWorkspace(source, files, [&](std::size_t index, bool present) {
    if (!present) {
      DiagLogExtensions::DiagWarn(logger, DiagTextId::Workspace_Log_IgnoringToRetrieveStashFileBecauseItDoesNotExist,
                                  host_.WorkspacePath() + names[index].substr(1));
      return;
    }
    request.OverrideStatusMessage(
        true, Text::Get(UserTextId::Workspace_Status_UnstashingFile, std::string(files[index].FileName())),
        std::nullopt);
  });
  if (!copied.Succeeded()) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToCreateDirectoryException, *folderPath,
                                 copied.Msg.value_or(""));
    return false;
  }
  if (!request.StashIsLocal) {
    fs::remove_all(*folderPath, error);
    if (error) {
      DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToDeleteTemporaryDirectoryException,
                                   *folderPath, error.message());
      return false;
    }
  }
  return true;
}

std::shared_ptr<const TavrinResult> WorkspaceStashes::RetrieveStash(RequestRetrieveStash& request) {
  const auto* logger = host_.Logger();
  auto fail = [](ResultCode code) { return std::make_shared<TavrinResult>(code); };
  if (!request.Stash || !request.Revision || !request.Revision->GUID ||
      !request.Stash->DoesContainRevision(*request.Revision->GUID))
    return fail(ResultCode::InvalidParameters);
  const StashChangeList& stash = *request.Stash;
  const StashChangeList& revision = *request.Revision;
  DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_RetrieveStash, stash.GUID.value_or(""));
  if (auto refused = ConfineStashedFiles(revision)) {
    if (logger) logger->Error(refused->Msg.value_or(""));
    return refused;
  }

  // A remote stash's files first: a pull that fails leaves the workspace as it was.
  ScopedFolder remoteFolder;
  if (!request.StashIsLocal) {
    remoteFolder.Reset(GetPathToRemoteStashOnLocalDisk(revision).value_or(""));
    const TavrinResult pulled = PullStashFilesFromServer(request);
    if (pulled.Code != ResultCode::Ok) return std::make_shared<TavrinResult>(pulled);
  }

  // From here the workspace changes: the journal says how far, until the retrieval returns.
  RetrievalJournal journal;
  journal.StashGUID = stash.GUID;
  journal.RevisionGUID = revision.GUID;
  journal.StashName = stash.Name();
  journal.Local = request.StashIsLocal;
  journal.BackupRequested = request.Backup;
  if (request.TargetChangeList) journal.TargetChangeListId = request.TargetChangeList->Id;
  journal.Undoing = request.UndoesInterruptedRetrieval;
  auto advance = [&](RetrievalStep step) {
    journal.Step = step;
    return SaveJournal(host_, journal);
  };
  if (!advance(kStarted))
    return std::make_shared<TavrinResult>(ResultCode::Failed, "The stash retrieval journal could not be written.");
  struct JournalEnd {
    const StashHost& workspace;
    ~JournalEnd() { RemoveJournal(workspace); }
  } journalEnd{host_};

  if (request.Backup) {
    DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_StashingLocalChangesBeforeTheyAreOverwritten);
    const StashChangeListResult backup =
        BackupFilesToStash(request, request.WUIDsToBackup,
                           "Files that were backed up in order to retrieve stash '" + stash.Name().value_or("") + "'");
    if (backup.Code != ResultCode::Ok) return fail(ResultCode::FailedToBackupFilesToLocalStash);
    if (backup.NewStashChangeList) {
      journal.BackupStashGUID = backup.NewStashChangeList->GUID;
      journal.BackupStashName = backup.NewStashChangeList->Name();
    }
    // Without the backup recorded, nothing may be overwritten.
    if (!journal.BackupStashGUID || !advance(kBackedUp)) return fail(ResultCode::FailedToBackupFilesToLocalStash);
    WorkspaceFailpoints::Hit(WorkspaceFailpoints::kRetrieveAfterBackup);
    WorkspaceFailpoints::HoldUntil(WorkspaceFailpoints::kRetrieveAfterBackup, [&] { return request.Cancel.load(); });
    // Cancelled once the backup is kept: nothing of the workspace has changed yet.
    if (request.Cancel)
      return std::make_shared<TavrinResult>(ResultCode::Failed,
                                            "The stash retrieval was cancelled before it changed the workspace.");
  }

  // The workspace's own operations on the stashed files go; the stashed ones are opened instead.
  std::vector<std::uint64_t> toRevert;
  FileOperationArray toOpen;
  for (const auto& operation : revision.StashOperations.value_or(StashChangeList::OperationList())) {
    if (!operation) continue;
    const std::uint64_t wuid = Utils::GenerateUID(operation->WorkspaceFile.value_or(""));
    if (!host_.GetAllLocalFileOpsForWUID(wuid).empty()) toRevert.push_back(wuid);
    if (auto produced = ProduceFileOperationFromStashItemOp(revision, *operation))
      toOpen.push_back(std::move(produced));
  }
  if (!toRevert.empty()) {
    auto revert = std::make_shared<RequestRevert>();
    revert->FileWUIDs = toRevert;
    const auto reverted =
        host_.RunInline(request, revert, [&] { return std::make_shared<FileOpResult>(host_.Revert(*revert)); });
    if (!reverted || reverted->Code != ResultCode::Ok) {
      DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToRevertFilesBeforeWeCanRetrieveTheStash);
      return fail(ResultCode::Failed);
    }
  }
  advance(kReverted);
  WorkspaceFailpoints::Hit(WorkspaceFailpoints::kRetrieveAfterRevert);

  // The change list the operations go to.
  std::uint64_t targetId = 0;
  if (request.TargetChangeList) {
    targetId = request.TargetChangeList->Id;
  } else if (!toOpen.empty()) {
    targetId = host_.FindNewChangeListId();
    if (targetId == 0) return fail(ResultCode::ConnectionLost);
    const auto created = host_.CreateWorkspaceCL(
        targetId, revision.Description.value_or("") + "\n#Stash " + revision.Name().value_or(""));
    if (!created) return fail(ResultCode::ConnectionLost);
    host_.ChangeWorkspaceCLs([&] { created->StashBinding = stash.StashBinding; });
    journal.ChangeListId = targetId;
  }
  advance(kChangeListMade);
  WorkspaceFailpoints::Hit(WorkspaceFailpoints::kRetrieveAfterChangeList);

  if (!CopyStashedFilesToWorkspace(request)) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToCopyFilesFromTheStashToTheWorkspace);
    return fail(ResultCode::Failed);
  }
  advance(kCopied);
  WorkspaceFailpoints::Hit(WorkspaceFailpoints::kRetrieveAfterCopy);

  // The operations, per repository link in order of first appearance.
  std::vector<std::uint64_t> linkOrder;
  std::map<std::uint64_t, FileOperationArray> byLink;
  for (const auto& operation : toOpen) {
    auto& group = byLink[operation->RL];
    if (group.empty()) linkOrder.push_back(operation->RL);
    group.push_back(operation);
  }
  request.Total = static_cast<float>(linkOrder.size() + 1);
  std::int64_t opened = 0;
  for (const std::uint64_t linkUID : linkOrder) {
    const auto link = host_.GetRepositoryLinkByUID(linkUID);
    if (!link) continue;
    request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_SendingOperationsToServer),
                                  std::nullopt);
    request.Current = request.Current + 1;
    TavrinClient* client = host_.SessionClient();
    FileOperationList list;
    list.FileOps = byLink[linkUID];
    FileOpResult answer =
        client ? client->FileOp(link->Repository(), link->Branch(), list) : FileOpResult(ResultCode::ConnectionLost);
    if (answer.Code != ResultCode::Ok) {
      host_.ReportFileOpFailure(answer);
      return std::make_shared<FileOpResult>(std::move(answer));
    }
    request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_SavingFileOperations), std::nullopt);
    const FileOperationArray added = answer.FileOpsToAdd.value_or(FileOperationArray());
    for (const auto& operation : added) {
      if (!operation) continue;
      host_.AddFileOp(link.get(), operation, targetId);
      const auto file = link->GetWorkspaceFileByRUID(operation->RUID);
      if (!file) {
        DiagLogExtensions::DiagError(logger,
                                     DiagTextId::Workspace_Log_AttemptingToSetARevisionNumberForAnInvalidWorkspaceFile);
        continue;
      }
      // An added file's next revision is not one the workspace holds yet: its revision stays.
      if (operation->R <= static_cast<std::uint32_t>(file->RevisionCount()))
        host_.SetCurrentFileRevisionNumberByWorkspaceFile(*file, static_cast<std::int32_t>(operation->R));
    }
    if (request.TargetChangeList && targetId != 0) {
      if (const auto live = host_.GetWorkspaceCL(targetId))
        host_.ChangeWorkspaceCLs([&] { host_.SetWorkspaceCLDescription(*live, revision.Description); });
    }
    opened += static_cast<std::int64_t>(added.size());
  }
  journal.Step = kOperationsOpened;
  WorkspaceFailpoints::Hit(WorkspaceFailpoints::kRetrieveAfterOperationsOpened);
  host_.SaveWorkspaceChangeLists();
  DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_OperationSuccessfulNumFilesAddedFilesMarkedForAdd,
                              opened);
  host_.RaiseChangeListsUpdated();
  return std::make_shared<TavrinResult>(ResultCode::Ok);
}

// ---- An interrupted retrieval ----

std::optional<std::string> WorkspaceStashes::RecoverInterruptedRetrieval(const RetrievalRunner& run) {
  const auto* logger = host_.Logger();
  const std::string path = JournalPath(host_);
  std::error_code ec;
  if (!fs::exists(path, ec) && !fs::exists(path + ".backup", ec)) return std::nullopt;
  const auto journal = Utils::LoadAndDeserializeFromFile<RetrievalJournal>(path, std::nullopt, true);
  auto settled = [&](std::string text) {
    RemoveJournal(host_);
    if (logger) logger->Warn(text);
    return text;
  };
  if (!journal || !journal->StashGUID || !journal->RevisionGUID)
    return settled(
        "A stash retrieval was interrupted and its journal cannot be read: check the workspace's files "
        "against the local stashes.");
  // The pending operations live on the server: the retrieval reverts and opens them, so it must
  // know them first.
  host_.UpdateActiveFileOperations();
  const std::string name = journal->StashName.value_or(*journal->StashGUID);
  const std::string backupName = journal->BackupStashName.value_or(journal->BackupStashGUID.value_or(""));
  const std::string what = journal->Undoing ? "The restoring of the files backed up in stash '" + name +
                                                  "' (for a stash retrieval that was interrupted) was interrupted"
                                            : "The retrieval of stash '" + name + "' was interrupted";

  // The change list the retrieval made goes while nothing is in it.
  if (journal->ChangeListId != 0) {
    if (const auto made = host_.GetWorkspaceCL(journal->ChangeListId); made && made->GetCopyOfAllFileWUIDs().empty()) {
      RequestDeleteWorkspaceCL remove;
      remove.ChangeList = made->CloneMe();
      remove.RevertFiles = false;
      host_.DeleteWorkspaceChangeList(remove);
    }
  }
  // Killed while the backup was being made: nothing was overwritten yet.
  if (journal->BackupRequested && !journal->BackupStashGUID)
    return settled(what + " before it changed the workspace; nothing was lost. Retrieve the stash again.");

  const bool undo = journal->BackupStashGUID && journal->Step < kCopied && !journal->Undoing;
  auto request = std::make_shared<RequestRetrieveStash>();
  request->Backup = false;
  if (undo) {
    const auto backup = GetLocalStashByGUID(*journal->BackupStashGUID);
    if (!backup)
      return settled(what + " and could not be undone: its backup stash '" + backupName +
                     "' is not in the local stashes. Check the workspace's files.");
    request->Stash = backup;
    request->Revision = backup;
    request->StashIsLocal = true;
    request->UndoesInterruptedRetrieval = true;
    // The operations come back into the default change list.
    if (const auto defaultList = host_.GetWorkspaceCL(0)) request->TargetChangeList = defaultList->CloneMe();
  } else {
    const auto found = GetStashItemByGuid(*journal->StashGUID);
    std::shared_ptr<const StashChangeList> revision;
    if (found && found->GUID == journal->RevisionGUID) revision = found;
    if (found && !revision)
      for (const auto& earlier : found->PreviousRevisions.value_or(StashChangeList::RevisionList()))
        if (earlier && earlier->GUID == journal->RevisionGUID) revision = earlier;
    if (!revision)
      return settled(what + " and could not be completed: the stash is no longer listed." +
                     (backupName.empty() ? std::string()
                                         : " The files it replaced are kept in the local stash '" + backupName + "'."));
    request->Stash = found;
    request->Revision = revision;
    request->StashIsLocal = journal->Local;
    request->UndoesInterruptedRetrieval = journal->Undoing;
    if (journal->TargetChangeListId)
      if (const auto target = host_.GetWorkspaceCL(*journal->TargetChangeListId))
        request->TargetChangeList = target->CloneMe();
  }
  if (logger) logger->Warn(what + "; it is " + (undo ? "undone" : "completed") + " now.");
  const auto result = run(request);
  if (result && result->Succeeded()) {
    if (undo)
      return settled(what +
                     "; it was undone: the files it had replaced are back, with their operations, from the "
                     "backup stash '" +
                     backupName + "'.");
    return settled(what + "; it was completed.");
  }
  return settled(what + " and could not be " + (undo ? "undone" : "completed") + " (" +
                 (result ? result->ToString() : std::string("no result")) + ")." +
                 (backupName.empty() ? std::string()
                                     : " The files it replaced are kept in the local stash '" + backupName + "'."));
}

}  // namespace tavrin

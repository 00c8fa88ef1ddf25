// Submit (Submitter.h). Until the server has written the change list, the operations stay
// pending, on disk and in the model, so a refused or broken submit can simply be made again.
#include "Workspace/transfer/Submitter.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "Client/TavrinClient.h"
#include "Common/text/Text.h"
#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/ops/FileOpRequests.h"
#include "Workspace/ops/FileOperationTable.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/stash/StashRequests.h"
#include "Workspace/transfer/PushClient.h"
#include "Workspace/transfer/TransferRequests.h"

namespace tavrin {

namespace {

// An operation whose Op is not set matches no name, so callers need no test of their own.
bool IsSubmitOp(const FileOperation& operation, std::string_view name) { return operation.Op && *operation.Op == name; }

// The validation's status line moves on every this many files and at the last one: its two texts
// cost more than checking a small file.
constexpr std::int64_t kSubmitStatusEvery = 64;

// The id list is empty here; callers add the message, the assigned id or nothing before they
// return it.
std::shared_ptr<SubmitFileOpsResult> SubmitResult(ResultCode code) {
  return std::make_shared<SubmitFileOpsResult>(code, UInt64List());
}

}  // namespace

// ---- Type 5: a workspace change list ----

std::shared_ptr<const TavrinResult> Submitter::SubmitWorkspaceCL(RequestSubmitWorkspaceCL& request) {
  // A thin wrapper over SubmitWorkspaceFiles: it checks that the list may be submitted, picks the
  // files, runs the submit as a sub-request and, on full success, removes the emptied list.
  if (!request.ChangeList) return std::make_shared<TavrinResult>(ResultCode::InvalidParameters);
  const std::uint64_t id = request.ChangeList->Id;
  const TavrinResult allowed = host_.ValidateCanBeSubmitted(id);
  if (!allowed.Succeeded()) return std::make_shared<TavrinResult>(allowed);

  // An explicit selection in the request wins, even an empty one. Otherwise the workspace's live
  // list with this id is read, and the copy inside the request counts only when no live list is
  // found.
  std::vector<std::uint64_t> files;
  if (request.FileWUIDs) {
    files = *request.FileWUIDs;
  } else if (const auto live = changeLists_.GetWorkspaceCL(id)) {
    files = live->GetCopyOfAllFileWUIDs();
  } else {
    files = request.ChangeList->GetCopyOfAllFileWUIDs();
  }

  auto inner = std::make_shared<RequestSubmitWorkspaceFiles>();
  inner->FileWUIDs = std::move(files);
  inner->Description = request.Description;
  request.SetSubRequest(inner);  // status queries and progress views follow it
  const auto result = host_.RunInline(request, inner, [&] { return SubmitWorkspaceFiles(*inner); });

  // Tested before the result, so a cancel on either request decides the answer and the change list
  // below is not deleted. SubmitFileOps reports its own cancels as Failed; this is where they
  // become FileTransferCanceled.
  if (request.Cancel || inner->Cancel) {
    // What the cancel left unknown is said with it.
    auto canceled = SubmitResult(ResultCode::FileTransferCanceled);
    if (result && result->Code == ResultCode::FileTransferCanceled) canceled->Msg = result->Msg;
    return canceled;
  }
  if (!result) {
    auto failed = SubmitResult(ResultCode::Failed);
    failed->Msg = "Submitting the files of the change list gave no result.";
    return failed;
  }
  // Id 0 is the default list, which stays. Any code but Ok keeps the list too, because after a
  // failure part-way some of its operations are still pending. RevertFiles is false: the delete
  // must drop the list and leave the files on disk as they are.
  if (result->Code == ResultCode::Ok && id != 0) {
    RequestDeleteWorkspaceCL remove;
    remove.ChangeList = request.ChangeList->CloneMe();
    remove.RevertFiles = false;
    changeLists_.DeleteWorkspaceChangeList(remove);
  }
  return result;
}

// ---- Type 6: selected files ----

std::shared_ptr<const TavrinResult> Submitter::SubmitWorkspaceFiles(RequestSubmitWorkspaceFiles& request) {
  const auto started = std::chrono::steady_clock::now();
  const FileSelection selection = host_.SelectFiles(request.DirectoryWUIDs, request.FileWUIDs, request);
  if (selection.empty()) return std::make_shared<TavrinResult>(ResultCode::InvalidFileOperation);

  // Each list that holds a selected file is checked before anything is sent, so a list that may
  // not be submitted stops the whole request while nothing has landed. Files in no list pass.
  for (const auto& [wuid, file] : selection) {
    const auto changeList = changeLists_.GetWorkspaceCLContainingFile(wuid);
    if (!changeList) continue;
    const TavrinResult allowed = host_.ValidateCanBeSubmitted(changeList->Id);
    if (!allowed.Succeeded()) return std::make_shared<TavrinResult>(allowed);
  }

  std::uint64_t assignedId = 0;
  std::optional<std::string> said;  // what a submit whose answer was lost learned
  // A link that fails after another's change list landed ends the submit with its failure, but
  // what landed is kept as after a whole submit (notes, revisions, change lists, a refresh): the
  // next process would otherwise take those files as behind their new revision.
  std::shared_ptr<const TavrinResult> failure;
  bool landed = false;
  // Each link gets a server submit of its own, so the request as a whole is not atomic: with two
  // links, the first can land and the second fail. The failure and landed variables carry that
  // state past the loop.
  const auto perLink = host_.SplitPerLink(selection);
  for (const auto& [linkUID, entry] : perLink) {
    if (!entry.Link) continue;
    RepositoryLink& link = *entry.Link;
    std::vector<std::uint64_t> ids;
    // The SIDs already chosen for this link. An operation met twice, or a partner that was
    // selected by itself, is then sent once.
    std::unordered_set<std::uint64_t> taken;
    {
      // Keeps the operations themselves, not just their ids, because the partner search below
      // needs their MD and MS.
      FileOperationArray gathered;
      for (const auto& [wuid, file] : entry.Files) {
        const auto operations = fileOps_.GetAllFileOpsForWUID(wuid);
        if (!operations) continue;
        for (const auto& operation : *operations) {
          // The table also holds other users' pending operations on the same file; only this
          // workspace's own may be submitted.
          if (!operation || !fileOps_.IsFileOpFromLocalWorkspaceRepository(*operation, link)) continue;
          if (!taken.insert(operation->SID).second) continue;
          ids.push_back(operation->SID);
          gathered.push_back(operation);
        }
      }
      // The other half of a move travels with it (partners are not searched for partners).
      for (const auto& operation : gathered) {
        // A delete names the other file of its move in MD, an add names it in MS. If the delete of
        // file 10 has an MD with UID 11, the own operations on file 11 are added even when only
        // file 10 was selected. Without this the server would get half a move. 0 means there is no
        // partner.
        std::uint64_t partner = 0;
        if (IsSubmitOp(*operation, "delete") && operation->MD)
          partner = operation->MD->UID;
        else if (IsSubmitOp(*operation, "add") && operation->MS)
          partner = operation->MS->UID;
        if (partner == 0) continue;
        const auto partnerFile = link.GetWorkspaceFileByRUID(partner);
        if (!partnerFile) continue;
        const auto partnerOperations = fileOps_.GetAllFileOpsForWUID(partnerFile->WUID());
        if (!partnerOperations) continue;
        for (const auto& other : *partnerOperations) {
          if (!other || !fileOps_.IsFileOpFromLocalWorkspaceRepository(*other, link)) continue;
          // Added to ids but not to gathered: that array is being iterated, and growing it here
          // could invalidate the loop.
          if (taken.insert(other->SID).second) ids.push_back(other->SID);
        }
      }
    }
    // Ends the whole submit, not just this link's turn; links later in the order are not tried.
    if (ids.empty()) {
      failure = SubmitResult(ResultCode::NoFilesToSubmit);
      break;
    }
    if (request.Cancel) {
      failure = SubmitResult(ResultCode::FileTransferCanceled);
      break;
    }

    // Filled by SubmitFileOps, by operation id, with what it saw on disk for each add and edit.
    // Deletes have no entry.
    std::unordered_map<std::uint64_t, FileRead> reads;
    SubmitFileOpsResult submitted = SubmitFileOps(link, ids, request.Description, request, &reads);
    if (submitted.Code != ResultCode::Ok) {
      failure = std::make_shared<SubmitFileOpsResult>(std::move(submitted));
      break;
    }
    // Set only once the server has accepted the change list and any push has ended well. From here
    // on a later failure must still go through the saves below.
    landed = true;
    assignedId = submitted.AssignedId;
    if (submitted.Msg) said = said ? *said + " " + *submitted.Msg : *submitted.Msg;

    // Operations the server reports as ignored are logged and skip the retiring below, so this
    // loop leaves them pending.
    std::unordered_set<std::uint64_t> ignored;
    if (submitted.IgnoredFileOpIds)
      ignored.insert(submitted.IgnoredFileOpIds->begin(), submitted.IgnoredFileOpIds->end());
    for (const std::uint64_t id : ids) {
      if (ignored.contains(id)) {
        DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_IgnoredTheFileOperation, id);
        continue;
      }
      // For an add or edit, the size and time seen during validation are noted so that the file
      // can be matched to its new revision. A delete has no entry and passes no time.
      const auto seen = reads.find(id);
      if (seen != reads.end())
        host_.NoteSubmittedRead(seen->second.wuid, seen->second.size, seen->second.lastWriteTicks);
      fileOps_.OnSuccessfullySubmittedFileOperation(
          link, id, seen == reads.end() ? std::nullopt : std::optional<std::int64_t>(seen->second.lastWriteTicks));
    }
    WorkspaceFailpoints::Hit("submit-after-operations-retired");
  }
  // Nothing reached the server, so there is nothing to save or refresh and the failure goes
  // straight back.
  if (failure && !landed) return failure;

  if (!failure) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_SubmitWorkspaceFilesMs,
                                static_cast<std::int64_t>(elapsed));
  }

  // The notes first: a process ended after the saves below and before the refresh leaves them to
  // the next one's refresh.
  host_.KeepSubmittedNotes();
  host_.SaveFileRevisions();
  changeLists_.SaveWorkspaceChangeLists();
  host_.SaveSettings();
  WorkspaceFailpoints::Hit(WorkspaceFailpoints::kSubmitBeforeRefresh);
  host_.QueueRefresh();

  if (!failure) DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_OperationSuccessful);
  host_.RaiseChangeListsUpdated();
  host_.RaiseWorkspaceCLUpdated();
  // Returned only now, after the saves and the queued refresh, so that the links that landed are
  // recorded.
  if (failure) return failure;
  // One id is returned however many links were submitted: if two links were given 40 and then 41,
  // the answer carries 41. The messages, by contrast, are joined.
  auto result = SubmitResult(ResultCode::Ok);
  result->AssignedId = assignedId;
  result->Msg = std::move(said);
  return result;
}

// ---- One server submit ----

SubmitFileOpsResult Submitter::SubmitFileOps(RepositoryLink& link, const std::vector<std::uint64_t>& fileOpIds,
                                             const std::string& description, Request& request,
                                             std::unordered_map<std::uint64_t, FileRead>* reads) {
  // Validates every operation, asks the server for the change list, then pushes the contents its
  // contract asks for. It retires nothing itself: the caller does that, and only for Ok, so each
  // early return leaves the operations pending.
  const auto count = static_cast<std::int64_t>(fileOpIds.size());
  DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_SubmittingFileOperations, count);
  request.Current = 0;
  // Validation moves Current to count at most, which is half the bar: with 10 operations Total is
  // 20 and the checks end at 10. The rest is left to the steps that follow.
  request.Total = static_cast<float>(2 * count);
  request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_SubmittingFileOperationsCount, count),
                                std::nullopt);

  auto logErrors = [this](const std::vector<FileOperationError>& errors) {
    for (const FileOperationError& error : errors)
      DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_FileOperationErrorCode,
                                   error.File.value_or(std::string()), ResultCodeName(error.ErrorCode));
    DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_OperationFailedOnFiles,
                                 static_cast<std::int64_t>(errors.size()));
  };
  // A failure always says why: the files and their error codes, as logged, or the cancel.
  auto failedWith = [](std::vector<FileOperationError> errors) {
    SubmitFileOpsResult failed(ResultCode::Failed, UInt64List());
    // An empty list stands for a cancel, which is how the cancel checks below call this.
    if (errors.empty()) {
      failed.Msg = Text::Diag(DiagTextId::Workspace_Log_OperationCanceled);
      return failed;
    }
    std::string message;
    for (const FileOperationError& error : errors)
      message += Text::Diag(DiagTextId::Workspace_Log_FileOperationErrorCode, error.File.value_or(std::string()),
                            ResultCodeName(error.ErrorCode)) +
                 "\n";
    failed.Msg = message +
                 Text::Diag(DiagTextId::Workspace_Log_OperationFailedOnFiles, static_cast<std::int64_t>(errors.size()));
    failed.Errors = std::move(errors);
    return failed;
  };

  std::vector<FileOperationError> errors;
  std::vector<FileOperationSubmitInfo> entries;
  entries.reserve(fileOpIds.size());
  std::int64_t n = 0;
  // The count last shown. Skipped operations do not raise n, so n can end below count and miss the
  // final status line; comparing the two after the loop shows it then, and never twice.
  std::int64_t shownValidated = 0;
  auto showValidated = [&] {
    shownValidated = n;
    request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_ValidatingFileOperations),
                                  Text::Get(UserTextId::Workspace_Status_ProgressCountTotal, n, count));
  };
  // A submit that uploads files has its link to the file server opened while the files are checked
  // and the server makes the contract.
  std::unique_ptr<PushLinkAhead> ahead;
  // Deletes upload nothing, so a submit made only of them opens no link and ahead stays null.
  // Otherwise ahead is owned here and lent to the push, and goes when this method returns.
  if (std::any_of(fileOpIds.begin(), fileOpIds.end(), [&](std::uint64_t id) {
        const auto operation = fileOps_.GetFileOpById(id);
        return operation && (IsSubmitOp(*operation, "add") || IsSubmitOp(*operation, "edit"));
      }))
    ahead = push_.OpenLinkAhead(link);
  WorkspaceDisk::Cursor disk(host_.Disk());  // files come grouped by folder: each folder is opened once
  for (const std::uint64_t id : fileOpIds) {
    // Checking many files can take long, so the server is pinged between them.
    host_.PingServerIfNecessary();
    if (request.Cancel) {
      DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_OperationCanceled);
      return failedWith({});
    }
    const auto operation = fileOps_.GetFileOpById(id);
    if (operation) {
      const auto file = link.GetWorkspaceFileByRUID(operation->RUID);
      if (!file) continue;
      const std::string opName = operation->Op.value_or(std::string());
      const std::string repositoryPath = operation->F.value_or(std::string());
      // An error does not end the loop: the remaining files are still checked, so that all
      // problems are reported together. A single one is enough to keep the submit from being sent.
      if (file->Has(kIgnore)) {
        errors.emplace_back(repositoryPath, ResultCode::FileIsIgnored);
        DiagLogExtensions::DiagError(host_.Logger(),
                                     DiagTextId::Workspace_Log_FileOperationOnIsInvalidBecauseTheFileIsIgnored, opName,
                                     repositoryPath);
        continue;
      }
      // The file is reconciled first because kModified may be out of date. An unchanged edit is
      // dropped without an error, unless it carries an MD, which has to reach the server even with
      // the same content.
      if (IsSubmitOp(*operation, "edit")) {
        host_.ReconcileFile(*file);
        if (!file->Has(kModified) && !operation->MD) {
          DiagLogExtensions::DiagInfo(host_.Logger(),
                                      DiagTextId::Workspace_Log_FileOperationOnWillBeIgnoredBecauseTheFileIsUnchanged,
                                      opName, repositoryPath);
          continue;
        }
      }
      const bool deletes = IsSubmitOp(*operation, "delete");
      FileOperationSubmitInfo info;
      info.OperationId = operation->SID;
      // The revision this operation would create. A delete counts from the file's newest known
      // revision, the others from the one the workspace holds: with RevisionCount 7 and current
      // revision 5, a delete sends 8 and an edit sends 6.
      info.Revision =
          static_cast<std::uint32_t>((deletes ? file->RevisionCount() : host_.CurrentRevision(file->WUID())) + 1);
      // A name that Confine refuses gives no path and counts as not on disk, so an add or edit of
      // it ends as FileDoesNotExist.
      const auto path = host_.Confine(file->Name(), "the file");
      const auto onDisk = path ? disk.Stat(*path) : std::nullopt;
      if (IsSubmitOp(*operation, "add") || IsSubmitOp(*operation, "edit")) {
        if (!onDisk) {
          errors.emplace_back(file->Name(), ResultCode::FileDoesNotExist);
          DiagLogExtensions::DiagError(host_.Logger(),
                                       DiagTextId::Workspace_Log_FileOperationsOnIsInvalidBecauseTheFileIsMissing,
                                       opName, file->Name());
          continue;
        }
        info.FileSize = onDisk->size;
        // The upload reads the content after this look: the time vouches for what it sends only
        // when it had settled by now (else 0, and the file is hashed once the submit is through).
        if (reads)
          (*reads)[operation->SID] = {
              file->WUID(), onDisk->size,
              WriteTimeSettled(onDisk->lastWriteTicks, NowTicks()) ? onDisk->lastWriteTicks : 0};
      } else if (deletes && onDisk) {
        // A delete is only submitted once the file is gone from disk.
        errors.emplace_back(file->Name(), ResultCode::FileStillPresent);
        continue;
      }
      entries.push_back(info);
    }
    ++n;
    request.Current = static_cast<float>(n);
    // Shows at 1, 65, 129 and so on, and at the last: 130 operations with none skipped give four
    // updates, at 1, 65, 129 and 130.
    if (n % kSubmitStatusEvery == 1 || n == count) showValidated();
  }
  if (n != shownValidated) showValidated();

  if (!errors.empty()) {
    host_.RaiseFileOperationErrors(errors);
    logErrors(errors);
    return failedWith(std::move(errors));
  }
  if (request.Cancel) {
    DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_OperationCanceled);
    return failedWith({});
  }
  // Reached without errors when every operation was skipped, for example when all were edits of
  // unchanged files.
  if (entries.empty()) {
    DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_NoFileOperationsToSubmit);
    return SubmitFileOpsResult(ResultCode::NoFilesToSubmit, UInt64List());
  }
  TavrinClient* client = host_.SessionClient();
  if (!client) return SubmitFileOpsResult(ResultCode::ConnectionLost, UInt64List());

  host_.UpdateFileServerDatabase();
  request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_SubmittingChangeListToServer),
                                std::nullopt);
  SubmitFileOpsResult result =
      client->SubmitFileOperations(host_.Name(), link.Repository(), link.Branch(), description, entries);
  if (result.Code == ResultCode::Ok) {
    // The server has answered, but no content has been pushed yet. Giving up here returns a
    // failure, so the caller keeps the operations pending.
    if (request.Cancel) {
      DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_OperationCanceled);
      return failedWith({});
    }
    WorkspaceFailpoints::Hit("submit-after-server-accepted");
    // The push decides the outcome: its code replaces the server's Ok, so a failed upload makes
    // the whole submit fail. With no contract there is nothing to upload and the Ok stands.
    if (result.FTContract) {
      const TavrinResult pushed = ExecuteFTContract(&link, *result.FTContract, request, std::nullopt, ahead.get());
      result.Code = pushed.Code;
      if (pushed.Msg) result.Msg = pushed.Msg;
      // The contract's keys are of no use once the push has ended: they do not travel further.
      result.FTContract.reset();
    }
    return result;
  }
  // The server knows nothing to submit although entries were sent, so the local tables may be out
  // of step; the refresh reads them anew.
  if (result.Code == ResultCode::NoFilesToSubmit) {
    DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_NoFileOperationsToSubmit);
    host_.QueueRefresh();
    host_.RaiseChangeListsUpdated();
    host_.RaiseWorkspaceCLUpdated();
    return SubmitFileOpsResult(ResultCode::NoFilesToSubmit, UInt64List());
  }
  // Without errors per file the server's own code and message go back as they are. With them, the
  // answer is rebuilt as Failed with the files listed in its message.
  if (!result.Errors || result.Errors->empty()) {
    result.FTContract.reset();
    return result;
  }
  host_.RaiseFileOperationErrors(*result.Errors);
  logErrors(*result.Errors);
  return failedWith(std::move(*result.Errors));
}

TavrinResult Submitter::ExecuteFTContract(RepositoryLink* link, const FileServerPushContractRequest& contract,
                                          Request& request, const std::optional<std::string>& rootFolder,
                                          PushLinkAhead* ahead) {
  // The link ahead stays the caller's and may be null, as it is for a submit made only of deletes.
  return push_.Execute(link, contract, request, rootFolder, ahead);
}

// ---- Type 7: a local revision of a change list ----

std::shared_ptr<const TavrinResult> Submitter::SaveLocalChangeListRevision(
    RequestSaveLocalChangeListRevision& request) {
  // Stashes the list's files locally as a further revision, then records the revision count and
  // the stash's GUID on the list.
  auto changeList = changeLists_.ResolveWorkspaceCL(request.ChangeList);
  if (!changeList) return std::make_shared<TavrinResult>(ResultCode::InvalidParameters);
  if (changeList->Id == 0) {
    // The default list cannot carry revisions: its files move to a new list first.
    const std::uint64_t id = changeLists_.FindNewChangeListId();
    // 0 is the default list's id, so here it means that no new id could be had.
    if (id == 0) return std::make_shared<TavrinResult>(ResultCode::ConnectionLost);
    const auto created = changeLists_.CreateWorkspaceCL(id, request.Description);
    if (!created) return std::make_shared<TavrinResult>(ResultCode::ConnectionLost);
    RequestMoveFileOpsToWorkspaceCL move;
    move.TargetChangeList = created->CloneMe();
    move.FileWUIDs = changeList->GetCopyOfAllFileWUIDs();
    move.Description = request.Description;
    const TavrinResult moved = changeLists_.MoveFileOpsToWorkspaceCL(move);
    if (moved.Code != ResultCode::Ok) return std::make_shared<TavrinResult>(moved);
    changeList = created;
    // The request now names the list that holds the files, no longer the default one they left.
    request.ChangeList = created->CloneMe();
  }

  auto stash = std::make_shared<RequestStashChangeList>();
  // The revisions of one list share one stash: the first save makes a GUID, which is stored on the
  // list below, and the next save finds it there. Replace is false so that the earlier revisions
  // stay.
  stash->TargetStashGUID = changeList->RevisionStashGUID.value_or(NewGuidString());
  stash->SourceChangeList = changeList->CloneMe();
  stash->Description = request.Description;
  stash->Local = true;
  stash->ChangeListRevision = true;
  stash->Replace = false;
  stash->UpdateChangeListDescription = true;
  auto result = host_.RunInline(request, stash,
                                [&] { return std::make_shared<StashChangeListResult>(host_.StashChangeList(*stash)); });
  // The cast gives null for a missing result as well as for one of another type, so the test below
  // covers both.
  const auto* stashed = dynamic_cast<const StashChangeListResult*>(result.get());
  // Description, revision count and GUID change together inside one update, and only after a
  // successful stash; otherwise the list keeps its old values.
  changeLists_.ChangeWorkspaceCLs([&] {
    if (stashed && stashed->Code == ResultCode::Ok && stashed->NewStashChangeList) {
      changeLists_.SetWorkspaceCLDescription(*changeList, request.Description);
      changeLists_.SetWorkspaceCLRevisions(*changeList, stashed->NewStashChangeList->NumRevisions(),
                                           stashed->NewStashChangeList->GUID);
    }
  });
  // Raised whatever the stash gave, since the files may already have moved from the default list
  // to a new one.
  host_.RaiseChangeListsUpdated();
  return result;
}

}  // namespace tavrin

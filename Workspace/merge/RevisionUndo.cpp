/*
 * Turns the operations of a submitted change list into pending local operations, or into files for
 * a merge session, as one request that either completes or is rolled back. UndoRevision finds the
 * change list and its link, runs both validations while nothing has changed yet, settles the
 * target change list, saves a recovery stash if that list already existed, and then hands the
 * operations to ReverseOperation one by one. A Run object is shared by these steps: it notes what
 * was changed as it happens, and Recover reads those notes to put things back. The notes must
 * therefore be written before the change they describe, or the rollback would miss it. Files with
 * later revisions are only gathered during the loop; one session is opened for them after it.
 */
#include "Workspace/merge/RevisionUndo.h"

#include <exception>
#include <unordered_set>

#include "Common/files/RelativePath.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/merge/FetchedRevision.h"
#include "Workspace/merge/MergeApplyRecovery.h"
#include "Workspace/merge/MergeSessionPlanners.h"
#include "Workspace/merge/MergeSessions.h"

namespace tavrin {

namespace {

using Intent = MergeResolutionOperationIntent;

// The view points into the operation's own string, so it must not outlive the operation. A missing
// Op gives an empty view, which Reversible rejects.
std::string_view OpOf(const ChangeList::Operation& operation) {
  return operation.Op ? std::string_view(*operation.Op) : std::string_view();
}

// Moves and renames have no op text of their own here: a move is an "add" with a move source plus
// a "delete" with MD set, and a rename is handled as an "edit". The intent tells them apart.
bool Reversible(std::string_view op) { return op == "add" || op == "edit" || op == "delete"; }

TavrinResult Refusal(ResultCode code, std::string message) { return TavrinResult(code, std::move(message)); }

// The head record of the file: its last revision record.
Intent HeadIntent(const WorkspaceFile& file) {
  // Revisions count from 1, so the record numbered RevisionCount() is the newest one.
  return GetMergeResolutionOperationIntent(MergeSessionPlanning::OperationOfRevision(file, file.RevisionCount()));
}

// Whether the file's revision record before `revision` exists and belongs to a change list.
bool HasPreviousChangeList(const WorkspaceFile& file, std::uint32_t revision) {
  // Revision 1 has nothing before it. The test also keeps the subtraction below from reaching
  // revision 0: for revision 2 it looks up record 1.
  if (revision < 2) return false;
  const auto* previous = MergeSessionPlanning::OperationOfRevision(file, static_cast<std::int64_t>(revision) - 1);
  // The owner is held weakly, so a record whose change list is no longer loaded counts as having
  // no previous change list.
  return previous && !previous->OwnerChangeList.expired();
}

}  // namespace

TAVRIN_JSON_CONTRACT(UndoRevisionEntry) {
  using E = UndoRevisionEntry;
  // Built once, on first use, and kept for the life of the process. The strings are the names used
  // in the JSON, so renaming a C++ member must leave them as they are.
  static const json::TypeInfo& info = json::RecordContract<E>("WorkspaceHelperUndoRevisionEntry")
                                          .Member("RUID", &E::RUID)
                                          .Member("File", &E::File)
                                          .Member("Operation", &E::Operation)
                                          .Member("Applied", &E::Applied)
                                          .Member("RequiresMergeSession", &E::RequiresMergeSession)
                                          .Member("Action", &E::Action)
                                          .Member("Reason", &E::Reason)
                                          .Build();
  return info;
}

// The state of one undo request.
struct RevisionUndo::Run {
  // Both references must outlive the run; UndoRevision keeps the request and the link alive on its
  // own stack for that long.
  Run(RequestUndoRevision& request, RepositoryLink& link) : request(request), link(link) {}

  RequestUndoRevision& request;
  RepositoryLink& link;
  std::shared_ptr<WorkspaceCL> target;
  bool created = false;                            // the target was made for this request
  // Doubles as a flag: a value means the description was replaced and has to be put back on
  // failure.
  std::optional<std::string> previousDescription;  // of an existing target whose description changed
  MergeResolutionSession recoverySession;          // names the target for the recovery stash
  std::shared_ptr<StashChangeList> recoveryStash;
  std::vector<std::uint64_t> touched;      // files the request changed, in order
  // Reverting a file does not cover these on its own, so Recover deletes them by name.
  std::vector<std::string> restoredFiles;  // files copied in where there was none
  std::vector<std::uint64_t> mergeFiles;   // files for the merge-resolution session
  std::shared_ptr<UndoRevisionResult> result;
  std::optional<TavrinResult> failure;

  // Keeps the order of first change and lists a file once, so that calling it before each step on
  // the same file is harmless.
  void Touch(std::uint64_t wuid) {
    for (const std::uint64_t known : touched)
      if (known == wuid) return;
    touched.push_back(wuid);
  }
  // Returns false so that a step can set the failure and leave in one statement: "return
  // run.Fail(...)".
  bool Fail(ResultCode code, std::string message) {
    failure = TavrinResult(code, std::move(message));
    return false;
  }
  // A nested operation's failure: its message, or the text given when it has none.
  bool FailStep(const std::shared_ptr<const TavrinResult>& outcome, const std::string& text) {
    // The nested code is not passed on: the run's failure is Failed whatever the nested operation
    // answered, and just its message survives.
    const bool blank = !outcome || !outcome->Msg || IsBlank(*outcome->Msg);
    return Fail(ResultCode::Failed, blank ? text : *outcome->Msg);
  }
};

UndoRevisionEntry RevisionUndo::BuildUndoEntry(const ChangeList::Operation& operation, const RepositoryLink& link,
                                               const std::string& action, bool applied,
                                               const std::optional<std::string>& reason) {
  UndoRevisionEntry entry;
  entry.RUID = operation.RUID;
  entry.File = operation.F.ToOptional();
  // An operation without its own path takes the name of the file mapped to its RUID, translated to
  // a repository name. If no file is mapped either, File stays empty.
  if (!entry.File)
    if (const auto file = link.GetWorkspaceFileByRUID(operation.RUID))
      entry.File = link.WorkspaceNameToRepositoryName(file->Name());
  entry.Operation = operation.Op.ToOptional();
  entry.Action = action;
  entry.Applied = applied;
  entry.Reason = reason;
  return entry;
}

// Gathers the conflicts of the whole change list instead of stopping at the first, so the user can
// clear them in one go. Records that are not reversible or not mapped are passed over here,
// because ValidateUndoRevisionPlan refuses them.
TavrinResult RevisionUndo::ValidateUndoRevisionLocalState(const ChangeList& changeList, const RepositoryLink& link) {
  std::vector<std::string> notes;
  std::unordered_set<std::uint64_t> seen;
  for (const auto& operation : ElementsOf(changeList.O)) {
    if (!operation || !Reversible(OpOf(*operation))) continue;
    const auto file = link.GetWorkspaceFileByRUID(operation->RUID);
    // A change list can hold several operations on one file; the set of WUIDs keeps such a file
    // from being reconciled and reported twice.
    if (!file || !seen.insert(file->WUID()).second) continue;
    // A pending operation is reason enough to refuse, so the content check is skipped and the file
    // gets one note, not two.
    if (!host_.LocalFileOps(file->WUID()).empty()) {
      notes.push_back(file->Name() + ": pending local file operation.");
      continue;
    }
    // Must come before the kModified test, which would otherwise read the flag as it stood before
    // this request.
    host_.ReconcileFile(*file);
    if (file->Has(kModified)) notes.push_back(file->Name() + ": local file content is modified.");
  }
  if (notes.empty()) return TavrinResult(ResultCode::Ok);
  std::string message =
      "Cannot undo revision #" + std::to_string(changeList.Id) + " because it conflicts with local workspace changes:";
  for (const auto& note : notes) message += "\r\n" + note;
  return Refusal(ResultCode::FailedParameterValidation, message);
}

// Decides from the records and flags alone whether ReverseOperation will have a way to reverse
// every operation. The two must be changed together: a case accepted here but not handled there
// fails half way and goes through Recover.
TavrinResult RevisionUndo::ValidateUndoRevisionPlan(const ChangeList& changeList, const RepositoryLink& link) {
  const std::string prefix = "Undo revision #" + std::to_string(changeList.Id);
  auto refuse = [&](const std::string& suffix) {
    return Refusal(ResultCode::FailedParameterValidation, prefix + suffix);
  };
  for (const auto& operation : ElementsOf(changeList.O)) {
    if (!operation || !Reversible(OpOf(*operation))) return refuse(" contains an unsupported operation.");
    const std::string_view op = OpOf(*operation);
    const auto file = link.GetWorkspaceFileByRUID(operation->RUID);
    // Valid revisions run from 1 to RevisionCount(). With 5 revisions, R = 0 and R = 6 are both
    // refused. The zero test comes first because R is unsigned and is reduced by one later.
    if (!file || operation->R == 0 || operation->R > static_cast<std::uint32_t>(file->RevisionCount()))
      return refuse(" has an unavailable source operation.");
    const Intent c = GetMergeResolutionOperationIntent(operation.get());
    const Intent h = HeadIntent(*file);
    // With 5 revisions, R = 5 is at head and can be reversed directly, while R = 3 has later work
    // on top and depends on what the head record is.
    const bool atHead = operation->R == static_cast<std::uint32_t>(file->RevisionCount());
    if (c == Intent::Move) {
      // A record with MD passes this test, but the rules for its op further down still apply to
      // it. One with MS must be the head Move itself or have an Edit as the head record.
      const bool accepted = operation->MD || (operation->MS && (atHead ? h == Intent::Move : h == Intent::Edit));
      if (!accepted)
        return refuse(" can reverse a Move only when it is still at head or its destination has a later Edit at head.");
    }
    // A rename at head is refused here, so ReverseOperation meets a rename only with later
    // revisions above it and sends it to a merge session.
    if (c == Intent::Rename && (atHead || h != Intent::Edit))
      return refuse(" can reverse a Rename only when a later Edit is current head.");
    // For example, an add at revision 2 of 4 is accepted when record 4 is an Edit, and then
    // becomes a merge item. If record 4 is a Move, the whole request is refused.
    if (op == "add" && !atHead && h != Intent::Add && h != Intent::Edit && h != Intent::Delete)
      return refuse(" cannot reverse a non-head Add unless current head is Add, Edit, or Delete.");
    if (op == "delete" && !atHead && h != Intent::Delete && h != Intent::Edit)
      return refuse(" cannot reverse a non-head Delete unless current head is Delete or Edit.");
    // Reversing either one brings back the content of R - 1, so that record has to exist. An edit
    // at revision 1 is refused.
    if ((op == "edit" || op == "delete") && !HasPreviousChangeList(*file, operation->R))
      return refuse(" has no prior revision for " + std::string(op) + ".");
    // The flags are checked as well as the revision number, since marking a file for delete makes
    // no sense if the depot no longer has it.
    if (op == "add" && atHead && (!file->Has(kPresentOnDepot) || file->Has(kDeletedAtHead)))
      return refuse(" cannot delete an absent head file.");
    if (op == "delete" && atHead && !file->Has(kDeletedAtHead))
      return refuse(" cannot restore a file that is present at head.");
  }
  return TavrinResult(ResultCode::Ok);
}

std::shared_ptr<const TavrinResult> RevisionUndo::UndoRevision(RequestUndoRevision& request) {
  auto refuse = [](ResultCode code, std::string message) {
    return std::make_shared<TavrinResult>(code, std::move(message));
  };
  if (request.ChangeListId == 0) return refuse(ResultCode::InvalidParameters, "Missing changelist id.");
  const auto changeList = host_.SubmittedChangeList(request.ChangeListId);
  if (!changeList)
    return refuse(ResultCode::InvalidParameters, "Unknown changelist: " + std::to_string(request.ChangeListId));
  std::shared_ptr<RepositoryLink> link;
  for (const auto& candidate : host_.Links())
    if (candidate && changeList->R == candidate->Repository()) {
      // The first link to the change list's repository is used for the whole request; files are
      // looked up through this link alone.
      link = candidate;
      break;
    }
  if (!link)
    return refuse(ResultCode::InvalidParameters,
                  "Workspace does not reference the repository associated with this changelist.");
  // The checks below look for pending operations of this workspace: they must be known, also in a
  // process that has just loaded the workspace.
  host_.RefreshFileOperations();
  if (auto checked = ValidateUndoRevisionLocalState(*changeList, *link); checked.Code != ResultCode::Ok)
    return std::make_shared<TavrinResult>(checked);
  if (auto checked = ValidateUndoRevisionPlan(*changeList, *link); checked.Code != ResultCode::Ok)
    return std::make_shared<TavrinResult>(checked);

  Run run(request, *link);
  const std::string undoText = "Undo revision #" + std::to_string(changeList->Id);
  const bool blankDescription = IsBlank(request.Description);

  // The target change list.
  if (request.TargetChangeList) {
    run.target = host_.WorkspaceChangeList(request.TargetChangeList->Id);
    if (!run.target)
      return refuse(ResultCode::InvalidParameters,
                    "Unknown target changelist: " + std::to_string(request.TargetChangeList->Id));
    // The default change list keeps its description even when the request brings one; the name is
    // compared without regard to case.
    if (!NameComparison::EqualsIgnoreCase(run.target->Name(), "default") && !blankDescription) {
      // An absent description is remembered as an empty string, so undoing the change sets an
      // empty text, not an absent one.
      run.previousDescription = run.target->Description.value_or("");
      host_.SetWorkspaceChangeListDescription(run.target->Id, request.Description);
    }
  } else {
    const std::uint64_t id = host_.NewChangeListId();
    if (id == 0) return std::make_shared<TavrinResult>(ResultCode::ConnectionLost);
    run.target = host_.CreateWorkspaceChangeList(id, blankDescription ? undoText : request.Description);
    if (!run.target) return refuse(ResultCode::Failed, "The workspace change lists could not be saved.");
    run.created = true;
  }
  // For refusals after the target is settled but before any file is touched: only the new list or
  // the changed description has to be taken back. Once the loop has started, Recover must be used
  // instead.
  auto abandon = [&](TavrinResult refusal) {
    if (run.created) host_.DeleteWorkspaceChangeList(request, run.target->Id);
    if (run.previousDescription) host_.SetWorkspaceChangeListDescription(run.target->Id, *run.previousDescription);
    return std::make_shared<TavrinResult>(std::move(refusal));
  };
  if (auto free = sessions_.ValidateWorkspaceCLCanBeSubmitted(run.target->Id); free.Code != ResultCode::Ok)
    return abandon(free);

  // An existing change list is kept in a recovery stash before anything changes.
  MergeApplyRecovery recovery(host_);
  run.recoverySession.WorkspaceCLId = run.target->Id;
  // A list made for this request has no earlier content to keep; deleting it is its whole
  // recovery.
  if (!run.created) {
    const TavrinResult stashed =
        recovery.CreateMergeResolutionApplyRecovery(request, run.recoverySession, run.recoveryStash);
    if (stashed.Code != ResultCode::Ok) return abandon(stashed);
  }

  // Created before the loop because ReverseOperation appends to its Entries, which start as an
  // empty vector, not as an absent one.
  run.result = std::make_shared<UndoRevisionResult>(ResultCode::Ok);
  run.result->SourceCLID = changeList->Id;
  run.result->TargetCLID = run.target->Id;
  try {
    for (const auto& operation : ElementsOf(changeList->O)) {
      const std::string_view op = operation ? OpOf(*operation) : std::string_view();
      // The plan check has already refused this. The tests are repeated because from here on a
      // refusal has to go through Recover, which takes back the steps already done.
      if (!Reversible(op))
        return Recover(
            run, Refusal(ResultCode::FailedParameterValidation, "Unsupported operation '" + std::string(op) + "'."));
      const auto file = link->GetWorkspaceFileByRUID(operation->RUID);
      if (!file)
        return Recover(run, Refusal(ResultCode::FailedParameterValidation, "File is not mapped in this workspace."));
      // Skipped without an entry, so a move shows up in the result once, under its add half, and
      // is counted once.
      if (op == "delete" && operation->MD) continue;  // the add half reverses the move
      // Tested again for each operation, since an earlier step of this same loop may have left a
      // pending operation on the file.
      if (!host_.LocalFileOps(file->WUID()).empty())
        return Recover(run,
                       Refusal(ResultCode::FailedParameterValidation, "File already has pending local operations."));
      host_.ReconcileFile(*file);
      if (file->Has(kModified))
        return Recover(run, Refusal(ResultCode::FailedParameterValidation, "File has local modifications."));
      if (operation->R == 0 || operation->R > static_cast<std::uint32_t>(file->RevisionCount()))
        return Recover(run, Refusal(ResultCode::FailedParameterValidation,
                                    "Operation revision is out of range for this workspace file."));
      // Whenever ReverseOperation returns false it has set run.failure, which is why it can be
      // dereferenced unchecked. A new failure path there must keep to this.
      if (!ReverseOperation(run, *operation, file)) return Recover(run, *run.failure);
    }

    auto& result = *run.result;
    // Three files reversed directly and two left to a session give AppliedCount 3 and SkippedCount
    // 0, as merge entries are counted by the session's items instead.
    for (const auto& entry : *result.Entries) {
      if (entry.Applied) ++result.AppliedCount;
      if (!entry.Applied && !entry.RequiresMergeSession) ++result.SkippedCount;
    }
    // Opened after the loop, so that one session holds all the files. If it cannot be opened, the
    // operations reversed directly are rolled back too.
    if (!run.mergeFiles.empty()) {
      auto create = std::make_shared<RequestCreateMergeResolutionSession>();
      create->SourceType = static_cast<std::int32_t>(MergeResolutionSessionSourceType::ReverseCherryPick);
      create->WorkspaceCLId = run.target->Id;
      create->SourceChangeListId = changeList->Id;
      create->FileWUIDs = run.mergeFiles;
      create->Summary = undoText;
      const auto created = host_.RunNested(request, create);
      if (!created || created->Code != ResultCode::Ok || !create->Session) {
        TavrinResult failure(created ? created->Code : ResultCode::Failed);
        if (created) failure.Msg = created->Msg;
        // A nested Ok that brought no session still ends in Recover, so its code is changed;
        // otherwise the caller would be told Ok for an undo that was rolled back.
        if (failure.Code == ResultCode::Ok) failure.Code = ResultCode::Failed;
        return Recover(run, failure);
      }
      result.MergeSession = create->Session->CloneMe();
      result.MergeSessionItemCount =
          static_cast<std::int32_t>(create->Session->Items ? create->Session->Items->size() : 0);
    }
  } catch (const std::exception& error) {
    if (const auto* logger = host_.Logger()) logger->Error(std::string("Undo revision: ") + error.what());
    return Recover(run, TavrinResult(ResultCode::Exception, std::string(error.what())));
  }

  host_.SaveWorkspaceChangeLists();
  host_.SaveFileRevisions();
  // The stash goes last, once the change lists and file revisions are saved, as it is the way back
  // for an existing target list.
  recovery.DeleteMergeResolutionApplyRecovery(request, run.recoveryStash);
  host_.RaiseChangeListsUpdated();
  return run.result;
}

bool RevisionUndo::ReverseOperation(Run& run, const ChangeList::Operation& operation,
                                    const std::shared_ptr<WorkspaceFile>& file) {
  using Kind = MergeHost::MarkKind;
  const std::string_view op = OpOf(operation);
  const Intent c = GetMergeResolutionOperationIntent(&operation);
  const Intent h = HeadIntent(*file);
  const bool atHead = operation.R == static_cast<std::uint32_t>(file->RevisionCount());
  auto& entries = *run.result->Entries;
  const std::uint64_t targetId = run.target->Id;

  // Changes nothing in the workspace; it only queues the file. Two operations on one file give two
  // entries but one WUID in mergeFiles. It returns true because a queued merge is not a failure.
  auto merge = [&](const std::string& reason) {
    bool listed = false;
    for (const std::uint64_t wuid : run.mergeFiles) listed = listed || wuid == file->WUID();
    if (!listed) run.mergeFiles.push_back(file->WUID());
    UndoRevisionEntry entry = BuildUndoEntry(operation, run.link, "reverse-cherry-pick", false, reason);
    entry.RequiresMergeSession = true;
    entries.push_back(std::move(entry));
    return true;
  };
  auto applied = [&](const char* action) {
    entries.push_back(BuildUndoEntry(operation, run.link, action, true, std::nullopt));
    return true;
  };
  // The file is noted as touched before it is marked, so that a mark that fails part way is
  // reverted as well.
  auto mark = [&](Kind kind, const char* text) {
    run.Touch(file->WUID());
    const auto outcome = host_.MarkFile(run.request, kind, file->WUID(), targetId);
    if (!outcome || outcome->Code != ResultCode::Ok) return run.FailStep(outcome, text);
    return true;
  };
  const std::string headName = MergeResolutionIntentName(h);

  // Has to be tested before the "add" branch: a move's op is "add" too, and at head it would
  // otherwise be marked for delete instead of moved back.
  if (c == Intent::Move) {  // an "add" with a move source
    if (!atHead || h != Intent::Move) {
      if (h == Intent::Edit) return merge("Requires a reverse Move/Edit merge session.");
      return run.Fail(ResultCode::FailedParameterValidation,
                      "Move inversion requires a later Edit on the move destination.");
    }
    const auto source = MergeSessionPlanning::GetReverseMoveSourceWorkspacePath(&operation, &run.link);
    if (!source || IsBlank(*source))
      return run.Fail(ResultCode::FailedParameterValidation, "Move inversion requires the original source path.");
    // The path comes from the server: it is taken only as a path inside the workspace.
    std::string reason;
    const auto confined = host_.Confine(*source, &reason);
    if (!confined || confined->empty())
      return run.Fail(ResultCode::FailedParameterValidation,
                      "The original source path '" + PrintablePathText(*source) + "' is not a path of the workspace" +
                          (reason.empty() ? std::string(".") : ": " + reason + "."));
    run.Touch(file->WUID());
    // The confined path has no leading slash, while workspace names start with one: "src/a.txt" is
    // passed as "/src/a.txt".
    const auto moved = host_.MoveFile(run.request, file->WUID(), file->Name(), "/" + confined->str(), targetId);
    if (!moved || moved->Code != ResultCode::Ok) return run.FailStep(moved, "Failed to reverse the move.");
    return applied("move");
  }
  if (op == "add") {
    if (!atHead) {
      if (h == Intent::Add || h == Intent::Edit || h == Intent::Delete)
        return merge("Requires a reverse Add/" + headName + " merge session.");
      return run.Fail(ResultCode::FailedParameterValidation,
                      "Added revision is not followed by a supported current head operation.");
    }
    if (!file->Has(kPresentOnDepot) || file->Has(kDeletedAtHead))
      return run.Fail(ResultCode::FailedParameterValidation, "File is already absent at head revision.");
    // Reversing an add needs no content from the depot, so this branch is the one that fetches
    // nothing.
    if (!mark(Kind::Delete, "Failed to mark file for delete.")) return false;
    return applied("delete");
  }
  if (op == "delete") {
    if (!atHead) {
      if (h == Intent::Edit || h == Intent::Delete)
        return merge("Requires a reverse Delete/" + headName + " merge session.");
      return run.Fail(ResultCode::FailedParameterValidation,
                      "Deleted revision is not followed by a supported current head operation.");
    }
    if (!file->Has(kDeletedAtHead))
      return run.Fail(ResultCode::FailedParameterValidation, "File is not deleted at head revision.");
    if (!HasPreviousChangeList(*file, operation.R))
      return run.Fail(ResultCode::FailedParameterValidation, "No previous revision is available to restore this file.");
    // A file deleted at revision 4 gets the content of revision 3. The check above guarantees R is
    // at least 2, so the unsigned subtraction cannot wrap. Content comes first and the add mark
    // second, the opposite of the edit branch below.
    if (!RestoreRevision(run, *file, operation.R - 1)) return false;
    host_.ReconcileFile(*file);
    if (!mark(Kind::Add, "Failed to mark file for add.")) return false;
    return applied("restore+add");
  }
  // "edit": an edit or a rename.
  if (!HasPreviousChangeList(*file, operation.R))
    return run.Fail(ResultCode::FailedParameterValidation, "No previous revision is available to undo this edit.");
  // Copying R - 1 over the file would also throw away the later revisions. For an edit at revision
  // 3 of 5, restoring 2 would lose 4 and 5, so a merge has to take out just revision 3.
  if (!atHead) return merge("Requires a reverse cherry-pick merge session.");
  if (!mark(Kind::Edit, "Failed to mark file for edit.")) return false;
  if (!RestoreRevision(run, *file, operation.R - 1)) return false;
  // Brings the file's record in line with the content just copied in, which differs from the head
  // revision the record described.
  host_.ReconcileFile(*file);
  return applied("edit+restore");
}

// Fetches before it touches anything, so a failed download leaves the file as it was and adds
// nothing for Recover to do.
bool RevisionUndo::RestoreRevision(Run& run, const WorkspaceFile& file, std::uint32_t revision) {
  FetchedRevision fetched;
  const TavrinResult pulled = fetched.Fetch(host_, run.link, file, revision, run.request);
  if (pulled.Code != ResultCode::Ok) return run.Fail(pulled.Code, pulled.Msg.value_or(""));
  // Must be asked before the copy, after which the file exists in either case. The answer decides
  // whether Recover deletes the file or leaves it to the revert.
  const bool existed = host_.FileExistsInWorkspace(file.Name());
  run.Touch(file.WUID());
  std::string error;
  if (!host_.CopyFileIntoWorkspace(fetched.Path(), file.Name(), error))
    return run.Fail(ResultCode::Failed, "Failed to restore workspace file: " + error);
  if (!existed) run.restoredFiles.push_back(file.Name());
  return true;
}

// Undoes the run in a fixed order: file operations, then files copied in, then the target change
// list. A step that fails is noted and the rest still run, so that as much as possible is put
// back.
std::shared_ptr<const TavrinResult> RevisionUndo::Recover(Run& run, TavrinResult failure) {
  bool restored = true;
  // Every file the request changed goes back to its revision, its operations dropped.
  if (!run.touched.empty()) {
    const auto reverted = host_.RevertFiles(run.request, run.touched);
    restored = reverted && reverted->Code == ResultCode::Ok;
  }
  for (const auto& name : run.restoredFiles) {
    if (host_.FileExistsInWorkspace(name) && !host_.DeleteFileInWorkspace(name).Succeeded()) restored = false;
    // The WUID is derived from the workspace name, so the record can be found from the name alone
    // and updated now that the file is gone.
    if (const auto file = host_.FileByWUID(Utils::GenerateUID(name))) host_.ReconcileFile(*file);
  }
  if (run.created) {
    host_.DeleteWorkspaceChangeList(run.request, run.target->Id);
  } else {
    if (run.previousDescription) host_.SetWorkspaceChangeListDescription(run.target->Id, *run.previousDescription);
    MergeApplyRecovery recovery(host_);
    const TavrinResult retrieved =
        recovery.RestoreMergeResolutionApplyRecovery(run.request, run.recoverySession, run.recoveryStash);
    // The stash is deleted only after it was brought back; if that failed, it is kept, as it may
    // be the last copy of the user's pending work.
    if (retrieved.Code == ResultCode::Ok)
      recovery.DeleteMergeResolutionApplyRecovery(run.request, run.recoveryStash);
    else
      restored = false;
  }
  host_.SaveWorkspaceChangeLists();
  host_.SaveFileRevisions();
  host_.RaiseChangeListsUpdated();
  // The caller gets the original failure when the rollback worked. When it did not, this message
  // replaces it, since the state of the workspace then matters more than the first cause.
  if (!restored)
    return std::make_shared<TavrinResult>(
        ResultCode::Failed, std::string("Undo revision failed and its local recovery could not be restored."));
  return std::make_shared<TavrinResult>(std::move(failure));
}

}  // namespace tavrin

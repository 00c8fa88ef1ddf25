#pragma once
// Undoing a submitted change list: each of its operations becomes a pending operation of the
// workspace that reverses it, gathered in a workspace change list that the user then submits like
// any other. An operation whose file is still at the revision the change list made is reversed at
// once (the previous content restored and marked for edit, an added file marked for delete, a
// deleted file restored and added again, a moved file moved back); a file that later revisions
// changed is handed to a merge-resolution session of kind ReverseCherryPick instead.
//
// The whole request is checked before anything changes. When a step fails part way, every file
// the request touched is reverted and the target change list is put back: a change list made for
// the request is deleted again, an existing one is brought back from the recovery stash made
// before the first step. Previous revisions are fetched into a private folder (mode 0700, made
// with mkdtemp below "<metadata root>undo/"), removed in every case; a move back's source path,
// which comes from the server, reaches the disk only as a path confined to the workspace.
//
// Thread contract: worker only (request type 18, with the file watcher paused).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/base/TavrinResult.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/MergeResolution.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "Workspace/WorkspaceRequest.h"
#include "Workspace/merge/MergeHost.h"

namespace tavrin {

class MergeResolutionSessions;

// One handled operation of the undone change list.
struct UndoRevisionEntry {
  std::uint64_t RUID = 0;
  std::optional<std::string> File;       // the operation's repository path
  std::optional<std::string> Operation;  // its Op
  bool Applied = false;
  bool RequiresMergeSession = false;
  // "move", "delete", "restore+add", "edit+restore" or "reverse-cherry-pick".
  std::optional<std::string> Action;
  std::optional<std::string> Reason;

  friend bool operator==(const UndoRevisionEntry&, const UndoRevisionEntry&) = default;
};
TAVRIN_JSON_CONTRACT(UndoRevisionEntry);

// The outcome of an undo that succeeded.
struct UndoRevisionResult : TavrinResult {
  std::uint64_t SourceCLID = 0;  // the undone change list
  std::uint64_t TargetCLID = 0;  // the workspace change list holding the reversing operations
  std::int32_t AppliedCount = 0;
  std::int32_t SkippedCount = 0;
  std::int32_t MergeSessionItemCount = 0;
  std::optional<std::vector<UndoRevisionEntry>> Entries = std::vector<UndoRevisionEntry>();
  std::optional<MergeResolutionSession> MergeSession;  // the session opened for later revisions

  UndoRevisionResult() = default;
  explicit UndoRevisionResult(ResultCode code) : TavrinResult(code) {}
};

// Type 18.
struct RequestUndoRevision : WorkspaceTypedRequest<WorkspaceRequestType::UndoRevision> {
  std::optional<WorkspaceCL> TargetChangeList;  // none: a new change list
  std::string Description;                      // of that change list ("Undo revision #<id>" when blank)
  std::uint64_t ChangeListId = 0;               // the submitted change list to undo
};

class RevisionUndo {
 public:
  RevisionUndo(MergeHost& host, MergeResolutionSessions& sessions) : host_(host), sessions_(sessions) {}

  // Type 18: an UndoRevisionResult, or the refusal or failure.
  std::shared_ptr<const TavrinResult> UndoRevision(RequestUndoRevision& request);

  // Ok, or FailedParameterValidation listing each file of the change list that has a pending
  // operation of this workspace or modified content, one per line.
  TavrinResult ValidateUndoRevisionLocalState(const ChangeList& changeList, const RepositoryLink& link);
  // Ok, or FailedParameterValidation naming the first operation that cannot be reversed.
  TavrinResult ValidateUndoRevisionPlan(const ChangeList& changeList, const RepositoryLink& link);

  static UndoRevisionEntry BuildUndoEntry(const ChangeList::Operation& operation, const RepositoryLink& link,
                                          const std::string& action, bool applied,
                                          const std::optional<std::string>& reason);

 private:
  struct Run;
  // Step 7e: the reversal of one operation; false (with the run's failure set) when it failed.
  bool ReverseOperation(Run& run, const ChangeList::Operation& operation, const std::shared_ptr<WorkspaceFile>& file);
  // Fetches the file's revision into a private folder and copies it over the workspace file.
  bool RestoreRevision(Run& run, const WorkspaceFile& file, std::uint32_t revision);
  // Puts the workspace back after a failure; the result to answer.
  std::shared_ptr<const TavrinResult> Recover(Run& run, TavrinResult failure);

  MergeHost& host_;
  MergeResolutionSessions& sessions_;
};

}  // namespace tavrin

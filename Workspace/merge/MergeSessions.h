#pragma once
// Merge-resolution sessions of one workspace: a staging area in which the files of one workspace
// change list are brought to a new state file by file (advancing them to the latest revisions, or
// undoing a submitted change list on top of them), without touching the change list until the
// whole session is applied. This class owns the session list, the sessions file
// ("<metadata root>merge-sessions/sessions.json"), the life cycle of sessions and their items, and
// the requests 35 to 44; planning, storage, applying and the tools are its parts.
//
// The sessions file is saved safely (a new file moved in over the old, so a save cut short leaves
// the old or the new); a file that cannot be read is kept aside under a new name, logged, rather
// than dropped, so that no session is lost without trace.
//
// Thread contract: the requests, Load and Save run on the workspace's worker; the queries
// (ValidateWorkspaceCLCanBeSubmitted, GetMergeResolutionSessionForWorkspaceCL,
// CanCreateMergeResolutionSessionForWorkspaceCL, ListSessions) may be called from any thread. Every
// read or change of the list, of a listed session or item, and every write of the file happens under
// the merge-session lock (re-entrant). Callers only ever receive deep copies.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/base/ThreadSafety.h"
#include "TavrinSCM/repository/MergeResolution.h"
#include "Workspace/merge/MergeHost.h"
#include "Workspace/merge/MergeSessionApply.h"
#include "Workspace/merge/MergeSessionPlanners.h"
#include "Workspace/merge/MergeSessionRequests.h"
#include "Workspace/merge/MergeSessionStorage.h"
#include "Workspace/merge/MergeTools.h"

namespace tavrin {

class FetchedRevision;

class MergeResolutionSessions {
 public:
  explicit MergeResolutionSessions(MergeHost& host);

  // ---- Requests (worker) ----
  TavrinResult CreateMergeResolutionSession(RequestCreateMergeResolutionSession& request);                  // 35
  TavrinResult GetMergeResolutionSession(RequestGetMergeResolutionSession& request);                        // 37
  TavrinResult RefreshMergeResolutionSession(RequestRefreshMergeResolutionSession& request);                // 38
  TavrinResult AdvanceMergeResolutionItem(RequestAdvanceMergeResolutionItem& request);                      // 39
  TavrinResult UseCurrentMergeResolutionItem(RequestUseCurrentMergeResolutionItem& request);                // 40
  TavrinResult ResolveStructuralMergeResolutionItem(RequestResolveStructuralMergeResolutionItem& request);  // 41
  TavrinResult ResetMergeResolutionItem(RequestResetMergeResolutionItem& request);                          // 42
  TavrinResult CancelMergeResolutionSession(RequestCancelMergeResolutionSession& request);                  // 43
  TavrinResult ApplyMergeResolutionSession(RequestApplyMergeResolutionSession& request);                    // 44

  // ---- Queries (any thread) ----
  // Ok, or FailedParameterValidation while a session of the change list is in progress.
  TavrinResult ValidateWorkspaceCLCanBeSubmitted(std::uint64_t changeListId);
  std::optional<MergeResolutionSession> GetMergeResolutionSessionForWorkspaceCL(std::uint64_t changeListId);
  bool CanCreateMergeResolutionSessionForWorkspaceCL(std::uint64_t changeListId);
  // The sessions that are not closed, each after the drift check, newest change first.
  std::vector<MergeResolutionSession> ListSessions();

  // ---- Sessions file (worker) ----
  void LoadMergeResolutionSessions();
  void SaveMergeResolutionSessions();
  // The file's last write time as UTC ticks (0 when it does not exist).
  std::int64_t GetMergeResolutionSessionsFileLWT() const;
  // Whether the file changed since this workspace last read or wrote it.
  bool SessionsFileChangedOnDisk() const;
  std::string SessionsFilePath() const;

  MergeSessionStorage& Storage() { return storage_; }
  MergeSessionPlanning& Planning() { return planning_; }
  static std::string BuildMergeResolutionSourceRef(const RequestCreateMergeResolutionSession& request);

 private:
  using SessionPtr = std::shared_ptr<MergeResolutionSession>;

  // ---- Under the merge-session lock ----
  SessionPtr FindMergeResolutionSessionByIdLocked(const Guid& sessionId) const TAVRIN_REQUIRES(lock_);
  bool TryGetInProgressMergeResolutionSessionLocked(const Guid& sessionId, SessionPtr& session) const
      TAVRIN_REQUIRES(lock_);
  SessionPtr FindInProgressMergeResolutionSessionForWorkspaceCLLocked(std::uint64_t changeListId) const
      TAVRIN_REQUIRES(lock_);
  std::shared_ptr<WorkspaceCL> GetWorkspaceCLByIdLocked(std::uint64_t changeListId) const TAVRIN_REQUIRES(lock_);
  bool IsStaleActiveMergeResolutionSessionLocked(const MergeResolutionSession& session) const TAVRIN_REQUIRES(lock_);
  void PruneInvalidMergeResolutionSessionsLocked() TAVRIN_REQUIRES(lock_);
  bool ValidateSessionResolvedItemsForDriftAndPersistLocked(MergeResolutionSession& session) TAVRIN_REQUIRES(lock_);
  void RemoveSessionLocked(const SessionPtr& session) TAVRIN_REQUIRES(lock_);
  void SaveMergeResolutionSessionsLocked() TAVRIN_REQUIRES(lock_);

  static MergeResolutionSessionItem* FindMergeResolutionSessionItemById(MergeResolutionSession* session,
                                                                        const Guid& itemId);
  static void CopyMergeResolutionSessionItemMutableState(MergeResolutionSessionItem& target,
                                                         const MergeResolutionSessionItem& source);
  static void Touch(MergeResolutionSession& session);

  // ---- Resolving (MergeSessionResolve.cpp) ----
  TavrinResult AdvanceMergeResolutionItem_RunMergeAttempt(RequestAdvanceMergeResolutionItem& request,
                                                          const Guid& sessionId, MergeResolutionSessionItem& item,
                                                          bool isAddCollision, bool isMoveMerge);
  TavrinResult ReverseCherryPick_RunMergeAttempt(RequestAdvanceMergeResolutionItem& request, const Guid& sessionId,
                                                 const MergeResolutionSession& session,
                                                 MergeResolutionSessionItem& item);
  TavrinResult StageTargetRevisionAsMergeOutput(Request& request, const Guid& sessionId,
                                                MergeResolutionSessionItem& item, std::uint32_t revision);
  TavrinResult MaterializeReverseCherryPickRevision(Request& request, const Guid& sessionId,
                                                    const MergeResolutionSessionItem& item, const WorkspaceFile& file,
                                                    std::uint32_t revision, const std::string& label,
                                                    std::string& path);
  // Pulls one revision of a workspace file into a private folder of its own (the pull's result).
  TavrinResult FetchRevision(Request& request, const WorkspaceFile& file, std::uint32_t revision,
                             FetchedRevision& fetched);
  // Merges with the tools on behalf of the request; the merge request holds the outcome.
  TavrinResult RunMerge(Request& outer, const std::shared_ptr<RequestMergeAgainst>& merge);

  // Re-entrant: the requests hold it across calls to the host, which may come back to the queries.
  mutable RecursiveMutex lock_;
  std::vector<SessionPtr> sessions_ TAVRIN_GUARDED_BY(lock_);
  std::int64_t sessionsFileTicks_ TAVRIN_GUARDED_BY(lock_) = 0;

  MergeHost& host_;
  MergeSessionStorage storage_;
  MergeSessionPlanning planning_;
  MergeSessionApplier applier_;
};

}  // namespace tavrin

// Merge-resolution sessions: the list, the sessions file, creation, reading, re-planning,
// cancelling, pruning and the queries of the views and of submit.
#include "Workspace/merge/MergeSessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "Common/Localization/DiagTextId.h"
#include "Common/files/UtilsFiles.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/merge/MergeApplyRecovery.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Also names the failpoint scope opened around a save, so it is more than the last part of the
// path.
constexpr const char* kSessionsFileName = "sessions.json";

// 0 stands for a file that stat cannot reach, so a file that appears or vanishes also shows up as
// a change of ticks.
std::int64_t FileTicks(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return TicksFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

// Planning and applying are handed the same storage_ this class uses, so all three work on one
// folder layout.
MergeResolutionSessions::MergeResolutionSessions(MergeHost& host)
    : host_(host), storage_(host), planning_(host, storage_), applier_(host, storage_) {}

// The file lies beside the checkpoints folder, not in it, so deleting a session's artifacts cannot
// remove it.
std::string MergeResolutionSessions::SessionsFilePath() const {
  return host_.MetadataRoot() + "merge-sessions/" + kSessionsFileName;
}

// Zero ids and empty lists are left out, and the order of the parts is fixed. With WorkspaceCLId
// 12, SourceRevision 7 and FileWUIDs 3 and 5 the text is
// "WorkspaceCLId=12;SourceRevision=7;Files=3,5".
std::string MergeResolutionSessions::BuildMergeResolutionSourceRef(const RequestCreateMergeResolutionSession& request) {
  std::vector<std::string> parts;
  auto join = [](const std::vector<std::uint64_t>& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
    return text;
  };
  if (request.WorkspaceCLId != 0) parts.push_back("WorkspaceCLId=" + std::to_string(request.WorkspaceCLId));
  if (request.SourceChangeListId != 0)
    parts.push_back("SourceChangeListId=" + std::to_string(request.SourceChangeListId));
  if (request.SourceRevision != 0) parts.push_back("SourceRevision=" + std::to_string(request.SourceRevision));
  if (request.TargetRevision != 0) parts.push_back("TargetRevision=" + std::to_string(request.TargetRevision));
  if (!request.DirectoryIds.empty()) parts.push_back("Directories=" + join(request.DirectoryIds));
  if (!request.FileWUIDs.empty()) parts.push_back("Files=" + join(request.FileWUIDs));
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ";" : "") + parts[i];
  return text;
}

// ---- Lookups under the lock ----

MergeResolutionSessions::SessionPtr MergeResolutionSessions::FindMergeResolutionSessionByIdLocked(
    const Guid& sessionId) const {
  // Methods ending in Locked do not take lock_ themselves; the caller holds it. What comes back is
  // the live session, not a copy, so it must be changed only under the lock.
  for (const auto& session : sessions_)
    if (session && session->SessionId == sessionId) return session;
  return nullptr;
}

// The session pointer is also filled when the result is false but the id exists, so callers must
// go by the return value and not by the pointer.
bool MergeResolutionSessions::TryGetInProgressMergeResolutionSessionLocked(const Guid& sessionId,
                                                                           SessionPtr& session) const {
  session = FindMergeResolutionSessionByIdLocked(sessionId);
  return session && session->Status == MergeResolutionSessionStatus::InProgress;
}

MergeResolutionSessions::SessionPtr MergeResolutionSessions::FindInProgressMergeResolutionSessionForWorkspaceCLLocked(
    std::uint64_t changeListId) const {
  // 0 means "no change list" and must not match a session that has none.
  if (changeListId == 0) return nullptr;
  for (const auto& session : sessions_)
    if (session && session->WorkspaceCLId == changeListId &&
        session->Status == MergeResolutionSessionStatus::InProgress)
      return session;
  return nullptr;
}

std::shared_ptr<WorkspaceCL> MergeResolutionSessions::GetWorkspaceCLByIdLocked(std::uint64_t changeListId) const {
  if (changeListId == 0) return nullptr;
  return host_.WorkspaceChangeList(changeListId);
}

// The cast only undoes the const that FindSessionItem adds: the session came in as non-const, so
// its items may be changed.
MergeResolutionSessionItem* MergeResolutionSessions::FindMergeResolutionSessionItemById(MergeResolutionSession* session,
                                                                                        const Guid& itemId) {
  if (!session || itemId.IsEmpty()) return nullptr;
  return const_cast<MergeResolutionSessionItem*>(FindSessionItem(*session, itemId));
}

// Takes over everything except the id. Plan items refer to session items by that id, so
// overwriting it would cut the target off from its plan.
void MergeResolutionSessions::CopyMergeResolutionSessionItemMutableState(MergeResolutionSessionItem& target,
                                                                         const MergeResolutionSessionItem& source) {
  const Guid id = target.ItemId;
  target = source;
  target.ItemId = id;
}

// Stats are derived from the items, so this runs after item changes and before the session is
// cloned or saved; otherwise the copy carries old counts.
void MergeResolutionSessions::Touch(MergeResolutionSession& session) {
  session.UpdatedUtc = DateTime::UtcNow();
  RecalculateMergeResolutionSessionStats(session);
}

// A session being applied is never stale, since its steps run without the lock and still need its
// files. Sessions that are not in progress are not judged here.
bool MergeResolutionSessions::IsStaleActiveMergeResolutionSessionLocked(const MergeResolutionSession& session) const {
  if (session.Status != MergeResolutionSessionStatus::InProgress || session.IsApplying || session.WorkspaceCLId == 0)
    return false;
  const auto changeList = GetWorkspaceCLByIdLocked(session.WorkspaceCLId);
  if (!changeList) return true;
  // An emptied change list leaves nothing to merge, except for a ReverseCherryPick session, which
  // is kept even when its change list has no files.
  return session.SourceType != MergeResolutionSessionSourceType::ReverseCherryPick &&
         changeList->GetCopyOfAllFileWUIDs().empty();
}

// Drops null entries, Failed sessions and stale ones together with their folders. A session set to
// Failed therefore stays listed only until the next call that prunes.
void MergeResolutionSessions::PruneInvalidMergeResolutionSessionsLocked() {
  bool removed = false;
  // Runs from the back so that erasing an entry does not shift those still to be visited.
  for (std::size_t i = sessions_.size(); i-- > 0;) {
    const auto& session = sessions_[i];
    if (session && session->Status != MergeResolutionSessionStatus::Failed &&
        !IsStaleActiveMergeResolutionSessionLocked(*session))
      continue;
    // Must come before the erase, because session is a reference into sessions_.
    if (session) storage_.DeleteArtifacts(*session);
    sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(i));
    removed = true;
  }
  // One save after the loop covers all removals, and an unchanged list causes no write.
  if (removed) SaveMergeResolutionSessionsLocked();
}

// True means that at least one item went back to Pending, so a caller about to apply has to stop.
// Without drift neither UpdatedUtc nor the file changes, so mere reading does not reorder the
// list.
bool MergeResolutionSessions::ValidateSessionResolvedItemsForDriftAndPersistLocked(MergeResolutionSession& session) {
  if (!storage_.ValidateSessionForDrift(session)) return false;
  Touch(session);
  SaveMergeResolutionSessionsLocked();
  return true;
}

void MergeResolutionSessions::RemoveSessionLocked(const SessionPtr& session) { std::erase(sessions_, session); }

// ---- Sessions file ----

void MergeResolutionSessions::LoadMergeResolutionSessions() {
  // The lock is recursive, which lets this method, like others here, keep it while calling helpers
  // that save or prune.
  RecursiveMutexLock guard(lock_);
  sessions_.clear();
  const std::string path = SessionsFilePath();
  std::error_code ec;
  // A backup on its own counts as present, so a lost main file leads to an attempt to read and not
  // to a silent empty list.
  const bool present = fs::exists(path, ec) || fs::exists(path + ".backup", ec);
  if (present) {
    std::unique_ptr<MergeResolutionSessionData> data;
    std::string failure;
    try {
      if (const auto text = Utils::LoadTextFromFile(path, std::nullopt, true))
        data = Utils::DeserializeFromJsonString<MergeResolutionSessionData>(*text);
      // A load that yields no data and one that throws end in the same branch below; only the
      // logged text differs.
      if (!data) failure = "The merge-resolution sessions file " + path + " cannot be read.";
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!data) {
      DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_Exception, failure);
      // Kept for whoever can still make sense of it; the next save starts a new file.
      const std::string aside = path + ".unreadable-" + std::to_string(DateTime::UtcNow().Ticks);
      fs::rename(path, aside, ec);
      if (auto* logger = host_.Logger())
        logger->Warn(ec ? "The unreadable merge-resolution sessions file could not be kept aside: " + ec.message()
                        : "The unreadable merge-resolution sessions file was kept as " + aside + ".");
    } else if (data->Sessions) {
      bool drifted = false;
      for (auto& entry : *data->Sessions) {
        if (!entry) continue;
        auto session = std::make_shared<MergeResolutionSession>(std::move(*entry));
        // Older or partial entries may lack these lists; filling them here lets later code rely on
        // both being present after a load.
        if (!session->Items) session->Items.emplace();
        if (!session->Stats) session->Stats = MergeResolutionSessionStats();
        // The check stands on the left of || on purpose: with drifted first, short-circuiting
        // would skip the remaining sessions after the first drift.
        drifted = storage_.ValidateSessionForDrift(*session) || drifted;
        RecalculateMergeResolutionSessionStats(*session);
        sessions_.push_back(std::move(session));
      }
      // Saving waits until the loop is done, because a save writes the whole of sessions_ and
      // would drop the entries not yet loaded.
      if (drifted) SaveMergeResolutionSessionsLocked();
      PruneInvalidMergeResolutionSessionsLocked();
    }
  }
  // Taken last, after a possible rename or save, so that our own changes do not look like someone
  // else's. With the file moved aside the value is 0.
  sessionsFileTicks_ = FileTicks(path);
}

void MergeResolutionSessions::SaveMergeResolutionSessions() {
  RecursiveMutexLock guard(lock_);
  SaveMergeResolutionSessionsLocked();
}

void MergeResolutionSessions::SaveMergeResolutionSessionsLocked() {
  const std::string path = SessionsFilePath();
  // A host that does not save metadata keeps the sessions in memory only; the file is left alone.
  if (host_.SavesMetadata()) {
    MergeResolutionSessionData data;
    for (const auto& session : sessions_)
      if (session) data.Sessions->push_back(session->CloneMe());
    WorkspaceFailpoints::SaveScope scope(kSessionsFileName);
    if (!Utils::SerializeAndSaveToFile(data, path, std::nullopt, true))
      DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_Exception,
                                   "The merge-resolution sessions file " + path + " could not be written.");
  }
  // Remembers the stamp of the file just written, so SessionsFileChangedOnDisk does not report
  // this save. A failed write is logged and the list in memory stays as it is.
  sessionsFileTicks_ = FileTicks(path);
}

std::int64_t MergeResolutionSessions::GetMergeResolutionSessionsFileLWT() const {
  return FileTicks(SessionsFilePath());
}

// Compares for inequality rather than for "newer", so a file replaced by an older one, or deleted,
// counts as changed too.
bool MergeResolutionSessions::SessionsFileChangedOnDisk() const {
  const std::int64_t ticks = GetMergeResolutionSessionsFileLWT();
  RecursiveMutexLock guard(lock_);
  return ticks != sessionsFileTicks_;
}

// ---- Requests ----

TavrinResult MergeResolutionSessions::CreateMergeResolutionSession(RequestCreateMergeResolutionSession& request) {
  if (request.WorkspaceCLId == 0) return TavrinResult(ResultCode::InvalidParameters);
  RecursiveMutexLock guard(lock_);
  // Pruning first keeps a stale session of the same change list from blocking the new one in the
  // test below.
  PruneInvalidMergeResolutionSessionsLocked();
  if (FindInProgressMergeResolutionSessionForWorkspaceCLLocked(request.WorkspaceCLId))
    return TavrinResult(ResultCode::FailedParameterValidation);
  auto session = std::make_shared<MergeResolutionSession>();
  session->WorkspaceName = host_.WorkspaceName();
  session->WorkspaceCLId = request.WorkspaceCLId;
  session->CreatedUtc = session->UpdatedUtc = DateTime::UtcNow();
  session->Status = MergeResolutionSessionStatus::InProgress;
  session->SourceType = static_cast<MergeResolutionSessionSourceType>(request.SourceType);
  session->SourceRef = BuildMergeResolutionSourceRef(request);
  if (request.Summary && !IsBlank(*request.Summary)) session->Summary = request.Summary;
  // The session joins sessions_ only after planning succeeded, so a failed plan leaves neither an
  // entry in the list nor one in the file.
  const TavrinResult planned = planning_.Plan(*session, request, true, false);
  if (planned.Code != ResultCode::Ok) {
    // Planning works with the same storage and may already have written files for this session id,
    // which nothing would refer to after the return.
    storage_.DeleteArtifacts(*session);
    return planned;
  }
  sessions_.push_back(session);
  SaveMergeResolutionSessionsLocked();
  // The caller gets a copy; the live session stays behind lock_.
  request.Session = session->CloneMe();
  return TavrinResult(ResultCode::Ok);
}

// Gives copies, newest update first. The list can be written to disk on the way, through pruning
// or a drift reset.
std::vector<MergeResolutionSession> MergeResolutionSessions::ListSessions() {
  RecursiveMutexLock guard(lock_);
  PruneInvalidMergeResolutionSessionsLocked();
  std::vector<MergeResolutionSession> list;
  for (const auto& session : sessions_) {
    if (!session || session->Status == MergeResolutionSessionStatus::Failed) continue;
    // Has to precede the clone and the sort: a reset changes the item states and also UpdatedUtc,
    // which moves the session to the front.
    ValidateSessionResolvedItemsForDriftAndPersistLocked(*session);
    list.push_back(session->CloneMe());
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.UpdatedUtc.Ticks > b.UpdatedUtc.Ticks; });
  return list;
}

TavrinResult MergeResolutionSessions::GetMergeResolutionSession(RequestGetMergeResolutionSession& request) {
  if (request.SessionId.IsEmpty()) return TavrinResult(ResultCode::InvalidParameters);
  RecursiveMutexLock guard(lock_);
  PruneInvalidMergeResolutionSessionsLocked();
  const auto session = FindMergeResolutionSessionByIdLocked(request.SessionId);
  if (!session) return TavrinResult(ResultCode::Failed);
  // Drift is tested on each read, so the copy does not show an item as Resolved after its file has
  // changed.
  ValidateSessionResolvedItemsForDriftAndPersistLocked(*session);
  request.Session = session->CloneMe();
  return TavrinResult(ResultCode::Ok);
}

// Works on a session of whatever status and does not prune first, so a Failed one can still be
// found by its id and removed.
TavrinResult MergeResolutionSessions::CancelMergeResolutionSession(RequestCancelMergeResolutionSession& request) {
  if (request.SessionId.IsEmpty()) return TavrinResult(ResultCode::InvalidParameters);
  RecursiveMutexLock guard(lock_);
  const auto session = FindMergeResolutionSessionByIdLocked(request.SessionId);
  if (!session) return TavrinResult(ResultCode::Failed);
  session->UpdatedUtc = DateTime::UtcNow();
  // The copy handed back is the state at cancelling; afterwards the session is gone from the list,
  // the file and the storage folder.
  request.Session = session->CloneMe();
  storage_.DeleteArtifacts(*session);
  RemoveSessionLocked(session);
  SaveMergeResolutionSessionsLocked();
  return TavrinResult(ResultCode::Ok);
}

// Two ways: sessions of other types are planned again, while a ReverseCherryPick session only has
// its active plan validated.
TavrinResult MergeResolutionSessions::RefreshMergeResolutionSession(RequestRefreshMergeResolutionSession& request) {
  if (request.SessionId.IsEmpty()) return TavrinResult(ResultCode::InvalidParameters);
  RecursiveMutexLock guard(lock_);
  PruneInvalidMergeResolutionSessionsLocked();
  const auto session = FindMergeResolutionSessionByIdLocked(request.SessionId);
  if (!session) return TavrinResult(ResultCode::Failed);
  if (session->SourceType != MergeResolutionSessionSourceType::ReverseCherryPick) {
    const auto planner =
        MergeSessionPlanning::BuildPlannerRequestFromSession(*session, request.PlannerTool, request.TryAutoMerge);
    const TavrinResult planned = planning_.Plan(*session, *planner, false, true);
    // The failed result goes back without a save and without a session copy in the request.
    if (planned.Code != ResultCode::Ok) return planned;
    // Runs after planning because the test depends on the new plan's required actions. Its result
    // is not needed, as the session is touched and saved either way.
    storage_.ValidateSessionForDrift(*session);
    Touch(*session);
    SaveMergeResolutionSessionsLocked();
    request.Session = session->CloneMe();
    return TavrinResult(ResultCode::Ok);
  }
  TavrinResult result(ResultCode::Ok);
  // An invalid plan closes the session for good: there is no re-planning for this type, and the
  // next pruning removes it. The request still receives the Failed copy along with the error code.
  if (!planning_.ValidateActivePlan(*session)) {
    session->Status = MergeResolutionSessionStatus::Failed;
    session->ClosedUtc = session->UpdatedUtc = DateTime::UtcNow();
    SaveMergeResolutionSessionsLocked();
    result = TavrinResult(ResultCode::FailedParameterValidation);
  }
  request.Session = session->CloneMe();
  return result;
}

// ---- Queries ----

TavrinResult MergeResolutionSessions::ValidateWorkspaceCLCanBeSubmitted(std::uint64_t changeListId) {
  RecursiveMutexLock guard(lock_);
  const auto session = FindInProgressMergeResolutionSessionForWorkspaceCLLocked(changeListId);
  // Only a session in progress blocks the submit. Change list id 0 finds none and passes.
  if (!session) return TavrinResult(ResultCode::Ok);
  TavrinResult refused(ResultCode::FailedParameterValidation);
  // The message names the session id so that the user can find the session to finish or cancel.
  refused.Msg =
      Text::Get(UserTextId::Workspace_MergeResolution_Error_CannotSubmitActiveSession, session->SessionId.ToString());
  return refused;
}

std::optional<MergeResolutionSession> MergeResolutionSessions::GetMergeResolutionSessionForWorkspaceCL(
    std::uint64_t changeListId) {
  RecursiveMutexLock guard(lock_);
  PruneInvalidMergeResolutionSessionsLocked();
  for (const auto& session : sessions_) {
    // The first match in list order is returned, and it need not be in progress; Failed is the one
    // status passed over.
    if (!session || session->WorkspaceCLId != changeListId || session->Status == MergeResolutionSessionStatus::Failed)
      continue;
    ValidateSessionResolvedItemsForDriftAndPersistLocked(*session);
    return session->CloneMe();
  }
  return std::nullopt;
}

// Answers whether creating makes sense, without planning anything. It needs an existing change
// list, no session in progress for it and at least one file that has to be advanced to the latest
// revision.
bool MergeResolutionSessions::CanCreateMergeResolutionSessionForWorkspaceCL(std::uint64_t changeListId) {
  if (changeListId == 0) return false;
  RecursiveMutexLock guard(lock_);
  PruneInvalidMergeResolutionSessionsLocked();
  if (FindInProgressMergeResolutionSessionForWorkspaceCLLocked(changeListId)) return false;
  const auto changeList = GetWorkspaceCLByIdLocked(changeListId);
  if (!changeList) return false;
  for (const std::uint64_t wuid : changeList->GetCopyOfAllFileWUIDs()) {
    const auto file = host_.FileByWUID(wuid);
    const FileOperationArray ops = host_.LocalFileOps(wuid);
    // One such file is enough, so the loop ends there. Files unknown to the host or without local
    // operations do not count.
    if (file && !ops.empty() && planning_.RequiresAdvanceToLatestMergeResolution(file.get(), ops)) return true;
  }
  return false;
}

// ---- Apply (type 44) ----

TavrinResult MergeResolutionSessions::ApplyMergeResolutionSession(RequestApplyMergeResolutionSession& request) {
  // Runs in three parts: checks and a snapshot under the lock, the stash and the file steps
  // without it, then the outcome written back under the lock. Between the parts the session may
  // change or vanish, so it is looked up again by id each time.
  if (request.SessionId.IsEmpty()) return TavrinResult(ResultCode::InvalidParameters);
  MergeResolutionSession copy;
  std::vector<MergeResolutionApplyAction> actions;
  {
    RecursiveMutexLock guard(lock_);
    SessionPtr session;
    if (!TryGetInProgressMergeResolutionSessionLocked(request.SessionId, session))
      return TavrinResult(ResultCode::Failed);
    if (!session->Items || session->Items->empty()) return TavrinResult(ResultCode::FailedParameterValidation);
    // The plan is validated before the drift test because that test reads its required actions
    // from the active plan.
    if (!planning_.ValidateActivePlan(*session)) {
      // Only a ReverseCherryPick session is closed here, since it cannot be planned again. Others
      // stay in progress and can be refreshed.
      if (session->SourceType == MergeResolutionSessionSourceType::ReverseCherryPick) {
        session->Status = MergeResolutionSessionStatus::Failed;
        session->ClosedUtc = session->UpdatedUtc = DateTime::UtcNow();
        SaveMergeResolutionSessionsLocked();
      }
      request.Session = session->CloneMe();
      return TavrinResult(ResultCode::FailedParameterValidation);
    }
    // The reset items are already saved as Pending, so the caller receives the updated copy and
    // has to have them resolved before trying again.
    if (ValidateSessionResolvedItemsForDriftAndPersistLocked(*session)) {
      request.Session = session->CloneMe();
      return TavrinResult(ResultCode::FailedParameterValidation);
    }
    // All or nothing: a single unresolved or null item refuses the whole apply before anything was
    // stashed or changed.
    for (const auto& item : *session->Items)
      if (!item || item->Status != MergeResolutionItemStatus::Resolved)
        return TavrinResult(ResultCode::FailedParameterValidation);
    session->IsApplying = true;  // kept from pruning while the steps run; not saved
    // Actions and copy are both made while the lock is held, so the steps below work from one
    // consistent state even if the live session changes meanwhile.
    actions = MergeSessionApplier::BuildMergeResolutionApplyActions(session.get());
    copy = session->CloneMe();
  }

  MergeApplyRecovery recovery(host_);
  std::shared_ptr<StashChangeList> recoveryStash;
  // The recovery stash is made before the first step, as it is what a failed step is rolled back
  // from. If it cannot be made, no step runs.
  const TavrinResult stashed = recovery.CreateMergeResolutionApplyRecovery(request, copy, recoveryStash);
  if (stashed.Code != ResultCode::Ok) {
    RecursiveMutexLock guard(lock_);
    if (const auto session = FindMergeResolutionSessionByIdLocked(request.SessionId)) {
      // Clearing the flag makes the session subject to pruning again and leaves it in the list, so
      // the apply can be repeated.
      session->IsApplying = false;
      SaveMergeResolutionSessionsLocked();
    }
    return stashed;
  }
  WorkspaceFailpoints::Hit(WorkspaceFailpoints::kApplyAfterRecoveryStash);

  std::vector<MergeResolutionApplyActionResult> outcomes;
  std::shared_ptr<const TavrinResult> failure;
  // Steps run in order and stop at the first failure, whose outcome is still recorded. With four
  // actions and a failure in the second, outcomes holds two entries.
  for (const auto& action : actions) {
    WorkspaceFailpoints::HoldUntil(WorkspaceFailpoints::kApplyBeforeStep, [&] { return request.Cancel.load(); });
    outcomes.push_back(applier_.ExecuteMergeResolutionApplyAction(request, copy, &action));
    WorkspaceFailpoints::Hit(WorkspaceFailpoints::kApplyAfterStep);
    const auto& result = outcomes.back().Result;
    if (!result || result->Code != ResultCode::Ok) {
      // A step that returned no result at all counts as a plain Failed.
      failure = result ? result : std::make_shared<TavrinResult>(ResultCode::Failed);
      break;
    }
  }
  std::optional<TavrinResult> retrieval;
  if (failure) {
    retrieval = recovery.RestoreMergeResolutionApplyRecovery(request, copy, recoveryStash);
    // The stash is deleted only once its contents are back. If the restore failed it holds the
    // user's changes, so it is kept and its name is logged.
    if (retrieval->Code == ResultCode::Ok)
      recovery.DeleteMergeResolutionApplyRecovery(request, recoveryStash);
    else if (auto* logger = host_.Logger())
      logger->Error(
          "The change list could not be brought back after a failed merge-resolution apply; it is kept in "
          "the local stash \"" +
          MergeApplyRecovery::Description(copy) + "\".");
  }

  // Declared outside the block because the artifacts are deleted after the lock is released; this
  // pointer keeps the session alive once it has left the list.
  SessionPtr session;
  {
    RecursiveMutexLock guard(lock_);
    if (!TryGetInProgressMergeResolutionSessionLocked(request.SessionId, session))
      return TavrinResult(ResultCode::Failed);
    for (const auto& outcome : outcomes) {
      // Matched by id, not by position. Items whose step never ran have no outcome and keep their
      // state.
      auto* item = FindMergeResolutionSessionItemById(session.get(), outcome.ItemId);
      if (!item) continue;
      if (outcome.Result && outcome.Result->Code == ResultCode::Ok) {
        item->CurrentRevision = outcome.Revision;
        // A step may succeed without applying anything; the accept step then remains outstanding.
        if (outcome.Applied) item->NeedsAcceptStep = false;
        item->LastErrorCode = ResultCode::Ok;
        item->LastErrorMessage.reset();
        continue;
      }
      item->Status = MergeResolutionItemStatus::Failed;
      item->LastErrorCode = outcome.Result ? outcome.Result->Code : ResultCode::Failed;
      item->LastErrorMessage =
          outcome.Result ? outcome.Result->Msg : Text::Get(UserTextId::Workspace_MergeResolution_Error_FailedApplyItem);
    }
    // A failed apply ends the session as well. Stats are recalculated and the copy is taken before
    // removal, so the caller can still see which item failed and why.
    if (failure) {
      Touch(*session);
      request.Session = session->CloneMe();
      storage_.DeleteArtifacts(*session);
      RemoveSessionLocked(session);
      SaveMergeResolutionSessionsLocked();
      // A failed restore outranks the failed step: if a step fails and the restore does too, the
      // restore's result is returned, since the change list is then still in the stash.
      return retrieval && retrieval->Code != ResultCode::Ok ? *retrieval : *failure;
    }
    session->UpdatedUtc = DateTime::UtcNow();
    request.Session = session->CloneMe();
    RemoveSessionLocked(session);
    SaveMergeResolutionSessionsLocked();
  }
  // Stash and artifacts go last, after the removal has been saved. An interruption before this
  // point leaves extra files behind, not a listed session whose files are gone.
  recovery.DeleteMergeResolutionApplyRecovery(request, recoveryStash);
  storage_.DeleteArtifacts(*session);
  return TavrinResult(ResultCode::Ok);
}

}  // namespace tavrin

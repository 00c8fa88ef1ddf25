/*
 * Deep-copies merge resolution sessions and maps them to JSON. A session's copy runs downwards:
 * the session clones its items and plan snapshots, and each snapshot clones its plan items, with
 * absent entries kept in place. The JSON contracts follow the same nesting from the session data
 * at the root. One value, an item's last error code, has two number forms, chosen by a per-thread
 * switch that SignedSessionResultCodes turns on for its lifetime. The switch is consulted while
 * reading or writing, so the scope has to surround the whole JSON call.
 */
#include "TavrinSCM/repository/MergeResolution.h"

namespace tavrin {

namespace {

// Each thread has its own switch, starting as false. Turning it on in one thread does not affect
// JSON work that another thread is doing.
thread_local bool signedSessionResultCodes = false;

// LastErrorCode in the form the thread asks for (see SignedSessionResultCodes).
struct SessionResultCode {
  using Value = ResultCode;
  // Both forms carry the same 32 bits. Codes up to 2147483647 look alike in either; above that
  // they differ: 2147483649 is written as it is in the unsigned form and as -2147483647 in the
  // signed one.
  static void Write(json::JsonWriter& w, const ResultCode& v) {
    const auto bits = static_cast<std::uint32_t>(v);
    if (signedSessionResultCodes)
      w.Int64(static_cast<std::int32_t>(bits));
    else
      w.UInt64(bits);
  }
  // Accepts just the form the thread currently asks for, so a text has to be read under the same
  // switch setting it was written with if it may hold codes with the top bit set.
  static void Read(const json::Token& t, ResultCode& v) {
    std::int64_t value = 0;
    // The bounds are held in 64 bits so that both ranges fit: -2147483648 to 2147483647 when
    // signed, 0 to 4294967295 when unsigned.
    const std::int64_t low = signedSessionResultCodes ? INT32_MIN : 0;
    const std::int64_t high = signedSessionResultCodes ? INT32_MAX : UINT32_MAX;
    // The order matters: the token must be a number before its text is parsed, and value is
    // meaningful for the range test only after a successful parse. In the unsigned form -1 is
    // refused; in the signed form 4294967295 is. On a throw v keeps its old value.
    if (t.Kind != json::TokenKind::Number || !json::ParseInt64(t.Text, value) || value < low || value > high)
      throw json::JsonException(std::string("Expected a result code as a ") +
                                (signedSessionResultCodes ? "signed" : "unsigned") + " 32-bit number");
    // Going through uint32 undoes the signed form: -1 becomes 4294967295, the same code the
    // unsigned form would have given.
    v = static_cast<ResultCode>(static_cast<std::uint32_t>(value));
  }
};

}  // namespace

// Remembers the earlier setting instead of assuming false, so scopes can be nested: when an inner
// one ends, the outer one is still in force.
SignedSessionResultCodes::SignedSessionResultCodes() : previous_(signedSessionResultCodes) {
  signedSessionResultCodes = true;
}
// Restores the switch of the thread that runs the destructor, so an object has to be destroyed on
// the thread that created it, and nested ones in reverse order of creation.
SignedSessionResultCodes::~SignedSessionResultCodes() { signedSessionResultCodes = previous_; }
bool SignedSessionResultCodes::Active() { return signedSessionResultCodes; }

namespace {

// Copies a list entry by entry through each entry's CloneMe; absent entries stay absent at their
// place and an absent list gives an empty one.
template <class T>
std::vector<std::optional<T>> CloneEntries(const std::optional<std::vector<std::optional<T>>>& source) {
  // For a source of A, absent, B the result has three entries with the gap still at index 1, so
  // positions in the copy match those in the source.
  std::vector<std::optional<T>> copy;
  if (!source) return copy;
  copy.reserve(source->size());
  for (const auto& entry : *source) {
    if (entry)
      copy.emplace_back(entry->CloneMe());
    else
      copy.emplace_back(std::nullopt);
  }
  return copy;
}

}  // namespace

MergeResolutionPlanItem MergeResolutionPlanItem::CloneMe() const {
  // The whole record is copied first, so a new member is carried over without a change here,
  // unlike in the snapshot and session copies below.
  MergeResolutionPlanItem copy = *this;
  // The copy always has an id list: absent becomes empty, and an existing list is left as copied.
  // A copy can therefore compare unequal to its source in this member.
  if (!copy.LocalOperationIds) copy.LocalOperationIds.emplace();
  return copy;
}

MergeResolutionPlanSnapshot MergeResolutionPlanSnapshot::CloneMe() const {
  // Starts from a default record and assigns member by member. A member added to the struct has to
  // be added here too, or the copy silently keeps its default.
  MergeResolutionPlanSnapshot copy;
  copy.SnapshotId = SnapshotId;
  copy.CreatedUtc = CreatedUtc;
  copy.SourceType = SourceType;
  copy.SourceRef = SourceRef;
  copy.Items = CloneEntries(Items);
  return copy;
}

// Copies member by member like the snapshot, so new members need a line here as well as in the
// contract. The ids and times are carried over unchanged: the result is a duplicate of the same
// session, not a new one.
MergeResolutionSession MergeResolutionSession::CloneMe() const {
  MergeResolutionSession copy;
  copy.SessionId = SessionId;
  copy.WorkspaceName = WorkspaceName;
  copy.WorkspaceCLId = WorkspaceCLId;
  copy.CreatedUtc = CreatedUtc;
  copy.UpdatedUtc = UpdatedUtc;
  copy.IsApplying = IsApplying;
  copy.ClosedUtc = ClosedUtc;
  copy.Status = Status;
  copy.SourceType = SourceType;
  copy.SourceRef = SourceRef;
  copy.Summary = Summary;
  // Snapshot ids are copied unchanged too, so this id selects the corresponding snapshot in the
  // copy.
  copy.ActivePlanSnapshotId = ActivePlanSnapshotId;
  // Absent statistics become a default record, so the copy always has some.
  copy.Stats = Stats ? Stats->CloneMe() : MergeResolutionSessionStats();
  // Two levels are cloned here: each snapshot's CloneMe in turn clones its list of plan items.
  copy.PlanSnapshots = CloneEntries(PlanSnapshots);
  copy.Items = CloneEntries(Items);
  return copy;
}

// ---------------------------------------------------------------------------------------------
// Contracts. SourceType and StrategyUsed are always written: their constructors set 2, so a 0
// left out would read back as 2 and a reverse-cherry-pick session or an automatic merge would
// change its meaning across a save and load.

TAVRIN_JSON_CONTRACT(MergeResolutionContentReference) {
  using R = MergeResolutionContentReference;
  // As in the other contracts, the description is built on the first call and then shared.
  static const json::TypeInfo& info = json::RecordContract<R>("MergeResolutionContentReference")
                                          .Member("SourceKind", &R::SourceKind)
                                          .Member("Repository", &R::Repository)
                                          .Member("Branch", &R::Branch)
                                          .Member("FileRUID", &R::FileRUID)
                                          .Member("Path", &R::Path)
                                          .Member("Revision", &R::Revision)
                                          .Member("StashId", &R::StashId)
                                          .Member("StashRevisionId", &R::StashRevisionId)
                                          .Member("Existence", &R::Existence)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(MergeResolutionReverseCherryPickContext) {
  using R = MergeResolutionReverseCherryPickContext;
  static const json::TypeInfo& info = json::RecordContract<R>("MergeResolutionReverseCherryPickContext")
                                          .Member("SourceChangeListId", &R::SourceChangeListId)
                                          .Member("SourceOperationIntent", &R::SourceOperationIntent)
                                          .Member("SourcePreviousRevision", &R::SourcePreviousRevision)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(MergeResolutionSessionStats) {
  using S = MergeResolutionSessionStats;
  static const json::TypeInfo& info = json::RecordContract<S>("MergeResolutionSessionStats")
                                          .Member("Total", &S::Total)
                                          .Member("Pending", &S::Pending)
                                          .Member("AutoMerged", &S::AutoMerged)
                                          .Member("ManualMerged", &S::ManualMerged)
                                          .Member("Failed", &S::Failed)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(MergeResolutionPlanItem) {
  using P = MergeResolutionPlanItem;
  // LocalOperationIds may be absent in a record that was read; CloneMe is the place that turns
  // this into an empty list.
  static const json::TypeInfo& info = json::RecordContract<P>("MergeResolutionPlanItem")
                                          .Member("PlanItemId", &P::PlanItemId)
                                          .Member("SessionItemId", &P::SessionItemId)
                                          .Member("WorkspaceFileWUID", &P::WorkspaceFileWUID)
                                          .Member("Base", &P::Base)
                                          .Member("Ours", &P::Ours)
                                          .Member("Theirs", &P::Theirs)
                                          .Member("Result", &P::Result)
                                          .Member("LocalIntent", &P::LocalIntent)
                                          .Member("IncomingIntent", &P::IncomingIntent)
                                          .Member("RequiredAction", &P::RequiredAction)
                                          .Member("WorkspaceChangeListId", &P::WorkspaceChangeListId)
                                          .Member("LocalOperationIds", &P::LocalOperationIds)
                                          .Member("DependencyGroupId", &P::DependencyGroupId)
                                          .Member("ReverseCherryPick", &P::ReverseCherryPick)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(MergeResolutionPlanSnapshot) {
  using P = MergeResolutionPlanSnapshot;
  // A member added later whose constructor default is not zero needs AlwaysWrite for the same
  // reason as SourceType.
  static const json::TypeInfo& info = json::RecordContract<P>("MergeResolutionPlanSnapshot")
                                          .Member("SnapshotId", &P::SnapshotId)
                                          .Member("CreatedUtc", &P::CreatedUtc)
                                          .Member("SourceType", &P::SourceType, json::AlwaysWrite)
                                          .Member("SourceRef", &P::SourceRef)
                                          .Member("Items", &P::Items)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(MergeResolutionSessionItem) {
  using I = MergeResolutionSessionItem;
  // LastErrorCode is the one member here with its own converter, SessionResultCode, which looks up
  // the thread's switch at each read or write. Building this description once does not fix the
  // number form: the same contract serves both.
  static const json::TypeInfo& info =
      json::RecordContract<I>("MergeResolutionSessionItem")
          .Member("ItemId", &I::ItemId)
          .Member("WorkspaceRelativePath", &I::WorkspaceRelativePath)
          .Member("WUID", &I::WUID)
          .Member("CurrentRevision", &I::CurrentRevision)
          .Member("TargetRevision", &I::TargetRevision)
          .Member("StrategyUsed", &I::StrategyUsed, json::AlwaysWrite)
          .Member("StructuralResolution", &I::StructuralResolution)
          .Member("Status", &I::Status)
          .Member("LastErrorCode", &I::LastErrorCode, json::Converter<SessionResultCode>)
          .Member("LastErrorMessage", &I::LastErrorMessage)
          .Member("MergeOutputFile", &I::MergeOutputFile)
          .Member("NeedsAcceptStep", &I::NeedsAcceptStep)
          .Member("CheckpointRef", &I::CheckpointRef)
          .Member("ResolvedSourceMD5", &I::ResolvedSourceMD5)
          .Member("ResolvedSourceFileSize", &I::ResolvedSourceFileSize)
          .Member("ResolvedOutputMD5", &I::ResolvedOutputMD5)
          .Member("ResolvedOutputFileSize", &I::ResolvedOutputFileSize)
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(MergeResolutionSession) {
  using S = MergeResolutionSession;
  // Items and PlanSnapshots lead to the contracts above, so the number form of the error codes and
  // the AlwaysWrite rules apply inside a session as well.
  static const json::TypeInfo& info = json::RecordContract<S>("MergeResolutionSession")
                                          .Member("SessionId", &S::SessionId)
                                          .Member("WorkspaceName", &S::WorkspaceName)
                                          .Member("WorkspaceCLId", &S::WorkspaceCLId)
                                          .Member("CreatedUtc", &S::CreatedUtc)
                                          .Member("UpdatedUtc", &S::UpdatedUtc)
                                          .Member("IsApplying", &S::IsApplying)
                                          .Member("ClosedUtc", &S::ClosedUtc)
                                          .Member("Status", &S::Status)
                                          .Member("SourceType", &S::SourceType, json::AlwaysWrite)
                                          .Member("SourceRef", &S::SourceRef)
                                          .Member("Summary", &S::Summary)
                                          .Member("Items", &S::Items)
                                          .Member("PlanSnapshots", &S::PlanSnapshots)
                                          .Member("ActivePlanSnapshotId", &S::ActivePlanSnapshotId)
                                          .Member("Stats", &S::Stats)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(MergeResolutionSessionData) {
  using D = MergeResolutionSessionData;
  // The root of the stored data: a version number beside the list of sessions. The contract just
  // carries the version and does not compare it with anything.
  static const json::TypeInfo& info = json::RecordContract<D>("MergeResolutionSessionData")
                                          .Member("Version", &D::Version)
                                          .Member("Sessions", &D::Sessions)
                                          .Build();
  return info;
}

}  // namespace tavrin

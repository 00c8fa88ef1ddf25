#pragma once
// Merge-resolution sessions: the state of bringing the files of a workspace change list together
// with incoming changes, file by file (planned, resolved, checkpointed, applied). Plain data with
// the constructors' defaults and deep copies (CloneMe); all rules on the values belong to the
// workspace operations that own the sessions. All sessions of a workspace are stored as one
// MergeResolutionSessionData.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"
#include "Common/base/ResultCode.h"

namespace tavrin {

// Enumerations hold whatever number they are given, also one that names no member.

enum class MergeResolutionSessionStatus : std::int32_t {
  InProgress = 0,
  Failed = 1,
};

enum class MergeResolutionSessionSourceType : std::int32_t {
  ReverseCherryPick = 0,  // undoes a submitted change list
  AdvanceToLatest = 1,    // brings the change list's files to newer revisions
  ManualAdHoc = 2,        // opened on request; planned like AdvanceToLatest
};

enum class MergeResolutionItemStatus : std::int32_t {
  Pending = 0,
  InProgress = 1,
  Resolved = 2,
  Failed = 3,
};

enum class MergeResolutionStrategy : std::int32_t {
  Auto = 0,
  ThreeWay = 1,
  ManualCompare = 2,
  ForcedRevision = 3,
  UseCurrent = 4,
};

enum class MergeResolutionContentSourceKind : std::int32_t {
  Workspace = 0,
  RepositoryRevision = 1,
  StashRevision = 2,
  SessionCheckpoint = 3,
};

enum class MergeResolutionContentExistence : std::int32_t {
  Unknown = 0,
  Present = 1,
  Deleted = 2,
  Absent = 3,
};

enum class MergeResolutionOperationIntent : std::int32_t {
  Unknown = 0,
  NoOp = 1,
  Add = 2,
  Edit = 3,
  Delete = 4,
  Rename = 5,
  Move = 6,
};

enum class MergeResolutionRequiredAction : std::int32_t {
  None = 0,
  ContentMerge = 1,
  AutomaticNoOp = 2,
  ManualStructuralResolution = 3,
};

enum class MergeResolutionStructuralResolution : std::int32_t {
  None = 0,
  KeepDeletion = 1,
  PreserveLocalAsAdd = 2,
  PreserveLocalAsEdit = 3,
  KeepServer = 4,
  MergeContent = 5,
};

// Where one side of a merge comes from.
struct MergeResolutionContentReference {
  MergeResolutionContentSourceKind SourceKind = MergeResolutionContentSourceKind::Workspace;
  std::optional<std::string> Repository;
  std::optional<std::string> Branch;
  std::uint64_t FileRUID = 0;
  std::optional<std::string> Path;  // relative to the workspace root
  std::uint32_t Revision = 0;
  std::optional<std::string> StashId;
  std::optional<std::string> StashRevisionId;
  MergeResolutionContentExistence Existence = MergeResolutionContentExistence::Unknown;

  MergeResolutionContentReference CloneMe() const { return *this; }
  friend bool operator==(const MergeResolutionContentReference&, const MergeResolutionContentReference&) = default;
};

// What a reverse-cherry-pick plan item undoes.
struct MergeResolutionReverseCherryPickContext {
  std::uint64_t SourceChangeListId = 0;
  MergeResolutionOperationIntent SourceOperationIntent = MergeResolutionOperationIntent::Unknown;
  std::uint32_t SourcePreviousRevision = 0;

  MergeResolutionReverseCherryPickContext CloneMe() const { return *this; }
  friend bool operator==(const MergeResolutionReverseCherryPickContext&,
                         const MergeResolutionReverseCherryPickContext&) = default;
};

// Counters of a session, recomputed from its items by the session's owner.
struct MergeResolutionSessionStats {
  std::int32_t Total = 0;
  std::int32_t Pending = 0;
  std::int32_t AutoMerged = 0;
  std::int32_t ManualMerged = 0;
  std::int32_t Failed = 0;

  MergeResolutionSessionStats CloneMe() const { return *this; }
  friend bool operator==(const MergeResolutionSessionStats&, const MergeResolutionSessionStats&) = default;
};

// The plan for one file.
struct MergeResolutionPlanItem {
  Guid PlanItemId = Guid::NewGuid();
  Guid SessionItemId;  // ItemId of the session item the plan is for
  std::uint64_t WorkspaceFileWUID = 0;
  std::optional<MergeResolutionContentReference> Base;
  std::optional<MergeResolutionContentReference> Ours;
  std::optional<MergeResolutionContentReference> Theirs;
  std::optional<MergeResolutionContentReference> Result;
  MergeResolutionOperationIntent LocalIntent = MergeResolutionOperationIntent::Unknown;
  MergeResolutionOperationIntent IncomingIntent = MergeResolutionOperationIntent::Unknown;
  MergeResolutionRequiredAction RequiredAction = MergeResolutionRequiredAction::None;
  std::uint64_t WorkspaceChangeListId = 0;
  std::optional<std::vector<std::uint64_t>> LocalOperationIds = std::vector<std::uint64_t>();
  std::optional<std::string> DependencyGroupId;  // "move:<smaller WUID>:<larger WUID>"
  std::optional<MergeResolutionReverseCherryPickContext> ReverseCherryPick;

  // A copy with the same PlanItemId; an absent LocalOperationIds becomes an empty list.
  MergeResolutionPlanItem CloneMe() const;
  friend bool operator==(const MergeResolutionPlanItem&, const MergeResolutionPlanItem&) = default;
};

// A plan of the session at one moment.
struct MergeResolutionPlanSnapshot {
  Guid SnapshotId = Guid::NewGuid();
  DateTime CreatedUtc = DateTime::UtcNow();
  MergeResolutionSessionSourceType SourceType = MergeResolutionSessionSourceType::ManualAdHoc;
  std::optional<std::string> SourceRef;
  std::optional<std::vector<std::optional<MergeResolutionPlanItem>>> Items =
      std::vector<std::optional<MergeResolutionPlanItem>>();

  // A copy with the same SnapshotId; every item copied in order (absent entries stay absent at
  // their place; an absent list gives an empty one).
  MergeResolutionPlanSnapshot CloneMe() const;
  friend bool operator==(const MergeResolutionPlanSnapshot&, const MergeResolutionPlanSnapshot&) = default;
};

// While one lives on a thread, a session item's LastErrorCode is written and read there as the
// signed 32-bit number that the workspace-host messages give every result code (Failed is -1);
// elsewhere it takes the unsigned form of the shared records (Failed is 4294967295).
class SignedSessionResultCodes {
 public:
  SignedSessionResultCodes();
  ~SignedSessionResultCodes();
  SignedSessionResultCodes(const SignedSessionResultCodes&) = delete;
  SignedSessionResultCodes& operator=(const SignedSessionResultCodes&) = delete;
  static bool Active();

 private:
  bool previous_;
};

// One file of a session.
struct MergeResolutionSessionItem {
  Guid ItemId = Guid::NewGuid();
  std::optional<std::string> WorkspaceRelativePath;
  std::uint64_t WUID = 0;
  std::uint32_t CurrentRevision = 0;
  std::uint32_t TargetRevision = 0;
  MergeResolutionStrategy StrategyUsed = MergeResolutionStrategy::ManualCompare;
  MergeResolutionStructuralResolution StructuralResolution = MergeResolutionStructuralResolution::None;
  MergeResolutionItemStatus Status = MergeResolutionItemStatus::Pending;
  ResultCode LastErrorCode = ResultCode::Ok;
  std::optional<std::string> LastErrorMessage;
  std::optional<std::string> MergeOutputFile;
  bool NeedsAcceptStep = false;
  std::optional<std::string> CheckpointRef;
  UInt128 ResolvedSourceMD5 = 0;
  std::int64_t ResolvedSourceFileSize = 0;
  UInt128 ResolvedOutputMD5 = 0;
  std::int64_t ResolvedOutputFileSize = 0;

  MergeResolutionSessionItem CloneMe() const { return *this; }
  friend bool operator==(const MergeResolutionSessionItem&, const MergeResolutionSessionItem&) = default;
};

// One session.
struct MergeResolutionSession {
  Guid SessionId = Guid::NewGuid();
  std::optional<std::string> WorkspaceName;
  std::uint64_t WorkspaceCLId = 0;
  DateTime CreatedUtc = DateTime::UtcNow();
  DateTime UpdatedUtc = DateTime::UtcNow();
  bool IsApplying = false;
  std::optional<DateTime> ClosedUtc;
  MergeResolutionSessionStatus Status = MergeResolutionSessionStatus::InProgress;
  MergeResolutionSessionSourceType SourceType = MergeResolutionSessionSourceType::ManualAdHoc;
  std::optional<std::string> SourceRef;
  std::optional<std::string> Summary;
  std::optional<std::vector<std::optional<MergeResolutionSessionItem>>> Items =
      std::vector<std::optional<MergeResolutionSessionItem>>();
  std::optional<std::vector<std::optional<MergeResolutionPlanSnapshot>>> PlanSnapshots =
      std::vector<std::optional<MergeResolutionPlanSnapshot>>();
  Guid ActivePlanSnapshotId;
  std::optional<MergeResolutionSessionStats> Stats = MergeResolutionSessionStats();

  // A deep copy with the same SessionId: statistics (zeroed when absent), plan snapshots and
  // items copied in order (absent entries stay absent at their place; an absent list gives an
  // empty one).
  MergeResolutionSession CloneMe() const;
  friend bool operator==(const MergeResolutionSession&, const MergeResolutionSession&) = default;
};

// All sessions of one workspace, as stored.
struct MergeResolutionSessionData {
  static constexpr std::int32_t CurrentVersion = 2;

  std::int32_t Version = CurrentVersion;  // not looked at when reading
  std::optional<std::vector<std::optional<MergeResolutionSession>>> Sessions =
      std::vector<std::optional<MergeResolutionSession>>();

  friend bool operator==(const MergeResolutionSessionData&, const MergeResolutionSessionData&) = default;
};

TAVRIN_JSON_CONTRACT(MergeResolutionContentReference);
TAVRIN_JSON_CONTRACT(MergeResolutionReverseCherryPickContext);
TAVRIN_JSON_CONTRACT(MergeResolutionSessionStats);
TAVRIN_JSON_CONTRACT(MergeResolutionPlanItem);
TAVRIN_JSON_CONTRACT(MergeResolutionPlanSnapshot);
TAVRIN_JSON_CONTRACT(MergeResolutionSessionItem);
TAVRIN_JSON_CONTRACT(MergeResolutionSession);
TAVRIN_JSON_CONTRACT(MergeResolutionSessionData);

}  // namespace tavrin

#pragma once
// The planners of merge-resolution sessions: which files of a workspace change list a session
// handles, one item per file, and a plan snapshot that says for each what the local and incoming
// sides did, where each side's content comes from and which resolution the pair needs. The
// advance-to-latest planner takes the files whose local changes sit on an older revision than the
// latest (and local adds of files that exist on the server); the reverse cherry-pick planner takes
// the files of a submitted change list that is being undone on top of the current files. Also the
// checks that decide whether a plan still matches the workspace.
//
// Thread contract: worker only, with the merge-session lock held by the caller.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "TavrinSCM/repository/MergeResolution.h"
#include "Workspace/merge/MergeHost.h"
#include "Workspace/merge/MergeSessionRequests.h"
#include "Workspace/merge/MergeSessionStorage.h"

namespace tavrin {

// What one side did to a file, from an operation's name and move ends (none: NoOp).
MergeResolutionOperationIntent GetMergeResolutionOperationIntent(const FileOperation* operation);
MergeResolutionOperationIntent GetMergeResolutionOperationIntent(const ChangeList::Operation* operation);
MergeResolutionRequiredAction GetMergeResolutionRequiredAction(MergeResolutionOperationIntent local,
                                                               MergeResolutionOperationIntent incoming);
// "Unknown", "NoOp", "Add", "Edit", "Delete", "Rename", "Move" (the number for another value).
std::string MergeResolutionIntentName(MergeResolutionOperationIntent intent);
// Recounts the statistics from the items.
void RecalculateMergeResolutionSessionStats(MergeResolutionSession& session);

// What the planners and the plan checks read of the workspace.
class MergeSessionPlanning {
 public:
  MergeSessionPlanning(MergeHost& host, MergeSessionStorage& storage) : host_(host), storage_(storage) {}

  bool RequiresAdvanceToLatestMergeResolution(const WorkspaceFile* file, const FileOperationArray& localOps) const;
  std::optional<std::string> GetMergeResolutionDependencyGroupId(const WorkspaceFile* file,
                                                                 const FileOperation* operation) const;
  // The link's folder, "/" and the move source's file; none when any is missing or blank.
  static std::optional<std::string> GetReverseMoveSourceWorkspacePath(const ChangeList::Operation* operation,
                                                                      const RepositoryLink* link);
  MergeResolutionContentReference BuildContentReference(const WorkspaceFile& file,
                                                        MergeResolutionContentSourceKind kind, std::uint32_t revision,
                                                        MergeResolutionContentExistence existence) const;
  MergeResolutionSessionItem BuildPlannedItem(const WorkspaceFile& file, std::uint32_t currentRevision,
                                              std::uint32_t targetRevision) const;
  // The change-list operation of the file's revision (1-based); null when out of range.
  static const ChangeList::Operation* OperationOfRevision(const WorkspaceFile& file, std::int64_t revision);
  // The operation of the submitted change list on the file's revision (by RUID) with the intent; null
  // when it has none.
  static const ChangeList::Operation* FindSourceOperation(const ChangeList& changeList, std::uint64_t ruid,
                                                          std::uint32_t revision,
                                                          MergeResolutionOperationIntent intent);
  // The link of a repository and branch; null when none.
  std::shared_ptr<RepositoryLink> LinkOf(const std::optional<std::string>& repository,
                                         const std::optional<std::string>& branch) const;

  // Plans with the planner of the request's source type.
  TavrinResult Plan(MergeResolutionSession& session, const RequestCreateMergeResolutionSession& request,
                    bool requireItems, bool preserveExisting);
  TavrinResult PlanAdvanceToLatest(MergeResolutionSession& session, const RequestCreateMergeResolutionSession& request,
                                   bool requireItems, bool preserveExisting);
  TavrinResult PlanReverseCherryPick(MergeResolutionSession& session,
                                     const RequestCreateMergeResolutionSession& request, bool requireItems);
  MergeResolutionPlanSnapshot BuildAdvanceToLatestSnapshot(MergeResolutionSession& session) const;

  bool ValidateActivePlan(const MergeResolutionSession& session) const;
  bool ValidateReverseCherryPickPlan(const MergeResolutionSession& session) const;
  bool ValidateMoveDependencyGroups(const MergeResolutionPlanSnapshot& snapshot) const;
  static std::shared_ptr<RequestCreateMergeResolutionSession> BuildPlannerRequestFromSession(
      const MergeResolutionSession& session, const std::optional<Tool>& plannerTool, bool tryAutoMerge);

  MergeHost& Host() const { return host_; }
  MergeSessionStorage& Storage() const { return storage_; }

 private:
  MergeHost& host_;
  MergeSessionStorage& storage_;
};

// A planner: the kind of session it plans (planning and applying dispatch on it).
class IMergeResolutionSessionPlanner {
 public:
  virtual ~IMergeResolutionSessionPlanner() = default;
  virtual TavrinResult Plan(MergeResolutionSession& session, const RequestCreateMergeResolutionSession& request,
                            bool requireItems, bool preserveExisting) = 0;
};

class AdvanceToLatestPlanner final : public IMergeResolutionSessionPlanner {
 public:
  explicit AdvanceToLatestPlanner(MergeSessionPlanning& planning) : planning_(planning) {}
  TavrinResult Plan(MergeResolutionSession& session, const RequestCreateMergeResolutionSession& request,
                    bool requireItems, bool preserveExisting) override {
    return planning_.PlanAdvanceToLatest(session, request, requireItems, preserveExisting);
  }
  // Applied by the structural apply: a structural plan item, or a merged structural choice.
  static bool CanApply(std::int32_t requiredAction, std::int32_t structuralResolution);

 private:
  MergeSessionPlanning& planning_;
};

class ReverseCherryPickPlanner final : public IMergeResolutionSessionPlanner {
 public:
  explicit ReverseCherryPickPlanner(MergeSessionPlanning& planning) : planning_(planning) {}
  TavrinResult Plan(MergeResolutionSession& session, const RequestCreateMergeResolutionSession& request,
                    bool requireItems, bool) override {
    return planning_.PlanReverseCherryPick(session, request, requireItems);
  }

 private:
  MergeSessionPlanning& planning_;
};

// A new ReverseCherryPickPlanner for ReverseCherryPick, a new AdvanceToLatestPlanner otherwise.
std::unique_ptr<IMergeResolutionSessionPlanner> GetMergeResolutionSessionPlanner(
    MergeResolutionSessionSourceType sourceType, MergeSessionPlanning& planning);

}  // namespace tavrin

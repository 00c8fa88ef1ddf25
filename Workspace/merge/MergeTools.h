#pragma once
// Compare and merge with external tools (request types 31 to 34). The workspace does not compare
// or merge contents itself: it makes each side a local file (pulling a depot revision or a stash
// file when needed), builds the tool's command line from the user's tool entry (ToolCommand) and
// starts the tool. A compare tool is not waited for; a merge tool is, polled each second with the
// server keep-alive and the request's cancel flag, and its result is recorded in the request.
// Accepting a merge copies its output over the workspace file and records the revision; forcing
// a revision records one without touching the content.
//
// Thread contract: everything runs on the workspace's worker (the merge-resolution sessions call
// MergeAgainst on it directly).
#include <cstdint>
#include <optional>
#include <string>

#include "TavrinSCM/repository/DiffMergeTools.h"
#include "TavrinSCM/repository/Stash.h"
#include "Workspace/WorkspaceRequest.h"
#include "Workspace/merge/MergeHost.h"

namespace tavrin {

enum class CompareSourceKind : std::int32_t {
  LocalFile = 0,               // Path: a full local path
  DepotRevision = 1,           // Path: the workspace-relative name; Revision: the depot revision
  StashFile = 2,               // Path: the workspace-relative name of the stash operation
  ChangeListRevisionFile = 3,  // the same, in a saved revision of a change list
};

// One side of a comparison.
struct CompareSource {
  std::string Path;
  std::optional<StashChangeList> Stash;
  std::optional<StashChangeList> StashRevision;  // one of the stash's revisions; none: the stash itself
  CompareSourceKind Kind = CompareSourceKind::LocalFile;
  std::int32_t Revision = 0;
};

// One side of a merge: a full local path, or the workspace-relative name of a depot revision.
struct MergeSource {
  std::string Path;
  bool FromDepot = false;
  std::int32_t Revision = 0;
};

struct RequestCompareAgainst : WorkspaceTypedRequest<WorkspaceRequestType::CompareAgainst> {
  CompareSource Left, Right;
  std::optional<Tool> DiffTool;
};

struct RequestMergeAgainst : WorkspaceTypedRequest<WorkspaceRequestType::MergeAgainst> {
  MergeSource WorkspaceSide, TargetSide, CommonAncestorSide;
  std::string MergeSeedPath;  // optional: what the output starts as
  std::optional<Tool> MergeTool;
  bool TryAutoMerge = true;
  bool TwoWayOnly = false;
  // A request this merge runs for: its cancel also ends the wait for the tool.
  const Request* Owner = nullptr;
  // Outputs.
  std::string MergedOutputPath;
  std::int32_t MergeOutcome = -1;  // 0 once a tool returned 0 and its output exists
  std::int32_t TargetRevision = 0;
  bool AutoMerged = false;
  bool ThreeWay = false;
};

struct RequestAcceptMergeResult : WorkspaceTypedRequest<WorkspaceRequestType::AcceptMergeResult> {
  std::string FileName;  // workspace-relative
  std::string MergedOutputPath;
  std::int32_t CurrentRevision = 0;  // carried for the caller
  std::int32_t Revision = 0;         // the revision to record
};

struct RequestForceRevisionOnFile : WorkspaceTypedRequest<WorkspaceRequestType::ForceRevisionOnFile> {
  std::string FileName;  // workspace-relative
  std::int32_t Revision = 0;
};

class MergeTools {
 public:
  explicit MergeTools(MergeHost& host) : host_(host) {}

  // Type 31.
  TavrinResult CompareAgainst(RequestCompareAgainst& request);
  // Type 32; the outcome also in the request's output members.
  TavrinResult MergeAgainst(RequestMergeAgainst& request);
  // Types 33 and 34: no result (failures are logged).
  void AcceptMergeResult(const RequestAcceptMergeResult& request);
  void ForceRevisionOnFile(const RequestForceRevisionOnFile& request);

  // Makes one side of a comparison a local file: its path and its description.
  TavrinResult PrepareCompareAgainstFile(const CompareSource& source, Request& request, std::string& localPath,
                                         std::string& description);
  // The tool's program as a full path; nothing when blank or not found (FindExecutable).
  static std::optional<std::string> ResolveExecutablePath(const std::optional<std::string>& text);

  // Where a pull into the temporary folder writes one revision of a file of the link:
  // "<Tmp><link root>/<repository path>.<revision>/<file name>".
  std::string PulledRevisionPath(const RepositoryLink& link, const std::string& repositoryPath,
                                 std::uint32_t revision) const;

 private:
  struct PreparedCommand {
    std::string Executable;
    std::vector<std::string> Arguments;
    std::string OutputPath;
  };
  // Pulls the depot revision of a workspace-relative name into the temporary folder.
  TavrinResult MaterializeDepotRevision(const std::string& workspaceName, std::int32_t revision, Request& request,
                                        std::string& localPath);
  // Prepares a merge command; the failure's result when reportErrors, else just nothing.
  std::optional<PreparedCommand> PrepareMergeCommand(RequestMergeAgainst& request,
                                                     const std::optional<std::string>& executable,
                                                     const std::optional<std::string>& arguments,
                                                     const std::string& workspaceFile, const std::string& targetFile,
                                                     const std::string& commonFile, const std::string& workspaceDesc,
                                                     const std::string& targetDesc, const std::string& commonDesc,
                                                     TavrinResult& failure);
  // Runs the command and waits for it; the run error, or the tool's exit code in exitCode (-1 when
  // the wait was cancelled).
  std::optional<TavrinResult> RunMergeCommand(RequestMergeAgainst& request, const PreparedCommand& command,
                                              std::int32_t& exitCode);
  // Sets the file's workspace revision, its present flag and whether it is at its latest revision;
  // false (logged) for a revision it does not have.
  bool RecordRevision(WorkspaceFile& file, std::int32_t revision);

  MergeHost& host_;
};

}  // namespace tavrin

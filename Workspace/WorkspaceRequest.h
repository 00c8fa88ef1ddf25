#pragma once
// Request: one queued operation on a workspace (or on another engine that queues work on a
// worker thread). It carries the progress, the status texts a progress view shows, the cancel
// flag, the byte counters of the server link bound while it runs, the outcome and the completion
// event.
//
// Thread contract: the caller builds the request and queues it once; the worker runs it and
// completes it. Any thread may read the progress, the flags and (under the request's own lock,
// which the accessors take) the status texts, and may set the cancel flag. OnCompleted handlers
// run on the thread that completes the request (the worker), before it reports Completed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/Localization/UserTextId.h"
#include "Common/base/TavrinResult.h"
#include "Common/net/TcpConnection.h"

namespace tavrin {

class Request {
 public:
  using RequestCompleted = std::function<void(Request& request)>;

  explicit Request(std::int32_t typeCode = 0, UserTextId title = UserTextId::Generic_ProcessingRequestTitle);
  virtual ~Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::int32_t TypeCode() const { return typeCode_; }
  // The heading of a progress view, in the user's culture.
  std::string Title() const;
  // A heading that names what the work reaches (a file server's endpoint, say); any thread.
  void OverrideTitle(std::string title);

  // Progress: how far the operation got (Current of Total).
  std::atomic<float> Current{0.0f};
  std::atomic<float> Total{1.0f};
  // Set by a caller to ask the operation to stop at its next check.
  std::atomic<bool> Cancel{false};

  bool InProgress() const { return inProgress_.load(); }
  bool Completed() const { return completed_.load(); }

  // The status text while overridden; else "Completed" or "In progress" in the user's culture.
  virtual std::string GetStatus() const;
  // The second status line while overridden; else the empty text.
  std::string GetStatusAdditionalInfo() const;
  void OverrideStatusMessage(bool overridden, std::optional<std::string> status,
                             std::optional<std::string> additionalInfo);

  // Binds the server link while the request runs (its byte totals are taken as the starting point).
  void SetConnection(TcpConnection::Ptr connection);
  std::int64_t TotalBytesReceived() const;
  std::int64_t TotalBytesSent() const;

  // The outcome; null when the operation has none (or before completion).
  std::shared_ptr<const TavrinResult> Result() const;
  void SetResult(std::shared_ptr<const TavrinResult> result);

  // The request that this one runs inline (a submit runs its file upload so), or null. Progress
  // views show the innermost one that still runs. Any thread.
  std::shared_ptr<Request> SubRequest() const;
  void SetSubRequest(std::shared_ptr<Request> inner);

  // Handlers receive the completed request once, on the completing thread. Add them before the
  // request is queued.
  void AddCompletedHandler(RequestCompleted handler);

  // Worker side: marks the request started; completes it (Total 0 becomes 1, Current = Total),
  // raises OnCompleted, and only then reports it Completed.
  void MarkInProgress() { inProgress_ = true; }
  void Complete();

 protected:
  void SetTitle(UserTextId title);

 private:
  std::int32_t typeCode_;
  UserTextId title_;
  mutable std::mutex lock_;
  std::optional<std::string> titleText_;
  bool statusOverridden_ = false;
  std::optional<std::string> statusText_;
  std::optional<std::string> additionalInfo_;
  TcpConnection::Ptr connection_;
  std::int64_t receivedSnapshot_ = 0;
  std::int64_t sentSnapshot_ = 0;
  std::shared_ptr<const TavrinResult> result_;
  std::shared_ptr<Request> subRequest_;
  std::vector<RequestCompleted> completedHandlers_;
  std::atomic<bool> inProgress_{false};
  std::atomic<bool> completed_{false};
};

// The type codes of the workspace's requests.
enum class WorkspaceRequestType : std::int32_t {
  CreateWorkspaceCL = 2,
  EditWorkspaceCL = 3,
  DeleteWorkspaceCL = 4,
  SubmitWorkspaceCL = 5,
  SubmitWorkspaceFiles = 6,
  SaveLocalChangeListRevision = 7,
  MoveFileOpsToWorkspaceCL = 8,
  RevertWorkspaceCL = 9,
  MarkForAdd = 10,
  MarkForEdit = 11,
  AddOrEdit = 12,
  MarkForDelete = 13,
  MarkForAuto = 14,
  Move = 15,
  Rename = 16,
  Revert = 17,
  UndoRevision = 18,
  Lock = 19,
  Unlock = 20,
  DeleteServerFileOp = 21,
  AddRemoveIgnore = 22,
  SetIgnorePreset = 23,
  ReloadIgnoreRules = 24,
  SyncToRevision = 25,
  RefreshWorkspace = 26,
  RefreshFileOperations = 27,
  DeleteWorkspace = 28,
  SaveNewRepositoryMap = 29,
  CompareAgainst = 31,
  MergeAgainst = 32,
  AcceptMergeResult = 33,
  ForceRevisionOnFile = 34,
  CreateMergeResolutionSession = 35,
  ListMergeResolutionSessions = 36,
  GetMergeResolutionSession = 37,
  RefreshMergeResolutionSession = 38,
  AdvanceMergeResolutionItem = 39,
  UseCurrentMergeResolutionItem = 40,
  ResolveStructuralMergeResolutionItem = 41,
  ResetMergeResolutionItem = 42,
  CancelMergeResolutionSession = 43,
  ApplyMergeResolutionSession = 44,
  ReconcileDirectory = 45,
  ReconcileFile = 46,
  CleanWorkspace = 47,
  EditWorkspaceSettings = 48,
  StashChangeList = 49,
  EditStashChangeList = 50,
  DeleteStash = 51,
  RetrieveStash = 52,
  ListChangeListAttachments = 53,
  UploadChangeListAttachment = 54,
  DownloadChangeListAttachment = 55,
  DeleteChangeListAttachment = 56,
  ListWorkspaceChangeListAttachments = 57,
  UploadWorkspaceChangeListAttachment = 58,
  DownloadWorkspaceChangeListAttachment = 59,
  DeleteWorkspaceChangeListAttachment = 60,
  ListStashAttachments = 61,
  UploadStashAttachment = 62,
  DownloadStashAttachment = 63,
  DeleteStashAttachment = 64,
  Terminate = 65,
  // Runs a function of the process on the worker, inside the request lock (never sent anywhere).
  Invoke = -1,
};

// A request of one of those types; its title is a user text.
template <WorkspaceRequestType Code>
struct WorkspaceTypedRequest : Request {
  static constexpr WorkspaceRequestType kType = Code;
  explicit WorkspaceTypedRequest(UserTextId title = UserTextId::Generic_ProcessingRequestTitle)
      : Request(static_cast<std::int32_t>(Code), title) {}
};

}  // namespace tavrin

/*
 * Enters the history, file operation, stash and transfer records in the JSON type registry, in a
 * single function that does its work once per process. Each concrete record has its own entry, and
 * the JSON mapping itself lives in the contract defined next to the record. A new record of these
 * groups therefore needs two steps: a contract in its own source file and a line in this list.
 */
#include "TavrinSCM/repository/HistoryRecordJsonTypes.h"

#include <mutex>

#include "Common/Json/TypeRegistry.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "TavrinSCM/fileserver/TransferContracts.h"
#include "TavrinSCM/repository/BranchRequests.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "TavrinSCM/repository/Stash.h"
#include "TavrinSCM/repository/StashRequests.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"

namespace tavrin {

void RegisterHistoryRecordJsonTypes() {
  // The flag is shared by callers on different threads, which is what makes repeated calls
  // harmless.
  static std::once_flag once;
  // Concurrent callers wait here until the running registration has finished, so none returns with
  // the list half entered. If a registration throws, the flag stays unset, the exception reaches
  // the caller and the next call starts again from the first entry.
  std::call_once(once, [] {
    using json::TypeRegistry;
    // Shared records.
    TypeRegistry::Register<ChangeListAttachment>();
    // The six records with contracts in FileOperation.cpp are spread over this list by role: two
    // here, the result below, and the two requests and the submit entry under the branch contents.
    TypeRegistry::Register<FileOperation>();
    TypeRegistry::Register<FileOperationList>();
    TypeRegistry::Register<WorkspaceCL>();
    TypeRegistry::Register<WorkspaceDesc>();
    // Results.
    TypeRegistry::Register<FileOpResult>();
    TypeRegistry::Register<SubmitFileOpsResult>();
    TypeRegistry::Register<SubmitChangeListAttachmentResult>();
    TypeRegistry::Register<SubmitStashAttachmentResult>();
    TypeRegistry::Register<StashChangeListResult>();
    // File servers: events, contracts and block transfer.
    TypeRegistry::Register<FileServerEvent>();
    TypeRegistry::Register<FileServerPushContractRequest>();
    TypeRegistry::Register<FileServerPullContractRequest>();
    TypeRegistry::Register<PushFileTransferBlockRequest>();
    TypeRegistry::Register<InitiatePushRequest>();
    // This result stands beside its request rather than in the results group above.
    TypeRegistry::Register<InitiatePushResult>();
    TypeRegistry::Register<PushFileTransferBlockResponse>();
    TypeRegistry::Register<PullFileTransferBlockRequest>();
    TypeRegistry::Register<PullFileBlockResponse>();
    // Branch contents.
    TypeRegistry::Register<QueryFileOpsChangedRequest>();
    // The derived request is entered by its own type. Its base, RepositoryBranchRequest, has no
    // line here; the contract brings in the base members.
    TypeRegistry::Register<FileOpRequest>();
    TypeRegistry::Register<FileOperationSubmitInfo>();
    TypeRegistry::Register<SubmitFileOperationsRequest>();
    TypeRegistry::Register<QuerySubmitProgressRequest>();
    TypeRegistry::Register<RequestChangeListsRequest>();
    TypeRegistry::Register<RefreshWorkspaceRepositoryBranchRequest>();
    TypeRegistry::Register<RequestChangeListAttachmentsRequest>();
    TypeRegistry::Register<QueryChangeListAttachmentsChangedRequest>();
    TypeRegistry::Register<SubmitChangeListAttachmentRequest>();
    TypeRegistry::Register<RequestPullChangeListAttachmentRequest>();
    TypeRegistry::Register<DeleteChangeListAttachmentRequest>();
    TypeRegistry::Register<RequestFileOpsRequest>();
    TypeRegistry::Register<DeleteFileOpRequest>();
    TypeRegistry::Register<FileTransferContractCompletionRequest>();
    TypeRegistry::Register<CompleteSubmissionProcessRequest>();
    TypeRegistry::Register<RequestPullFilesRequest>();
    TypeRegistry::Register<GetDirectoryInfoRequest>();
    TypeRegistry::Register<WorkspaceRefreshRepositoryBranchRequestEntry>();
    TypeRegistry::Register<RefreshWorkspaceRequest>();
    // Branches.
    TypeRegistry::Register<CreateBranchRequest>();
    TypeRegistry::Register<DeleteBranchRequest>();
    // Stashes.
    TypeRegistry::Register<SubmitStashRequest>();
    TypeRegistry::Register<EditStashRequest>();
    TypeRegistry::Register<StashFileTransferContractCompletionRequest>();
    TypeRegistry::Register<QuerySubmitStashProgressRequest>();
    TypeRegistry::Register<RequestPullStashFilesRequest>();
    TypeRegistry::Register<QueryStashChangedRequest>();
    TypeRegistry::Register<QueryStashRequest>();
    TypeRegistry::Register<DeleteStashRequest>();
    TypeRegistry::Register<RequestStashAttachmentsRequest>();
    TypeRegistry::Register<SubmitStashAttachmentRequest>();
    TypeRegistry::Register<RequestPullStashAttachmentRequest>();
    TypeRegistry::Register<DeleteStashAttachmentRequest>();
    // Progress of queued requests; stashes.
    TypeRegistry::Register<ProgressionTracker>();
    TypeRegistry::Register<StashChangeList>();
  });
}

}  // namespace tavrin

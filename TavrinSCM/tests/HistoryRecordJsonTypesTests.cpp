/*
 * Checks that the type registry maps envelope names to record types exactly, and types back to
 * names. EnvelopeTypes pairs short names with C++ types; one test expects the full names to
 * resolve to those types, and another builds wrong spellings from the same list and expects them
 * not to resolve. The last test names records that must stay unregistered. The registry is shared
 * and has to be filled before a lookup, so each test registers the types first and can run alone
 * or in any order.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <typeindex>
#include <vector>

#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "TavrinSCM/fileserver/TransferContracts.h"
#include "TavrinSCM/repository/BranchRequests.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "TavrinSCM/repository/HistoryRecordJsonTypes.h"
#include "TavrinSCM/repository/Stash.h"
#include "TavrinSCM/repository/StashRequests.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "TavrinSCM/tests/HistoryRecordTestSupport.h"

namespace tavrin {
namespace {

// std::type_index stands for the type because, unlike std::type_info, it can be copied into a
// vector; it also compares directly with TypeInfo::Type. Name is the bare name, without namespace
// or library.
struct Named {
  const char* Name;
  std::type_index Type;
};

// The envelope types of these records, in the order of the registry's type list.
const std::vector<Named>& EnvelopeTypes() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The loops below run over this list, so a new envelope type is tested only once it has a
  // row here.
  static const std::vector<Named> types = {
      {"ChangeListAttachment", typeid(ChangeListAttachment)},
      {"FileOperation", typeid(FileOperation)},
      {"FileOperationList", typeid(FileOperationList)},
      {"WorkspaceCL", typeid(WorkspaceCL)},
      {"WorkspaceDesc", typeid(WorkspaceDesc)},
      {"SubmitChangeListAttachmentResult", typeid(SubmitChangeListAttachmentResult)},
      {"SubmitStashAttachmentResult", typeid(SubmitStashAttachmentResult)},
      {"FileOpResult", typeid(FileOpResult)},
      {"SubmitFileOpsResult", typeid(SubmitFileOpsResult)},
      {"StashChangeListResult", typeid(StashChangeListResult)},
      {"FileServerEvent", typeid(FileServerEvent)},
      {"FileServerPushContractRequest", typeid(FileServerPushContractRequest)},
      {"FileServerPullContractRequest", typeid(FileServerPullContractRequest)},
      {"PushFileTransferBlockRequest", typeid(PushFileTransferBlockRequest)},
      {"InitiatePushRequest", typeid(InitiatePushRequest)},
      {"InitiatePushResult", typeid(InitiatePushResult)},
      {"PushFileTransferBlockResponse", typeid(PushFileTransferBlockResponse)},
      {"PullFileTransferBlockRequest", typeid(PullFileTransferBlockRequest)},
      {"PullFileBlockResponse", typeid(PullFileBlockResponse)},
      {"QueryFileOpsChangedRequest", typeid(QueryFileOpsChangedRequest)},
      {"FileOpRequest", typeid(FileOpRequest)},
      {"FileOperationSubmitInfo", typeid(FileOperationSubmitInfo)},
      {"SubmitFileOperationsRequest", typeid(SubmitFileOperationsRequest)},
      {"QuerySubmitProgressRequest", typeid(QuerySubmitProgressRequest)},
      {"RequestChangeListsRequest", typeid(RequestChangeListsRequest)},
      {"RefreshWorkspaceRepositoryBranchRequest", typeid(RefreshWorkspaceRepositoryBranchRequest)},
      {"RequestChangeListAttachmentsRequest", typeid(RequestChangeListAttachmentsRequest)},
      {"QueryChangeListAttachmentsChangedRequest", typeid(QueryChangeListAttachmentsChangedRequest)},
      {"SubmitChangeListAttachmentRequest", typeid(SubmitChangeListAttachmentRequest)},
      {"RequestPullChangeListAttachmentRequest", typeid(RequestPullChangeListAttachmentRequest)},
      {"DeleteChangeListAttachmentRequest", typeid(DeleteChangeListAttachmentRequest)},
      {"RequestFileOpsRequest", typeid(RequestFileOpsRequest)},
      {"DeleteFileOpRequest", typeid(DeleteFileOpRequest)},
      {"FileTransferContractCompletionRequest", typeid(FileTransferContractCompletionRequest)},
      {"CompleteSubmissionProcessRequest", typeid(CompleteSubmissionProcessRequest)},
      {"RequestPullFilesRequest", typeid(RequestPullFilesRequest)},
      {"GetDirectoryInfoRequest", typeid(GetDirectoryInfoRequest)},
      {"WorkspaceRefreshRepositoryBranchRequestEntry", typeid(WorkspaceRefreshRepositoryBranchRequestEntry)},
      {"RefreshWorkspaceRequest", typeid(RefreshWorkspaceRequest)},
      {"CreateBranchRequest", typeid(CreateBranchRequest)},
      {"DeleteBranchRequest", typeid(DeleteBranchRequest)},
      {"SubmitStashRequest", typeid(SubmitStashRequest)},
      {"EditStashRequest", typeid(EditStashRequest)},
      {"StashFileTransferContractCompletionRequest", typeid(StashFileTransferContractCompletionRequest)},
      {"QuerySubmitStashProgressRequest", typeid(QuerySubmitStashProgressRequest)},
      {"RequestPullStashFilesRequest", typeid(RequestPullStashFilesRequest)},
      {"QueryStashChangedRequest", typeid(QueryStashChangedRequest)},
      {"QueryStashRequest", typeid(QueryStashRequest)},
      {"DeleteStashRequest", typeid(DeleteStashRequest)},
      {"RequestStashAttachmentsRequest", typeid(RequestStashAttachmentsRequest)},
      {"SubmitStashAttachmentRequest", typeid(SubmitStashAttachmentRequest)},
      {"RequestPullStashAttachmentRequest", typeid(RequestPullStashAttachmentRequest)},
      {"DeleteStashAttachmentRequest", typeid(DeleteStashAttachmentRequest)},
      {"ProgressionTracker", typeid(ProgressionTracker)},
      {"StashChangeList", typeid(StashChangeList)},
  };
  return types;
}

TEST(HistoryRecordJsonTypes, EveryEnvelopeNameResolves) {
  RegisterHistoryRecordJsonTypes();
  // The lookups run after both calls, so they also show that repeating the registration leaves the
  // names resolvable.
  RegisterHistoryRecordJsonTypes();  // idempotent
  for (const Named& t : EnvelopeTypes()) {
    const std::string fullName = std::string("TavrinSCM.") + t.Name;
    const json::TypeInfo* info = json::TypeRegistry::Resolve(fullName + ", TavrinSCM");
    // ASSERT is needed because info is dereferenced next; a name that fails ends the test, and the
    // rows after it are not tried.
    ASSERT_NE(info, nullptr) << fullName;
    EXPECT_EQ(info->Type, t.Type) << fullName;
    EXPECT_EQ(info->Name, t.Name);
    // The reverse lookup from type to text must give the same name, or an envelope written with it
    // could not be resolved on reading.
    EXPECT_EQ(json::TypeRegistry::EnvelopeName(t.Type), fullName + ", TavrinSCM");
    // Only the text before the first comma counts, trimmed; the library name is not looked at.
    EXPECT_EQ(json::TypeRegistry::Resolve(fullName), info) << fullName;
    // For FileOperation the part before the first comma has spaces on both sides, and the words
    // after it contain another comma. Getting the same pointer shows that these spellings share
    // one registry entry.
    EXPECT_EQ(json::TypeRegistry::Resolve("  " + fullName + " , Other, Words"), info) << fullName;
  }
}

TEST(HistoryRecordJsonTypes, NearMissesDoNotResolve) {
  RegisterHistoryRecordJsonTypes();
  for (const Named& t : EnvelopeTypes()) {
    const std::string name = t.Name;
    std::string lower = "tavrinscm." + name;
    // The cast to unsigned char comes first because tolower and toupper have undefined behaviour
    // for negative values other than EOF, which a plain char can hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string upper = "TavrinSCM." + name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The library part is ignored in a lookup, so a miss has to come from the text before the
    // first comma. Without a comma the whole text counts: "TavrinSCM.FileOperation TavrinSCM" is
    // one name with a space in it. The last row relies on no registered name being another one
    // plus "s"; adding such a pair would break it.
    const std::string misses[] = {
        lower + ", TavrinSCM",                    // other letter case
        upper,                                    // other letter case
        name + ", TavrinSCM",                     // no namespace
        name,                                     // no namespace, no library
        "TavrinSCM.Common." + name + ", Common",  // another namespace
        "TavrinSCM." + name + " TavrinSCM",       // library without its comma
        "TavrinSCM." + name + "s, TavrinSCM",     // another name
    };
    for (const std::string& miss : misses) EXPECT_EQ(json::TypeRegistry::Resolve(miss), nullptr) << miss;
  }
}

TEST(HistoryRecordJsonTypes, NestedRecordsAreNotEnvelopeTypes) {
  RegisterHistoryRecordJsonTypes();
  // Some of these are parts of registered names: ChangeList begins ChangeListAttachment and ends
  // StashChangeList. The null result shows that a lookup compares the entire name. A record that
  // becomes an envelope type has to move from here to a row in EnvelopeTypes.
  for (const char* name : {"ChangeList", "ChangeListOperation", "ChangeListMoveInformation", "StashOperation",
                           "PreferredEndpoint", "MergeResolutionSession", "MergeResolutionSessionData",
                           "MergeResolutionSessionItem", "MergeResolutionPlanItem"})
    EXPECT_EQ(json::TypeRegistry::Resolve(std::string("TavrinSCM.") + name + ", TavrinSCM"), nullptr) << name;
}

}  // namespace
}  // namespace tavrin

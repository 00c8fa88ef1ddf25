/*
 * Checks the JSON text of result records that contain other records: change lists, workspace
 * refreshes, attachments and pulled file blocks. Expected texts are built from smaller ones, so
 * the change-list text is reused inside the branch text, and that inside the refresh text. The
 * last test covers the type names under which these results travel in an envelope.
 */
#include <gtest/gtest.h>

#include <string>

#include "Common/Json/Json.h"
#include "Common/Json/TypeRegistry.h"
#include "Common/base/TransportRecords.h"
#include "TavrinSCM/admin/NestedResultRecords.h"

namespace tavrin {
namespace {

// Writes the record and compares with the golden text; then reads the golden text back and
// writes it again, which must give the same text.
template <class T>
T ExpectGoldenText(const T& record, const std::string& golden) {
  EXPECT_EQ(json::Write(record), golden);
  // The second comparison is again between texts, so T needs no equality operator. The record read
  // back is returned for callers that want to look further.
  T back = json::Read<T>(golden);
  EXPECT_EQ(json::Write(back), golden);
  return back;
}

TEST(NestedResultJson, ChangeListsAndRefresh) {
  // Serves both as input, parsed into the record, and as a piece of the expected texts, so the two
  // cannot drift apart.
  const std::string changeList = "{\"R\":\"Game Engine\",\"B\":\"main\",\"U\":\"john\",\"O\":[],\"Id\":7}";
  RequestChangeListsResult lists(ResultCode::Ok, ChangeListArray{json::Read<std::shared_ptr<ChangeList>>(changeList)},
                                 1);
  // The code Ok is left out, both here and where this result is nested below.
  ExpectGoldenText(lists, "{\"ChangeLists\":[" + changeList + "],\"HigherCLID\":1}");
  ExpectGoldenText(RequestChangeListsResult(ResultCode::Ok, ChangeListArray{}, 0), "{\"ChangeLists\":[]}");
  // Built from a code alone, the result has no change list at all, which differs from the empty
  // list written as [] one line above.
  ExpectGoldenText(RequestChangeListsResult(ResultCode::InvalidUser), "{\"Code\":2147483652}");

  RefreshWorkspaceRepositoryBranchResult branch;
  branch.ChangeLists = lists;
  branch.FileOperations = RequestFileOpsResult(ResultCode::Ok, UInt64List{5}, StringList{});
  branch.FileOpsTimeStamp = 638400000000000000ull;
  branch.HasMoreChangeLists = true;
  const std::string branchJson = "{\"ChangeLists\":{\"ChangeLists\":[" + changeList +
                                 "],\"HigherCLID\":1},\"FileOperations\":{\"FileOpIDs\":[5],\"JsonFileOps\":[]},"
                                 "\"FileOpsTimeStamp\":638400000000000000,\"HasMoreChangeLists\":true}";
  ExpectGoldenText(branch, branchJson);
  // A code on its own leaves both nested results absent, so nothing but the code is written.
  ExpectGoldenText(RefreshWorkspaceRepositoryBranchResult(ResultCode::InvalidRepository), "{\"Code\":2164260865}");

  // Fresh from its constructor: empty lists and an empty stash result; stamps and code left out.
  ExpectGoldenText(RefreshWorkspaceResult(),
                   "{\"RepositoryBranches\":[],\"StashResult\":{},\"StashGUIDs\":[],\"StashesAsJson\":[]}");
  // Members absent from the text keep what the constructor made, so the lists come back empty and
  // not null.
  const auto fromEmpty = json::Read<RefreshWorkspaceResult>("{}");
  EXPECT_EQ(fromEmpty.StashResult, TavrinResult());
  ASSERT_TRUE(fromEmpty.RepositoryBranches.has_value());
  EXPECT_TRUE(fromEmpty.RepositoryBranches->empty());
  EXPECT_EQ(fromEmpty.StashGUIDs, StringList{});

  RefreshWorkspaceResult refresh(ResultCode::Ok);
  // Relies on the constructor that takes a code still creating the list; here, unlike in the
  // branch result, it is present from the start.
  refresh.RepositoryBranches->push_back(branch);
  refresh.StashTimeStamp = 9;
  refresh.StashesChanged = true;
  // The nested result carries its own code, Failed, written as the unsigned number 4294967295. The
  // outer result stays Ok and so shows no code.
  refresh.StashResult = TavrinResult(ResultCode::Failed);
  refresh.StashGUIDs = StringList{"g1"};
  // Each stash is a string that holds JSON, so it is written in quotes and not embedded as an
  // object.
  refresh.StashesAsJson = StringList{"{}"};
  ExpectGoldenText(refresh, "{\"RepositoryBranches\":[" + branchJson +
                                "],\"StashTimeStamp\":9,\"StashesChanged\":true,\"StashResult\":{\"Code\":4294967295},"
                                "\"StashGUIDs\":[\"g1\"],\"StashesAsJson\":[\"{}\"]}");
}

TEST(NestedResultJson, Attachments) {
  ExpectGoldenText(RequestChangeListAttachmentsResult(), "{\"Attachments\":{}}");
  // The numeric keys become quoted member names, and an empty list under a key is kept. The
  // fingerprint is a quoted string in this record, "123" and not 123.
  ChangeListAttachmentsByCLID byCLID;
  byCLID[12] = ChangeListAttachmentList{};
  ChangeListAttachment attachment;
  attachment.CLID = 13;
  attachment.Key = "notes.txt";
  attachment.Size = 3;
  attachment.MD5 = 123;
  byCLID[13] = ChangeListAttachmentList{attachment};
  ExpectGoldenText(
      RequestChangeListAttachmentsResult(ResultCode::Ok, byCLID),
      "{\"Attachments\":{\"12\":[],\"13\":[{\"CLID\":13,\"Key\":\"notes.txt\",\"Size\":3,\"MD5\":\"123\"}]}}");

  ExpectGoldenText(RequestStashAttachmentsResult(ResultCode::NoStashAccess),
                   "{\"Attachments\":{},\"Code\":2298478593}");
  // A null map given to the constructor keeps the empty one.
  EXPECT_TRUE(RequestStashAttachmentsResult(ResultCode::Ok, std::nullopt).Attachments.has_value());
  ChangeListAttachmentMetadata byStash;
  // A null list under a key stays in the map and is written as null, so the key is not lost.
  byStash["0f8fad5b-d9cb-469f-a165-70867728950e"] = std::nullopt;
  ExpectGoldenText(RequestStashAttachmentsResult(ResultCode::Ok, byStash),
                   "{\"Attachments\":{\"0f8fad5b-d9cb-469f-a165-70867728950e\":null}}");
}

TEST(NestedResultJson, PullBlock) {
  ExpectGoldenText(PullFileTransferBlockResult(), "{\"Segments\":[]}");
  FileStreamBlock::Segment segment;
  segment.F = "a/b.txt";
  segment.I = 1;
  segment.C = 2;
  segment.DS = 100;
  // The null segment keeps its place in the list, after the one that has values.
  PullFileTransferBlockResult block(ResultCode::Ok, 4, FileStreamBlock::SegmentList{segment, std::nullopt}, true);
  ExpectGoldenText(
      block, "{\"BlockId\":4,\"Segments\":[{\"F\":\"a/b.txt\",\"I\":1,\"C\":2,\"DS\":100},null],\"EndSession\":true}");

  PullFileTransferBlockResult waiting(ResultCode::FileTransferWaitForFS);
  // 0.25 has an exact binary form, so the expected text does not depend on rounding.
  waiting.WaitForFSProgress = 0.25f;
  ExpectGoldenText(waiting, "{\"Segments\":[],\"WaitForFSProgress\":0.25,\"Code\":2231369741}");
}

TEST(NestedResultJson, EnvelopeNames) {
  // The names must be registered before they can be resolved, so this call comes first.
  RegisterResultAndRequestTypes();
  for (const char* name :
       {"RequestChangeListsResult", "RefreshWorkspaceRepositoryBranchResult", "RefreshWorkspaceResult",
        "RequestChangeListAttachmentsResult", "RequestStashAttachmentsResult", "PullFileTransferBlockResult"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(json::TypeRegistry::Resolve(std::string("TavrinSCM.") + name + ", TavrinSCM"), nullptr);
  }
  const ObjectWrapper envelope = ObjectWrapper::Wrap(RefreshWorkspaceResult());
  EXPECT_EQ(envelope.ObjectType, "TavrinSCM.RefreshWorkspaceResult, TavrinSCM");
  // Unwrap returns a pointer that is cast down here; the cast succeeds when the registered name
  // led back to the concrete type.
  auto back = envelope.Unwrap();
  EXPECT_NE(dynamic_cast<RefreshWorkspaceResult*>(back.get()), nullptr);
}

}  // namespace
}  // namespace tavrin

/*
 * Checks the request and result records that act on repository branches in two separate ways: the
 * JSON they read and write, and what Validate accepts. Golden cases fix the exact text, so member
 * order and the leaving out of default values are part of what they test. Reading is more lenient
 * than validation: a record with missing members can be read without an error and still be refused
 * by Validate. Further cases pass records through an envelope together with their type names. The
 * tests share no state, as each builds its own records.
 */
#include <gtest/gtest.h>

#include "TavrinSCM/repository/BranchRequests.h"
#include "TavrinSCM/tests/HistoryRecordTestSupport.h"

namespace tavrin {
namespace {

using histtest::EnvelopeRoundTrip;
using histtest::ExpectGoldenRoundTrip;
using histtest::ReadError;

// Sets just the two names and leaves the other members at their defaults. Those include a list of
// known operations that is present but empty: it is written as [], and Validate needs it to be
// there. A test that wants the list missing has to reset it on the returned entry.
WorkspaceRefreshRepositoryBranchRequestEntry EntryOf(std::optional<std::string> repository,
                                                     std::optional<std::string> branch) {
  WorkspaceRefreshRepositoryBranchRequestEntry entry;
  entry.RepositoryName = std::move(repository);
  entry.BranchName = std::move(branch);
  return entry;
}

TEST(BranchRequestsJson, GoldenForms) {
  // A CLID of 0 is left out of the text, while 12 is written between NewBranchName and
  // RepositoryName. The two cases together fix both the rule for the default and the member's
  // position.
  ExpectGoldenRoundTrip(CreateBranchRequest("Game", "main", "dev", 0),
                        R"({"BranchName":"main","NewBranchName":"dev","RepositoryName":"Game"})");
  ExpectGoldenRoundTrip(CreateBranchRequest("Game", "main", "dev", 12),
                        R"({"BranchName":"main","NewBranchName":"dev","CLID":12,"RepositoryName":"Game"})");
  ExpectGoldenRoundTrip(DeleteBranchRequest("Game", "dev"), R"({"BranchName":"dev","RepositoryName":"Game"})");

  ExpectGoldenRoundTrip(GetDirectoryInfoRequest("Game", "main", 5),
                        R"({"DirectoryUID":5,"RepositoryName":"Game","BranchName":"main"})");
  // With nothing set, a DirectoryUID of 0 and the absent names all drop out, which leaves an empty
  // object.
  ExpectGoldenRoundTrip(GetDirectoryInfoRequest{}, "{}");
  // Member names are matched without regard to case, both all lower and all upper. The golden
  // helper can't show this, because written text has just one spelling.
  const auto dir = json::Read<GetDirectoryInfoRequest>(R"({"directoryuid":7,"BRANCHNAME":"b","repositoryname":"r"})");
  EXPECT_EQ(dir.DirectoryUID, 7u);
  EXPECT_EQ(dir.BranchName, "b");
  EXPECT_EQ(dir.RepositoryName, "r");
  // Null, a quoted number, a fraction and a negative number must each give an error, not a
  // silently converted id. An empty string from ReadError would mean that the read went through.
  for (const char* bad :
       {R"({"DirectoryUID":null})", R"({"DirectoryUID":"5"})", R"({"DirectoryUID":1.5})", R"({"DirectoryUID":-1})"})
    EXPECT_FALSE(ReadError<GetDirectoryInfoRequest>(bad).empty()) << bad;

  ExpectGoldenRoundTrip(QueryFileOpsChangedRequest("Game", "main", 9),
                        R"({"TimeStamp":9,"RepositoryName":"Game","BranchName":"main"})");
  // An empty list and a missing list are different requests and must stay apart in the text: the
  // first writes [], the second leaves KnownIds out. The read below checks the same from the other
  // side, where an absent member must not turn into an empty list.
  ExpectGoldenRoundTrip(RequestFileOpsRequest("Game", "main", UInt64List{}),
                        R"({"KnownIds":[],"RepositoryName":"Game","BranchName":"main"})");
  ExpectGoldenRoundTrip(RequestFileOpsRequest("Game", "main", std::nullopt),
                        R"({"RepositoryName":"Game","BranchName":"main"})");
  EXPECT_FALSE(json::Read<RequestFileOpsRequest>(R"({"RepositoryName":"Game"})").KnownIds.has_value());

  // The braces fill the operation in the order id, revision, file size, MD5. The hash is written
  // as the string "5", while the other three are written as plain numbers.
  SubmitFileOperationsRequest submit("Game", "main", "alice-ws", "Fix", FileOperationSubmitInfoList{{7, 2, 10, 5}});
  ExpectGoldenRoundTrip(
      submit, R"({"Workspace":"alice-ws","Description":"Fix","FileOperationsIDs":[{"OperationId":7,"Revision":2,)"
              R"("FileSize":10,"MD5":"5"}],"RepositoryName":"Game","BranchName":"main"})");

  ExpectGoldenRoundTrip(QuerySubmitProgressRequest("Game", "main", 31),
                        R"({"ContractId":31,"RepositoryName":"Game","BranchName":"main"})");
  // The last argument is 0, so no member is written for it and just the two names remain.
  ExpectGoldenRoundTrip(RequestChangeListsRequest("Game", "main", 0),
                        R"({"RepositoryName":"Game","BranchName":"main"})");

  // The per-branch refresh writes the names last, while the entry it is built from writes them first.
  RefreshWorkspaceRepositoryBranchRequest branch("Game", "main", 10, 11, UInt64List{1});
  ExpectGoldenRoundTrip(
      branch,
      R"({"StartCLID":10,"FileOpsTimeStamp":11,"KnownFileOpIDs":[1],"RepositoryName":"Game","BranchName":"main"})");
  // Here an absent list stays absent after reading. The entry type used by the whole-workspace
  // refresh differs: its list starts out empty and is written as [].
  EXPECT_FALSE(json::Read<RefreshWorkspaceRepositoryBranchRequest>("{}").KnownFileOpIDs.has_value());

  // The branch list is present from the start, so it is written as [] and can be appended to
  // without being created first. StashTimeStamp shows up only after it is set.
  RefreshWorkspaceRequest refresh;
  ExpectGoldenRoundTrip(refresh, R"({"RepositoryBranches":[]})");
  refresh.RepositoryBranches->push_back(EntryOf("Game", "main"));
  refresh.StashTimeStamp = 99;
  ExpectGoldenRoundTrip(refresh,
                        R"({"RepositoryBranches":[{"RepositoryName":"Game","BranchName":"main","KnownFileOpIDs":[]}],)"
                        R"("StashTimeStamp":99})");

  ExpectGoldenRoundTrip(RequestChangeListAttachmentsRequest("Game", "main", UInt64List{12}),
                        R"({"CLIDs":[12],"RepositoryName":"Game","BranchName":"main"})");
  EXPECT_FALSE(json::Read<RequestChangeListAttachmentsRequest>("{}").CLIDs.has_value());
  ExpectGoldenRoundTrip(QueryChangeListAttachmentsChangedRequest("Game", "main", 3),
                        R"({"TimeStamp":3,"RepositoryName":"Game","BranchName":"main"})");
  ExpectGoldenRoundTrip(RequestPullChangeListAttachmentRequest("Game", "main", 12, "notes.txt"),
                        R"({"CLID":12,"Key":"notes.txt","RepositoryName":"Game","BranchName":"main"})");
  ExpectGoldenRoundTrip(DeleteChangeListAttachmentRequest("Game", "main", 12, "notes.txt"),
                        R"({"CLID":12,"Key":"notes.txt","RepositoryName":"Game","BranchName":"main"})");
  // Missing members don't make the read fail: CLID falls back to 0 and Key has no value. Validate
  // is the step that refuses such a request, as the validation test shows for both.
  const auto deleted = json::Read<DeleteChangeListAttachmentRequest>(R"({"RepositoryName":"Game"})");
  EXPECT_EQ(deleted.CLID, 0u);
  EXPECT_FALSE(deleted.Key);
}

TEST(BranchRequestsJson, SubmitResultForms) {
  // IgnoredFileOpIds starts as an empty list and is written even then, while AssignedId, the
  // errors, the contract and an Ok code are left out.
  ExpectGoldenRoundTrip(SubmitFileOpsResult{}, R"({"IgnoredFileOpIds":[]})");
  SubmitFileOpsResult done;
  done.AssignedId = 1043;
  ExpectGoldenRoundTrip(done, R"({"IgnoredFileOpIds":[],"AssignedId":1043})");
  // A result without the list writes {}, but reading {} gives a result with an empty list. The two
  // directions don't mirror each other, so each is checked by itself and not through the
  // round-trip helper.
  SubmitFileOpsResult noList(ResultCode::Ok, std::optional<UInt64List>());
  EXPECT_EQ(json::Write(noList), "{}");
  EXPECT_TRUE(json::Read<SubmitFileOpsResult>("{}").IgnoredFileOpIds.has_value());
  // Unlike Ok, a failing code is written, as an unsigned number and after the lists. The error
  // entry carries its own code, independent of the one for the whole result.
  SubmitFileOpsResult refused(ResultCode::Failed,
                              FileOperationErrorList{FileOperationError("/a", ResultCode::FileLockedByOtherUser)});
  EXPECT_EQ(json::Write(refused),
            R"({"Errors":[{"File":"/a","ErrorCode":2181038083}],"IgnoredFileOpIds":[],"Code":4294967295})");
  // Only the id is set; the server name and the empty file list in the expected text are the
  // contract's defaults. The same contract is reused for the attachment result below.
  FileServerPushContractRequest contract;
  contract.Id = 31;
  SubmitFileOpsResult withContract(ResultCode::Ok, UInt64List{}, contract);
  ExpectGoldenRoundTrip(withContract,
                        R"({"FTContract":{"Id":31,"ServerName":"TAVRIN","FilesToTransfer":[]},"IgnoredFileOpIds":[]})");

  ExpectGoldenRoundTrip(SubmitChangeListAttachmentResult(ResultCode::Ok, contract),
                        R"({"FTContract":{"Id":31,"ServerName":"TAVRIN","FilesToTransfer":[]}})");
  // A result made from a code alone has no contract, so FTContract is left out and not written as
  // null.
  ExpectGoldenRoundTrip(SubmitChangeListAttachmentResult(ResultCode::NoAttachmentsOnDefaultCL),
                        R"({"Code":2315255808})");
}

TEST(BranchRequestsJson, ChangeListAttachmentKeyFromFileName) {
  // A blank key is replaced by the file name, trimmed at both ends and lower-cased: "  Read Me.TXT
  // " becomes "read me.txt". The inner space stays.
  SubmitChangeListAttachmentRequest made("Game", "main", 12, "  ", "  Read Me.TXT ", 100);
  EXPECT_EQ(made.Key, "read me.txt");
  // The key is also filled in when the request is read from JSON, so both ways of making a request
  // give the same key for the same name.
  const auto read = json::Read<SubmitChangeListAttachmentRequest>(R"({"CLID":12,"OriginalFilename":" Notes.TXT"})");
  EXPECT_EQ(read.Key, "notes.txt");
  // With neither a usable key nor a file name, the key ends up as a present but empty string. That
  // is why Key still appears in the written text.
  const auto noName = json::Read<SubmitChangeListAttachmentRequest>(R"({"Key":" "})");
  EXPECT_EQ(noName.Key, "");
  EXPECT_EQ(json::Write(noName), R"({"Key":""})");  // CLID and Size 0 are left out
  // Filling in the key leaves OriginalFilename as it was given, with its capital letter, and a key
  // that is already in lower case comes back unchanged.
  ExpectGoldenRoundTrip(
      SubmitChangeListAttachmentRequest("Game", "main", 12, "notes.txt", "Notes.txt", 5),
      R"({"CLID":12,"Key":"notes.txt","OriginalFilename":"Notes.txt","Size":5,"RepositoryName":"Game","BranchName":"main"})");
}

TEST(BranchRequestsRecords, Validation) {
  // Branches: the source branch of a new branch is not looked at.
  EXPECT_TRUE(CreateBranchRequest("Game", " ", "dev", 0).Validate());
  // The new branch name and the repository name are both required, so an empty string in either
  // one is enough to refuse the request.
  EXPECT_FALSE(CreateBranchRequest("Game", "main", "", 0).Validate());
  EXPECT_FALSE(CreateBranchRequest("", "main", "dev", 0).Validate());
  EXPECT_TRUE(DeleteBranchRequest("Game", "dev").Validate());
  // A name without a value is refused just as an empty one is.
  EXPECT_FALSE(DeleteBranchRequest("Game", std::nullopt).Validate());
  EXPECT_EQ(CreateBranchRequest{}.GetRequestBase(), RequestBase::RepositoryRequest);

  // Zero is accepted for the directory id, and below for time stamps and the contract id. For
  // these requests only the names decide the outcome.
  EXPECT_TRUE(GetDirectoryInfoRequest("Game", "main", 0).Validate());
  EXPECT_FALSE(GetDirectoryInfoRequest("Game", std::nullopt, 0).Validate());
  EXPECT_TRUE(QueryFileOpsChangedRequest("Game", "main", 0).Validate());
  EXPECT_TRUE(RequestFileOpsRequest("Game", "main", std::nullopt).Validate());
  EXPECT_TRUE(QuerySubmitProgressRequest("Game", "main", 0).Validate());
  EXPECT_TRUE(RequestChangeListsRequest("Game", "main", 0).Validate());
  EXPECT_FALSE(RequestChangeListsRequest(std::nullopt, "main", 0).Validate());
  EXPECT_TRUE(QueryChangeListAttachmentsChangedRequest("Game", "main", 0).Validate());

  // The list of operations may be missing without making the submit invalid. This valid request is
  // the base for the next three, which each change one argument.
  EXPECT_TRUE(SubmitFileOperationsRequest("Game", "main", "alice-ws", "Fix", std::nullopt).Validate());
  // The workspace name has rules of its own beyond not being empty: "abc" is refused where
  // "alice-ws" passes.
  EXPECT_FALSE(SubmitFileOperationsRequest("Game", "main", "abc", "Fix", std::nullopt).Validate());
  EXPECT_FALSE(SubmitFileOperationsRequest("Game", "main", "alice-ws", " ", std::nullopt).Validate());
  // The description must hold more than blanks and is limited in length, with 4097 characters
  // being too many.
  EXPECT_FALSE(
      SubmitFileOperationsRequest("Game", "main", "alice-ws", std::string(4097, 'd'), std::nullopt).Validate());

  // The list of CLIDs must be there and hold at least one id. This is stricter than the refresh
  // below, where an empty list passes.
  EXPECT_TRUE(RequestChangeListAttachmentsRequest("Game", "main", UInt64List{1}).Validate());
  EXPECT_FALSE(RequestChangeListAttachmentsRequest("Game", "main", UInt64List{}).Validate());
  EXPECT_FALSE(RequestChangeListAttachmentsRequest("Game", "main", std::nullopt).Validate());

  // Here CLID 0 is refused, unlike the zero ids above. The key must also be usable as a file name,
  // so the colon in "a:b" fails.
  EXPECT_TRUE(RequestPullChangeListAttachmentRequest("Game", "main", 1, "notes.txt").Validate());
  EXPECT_FALSE(RequestPullChangeListAttachmentRequest("Game", "main", 0, "notes.txt").Validate());
  EXPECT_FALSE(RequestPullChangeListAttachmentRequest("Game", "main", 1, "a:b").Validate());
  EXPECT_TRUE(DeleteChangeListAttachmentRequest("Game", "main", 1, "notes.txt").Validate());
  EXPECT_FALSE(DeleteChangeListAttachmentRequest("Game", "main", 0, "notes.txt").Validate());
  EXPECT_FALSE(DeleteChangeListAttachmentRequest("Game", "main", 1, std::nullopt).Validate());

  // Refresh: an empty list is valid; a missing list, a missing entry or an entry without known
  // operations is not.
  RefreshWorkspaceRequest refresh;
  EXPECT_TRUE(refresh.Validate());
  refresh.RepositoryBranches->push_back(EntryOf("Game", "main"));
  EXPECT_TRUE(refresh.Validate());
  // The entry comes with an empty list of known operations, so the list has to be reset to get the
  // missing state. Empty is valid and missing is not.
  auto noKnown = EntryOf("Game", "dev");
  noKnown.KnownFileOpIDs.reset();
  refresh.RepositoryBranches->push_back(noKnown);
  EXPECT_FALSE(refresh.Validate());
  // Overwriting the faulty last entry, not adding another, makes the missing entry the only reason
  // left for the refusal.
  refresh.RepositoryBranches->back() = std::nullopt;
  EXPECT_FALSE(refresh.Validate());
  refresh.RepositoryBranches.reset();
  EXPECT_FALSE(refresh.Validate());
  // A refresh covers several repositories and branches, so it belongs to the general request base
  // and not to the repository one that CreateBranchRequest reports.
  EXPECT_EQ(RefreshWorkspaceRequest{}.GetRequestBase(), RequestBase::TavrinRequest);
  EXPECT_EQ(RefreshWorkspaceRequest{}.GetRequestType(), eRequestType::RefreshWorkspace);
}

TEST(BranchRequestsRecords, ChangeListAttachmentValidation) {
  struct Case {
    const char* Name;
    std::uint64_t Clid;
    std::optional<std::string> Key;
    std::optional<std::string> File;
    std::int64_t Size;
    bool Valid;
  };
  // Key and file name are compared after trimming and lower-casing, so " NOTES.txt " matches
  // "notes.txt". In the rows for length, characters and the device name, both agree on purpose: a
  // mismatch can't be what refuses them.
  const Case cases[] = {
      {"key equals the lower-cased name", 1, "notes.txt", "Notes.TXT", 10, true},
      {"key differs only by case and spaces", 1, " NOTES.txt ", "notes.txt", 10, true},
      {"key is another name", 1, "other.txt", "notes.txt", 10, false},
      {"CLID 0", 0, "notes.txt", "notes.txt", 10, false},
      {"negative size", 1, "notes.txt", "notes.txt", -1, false},
      {"empty file name", 1, "notes.txt", "", 10, false},
      {"257-character file name", 1, std::string(257, 'n'), std::string(257, 'n'), 10, false},
      {"invalid key characters", 1, "a?b", "a?b", 10, false},
      {"reserved device name", 1, "con", "CON", 10, false},
      {"no file name", 1, "notes.txt", std::nullopt, 10, false},
  };
  for (const Case& c : cases) {
    const SubmitChangeListAttachmentRequest request("Game", "main", c.Clid, c.Key, c.File, c.Size);
    EXPECT_EQ(request.Validate(), c.Valid) << c.Name;
  }
  // A blank key is made from the file name, so the request validates.
  EXPECT_TRUE(SubmitChangeListAttachmentRequest("Game", "main", 1, std::nullopt, " Mixed Case.txt ", 3).Validate());
  // Key and file name are fine here, so the empty branch name is what makes the request fail.
  EXPECT_FALSE(SubmitChangeListAttachmentRequest("Game", "", 1, "a.txt", "a.txt", 3).Validate());
}

TEST(BranchRequestsJson, EnvelopeRoundTrips) {
  // The expected type name is spelled out as text for each record. It is part of what is
  // exchanged, so renaming a record also changes its envelope.
  EnvelopeRoundTrip(CreateBranchRequest("Game", "main", "dev", 3), "TavrinSCM.CreateBranchRequest");
  EnvelopeRoundTrip(DeleteBranchRequest("Game", "dev"), "TavrinSCM.DeleteBranchRequest");
  EnvelopeRoundTrip(GetDirectoryInfoRequest("Game", "main", 5), "TavrinSCM.GetDirectoryInfoRequest");
  EnvelopeRoundTrip(QueryFileOpsChangedRequest("Game", "main", 4), "TavrinSCM.QueryFileOpsChangedRequest");
  EnvelopeRoundTrip(RequestFileOpsRequest("Game", "main", UInt64List{1, 2}), "TavrinSCM.RequestFileOpsRequest");
  EnvelopeRoundTrip(SubmitFileOperationsRequest("Game", "main", "ws-1", "d", FileOperationSubmitInfoList{{1, 2, 3, 4}}),
                    "TavrinSCM.SubmitFileOperationsRequest");
  EnvelopeRoundTrip(QuerySubmitProgressRequest("Game", "main", 8), "TavrinSCM.QuerySubmitProgressRequest");
  EnvelopeRoundTrip(RequestChangeListsRequest("Game", "main", 8), "TavrinSCM.RequestChangeListsRequest");
  EnvelopeRoundTrip(RefreshWorkspaceRepositoryBranchRequest("Game", "main", 1, 2, UInt64List{3}),
                    "TavrinSCM.RefreshWorkspaceRepositoryBranchRequest");
  RefreshWorkspaceRequest refresh;
  refresh.RepositoryBranches->push_back(EntryOf("Game", "main"));
  // Validate refuses a list with a missing entry, yet the envelope must carry it unchanged. Form
  // and validity are checked apart.
  refresh.RepositoryBranches->push_back(std::nullopt);
  refresh.StashTimeStamp = 5;
  EnvelopeRoundTrip(refresh, "TavrinSCM.RefreshWorkspaceRequest");
  EnvelopeRoundTrip(RequestChangeListAttachmentsRequest("Game", "main", UInt64List{4}),
                    "TavrinSCM.RequestChangeListAttachmentsRequest");
  EnvelopeRoundTrip(QueryChangeListAttachmentsChangedRequest("Game", "main", 6),
                    "TavrinSCM.QueryChangeListAttachmentsChangedRequest");
  EnvelopeRoundTrip(SubmitChangeListAttachmentRequest("Game", "main", 1, "k.txt", "K.txt", 2),
                    "TavrinSCM.SubmitChangeListAttachmentRequest");
  EnvelopeRoundTrip(RequestPullChangeListAttachmentRequest("Game", "main", 1, "k"),
                    "TavrinSCM.RequestPullChangeListAttachmentRequest");
  EnvelopeRoundTrip(DeleteChangeListAttachmentRequest("Game", "main", 1, "k"),
                    "TavrinSCM.DeleteChangeListAttachmentRequest");
  // The constructor used here takes no errors or assigned id, so these are set afterwards. An Ok
  // code with errors isn't meant as a likely outcome; it puts all the optional parts into one
  // round trip.
  SubmitFileOpsResult result(ResultCode::Ok, UInt64List{1}, FileServerPushContractRequest{});
  result.Errors = FileOperationErrorList{FileOperationError("/x", ResultCode::Failed)};
  result.AssignedId = 3;
  EnvelopeRoundTrip(result, "TavrinSCM.SubmitFileOpsResult");
  EnvelopeRoundTrip(SubmitChangeListAttachmentResult(ResultCode::Ok, FileServerPushContractRequest{}),
                    "TavrinSCM.SubmitChangeListAttachmentResult");
}

}  // namespace
}  // namespace tavrin

/*
 * Checks pending file operations and the requests, results and errors that carry them: exact JSON
 * text, field limits, copying, request validation and the trip through a typed envelope. Many
 * tests start from one filled sample operation and change a single thing in it. Lists hold
 * operations through shared pointers and may contain nulls. A null list is kept apart from an
 * empty one, and which of the two a missing key gives depends on the record.
 */
#include <gtest/gtest.h>

#include "TavrinSCM/repository/FileOperation.h"
#include "TavrinSCM/tests/HistoryRecordTestSupport.h"

namespace tavrin {
namespace {

using histtest::Contains;
using histtest::EnvelopeRoundTrip;
using histtest::ExpectGoldenRoundTrip;
using histtest::ReadError;

// Every call makes a new object, so a test may change its sample without affecting another. The
// numbers passed in are RL 55, RUID 77 and R 4, as the JSON below shows; the constructor takes no
// SID, user, size or hash, so these are set afterwards.
std::shared_ptr<FileOperation> SampleOperation() {
  auto op = std::make_shared<FileOperation>("Game", "main", 55, "alice-ws", "/src/a.cpp", 77, "edit", 4);
  op->SID = 9001;
  op->U = "alice";
  op->FS = 2048;
  op->MD5 = 5;
  return op;
}

TEST(FileOperationJson, GoldenForms) {
  ExpectGoldenRoundTrip(FileOperation{}, "{}");
  // The hash is written as decimal text in quotation marks, while the other numbers stay bare.
  ExpectGoldenRoundTrip(*SampleOperation(),
                        R"({"SID":9001,"U":"alice","W":"alice-ws","Repo":"Game","B":"main","RL":55,)"
                        R"("Op":"edit","F":"/src/a.cpp","RUID":77,"R":4,"FS":2048,"MD5":"5"})");
  // This is a copy of the sample. It shows where the optional members go: Obliterate directly
  // behind Op, and MS between R and FS.
  FileOperation moved = *SampleOperation();
  moved.Op = "add";
  moved.Obliterate = true;
  moved.MS = std::make_shared<ChangeList::MoveInformation>(ChangeList::MoveInformation{"main", "/old", 3, 2});
  EXPECT_EQ(json::Write(moved), R"({"SID":9001,"U":"alice","W":"alice-ws","Repo":"Game","B":"main","RL":55,)"
                                R"("Op":"add","Obliterate":true,"F":"/src/a.cpp","RUID":77,"R":4,)"
                                R"("MS":{"Branch":"main","File":"/old","UID":3,"Revision":2},"FS":2048,"MD5":"5"})");

  // FileOps starts as an empty list, so a missing key leaves it empty and only an explicit null
  // clears it.
  ExpectGoldenRoundTrip(FileOperationList{}, R"({"FileOps":[]})");
  EXPECT_TRUE(json::Read<FileOperationList>("{}").FileOps.has_value());
  EXPECT_FALSE(json::Read<FileOperationList>(R"({"FileOps":null})").FileOps.has_value());

  ExpectGoldenRoundTrip(FileOperationSubmitInfo(7, 2, 10, 255),
                        R"({"OperationId":7,"Revision":2,"FileSize":10,"MD5":"255"})");
  // The code Ok is left out of the text, so an error entry without a code means Ok.
  ExpectGoldenRoundTrip(FileOperationError("/a", ResultCode::Ok), R"({"File":"/a"})");

  ExpectGoldenRoundTrip(FileOpResult(), R"({"FileOpsToAdd":[],"FileOpIDsToRemove":[],"Errors":[]})");
  // The code-only and error constructors leave the other lists null; reading gives the empty
  // lists of the parameterless constructor back.
  EXPECT_EQ(json::Write(FileOpResult(ResultCode::Failed)), R"({"Code":4294967295})");
  FileOpResult failed(ResultCode::Failed, FileOperationErrorList{FileOperationError("/b", ResultCode::InvalidBranch)});
  // Codes are written as unsigned numbers: Failed appears as 4294967295, the largest 32-bit value,
  // not as -1.
  EXPECT_EQ(json::Write(failed), R"({"Errors":[{"File":"/b","ErrorCode":2181038081}],"Code":4294967295})");
  EXPECT_EQ(json::Write(json::Read<FileOpResult>(R"({"Code":4294967295})")),
            R"({"FileOpsToAdd":[],"FileOpIDsToRemove":[],"Errors":[],"Code":4294967295})");

  FileOpRequest request("Game", "main", std::nullopt);
  ExpectGoldenRoundTrip(request, R"({"RepositoryName":"Game","BranchName":"main"})");
  request.FileOperations = FileOperationArray{SampleOperation()};
  // Position 0 means the text begins with the operations, ahead of the repository and branch
  // names.
  EXPECT_EQ(json::Write(request).find(R"({"FileOperations":[{"SID":9001)"), 0u);

  ExpectGoldenRoundTrip(DeleteFileOpRequest("Game", "main", UInt64List{}),
                        R"({"OpIds":[],"RepositoryName":"Game","BranchName":"main"})");
  // Here a missing key gives a null list, unlike FileOperationList above.
  EXPECT_FALSE(json::Read<DeleteFileOpRequest>(R"({"RepositoryName":"r"})").OpIds.has_value());
}

TEST(FileOperationJson, OpIsPlainTextAndArraysKeepNulls) {
  // Unlike a change-list operation, a pending operation's name is any text.
  auto op = json::Read<FileOperation>(R"({"Op":"Whatever It Is"})");
  EXPECT_EQ(op.Op, "Whatever It Is");
  EXPECT_EQ(json::Write(op), R"({"Op":"Whatever It Is"})");
  EXPECT_FALSE(ReadError<ChangeList::Operation>(R"({"Op":"Whatever It Is"})").empty());

  const auto ops = json::Read<FileOperationArray>(R"([{"SID":1},null])");
  // The null keeps its slot, so the size is 2. The check must stop the test on failure because
  // both elements are accessed next.
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0]->SID, 1u);
  EXPECT_EQ(ops[1], nullptr);

  // Numbers are read strictly: a negative revision or code is refused, and so is a revision in
  // quotation marks. The hash is the opposite case, as it is expected as text and fails only when
  // that text is not a number.
  EXPECT_FALSE(ReadError<FileOperation>(R"({"R":-1})").empty());
  EXPECT_FALSE(ReadError<FileOperationSubmitInfo>(R"({"Revision":"2"})").empty());
  EXPECT_FALSE(ReadError<FileOperationError>(R"({"ErrorCode":-1})").empty());
  EXPECT_TRUE(Contains(ReadError<FileOperationSubmitInfo>(R"({"MD5":"x"})"), "Invalid UInt128 value 'x'."));
}

// A missing user is accepted, but one that is present has to be well formed: "bad user" fails
// below.
TEST(FileOperationRecord, Validity) {
  FileOperation unlock("Game", "main", 1, "ws", "/a.txt", 2, "unlock", 0);
  EXPECT_TRUE(unlock.IsValid());  // no user yet: the server fills it
  unlock.U = "alice";
  EXPECT_TRUE(unlock.IsValid());

  struct Case {
    const char* Name;
    // A plain function pointer is enough because the lambdas capture nothing; one with a capture
    // would not convert.
    void (*Change)(FileOperation&);
  };
  const Case invalid[] = {
      {"11-character op", [](FileOperation& o) { o.Op = "abcdefghijk"; }},
      {"empty op", [](FileOperation& o) { o.Op = ""; }},
      {"65-character workspace", [](FileOperation& o) { o.W = std::string(65, 'w'); }},
      {"no workspace", [](FileOperation& o) { o.W.reset(); }},
      {"bad user", [](FileOperation& o) { o.U = "bad user"; }},
      {"no repository", [](FileOperation& o) { o.Repo.reset(); }},
      {"no branch", [](FileOperation& o) { o.B.reset(); }},
      {"empty file", [](FileOperation& o) { o.F = ""; }},
      {"4097-character file", [](FileOperation& o) { o.F = std::string(4097, 'f'); }},
  };
  for (const Case& c : invalid) {
    // Each case starts from a fresh valid operation, so the one change is the only possible reason
    // for the failure.
    FileOperation op("Game", "main", 1, "ws", "/a.txt", 2, "edit", 0);
    c.Change(op);
    EXPECT_FALSE(op.IsValid()) << c.Name;
  }
  // Sits exactly on the limits of 64, 4096 and 10 characters; the table above goes one over each
  // of them.
  FileOperation longest("Game", "main", 1, std::string(64, 'w'), std::string(4096, 'f'), 2, "abcdefghij", 0);
  EXPECT_TRUE(longest.IsValid());
}

// The copy shares the move information with the original instead of duplicating it, so a change
// made through one is visible in the other. Obliterate is not carried over and has to be set again
// where it is wanted.
TEST(FileOperationRecord, CloneMeDropsObliterateAndSharesMoveEnds) {
  FileOperation del = *SampleOperation();
  del.Op = "delete";
  del.Obliterate = true;
  del.MD = std::make_shared<ChangeList::MoveInformation>();
  const FileOperation copy = del.CloneMe();
  EXPECT_FALSE(copy.Obliterate);
  EXPECT_EQ(copy.SID, del.SID);
  EXPECT_EQ(copy.RUID, del.RUID);
  EXPECT_TRUE(copy.MD5 == del.MD5);
  EXPECT_EQ(copy.Op, "delete");
  EXPECT_EQ(copy.MD, del.MD);  // the same move end
  EXPECT_EQ(copy.U, del.U);
  EXPECT_EQ(copy.RL, del.RL);
}

// A request needs a repository, a branch and at least one operation, and each operation must be
// valid itself.
TEST(FileOperationRequests, Validation) {
  FileOpRequest request("Game", "main", FileOperationArray{SampleOperation()});
  EXPECT_TRUE(request.Validate());
  EXPECT_EQ(request.GetRequestType(), eRequestType::FileOp);

  FileOpRequest empty("Game", "main", FileOperationArray{});
  EXPECT_FALSE(empty.Validate());
  FileOpRequest none("Game", "main", std::nullopt);
  EXPECT_FALSE(none.Validate());
  // One null entry fails the whole request even though the other operation is valid.
  FileOpRequest withNull("Game", "main", FileOperationArray{SampleOperation(), nullptr});
  EXPECT_FALSE(withNull.Validate());
  auto longOp = SampleOperation();
  longOp->Op = "abcdefghijk";
  FileOpRequest badOp("Game", "main", FileOperationArray{longOp});
  EXPECT_FALSE(badOp.Validate());
  FileOpRequest badBranch("Game", "", FileOperationArray{SampleOperation()});
  EXPECT_FALSE(badBranch.Validate());

  EXPECT_TRUE(DeleteFileOpRequest("Game", "main", UInt64List{1}).Validate());
  EXPECT_FALSE(DeleteFileOpRequest(std::nullopt, "main", UInt64List{1}).Validate());
}

TEST(FileOperationJson, EnvelopeRoundTrips) {
  EnvelopeRoundTrip(*SampleOperation(), "TavrinSCM.FileOperation");
  FileOperationList list;
  // The list can be used straight away because the constructor creates it. The null added next
  // checks that empty slots survive the envelope too.
  list.FileOps->push_back(SampleOperation());
  list.FileOps->push_back(nullptr);
  EnvelopeRoundTrip(list, "TavrinSCM.FileOperationList");
  EnvelopeRoundTrip(FileOperationSubmitInfo(1, 2, 3, 4), "TavrinSCM.FileOperationSubmitInfo");
  EnvelopeRoundTrip(FileOpRequest("Game", "main", FileOperationArray{SampleOperation()}), "TavrinSCM.FileOpRequest");
  FileOpResult result(ResultCode::Ok, FileOperationArray{SampleOperation()}, UInt64List{4, 5});
  // This constructor takes operations and ids but no errors, so the errors are set separately to
  // have all three lists filled.
  result.Errors = FileOperationErrorList{FileOperationError("/c", ResultCode::FileDoesNotExist)};
  EnvelopeRoundTrip(result, "TavrinSCM.FileOpResult");
  // The returned object is the one read back from the envelope, so the ids are compared after the
  // full trip.
  auto back = EnvelopeRoundTrip(DeleteFileOpRequest("Game", "main", UInt64List{8, 9}), "TavrinSCM.DeleteFileOpRequest");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->OpIds, (UInt64List{8, 9}));
}

}  // namespace
}  // namespace tavrin

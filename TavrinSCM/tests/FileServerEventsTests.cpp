/*
 * Holds the JSON text, the validation results and the envelope names of the file transfer records
 * fixed, so that a change to the wire form shows up as a failed comparison. The golden checks
 * write a record, compare the text, read it back and write it again. Where writing and reading do
 * not mirror each other, json::Write or json::Read is checked alone. Validation runs on records
 * built in memory, and the last test sends records through an envelope.
 */
#include <gtest/gtest.h>

#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "TavrinSCM/tests/HistoryRecordTestSupport.h"

namespace tavrin {
namespace {

using histtest::EnvelopeRoundTrip;
using histtest::ExpectGoldenRoundTrip;
using histtest::ReadError;

// I, C and DS get fixed non-zero values so that they appear in the golden text as
// "I":1,"C":1,"DS":10. Validate accepts them with a filled F and FWR, so the segment refused
// further down fails for its empty FWR alone.
FileStreamBlock::Segment SegmentOf(std::string f, std::string fwr) {
  FileStreamBlock::Segment s;
  s.F = std::move(f);
  s.FWR = std::move(fwr);
  s.I = 1;
  s.C = 1;
  s.DS = 10;
  return s;
}

TEST(FileServerEventsJson, GoldenForms) {
  ExpectGoldenRoundTrip(FileServerEvent("NewRevisionsAvailable", std::nullopt),
                        R"({"EventName":"NewRevisionsAvailable"})");
  ExpectGoldenRoundTrip(FileServerEvent{}, "{}");
  ExpectGoldenRoundTrip(InitiatePushRequest(31), R"({"ContractId":31})");

  // Members at 0 are left out, but members at the record's own default are not: 10485760 (10 *
  // 1024 * 1024) is the default block size and is still written, while CanReceivedUpToBlockId 0
  // and the Ok code disappear.
  ExpectGoldenRoundTrip(InitiatePushResult{}, R"({"DesiredBlockSize":10485760})");
  // Result codes are written as unsigned numbers; 2231369729 is above 2147483647 and would turn
  // negative in a signed 32-bit integer.
  EXPECT_EQ(json::Write(InitiatePushResult(ResultCode::InvalidFTContractId)),
            R"({"DesiredBlockSize":10485760,"Code":2231369729})");
  const auto fromEmpty = json::Read<InitiatePushResult>("{}");
  EXPECT_EQ(fromEmpty.DesiredBlockSize, 10485760);
  EXPECT_EQ(fromEmpty.CanReceivedUpToBlockId, 0);

  // Just the written text is checked here. The unset Segments is omitted, and a missing list reads
  // back as a present one, so a second write would add a Segments member and the round trip would
  // not match.
  PushFileTransferBlockRequest cancel(31, 0, std::nullopt, false, true);
  EXPECT_EQ(json::Write(cancel), R"({"ContractId":31,"Cancelled":true})");
  PushFileTransferBlockRequest last(31, 4, FileStreamBlock::SegmentList{}, true, false);
  ExpectGoldenRoundTrip(last, R"({"ContractId":31,"BlockId":4,"Segments":[],"ContractCompletion":true})");
  // Missing and null are different inputs: without the member the request still has a list, while
  // null unsets it, a state that Validate refuses.
  EXPECT_TRUE(json::Read<PushFileTransferBlockRequest>("{}").Segments.has_value());
  EXPECT_FALSE(json::Read<PushFileTransferBlockRequest>(R"({"Segments":null})").Segments.has_value());

  PushFileTransferBlockResponse more(ResultCode::FileTransferContinue);
  more.CanReceivedUpToBlockId = 8;
  ExpectGoldenRoundTrip(more, R"({"CanReceivedUpToBlockId":8,"Code":2231369739})");
  EXPECT_TRUE(json::Read<PushFileTransferBlockResponse>(R"({"code":2231369739})").Code ==
              ResultCode::FileTransferContinue);
  EXPECT_TRUE(json::Read<PushFileTransferBlockResponse>("{}").Code == ResultCode::Ok);

  ExpectGoldenRoundTrip(PullFileTransferBlockRequest(12, true), R"({"SessionId":12,"Terminate":true})");
  // A negative id must stop the read with an exception instead of wrapping round to a large
  // number.
  EXPECT_FALSE(ReadError<PullFileTransferBlockRequest>(R"({"SessionId":-1})").empty());

  PullFileBlockResponse response;
  response.a = PullFileTransferBlockResult(ResultCode::Ok, 3, FileStreamBlock::SegmentList{SegmentOf("a", "a")}, true);
  response.b = Bytes{1, 2, 3};
  response.c = 3;
  ExpectGoldenRoundTrip(response,
                        R"({"a":{"BlockId":3,"Segments":[{"F":"a","FWR":"a","I":1,"C":1,"DS":10}],"EndSession":true},)"
                        R"("b":"AQID","c":3})");

  ExpectGoldenRoundTrip(ProgressionTracker{}, R"({"Total":1})");
  const auto tracker = json::Read<ProgressionTracker>("{}");
  EXPECT_EQ(tracker.Current, 0.0f);
  EXPECT_EQ(tracker.Total, 1.0f);
  // -0.0f compares equal to 0, so Current is omitted just as for a positive zero and no -0 reaches
  // the text.
  ProgressionTracker negativeZero;
  negativeZero.Current = -0.0f;
  negativeZero.Total = 2.5f;
  EXPECT_EQ(json::Write(negativeZero), R"({"Total":2.5})");
}

TEST(FileServerEventsJson, CompletionAndPullRequestForms) {
  // JSON object keys are strings, so the integer key 7 becomes "7" while its digest 255 stays a
  // number. The Ok code is omitted.
  StashFileTransferContractCompletionRequest stash(31, "g", ResultCode::Ok, FileDigestMap{{7, 255}});
  ExpectGoldenRoundTrip(stash, R"({"ContractId":31,"StashId":"g","MD5s":{"7":255}})");
  // 4294967295 is the largest unsigned 32-bit value and must arrive as Failed. An absent MD5s
  // stays unset, unlike Segments above.
  const auto lowerCase = json::Read<StashFileTransferContractCompletionRequest>(
      R"({"contractid":2,"STASHID":"x","resultcode":4294967295})");
  EXPECT_EQ(lowerCase.ContractId, 2u);
  EXPECT_EQ(lowerCase.StashId, "x");
  EXPECT_TRUE(lowerCase.ResultCode == ResultCode::Failed);
  EXPECT_FALSE(lowerCase.MD5s);

  ExpectGoldenRoundTrip(CompleteSubmissionProcessRequest("Game", "main", 31, FileDigestMap{{7, 5}}),
                        R"({"ContractId":31,"MD5s":{"7":5},"RepositoryName":"Game","BranchName":"main"})");
  ExpectGoldenRoundTrip(CompleteSubmissionProcessRequest("Game", "main", 1, FileDigestMap{}),
                        R"({"ContractId":1,"MD5s":{},"RepositoryName":"Game","BranchName":"main"})");
  EXPECT_FALSE(ReadError<CompleteSubmissionProcessRequest>(R"({"MD5s":{"7":"5"}})").empty());

  RequestPullFilesRequest pull("Game", "main", "FS-DEFAULT", OrderedMap<std::uint64_t, std::uint32_t>{{77, 3}});
  ExpectGoldenRoundTrip(
      pull,
      R"({"FileServerName":"FS-DEFAULT","FilesAndRevisions":{"77":3},"RepositoryName":"Game","BranchName":"main"})");

  RequestPullStashFilesRequest stashPull("s", "r", std::vector<std::uint64_t>{1});
  ExpectGoldenRoundTrip(stashPull, R"({"StashId":"s","StashRevisionId":"r","WUIDs":[1]})");
  // Leaving out WUIDs reads as an unset list although a default-constructed request has one, so
  // code that handles a received request must expect it to be unset.
  EXPECT_FALSE(json::Read<RequestPullStashFilesRequest>(R"({"StashId":"s"})").WUIDs.has_value());
  EXPECT_TRUE(RequestPullStashFilesRequest{}.WUIDs.has_value());
}

TEST(FileServerEventsRequests, Validation) {
  EXPECT_TRUE(FileServerEvent("UDBChanged", std::nullopt).Validate());
  EXPECT_TRUE(InitiatePushRequest(0).Validate());
  EXPECT_TRUE(PullFileTransferBlockRequest(0, false).Validate());

  // A pure cancellation or completion block carries no segments and is valid; a missing list is not.
  EXPECT_TRUE(PushFileTransferBlockRequest(1, 0, FileStreamBlock::SegmentList{}, false, true).Validate());
  EXPECT_FALSE(PushFileTransferBlockRequest(1, 0, std::nullopt, false, true).Validate());
  EXPECT_TRUE(
      PushFileTransferBlockRequest(1, 0, FileStreamBlock::SegmentList{SegmentOf("a", "b")}, false, false).Validate());
  // One bad entry, be it an empty FWR or a null element, makes the entire block invalid.
  EXPECT_FALSE(
      PushFileTransferBlockRequest(1, 0, FileStreamBlock::SegmentList{SegmentOf("a", "")}, false, false).Validate());
  EXPECT_FALSE(PushFileTransferBlockRequest(1, 0, FileStreamBlock::SegmentList{std::nullopt}, false, false).Validate());

  EXPECT_TRUE(
      StashFileTransferContractCompletionRequest(1, std::string(64, 'g'), ResultCode::Ok, std::nullopt).Validate());
  EXPECT_FALSE(
      StashFileTransferContractCompletionRequest(1, std::string(65, 'g'), ResultCode::Ok, std::nullopt).Validate());
  EXPECT_FALSE(StashFileTransferContractCompletionRequest(1, std::nullopt, ResultCode::Ok, std::nullopt).Validate());

  EXPECT_TRUE(CompleteSubmissionProcessRequest("Game", "main", 1, std::nullopt).Validate());
  EXPECT_FALSE(CompleteSubmissionProcessRequest("", "main", 1, std::nullopt).Validate());

  const OrderedMap<std::uint64_t, std::uint32_t> files{{1, 1}};
  EXPECT_TRUE(RequestPullFilesRequest("Game", "main", "FS-DEFAULT", files).Validate());
  // A pull must name at least one file, so an empty map fails like an unset one. The space in "FS
  // DEFAULT" is refused too.
  EXPECT_FALSE(
      RequestPullFilesRequest("Game", "main", "FS-DEFAULT", OrderedMap<std::uint64_t, std::uint32_t>{}).Validate());
  EXPECT_FALSE(RequestPullFilesRequest("Game", "main", "FS-DEFAULT", std::nullopt).Validate());
  EXPECT_FALSE(RequestPullFilesRequest("Game", "main", "FS DEFAULT", files).Validate());
  EXPECT_FALSE(RequestPullFilesRequest("Game", std::nullopt, "FS-DEFAULT", files).Validate());

  // Unlike the file map above, WUIDs may be empty or unset, but an empty revision id or an unset
  // stash id is refused.
  EXPECT_TRUE(RequestPullStashFilesRequest("s", "r", std::vector<std::uint64_t>{}).Validate());
  EXPECT_TRUE(RequestPullStashFilesRequest("s", "r", std::nullopt).Validate());
  EXPECT_FALSE(RequestPullStashFilesRequest("s", "", std::nullopt).Validate());
  EXPECT_FALSE(RequestPullStashFilesRequest(std::nullopt, "r", std::nullopt).Validate());

  EXPECT_EQ(PushFileTransferBlockRequest{}.GetRequestType(), eRequestType::PushFileBlock);
  EXPECT_EQ(StashFileTransferContractCompletionRequest{}.GetRequestType(),
            eRequestType::StashFileTransferContractCompletion);
  EXPECT_EQ(StashFileTransferContractCompletionRequest{}.GetRequestBase(), RequestBase::StashRequest);
  EXPECT_EQ(CompleteSubmissionProcessRequest{}.GetRequestType(), eRequestType::CompleteSubmissionProcess);
  EXPECT_TRUE(CompleteSubmissionProcessRequest{}.IsServerInternal());
}

TEST(FileServerEventsJson, EnvelopeRoundTrips) {
  // EnvelopeRoundTrip registers the types itself and appends the library name to the expected
  // text, so the names here stop before the comma. It compares JSON, where zero members are
  // omitted, so a member needs a non-zero value for its loss to be noticed.
  EnvelopeRoundTrip(FileServerEvent("StashChanged", "g"), "TavrinSCM.FileServerEvent");
  EnvelopeRoundTrip(InitiatePushRequest(5), "TavrinSCM.InitiatePushRequest");
  EnvelopeRoundTrip(InitiatePushResult(ResultCode::Ok, 4096, 16), "TavrinSCM.InitiatePushResult");
  EnvelopeRoundTrip(PushFileTransferBlockRequest(1, 2, FileStreamBlock::SegmentList{SegmentOf("a", "b")}, true, false),
                    "TavrinSCM.PushFileTransferBlockRequest");
  PushFileTransferBlockResponse response(ResultCode::FileTransferContinue);
  response.CanReceivedUpToBlockId = 4;
  EnvelopeRoundTrip(response, "TavrinSCM.PushFileTransferBlockResponse");
  EnvelopeRoundTrip(PullFileTransferBlockRequest(3, false), "TavrinSCM.PullFileTransferBlockRequest");
  PullFileBlockResponse block;
  block.a = PullFileTransferBlockResult(ResultCode::Ok);
  block.b = Bytes{9};
  block.c = 1;
  EnvelopeRoundTrip(block, "TavrinSCM.PullFileBlockResponse");
  EnvelopeRoundTrip(StashFileTransferContractCompletionRequest(1, "g", ResultCode::Failed, FileDigestMap{{1, 1}}),
                    "TavrinSCM.StashFileTransferContractCompletionRequest");
  EnvelopeRoundTrip(CompleteSubmissionProcessRequest("Game", "main", 1, FileDigestMap{{2, 3}}),
                    "TavrinSCM.CompleteSubmissionProcessRequest");
  EnvelopeRoundTrip(RequestPullFilesRequest("Game", "main", "FS", OrderedMap<std::uint64_t, std::uint32_t>{{1, 2}}),
                    "TavrinSCM.RequestPullFilesRequest");
  EnvelopeRoundTrip(RequestPullStashFilesRequest("s", "r", std::vector<std::uint64_t>{4, 5}),
                    "TavrinSCM.RequestPullStashFilesRequest");
  ProgressionTracker tracker;
  tracker.Current = 3;
  tracker.Total = 7;
  EnvelopeRoundTrip(tracker, "TavrinSCM.ProgressionTracker");
}

}  // namespace
}  // namespace tavrin

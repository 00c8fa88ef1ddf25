/*
 * Pins the JSON text, validation and envelope names of the requests that query, submit, edit and
 * delete stashes and their attachments. Reading and validating are separate steps: a record may be
 * read with values that Validate then refuses. Validate can also change a request, since a blank
 * attachment key is filled from the file name. ValidStash supplies a stash that passes, so a test
 * can spoil one thing and know what caused the refusal.
 */
#include <gtest/gtest.h>

#include "TavrinSCM/repository/StashRequests.h"
#include "TavrinSCM/tests/HistoryRecordTestSupport.h"

namespace tavrin {
namespace {

using histtest::EnvelopeRoundTrip;
using histtest::ExpectGoldenRoundTrip;

using GuidList = std::vector<std::optional<std::string>>;

// Builds a new object on every call, so a test may alter its stash without affecting another. The
// operation and the repository map name the same repository, branch and file location.
std::shared_ptr<StashChangeList> ValidStash() {
  auto stash = std::make_shared<StashChangeList>();
  stash->Description = "Work in progress";
  stash->User = "alice";
  stash->Workspace = "alice-ws";
  stash->GUID = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
  auto op = std::make_shared<StashChangeList::Operation>();
  op->Repository = "Game";
  op->Branch = "main";
  op->File = "/a.txt";
  op->WorkspaceFile = "a.txt";
  op->Op = "add";
  // StashOperations is usable straight after construction, as is the map's Entries list below;
  // neither needs to be created first.
  stash->StashOperations->push_back(op);
  RepositoryMap map("Game-main");
  map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
  stash->RepositoryMap = map;
  return stash;
}

TEST(StashRequestsJson, GoldenForms) {
  ExpectGoldenRoundTrip(QueryStashChangedRequest(5), R"({"TimeStamp":5})");
  EXPECT_EQ(json::Read<QueryStashChangedRequest>(R"({"TimeStamp":7})").TimeStamp, 7u);  // feeds `timestamp`
  // A null element keeps its place in the list as null, although Validate refuses such a list.
  ExpectGoldenRoundTrip(QueryStashRequest(GuidList{"a", std::nullopt}), R"({"StashGUIDs":["a",null]})");
  // A zero is left out, so the text is just {}.
  ExpectGoldenRoundTrip(QuerySubmitStashProgressRequest(0), "{}");
  ExpectGoldenRoundTrip(DeleteStashRequest("g"), R"({"StashGUID":"g"})");
  ExpectGoldenRoundTrip(RequestStashAttachmentsRequest("g"), R"({"StashGUID":"g"})");
  ExpectGoldenRoundTrip(RequestPullStashAttachmentRequest("g", "k"), R"({"StashGUID":"g","Key":"k"})");
  ExpectGoldenRoundTrip(DeleteStashAttachmentRequest("g", "k"), R"({"StashGUID":"g","Key":"k"})");
  ExpectGoldenRoundTrip(SubmitStashAttachmentRequest("g", "k", "K.txt", 10),
                        R"({"StashGUID":"g","Key":"k","OriginalFilename":"K.txt","Size":10})");

  // The empty Viewers list is written as [], which keeps "no viewers" apart from a list that was
  // not given.
  ExpectGoldenRoundTrip(EditStashRequest("g", "d", std::vector<std::int32_t>{1}, std::vector<std::int32_t>{}),
                        R"({"GUID":"g","Description":"d","Owners":[1],"Viewers":[]})");
  // Read through the constructor: a list absent from the JSON ends up null, not empty.
  const auto edit = json::Read<EditStashRequest>(R"({"GUID":"g","Viewers":[]})");
  EXPECT_FALSE(edit.Owners.has_value());
  ASSERT_TRUE(edit.Viewers.has_value());
  EXPECT_TRUE(edit.Viewers->empty());

  SubmitStashRequest submit(ValidStash(), false);
  const std::string text = json::Write(submit);
  // Only the start of the text is compared: position 0 proves that Stash comes first and opens
  // with its revision count and description. The full text is printed on failure.
  EXPECT_EQ(text.find(R"({"Stash":{"NumRevisions":1,"Description":"Work in progress")"), 0u) << text;
  // A false flag is left out and read back as false, so a peer that gets no flag does not replace
  // an existing stash.
  EXPECT_EQ(text.find("ReplaceExistingStash"), std::string::npos);
  EXPECT_FALSE(json::Read<SubmitStashRequest>(text).ReplaceExistingStash);
  submit.ReplaceExistingStash = true;
  // The closing brace before the flag shows that it belongs to the request and not to the stash
  // inside it.
  EXPECT_NE(json::Write(submit).find(R"(},"ReplaceExistingStash":true})"), std::string::npos);

  // The Ok code is not written, while a default contract still names its server and carries an
  // empty file list.
  SubmitStashAttachmentResult result(ResultCode::Ok, FileServerPushContractRequest{});
  ExpectGoldenRoundTrip(result, R"({"FTContract":{"ServerName":"TAVRIN","FilesToTransfer":[]}})");
}

TEST(StashRequestsRecords, Validation) {
  // Zero is a valid time stamp, even though it disappears from the JSON.
  EXPECT_TRUE(QueryStashChangedRequest(0).Validate());
  EXPECT_TRUE(QuerySubmitStashProgressRequest(0).Validate());

  EXPECT_TRUE(QueryStashRequest(GuidList{"a", "b"}).Validate());
  // One bad entry is enough to refuse the whole list: an empty, null or 65-character GUID fails,
  // and so does a list that is empty or missing.
  EXPECT_FALSE(QueryStashRequest(GuidList{"a", ""}).Validate());
  EXPECT_FALSE(QueryStashRequest(GuidList{"a", std::nullopt}).Validate());
  EXPECT_FALSE(QueryStashRequest(GuidList{std::string(65, 'g')}).Validate());
  EXPECT_FALSE(QueryStashRequest(GuidList{}).Validate());
  EXPECT_FALSE(QueryStashRequest(std::nullopt).Validate());

  EXPECT_TRUE(SubmitStashRequest(ValidStash(), false).Validate());
  EXPECT_FALSE(SubmitStashRequest(nullptr, false).Validate());
  // Passing true for replacing does not relax the rule that a stash needs at least one operation.
  auto noOps = ValidStash();
  noOps->StashOperations->clear();
  EXPECT_FALSE(SubmitStashRequest(noOps, true).Validate());

  // Owners and viewers may both be missing, but the description may not be blank; a single space
  // counts as blank.
  EXPECT_TRUE(EditStashRequest("g", "desc", std::nullopt, std::nullopt).Validate());
  EXPECT_FALSE(EditStashRequest("g", " ", std::nullopt, std::nullopt).Validate());
  EXPECT_FALSE(EditStashRequest("", "desc", std::nullopt, std::nullopt).Validate());

  EXPECT_TRUE(DeleteStashRequest("g").Validate());
  EXPECT_FALSE(DeleteStashRequest(std::nullopt).Validate());
  // The GUID limit is checked on both sides: 64 characters pass and 65 fail. Its form is not
  // checked, as "g" is accepted throughout.
  EXPECT_TRUE(RequestStashAttachmentsRequest(std::string(64, 'g')).Validate());
  EXPECT_FALSE(RequestStashAttachmentsRequest(std::string(65, 'g')).Validate());

  EXPECT_TRUE(RequestPullStashAttachmentRequest("g", "notes.txt").Validate());
  // A key has to work as a plain file name, so a path separator is refused.
  EXPECT_FALSE(RequestPullStashAttachmentRequest("g", "a/b").Validate());
  EXPECT_FALSE(RequestPullStashAttachmentRequest("", "notes.txt").Validate());
  EXPECT_TRUE(DeleteStashAttachmentRequest("g", "notes.txt").Validate());
  // CON is a reserved device name on Windows and cannot be used as an ordinary file name there.
  EXPECT_FALSE(DeleteStashAttachmentRequest("g", "CON").Validate());

  EXPECT_EQ(QueryStashRequest{}.GetRequestBase(), RequestBase::StashRequest);
  EXPECT_EQ(QueryStashRequest{}.GetRequestType(), eRequestType::QueryStash);
  EXPECT_EQ(SubmitStashRequest{}.GetRequestType(), eRequestType::SubmitStash);
  EXPECT_EQ(EditStashRequest{}.GetRequestType(), eRequestType::EditStash);
}

TEST(StashRequestsRecords, StashAttachmentValidationFillsTheKey) {
  // Needs a named object because the filled key is inspected after Validate. Two spaces count as
  // blank, so the key becomes "Notes.txt".
  SubmitStashAttachmentRequest blankKey("g", "  ", "Notes.txt", 10);
  EXPECT_TRUE(blankKey.Validate());
  EXPECT_EQ(blankKey.Key, "Notes.txt");

  // With a blank file name there is nothing to fill the key from, so validation fails.
  SubmitStashAttachmentRequest bothBlank("g", std::nullopt, " ", 10);
  EXPECT_FALSE(bothBlank.Validate());

  // The key need not be the file name; it is checked lower-cased and untrimmed.
  EXPECT_TRUE(SubmitStashAttachmentRequest("g", "Readme", "other.bin", 0).Validate());
  // The trailing space is not trimmed away, so it makes the key invalid; only a key that is blank
  // as a whole gets replaced.
  EXPECT_FALSE(SubmitStashAttachmentRequest("g", "readme ", "other.bin", 0).Validate());
  // A size of 0 passed above, so an empty attachment is allowed and only negative sizes are
  // refused.
  EXPECT_FALSE(SubmitStashAttachmentRequest("g", "k", "other.bin", -1).Validate());
  // The file name has its own length limit, checked even when a usable key is given: 257
  // characters are too many.
  EXPECT_FALSE(SubmitStashAttachmentRequest("g", "k", std::string(257, 'f'), 1).Validate());
  EXPECT_FALSE(SubmitStashAttachmentRequest("", "k", "f", 1).Validate());

  // Reading keeps a blank key as it was; only validation fills it.
  const auto read =
      json::Read<SubmitStashAttachmentRequest>(R"({"StashGUID":"g","Key":"","OriginalFilename":"f.txt"})");
  EXPECT_EQ(read.Key, "");
  // The object is const, yet its Key changes here. Code that holds a const request must therefore
  // expect a different key after validation, and should use the key only once Validate has run.
  EXPECT_TRUE(read.Validate());
  EXPECT_EQ(read.Key, "f.txt");
}

// The names here include the TavrinSCM prefix. SubmitStashAttachmentResult is the one result among
// them and is sent with a failure code; the others are requests, with the submit request carrying
// a whole nested stash.
TEST(StashRequestsJson, EnvelopeRoundTrips) {
  EnvelopeRoundTrip(QueryStashChangedRequest(9), "TavrinSCM.QueryStashChangedRequest");
  EnvelopeRoundTrip(QueryStashRequest(GuidList{"a", "b"}), "TavrinSCM.QueryStashRequest");
  EnvelopeRoundTrip(SubmitStashRequest(ValidStash(), true), "TavrinSCM.SubmitStashRequest");
  EnvelopeRoundTrip(EditStashRequest("g", "d", std::vector<std::int32_t>{1, 2}, std::vector<std::int32_t>{3}),
                    "TavrinSCM.EditStashRequest");
  EnvelopeRoundTrip(DeleteStashRequest("g"), "TavrinSCM.DeleteStashRequest");
  EnvelopeRoundTrip(QuerySubmitStashProgressRequest(4), "TavrinSCM.QuerySubmitStashProgressRequest");
  EnvelopeRoundTrip(RequestStashAttachmentsRequest("g"), "TavrinSCM.RequestStashAttachmentsRequest");
  EnvelopeRoundTrip(SubmitStashAttachmentRequest("g", "k", "K", 3), "TavrinSCM.SubmitStashAttachmentRequest");
  EnvelopeRoundTrip(SubmitStashAttachmentResult(ResultCode::Failed), "TavrinSCM.SubmitStashAttachmentResult");
  EnvelopeRoundTrip(RequestPullStashAttachmentRequest("g", "k"), "TavrinSCM.RequestPullStashAttachmentRequest");
  EnvelopeRoundTrip(DeleteStashAttachmentRequest("g", "k"), "TavrinSCM.DeleteStashAttachmentRequest");
}

}  // namespace
}  // namespace tavrin

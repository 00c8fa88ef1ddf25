/*
 * Pins the JSON text, the validity rules and the lookups of stash records. The fixtures build on
 * one another: OperationOf makes one file operation, MapOf a map with one entry, and ValidStash
 * joins both into a record that passes IsValid, which the tests then alter or nest as an earlier
 * revision. Golden cases compare exact text, so member order, omitted members and the choice
 * between number and string are all part of the contract. Each test builds its own data, so none
 * depends on another having run.
 */
#include <gtest/gtest.h>

#include "TavrinSCM/repository/Stash.h"
#include "TavrinSCM/tests/HistoryRecordTestSupport.h"

namespace tavrin {
namespace {

using histtest::Contains;
using histtest::EnvelopeRoundTrip;
using histtest::ExpectGoldenRoundTrip;
using histtest::ReadError;

// Only the WUID and the MD5 vary, because the diff test compares operations by those two. The
// other values are repeated literally in the golden text of GoldenForms, so a change here must be
// made there too.
std::shared_ptr<StashChangeList::Operation> OperationOf(std::uint64_t wuid, UInt128 md5) {
  auto op = std::make_shared<StashChangeList::Operation>();
  op->Repository = "Game";
  op->Branch = "main";
  op->File = "/src/a.cpp";
  op->RUID = 77;
  op->WorkspaceFile = "src/a.cpp";
  op->WUID = wuid;
  op->RepositoryLinkUID = 3;
  op->Op = "edit";
  op->R = 4;
  op->FS = 12;
  op->MD5 = md5;
  return op;
}

RepositoryMap MapOf() {
  RepositoryMap map("Game-main");
  map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
  return map;
}

// Each call builds a new record with a new operation, so a test may change the result without
// touching another stash. The single negative owner shows that signed identifiers survive the JSON
// form.
std::shared_ptr<StashChangeList> ValidStash(std::string guid) {
  auto stash = std::make_shared<StashChangeList>();
  stash->Description = "Half-done refactoring";
  stash->User = "alice";
  stash->Workspace = "alice-ws";
  stash->Timestamp = 638400000000000000;
  stash->GUID = std::move(guid);
  stash->StashBinding = "b";
  stash->StashOperations->push_back(OperationOf(10, 5));
  stash->RepositoryMap = MapOf();
  stash->Owners->push_back(-5);
  return stash;
}

TEST(StashJson, GoldenForms) {
  ExpectGoldenRoundTrip(StashChangeList{},
                        R"({"NumRevisions":1,"StashOperations":[],"Owners":[],"Reviewers":[],"PreviousRevisions":[]})");

  StashChangeList stash = *ValidStash("g3");
  stash.Id = 42;
  stash.IsLocal = true;
  stash.Hash = 99;
  stash.PreviousRevisions->push_back(ValidStash("g1"));
  stash.PreviousRevisions->push_back(ValidStash("g2"));
  // A null list is left out of the text while an empty one is written as []. Without these two
  // resets each nested revision would carry an empty PreviousRevisions member that the expected
  // text does not have.
  stash.PreviousRevisions->at(0)->PreviousRevisions.reset();
  stash.PreviousRevisions->at(1)->PreviousRevisions.reset();
  // A nested revision has no Id, so neither Id nor Name is written, and it still counts itself:
  // NumRevisions is 1.
  const auto revision = [](const char* guid) {
    return std::string(
               R"({"NumRevisions":1,"Description":"Half-done refactoring","User":"alice","Workspace":"alice-ws",)"
               R"("Timestamp":638400000000000000,"GUID":")") +
           guid +
           R"(","StashBinding":"b","StashOperations":[{"Repository":"Game","Branch":"main","File":"/src/a.cpp",)"
           R"("RUID":77,"WorkspaceFile":"src/a.cpp","WUID":10,"RepositoryLinkUID":3,"Op":"edit","R":4,"FS":12,"MD5":"5"}],)"
           R"("RepositoryMap":{"Name":"Game-main","Entries":[{"WorkspacePath":"/","Repository":"Game","Branch":"main"}]},)"
           R"("Owners":[-5],"Reviewers":[]})";
  };
  // NumRevisions is 3 because the record counts itself plus its two earlier revisions. Hash and
  // MD5 are quoted strings, while Id, WUID and RUID are bare numbers.
  const std::string expected =
      R"({"IsLocal":true,"NumRevisions":3,"Id":42,"Name":"ST-42","Description":"Half-done refactoring","User":"alice",)"
      R"("Workspace":"alice-ws","Timestamp":638400000000000000,"GUID":"g3","StashBinding":"b","StashOperations":[{"Repository":"Game",)"
      R"("Branch":"main","File":"/src/a.cpp","RUID":77,"WorkspaceFile":"src/a.cpp","WUID":10,"RepositoryLinkUID":3,"Op":"edit",)"
      R"("R":4,"FS":12,"MD5":"5"}],"RepositoryMap":{"Name":"Game-main","Entries":[{"WorkspacePath":"/","Repository":"Game",)"
      R"("Branch":"main"}]},"Owners":[-5],"Reviewers":[],"Hash":"99","PreviousRevisions":[)" +
      revision("g1") + "," + revision("g2") + "]}";
  // Only the writing direction is compared as text. Writing the value read back would add an empty
  // PreviousRevisions list to both nested revisions.
  EXPECT_EQ(json::Write(stash), expected);
  // Read back, the nested revisions get the parameterless constructor's empty list; the top
  // record is unchanged.
  const auto back = json::Read<StashChangeList>(expected);
  EXPECT_EQ(back.NumRevisions(), 3);
  EXPECT_EQ(back.Name(), "ST-42");
  EXPECT_TRUE(back.Hash == 99);
  ASSERT_EQ(back.PreviousRevisions->size(), 2u);
  EXPECT_EQ(back.PreviousRevisions->at(1)->GUID, "g2");

  // MS is assigned first but written after MD5: the output order belongs to the type, not to the
  // order of assignment.
  StashChangeList::Operation moved;
  moved.MS = std::make_shared<ChangeList::MoveInformation>(ChangeList::MoveInformation{"main", "/a", 1, 2});
  moved.MD5 = 255;
  ExpectGoldenRoundTrip(moved, R"({"MD5":"255","MS":{"Branch":"main","File":"/a","UID":1,"Revision":2}})");
  ExpectGoldenRoundTrip(StashChangeList::Operation{}, "{}");

  ExpectGoldenRoundTrip(StashChangeListResult{}, "{}");
  // The code 2298478593 is above 2147483647, so it must be written as an unsigned number; a signed
  // 32-bit form would come out negative.
  ExpectGoldenRoundTrip(StashChangeListResult(ResultCode::NoStashAccess), R"({"Code":2298478593})");
}

// Name and NumRevisions are computed from Id and PreviousRevisions, so the values in the input are
// ignored. Id 3 gives ST-3 instead of ST-7, and the null list gives 1 instead of 9. The null list
// is then left out on writing, while the lists absent from the input keep their empty default.
TEST(StashJson, DerivedMembersAreNotRead) {
  const auto stash = json::Read<StashChangeList>(R"({"Name":"ST-7","NumRevisions":9,"Id":3,"PreviousRevisions":null})");
  EXPECT_EQ(stash.Id, 3u);
  EXPECT_EQ(stash.Name(), "ST-3");
  EXPECT_EQ(stash.NumRevisions(), 1);
  EXPECT_EQ(json::Write(stash),
            R"({"NumRevisions":1,"Id":3,"Name":"ST-3","StashOperations":[],"Owners":[],"Reviewers":[]})");
}

TEST(StashJson, Md5AndHashForms) {
  // A quoted number, a bare number and a quoted number with a plus sign and surrounding spaces all
  // read as 255.
  for (const char* text : {R"({"MD5":"255"})", R"({"MD5":255})", R"({"MD5":" +255 "})"})
    EXPECT_TRUE(json::Read<StashChangeList::Operation>(text).MD5 == 255) << text;
  struct Bad {
    const char* Json;
    const char* Message;
  };
  // Text or numbers that are not a whole non-negative decimal value fail with the offending text
  // quoted. Null and true fail on their kind, with a different message.
  const Bad bad[] = {
      {R"({"MD5":"ff"})", "Invalid UInt128 value 'ff'."},
      {R"({"MD5":1.5})", "Invalid UInt128 value '1.5'."},
      {R"({"MD5":"-1"})", "Invalid UInt128 value '-1'."},
      {R"({"MD5":""})", "Invalid UInt128 value ''."},
      {R"({"MD5":null})", "Expected a UInt128 string or number, got Null."},
      {R"({"MD5":true})", "Expected a UInt128 string or number, got True."},
  };
  for (const Bad& c : bad) {
    const std::string error = ReadError<StashChangeList::Operation>(c.Json);
    EXPECT_TRUE(Contains(error, c.Message)) << c.Json << " -> " << error;
  }
  // This string is 2^128 - 1, the largest value, which equals ~0. The next number up must be an
  // error and not wrap round to 0.
  EXPECT_TRUE(json::Read<StashChangeList>(R"({"Hash":"340282366920938463463374607431768211455"})").Hash == ~UInt128(0));
  EXPECT_TRUE(Contains(ReadError<StashChangeList>(R"({"Hash":340282366920938463463374607431768211456})"),
                       "Invalid UInt128 value '340282366920938463463374607431768211456'."));
}

TEST(StashRecord, NamesAndRevisions) {
  StashChangeList stash;
  EXPECT_FALSE(stash.Name());
  stash.Id = 42;
  EXPECT_EQ(stash.Name(), "ST-42");
  EXPECT_EQ(StashChangeList::FormatId(7), "ST-7");

  stash.GUID = "top";
  EXPECT_EQ(stash.NumRevisions(), 1);
  stash.PreviousRevisions->push_back(ValidStash("first"));
  stash.PreviousRevisions->push_back(ValidStash("second"));
  EXPECT_EQ(stash.NumRevisions(), 3);
  // GetRevision returns the address of the stored record, not of a copy, and the stash's own GUID
  // gives the stash itself.
  EXPECT_EQ(stash.GetRevision("second"), stash.PreviousRevisions->at(1).get());
  EXPECT_EQ(stash.GetRevision("top"), &stash);
  EXPECT_EQ(stash.GetRevision("unknown"), nullptr);
  EXPECT_EQ(stash.GetRevision("SECOND"), nullptr);  // ordinal
  EXPECT_TRUE(stash.DoesContainRevision("first"));
  EXPECT_FALSE(stash.DoesContainRevision("unknown"));
  // With a null list the stash still counts and finds itself, but the earlier revisions are gone.
  stash.PreviousRevisions.reset();
  EXPECT_EQ(stash.NumRevisions(), 1);
  EXPECT_FALSE(stash.DoesContainRevision("first"));
  EXPECT_TRUE(stash.DoesContainRevision("top"));
}

// The unchanged fixture is checked first. Each row then breaks one thing, so a failure points at
// that rule alone.
TEST(StashRecord, Validity) {
  EXPECT_TRUE(ValidStash("g")->IsValid());
  struct Case {
    const char* Name;
    void (*Change)(StashChangeList&);
  };
  // The rows with null members also require IsValid to return false before it reads through the
  // missing value.
  const Case invalid[] = {
      {"no operations", [](StashChangeList& s) { s.StashOperations->clear(); }},
      {"null operation list", [](StashChangeList& s) { s.StashOperations.reset(); }},
      {"null operation", [](StashChangeList& s) { s.StashOperations->push_back(nullptr); }},
      {"3-character workspace", [](StashChangeList& s) { s.Workspace = "abc"; }},
      {"no repository map", [](StashChangeList& s) { s.RepositoryMap.reset(); }},
      {"invalid repository map", [](StashChangeList& s) { s.RepositoryMap->Entries->clear(); }},
      {"blank description", [](StashChangeList& s) { s.Description = "  "; }},
      {"bad user", [](StashChangeList& s) { s.User = "a b"; }},
      {"no GUID", [](StashChangeList& s) { s.GUID.reset(); }},
      {"65-character GUID", [](StashChangeList& s) { s.GUID = std::string(65, 'g'); }},
      {"1-character workspace file", [](StashChangeList& s) { s.StashOperations->at(0)->WorkspaceFile = "a"; }},
      {"11-character op", [](StashChangeList& s) { s.StashOperations->at(0)->Op = "abcdefghijk"; }},
      {"no branch", [](StashChangeList& s) { s.StashOperations->at(0)->Branch.reset(); }},
  };
  for (const Case& c : invalid) {
    // A new stash for each row keeps the changes of earlier rows from piling up and hiding a rule
    // that no longer works.
    auto stash = ValidStash("g");
    c.Change(*stash);
    EXPECT_FALSE(stash->IsValid()) << c.Name;
  }
}

// Operations are paired by WUID and then compared by MD5. Against WUID 10 with MD5 5, WUID 11 is
// "added" and WUID 10 with MD5 6 is "modified". An empty text means either no difference or no
// stash to compare with.
TEST(StashRecord, DiffAgainstOtherStash) {
  const auto mine = OperationOf(10, 5);
  auto other = ValidStash("o");  // WUID 10, MD5 5
  EXPECT_EQ(StashChangeList::DiffAgainstOtherStash(*mine, nullptr), "");
  EXPECT_EQ(StashChangeList::DiffAgainstOtherStash(*mine, other.get()), "");
  EXPECT_EQ(StashChangeList::DiffAgainstOtherStash(*OperationOf(11, 5), other.get()), "added");
  EXPECT_EQ(StashChangeList::DiffAgainstOtherStash(*OperationOf(10, 6), other.get()), "modified");
  // Only the first operation of the WUID counts.
  other->StashOperations->push_back(OperationOf(10, 6));
  // The list now holds WUID 10 twice, with MD5 5 and then 6. Taking the last match would give
  // "modified" here.
  EXPECT_EQ(StashChangeList::DiffAgainstOtherStash(*mine, other.get()), "");
}

TEST(StashJson, EnvelopeRoundTrips) {
  auto stash = ValidStash("g");
  stash->PreviousRevisions->push_back(ValidStash("p"));
  EnvelopeRoundTrip(*stash, "TavrinSCM.StashChangeList");
  EnvelopeRoundTrip(StashChangeListResult(ResultCode::Ok, stash), "TavrinSCM.StashChangeListResult");
}

TEST(StashJson, StashListsByGuid) {
  StashChangeListMap stashes;
  stashes["g"] = ValidStash("g");
  const std::string text = json::Write(stashes, json::Format::Indented);
  const auto back = json::Read<StashChangeListMap>(text);
  ASSERT_TRUE(back.Find("g"));
  EXPECT_EQ((*back.Find("g"))->Description, "Half-done refactoring");
  // Comparing both maps as compact text covers every written member and leaves the indented layout
  // out of the comparison.
  EXPECT_EQ(json::Write(back), json::Write(stashes));
}

}  // namespace
}  // namespace tavrin

/*
 * Checks the merge-resolution records in three ways: what their constructors fill in, how deep
 * their CloneMe copies go, and what JSON they write and accept. SampleSession builds a deeply
 * nested session with fixed identifiers and times, and the copy, golden-text and save-and-load
 * tests start from it. A value changed there must also be changed in the long golden text and in
 * the literals of the copy test. The tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "TavrinSCM/repository/MergeResolution.h"
#include "TavrinSCM/tests/HistoryRecordTestSupport.h"

namespace tavrin {
namespace {

using histtest::ExpectGoldenRoundTrip;
using histtest::ReadError;

// The parse result is dereferenced directly, so the text must be a well-formed identifier, as the
// constants below are.
Guid GuidOf(const char* text) { return *Guid::Parse(text); }

// Default-constructed records get a fresh identifier each time, so the golden texts need fixed
// ones. The four differ from one another, so a value written under the wrong member shows up as a
// changed text.
constexpr const char* kSession = "11111111-2222-3333-4444-555555555555";
constexpr const char* kItem = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
constexpr const char* kSnapshot = "01234567-89ab-cdef-0123-456789abcdef";
constexpr const char* kPlanItem = "fedcba98-7654-3210-fedc-ba9876543210";

// The seventh argument is the fraction of a second. With 0 the JSON form has no decimals,
// 2024-01-02T03:04:05Z.
DateTime Jan2() { return DateTime::FromParts(2024, 1, 2, 3, 4, 5, 0, DateTimeKind::Utc); }

// Builds the same value on each call, which lets a test compare a loaded session with a second
// call. Members not set here keep their constructor values; Status, for example, stays InProgress
// and is absent from the golden text.
MergeResolutionSession SampleSession() {
  MergeResolutionSession session;
  session.SessionId = GuidOf(kSession);
  session.WorkspaceName = "alice-ws";
  session.WorkspaceCLId = 42;
  session.CreatedUtc = Jan2();
  session.UpdatedUtc = Jan2();
  session.SourceType = MergeResolutionSessionSourceType::ReverseCherryPick;
  session.SourceRef = "WorkspaceCLId=42;SourceChangeListId=7";

  MergeResolutionSessionItem item;
  item.ItemId = GuidOf(kItem);
  item.WorkspaceRelativePath = "src/a.cpp";
  item.WUID = 9;
  // Auto is number 0 in the JSON but the constructor's strategy is ManualCompare, so this zero has
  // to be written out. Left out, it would load as ManualCompare.
  item.StrategyUsed = MergeResolutionStrategy::Auto;
  item.Status = MergeResolutionItemStatus::Resolved;
  item.NeedsAcceptStep = true;
  // All 128 bits set gives 2^128 - 1, or 340282366920938463463374607431768211455, the largest
  // fingerprint. It shows that the number passes through JSON without being cut to 64 bits.
  item.ResolvedOutputMD5 = ~UInt128(0);
  session.Items->push_back(item);
  // An absent entry in the middle of the data model: it is written as null and has to keep its
  // place at index 1.
  session.Items->push_back(std::nullopt);

  MergeResolutionPlanItem plan;
  plan.PlanItemId = GuidOf(kPlanItem);
  plan.SessionItemId = GuidOf(kItem);
  plan.WorkspaceFileWUID = 9;
  // A reference that is present but has nothing set. It is written as an empty object, which keeps
  // it distinct from a Base that is absent.
  plan.Base = MergeResolutionContentReference{};
  // The values are positional and follow the member order seen in the golden text: SourceKind,
  // Repository, Branch, FileRUID, Path, Revision, two members left empty, then Existence.
  plan.Theirs = MergeResolutionContentReference{MergeResolutionContentSourceKind::RepositoryRevision,
                                                "Game",
                                                "main",
                                                77,
                                                "src/a.cpp",
                                                3,
                                                std::nullopt,
                                                std::nullopt,
                                                MergeResolutionContentExistence::Present};
  plan.LocalIntent = MergeResolutionOperationIntent::Edit;
  plan.RequiredAction = MergeResolutionRequiredAction::ContentMerge;
  // A zero inside a list is still written, here as [0]; dropping it would change the length of the
  // list.
  plan.LocalOperationIds->push_back(0);
  plan.ReverseCherryPick = MergeResolutionReverseCherryPickContext{7, MergeResolutionOperationIntent::Edit, 2};
  MergeResolutionPlanSnapshot snapshot;
  snapshot.SnapshotId = GuidOf(kSnapshot);
  snapshot.CreatedUtc = Jan2();
  snapshot.SourceType = MergeResolutionSessionSourceType::ReverseCherryPick;
  // push_back stores a copy, so the plan must be complete before this line, and likewise the
  // snapshot before it is added to the session.
  snapshot.Items->push_back(plan);
  session.PlanSnapshots->push_back(snapshot);
  session.ActivePlanSnapshotId = snapshot.SnapshotId;
  session.Stats->Total = 2;
  session.Stats->AutoMerged = 1;
  return session;
}

// Pins the values that a reader falls back on when a JSON member is absent, so changing a default
// here also changes how stored text loads.
TEST(MergeResolutionRecords, ConstructorDefaults) {
  // Two objects are needed to show that the identifier is generated per object and is not a shared
  // constant.
  const MergeResolutionSession a, b;
  EXPECT_NE(a.SessionId, b.SessionId);
  EXPECT_FALSE(a.SessionId.IsEmpty());
  EXPECT_TRUE(a.ActivePlanSnapshotId.IsEmpty());
  EXPECT_EQ(a.SourceType, MergeResolutionSessionSourceType::ManualAdHoc);
  EXPECT_EQ(a.Status, MergeResolutionSessionStatus::InProgress);
  EXPECT_EQ(a.CreatedUtc.Kind, DateTimeKind::Utc);
  EXPECT_NE(a.CreatedUtc.Ticks, 0);
  // Less-or-equal holds whether the constructor reads the clock once or twice.
  EXPECT_LE(a.CreatedUtc.Ticks, a.UpdatedUtc.Ticks);
  EXPECT_FALSE(a.ClosedUtc);
  // A fatal check, because the lines below dereference these members.
  ASSERT_TRUE(a.Items && a.PlanSnapshots && a.Stats);
  EXPECT_TRUE(a.Items->empty() && a.PlanSnapshots->empty());
  EXPECT_EQ(*a.Stats, MergeResolutionSessionStats{});

  const MergeResolutionSessionItem i1, i2;
  EXPECT_NE(i1.ItemId, i2.ItemId);
  EXPECT_EQ(i1.StrategyUsed, MergeResolutionStrategy::ManualCompare);
  EXPECT_EQ(i1.Status, MergeResolutionItemStatus::Pending);
  EXPECT_TRUE(i1.ResolvedSourceMD5 == 0 && i1.ResolvedOutputMD5 == 0);

  const MergeResolutionPlanSnapshot s1, s2;
  EXPECT_NE(s1.SnapshotId, s2.SnapshotId);
  EXPECT_EQ(s1.SourceType, MergeResolutionSessionSourceType::ManualAdHoc);

  const MergeResolutionPlanItem p1, p2;
  EXPECT_NE(p1.PlanItemId, p2.PlanItemId);
  EXPECT_TRUE(p1.SessionItemId.IsEmpty());
  ASSERT_TRUE(p1.LocalOperationIds);
  EXPECT_TRUE(p1.LocalOperationIds->empty());

  EXPECT_EQ(MergeResolutionSessionData{}.Version, 2);
}

// CloneMe must give an equal record with the same identifiers, and later changes to the copy must
// not reach the source.
TEST(MergeResolutionRecords, DeepCopiesKeepIdentityAndShareNothing) {
  const MergeResolutionSession source = SampleSession();
  MergeResolutionSession copy = source.CloneMe();
  EXPECT_EQ(copy, source);
  EXPECT_EQ(copy.SessionId, source.SessionId);

  // The changes touch several depths: an item, the item list, the statistics, and a reference and
  // a list inside a plan item. A copy that shared storage at one of these levels would alter the
  // matching source value checked below, for instance Revision 3 turning into 99.
  copy.Items->at(0)->WUID = 1000;
  copy.Items->push_back(MergeResolutionSessionItem{});
  copy.Stats->Total = 99;
  copy.PlanSnapshots->at(0)->Items->at(0)->Theirs->Revision = 99;
  copy.PlanSnapshots->at(0)->Items->at(0)->LocalOperationIds->push_back(5);
  EXPECT_EQ(source.Items->size(), 2u);
  EXPECT_EQ(source.Items->at(0)->WUID, 9u);
  EXPECT_EQ(source.Stats->Total, 2);
  EXPECT_EQ(source.PlanSnapshots->at(0)->Items->at(0)->Theirs->Revision, 3u);
  EXPECT_EQ(source.PlanSnapshots->at(0)->Items->at(0)->LocalOperationIds->size(), 1u);

  // Absent entries stay absent at their place.
  EXPECT_FALSE(copy.Items->at(1).has_value());

  // The nested records have their own CloneMe. Since a constructor generates a new identifier, a
  // clone that failed to carry the old one over would fail these comparisons.
  const MergeResolutionSessionItem item = source.Items->at(0)->CloneMe();
  EXPECT_EQ(item, *source.Items->at(0));
  const MergeResolutionPlanSnapshot snapshot = source.PlanSnapshots->at(0)->CloneMe();
  EXPECT_EQ(snapshot, *source.PlanSnapshots->at(0));
  EXPECT_EQ(snapshot.SnapshotId, GuidOf(kSnapshot));
  const MergeResolutionPlanItem plan = snapshot.Items->at(0)->CloneMe();
  EXPECT_EQ(plan.PlanItemId, GuidOf(kPlanItem));
  EXPECT_EQ(plan, *snapshot.Items->at(0));
}

// CloneMe turns missing containers and missing statistics into empty ones, so a copy can be
// dereferenced where its source could not. Parts that are optional by meaning, such as Base, stay
// absent.
TEST(MergeResolutionRecords, CopyNormalisesMissingParts) {
  MergeResolutionPlanItem plan;
  plan.LocalOperationIds.reset();
  const auto planCopy = plan.CloneMe();
  ASSERT_TRUE(planCopy.LocalOperationIds);
  EXPECT_TRUE(planCopy.LocalOperationIds->empty());
  EXPECT_FALSE(planCopy.Base);

  MergeResolutionSession session;
  session.Stats.reset();
  session.PlanSnapshots.reset();
  session.Items.reset();
  const auto copy = session.CloneMe();
  ASSERT_TRUE(copy.Stats && copy.PlanSnapshots && copy.Items);
  EXPECT_EQ(*copy.Stats, MergeResolutionSessionStats{});
  EXPECT_TRUE(copy.PlanSnapshots->empty());
  EXPECT_TRUE(copy.Items->empty());

  MergeResolutionPlanSnapshot snapshot;
  // Normalising applies to the list itself and not to its entries: a null entry is kept, so the
  // copy still has two entries with the first one absent.
  snapshot.Items = std::vector<std::optional<MergeResolutionPlanItem>>{std::nullopt, MergeResolutionPlanItem{}};
  const auto snapshotCopy = snapshot.CloneMe();
  ASSERT_EQ(snapshotCopy.Items->size(), 2u);
  EXPECT_FALSE(snapshotCopy.Items->at(0));
  snapshot.Items.reset();
  EXPECT_TRUE(snapshot.CloneMe().Items->empty());
}

// Fixes the exact text, including member order and which members are left out. Stored text depends
// on these forms.
TEST(MergeResolutionJson, GoldenForms) {
  MergeResolutionSession fresh;
  // The generated identifier and the clock times are overwritten, since they would differ on each
  // run.
  fresh.SessionId = GuidOf(kSession);
  fresh.CreatedUtc = Jan2();
  fresh.UpdatedUtc = Jan2();
  ExpectGoldenRoundTrip(
      fresh, R"({"SessionId":"11111111-2222-3333-4444-555555555555","CreatedUtc":"2024-01-02T03:04:05Z",)"
             R"("UpdatedUtc":"2024-01-02T03:04:05Z","SourceType":2,"Items":[],"PlanSnapshots":[],"Stats":{}})");
  ExpectGoldenRoundTrip(MergeResolutionSessionData{}, R"({"Version":2,"Sessions":[]})");

  // Status Pending is left out while StrategyUsed is written, although both hold their constructor
  // values.
  MergeResolutionSessionItem pending;
  pending.ItemId = GuidOf(kItem);
  ExpectGoldenRoundTrip(pending, R"({"ItemId":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","StrategyUsed":2})");

  // Here SourceType and StrategyUsed appear as 0, the absent item appears as null, and the
  // fingerprint is a bare number of 39 digits.
  ExpectGoldenRoundTrip(
      SampleSession(),
      R"({"SessionId":"11111111-2222-3333-4444-555555555555","WorkspaceName":"alice-ws","WorkspaceCLId":42,)"
      R"("CreatedUtc":"2024-01-02T03:04:05Z","UpdatedUtc":"2024-01-02T03:04:05Z","SourceType":0,)"
      R"("SourceRef":"WorkspaceCLId=42;SourceChangeListId=7",)"
      R"("Items":[{"ItemId":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","WorkspaceRelativePath":"src/a.cpp","WUID":9,)"
      R"("StrategyUsed":0,"Status":2,"NeedsAcceptStep":true,)"
      R"("ResolvedOutputMD5":340282366920938463463374607431768211455},null],)"
      R"("PlanSnapshots":[{"SnapshotId":"01234567-89ab-cdef-0123-456789abcdef",)"
      R"("CreatedUtc":"2024-01-02T03:04:05Z","SourceType":0,"Items":[{)"
      R"("PlanItemId":"fedcba98-7654-3210-fedc-ba9876543210","SessionItemId":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",)"
      R"("WorkspaceFileWUID":9,"Base":{},"Theirs":{"SourceKind":1,"Repository":"Game","Branch":"main",)"
      R"("FileRUID":77,"Path":"src/a.cpp","Revision":3,"Existence":1},"LocalIntent":3,"RequiredAction":1,)"
      R"("LocalOperationIds":[0],"ReverseCherryPick":{"SourceChangeListId":7,"SourceOperationIntent":3,)"
      R"("SourcePreviousRevision":2}}]}],"ActivePlanSnapshotId":"01234567-89ab-cdef-0123-456789abcdef",)"
      R"("Stats":{"Total":2,"AutoMerged":1}})");

  MergeResolutionSession closed = fresh;
  closed.Status = MergeResolutionSessionStatus::Failed;
  // The fraction counts units of 100 nanoseconds: 5,000,000 of them are half a second, written as
  // .5 without trailing zeros.
  closed.ClosedUtc = DateTime::FromParts(2024, 1, 2, 3, 4, 5, 5'000'000, DateTimeKind::Utc);
  const std::string text = json::Write(closed);
  // Searching for the joined fragment checks the order as well as the values: ClosedUtc comes
  // first, then Status, then SourceType.
  EXPECT_NE(text.find(R"("ClosedUtc":"2024-01-02T03:04:05.5Z","Status":1,"SourceType":2)"), std::string::npos) << text;
}

// ReverseCherryPick and Auto are both number 0, while the constructors choose ManualAdHoc and
// ManualCompare. A writer that skipped zeros here would silently turn one value into the other on
// loading.
TEST(MergeResolutionJson, ReverseCherryPickAndAutoSurviveSaveAndLoad) {
  MergeResolutionSessionData data;
  data.Sessions->push_back(SampleSession());
  // Uses the indented format, so the reader is also shown to accept the added white space.
  const auto back = json::Read<MergeResolutionSessionData>(json::Write(data, json::Format::Indented));
  ASSERT_EQ(back.Sessions->size(), 1u);
  const MergeResolutionSession& session = *back.Sessions->at(0);
  EXPECT_EQ(session.SourceType, MergeResolutionSessionSourceType::ReverseCherryPick);
  EXPECT_EQ(session.PlanSnapshots->at(0)->SourceType, MergeResolutionSessionSourceType::ReverseCherryPick);
  EXPECT_EQ(session.Items->at(0)->StrategyUsed, MergeResolutionStrategy::Auto);
  EXPECT_EQ(session, SampleSession());
  // Files written without these members still read, with the constructors' values.
  const auto old = json::Read<MergeResolutionSession>(R"({"Items":[{"Status":2}]})");
  EXPECT_EQ(old.SourceType, MergeResolutionSessionSourceType::ManualAdHoc);
  EXPECT_EQ(old.Items->at(0)->StrategyUsed, MergeResolutionStrategy::ManualCompare);
}

// Collects the rules for input that is absent, null, unknown or of the wrong kind.
TEST(MergeResolutionJson, ReadingRules) {
  // Absent identifiers come from the constructor; a zero UUID is left out and reads back as zero.
  const auto plan = json::Read<MergeResolutionPlanItem>(R"({"WorkspaceFileWUID":3})");
  EXPECT_FALSE(plan.PlanItemId.IsEmpty());
  EXPECT_TRUE(plan.SessionItemId.IsEmpty());
  EXPECT_EQ(json::Write(plan).find("SessionItemId"), std::string::npos);
  // Null lists stay null; names in other letter case are the same members.
  const auto session = json::Read<MergeResolutionSession>(R"({"items":null,"WORKSPACENAME":"w","sourcetype":1})");
  EXPECT_FALSE(session.Items);
  EXPECT_EQ(session.WorkspaceName, "w");
  EXPECT_EQ(session.SourceType, MergeResolutionSessionSourceType::AdvanceToLatest);
  // Enumerations keep numbers that name no member; 128-bit fingerprints are bare numbers.
  const auto item =
      json::Read<MergeResolutionSessionItem>(R"({"Status":17,"ResolvedSourceMD5":12,"LastErrorCode":2214592512})");
  // 17 matches no named status, yet it is kept and written back unchanged, so loading and saving
  // does not lose a value this code has no name for.
  EXPECT_EQ(static_cast<int>(item.Status), 17);
  EXPECT_TRUE(item.ResolvedSourceMD5 == 12);
  // 2214592512 is above the signed 32-bit maximum of 2147483647, so the code has to be read as
  // unsigned; the -1 below is refused.
  EXPECT_TRUE(item.LastErrorCode == ResultCode::InvalidParameters);
  EXPECT_NE(json::Write(item).find(R"("Status":17,)"), std::string::npos);
  EXPECT_FALSE(ReadError<MergeResolutionSessionItem>(R"({"ResolvedSourceMD5":"12"})").empty());
  EXPECT_FALSE(ReadError<MergeResolutionSessionItem>(R"({"LastErrorCode":-1})").empty());
  // Null is an error for IsApplying but is accepted for ClosedUtc, where it means that no time is
  // set.
  EXPECT_FALSE(ReadError<MergeResolutionSession>(R"({"IsApplying":null})").empty());
  EXPECT_FALSE(json::Read<MergeResolutionSession>(R"({"ClosedUtc":null})").ClosedUtc);
}

}  // namespace
}  // namespace tavrin

// The rows of the merge-resolution window: which actions an item offers for its plan, status,
// revisions, checkpoint and the user's tools; the texts of states, intents and resolutions; the
// tool chosen for a file; and, on session copies shown without a workspace, the header values and
// when "Apply merged items" is enabled.
#include <QLabel>
#include <QPushButton>

#include <fstream>

#include "UI/Windows/MergeResolution/MergeResolutionItemRows.h"
#include "UI/Windows/MergeResolution/MergeResolutionSessionWnd.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {
namespace {

using ItemRows = MergeResolutionItemRows;
using Intent = MergeResolutionOperationIntent;
using Action = MergeResolutionRequiredAction;
using Status = MergeResolutionItemStatus;

// The kinds differ in two things the row actions depend on: whether a command has arguments, and
// which merge flags are set. None stands for an empty list; the others give exactly one tool.
enum class Tools { None, MergeOnly, Blank, ThreeWay, AutoAndThreeWay };

// Starts from a tool with plain compare and merge commands, then lets the kind blank the arguments
// or add abilities. MergeOnly matches none of the branches and so gets the tool as first filled
// in.
DiffMergeTools MakeTools(Tools kind) {
  DiffMergeTools tools;
  if (kind == Tools::None) return tools;
  Tool tool;
  tool.Name = "tool";
  tool.CompareExecutable = "compare";
  tool.CompareArguments = "%FILE1% %FILE2%";
  tool.MergeExecutable = "merge";
  tool.MergeArguments = "%MERGE_FILE%";
  // The executables stay set, so a Blank case varies the arguments alone. The table expects the
  // empty merge arguments to remove Merge, while the compare arguments of one space still leave
  // Compare on offer.
  if (kind == Tools::Blank) {
    tool.CompareArguments = " ";
    tool.MergeArguments = "";
  }
  if (kind == Tools::ThreeWay || kind == Tools::AutoAndThreeWay) tool.SupportsThreeWayMerge = true;
  // This kind has passed the line above as well, so its tool carries both flags and a row can show
  // Auto next to ThreeWay.
  if (kind == Tools::AutoAndThreeWay) {
    tool.SupportsAutoMerge = true;
    tool.AutoMergeExecutable = "merge";
    tool.AutoMergeArguments = "--auto %MERGE_FILE%";
  }
  tools.DiffTools->push_back(tool);
  return tools;
}

// The shown actions of a row, by short names in button order.
std::string ShownText(const SessionItemView& row) {
  std::string shown;
  // The emptiness test sees the text before the new name is appended, so a blank goes between
  // names but not before the first. Merge and then Reset give "Merge Reset", which can be compared
  // as a whole string.
  auto add = [&](bool on, const char* name) {
    if (on) shown += (shown.empty() ? "" : " ") + std::string(name);
  };
  // The order of these calls is the order of the names in every Expected text of the table below.
  // Moving a call means rewriting those texts, even if the row itself is unchanged.
  add(row.ShowActionAutoMerge, "Auto");
  add(row.ShowActionKeepDeletion, "KeepDeletion");
  add(row.ShowActionPreserveLocal, "PreserveLocal");
  add(row.ShowActionKeepServer, "KeepServer");
  add(row.ShowActionThreeWayMerge, "ThreeWay");
  add(row.ShowActionMerge, "Merge");
  add(row.ShowActionUseTarget, "UseTarget");
  add(row.ShowActionUseCurrent, "UseCurrent");
  add(row.ShowActionCompareMenu, "Compare");
  add(row.ShowActionReset, "Reset");
  return shown;
}

// Gives a test a temporary folder that serves as the workspace root, with one file for the item
// path "/f.txt" and one that plays a merge output.
class MergeRowsTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    root_ = MakeTempDir("merge-rows");
    // The stream is a temporary and closes at the end of the statement, so the content is on disk
    // before a row or window looks for the file.
    std::ofstream(root_ / "f.txt") << "workspace\n";
    std::ofstream(root_ / "merged.txt") << "merged\n";
  }
  void TearDown() override {
    std::error_code ec;
    // With an error code the removal reports failure instead of throwing, so a file that is still
    // held cannot keep the base TearDown from running.
    fs::remove_all(root_, ec);
    UITest::TearDown();
  }
  // Passed to BuildItemView as the workspace root, so "/f.txt" leads to the file written in SetUp.
  fs::path root_;
};

// Each case builds a session with one item and one active plan snapshot, then compares the whole
// list of shown actions. An action that appears without being expected fails the test just like a
// missing one.
TEST_F(MergeRowsTest, TheActionsOfARowFollowItsPlanStatusRevisionsAndTools) {
  struct Plan {
    Intent Local, Incoming;
    Action Required;
  };
  struct Case {
    const char* Name;
    // Without a value the snapshot stays empty. The row is then expected to offer the
    // content-merge actions and to leave its intent text empty.
    std::optional<Plan> Planned;
    Tools ToolKind;
    Status State = Status::Pending;
    // Use target depends on the pair: 1 and 2 offer it, 2 and 2 do not. With 0 and 0 Compare goes
    // too, while Use current stays.
    std::uint32_t Current = 1, Target = 2;
    bool ReverseCherryPick = false;
    // A null pointer leaves the item's reference as constructed, while " " stores a blank one.
    // Neither may offer Reset.
    const char* Checkpoint = "cp";
    std::string Expected;
  };
  const Plan editEdit{Intent::Edit, Intent::Edit, Action::ContentMerge};
  // Used once pending and once resolved, so the status alone accounts for the structural choices
  // disappearing in the second case.
  const Plan structural{Intent::Edit, Intent::Delete, Action::ManualStructuralResolution};
  // The entries are positional and Expected comes last, so each one spells out the defaulted
  // members too. A member added in the middle of Case shifts the values of every entry.
  const Case cases[] = {
      {"no plan item: a content merge", std::nullopt, Tools::MergeOnly, Status::Pending, 1, 2, false, "cp",
       "Merge UseTarget UseCurrent Compare Reset"},
      {"no tool", std::nullopt, Tools::None, Status::Pending, 1, 2, false, "cp", "UseTarget UseCurrent Reset"},
      {"blank merge arguments do not merge; blank compare arguments still compare", editEdit, Tools::Blank,
       Status::Pending, 1, 2, false, "cp", "UseTarget UseCurrent Compare Reset"},
      {"a three-way tool hides Merge", editEdit, Tools::ThreeWay, Status::Pending, 1, 2, false, "cp",
       "ThreeWay UseTarget UseCurrent Compare Reset"},
      {"an automatic merge", editEdit, Tools::AutoAndThreeWay, Status::Pending, 1, 2, false, "cp",
       "Auto ThreeWay UseTarget UseCurrent Compare Reset"},
      {"add against add still merges", Plan{Intent::Add, Intent::Add, Action::ManualStructuralResolution},
       Tools::ThreeWay, Status::Pending, 1, 2, false, "cp", "PreserveLocal KeepServer Merge Compare Reset"},
      {"add against edit", Plan{Intent::Add, Intent::Edit, Action::ManualStructuralResolution}, Tools::MergeOnly,
       Status::Pending, 1, 2, false, "cp", "PreserveLocal KeepServer Merge Compare Reset"},
      {"edit against delete", structural, Tools::MergeOnly, Status::Pending, 1, 2, false, "cp",
       "KeepDeletion PreserveLocal Compare Reset"},
      {"delete against edit", Plan{Intent::Delete, Intent::Edit, Action::ManualStructuralResolution}, Tools::MergeOnly,
       Status::Pending, 1, 2, false, "cp", "KeepDeletion KeepServer Compare Reset"},
      {"add against delete", Plan{Intent::Add, Intent::Delete, Action::ManualStructuralResolution}, Tools::MergeOnly,
       Status::Pending, 1, 2, false, "cp", "PreserveLocal KeepServer Compare Reset"},
      {"target not above current", editEdit, Tools::MergeOnly, Status::Pending, 2, 2, false, "cp",
       "Merge UseCurrent Compare Reset"},
      {"reverse cherry-pick: never Use current", editEdit, Tools::MergeOnly, Status::Pending, 1, 2, true, "cp",
       "Merge UseTarget Compare Reset"},
      {"resolved: compare and reset at most", editEdit, Tools::AutoAndThreeWay, Status::Resolved, 1, 2, false, "cp",
       "Compare Reset"},
      {"resolved structural conflict", structural, Tools::MergeOnly, Status::Resolved, 1, 2, false, "cp",
       "Compare Reset"},
      {"failed items offer their actions again", editEdit, Tools::MergeOnly, Status::Failed, 1, 2, false, "cp",
       "Merge UseTarget UseCurrent Compare Reset"},
      {"no checkpoint: no reset", editEdit, Tools::MergeOnly, Status::Pending, 1, 2, false, " ",
       "Merge UseTarget UseCurrent Compare"},
      {"no target revision: nothing to compare", editEdit, Tools::MergeOnly, Status::Pending, 0, 0, false, nullptr,
       "Merge UseCurrent"},
      {"nothing required", Plan{Intent::Delete, Intent::Delete, Action::AutomaticNoOp}, Tools::MergeOnly,
       Status::Pending, 1, 2, false, "cp", "Compare Reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MergeResolutionSession session;
    session.SourceType = c.ReverseCherryPick ? MergeResolutionSessionSourceType::ReverseCherryPick
                                             : MergeResolutionSessionSourceType::AdvanceToLatest;
    MergeResolutionSessionItem item;
    item.WorkspaceRelativePath = "/f.txt";
    item.Status = c.State;
    item.CurrentRevision = c.Current;
    item.TargetRevision = c.Target;
    // The check is needed because building a std::string from a null pointer is undefined.
    if (c.Checkpoint) item.CheckpointRef = std::string(c.Checkpoint);
    // Added to the session even when the case has no plan, so that case covers an item its active
    // snapshot does not mention, not a session without snapshots.
    MergeResolutionPlanSnapshot snapshot;
    if (c.Planned) {
      MergeResolutionPlanItem plan;
      // The plan is tied to the item by this id, not by its path. Without it the row would be
      // built as if there were no plan.
      plan.SessionItemId = item.ItemId;
      plan.LocalIntent = c.Planned->Local;
      plan.IncomingIntent = c.Planned->Incoming;
      plan.RequiredAction = c.Planned->Required;
      snapshot.Items->push_back(plan);
    }
    session.PlanSnapshots->push_back(snapshot);
    // Names the snapshot that counts. The id is taken from the local object, whose copy is already
    // in the list.
    session.ActivePlanSnapshotId = snapshot.SnapshotId;
    session.Items->push_back(item);
    const DiffMergeTools tools = MakeTools(c.ToolKind);
    // The session and tools are handed over by address, so both must outlive the call.
    const SessionItemView row = ItemRows::BuildItemView(item, {&session, &tools, root_.string()});
    EXPECT_EQ(ShownText(row), c.Expected);
    EXPECT_EQ(row.ItemId, item.ItemId);
    // The intent text is empty exactly when the case has no plan, so this checks both directions
    // at once.
    EXPECT_EQ(row.Intent.isEmpty(), !c.Planned);
  }
}

TEST_F(MergeRowsTest, TheTextsOfAState) {
  MergeResolutionSessionItem item;
  item.WorkspaceRelativePath = "/f.txt";
  item.CurrentRevision = 3;
  // The value is above 2147483647, so a conversion through a signed 32-bit number would show
  // -294967296.
  item.TargetRevision = 4000000000u;  // unsigned, in full
  MergeResolutionSession session;
  MergeResolutionPlanSnapshot snapshot;
  MergeResolutionPlanItem plan;
  plan.SessionItemId = item.ItemId;
  plan.LocalIntent = Intent::Rename;
  // A value outside the named intents, expected to appear as its number: "Rename / 12".
  plan.IncomingIntent = static_cast<Intent>(12);
  // Must not be AutomaticNoOp here, since that replaces the resolution text the table checks, as
  // the end of the test shows.
  plan.RequiredAction = Action::ContentMerge;
  snapshot.Items->push_back(plan);
  // A snapshot that is not the active one does not count.
  MergeResolutionPlanSnapshot stale;
  // The copy keeps the item's id, so this plan would match as well. Only its local intent tells
  // them apart: using it would show "Add / 12". It goes in first, so taking the first snapshot
  // found would fail the test.
  MergeResolutionPlanItem old = plan;
  old.LocalIntent = Intent::Add;
  stale.Items->push_back(old);
  session.PlanSnapshots->push_back(stale);
  session.PlanSnapshots->push_back(snapshot);
  session.ActivePlanSnapshotId = snapshot.SnapshotId;

  struct Case {
    const char* Name;
    Status State;
    MergeResolutionStrategy Strategy;
    MergeResolutionStructuralResolution Structural;
    const char* ExpectedState;
    const char* ExpectedResolution;
  };
  using S = MergeResolutionStrategy;
  using R = MergeResolutionStructuralResolution;
  // A resolution by strategy shows only once the item is resolved, but a structural one shows
  // while it is still pending. A structural value without a text falls back to the strategy, so 6
  // with ThreeWay gives "3-way merge".
  const Case cases[] = {
      {"pending", Status::Pending, S::Auto, R::None, "Pending", "-"},
      {"in progress", Status::InProgress, S::ThreeWay, R::None, "In progress", "-"},
      {"failed", Status::Failed, S::ThreeWay, R::None, "Failed", "-"},
      {"resolved by auto merge", Status::Resolved, S::Auto, R::None, "Resolved", "Auto merge"},
      {"resolved by 3-way merge", Status::Resolved, S::ThreeWay, R::None, "Resolved", "3-way merge"},
      {"resolved by merge", Status::Resolved, S::ManualCompare, R::None, "Resolved", "Merge"},
      {"resolved by the target", Status::Resolved, S::ForcedRevision, R::None, "Resolved", "Use target"},
      {"resolved by the current file", Status::Resolved, S::UseCurrent, R::None, "Resolved", "Use current"},
      {"a strategy without a name", Status::Resolved, static_cast<S>(7), R::None, "Resolved", "7"},
      {"a status without a name", static_cast<Status>(9), S::Auto, R::None, "9", "-"},
      {"structural wins over the strategy", Status::Resolved, S::Auto, R::KeepServer, "Resolved", "Keep server"},
      {"structural, unresolved", Status::Pending, S::Auto, R::KeepDeletion, "Pending", "Keep deletion"},
      {"preserve local as add", Status::Resolved, S::Auto, R::PreserveLocalAsAdd, "Resolved", "Preserve local"},
      {"preserve local as edit", Status::Resolved, S::Auto, R::PreserveLocalAsEdit, "Resolved",
       "Preserve local content"},
      {"merged content", Status::Resolved, S::Auto, R::MergeContent, "Resolved", "Merged content"},
      {"a structural value without a text", Status::Resolved, S::ThreeWay, static_cast<R>(6), "Resolved",
       "3-way merge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The item is reused and just these three fields change, so its id still fits the plan and the
    // intent, file and revision texts must stay the same in every case.
    item.Status = c.State;
    item.StrategyUsed = c.Strategy;
    item.StructuralResolution = c.Structural;
    // No tools and an empty root: the texts must come from the item and the session alone.
    const SessionItemView row = ItemRows::BuildItemView(item, {&session, nullptr, ""});
    EXPECT_EQ(row.State, c.ExpectedState);
    EXPECT_EQ(row.Resolution, c.ExpectedResolution);
    EXPECT_EQ(row.Intent, "Rename / 12");
    EXPECT_EQ(row.File, "/f.txt");
    EXPECT_EQ(row.CurrentRevision, "3");
    EXPECT_EQ(row.TargetRevision, "4000000000");
  }
  // A plan that needs nothing says so, whatever the item's own resolution.
  session.PlanSnapshots->back()->Items->front()->RequiredAction = Action::AutomaticNoOp;
  // In the table this value gave "Keep server", so the text expected next shows that the plan
  // takes precedence.
  item.StructuralResolution = R::KeepServer;
  EXPECT_EQ(ItemRows::BuildItemView(item, {&session, nullptr, ""}).Resolution, "No action required");

  EXPECT_EQ(ItemRows::GetPlannerText(MergeResolutionSessionSourceType::ReverseCherryPick), "Reverse Cherry-Pick");
  EXPECT_EQ(ItemRows::GetPlannerText(MergeResolutionSessionSourceType::ManualAdHoc), "Manual Ad Hoc");
  EXPECT_EQ(ItemRows::GetPlannerText(static_cast<MergeResolutionSessionSourceType>(5)), "5");
  ApplyCulture("fr-FR");
  // Both sides are looked up after the switch, so a text kept from the earlier language would not
  // match.
  EXPECT_EQ(ItemRows::GetStatusText(Status::Resolved).toStdString(),
            UIText::GetByKey("MergeResolutionSessionWnd_State_Resolved"));
}

TEST_F(MergeRowsTest, TheToolForAFileAndTheOrderOfItsFiles) {
  DiffMergeTools tools;
  Tool images, text;
  images.Name = "images";
  images.Extensions = std::vector<std::string>{".png"};
  text.Name = "text";
  text.Extensions = std::vector<std::string>{".txt"};
  // The order matters: images goes in first and text last, and the fallbacks below expect one or
  // the other.
  tools.DiffTools->push_back(images);
  tools.DiffTools->push_back(text);
  // The extension is matched without regard to case, so ".PNG" finds the tool listed for ".png".
  EXPECT_EQ(ItemRows::GetPreferredMergeToolForFile(&tools, std::string("/a/B.PNG"))->Name, "images");
  EXPECT_EQ(ItemRows::GetPreferredMergeToolForFile(&tools, std::string("/a/b.cpp"))->Name, "images");  // the favourite
  EXPECT_EQ(ItemRows::GetPreferredMergeToolForFile(&tools, std::string("  "))->Name, "text");          // the planner's
  EXPECT_EQ(ItemRows::GetPreferredMergeToolForFile(&tools, std::nullopt)->Name, "text");
  EXPECT_EQ(ItemRows::GetSelectedPlannerTool(&tools)->Name, "text");
  // A missing tool list gives a null tool, as an empty list does below, so callers have to check
  // before using the result.
  EXPECT_EQ(ItemRows::GetPreferredMergeToolForFile(nullptr, std::string("/a.txt")), nullptr);
  const DiffMergeTools none;
  EXPECT_EQ(ItemRows::GetSelectedPlannerTool(&none), nullptr);

  // The flag is true when %FILE2% comes before the first %FILE1%, in upper or lower case, and both
  // are present. In the second entry they start at 0 and 11, so it is swapped. In the last,
  // %FILE1% starts at 3 and again at 22, around %FILE2% at 14; the first one decides, so it is
  // not.
  const std::pair<const char*, bool> orders[] = {{"\"%FILE1%\" \"%FILE2%\"", false},
                                                 {"%file2% -- %FILE1%", true},
                                                 {"%FILE2%", false},
                                                 {"", false},
                                                 {"-a %FILE1% -b %FILE2% %FILE1%", false}};
  for (const auto& [arguments, swapped] : orders) {
    Tool tool;
    tool.CompareArguments = std::string(arguments);
    EXPECT_EQ(ItemRows::DoesCompareToolUseFile2AsLeft(&tool), swapped) << arguments;
  }
  EXPECT_FALSE(ItemRows::DoesCompareToolUseFile2AsLeft(nullptr));

  EXPECT_EQ(ItemRows::GetWorkspaceFilePath("/w/ws", std::string("/a/b.txt")), "/w/ws/a/b.txt");
  // The C++ literal is a backslash followed by a slash. Both are dropped from the front, and the
  // root's own trailing slash is not doubled.
  EXPECT_EQ(ItemRows::GetWorkspaceFilePath("/w/ws/", std::string("\\/a.txt")), "/w/ws/a.txt");
  EXPECT_EQ(ItemRows::GetWorkspaceFilePath("/w/ws", std::string(" ")), "");
  // An empty root gives an empty path. Joining anyway would yield "/a.txt", a path outside any
  // workspace.
  EXPECT_EQ(ItemRows::GetWorkspaceFilePath("", std::string("/a.txt")), "");
}

// ---- The window on session copies, without a workspace ----

class MergeWindowCopyTest : public MergeRowsTest {
 protected:
  // Attaches the session with a null workspace before loading it. The window has no parent and
  // goes away after it is closed, so callers hold it in a QPointer rather than keep the raw
  // pointer.
  MergeResolutionSessionWnd* Show(const MergeResolutionSession& session) {
    auto* window = new MergeResolutionSessionWnd();
    window->Attach(nullptr, session);
    window->LoadSessionData(session);
    window->show();
    return window;
  }
  // With the defaults the item has no accept step and no output file, so its status alone decides
  // whether it can be applied.
  static MergeResolutionSessionItem Item(Status status, bool needsAccept = false,
                                         std::optional<std::string> output = {}) {
    MergeResolutionSessionItem item;
    item.WorkspaceRelativePath = "/f.txt";
    item.Status = status;
    item.NeedsAcceptStep = needsAccept;
    item.MergeOutputFile = std::move(output);
    return item;
  }
};

TEST_F(MergeWindowCopyTest, ApplyIsEnabledOnlyWhenEveryItemIsResolvedAndItsOutputIsThere) {
  const std::string output = (root_ / "merged.txt").string();
  struct Case {
    const char* Name;
    std::vector<std::optional<MergeResolutionSessionItem>> Items;
    bool Enabled;
  };
  // Missing entries are skipped, yet a list of nothing else counts as empty and cannot be applied.
  // The output file matters for items that still need the accept step: merged.txt exists from
  // SetUp, gone.txt is never written.
  const Case cases[] = {
      {"no items", {}, false},
      {"only missing entries", {std::nullopt, std::nullopt}, false},
      {"all resolved", {Item(Status::Resolved), std::nullopt, Item(Status::Resolved)}, true},
      {"one pending", {Item(Status::Resolved), Item(Status::Pending)}, false},
      {"one failed", {Item(Status::Failed)}, false},
      {"an output to accept that exists", {Item(Status::Resolved, true, output)}, true},
      {"an output to accept that is gone", {Item(Status::Resolved, true, (root_ / "gone.txt").string())}, false},
      {"an output to accept without a name", {Item(Status::Resolved, true, std::string(" "))}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MergeResolutionSession session;
    session.Items = c.Items;
    QPointer<MergeResolutionSessionWnd> window(Show(session));
    // The rule and the button are checked separately, so a button that was not refreshed after
    // loading is noticed.
    EXPECT_EQ(window->CanApplyCurrentSession(), c.Enabled);
    EXPECT_EQ(window->findChild<QPushButton*>("btnApplyMergedItems")->isEnabled(), c.Enabled);
    std::size_t present = 0;
    // Adds 1 for an entry with a value and 0 for a missing one: the "all resolved" case has three
    // entries but two rows.
    for (const auto& item : c.Items) present += item.has_value();
    EXPECT_EQ(window->Rows().size(), present);
    EXPECT_EQ(window->findChild<QLabel*>("tbNoItems")->isVisible(), present == 0);
    window->close();
    // The window may be freed some time after close() returns, so the loop waits for that before
    // the next case opens its own.
    ASSERT_TRUE(WaitFor([&] { return window.isNull(); }));
  }
}

TEST_F(MergeWindowCopyTest, TheHeaderOfASessionCopy) {
  MergeResolutionSession session;
  session.WorkspaceName.reset();
  session.WorkspaceCLId = 17;
  session.Status = MergeResolutionSessionStatus::Failed;
  session.SourceType = MergeResolutionSessionSourceType::ReverseCherryPick;
  // One pending and one resolved item give "0/2": without stored figures the total comes from the
  // items, and being resolved does not by itself count as merged.
  session.Items->push_back(Item(Status::Pending));
  session.Items->push_back(Item(Status::Resolved));
  session.Stats.reset();  // counted from the items: none merged
  QPointer<MergeResolutionSessionWnd> window(Show(session));
  // Reads the label afresh at each call, so the same lambda serves after the reload below. The
  // name must exist, since the result of findChild is used unchecked.
  auto label = [&](const char* name) { return window->findChild<QLabel*>(name)->text(); };
  EXPECT_EQ(label("tbMergedItems"), "0/2");
  EXPECT_EQ(label("tbStatus"), "Failed");
  EXPECT_EQ(label("tbPlanner"), "Reverse Cherry-Pick");
  EXPECT_EQ(label("tbWorkspace"), "");
  EXPECT_EQ(label("tbChangeList"), "-");  // no such change list here
  EXPECT_EQ(label("tbSessionId"), QString::fromStdString(session.SessionId.ToString()));
  EXPECT_TRUE(window->windowTitle().endsWith(label("tbSessionId")));

  // Stored figures take precedence over counting: 1 automatic and 2 manual merges of 5 give "3/5",
  // although the session still holds two items.
  session.Stats = MergeResolutionSessionStats{};
  session.Stats->Total = 5;
  session.Stats->AutoMerged = 1;
  session.Stats->ManualMerged = 2;
  // Loads into the window already shown, which must replace the earlier "0/2" in place.
  window->LoadSessionData(session);
  EXPECT_EQ(label("tbMergedItems"), "3/5");
  window->close();
}

}  // namespace
}  // namespace tavrin::uitest

// Merge-resolution sessions: planning two workspaces' diverging edits, re-planning after the server
// moves on, resolving and resetting items, the drift check, cancelling, pruning, the submit check,
// the sessions file (kept aside when unreadable, intact after a save cut short by a kill).
#include <gtest/gtest.h>

#include <fstream>

#include "Workspace/merge/MergeSessions.h"
#include "Workspace/tests/MergeTestSupport.h"

namespace tavrin::workspacetest {
namespace {

using Intent = MergeResolutionOperationIntent;
using Action = MergeResolutionRequiredAction;
using ItemStatus = MergeResolutionItemStatus;

// Works on plain objects with no workspace or server: the item counters, the source reference
// string, the table from intent pair to required action, and the intent read off a single file
// operation. The other tests meet the same rules again through real requests.
TEST(MergeSessionRulesTest, StatisticsSourceReferencesAndRequiredActions) {
  MergeResolutionSession session;
  // Two items are Resolved on purpose. Their strategy decides the counter: Auto goes to
  // AutoMerged, ThreeWay to ManualMerged.
  for (auto [status, strategy] : {std::pair{ItemStatus::Pending, MergeResolutionStrategy::ManualCompare},
                                  {ItemStatus::Resolved, MergeResolutionStrategy::Auto},
                                  {ItemStatus::Resolved, MergeResolutionStrategy::ThreeWay},
                                  {ItemStatus::InProgress, MergeResolutionStrategy::ManualCompare},
                                  {ItemStatus::Failed, MergeResolutionStrategy::ManualCompare}}) {
    MergeResolutionSessionItem item;
    item.Status = status;
    item.StrategyUsed = strategy;
    session.Items->push_back(item);
  }
  RecalculateMergeResolutionSessionStats(session);
  // The InProgress item shows up in Total alone, so the four counters below add up to 4 while
  // Total is 5. Nothing may rely on the sum matching.
  EXPECT_EQ(session.Stats->Total, 5);
  EXPECT_EQ(session.Stats->Pending, 1);
  EXPECT_EQ(session.Stats->AutoMerged, 1);
  EXPECT_EQ(session.Stats->ManualMerged, 1);
  EXPECT_EQ(session.Stats->Failed, 1);

  RequestCreateMergeResolutionSession request;
  request.WorkspaceCLId = 12;
  request.FileWUIDs = {77, 81};
  // Fields the request leaves unset are left out of the string instead of being written as empty
  // or zero entries.
  EXPECT_EQ(MergeResolutionSessions::BuildMergeResolutionSourceRef(request), "WorkspaceCLId=12;Files=77,81");
  request.SourceChangeListId = 5;
  request.TargetRevision = 3;
  // The directories are set last yet come out before the files: the order of the parts is fixed by
  // the builder, not by the order in which the request is filled.
  request.DirectoryIds = {9};
  EXPECT_EQ(MergeResolutionSessions::BuildMergeResolutionSourceRef(request),
            "WorkspaceCLId=12;SourceChangeListId=5;TargetRevision=3;Directories=9;Files=77,81");

  // The pair is ordered, local first. Edit against an incoming Add is a content merge, but a local
  // Add against an incoming Edit needs a structural choice, so swapping the two arguments changes
  // the answer.
  struct Case {
    Intent Local, Incoming;
    Action Expected;
  } cases[] = {
      {Intent::Edit, Intent::Edit, Action::ContentMerge},
      {Intent::Edit, Intent::Add, Action::ContentMerge},
      {Intent::Delete, Intent::Delete, Action::AutomaticNoOp},
      {Intent::Rename, Intent::Edit, Action::ContentMerge},
      {Intent::Move, Intent::Edit, Action::ContentMerge},
      {Intent::Edit, Intent::Delete, Action::ManualStructuralResolution},
      {Intent::Add, Intent::Edit, Action::ManualStructuralResolution},
      {Intent::Move, Intent::Delete, Action::ManualStructuralResolution},
  };
  for (const Case& c : cases) EXPECT_EQ(GetMergeResolutionRequiredAction(c.Local, c.Incoming), c.Expected);

  // The operation type is the fallback and the move information wins. The same "add" operation
  // reads as Add without MS and as Move once MS is set; below, an "edit" with MD reads as Rename.
  FileOperation move("Game", "main", 1, "w", "/a", 1, "add", 0);
  EXPECT_EQ(GetMergeResolutionOperationIntent(&move), Intent::Add);
  move.MS = std::make_shared<ChangeList::MoveInformation>();
  EXPECT_EQ(GetMergeResolutionOperationIntent(&move), Intent::Move);
  FileOperation rename("Game", "main", 1, "w", "/a", 1, "edit", 1);
  rename.MD = std::make_shared<ChangeList::MoveInformation>();
  EXPECT_EQ(GetMergeResolutionOperationIntent(&rename), Intent::Rename);
  FileOperation lock("Game", "main", 1, "w", "/a", 1, "lock", 1);
  EXPECT_EQ(GetMergeResolutionOperationIntent(&lock), Intent::Unknown);
  // A missing operation is NoOp, which is kept apart from Unknown, the answer for an operation
  // such as "lock" that is present but has no merge meaning. The cast gives the null argument its
  // pointer type.
  EXPECT_EQ(GetMergeResolutionOperationIntent(static_cast<const FileOperation*>(nullptr)), Intent::NoOp);
}

// The plan of two workspaces' diverging edits, re-planned after the server moved on; a resolved
// item keeps its resolution, an unresolved one moves to the new target with its identity.
TEST_F(MergeSessionTest, DivergingEditsArePlannedAndReplanned) {
  // The fixture leaves Bobby with edits to a, b and d based on revision 1, while the server has
  // revision 2 of a and b and has deleted d. An id of 0 means the setup failed, so the test stops
  // there.
  const std::uint64_t id = DivergingEdits();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(Bobby().MergeSessions().CanCreateMergeResolutionSessionForWorkspaceCL(id));
  // Change list 0 is refused as a bad parameter, unlike the FailedParameterValidation further
  // down, which answers a well-formed request that the current state does not allow.
  EXPECT_EQ(RunForResult(Bobby(), CreateRequest(0))->Code, ResultCode::InvalidParameters);
  EXPECT_EQ(RunForResult(Bobby(),
                         std::make_shared<WorkspaceTypedRequest<WorkspaceRequestType::ListMergeResolutionSessions>>())
                ->Code,
            ResultCode::InvalidParameters);

  auto create = CreateRequest(id);
  const auto created = RunForResult(Bobby(), create);
  ASSERT_EQ(created->Code, ResultCode::Ok) << created->ToString();
  ASSERT_TRUE(create->Session);
  // This copy is the reference for the rest of the test. The pointers a and b, taken from it
  // below, are compared with the re-planned items at the end, so it has to outlive them.
  const MergeResolutionSession session = *create->Session;
  EXPECT_EQ(session.WorkspaceCLId, id);
  EXPECT_EQ(session.WorkspaceName, bobby_->Name());
  EXPECT_EQ(session.SourceRef, "WorkspaceCLId=" + std::to_string(id));
  EXPECT_EQ(session.Summary, "bring up to date");
  ASSERT_EQ(session.Items->size(), 3u) << "c has no incoming change";
  const auto* a = ItemOf(session, "/a.txt");
  const auto* b = ItemOf(session, "/b.txt");
  ASSERT_TRUE(a && b);
  for (const auto* item : {a, b}) {
    EXPECT_EQ(item->CurrentRevision, 1u);
    EXPECT_EQ(item->TargetRevision, 2u);
    EXPECT_EQ(item->Status, ItemStatus::Pending);
    // What to do with a file is kept in the plan, not in the item. The two are joined by ItemId,
    // looked up in the active plan.
    const auto* plan = FindActivePlanItem(session, item->ItemId);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->LocalIntent, Intent::Edit);
    EXPECT_EQ(plan->IncomingIntent, Intent::Edit);
    EXPECT_EQ(plan->RequiredAction, Action::ContentMerge);
    EXPECT_EQ(plan->Base->Revision, 1u);
    EXPECT_EQ(plan->Theirs->Revision, 2u);
    EXPECT_EQ(plan->Theirs->Existence, MergeResolutionContentExistence::Present);
    EXPECT_FALSE(plan->DependencyGroupId);
    EXPECT_EQ(plan->LocalOperationIds->size(), 1u);
    // The checkpoint is the file as it was planned.
    EXPECT_EQ(*item->CheckpointRef, CheckpointFolder(session) + "/" + item->ItemId.ToString() + ".txt");
    // Comparing the pointers works because the loop runs over the very pointers a and b, so the
    // expected text follows the item at hand.
    EXPECT_EQ(ReadBytes(*item->CheckpointRef), item == a ? "a-bobby\n" : "b-bobby\n");
  }
  const auto* d = ItemOf(session, "/d.txt");
  ASSERT_TRUE(d);
  const auto* dPlan = FindActivePlanItem(session, d->ItemId);
  ASSERT_TRUE(dPlan);
  // d stays out of the loop above because its server side is a deletion: there is no content to
  // merge, and the Edit and Delete pair calls for a structural choice.
  EXPECT_EQ(dPlan->LocalIntent, Intent::Edit);
  EXPECT_EQ(dPlan->IncomingIntent, Intent::Delete);
  EXPECT_EQ(dPlan->RequiredAction, Action::ManualStructuralResolution);
  EXPECT_EQ(dPlan->Theirs->Existence, MergeResolutionContentExistence::Deleted);
  EXPECT_EQ(session.Stats->Total, 3);
  EXPECT_EQ(session.Stats->Pending, 3);
  // One snapshot per planning round: creating the session stores the first, and the refresh near
  // the end of this test brings the count to 2.
  EXPECT_EQ(session.PlanSnapshots->size(), 1u);

  // The session holds the change list back: another session, a submit, the views' query.
  EXPECT_EQ(RunForResult(Bobby(), CreateRequest(id))->Code, ResultCode::FailedParameterValidation);
  EXPECT_FALSE(Bobby().MergeSessions().CanCreateMergeResolutionSessionForWorkspaceCL(id));
  const auto submitted = SubmitChangeList(Bobby(), id, "too early");
  EXPECT_EQ(submitted->Code, ResultCode::FailedParameterValidation);
  // The message names the session, so the whole text including the id is compared, not just the
  // code.
  EXPECT_EQ(submitted->Msg,
            "Cannot submit change list while merge resolution session " + session.SessionId.ToString() + " is active.");
  ASSERT_TRUE(Bobby().MergeSessions().GetMergeResolutionSessionForWorkspaceCL(id));
  // The session is already on disk when the create request has returned; no shutdown or later save
  // is needed for it.
  EXPECT_NE(ReadBytes(Bobby().MetadataRoot() + "merge-sessions/sessions.json").find(session.SessionId.ToString()),
            std::string::npos);

  // a is kept as it is; the server moves on to revision 3 of a and b.
  auto keep = std::make_shared<RequestUseCurrentMergeResolutionItem>();
  // Resolve a before the server moves on and leave b alone. That order is what lets one refresh
  // show both outcomes, a resolved item and a pending one.
  keep->SessionId = session.SessionId;
  keep->ItemId = a->ItemId;
  keep->Reason = "Resolved by using current file state.";
  ASSERT_EQ(RunForResult(Bobby(), keep)->Code, ResultCode::Ok);
  EXPECT_EQ(keep->Item->Status, ItemStatus::Resolved);
  EXPECT_EQ(keep->Item->StrategyUsed, MergeResolutionStrategy::UseCurrent);
  // The reason given in the request ends up in LastErrorMessage even though the item succeeded, so
  // a filled message alone does not mean a failure.
  EXPECT_EQ(keep->Item->LastErrorMessage, "Resolved by using current file state.");
  AliceSubmitsEdits({{"/a.txt", "a3\n"}, {"/b.txt", "b3\n"}});
  Refresh(Bobby());
  auto refresh = std::make_shared<RequestRefreshMergeResolutionSession>();
  refresh->SessionId = session.SessionId;
  ASSERT_EQ(RunForResult(Bobby(), refresh)->Code, ResultCode::Ok);
  const MergeResolutionSession replanned = *refresh->Session;
  EXPECT_EQ(replanned.PlanSnapshots->size(), 2u);
  const auto* a2 = ItemOf(replanned, "/a.txt");
  const auto* b2 = ItemOf(replanned, "/b.txt");
  ASSERT_TRUE(a2 && b2);
  EXPECT_EQ(a2->ItemId, a->ItemId);
  EXPECT_EQ(a2->TargetRevision, 2u) << "a resolved item keeps its target";
  EXPECT_EQ(a2->Status, ItemStatus::Resolved);
  EXPECT_EQ(a2->StrategyUsed, MergeResolutionStrategy::UseCurrent);
  EXPECT_EQ(b2->ItemId, b->ItemId);
  // b was still Pending, so its target goes from revision 2 to 3 under the same ItemId. a was
  // planned against 2 as well and stays there.
  EXPECT_EQ(b2->TargetRevision, 3u);
  EXPECT_EQ(b2->Status, ItemStatus::Pending);
  // The checkpoint is not taken again on a refresh. A later reset would otherwise restore whatever
  // the file held at re-planning time instead of its first planned state.
  EXPECT_EQ(b2->CheckpointRef, b->CheckpointRef);
  EXPECT_EQ(ReadBytes(*b2->CheckpointRef), "b-bobby\n") << "the checkpoint keeps the file as first planned";
}

// Resolved items return to Pending with the fixed reasons when their file or stored output
// changed; reset puts the checkpoint back; cancel removes the storage folder; structural choices
// are checked against their pair.
TEST_F(MergeSessionTest, DriftResetCancelAndStructuralChoices) {
  const std::uint64_t id = DivergingEdits();
  auto create = CreateRequest(id);
  ASSERT_EQ(RunForResult(Bobby(), create)->Code, ResultCode::Ok);
  const MergeResolutionSession session = *create->Session;
  // The ids are copied out by value because the requests below address items by id, and each
  // answer brings its own item objects.
  const Guid a = ItemOf(session, "/a.txt")->ItemId, b = ItemOf(session, "/b.txt")->ItemId,
             d = ItemOf(session, "/d.txt")->ItemId;

  auto keep = std::make_shared<RequestUseCurrentMergeResolutionItem>();
  keep->SessionId = session.SessionId;
  keep->ItemId = a;
  ASSERT_EQ(RunForResult(Bobby(), keep)->Code, ResultCode::Ok);
  auto target = std::make_shared<RequestAdvanceMergeResolutionItem>();
  target->SessionId = session.SessionId;
  target->ItemId = b;
  // ForcedRevision takes the server's content whole, so no merge tool is passed and the output is
  // exactly "b2\n", the text of target revision 2.
  target->Strategy = static_cast<std::int32_t>(MergeResolutionStrategy::ForcedRevision);
  ASSERT_EQ(RunForResult(Bobby(), target)->Code, ResultCode::Ok);
  ASSERT_TRUE(target->Item);
  EXPECT_EQ(target->Item->Status, ItemStatus::Resolved);
  // Resolved does not yet mean written to the workspace. The result waits in the stored output
  // file until it is accepted, which is why b.txt still holds Bobby's text below.
  EXPECT_TRUE(target->Item->NeedsAcceptStep);
  EXPECT_EQ(*target->Item->MergeOutputFile, CheckpointFolder(session) + "/outputs/" + b.ToString() + ".merged.txt");
  EXPECT_EQ(ReadBytes(*target->Item->MergeOutputFile), "b2\n");
  EXPECT_EQ(ReadBytes(bobby_->Folder() / "b.txt"), "b-bobby\n") << "untouched until applied";
  // The target revision was pulled into a private folder of its own, gone once stored: nothing is
  // left in the shared temporary folder, where another user could have placed a link first.
  EXPECT_EQ(FilesBelow(Bobby().MetadataRoot() + "Tmp"), std::vector<std::string>());
  EXPECT_EQ(FilesBelow(Bobby().MetadataRoot() + "undo"), std::vector<std::string>());
  // Masking with perms::all keeps the nine read, write and execute bits and drops the special
  // ones, so the comparison demands owner access and nothing for group or others.
  EXPECT_EQ(fs::status(Bobby().MetadataRoot() + "undo").permissions() & fs::perms::all, fs::perms::owner_all);
  // A resolved item is not advanced again.
  auto again = std::make_shared<RequestAdvanceMergeResolutionItem>();
  again->SessionId = session.SessionId;
  again->ItemId = b;
  EXPECT_EQ(RunForResult(Bobby(), again)->Code, ResultCode::FailedParameterValidation);

  // Two different kinds of drift, one per item: a loses its match with the workspace file, b keeps
  // its workspace file but loses its stored output. Both must happen after the resolutions and
  // before the Get, whose answer shows the items reopened.
  WriteFile(bobby_->Folder() / "a.txt", "edited after the resolution\n");
  fs::remove(*target->Item->MergeOutputFile);
  const MergeResolutionSession drifted = Get(session.SessionId);
  for (const auto& [path, reason] :
       {std::pair<std::string, std::string>{"/a.txt",
                                            "Workspace file changed since this resolution. Re-merge is required."},
        {"/b.txt", "Resolution output is missing. Re-merge is required."}}) {
    SCOPED_TRACE(path);
    const auto* item = ItemOf(drifted, path);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Status, ItemStatus::Pending);
    EXPECT_EQ(item->LastErrorCode, ResultCode::FailedParameterValidation);
    EXPECT_EQ(item->LastErrorMessage, reason);
    // Reopening also wipes the traces of the old resolution: the strategy falls back to
    // ManualCompare and the output path is cleared, so b no longer points at the removed file.
    EXPECT_EQ(item->StrategyUsed, MergeResolutionStrategy::ManualCompare);
    EXPECT_FALSE(item->MergeOutputFile);
  }

  // Advancing without a tool fails the item; reset brings back the checkpoint.
  auto noTool = std::make_shared<RequestAdvanceMergeResolutionItem>();
  // a can be advanced here because the drift check has put it back to Pending; a resolved item
  // would be refused before the missing tool mattered.
  noTool->SessionId = session.SessionId;
  noTool->ItemId = a;
  noTool->Strategy = 9;
  EXPECT_EQ(RunForResult(Bobby(), noTool)->Code, ResultCode::CannotFindDiffTool);
  // The failure is both returned as the code and recorded on the item, which moves to Failed with
  // its own message. The request still hands the item back.
  EXPECT_EQ(noTool->Item->Status, ItemStatus::Failed);
  EXPECT_EQ(noTool->Item->StrategyUsed, MergeResolutionStrategy::ManualCompare);
  EXPECT_EQ(noTool->Item->LastErrorMessage, "No merge tool was provided for this attempt.");
  auto reset = std::make_shared<RequestResetMergeResolutionItem>();
  reset->SessionId = session.SessionId;
  reset->ItemId = a;
  ASSERT_EQ(RunForResult(Bobby(), reset)->Code, ResultCode::Ok);
  EXPECT_EQ(reset->Item->Status, ItemStatus::Pending);
  EXPECT_EQ(reset->Item->LastErrorCode, ResultCode::Ok);
  // a.txt held "edited after the resolution" until now. Reset overwrites the workspace file, so
  // edits made after planning are lost, and it clears the recorded error as well.
  EXPECT_EQ(ReadBytes(bobby_->Folder() / "a.txt"), "a-bobby\n");

  // Structural choices: a content item has none; d (a local edit of a file deleted on the
  // server) may keep the deletion but not the server's side; advancing it is refused.
  auto choose = [&](const Guid& item, MergeResolutionStructuralResolution choice) {
    // A new request for each call, so an item left over from an earlier choice cannot be mistaken
    // for the answer to this one.
    auto structural = std::make_shared<RequestResolveStructuralMergeResolutionItem>();
    structural->SessionId = session.SessionId;
    structural->ItemId = item;
    structural->Resolution = static_cast<std::int32_t>(choice);
    const ResultCode code = RunForResult(Bobby(), structural)->Code;
    return std::pair{code, structural->Item};
  };
  using Choice = MergeResolutionStructuralResolution;
  // a was edited on both sides, which calls for a content merge, so a structural choice does not
  // apply even though the item is Pending.
  EXPECT_EQ(choose(a, Choice::KeepDeletion).first, ResultCode::FailedParameterValidation);
  EXPECT_EQ(choose(d, Choice::KeepServer).first, ResultCode::FailedParameterValidation);
  // None is not a choice at all and fails as a bad parameter, while KeepServer above is a real
  // choice that does not fit d's pair.
  EXPECT_EQ(choose(d, Choice::None).first, ResultCode::InvalidParameters);
  auto advanceD = std::make_shared<RequestAdvanceMergeResolutionItem>();
  advanceD->SessionId = session.SessionId;
  advanceD->ItemId = d;
  // A tool is supplied so that the refusal must come from d needing a structural choice. Without
  // one, the missing tool could be the cause.
  advanceD->MergeTool = GitMergeFileTool();
  EXPECT_EQ(RunForResult(Bobby(), advanceD)->Code, ResultCode::FailedParameterValidation);
  // The refused attempts above have not changed d: it is still open, and the fitting choice goes
  // through.
  const auto [chosen, item] = choose(d, Choice::KeepDeletion);
  EXPECT_EQ(chosen, ResultCode::Ok);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Status, ItemStatus::Resolved);
  EXPECT_EQ(item->StructuralResolution, Choice::KeepDeletion);
  // A structural choice other than a merge is not checked for drift.
  WriteFile(bobby_->Folder() / "d.txt", "changed again\n");
  // The same kind of late edit sent a back to Pending earlier; here d stays Resolved.
  EXPECT_EQ(ItemOf(Get(session.SessionId), "/d.txt")->Status, ItemStatus::Resolved);

  // The folder path is worked out before the cancel, from the copy of the session, because the
  // session can no longer be fetched afterwards.
  const std::string folder = CheckpointFolder(session);
  ASSERT_TRUE(fs::exists(folder));
  auto cancel = std::make_shared<RequestCancelMergeResolutionSession>();
  cancel->SessionId = session.SessionId;
  ASSERT_EQ(RunForResult(Bobby(), cancel)->Code, ResultCode::Ok);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(ReadBytes(Bobby().MetadataRoot() + "merge-sessions/sessions.json").find(session.SessionId.ToString()),
            std::string::npos);
  EXPECT_EQ(ReadBytes(bobby_->Folder() / "b.txt"), "b-bobby\n") << "cancel leaves the workspace files";
  // A cancelled session is unknown from now on: fetching it and cancelling it a second time both
  // give Failed, so cancel is not repeatable without an error.
  Get(session.SessionId, ResultCode::Failed);
  auto cancelAgain = std::make_shared<RequestCancelMergeResolutionSession>();
  cancelAgain->SessionId = session.SessionId;
  EXPECT_EQ(RunForResult(Bobby(), cancelAgain)->Code, ResultCode::Failed);
  // Cancelling lifts the hold on the change list although its conflicts were never applied to the
  // workspace: this check looks at sessions, and none is left.
  EXPECT_EQ(Bobby().MergeSessions().ValidateWorkspaceCLCanBeSubmitted(id).Code, ResultCode::Ok);
}

// A change list with nothing to advance gets no session; a session whose change list went away is
// pruned with its folder.
TEST_F(MergeSessionTest, NothingToPlanAndStaleSessions) {
  Seed({{"/x.txt", "x1\n"}, {"/y.txt", "y1\n"}});
  // Bobby's edit is based on the current revision of x, so there is no newer server revision to
  // merge. The query below must agree with the refused request and answer false.
  const std::uint64_t current = BobbyEdits({{"/x.txt", "x-bobby\n"}});
  EXPECT_EQ(RunForResult(Bobby(), CreateRequest(current))->Code, ResultCode::FailedParameterValidation);
  EXPECT_TRUE(Bobby().MergeSessions().ListSessions().empty());
  EXPECT_FALSE(Bobby().MergeSessions().CanCreateMergeResolutionSessionForWorkspaceCL(current));

  // Revision 2 of x turns the same change list from one with nothing to plan into one that can
  // have a session.
  AliceSubmitsEdits({{"/x.txt", "x2\n"}});
  Refresh(Bobby());
  auto create = CreateRequest(current);
  ASSERT_EQ(RunForResult(Bobby(), create)->Code, ResultCode::Ok);
  const std::string folder = CheckpointFolder(*create->Session);
  ASSERT_TRUE(fs::exists(folder));
  auto remove = std::make_shared<RequestDeleteWorkspaceCL>();
  remove->ChangeList = Bobby().GetWorkspaceCL(current)->CloneMe();
  remove->RevertFiles = true;
  // The result is not checked here; the assertion below looks at the effect that matters, the
  // change list being gone.
  RunForResult(Bobby(), remove);
  ASSERT_FALSE(Bobby().GetWorkspaceCL(current));
  // The folder is checked after this lookup, so the test holds whether the pruning happens on the
  // deletion or when the sessions are next asked for.
  EXPECT_FALSE(Bobby().MergeSessions().GetMergeResolutionSessionForWorkspaceCL(current));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(Bobby().MergeSessions().ListSessions().empty());
}

// The sessions file: a save cut short by a kill at any of its steps leaves every session there
// was; a file that cannot be read is kept aside rather than dropped.
TEST_F(MergeSessionTest, SessionsFileSurvivesAKilledSaveAndAnUnreadableFileIsKeptAside) {
  Seed({{"/p.txt", "p1\n"}, {"/q.txt", "q1\n"}});
  const std::uint64_t first = BobbyEdits({{"/p.txt", "p-bobby\n"}});
  const std::uint64_t second = BobbyEdits({{"/q.txt", "q-bobby\n"}});
  // Each change list can hold one active session, so the two sessions this test needs require two
  // distinct change lists.
  ASSERT_NE(first, second);
  AliceSubmitsEdits({{"/p.txt", "p2\n"}, {"/q.txt", "q2\n"}});
  Refresh(Bobby());
  auto create = CreateRequest(first);
  ASSERT_EQ(RunForResult(Bobby(), create)->Code, ResultCode::Ok);
  const Guid kept = create->Session->SessionId;
  // The path is read while Bobby is still running, since it is used further down to overwrite the
  // file when he is stopped.
  const std::string sessionsFile = Bobby().MetadataRoot() + "merge-sessions/sessions.json";
  // Bobby is stopped before a separate host process works on the same workspace. Each round of the
  // loop relies on this and stops him again at its end.
  bobby_->Stop();

  // Each round starts from a file holding the first session alone and tries to add the second,
  // being killed one step later than the round before.
  for (int step = 1; step <= 5; ++step) {
    SCOPED_TRACE("killed after step " + std::to_string(step));
    const auto run =
        bobby_->RunHost({"create-session", std::to_string(second)}, "save:sessions.json:" + std::to_string(step));
    // The special exit code proves that the process died at the chosen step. A normal finish or
    // another crash would make the checks below meaningless.
    ASSERT_EQ(run.exitCode, WorkspaceFailpoints::kExitCode) << run.out;
    ASSERT_TRUE(bobby_->Start());
    Refresh(Bobby());
    const auto sessions = Bobby().MergeSessions().ListSessions();
    bool hasFirst = false, hasSecond = false;
    for (const auto& session : sessions) {
      hasFirst = hasFirst || session.SessionId == kept;
      // The second session was created in the other process, so its id is not known here and it is
      // recognised by its change list.
      hasSecond = hasSecond || session.WorkspaceCLId == second;
    }
    EXPECT_TRUE(hasFirst);
    // After steps 1 to 3 the old file is still in place and lists just the first session; after
    // steps 4 and 5 both are there. The first must be present either way.
    EXPECT_EQ(hasSecond, step >= 4) << "the new file is in place from step 4 on";
    // Back to one session for the next round.
    for (const auto& session : sessions)
      if (session.WorkspaceCLId == second) {
        // The loop runs over its own copy of the list, so cancelling does not disturb it. Without
        // the cancel, the next round could not create a session for this change list again.
        auto cancel = std::make_shared<RequestCancelMergeResolutionSession>();
        cancel->SessionId = session.SessionId;
        ASSERT_EQ(RunForResult(Bobby(), cancel)->Code, ResultCode::Ok);
      }
    bobby_->Stop();
  }

  // The text breaks off in the middle of a value, so it cannot be parsed. It is written while
  // Bobby is stopped and met at his next start.
  WriteFile(sessionsFile, "{ \"Version\": 2, \"Sessions\": [ {\"SessionId\": ");
  ASSERT_TRUE(bobby_->Start());
  Refresh(Bobby());
  EXPECT_TRUE(Bobby().MergeSessions().ListSessions().empty());
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(sessionsFile).parent_path()))
    if (entry.path().filename().string().starts_with("sessions.json.unreadable-")) {
      // The part of the name after the prefix is not fixed, hence the search by prefix, which also
      // passes over sessions.json itself. The kept copy must hold the same bytes as the broken
      // file.
      ++aside;
      EXPECT_EQ(ReadBytes(entry.path()), "{ \"Version\": 2, \"Sessions\": [ {\"SessionId\": ");
    }
  // Checked after the loop, because with no copy kept the comparison inside would never run and
  // the test would pass unnoticed.
  EXPECT_EQ(aside, 1);
  auto again = CreateRequest(second);
  EXPECT_EQ(RunForResult(Bobby(), again)->Code, ResultCode::Ok) << "a new file is started";
  // The count is 1, not 2: the first session was lost from the list along with the unreadable file
  // and does not come back when a new file is begun.
  EXPECT_EQ(Bobby().MergeSessions().ListSessions().size(), 1u);
}

}  // namespace
}  // namespace tavrin::workspacetest

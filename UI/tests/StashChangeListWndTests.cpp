// The stash window against a hosted server: alice stashes a change list locally and on the server
// with owners and viewers picked among the server's users and groups, the tags of the description
// listed; the target box offers the stashes bound to the change list (a new revision of one, or
// replacing it) for the location chosen; editing a stash changes its description, owners and
// viewers; an empty description is refused before anything is queued.
#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QRadioButton>

#include "Common/base/TavrinStringExtension.h"
#include "UI/Windows/MultiItemPicker.h"
#include "UI/Windows/Stash/StashChangeListWnd.h"
#include "UI/tests/LiveWorkspaceWindowTestSupport.h"
#include "Workspace/stash/WorkspaceStashes.h"

namespace tavrin::uitest {
namespace {

using StashWnd = StashChangeListWnd;

std::int32_t IdOf(const std::string& name) { return TavrinStringExtension::TavrinHashCode(name); }

class StashWindowTest : public LiveWorkspaceWindowTest {
 protected:
  void SetUp() override {
    LiveWorkspaceWindowTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ConnectController();
    ASSERT_FALSE(HasFatalFailure());
    Seed({{"/a.txt", "a1\n"}, {"/b.txt", "b1\n"}});
    // Alice edits a and deletes b in a change list of her own.
    auto edit = std::make_shared<RequestMarkForEdit>();
    edit->FileWUIDs = workspacetest::WUIDs({"/a.txt"});
    edit->Description = "first pass #issue 1234";
    ASSERT_EQ(workspacetest::RunForResult(Alice(), edit)->Code, ResultCode::Ok);
    changeList_ = Alice().ChangeLists().GetWorkspaceCLContainingFile(Utils::GenerateUID("/a.txt"))->Id;
    auto remove = std::make_shared<RequestMarkForDelete>();
    remove->FileWUIDs = workspacetest::WUIDs({"/b.txt"});
    remove->TargetChangeList = Alice().ChangeLists().GetWorkspaceCL(changeList_)->CloneMe();
    ASSERT_EQ(workspacetest::RunForResult(Alice(), remove)->Code, ResultCode::Ok);
    workspacetest::WriteFile(alice_->Folder() / "a.txt", "a by alice\n");
  }

  StashWnd* OpenForChangeList() {
    auto* window = new StashWnd();
    window->Init(Shared(Alice()), *Alice().ChangeLists().GetWorkspaceCL(changeList_));
    ShowOverOwner(window, owner_.get());
    return window;
  }
  StashWnd* OpenForEdit(std::shared_ptr<const StashChangeList> stash) {
    auto* window = new StashWnd();
    window->InitForEdit(Shared(Alice()), std::move(stash));
    ShowOverOwner(window, owner_.get());
    return window;
  }

  static QStringList Targets(StashWnd* window) {
    QStringList texts;
    auto* box = window->findChild<QComboBox*>("cbStashTarget");
    for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
    return texts;
  }
  static QString Field(StashWnd* window, const char* name) { return window->findChild<QLineEdit*>(name)->text(); }
  static void SetDescription(StashWnd* window, const QString& text) {
    window->findChild<QPlainTextEdit*>("DescriptionTB")->setPlainText(text);
  }

  // Presses the window's confirming button and waits until the request ran and the window closed.
  void Submit(StashWnd* window) {
    QPointer<StashWnd> alive(window);
    window->findChild<QPushButton*>("btnStash")->click();
    // The progress is shown over the window's owner.
    ProcessingRequest* progress = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (progress = ProgressOver<ProcessingRequest>(owner_.get())) != nullptr; }));
    const auto request = progress->BoundRequest();
    ASSERT_TRUE(WaitFor([&] { return alive.isNull(); }, 60000));
    ASSERT_TRUE(request->Completed());
    ASSERT_TRUE(request->Result());
    EXPECT_EQ(request->Result()->Code, ResultCode::Ok) << request->Result()->ToString();
    EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
  }

  StashChangeList::RevisionList Bound(bool local) {
    StashChangeList::RevisionList localStashes, remoteStashes;
    Alice().Stashes().GetAssociatedStashItemsForLocalChangeList(*Alice().ChangeLists().GetWorkspaceCL(changeList_),
                                                                localStashes, remoteStashes);
    return local ? localStashes : remoteStashes;
  }

  std::uint64_t changeList_ = 0;
};

TEST_F(StashWindowTest, StashesLocallyWithOwnersViewersAndTagsAndRevisesTheBoundStashes) {
  StashWnd* window = OpenForChangeList();
  EXPECT_EQ(window->windowTitle(), "Stash change list");
  EXPECT_EQ(window->findChild<QPushButton*>("btnStash")->text(), "Stash");
  EXPECT_TRUE(window->findChild<QRadioButton*>("rbLocal")->isChecked());
  EXPECT_TRUE(window->findChild<QRadioButton*>("rbRemote")->isEnabled());
  ASSERT_EQ(window->Operations().size(), 2u);
  EXPECT_EQ(window->Operations()[0].Op + " " + window->Operations()[0].File, "edit /a.txt");
  EXPECT_EQ(window->Operations()[1].Op + " " + window->Operations()[1].File, "delete /b.txt");
  EXPECT_EQ(window->findChild<QPlainTextEdit*>("DescriptionTB")->toPlainText(), "first pass #issue 1234");
  ASSERT_EQ(window->Tags().size(), 1u);
  EXPECT_EQ(window->Tags()[0].Name + "=" + window->Tags()[0].Value, "issue=1234");
  EXPECT_EQ(Targets(window), (QStringList{"Create new stash"}));
  EXPECT_EQ(Field(window, "tbOwners"), "[user] alice");
  EXPECT_EQ(Field(window, "tbViewers"), "");

  // The tags follow the text.
  SetDescription(window, "first pass #issue 1234 fix #wip\n#7 alpha #7");
  QStringList tags;
  for (const auto& tag : window->Tags()) tags << tag.Name + "=" + tag.Value;
  EXPECT_EQ(tags, (QStringList{"issue=1234", "7=alpha", "wip="}));

  // An empty description is refused and the window stays as it was.
  SetDescription(window, "");
  window->findChild<QPushButton*>("btnStash")->click();
  ErrorMessage* refused = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (refused = FindTopLevel<ErrorMessage>()) != nullptr; }));
  EXPECT_EQ(refused->windowTitle(), "Invalid description");
  refused->close();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
  EXPECT_TRUE(Alice().Stashes().GetAllLocalStashes().empty());

  // Owners picked without alice keep her, last; viewers mix a group and a user.
  Pick(window, "btnModifyOwners", {"[user] bobby"}, {"[user] alice"});
  EXPECT_EQ(Field(window, "tbOwners"), "[user] bobby, [user] alice");
  Pick(window, "btnModifyViewers", {"[user] bobby", "[group] Writers"});
  EXPECT_EQ(Field(window, "tbViewers"), "[group] Writers, [user] bobby");
  SetDescription(window, "  ");  // blanks are a description
  ASSERT_NO_FATAL_FAILURE(Submit(window));

  auto bound = Bound(true);
  ASSERT_EQ(bound.size(), 1u);
  const auto first = bound.front();
  EXPECT_TRUE(first->IsLocal);
  EXPECT_NE(first->Id, 0u);
  EXPECT_EQ(first->Description, "  ");
  EXPECT_EQ(*first->Owners, (std::vector<std::int32_t>{IdOf("bobby"), IdOf("alice")}));
  EXPECT_EQ(*first->Reviewers, (std::vector<std::int32_t>{IdOf("Writers"), IdOf("bobby")}));
  EXPECT_EQ(first->StashOperations->size(), 2u);
  EXPECT_EQ(Alice().ChangeLists().GetWorkspaceCL(changeList_)->Description, "  ")
      << "the change list takes the description";

  // A second stash bound to the change list, its description cut in the target box.
  window = OpenForChangeList();
  const QString name = QString::fromStdString(StashChangeList::FormatId(first->Id));
  EXPECT_EQ(Targets(window), (QStringList{"Add revision to existing stash: " + name + ":   ",
                                          "Replace existing stash: " + name + ":   ", "Create new stash"}));
  EXPECT_EQ(window->findChild<QComboBox*>("cbStashTarget")->currentIndex(), 0);
  // Exactly 100 characters, with a line break: shown whole, the break as a blank, then "...".
  const QString hundred = "line one\nline two " + QString(82, 'x');
  ASSERT_EQ(hundred.size(), 100);
  SetDescription(window, hundred);
  window->findChild<QComboBox*>("cbStashTarget")->setCurrentIndex(2);
  ASSERT_NO_FATAL_FAILURE(Submit(window));
  ASSERT_EQ(Bound(true).size(), 2u);

  // Five targets: each bound stash twice, then a new one. A new revision of the first keeps the
  // stash it revises as its earlier revision.
  window = OpenForChangeList();
  const QStringList targets = Targets(window);
  ASSERT_EQ(targets.size(), 5);
  EXPECT_EQ(window->TargetKinds(), (std::vector<std::string>{"add", "replace", "add", "replace", "create"}));
  const auto second = Bound(true).back();
  EXPECT_TRUE(targets.contains(
      "Add revision to existing stash: " + QString::fromStdString(StashChangeList::FormatId(second->Id)) +
      ": line one line two " + QString(82, 'x') + "..."))
      << targets.join("\n").toStdString();
  const auto at = [&](const std::string& kind, const std::string& guid) {
    for (std::size_t i = 0; i < window->TargetKinds().size(); ++i)
      if (window->TargetKinds()[i] == kind && window->TargetGuids()[i] == guid) return static_cast<int>(i);
    return -1;
  };
  window->findChild<QComboBox*>("cbStashTarget")->setCurrentIndex(at("add", *first->GUID));
  ASSERT_NO_FATAL_FAILURE(Submit(window));
  bound = Bound(true);
  ASSERT_EQ(bound.size(), 2u);
  std::shared_ptr<StashChangeList> revised;
  for (const auto& stash : bound)
    if (stash->NumRevisions() == 2) revised = stash;
  ASSERT_TRUE(revised);
  EXPECT_EQ(revised->PreviousRevisions->back()->GUID, first->GUID);

  // Replacing it drops the stash and its revisions.
  window = OpenForChangeList();
  window->findChild<QComboBox*>("cbStashTarget")->setCurrentIndex(at("replace", *revised->GUID));
  ASSERT_NO_FATAL_FAILURE(Submit(window));
  bound = Bound(true);
  ASSERT_EQ(bound.size(), 2u);
  for (const auto& stash : bound) {
    EXPECT_EQ(stash->NumRevisions(), 1);
    EXPECT_NE(stash->GUID, revised->GUID);
  }
}

// On the server: the target box lists the server's stashes bound to the change list once "Server"
// is chosen; the viewer sees the stash; editing it there changes its description and viewers.
TEST_F(StashWindowTest, StashesOnTheServerForAViewerAndEditsIt) {
  StashWnd* window = OpenForChangeList();
  window->findChild<QRadioButton*>("rbRemote")->setChecked(true);
  EXPECT_EQ(Targets(window), (QStringList{"Create new stash"}));
  Pick(window, "btnModifyViewers", {"[user] bobby"});
  SetDescription(window, "for review #review");
  ASSERT_NO_FATAL_FAILURE(Submit(window));
  auto bound = Bound(false);
  ASSERT_EQ(bound.size(), 1u);
  const auto stash = bound.front();
  EXPECT_FALSE(stash->IsLocal);
  EXPECT_NE(stash->Id, 0u);
  EXPECT_EQ(*stash->Reviewers, std::vector<std::int32_t>{IdOf("bobby")});
  EXPECT_NE(std::find(stash->Owners->begin(), stash->Owners->end(), IdOf("alice")), stash->Owners->end());
  EXPECT_TRUE(Bound(true).empty());
  // Bobby, a viewer, sees it on the server.
  ASSERT_TRUE(workspacetest::OnWorker(Bobby(), [](Workspace& w) { w.Stashes().UpdateActiveRemoteStashes(); }));
  ASSERT_TRUE(Bobby().Stashes().GetRemoteStashByGUID(*stash->GUID));

  // Local shows no bound stash; Server lists it (the first target again).
  window = OpenForChangeList();
  EXPECT_EQ(Targets(window), (QStringList{"Create new stash"}));
  window->findChild<QRadioButton*>("rbRemote")->setChecked(true);
  const QString name = QString::fromStdString(StashChangeList::FormatId(stash->Id));
  EXPECT_EQ(Targets(window),
            (QStringList{"Add revision to existing stash: " + name + ": for review #review",
                         "Replace existing stash: " + name + ": for review #review", "Create new stash"}));
  EXPECT_EQ(window->findChild<QComboBox*>("cbStashTarget")->currentIndex(), 0);
  window->findChild<QRadioButton*>("rbLocal")->setChecked(true);
  EXPECT_EQ(Targets(window), (QStringList{"Create new stash"}));
  window->close();

  // Edit: the location and target are fixed; owners and viewers are named from the user database.
  window = OpenForEdit(stash);
  EXPECT_EQ(window->windowTitle(), "Edit stash change list");
  EXPECT_EQ(window->findChild<QPushButton*>("btnStash")->text(), "Apply");
  EXPECT_TRUE(window->findChild<QRadioButton*>("rbRemote")->isChecked());
  EXPECT_FALSE(window->findChild<QRadioButton*>("rbLocal")->isEnabled());
  EXPECT_FALSE(window->findChild<QComboBox*>("cbStashTarget")->isEnabled());
  EXPECT_EQ(Targets(window), (QStringList{"Edit existing stash: " + name + ": for review #review"}));
  EXPECT_EQ(window->TargetKinds(), std::vector<std::string>{"edit"});
  EXPECT_EQ(Field(window, "tbOwners"), "[user] alice");
  EXPECT_EQ(Field(window, "tbViewers"), "[user] bobby");
  EXPECT_EQ(window->Operations().size(), 2u);
  Pick(window, "btnModifyViewers", {"[group] Writers"});
  SetDescription(window, "reviewed #done");
  ASSERT_NO_FATAL_FAILURE(Submit(window));
  const auto edited = Alice().Stashes().GetRemoteStashByGUID(*stash->GUID);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->Description, "reviewed #done");
  EXPECT_EQ(*edited->Reviewers, (std::vector<std::int32_t>{IdOf("Writers"), IdOf("bobby")}));
}

// Editing a local stash: an empty description is sent as it is; an owner id that names neither a
// user nor a group is not shown and so not sent again.
TEST_F(StashWindowTest, EditingALocalStashSendsWhatItShows) {
  auto stashing = std::make_shared<RequestStashChangeList>();
  stashing->SourceChangeList = Alice().ChangeLists().GetWorkspaceCL(changeList_)->CloneMe();
  stashing->Description = "kept";
  stashing->TargetStashGUID = NewGuidString();
  stashing->Owners = {IdOf("alice"), IdOf("nobody-at-all")};
  stashing->Reviewers = {IdOf("Writers")};
  const auto result = workspacetest::RunForResult(Alice(), stashing);
  const auto* stored = dynamic_cast<const StashChangeListResult*>(result.get());
  ASSERT_TRUE(stored && stored->Code == ResultCode::Ok && stored->NewStashChangeList) << result->ToString();
  const auto stash = Alice().Stashes().GetLocalStashByGUID(*stored->NewStashChangeList->GUID);
  ASSERT_TRUE(stash);

  StashWnd* window = OpenForEdit(stash);
  EXPECT_TRUE(window->findChild<QRadioButton*>("rbLocal")->isChecked());
  EXPECT_EQ(Field(window, "tbOwners"), "[user] alice");
  EXPECT_EQ(Field(window, "tbViewers"), "[group] Writers");
  SetDescription(window, "");
  ASSERT_NO_FATAL_FAILURE(Submit(window));
  const auto edited = Alice().Stashes().GetLocalStashByGUID(*stash->GUID);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->Description, "");
  EXPECT_EQ(*edited->Owners, std::vector<std::int32_t>{IdOf("alice")});
  EXPECT_EQ(*edited->Reviewers, std::vector<std::int32_t>{IdOf("Writers")});
  EXPECT_EQ(StashWnd::ConvertUsersAndGroupsIntoIds({"[user] x", "[group] y", "plain", "[user]z"}),
            (std::vector<std::int32_t>{IdOf("x"), IdOf("y")}));
}

// A change list the workspace's user does not own is refused by the workspace: the progress
// dialog says so and the window closes after it; nothing is stashed.
TEST_F(StashWindowTest, ARefusedStashIsReportedAndTheWindowClosesAfterIt) {
  WorkspaceCL foreign = Alice().ChangeLists().GetWorkspaceCL(changeList_)->CloneMe();
  foreign.User = "bobby";
  auto* window = new StashWnd();
  window->Init(Shared(Alice()), foreign);
  ShowOverOwner(window, owner_.get());
  QPointer<StashWnd> alive(window);
  window->findChild<QPushButton*>("btnStash")->click();
  ErrorMessage* failure = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (failure = FindTopLevel<ErrorMessage>()) != nullptr; }, 60000));
  EXPECT_EQ(failure->windowTitle(), "Failed");
  EXPECT_FALSE(alive.isNull()) << "the window waits for the progress dialog";
  failure->findChild<QPushButton*>("btnOk")->click();
  ASSERT_TRUE(WaitFor([&] { return alive.isNull(); }));
  EXPECT_TRUE(Alice().Stashes().GetAllLocalStashes().empty());

  // Cancel and Escape close without queuing anything.
  for (bool escape : {false, true}) {
    QPointer<StashWnd> other(OpenForChangeList());
    if (escape)
      QTest::keyClick(other.data(), Qt::Key_Escape);
    else
      other->findChild<QPushButton*>("btnCancel")->click();
    ASSERT_TRUE(WaitFor([&] { return other.isNull(); }));
    EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
  }
}

}  // namespace
}  // namespace tavrin::uitest

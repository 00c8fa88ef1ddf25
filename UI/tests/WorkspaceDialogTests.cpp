// The dialogs that queue workspace requests, against a workspace of a hosted server: the
// change-list dialogs (create, edit, delete, choose the change list of new file operations) and
// the ignore-rule dialogs (extension or folder name, exception, preset); what each queues with
// which fields, its input errors, its keys, and what the workspace then holds.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "Common/Json/JsonUtils.h"
#include "TestSupport/Workspaces.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/AddExtensionToIgnore.h"
#include "UI/Windows/AddFileOpsToCL.h"
#include "UI/Windows/AddIgnoreException.h"
#include "UI/Windows/CreateWorkspaceCL.h"
#include "UI/Windows/DeleteWorkspaceCL.h"
#include "UI/Windows/EditWorkspaceCL.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/SelectIgnorePreset.h"
#include "UI/tests/DialogTestSupport.h"

namespace tavrin::uitest {
namespace {

using workspacetest::LiveServer;
using workspacetest::LiveWorkspace;

constexpr const char* kDialogUser = "writer";
constexpr const char* kDialogPassword = "Write.Pass-1";

// Each test gets a hosted server of its own, a workspace opened on it as the writer user, and a
// visible window to own the dialogs. The helpers read the change lists as copies, so a test has to
// fetch them again to see what a request changed.
class WorkspaceDialogTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    server_.Start();
    // A fatal assertion inside a called helper only returns from that helper. Without this check,
    // and the one after CreateUser(), SetUp would go on with a server that is not running or has
    // no such user.
    ASSERT_FALSE(HasFatalFailure());
    server_.CreateUser(kDialogUser, kDialogPassword, true);
    ASSERT_FALSE(HasFatalFailure());
    // The file server connects on its own time. The workspace opened next is given an endpoint for
    // FS-DEFAULT by that name, so SetUp waits up to 30 seconds for the connection to appear.
    ASSERT_TRUE(
        WaitFor([&] { return server_.Server().FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr; }, 30000));
    live_ = std::make_unique<LiveWorkspace>(server_, kDialogUser, kDialogPassword);
    ASSERT_TRUE(live_->Ready());
    // The hosted file server listens on a port of its own choosing.
    ASSERT_TRUE((*live_)->SetFSPreferredEndpoints(
        WorkspaceDesc::PreferredEndpoint{"FS-DEFAULT",
                                         "127.0.0.1:" + std::to_string(server_.FileServer()->ListeningPort())},
        std::nullopt));
    // The dialogs share the workspace with its opener; the test's object owns it.
    workspace_ = std::shared_ptr<Workspace>(&**live_, [](Workspace*) {});
    owner_ = std::make_unique<QWidget>();
    owner_->resize(900, 700);
    owner_->show();
  }
  // The order matters: the owner window goes first, then the shared handle, then the object behind
  // it. workspace_ has a deleter that does nothing, so resetting it frees no workspace. That
  // happens with live_, after which no copy of the handle may be used.
  void TearDown() override {
    owner_.reset();
    workspace_.reset();
    live_.reset();
    UITest::TearDown();
  }
  // Waits until every request queued so far has run.
  void Drain() {
    // The barrier does nothing itself. It is queued behind the requests under test, so its
    // completion shows that those have run, which relies on the queue keeping its order. A timeout
    // is a fatal failure that leaves only this helper, and the calling test continues.
    auto barrier =
        std::make_shared<RequestInvoke>([](Workspace&) -> std::shared_ptr<const TavrinResult> { return nullptr; });
    workspace_->AddRequest(barrier);
    ASSERT_TRUE(WaitFor([&] { return barrier->Completed(); }, 60000));
  }
  std::vector<WorkspaceCL> ChangeLists() const { return workspace_->ChangeLists().CopyWorkspaceChangeLists(); }
  // Gives a copy of the first change list with exactly this description, or nothing. A change list
  // without a description matches no text, not even the empty one.
  std::optional<WorkspaceCL> ChangeListDescribed(const std::string& description) const {
    for (auto& changeList : ChangeLists())
      if (changeList.Description == description) return changeList;
    return std::nullopt;
  }
  // A change list made through the engine with that description.
  WorkspaceCL NewChangeList(const std::string& description) {
    // The new change list is found again by its description, so callers pass one that is not yet
    // in use. The checks are not fatal because the function returns a value; if nothing was made,
    // the caller gets a default WorkspaceCL.
    auto request = std::make_shared<RequestCreateWorkspaceCL>();
    request->Description = description;
    EXPECT_TRUE(workspacetest::RunRequest(*workspace_, request));
    return ChangeListDescribed(description).value_or(WorkspaceCL());
  }
  // A new file on disk, known to the workspace.
  std::uint64_t NewFile(const std::string& name) {
    // Names start with a slash, as in "/new.txt". The slash is cut for the path on disk, because
    // joining a folder with a rooted path would drop the folder. The id is made from the full
    // name, slash included.
    workspacetest::WriteFile(live_->Folder() / name.substr(1), "content of " + name);
    live_->ReconcileAll();
    return Utils::GenerateUID(name);
  }
  // Three things are checked in turn: the request ran, it left a result, and the result is Ok. The
  // request gets its own clone of the target, so the caller's copy stays as it was.
  void MarkForAdd(std::uint64_t wuid, const WorkspaceCL& target) {
    auto request = std::make_shared<RequestMarkForAdd>();
    request->FileWUIDs = {wuid};
    request->TargetChangeList = target.CloneMe();
    ASSERT_TRUE(workspacetest::RunRequest(*workspace_, request));
    ASSERT_TRUE(request->Result());
    ASSERT_EQ(request->Result()->Code, ResultCode::Ok) << request->Result()->ToString();
  }
  // Looks the change list up again by id, since the one passed in is a copy from before the
  // request under test. A change list that no longer exists counts as not holding the file.
  bool Holds(const WorkspaceCL& changeList, std::uint64_t wuid) const {
    for (const auto& each : ChangeLists())
      if (each.Id == changeList.Id) return each.Contains(wuid);
    return false;
  }

  // Members are destroyed in reverse order, so the server, on which the workspace depends, is
  // declared first and goes last.
  LiveServer server_;
  std::unique_ptr<LiveWorkspace> live_;
  std::shared_ptr<Workspace> workspace_;
  std::unique_ptr<QWidget> owner_;
};

// ---- Change lists ----

TEST_F(WorkspaceDialogTest, CreateNeedsADescriptionAndQueuesItAsTyped) {
  auto* dialog = ShowKept(new CreateWorkspaceCL(), owner_.get());
  dialog->Init(ReaderOf(workspace_));
  auto* description = dialog->findChild<QPlainTextEdit*>("tbDescription");
  // The description box has to take the focus by itself when the dialog opens, so that the user
  // can type at once.
  ASSERT_TRUE(WaitFor([&] { return description->hasFocus(); }));
  // Empty: refused, the window stays.
  dialog->findChild<QPushButton*>("btnCreate")->click();
  EXPECT_EQ(CloseError(), "Invalid change list / A description is required");
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(dialog->QueuedRequest());
  // Return belongs to the description: a new line, not a confirmation.
  QTest::keyClicks(description, "   ");
  QTest::keyClick(description, Qt::Key_Return);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(description->toPlainText(), "   \n");
  // Blanks are a description.
  dialog->findChild<QPushButton*>("btnCreate")->click();
  ASSERT_TRUE(WaitFor([&] { return !dialog->isVisible(); }));
  ASSERT_TRUE(dialog->QueuedRequest());
  EXPECT_EQ(dialog->QueuedRequest()->TypeCode(), 2);
  // The cast to a reference throws if a request of another type was queued, so it checks the type
  // as well as giving access to the text.
  EXPECT_EQ(dynamic_cast<RequestCreateWorkspaceCL&>(*dialog->QueuedRequest()).Description, "   \n");
  Drain();
  EXPECT_FALSE(FindTopLevel<ProcessingRequest>());  // no progress dialog
  const auto made = ChangeListDescribed("   \n");
  ASSERT_TRUE(made);
  // Id 0 belongs to the default change list, so a newly made one must have another id.
  EXPECT_NE(made->Id, 0u);

  // Escape queues nothing.
  const std::size_t before = ChangeLists().size();
  auto* cancelled = ShowKept(new CreateWorkspaceCL(), owner_.get());
  cancelled->Init(ReaderOf(workspace_));
  QTest::keyClicks(cancelled->findChild<QPlainTextEdit*>("tbDescription"), "never");
  QTest::keyClick(cancelled, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<CreateWorkspaceCL>() == nullptr; }));
  // Draining before the count gives a request queued by mistake the time to run and show up as an
  // extra change list.
  Drain();
  EXPECT_EQ(ChangeLists().size(), before);
}

TEST_F(WorkspaceDialogTest, EditQueuesTheTextUncheckedAndTheDefaultListKeepsItsOwn) {
  const WorkspaceCL work = NewChangeList("Hero textures");
  // The default change list comes first in the list and has id 0; the assertion below confirms it
  // before the cases rely on it.
  const WorkspaceCL defaultList = ChangeLists().front();
  ASSERT_EQ(defaultList.Id, 0u);
  // typed is what goes into the box and into the request; stored is what the change list must hold
  // once the request has run. The two differ where the workspace ignores the new text.
  struct Case {
    const WorkspaceCL* changeList;
    const char* typed;
    std::string stored;
  };
  // The first two cases act on the same change list in turn: its text is replaced, then emptied,
  // and the empty text is accepted. For the default list the request is queued with "renamed" all
  // the same, but its description stays.
  const Case cases[] = {{&work, "Hero textures, seams fixed", "Hero textures, seams fixed"},
                        {&work, "", ""},
                        {&defaultList, "renamed", *defaultList.Description}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto* dialog = ShowKept(new EditWorkspaceCL(), owner_.get());
    // Fetched anew for each case, because work and defaultList are copies from the start of the
    // test. In the second case the dialog must open with "Hero textures, seams fixed", while work
    // still says "Hero textures". The named vector also keeps both iterators of the search in one
    // container.
    const std::vector<WorkspaceCL> all = ChangeLists();
    const WorkspaceCL current =
        *std::find_if(all.begin(), all.end(), [&](const WorkspaceCL& each) { return each.Id == c.changeList->Id; });
    dialog->Init(ReaderOf(workspace_), current);
    auto* description = dialog->findChild<QPlainTextEdit*>("tbDescription");
    EXPECT_EQ(description->toPlainText().toStdString(), current.Description.value_or(""));
    description->setPlainText(c.typed);
    dialog->findChild<QPushButton*>("btnUpdate")->click();
    ASSERT_TRUE(WaitFor([&] { return !dialog->isVisible(); }));
    auto& queued = dynamic_cast<RequestEditWorkspaceCL&>(*dialog->QueuedRequest());
    EXPECT_EQ(queued.TypeCode(), 3);
    EXPECT_EQ(queued.ChangeList->Id, c.changeList->Id);
    EXPECT_EQ(queued.Description, c.typed);
    Drain();
    for (const auto& each : ChangeLists())
      if (each.Id == c.changeList->Id) {
        EXPECT_EQ(each.Description, c.stored);
      }
  }
}

TEST_F(WorkspaceDialogTest, DeleteMovesTheFilesToTheDefaultListOrRevertsThem) {
  // revert is the state of the check box; stillMarked tells whether the file is still marked for
  // add afterwards, now in the default list.
  struct Case {
    bool revert;
    bool stillMarked;
  };
  // The counter gives each round a file and a change list of its own, such as "/delete1.txt" and
  // "to delete 1", so the second round does not meet what the first left behind.
  int n = 0;
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.revert);
    const std::string file = "/delete" + std::to_string(++n) + ".txt";
    const std::uint64_t wuid = NewFile(file);
    const WorkspaceCL target = NewChangeList("to delete " + std::to_string(n));
    MarkForAdd(wuid, target);
    // The file must be in the change list beforehand, or the checks after the deletion would prove
    // nothing about moving it.
    ASSERT_TRUE(Holds(target, wuid));

    auto* dialog = ShowKept(new DeleteWorkspaceCL(), owner_.get());
    dialog->Init(ReaderOf(workspace_), target);
    auto* revert = dialog->findChild<QCheckBox*>("chkboxRevertOps");
    EXPECT_FALSE(revert->isChecked());
    revert->setChecked(c.revert);
    QTest::keyClick(dialog, Qt::Key_Return);  // Confirm is the default button
    ASSERT_TRUE(WaitFor([&] { return !dialog->isVisible(); }));
    auto& queued = dynamic_cast<RequestDeleteWorkspaceCL&>(*dialog->QueuedRequest());
    EXPECT_EQ(queued.TypeCode(), 4);
    EXPECT_EQ(queued.ChangeList->Id, target.Id);
    EXPECT_EQ(queued.RevertFiles, c.revert);
    Drain();
    for (const auto& each : ChangeLists()) EXPECT_NE(each.Id, target.Id);
    // Without reverting, the file moves to the default list and keeps its mark. With reverting, it
    // is in no pending add: the default list does not hold it and its flag is gone.
    EXPECT_EQ(Holds(ChangeLists().front(), wuid), c.stillMarked);
    EXPECT_EQ((live_->FlagsOf(file) & kMarkedForAdd) != 0, c.stillMarked);
  }
  // The default change list is never deleted; Cancel queues nothing.
  const std::size_t count = ChangeLists().size();
  // Confirming on the default list is allowed in the window, so the proof is the count after
  // draining: whatever was queued has removed nothing.
  auto* onDefault = ShowKept(new DeleteWorkspaceCL(), owner_.get());
  onDefault->Init(ReaderOf(workspace_), ChangeLists().front());
  onDefault->findChild<QPushButton*>("btnConfirm")->click();
  auto* cancelled = ShowKept(new DeleteWorkspaceCL(), owner_.get());
  cancelled->Init(ReaderOf(workspace_), ChangeLists().back());
  cancelled->findChild<QPushButton*>("btnCancel")->click();
  EXPECT_FALSE(cancelled->QueuedRequest());
  Drain();
  EXPECT_EQ(ChangeLists().size(), count);
}

// Shared by the tests of the dialog that picks a change list for file operations. In its list,
// entry 0 stands for a new change list and the workspace's own follow from entry 1, which is why
// the tests set indexes 0 and 1 directly.
class ChooseChangeListTest : public WorkspaceDialogTest {
 protected:
  // The mode and the type of the request have to belong together, or Init() refuses. The request
  // is shared with the dialog, so a test can keep its own pointer and look at the fields the
  // dialog fills in.
  AddFileOpsToCL* Open(int mode, std::shared_ptr<Request> request, bool offerLock) {
    auto* dialog = ShowKept(new AddFileOpsToCL(), owner_.get());
    EXPECT_TRUE(dialog->Init(mode, ReaderOf(workspace_), std::move(request), offerLock));
    return dialog;
  }
  static QComboBox* List(QWidget* d) { return d->findChild<QComboBox*>("ChangeListCB"); }
  static QPlainTextEdit* Description(QWidget* d) { return d->findChild<QPlainTextEdit*>("DescriptionTB"); }
  static QStringList Items(QWidget* d) {
    QStringList items;
    for (int i = 0; i < List(d)->count(); ++i) items << List(d)->itemText(i);
    return items;
  }
};

TEST_F(ChooseChangeListTest, TheListOffersANewChangeListAndTheWorkspacesOwn) {
  // Only the default change list: it is chosen, its description shown but not editable.
  auto* dialog = Open(AddFileOpsToCL::kMarkForAdd, std::make_shared<RequestMarkForAdd>(), false);
  const std::string defaultDescription = ChangeLists().front().Description.value_or("");
  EXPECT_EQ(Items(dialog), (QStringList{"Create new change list", QString::fromStdString(defaultDescription)}));
  // Entry 0 would make a new change list; opening on entry 1 means that the default list is taken
  // unless the user chooses otherwise.
  EXPECT_EQ(List(dialog)->currentIndex(), 1);
  EXPECT_EQ(Description(dialog)->toPlainText().toStdString(), defaultDescription);
  EXPECT_FALSE(Description(dialog)->isEnabled());
  EXPECT_FALSE(dialog->findChild<QCheckBox*>("chkLock")->isVisible());
  // Changing the entry changes the state of the box. Entry 0 gives an empty text that can be
  // edited; going back to entry 1 gives a box that is enabled but read-only, unlike the disabled
  // one at opening.
  List(dialog)->setCurrentIndex(0);
  EXPECT_TRUE(Description(dialog)->isEnabled());
  EXPECT_FALSE(Description(dialog)->isReadOnly());
  EXPECT_EQ(Description(dialog)->toPlainText(), "");
  List(dialog)->setCurrentIndex(1);
  EXPECT_TRUE(Description(dialog)->isEnabled());
  EXPECT_TRUE(Description(dialog)->isReadOnly());
  // A new language: the first entry follows, the selection stays, typed text goes.
  List(dialog)->setCurrentIndex(0);
  Description(dialog)->setPlainText("typed");
  ApplyCulture("fr-FR");
  // The texts follow a change of language with a delay, so the test waits for the first entry
  // instead of reading it at once.
  ASSERT_TRUE(WaitFor([&] {
    return List(dialog)->itemText(0).toStdString() == UIText::GetByKey("ChangeListsView_Menu_CreateNewChangeList");
  }));
  // Guards the wait above: if the French text equalled the English one, the wait would succeed
  // without any update having taken place.
  EXPECT_NE(List(dialog)->itemText(0), "Create new change list");
  EXPECT_EQ(List(dialog)->currentIndex(), 0);
  EXPECT_EQ(Description(dialog)->toPlainText(), "");
  // English comes back before the next dialog, whose entries are compared with English texts.
  ApplyCulture("en-US");
  dialog->close();

  // Long and multi-line descriptions on one line; change lists without a description are left out.
  const std::string longText(101, 'x');
  NewChangeList(longText);
  // The line break of two characters must become one space, not two, just like the single one
  // after "second".
  NewChangeList("first line\r\nsecond\nthird");
  std::vector<WorkspaceCL> given = ChangeLists();
  // This one exists only in the list handed to Init(), not in the workspace. Five entries would be
  // possible, the new one and four change lists, but without a description it is skipped and four
  // remain, in the combo box as well as in Positions().
  WorkspaceCL undescribed;
  undescribed.Id = 77;
  undescribed.Description.reset();
  given.push_back(undescribed);
  auto* listed = ShowKept(new AddFileOpsToCL(), owner_.get());
  ASSERT_TRUE(listed->Init(AddFileOpsToCL::kMarkForEdit, ReaderOf(workspace_), std::make_shared<RequestMarkForEdit>(),
                           true, given));
  EXPECT_EQ(Items(listed), (QStringList{"Create new change list", QString::fromStdString(defaultDescription),
                                        QString(100, 'x') + "...", "first line second third"}));
  EXPECT_EQ(listed->Positions().size(), 4u);
  EXPECT_TRUE(listed->findChild<QCheckBox*>("chkLock")->isVisible());
  EXPECT_FALSE(listed->findChild<QCheckBox*>("chkLock")->isChecked());
  // Ok without a choice does nothing.
  List(listed)->setCurrentIndex(-1);
  EXPECT_FALSE(Description(listed)->isEnabled());
  listed->findChild<QPushButton*>("btnOk")->click();
  EXPECT_TRUE(listed->isVisible());
  EXPECT_FALSE(listed->Queued());
  // Cancel queues nothing either; a request of another mode's type is refused.
  listed->findChild<QPushButton*>("btnCancel")->click();
  EXPECT_FALSE(listed->Queued());
  AddFileOpsToCL mismatched;
  EXPECT_FALSE(mismatched.Init(AddFileOpsToCL::kMarkForEdit, ReaderOf(workspace_),
                               std::make_shared<RequestMarkForAdd>(), true, {}));
  // The request type is one that another mode accepts, so here it is the mode number alone that
  // leads to the refusal.
  EXPECT_FALSE(mismatched.Init(9, ReaderOf(workspace_), std::make_shared<RequestMarkForAdd>(), true, {}));
}

// The three parts build on each other: the change list made by the first is the target of the
// second, and the file added in the first is moved in the third. They cannot be reordered or run
// alone.
TEST_F(ChooseChangeListTest, OkCompletesTheRequestForItsModeAndFollowsIt) {
  const std::uint64_t added = NewFile("/new.txt");
  // Mark for add into a new change list: the request gets no target and the description, its
  // progress shows over the owner, and the workspace then holds a change list with the file.
  auto add = std::make_shared<RequestMarkForAdd>();
  add->FileWUIDs = {added};
  auto* dialog = Open(AddFileOpsToCL::kMarkForAdd, add, false);
  List(dialog)->setCurrentIndex(0);
  Description(dialog)->setPlainText("Add the new file");
  dialog->findChild<QPushButton*>("btnOk")->click();
  // The progress window closes by itself once the request is done, so it is caught and checked
  // right after Ok, before the wait for its end.
  ProcessingRequest* progress = WaitForWindow<ProcessingRequest>();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->OwnerWindow(), owner_.get());
  EXPECT_EQ(progress->BoundRequest(), add);
  // An empty target is how the request asks for a new change list; the description then names it.
  EXPECT_FALSE(add->TargetChangeList);
  EXPECT_EQ(add->Description, "Add the new file");
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }, 60000));
  const auto made = ChangeListDescribed("Add the new file");
  ASSERT_TRUE(made);
  EXPECT_TRUE(Holds(*made, added));

  // Mark for edit into an existing change list, locking as well.
  const std::uint64_t committed = NewFile("/edit.txt");
  {
    // Only a file the server already has can be marked for edit here, so "/edit.txt" is first
    // marked for add in the default list and submitted from there.
    auto submit = std::make_shared<RequestSubmitWorkspaceCL>();
    MarkForAdd(committed, ChangeLists().front());
    submit->ChangeList = ChangeLists().front();
    submit->FileWUIDs = std::vector<std::uint64_t>{committed};
    submit->Description = "edit.txt";
    ASSERT_TRUE(workspacetest::RunRequest(*workspace_, submit));
    ASSERT_EQ(submit->Result()->Code, ResultCode::Ok) << submit->Result()->ToString();
  }
  auto edit = std::make_shared<RequestMarkForEdit>();
  edit->FileWUIDs = {committed};
  auto* editing = Open(AddFileOpsToCL::kMarkForEdit, edit, true);
  const int position = List(editing)->findText("Add the new file");
  // Position -1 would mean not found, 0 is the entry for a new list and 1 the default list, so a
  // change list made by the test has to come after those.
  ASSERT_GT(position, 1);
  List(editing)->setCurrentIndex(position);
  EXPECT_FALSE(Description(editing)->isReadOnly());
  Description(editing)->setPlainText("Add and edit");
  editing->findChild<QCheckBox*>("chkLock")->setChecked(true);
  // Return is sent to the combo box and not to the button, to show that the key confirms from
  // there too.
  QTest::keyClick(List(editing), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return edit->Completed(); }, 60000));
  ASSERT_TRUE(edit->TargetChangeList);
  EXPECT_EQ(edit->TargetChangeList->Id, made->Id);
  EXPECT_TRUE(edit->LockAsWell);
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }, 60000));
  EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
  EXPECT_TRUE(ChangeListDescribed("Add and edit"));  // the existing list took the description
  EXPECT_TRUE((live_->FlagsOf("/edit.txt") & kLocked) != 0);

  // Moving file operations: no progress dialog; an emptied description leaves the target's.
  auto move = std::make_shared<RequestMoveFileOpsToWorkspaceCL>();
  move->FileWUIDs = {added};
  // Made before the dialog opens, so that the dialog's list already contains it.
  const WorkspaceCL target = NewChangeList("Move target");
  auto* moving = Open(AddFileOpsToCL::kMoveFileOps, move, false);
  List(moving)->setCurrentIndex(List(moving)->findText("Move target"));
  Description(moving)->clear();
  moving->findChild<QPushButton*>("btnOk")->click();
  ASSERT_TRUE(WaitFor([&] { return !moving->isVisible(); }));
  EXPECT_TRUE(moving->Queued());
  EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return move->Completed(); }, 60000));
  EXPECT_EQ(move->TargetChangeList->Id, target.Id);
  // The request carries the empty text as it is; that the target is still found as "Move target"
  // below shows that an empty description does not overwrite the stored one.
  EXPECT_EQ(move->Description, "");
  EXPECT_TRUE(Holds(target, added));
  EXPECT_TRUE(ChangeListDescribed("Move target"));
}

// ---- Ignore rules ----

class IgnoreDialogTest : public WorkspaceDialogTest {
 protected:
  // Bundles what the ignore dialogs work on: the workspace, its first repository link, and that
  // link's rule set for the empty path, which is the root. The rule set is looked up through the
  // link, so the link is set first.
  IgnoreRuleEntry Target() const {
    IgnoreRuleEntry target;
    target.TargetWorkspace = ReaderOf(workspace_);
    target.Link = workspace_->Model().CopyListOfRepositoryLinks().front();
    target.RuleSet = target.Link->IgnoreRules()->FindByRepositoryPath("");
    return target;
  }
  // The root rule set of the link's ignore file.
  IgnoreRuleSet StoredRules() const {
    // Reads the file on disk instead of the workspace's memory, so the tests see what was really
    // saved. A file that is absent, cannot be parsed or has no root set gives a default rule set,
    // not a failure.
    const auto text = Utils::ReadAllText(live_->Folder() / ".tavcliignore");
    if (!text) return {};
    auto rules = Utils::DeserializeFromJsonString<IgnoreRules>(*text);
    if (!rules || !rules->RuleSetsByPath) return {};
    const IgnoreRuleSet* set = rules->RuleSetsByPath->Find("");
    return set ? *set : IgnoreRuleSet();
  }
  // Types the text into the dialog's box and presses Enter; the queued request, or the error.
  template <class D>
  std::pair<std::shared_ptr<RequestAddRemoveIgnore>, QString> Add(D* dialog, const char* box, const QString& typed) {
    // The word template is needed because the dialog's type depends on D; without it the compiler
    // would read the bracket after findChild as a comparison.
    auto* edit = dialog->template findChild<QLineEdit*>(box);
    edit->setText(typed);
    QTest::keyClick(edit, Qt::Key_Return);
    // No queued request means the input was refused. The error is then closed, and the dialog must
    // still be open with the typed text unchanged, so that the user can correct it.
    if (!dialog->QueuedRequest()) {
      const QString error = CloseError();
      EXPECT_TRUE(dialog->isVisible());
      EXPECT_EQ(edit->text(), typed);
      return {nullptr, error};
    }
    // The progress runs over the dialog, which closes after it.
    EXPECT_TRUE(WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }, 60000));
    // Once this wait is over the request has run, so callers can look at the ignore file straight
    // away. The dialog is still read after it has closed, so closing must not delete it.
    EXPECT_TRUE(WaitFor([&] { return FindTopLevel<D>() == nullptr; }));
    return {dialog->QueuedRequest(), {}};
  }
};

TEST_F(IgnoreDialogTest, ExtensionsAndFolderNamesAreLowerCasedAndChecked) {
  struct Case {
    bool extensionMode;
    const char* typed;
    const char* queued;  // null: refused
    const char* error;
  };
  // An extension without any dot gets one in front and is lower-cased: "TXT" becomes ".txt". One
  // that starts with a dot is only lower-cased, whatever dots follow, so ".Tar.GZ" passes while
  // "tar.gz", with a dot inside but not in front, is refused. Folder names are only lower-cased,
  // and a slash in them is allowed.
  const Case cases[] = {
      {true, "txt", ".txt", nullptr},
      {true, "TXT", ".txt", nullptr},
      {true, ".TXT", ".txt", nullptr},
      {true, ".Tar.GZ", ".tar.gz", nullptr},
      {true, ".", ".", nullptr},
      {true, "tar.gz", nullptr, "Error / Invalid extension."},
      {true, "", nullptr, "Error / Invalid parameter."},
      {false, "Build/Output", "build/output", nullptr},
      {false, "", nullptr, "Error / Invalid parameter."},
  };
  const IgnoreRuleEntry target = Target();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extensionMode ? "extension " : "folder ") + c.typed);
    auto* dialog = new AddExtensionToIgnore();
    // The label depends on the mode, so both fields are set before the label is updated, and the
    // update comes before the window is shown.
    dialog->Target = target;
    dialog->ExtensionMode = c.extensionMode;
    dialog->UpdateLocalizedLabel();
    ShowKept(dialog, owner_.get());
    EXPECT_EQ(dialog->windowTitle(), "Add extension to ignore");
    EXPECT_EQ(dialog->findChild<QLabel*>("lblLabel")->text(), c.extensionMode ? "Extension:" : "Folder name:");
    const auto [request, error] = Add(dialog, "tbExtension", c.typed);
    if (!c.queued) {
      EXPECT_EQ(error, c.error);
      // A refused dialog stays open, so it is closed here before the next case opens another one.
      dialog->close();
      continue;
    }
    ASSERT_TRUE(request);
    EXPECT_EQ(request->TypeCode(), 22);
    EXPECT_EQ(request->LinkUID, target.Link->UID());
    EXPECT_EQ(request->RuleSetPath, "");
    EXPECT_TRUE(request->Add);
    EXPECT_FALSE(request->RemoveRuleSet);
    EXPECT_FALSE(request->TargetDirectoryWUID);
    // Exactly one of the two lists is filled, depending on the mode, and with a single entry; the
    // other fields must stay empty so that the request adds nothing else.
    EXPECT_EQ(request->Extensions, c.extensionMode ? std::vector<std::string>{c.queued} : std::vector<std::string>{});
    EXPECT_EQ(request->DirectoryNames,
              c.extensionMode ? std::vector<std::string>{} : std::vector<std::string>{c.queued});
    EXPECT_TRUE(request->Exceptions.empty() && request->Directories.empty() && request->Files.empty());
  }
  // What the workspace keeps: each entry once.
  const IgnoreRuleSet stored = StoredRules();
  // Three cases queued ".txt", yet it is kept once, and the entries stand in the order in which
  // they were first added.
  EXPECT_EQ(*stored.Extensions, (std::vector<std::string>{".txt", ".tar.gz", "."}));
  EXPECT_EQ(*stored.DirectoryNames, (std::vector<std::string>{"build/output"}));
}

TEST_F(IgnoreDialogTest, TheLabelFollowsTheLanguageAndEscapeQueuesNothing) {
  auto* dialog = new AddExtensionToIgnore();
  dialog->Target = Target();
  dialog->ExtensionMode = false;
  dialog->UpdateLocalizedLabel();
  ShowKept(dialog, owner_.get());
  ApplyCulture("es-ES");
  auto* label = dialog->findChild<QLabel*>("lblLabel");
  ASSERT_TRUE(WaitFor(
      [&] { return label->text().toStdString() == UIText::GetByKey("AddExtensionToIgnore_Label_FolderName"); }));
  // Makes sure the Spanish text really differs from the English one, or the wait above would pass
  // without the label having changed.
  EXPECT_NE(label->text(), "Folder name:");
  EXPECT_EQ(dialog->windowTitle().toStdString(),
            UIText::GetByKey("AddExtensionToIgnore_Title_Add_extension_to_ignore"));
  ApplyCulture("en-US");
  dialog->findChild<QLineEdit*>("tbExtension")->setText("obj");
  QTest::keyClick(dialog, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<AddExtensionToIgnore>() == nullptr; }));
  EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
  Drain();
  // The dialog was in folder mode, so "obj" would have ended up among the directory names had
  // Escape queued it.
  EXPECT_TRUE(StoredRules().DirectoryNames->empty());
}

TEST_F(IgnoreDialogTest, ExceptionsStartWithASlashAndKeepTheirCase) {
  struct Case {
    const char* typed;  // null: the box as it starts
    const char* queued;
    const char* error;
  };
  // The first character decides and nothing is trimmed, so " /Assets" is refused for its leading
  // blank. The lone slash the box starts with is a valid entry. Empty input has an error of its
  // own, and upper case is kept, unlike in extensions and folder names.
  const Case cases[] = {
      {nullptr, "/", nullptr},
      {"/Assets/Keep.PNG", "/Assets/Keep.PNG", nullptr},
      {" /Assets", nullptr, "Error / Path to file or directory must start with a '/'."},
      {"Assets/Keep.png", nullptr, "Error / Path to file or directory must start with a '/'."},
      {"", nullptr, "Error / Invalid file or directory specified."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed ? c.typed : "(unchanged)");
    auto* dialog = new AddIgnoreException();
    dialog->Init(Target());
    ShowKept(dialog, owner_.get());
    auto* box = dialog->findChild<QLineEdit*>("tbException");
    EXPECT_EQ(box->text(), "/");
    EXPECT_EQ(dialog->windowTitle(), "Add exception");
    // For the null case the box's own text is typed back into it, so the untouched dialog goes
    // through the same steps as the others.
    const auto [request, error] = Add(dialog, "tbException", c.typed ? QString(c.typed) : box->text());
    if (!c.queued) {
      EXPECT_EQ(error, c.error);
      dialog->close();
      continue;
    }
    ASSERT_TRUE(request);
    EXPECT_EQ(request->Exceptions, std::vector<std::string>{c.queued});
    EXPECT_TRUE(request->Extensions.empty() && request->DirectoryNames.empty());
  }
  EXPECT_EQ(*StoredRules().Exceptions, (std::vector<std::string>{"/", "/Assets/Keep.PNG"}));
}

// ---- Presets (no workspace needed) ----

class PresetTest : public UITest {
 protected:
  // The dialog looks for presets in the program's folder and in the working folder, so the test
  // moves to an empty temporary folder and insists that the program's does not exist yet. The old
  // working folder is noted before the move, for TearDown to return to.
  void SetUp() override {
    UITest::SetUp();
    previous_ = QDir::currentPath();
    working_ = MakeTempDir("ui-presets");
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(working_.string())));
    programPresets_ = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath("IgnorePresets");
    ASSERT_FALSE(QFileInfo::exists(programPresets_)) << "left over from another run";
  }
  // The working folder is left before it is deleted, since some systems refuse to remove a current
  // folder. GoogleTest calls TearDown even when SetUp fails, so program presets left by an earlier
  // run are cleared here for the next one. Errors in deleting the temporary folder are ignored.
  void TearDown() override {
    QDir::setCurrent(previous_);
    QDir(programPresets_).removeRecursively();
    std::error_code ec;
    fs::remove_all(working_, ec);
    UITest::TearDown();
  }
  static QComboBox* Box(QWidget* d) { return d->findChild<QComboBox*>("cbIgnorePresets"); }
  // Sorted, so the tests do not depend on the order in which the folder is read. The comparison
  // goes by character code, which puts "Unity.json" before "not an ignore file.txt".
  static QStringList Names(QWidget* d) {
    QStringList names;
    for (int i = 0; i < Box(d)->count(); ++i) names << Box(d)->itemText(i);
    names.sort();
    return names;
  }

  QString previous_;
  fs::path working_;
  QString programPresets_;
};

TEST_F(PresetTest, TheProgramFolderComesFirstAndOnlySelectGivesAPath) {
  // Neither folder: nothing listed; Select does nothing.
  {
    SelectIgnorePreset dialog;
    dialog.show();
    EXPECT_EQ(Box(&dialog)->count(), 0);
    dialog.findChild<QPushButton*>("btnSelect")->click();
    EXPECT_TRUE(dialog.isVisible());
    // The result here is the empty text and not a missing one, the same as the close box gives
    // below.
    EXPECT_EQ(dialog.ChosenPresetPath(), QString());
  }
  // The working folder alone is used.
  workspacetest::WriteFile(working_ / "IgnorePresets" / "Unity.json", "{}");
  // Files are listed whatever their extension or content; the folder made on the next line must
  // not be.
  workspacetest::WriteFile(working_ / "IgnorePresets" / "not an ignore file.txt", "text");
  fs::create_directories(working_ / "IgnorePresets" / "folder");
  struct Case {
    const char* how;
    std::function<void(SelectIgnorePreset&)> close;
    std::optional<bool> chosen;  // none: no result; false: the empty text; true: the path
  };
  // Select and Enter give the path, Cancel and Escape give no result at all, and the close box
  // gives the empty text. Callers can therefore tell a cancelled dialog from one that was merely
  // closed.
  const Case cases[] = {
      {"Select", [](SelectIgnorePreset& d) { d.findChild<QPushButton*>("btnSelect")->click(); }, true},
      {"Enter", [](SelectIgnorePreset& d) { QTest::keyClick(&d, Qt::Key_Return); }, true},
      {"Cancel", [](SelectIgnorePreset& d) { d.findChild<QPushButton*>("btnCancel")->click(); }, std::nullopt},
      {"Escape", [](SelectIgnorePreset& d) { QTest::keyClick(&d, Qt::Key_Escape); }, std::nullopt},
      {"the close box", [](SelectIgnorePreset& d) { d.close(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    SelectIgnorePreset dialog;
    dialog.show();
    ASSERT_TRUE(WaitFor([&] { return Box(&dialog)->hasFocus(); }));
    EXPECT_EQ(Names(&dialog), (QStringList{"Unity.json", "not an ignore file.txt"}));
    EXPECT_EQ(Box(&dialog)->currentIndex(), 0);
    // The second entry is chosen so that a dialog that always returned the first would be noticed.
    // Its name depends on the reading order, so the expected path is built from the entry's own
    // text.
    Box(&dialog)->setCurrentIndex(1);
    const QString expected = dialog.PresetPaths()[1];
    EXPECT_EQ(expected, QDir(QString::fromStdString((working_ / "IgnorePresets").string()))
                            .absoluteFilePath(Box(&dialog)->itemText(1)));
    c.close(dialog);
    EXPECT_FALSE(dialog.isVisible());
    if (!c.chosen) {
      EXPECT_FALSE(dialog.ChosenPresetPath());
    } else
      EXPECT_EQ(dialog.ChosenPresetPath(), *c.chosen ? expected : QString());
  }
  // Started inside a folder whose presets anyone may have put there, the program's own are read.
  workspacetest::WriteFile(fs::path(programPresets_.toStdString()) / "program.json", "{}");
  SelectIgnorePreset dialog;
  EXPECT_EQ(Names(&dialog), QStringList{"program.json"});
}

}  // namespace
}  // namespace tavrin::uitest

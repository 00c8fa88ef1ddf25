// The main road through the desktop client's windows, as a new user walks it (and as the README's
// desktop quick start tells it), against a server hosted in this process with no repository and
// no user but its administrator. Everything goes through the windows: menus, dialogs, views and
// their keys, found by object name. Each step checks what the user sees and saves a picture of the
// window under "journey/" beside the test program.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeView>

#include "TestSupport/Workspaces.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/Administration/GroupAccessModel.h"
#include "UI/Controls/Administration/GroupAccessView.h"
#include "UI/Controls/Administration/GroupAccessViewUC.h"
#include "UI/Controls/Administration/GroupManagementUC.h"
#include "UI/Controls/Administration/RepositoryAdministrationView.h"
#include "UI/Controls/Administration/UserManagementUC.h"
#include "UI/Controls/ChangeListsView/ChangeListsView.h"
#include "UI/Controls/ChangeListsView/ChangeListsView_UC.h"
#include "UI/Controls/InDepthWorkspaceView.h"
#include "UI/Controls/MainWindowTabs/ChangeListInfoUC.h"
#include "UI/Controls/MainWindowTabs/UCTabHistory.h"
#include "UI/Controls/MainWindowTabs/UCTabWorkspaceChanges.h"
#include "UI/Controls/ReconcileWorkspaceView.h"
#include "UI/Controls/StashView/StashView.h"
#include "UI/Controls/StashView/StashViewUC.h"
#include "UI/QtControllerViews.h"
#include "UI/QtDispatcher.h"
#include "UI/Windows/AddFileOpsToCL.h"
#include "UI/Windows/Administration/AddUser.h"
#include "UI/Windows/Administration/AddUserGroup.h"
#include "UI/Windows/Administration/Administration.h"
#include "UI/Windows/Administration/CreateNewRepository.h"
#include "UI/Windows/ChangeListInfo.h"
#include "UI/Windows/ConnectToServer.h"
#include "UI/Windows/CreateWorkspace.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/FileOpErrorReport.h"
#include "UI/Windows/MultiItemPicker.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/RevertFileOps.h"
#include "UI/Windows/Stash/StashChangeListWnd.h"
#include "UI/Windows/SubmitChangeList.h"
#include "UI/tests/UITestSupport.h"
#include "UI/tests/WorkspaceViewTestSupport.h"
#include "Workspace/WorkspaceReader.h"
#include "tavdesk/MainWindow.h"
#include "tavdesk/tests/JourneyTestSupport.h"

namespace tavrin::uitest {
namespace {

using workspacetest::kLiveAdmin;
using workspacetest::kLivePassword;

constexpr const char* kAlice = "alice";
constexpr const char* kAlicePassword = "Alice.Pass-1";
// The name comes back in other texts: the dialog offers the map "Journey-main", and the
// administration trees show "Repository: Journey". Changing it here carries through, since those
// texts are built from this constant.
constexpr const char* kRepository = "Journey";
// Both names are also folder names below folders_, and they must sort in this order: the selector
// lists names in the language's order, and the test takes index 0 for "journey-one" and index 1
// for "journey-two".
constexpr const char* kFirst = "journey-one";
constexpr const char* kSecond = "journey-two";

// With Repositories cleared, the test has to create its repository through the administration
// window, and a row it waits for there cannot have been present from the start.
testsupport::LiveServerOptions EmptyServer() {
  testsupport::LiveServerOptions options;
  options.Repositories.clear();
  // The file server's entry names the port it listens on: the workspaces reach it from there.
  options.NamedFileServerPort = true;
  return options;
}

// The texts of every row of a model, depth first.
QStringList Labels(const QAbstractItemModel& model, const QModelIndex& parent = {}) {
  QStringList labels;
  for (int row = 0; row < model.rowCount(parent); ++row) {
    const QModelIndex at = model.index(row, 0, parent);
    // A row's label goes in before those of its children, so a parent stands directly ahead of its
    // first child. Joined with '|', a repository and its first branch read "Repository:
    // Journey|Branch: main", which the repository step searches for.
    labels << at.data().toString() << Labels(model, at);
  }
  return labels;
}

// Depth-first search in column 0 for an exact label. A row is compared before its children, so
// with duplicates the first in display order wins; an invalid index means the label is nowhere
// below the parent.
QModelIndex FindRow(const QAbstractItemModel& model, const QString& label, const QModelIndex& parent = {}) {
  for (int row = 0; row < model.rowCount(parent); ++row) {
    const QModelIndex at = model.index(row, 0, parent);
    if (at.data().toString() == label) return at;
    if (const QModelIndex below = FindRow(model, label, at); below.isValid()) return below;
  }
  return {};
}

// The fixture holds the server, the folders and the helpers that work the windows; window_ and
// controller_ are inherited. Helpers that use ASSERT_* return void, as GoogleTest requires, and a
// fatal failure in one leaves that helper, not the test body that called it.
class DesktopJourneyTest : public UITest, protected MainWindowJourney {
 protected:
  DesktopJourneyTest() : server_(EmptyServer()) {}

  void SetUp() override {
    UITest::SetUp();
    server_.Start();
    // A fatal failure inside Start() returns from Start() alone. Checking here ends SetUp as well,
    // and GoogleTest then skips the test body but still runs TearDown.
    ASSERT_FALSE(HasFatalFailure());
    folders_ = MakeTempDir("desk-journey");
    pictures_ = fs::path(QCoreApplication::applicationDirPath().toStdString()) / "journey";
    std::error_code ec;
    // Pictures of an earlier run go first, so that the numbered files belong to one run. The
    // error-code overload does not throw, and a folder that does not exist is not an error.
    fs::remove_all(pictures_, ec);
    fs::create_directories(pictures_);
    OpenMainWindow();
  }
  void TearDown() override {
    // The window closes before the folders are removed, because closing it shuts the controller
    // down and the workspaces it works on lie in those folders.
    CloseMainWindow();
    UITest::TearDown();
    std::error_code ec;
    // The error code keeps a file that cannot be deleted from throwing out of TearDown; the result
    // is ignored, so leftovers do not fail the test.
    fs::remove_all(folders_, ec);
  }

  // Waits until the selected workspace runs no request and the status line says it is online. The
  // line follows the workspace on a timer, so it may still read "Online" from before a request that
  // has begun since (a refresh shows a file's new revision in the tree before it raises the
  // workspace's latest change list, which a sync to the latest revision goes to): the workspace
  // itself is asked too.
  void WaitUntilIdle() {
    ASSERT_TRUE(window_->SelectedWorkspace());
    // The shared pointer keeps the reader alive for the whole wait, during which posted calls may
    // run and change what the controller holds.
    const std::shared_ptr<WorkspaceReader> workspace = controller_->GetWorkspace(*window_->SelectedWorkspace());
    ASSERT_TRUE(workspace);
    auto* status = window_->findChild<QLabel*>("tbWorkspaceStatus");
    ASSERT_TRUE(WaitFor(
        [&] { return !workspace->GetCurrentRequestStatus() && status->text() == "Workspace status: Online"; }, 60000))
        << status->text().toStdString();
  }
  // Runs a menu item by its object name without opening the menu. The enabled check matters
  // because a disabled QAction ignores trigger(): without it the failure would show up later, as a
  // dialog that never came.
  void Trigger(const char* item) {
    QAction* action = window_->findChild<QAction*>(item);
    ASSERT_TRUE(action) << item;
    ASSERT_TRUE(action->isEnabled()) << item;
    action->trigger();
  }
  // Saves a picture of the window as "<step>-<name>.png".
  void Picture(QWidget* window, const std::string& name) {
    EXPECT_TRUE(RunPostedCalls());  // the posted repaints run
    const int step = pictureCount_++;
    // The step is written with two digits so that the files sort in the order taken: step 7 gives
    // "0" + "7" and step 12 gives "1" + "2". The first picture is "00-not-connected.png".
    const fs::path file = pictures_ / (std::to_string(step / 10) + std::to_string(step % 10) + "-" + name + ".png");
    EXPECT_TRUE(window->grab().save(QString::fromStdString(file.string()))) << file;
  }
  static void Type(QWidget* dialog, const char* box, const QString& text) {
    auto* edit = dialog->findChild<QLineEdit*>(box);
    ASSERT_TRUE(edit) << box;
    // setText replaces whatever the box held, including a value the dialog filled in beforehand.
    // It raises textChanged but not textEdited, so a dialog that listens for the latter would not
    // notice.
    edit->setText(text);
  }
  static void Click(QWidget* dialog, const char* button) {
    auto* target = dialog->findChild<QPushButton*>(button);
    ASSERT_TRUE(target) << button;
    // click() does nothing on a disabled button and reports nothing, so callers follow it with a
    // wait for its effect, such as the dialog closing.
    target->click();
  }
  // A right press on the row of a list (or its empty space below the rows) and the item chosen.
  static void ChooseFromMenu(QAbstractItemView* list, const QModelIndex& row, QMenu* (*menuOf)(QAbstractItemView*),
                             const char* item) {
    // An invalid index stands for the empty space: 20 pixels from the left and 5 above the bottom,
    // so y is 295 in a viewport 300 high. The rows must not reach down that far, or the press
    // lands on one of them.
    const QPoint at = row.isValid() ? list->visualRect(row).center() : QPoint(20, list->viewport()->height() - 5);
    QTest::mousePress(list->viewport(), Qt::RightButton, {}, at);
    // The menu is looked up after the press, through menuOf, because the two kinds of list keep
    // their menus in different places. A null result fails here with the name of the wanted item.
    QMenu* menu = menuOf(list);
    ASSERT_TRUE(menu) << item;
    QAction* action = menu->findChild<QAction*>(item);
    ASSERT_TRUE(action) << item;
    // The popup is hidden before the action runs, so it is not still open over the dialog that the
    // action brings up.
    menu->hide();
    action->trigger();
  }
  static void Confirm(const QString& title) { Answer(title, true); }

  QString ConnectedTitle(const QString& user) const {
    // Passing both strings to one arg() call fills the two places together, so a '%' followed by a
    // digit in the user name is not taken for another place to fill.
    return QString("Tavrin SCM - Connected as '%1' on '%2'.").arg(user, QString::fromStdString(server_.Endpoint()));
  }
  // Fills in the connection dialog and returns once the title names the user. The flag says
  // whether the certificate question must come: true on the first connection, false once the
  // server's pin has been kept.
  void Connect(const QString& user, const QString& password, bool expectTrustQuestion) {
    Trigger("miConnect");
    ConnectToServer* dialog = WaitForTopLevel<ConnectToServer>();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), "Connect to server");
    Type(dialog, "Server", QString::fromStdString(server_.Endpoint()));
    Type(dialog, "Username", user);
    Type(dialog, "Password", password);
    Picture(dialog, "connect-as-" + user.toStdString());
    // Return in the password box submits the dialog, so this path also covers connecting from the
    // keyboard.
    QTest::keyClick(dialog->findChild<QLineEdit*>("Password"), Qt::Key_Return);
    if (expectTrustQuestion) {
      ConfirmAction* question = WaitForTopLevel<ConfirmAction>();
      ASSERT_TRUE(question);
      EXPECT_EQ(question->windowTitle(), "Trust this server certificate?");
      const QString message = question->findChild<QLabel*>("tbMessage")->text();
      // The question has to show the thumbprint of the very server started by this fixture, since
      // that is what the user compares before agreeing.
      EXPECT_TRUE(message.contains(QString::fromStdString(server_.Thumbprint()))) << message.toStdString();
      Picture(question, "trust-the-server");
      Click(question, "btnConfirm");
    }
    // The title is the sign of success: it changes to the connected form with this user and
    // endpoint. A refused login leaves it different, and the failure then prints the title that
    // was there.
    ASSERT_TRUE(WaitFor([&] { return window_->windowTitle() == ConnectedTitle(user); }, 60000))
        << window_->windowTitle().toStdString();
    // With expectTrustQuestion false this is what catches an unwanted question; with true it shows
    // that the one answered has gone and no second one followed.
    EXPECT_EQ(FindTopLevel<ConfirmAction>(), nullptr);
    WaitForProgressToEnd();
  }

  // Creates the workspace of the repository's map through its dialog; it becomes the selected one.
  void CreateWorkspaceThroughTheDialog(const QString& name) {
    Trigger("miCreateWorkspace");
    CreateWorkspace* dialog = WaitForTopLevel<CreateWorkspace>();
    ASSERT_TRUE(dialog);
    auto* maps = dialog->findChild<QComboBox*>("cbRepositoryMaps");
    // The map is named after the repository and its branch, here "Journey-main". findText returns
    // -1 when there is no such entry, and setting that index would clear the choice, so the index
    // is checked first.
    const int map = maps->findText(QString(kRepository) + "-main");
    ASSERT_GE(map, 0);
    maps->setCurrentIndex(map);
    Type(dialog, "WorkspaceName", name);
    // The workspace's folder is folders_ plus its name. File() builds its paths on the same rule,
    // so the two must change together.
    Type(dialog, "WorkspaceLocation", QString::fromStdString((folders_ / name.toStdString()).string()));
    EXPECT_EQ(dialog->findChild<QLineEdit*>("tbPrimaryFSName")->text(), "FS-DEFAULT");
    Picture(dialog, "create-workspace-" + name.toStdString());
    Click(dialog, "btnCreate");
    WaitForClosed<CreateWorkspace>();
    // The selection is the sign that the workspace was made and loaded. While nothing is selected
    // the optional is empty and compares unequal to the name, so the wait simply goes on.
    ASSERT_TRUE(WaitFor([&] { return window_->SelectedWorkspace() == name.toStdString(); }, 60000));
    WaitForProgressToEnd();
    EXPECT_EQ(window_->findChild<QComboBox*>("cbWorkspaceNames")->currentText(), name);
  }

  // The tree of the workspace, brought forward with every folder open.
  InDepthWorkspaceView& Tree(const char* workspace) {
    InDepthWorkspaceView* view = window_->InDepthView(workspace);
    EXPECT_TRUE(view) << workspace;
    // Opening a folder can reveal more closed folders, so the passes repeat until one opens
    // nothing. With the root and "/src" closed, the first pass opens the root, the second finds
    // and opens "/src", and the third changes nothing and ends the loop.
    for (bool opened = true; opened;) {
      view->UpdateUI();
      opened = false;
      for (auto* row : view->VisibleItems())
        if (auto* directory = row->AsDirectory(); directory && !directory->IsExpanded)
          opened = directory->IsExpanded = true;
    }
    return *view;
  }
  static std::string Label(const WorkspaceView& view, const std::string& path) {
    auto* row = RowOf(view, path);
    // The placeholder cannot equal a real label, so a comparison on a missing row is simply false
    // while polling, and a failure message tells a missing row from a wrong label.
    return row ? row->Content().Text().toStdString() : "<no row>";
  }
  static bool Bold(const WorkspaceView& view, const std::string& path) {
    auto* row = RowOf(view, path);
    const auto* text = row ? row->Content().Find(WorkspaceRowContent::Part::Kind::Text) : nullptr;
    // A missing row, or one without a text part, counts as not bold. A wait for "not bold"
    // therefore also ends when the row is absent; where the row must be there, check its label as
    // well.
    return text && text->Bold;
  }
  static std::optional<WorkspaceOperationKind> Marker(const WorkspaceView& view, const std::string& path) {
    auto* row = RowOf(view, path);
    if (!row || row->Content().Parts.empty()) return std::nullopt;
    // The marker is taken from the first part of the row. Without a row or parts the result is
    // empty, which compares unequal to every operation kind, so callers can compare directly.
    return row->Content().Parts.front().Marker.Kind;
  }
  void Select(WorkspaceView& view, const std::string& path) {
    auto* row = RowOf(view, path);
    ASSERT_TRUE(row) << path;
    view.SelectRow(row);
    // The shortcuts sent next act on the selected row, and the view needs the focus to receive
    // keys as it would from a user.
    view.setFocus();
  }
  void ShowTab(const char* tab) {
    auto* tabs = window_->findChild<QTabWidget*>("theTabControl");
    // The page is found by object name, and those names are case-sensitive and not uniform:
    // "TabChangeLists" and "TabHistory", but "tabStashes".
    tabs->setCurrentWidget(window_->findChild<QWidget*>(tab));
  }
  UCTabWorkspaceChanges& Changes() const { return *window_->findChild<UCTabWorkspaceChanges*>("ucWorkspaceChanges"); }
  // Reads the captions anew at each call, in tab order, so an entry can be picked with a
  // ReconcilePage value such as kModified. The count is part of the caption: "Modified(1)  " with
  // one file, "Modified  " with none.
  std::vector<std::string> ReconcileHeaders() const {
    std::vector<std::string> texts;
    for (int i = 0; i < Changes().ReconcileTabs()->count(); ++i)
      texts.push_back(Changes().ReconcileTabs()->tabText(i).toStdString());
    return texts;
  }
  // Brings the page forward and opens its folders, as Tree() does for the tree. The page number
  // serves both as tab index and as index into the views shown. Those are the selected workspace's
  // views, so select the workspace before calling.
  ReconcileWorkspaceView& Reconcile(ReconcilePage page) {
    ShowTab("TabChangeLists");
    Changes().ReconcileTabs()->setCurrentIndex(page);
    ReconcileWorkspaceView& view = *Changes().ReconcileViewsShown()[page];
    for (bool opened = true; opened;) {
      view.UpdateUI();
      opened = false;
      for (auto* row : view.VisibleItems())
        if (auto* directory = row->AsDirectory(); directory && !directory->IsExpanded)
          opened = directory->IsExpanded = true;
    }
    return view;
  }
  static std::string Text(ChangeListsView::ChangeListsBaseViewItem* row) {
    return row ? row->Content().Text().toStdString() : "<no row>";
  }
  // The leading slash has to go: joining an absolute path with '/' would discard folders_ and the
  // workspace, and "/readme.txt" would point at the root of the disk. The path must not be empty,
  // since substr(1) throws on an empty string.
  fs::path File(const char* workspace, const std::string& path) const { return folders_ / workspace / path.substr(1); }

  // The server is a member, so it lives until the fixture is destroyed, after TearDown has closed
  // the window that talks to it.
  workspacetest::LiveServer server_;
  fs::path folders_, pictures_;
  int pictureCount_ = 0;
};

// Climbs from the list through its parents to the administration page that owns the menu, so the
// same function serves the group list and the user list. It gives null when no such page is found.
QMenu* GroupMenu(QAbstractItemView* list) {
  for (QWidget* parent = list; parent; parent = parent->parentWidget())
    if (auto* page = qobject_cast<AdministrationListUC*>(parent)) return page->ContextMenu();
  return nullptr;
}
QMenu* AccessMenu(QAbstractItemView* list) {
  auto* tree = qobject_cast<GroupAccessView*>(list);
  return tree ? tree->ContextMenu() : nullptr;
}

// One long test, because the steps build on each other: the group needs the repository, alice
// needs the group, the second workspace needs the first one's submit, and the retrieval needs the
// stash. Moving or dropping a step breaks those after it.
TEST_F(DesktopJourneyTest, FromFirstConnectionToSubmittedSyncedAndRevertedFiles) {
  EXPECT_EQ(window_->windowTitle(), "Tavrin SCM - Not connected");
  Picture(window_.get(), "not-connected");

  // 1. Connect as the administrator; the server's certificate is trusted on first use.
  Connect(kLiveAdmin, kLivePassword, true);
  Picture(window_.get(), "connected-as-administrator");

  // 2. Administration: a repository, created with "Create new", shows with its branch "main".
  Trigger("miAdministrationRepositories");
  Administration* admin = WaitForTopLevel<Administration>();
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Tabs()->currentIndex(), Administration::Repositories);
  Click(admin, "btnCreateNewProject");
  CreateNewRepository* createRepository = WaitForTopLevel<CreateNewRepository>();
  ASSERT_TRUE(createRepository);
  Type(createRepository, "ProjectName", kRepository);
  Click(createRepository, "btnCreate");
  WaitForClosed<CreateNewRepository>();
  WaitForProgressToEnd();
  auto* repositories = admin->findChild<RepositoryAdministrationView*>("projectsView");
  ASSERT_TRUE(repositories);
  // The new row arrives some time after the dialog has closed, so the model is polled. The text
  // streamed behind the assertion is built only on failure and then lists what the tree did show.
  ASSERT_TRUE(WaitFor(
      [&] {
        return Labels(*repositories->model())
            .join('|')
            .contains(QString("Repository: %1|Branch: main").arg(kRepository));
      },
      60000))
      << Labels(*repositories->model()).join('|').toStdString();
  Picture(admin, "repository-created");

  // 3. A group "Writers" that may write in the repository.
  admin->Tabs()->setCurrentIndex(Administration::Groups);
  GroupManagementUC* groups = admin->GroupManagement();
  ASSERT_TRUE(groups);
  // The page must be visible before the menu is used, because the press is aimed at a point worked
  // out from the size of the list.
  ASSERT_TRUE(WaitFor([&] { return groups->isVisible(); }));
  ChooseFromMenu(groups->List(), {}, GroupMenu, "miCreateNewGroup");
  AddUserGroup* createGroup = WaitForTopLevel<AddUserGroup>();
  ASSERT_TRUE(createGroup);
  Type(createGroup, "tbGroupName", "Writers");
  Click(createGroup, "btnCreate");
  WaitForClosed<AddUserGroup>();
  WaitForProgressToEnd();
  QModelIndex writers;
  // The lambda stores the index it finds, so the click below uses the one from the last pass. A
  // plain QModelIndex does not survive changes to the model, so use it at once and do not keep it
  // for later steps.
  ASSERT_TRUE(WaitFor([&] { return (writers = FindRow(*groups->List()->model(), "Writers")).isValid(); }, 60000));
  QTest::mouseClick(groups->List()->viewport(), Qt::LeftButton, {}, groups->List()->visualRect(writers).center());
  GroupAccessView* access = groups->AccessTree()->AccessView();
  // The access tree follows the clicked group. Waiting for its name ensures that the rights read
  // and changed below belong to "Writers" and not to a group shown before.
  ASSERT_TRUE(WaitFor([&] { return access->GroupName() == "Writers"; }));
  const QString repositoryRow = QString("Repository: %1").arg(kRepository);
  // Finds the row by its label and reads the access column beside it. The lookup is repeated at
  // each call because the model may be refilled after a change; "(missing)" sets an absent row
  // apart from an empty cell.
  auto accessOf = [&](const QString& label) {
    const QModelIndex row = FindRow(access->Model(), label);
    return row.isValid() ? row.siblingAtColumn(GroupAccessModel::kAccess).data().toString() : QString("(missing)");
  };
  // The starting point is checked first: the new group has no access, so the "*Write" seen later
  // comes from the menu item chosen here.
  ASSERT_TRUE(WaitFor([&] { return accessOf(repositoryRow) == "NoAccess"; })) << accessOf(repositoryRow).toStdString();
  ChooseFromMenu(access, FindRow(access->Model(), repositoryRow), AccessMenu, "miWriteAccess");
  Confirm("Modify access");
  ASSERT_TRUE(WaitFor([&] { return accessOf(repositoryRow) == "*Write"; }, 60000))
      << accessOf(repositoryRow).toStdString();
  Picture(admin, "writers-may-write");

  // 4. The user alice, in the group "Writers".
  admin->Tabs()->setCurrentIndex(Administration::Users);
  UserManagementUC* users = admin->UserManagement();
  ASSERT_TRUE(WaitFor([&] { return users->isVisible(); }));
  ChooseFromMenu(users->List(), {}, GroupMenu, "miCreateNewUser");
  AddUser* createUser = WaitForTopLevel<AddUser>();
  ASSERT_TRUE(createUser);
  EXPECT_EQ(createUser->windowTitle(), "Add new user");
  Type(createUser, "tbUserName", kAlice);
  // The user name and the login name are the same, so the later checks of the title and of the
  // history's user column hold whichever of the two is shown.
  Type(createUser, "tbLoginName", kAlice);
  Type(createUser, "tbPassword", kAlicePassword);
  Click(createUser, "btnSelectGroup");
  MultiItemPicker* picker = WaitForTopLevel<MultiItemPicker>();
  ASSERT_TRUE(picker);
  auto* available = picker->findChild<QListView*>("lbxAvailableChoices");
  const QModelIndex writersChoice = FindRow(*available->model(), "Writers");
  ASSERT_TRUE(writersChoice.isValid());
  available->selectionModel()->select(writersChoice, QItemSelectionModel::Select);
  Click(picker, "btnAdd");
  Click(picker, "btnDone");
  // The picker hands its choice back to the dialog. The user must not be created before the group
  // box reads "Writers", or alice could end up without the right to submit.
  ASSERT_TRUE(WaitFor([&] { return createUser->findChild<QLineEdit*>("tbGroup")->text() == "Writers"; }));
  Picture(createUser, "add-user-alice");
  Click(createUser, "btnCreate");
  WaitForClosed<AddUser>();
  WaitForProgressToEnd();
  ASSERT_TRUE(WaitFor([&] { return FindRow(*users->List()->model(), kAlice).isValid(); }, 60000));
  Picture(admin, "alice-created");
  admin->close();
  WaitForClosed<Administration>();

  // 5. Reconnect as alice: the dialog keeps the server and its pin, so no question comes.
  Trigger("miDisconnect");
  ASSERT_TRUE(WaitFor([&] { return window_->windowTitle() == "Tavrin SCM - Not connected"; }, 60000));
  WaitForProgressToEnd();
  Connect(kAlice, kAlicePassword, false);
  Picture(window_.get(), "connected-as-alice");

  // 6. Two workspaces of the repository's map; the selector lists both.
  CreateWorkspaceThroughTheDialog(kFirst);
  CreateWorkspaceThroughTheDialog(kSecond);
  // The selector is kept for the remaining steps, which switch workspaces through it by index.
  auto* selector = window_->findChild<QComboBox*>("cbWorkspaceNames");
  ASSERT_EQ(selector->count(), 2);
  EXPECT_EQ(selector->itemText(0), kFirst);
  EXPECT_EQ(selector->itemText(1), kSecond);
  Picture(window_.get(), "two-workspaces");

  // 7. Files put in the first workspace's folder show in its tree; Ctrl+A on the root, then Ok on
  // the change-list chooser, marks them for add: bold, with the add marker.
  selector->setCurrentIndex(0);
  // Creating the second workspace left it selected, so the switch to index 0 is a real change.
  // Setting a combo box to its current index raises no signal and would select nothing.
  ASSERT_TRUE(WaitFor([&] { return window_->SelectedWorkspace() == kFirst; }));
  workspacetest::WriteFile(File(kFirst, "/src/hello.txt"), "hello\n");
  workspacetest::WriteFile(File(kFirst, "/readme.txt"), "read me\n");
  ASSERT_TRUE(WaitFor(
      [&] {
        // The tree is opened again in each pass: "/src" may turn up while polling, and a folder
        // that is still closed would hide hello.txt.
        InDepthWorkspaceView& tree = Tree(kFirst);
        return RowOf(tree, "/src/hello.txt") && RowOf(tree, "/readme.txt");
      },
      60000))
      << Rows(Tree(kFirst)).join('|').toStdString();
  // The empty path is the root row, so the command covers both files at once.
  Select(Tree(kFirst), "");
  ASSERT_TRUE(SendKey(Tree(kFirst), Qt::Key_A, Qt::ControlModifier));
  AddFileOpsToCL* chooser = WaitForTopLevel<AddFileOpsToCL>();
  ASSERT_TRUE(chooser);
  EXPECT_EQ(chooser->Mode(), AddFileOpsToCL::kMarkForAdd);
  Picture(chooser, "mark-for-add");
  Click(chooser, "btnOk");
  WaitForClosed<AddFileOpsToCL>();
  WaitForProgressToEnd();
  for (const char* path : {"/src/hello.txt", "/readme.txt"})
    ASSERT_TRUE(WaitFor(
        [&] {
          InDepthWorkspaceView& tree = Tree(kFirst);
          return Bold(tree, path) && Marker(tree, path) == WorkspaceOperationKind::Add;
        },
        60000))
        << path << ": " << Label(Tree(kFirst), path);
  Picture(window_.get(), "files-marked-for-add");

  // 8. The change-list browser shows both in the default change list; "Submit to server" lists the
  // two additions, and once submitted with a description the change list is empty.
  ShowTab("TabChangeLists");
  // The reference is used again in the stash step, after the other workspace has been selected in
  // between. That holds because a workspace's views are kept for as long as it is loaded.
  ChangeListsView& browser = *window_->ChangeListView(kFirst)->View();
  // rfind with position 0 tests for a prefix, so whatever follows the count does not matter.
  // Change list 0 is the default one, and its row is looked up again at each pass instead of being
  // held.
  ASSERT_TRUE(WaitFor([&] { return Text(browser.FindChangeListRow(0)).rfind("default(2)", 0) == 0; }, 60000))
      << Text(browser.FindChangeListRow(0));
  Picture(window_.get(), "default-change-list");
  {
    auto* row = browser.FindChangeListRow(0);
    // The row is turned into a model index and then into its rectangle, so the right click lands
    // on the default change list and the menu is made for that row.
    const QPoint at = browser.visualRect(browser.model()->index(browser.IndexOfRow(row), 0)).center();
    QTest::mouseClick(browser.viewport(), Qt::RightButton, Qt::NoModifier, at);
    QMenu* menu = browser.ContextMenu();
    ASSERT_TRUE(menu);
    QMenu* toServer = menu->findChild<QMenu*>("ChangeListsView_Menu_SubmitToServer");
    ASSERT_TRUE(toServer);
    QAction* submit = toServer->findChild<QAction*>("ChangeListsView_Menu_EntireChangeList");
    ASSERT_TRUE(submit);
    menu->close();
    submit->trigger();
  }
  auto* submit = WaitForTopLevel<tavrin::SubmitChangeList>();
  ASSERT_TRUE(submit);
  ASSERT_EQ(submit->Operations().size(), 2u);
  QStringList submitted;
  for (const auto& operation : submit->Operations()) submitted << operation.Op + " " + operation.File;
  // The order in which the operations are listed is not part of what is checked. Sorting puts "add
  // /readme.txt" ahead of "add /src/hello.txt" whichever came first.
  submitted.sort();
  EXPECT_EQ(submitted, (QStringList{"add /readme.txt", "add /src/hello.txt"}));
  submit->Description()->setPlainText("The first files");
  Picture(submit, "submit");
  Click(submit, "btnSubmit");
  WaitForClosed<tavrin::SubmitChangeList>();
  WaitForProgressToEnd();
  // The space after "default" is what tells the empty list: with operations the text goes on with
  // a bracket, as in "default(2)", and does not match.
  ASSERT_TRUE(WaitFor([&] { return Text(browser.FindChangeListRow(0)).rfind("default ", 0) == 0; }, 60000))
      << Text(browser.FindChangeListRow(0));
  ASSERT_TRUE(WaitFor(
      [&] {
        InDepthWorkspaceView& tree = Tree(kFirst);
        // The label ends with the revision the workspace has and the latest one on the server:
        // "#1/1" is up to date, while the second workspace shows "#0/1" until it syncs. The two
        // leading spaces belong to the text.
        return !Bold(tree, "/src/hello.txt") && Label(tree, "/src/hello.txt") == "  hello.txt #1/1";
      },
      60000))
      << Label(Tree(kFirst), "/src/hello.txt");
  Picture(window_.get(), "submitted");

  // 9. The second workspace's tree shows the files it does not have yet; Ctrl+S on its root brings
  // them to the latest revision, on disk too.
  selector->setCurrentIndex(1);
  ASSERT_TRUE(WaitFor([&] { return window_->SelectedWorkspace() == kSecond; }));
  ASSERT_TRUE(WaitFor([&] { return Label(Tree(kSecond), "/src/hello.txt") == "  hello.txt #0/1"; }, 60000))
      << Rows(Tree(kSecond)).join('|').toStdString();
  // The row can already read "#0/1" while the refresh is still running. The sync must start after
  // that, when the workspace knows the change list it has to go to.
  WaitUntilIdle();
  Picture(window_.get(), "second-workspace-before-sync");
  Select(Tree(kSecond), "");
  ASSERT_TRUE(SendKey(Tree(kSecond), Qt::Key_S, Qt::ControlModifier));
  WaitForProgressToEnd();
  for (const char* path : {"/src/hello.txt", "/readme.txt"})
    ASSERT_TRUE(WaitFor([&] { return Label(Tree(kSecond), path).ends_with(" #1/1"); }, 60000))
        << path << ": " << Label(Tree(kSecond), path);
  // The labels show what the client believes; reading the files proves that the contents reached
  // the disk.
  EXPECT_EQ(workspacetest::ReadBytes(File(kSecond, "/src/hello.txt")), "hello\n");
  EXPECT_EQ(workspacetest::ReadBytes(File(kSecond, "/readme.txt")), "read me\n");
  Picture(window_.get(), "second-workspace-synced");

  // 10. F4 on the file in the tree: the History tab comes forward with alice's one change list,
  // detailed below the list; a double click shows that change list in its own window.
  Select(Tree(kSecond), "/src/hello.txt");
  ASSERT_TRUE(SendKey(Tree(kSecond), Qt::Key_F4));
  auto* tabs = window_->findChild<QTabWidget*>("theTabControl");
  EXPECT_EQ(tabs->currentWidget(), window_->findChild<QWidget*>("TabHistory"));
  auto* history = window_->findChild<UCTabHistory*>("ucHistoryTab");
  ASSERT_TRUE(history);
  ASSERT_TRUE(WaitFor([&] { return history->Rows().size() == 1; }, 60000)) << history->Rows().size();
  // This refers to an entry in the tab's own list and is read again when the details window is
  // compared, so nothing up to there may refill the history.
  const UCTabHistory::HistoryItem& row = history->Rows()[0];
  EXPECT_EQ(row.Revision, "1");
  EXPECT_EQ(row.User, kAlice);
  EXPECT_EQ(row.Op, "add");
  EXPECT_EQ(row.Desc, "The first files");
  // The details are filled after the list, so they are waited for separately; until then there is
  // no change list to read.
  ASSERT_TRUE(WaitFor([&] { return history->Details()->ShownChangeList() != nullptr; }));
  EXPECT_EQ(history->Details()->ShownChangeList()->D, "The first files");
  // The history was asked for one file, but the details show the whole change list, so both
  // additions are expected.
  EXPECT_EQ(history->Details()->Operations().Entries().size(), 2u);
  Picture(window_.get(), "history");
  const QModelIndex first = history->List()->model()->index(0, 0);
  {
    // A double click as the platform delivers it: a click, then the second press as the double click.
    QWidget* viewport = history->List()->viewport();
    const QPoint at = history->List()->visualRect(first).center();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, at);
  }
  ChangeListInfo* details = WaitForTopLevel<ChangeListInfo>();
  ASSERT_TRUE(details);
  ASSERT_TRUE(details->clInfoUC()->ShownChangeList());
  // The window must show the change list of the row that was double-clicked. The row holds the
  // number as text, hence the conversion.
  EXPECT_EQ(std::to_string(details->clInfoUC()->ShownChangeList()->Id), row.CL);
  QStringList files;
  for (const auto& entry : details->clInfoUC()->Operations().Entries())
    files << QString::fromStdString(entry.Op + " " + entry.File);
  files.sort();
  EXPECT_EQ(files, (QStringList{"add /readme.txt", "add /src/hello.txt"}));
  Picture(details, "change-list-details");
  details->close();
  WaitForClosed<ChangeListInfo>();

  // 11. An edit on disk in the first workspace shows under "Modified"; Ctrl+E there opens it for
  // edit (bold in the tree, with the edit marker), and Ctrl+R on it in the tree, then "Revert",
  // puts the server's revision back: the page empties.
  selector->setCurrentIndex(0);
  ASSERT_TRUE(WaitFor([&] { return window_->SelectedWorkspace() == kFirst; }));
  // The edit below has to be noticed on its own, so requests started by selecting the workspace
  // are finished first.
  WaitUntilIdle();
  // The file may be read-only until it is opened for edit, and writing to it would then fail. The
  // add option sets the owner's write bit and leaves the other permissions as they are.
  fs::permissions(File(kFirst, "/readme.txt"), fs::perms::owner_write, fs::perm_options::add);
  workspacetest::WriteFile(File(kFirst, "/readme.txt"), "read me, changed\n");
  ASSERT_TRUE(WaitFor([&] { return ReconcileHeaders()[kModified] == "Modified(1)  "; }, 60000))
      << ::testing::PrintToString(ReconcileHeaders());
  ReconcileWorkspaceView& modified = Reconcile(kModified);
  // The revisions do not move: the file differs on disk, but the workspace still has revision 1
  // and that is the latest.
  EXPECT_EQ(Label(modified, "/readme.txt"), "  readme.txt #1/1");
  Picture(window_.get(), "modified");
  Select(modified, "/readme.txt");
  ASSERT_TRUE(SendKey(modified, Qt::Key_E, Qt::ControlModifier));
  chooser = WaitForTopLevel<AddFileOpsToCL>();
  ASSERT_TRUE(chooser);
  EXPECT_EQ(chooser->Mode(), AddFileOpsToCL::kMarkForEdit);
  Click(chooser, "btnOk");
  WaitForClosed<AddFileOpsToCL>();
  WaitForProgressToEnd();
  // The command was given in the reconcile page, and its effect is checked in the tree, so both
  // views have to follow the same workspace.
  ASSERT_TRUE(WaitFor(
      [&] {
        InDepthWorkspaceView& tree = Tree(kFirst);
        return Bold(tree, "/readme.txt") && Marker(tree, "/readme.txt") == WorkspaceOperationKind::Edit;
      },
      60000))
      << Label(Tree(kFirst), "/readme.txt");
  Picture(window_.get(), "opened-for-edit");
  Select(Tree(kFirst), "/readme.txt");
  ASSERT_TRUE(SendKey(Tree(kFirst), Qt::Key_R, Qt::ControlModifier));
  RevertFileOps* revert = WaitForTopLevel<RevertFileOps>();
  ASSERT_TRUE(revert);
  Picture(revert, "revert");
  Click(revert, "btnRevert");
  WaitForClosed<RevertFileOps>();
  WaitForProgressToEnd();
  // The caption loses its count when the page is empty. The caption and the tree are updated
  // separately, so each gets a wait of its own.
  ASSERT_TRUE(WaitFor([&] { return ReconcileHeaders()[kModified] == "Modified  "; }, 60000))
      << ::testing::PrintToString(ReconcileHeaders());
  ASSERT_TRUE(WaitFor([&] { return !Bold(Tree(kFirst), "/readme.txt"); }, 60000));
  EXPECT_EQ(workspacetest::ReadBytes(File(kFirst, "/readme.txt")), "read me\n");
  Picture(window_.get(), "reverted");

  // 12. Work set aside: hello.txt opened for edit and changed, then "Stash..." on the default
  // change list keeps it on the server; the first workspace's "Stashes" tab lists it.
  Select(Tree(kFirst), "/src/hello.txt");
  ASSERT_TRUE(SendKey(Tree(kFirst), Qt::Key_E, Qt::ControlModifier));
  chooser = WaitForTopLevel<AddFileOpsToCL>();
  ASSERT_TRUE(chooser);
  Click(chooser, "btnOk");
  WaitForClosed<AddFileOpsToCL>();
  WaitForProgressToEnd();
  // Here the file has already been opened for edit; adding the write bit again does no harm and
  // keeps the step independent of how opening treats permissions.
  fs::permissions(File(kFirst, "/src/hello.txt"), fs::perms::owner_write, fs::perm_options::add);
  workspacetest::WriteFile(File(kFirst, "/src/hello.txt"), "hello, half done\n");
  ShowTab("TabChangeLists");
  ASSERT_TRUE(WaitFor([&] { return Text(browser.FindChangeListRow(0)).rfind("default(1)", 0) == 0; }, 60000))
      << Text(browser.FindChangeListRow(0));
  {
    // The row is fetched anew, because the browser has been refilled since the submit and a
    // pointer from that step may no longer be valid.
    auto* row = browser.FindChangeListRow(0);
    const QPoint at = browser.visualRect(browser.model()->index(browser.IndexOfRow(row), 0)).center();
    QTest::mouseClick(browser.viewport(), Qt::RightButton, Qt::NoModifier, at);
    QMenu* menu = browser.ContextMenu();
    ASSERT_TRUE(menu);
    QAction* stash = menu->findChild<QAction*>("ChangeListsView_Menu_Stash");
    ASSERT_TRUE(stash);
    menu->close();
    stash->trigger();
  }
  StashChangeListWnd* stashWindow = WaitForTopLevel<StashChangeListWnd>();
  ASSERT_TRUE(stashWindow);
  EXPECT_TRUE(stashWindow->findChild<QRadioButton*>("rbLocal")->isChecked());
  // The local choice is the default. Checking this button unchecks it, and the stash goes to the
  // server, which lets the other workspace list and retrieve it.
  stashWindow->findChild<QRadioButton*>("rbRemote")->setChecked(true);
  stashWindow->findChild<QPlainTextEdit*>("DescriptionTB")->setPlainText("Half done");
  Picture(stashWindow, "stash");
  Click(stashWindow, "btnStash");
  WaitForClosed<StashChangeListWnd>();
  WaitForProgressToEnd();
  ShowTab("tabStashes");
  StashView* stashes = window_->StashView(kFirst)->View();
  // Joins chosen columns of a row with " | ", so one comparison covers them. Columns 1, 2, 3, 4
  // and 6 give "Server | 1 | alice | journey-one | Half done".
  auto cells = [](StashView::StashBaseViewItem* row, std::initializer_list<int> columns) {
    QStringList texts;
    for (int column : columns) texts << row->Content().Cells[static_cast<std::size_t>(column)];
    return texts.join(" | ").toStdString();
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        // The view is brought up to date in each pass before its rows are counted; otherwise the
        // count could stay at what it was when the wait began.
        stashes->UpdateUI();
        return stashes->VisibleItems().size() == 1;
      },
      60000))
      << stashes->VisibleItems().size();
  EXPECT_EQ(cells(stashes->VisibleItems()[0], {1, 2, 3, 4, 6}),
            std::string("Server | 1 | alice | ") + kFirst + " | Half done");
  Picture(window_.get(), "stashed");

  // 13. The second workspace's "Stashes" tab lists it too; "Retrieve" brings the change into a
  // change list of its own there: the file on disk, bold with the edit marker in the tree.
  selector->setCurrentIndex(1);
  ASSERT_TRUE(WaitFor([&] { return window_->SelectedWorkspace() == kSecond; }));
  WaitUntilIdle();
  ShowTab("tabStashes");
  StashView* secondStashes = window_->StashView(kSecond)->View();
  ASSERT_TRUE(WaitFor(
      [&] {
        secondStashes->UpdateUI();
        return secondStashes->VisibleItems().size() == 1;
      },
      60000))
      << secondStashes->VisibleItems().size();
  // The row pointer comes from the last update and is used for the click below. Do not call
  // UpdateUI in between, since that may replace the rows.
  StashView::StashBaseViewItem* stashRow = secondStashes->VisibleItems()[0];
  EXPECT_EQ(cells(stashRow, {1, 2, 3, 6}), "Server | 1 | alice | Half done");
  {
    const QPoint at =
        secondStashes->visualRect(secondStashes->model()->index(secondStashes->IndexOfRow(stashRow), 0)).center();
    QTest::mouseClick(secondStashes->viewport(), Qt::RightButton, Qt::NoModifier, at);
    QMenu* menu = secondStashes->ContextMenu();
    ASSERT_TRUE(menu);
    QAction* retrieve = menu->findChild<QAction*>("StashView_Menu_Retrieve");
    ASSERT_TRUE(retrieve);
    menu->close();
    retrieve->trigger();
  }
  WaitForProgressToEnd();
  // Retrieving must go through without a question here. A dialog left open would mean that the
  // command is still waiting for an answer.
  EXPECT_EQ(FindTopLevel<ConfirmAction>(), nullptr);
  ASSERT_TRUE(WaitFor(
      [&] {
        InDepthWorkspaceView& tree = Tree(kSecond);
        return Bold(tree, "/src/hello.txt") && Marker(tree, "/src/hello.txt") == WorkspaceOperationKind::Edit;
      },
      60000))
      << Label(Tree(kSecond), "/src/hello.txt");
  // The bytes show that the stashed contents arrived. This workspace had "hello" on disk from its
  // sync, so a mere change of marker would not pass.
  EXPECT_EQ(workspacetest::ReadBytes(File(kSecond, "/src/hello.txt")), "hello, half done\n");
  ShowTab("TabChangeLists");
  ChangeListsView& secondBrowser = *window_->ChangeListView(kSecond)->View();
  QStringList changeLists;
  ASSERT_TRUE(WaitFor(
      [&] {
        // The list is emptied at each pass, or the entries of earlier passes would add up and the
        // size would not stay at one. Change list 0 is left out, so what remains is the retrieved
        // one: "(1)" for its single file, then the stash's description.
        changeLists.clear();
        for (auto* row : secondBrowser.VisibleItems())
          if (auto* changeList = row->AsChangeList(); changeList && changeList->ChangeList->Id != 0)
            changeLists << QString::fromStdString(Text(changeList));
        return changeLists.size() == 1 && changeLists[0].contains("(1) Half done");
      },
      60000))
      << changeLists.join('|').toStdString();
  Picture(window_.get(), "stash-retrieved");
}

}  // namespace
}  // namespace tavrin::uitest

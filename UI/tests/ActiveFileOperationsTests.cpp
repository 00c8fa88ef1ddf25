// The active file operations side tab against a hosted server: the pending operations of every
// user in the workspace's repositories, in path order, narrowed by the filters and counted on the
// filter button; the filters that a live-reconcile view asks for; the context menu of the
// selection; and an administrator deleting operations of other users on the server.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeView>

#include "TestSupport/WorkspaceFileOps.h"
#include "UI/Controls/ActiveFileOperationsUC.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {
namespace {

using workspacetest::kAliceWord;
using workspacetest::kBobbyWord;
using workspacetest::OtherUser;

// The user "alice.b" has its own login because its name contains "alice": the current-user filter
// is checked to match both names.
constexpr const char* kAlicebWord = "Aliceb.Pass-1";

// One row as the list shows it: user, operation, file.
std::string RowText(const FileOpEntry& entry) { return entry.User + " " + entry.Op + " " + entry.File; }

// Entries are matched between lists by SID. The test counts the model's signals to prove that a
// new list is applied as small inserts, removals and changes where possible, since a reset would
// make the selection model drop the user's selection.
TEST_F(UITest, TheRowsFollowANewListByTheirKeySoTheSelectionStays) {
  // The id goes last, into SID, the key of the row. User, workspace, repository and branch are the
  // same for all rows, so two rows with one id can differ just in operation and file.
  auto row = [](std::uint64_t id, const char* op, const char* file) {
    return FileOpEntry{"alice", "ws", "Game", "main", op, file, id};
  };
  ActiveFileOperationsModel model;
  QItemSelectionModel selection(&model);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  // The spies already listen during this first fill, so its signals are counted too; the loop
  // clears the spies before each step to leave them out.
  model.SetEntries({row(1, "add", "/a"), row(2, "edit", "/b"), row(3, "lock", "/c")});
  selection.select(model.index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // The selection is read back as SIDs instead of row numbers, so a selection that moves with its
  // row still compares equal. After "a row before", id 2 sits in row 2 instead of row 1, and the
  // result is still {2}.
  auto selected = [&] {
    std::vector<std::uint64_t> ids;
    for (const QModelIndex& index : selection.selectedRows()) ids.push_back(model.At(index.row()).SID);
    return ids;
  };
  // The four numbers count signals, not rows. Steps build on each other: each new list is compared
  // with the one the step before left in the model, so reordering or removing a step changes what
  // the later ones expect.
  struct Step {
    const char* name;
    std::vector<FileOpEntry> entries;
    int inserts, removals, changes, resets;
    std::vector<std::uint64_t> selected;
  };
  // Traced: putting id 0 in front gives one insert. Dropping id 1 while id 2 turns from edit to
  // lock gives one removal and one change. Going from 0, 2, 3 to 3, 2 removes id 0 and then needs
  // a reset, because the kept rows changed order, and the selection is lost. With id 4 twice the
  // key no longer identifies a row, so the model resets without any finer signal.
  const Step steps[] = {
      {"a row before",
       {row(0, "add", "/0"), row(1, "add", "/a"), row(2, "edit", "/b"), row(3, "lock", "/c")},
       1,
       0,
       0,
       0,
       {2}},
      {"a row gone, the selected one changed",
       {row(0, "add", "/0"), row(2, "lock", "/b"), row(3, "lock", "/c")},
       0,
       1,
       1,
       0,
       {2}},
      {"the same list", {row(0, "add", "/0"), row(2, "lock", "/b"), row(3, "lock", "/c")}, 0, 0, 0, 0, {2}},
      {"rows in another order", {row(3, "lock", "/c"), row(2, "lock", "/b")}, 0, 1, 0, 1, {}},
      {"an id twice", {row(4, "add", "/d"), row(4, "add", "/e")}, 0, 0, 0, 1, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    inserted.clear();
    removed.clear();
    changed.clear();
    reset.clear();
    model.SetEntries(step.entries);
    EXPECT_EQ(model.Entries(), step.entries);
    EXPECT_EQ(inserted.count(), step.inserts);
    EXPECT_EQ(removed.count(), step.removals);
    EXPECT_EQ(changed.count(), step.changes);
    EXPECT_EQ(reset.count(), step.resets);
    EXPECT_EQ(selected(), step.selected);
  }
  // The model still holds the list of the last step, so row 0 is the first of the two entries with
  // id 4, "/d".
  EXPECT_EQ(model.data(model.index(0, ActiveFileOperationsModel::kFile), Qt::ToolTipRole).toString(), "/d");
  EXPECT_EQ(model.headerData(ActiveFileOperationsModel::kOp, Qt::Horizontal, Qt::DisplayRole).toString(), "Op");
}

// SetUp leaves six pending operations on the server, and a test then calls Show to log in as the
// user whose view it checks. Members are destroyed in reverse order, so the server outlives
// alice's client and whatever else still uses it.
class ActiveFileOperationsTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    server_.Start();
    // A fatal failure inside Start returns from Start alone, so it has to be looked for here to
    // end SetUp as well.
    ASSERT_FALSE(HasFatalFailure());
    // The file server must exist, and the main server must know it under the name FS-DEFAULT,
    // before files are submitted below. Both come up in their own time, hence the two long waits.
    ASSERT_TRUE(WaitFor([&] { return server_.FileServer() != nullptr; }, 30000));
    ASSERT_TRUE(
        WaitFor([&] { return server_.Server().FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr; }, 30000));
    server_.CreateUser("alice", kAliceWord);
    server_.CreateUser("alice.b", kAlicebWord);
    server_.CreateUser("bobby", kBobbyWord);
    ASSERT_EQ(server_.Admin()->SetRepositoryAccess("Writers", "Game", AccessLevel::Write, false).Code, ResultCode::Ok);
    // Operations of three users (through their own protocol clients, from the workspace "other-ws").
    alice_ = std::make_unique<OtherUser>(server_, "alice", kAliceWord);
    // The three files must be in the repository before they can be opened for edit, lock and
    // delete with 1 as the last argument. New files are opened for add with 0. Submit gives 0 when
    // it fails.
    ASSERT_NE(alice_->Submit(server_, {{"/docs/readme.txt", "r"}, {"/src/main.cpp", "m"}, {"/src/util.cpp", "u"}}), 0u);
    ASSERT_TRUE(alice_->Open("/src/main.cpp", "edit", 1));
    ASSERT_TRUE(alice_->Open("/src/util.cpp", "lock", 1));
    ASSERT_TRUE(alice_->Open("/docs/readme.txt", "delete", 1));
    ASSERT_TRUE(alice_->Open("/src/new.cpp", "add", 0));
    // These two clients end with SetUp, yet their operations stay pending on the server and are
    // expected in every test. Alice's client is kept as a member because ServerOperationCount asks
    // through it.
    OtherUser aliceB(server_, "alice.b", kAlicebWord);
    ASSERT_TRUE(aliceB.Open("/docs/alpha.txt", "add", 0));
    OtherUser bobby(server_, "bobby", kBobbyWord);
    ASSERT_TRUE(bobby.Open("/assets/logo.png", "add", 0));
  }
  // The order matters: the handler holds a plain pointer to the tab, so it is removed before the
  // tab is destroyed, and the tab goes before the workspace it shows is shut down. The null checks
  // cover a test that ended before Show made a workspace.
  void TearDown() override {
    if (workspace_) workspace_->RemoveHandler(handle_);
    tab_.reset();
    if (workspace_) workspace_->Shutdown();
    workspace_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    UITest::TearDown();
  }

  // A workspace of "Game" logged in as the user and refreshed, shown by the tab as the main window
  // shows the selected one (its change notifications reach the tab from the worker).
  void Show(const std::string& user, const std::string& password) {
    folder_ = MakeTempDir("active-ops");
    workspace_ = std::make_shared<Workspace>();
    WorkspaceDesc settings = workspacetest::MakeSettings(workspacetest::UniqueName("ops"), folder_);
    settings.Username = user;
    ASSERT_TRUE(workspace_->Initialize(settings, server_.Params(user, password)).Succeeded());
    ASSERT_TRUE(WaitFor([&] { return workspace_->IsStartupDone() && workspace_->LoginState() == 2; }, 60000));
    ASSERT_TRUE(workspacetest::RunRequest(*workspace_, std::make_shared<RequestRefreshWorkspace>()));
    // The user database is handed to UpdateUsers below, so it must have arrived before the tab is
    // filled.
    ASSERT_TRUE(WaitFor([&] { return workspace_->Session().GetUserDatabase() != nullptr; }, 30000));
    tab_ = std::make_unique<ActiveFileOperationsUC>();
    tab_->resize(1200, 500);
    tab_->show();
    tab_->UpdateUsers(workspace_->Session().GetUserDatabase());
    tab_->UpdateRepositories(ReaderOf(workspace_));
    tab_->UpdateUI(ReaderOf(workspace_));
    // The handler is stored in the workspace, so it keeps a weak pointer; a shared one would make
    // the workspace hold itself alive. If the workspace is already going away, lock gives null and
    // the notification is ignored.
    handle_ =
        workspace_->AddChangeListsUpdatedHandler([tab = tab_.get(), shown = std::weak_ptr<Workspace>(workspace_)] {
          if (auto workspace = shown.lock()) tab->UpdateUI(ReaderOf(workspace));
        });
  }

  // These are the rows left after filtering, in the order shown, so a comparison checks both the
  // filters and the sorting.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (const FileOpEntry& entry : tab_->Rows().Entries()) rows.push_back(RowText(entry));
    return rows;
  }
  // Asks the server directly through alice's client, so the result depends neither on the filters
  // nor on what the workspace has received. An absent id list counts as 0. EXPECT is used because
  // ASSERT cannot stand in a function that returns a value.
  std::size_t ServerOperationCount() const {
    const RequestFileOpsResult ops = alice_->client.RequestFileOps("Game", "main", {});
    EXPECT_EQ(ops.Code, ResultCode::Ok);
    return ops.FileOpIDs ? ops.FileOpIDs->size() : 0;
  }
  // A missing widget is reported by name, but the null pointer is still returned, since ASSERT
  // cannot be used in a function with a result.
  template <class W>
  W* Child(const char* name) const {
    W* child = tab_->findChild<W*>(QString::fromLatin1(name));
    EXPECT_TRUE(child) << name;
    return child;
  }
  // The count on the filter button; "" when it is hidden.
  QString FilterCount() const {
    // isVisible is true only when the parents are visible too, so this relies on Show having shown
    // the tab.
    auto* count = Child<QLabel>("tbFilterCount");
    return count->isVisible() ? count->text() : QString();
  }
  QTreeView* List() const { return Child<QTreeView>("lvOps"); }
  // A negative row presses 5 pixels above the bottom of the viewport, which lies below the six
  // rows in a tab 500 high. The event goes to the viewport because that is the widget of an item
  // view that receives mouse input.
  void RightPress(int row) const {
    QTreeView* list = List();
    const QPoint at =
        row < 0 ? QPoint(20, list->viewport()->height() - 5) : list->visualRect(list->model()->index(row, 0)).center();
    QTest::mousePress(list->viewport(), Qt::RightButton, {}, at);
  }
  // Qt promises no order for selectedRows, so the rows are sorted to compare with a fixed list.
  std::vector<int> SelectedRows() const {
    std::vector<int> rows;
    for (const QModelIndex& index : List()->selectionModel()->selectedRows()) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // The Rows flag extends the selection over all columns; selectedRows leaves out a row of which
  // just some cells are selected.
  void Select(const std::vector<int>& rows) const {
    List()->selectionModel()->clearSelection();
    for (int row : rows)
      List()->selectionModel()->select(List()->model()->index(row, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  // Null means either that there is no menu or that it lacks the item, so callers assert the
  // result before using it.
  QAction* DeleteItem() const {
    QMenu* menu = tab_->ContextMenu();
    return menu ? menu->findChild<QAction*>("miDeleteFileOperations") : nullptr;
  }
  void CloseMenu() const {
    if (QMenu* menu = tab_->ContextMenu()) menu->hide();
  }

  workspacetest::LiveServer server_;
  std::unique_ptr<OtherUser> alice_;
  fs::path folder_;
  std::shared_ptr<Workspace> workspace_;
  std::unique_ptr<ActiveFileOperationsUC> tab_;
  int handle_ = 0;
};

// Ordered by path, whoever the user is: /assets, /docs, then /src with main, new and util. The
// tests wait for exactly this list before acting, because the operations reach the tab from the
// worker.
const std::vector<std::string> kAllOperationRows = {"bobby add /assets/logo.png",    "alice.b add /docs/alpha.txt",
                                                    "alice delete /docs/readme.txt", "alice edit /src/main.cpp",
                                                    "alice add /src/new.cpp",        "alice lock /src/util.cpp"};

TEST_F(ActiveFileOperationsTest, EveryUsersOperationsInPathOrderNarrowedByTheFilters) {
  Show("alice", kAliceWord);
  ASSERT_TRUE(WaitFor([&] { return Rows() == kAllOperationRows; })) << ::testing::PrintToString(Rows());
  const FileOpEntry& first = tab_->Rows().At(0);
  EXPECT_EQ(first.Workspace, "other-ws");
  EXPECT_EQ(first.Repository, "Game");
  EXPECT_EQ(first.Branch, "main");
  EXPECT_EQ(FilterCount(), "");
  auto* users = Child<QComboBox>("cbUsername");
  EXPECT_EQ(users->itemText(0), "All users");
  EXPECT_EQ(users->itemText(1), "Current user");
  // The first two entries are fixed ones, so a real user name starts at index 2. An absent name
  // gives -1 and fails the check too.
  EXPECT_GE(users->findText("alice.b"), 2);
  auto* repositories = Child<QComboBox>("cbRepositories");
  EXPECT_EQ(repositories->count(), 2);
  EXPECT_EQ(repositories->itemText(1), "Game");

  // Operations the server gives other kinds of: they pass every kind filter.
  ASSERT_TRUE(workspacetest::OnWorker(*workspace_, [](Workspace& w) {
    // The change is made on the workspace's worker. The ids start at 900001 to keep clear of those
    // the server gave, as SID is the key of a row. The user "carol" lets the expected rows tell
    // these three from the others.
    const auto link = w.Model().CopyListOfRepositoryLinks().front();
    std::uint64_t id = 900000;
    for (const char* kind : {"move", "unlock", "revert"}) {
      auto operation = OtherUser::Make("/src/" + std::string(kind) + ".cpp", kind, 1);
      operation->U = "carol";
      operation->SID = ++id;
      w.FileOps().AddFileOp(link.get(), operation, std::nullopt);
    }
  }));

  // The count is the number of filters in force, not of rows. Cases are cumulative: each changes
  // the controls as the case before left them.
  struct Case {
    const char* name;
    std::function<void()> set;
    std::vector<std::string> rows;
    QString count;
  };
  const Case cases[] = {
      {"the current user: every name holding the workspace's user, in any case",
       [&] { users->setCurrentIndex(1); },
       {"alice.b add /docs/alpha.txt", "alice delete /docs/readme.txt", "alice edit /src/main.cpp",
        "alice add /src/new.cpp", "alice lock /src/util.cpp"},
       "(1)"},
      {"a typed user: a part of the name, in any case",
       [&] { users->setEditText("OBB"); },
       {"bobby add /assets/logo.png"},
       "(1)"},
      {"a user of the list",
       [&] { users->setCurrentIndex(users->findText("alice.b")); },
       {"alice.b add /docs/alpha.txt"},
       "(1)"},
      {"a typed repository in other letter case matches none",
       [&] {
         // The user filter is put back first, so the count of 1 comes from the repository alone.
         // Unlike user and file name, the repository is compared with case, and "game" does not
         // match "Game".
         users->setCurrentIndex(0);
         repositories->setEditText("game");
       },
       {},
       "(1)"},
      {"a file name part, in any case, with the repository",
       [&] {
         repositories->setCurrentIndex(1);
         Child<QLineEdit>("tbFilename")->setText("SRC/");
       },
       {"alice edit /src/main.cpp", "carol move /src/move.cpp", "alice add /src/new.cpp",
        "carol revert /src/revert.cpp", "carol unlock /src/unlock.cpp", "alice lock /src/util.cpp"},
       "(2)"},
      {"adds left out; the other kinds stay",
       [&] { Child<QCheckBox>("chkAdd")->setChecked(false); },
       {"alice edit /src/main.cpp", "carol move /src/move.cpp", "carol revert /src/revert.cpp",
        "carol unlock /src/unlock.cpp", "alice lock /src/util.cpp"},
       "(3)"},
      {"edits, deletes and locks left out too",
       [&] {
         // The kind boxes count as one filter however many are cleared. With the file name
         // emptied, the repository and the kinds remain, which gives "(2)".
         for (const char* box : {"chkEdit", "chkRemove", "chkLock"}) Child<QCheckBox>(box)->setChecked(false);
         Child<QLineEdit>("tbFilename")->clear();
       },
       {"carol move /src/move.cpp", "carol revert /src/revert.cpp", "carol unlock /src/unlock.cpp"},
       "(2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(FilterCount(), c.count);
  }
  // Reset also replaces a typed text.
  users->setEditText("zzz");
  EXPECT_TRUE(Rows().empty());
  Child<QPushButton>("btnResetFilters")->click();
  EXPECT_EQ(users->currentText(), "All users");
  // The six operations from the server and carol's three.
  EXPECT_EQ(Rows().size(), kAllOperationRows.size() + 3);
  EXPECT_EQ(FilterCount(), "");
  for (const char* box : {"chkAdd", "chkEdit", "chkRemove", "chkLock"}) EXPECT_TRUE(Child<QCheckBox>(box)->isChecked());

  // Another language: the list's own entries in it, a typed user kept as the filter.
  users->setEditText("bob");
  ApplyCulture("es-ES");
  const QString allUsers = QString::fromStdString(UIText::GetByKey("ActiveFileOperationsUC_Filter_AllUsers"));
  // Guards the checks that follow: if the translation equalled the English text, they would pass
  // without any language change.
  ASSERT_NE(allUsers, "All users");
  EXPECT_EQ(users->itemText(0), allUsers);
  EXPECT_EQ(repositories->currentText().toStdString(),
            UIText::GetByKey("ActiveFileOperationsUC_Filter_AllRepositories"));
  EXPECT_EQ(users->currentText(), "bob");
  EXPECT_EQ(Rows(), std::vector<std::string>{"bobby add /assets/logo.png"});
  EXPECT_EQ(FilterCount(), "(1)");
  users->setCurrentIndex(1);
  // Four operations of alice and one of alice.b; carol and bobby do not match. The number must
  // hold after switching back to English, which shows that the choice survives the renaming of its
  // entry.
  EXPECT_EQ(Rows().size(), 5u);
  ApplyCulture("en-US");
  EXPECT_EQ(users->currentText(), "Current user");
  EXPECT_EQ(Rows().size(), 5u);

  // Without a workspace the list is empty and has no menu.
  tab_->Clear();
  EXPECT_TRUE(Rows().empty());
  EXPECT_FALSE(tab_->ShownWorkspace());
}

TEST_F(ActiveFileOperationsTest, AViewAsksForTheOperationsOfOneFile) {
  Show("alice", kAliceWord);
  ASSERT_TRUE(WaitFor([&] { return Rows() == kAllOperationRows; }));
  Child<QCheckBox>("chkLock")->setChecked(false);  // reset by the request
  struct Case {
    const char* repository;
    const char* path;
    std::vector<std::string> rows;
    QString count;
    QString repositoryShown;
  };
  // An empty path is no filter, so "Game" alone counts 1 and the entry for all repositories counts
  // none. "Art" is not in the list: the box falls back to all repositories, and just the file name
  // is counted.
  const Case cases[] = {
      {"Game", "", kAllOperationRows, "(1)", "Game"},
      {"Game", "/docs/", {"alice.b add /docs/alpha.txt", "alice delete /docs/readme.txt"}, "(2)", "Game"},
      {"All repositories", "", kAllOperationRows, "", "All repositories"},
      {"Art", "/src/util", {"alice lock /src/util.cpp"}, "(1)", "All repositories"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.repository) + " " + c.path);
    tab_->SetFiltersToShowAllOpsForFile(c.repository, c.path);
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(FilterCount(), c.count);
    EXPECT_EQ(Child<QComboBox>("cbRepositories")->currentText(), c.repositoryShown);
    EXPECT_EQ(Child<QLineEdit>("tbFilename")->text(), c.path);
    EXPECT_TRUE(Child<QCheckBox>("chkLock")->isChecked());
  }
}

TEST_F(ActiveFileOperationsTest, AWriterSeesTheDeleteItemDisabled) {
  Show("alice", kAliceWord);
  ASSERT_TRUE(WaitFor([&] { return Rows() == kAllOperationRows; }));
  // Makes sure the access level has arrived as Write; otherwise the item could be disabled merely
  // because the level was not known yet.
  ASSERT_EQ(workspace_->Model().GetRepositoryAccessLevel(), static_cast<std::uint32_t>(AccessLevel::Write));
  RightPress(1);
  ASSERT_TRUE(DeleteItem());
  EXPECT_EQ(DeleteItem()->text(), "[SuperUser] Delete file operation");
  EXPECT_FALSE(DeleteItem()->isEnabled());
  CloseMenu();
}

TEST_F(ActiveFileOperationsTest, AnAdministratorDeletesTheSelectedOperationsAfterConfirming) {
  Show(workspacetest::kLiveAdmin, workspacetest::kLivePassword);
  ASSERT_TRUE(WaitFor([&] { return Rows() == kAllOperationRows; }));
  EXPECT_EQ(tab_->ContextMenu(), nullptr);

  // A right press on a row not selected selects it alone; on a selected row the selection stays.
  RightPress(0);
  EXPECT_EQ(SelectedRows(), std::vector<int>{0});
  ASSERT_TRUE(DeleteItem());
  EXPECT_EQ(DeleteItem()->text(), "[SuperUser] Delete file operation");
  EXPECT_TRUE(DeleteItem()->isEnabled());
  CloseMenu();
  // Two selected rows turn the item's text to the plural, and the press on row 2 must not reduce
  // the selection to that row.
  Select({0, 2});
  RightPress(2);
  EXPECT_EQ(SelectedRows(), (std::vector<int>{0, 2}));
  ASSERT_TRUE(DeleteItem());
  EXPECT_EQ(DeleteItem()->text(), "[SuperUser] Delete file operations");
  CloseMenu();
  RightPress(1);
  EXPECT_EQ(SelectedRows(), std::vector<int>{1});
  CloseMenu();
  // A press below the rows: no menu.
  RightPress(-1);
  EXPECT_EQ(tab_->ContextMenu(), nullptr);

  // Declined: nothing is sent.
  Select({0, 2});
  const std::size_t before = ServerOperationCount();
  ASSERT_EQ(before, kAllOperationRows.size());
  // Triggers the item and presses the named button of the confirmation. The window is waited for
  // and looked up among the top-level windows. An ASSERT that fails in here leaves the lambda, not
  // the test.
  auto answer = [&](const char* button) {
    ASSERT_TRUE(DeleteItem());
    DeleteItem()->trigger();
    ConfirmAction* confirm = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (confirm = FindTopLevel<ConfirmAction>()) != nullptr; }));
    EXPECT_EQ(confirm->windowTitle(), "SuperUser action");
    EXPECT_EQ(confirm->findChild<QLabel*>("tbMessage")->text(), "Delete the selected file operations?");
    EXPECT_EQ(confirm->findChild<QPushButton*>("btnConfirm")->text(), "Yes");
    EXPECT_TRUE(confirm->findChild<QPushButton*>("btnConfirm")->isDefault());
    confirm->findChild<QPushButton*>(button)->click();
  };
  answer("btnCancel");
  // Without draining first the worker and then the calls posted back to the interface, the checks
  // below could pass simply because a wrongly sent request had not run yet.
  ASSERT_TRUE(workspacetest::OnWorker(*workspace_, [](Workspace&) {}));  // what was queued has run
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_EQ(ServerOperationCount(), before);
  EXPECT_EQ(Rows().size(), kAllOperationRows.size());

  // Confirmed: the server deletes both, and the list follows the workspace's new operations.
  answer("btnConfirm");
  // The progress window may come and go between two polls, so a server count that has already
  // dropped is accepted in its place.
  EXPECT_TRUE(WaitFor([&] { return FindTopLevel<ProcessingRequest>() != nullptr || ServerOperationCount() < before; }));
  ASSERT_TRUE(WaitFor([&] { return Rows().size() == kAllOperationRows.size() - 2; }, 30000))
      << ::testing::PrintToString(Rows());
  // Rows 0 and 2 were bobby's add and alice's delete, which leaves four of six. Deleting another
  // user's operation is what the administrator login is needed for.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"alice.b add /docs/alpha.txt", "alice edit /src/main.cpp",
                                              "alice add /src/new.cpp", "alice lock /src/util.cpp"}));
  EXPECT_EQ(ServerOperationCount(), before - 2);
  EXPECT_FALSE(FindTopLevel<ErrorMessage>());
}

}  // namespace
}  // namespace tavrin::uitest

// The history side tab over an offline workspace whose change lists are entered on its worker as a
// refresh enters them: pages of 200 in file mode with their labels and buttons, the folder mode's
// positions in the folder history, the filters and their count, the placeholder row, the rows'
// column widths that follow their texts, and the commands offered on a row.
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTreeView>

#include "UI/Controls/MainWindowTabs/ChangeListInfoUC.h"
#include "UI/Controls/MainWindowTabs/UCTabHistory.h"
#include "UI/Windows/WindowGallery.h"
#include "UI/tests/WorkspaceViewTestSupport.h"

namespace tavrin::uitest {
namespace {

// Drives the tab as a user would and reads the result back from its rows, its list model and its
// named child widgets. Most tests first enter change lists through Submit, then point the tab at a
// file or a directory by the UID made from its path. Ids and per-file revisions run on across the
// Submit calls of one test, so the numbers a test expects depend on the order of those calls. The
// last test needs no workspace and checks one row item by itself.
class HistoryTabTest : public OfflineWorkspaceTest {
 protected:
  void SetUp() override {
    OfflineWorkspaceTest::SetUp();
    Start();
    // An ASSERT that fails inside Start only returns from Start, so the failure has to be asked
    // for here before a tab is built on a workspace that never came up.
    ASSERT_FALSE(HasFatalFailure());
    tab_ = std::make_unique<UCTabHistory>();
    // The lookup reads workspace_ at each call and yields null when there is no workspace or the
    // name is another one.
    tab_->SetWorkspaceLookup([this](const std::string& name) {
      return workspace_ && workspace_->Name() == name ? ReaderOf(workspace_) : nullptr;
    });
    tab_->resize(1200, 800);
  }
  void TearDown() override {
    // The tab's lookup captures this fixture, so the tab goes before the base class takes its own
    // state down.
    tab_.reset();
    OfflineWorkspaceTest::TearDown();
  }

  // Change lists from id 1000 on, each with one operation per path ("op:path"), by the user; the
  // revisions count per file.
  void Submit(const std::vector<std::vector<std::string>>& changeLists, const std::string& user = "alice",
              const std::string& description = "work") {
    ASSERT_TRUE(workspacetest::OnWorker(*workspace_, [&](Workspace& w) {
      // at(0) throws when the workspace has no repository link; every change list is entered on
      // the first link.
      auto link = w.Model().CopyListOfRepositoryLinks().at(0);
      for (const auto& operations : changeLists) {
        auto changeList = std::make_shared<ChangeList>();
        // The first list of a test gets 1000; after 200 lists (1000 to 1199) the next one gets
        // 1200.
        changeList->Id = nextId_++;
        changeList->R = "Game";
        changeList->B = "main";
        changeList->U = user;
        changeList->D = description;
        changeList->T = 638'000'000'000'000'000ULL + changeList->Id;
        for (const std::string& written : operations) {
          // Each entry needs its colon: "add:/a.txt" splits at 3 into "add" and "/a.txt". Without
          // one, npos + 1 wraps to 0 and the whole text would serve as both operation and path.
          const auto colon = written.find(':');
          const std::string path = written.substr(colon + 1);
          auto operation = std::make_shared<ChangeList::Operation>();
          // "rename" is shorthand of these tests: it is stored as an "edit" that also carries a
          // MoveInformation, and the tab is expected to show it as "rename" again.
          operation->Op = written.substr(0, colon) == "rename" ? std::string("edit") : written.substr(0, colon);
          if (written.substr(0, colon) == "rename") operation->MD = std::make_shared<ChangeList::MoveInformation>();
          operation->F = path;
          operation->RUID = Utils::GenerateUID(path);
          // A path not seen before starts at 0 in the map, so its first operation gets 1. A rename
          // keeps the path and so goes on with the same count.
          operation->R = ++revisions_[path];
          changeList->O->push_back(operation);
        }
        w.SubmittedChangeLists().AddReceived(*link, changeList);
      }
      // Runs once per Submit, after all of its change lists have been added.
      w.Received().ProcessPending(*link, nullptr);
    }));
  }
  // The path need not be known to the workspace; an unknown one leads to the placeholder row.
  void ShowFile(const std::string& path) {
    tab_->OnWorkspaceFileSelected(ReaderOf(workspace_), Utils::GenerateUID(path));
  }
  // Reads the display text through the model, top row first, so it checks what the list shows and
  // not the row objects behind it.
  QStringList Column(int column) const {
    QStringList texts;
    const auto* model = tab_->List()->model();
    for (int row = 0; row < model->rowCount(); ++row) texts << model->index(row, column).data().toString();
    return texts;
  }
  template <class T>
  T* Child(const char* name) const {
    // findChild gives null when the type or the object name does not match, and the callers use
    // the result at once, so these names have to stay in step with the tab's widgets.
    return tab_->findChild<T*>(name);
  }
  QString Pagination() const { return Child<QLabel>("lblHistoryPagination")->text(); }
  // isHidden tells whether the widget itself was hidden. isVisible would be false here in any
  // case, because most tests never show the tab.
  bool PaginationShown() const { return !Child<QWidget>("historyPaginationGrid")->isHidden(); }
  bool Enabled(const char* button) const { return Child<QPushButton>(button)->isEnabled(); }
  // Lists entries by object name, so the result does not depend on the language. No menu gives an
  // empty list.
  QStringList MenuItems() {
    QStringList names;
    if (QMenu* menu = tab_->UpdateHistoryContextMenu())
      for (QAction* action : menu->actions()) names << (action->isSeparator() ? "-" : action->objectName());
    return names;
  }

  std::unique_ptr<UCTabHistory> tab_;
  std::uint64_t nextId_ = 1000;
  std::map<std::string, std::uint32_t> revisions_;
};

TEST_F(HistoryTabTest, PagesOf200ShowTheirFirstAndLastRevisionsOutOfTheTotal) {
  std::vector<std::vector<std::string>> changeLists(200, std::vector<std::string>{"edit:/long.txt"});
  // The oldest change list adds the file, so revision 1 can be told from the edits by its
  // operation on the second page.
  changeLists.front() = {"add:/long.txt"};
  Submit(changeLists);
  ShowFile("/long.txt");
  // 200 revisions: one page, no pagination.
  EXPECT_EQ(tab_->Entries().size(), 200u);
  EXPECT_EQ(tab_->Rows().size(), 200u);
  EXPECT_FALSE(PaginationShown());
  EXPECT_EQ(Pagination(), "");
  EXPECT_FALSE(Enabled("btnHistoryPreviousPage"));
  EXPECT_FALSE(Enabled("btnHistoryNextPage"));

  // The 201st: two pages, the newest first.
  Submit({{"edit:/long.txt"}});
  ShowFile("/long.txt");
  EXPECT_TRUE(PaginationShown());
  // With 201 revisions, newest first, the first page holds 201 down to 201 - 200 + 1 = 2, which
  // leaves only revision 1 for the second page.
  EXPECT_EQ(Pagination(), "Showing revisions 201 to 2 out of 201");
  EXPECT_EQ(tab_->Rows().size(), 200u);
  EXPECT_EQ(tab_->Rows().front().Revision, "201");
  EXPECT_EQ(tab_->Rows().front().CL, "1200");
  EXPECT_FALSE(Enabled("btnHistoryPreviousPage"));
  EXPECT_TRUE(Enabled("btnHistoryNextPage"));
  // The first row is selected and shown below.
  ASSERT_TRUE(tab_->Details()->ShownChangeList());
  EXPECT_EQ(tab_->Details()->ShownChangeList()->Id, 1200u);

  Child<QPushButton>("btnHistoryNextPage")->click();
  EXPECT_EQ(Pagination(), "Showing revisions 1 to 1 out of 201");
  EXPECT_EQ(Column(0), QStringList{"1"});
  EXPECT_EQ(Column(4), QStringList{"add"});
  EXPECT_TRUE(Enabled("btnHistoryPreviousPage"));
  EXPECT_FALSE(Enabled("btnHistoryNextPage"));
  // Turning the page selects the first row of the new page, so the details move to change list
  // 1000, the one that added the file.
  EXPECT_EQ(tab_->Details()->ShownChangeList()->Id, 1000u);
  Child<QPushButton>("btnHistoryPreviousPage")->click();
  // Pages count from 0.
  EXPECT_EQ(tab_->Page(), 0);
  EXPECT_EQ(tab_->Rows().front().Revision, "201");
}

TEST_F(HistoryTabTest, ColumnsWidenToTheirTextsInEveryLanguage) {
  Submit({{"add:/a.txt"}, {"rename:/a.txt"}}, "a.user.with.a.long.name@studio.example");
  tab_->show();
  // The tab has to be on screen here, because column widths and cut texts can only be judged after
  // a real layout.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(tab_.get()));
  for (const char* culture : {"en-US", "es-ES", "fr-FR", "ja-JP"}) {
    SCOPED_TRACE(culture);
    ApplyCulture(std::string(culture));
    ShowFile("/a.txt");
    ASSERT_EQ(tab_->Rows().size(), 2u);
    // Lets pending layout and resize events run before the texts are measured.
    QApplication::processEvents();
    EXPECT_EQ(CutTexts(tab_.get()), std::vector<std::string>{});
  }
  // A file without revisions: the placeholder runs across the row instead of being cut.
  ShowFile("/none.txt");
  EXPECT_TRUE(tab_->List()->isFirstColumnSpanned(0, QModelIndex()));
  ShowFile("/a.txt");
  // The span belongs to row 0 of the list. It has to be lifted when a real revision takes that
  // row, or only its first column would be drawn.
  EXPECT_FALSE(tab_->List()->isFirstColumnSpanned(0, QModelIndex()));
}

TEST_F(HistoryTabTest, FileAndFolderModesNumberTheirRowsAndTheFiltersNarrowThem) {
  Write("/src/a.txt");
  Write("/src/b.txt");
  Reconcile();
  Submit({{"add:/src/a.txt", "add:/src/b.txt"}}, "alice", "import #ticket 12");
  Submit({{"edit:/src/b.txt"}}, "bobby", "fix\r\nsecond line");
  Submit({{"rename:/src/a.txt"}}, "alice", "#ticket 13");
  // The four lists get the ids 1000 to 1003. /src/a.txt is in 1000, 1002 and 1003, its revisions 1
  // to 3, while the folder /src is touched by all four.
  Submit({{"edit:/src/a.txt"}}, "bobby", "more");

  // File mode: the file's own revisions, "rename" for an edit that moved it, newest first.
  ShowFile("/src/a.txt");
  EXPECT_EQ(Child<QLineEdit>("tbHistoryFilterFilename")->text(), "/src/a.txt");
  EXPECT_EQ(Column(0), (QStringList{"3", "2", "1"}));
  EXPECT_EQ(Column(1), (QStringList{"1003", "1002", "1000"}));
  EXPECT_EQ(Column(2), (QStringList{"bobby", "alice", "alice"}));
  EXPECT_EQ(Column(4), (QStringList{"edit", "rename", "add"}));
  EXPECT_FALSE(Column(3).front().isEmpty());
  // Folder mode: the change list's place in the folder's history, no operation; the root is "/".
  tab_->OnWorkspaceDirectorySelected(ReaderOf(workspace_), Utils::GenerateUID("/src"));
  EXPECT_EQ(Child<QLineEdit>("tbHistoryFilterFilename")->text(), "/src");
  EXPECT_EQ(Column(0), (QStringList{"4", "3", "2", "1"}));
  EXPECT_EQ(Column(4), (QStringList{"", "", "", ""}));
  // The line break, a carriage return and a line feed, becomes a single space. Index 2 is the row
  // numbered 2, change list 1001.
  EXPECT_EQ(Column(5)[2], "fix second line");
  // The UID 0 stands for the root directory.
  tab_->OnWorkspaceDirectorySelected(ReaderOf(workspace_), 0);
  EXPECT_EQ(Child<QLineEdit>("tbHistoryFilterFilename")->text(), "/");

  // Filters, read from the controls: a user keeps his rows and counts one; a tag and its value
  // (compared without letter case); a value without a tag changes nothing but counts.
  tab_->OnWorkspaceDirectorySelected(ReaderOf(workspace_), Utils::GenerateUID("/src"));
  auto* users = Child<QComboBox>("cbHistoryFilterUser");
  auto* tags = Child<QComboBox>("cbHistoryFilterTags");
  // Index 0 of both boxes is the entry that filters nothing, and index 1 is the one real choice
  // the cases use.
  users->addItems({"All users", "bobby"});
  tags->addItems({"All tags", "ticket"});
  auto* count = Child<QLabel>("tbFilterCount");
  struct Case {
    const char* name;
    int user, tag;
    const char* value;
    QStringList rows;
    QString count;
  };
  // Rows keep their place in the whole history when others are filtered out: bobby made 1001 and
  // 1003, which stay 2 and 4. The tag is in 1000 and 1002, so in 1 and 3, and the value 13 leaves
  // only 3. The count adds one for each filter in use, whether or not it removes a row.
  const Case cases[] = {
      {"no filter", 0, 0, "", {"4", "3", "2", "1"}, ""},
      {"bobby", 1, 0, "", {"4", "2"}, "(1)"},
      {"a tag", 0, 1, "", {"3", "1"}, "(1)"},
      {"a tag and its value", 0, 1, "TICKET-13", {}, "(2)"},
      {"a tag and its value in other letters", 0, 1, "13", {"3"}, "(2)"},
      {"a value without a tag", 0, 0, "13", {"4", "3", "2", "1"}, "(1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    users->setCurrentIndex(c.user);
    tags->setCurrentIndex(c.tag);
    Child<QLineEdit>("tbHistoryFilterTagValue")->setText(c.value);
    // The filters are read from the controls first and the rows are built from them after; the
    // other way round, the rows would still follow the previous case.
    tab_->RecomputeHistoryTabFiltersFromUI();
    tab_->UpdateHistoryUI();
    EXPECT_EQ(Column(0), c.rows);
    EXPECT_EQ(count->text(), c.count);
    EXPECT_EQ(count->isHidden(), c.count.isEmpty());
  }
  // Rejecting every row keeps the details that were shown.
  ASSERT_TRUE(tab_->Details()->ShownChangeList());

  // A node the workspace does not know: the placeholder, with the rows' widths from the header.
  tab_->OnWorkspaceFileSelected(ReaderOf(workspace_), Utils::GenerateUID("/nowhere.txt"));
  // The placeholder is a row like the others, with its message in the first column, so the count
  // is 1 and not 0.
  ASSERT_EQ(tab_->Rows().size(), 1u);
  EXPECT_EQ(tab_->Rows().front().Revision, "File has no revision");
  EXPECT_EQ(tab_->Rows().front().CL, "");
  tab_->List()->header()->resizeSection(0, 120);
  EXPECT_EQ(tab_->Rows().front().RevisionColumnWidth, (GridLength{120, GridLength::Unit::Pixel}));
}

TEST_F(HistoryTabTest, TheMenuOffersWhatFitsTheSelectedRows) {
  Write("/f.txt");
  Reconcile();
  Submit({{"add:/f.txt"}, {"edit:/f.txt"}, {"edit:/f.txt"}});
  SetFlags("/f.txt", kPresentOnDepot);
  // The workspace holds revision 2 of 3, so the latest, the current and the first revision are
  // three different rows, and each can be tested alone.
  ASSERT_TRUE(workspacetest::OnWorker(
      *workspace_, [&](Workspace& w) { w.SetCurrentFileRevisionNumberByWorkspaceFile(*File("/f.txt"), 2); }));
  ShowFile("/f.txt");
  ASSERT_EQ(Column(0), (QStringList{"3", "2", "1"}));
  const QString sync = "UCTabHistory_Menu_SyncToRevision", force = "UCTabHistory_Menu_ForceSyncToRevision",
                undo = "UCTabHistory_Menu_UndoRevision", local = "UCTabHistory_Menu_CompareAgainstWorkspaceFile",
                current = "UCTabHistory_Menu_CompareAgainstCurrentWorkspaceRevision",
                latest = "DeskUtils_Menu_CompareAgainstLatestRevision",
                previous = "UCTabHistory_Menu_CompareAgainstPreviousRevision",
                two = "UCTabHistory_Menu_CompareSelectedRevisions", view = "UCTabHistory_Menu_ViewChangeList",
                branch = "UCTabHistory_Menu_CreateBranchAtRevision";
  struct Case {
    const char* name;
    std::vector<int> rows;
    bool folder;
    QStringList items;
  };
  // A comparison of a revision with itself is left out: row 0 is the latest, row 1 the current
  // one, and row 2 is revision 1, which has no previous. Comparing the selection needs exactly two
  // rows; three leave the separator at the end of the menu.
  const Case cases[] = {
      {"the latest revision", {0}, false, {sync, force, undo, "-", local, current, previous, "-", view, "-", branch}},
      {"the current revision", {1}, false, {sync, force, undo, "-", local, latest, previous, "-", view, "-", branch}},
      {"the first revision", {2}, false, {sync, force, undo, "-", local, current, latest, "-", view, "-", branch}},
      {"two rows", {0, 2}, false, {sync, force, "-", two}},
      {"three rows", {0, 1, 2}, false, {sync, force, "-"}},
      {"folder mode", {0}, true, {undo, "-", view, "-", branch}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folder)
      tab_->OnWorkspaceDirectorySelected(ReaderOf(workspace_), 0);
    else
      ShowFile("/f.txt");
    // Showing a node selects its first row, so the rows of the case are chosen after it.
    tab_->SelectRows(c.rows);
    EXPECT_EQ(MenuItems(), c.items);
  }
  // The placeholder: sync (file mode), view and branch, each doing nothing.
  tab_->OnWorkspaceFileSelected(ReaderOf(workspace_), Utils::GenerateUID("/nowhere.txt"));
  tab_->SelectRows({0});
  EXPECT_EQ(MenuItems(), (QStringList{sync, force, "-", view, "-", branch}));
  bool done = false;
  // No events are processed before the check, so the callback has to run before the call returns,
  // even with no change list to show.
  tab_->OnHistoryMenuItemViewChangeList([&] { done = true; });
  EXPECT_TRUE(done);
}

TEST(HistoryItemTest, SetColumnWidthsReportsTheSixWidthsInOrder) {
  UCTabHistory::HistoryItem item;
  std::vector<std::string> changed;
  item.PropertyChanged = [&](std::string_view name) { changed.emplace_back(name); };
  const GridLength w{5, GridLength::Unit::Pixel};
  // The last width differs from the other five, so a description width that went to another column
  // would be noticed.
  item.SetColumnWidths(w, w, w, w, w, GridLength{1, GridLength::Unit::Star});
  EXPECT_EQ(changed, (std::vector<std::string>{"RevisionColumnWidth", "CLColumnWidth", "UserColumnWidth",
                                               "DateColumnWidth", "OpColumnWidth", "DescriptionColumnWidth"}));
  EXPECT_EQ(item.DescriptionColumnWidth, (GridLength{1, GridLength::Unit::Star}));
}

}  // namespace
}  // namespace tavrin::uitest

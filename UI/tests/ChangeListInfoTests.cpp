// The change-list details view and its window: the operations of a change list (renames shown as
// such, long lists collapsed behind one row when the history tab asks), its details and the
// details of one operation in the language in force, the compare menu offering only what the row
// allows and running the comparison with the user's tool, a change list of a repository no link
// serves, Clean; and the window that hosts the view (Escape, minimum size, owner).
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <regex>

#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/ChangeListAttachmentsPanel.h"
#include "UI/Controls/ChangeListDescription.h"
#include "UI/Controls/DescriptionTagsModel.h"
#include "UI/Controls/MainWindowTabs/ChangeListInfoUC.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/ChangeListInfo.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/WindowGallery.h"
#include "UI/tests/ChangeListTestSupport.h"

namespace tavrin::uitest {
namespace {

using OperationPtr = std::shared_ptr<ChangeList::Operation>;

// The resource id is generated from the path, the same way the menu test looks up "/local.txt" in
// the workspace, so an operation made here for a tracked path refers to that tracked file. MS and
// MD stay unset; tests that need a move fill them in afterwards. The default MD5 of 0 is the value
// the view shows as "Not available".
OperationPtr Op(const char* name, const std::string& file, std::uint32_t revision, std::int64_t size = 0,
                UInt128 md5 = 0) {
  auto operation = std::make_shared<ChangeList::Operation>();
  operation->Op = OpStringConverter::Find(name);
  operation->F = file;
  operation->RUID = Utils::GenerateUID(file);
  operation->R = revision;
  operation->FS = size;
  operation->MD5 = md5;
  return operation;
}

// The list holds the same shared pointers it is given, so a test can pass one of them again as the
// operation to detail. Only the repository varies: "Game" is the one the test workspace serves,
// and another name makes a change list that no link covers.
std::shared_ptr<ChangeList> MakeChangeList(std::vector<OperationPtr> operations,
                                           const std::string& repository = "Game") {
  auto changeList = std::make_shared<ChangeList>();
  changeList->R = repository;
  changeList->B = std::string("main");
  changeList->U = std::string("alice");
  changeList->W = std::string("alice-desktop");
  changeList->D = std::string("Hero textures #issue 1234");
  // The moment is fixed in UTC, but the hour shown may depend on the machine's time zone. A
  // mid-month day stays in May 2024 under every zone, and the 7 seconds survive an offset of whole
  // minutes, so the checks on the date can rely on these parts alone.
  changeList->T = static_cast<std::uint64_t>(DateTime::FromParts(2024, 5, 14, 16, 42, 7, 0, DateTimeKind::Utc).Ticks);
  changeList->Id = 1042;
  changeList->O = ChangeList::OperationList(operations.begin(), operations.end());
  return changeList;
}

// A view in a shown window, as the history tab holds it.
struct ViewHost {
  ViewHost() : view(new ChangeListInfoUC(&window)) {
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(view);
    window.resize(700, 500);
    window.show();
  }
  QTreeView* List() const { return view->findChild<QTreeView*>("lvHistory"); }
  // Widgets are found by object name, so the names in the view and the names spelled in these
  // tests have to change together.
  QString Label(const char* name) const { return view->findChild<QLabel*>(name)->text(); }
  // Asks whether the widget would show if the view did, so a hidden parent in between counts as
  // hidden. The page of a tab that is not current is such a parent: call ShowTab first, or a false
  // answer says nothing about the widget itself.
  bool Shown(const char* name) const { return view->findChild<QWidget*>(name)->isVisibleTo(view); }
  void ShowTab(int index) const { view->findChild<QTabWidget*>("tabChangeList")->setCurrentIndex(index); }
  // Reads the entries as the model presents them, not the change list behind them. An "edit" that
  // carries both ends of a move therefore reads "rename" with its destination path.
  std::vector<std::pair<std::string, std::string>> Rows() const {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& entry : view->Operations().Entries()) rows.emplace_back(entry.Op, entry.File);
    return rows;
  }
  // The captions of the menu the selected row opens; empty when it has none.
  QStringList Menu() const {
    // Captions include the shortcut, which Qt keeps in the action's text after a tab, hence
    // expectations such as "...previous revision\tAlt+D".
    QStringList captions;
    if (QMenu* menu = view->ContextMenu())
      for (QAction* action : menu->actions()) captions << action->text();
    return captions;
  }
  void Select(int row) const {
    // Moves the current index and the selection together, as a click would, but sends no mouse
    // event. The view builds its menu for the row chosen this way.
    List()->selectionModel()->setCurrentIndex(view->Operations().index(row, 0),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  // Waits until the attachments panel has its listing and closes what it reported: without a
  // server, the listing of a change list fails.
  void DismissAttachmentListing() const {
    // The refresh button being enabled is taken as the sign that the listing has ended. Several
    // errors may be open, so they are closed one at a time, with the posted calls run before the
    // next search so that the closing can take effect.
    auto* refresh = view->Attachments()->findChild<QPushButton*>("btnCLDocsRefresh");
    WaitFor([&] { return refresh->isEnabled(); });
    while (ErrorMessage* error = FindTopLevel<ErrorMessage>()) {
      error->close();
      RunPostedCalls();
    }
  }
  // The key is the action's object name, not its caption, so the search does not depend on the
  // language. The answer is null both when the row has no menu and when its menu lacks the item.
  QAction* MenuItem(const char* key) const {
    return view->ContextMenu() ? view->ContextMenu()->findChild<QAction*>(key) : nullptr;
  }

  // Declared before the view because members are built in this order and the view takes the window
  // as its parent. The window then owns the view and deletes it, so nothing here frees the raw
  // pointer.
  QWidget window;
  ChangeListInfoUC* view;
};

// ---- A workspace without a server ----

class OfflineDetailsTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    folder_ = MakeTempDir("ui-details");
    workspace_ = std::make_shared<Workspace>();
    ASSERT_TRUE(workspace_
                    ->Initialize(workspacetest::MakeSettings(workspacetest::UniqueName("details"), folder_),
                                 workspacetest::OfflineParams())
                    .Succeeded());
    // Startup goes on after Initialize returns, so a test body must not begin before it is done.
    ASSERT_TRUE(WaitFor([&] { return workspace_->IsStartupDone(); }));
  }
  void TearDown() override {
    UITest::TearDown();
    // Shutdown comes after the base has dealt with the windows and before the folder is removed,
    // since the workspace works in that folder. The error_code form of remove_all reports a failed
    // removal without throwing out of the teardown.
    workspace_->Shutdown();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  fs::path folder_;
  std::shared_ptr<Workspace> workspace_;
};

TEST_F(OfflineDetailsTest, LongChangeListsCollapseOnlyWhenAskedAndAbove1000) {
  struct Case {
    bool collapse;
    std::size_t operations;
    bool collapsed;
  };
  // The limit is exclusive: 1000 operations are still listed in full, 1001 collapse, and without
  // the flag 1001 are listed too.
  for (const Case& c : {Case{true, 1000, false}, Case{true, 1001, true}, Case{false, 1001, false}}) {
    SCOPED_TRACE(std::to_string(c.operations) + (c.collapse ? " collapsing" : " not collapsing"));
    std::vector<OperationPtr> operations;
    for (std::size_t i = 0; i < c.operations; ++i) operations.push_back(Op("add", "/f" + std::to_string(i), 1));
    // Each case gets its own view, so neither the flag nor an expanded list carries over from the
    // case before.
    ViewHost host;
    host.view->SetCollapseLargeChangeLists(c.collapse);
    host.view->Initialize(MakeChangeList(operations), ReaderOf(workspace_));
    if (!c.collapsed) {
      EXPECT_EQ(host.view->Operations().rowCount(), static_cast<int>(c.operations));
      EXPECT_EQ(host.view->ExpandButton(), nullptr);
      continue;
    }
    // The expand row replaces the operations instead of following them, so the model has exactly
    // one row until the button is clicked.
    ASSERT_EQ(host.view->Operations().rowCount(), 1);
    EXPECT_TRUE(host.view->Operations().Entries().front().IsExpandRow);
    ASSERT_TRUE(host.view->ExpandButton());
    EXPECT_EQ(host.view->ExpandButton()->text(), "Show all 1,001 changes");
    EXPECT_TRUE(host.view->ExpandButton()->isVisible());
    // The expand row has no menu.
    host.Select(0);
    EXPECT_EQ(host.view->ContextMenu(), nullptr);
    host.view->ExpandButton()->click();
    EXPECT_EQ(host.view->Operations().rowCount(), 1001);
    // Paths are numbered from 0, so the last of 1001 operations is "/f1000"; finding it at the end
    // shows that the list is complete and in order.
    EXPECT_EQ(host.Rows().back(), (std::pair<std::string, std::string>{"add", "/f1000"}));
    // Shown anew, it starts collapsed again.
    host.view->Initialize(MakeChangeList(operations), ReaderOf(workspace_));
    // Expanding is not remembered, even when the same operations are shown again.
    EXPECT_EQ(host.view->Operations().rowCount(), 1);
  }
}

TEST_F(OfflineDetailsTest, RenamesAndTheDetailsOfAChangeListAndOfOneOperation) {
  // The 128-bit value is put together from two 64-bit halves. The high half gives the first 16
  // digits of the label, 9E107D9D372BB682, and the low half the rest, 6BD81D3542A419D6.
  const UInt128 md5 = (static_cast<UInt128>(0x9e107d9d372bb682ull) << 64) | 0x6bd81d3542a419d6ull;
  auto renamed = Op("edit", "/Art/Old/hero_spec.png", 3, 955320, md5);
  // The operation is an "edit" under its old path. Having both a source (MS) and a destination
  // (MD) makes the view show it as "rename" under the destination path. The last number of each
  // end is its revision, so the source reads "main: /Art/Old/hero_spec.png (2)" and the
  // destination ends in "(3)".
  renamed->MS = std::make_shared<ChangeList::MoveInformation>(
      ChangeList::MoveInformation{std::string("main"), std::string("/Art/Old/hero_spec.png"), renamed->RUID, 2});
  renamed->MD = std::make_shared<ChangeList::MoveInformation>(
      ChangeList::MoveInformation{std::string("dev"), std::string("/Art/Textures/hero_specular.png"), 77, 3});
  auto deleted = Op("delete", "/Art/Textures/hero_old.psd", 5);
  // The counterpart of the rename: with a source but no destination it keeps its own name "move"
  // and its own path, and only the source row appears in its details.
  auto moved = Op("move", "/docs/a.md", 2);
  moved->MS = std::make_shared<ChangeList::MoveInformation>(
      ChangeList::MoveInformation{std::string("main"), std::string("/old/a.md"), 5, 1});
  const auto changeList =
      MakeChangeList({Op("add", "/Art/Textures/hero_diffuse.png", 1, 2483112, md5), renamed, deleted, moved});
  ViewHost host;
  host.view->Initialize(changeList, ReaderOf(workspace_), renamed);
  EXPECT_EQ(host.Rows(),
            (std::vector<std::pair<std::string, std::string>>{{"add", "/Art/Textures/hero_diffuse.png"},
                                                              {"rename", "/Art/Textures/hero_specular.png"},
                                                              {"delete", "/Art/Textures/hero_old.psd"},
                                                              {"move", "/docs/a.md"}}));
  EXPECT_EQ(host.view->Operations().Entries()[1].WorkspaceFileName, "/Art/Textures/hero_specular.png");
  EXPECT_EQ(host.view->Operations().data(host.view->Operations().index(0, 1), Qt::ToolTipRole).toString(),
            "/Art/Textures/hero_diffuse.png");
  EXPECT_EQ(host.view->Operations().headerData(0, Qt::Horizontal).toString(), "Op");

  host.ShowTab(1);
  EXPECT_EQ(host.Label("lblCLDetailsProjectName"), "Game");
  EXPECT_EQ(host.Label("lblCLDetailsBranchName"), "main");
  EXPECT_EQ(host.Label("lblCLDetailsUser"), "alice");
  EXPECT_EQ(host.Label("lblCLDetailsWorkspace"), "alice-desktop");
  EXPECT_EQ(host.Label("lblCLDetailsChangelist"), "CL-1042");
  // The general date and time of the culture: the whole year, seconds, no time zone.
  const auto dateShown = [&] { return host.Label("lblCLDetailsDate").toStdString(); };
  EXPECT_TRUE(std::regex_match(dateShown(), std::regex(R"(\d{1,2}/\d{1,2}/2024 \d{1,2}:\d\d:07\s(AM|PM))")))
      << dateShown();
  ChangeListDescription* description = host.view->Description();
  EXPECT_EQ(description->Text(), "Hero textures #issue 1234");
  EXPECT_TRUE(description->DescriptionBox()->isReadOnly());
  EXPECT_EQ(description->Tags().Tags(), (std::vector<DescriptionTagsModel::Tag>{{"issue", "1234"}}));

  // The rename is detailed with both ends of its move.
  EXPECT_TRUE(host.Shown("fileDetailsGroup"));
  EXPECT_EQ(host.Label("lblFileDetailsPath"), "/Art/Textures/hero_specular.png");
  EXPECT_EQ(host.Label("lblFileDetailsOperation"), "rename");
  EXPECT_EQ(host.Label("lblFileDetailsRevision"), "3");
  EXPECT_EQ(host.Label("lblFileDetailsSize"), "955,320");
  EXPECT_EQ(host.Label("lblFileDetailsMD5"), "9E107D9D372BB6826BD81D3542A419D6");
  // Lets pending layout work finish first, because whether a text is cut can only be judged once
  // the labels have their final sizes.
  QApplication::processEvents();
  EXPECT_EQ(CutTexts(&host.window), std::vector<std::string>{}) << "the digest is never cut";
  EXPECT_TRUE(host.Shown("fileDetailsMoveSourceRow"));
  EXPECT_EQ(host.Label("lblFileDetailsMoveSource"), "main: /Art/Old/hero_spec.png (2)");
  EXPECT_TRUE(host.Shown("fileDetailsMoveDestinationRow"));
  EXPECT_EQ(host.Label("lblFileDetailsMoveDestination"), "dev: /Art/Textures/hero_specular.png (3)");
  // Selecting another row changes only the menu.
  host.ShowTab(0);
  host.Select(2);
  host.ShowTab(1);
  EXPECT_EQ(host.Label("lblFileDetailsOperation"), "rename");

  // A move with only its source; an MD5 of 0, in the language in force.
  host.view->Initialize(changeList, ReaderOf(workspace_), moved);
  EXPECT_TRUE(host.Shown("fileDetailsMoveSourceRow"));
  EXPECT_FALSE(host.Shown("fileDetailsMoveDestinationRow"));
  EXPECT_EQ(host.Label("lblFileDetailsMD5"), "Not available");
  EXPECT_EQ(host.Label("lblFileDetailsSize"), "0");
  // A change of language rewrites translated texts such as the missing MD5 at once, but the date
  // keeps the form it was written in until the next Initialize. The first pattern after the switch
  // accepts month and day in either order; the strict French form, with 05 in the middle, is asked
  // for only after that call.
  ApplyCulture("fr-FR");
  EXPECT_EQ(host.Label("lblFileDetailsMD5"), "Non disponible");
  EXPECT_TRUE(std::regex_match(dateShown(), std::regex(R"(\d{1,2}/\d{1,2}/2024 .*)"))) << dateShown();
  host.view->Initialize(changeList, ReaderOf(workspace_), moved);  // the date is written anew
  EXPECT_TRUE(std::regex_match(dateShown(), std::regex(R"(\d\d/05/2024 \d\d:\d\d:07)"))) << dateShown();
  ApplyCulture("ja-JP");
  host.view->Initialize(changeList, ReaderOf(workspace_), moved);
  EXPECT_TRUE(std::regex_match(dateShown(), std::regex(R"(2024/05/\d\d .*07.*)"))) << dateShown();
  ApplyCulture("en-US");
  // The size does not fit in 32 bits, so it must stay 64-bit all the way to the label. The
  // operation is not part of the change list: the one to detail is taken as given and not looked
  // up in the list.
  host.view->Initialize(changeList, ReaderOf(workspace_), Op("edit", "/big.bin", 9, 1234567890123));
  EXPECT_EQ(host.Label("lblFileDetailsSize"), "1,234,567,890,123");

  // No operation to detail: no file details at all.
  host.view->Initialize(changeList, ReaderOf(workspace_), nullptr);
  EXPECT_FALSE(host.Shown("fileDetailsGroup"));
  // The attachments belong to the change list and not to an operation, so the panel keeps its
  // source when there is nothing to detail.
  EXPECT_EQ(host.view->Attachments()->Mode(), ChangeListAttachmentsPanel::ServerChangeListMode);

  // Clean empties everything, and a change of language brings nothing back.
  host.view->Initialize(changeList, ReaderOf(workspace_), renamed);
  // The view is filled with the rename just before, so there is something a language change could
  // wrongly write back. Handlers that rewrite texts have to find nothing to show after Clean.
  host.view->Clean();
  ApplyCulture("ja-JP");
  EXPECT_FALSE(host.Shown("fileDetailsGroup"));
  EXPECT_EQ(host.Label("lblCLDetailsProjectName"), "");
  EXPECT_EQ(host.Label("lblCLDetailsChangelist"), "");
  EXPECT_EQ(description->Text(), "");
  EXPECT_EQ(host.view->Operations().rowCount(), 0);
  EXPECT_EQ(host.view->ContextMenu(), nullptr);
  EXPECT_EQ(host.view->Attachments()->Mode(), ChangeListAttachmentsPanel::NoSource);
  EXPECT_EQ(host.view->ShownChangeList(), nullptr);
}

TEST_F(OfflineDetailsTest, TheMenuOffersOnlyWhatTheRowAllows) {
  // A file on disk that the workspace tracks (not on the depot).
  workspacetest::WriteFile(folder_ / "local.txt", "local\n");
  // The file was written straight to the disk, so the workspace has to reconcile its folder before
  // it tracks it.
  ASSERT_TRUE(workspacetest::RunRequest(
      *workspace_, std::make_shared<RequestReconcileDirectory>(workspace_->WorkspacePath(), true, false)));
  ASSERT_TRUE(workspace_->Model().GetWorkspaceFileByWUID(Utils::GenerateUID("/local.txt")));
  ViewHost host;
  host.view->Initialize(
      MakeChangeList({Op("delete", "/gone.txt", 3), Op("add", "/zero.txt", 0), Op("add", "/one.txt", 1),
                      Op("edit", "/two.txt", 2), Op("add", "/local.txt", 1)}),
      ReaderOf(workspace_));
  // Row by row: a deletion offers nothing, even at revision 3; revision 0 and revision 1 have no
  // earlier revision; revision 2 can be compared with revision 1; and "/local.txt", again at
  // revision 1, offers only the tracked file on disk.
  const std::vector<QStringList> expected{
      {}, {}, {}, {"Compare against previous revision\tAlt+D"}, {"Compare against workspace file"}};
  for (int row = 0; row < 5; ++row) {
    host.Select(row);
    EXPECT_EQ(host.Menu(), expected[row]) << row;
  }

  // A right press on a row selects it and opens its menu at once; on empty space it takes the menu
  // away.
  ClickRow(host.List(), 3, false, Qt::RightButton);
  // The loop above left row 4 selected, so row 3 being current proves that the press itself moved
  // the selection.
  EXPECT_EQ(host.List()->currentIndex().row(), 3);
  ASSERT_TRUE(host.view->ContextMenu());
  EXPECT_TRUE(WaitFor([&] { return host.view->ContextMenu()->isVisible(); }));
  host.view->ContextMenu()->close();
  // Five rows do not reach the bottom of the list, so a point 5 pixels above its lower edge hits
  // no row.
  QTest::mouseClick(host.List()->viewport(), Qt::RightButton, {}, QPoint(10, host.List()->viewport()->height() - 5));
  EXPECT_EQ(host.view->ContextMenu(), nullptr);

  // Without a compare tool the comparison says so and nothing is queued.
  ASSERT_EQ(TavrinDC::Instance(), nullptr);
  // The failed attachment listing reports through the same kind of window, so it is cleared away
  // first; otherwise the search below could find that error and not the one about the compare
  // tool.
  host.DismissAttachmentListing();
  host.Select(4);
  ASSERT_TRUE(host.MenuItem("UCTabHistory_Menu_CompareAgainstWorkspaceFile"));
  host.MenuItem("UCTabHistory_Menu_CompareAgainstWorkspaceFile")->trigger();
  ErrorMessage* error = nullptr;
  // The condition also stores the window it finds, so the checks below use the very one that ended
  // the wait.
  ASSERT_TRUE(WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }));
  EXPECT_EQ(error->windowTitle(), "Missing compare tool");
  EXPECT_EQ(error->findChild<QLabel*>("tbMessage")->text(), "Don't know how to compare this file type");
  EXPECT_EQ(error->parentWidget(), &host.window);
  EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
}

TEST_F(OfflineDetailsTest, AChangeListOfARepositoryNoLinkServesShowsOnlyItsDetails) {
  ViewHost host;
  // A served change list with a detailed operation comes first, so rows, file details and an
  // attachment source exist that the next Initialize has to remove.
  host.view->Initialize(MakeChangeList({Op("add", "/a.txt", 1)}), ReaderOf(workspace_), Op("add", "/a.txt", 1));
  ASSERT_EQ(host.view->Operations().rowCount(), 1);
  ASSERT_EQ(host.view->Attachments()->Mode(), ChangeListAttachmentsPanel::ServerChangeListMode);
  auto other = MakeChangeList({Op("edit", "/lib.c", 4)}, "Tools");
  other->Id = 7;
  // An operation to detail is passed here as well, yet the file details must stay hidden: an
  // unserved repository overrides the request.
  host.view->Initialize(other, ReaderOf(workspace_), other->O->front());
  host.ShowTab(1);
  EXPECT_EQ(host.Label("lblCLDetailsProjectName"), "Tools");
  EXPECT_EQ(host.Label("lblCLDetailsChangelist"), "CL-7");
  // Nothing of the change list shown before stays beside these details.
  EXPECT_EQ(host.view->Operations().rowCount(), 0);
  EXPECT_FALSE(host.Shown("fileDetailsGroup"));
  EXPECT_EQ(host.view->Attachments()->Mode(), ChangeListAttachmentsPanel::NoSource);
  // Nor without a workspace.
  host.view->Initialize(MakeChangeList({Op("add", "/a.txt", 1)}), nullptr);
  // The details come from the change list itself, so they are filled even without a workspace,
  // while the operations stay empty.
  EXPECT_EQ(host.view->Operations().rowCount(), 0);
  EXPECT_EQ(host.Label("lblCLDetailsProjectName"), "Game");
}

// ---- The window ----

TEST_F(OfflineDetailsTest, TheWindowClosesOnEscapeOnlyWhenAskedAndKeepsItsMinimumSize) {
  QWidget owner;
  owner.show();
  // Created on the heap because closing the window deletes it, which the end of the test relies
  // on.
  auto* window = new ChangeListInfo();
  ASSERT_EQ(window->findChild<ChangeListInfoUC*>("clInfoUC"), window->clInfoUC());
  EXPECT_FALSE(window->CloseOnEscape());
  EXPECT_FALSE(window->clInfoUC()->CollapseLargeChangeLists());
  window->clInfoUC()->Initialize(MakeChangeList({Op("add", "/a.txt", 1)}), ReaderOf(workspace_));
  ShowOverOwner(window, &owner);
  // The guarded pointer turns null when the window is deleted. It is checked before the raw
  // pointer is used after an Escape, and it is how the final deletion is seen.
  QPointer<ChangeListInfo> open(window);
  ASSERT_TRUE(WaitFor([&] { return window->isVisible(); }));
  EXPECT_EQ(window->windowTitle(), "Change list details");
  EXPECT_TRUE(window->isModal() || window->windowModality() != Qt::NonModal);
  EXPECT_EQ(window->size(), QSize(800, 800));
  window->resize(300, 200);
  EXPECT_GE(window->width(), 640);
  EXPECT_GE(window->height(), 480);
  // Escape is left alone until the window is told to close on it; other keys go to the view.
  QTest::keyClick(window, Qt::Key_Escape);
  ASSERT_TRUE(RunPostedCalls());
  ASSERT_TRUE(open);
  EXPECT_TRUE(window->isVisible());
  window->SetCloseOnEscape(true);
  // With closing on Escape switched on, another key must still leave the window open.
  QTest::keyClick(window, Qt::Key_A);
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_TRUE(window->isVisible());
  ApplyCulture("es-ES");
  EXPECT_EQ(window->windowTitle().toStdString(), UIText::GetByKey("ChangeListInfo_Title_Change_list_details"));
  ApplyCulture("en-US");
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_TRUE(WaitFor([&] { return open.isNull(); }));  // closed, and so deleted
}

// ---- A workspace with history on a server ----

class LiveDetailsTest : public LiveChangeListTest {
 protected:
  // A compare tool that writes what it was given into a file: both descriptions, then both files.
  void InstallRecordingTool() {
    tools_ = MakeTempDir("ui-compare-tool");
    record_ = tools_ / "compared.txt";
    const fs::path script = tools_ / "recorder";
    // The script prints both descriptions on lines of their own, then the two files with "|"
    // between them. It writes to a second file and renames it within the same folder, so the
    // record appears only when complete. The stream is a temporary, closed at the end of the
    // statement, so the script is whole before it is made executable and run.
    std::ofstream(script) << "#!/bin/sh\n{ printf '%s\\n' \"$1\" \"$2\"; cat \"$3\"; printf '|'; cat \"$4\"; } > '"
                          << (tools_ / "partial").string() << "'\nmv '" << (tools_ / "partial").string() << "' '"
                          << record_.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    controller_ = std::make_unique<TavrinDC>(nullptr, nullptr);
    controller_->Initialize(true);
    Tool tool;
    tool.Name = "Recorder";
    tool.CompareExecutable = script.string();
    // The order of the placeholders must match the script's arguments: descriptions as $1 and $2,
    // files as $3 and $4.
    tool.CompareArguments = "%FILE1_DESC% %FILE2_DESC% %FILE1% %FILE2%";
    DiffMergeTools tools;
    tools.DiffTools->push_back(tool);
    controller_->Settings().SetDiffTools(tools);
    TavrinDC::SetInstance(controller_.get());
  }
  // Removes the record after reading it, so the next call waits for a new comparison and cannot
  // return the old one. If no record appears within a minute, the placeholder text makes the
  // caller's comparison fail with a readable message.
  std::string Compared() {
    if (!WaitFor([&] { return fs::exists(record_); }, 60000)) return "<nothing>";
    std::string text = workspacetest::ReadBytes(record_);
    fs::remove(record_);
    return text;
  }
  void TearDown() override {
    // The global instance is a plain pointer to the controller owned here, so it is cleared before
    // the controller shuts down. The tools folder is removed last, and only if a test installed
    // the tool.
    TavrinDC::SetInstance(nullptr);
    if (controller_) controller_->Shutdown();
    LiveChangeListTest::TearDown();
    std::error_code ec;
    if (!tools_.empty()) fs::remove_all(tools_, ec);
  }
  std::unique_ptr<TavrinDC> controller_;
  fs::path tools_, record_;
};

TEST_F(LiveDetailsTest, ASubmittedChangeListListsItsFilesAndComparesTheirRevisions) {
  const auto first = SubmitNewFiles({{"/src/a.txt", "a1\n"}, {"/src/b.txt", "b1\n"}}, "first #ticket 7");
  ASSERT_TRUE(first);
  const auto second = SubmitEdit("/src/a.txt", "a2\n", "second");
  ASSERT_TRUE(second);
  // The support code returns the newest entry of the history, so equal ids would mean that the
  // second submit had not reached it.
  ASSERT_NE(first->Id, second->Id);
  // The menus below depend on this: a.txt#1 is older than the revision held, and a.txt#2 is the
  // one held.
  ASSERT_EQ(workspace_->GetCurrentFileRevisionNumberByWUID(Utils::GenerateUID("/src/a.txt")), 2);
  InstallRecordingTool();

  ViewHost host;
  // Two operations are far below the limit, so the flag must make no difference here.
  host.view->SetCollapseLargeChangeLists(true);
  host.view->Initialize(first, ReaderOf(workspace_));
  EXPECT_EQ(host.Rows(),
            (std::vector<std::pair<std::string, std::string>>{{"add", "/src/a.txt"}, {"add", "/src/b.txt"}}));
  ASSERT_TRUE(host.view->Operations().Entries().front().Node);
  host.ShowTab(1);
  EXPECT_EQ(host.Label("lblCLDetailsChangelist").toStdString(), "CL-" + std::to_string(first->Id));
  EXPECT_EQ(host.Label("lblCLDetailsUser"), "alice");
  EXPECT_EQ(host.Label("lblCLDetailsWorkspace").toStdString(), *workspace_->Settings().Name);
  EXPECT_EQ(host.view->Description()->Tags().Tags(), (std::vector<DescriptionTagsModel::Tag>{{"ticket", "7"}}));
  // Its attachments are listed (none yet), with the buttons of an editable panel.
  host.ShowTab(2);
  ChangeListAttachmentsPanel* attachments = host.view->Attachments();
  // The server can answer this listing, so unlike in the offline tests no error may be left
  // behind.
  ASSERT_TRUE(WaitFor([&] { return attachments->findChild<QPushButton*>("btnCLDocsRefresh")->isEnabled(); }, 60000));
  EXPECT_EQ(attachments->Mode(), ChangeListAttachmentsPanel::ServerChangeListMode);
  EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
  host.ShowTab(0);

  // The older revision of a.txt: against the revision the workspace holds and against the disk.
  host.Select(0);
  // Revision 1 has nothing before it, so the previous revision is not offered; the workspace holds
  // revision 2, so the current one is.
  EXPECT_EQ(host.Menu(), (QStringList{"Compare against current revision\tCtrl+D", "Compare against workspace file"}));
  host.MenuItem("DeskUtils_Menu_CompareAgainstCurrentRevision")->trigger();
  // The row's own revision is the first file and what it is compared with the second: descriptions
  // a.txt#1 and a.txt#2, then contents "a1" and "a2" on either side of the "|".
  EXPECT_EQ(Compared(), "a.txt#1\na.txt#2\na1\n|a2\n");
  host.MenuItem("UCTabHistory_Menu_CompareAgainstWorkspaceFile")->trigger();
  // The file on disk is described by its full path, without a revision number.
  EXPECT_EQ(Compared(), "a.txt#1\n" + (folder_ / "src/a.txt").string() + "\na1\n|a2\n");
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }));
  EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);

  // The newer one: against its previous revision; the workspace holds that very revision.
  host.view->Initialize(second, ReaderOf(workspace_));
  ASSERT_EQ(host.Rows(), (std::vector<std::pair<std::string, std::string>>{{"edit", "/src/a.txt"}}));
  host.Select(0);
  EXPECT_EQ(host.Menu(), (QStringList{"Compare against previous revision\tAlt+D", "Compare against workspace file"}));
  host.MenuItem("UCTabHistory_Menu_CompareAgainstPreviousRevision")->trigger();
  // The row's revision stays first although it is the newer one, so the contents come as "a2" and
  // then "a1".
  EXPECT_EQ(Compared(), "a.txt#2\na.txt#1\na2\n|a1\n");
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }));
}

}  // namespace
}  // namespace tavrin::uitest

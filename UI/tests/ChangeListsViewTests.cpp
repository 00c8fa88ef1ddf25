// The change-list browser and its host against a hosted server: the rows of alice's change lists
// in their order, labels and columns, the show-all row from 200 files, redraws that change only
// what changed and keep the selection by key, a burst of events making one redraw, the menu for
// the typical selections, the keys, the drag of file operations and the drops (only of the view's
// own workspace), the merge-session column and commands, and the host's attachments button,
// pop-up and columns.
#include <QDrag>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>

#include <thread>

#include "UI/Controls/ChangeListAttachmentsPanel.h"
#include "UI/Controls/ChangeListsView/ChangeListsView.h"
#include "UI/Controls/ChangeListsView/ChangeListsView_UC.h"
#include "UI/Controls/InDepthWorkspaceView.h"
#include "UI/DeskClientUtils.h"
#include "UI/Windows/AddFileOpsToCL.h"
#include "UI/Windows/CreateWorkspaceCL.h"
#include "UI/Windows/DeleteWorkspaceCL.h"
#include "UI/Windows/MergeResolution/MergeResolutionSessionWnd.h"
#include "UI/Windows/RevertFileOps.h"
#include "UI/tests/LiveWorkspaceWindowTestSupport.h"

namespace tavrin::uitest {
namespace {

using Row = ChangeListsView::ChangeListsBaseViewItem;

// A browser whose drags are recorded instead of run.
class RecordingView : public ChangeListsView {
 public:
  using ChangeListsView::ChangeListsView;
  int drags = 0;
  Qt::DropActions allowed;
  QString key;
  std::shared_ptr<FileDragAndDropData> payload;

 protected:
  Qt::DropAction ExecuteDrag(QDrag* drag) override {
    ++drags;
    allowed = Qt::MoveAction;
    key = QString::fromUtf8(drag->mimeData()->data(FileDragAndDropDataFormat()));
    TryGetFileDragAndDropData(key, payload);
    return Qt::IgnoreAction;
  }
};

class ChangeListsViewTest : public LiveWorkspaceWindowTest {
 protected:
  void TearDown() override {
    host_.reset();
    view_.reset();
    LiveWorkspaceWindowTest::TearDown();
  }

  // Alice's workspace files on disk marked for add in a new change list; its id.
  std::uint64_t Added(const std::string& folder, int count, const std::string& description) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/%s/f%03d.txt", folder.c_str(), i);
      files.emplace_back(name, name);
    }
    return AddFiles(*alice_, files, description);
  }
  // A change list of the id, made on the worker as the server would number it.
  void MakeChangeList(Workspace& workspace, std::uint64_t id, const std::string& description) {
    ASSERT_TRUE(workspacetest::OnWorker(
        workspace, [&](Workspace& w) { ASSERT_TRUE(w.ChangeLists().CreateWorkspaceCL(id, description)); }));
  }
  ChangeListsView* ShowView(Workspace& workspace) {
    view_ = std::make_unique<RecordingView>(Shared(workspace), owner_.get());
    view_->setGeometry(0, 0, 900, 700);
    view_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(owner_.get()));
    return view_.get();
  }
  ChangeListsView_UC* ShowHost(Workspace& workspace) {
    host_ = std::make_unique<ChangeListsView_UC>(Shared(workspace), owner_.get());
    host_->setGeometry(0, 0, 1000, 700);
    host_->show();
    return host_.get();
  }
  // The texts of the rows shown.
  static std::vector<std::string> Texts(ChangeListsView& view) {
    std::vector<std::string> texts;
    for (Row* row : view.VisibleItems()) texts.push_back(row->Content().Text().toStdString());
    return texts;
  }
  static ChangeListsView::ChangeListViewItem* ChangeListRow(ChangeListsView& view, std::uint64_t id) {
    return view.FindChangeListRow(id);
  }
  static ChangeListsView::ChangeListFileViewItem* FileRow(ChangeListsView& view, const std::string& path) {
    for (Row* row : view.VisibleItems())
      if (auto* file = row->AsFile(); file && file->File && file->File->Name() == path) return file;
    return nullptr;
  }
  static void Expand(ChangeListsView& view, std::uint64_t id) {
    auto* row = view.FindChangeListRow(id);
    ASSERT_TRUE(row);
    if (!row->IsExpanded) row->ToggleButton_Click();
  }
  // The items of the menu built for the selection: each by its text key, a submenu's items after
  // its own as "key>item".
  static std::vector<std::string> MenuItems(ChangeListsView& view) {
    view.UpdateContextMenuForSelection();
    std::vector<std::string> items;
    for (QAction* action : view.ContextMenu()->actions()) {
      if (action->isSeparator()) continue;
      const std::string name = action->objectName().toStdString();
      items.push_back(name);
      if (QMenu* sub = action->menu())
        for (QAction* inner : sub->actions()) items.push_back(name + ">" + inner->objectName().toStdString());
    }
    return items;
  }
  // Waits until every request queued on the workspace so far has run.
  static void Settle(Workspace& workspace) {
    auto marker =
        std::make_shared<RequestInvoke>([](Workspace&) -> std::shared_ptr<const TavrinResult> { return nullptr; });
    workspace.AddRequest(marker);
    ASSERT_TRUE(WaitFor([&] { return marker->Completed(); }, 60000));
    ASSERT_TRUE(RunPostedCalls());
  }

  std::unique_ptr<RecordingView> view_;
  std::unique_ptr<ChangeListsView_UC> host_;
};

TEST_F(ChangeListsViewTest, RowsInOrderWithTheirColumnsAndTheShowAllRowFrom200Files) {
  const std::uint64_t small = Added("small", 199, "one nine nine");
  const std::uint64_t large = Added("large", 200, "two hundred");
  ASSERT_LT(small, large);
  MakeChangeList(Alice(), 999, "line one\r\nline two\nthree");
  ChangeListsView& view = *ShowView(Alice());

  // The default list first, then by name in culture order: "CL-10..." before "CL-999". A change
  // list without files has no count and no expander; line breaks read as blanks.
  ASSERT_EQ(Texts(view), (std::vector<std::string>{
                             "default <default change list>", "CL-" + std::to_string(small) + "(199) one nine nine",
                             "CL-" + std::to_string(large) + "(200) two hundred", "CL-999 line one line two three"}));
  EXPECT_FALSE(ChangeListRow(view, 999)->Content().HasExpander);
  EXPECT_FALSE(ChangeListRow(view, 0)->Content().HasExpander);
  EXPECT_TRUE(ChangeListRow(view, small)->Content().HasExpander);

  // 199 files: 199 rows, in culture order of their names, each marked as an add.
  Expand(view, small);
  ASSERT_EQ(view.VisibleItems().size(), 4u + 199u);
  EXPECT_EQ(Texts(view)[2], "/small/f000.txt");
  EXPECT_EQ(Texts(view)[200], "/small/f198.txt");
  const auto& file = FileRow(view, "/small/f000.txt")->Content();
  EXPECT_EQ(file.File.Parts.front().Marker.Kind, WorkspaceOperationKind::Add);
  EXPECT_EQ(file.ToolTip, "/small/f000.txt");

  // 200 files: the show-all row and its button, then every file; collapsed and expanded again, the
  // show-all row again.
  for (int round = 0; round < 2; ++round) {
    Expand(view, large);
    auto* row = view.VisibleItems()[3u + 199u];
    ASSERT_TRUE(row->AsFile() && row->AsFile()->IsShowAllFilesRow) << round;
    EXPECT_EQ(ChangeListsView::GetSelectedItemKey(row), "expand:" + std::to_string(large));
    QPushButton* button = nullptr;
    ASSERT_TRUE(WaitFor([&] {
      QWidget* host = view.indexWidget(view.model()->index(3 + 199, 0));
      button = host ? host->findChild<QPushButton*>("btnShowAllFiles") : nullptr;
      return button && button->isVisible();
    }));
    EXPECT_EQ(button->text(), "Show all 200 files");
    button->click();
    ASSERT_EQ(view.VisibleItems().size(), 4u + 199u + 200u) << round;
    ChangeListRow(view, large)->ToggleButton_Click();
    ASSERT_EQ(view.VisibleItems().size(), 4u + 199u);
  }
}

TEST_F(ChangeListsViewTest, ARedrawChangesOnlyWhatChangedKeepsTheSelectionByKeyAndABurstMakesOneRedraw) {
  const std::uint64_t first = Added("first", 5, "five");
  const std::uint64_t second = Added("second", 1, "one");
  ChangeListsView& view = *ShowView(Alice());
  Expand(view, first);
  Expand(view, second);
  view.SelectRow(ChangeListRow(view, first));
  view.AddToSelection(FileRow(view, "/first/f002.txt"));
  ASSERT_EQ(view.SelectedCount(), 2);

  // Nothing changed: the model reports nothing, the rows keep their contents and the selection.
  QSignalSpy resets(view.model(), &QAbstractItemModel::modelReset);
  QSignalSpy inserted(view.model(), &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(view.model(), &QAbstractItemModel::rowsRemoved);
  QSignalSpy changed(view.model(), &QAbstractItemModel::dataChanged);
  const std::vector<Row*> rows = view.VisibleItems();
  view.UpdateUI();
  EXPECT_EQ(view.VisibleItems(), rows);
  EXPECT_EQ(resets.count() + inserted.count() + removed.count() + changed.count(), 0);
  EXPECT_EQ(view.SelectedCount(), 2);

  // A burst of workspace events from the worker: one redraw.
  Settle(Alice());
  const int before = view.RebuildCount();
  std::thread raiser([&] {
    for (int i = 0; i < 50; ++i) Alice().RaiseWorkspaceCLUpdated();
  });
  raiser.join();
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_EQ(view.RebuildCount(), before + 1);

  // The selected file moves to the other change list: its row there is a new row, not selected;
  // the change-list row stays selected.
  auto move = std::make_shared<RequestMoveFileOpsToWorkspaceCL>();
  move->FileWUIDs = workspacetest::WUIDs({"/first/f002.txt"});
  move->TargetChangeList = Alice().ChangeLists().CopyWorkspaceCL(second);
  ASSERT_EQ(workspacetest::RunForResult(Alice(), move)->Code, ResultCode::Ok);
  ASSERT_TRUE(WaitFor([&] {
    return FileRow(view, "/first/f002.txt") && FileRow(view, "/first/f002.txt")->Owner == ChangeListRow(view, second);
  }));
  EXPECT_FALSE(view.IsRowSelected(FileRow(view, "/first/f002.txt")));
  EXPECT_TRUE(view.IsRowSelected(ChangeListRow(view, first)));
  EXPECT_EQ(Texts(view)[1], "CL-" + std::to_string(first) + "(4) five");
}

TEST_F(ChangeListsViewTest, TheMenuOfTheTypicalSelectionsAndTheKeys) {
  const std::uint64_t first = Added("first", 2, "two");
  const std::uint64_t second = Added("second", 1, "one");
  MakeChangeList(Alice(), 998, "empty");
  ChangeListsView& view = *ShowView(Alice());
  Expand(view, first);
  Expand(view, second);
  auto* a = FileRow(view, "/first/f000.txt");
  auto* b = FileRow(view, "/first/f001.txt");
  auto* c = FileRow(view, "/second/f000.txt");
  ASSERT_TRUE(a && b && c);

  const std::string submit = "ChangeListsView_Menu_SubmitToServer";
  const std::vector<std::string> wholeList = {"InDepthWorkspaceView_Menu_Refresh",
                                              "ChangeListsView_Menu_SaveLocalRevision",
                                              submit,
                                              submit + ">ChangeListsView_Menu_EntireChangeList",
                                              "ChangeListsView_Menu_Stash",
                                              "ChangeListsView_Menu_CreateNewChangeList",
                                              "ChangeListsView_Menu_EditChangeList"};
  auto with = [](std::vector<std::string> items, std::initializer_list<std::string> more) {
    items.insert(items.end(), more);
    return items;
  };
  const std::vector<std::string> fileItems = {"ChangeListsView_Menu_MoveSelectedOpsToChangeList",
                                              "InDepthWorkspaceView_Menu_SyncToLatestRevision",
                                              "InDepthWorkspaceView_Menu_ForceSyncToLatestRevision",
                                              "InDepthWorkspaceView_Menu_Revert",
                                              "ChangeListsView_Menu_RevertIfUnchanged",
                                              "InDepthWorkspaceView_Menu_Lock",
                                              "InDepthWorkspaceView_Menu_Unlock"};
  std::vector<std::string> oneFile = {"InDepthWorkspaceView_Menu_Refresh",
                                      "ChangeListsView_Menu_SaveLocalRevision",
                                      submit,
                                      submit + ">ChangeListsView_Menu_EntireChangeList",
                                      submit + ">ChangeListsView_Menu_SelectedFiles",
                                      "ChangeListsView_Menu_Stash",
                                      "InDepthWorkspaceView_Menu_Open",
                                      "ChangeListsView_Menu_CreateNewChangeList",
                                      "ChangeListsView_Menu_EditChangeList"};
  oneFile.insert(oneFile.end(), fileItems.begin(), fileItems.end());
  oneFile.push_back("InDepthWorkspaceView_Menu_ShowInExplorer");
  oneFile.push_back("ChangeListsView_Menu_ShowInWorkspaceView");
  std::vector<std::string> twoFiles(oneFile.begin(), oneFile.end());
  std::erase(twoFiles, "InDepthWorkspaceView_Menu_Open");
  std::erase(twoFiles, "InDepthWorkspaceView_Menu_ShowInExplorer");
  std::erase(twoFiles, "ChangeListsView_Menu_ShowInWorkspaceView");
  std::vector<std::string> acrossLists = {"InDepthWorkspaceView_Menu_Refresh",
                                          "ChangeListsView_Menu_CreateNewChangeList"};
  acrossLists.insert(acrossLists.end(), fileItems.begin(), fileItems.end());
  const std::vector<std::string> nothing = {"InDepthWorkspaceView_Menu_Refresh",
                                            "ChangeListsView_Menu_CreateNewChangeList"};

  const struct {
    const char* name;
    std::vector<Row*> rows;
    std::vector<std::string> items;
  } cases[] = {
      {"a change list with files",
       {ChangeListRow(view, first)},
       with(wholeList, {"ChangeListsView_Menu_DeleteChangeList", "ChangeListsView_Menu_RevertAllFilesFromChangeList",
                        "ChangeListsView_Menu_RevertUnchangedFilesFromChangeList"})},
      {"a change list without files",
       {ChangeListRow(view, 998)},
       {"InDepthWorkspaceView_Menu_Refresh", "ChangeListsView_Menu_CreateNewChangeList",
        "ChangeListsView_Menu_EditChangeList", "ChangeListsView_Menu_DeleteChangeList"}},
      {"the default change list", {ChangeListRow(view, 0)}, nothing},
      {"one file", {a}, oneFile},
      {"two files of one change list", {a, b}, twoFiles},
      {"files of two change lists", {a, c}, acrossLists},
      {"nothing", {}, nothing},
      {"a change list with rows of another", {ChangeListRow(view, first), c}, nothing},
      {"a change list with its own files", {ChangeListRow(view, first), a}, wholeList},
  };
  for (const auto& test : cases) {
    view.selectionModel()->clearSelection();
    for (Row* row : test.rows) view.AddToSelection(row);
    EXPECT_EQ(MenuItems(view), test.items) << test.name;
  }

  // Ctrl+R is the view's even when the selection cannot revert; Ctrl+Shift+R is not.
  view.SelectRow(ChangeListRow(view, first));
  QKeyEvent revert(QEvent::KeyPress, Qt::Key_R, Qt::ControlModifier);
  QApplication::sendEvent(&view, &revert);
  EXPECT_TRUE(revert.isAccepted());
  QKeyEvent other(QEvent::KeyPress, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
  QApplication::sendEvent(&view, &other);
  EXPECT_FALSE(other.isAccepted());

  // Right presses: an unselected row is selected first, a press inside a selection keeps it, a
  // press below the rows keeps the selection as it is.
  auto rightPress = [&](Row* row) {
    const QPoint at = row ? view.visualRect(view.model()->index(view.IndexOfRow(row), 0)).center()
                          : QPoint(10, view.viewport()->height() - 5);
    QTest::mousePress(view.viewport(), Qt::RightButton, Qt::NoModifier, at);
    QTest::mouseRelease(view.viewport(), Qt::RightButton, Qt::NoModifier, at);
    ASSERT_TRUE(view.ContextMenu());
    view.ContextMenu()->close();
  };
  view.SelectRow(a);
  rightPress(c);
  EXPECT_EQ(view.SelectedRows(), std::vector<Row*>{c});
  view.SelectRow(a);
  view.AddToSelection(b);
  rightPress(b);
  EXPECT_EQ(view.SelectedCount(), 2);
  rightPress(nullptr);
  EXPECT_EQ(view.SelectedCount(), 2);
}

TEST_F(ChangeListsViewTest, FileRowsDragFromFiveUnitsAndDropsOnlyOfTheViewsOwnWorkspaceMoveThem) {
  const std::uint64_t first = Added("first", 2, "two");
  const std::uint64_t second = Added("second", 1, "one");
  auto* view = static_cast<RecordingView*>(ShowView(Alice()));
  Expand(*view, first);
  Expand(*view, second);
  auto* a = FileRow(*view, "/first/f000.txt");
  auto* b = FileRow(*view, "/first/f001.txt");
  auto centre = [&](Row* row) { return view->visualRect(view->model()->index(view->IndexOfRow(row), 0)).center(); };

  // Moves of 4 and 5 units with the button held on a row of a two-file selection.
  auto pressAndMove = [&](Row* row, int units) {
    const QPoint at = centre(row);
    QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QMouseEvent move(QEvent::MouseMove, QPointF(at + QPoint(0, units)), view->viewport()->mapToGlobal(QPointF(at)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &move);
  };
  view->SelectRow(a);
  view->AddToSelection(b);
  pressAndMove(a, 4);
  EXPECT_EQ(view->drags, 0);
  EXPECT_TRUE(view->IsDragArmed());
  pressAndMove(a, 5);
  ASSERT_EQ(view->drags, 1);
  ASSERT_TRUE(view->payload);
  EXPECT_EQ(view->payload->Workspace.get(), &Alice().Reader());
  EXPECT_EQ(view->payload->FileWUIDs, workspacetest::WUIDs({"/first/f000.txt", "/first/f001.txt"}));
  std::shared_ptr<ChangeListsView::FileDragAndDropData> after;
  EXPECT_FALSE(ChangeListsView::TryGetFileDragAndDropData(view->key, after));  // the drag ended
  EXPECT_EQ(view->SelectedCount(), 2);
  // Only change-list rows: no drag.
  view->SelectRow(ChangeListRow(*view, second));
  pressAndMove(ChangeListRow(*view, second), 10);
  EXPECT_EQ(view->drags, 1);
  QTest::mouseRelease(view->viewport(), Qt::LeftButton);

  // Drops, each with the payload registered as a drag does.
  auto drop = [&](std::shared_ptr<ChangeListsView::FileDragAndDropData> payload, Row* target) {
    const QString key = ChangeListsView::RegisterFileDragAndDropData(std::move(payload));
    QMimeData data;
    data.setData(ChangeListsView::FileDragAndDropDataFormat(), key.toUtf8());
    const QPoint at = target ? centre(target) : QPoint(10, view->viewport()->height() - 5);
    // As a drag delivers them: the drop goes where the entering was taken.
    QDragEnterEvent enter(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &enter);
    QDragMoveEvent over(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &over);
    QDropEvent dropped(QPointF(at), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &dropped);
    ChangeListsView::UnregisterFileDragAndDropData(key);
    Settle(Alice());
    return std::pair{over.isAccepted() ? over.dropAction() : Qt::IgnoreAction,
                     dropped.isAccepted() ? dropped.dropAction() : Qt::IgnoreAction};
  };
  auto payloadOf = [](Workspace& workspace, const std::vector<std::string>& paths) {
    auto payload = std::make_shared<ChangeListsView::FileDragAndDropData>();
    payload->Workspace = Shared(workspace);
    payload->FileWUIDs = workspacetest::WUIDs(paths);
    return payload;
  };
  auto holder = [&](const std::string& path) {
    const auto cl = Alice().ChangeLists().CopyWorkspaceCLContainingFile(Utils::GenerateUID(path));
    return cl ? cl->Id : ~0ull;
  };

  // Another workspace's payload names other files: refused, nothing moves.
  EXPECT_EQ(drop(payloadOf(Bobby(), {"/first/f000.txt"}), ChangeListRow(*view, second)),
            std::pair(Qt::IgnoreAction, Qt::IgnoreAction));
  EXPECT_EQ(holder("/first/f000.txt"), first);
  // Its own: moved into the change list dropped on, or onto a file's change list, or outside every
  // row into the default change list.
  EXPECT_EQ(drop(payloadOf(Alice(), {"/first/f000.txt", "/first/f000.txt"}), ChangeListRow(*view, second)),
            std::pair(Qt::MoveAction, Qt::MoveAction));
  EXPECT_EQ(holder("/first/f000.txt"), second);
  ASSERT_TRUE(WaitFor([&] { return FileRow(*view, "/second/f000.txt") != nullptr; }));
  drop(payloadOf(Alice(), {"/first/f001.txt"}), FileRow(*view, "/second/f000.txt"));
  EXPECT_EQ(holder("/first/f001.txt"), second);
  drop(payloadOf(Alice(), {"/second/f000.txt"}), nullptr);
  EXPECT_EQ(holder("/second/f000.txt"), 0u);

  // Files dragged from the workspace tree: of this workspace, marked in the change list dropped on
  // (with progress); of another workspace, refused.
  workspacetest::WriteFile(alice_->Folder() / "new.txt", "new");
  alice_->ReconcileAll();
  InDepthWorkspaceView tree(Shared(Alice()));
  InDepthWorkspaceView otherTree(Shared(Bobby()));
  auto treeDrop = [&](InDepthWorkspaceView& source, Workspace& workspace) {
    auto payload = std::make_shared<WorkspaceView::WorkspaceDragAndDropData>();
    payload->SourceView = &source;
    payload->Workspace = Shared(workspace);
    payload->FileWUIDs = workspacetest::WUIDs({"/new.txt"});
    const QString key = WorkspaceView::RegisterWorkspaceDragAndDropData(payload);
    QMimeData data;
    data.setData(WorkspaceView::WorkspaceDragAndDropDataFormat(), key.toUtf8());
    const Qt::DropAction effect = view->DropEffectFor(&data);
    QDragEnterEvent enter(centre(ChangeListRow(*view, first)), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &enter);
    QDropEvent dropped(QPointF(centre(ChangeListRow(*view, first))), Qt::CopyAction, &data, Qt::LeftButton,
                       Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &dropped);
    WorkspaceView::UnregisterWorkspaceDragAndDropData(key);
    return effect;
  };
  EXPECT_EQ(treeDrop(otherTree, Bobby()), Qt::IgnoreAction);
  EXPECT_EQ(treeDrop(tree, Alice()), Qt::CopyAction);
  ASSERT_TRUE(WaitFor([&] { return holder("/new.txt") == first; }, 30000));
  EXPECT_TRUE(alice_->File("/new.txt")->Has(kMarkedForAdd));
  ASSERT_TRUE(WaitFor(NoProgress, 30000));
}

TEST_F(ChangeListsViewTest, TheMergeSessionColumnAndCommandsFollowTheSessionsOfTheChangeList) {
  const std::uint64_t id = DivergingEdits();
  ChangeListsView& view = *ShowView(Bobby());
  view.SelectRow(ChangeListRow(view, id));
  // Bobby's change list can have a session: the menu offers to make one.
  ASSERT_TRUE(WaitFor([&] { return view.CanCreateMergeSessionFor(id); }, 30000));
  auto items = MenuItems(view);
  EXPECT_NE(std::find(items.begin(), items.end(), "ChangeListsView_Menu_CreateMergeResolutionSession"), items.end());
  EXPECT_EQ(ChangeListRow(view, id)->Content().MergeSession, "");

  // Made from the menu: the request runs behind its progress, then the session's window opens and
  // the column reads "In progress".
  view.OnMenuItemOpenMergeResolutionSession();
  MergeResolutionSessionWnd* window = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (window = FindTopLevel<MergeResolutionSessionWnd>()) != nullptr; }, 60000));
  const Guid session = window->SessionId();
  ASSERT_TRUE(WaitFor([&] { return ChangeListRow(view, id)->Content().MergeSession == "In progress"; }, 30000));
  items = MenuItems(view);
  EXPECT_NE(std::find(items.begin(), items.end(), "ChangeListsView_Menu_OpenMergeResolutionSession"), items.end());

  // Opened again: the same window comes to the front, no second one.
  view.OnMenuItemOpenMergeResolutionSession();
  Settle(Bobby());  // what the command queued has run, and what it posted
  int windows = 0;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (qobject_cast<MergeResolutionSessionWnd*>(widget) && widget->isVisible()) ++windows;
  EXPECT_EQ(windows, 1);
  EXPECT_EQ(MergeResolutionSessionWnd::FindOpen(session), window);
}

TEST_F(ChangeListsViewTest, TheHostFollowsTheSelectedChangeListWithItsAttachmentsAndColumns) {
  // Without a workspace: the header and nothing else.
  {
    ChangeListsView_UC empty(nullptr);
    EXPECT_EQ(empty.View(), nullptr);
    empty.UpdateAttachmentsPanel();
    EXPECT_FALSE(empty.findChild<QPushButton*>("btnAttachments")->isEnabled());
  }
  const std::uint64_t first = Added("first", 1, "one");
  const std::uint64_t second = Added("second", 1, "other");
  auto upload = std::make_shared<RequestUploadWorkspaceChangeListAttachment>();
  workspacetest::WriteFile(appData_ / "notes.txt", "notes");
  upload->LocalFilePath = (appData_ / "notes.txt").string();
  upload->CLID = first;
  ASSERT_EQ(workspacetest::RunForResult(Alice(), upload)->Code, ResultCode::Ok);
  ChangeListsView_UC& host = *ShowHost(Alice());
  ChangeListsView& view = *host.View();
  auto* button = host.findChild<QPushButton*>("btnAttachments");
  auto* count = host.findChild<QLabel*>("tbAttachmentCount");
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(count->text(), "0 item(s)");
  Expand(view, first);
  Expand(view, second);

  // One change list: the button and the panel follow it; another row of it reloads nothing.
  view.SelectRow(ChangeListRow(view, first));
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(host.ShownChangeListId(), first);
  ASSERT_TRUE(WaitFor([&] { return count->text() == "1 item(s)"; }, 30000));
  QSignalSpy reloads(host.AttachmentsPanel(), &ChangeListAttachmentsPanel::AttachmentCountChanged);
  view.SelectRow(FileRow(view, "/first/f000.txt"));
  Settle(Alice());  // what the selection queued has run, and what it posted
  EXPECT_EQ(reloads.count(), 0);
  button->click();
  EXPECT_TRUE(host.IsAttachmentsPopupOpen());

  // Rows of two change lists: the button goes off, the pop-up closes, the panel empties.
  view.AddToSelection(FileRow(view, "/second/f000.txt"));
  EXPECT_FALSE(button->isEnabled());
  EXPECT_FALSE(host.IsAttachmentsPopupOpen());
  EXPECT_EQ(host.ShownChangeListId(), std::nullopt);
  EXPECT_EQ(count->text(), "0 item(s)");
  // The default change list like any other.
  view.SelectRow(ChangeListRow(view, 0));
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(host.ShownChangeListId(), 0u);
  // After a change of language the count is written in it.
  view.SelectRow(ChangeListRow(view, first));
  ASSERT_TRUE(WaitFor([&] { return count->text() == "1 item(s)"; }, 30000));
  ApplyCulture("fr-FR");
  EXPECT_NE(count->text(), "1 item(s)");
  EXPECT_TRUE(count->text().startsWith("1"));
  ApplyCulture("en-US");

  // Widening the Id column moves the rows' columns with it.
  auto* header = host.findChild<QSplitter*>("changeListHeaderGrid");
  QList<int> sizes = header->sizes();
  sizes[1] += 40;
  sizes[4] -= 40;
  header->setSizes(sizes);
  host.OnChangeListColumnDefinitionPropertyChanged();
  EXPECT_EQ(view.GetColumnWidths()[1].Value, header->sizes()[1]);
  EXPECT_EQ(ChangeListRow(view, first)->Widths[1].Value, header->sizes()[1]);

  host.Release();
  EXPECT_FALSE(button->isEnabled());
  EXPECT_TRUE(view.VisibleItems().empty());
  EXPECT_FALSE(host.GetWorkspace());
}

TEST_F(ChangeListsViewTest, RevertsOfTheSelectionAndTheCompareAndMergeItemsOfAnEditedFile) {
  Seed({{"/a.txt", "a1\n"}, {"/b.txt", "b1\n"}});
  const std::uint64_t edits = BobbyEdits({{"/a.txt", "a-bobby\n"}, {"/b.txt", "b1\n"}});
  AddFiles(Bobby(), bobby_->Folder(), {{"/c.txt", "c1\n"}}, "added");
  ASSERT_EQ(workspacetest::RunForResult(
                Bobby(), std::make_shared<RequestReconcileDirectory>(Bobby().WorkspacePath(), true, false))
                ->Code,
            ResultCode::Ok);
  ASSERT_TRUE(bobby_->File("/a.txt")->Has(kModified));
  ASSERT_FALSE(bobby_->File("/b.txt")->Has(kModified));
  ChangeListsView& view = *ShowView(Bobby());
  for (Row* row : std::vector<Row*>(view.VisibleItems()))
    if (auto* changeList = row->AsChangeList()) Expand(view, changeList->ChangeList->Id);
  auto* a = FileRow(view, "/a.txt");
  auto* b = FileRow(view, "/b.txt");
  auto* c = FileRow(view, "/c.txt");
  ASSERT_TRUE(a && b && c);
  auto reverted = [](RevertFileOps* dialog) {
    auto request = std::dynamic_pointer_cast<RequestRevert>(dialog->PreparedRequest());
    return request ? std::make_pair(request->FileWUIDs, request->UnchangedOnly)
                   : std::make_pair(std::vector<std::uint64_t>(), false);
  };
  auto revertWindow = [] {
    RevertFileOps* dialog = nullptr;
    EXPECT_TRUE(WaitFor([&] { return (dialog = FindTopLevel<RevertFileOps>()) != nullptr; }));
    return dialog;
  };

  // The whole change list, confirmed first.
  view.SelectRow(ChangeListRow(view, edits));
  view.OnMenuItemRevertChangeList();
  RevertFileOps* dialog = revertWindow();
  ASSERT_TRUE(dialog);
  auto [all, allUnchangedOnly] = reverted(dialog);
  std::sort(all.begin(), all.end());
  std::vector<std::uint64_t> expected = workspacetest::WUIDs({"/a.txt", "/b.txt"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
  EXPECT_FALSE(allUnchangedOnly);
  dialog->findChild<QPushButton*>("btnCancel")->click();
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<RevertFileOps>() == nullptr; }));

  // Ctrl+R on the selected files: every one of them.
  view.SelectRow(a);
  view.AddToSelection(c);
  QKeyEvent revert(QEvent::KeyPress, Qt::Key_R, Qt::ControlModifier);
  QApplication::sendEvent(&view, &revert);
  ASSERT_TRUE(dialog = revertWindow());
  EXPECT_EQ(reverted(dialog), std::make_pair(workspacetest::WUIDs({"/a.txt", "/c.txt"}), false));
  dialog->findChild<QPushButton*>("btnCancel")->click();
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<RevertFileOps>() == nullptr; }));

  // Revert if unchanged over a modified edit, an add and an unmodified edit: only the last one;
  // nothing opens for a selection without such a file.
  view.SelectRow(a);
  view.AddToSelection(c);
  view.OnMenuItemRevertUnchangedFileOps();
  EXPECT_EQ(FindTopLevel<RevertFileOps>(), nullptr);
  view.AddToSelection(b);
  view.OnMenuItemRevertUnchangedFileOps();
  ASSERT_TRUE(dialog = revertWindow());
  EXPECT_EQ(reverted(dialog), std::make_pair(workspacetest::WUIDs({"/b.txt"}), true));
  dialog->findChild<QPushButton*>("btnRevert")->click();
  ASSERT_TRUE(WaitFor([&] { return !bobby_->File("/b.txt")->Has(kCheckedOut); }, 60000));
  EXPECT_TRUE(bobby_->File("/a.txt")->Has(kCheckedOut));
  ASSERT_TRUE(WaitFor([] { return NoProgress(); }, 60000));

  // The edited file at the latest revision: compare against latest on Ctrl+D, no merge.
  ASSERT_TRUE(WaitFor([&] { return (a = FileRow(view, "/a.txt")) != nullptr && !FileRow(view, "/b.txt"); }, 30000));
  view.SelectRow(a);
  auto items = MenuItems(view);
  auto hint = [&](const char* name) {
    QAction* action = view.ContextMenu()->findChild<QAction*>(name);
    return action ? DeskClientUtils::GestureOf(action).toString().toStdString() : std::string("<none>");
  };
  EXPECT_EQ(hint("DeskUtils_Menu_CompareAgainstLatestRevision"), "Ctrl+D");
  EXPECT_EQ(hint("DeskUtils_Menu_CompareAgainstCurrentRevision"), "<none>");
  EXPECT_EQ(hint("DeskUtils_Menu_MergeWithLatestRevision"), "<none>");
  // A newer revision on the server: both compares, the merge with latest under Alt+M, no compare
  // against the previous revision in this view.
  AliceSubmitsEdits({{"/a.txt", "a2\n"}});
  Refresh(Bobby());
  ASSERT_TRUE(WaitFor([&] { return bobby_->File("/a.txt")->Has(kNewRevisionAvailable); }, 30000));
  items = MenuItems(view);
  EXPECT_EQ(hint("DeskUtils_Menu_CompareAgainstCurrentRevision"), "Ctrl+D");
  EXPECT_EQ(hint("DeskUtils_Menu_CompareAgainstLatestRevision"), "Ctrl+Shift+D");
  EXPECT_EQ(hint("DeskUtils_Menu_MergeWithLatestRevision"), "Alt+M");
  EXPECT_EQ(hint("UCTabHistory_Menu_CompareAgainstPreviousRevision"), "<none>");
  EXPECT_NE(std::find(items.begin(), items.end(), "DeskUtils_Menu_SkipMergeAndAcceptOnlyLocalChanges"), items.end());
  EXPECT_NE(std::find(items.begin(), items.end(), "DeskUtils_Menu_CompareCurrentRevisionAgainstLatestRevision"),
            items.end());
  // Ctrl+D compares the local file with its current revision.
  QKeyEvent compare(QEvent::KeyPress, Qt::Key_D, Qt::ControlModifier);
  QApplication::sendEvent(&view, &compare);
  EXPECT_TRUE(compare.isAccepted());
  ASSERT_TRUE(WaitFor([&] { return tools_.CompareRan(); }, 60000));
  ASSERT_TRUE(WaitFor([] { return NoProgress(); }, 60000));
  // The program records its arguments, one per line: the local file first.
  const std::string compared = tools_.Compared();
  EXPECT_EQ(fs::path(compared.substr(0, compared.find('\n'))), (bobby_->Folder() / "a.txt").lexically_normal())
      << compared;

  // Ctrl+S syncs the selected file to the newest change list the workspace knows, keeping the
  // modified file as it is.
  QKeyEvent sync(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier);
  QApplication::sendEvent(&view, &sync);
  EXPECT_TRUE(sync.isAccepted());
  auto* progress = FindTopLevel<ProcessingRequest>();
  ASSERT_TRUE(progress);
  const auto synced = std::dynamic_pointer_cast<RequestSyncToRevision>(progress->BoundRequest());
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->FileWUIDs, workspacetest::WUIDs({"/a.txt"}));
  EXPECT_TRUE(synced->DirectoryWUIDs.empty());
  EXPECT_EQ(synced->ChangeListId, Bobby().Settings().MostRecentCLID);
  EXPECT_FALSE(synced->Force);
  EXPECT_TRUE(synced->KeepModified);
  EXPECT_FALSE(synced->OnlyFilesOfChangeList);
  EXPECT_TRUE(synced->RemoveAbsentFiles);
  ASSERT_TRUE(WaitFor([&] { return synced->Completed(); }, 60000));
  EXPECT_EQ(synced->Result()->Code, ResultCode::Ok) << synced->Result()->ToString();
  ASSERT_TRUE(WaitFor(NoProgress, 60000));
  EXPECT_EQ(transporttest::ReadFile(bobby_->Folder() / "a.txt"), "a-bobby\n");

  // Deleting the change list with its box checked, as the browser opens it, reverts its files: the
  // local edit is discarded.
  view.SelectRow(ChangeListRow(view, edits));
  view.OnMenuItemDeleteChangeList();
  DeleteWorkspaceCL* remove = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (remove = FindTopLevel<DeleteWorkspaceCL>()) != nullptr; }));
  EXPECT_TRUE(remove->findChild<QCheckBox*>("chkboxRevertOps")->isChecked());
  remove->findChild<QPushButton*>("btnConfirm")->click();
  ASSERT_TRUE(WaitFor([&] { return !bobby_->File("/a.txt")->Has(kCheckedOut); }, 60000));
  ASSERT_TRUE(WaitFor([] { return NoProgress(); }, 60000));
  EXPECT_EQ(transporttest::ReadFile(bobby_->Folder() / "a.txt"), "a1\n");
}

TEST_F(ChangeListsViewTest, ChangeListCommandsOpenTheirDialogs) {
  const std::uint64_t first = Added("first", 1, "one");
  ChangeListsView& view = *ShowView(Alice());
  // Create: the dialog over the view's window makes a change list.
  view.OnMenuItemCreateChangeList();
  CreateWorkspaceCL* create = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (create = FindTopLevel<CreateWorkspaceCL>()) != nullptr; }));
  EXPECT_EQ(create->parentWidget(), owner_.get());
  create->findChild<QPlainTextEdit*>("tbDescription")->setPlainText("made here");
  create->findChild<QPushButton*>("btnCreate")->click();
  ASSERT_TRUE(WaitFor([&] { return view.VisibleItems().size() == 3; }, 30000));
  // Delete starts with its box checked: confirmed, it reverts the change list's operations.
  view.SelectRow(ChangeListRow(view, first));
  view.OnMenuItemDeleteChangeList();
  DeleteWorkspaceCL* remove = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (remove = FindTopLevel<DeleteWorkspaceCL>()) != nullptr; }));
  EXPECT_TRUE(remove->findChild<QCheckBox*>("chkboxRevertOps")->isChecked());
  remove->findChild<QPushButton*>("btnConfirm")->click();
  ASSERT_TRUE(WaitFor([&] { return !view.FindChangeListRow(first); }, 30000));
  Settle(Alice());
  EXPECT_FALSE(alice_->File("/first/f000.txt") && alice_->File("/first/f000.txt")->Has(kMarkedForAdd));
  // Move: the choose-change-list dialog in its move mode.
  const std::uint64_t second = Added("second", 1, "two");
  ASSERT_TRUE(WaitFor([&] { return view.FindChangeListRow(second) != nullptr; }, 30000));
  Expand(view, second);
  ASSERT_TRUE(WaitFor([&] { return FileRow(view, "/second/f000.txt") != nullptr; }));
  view.SelectRow(FileRow(view, "/second/f000.txt"));
  view.OnMenuItemMoveSelectedToChangeList();
  AddFileOpsToCL* choose = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (choose = FindTopLevel<AddFileOpsToCL>()) != nullptr; }));
  choose->close();
}

}  // namespace
}  // namespace tavrin::uitest

// The change-list browser in the connected main window against a hosted server, as a user works
// with it: two files opened for edit from the tree show under the default change list; a new
// change list made from the browser's menu receives one of them by a drop (a drop of another
// workspace's payload is refused); its attachments button and a saved local revision; its submit through the dialog,
// after which the server's branch holds it with its description (read by a second client) and the
// tree no longer shows the file as pending; and the revert of the unchanged files of the default
// change list, which asks nothing.
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/ChangeListsView/ChangeListsView.h"
#include "UI/Controls/WorkspaceViews.h"
#include "UI/QtControllerViews.h"
#include "UI/QtDispatcher.h"
#include "UI/Windows/AddFileOpsToCL.h"
#include "UI/Windows/CreateWorkspaceCL.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/Stash/StashRevisionsWnd.h"
#include "UI/Windows/SubmitChangeList.h"
#include "UI/tests/DialogTestSupport.h"
#include "UI/tests/WorkspaceViewTestSupport.h"
#include "Workspace/tests/SubmitTestSupport.h"
#include "tavdesk/MainWindow.h"

namespace tavrin::uitest {
namespace {

using workspacetest::kAlicePass;
using Row = ChangeListsView::ChangeListsBaseViewItem;

class MainWindowChangeListsTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    server_.Start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitFor([&] { return server_.FileServer() != nullptr; }, 30000));
    server_.CreateUser("alice", kAlicePass);
    ASSERT_EQ(server_.Admin()->SetRepositoryAccess("Writers", "Game", AccessLevel::Write, false).Code, ResultCode::Ok);
    folders_ = MakeTempDir("desk-changelists");
    controller_ = std::make_unique<TavrinDC>(&QtDispatcher::Instance(), &views_);
    views_.SetController(controller_.get());
    controller_->Initialize(false);
    TavrinDC::SetInstance(controller_.get());
    window_ = std::make_unique<MainWindow>(controller_.get());
    window_->resize(1400, 900);
    window_->show();
    controller_->Connect(server_.Endpoint(), "alice", kAlicePass, false, std::nullopt, server_.Thumbprint(),
                         std::nullopt, false, nullptr, nullptr);
    // The workspace takes the user's name from the user database.
    ASSERT_TRUE(WaitFor([&] { return controller_->IsConnected() && controller_->GetUserDatabase(); }, 30000));
  }
  void TearDown() override {
    window_.reset();
    TavrinDC::SetInstance(nullptr);
    controller_->Shutdown();
    controller_.reset();
    UITest::TearDown();
    std::error_code ec;
    fs::remove_all(folders_, ec);
  }

  void Run(WorkspaceReader& workspace, std::shared_ptr<Request> request) {
    const auto result = workspacetest::RunForResult(workspace, request);
    ASSERT_EQ(result->Code, ResultCode::Ok) << result->ToString();
  }
  // Right-presses the row (none: below the rows) and triggers the item of the menu, inside the
  // submenu when one is named.
  void Choose(ChangeListsView& view, Row* row, const char* item, const char* submenu = nullptr) {
    const QPoint at = row ? view.visualRect(view.model()->index(view.IndexOfRow(row), 0)).center()
                          : QPoint(10, view.viewport()->height() - 5);
    QTest::mouseClick(view.viewport(), Qt::RightButton, Qt::NoModifier, at);
    QMenu* menu = view.ContextMenu();
    ASSERT_TRUE(menu);
    if (submenu) {
      menu = menu->findChild<QMenu*>(submenu);
      ASSERT_TRUE(menu) << submenu;
    }
    QAction* action = menu->findChild<QAction*>(item);
    ASSERT_TRUE(action) << item;
    view.ContextMenu()->close();
    action->trigger();
  }
  static std::string Text(Row* row) { return row ? row->Content().Text().toStdString() : "<no row>"; }
  // Drops the file operations, as a drag of the browser carries them, on the row.
  // True when the view took the drop.
  static bool Drop(ChangeListsView& view, std::shared_ptr<WorkspaceReader> from,
                   const std::vector<std::uint64_t>& wuids, Row* target) {
    auto payload = std::make_shared<ChangeListsView::FileDragAndDropData>();
    payload->Workspace = std::move(from);
    payload->FileWUIDs = wuids;
    const QString key = ChangeListsView::RegisterFileDragAndDropData(payload);
    QMimeData data;
    data.setData(ChangeListsView::FileDragAndDropDataFormat(), key.toUtf8());
    const QPoint at = view.visualRect(view.model()->index(view.IndexOfRow(target), 0)).center();
    QDragEnterEvent enter(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &enter);
    QDropEvent drop(QPointF(at), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &drop);
    ChangeListsView::UnregisterFileDragAndDropData(key);
    return enter.isAccepted() && drop.isAccepted();
  }

  workspacetest::LiveServer server_;
  fs::path folders_;
  QtControllerViews views_;
  std::unique_ptr<TavrinDC> controller_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowChangeListsTest, PendingWorkIsGroupedDescribedAndSubmittedFromTheBrowser) {
  // Alice's workspace with two files on the server.
  RepositoryMap map("Game-main");
  map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
  bool created = false;
  controller_->CreateWorkspace("desk", (folders_ / "desk").string(), map, std::nullopt, std::nullopt, window_.get(),
                               [&] { created = true; });
  ASSERT_TRUE(WaitFor([&] { return created && controller_->GetWorkspace("desk"); }, 60000));
  ASSERT_TRUE(WaitFor([&] { return window_->SelectedWorkspace() == "desk"; }));
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }, 60000));
  // The test sets the scene through the reader the views are given, by requests.
  const auto workspace = controller_->GetWorkspace("desk");
  WorkspaceDesc::PreferredEndpoint primary;
  primary.FSName = "FS-DEFAULT";
  primary.Endpoint = "127.0.0.1:" + std::to_string(server_.FileServer()->ListeningPort());
  ASSERT_TRUE(workspace->SetFSPreferredEndpoints(primary, std::nullopt));
  const fs::path root = folders_ / "desk";
  workspacetest::WriteFile(root / "src" / "a.txt", "a1\n");
  workspacetest::WriteFile(root / "src" / "b.txt", "b1\n");
  Run(*workspace, std::make_shared<RequestReconcileDirectory>(workspace->WorkspacePath(), true, false));
  auto add = std::make_shared<RequestMarkForAdd>();
  add->FileWUIDs = workspacetest::WUIDs({"/src/a.txt", "/src/b.txt"});
  add->Description = "import";
  Run(*workspace, add);
  auto import = std::make_shared<RequestSubmitWorkspaceCL>();
  import->ChangeList = workspace->CopyWorkspaceCLContainingFile(Utils::GenerateUID("/src/a.txt"));
  import->Description = "import";
  Run(*workspace, import);

  window_->findChild<QTabWidget*>("theTabControl")->setCurrentWidget(window_->findChild<QWidget*>("TabChangeLists"));
  ChangeListsView_UC* host = window_->ChangeListView("desk");
  ASSERT_TRUE(host);
  ChangeListsView& view = *host->View();
  ASSERT_TRUE(WaitFor([&] { return view.isVisible(); }));

  // 1. Both files opened for edit from the tree (Ctrl+E on their folder), in the default change list.
  InDepthWorkspaceView* tree = window_->InDepthView("desk");
  ASSERT_TRUE(tree);
  ASSERT_TRUE(tree->RequestGotoWorkspaceFile(workspace->GetWorkspaceFileByWUID(Utils::GenerateUID("/src/a.txt"))));
  for (auto* row : tree->VisibleItems())
    if (auto* folder = row->AsDirectory(); folder && folder->Directory && folder->Directory->Name() == "/src")
      tree->SelectRow(row);
  ASSERT_TRUE(tree->SelectedRow() && tree->SelectedRow()->AsDirectory());
  ASSERT_TRUE(SendKey(*tree, Qt::Key_E, Qt::ControlModifier));
  AddFileOpsToCL* chooser = WaitForWindow<AddFileOpsToCL>();
  ASSERT_TRUE(chooser);
  chooser->findChild<QPushButton*>("btnOk")->click();
  ASSERT_TRUE(WaitFor([&] { return Text(view.FindChangeListRow(0)).rfind("default(2)", 0) == 0; }, 30000))
      << Text(view.FindChangeListRow(0));

  // 2. A new change list from the browser's menu, and one file dropped on it.
  Choose(view, nullptr, "ChangeListsView_Menu_CreateNewChangeList");
  CreateWorkspaceCL* create = WaitForWindow<CreateWorkspaceCL>();
  ASSERT_TRUE(create);
  EXPECT_EQ(create->parentWidget(), window_.get());
  create->findChild<QPlainTextEdit*>("tbDescription")->setPlainText("first");
  create->findChild<QPushButton*>("btnCreate")->click();
  ChangeListsView::ChangeListViewItem* first = nullptr;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (Row* row : view.VisibleItems())
          if (auto* cl = row->AsChangeList(); cl && cl->ChangeList->Id != 0) first = cl;
        return first != nullptr;
      },
      30000));
  const std::uint64_t id = first->ChangeList->Id;
  const std::string name = "CL-" + std::to_string(id);
  EXPECT_EQ(Text(first), name + " first");
  view.FindChangeListRow(0)->ToggleButton_Click();
  // Another workspace's payload names other files: refused.
  workspacetest::LiveWorkspace other(server_, "alice", kAlicePass);
  ASSERT_TRUE(other.Ready());
  EXPECT_FALSE(Drop(view, std::shared_ptr<WorkspaceReader>(&other->Reader(), [](WorkspaceReader*) {}),
                    workspacetest::WUIDs({"/src/a.txt"}), view.FindChangeListRow(id)));
  EXPECT_TRUE(Drop(view, workspace, workspacetest::WUIDs({"/src/a.txt"}), view.FindChangeListRow(id)));
  ASSERT_TRUE(WaitFor([&] { return Text(view.FindChangeListRow(id)) == name + "(1) first"; }, 30000))
      << Text(view.FindChangeListRow(id));
  EXPECT_EQ(Text(view.FindChangeListRow(0)).rfind("default(1)", 0), 0u);

  // 3. Selected, the change list has its attachments button; a local revision is saved.
  view.SelectRow(view.FindChangeListRow(id));
  auto* attachments = host->findChild<QPushButton*>("btnAttachments");
  EXPECT_TRUE(attachments->isEnabled());
  EXPECT_EQ(host->findChild<QLabel*>("tbAttachmentCount")->text(), "0 item(s)");
  Choose(view, view.FindChangeListRow(id), "ChangeListsView_Menu_SaveLocalRevision");
  auto* store = WaitForWindow<tavrin::SubmitChangeList>();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->StoresLocalRevision());
  store->findChild<QPushButton*>("btnSubmit")->click();
  const std::shared_ptr<Request> stored = store->QueuedRequest();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(WaitFor([&] { return stored->Completed(); }, 60000));
  ASSERT_EQ(stored->Result()->Code, ResultCode::Ok) << stored->Result()->ToString();
  ASSERT_TRUE(WaitFor(
      [&] { return view.FindChangeListRow(id) && view.FindChangeListRow(id)->Content().Revisions == "1"; }, 60000));
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }, 60000));
  // Its local revisions open in the stash revisions window.
  Choose(view, view.FindChangeListRow(id), "ChangeListsView_Menu_BrowseLocalRevisions");
  auto* revisions = WaitForWindow<tavrin::StashRevisionsWnd>();
  ASSERT_TRUE(revisions);
  ASSERT_EQ(revisions->Revisions().size(), 1u);
  EXPECT_EQ(revisions->Revisions()[0].UI_Revision, "1");
  ASSERT_EQ(revisions->Operations().size(), 1u);
  EXPECT_EQ(revisions->Operations()[0].UI_File, "/src/a.txt");
  revisions->close();
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<tavrin::StashRevisionsWnd>() == nullptr; }));

  // 4. Submitted from the browser: the dialog lists the edit; the row goes, the server keeps the
  // change list with its description, and the tree shows the file as no longer pending.
  workspacetest::WriteFile(root / "src" / "a.txt", "a2\n");
  Run(*workspace, std::make_shared<RequestReconcileDirectory>(workspace->WorkspacePath(), true, false));
  Choose(view, view.FindChangeListRow(id), "ChangeListsView_Menu_EntireChangeList",
         "ChangeListsView_Menu_SubmitToServer");
  auto* submit = WaitForWindow<tavrin::SubmitChangeList>();
  ASSERT_TRUE(submit);
  ASSERT_EQ(submit->Operations().size(), 1u);
  EXPECT_EQ(submit->Operations()[0].Op, "edit");
  EXPECT_EQ(submit->Operations()[0].File, "/src/a.txt");
  submit->Description()->setPlainText("submitted from the browser");
  submit->findChild<QPushButton*>("btnSubmit")->click();
  ASSERT_TRUE(WaitFor([&] { return view.FindChangeListRow(id) == nullptr; }, 60000));
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }, 60000));
  EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
  const RequestChangeListsResult onServer = server_.Admin()->RequestChangeLists("Game", "main", 0);
  ASSERT_EQ(onServer.Code, ResultCode::Ok);
  ASSERT_TRUE(onServer.ChangeLists && !onServer.ChangeLists->empty());
  EXPECT_EQ(onServer.ChangeLists->back()->D, "submitted from the browser");
  const auto a = workspace->GetWorkspaceFileByWUID(Utils::GenerateUID("/src/a.txt"));
  ASSERT_TRUE(tree->RequestGotoWorkspaceFile(a));
  ASSERT_TRUE(WaitFor(
      [&] {
        for (auto* row : tree->VisibleItems())
          if (auto* file = row->AsFile(); file && file->File == a) {
            const auto* label = row->Content().Find(WorkspaceRowContent::Part::Kind::Text);
            return label && !label->Bold;
          }
        return false;
      },
      30000));

  // 5. The unchanged file of the default change list is reverted, without a question.
  window_->findChild<QTabWidget*>("theTabControl")->setCurrentWidget(window_->findChild<QWidget*>("TabChangeLists"));
  Choose(view, view.FindChangeListRow(0), "ChangeListsView_Menu_RevertUnchangedFilesFromChangeList");
  ASSERT_TRUE(WaitFor([&] { return Text(view.FindChangeListRow(0)).rfind("default ", 0) == 0; }, 60000))
      << Text(view.FindChangeListRow(0));
  EXPECT_EQ(FindTopLevel<ConfirmAction>(), nullptr);
  EXPECT_FALSE(workspace->GetWorkspaceFileByWUID(Utils::GenerateUID("/src/b.txt"))->Has(kCheckedOut));
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }, 60000));
}

}  // namespace
}  // namespace tavrin::uitest

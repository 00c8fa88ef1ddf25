// The commands and the drag source that every workspace view shares, on a real workspace
// (offline; the states a server would give are set on its worker): the drag gesture and its
// payload, the registry of running drags, the predicates over a selection, opening files and
// folders, and deleting local copies only beneath the workspace folder.
#include <QDrag>
#include <QMimeData>
#include <QRegularExpression>
#include <QSignalSpy>

#include "UI/tests/WorkspaceViewTestSupport.h"
#include "Workspace/model/WorkspaceModel.h"

namespace tavrin::uitest {
namespace {

// A view whose drags do not reach the platform: each notes what it carried while it ran.
class DragView : public WorkspaceView {
 public:
  using WorkspaceView::WorkspaceView;
  struct Seen {
    QStringList formats;
    QString key;
    std::shared_ptr<WorkspaceDragAndDropData> payload;
    bool dragging = false;
  };
  std::vector<Seen> drags;

 protected:
  Qt::DropAction ExecuteDrag(QDrag* drag) override {
    Seen seen;
    seen.formats = drag->mimeData()->formats();
    seen.key = QString::fromUtf8(drag->mimeData()->data(WorkspaceDragAndDropDataFormat()));
    TryGetWorkspaceDragAndDropData(seen.key, seen.payload);
    seen.dragging = IsDragging();
    drags.push_back(std::move(seen));
    return Qt::CopyAction;
  }
};

class WorkspaceViewCommandTest : public OfflineWorkspaceTest {
 protected:
  void StartWith(const std::vector<std::string>& paths) {
    for (const auto& path : paths) Write(path);
    Start();
    Reconcile();
    view_ = std::make_unique<DragView>(ReaderOf(workspace_));
    view_->resize(400, 400);
    view_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
  }
  void TearDown() override {
    view_.reset();
    OfflineWorkspaceTest::TearDown();
  }
  QPointF At(const std::string& path) const { return QRectF(RectOf(*view_, RowOf(*view_, path))).center(); }
  void Select(const std::vector<std::string>& paths) {
    view_->selectionModel()->clear();
    for (const auto& path : paths) {
      auto* row = RowOf(*view_, path);
      ASSERT_TRUE(row) << path;
      view_->selectionModel()->select(view_->RowModel()->index(view_->RowModel()->IndexOf(row)),
                                      QItemSelectionModel::Select);
    }
  }
  std::vector<std::uint64_t> UIDs(const std::vector<std::string>& paths) const {
    std::vector<std::uint64_t> uids;
    for (const auto& path : paths) uids.push_back(Utils::GenerateUID(path));
    return uids;
  }
  void Press(QPointF at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    SendMouse(*view_, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, modifiers);
  }
  void MoveTo(QPointF at) { SendMouse(*view_, QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton); }
  void Release(QPointF at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    SendMouse(*view_, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, modifiers);
  }

  std::unique_ptr<DragView> view_;
};

TEST_F(WorkspaceViewCommandTest, ADragStartsBeyondFourUnitsAndCarriesOnlyTheKeyOfItsPayload) {
  StartWith({"/a.txt", "/b.txt"});
  const QPointF at = At("/a.txt");
  for (const QPointF step : {QPointF(1, 0), QPointF(0, -1)}) {
    Click(*view_, at);
    Press(at);
    MoveTo(at + 4 * step);  // exactly 4: not yet
    EXPECT_TRUE(view_->drags.empty());
    EXPECT_TRUE(view_->IsDragPending());
    MoveTo(at + 4.5 * step);
    ASSERT_EQ(view_->drags.size(), 1u);
    const DragView::Seen seen = view_->drags.front();
    view_->drags.clear();
    EXPECT_EQ(seen.formats, QStringList{"TavrinSCM.WorkspaceView.WorkspaceDragAndDropData"});
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(seen.key).hasMatch()) << seen.key.toStdString();
    EXPECT_TRUE(seen.dragging);
    ASSERT_TRUE(seen.payload);
    EXPECT_EQ(seen.payload->SourceView, view_.get());
    EXPECT_EQ(seen.payload->Workspace, ReaderOf(workspace_));
    EXPECT_EQ(seen.payload->FileWUIDs, UIDs({"/a.txt"}));
    EXPECT_TRUE(seen.payload->DirectoryWUIDs.empty());
    // Once the drag ended, its key finds nothing and the view is idle.
    std::shared_ptr<WorkspaceView::WorkspaceDragAndDropData> after;
    EXPECT_FALSE(WorkspaceView::TryGetWorkspaceDragAndDropData(seen.key, after));
    EXPECT_FALSE(view_->IsDragging());
    EXPECT_FALSE(view_->IsDragPending());
    Release(at + 4.5 * step);
  }
  // A release ends what was pending, and a press on no row starts nothing.
  Press(at);
  EXPECT_TRUE(view_->IsDragPending());
  Release(at);
  EXPECT_FALSE(view_->IsDragPending());
  MoveTo(at + QPointF(20, 0));
  EXPECT_TRUE(view_->drags.empty());
  const QPointF below(20, view_->viewport()->height() - 5);
  ASSERT_FALSE(view_->indexAt(below.toPoint()).isValid());
  Press(below);
  MoveTo(below + QPointF(0, -30));
  EXPECT_TRUE(view_->drags.empty());
  Release(below + QPointF(0, -30));
}

TEST_F(WorkspaceViewCommandTest, APressInAMultipleSelectionKeepsItForADragAndAPlainClickSelectsOneRow) {
  StartWith({"/A/1.txt", "/B/2.txt", "/a.txt", "/c.txt"});
  // Two directories and a file, chosen in this order.
  Click(*view_, At("/B"));
  Click(*view_, At("/a.txt"), Qt::ControlModifier);
  Click(*view_, At("/A"), Qt::ControlModifier);
  ASSERT_EQ(view_->SelectedCount(), 3);

  Press(At("/a.txt"));
  EXPECT_EQ(view_->SelectedCount(), 3);  // the press keeps them all
  MoveTo(At("/a.txt") + QPointF(10, 10));
  ASSERT_EQ(view_->drags.size(), 1u);
  EXPECT_EQ(view_->drags[0].payload->DirectoryWUIDs, UIDs({"/B", "/A"}));
  EXPECT_EQ(view_->drags[0].payload->FileWUIDs, UIDs({"/a.txt"}));
  EXPECT_EQ(view_->SelectedCount(), 3);

  // Pressed and released without moving: that row alone.
  Press(At("/a.txt"));
  EXPECT_EQ(view_->SelectedCount(), 3);
  Release(At("/a.txt"));
  EXPECT_EQ(view_->SelectedRows(), std::vector{RowOf(*view_, "/a.txt")});

  // With Control the press is the list's: it takes the row out of the selection.
  Click(*view_, At("/c.txt"), Qt::ControlModifier);
  Click(*view_, At("/B"), Qt::ControlModifier);
  ASSERT_EQ(view_->SelectedCount(), 3);
  Press(At("/c.txt"), Qt::ControlModifier);
  Release(At("/c.txt"), Qt::ControlModifier);
  EXPECT_EQ(view_->SelectedRows(), (std::vector{RowOf(*view_, "/a.txt"), RowOf(*view_, "/B")}));
}

TEST(WorkspaceDragRegistryTest, KeysAreNewGuidsAndResolveOnlyWhileRegistered) {
  auto first = std::make_shared<WorkspaceView::WorkspaceDragAndDropData>();
  auto second = std::make_shared<WorkspaceView::WorkspaceDragAndDropData>();
  const QString a = WorkspaceView::RegisterWorkspaceDragAndDropData(first);
  const QString b = WorkspaceView::RegisterWorkspaceDragAndDropData(second);
  EXPECT_NE(a, b);
  std::shared_ptr<WorkspaceView::WorkspaceDragAndDropData> found;
  EXPECT_TRUE(WorkspaceView::TryGetWorkspaceDragAndDropData(a, found));
  EXPECT_EQ(found, first);
  EXPECT_FALSE(WorkspaceView::TryGetWorkspaceDragAndDropData(a.toUpper(), found));  // keys compare exactly
  EXPECT_FALSE(found);
  WorkspaceView::UnregisterWorkspaceDragAndDropData(a);
  WorkspaceView::UnregisterWorkspaceDragAndDropData(a);  // twice: nothing
  EXPECT_FALSE(WorkspaceView::TryGetWorkspaceDragAndDropData(a, found));
  EXPECT_TRUE(WorkspaceView::TryGetWorkspaceDragAndDropData(b, found));
  WorkspaceView::UnregisterWorkspaceDragAndDropData(b);
}

TEST_F(WorkspaceViewCommandTest, PredicatesFollowTheSelectionAndTheStateOfItsNodes) {
  StartWith({"/dir/locked.txt", "/plain.txt", "/other.txt", "/marked.txt", "/edited.txt", "/depot.txt"});
  SetFlags("/dir/locked.txt", kPresentOnDepot | kLocked);
  SetFlags("/other.txt", kPresentOnDepot | kLockedByOther);
  SetFlags("/marked.txt", kPresentOnDepot | kMarkedForDelete);
  SetFlags("/edited.txt", kPresentOnDepot | kCheckedOut);
  SetFlags("/depot.txt", kPresentOnDepot);
  view_->UpdateUI();
  // Opens the directory so that its file has a row.
  DoubleClick(*view_, At("/dir"));

  struct Case {
    std::vector<std::string> selection;
    bool open, explorer, deleteLocal, lock, unlock;
  };
  const Case cases[] = {
      {{}, false, false, false, false, false},
      {{"/plain.txt"}, true, true, true, false, false},  // not on the depot: nothing to lock
      {{"/depot.txt"}, true, true, true, true, false},
      {{"/plain.txt", "/depot.txt"}, false, false, true, true, false},
      {{"/plain.txt", "/marked.txt"}, false, false, false, true, false},
      {{"/edited.txt"}, true, true, false, true, false},
      {{"/other.txt"}, true, true, true, false, false},  // locked by another user
      {{"/dir/locked.txt"}, true, true, true, false, true},
      {{"/dir"}, false, true, false, true, true},  // a directory locks; it holds a lock of mine
      {{""}, false, true, false, true, true},
      {{"/dir", "/plain.txt"}, false, false, false, true, true},
  };
  for (const auto& c : cases) {
    Select(c.selection);
    std::string shown;
    for (const auto& path : c.selection) shown += path + " ";
    EXPECT_EQ(view_->CanShowMenuItemOpen(), c.open) << shown;
    EXPECT_EQ(view_->CanShowMenuItemShowInExplorer(), c.explorer) << shown;
    EXPECT_EQ(view_->CanShowMenuItemDeleteLocalFiles(), c.deleteLocal) << shown;
    EXPECT_EQ(view_->CanShowMenuItemLock(), c.lock) << shown;
    EXPECT_EQ(view_->CanShowMenuItemUnlock(), c.unlock) << shown;
  }
  // A file no longer on disk cannot be opened or shown.
  fs::remove(folder_ / "plain.txt");
  SetFlags("/plain.txt", kPresentOnDepot);  // kept in the model as a depot file
  SetFlags("/plain.txt", kPresentOnWorkspace, false);
  Select({"/plain.txt"});
  EXPECT_FALSE(view_->CanShowMenuItemOpen());
  EXPECT_FALSE(view_->CanShowMenuItemShowInExplorer());
  EXPECT_FALSE(view_->CanShowMenuItemDeleteLocalFiles());
}

TEST_F(WorkspaceViewCommandTest, OpenAndShowInExplorerUseTheOpenerAndLogWhatFails) {
  StandInOpener opener;
  StartWith({"/docs/readme.txt"});
  DoubleClick(*view_, At("/docs"));
  Select({"/docs/readme.txt"});
  view_->OnMenuItemOpen();
  EXPECT_EQ(opener.Opened(), (folder_ / "docs" / "readme.txt").string() + "\n");
  opener.Clear();
  view_->OnMenuItemShowInExplorer();
  EXPECT_EQ(opener.Opened(), (folder_ / "docs").string() + "\n");
  opener.Clear();
  Select({"/docs"});
  view_->OnMenuItemShowInExplorer();
  EXPECT_EQ(opener.Opened(), (folder_ / "docs").string() + "\n");
  opener.Clear();

  // Gone from the disk while the model still says present: nothing opens, the log says so.
  fs::remove_all(folder_ / "docs");
  const std::string logger = workspace_->Logger()->Name();
  Select({"/docs/readme.txt"});
  view_->OnMenuItemOpen();
  view_->OnMenuItemShowInExplorer();
  EXPECT_TRUE(transporttest::TestLog::Instance().Has(logger, "ERROR|Failed to open the file '/docs/readme.txt'."));
  EXPECT_TRUE(transporttest::TestLog::Instance().Has(logger, "ERROR|Failed to open the directory."));
  // Back on disk, the file opens: that open is the only one the opener saw.
  workspacetest::WriteFile(folder_ / "docs" / "readme.txt", "back");
  view_->OnMenuItemOpen();
  EXPECT_EQ(opener.Opened(), (folder_ / "docs" / "readme.txt").string() + "\n");
}

TEST_F(WorkspaceViewCommandTest, DeleteRemovesOnlyLocalCopiesWithoutPendingWorkAndNothingOutsideTheWorkspace) {
  const fs::path outside = folder_.parent_path() / (folder_.filename().string() + "-outside.txt");
  workspacetest::WriteFile(outside, "keep me");
  StartWith({"/gone.txt", "/added.txt", "/edited.txt", "/also-gone.txt"});
  SetFlags("/added.txt", kMarkedForAdd);
  SetFlags("/edited.txt", kPresentOnDepot | kCheckedOut);
  // A node whose name would lead out of the workspace folder.
  const std::string escape = "/../" + outside.filename().string();
  ASSERT_TRUE(workspacetest::OnWorker(*workspace_, [&](Workspace& w) {
    auto file = std::make_shared<WorkspaceFile>(escape, 99, 0, w.Model().Root().get());
    file->SetFlag(kPresentOnWorkspace, true);
    w.Model().Root()->AddFile(file);
  }));
  view_->UpdateUI();
  auto* stray = RowOf(*view_, escape);
  ASSERT_TRUE(stray);
  Select({"/gone.txt", "/added.txt", "/edited.txt", "/also-gone.txt"});
  view_->selectionModel()->select(view_->RowModel()->index(view_->RowModel()->IndexOf(stray)),
                                  QItemSelectionModel::Select);
  // The removals run on the worker; their outcome comes back to the view.
  QSignalSpy deleted(view_.get(), &WorkspaceView::LocalFilesDeleted);
  view_->OnMenuItemDeleteFromLocalWorkspace();
  ASSERT_TRUE(QTest::qWaitFor([&] { return deleted.count() == 1; }, 10000));
  const QString failures = deleted.at(0).at(0).toString();
  EXPECT_TRUE(failures.startsWith(QString::fromStdString(escape) + ": ")) << failures.toStdString();
  EXPECT_FALSE(failures.contains(QStringLiteral("\n"))) << failures.toStdString();
  EXPECT_FALSE(fs::exists(folder_ / "gone.txt"));
  EXPECT_FALSE(fs::exists(folder_ / "also-gone.txt"));
  EXPECT_TRUE(fs::exists(folder_ / "added.txt"));
  EXPECT_TRUE(fs::exists(folder_ / "edited.txt"));
  EXPECT_TRUE(fs::exists(outside));
  fs::remove(outside);
  ASSERT_TRUE(workspacetest::OnWorker(*workspace_, [&](Workspace& w) {
    w.Model().Root()->RemoveFile(w.Model().Root()->GetWorkspaceFileByWUID(99).get());
  }));
}

}  // namespace
}  // namespace tavrin::uitest

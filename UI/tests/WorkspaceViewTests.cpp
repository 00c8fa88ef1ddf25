// The workspace view base on a real workspace (offline, its tree from the disk): the rows and
// their order, expansion, the one redraw for a burst of events, which rows are drawn again, the
// selection across redraws, the navigation keys, the jump to a file, and the release.
#include <atomic>
#include <map>

#include "UI/tests/WorkspaceViewTestSupport.h"
#include "Workspace/model/WorkspaceModel.h"

namespace tavrin::uitest {
namespace {

// A base view whose rows count how often they are asked for their state and built, and can be
// told to report a change once; it also notes whether the view was replacing its rows at each
// selection change.
class CountingView : public WorkspaceView {
 public:
  struct Counts {
    int made = 0;  // rows made for the node
    int updates = 0;
    int builds = 0;
    bool dirty = false;
    std::function<void()> onUpdate;
  };

  explicit CountingView(std::shared_ptr<Workspace> workspace) : WorkspaceView(ReaderOf(workspace)) {}

  std::map<std::string, Counts> counts;  // by the node's workspace-relative path
  std::vector<bool> updatingAtSelectionChange;
  std::function<bool(const WorkspaceFile&)> fileFilter;

 protected:
  template <class Base>
  class Counted : public Base {
   public:
    template <class... A>
    Counted(Counts& counts, A&&... args) : Base(std::forward<A>(args)...), counts_(counts) {}
    bool Update() override {
      ++counts_.updates;
      if (auto hook = std::exchange(counts_.onUpdate, nullptr)) hook();
      return std::exchange(counts_.dirty, false);
    }
    WorkspaceRowContent CreateRowContent() override {
      ++counts_.builds;
      return Base::CreateRowContent();
    }

   private:
    Counts& counts_;
  };

  std::unique_ptr<DirectoryView> CreateDirectoryView(DirectoryView* parent,
                                                     std::shared_ptr<WorkspaceDirectory> directory) override {
    Counts& c = counts[directory->Name()];
    ++c.made;
    return std::make_unique<Counted<DirectoryView>>(c, this, parent, std::move(directory));
  }
  std::unique_ptr<FileView> CreateFile(DirectoryView* parent, std::shared_ptr<WorkspaceFile> file) override {
    Counts& c = counts[file->Name()];
    ++c.made;
    return std::make_unique<Counted<FileView>>(c, this, parent, std::move(file));
  }
  bool IsWorkspaceFileRelevant(const WorkspaceFile& file) override { return !fileFilter || fileFilter(file); }
  void OnSelectionChanged() override { updatingAtSelectionChange.push_back(IsUpdatingItems()); }
};

class WorkspaceViewTest : public OfflineWorkspaceTest {
 protected:
  // A view of the workspace, shown (so that it follows the workspace's events).
  std::unique_ptr<CountingView> ShownView() {
    auto view = std::make_unique<CountingView>(workspace_);
    view->resize(400, 600);
    view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    return view;
  }
  void Expand(WorkspaceView& view, const std::string& path) {
    auto* row = RowOf(view, path);
    ASSERT_TRUE(row && row->AsDirectory()) << path;
    DoubleClick(view, RectOf(view, row).center());
  }
};

TEST_F(WorkspaceViewTest, DirectoriesComeBeforeFilesEachInCultureOrderAndExpandOnADoubleClick) {
  Start();
  auto view = ShownView();
  EXPECT_EQ(Rows(*view), QStringList{""});  // an empty root: the root row alone

  for (const char* path : {"/b/x.txt", "/A/y.txt", "/A/deep/z.txt", "/z.txt", "/a.txt"}) Write(path);
  Reconcile();
  view->UpdateUI();
  EXPECT_EQ(Rows(*view), (QStringList{"", "/A", "/b", "/a.txt", "/z.txt"}));
  Expand(*view, "/A");
  EXPECT_EQ(Rows(*view), (QStringList{"", "/A", "/A/deep", "/A/y.txt", "/b", "/a.txt", "/z.txt"}));

  // Collapsing drops the rows below; expanding again makes new rows for the same nodes.
  EXPECT_EQ(view->counts["/A/y.txt"].made, 1);
  Expand(*view, "/A");
  EXPECT_EQ(Rows(*view), (QStringList{"", "/A", "/b", "/a.txt", "/z.txt"}));
  EXPECT_TRUE(view->RootDirectoryView()->SubDirectories.at("/A")->Files.empty());
  const int builds = view->counts["/A/y.txt"].builds;
  Expand(*view, "/A");
  ASSERT_TRUE(RowOf(*view, "/A/y.txt"));
  EXPECT_EQ(view->counts["/A/y.txt"].made, 2);
  EXPECT_TRUE(WaitFor([&] { return view->counts["/A/y.txt"].builds == builds + 1; }));  // a fresh row is drawn
  // A double click on a file row changes nothing.
  DoubleClick(*view, RectOf(*view, RowOf(*view, "/a.txt")).center());
  EXPECT_EQ(Rows(*view).size(), 7);
}

TEST_F(WorkspaceViewTest, OfNamesThatDifferOnlyInLetterCaseTheFirstGetsTheRow) {
  Write("/a.txt");
  Start();
  Reconcile();
  // A second node of the same name in other letters, listed after the first one.
  std::shared_ptr<WorkspaceFile> twin;
  ASSERT_TRUE(workspacetest::OnWorker(*workspace_, [&](Workspace& w) {
    twin = std::make_shared<WorkspaceFile>("/A.TXT", 77, 0, w.Model().Root().get());
    w.Model().Root()->AddFile(twin);
  }));
  auto view = ShownView();
  EXPECT_EQ(Rows(*view), (QStringList{"", "/a.txt"}));
  ASSERT_TRUE(workspacetest::OnWorker(*workspace_, [&](Workspace& w) { w.Model().Root()->RemoveFile(twin.get()); }));
}

TEST_F(WorkspaceViewTest, ABurstOfEventsGivesOneRedrawAndAChangeDuringItOneMore) {
  Write("/a.txt");
  Start();
  Reconcile();
  auto view = ShownView();
  CountingView::Counts& root = view->counts[""];
  // The workspace's events that the view follows, counted after the view has asked for its redraw.
  // The engine raises some on its own (a change of the tree, seen after any request): each may
  // add one redraw to what a step expects, and no more.
  auto raised = std::make_shared<std::atomic<int>>(0);
  workspace_->AddChangeListsUpdatedHandler([raised] { ++*raised; });
  workspace_->AddWorkspaceInitializedHandler([raised] { ++*raised; });
  int updates = 0;
  int raisedBefore = 0;
  auto begin = [&] {
    raisedBefore = raised->load();
    EXPECT_TRUE(RunPostedCalls());
    updates = root.updates;
  };
  // The step's redraws, expected ones and those the engine's own events may add.
  auto expectRedraws = [&](int expected, int ownEvents, const char* step) {
    EXPECT_TRUE(RunPostedCalls());
    const int unrelated = raised->load() - raisedBefore - ownEvents;
    EXPECT_GE(root.updates - updates, expected) << step;
    EXPECT_LE(root.updates - updates, expected + unrelated) << step;
  };

  // Ten requests from another thread before this one runs: one redraw.
  begin();
  std::thread([&] {
    for (int i = 0; i < 10; ++i) view->RefreshUI();
  }).join();
  expectRedraws(1, 0, "ten requests from another thread");

  // The workspace's own events, raised on its worker.
  begin();
  ASSERT_TRUE(workspacetest::OnWorker(*workspace_, [](Workspace& w) {
    for (int i = 0; i < 10; ++i) w.RaiseChangeListsUpdated();
  }));
  expectRedraws(1, 10, "ten events of the worker");

  // A request made while a redraw runs leads to exactly one more.
  begin();
  root.onUpdate = [&] { std::thread([&] { view->RefreshUI(); }).join(); };
  view->RefreshUI();  // on this thread: redraws at once
  expectRedraws(2, 0, "a request during a redraw");
}

TEST_F(WorkspaceViewTest, ARedrawRebuildsOnlyTheRowsThatChangedAndEveryRowAfterALanguageChange) {
  for (const char* path : {"/a.txt", "/b.txt", "/c.txt"}) Write(path);
  Start();
  Reconcile();
  auto view = ShownView();
  ASSERT_TRUE(WaitFor([&] { return view->counts["/c.txt"].builds > 0; }));  // every row drawn
  auto builds = [&] {
    std::vector<int> out;
    for (const char* path : {"", "/a.txt", "/b.txt", "/c.txt"}) out.push_back(view->counts[path].builds);
    return out;
  };
  const std::vector<int> before = builds();
  const auto rows = view->VisibleItems();

  view->counts["/b.txt"].dirty = true;
  view->UpdateUI();
  EXPECT_EQ(view->VisibleItems(), rows);
  EXPECT_EQ(builds(), (std::vector<int>{before[0], before[1], before[2] + 1, before[3]}));

  ApplyCulture("fr-FR");
  EXPECT_TRUE(WaitFor([&] {
    return builds() == std::vector<int>{before[0] + 1, before[1] + 1, before[2] + 2, before[3] + 1};
  }));
  EXPECT_EQ(view->VisibleItems(), rows);
}

TEST_F(WorkspaceViewTest, TheSelectionSurvivesWithItsRowsAndGoesWhenTheFirstSelectedRowGoes) {
  for (const char* path : {"/a.txt", "/b.txt", "/z.txt"}) Write(path);
  Start();
  Reconcile();
  auto view = ShownView();

  view->SelectRow(RowOf(*view, "/b.txt"));
  // Cleared before the change: the redraw the workspace's event posts may come first.
  view->updatingAtSelectionChange.clear();
  Write("/c.txt");
  Reconcile();
  view->UpdateUI();
  ASSERT_TRUE(RowOf(*view, "/c.txt"));
  EXPECT_EQ(view->SelectedRow(), RowOf(*view, "/b.txt"));
  EXPECT_TRUE(view->updatingAtSelectionChange.empty());

  // Several rows selected and rows added: the whole selection stays.
  Click(*view, RectOf(*view, RowOf(*view, "/z.txt")).center(), Qt::ControlModifier);
  Write("/d.txt");
  Reconcile();
  view->UpdateUI();
  ASSERT_TRUE(RowOf(*view, "/d.txt"));
  EXPECT_EQ(view->SelectedRows(), (std::vector{RowOf(*view, "/b.txt"), RowOf(*view, "/z.txt")}));

  // The row selected first goes: nothing stays selected, and the view saw the change while it
  // was replacing its rows.
  view->updatingAtSelectionChange.clear();
  fs::remove(folder_ / "b.txt");
  Reconcile();
  ASSERT_FALSE(File("/b.txt"));
  view->UpdateUI();
  EXPECT_FALSE(RowOf(*view, "/b.txt"));
  EXPECT_EQ(view->SelectedCount(), 0);
  EXPECT_EQ(view->SelectedRow(), nullptr);
  ASSERT_FALSE(view->updatingAtSelectionChange.empty());
  for (bool updating : view->updatingAtSelectionChange) EXPECT_TRUE(updating);
}

TEST_F(WorkspaceViewTest, F1AndF2AskForTheirTabsOnlyWithoutModifiers) {
  Start();
  auto view = ShownView();
  int changes = 0, stashes = 0;
  QObject::connect(view.get(), &WorkspaceView::ShowWorkspaceChangesRequested, [&] { ++changes; });
  QObject::connect(view.get(), &WorkspaceView::ShowStashRequested, [&] { ++stashes; });
  EXPECT_FALSE(SendKey(*view, Qt::Key_F1, Qt::ControlModifier));
  EXPECT_FALSE(SendKey(*view, Qt::Key_F2, Qt::ShiftModifier));
  EXPECT_EQ(changes + stashes, 0);
  EXPECT_TRUE(SendKey(*view, Qt::Key_F1));
  EXPECT_TRUE(SendKey(*view, Qt::Key_F2));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(stashes, 1);
  EXPECT_FALSE(SendKey(*view, Qt::Key_F3));
  // Handled even when nothing listens.
  WorkspaceView alone(ReaderOf(workspace_));
  EXPECT_TRUE(SendKey(alone, Qt::Key_F1));
}

TEST_F(WorkspaceViewTest, AJumpExpandsTheWayToTheFileSelectsItAndMayComeFromAnyThread) {
  for (const char* path : {"/d1/d2/d3/deep.txt", "/d1/d2/other.txt", "/e/hidden.txt", "/top.txt"}) Write(path);
  for (int i = 0; i < 60; ++i)
    Write("/" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i) + ".txt");
  Start();
  Reconcile();
  auto view = ShownView();
  view->resize(300, 120);
  view->fileFilter = [](const WorkspaceFile& file) { return file.FileName() != "hidden.txt"; };
  EXPECT_EQ(Rows(*view).size(), 1 + 2 + 61);  // root, d1, e and the files at the top

  ASSERT_TRUE(view->RequestGotoWorkspaceFile(File("/d1/d2/d3/deep.txt")));
  EXPECT_EQ(view->SelectedFile(), File("/d1/d2/d3/deep.txt"));
  EXPECT_EQ(view->SelectedCount(), 1);
  for (const char* path : {"/d1", "/d1/d2", "/d1/d2/d3"}) EXPECT_TRUE(RowOf(*view, path)->AsDirectory()->IsExpanded);
  EXPECT_TRUE(view->viewport()->rect().contains(RectOf(*view, RowOf(*view, "/d1/d2/d3/deep.txt")).center()));

  // From another thread: true at once, done on this thread.
  bool answered = false;
  std::thread([&] { answered = view->RequestGotoWorkspaceFile(File("/z25.txt")); }).join();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(WaitFor([&] { return view->SelectedFile() == File("/z25.txt"); }));
  EXPECT_TRUE(view->viewport()->rect().contains(RectOf(*view, RowOf(*view, "/z25.txt")).center()));

  // A file the view does not show, no file, a file of no workspace: false; the way stays expanded.
  EXPECT_FALSE(view->RequestGotoWorkspaceFile(File("/e/hidden.txt")));
  EXPECT_TRUE(RowOf(*view, "/e")->AsDirectory()->IsExpanded);
  EXPECT_FALSE(view->RequestGotoWorkspaceFile(nullptr));
  auto stray = std::make_shared<WorkspaceFile>("/top.txt", Utils::GenerateUID("/top.txt"), 0, nullptr);
  EXPECT_FALSE(view->RequestGotoWorkspaceFile(stray));
  EXPECT_EQ(view->SelectedFile(), File("/z25.txt"));
}

TEST_F(WorkspaceViewTest, AReleasedViewShowsNothingAndFollowsNoEvent) {
  Write("/a.txt");
  Start();
  Reconcile();
  auto view = ShownView();
  EXPECT_TRUE(view->IsSubscribedToWorkspace());
  view->hide();
  EXPECT_FALSE(view->IsSubscribedToWorkspace());  // hidden, it catches up when shown again
  view->show();
  EXPECT_TRUE(view->IsSubscribedToWorkspace());
  view->Release();
  EXPECT_FALSE(view->IsSubscribedToWorkspace());
  EXPECT_TRUE(view->VisibleItems().empty());
  const int updates = view->counts[""].updates;
  ASSERT_TRUE(workspacetest::OnWorker(*workspace_, [](Workspace& w) { w.RaiseChangeListsUpdated(); }));
  view->UpdateUI();
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_EQ(view->counts[""].updates, updates);
  EXPECT_TRUE(view->VisibleItems().empty());
}

}  // namespace
}  // namespace tavrin::uitest

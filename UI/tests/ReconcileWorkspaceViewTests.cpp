// The live-reconcile views on a real workspace (offline; the states a server would give are set on
// its worker): which folders and files each kind lists, what their rows read, the menu each kind
// builds for a selection, the keys each kind takes; and the workspace changes tab that holds them,
// with its counted headers.
#include <QMenu>
#include <QSplitter>
#include <QTabWidget>

#include "UI/Controls/MainWindowTabs/UCTabWorkspaceChanges.h"
#include "UI/Controls/ReconcileWorkspaceView.h"
#include "UI/Controls/WorkspaceRowImages.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/AddFileOpsToCL.h"
#include "UI/Windows/GetRevision.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/tests/WorkspaceViewTestSupport.h"

namespace tavrin::uitest {
namespace {

using Part = WorkspaceRowContent::Part;

enum ViewKind { kAll, kModified, kExtra, kMissing, kNotLatest };

class ReconcileWorkspaceViewTest : public OfflineWorkspaceTest {
 protected:
  void TearDown() override {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->isVisible() && qobject_cast<QDialog*>(widget)) widget->close();
    views_ = {};
    OfflineWorkspaceTest::TearDown();
  }
  // The workspace with the files, each hinted extra as a reconcile leaves it; then the views.
  void StartWith(const std::vector<std::string>& paths) {
    for (const auto& path : paths) Write(path);
    Start();
    Reconcile();
    views_ = {std::make_unique<AllWorkspaceView>(ReaderOf(workspace_)),
              std::make_unique<ModifiedWorkspaceView>(ReaderOf(workspace_)),
              std::make_unique<ExtraWorkspaceView>(ReaderOf(workspace_)),
              std::make_unique<MissingWorkspaceView>(ReaderOf(workspace_)),
              std::make_unique<NotLatestRevisionWorkspaceView>(ReaderOf(workspace_))};
    for (auto& view : views_) {
      view->InitializeContextMenu();
      view->resize(500, 500);
    }
  }
  // Gives the file exactly these state bits, this workspace revision and at least this many
  // revisions on the depot.
  void State(const std::string& path, std::int32_t bits, std::int32_t revision = 0, std::int32_t revisions = 0) {
    ASSERT_TRUE(workspacetest::OnWorker(*workspace_, [&](Workspace& w) {
      auto file = w.Model().GetWorkspaceFileByWUID(Utils::GenerateUID(path));
      ASSERT_TRUE(file) << path;
      for (std::int32_t bit = 1; bit > 0 && bit <= 0x800000; bit <<= 1) file->SetFlag(bit, (bits & bit) != 0);
      while (file->RevisionCount() < std::max(revision, revisions))
        file->AddOperation(std::make_shared<ChangeList::Operation>());
      ASSERT_TRUE(w.SetCurrentFileRevisionNumberByWorkspaceFile(*file, revision));
    }));
  }
  void IgnoreDirectory(const std::string& path) {
    ASSERT_TRUE(workspacetest::OnWorker(*workspace_, [&](Workspace& w) {
      auto directory = w.Model().GetWorkspaceDirectoryByWUID(Utils::GenerateUID(path));
      ASSERT_TRUE(directory) << path;
      directory->RaiseIgnore();
    }));
  }
  ReconcileWorkspaceView& View(ViewKind kind) { return *views_[kind]; }
  // Redraws with every directory row open.
  void ExpandAll(ReconcileWorkspaceView& view) {
    for (bool opened = true; opened;) {
      view.UpdateUI();
      opened = false;
      for (auto* row : view.VisibleItems())
        if (auto* directory = row->AsDirectory(); directory && !directory->IsExpanded)
          opened = directory->IsExpanded = true;
    }
  }
  std::vector<std::string> Shown(ReconcileWorkspaceView& view) {
    ExpandAll(view);
    std::vector<std::string> paths;
    for (auto* row : view.VisibleItems()) {
      if (auto* directory = row->AsDirectory()) paths.push_back(directory->Directory->Name() + "/");
      if (auto* file = row->AsFile()) paths.push_back(file->File->Name());
    }
    return paths;
  }
  // Selects the rows in this order (each shown by then).
  void Select(ReconcileWorkspaceView& view, const std::vector<std::string>& paths) {
    ExpandAll(view);
    view.clearSelection();
    for (const auto& path : paths) {
      auto* row = RowOf(view, path);
      ASSERT_TRUE(row) << path;
      view.selectionModel()->select(view.RowModel()->index(view.RowModel()->IndexOf(row)), QItemSelectionModel::Select);
    }
  }
  // The names of the menu's items, in order (separators left out).
  std::vector<std::string> Menu(ReconcileWorkspaceView& view) {
    view.UpdateContextMenuForSelection();
    std::vector<std::string> items;
    for (QAction* action : view.ContextMenu()->actions())
      if (!action->isSeparator())
        items.push_back(action->objectName().toStdString() + (action->isEnabled() ? "" : " (disabled)"));
    return items;
  }

  std::array<std::unique_ptr<ReconcileWorkspaceView>, 5> views_;
};

TEST_F(ReconcileWorkspaceViewTest, EachKindListsTheFilesAndFoldersItsRulesAccept) {
  StartWith({"/d/extra.txt", "/d/deleted-at-head.txt", "/d/modified.txt", "/d/missing.txt", "/d/missing-never-had.txt",
             "/d/old.txt", "/d/plain.txt", "/ign/old-modified.txt", "/exc/modified.txt"});
  constexpr std::int32_t kOnBoth = kPresentOnWorkspace | kPresentOnDepot;
  State("/d/extra.txt", kPresentOnWorkspace | kHintExtra);
  State("/d/deleted-at-head.txt", kOnBoth | kDeletedAtHead | kHintExtra, 2);
  State("/d/modified.txt", kOnBoth | kHintModified, 1);
  State("/d/missing.txt", kPresentOnDepot | kHintMissing, 1);
  State("/d/missing-never-had.txt", kPresentOnDepot | kHintMissing, 0);
  State("/d/old.txt", kOnBoth | kNewRevisionAvailable, 1);
  State("/d/plain.txt", kOnBoth, 1);
  // An ignored folder without exceptions, and one holding an exception.
  State("/ign/old-modified.txt", kOnBoth | kIgnore | kNewRevisionAvailable | kHintModified, 1);
  IgnoreDirectory("/ign");
  State("/exc/modified.txt", kOnBoth | kIgnore | kIgnoreException | kHintModified, 1);
  IgnoreDirectory("/exc");

  struct Case {
    ViewKind kind;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {kAll,
       {"/", "/d/", "/d/deleted-at-head.txt", "/d/extra.txt", "/d/missing-never-had.txt", "/d/missing.txt",
        "/d/modified.txt", "/d/old.txt", "/exc/", "/exc/modified.txt"}},
      {kModified, {"/", "/d/", "/d/modified.txt", "/exc/", "/exc/modified.txt"}},
      {kExtra, {"/", "/d/", "/d/deleted-at-head.txt", "/d/extra.txt"}},
      // A file hinted missing that the workspace never had at a revision is not missing.
      {kMissing, {"/", "/d/", "/d/missing.txt"}},
      // Ignored or not.
      {kNotLatest, {"/", "/d/", "/d/old.txt", "/ign/", "/ign/old-modified.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Shown(View(c.kind)), c.shown) << c.kind;

  // The rows follow the model: the file hinted extra is marked for add and leaves the Extra view.
  State("/d/extra.txt", kPresentOnWorkspace | kMarkedForAdd);
  EXPECT_EQ(Shown(View(kExtra)), (std::vector<std::string>{"/", "/d/", "/d/deleted-at-head.txt"}));
}

TEST_F(ReconcileWorkspaceViewTest, RowsReadTheirCountsRevisionsAndStates) {
  StartWith({"/src/a.txt", "/src/b.txt", "/src/c.txt", "/src/gone.txt", "/top.txt"});
  State("/src/a.txt", kPresentOnWorkspace | kPresentOnDepot | kModified | kHintModified | kCheckedOut, 2);
  State("/src/b.txt", kPresentOnWorkspace | kPresentOnDepot | kHintModified | kLockedByOther, 1);
  State("/src/c.txt", kPresentOnDepot | kHintMissing, 3);
  // Deleted at head with a newer revision: dimmed, the plain file bitmap.
  State("/src/gone.txt", kPresentOnDepot | kDeletedAtHead | kNewRevisionAvailable, 1);
  State("/top.txt", kPresentOnWorkspace | kHintExtra);
  ReconcileWorkspaceView& all = View(kAll);
  ExpandAll(all);
  auto label = [&](ReconcileWorkspaceView& view, const std::string& path) {
    ExpandAll(view);
    auto* row = RowOf(view, path);
    return row ? row->Content().Find(Part::Kind::Text)->Text.toStdString() : std::string("<no row>");
  };
  // Folders: the number of files below that the view concerns; the root shows the folder path.
  EXPECT_EQ(label(all, ""), "  " + workspace_->WorkspacePath() + " [5]");
  EXPECT_EQ(label(all, "/src"), "  src [4]");
  EXPECT_EQ(label(View(kModified), "/src"), "  src [2]");
  EXPECT_EQ(label(View(kMissing), "/src"), "  src [1]");
  // No file of the view below: no row, and no " [0]" on the root.
  EXPECT_EQ(label(View(kExtra), "/src"), "<no row>");
  EXPECT_EQ(label(View(kModified), ""), "  " + workspace_->WorkspacePath() + " [2]");
  EXPECT_EQ(label(View(kExtra), ""), "  " + workspace_->WorkspacePath() + " [1]");
  State("/top.txt", kPresentOnWorkspace | kMarkedForAdd);
  EXPECT_EQ(label(View(kExtra), ""), "  " + workspace_->WorkspacePath());

  // Files: name, workspace revision and revision count; bold with own work, italic with others'.
  const Part* a = RowOf(all, "/src/a.txt")->Content().Find(Part::Kind::Text);
  EXPECT_EQ(a->Text.toStdString(), "  a.txt #2/2");
  EXPECT_TRUE(a->Bold);
  EXPECT_FALSE(a->Italic);
  const WorkspaceRowContent& b = RowOf(all, "/src/b.txt")->Content();
  EXPECT_FALSE(b.Find(Part::Kind::Text)->Bold);
  EXPECT_TRUE(b.Find(Part::Kind::Text)->Italic);
  const Part* bImage = b.Find(Part::Kind::Image);
  ASSERT_EQ(bImage->Overlays.size(), 1u);
  EXPECT_EQ(bImage->Overlays[0].Marker.Kind, WorkspaceOperationKind::Lock);
  EXPECT_TRUE(bImage->Overlays[0].Marker.IsOtherUser);
  // Neither on disk nor deleted at head: dimmed. Deleted at head with a newer revision: dimmed too.
  EXPECT_DOUBLE_EQ(RowOf(all, "/src/c.txt")->Content().Find(Part::Kind::Text)->Opacity, 0.55);
  const WorkspaceRowContent& gone = RowOf(all, "/src/gone.txt")->Content();
  EXPECT_DOUBLE_EQ(gone.Find(Part::Kind::Image)->Opacity, 0.55);
  EXPECT_EQ(gone.Find(Part::Kind::Image)->Pixmap.cacheKey(),
            WorkspaceRowImages::Get(WorkspaceRowImages::Image::RepoFile).cacheKey());
  EXPECT_DOUBLE_EQ(RowOf(all, "/src/a.txt")->Content().Find(Part::Kind::Text)->Opacity, 1.0);

  // Rows are built again only when their node changed, or a folder was expanded or collapsed.
  auto* row = static_cast<ReconcileWorkspaceView::ReconcileFileView*>(RowOf(all, "/src/b.txt"));
  auto* folder = static_cast<ReconcileWorkspaceView::ReconcileDirectoryView*>(RowOf(all, "/src"));
  EXPECT_FALSE(row->Update());
  EXPECT_FALSE(folder->Update());
  State("/src/b.txt", kPresentOnWorkspace | kPresentOnDepot | kHintModified, 1);
  EXPECT_TRUE(row->Update());
  folder->IsExpanded = false;
  EXPECT_TRUE(folder->Update());
  EXPECT_FALSE(folder->Update());
}

TEST_F(ReconcileWorkspaceViewTest, EachKindOffersTheCommandsItsSwitchesAllow) {
  StartWith({"/src/new.txt", "/src/mod.txt", "/src/miss.txt", "/src/old.txt"});
  State("/src/new.txt", kPresentOnWorkspace | kHintExtra);
  State("/src/mod.txt", kPresentOnWorkspace | kPresentOnDepot | kModified | kHintModified, 1);
  State("/src/miss.txt", kPresentOnDepot | kHintMissing, 1);
  State("/src/old.txt", kPresentOnWorkspace | kPresentOnDepot | kNewRevisionAvailable, 1, 2);
  const std::string refresh = "InDepthWorkspaceView_Menu_Refresh";
  struct Case {
    ViewKind kind;
    std::vector<std::string> selection;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {kExtra, {}, {refresh}},
      {kExtra,
       {"/src/new.txt"},
       {refresh, "InDepthWorkspaceView_Menu_Open", "InDepthWorkspaceView_Menu_MarkForAdd",
        "InDepthWorkspaceView_Menu_AddToIgnoreList", "InDepthWorkspaceView_Menu_DeleteLocalFile",
        "InDepthWorkspaceView_Menu_ShowInExplorer"}},
      // A folder row: delete only the files hinted missing below; no explorer folder for it.
      {kMissing,
       {"/src"},
       {refresh, "InDepthWorkspaceView_Menu_SyncToRevision", "InDepthWorkspaceView_Menu_SyncToLatestRevision",
        "InDepthWorkspaceView_Menu_ForceSyncToLatestRevision", "InDepthWorkspaceView_Menu_ShowActiveOperations",
        "InDepthWorkspaceView_Menu_MarkForDelete", "InDepthWorkspaceView_Menu_ShowInExplorer"}},
      // The root first refuses the edit; a file that qualifies first offers it. Two rows have no
      // one folder to show.
      {kModified,
       {"", "/src/mod.txt"},
       {refresh, "InDepthWorkspaceView_Menu_ForceSyncToLatestRevision", "InDepthWorkspaceView_Menu_Lock",
        "InDepthWorkspaceView_Menu_ShowInExplorer (disabled)"}},
      {kModified,
       {"/src/mod.txt", ""},
       {refresh, "InDepthWorkspaceView_Menu_ForceSyncToLatestRevision", "InDepthWorkspaceView_Menu_MarkForEdit",
        "InDepthWorkspaceView_Menu_Lock", "InDepthWorkspaceView_Menu_ShowInExplorer (disabled)"}},
      // One file not at the latest revision: the workspace file against the latest revision.
      {kNotLatest,
       {"/src/old.txt"},
       {refresh, "InDepthWorkspaceView_Menu_SyncToRevision", "InDepthWorkspaceView_Menu_SyncToLatestRevision",
        "DeskUtils_Menu_CompareAgainstLatestRevision", "DeskUtils_Menu_CompareCurrentRevisionAgainstLatestRevision",
        "InDepthWorkspaceView_Menu_ShowActiveOperations", "InDepthWorkspaceView_Menu_ShowInExplorer"}},
  };
  for (const auto& c : cases) {
    Select(View(c.kind), c.selection);
    EXPECT_EQ(Menu(View(c.kind)), c.items) << c.kind << " " << c.selection.size();
  }
}

TEST_F(ReconcileWorkspaceViewTest, EveryKeyOfTheTableIsTakenAndTheCompareKeysOnlyWhereShown) {
  StartWith({"/src/new.txt", "/src/mod.txt"});
  State("/src/new.txt", kPresentOnWorkspace | kPresentOnDepot | kHintExtra | kDeletedAtHead, 1);
  State("/src/mod.txt", kPresentOnWorkspace | kPresentOnDepot | kHintModified, 1);
  struct Case {
    ViewKind kind;
    const char* selected;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool taken;
  };
  const Case cases[] = {
      // Swallowed, with no effect: the view offers no sync.
      {kExtra, "/src/new.txt", Qt::Key_S, Qt::ControlModifier, true},
      {kExtra, "/src/new.txt", Qt::Key_L, Qt::ControlModifier, true},
      {kExtra, "/src/new.txt", Qt::Key_F4, Qt::NoModifier, true},
      // The compare and merge keys pass on where the view shows none of them.
      {kExtra, "/src/new.txt", Qt::Key_D, Qt::ControlModifier, false},
      {kExtra, "/src/new.txt", Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier, false},
      {kModified, "/src/mod.txt", Qt::Key_D, Qt::ControlModifier, true},
      {kModified, "/src/mod.txt", Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier, true},
      // Exact modifiers only; keys outside the table pass on.
      {kModified, "/src/mod.txt", Qt::Key_S, Qt::ControlModifier | Qt::AltModifier, false},
      {kModified, "/src/mod.txt", Qt::Key_R, Qt::ControlModifier, false},
      {kMissing, "", Qt::Key_A, Qt::ControlModifier, true},
  };
  for (const auto& c : cases) {
    ReconcileWorkspaceView& view = View(c.kind);
    Select(view, {c.selected});
    view.show();
    EXPECT_EQ(SendKey(view, c.key, c.modifiers), c.taken) << c.kind << " " << c.key;
    view.hide();
    // Nothing opened: no dialog, no progress.
    EXPECT_EQ(FindTopLevel<AddFileOpsToCL>(), nullptr) << c.kind << " " << c.key;
    EXPECT_EQ(FindTopLevel<GetRevision>(), nullptr);
    EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
  }
  // A bound key in the Extra view asks the workspace for nothing: its Ctrl+A does.
  Select(View(kExtra), {"/src/new.txt"});
  ASSERT_TRUE(SendKey(View(kExtra), Qt::Key_A, Qt::ControlModifier));
  AddFileOpsToCL* chooser = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (chooser = FindTopLevel<AddFileOpsToCL>()) != nullptr; }));
  auto add = std::dynamic_pointer_cast<RequestMarkForAdd>(chooser->PreparedRequest());
  ASSERT_TRUE(add);
  EXPECT_EQ(add->FileWUIDs, std::vector<std::uint64_t>{Utils::GenerateUID("/src/new.txt")});
  EXPECT_FALSE(add->OnlyHinted);
  chooser->close();
}

TEST_F(ReconcileWorkspaceViewTest, TheMarkRequestsCarryTheSelectionAndTheViewsSwitches) {
  StartWith({"/src/mod.txt", "/src/miss.txt"});
  State("/src/mod.txt", kPresentOnWorkspace | kPresentOnDepot | kHintModified, 1);
  State("/src/miss.txt", kPresentOnDepot | kHintMissing, 1);
  Select(View(kMissing), {"/src"});
  RequestMarkForDelete remove;
  View(kMissing).FillFileOperationRequest(remove);
  EXPECT_EQ(remove.DirectoryWUIDs, std::vector<std::uint64_t>{Utils::GenerateUID("/src")});
  EXPECT_TRUE(remove.FileWUIDs.empty());
  EXPECT_TRUE(remove.OnlyHinted);
  Select(View(kModified), {"/src/mod.txt", "/src"});
  RequestMarkForEdit edit;
  View(kModified).FillFileOperationRequest(edit);
  EXPECT_EQ(edit.FileWUIDs, std::vector<std::uint64_t>{Utils::GenerateUID("/src/mod.txt")});
  EXPECT_EQ(edit.DirectoryWUIDs, std::vector<std::uint64_t>{Utils::GenerateUID("/src")});
  EXPECT_TRUE(edit.OnlyHinted);
  Select(View(kAll), {"/src/mod.txt"});
  RequestMarkForEdit editAll;
  View(kAll).FillFileOperationRequest(editAll);
  EXPECT_FALSE(editAll.OnlyHinted);
  // The sync takes only what the depot holds.
  Select(View(kAll), {"/src/miss.txt", "/src/mod.txt"});
  EXPECT_EQ(View(kAll).CreateSyncToRevisionRequest()->FileWUIDs.size(), 2u);

  // "Show active file operations" on the root: every repository's operations under "/".
  QString repository, path;
  QObject::connect(&View(kMissing), &WorkspaceView::ShowActiveOperationsRequested,
                   [&](const QString& r, const QString& p, const QString&) { repository = r, path = p; });
  Select(View(kMissing), {""});
  ASSERT_TRUE(SendKey(View(kMissing), Qt::Key_F3));
  EXPECT_EQ(repository, "All repositories");
  EXPECT_EQ(path, "/");
}

// ---- The tab ----

class WorkspaceChangesTabTest : public ReconcileWorkspaceViewTest {};

TEST_F(WorkspaceChangesTabTest, HeadersCarryTheRootsCountsAndKeepTheirTextUntilWrittenAgain) {
  StartWith({"/a.txt", "/b.txt", "/c.txt"});
  UCTabWorkspaceChanges tab;
  QTabWidget* tabs = tab.ReconcileTabs();
  auto headers = [&] {
    std::vector<std::string> texts;
    for (int i = 0; i < tabs->count(); ++i) texts.push_back(tabs->tabText(i).toStdString());
    return texts;
  };
  EXPECT_EQ(headers(), (std::vector<std::string>{"All", "Modified", "Added", "Missing", "Not at the latest revision"}));
  // Three files hinted extra by the reconcile; one of them is also not at the latest revision.
  State("/c.txt", kPresentOnWorkspace | kHintExtra | kNewRevisionAvailable);
  tab.UpdateReconcileTabItemNames(ReaderOf(workspace_));
  EXPECT_EQ(headers(), (std::vector<std::string>{"All(4)  ", "Modified  ", "Not on server repository(3)  ",
                                                 "Missing in workspace  ", "Not at the latest revision(1)  "}));
  // A change of language leaves the written headers alone until they are written again.
  ApplyCulture("fr-FR");
  EXPECT_EQ(tabs->tabText(1).toStdString(), "Modified  ");
  tab.UpdateReconcileTabItemNames(ReaderOf(workspace_));
  EXPECT_EQ(tabs->tabText(1).toStdString(), UIText::GetByKey("UCTabWorkspaceChanges_Header_Modified") + "  ");
  ApplyCulture("en-US");
  for (const char* path : {"/a.txt", "/b.txt", "/c.txt"}) State(path, kPresentOnWorkspace | kMarkedForAdd);
  tab.UpdateReconcileTabItemNames(ReaderOf(workspace_));
  EXPECT_EQ(headers(), (std::vector<std::string>{"All  ", "Modified  ", "Not on server repository  ",
                                                 "Missing in workspace  ", "Not at the latest revision  "}));
  tab.ResetReconcileTabItemNames();
  EXPECT_EQ(headers(), (std::vector<std::string>{"All", "Modified", "Not on server repository", "Missing in workspace",
                                                 "Not at the latest revision"}));
}

TEST_F(WorkspaceChangesTabTest, ViewsArePlacedInTheirTabsAndReplacedOrTakenOut) {
  StartWith({"/a.txt"});
  UCTabWorkspaceChanges tab;
  tab.resize(600, 700);
  tab.show();
  UCTabWorkspaceChanges::ReconcileViews views{};
  for (int i = 0; i < 5; ++i) views[i] = views_[i].get();
  tab.SetWorkspaceReconcileViews(views);
  EXPECT_EQ(tab.ReconcileViewsShown(), views);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(views_[i]->parentWidget(),
              tab.ReconcileTabs()->widget(i)->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
  // A second set replaces the first; nulls empty the tabs and leave the views to their owner.
  AllWorkspaceView other(ReaderOf(workspace_));
  views[0] = &other;
  tab.SetWorkspaceReconcileViews(views);
  EXPECT_EQ(tab.ReconcileViewsShown()[0], &other);
  EXPECT_EQ(views_[kAll]->parentWidget(), nullptr);
  tab.SetWorkspaceReconcileViews({});
  EXPECT_EQ(tab.ReconcileViewsShown(), UCTabWorkspaceChanges::ReconcileViews{});
  EXPECT_EQ(other.parentWidget(), nullptr);
  QWidget first, second;
  tab.SetWorkspaceChangeListView(&first);
  tab.SetWorkspaceChangeListView(&second);
  EXPECT_EQ(tab.ChangeListView(), &second);
  EXPECT_EQ(first.parentWidget(), nullptr);
  tab.SetWorkspaceChangeListView(nullptr);
  EXPECT_EQ(tab.ChangeListView(), nullptr);
  // The splitter never makes the change lists lower than 100.
  auto* splitter = tab.findChild<QSplitter*>("splitter");
  splitter->setSizes({0, 700});
  EXPECT_GE(splitter->sizes()[0], 100);
}

}  // namespace
}  // namespace tavrin::uitest

// The workspace tree against a hosted server: the user's own operations and other users' as the
// rows draw them, the lock and unlock commands with their progress dialog and the rows following
// the result, and the ignore-rule commands with the rule file they change and the event they
// raise (or not, outside a window).
#include <QVBoxLayout>

#include "TestSupport/WorkspaceMoveRevert.h"
#include "UI/Controls/InDepthWorkspaceView.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/tests/WorkspaceViewTestSupport.h"

namespace tavrin::uitest {
namespace {

using workspacetest::kBobbyWord;
using workspacetest::LiveWorkspace;
using Part = WorkspaceRowContent::Part;
using Kind = WorkspaceOperationKind;

// Runs the in-depth tree on workspaces of a real hosted server. The base class brings the server
// and alice's workspace; this class adds a private application data folder, a window for the view,
// and helpers that address rows by workspace path and follow a command's dialog to its end.
class TreeOnServerTest : public workspacetest::WorkspaceOpsTest {
 protected:
  void SetUp() override {
    appData_ = MakeTempDir("ui-tree-appdata");
    std::string error;
    // The override comes before the base's SetUp, so what the base starts already sees the test's
    // own folder. A failure here leaves SetUp early, and the test body is then skipped.
    ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride(appData_.string(), error)) << error;
    // Expected row texts such as "[Write]" are compared literally, so the culture is fixed.
    ApplyCulture("en-US");
    workspacetest::WorkspaceOpsTest::SetUp();
  }
  void TearDown() override {
    // topLevelWidgets() returns a list by value, so windows that go away while closing do not
    // disturb the loop.
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->isVisible()) widget->close();
    EXPECT_TRUE(RunPostedCalls());  // the closed windows' posted work and deletions
    workspacetest::WorkspaceOpsTest::TearDown();
    std::error_code ec;
    // With an error code, a folder that cannot be removed does not throw out of TearDown.
    fs::remove_all(appData_, ec);
  }
  // The view's handle on a workspace the test owns.
  static std::shared_ptr<WorkspaceReader> Shared(LiveWorkspace& workspace) {
    // The deleter does nothing: the LiveWorkspace keeps its reader. The workspace must therefore
    // outlive the view, which the tests ensure by declaring the view after it.
    return std::shared_ptr<WorkspaceReader>(&workspace->Reader(), [](WorkspaceReader*) {});
  }
  // An in-depth view of the workspace inside a window (the owner of its dialogs), or alone.
  std::unique_ptr<InDepthWorkspaceView> ViewOf(LiveWorkspace& workspace, bool inWindow = true) {
    // The caller owns the view even when it sits in window_. The view dies first, at the end of
    // the test body, and takes itself out of its parent, so the window does not delete it again.
    // Ask for one windowed view per test at most: a second call replaces window_, and the old
    // window would delete the first view while its caller still holds it.
    auto view = std::make_unique<InDepthWorkspaceView>(Shared(workspace));
    if (inWindow) {
      window_ = std::make_unique<QWidget>();
      auto* layout = new QVBoxLayout(window_.get());
      layout->addWidget(view.get());
      window_->resize(600, 500);
      window_->show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    } else {
      view->show();
    }
    return view;
  }
  // List parents before children, as in {"/proj", "/proj/src"}: UpdateUI after each step gives the
  // next path its row. A failed assertion leaves only this helper, not the calling test.
  void Expand(WorkspaceView& view, const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
      auto* row = RowOf(view, path);
      ASSERT_TRUE(row && row->AsDirectory()) << path;
      row->AsDirectory()->IsExpanded = true;
      view.UpdateUI();
    }
  }
  // Callers dereference the result at once, so the path must be one the model already knows.
  static std::shared_ptr<WorkspaceDirectory> Directory(LiveWorkspace& workspace, const std::string& path) {
    return workspace->Model().GetWorkspaceDirectoryByWUID(Utils::GenerateUID(path));
  }
  // Replaces the selection and adds the rows one by one in the order given, which matters where a
  // command goes by the first selected row. A missing row ends the helper with the earlier rows
  // selected.
  static void SelectRows(WorkspaceView& view, const std::vector<std::string>& paths) {
    view.selectionModel()->clear();
    for (const auto& path : paths) {
      auto* row = RowOf(view, path);
      ASSERT_TRUE(row) << path;
      view.selectionModel()->select(view.RowModel()->index(view.RowModel()->IndexOf(row)), QItemSelectionModel::Select);
    }
  }
  // The markers of a row: each marker part and overlay as (kind, other user), in drawing order.
  static std::vector<std::pair<Kind, bool>> Markers(WorkspaceView& view, const std::string& path) {
    std::vector<std::pair<Kind, bool>> markers;
    auto* row = RowOf(view, path);
    // A missing row yields an entry of its own rather than an empty list, because empty means a
    // row without markers and a test expecting that must still fail.
    if (!row) return {{Kind::None, true}};
    for (const Part& part : row->Content().Parts) {
      if (part.Type == Part::Kind::Marker && part.Marker.Kind != Kind::None)
        markers.emplace_back(part.Marker.Kind, part.Marker.IsOtherUser);
      // Overlays are collected from each part whatever its type, since a marker can also be drawn
      // on top of another part.
      for (const auto& overlay : part.Overlays) markers.emplace_back(overlay.Marker.Kind, overlay.Marker.IsOtherUser);
    }
    return markers;
  }
  static const Part* Label(WorkspaceView& view, const std::string& path) {
    auto* row = RowOf(view, path);
    return row ? row->Content().Find(Part::Kind::Text) : nullptr;
  }
  // The progress dialog a command opened, and the request it follows; null when none opened.
  static std::shared_ptr<Request> RequestOfTheDialog() {
    // Waits up to 5 seconds for the dialog to appear and 60 for it to go. The request is fetched
    // in between, because the dialog pointer must not be used once the dialog has closed; the
    // shared pointer keeps the request readable afterwards.
    ProcessingRequest* dialog = nullptr;
    if (!WaitFor([&] { return (dialog = FindTopLevel<ProcessingRequest>()) != nullptr; }, 5000)) return nullptr;
    auto request = dialog->BoundRequest();
    EXPECT_TRUE(WaitFor([&] { return FindTopLevel<ProcessingRequest>() == nullptr; }, 60000));
    return request;
  }
  // Rules that cannot be read fail the test but come back empty, so the caller can go on.
  static IgnoreRules RulesOf(const fs::path& file) {
    auto rules = Utils::DeserializeFromJsonString<IgnoreRules>(workspacetest::Bytes(file));
    EXPECT_TRUE(rules) << file;
    return rules ? std::move(*rules) : IgnoreRules();
  }
  // The member pointer picks the list to read. Both a missing set and an unset list give "<no
  // set>", so an empty result means the list is there and holds nothing.
  static std::vector<std::string> Entries(const IgnoreRules& rules, const std::string& set,
                                          std::optional<std::vector<std::string>> IgnoreRuleSet::*list) {
    const IgnoreRuleSet* found = rules.RuleSetsByPath ? rules.RuleSetsByPath->Find(set) : nullptr;
    return found && (found->*list) ? *(found->*list) : std::vector<std::string>{"<no set>"};
  }

  fs::path appData_;
  // Held by the fixture, so it is still there when the test's local view is destroyed.
  std::unique_ptr<QWidget> window_;
};

TEST_F(TreeOnServerTest, OwnAndOtherUsersOperationsShowAsTheirMarkers) {
  const std::map<std::string, std::string> files = {
      {"/src/a.txt", "alpha"}, {"/src/b.txt", "bravo"}, {"/src/c.txt", "charlie"}, {"/docs/readme.md", "readme"}};
  // Server and workspace start from the same files, so the rows below can show #1/1; new.txt,
  // which is only added locally, shows #0/0.
  Seed(files);
  auto bob = WorkspaceWith(files);
  ASSERT_TRUE(bob->Ready());
  // alice edits b.txt and locks the readme; bobby edits a.txt, locks c.txt and adds new.txt.
  ASSERT_TRUE(alice_->Open("/src/b.txt", "edit", 1));
  ASSERT_TRUE(alice_->Open("/docs/readme.md", "lock", 1));
  ASSERT_EQ(MarkEdit(*bob, {"/src/a.txt"})->Code, ResultCode::Ok);
  ASSERT_EQ(workspacetest::RunFor(*bob, Select<RequestLock>({}, {"/src/c.txt"}))->Code, ResultCode::Ok);
  workspacetest::WriteFile(bob->Folder() / "new.txt", "new");
  ASSERT_EQ(MarkAdd(*bob, {"/new.txt"})->Code, ResultCode::Ok);
  Receive(*bob);

  auto view = ViewOf(*bob);
  Expand(*view, {"/docs", "/src"});
  // mid(1) leaves out the first row. Directories come before files, which puts /new.txt last
  // although "new.txt" sorts before "src".
  EXPECT_EQ(Rows(*view).mid(1), (QStringList{"  docs []", "  readme.md #1/1", "  src []", "  a.txt #1/1",
                                             "  b.txt #1/1", "  c.txt #1/1", "  new.txt #0/0"}))
      << Rows(*view).join(" | ").toStdString();
  using M = std::vector<std::pair<Kind, bool>>;
  EXPECT_EQ(Markers(*view, "/src/a.txt"), (M{{Kind::Edit, false}}));
  EXPECT_EQ(Markers(*view, "/src/b.txt"), (M{{Kind::Edit, true}}));
  EXPECT_EQ(Markers(*view, "/src/c.txt"), (M{{Kind::Lock, false}}));
  EXPECT_EQ(Markers(*view, "/docs/readme.md"), (M{{Kind::Lock, true}}));
  EXPECT_EQ(Markers(*view, "/new.txt"), (M{{Kind::Add, false}}));
  // A directory gathers the operations below it, the user's own first: the edit of a.txt, the lock
  // of c.txt, then alice's edit of b.txt.
  EXPECT_EQ(Markers(*view, "/src"), (M{{Kind::Edit, false}, {Kind::Lock, false}, {Kind::Edit, true}}));
  EXPECT_EQ(Markers(*view, "/docs"), (M{{Kind::Lock, true}}));
  // Bold marks the user's own operation, italic that of another user.
  EXPECT_TRUE(Label(*view, "/src/a.txt")->Bold);
  EXPECT_FALSE(Label(*view, "/src/a.txt")->Italic);
  EXPECT_TRUE(Label(*view, "/src/b.txt")->Italic);
  EXPECT_TRUE(Label(*view, "/docs/readme.md")->Italic);
  EXPECT_TRUE(Label(*view, "/new.txt")->Bold);
  // Pixmaps have no equality operator; equal cache keys show that the row uses the very image
  // WorkspaceRowImages hands out.
  EXPECT_EQ(RowOf(*view, "/new.txt")->Content().Find(Part::Kind::Image)->Pixmap.cacheKey(),
            WorkspaceRowImages::Get(WorkspaceRowImages::Image::LocalFile).cacheKey());

  // The access level of the signed-in user, when asked for.
  (*bob)->SetShowAccessRightsOnFiles(true);
  EXPECT_TRUE(Label(*view, "/src")->Text.startsWith("  src [Write]")) << Label(*view, "/src")->Text.toStdString();
}

TEST_F(TreeOnServerTest, LockAndUnlockQueueTheSelectionAndTheRowsFollowTheResult) {
  const std::map<std::string, std::string> files = {{"/src/a.txt", "alpha"}, {"/src/b.txt", "bravo"}};
  Seed(files);
  auto bob = WorkspaceWith(files);
  ASSERT_TRUE(bob->Ready());
  auto view = ViewOf(*bob);
  Expand(*view, {"/src"});

  SelectRows(*view, {"/src/b.txt"});
  ASSERT_TRUE(view->CanShowMenuItemLock());
  view->OnMenuItemLock();
  auto lock = std::dynamic_pointer_cast<RequestLock>(RequestOfTheDialog());
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->TypeCode(), 19);
  // A selected file travels in FileWUIDs and a selected directory in DirectoryWUIDs; the other
  // list stays empty.
  EXPECT_EQ(lock->FileWUIDs, workspacetest::UIDsOf({"/src/b.txt"}));
  EXPECT_TRUE(lock->DirectoryWUIDs.empty());
  ASSERT_TRUE(lock->Result());
  EXPECT_EQ(lock->Result()->Code, ResultCode::Ok) << lock->Result()->ToString();
  EXPECT_NE(bob->FlagsOf("/src/b.txt") & kLocked, 0);
  // The workspace's event redraws the row with its lock.
  EXPECT_TRUE(WaitFor([&] {
    return Markers(*view, "/src/b.txt") == std::vector<std::pair<Kind, bool>>{{Kind::Lock, false}};
  }));

  // A directory with a locked file below it: unlock queues the directory.
  SelectRows(*view, {"/src"});
  ASSERT_TRUE(view->CanShowMenuItemUnlock());
  view->OnMenuItemUnlock();
  auto unlock = std::dynamic_pointer_cast<RequestUnlock>(RequestOfTheDialog());
  ASSERT_TRUE(unlock);
  EXPECT_EQ(unlock->TypeCode(), 20);
  EXPECT_EQ(unlock->DirectoryWUIDs, workspacetest::UIDsOf({"/src"}));
  EXPECT_TRUE(unlock->FileWUIDs.empty());
  // The request named only /src, so the cleared flag on b.txt shows that the unlock reached the
  // files below the directory.
  EXPECT_EQ(bob->FlagsOf("/src/b.txt") & kLocked, 0);
  // The flag is already clear, but the row is redrawn by a later event, hence the wait.
  EXPECT_TRUE(WaitFor([&] { return Markers(*view, "/src/b.txt").empty(); }));

  // Outside a window the dialog has no owner: it shows by itself and the request still runs.
  auto alone = ViewOf(*bob, false);
  Expand(*alone, {"/src"});
  SelectRows(*alone, {"/src/a.txt"});
  alone->OnMenuItemLock();
  auto loose = RequestOfTheDialog();
  ASSERT_TRUE(loose);
  // Checked on the request itself, as its completion is what counts here, with or without an owner
  // for the dialog.
  EXPECT_TRUE(WaitFor([&] { return loose->Completed(); }, 60000));
  EXPECT_NE(bob->FlagsOf("/src/a.txt") & kLocked, 0);
}

TEST_F(TreeOnServerTest, IgnoreCommandsChangeTheLinksRulesWithPathsBelowItsRoot) {
  // The link maps /proj to the root of the repository, so the workspace path /proj/src is /src in
  // the rules.
  auto bob = std::make_unique<LiveWorkspace>(server_, "bobby", kBobbyWord,
                                             std::vector<RepositoryMap::Entry>{{"/proj", "Game", "main"}});
  ASSERT_TRUE(bob->Ready());
  for (const char* path : {"proj/src/x.txt", "proj/src/y.txt", "proj/lib/z.txt"})
    workspacetest::WriteFile(bob->Folder() / path, "text");
  // Brings the files just written to disk into the workspace before the view is built on it.
  bob->ReconcileAll();
  const fs::path ruleFile = bob->Folder() / "proj" / ".tavcliignore";
  (*bob)->SetShowIgnored(true);  // the ignored directory stays in the tree
  auto view = ViewOf(*bob);
  Expand(*view, {"/proj", "/proj/src"});
  // One entry per event: the workspace, the link and the repository path of the changed rule set.
  // The count is checked again further down.
  std::vector<std::tuple<std::shared_ptr<WorkspaceReader>, std::shared_ptr<RepositoryLink>, std::string>> raised;
  QObject::connect(view.get(), &WorkspaceView::IgnoreRulesUpdated,
                   [&](const std::shared_ptr<WorkspaceReader>& w, const std::shared_ptr<RepositoryLink>& link,
                       const std::shared_ptr<const WorkspaceIgnoreRuleSet>& set) {
                     raised.emplace_back(w, link, set ? set->RepositoryPath() : "<none>");
                   });

  // The directory /proj/src of the link at /proj is the entry "/src" of the link's root set.
  SelectRows(*view, {"/proj/src"});
  ASSERT_TRUE(view->CanShowMenuItemAddToIgnoreList());
  EXPECT_FALSE(view->CanShowMenuItemRemoveFromIgnoreList());
  EXPECT_TRUE(view->CanShowMenuItemCreateIgnoreRuleSet());
  view->OnMenuItemAddToIgnoreList();
  auto added = std::dynamic_pointer_cast<RequestAddRemoveIgnore>(RequestOfTheDialog());
  ASSERT_TRUE(added);
  EXPECT_EQ(added->TypeCode(), 22);
  EXPECT_TRUE(added->Add);
  EXPECT_FALSE(added->RemoveRuleSet);
  EXPECT_EQ(added->Directories, std::vector<std::string>{"/src"});
  EXPECT_TRUE(added->Files.empty() && added->Extensions.empty() && added->DirectoryNames.empty() &&
              added->Exceptions.empty());
  // The empty key names the set at the link's root.
  EXPECT_EQ(Entries(RulesOf(ruleFile), "", &IgnoreRuleSet::Directories), std::vector<std::string>{"/src"});
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(std::get<0>(raised[0]).get(), &(**bob).Reader());
  ASSERT_TRUE(std::get<1>(raised[0]));
  EXPECT_EQ(std::get<1>(raised[0])->WorkspacePath(), "/proj");
  EXPECT_EQ(std::get<2>(raised[0]), "");
  // The directory is ignored now: it can come off the list again.
  ASSERT_TRUE(WaitFor([&] { return Directory(*bob, "/proj/src")->IsIgnored(); }));
  SelectRows(*view, {"/proj/src"});
  EXPECT_FALSE(view->CanShowMenuItemAddToIgnoreList());
  EXPECT_TRUE(view->CanShowMenuItemRemoveFromIgnoreList());
  view->OnMenuItemRemoveFromIgnoreList();
  ASSERT_TRUE(RequestOfTheDialog());
  // The list remains in the file with no entries; a list that had gone would read as "<no set>".
  EXPECT_TRUE(Entries(RulesOf(ruleFile), "", &IgnoreRuleSet::Directories).empty());

  // A file to the exceptions; a rule set of its own for a directory.
  SelectRows(*view, {"/proj/src/x.txt"});
  ASSERT_TRUE(view->CanShowMenuItemAddToIgnoreExceptionsList());
  view->OnMenuItemAddToIgnoreExceptionsList();
  ASSERT_TRUE(RequestOfTheDialog());
  EXPECT_EQ(Entries(RulesOf(ruleFile), "", &IgnoreRuleSet::Exceptions), std::vector<std::string>{"/src/x.txt"});
  SelectRows(*view, {"/proj/src"});
  view->OnMenuItemCreateIgnoreRuleSetAtDirectory();
  auto created = std::dynamic_pointer_cast<RequestAddRemoveIgnore>(RequestOfTheDialog());
  ASSERT_TRUE(created);
  // The target is identified by its workspace path, while the new set is stored under its
  // repository path, "/src".
  EXPECT_EQ(created->TargetDirectoryWUID, Utils::GenerateUID("/proj/src"));
  // The new set starts with the exception for x.txt, still written from the link's root:
  // "/src/x.txt", not "/x.txt".
  EXPECT_EQ(Entries(RulesOf(ruleFile), "/src", &IgnoreRuleSet::Exceptions), std::vector<std::string>{"/src/x.txt"});
  ASSERT_TRUE(WaitFor([&] { return Directory(*bob, "/proj/src")->RuleSet()->RepositoryPath() == "/src"; }));
  SelectRows(*view, {"/proj/src"});
  EXPECT_FALSE(view->CanShowMenuItemCreateIgnoreRuleSet());  // it has one of its own
  // One event for each of the four commands: add, remove, exception and new rule set.
  EXPECT_EQ(raised.size(), 4u);

  // Outside a window: the request is queued, but no dialog, no redraw and no event.
  auto alone = ViewOf(*bob, false);
  // An event from this view would append an empty entry and raise the count to five.
  QObject::connect(alone.get(), &WorkspaceView::IgnoreRulesUpdated, [&] { raised.emplace_back(); });
  Expand(*alone, {"/proj"});
  SelectRows(*alone, {"/proj/lib"});
  alone->OnMenuItemAddToIgnoreList();
  // With no dialog to follow, the rule file is polled instead. The exact match also shows that
  // /src has stayed off the list.
  EXPECT_TRUE(WaitFor(
      [&] { return Entries(RulesOf(ruleFile), "", &IgnoreRuleSet::Directories) == std::vector<std::string>{"/lib"}; },
      60000));
  // The file changes before the request has ended. An empty job on the worker waits for that end,
  // and the posted calls run next, so a late dialog or event would have shown up before the two
  // checks below.
  ASSERT_TRUE(workspacetest::OnWorker(**bob, [](Workspace&) {}));  // the request ended there
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
  EXPECT_EQ(raised.size(), 4u);
}

TEST_F(TreeOnServerTest, AnIgnoreSelectionOverTwoLinksTakesTheLinkOfItsFirstRow) {
  auto admin = server_.Admin();
  ASSERT_EQ(admin->CreateRepository("Tools").Code, ResultCode::Ok);
  // Access has to be granted before bobby's workspace is opened with a link to the new repository.
  ASSERT_EQ(admin->SetRepositoryAccess("Writers", "Tools", AccessLevel::Write, false).Code, ResultCode::Ok);
  auto bob = std::make_unique<LiveWorkspace>(
      server_, "bobby", kBobbyWord,
      std::vector<RepositoryMap::Entry>{{"/proj", "Game", "main"}, {"/tools", "Tools", "main"}});
  ASSERT_TRUE(bob->Ready());
  for (const char* path : {"proj/src/x.txt", "tools/bin/t.txt", "proj/doc/d.txt"})
    workspacetest::WriteFile(bob->Folder() / path, "text");
  bob->ReconcileAll();
  auto view = ViewOf(*bob);
  Expand(*view, {"/proj", "/tools"});
  // /tools/bin is selected first although /proj stands higher in the tree, so the first row is the
  // first one selected, not the topmost.
  SelectRows(*view, {"/tools/bin", "/proj/src", "/proj/doc"});
  ASSERT_TRUE(view->CanShowMenuItemAddToIgnoreList());
  view->OnMenuItemAddToIgnoreList();
  auto request = std::dynamic_pointer_cast<RequestAddRemoveIgnore>(RequestOfTheDialog());
  ASSERT_TRUE(request);
  const auto links = (*bob)->Model().CopyListOfRepositoryLinks();
  auto tools = std::find_if(links.begin(), links.end(), [](const auto& link) { return link->Repository() == "Tools"; });
  ASSERT_NE(tools, links.end());
  EXPECT_EQ(request->LinkUID, (*tools)->UID());
  // Only the directory of the Tools link is sent; /proj/src and /proj/doc belong to the other link
  // and are left out.
  EXPECT_EQ(request->Directories, std::vector<std::string>{"/bin"});
  EXPECT_EQ(Entries(RulesOf(bob->Folder() / "tools" / ".tavcliignore"), "", &IgnoreRuleSet::Directories),
            std::vector<std::string>{"/bin"});
}

}  // namespace
}  // namespace tavrin::uitest

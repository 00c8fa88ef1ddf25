// The desktop utilities: workspace paths, opening files, folders and addresses through the
// desktop's opener (a stand-in xdg-open first on PATH records what it was given), the expander
// glyph; the compare and merge predicates over file states, the menu items they give a file of a
// workspace, and the choice of the compare tool.
#include <QAction>

#include <atomic>
#include <sstream>
#include <thread>

#include "TestSupport/Workspaces.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/DeskClientUtils.h"
#include "UI/QtControllerViews.h"
#include "UI/QtDispatcher.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/tests/UITestSupport.h"
#include "UI/tests/WorkspaceViewTestSupport.h"

namespace tavrin::uitest {
namespace {

// Gives each test an offline workspace on its own temporary folder. The opener is a member, so it
// is in place before SetUp runs and stays until after TearDown.
class DeskClientUtilsTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    folder_ = MakeTempDir("ui-workspace");
    workspace_ = std::make_unique<Workspace>();
    const std::string name = workspacetest::UniqueName("utils");
    // A failure here is fatal: the test body is skipped, but TearDown still runs.
    ASSERT_TRUE(
        workspace_->Initialize(workspacetest::MakeSettings(name, folder_), workspacetest::OfflineParams()).Succeeded());
  }
  void TearDown() override {
    // The workspace shuts down before its folder is deleted. The error_code overload keeps a
    // failed deletion from throwing out of TearDown.
    workspace_->Shutdown();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    UITest::TearDown();
  }
  std::string Opened() { return opener_.Opened(); }
  StandInOpener opener_;
  fs::path folder_;
  std::unique_ptr<Workspace> workspace_;
};

TEST_F(DeskClientUtilsTest, InvokeOnUIThreadRunsAtOnceThereAndIsPostedFromElsewhere) {
  int ran = 0;
  DeskClientUtils::InvokeOnUIThread([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  // The worker sets this flag only after its call has come back, so the callback can tell whether
  // it ran during the call or after it.
  std::atomic<bool> returned{false};
  std::atomic<bool> ranBeforeReturn{false};
  std::thread worker([&] {
    DeskClientUtils::InvokeOnUIThread([&] {
      ranBeforeReturn = !returned.load();
      ++ran;
    });
    returned = true;
  });
  // Joining blocks the UI thread, so a call that waited for its callback would hang here. A
  // callback run on the worker itself would already have made the count 2.
  worker.join();
  EXPECT_EQ(ran, 1) << "posted, not run on the worker";
  // The posted callback gets its turn while this thread waits. It holds references to locals of
  // this test, so the test must not end before it has run.
  ASSERT_TRUE(WaitFor([&] { return ran == 2; }));
  EXPECT_FALSE(ranBeforeReturn);
}

TEST_F(DeskClientUtilsTest, PathsOpenersAndGlyphs) {
  // The name starts with a mix of slashes and a backslash. All of these leading separators are
  // dropped, which keeps the result under the workspace folder instead of making it an absolute
  // path.
  WorkspaceFile file("/\\/docs/readme.txt", 1, 1, nullptr);
  WorkspaceDirectory docs(folder_.string() + "/docs", "/docs", 0, nullptr);
  const std::string full = (folder_ / "docs" / "readme.txt").string();
  EXPECT_EQ(DeskClientUtils::GetWorkspaceFilePath(&workspace_->Reader(), &file), full);
  EXPECT_EQ(DeskClientUtils::GetWorkspaceFilePath(nullptr, &file), "");
  EXPECT_EQ(DeskClientUtils::GetWorkspaceFilePath(&workspace_->Reader(), nullptr), "");
  EXPECT_EQ(DeskClientUtils::GetWorkspaceDirectoryPath(&workspace_->Reader(), &docs), (folder_ / "docs").string());
  // A name that climbs out of the workspace has no path, so nothing outside is ever opened.
  for (const char* outside : {"/../../etc/passwd", "/docs/../../x", "/\\..\\x"}) {
    // In "/docs/../../x" the first ".." cancels "docs" and the second leaves the root, so the path
    // must be judged as a whole and not by its first part. The last name does the same with
    // backslashes, which count as separators too.
    WorkspaceFile climbing(outside, 1, 1, nullptr);
    EXPECT_EQ(DeskClientUtils::GetWorkspaceFilePath(&workspace_->Reader(), &climbing), "") << outside;
    EXPECT_FALSE(DeskClientUtils::OpenFile(&workspace_->Reader(), &climbing)) << outside;
  }

  // Nothing is started for a file or folder that is not there.
  EXPECT_FALSE(DeskClientUtils::OpenFile(&workspace_->Reader(), &file));
  EXPECT_FALSE(DeskClientUtils::ShowInExplorer(&workspace_->Reader(), &file));
  EXPECT_FALSE(DeskClientUtils::ShowInExplorer(&workspace_->Reader(), &docs));
  EXPECT_FALSE(DeskClientUtils::OpenFile(nullptr, &file));
  // One check covers every refusal so far, the climbing names included.
  EXPECT_FALSE(opener_.Any());

  // An existing file opens itself (and nothing before it was opened); "show in explorer" opens its
  // folder, not the file.
  workspacetest::WriteFile(full, "hello");
  EXPECT_TRUE(DeskClientUtils::OpenFile(&workspace_->Reader(), &file));
  EXPECT_EQ(Opened(), full + "\n");
  // The record is compared whole, so it is emptied before each further call.
  opener_.Clear();
  EXPECT_TRUE(DeskClientUtils::ShowInExplorer(&workspace_->Reader(), &file));
  EXPECT_EQ(Opened(), (folder_ / "docs").string() + "\n");
  opener_.Clear();
  // An address arrives as one argument, whatever it holds.
  const std::string address = "https://example.com/a b;$(echo x)&c=\"d\"";
  // The blank, semicolon, dollar expression, ampersand and quotes would each be split or
  // interpreted by a shell. Getting the same text back on one line shows that none took part.
  EXPECT_TRUE(DeskClientUtils::OpenPath(address));
  EXPECT_EQ(Opened(), address + "\n");

  // Each glyph is a new icon of the right size.
  const QIcon collapsed = DeskClientUtils::CreateExpanderIcon(false);
  const QIcon expanded = DeskClientUtils::CreateExpanderIcon(true);
  EXPECT_FALSE(collapsed.isNull());
  // Two calls with the same argument give different cache keys, so no icon is shared. For the same
  // reason the next check compares pixels: keys would differ even if both glyphs looked alike.
  EXPECT_NE(collapsed.cacheKey(), DeskClientUtils::CreateExpanderIcon(false).cacheKey());
  EXPECT_NE(collapsed.pixmap(16, 16).toImage(), expanded.pixmap(16, 16).toImage());
}

// ---- Compare and merge ----

// A file state: its flags, the workspace's current revision and the operations of its revisions
// ("add edit delete" is three revisions, the last a delete).
WorkspaceFileState StateOf(std::int32_t flags, std::int32_t current, const std::string& operations) {
  // Builds the state by hand, without a workspace, so the flags and the revisions can be combined
  // freely, even in ways that do not agree with each other.
  WorkspaceFileState state;
  state.Flags = flags;
  state.Current = current;
  state.Revisions.Name = "/src/a.txt";
  std::istringstream words(operations);
  std::string op;
  while (words >> op) {
    auto operation = std::make_shared<ChangeList::Operation>();
    operation->Op = op;
    // Revisions are numbered from 1 in list order: "add edit delete" gives 1, 2 and 3. An empty
    // string leaves the list empty and the count 0, which stands for a latest revision of 0.
    operation->R = static_cast<std::uint32_t>(state.Revisions.Operations.size() + 1);
    state.Revisions.Operations.push_back(operation);
  }
  state.Revisions.Count = static_cast<std::int32_t>(state.Revisions.Operations.size());
  return state;
}

// The predicates that hold for the state, by short names in their order.
std::string Holding(const WorkspaceFileState& state) {
  using U = DeskClientUtils;
  // The order of these rows is the order of the names in the result, so the expected strings below
  // must keep to it.
  const std::pair<const char*, bool> all[] = {
      {"current", U::CanShowMenuCompareAgainstCurrentRevision(state)},
      {"key", U::CanShortcutCompareAgainstCurrentRevision(state)},
      {"latest", U::CanShowMenuCompareAgainstLatestAvailableRevision(state)},
      {"previous", U::CanShowMenuCompareAgainstPreviousRevision(state)},
      {"current-latest", U::CanShowMenuCompareCurrentRevisionAgainstLatestRevision(state)},
      {"local-latest", U::CanShowMenuCompareWorkspaceFileAgainstLatestRevision(state)},
      {"next", U::CanShowMenuMergeWithNextRevision(state)},
      {"last", U::CanShowMenuMergeWithLastRevision(state)},
      {"force", U::CanShowMenuForceLastRevision(state)},
  };
  std::string holding;
  // Names are joined by one blank with none at the ends, and a state for which nothing holds gives
  // an empty string.
  for (const auto& [name, holds] : all)
    if (holds) holding += (holding.empty() ? "" : " ") + std::string(name);
  return holding;
}

TEST(DeskClientUtilsPredicateTest, ThePredicatesFollowTheFileState) {
  constexpr std::int32_t both = kPresentOnWorkspace | kPresentOnDepot;
  constexpr std::int32_t edited = both | kCheckedOut | kModified;
  const std::string everything = "current key latest previous current-latest local-latest next last force";
  struct Case {
    const char* name;
    WorkspaceFileState state;
    std::string holding;
  };
  // With three revisions and current 1, the next is 2 and the latest 3, so both merges are
  // offered; with current 2 the next is the latest and only "last" remains. "previous" is counted
  // from the latest revision, not the current one: it holds at current 1 of 3 and falls away when
  // the revision before the latest is a delete. A delete at head removes the comparisons with the
  // latest and both merges, but leaves "force".
  const Case cases[] = {
      {"unchanged at the latest revision", StateOf(both, 2, "add edit"), ""},
      {"edited at the latest revision", StateOf(edited, 2, "add edit"), "key latest previous"},
      {"edited two revisions behind", StateOf(edited | kNewRevisionAvailable, 1, "add edit edit"), everything},
      {"edited one revision behind: the next is the latest",
       StateOf(edited | kNewRevisionAvailable, 2, "add edit edit"),
       "current key latest previous current-latest local-latest last force"},
      {"current revision 0", StateOf(edited | kNewRevisionAvailable, 0, "add edit"),
       "current key latest previous next last force"},
      {"latest revision 0", StateOf(both | kModified, 0, ""), "key latest"},
      {"marked for add only", StateOf(kPresentOnWorkspace | kMarkedForAdd, 0, ""), ""},
      {"deleted at head, unchanged", StateOf(both | kNewRevisionAvailable | kDeletedAtHead, 1, "add delete"), "force"},
      {"deleted at head, edited", StateOf(edited | kNewRevisionAvailable | kDeletedAtHead, 1, "add delete"),
       "current key force"},
      {"the revision before the latest is a delete", StateOf(edited, 3, "add delete add"), "key latest"},
      {"the next revision is a delete", StateOf(edited | kNewRevisionAvailable, 1, "add delete add edit"),
       "current key latest previous current-latest local-latest last force"},
      {"the current revision is a delete", StateOf(both | kNewRevisionAvailable, 2, "add delete add"), "local-latest"},
      {"on the depot only", StateOf(kPresentOnDepot | kCheckedOut | kNewRevisionAvailable, 1, "add edit edit"),
       "current-latest"},
  };
  for (const auto& c : cases) EXPECT_EQ(Holding(c.state), c.holding) << c.name;

  // A missing file or workspace passes none.
  const WorkspaceFile file("/a.txt", 1, 1, nullptr);
  EXPECT_FALSE(DeskClientUtils::CanShowMenuMergeWithLastRevision(nullptr));
  EXPECT_FALSE(DeskClientUtils::CanShowMenuMergeWithNextRevision(nullptr, &file));
  EXPECT_FALSE(DeskClientUtils::CanShowMenuCompareCurrentRevisionAgainstLatestRevision(nullptr, &file));
  EXPECT_FALSE(DeskClientUtils::HasLocalChangesOrPendingOperations(nullptr));
}

TEST(DeskClientUtilsToolTest, ACompareToolHasAProgramAndArguments) {
  // Both parts are optional so that a missing value can be told from an empty one. Arguments only
  // have to be present, so "" passes and nullopt fails, while a program must also hold more than
  // blanks.
  auto tool = [](std::optional<std::string> program, std::optional<std::string> arguments) {
    Tool t;
    t.CompareExecutable = std::move(program);
    t.CompareArguments = std::move(arguments);
    return t;
  };
  struct Case {
    const char* name;
    Tool tool;
    bool compares;
  };
  const Case cases[] = {
      {"program and arguments", tool("meld", "%FILE1% %FILE2%"), true},
      {"empty arguments", tool("meld", ""), true},
      {"blank arguments", tool("meld", " "), true},
      {"no arguments", tool("meld", std::nullopt), false},
      {"a blank program", tool(" ", "%FILE1%"), false},
      {"no program", tool(std::nullopt, "%FILE1%"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(DeskClientUtils::IsCompareTool(&c.tool), c.compares) << c.name;
  EXPECT_FALSE(DeskClientUtils::IsCompareTool(nullptr));
}

// A file of an offline workspace given its revisions, current revision and flags on the worker.
class CompareMenuTest : public OfflineWorkspaceTest {
 protected:
  void SetUp() override {
    OfflineWorkspaceTest::SetUp();
    controller_ = std::make_unique<TavrinDC>(&QtDispatcher::Instance(), &views_);
    views_.SetController(controller_.get());
    controller_->Initialize(false);
    // The menu functions under test are static and take no controller, so it is registered as the
    // shared instance before the workspace starts.
    TavrinDC::SetInstance(controller_.get());
    Start();
  }
  void TearDown() override {
    // The shared pointer is cleared first, so it never refers to a controller that is shut down or
    // destroyed.
    TavrinDC::SetInstance(nullptr);
    controller_->Shutdown();
    controller_.reset();
    OfflineWorkspaceTest::TearDown();
  }
  void SetTools(const std::vector<Tool>& tools) {
    DiffMergeTools list;
    for (const Tool& tool : tools) list.DiffTools->push_back(tool);
    controller_->Settings().SetDiffTools(list);
  }
  // The file gets the revisions (ids from 1000), the current revision and exactly the flags.
  std::shared_ptr<WorkspaceFile> Prepare(const std::string& path, const std::string& operations, std::int32_t current,
                                         std::int32_t flags) {
    // The model is changed on the workspace's worker. A failed assertion inside the lambda ends
    // only the lambda, and the lookup at the end of this method still runs.
    EXPECT_TRUE(workspacetest::OnWorker(*workspace_, [&](Workspace& w) {
      auto link = w.Model().CopyListOfRepositoryLinks().at(0);
      std::istringstream words(operations);
      std::string op;
      // Each word becomes a change list of its own with one operation, so "add edit" submits
      // revision 1 and then revision 2 of the same file.
      for (std::uint32_t revision = 1; words >> op; ++revision) {
        auto changeList = std::make_shared<ChangeList>();
        changeList->Id = nextId_++;
        changeList->R = "Game";
        changeList->B = "main";
        auto operation = std::make_shared<ChangeList::Operation>();
        operation->Op = op;
        operation->F = path;
        // The id is generated from the path, and the lookup further down generates it the same
        // way; the two must agree for the file to be found.
        operation->RUID = Utils::GenerateUID(path);
        operation->R = revision;
        changeList->O->push_back(operation);
        w.SubmittedChangeLists().AddReceived(*link, changeList);
      }
      // All the change lists are added before this single pass takes them in, and the file is
      // looked up only afterwards.
      w.Received().ProcessPending(*link, nullptr);
      auto file = w.Model().GetWorkspaceFileByWUID(Utils::GenerateUID(path));
      ASSERT_TRUE(file);
      w.Revisions().SetCurrentRevision(*file, current);
      // Visits each single bit up to the highest flag and sets or clears it, so nothing that the
      // steps above left in the flags survives. This must therefore stay the last step. The test
      // for zero ends the loop should the bit ever be shifted out.
      for (std::int32_t bit = 1; bit && bit <= kMarkedForRenameByOther; bit <<= 1)
        file->SetFlag(bit, (flags & bit) != 0);
    }));
    return File(path);
  }
  QStringList Items(const std::shared_ptr<WorkspaceFile>& file, bool previous,
                    std::optional<Qt::KeyboardModifiers> modifiers, bool gestures) {
    QList<QAction*> items;
    // The parent lives only for this call, so the texts are copied out and no action is handed to
    // the caller.
    QObject parent;
    DeskClientUtils::GenerateCompareAndMergeMenuItems(ReaderOf(workspace_), file, items, nullptr, previous, modifiers,
                                                      gestures, &parent);
    QStringList texts;
    for (QAction* item : items) texts << item->text();
    return texts;
  }

  QtControllerViews views_;
  std::unique_ptr<TavrinDC> controller_;
  // The counter runs on across calls of Prepare, so ids stay unique within a test: a file with two
  // revisions takes 1000 and 1001, and the next file starts at 1002.
  std::uint64_t nextId_ = 1000;
};

TEST_F(CompareMenuTest, TheItemsAndTheirKeyHintsFollowTheFile) {
  constexpr std::int32_t edited = kPresentOnWorkspace | kPresentOnDepot | kCheckedOut | kModified;
  const auto atLatest = Prepare("/latest.txt", "add edit", 2, edited);
  // At revision 1 of 3 the next and the latest revision differ, which is what brings up both merge
  // items.
  const auto behind = Prepare("/behind.txt", "add edit edit", 1, edited | kNewRevisionAvailable);
  const auto deleted = Prepare("/deleted.txt", "add delete", 1,
                               kPresentOnWorkspace | kPresentOnDepot | kNewRevisionAvailable | kDeletedAtHead);
  const auto unchanged = Prepare("/unchanged.txt", "add", 1, kPresentOnWorkspace | kPresentOnDepot);
  // "previous" asks for the item that compares with the previous revision. "modifiers" replaces
  // the keys shown for the merge with the latest revision: Alt gives "Alt+M" and nullopt leaves
  // "Ctrl+Shift+M". "gestures" turns the key hints on, which follow a tab in the item's text.
  struct Case {
    const char* name;
    std::shared_ptr<WorkspaceFile> file;
    bool previous;
    std::optional<Qt::KeyboardModifiers> modifiers;
    bool gestures;
    QStringList items;
  };
  const Case cases[] = {
      // At the latest revision "latest" stands for "current" and carries its key.
      {"at the latest revision",
       atLatest,
       true,
       std::nullopt,
       true,
       {"Compare against latest revision\tCtrl+D", "Compare against previous revision"}},
      {"behind",
       behind,
       true,
       std::nullopt,
       true,
       {"Compare against current revision\tCtrl+D", "Compare against latest revision\tCtrl+Shift+D",
        "Compare against previous revision", "Merge with next revision\tCtrl+M",
        "Merge with latest revision\tCtrl+Shift+M", "Skip merge and accept only local changes"}},
      {"behind, as the change-list browser asks",
       behind,
       false,
       Qt::AltModifier,
       true,
       {"Compare against current revision\tCtrl+D", "Compare against latest revision\tCtrl+Shift+D",
        "Merge with next revision\tCtrl+M", "Merge with latest revision\tAlt+M",
        "Skip merge and accept only local changes"}},
      {"without key hints", atLatest, false, std::nullopt, false, {"Compare against latest revision"}},
      {"deleted at head", deleted, true, std::nullopt, true, {"Skip merge and accept only local changes"}},
      {"unchanged", unchanged, true, std::nullopt, true, {}},
      {"no file", nullptr, true, std::nullopt, true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Items(c.file, c.previous, c.modifiers, c.gestures), c.items) << c.name;
}

TEST_F(CompareMenuTest, AComparisonWithoutAToolSaysSoAndQueuesNothing) {
  const auto file = Prepare("/src/a.txt", "add edit", 2, kPresentOnWorkspace | kPresentOnDepot | kModified);
  QWidget owner;
  owner.show();
  struct Case {
    const char* name;
    std::vector<Tool> tools;
  };
  // This tool has arguments but no program, so the list is not empty and still offers nothing that
  // can compare.
  Tool blank;
  blank.Name = "no program";
  blank.CompareArguments = "%FILE1% %FILE2%";
  const Case cases[] = {{"no tools", {}}, {"the favourite cannot compare", {blank}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetTools(c.tools);
    std::optional<Tool> tool;
    EXPECT_FALSE(DeskClientUtils::TryGetCompareTool("/src/a.txt", tool));
    EXPECT_FALSE(tool);
    bool done = false;
    DeskClientUtils::OnMenuItemCompareAgainstCurrentRevision(ReaderOf(workspace_), file, &owner, [&] { done = true; });
    ErrorMessage* error = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }));
    EXPECT_EQ(error->windowTitle(), "Missing compare tool");
    // No progress window means that no request went to the controller.
    EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
    EXPECT_FALSE(done) << "the action ends when the error window closes";
    error->close();
    // The callback refers to a local of this pass of the loop, so the wait also keeps that local
    // alive until the callback has run.
    EXPECT_TRUE(WaitFor([&] { return done; }));
  }
  // A merge without any tool says so too.
  SetTools({});
  // The file is checked out and behind but not flagged as modified, and that is enough to get past
  // the merge guard to the question of the tool.
  const auto behind = Prepare("/src/b.txt", "add edit edit", 1,
                              kPresentOnWorkspace | kPresentOnDepot | kCheckedOut | kNewRevisionAvailable);
  DeskClientUtils::OnMenuItemMergeWithLastRevision(ReaderOf(workspace_), behind, &owner);
  ErrorMessage* error = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }));
  EXPECT_EQ(error->windowTitle(), "Missing merge tool");
  error->close();
  // A guard that fails does nothing but end.
  bool done = false;
  // The file is at revision 2 of 2, so there is nothing to force. The callback then runs before
  // the call returns, which is why the check below does not wait.
  DeskClientUtils::OnMenuItemForceLastRevision(ReaderOf(workspace_), file, &owner, [&] { done = true; });
  EXPECT_TRUE(done);
  // A missing side compares nothing.
  done = false;
  DeskClientUtils::RunCompareAgainst(ReaderOf(workspace_), CompareSource{}, std::nullopt, &owner, [&] { done = true; });
  EXPECT_TRUE(done);
  // The tool list is still empty here, yet neither of the two calls above brings up the window
  // about a missing tool.
  EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
}

}  // namespace
}  // namespace tavrin::uitest

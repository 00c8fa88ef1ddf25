// Ignore rules read from a link's ".tavcliignore" and applied to the files and folders found on
// disk; their edits; the watcher's test for the rules file.
#include "Workspace/disk/Reconciler.h"
#include "Workspace/tests/WorkspaceTestSupport.h"

namespace tavrin::workspacetest {
namespace {

class WorkspaceIgnoreTest : public WorkspaceFixture {};

// Both flags false means a plain file: no rule ignores it and no exception covers it. The listed
// folder "/out" that is also an exception ends that way, so its files do not carry the exception
// flag.
struct Expectation {
  std::string path;
  bool ignored;
  bool exception;
};

struct IgnoreCase {
  std::string name;
  std::string rules;  // the ".tavcliignore" text at the workspace root
  std::vector<std::string> files;
  std::vector<Expectation> expected;
};

// Each case goes through a full start and reconcile, and the flags are then read from the model.
// In the first case the rule ".OBJ" catches "/a.obj", so extensions match without regard to case,
// while "/keep/deep/x.obj" has the same extension but is named as an exception and stays visible.
TEST_F(WorkspaceIgnoreTest, RulesMarkFilesAndFolders) {
  const IgnoreCase cases[] = {
      {"extension with an exception",
       R"({"RuleSetsByPath":{"":{"RepositoryPath":"","Extensions":[".OBJ"],"Exceptions":["/keep/deep/x.obj"]}}})",
       {"/a.obj", "/src/b.obj", "/src/c.cpp", "/keep/deep/x.obj"},
       {{"/a.obj", true, false},
        {"/src/b.obj", true, false},
        {"/src/c.cpp", false, false},
        {"/keep/deep/x.obj", false, true}}},
      {"folder names at any depth",
       R"({"RuleSetsByPath":{"":{"RepositoryPath":"","DirectoryNames":["bin"]}}})",
       {"/bin/x.cpp", "/src/bin/y.cpp", "/src/z.cpp"},
       {{"/bin/x.cpp", true, false}, {"/src/bin/y.cpp", true, false}, {"/src/z.cpp", false, false}}},
      {"a listed folder that is also an exception",
       R"({"RuleSetsByPath":{"":{"RepositoryPath":"","Directories":["/out","/gen"],"Exceptions":["/out"]}}})",
       {"/out/z.cpp", "/gen/g.cpp"},
       {{"/out/z.cpp", false, false}, {"/gen/g.cpp", true, false}}},
      {"a rule set of a subfolder",
       R"({"RuleSetsByPath":{"":{"RepositoryPath":"","Files":["/top.txt"]},"/sub":{"RepositoryPath":"/sub","Extensions":[".tmp"]}}})",
       {"/sub/q.tmp", "/sub/deeper/r.tmp", "/r.tmp", "/top.txt"},
       {{"/sub/q.tmp", true, false},
        {"/sub/deeper/r.tmp", true, false},
        {"/r.tmp", false, false},
        {"/top.txt", true, false}}},
      {"a rule set whose path leaves the workspace is skipped",
       R"({"RuleSetsByPath":{"/../../etc":{"RepositoryPath":"/../../etc","Extensions":[".txt"]},"":{"RepositoryPath":"","Extensions":[".log"]}}})",
       {"/a.txt", "/b.log"},
       {{"/a.txt", false, false}, {"/b.log", true, false}}},
      {"a file that is not ignore-rules JSON counts as absent", "[not json", {"/a.obj"}, {{"/a.obj", false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied first, since files left from the previous case would be reconciled
    // under the new rules.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    WriteFile(folder_ / ".tavcliignore", c.rules);
    for (const auto& file : c.files) WriteFile(folder_.string() + file, "x");
    // Metadata is kept under the workspace name, so a new name keeps a case from loading what the
    // previous one saved.
    name_ = UniqueName("ignore");
    Start();
    ReconcileAll();
    for (const auto& e : c.expected) {
      const std::int32_t flags = FlagsOf(e.path);
      // Stops here on -1, because that value has every bit set and would pass for ignored,
      // exception and extra all at once.
      ASSERT_NE(flags, -1) << e.path;
      EXPECT_EQ((flags & kIgnore) != 0, e.ignored) << e.path;
      EXPECT_EQ((flags & kIgnoreException) != 0, e.exception) << e.path;
      // Ignored files carry no reconcile hint; the others are extra (unknown to the server).
      EXPECT_EQ((flags & kHintExtra) != 0, !e.ignored) << e.path;
    }
    workspace_->Shutdown();
  }
  // Two levels above the folder is where "/../../etc" would lead from the workspace root; nothing
  // may appear there.
  EXPECT_FALSE(fs::exists(folder_.parent_path().parent_path() / "etc" / "a.txt"));
}

TEST_F(WorkspaceIgnoreTest, ExceptionRaisesTheCounterOfEveryFolderAbove) {
  WriteFile(folder_ / ".tavcliignore",
            R"({"RuleSetsByPath":{"":{"RepositoryPath":"","Extensions":[".obj"],"Exceptions":["/keep/deep/x.obj"]}}})");
  WriteFile(folder_ / "keep/deep/x.obj", "x");
  Start();
  ReconcileAll();
  // Folders are looked up by the UID generated from their workspace path; the root has its own
  // accessor and is checked after the loop.
  for (const std::string path : {"/keep", "/keep/deep"}) {
    auto folder = workspace_->Model().GetWorkspaceDirectoryByWUID(Utils::GenerateUID(path));
    ASSERT_TRUE(folder) << path;
    EXPECT_GT(folder->IgnoreExceptionCounter(), 0) << path;
  }
  EXPECT_GT(workspace_->Model().Root()->IgnoreExceptionCounter(), 0);
}

TEST_F(WorkspaceIgnoreTest, AddRemoveIgnoreEditsAndSavesTheRules) {
  WriteFile(folder_ / "a.log", "x");
  WriteFile(folder_ / "sub" / "b.log", "x");
  Start();
  ReconcileAll();
  EXPECT_EQ(FlagsOf("/a.log") & kIgnore, 0);
  const auto link = workspace_->Model().CopyListOfRepositoryLinks().at(0);

  // No target folder is set, so the edit goes to the root rule set, the one found under the empty
  // key below.
  auto add = std::make_shared<RequestAddRemoveIgnore>();
  add->LinkUID = link->UID();
  add->Extensions = {".log"};
  ASSERT_TRUE(RunRequest(*workspace_, add));
  // No reconcile runs in between: the request itself has to bring the flags of known files up to
  // date, in subfolders too.
  EXPECT_NE(FlagsOf("/a.log") & kIgnore, 0);
  EXPECT_NE(FlagsOf("/sub/b.log") & kIgnore, 0);
  auto saved =
      Utils::LoadAndDeserializeFromFile<IgnoreRules>((folder_ / ".tavcliignore").string(), std::nullopt, false);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved->RuleSetsByPath->Find("")->Extensions, std::vector<std::string>{".log"});

  // A folder rule set of its own, then a second request for that folder changes nothing.
  auto makeFolderSet = [&] {
    auto request = std::make_shared<RequestAddRemoveIgnore>();
    request->LinkUID = link->UID();
    request->TargetDirectoryWUID = Utils::GenerateUID("/sub");
    // Takes ".log" out for "/sub" only. The root set still lists it, so "/sub/b.log" becomes
    // visible only because the folder's own set decides there, while "/a.log" stays ignored.
    request->Add = false;
    request->Extensions = {".log"};
    return request;
  };
  ASSERT_TRUE(RunRequest(*workspace_, makeFolderSet()));
  EXPECT_EQ(FlagsOf("/sub/b.log") & kIgnore, 0);
  EXPECT_NE(FlagsOf("/a.log") & kIgnore, 0);
  const std::string before = transporttest::ReadFile(folder_ / ".tavcliignore");
  ASSERT_TRUE(RunRequest(*workspace_, makeFolderSet()));
  EXPECT_EQ(transporttest::ReadFile(folder_ / ".tavcliignore"), before);

  // Removing the root set empties it.
  auto clear = std::make_shared<RequestAddRemoveIgnore>();
  clear->LinkUID = link->UID();
  clear->RemoveRuleSet = true;
  ASSERT_TRUE(RunRequest(*workspace_, clear));
  EXPECT_EQ(FlagsOf("/a.log") & kIgnore, 0);
}

TEST_F(WorkspaceIgnoreTest, PresetThatIsNotRulesChangesNothing) {
  WriteFile(folder_ / "a.obj", "x");
  WriteFile(folder_ / ".tavcliignore", R"({"RuleSetsByPath":{"":{"RepositoryPath":"","Extensions":[".obj"]}}})");
  // Placed beside the workspace folder, not in it, so that the preset is not reconciled as a
  // workspace file.
  const fs::path preset = folder_.parent_path() / (name_ + "-preset.json");
  WriteFile(preset, "{\"RuleSetsByPath\": 7");
  Start();
  auto makeRequest = [&] {
    auto request = std::make_shared<RequestSetIgnorePreset>();
    request->LinkUID = workspace_->Model().CopyListOfRepositoryLinks().at(0)->UID();
    request->PresetPath = preset.string();
    return request;
  };
  // True says only that the request completed; the failure shows in the log, and the rules file
  // must still hold ".obj".
  ASSERT_TRUE(RunRequest(*workspace_, makeRequest()));
  EXPECT_TRUE(TestLog::Instance().Has("[workspace][" + name_ + "]",
                                      "ERROR|Failed to deserialize ignore rules at " + preset.string()));
  EXPECT_NE(transporttest::ReadFile(folder_ / ".tavcliignore").find(".obj"), std::string::npos);

  WriteFile(preset, R"({"RuleSetsByPath":{"":{"RepositoryPath":"","Extensions":[".png"]}}})");
  ASSERT_TRUE(RunRequest(*workspace_, makeRequest()));
  ReconcileAll();
  // The valid preset lists only ".png", so ".obj" no longer being ignored shows that a preset
  // replaces the old rules and is not merged into them.
  EXPECT_EQ(FlagsOf("/a.obj") & kIgnore, 0);
  std::error_code ec;
  fs::remove(preset, ec);
}

TEST_F(WorkspaceIgnoreTest, OnlyALinkRootRulesFileSchedulesAReload) {
  Start(OfflineParams(), {{"/", "Game", "main"}, {"/lib", "Lib", "main"}});
  const std::string root = workspace_->WorkspacePath();
  struct Case {
    std::string path;
    bool handled;
  };
  const Case cases[] = {
      {root + "/.tavcliignore", true},      {root + "/.TAVCLIIGNORE", true},        {root + "/lib/.tavcliignore", true},
      {root + "/sub/.tavcliignore", false}, {root + "/lib/x/.tavcliignore", false}, {root + "/notes.txt", false},
      {root + "x/.tavcliignore", false},    {"/elsewhere/.tavcliignore", false},
  };
  // Counted from the present value, as start-up may already have loaded rules.
  std::int64_t count = workspace_->Reconciliation().IgnoreReloadCount();
  for (const auto& c : cases) {
    // A path counts only if the file lies directly in a link's root, here "/" or "/lib", with the
    // file name compared without regard to case. The path made of the root plus "x" guards against
    // a bare prefix match: for a root "/w/a" it would be "/w/ax/.tavcliignore", a sibling folder.
    EXPECT_EQ(workspace_->Reconciliation().TryHandleTavcliIgnoreChangeFromFullPath(c.path, "changed"), c.handled)
        << c.path;
    // One reload for each handled path: after the three handled cases the count is three above the
    // start, and the other five leave it there.
    if (c.handled) ++count;
    EXPECT_EQ(workspace_->Reconciliation().IgnoreReloadCount(), count) << c.path;
  }
}

}  // namespace
}  // namespace tavrin::workspacetest

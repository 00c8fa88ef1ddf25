// The controller's workspaces against a hosted server: loaded at connect for the user and server,
// created, removed, reloaded, and shut down with the program.
#include "UI/Controller/tests/ControllerTestSupport.h"

namespace tavrin::controllertest {
namespace {

// Adds a hosted server and a folder for workspace files to the base fixture. A test either writes
// descriptions with Describe before it connects, so that the connect finds them, or connects first
// and makes workspaces through Create.
class ControllerWorkspaceTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    server_.Start();
    folders_ = MakeTempDir("controller-workspaces");
  }
  // The base shuts the controller down while the server still runs; only then does the server
  // stop. The folder goes last and with an error code, so a file that cannot be deleted does not
  // throw out of the teardown.
  void TearDown() override {
    ControllerTest::TearDown();
    server_.Stop();
    std::error_code ec;
    fs::remove_all(folders_, ec);
  }
  std::string ServerGuid() {
    auto admin = server_.Admin();
    return admin->GetServerInfo().GUID.value_or("");
  }
  // Writes a workspace description as another client would have left it.
  void Describe(const std::string& name, const std::string& user, const std::string& guid,
                std::vector<RepositoryMap::Entry> entries = {{"/", "Game", "main"}}, bool custom = false) {
    WorkspaceDesc desc = workspacetest::MakeSettings(name, folders_ / name, entries);
    // User name and server GUID decide whether a connect takes the description up; the first test
    // has one description that fails on each.
    desc.Username = user;
    desc.ServerGUID = guid;
    // At connect a custom map is kept, while another one gives way to the server's.
    desc.RepositoryMap->Custom = custom;
    ASSERT_TRUE(Utils::SerializeAndSaveToFile(desc, *Utils::GetWorkspaceDescriptionPath(name), std::nullopt, true));
  }
  static RepositoryMap GameMap() {
    RepositoryMap map("Game-main");
    map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
    return map;
  }
  void Create(const std::string& name, const std::string& location) {
    // The flag is a local captured by reference and checked without waiting. This holds only
    // because the callback runs before CreateWorkspace returns: TestViews blocks until the refresh
    // completed and then calls it. A view that answered later would write to a dead variable.
    std::atomic<bool> done{false};
    controller_->CreateWorkspace(name, location, GameMap(), std::nullopt, std::nullopt, nullptr, [&] { done = true; });
    EXPECT_TRUE(done);
  }
  LiveServer server_;
  fs::path folders_;
};

TEST_F(ControllerWorkspaceTest, OnlyTheUsersWorkspacesOfThisServerAreLoadedWithTheServersMap) {
  const std::string guid = ServerGuid();
  // Five descriptions, three of which are to be loaded. These first two each differ in a single
  // point, the user or the server, so each check is tested on its own.
  Describe("other-user", "alice", guid);
  Describe("other-server", kAdmin, "00000000-0000-0000-0000-000000000000");
  // The name in capitals is expected to count as the administrator's, so users are matched without
  // regard to case.
  Describe("mine-upper", "ROOT", guid);
  Describe("mine-stale", kAdmin, guid, {{"/", "Game", "main"}, {"/old", "Game", "main"}});
  Describe("mine-custom", kAdmin, guid, {{"/", "Game", "main"}, {"/old", "Game", "main"}}, true);
  TavrinDC& controller = StartController();
  EventRecorder events(controller);
  LogMark mark;
  ConnectAndWait(server_, kAdmin, kAdminPassword);
  ASSERT_TRUE(controller.IsConnected());
  std::vector<std::string> names;
  for (const auto& workspace : controller.Workspaces()) names.push_back(workspace->Name());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"mine-custom", "mine-stale", "mine-upper"}));
  EXPECT_TRUE(mark.Has("INFO|Workspace loaded: mine-upper"));
  const auto seen = events.Events();
  const auto connected = std::find(seen.begin(), seen.end(), "Connected");
  const auto loaded = std::find(seen.begin(), seen.end(), "AllWorkspacesLoaded");
  ASSERT_NE(loaded, seen.end());
  // Had Connected never come, its iterator would be the end of the list and this comparison would
  // fail as well.
  EXPECT_LT(connected, loaded);
  // Counts only up to AllWorkspacesLoaded, so a workspace announced after it would leave the count
  // below 3.
  EXPECT_EQ(
      std::count_if(seen.begin(), loaded, [](const std::string& e) { return e.rfind("WorkspaceAdded:", 0) == 0; }), 3);

  // The map changed on the server replaces the stale copy; the customised one stays.
  EXPECT_EQ(controller.GetWorkspace("mine-stale")->Settings().RepositoryMap->Entries->size(), 1u);
  EXPECT_EQ(controller.GetWorkspace("mine-custom")->Settings().RepositoryMap->Entries->size(), 2u);
  EXPECT_EQ(controller.GetWorkspace("MINE-STALE"), nullptr);  // exact names only

  // Shutdown: the workspaces end in list order, then the controller.
  const auto order = controller.Workspaces();
  controller.Shutdown();
  auto shutdown = views_.LastProgress();
  ASSERT_EQ(shutdown->TypeCode(), TavrinDC::RequestShutdown::kType);
  // One step for each of the three workspaces and one for the controller: 3 + 1 = 4.
  EXPECT_EQ(shutdown->Total.load(), 4.0f);
  EXPECT_EQ(shutdown->Current.load(), 4.0f);
  const std::string log = TestLog::Instance().Content();
  // Each search starts at the previous hit, so a workspace whose line stands before its
  // predecessor's is not found and the test fails.
  std::size_t at = 0;
  for (const auto& workspace : order) {
    const auto found = log.find("Shutting down the workspace " + workspace->Name(), at);
    ASSERT_NE(found, std::string::npos) << workspace->Name();
    at = found;
  }
  EXPECT_EQ(mark.Lines().back(), "INFO|Tavrin Desk Client shutdown");
}

TEST_F(ControllerWorkspaceTest, CreateRemoveAndReload) {
  TavrinDC& controller = StartController();
  ConnectAndWait(server_, kAdmin, kAdminPassword);
  // Attached only now, with the connect's queue settled, so the exact event lists below hold
  // nothing of the connect.
  EventRecorder events(controller);
  LogMark mark;

  // The location's backslashes become slashes; the initial refresh's progress is shown.
  const std::string location = (folders_ / "made").string() + "\\inner";
  Create("made-here", location);
  auto made = controller.GetWorkspace("made-here");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Settings().WorkspacePath, (folders_ / "made" / "inner").string());
  EXPECT_TRUE(mark.Has("INFO|Created workspace 'made-here'"));
  EXPECT_EQ(events.Events(), std::vector<std::string>{"WorkspaceAdded:made-here"});
  ASSERT_EQ(views_.workspaceProgress.size(), 1u);
  EXPECT_EQ(views_.workspaceProgress[0]->TypeCode(), 26);
  EXPECT_TRUE(fs::exists(*Utils::GetWorkspaceDescriptionPath("made-here")));
  EXPECT_TRUE(controller.Settings().DoesWorkspaceExist(controller.UserName(), controller.ServerName(),
                                                       controller.ServerGUID(), std::string("made-here")));

  // A name in use, a name that is no file name, a map that is not valid: nothing is made.
  events.Clear();
  Create("made-here", (folders_ / "again").string());
  // The name would climb out of its folder. It is refused with the same message as a name in use,
  // hence the count of 2 below.
  Create("../escape", (folders_ / "escape").string());
  const auto lines = mark.Lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "ERROR|Failed to create the workspace because the name is already in use"),
      2);
  std::atomic<bool> done{false};
  // Called directly since Create passes a valid map. The callback is expected for a refused
  // creation too, or a caller waiting for it would hang.
  controller.CreateWorkspace("no-map", (folders_ / "nomap").string(), RepositoryMap("empty"), std::nullopt,
                             std::nullopt, nullptr, [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(mark.Has("ERROR|Failed to create the workspace due to an invalid repository map"));
  EXPECT_TRUE(events.Events().empty());
  EXPECT_FALSE(fs::exists(folders_ / "escape"));
  EXPECT_FALSE(fs::exists(appData_ / "escape.json"));

  // Reload: removed then added under the same name, a new object.
  ASSERT_TRUE(Run([] {
    auto reload = std::make_shared<TavrinDC::RequestReloadWorkspace>();
    reload->WorkspaceName = "made-here";
    return reload;
  }()));
  EXPECT_EQ(events.Events(), (std::vector<std::string>{"WorkspaceRemoved:made-here", "WorkspaceAdded:made-here"}));
  EXPECT_TRUE(mark.Has("INFO|Reloaded workspace made-here"));
  auto reloaded = controller.GetWorkspace("made-here");
  ASSERT_TRUE(reloaded);
  // Whoever keeps a workspace across a reload holds the old object and has to look it up again by
  // name.
  EXPECT_NE(reloaded, made);

  // Remove with the local files: the registration goes at once, the files once the workspace ran
  // its delete request.
  events.Clear();
  workspacetest::WriteFile(folders_ / "made" / "inner" / "a.txt", "a");
  controller.RemoveWorkspaceByName("made-here", true);
  // Checked without waiting, unlike the files below, which are polled for up to 30 seconds because
  // the workspace deletes them in its own time.
  EXPECT_EQ(events.Events(), std::vector<std::string>{"WorkspaceRemoved:made-here"});
  EXPECT_TRUE(mark.Has("INFO|Removed the workspace 'made-here'"));
  EXPECT_EQ(controller.GetWorkspace("made-here"), nullptr);
  EXPECT_FALSE(controller.Settings().DoesWorkspaceExist(controller.UserName(), controller.ServerName(),
                                                        controller.ServerGUID(), std::string("made-here")));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(*Utils::GetWorkspaceDescriptionPath("made-here")); }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(folders_ / "made" / "inner"); }, 30s));
  controller.RemoveWorkspaceByName("made-here", true);  // not loaded: nothing
}

TEST_F(ControllerWorkspaceTest, CancellingTheFirstRefreshRemovesTheNewWorkspaceButKeepsItsFolder) {
  TavrinDC& controller = StartController();
  ConnectAndWait(server_, kAdmin, kAdminPassword);
  EventRecorder events(controller);
  // Makes TestViews set the request's cancel flag and report the progress closed at once, without
  // waiting for completion.
  views_.cancelWorkspaceProgress = true;
  Create("cancelled", (folders_ / "cancelled").string());
  // The workspace is announced before its first refresh, so a cancel shows as an addition followed
  // by a removal.
  EXPECT_EQ(events.Events(), (std::vector<std::string>{"WorkspaceAdded:cancelled", "WorkspaceRemoved:cancelled"}));
  EXPECT_EQ(controller.GetWorkspace("cancelled"), nullptr);
  EXPECT_TRUE(controller.Settings().Workspaces().empty());
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(*Utils::GetWorkspaceDescriptionPath("cancelled")); }, 30s));
  // Undoing a creation deletes no local files, in contrast to RemoveWorkspaceByName with true.
  EXPECT_TRUE(fs::exists(folders_ / "cancelled"));
}

TEST_F(ControllerWorkspaceTest, ATemporaryControllerRegistersNothing) {
  TavrinDC& controller = StartController(true);
  ConnectAndWait(server_, kAdmin, kAdminPassword);
  Create("temp-made", (folders_ / "temp").string());
  EXPECT_TRUE(controller.GetWorkspace("temp-made"));
  EXPECT_TRUE(controller.Settings().Workspaces().empty());
  EXPECT_FALSE(fs::exists(appData_ / "TavrinDC.json"));
}

TEST_F(ControllerWorkspaceTest, DisconnectShutsTheWorkspacesDown) {
  const std::string guid = ServerGuid();
  Describe("one", kAdmin, guid);
  Describe("two", kAdmin, guid);
  TavrinDC& controller = StartController();
  ConnectAndWait(server_, kAdmin, kAdminPassword);
  ASSERT_EQ(controller.Workspaces().size(), 2u);
  EventRecorder events(controller);
  ASSERT_TRUE(Run(std::make_shared<TavrinDC::RequestDisconnect>()));
  auto seen = events.Events();
  // The order of the two removals is left open, so this copy is sorted; that Disconnected comes
  // last is checked on a fresh, unsorted one.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"Disconnected", "WorkspaceRemoved:one", "WorkspaceRemoved:two"}));
  EXPECT_EQ(events.Events().back(), "Disconnected");
  EXPECT_TRUE(controller.Workspaces().empty());
}

}  // namespace
}  // namespace tavrin::controllertest

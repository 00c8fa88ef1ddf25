// A workspace's life: start-up, metadata written and read back, the lifetime lock seen from a
// second process, the request lock shared with another process, request completion, deletion.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "Server/tests/ServerTestSupport.h"
#include "Workspace/NamedMutex.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/store/MetadataFiles.h"
#include "Workspace/store/RevisionJournal.h"
#include "Workspace/store/RevisionTables.h"
#include "Workspace/tests/WorkspaceTestSupport.h"

namespace tavrin::workspacetest {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WorkspaceTestEnvironment);

// Runs the probe with the argument vector; its exit code.
int RunProbe(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{TAVRIN_WORKSPACE_PROBE, AppDataFolder().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WorkspaceLifetimeName, PartsAreTrimmedAndMadePlain) {
  struct Case {
    std::optional<std::string> user, guid, name;
    std::string expected;
  };
  const Case cases[] = {
      {"alice", "g-1", "ws", "Global\\TAVCLI_WS_LIFETIME__alice__g-1__ws"},
      {" bob ", "g.2", "my ws/x:y", "Global\\TAVCLI_WS_LIFETIME__bob__g.2__my_ws_x_y"},
      {"  ", std::nullopt, "é", "Global\\TAVCLI_WS_LIFETIME__unknown__unknown____"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Workspace::GetWorkspaceLifetimeMutexName(c.user, c.guid, c.name), c.expected) << c.expected;
}

TEST(WorkspaceNamedLock, ExclusiveLockTimesOutWhileHeldElsewhere) {
  std::string error;
  const std::string name = "Global\\" + UniqueName("lock");
  NamedMutex first = NamedMutex::TryLockExclusive(name, 1s, error);
  ASSERT_TRUE(first.IsHeld()) << error;
  NamedMutex second = NamedMutex::TryLockExclusive(name, 50ms, error);
  EXPECT_FALSE(second.IsHeld());
  EXPECT_EQ(error, "timed out");
  first.Release();
  second = NamedMutex::TryLockExclusive(name, 1s, error);
  EXPECT_TRUE(second.IsHeld()) << error;
  // A name cannot leave the locks folder.
  EXPECT_EQ(fs::path(NamedMutex::LockFilePath("../../x/..")).parent_path().filename(), "locks");
}

class WorkspaceLifecycleTest : public WorkspaceFixture {};

TEST_F(WorkspaceLifecycleTest, CreatedPersistedAndReloaded) {
  // Given with a trailing separator, stored without it.
  auto params = OfflineParams();
  workspace_ = std::make_unique<Workspace>();
  WorkspaceDesc settings = MakeSettings(name_, folder_);
  settings.WorkspacePath = folder_.string() + "//";
  ASSERT_TRUE(workspace_->Initialize(settings, params).Succeeded());
  ASSERT_TRUE(WaitUntil([&] { return workspace_->IsStartupDone(); }, 30s));
  EXPECT_EQ(workspace_->WorkspacePath(), folder_.string());
  EXPECT_TRUE(tavrin::testing::ThreadNames().contains(("Workspace:" + name_).substr(0, 15)));
  EXPECT_EQ(workspace_->Settings().WorkspacePath, folder_.string());

  const fs::path metadata = AppDataFolder() / "workspaces" / name_;
  // The default workspace change list is written at once; the link's description too.
  const auto cls = workspace_->ChangeLists().CopyWorkspaceChangeLists();
  ASSERT_EQ(cls.size(), 1u);
  EXPECT_EQ(cls[0].Id, 0u);
  EXPECT_EQ(cls[0].Description, "<default change list>");
  EXPECT_TRUE(fs::exists(metadata / "workspacecls" / "cls.json"));
  const auto links = workspace_->Model().CopyListOfRepositoryLinks();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(fs::exists(links[0]->DescriptionPath()));
  EXPECT_EQ(links[0]->DescriptionPath(), metadata.string() + "/Repos/" + std::to_string(links[0]->UID()) + "/" +
                                             std::to_string(links[0]->UID()) + ".json");

  // A view switch saves the settings; write times of files are saved in ascending WUID order.
  workspace_->SetShowOnlyIgnored(true);
  ASSERT_TRUE(OnWorker(*workspace_, [](Workspace& w) {
    w.Revisions().SetLastWriteTime(7, 3);
    w.Revisions().SetLastWriteTime(2, 5);
  }));
  const fs::path times = metadata / "LastAccessTimes.json";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(times); }, 10s));
  const std::string text = transporttest::ReadFile(times);
  EXPECT_LT(text.find("\"2\""), text.find("\"7\"")) << text;
  workspace_->Shutdown();

  auto stored = Utils::GetWorkspaceDescription<WorkspaceDesc>(name_);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->ShowIgnoredFiles);
  EXPECT_TRUE(stored->ShowOnlyIgnoredFiles);
  workspace_ = std::make_unique<Workspace>();
  ASSERT_TRUE(workspace_->Initialize(*stored, OfflineParams()).Succeeded());
  ASSERT_TRUE(WaitUntil([&] { return workspace_->IsStartupDone(); }, 30s));
  EXPECT_EQ(workspace_->Revisions().LastWriteTime(2), 5);
  EXPECT_EQ(workspace_->Revisions().LastWriteTime(7), 3);
  EXPECT_EQ(workspace_->ChangeLists().CopyWorkspaceChangeLists().size(), 1u);
  EXPECT_EQ(workspace_->Model().CopyListOfRepositoryLinks().at(0)->UID(), links[0]->UID());
}

// A record file is written only when what it holds changes: the same bytes are the old state and
// the new one, so they need no flush or move; any other state of the file gets the safe save.
TEST(WorkspaceRecordFiles, TheSafeSaveRunsOnlyWhenTheFileDoesNotHoldTheText) {
  const fs::path folder = MakeTempDir("record-files");
  const std::string path = (folder / "record.json").string();
  struct Case {
    const char* what;
    std::function<void()> before;  // what is at the path before the save
    bool skipped;
  };
  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; };
  const Case cases[] = {
      {"the same bytes", [&] { write("{\"a\": 1}"); }, true},
      {"other bytes of the same length", [&] { write("{\"a\": 2}"); }, false},
      {"the bytes and more", [&] { write("{\"a\": 1}\n"); }, false},
      {"a prefix of them", [&] { write("{\"a\""); }, false},
      {"nothing: a save stopped between its moves left the backup",
       [&] {
         write("{\"a\": 1}");
         fs::rename(path, path + ".backup");
       },
       false},
      {"a folder", [&] { fs::create_directory(path); }, false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::remove(path + ".backup", ec);
    c.before();
    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    EXPECT_EQ(metadata::FileHolds(path, "{\"a\": 1}"), c.skipped) << c.what;
    const bool saved = metadata::SaveTextIfChanged("{\"a\": 1}", path);
    if (fs::is_directory(path)) {
      EXPECT_FALSE(saved) << c.what;
      continue;
    }
    EXPECT_TRUE(saved) << c.what;
    EXPECT_EQ(transporttest::ReadFile(path), "{\"a\": 1}") << c.what;
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0) << c.what;
    // The safe save puts a new file in place; a skipped one leaves the file as it was.
    EXPECT_EQ(existed && after.st_ino == before.st_ino, c.skipped) << c.what;
  }
  fs::remove_all(folder);
}

// A process that loads the workspace and changes none of its records writes none of them again:
// the settings, the workspace change lists and the change-list tags keep their files; a change is
// written at once.
TEST_F(WorkspaceLifecycleTest, ALoadThatChangesNoRecordRewritesNone) {
  Start();
  ASSERT_TRUE(OnWorker(*workspace_, [](Workspace& w) { ASSERT_TRUE(w.Save().Succeeded()); }));
  workspace_->Shutdown();
  const fs::path metadata = AppDataFolder() / "workspaces" / name_;
  const fs::path settings = *Utils::GetWorkspaceDescriptionPath(name_);
  const std::vector<fs::path> records{settings, metadata / "workspacecls" / "cls.json",
                                      metadata / "ChangelistTags.json"};
  auto inodes = [&] {
    std::vector<ino_t> out;
    for (const auto& record : records) {
      struct stat st {};
      out.push_back(::stat(record.c_str(), &st) == 0 ? st.st_ino : 0);
    }
    return out;
  };
  const auto before = inodes();
  for (std::size_t i = 0; i < records.size(); ++i) ASSERT_NE(before[i], 0u) << records[i];

  Start(OfflineParams());
  ASSERT_TRUE(OnWorker(*workspace_, [](Workspace& w) {
    ASSERT_TRUE(w.Save().Succeeded());
    ASSERT_TRUE(w.ChangeLists().SaveWorkspaceChangeLists());
  }));
  EXPECT_EQ(inodes(), before);

  workspace_->SetShowOnlyIgnored(true);
  ASSERT_TRUE(WaitUntil([&] { return inodes()[0] != before[0]; }, 10s));
  workspace_->Shutdown();
  auto stored = Utils::GetWorkspaceDescription<WorkspaceDesc>(name_);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->ShowOnlyIgnoredFiles);
}

// What a save of the revisions costs follows what changed: the tables are written whole the first
// time and once the journal beside them has grown to about half their size; every other save
// appends one record of the changes.
TEST_F(WorkspaceLifecycleTest, RevisionChangesAreAppendedAndTheTablesWrittenWholeNowAndThen) {
  Start();
  const fs::path metadata = AppDataFolder() / "workspaces" / name_;
  const fs::path journal = metadata / "revisions.journal";
  const fs::path times = metadata / "LastAccessTimes.json";
  auto setTimes = [&](std::uint64_t first, std::uint64_t count, std::int64_t ticks) {
    // The changes of a request are saved before it completes.
    ASSERT_TRUE(OnWorker(*workspace_, [=](Workspace& w) {
      for (std::uint64_t i = 0; i < count; ++i)
        w.Revisions().SetLastWriteTime(first + i, ticks + static_cast<std::int64_t>(i));
    }));
  };
  setTimes(1, 1, 10);
  ASSERT_TRUE(fs::exists(times)) << "the first save writes the tables";
  const std::string tables = transporttest::ReadFile(times);
  const auto length = fs::file_size(journal);
  constexpr std::uintmax_t kRecord = 8 + 8 + RevisionJournal::kEntryBytes;  // one record of one entry
  for (int i = 0; i < 3; ++i) setTimes(2, 1, 20 + i);
  setTimes(2, 1, 22);  // no change: nothing is written
  EXPECT_EQ(transporttest::ReadFile(times), tables);
  EXPECT_EQ(fs::file_size(journal), length + 3 * kRecord);

  // A record cut short (a process ended while writing it) is not read, and the next save cuts it off.
  workspace_->Shutdown();
  std::ofstream(journal, std::ios::binary | std::ios::app) << std::string("\x30\0\0\0torn", 8);
  Start(OfflineParams());
  EXPECT_EQ(workspace_->Revisions().LastWriteTime(1), 10);
  EXPECT_EQ(workspace_->Revisions().LastWriteTime(2), 22);
  setTimes(3, 1, 30);
  EXPECT_EQ(fs::file_size(journal), length + 4 * kRecord);

  // Many changes: the tables are written whole again and the journal starts anew.
  for (int batch = 0; batch < 20; ++batch) setTimes(100 + batch * 1000, 1000, batch * 1000);
  EXPECT_LT(fs::file_size(journal), 256u * 1024u);
  EXPECT_NE(transporttest::ReadFile(times).find("\"1099\""), std::string::npos);
  workspace_->Shutdown();
  Start(OfflineParams());
  EXPECT_EQ(workspace_->Revisions().LastWriteTime(3), 30);
  EXPECT_EQ(workspace_->Revisions().LastWriteTime(1099), 999);
  EXPECT_EQ(workspace_->Revisions().LastWriteTime(20099), 19999);
}

// Another holder of the workspace saves while this one has let go of the request lock in the
// middle of a request: once the lock is back this one holds what the other saved, and its own save
// comes after the other's record instead of cutting it off. Its own change not saved yet stays.
TEST_F(WorkspaceLifecycleTest, ARequestThatLetGoOfTheLockKeepsWhatAnotherSavedMeanwhile) {
  Start();
  ASSERT_TRUE(OnWorker(*workspace_, [](Workspace& w) { w.Revisions().SetLastWriteTime(1, 10); }));
  auto other = std::make_unique<Workspace>();
  ASSERT_TRUE(other->Initialize(workspace_->Settings(), OfflineParams()).Succeeded());
  ASSERT_TRUE(WaitUntil([&] { return other->IsStartupDone(); }, 30s));
  ASSERT_TRUE(OnWorker(*workspace_, [&](Workspace& w) {
    w.Revisions().SetLastWriteTime(2, 20);
    EXPECT_TRUE(w.WaitWithoutRequestLock([&] {
      EXPECT_TRUE(OnWorker(*other, [](Workspace& o) {
        o.Revisions().SetLastWriteTime(3, 30);
        o.Revisions().SetLastWriteTime(2, 25);
      }));
    }));
    EXPECT_EQ(w.Revisions().LastWriteTime(3), 30) << "read once the lock was back";
    EXPECT_EQ(w.Revisions().LastWriteTime(2), 20);
    w.Revisions().SetLastWriteTime(4, 40);
  }));
  ASSERT_TRUE(OnWorker(*other, [](Workspace&) {}));
  EXPECT_EQ(other->Revisions().LastWriteTime(4), 40);
  other->Shutdown();
  workspace_->Shutdown();
  Start(OfflineParams());
  const RevisionTables& revisions = workspace_->Revisions();
  EXPECT_EQ(std::vector<std::int64_t>({revisions.LastWriteTime(1), revisions.LastWriteTime(2),
                                       revisions.LastWriteTime(3), revisions.LastWriteTime(4)}),
            std::vector<std::int64_t>({10, 20, 30, 40}));
}

// Writing the revision tables whole keeps no lock of the model: a reader of the revisions (a view
// on the user-interface thread) is answered while each table is being written.
TEST_F(WorkspaceLifecycleTest, RevisionReadersDoNotWaitWhileTheTablesAreWritten) {
  Start();
  std::vector<std::future<std::int32_t>> readers;
  int steps = 0, waited = 0;
  // The tables are written side by side, so the hook runs on several threads at once.
  std::mutex hookLock;
  Utils::Testing::SafeSaveStepHook = [&](int) {
    auto reader = std::async(std::launch::async, [&] { return workspace_->Revisions().CurrentRevision(1); });
    const bool ready = reader.wait_for(10s) == std::future_status::ready;
    std::lock_guard guard(hookLock);
    ++steps;
    if (!ready) ++waited;
    readers.push_back(std::move(reader));
  };
  // The first save of the revisions writes the four tables whole.
  const bool ran = OnWorker(*workspace_, [](Workspace& w) {
    w.Revisions().SetLastWriteTime(1, 10);
    w.SaveFileRevisions();
  });
  Utils::Testing::SafeSaveStepHook = nullptr;
  for (auto& reader : readers) reader.wait();
  ASSERT_TRUE(ran);
  EXPECT_GE(steps, 4);
  EXPECT_EQ(waited, 0) << "a reader waited while a table was written";
}

TEST_F(WorkspaceLifecycleTest, HardResetDropsDerivedDataOnly) {
  Start();
  ASSERT_TRUE(OnWorker(*workspace_, [](Workspace& w) { w.Revisions().SetLastWriteTime(11, 22); }));
  const fs::path metadata = AppDataFolder() / "workspaces" / name_;
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(metadata / "LastAccessTimes.json"); }, 10s));
  workspace_->Shutdown();

  WorkspaceDesc settings = workspace_->Settings();
  settings.HardResetRequested = true;
  settings.MostRecentCLID = 1234;
  workspace_ = std::make_unique<Workspace>();
  ASSERT_TRUE(workspace_->Initialize(settings, OfflineParams()).Succeeded());
  ASSERT_TRUE(WaitUntil([&] { return workspace_->IsStartupDone(); }, 30s));
  EXPECT_EQ(workspace_->Revisions().LastWriteTime(11), 0);
  for (const char* file : {"LastAccessTimes.json", "Revisions.json", "oodf.json", "FilesDeleted.json"})
    EXPECT_FALSE(fs::exists(metadata / file)) << file;
  EXPECT_TRUE(fs::exists(metadata / "workspacecls" / "cls.json"));
  auto stored = Utils::GetWorkspaceDescription<WorkspaceDesc>(name_);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->HardResetRequested);
  EXPECT_EQ(stored->MostRecentCLID, 0u);
}

TEST_F(WorkspaceLifecycleTest, SecondProcessSeesTheWorkspaceInUseUntilShutdown) {
  const std::vector<std::string> probe{"in-use", "alice", "7d2c1c3e-2f6a-4b7e-9a51-1f0c2d3e4f50", name_};
  EXPECT_EQ(RunProbe(probe), 11);
  Start();
  EXPECT_EQ(RunProbe(probe), 10);
  EXPECT_TRUE(Workspace::IsWorkspaceInUse("alice", "7d2c1c3e-2f6a-4b7e-9a51-1f0c2d3e4f50", name_));
  workspace_->Shutdown();
  EXPECT_EQ(RunProbe(probe), 11);
  EXPECT_FALSE(Workspace::IsWorkspaceInUse("alice", "7d2c1c3e-2f6a-4b7e-9a51-1f0c2d3e4f50", name_));
}

TEST_F(WorkspaceLifecycleTest, RequestWaitsForTheLockHeldByAnotherProcess) {
  Start();
  const fs::path output = folder_.parent_path() / (name_ + "-probe.txt");
  auto holder = std::make_unique<transporttest::ChildProcess>(
      std::vector<std::string>{TAVRIN_WORKSPACE_PROBE, AppDataFolder().string(), "hold", "Global\\" + name_}, output);
  ASSERT_TRUE(WaitUntil([&] { return transporttest::ReadFile(output).find("held") != std::string::npos; }, 10s));

  // Not processed while the other process works: completed with the reason, failure counted.
  auto blocked =
      std::make_shared<RequestInvoke>([](Workspace&) { return std::make_shared<TavrinResult>(ResultCode::Ok); });
  ASSERT_TRUE(RunRequest(*workspace_, blocked));
  ASSERT_TRUE(blocked->Result());
  EXPECT_EQ(blocked->Result()->Code, ResultCode::Failed);
  EXPECT_GE(workspace_->MutexFailureCount(), 1);
  EXPECT_TRUE(TestLog::Instance().Has("[workspace][" + name_ + "]",
                                      " WARN|Failed to acquire global mutex for workspace '" + name_ + "'"));

  holder->CloseInput();
  EXPECT_EQ(holder->Wait(10s), 0);
  auto served =
      std::make_shared<RequestInvoke>([](Workspace&) { return std::make_shared<TavrinResult>(ResultCode::Ok); });
  ASSERT_TRUE(RunRequest(*workspace_, served));
  EXPECT_EQ(served->Result()->Code, ResultCode::Ok);
  std::error_code ec;
  fs::remove(output, ec);
}

TEST_F(WorkspaceLifecycleTest, RequestsCompleteWithTheirOutcome) {
  Start();
  // Status texts before and after completion; Total 0 ends at 1 of 1.
  auto request = std::make_shared<RequestInvoke>([](Workspace&) { return nullptr; });
  EXPECT_EQ(request->GetStatus(), "In progress");
  EXPECT_EQ(request->GetStatusAdditionalInfo(), "");
  request->Total = 0;
  // The request counts as completed only once its handlers have run: whoever waits for it finds
  // what they did.
  std::atomic<int> completions{0};
  std::atomic<bool> completedWhileHandled{false};
  request->AddCompletedHandler([&](Request& done) {
    completedWhileHandled = done.Completed();
    ++completions;
  });
  ASSERT_TRUE(RunRequest(*workspace_, request));
  EXPECT_FALSE(completedWhileHandled);
  EXPECT_EQ(request->GetStatus(), "Completed");
  EXPECT_EQ(request->Current.load(), 1.0f);
  EXPECT_EQ(request->Total.load(), 1.0f);
  EXPECT_EQ(completions, 1);
  // A wait for the completion ends only once the last handler has returned.
  auto held = std::make_shared<RequestInvoke>([](Workspace&) { return nullptr; });
  std::promise<void> entered, release;
  auto releasing = release.get_future().share();
  held->AddCompletedHandler([](Request&) {});
  held->AddCompletedHandler([&entered, releasing](Request&) {
    entered.set_value();
    releasing.wait();
  });
  workspace_->AddRequest(held);
  entered.get_future().wait();
  EXPECT_FALSE(held->WaitForCompleted(20ms));
  EXPECT_FALSE(held->Completed());
  release.set_value();
  EXPECT_TRUE(held->WaitForCompleted(10s));
  request->OverrideStatusMessage(true, "Reconciling", "/src");
  EXPECT_EQ(request->GetStatus(), "Reconciling");
  EXPECT_EQ(request->GetStatusAdditionalInfo(), "/src");

  // A bare request of a type: outside the table it completes without a result; a type that carries
  // no record is served; a type whose handler reads a record is refused, never read as another one.
  struct Case {
    std::int32_t code;
    std::optional<ResultCode> result;
  };
  for (const Case& c : {Case{30, std::nullopt}, Case{99, std::nullopt}, Case{36, ResultCode::InvalidParameters},
                        Case{24, std::nullopt}, Case{27, std::nullopt}, Case{18, ResultCode::InvalidParameters},
                        Case{19, ResultCode::InvalidParameters}, Case{45, ResultCode::InvalidParameters},
                        Case{52, ResultCode::InvalidParameters}, Case{-1, ResultCode::InvalidParameters}}) {
    auto plain = std::make_shared<Request>(c.code);
    ASSERT_TRUE(RunRequest(*workspace_, plain));
    EXPECT_EQ(plain->Result() ? std::optional<ResultCode>(plain->Result()->Code) : std::nullopt, c.result) << c.code;
    if (c.result && c.code != 36) {
      EXPECT_EQ(plain->Result()->MsgKey.value_or(""), "Workspace_Error_InvalidRequest");
    }
  }

  // An exception of an operation completes its request with code Exception; the worker goes on.
  auto throwing = std::make_shared<RequestInvoke>(
      [](Workspace&) -> std::shared_ptr<const TavrinResult> { throw std::runtime_error("boom"); });
  ASSERT_TRUE(RunRequest(*workspace_, throwing));
  EXPECT_EQ(throwing->Result()->Code, ResultCode::Exception);
  EXPECT_FALSE(workspace_->CancelCurrentRequest());

  // Terminate: requests queued behind it in the same drain still run.
  auto terminate = std::make_shared<RequestTerminate>();
  auto behind = std::make_shared<RequestInvoke>([](Workspace&) { return nullptr; });
  ASSERT_TRUE(OnWorker(*workspace_, [&](Workspace& w) {
    w.AddRequest(terminate);
    w.AddRequest(behind);
  }));
  EXPECT_TRUE(WaitUntil([&] { return behind->Completed(); }, 10s));
}

TEST_F(WorkspaceLifecycleTest, DeleteKeepsWorkingFilesUnlessAsked) {
  WriteFile(folder_ / "keep.txt", "k");
  Start();
  workspace_->Save();
  const fs::path metadata = AppDataFolder() / "workspaces" / name_;
  const fs::path settingsFile = AppDataFolder() / "workspaces" / (name_ + ".json");
  ASSERT_TRUE(fs::exists(settingsFile));
  ASSERT_TRUE(RunRequest(*workspace_, std::make_shared<RequestDeleteWorkspace>(false)));
  EXPECT_FALSE(fs::exists(metadata));
  EXPECT_FALSE(fs::exists(settingsFile));
  EXPECT_TRUE(fs::exists(folder_ / "keep.txt"));
}

TEST_F(WorkspaceLifecycleTest, ASettingsSaveThatFailsNamesTheFileAndTheReason) {
  Start();
  EXPECT_EQ(workspace_->Save().Code, ResultCode::Ok);
  WriteFile(folder_ / "plain", "not a folder");
  const std::string target = (folder_ / "plain" / "settings.json").string();
  const TavrinResult failed = workspace_->Save(target);
  EXPECT_EQ(failed.Code, ResultCode::Failed);
  EXPECT_EQ(failed.Msg.value_or(""), "The workspace settings could not be saved to '" + target +
                                         "': " + std::make_error_code(std::errc::not_a_directory).message() + ".");
}

TEST(WorkspaceInitialize, RefusesNamesThatAreNotOneFileName) {
  const testsupport::TempFolder temporary("workspace-name");
  const fs::path& folder = temporary.path();
  for (const std::string name : {"../evil", "a/b", "", ".."}) {
    Workspace workspace;
    const TavrinResult result = workspace.Initialize(MakeSettings(name, folder), OfflineParams());
    EXPECT_EQ(result.Code, ResultCode::InvalidParameters) << name;
  }
  EXPECT_FALSE(fs::exists(AppDataFolder() / "evil"));
}

}  // namespace
}  // namespace tavrin::workspacetest

// Sync to revision against a live server and its default file server: revisions pulled byte for
// byte, deletions, travel back and forth in history, local changes kept unless forced, revisions
// written into another folder, a revision corrupted on the file server refused by its MD5, and a
// host process ended at each failpoint of a sync, loaded again with nothing lost or unexplained.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileServer/FileServerHost.h"
#include "FileServer/TavrinFileServer.h"
#include "Server/transfer/FileServerRegistry.h"
#include "Workspace/disk/Reconciler.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/ops/FileOpRequests.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/session/ServerSession.h"
#include "Workspace/tests/SyncTestSupport.h"
#include "Workspace/transfer/FileServerClient.h"
#include "Workspace/transfer/ListedFolders.h"

namespace tavrin::workspacetest {
namespace {

constexpr const char* kSyncUser = "syncer";
constexpr const char* kSyncPassword = "Sync.Pass-1";

std::string Pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& c : text) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return text;
}

std::string JournalOf(const ReloadableWorkspace& workspace) {
  return (AppDataFolder() / "workspaces" / workspace.Name() / "transfer.journal.json").string();
}

// The JSON text with line breaks and indents between its tokens, as journals were once written.
std::string Indented(const std::string& text) {
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      if (c == '"') inString = false;
      continue;
    }
    if (c == ']' || c == '}') out += "\n";
    out += c;
    if (c == '"') inString = true;
    if (c == '[' || c == '{' || c == ',') out += "\n  ";
    if (c == ':') out += ' ';
  }
  return out;
}

class WorkspaceSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    ASSERT_FALSE(HasFatalFailure());
    server_.CreateUser(kSyncUser, kSyncPassword, true);
    ASSERT_TRUE(WaitUntil([&] { return server_.FileServer() != nullptr; }, 30s));
    depot_ = std::make_unique<DepotWriter>(server_);
    ASSERT_TRUE(depot_->Ready());
  }
  void TearDown() override { depot_.reset(); }

  // The workspace's first repository link, and whether a refresh of it came back Ok.
  static std::shared_ptr<RepositoryLink> FirstLink(ReloadableWorkspace& ws) {
    return ws->Model().CopyListOfRepositoryLinks().front();
  }
  static bool Refreshed(ReloadableWorkspace& ws) {
    auto request = std::make_shared<RequestRefreshWorkspace>();
    return RunRequest(*ws, request) && request->Result() && request->Result()->Code == ResultCode::Ok;
  }

  // Where the file server keeps a revision, by its stored name ("a.txt,2").
  std::optional<fs::path> StoredRevision(const std::string& name) {
    for (const auto& entry : fs::recursive_directory_iterator(server_.Folder() / "fs"))
      if (entry.is_regular_file() && entry.path().filename() == name) return entry.path();
    return std::nullopt;
  }

  LiveServer server_;
  std::unique_ptr<DepotWriter> depot_;
};

TEST_F(WorkspaceSyncTest, RevisionsArriveByteForByteBackAndForthInHistory) {
  const std::string big = Pattern(11 * 1024 * 1024 + 5, 1);  // spans two blocks
  const std::uint64_t first =
      depot_->Submit({{"/a.txt", "first a"}, {"/src/b.txt", "b one"}, {"/src/lib/big.bin", big}, {"/empty.txt", ""}});
  const std::uint64_t second =
      depot_->Submit({{"/a.txt", "second, longer a"}, {"/src/b.txt", std::nullopt}, {"/src/c.txt", "c one"}});
  ASSERT_NE(first, 0u);
  ASSERT_GT(second, first);

  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);

  const std::map<std::string, std::string> latest{
      {"/a.txt", "second, longer a"}, {"/empty.txt", ""}, {"/src/c.txt", "c one"}, {"/src/lib/big.bin", big}};
  const std::map<std::string, std::string> older{
      {"/a.txt", "first a"}, {"/empty.txt", ""}, {"/src/b.txt", "b one"}, {"/src/lib/big.bin", big}};
  struct Step {
    std::uint64_t ChangeList;
    const std::map<std::string, std::string>* Tree;
    std::map<std::string, std::int32_t> Revisions;
    std::set<std::string> NotAtLatest;
  };
  const Step steps[] = {
      {second, &latest, {{"/a.txt", 2}, {"/src/b.txt", 2}, {"/src/c.txt", 1}, {"/src/lib/big.bin", 1}}, {}},
      {first,
       &older,
       {{"/a.txt", 1}, {"/src/b.txt", 1}, {"/src/c.txt", 0}, {"/src/lib/big.bin", 1}},
       {"/a.txt", "/src/b.txt", "/src/c.txt"}},
      {second, &latest, {{"/a.txt", 2}, {"/src/b.txt", 2}, {"/src/c.txt", 1}, {"/src/lib/big.bin", 1}}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("change list " + std::to_string(step.ChangeList));
    EXPECT_EQ(ws.Sync(step.ChangeList), ResultCode::Ok);
    // Nothing else lies in the folder: no temporary file was left behind.
    EXPECT_EQ(ReadTree(ws.Folder()), *step.Tree);
    std::set<std::string> notAtLatest;
    for (std::uint64_t wuid : ws->Revisions().FilesNotAtLatest())
      if (auto file = ws->Model().GetWorkspaceFileByWUID(wuid)) notAtLatest.insert(file->Name());
    EXPECT_EQ(notAtLatest, step.NotAtLatest);
    for (const auto& [path, revision] : step.Revisions) {
      EXPECT_EQ(ws.RevisionOf(path), revision) << path;
      auto file = ws.File(path);
      ASSERT_TRUE(file) << path;
      EXPECT_EQ(file->Has(kPresentOnWorkspace), step.Tree->contains(path)) << path;
      EXPECT_EQ(file->Has(kNewRevisionAvailable), step.NotAtLatest.contains(path)) << path;
    }
    // The disk agrees with the model: a reconcile finds nothing to report.
    ws.ReconcileAll();
    for (const auto& [path, content] : *step.Tree)
      EXPECT_EQ(ws.File(path)->Flags() & (kModified | kHintModified | kHintMissing | kHintExtra), 0) << path;
    EXPECT_FALSE(fs::exists(JournalOf(ws)));
  }
  // The same again from a workspace loaded anew: the revisions were kept.
  ws.Stop();
  ASSERT_TRUE(ws.Start());
  EXPECT_EQ(ws.RevisionOf("/a.txt"), 2);
  EXPECT_EQ(ws.RevisionOf("/src/c.txt"), 1);
}

// A pull the server grants only in part (a revision no longer kept) brings every granted file, each
// under its own name, and leaves the refused one as it was.
TEST_F(WorkspaceSyncTest, AFileTheServerNoLongerKeepsTheRevisionOfStaysAsItWasAndTheOthersArrive) {
  const std::uint64_t first =
      depot_->Submit({{"/a.txt", "first a"}, {"/b.txt", "first b"}, {"/c.txt", "first c"}, {"/d/e.txt", "first e"}});
  const std::uint64_t second = depot_->Submit(
      {{"/a.txt", "second a"}, {"/b.txt", "second b"}, {"/c.txt", "second c"}, {"/d/e.txt", "second e"}});
  ASSERT_NE(first, 0u);
  ASSERT_GT(second, first);

  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);
  ASSERT_EQ(ws.Sync(second), ResultCode::Ok);
  for (const char* kept : {"/a.txt", "/c.txt"}) {
    auto file = ws.File(kept);
    ASSERT_TRUE(file) << kept;
    ASSERT_EQ(server_.Admin()->SetFileMaximumRevisions("Game", "main", file->RUID(), 1, false).Code, ResultCode::Ok);
  }

  EXPECT_EQ(ws.Sync(first), ResultCode::Ok);
  const std::map<std::string, std::string> tree{
      {"/a.txt", "second a"}, {"/b.txt", "first b"}, {"/c.txt", "second c"}, {"/d/e.txt", "first e"}};
  EXPECT_EQ(ReadTree(ws.Folder()), tree);
  EXPECT_EQ(ws.RevisionOf("/a.txt"), 2);
  EXPECT_EQ(ws.RevisionOf("/b.txt"), 1);
  EXPECT_EQ(ws.RevisionOf("/c.txt"), 2);
  EXPECT_EQ(ws.RevisionOf("/d/e.txt"), 1);
  EXPECT_FALSE(fs::exists(JournalOf(ws)));
}

// The journal of a pull lists every file asked for, before the server's grant is known: a process
// ended in the middle of a pull granted in part leaves the refused files as they were at the next
// start, and the granted ones at the revision their content holds.
TEST_F(WorkspaceSyncTest, APullGrantedInPartAndEndedInTheMiddleLeavesTheRefusedFilesAsTheyWere) {
  const std::uint64_t first =
      depot_->Submit({{"/a.txt", "first a"}, {"/b.txt", "first b"}, {"/c.txt", "first c"}, {"/d/e.txt", "first e"}});
  const std::uint64_t second = depot_->Submit(
      {{"/a.txt", "second a"}, {"/b.txt", "second b"}, {"/c.txt", "second c"}, {"/d/e.txt", "second e"}});
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);
  for (const char* kept : {"/a.txt", "/c.txt"}) {
    auto file = ws.File(kept);
    ASSERT_TRUE(file) << kept;
    ASSERT_EQ(server_.Admin()->SetFileMaximumRevisions("Game", "main", file->RUID(), 1, false).Code, ResultCode::Ok);
  }
  const std::map<std::string, std::string> contents[] = {
      {{"/a.txt", "first a"}, {"/b.txt", "first b"}, {"/c.txt", "first c"}, {"/d/e.txt", "first e"}},
      {{"/a.txt", "second a"}, {"/b.txt", "second b"}, {"/c.txt", "second c"}, {"/d/e.txt", "second e"}}};
  for (const char* failpoint : {"pull-after-file-replaced", "pull-before-revisions-save"}) {
    SCOPED_TRACE(failpoint);
    ASSERT_EQ(ws.Sync(second, true), ResultCode::Ok);
    ws.Stop();
    const auto run = ws.RunHost({"sync", "--clid", std::to_string(first)}, failpoint);
    EXPECT_EQ(run.exitCode, WorkspaceFailpoints::kExitCode) << run.out;
    ASSERT_TRUE(ws.Start());
    EXPECT_FALSE(fs::exists(JournalOf(ws)));
    for (const auto& [path, content] : ReadTree(ws.Folder())) {
      const std::int32_t revision = ws.RevisionOf(path);
      ASSERT_TRUE(revision == 1 || revision == 2) << path;
      EXPECT_EQ(content, contents[revision - 1].at(path)) << path;
    }
    EXPECT_EQ(ws.RevisionOf("/a.txt"), 2);
    EXPECT_EQ(ws.RevisionOf("/c.txt"), 2);
    EXPECT_EQ(ws.Sync(first), ResultCode::Ok);
    EXPECT_EQ(ReadTree(ws.Folder()),
              (std::map<std::string, std::string>{
                  {"/a.txt", "second a"}, {"/b.txt", "first b"}, {"/c.txt", "second c"}, {"/d/e.txt", "first e"}}));
  }
}

TEST_F(WorkspaceSyncTest, LocalChangesAreKeptUnlessForcedOrLetGo) {
  const std::uint64_t first = depot_->Submit({{"/a.txt", "a one"}, {"/b.txt", "b one"}});
  const std::uint64_t second = depot_->Submit({{"/a.txt", "a two"}, {"/c.txt", "c one"}});
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);

  // Going back to the first change list with a and c changed on disk.
  struct Case {
    const char* Name;
    bool CheckedOut;
    bool Force;
    bool KeepModified;
    std::optional<std::string> A;  // a afterwards
    std::optional<std::string> C;  // c afterwards (none: deleted)
  };
  const Case cases[] = {
      {"kept", false, false, true, "mine a", "mine c"},
      {"let go", false, false, false, "a one", std::nullopt},
      {"forced", false, true, true, "a one", std::nullopt},
      {"checked out and let go", true, false, false, "mine a", std::nullopt},
      {"checked out and forced", true, true, false, "a one", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(ws.Sync(second, true), ResultCode::Ok);
    WriteFile(ws.Folder() / "a.txt", "mine a");
    WriteFile(ws.Folder() / "c.txt", "mine c");
    ws.ReconcileAll();
    ASSERT_TRUE(OnWorker(*ws, [&](Workspace& w) {
      w.Model().GetWorkspaceFileByWUID(Utils::GenerateUID("/a.txt"))->SetFlag(kCheckedOut, c.CheckedOut);
    }));
    EXPECT_EQ(ws.Sync(first, c.Force, std::nullopt, c.KeepModified), ResultCode::Ok);
    const auto tree = ReadTree(ws.Folder());
    EXPECT_EQ(tree.at("/a.txt"), *c.A);
    EXPECT_EQ(tree.at("/b.txt"), "b one");
    if (c.C) {
      EXPECT_EQ(tree.at("/c.txt"), *c.C);
    } else
      EXPECT_FALSE(tree.contains("/c.txt"));
    // A kept file keeps the revision its changes are based on.
    EXPECT_EQ(ws.RevisionOf("/a.txt"), *c.A == "mine a" ? 2 : 1);
    EXPECT_EQ(ws.RevisionOf("/c.txt"), c.C ? 1 : 0);
    ASSERT_TRUE(OnWorker(*ws, [&](Workspace& w) {
      w.Model().GetWorkspaceFileByWUID(Utils::GenerateUID("/a.txt"))->SetFlag(kCheckedOut, false);
    }));
  }
}

// A sync of many files tells which are on disk by listing their folders: the files deleted by
// hand, alone or with their whole folder, come back at the revision the workspace holds, in every
// folder that is listed, and nothing else changes.
TEST_F(WorkspaceSyncTest, FilesDeletedByHandInAnyOfManyFoldersComeBack) {
  std::vector<DepotWriter::Change> files;
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 150; ++i) {
    const std::string path = "/d" + std::to_string(i / 2) + "/f" + std::to_string(i) + ".txt";
    files.push_back({path, "file " + std::to_string(i)});
    tree[path] = "file " + std::to_string(i);
  }
  const std::uint64_t clid = depot_->Submit(files);
  ASSERT_NE(clid, 0u);
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);
  ASSERT_EQ(ws.Sync(clid), ResultCode::Ok);
  ASSERT_EQ(ReadTree(ws.Folder()), tree);

  fs::remove(ws.Folder() / "d0" / "f0.txt");
  fs::remove(ws.Folder() / "d40" / "f81.txt");
  fs::remove_all(ws.Folder() / "d74");
  EXPECT_EQ(ws.Sync(clid), ResultCode::Ok);
  EXPECT_EQ(ReadTree(ws.Folder()), tree);
  for (const char* path : {"/d0/f0.txt", "/d40/f81.txt", "/d74/f148.txt", "/d74/f149.txt", "/d20/f41.txt"})
    EXPECT_EQ(ws.RevisionOf(path), 1) << path;
  ws.ReconcileAll();
  for (const auto& [path, content] : tree)
    EXPECT_EQ(ws.File(path)->Flags() & (kModified | kHintModified | kHintMissing | kHintExtra), 0) << path;
}

// A whole-workspace sync takes a folder's record in place of its listing only while the record is
// provably current: the same folder with the same times, changed well before the listing began,
// holding the same files of the model. Each case deletes a file by hand and makes the record of
// its folder say what the case needs; the file comes back unless the record may stand.
TEST_F(WorkspaceSyncTest, AFolderIsTakenAsListedOnlyWhileItsRecordIsProvablyCurrent) {
  std::vector<DepotWriter::Change> files;
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 40; ++i) {
    const std::string path = "/r" + std::to_string(i / 10) + "/f" + std::to_string(i) + ".txt";
    files.push_back({path, "file " + std::to_string(i)});
    tree[path] = "file " + std::to_string(i);
  }
  const std::uint64_t clid = depot_->Submit(files);
  ASSERT_NE(clid, 0u);
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);
  ASSERT_EQ(ws.Sync(clid), ResultCode::Ok);
  const std::string recordPath = ListedFolders::PathIn((AppDataFolder() / "workspaces" / ws.Name()).string() + "/");
  const std::uint64_t r1 = Utils::GenerateUID("/r1");
  const fs::path deleted = ws.Folder() / "r1" / "f10.txt";
  auto stampOfR1 = [&] {
    struct stat st {};
    EXPECT_EQ(::stat((ws.Folder() / "r1").c_str(), &st), 0);
    return DiskFolderStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                           TicksFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                           TicksFromTimespec(st.st_ctim.tv_sec, st.st_ctim.tv_nsec)};
  };
  constexpr std::int64_t kSecond = DateTime::TicksPerSecond;
  enum class Forge { Nothing, TheNewTimes, TheNewTimesAndAnotherFolder, UnreadableFile };
  struct Case {
    const char* name;
    Forge forge;
    std::int64_t listedAfterChange;  // the record's listing began this long after the folder's change
    bool comesBack;
  } cases[] = {
      {"the folder changed since its record", Forge::Nothing, 60 * kSecond, true},
      {"a record begun within the clock's span of the folder's change", Forge::TheNewTimes, kSecond, true},
      {"a record of another folder of the same name", Forge::TheNewTimesAndAnotherFolder, 60 * kSecond, true},
      {"a record file that does not read as one", Forge::UnreadableFile, 60 * kSecond, true},
      {"a record begun well after the folder's last change stands for its listing", Forge::TheNewTimes, 60 * kSecond,
       false},
  };
  for (const Case& c : cases) {
    // The first sync brings back what the last case left, the second records every folder whole.
    ASSERT_EQ(ws.Sync(clid), ResultCode::Ok) << c.name;
    ASSERT_EQ(ws.Sync(clid), ResultCode::Ok) << c.name;
    ASSERT_EQ(ReadTree(ws.Folder()), tree) << c.name;
    ListedFolders record = ListedFolders::Load(recordPath);
    ASSERT_EQ(record.Records().size(), 4u) << c.name;
    ListedFolders::Record saved = record.Records().at(r1);
    fs::remove(deleted);
    if (c.forge != Forge::Nothing) saved.stamp = stampOfR1();
    if (c.forge == Forge::TheNewTimesAndAnotherFolder) ++saved.stamp.inode;
    saved.listedFrom = std::max(saved.stamp.changeTicks, saved.stamp.writeTicks) + c.listedAfterChange;
    record.Set(r1, saved);
    ASSERT_TRUE(record.Save(recordPath)) << c.name;
    if (c.forge == Forge::UnreadableFile) fs::resize_file(recordPath, fs::file_size(recordPath) - 8);
    ASSERT_EQ(ws.Sync(clid), ResultCode::Ok) << c.name;
    EXPECT_EQ(fs::exists(deleted), c.comesBack) << c.name;
  }

  // The record still stands for the folder's listing, but the folder gets a file of the model the
  // record does not know: the folder is listed, and both files are written.
  ListedFolders record = ListedFolders::Load(recordPath);
  ASSERT_EQ(record.Records().count(r1), 1u);
  const std::uint64_t added = depot_->Submit({{"/r1/added.txt", "added"}});
  ASSERT_NE(added, 0u);
  depot_->Feed(*ws);
  ASSERT_EQ(ws.Sync(added), ResultCode::Ok);
  tree["/r1/added.txt"] = "added";
  EXPECT_EQ(ReadTree(ws.Folder()), tree);
}

// The workspace's file system is full: the sync fails with the words that name it (not as a
// cancel nobody asked for), the files keep their earlier revision and content with no temporary
// file left, and the sync goes through once there is room.
TEST_F(WorkspaceSyncTest, AFullFileSystemIsNamedAndLosesNothing) {
  const std::uint64_t first = depot_->Submit({{"/a.txt", "a one"}});
  const std::string big = Pattern(11 * 1024 * 1024 + 5, 2);  // spans two blocks
  const std::uint64_t second = depot_->Submit({{"/a.txt", "a two"}, {"/big.bin", big}});
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);
  ASSERT_EQ(ws.Sync(first), ResultCode::Ok);

  Utils::Testing::SetFullFolder(ws.Folder().string());
  const TavrinResult full = ws.SyncResult(second);
  Utils::Testing::SetFullFolder("");
  EXPECT_EQ(full.Code, ResultCode::FileTransferError);
  EXPECT_EQ(full.Msg, "The files could not be written: the file system mounted at '" +
                          Utils::MountPointOf(ws.Folder().string()) + "' is full.");
  EXPECT_EQ(ReadTree(ws.Folder()), (std::map<std::string, std::string>{{"/a.txt", "a one"}}));
  EXPECT_EQ(ws.RevisionOf("/a.txt"), 1);
  EXPECT_EQ(ws.RevisionOf("/big.bin"), 0);

  EXPECT_EQ(ws.Sync(second), ResultCode::Ok);
  EXPECT_EQ(ReadTree(ws.Folder()), (std::map<std::string, std::string>{{"/a.txt", "a two"}, {"/big.bin", big}}));
}

TEST_F(WorkspaceSyncTest, RevisionsWrittenIntoAnotherFolderLeaveTheWorkspaceAlone) {
  const std::uint64_t first = depot_->Submit({{"/a.txt", "a one"}, {"/src/b.txt", "b one"}});
  const std::uint64_t second = depot_->Submit({{"/a.txt", "a two"}, {"/src/b.txt", std::nullopt}, {"/c.txt", "c"}});
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);
  ASSERT_EQ(ws.Sync(second), ResultCode::Ok);
  const auto before = ReadTree(ws.Folder());

  const testsupport::TempFolder targetFolder("sync-target");
  const fs::path& target = targetFolder.path();
  EXPECT_EQ(ws.Sync(first, false, target.string()), ResultCode::Ok);
  EXPECT_EQ(ReadTree(target), (std::map<std::string, std::string>{{"/a.txt", "a one"}, {"/src/b.txt", "b one"}}));
  EXPECT_EQ(ReadTree(ws.Folder()), before);
  EXPECT_EQ(ws.RevisionOf("/a.txt"), 2);
  EXPECT_EQ(ws.RevisionOf("/src/b.txt"), 2);
  EXPECT_TRUE(ws->Revisions().FilesNotAtLatest().empty());
}

TEST_F(WorkspaceSyncTest, ARevisionCorruptedOnTheFileServerIsRefusedByItsMd5) {
  const std::uint64_t first = depot_->Submit({{"/a.txt", "alpha one"}, {"/b.txt", "beta one"}});
  const std::uint64_t second = depot_->Submit({{"/a.txt", "alpha two"}, {"/b.txt", "beta two"}});
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);
  ASSERT_EQ(ws.Sync(first), ResultCode::Ok);

  // The stored revision 2 of a gets other bytes of the same size.
  const std::optional<fs::path> stored = StoredRevision("a.txt,2");
  ASSERT_TRUE(stored);
  WriteFile(*stored, "alpha TWO");

  EXPECT_EQ(ws.Sync(second), ResultCode::FileTransferError);
  // a keeps its earlier revision, b arrived; nothing else was left in the folder.
  EXPECT_EQ(ReadTree(ws.Folder()),
            (std::map<std::string, std::string>{{"/a.txt", "alpha one"}, {"/b.txt", "beta two"}}));
  EXPECT_EQ(ws.RevisionOf("/a.txt"), 1);
  EXPECT_EQ(ws.RevisionOf("/b.txt"), 2);
  EXPECT_TRUE(ws.File("/a.txt")->Has(kNewRevisionAvailable));
  ws.ReconcileAll();
  EXPECT_EQ(ws.File("/a.txt")->Flags() & (kModified | kHintModified | kHintExtra), 0);
}

// A pull the file server fails is reported with the file server's answer: the combiner the session
// stops is not a failure to write, and the workspace keeps its revision. The stored revision is
// swapped for a pipe once the contract is registered; the file server's reader then opens it and
// refuses it as no regular file.
TEST_F(WorkspaceSyncTest, APullTheFileServerFailsIsNotReportedAsAFailureToWrite) {
  const std::uint64_t first = depot_->Submit({{"/a.txt", "alpha one"}});
  const std::uint64_t second = depot_->Submit({{"/a.txt", "alpha two"}});
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);
  ASSERT_EQ(ws.Sync(first), ResultCode::Ok);
  const std::optional<fs::path> stored = StoredRevision("a.txt,2");
  ASSERT_TRUE(stored);

  std::thread writer;
  std::atomic<int> checks{0};
  server_.FileServer()->Host()->PullContracts().SetWaitCheck(
      [&](const FileServerPullContractRequest&) -> std::optional<float> {
        if (checks++ > 0) return std::nullopt;
        // The registration has looked at the file: it becomes a pipe, which a writer opens once
        // the reader comes.
        const std::string pipe = stored->string();
        fs::remove(pipe);
        if (::mkfifo(pipe.c_str(), 0600) != 0) return std::nullopt;
        writer = std::thread([pipe] {
          const int fd = ::open(pipe.c_str(), O_WRONLY);
          if (fd >= 0) ::close(fd);
        });
        return 0.5f;
      });
  const ResultCode synced = ws.Sync(second);
  server_.FileServer()->Host()->PullContracts().SetWaitCheck(nullptr);
  if (writer.joinable()) writer.join();
  EXPECT_GE(checks.load(), 2);
  EXPECT_NE(synced, ResultCode::Ok);
  EXPECT_NE(synced, ResultCode::FileTransferCanceled) << "the session's own stop is not the outcome";
  EXPECT_EQ(ReadTree(ws.Folder()), (std::map<std::string, std::string>{{"/a.txt", "alpha one"}}));
  EXPECT_EQ(ws.RevisionOf("/a.txt"), 1);
}

// A new file is written at its empty place and checked there: one that fails its check is gone at
// once, and one a killed process left unchecked is kept at the next start only when it is whole.
TEST_F(WorkspaceSyncTest, AFileWrittenAtItsEmptyPlaceStaysOnlyWhenItPassesItsCheck) {
  const std::uint64_t first = depot_->Submit({{"/a.txt", "alpha one"}, {"/n/b.txt", "beta one"}});
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);
  const std::optional<fs::path> stored = StoredRevision("b.txt,1");
  ASSERT_TRUE(stored);
  WriteFile(*stored, "beta ONE");
  const std::map<std::string, std::string> onlyA{{"/a.txt", "alpha one"}};

  // Ended once both are written, before the second is checked: a is kept, b goes.
  ws.Stop();
  const auto run = ws.RunHost({"sync", "--clid", std::to_string(first)}, "pull-after-file-written-in-place#2");
  EXPECT_EQ(run.exitCode, WorkspaceFailpoints::kExitCode) << run.out;
  // The journal is written compact; one written indented, as earlier builds did, reads the same
  // (it keeps its time: only files born after it can be the pull's).
  ASSERT_TRUE(fs::exists(JournalOf(ws)));
  const std::string journal = ReadAll(JournalOf(ws));
  EXPECT_EQ(journal.find('\n'), std::string::npos);
  const auto journalTime = fs::last_write_time(JournalOf(ws));
  WriteFile(JournalOf(ws), Indented(journal));
  fs::last_write_time(JournalOf(ws), journalTime);
  ASSERT_TRUE(ws.Start());
  EXPECT_FALSE(fs::exists(JournalOf(ws)));
  EXPECT_EQ(ReadTree(ws.Folder()), onlyA);
  EXPECT_EQ(ws.RevisionOf("/a.txt"), 1);
  EXPECT_EQ(ws.RevisionOf("/n/b.txt"), 0);
  ws.ReconcileAll();
  EXPECT_EQ(ws.File("/a.txt")->Flags() & (kModified | kHintModified | kHintExtra), 0);

  // In process: refused and removed at once.
  fs::remove(ws.Folder() / "a.txt");
  ws.ReconcileAll();
  EXPECT_EQ(ws.Sync(first, true), ResultCode::FileTransferError);
  EXPECT_EQ(ReadTree(ws.Folder()), onlyA);
  EXPECT_EQ(ws.RevisionOf("/n/b.txt"), 0);

  WriteFile(*stored, "beta one");
  EXPECT_EQ(ws.Sync(first), ResultCode::Ok);
  EXPECT_EQ(ReadTree(ws.Folder()),
            (std::map<std::string, std::string>{{"/a.txt", "alpha one"}, {"/n/b.txt", "beta one"}}));
}

// The journal is written while the pull connects and its first block comes: a journal that cannot
// be written ends the pull before any file is written, and the files keep their revisions.
TEST_F(WorkspaceSyncTest, APullWhoseJournalCannotBeWrittenWritesNothing) {
  const std::uint64_t first = depot_->Submit({{"/a.txt", "alpha one"}, {"/n/b.txt", "beta one"}});
  const std::uint64_t second = depot_->Submit({{"/a.txt", "alpha two"}, {"/n/b.txt", "beta two"}});
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);
  ASSERT_EQ(ws.Sync(first), ResultCode::Ok);
  const std::map<std::string, std::string> before{{"/a.txt", "alpha one"}, {"/n/b.txt", "beta one"}};
  ASSERT_EQ(ReadTree(ws.Folder()), before);

  // A folder where the journal's save writes its text.
  const fs::path blocker = JournalOf(ws) + ".tmp";
  fs::create_directories(blocker);
  EXPECT_EQ(ws.Sync(second), ResultCode::FileTransferError);
  EXPECT_EQ(ReadTree(ws.Folder()), before);
  EXPECT_EQ(ws.RevisionOf("/a.txt"), 1);
  EXPECT_EQ(ws.RevisionOf("/n/b.txt"), 1);
  EXPECT_FALSE(fs::exists(JournalOf(ws)));

  fs::remove(blocker);
  EXPECT_EQ(ws.Sync(second), ResultCode::Ok);
  EXPECT_EQ(ReadTree(ws.Folder()),
            (std::map<std::string, std::string>{{"/a.txt", "alpha two"}, {"/n/b.txt", "beta two"}}));
  EXPECT_EQ(ws.RevisionOf("/a.txt"), 2);
}

// Small files are checked and moved in by the writers that wrote them, side by side: when one
// write fails, the files written before it and any others already moved in are recorded, and every
// file keeps the content of the revision the model gives it.
TEST_F(WorkspaceSyncTest, AWriteFailingInTheMiddleOfABlockLeavesEveryFileAtItsRecordedRevision) {
  std::vector<DepotWriter::Change> ones, twos;
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) {
    // Three folders, each written by a writer of its own; the failing file opens the second.
    paths.push_back(std::string(i < 20 ? "/a/" : i < 40 ? "/b/" : "/c/") + "f" + std::to_string(i) + ".txt");
    ones.push_back({paths.back(), "one " + std::to_string(i)});
    twos.push_back({paths.back(), "two " + std::to_string(i)});
  }
  const std::uint64_t first = depot_->Submit(ones);
  const std::uint64_t second = depot_->Submit(twos);
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);
  ASSERT_EQ(ws.Sync(first), ResultCode::Ok);

  // A folder where the temporary file of /b/f20.txt would be written: its write fails.
  const RelativePath failing = RelativePath::Checked("b/f20.txt");
  const fs::path blocker = ws.Folder() / (failing.Parent() / FileServerClient::TemporaryNameFor(failing)).str();
  fs::create_directories(blocker / "occupied");
  EXPECT_EQ(ws.Sync(second), ResultCode::FileTransferError);
  fs::remove_all(blocker);

  const auto tree = ReadTree(ws.Folder());
  ASSERT_EQ(tree.size(), paths.size());
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(paths[i]);
    const std::int32_t revision = ws.RevisionOf(paths[i]);
    if (i < 20) {
      EXPECT_EQ(revision, 2);
    }
    if (i == 20) {
      EXPECT_EQ(revision, 1);
    }
    ASSERT_TRUE(revision == 1 || revision == 2);
    EXPECT_EQ(tree.at(paths[i]), (revision == 1 ? "one " : "two ") + std::to_string(i));
  }
  ws.ReconcileAll();
  for (const auto& path : paths)
    EXPECT_EQ(ws.File(path)->Flags() & (kModified | kHintModified | kHintExtra), 0) << path;
  EXPECT_EQ(ws.Sync(second), ResultCode::Ok);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(ws.RevisionOf(paths[i]), 2) << paths[i];

  // Files gone from the disk, in a selection large enough that the sync lists each folder once,
  // come back; the others stay as they are.
  for (int i : {0, 39, 59}) fs::remove(ws.Folder() / paths[i].substr(1));
  EXPECT_EQ(ws.Sync(second), ResultCode::Ok);
  const auto restored = ReadTree(ws.Folder());
  ASSERT_EQ(restored.size(), paths.size());
  for (int i = 0; i < 60; ++i) EXPECT_EQ(restored.at(paths[i]), "two " + std::to_string(i)) << paths[i];
}

TEST_F(WorkspaceSyncTest, AHostEndedAtAFailpointLeavesEveryFileAtItsOldOrNewRevision) {
  const std::map<std::string, std::vector<std::string>> contents{{"/a.txt", {"a one", "a two"}},
                                                                 {"/src/b.txt", {"b one", "b two"}},
                                                                 {"/src/c.txt", {"c one", "c two"}},
                                                                 {"/d.txt", {"d one"}},
                                                                 {"/e.txt", {"e one"}}};
  const std::uint64_t first =
      depot_->Submit({{"/a.txt", "a one"}, {"/src/b.txt", "b one"}, {"/src/c.txt", "c one"}, {"/d.txt", "d one"}});
  const std::uint64_t second = depot_->Submit({{"/a.txt", "a two"},
                                               {"/src/b.txt", "b two"},
                                               {"/src/c.txt", "c two"},
                                               {"/d.txt", std::nullopt},
                                               {"/e.txt", "e one"}});
  const std::map<std::string, std::string> latest{
      {"/a.txt", "a two"}, {"/src/b.txt", "b two"}, {"/src/c.txt", "c two"}, {"/e.txt", "e one"}};

  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);

  struct Case {
    std::string Failpoint;
    int ExitCode;
  };
  const Case cases[] = {
      {"", 0},
      {"sync-after-file-deleted", WorkspaceFailpoints::kExitCode},
      {"pull-after-file-replaced", WorkspaceFailpoints::kExitCode},
      {"pull-after-file-replaced#3", WorkspaceFailpoints::kExitCode},
      {"pull-after-file-written-in-place", WorkspaceFailpoints::kExitCode},
      {"pull-before-revisions-save", WorkspaceFailpoints::kExitCode},
      {"sync-before-revisions-save", WorkspaceFailpoints::kExitCode},
      // The revision tables' saves: a journal record cut short, a record appended, and the steps
      // of writing the tables whole.
      {"revisions-journal-partly-written", WorkspaceFailpoints::kExitCode},
      {"revisions-journal-partly-written#2", WorkspaceFailpoints::kExitCode},
      {"revisions-after-journal-append", WorkspaceFailpoints::kExitCode},
      {"save:oodf.json:1", WorkspaceFailpoints::kExitCode},
      {"save:FilesDeleted.json:2", WorkspaceFailpoints::kExitCode},
      {"save:Revisions.json:3", WorkspaceFailpoints::kExitCode},
      {"save:LastAccessTimes.json:4", WorkspaceFailpoints::kExitCode},
      {"revisions-after-tables-written", WorkspaceFailpoints::kExitCode},
      // The steps of writing the tables' snapshot.
      {"revisions-snapshot-partly-written", WorkspaceFailpoints::kExitCode},
      {"revisions-snapshot-written", WorkspaceFailpoints::kExitCode},
      {"revisions-snapshot-moved-in", WorkspaceFailpoints::kExitCode},
      {"revisions-snapshot-moved-in#2", WorkspaceFailpoints::kExitCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("failpoint '" + c.Failpoint + "'");
    ASSERT_EQ(ws.Sync(first, true), ResultCode::Ok);
    ws.Stop();
    const auto run = ws.RunHost({"sync", "--clid", std::to_string(second)}, c.Failpoint);
    EXPECT_EQ(run.exitCode, c.ExitCode) << run.out;

    ASSERT_TRUE(ws.Start());
    EXPECT_FALSE(fs::exists(JournalOf(ws)));
    ws.ReconcileAll();
    // Every file on disk holds the content of the revision the model gives it, and nothing else
    // lies in the folder.
    const auto tree = ReadTree(ws.Folder());
    for (const auto& [path, content] : tree) {
      ASSERT_TRUE(contents.contains(path)) << "unexpected file " << path;
      const std::int32_t revision = ws.RevisionOf(path);
      ASSERT_GT(revision, 0) << path;
      EXPECT_EQ(content, contents.at(path)[revision - 1]) << path;
      EXPECT_EQ(ws.File(path)->Flags() & (kModified | kHintModified | kHintExtra), 0) << path;
    }
    for (const auto& [path, versions] : contents) {
      if (tree.contains(path)) continue;
      EXPECT_EQ(ws.File(path)->Flags() & kHintMissing, 0) << path;
    }
    // And the sync completes from there.
    EXPECT_EQ(ws.Sync(second), ResultCode::Ok);
    EXPECT_EQ(ReadTree(ws.Folder()), latest);
  }
}

// A refresh ended at each step of saving the repository link's description or the workspace's
// settings (the two saves run side by side), once the change list it brought is kept: loaded again,
// the link has its old description or its new one (never none, which would set it back to no
// change list at all), and the next refresh takes the link and the workspace to that change list,
// whose file a sync then brings.
TEST_F(WorkspaceSyncTest, ALinkDescriptionOrSettingsSaveEndedAtAnyStepLeavesTheOldOrTheNewAndTheRefreshGoesOn) {
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  auto link = [&] { return FirstLink(ws); };
  auto refresh = [&] { return Refreshed(ws); };
  const std::string description = std::to_string(link()->UID()) + ".json";
  const std::string settings = ws.Name() + ".json";
  for (const std::string& file : {description, settings}) {
    for (int step = 1; step <= 5; ++step) {
      SCOPED_TRACE(file + ", save step " + std::to_string(step));
      ASSERT_TRUE(refresh());
      const std::uint64_t before = link()->Description().MostRecentCLID;
      const std::string content = "saved at step " + std::to_string(step) + " of " + file;
      const std::uint64_t landed = depot_->Submit({{"/a.txt", content}});
      ASSERT_GT(landed, before);
      ws.Stop();
      const auto run = ws.RunHost({"refresh-sync"}, "save:" + file + ":" + std::to_string(step));
      ASSERT_EQ(run.exitCode, WorkspaceFailpoints::kExitCode) << run.out;

      ASSERT_TRUE(ws.Start());
      const std::uint64_t loaded = link()->Description().MostRecentCLID;
      EXPECT_TRUE(loaded == before || loaded == landed) << loaded;
      const std::uint64_t loadedSettings = ws->Settings().MostRecentCLID;
      EXPECT_TRUE(loadedSettings == before || loadedSettings == landed) << loadedSettings;
      ASSERT_TRUE(refresh());
      EXPECT_EQ(link()->Description().MostRecentCLID, landed);
      EXPECT_EQ(ws->Settings().MostRecentCLID, landed);
      EXPECT_EQ(ws.Sync(landed), ResultCode::Ok);
      EXPECT_EQ(ReadAll(ws.Folder() / "a.txt"), content);
    }
  }

  // A description an older program left empty (it wrote the file in place) sets the link back to
  // no change list; the refresh settles again what the link holds, and the link goes on from there.
  const std::uint64_t newest = link()->Description().MostRecentCLID;
  const fs::path path = link()->DescriptionPath();
  ws.Stop();
  WriteFile(path, "");
  ASSERT_TRUE(ws.Start());
  EXPECT_EQ(link()->Description().MostRecentCLID, 0u);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(link()->Description().MostRecentCLID, newest);
  EXPECT_EQ(ws->Settings().MostRecentCLID, newest);
  const std::uint64_t after = depot_->Submit({{"/a.txt", "after the empty description"}});
  ASSERT_TRUE(refresh());
  EXPECT_EQ(link()->Description().MostRecentCLID, after);
  EXPECT_EQ(ws.Sync(after), ResultCode::Ok);
  EXPECT_EQ(ReadAll(ws.Folder() / "a.txt"), "after the empty description");
}

// A refresh ended at each step of saving the batch of the change list it brought (written on a
// thread of its own beside the files' matching): loaded again, the link and the workspace are still
// at the change list before, and the next refresh takes them to the new one, whose files a sync
// then brings, the new one among them.
TEST_F(WorkspaceSyncTest, AChangeListBatchSaveEndedAtAnyStepIsSettledByTheNextRefresh) {
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  auto link = [&] { return FirstLink(ws); };
  auto refresh = [&] { return Refreshed(ws); };
  for (int step = 1; step <= 5; ++step) {
    SCOPED_TRACE("batch save step " + std::to_string(step));
    ASSERT_TRUE(refresh());
    const std::uint64_t before = link()->Description().MostRecentCLID;
    const std::string content = "saved at step " + std::to_string(step);
    const std::string added = "/new/file " + std::to_string(step) + ".txt";
    const std::uint64_t landed = depot_->Submit({{"/a.txt", content}, {added, content}});
    ASSERT_GT(landed, before);
    ws.Stop();
    const std::string batch = std::to_string(landed) + "-" + std::to_string(landed) + ".json";
    const auto run = ws.RunHost({"refresh-sync"}, "save:" + batch + ":" + std::to_string(step));
    ASSERT_EQ(run.exitCode, WorkspaceFailpoints::kExitCode) << run.out;

    ASSERT_TRUE(ws.Start());
    EXPECT_EQ(link()->Description().MostRecentCLID, before);
    EXPECT_EQ(ws->Settings().MostRecentCLID, before);
    ASSERT_TRUE(refresh());
    EXPECT_EQ(link()->Description().MostRecentCLID, landed);
    EXPECT_EQ(ws->Settings().MostRecentCLID, landed);
    ASSERT_TRUE(ws.File(added));
    EXPECT_EQ(ws.File(added)->RevisionCount(), 1);
    EXPECT_EQ(ws.Sync(landed), ResultCode::Ok);
    EXPECT_EQ(ReadAll(ws.Folder() / "a.txt"), content);
    EXPECT_EQ(ReadAll(ws.Folder() / added.substr(1)), content);
  }
}

// A marking ended once the change lists' new file is written, before it is moved in: the file still
// holds the old lists, whole, and no backup or other copy stands in for it; loaded again, the
// workspace files the operation the server kept in the default change list.
TEST_F(WorkspaceSyncTest, AChangeListSaveEndedBeforeItsMoveLeavesTheOldListsWhole) {
  const std::uint64_t landed = depot_->Submit({{"/a.txt", "a"}, {"/b.txt", "b"}});
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);
  ASSERT_EQ(ws.Sync(landed), ResultCode::Ok);
  const fs::path file = ws->MetadataRoot() + "workspacecls/cls.json";
  ws.Stop();
  ASSERT_EQ(ws.RunHost({"mark", "edit", "/a.txt"}, "").exitCode, 0);
  const std::string before = ReadAll(file);
  ASSERT_NE(before.find(std::to_string(Utils::GenerateUID("/a.txt"))), std::string::npos) << before;

  const auto run = ws.RunHost({"mark", "edit", "/b.txt"}, "changelists-before-move");
  ASSERT_EQ(run.exitCode, WorkspaceFailpoints::kExitCode) << run.out;
  EXPECT_EQ(ReadAll(file), before);
  EXPECT_FALSE(fs::exists(file.string() + ".backup"));

  ASSERT_TRUE(ws.Start());
  ASSERT_TRUE(RunRequest(*ws, std::make_shared<RequestRefreshWorkspace>()));
  auto listOf = [&](const char* path) {
    return ws->ChangeLists().CopyWorkspaceCLContainingFile(Utils::GenerateUID(path));
  };
  ASSERT_TRUE(WaitUntil([&] { return listOf("/b.txt").has_value(); }, 30s));
  EXPECT_EQ(listOf("/b.txt")->Id, 0u);
  ASSERT_TRUE(listOf("/a.txt"));
  EXPECT_EQ(listOf("/a.txt")->Id, 0u);
  EXPECT_TRUE(ws.File("/b.txt")->Has(kCheckedOut));
}

// The change lists are moved in without a flush, so a power cut may leave their file empty, torn
// or filled with zeros: the workspace still loads, from the default change list alone, and every
// pending file (one was in a list of its own) comes back into it with the server's operations. A
// ".backup" an older program's save left in the file's place is read, and goes with the next save.
TEST_F(WorkspaceSyncTest, ChangeListsLeftUnreadableByAPowerCutLoseNoPendingFile) {
  const std::uint64_t landed = depot_->Submit({{"/a.txt", "a"}, {"/b.txt", "b"}});
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);
  ASSERT_EQ(ws.Sync(landed), ResultCode::Ok);
  const fs::path file = ws->MetadataRoot() + "workspacecls/cls.json";
  const fs::path backup = file.string() + ".backup";
  ws.Stop();
  ASSERT_EQ(ws.RunHost({"mark", "edit", "/a.txt"}, "").exitCode, 0);
  ASSERT_EQ(ws.RunHost({"mark", "edit", "/b.txt"}, "").exitCode, 0);

  auto listOf = [&](const char* path) {
    return ws->ChangeLists().CopyWorkspaceCLContainingFile(Utils::GenerateUID(path));
  };
  auto refreshed = [&] {
    return RunRequest(*ws, std::make_shared<RequestRefreshWorkspace>()) &&
           WaitUntil([&] { return listOf("/a.txt").has_value() && listOf("/b.txt").has_value(); }, 30s);
  };
  ASSERT_TRUE(ws.Start());
  ASSERT_TRUE(refreshed());
  auto create = std::make_shared<RequestCreateWorkspaceCL>();
  create->Description = "work";
  ASSERT_EQ(RunForResult(*ws, create)->Code, ResultCode::Ok);
  const auto lists = ws->ChangeLists().GetAllWorkspaceCLs();
  ASSERT_EQ(lists.size(), 2u);
  auto move = std::make_shared<RequestMoveFileOpsToWorkspaceCL>();
  move->FileWUIDs = {Utils::GenerateUID("/a.txt")};
  move->TargetChangeList = lists[1]->CloneMe();
  ASSERT_EQ(RunForResult(*ws, move)->Code, ResultCode::Ok);
  const std::uint64_t work = lists[1]->Id;
  ASSERT_EQ(listOf("/a.txt")->Id, work);
  ws.Stop();
  const std::string whole = ReadAll(file);

  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases{
      {"empty", ""}, {"torn", whole.substr(0, whole.size() / 2)}, {"zeros", std::string(whole.size(), '\0')}};
  for (const auto& broken : cases) {
    SCOPED_TRACE(broken.name);
    WriteFile(file, broken.text);
    ASSERT_TRUE(ws.Start());
    ASSERT_EQ(ws->ChangeLists().GetAllWorkspaceCLs().size(), 1u);
    ASSERT_TRUE(refreshed());
    EXPECT_EQ(listOf("/a.txt")->Id, 0u);
    EXPECT_EQ(listOf("/b.txt")->Id, 0u);
    EXPECT_TRUE(ws.File("/a.txt")->Has(kCheckedOut));
    EXPECT_TRUE(ws.File("/b.txt")->Has(kCheckedOut));
    ws.Stop();
    const auto saved = Utils::LoadAndDeserializeFromFile<std::vector<WorkspaceCL>>(file.string(), std::nullopt, false);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front().Id, 0u);
  }

  fs::remove(file);
  WriteFile(backup, whole);
  ASSERT_TRUE(ws.Start());
  ASSERT_TRUE(refreshed());
  EXPECT_EQ(listOf("/a.txt")->Id, work);
  EXPECT_EQ(listOf("/b.txt")->Id, 0u);
  auto edit = std::make_shared<RequestEditWorkspaceCL>();
  edit->ChangeList = ws->ChangeLists().GetWorkspaceCL(work)->CloneMe();
  edit->Description = "work, again";
  ASSERT_EQ(RunForResult(*ws, edit)->Code, ResultCode::Ok);
  EXPECT_FALSE(fs::exists(backup));
  ws.Stop();
  ASSERT_TRUE(ws.Start());
  ASSERT_TRUE(ws->ChangeLists().GetWorkspaceCL(work));
  EXPECT_EQ(ws->ChangeLists().GetWorkspaceCL(work)->Description, "work, again");
  EXPECT_EQ(listOf("/a.txt")->Id, work);
}

TEST_F(WorkspaceSyncTest, AFirstSyncWritesTheTablesOnceAndEndedAfterItsRefreshResumesFromTheJournal) {
  // Enough files that the refresh's record of them is worth leaving in the journal alone.
  std::map<std::string, std::string> tree;
  std::vector<DepotWriter::Change> submitted;
  for (int i = 0; i < 2500; ++i) {
    const std::string path = "/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt";
    tree[path] = "file " + std::to_string(i);
    submitted.push_back({path, tree[path]});
  }
  const std::uint64_t first = depot_->Submit(submitted);
  static constexpr const char* kTables[] = {"Revisions.json", "LastAccessTimes.json", "oodf.json", "FilesDeleted.json"};
  struct Case {
    std::string Failpoint;
    int ExitCode;
  };
  // The refresh's save begins the journal of a workspace that never had its tables, and the sync's
  // own save writes them whole: a process ended after the first, in the middle of the second's
  // tables, or after them.
  const Case cases[] = {
      {"", 0},
      {"revisions-after-journal-append", WorkspaceFailpoints::kExitCode},
      {"revisions-after-journal-append#2", WorkspaceFailpoints::kExitCode},
      {"revisions-after-tables-written", WorkspaceFailpoints::kExitCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("failpoint '" + c.Failpoint + "'");
    ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
    ASSERT_TRUE(ws.Start());
    ws.Stop();
    const fs::path metadata = AppDataFolder() / "workspaces" / ws.Name();
    const auto run = ws.RunHost({"refresh-sync"}, c.Failpoint);
    EXPECT_EQ(run.exitCode, c.ExitCode) << run.out;
    if (c.Failpoint == "revisions-after-journal-append") {
      for (const char* name : kTables) EXPECT_FALSE(fs::exists(metadata / name)) << name;
    }
    if (c.Failpoint.empty()) {
      for (const char* name : kTables) EXPECT_TRUE(fs::exists(metadata / name)) << name;
    }
    // The tables are first written whole by the sync's own save, once every file is in place.
    if (c.Failpoint == "revisions-after-tables-written") {
      EXPECT_EQ(ReadTree(ws.Folder()), tree);
    }

    ASSERT_TRUE(ws.Start());
    EXPECT_FALSE(fs::exists(JournalOf(ws)));
    ws.ReconcileAll();
    const auto onDisk = ReadTree(ws.Folder());
    for (const auto& [path, content] : tree) {
      const std::int32_t revision = ws.RevisionOf(path);
      EXPECT_EQ(revision, onDisk.contains(path) ? 1 : 0) << path;
      if (onDisk.contains(path)) {
        EXPECT_EQ(onDisk.at(path), content) << path;
      }
      EXPECT_EQ(ws->Revisions().IsNotAtLatest(Utils::GenerateUID(path)), revision == 0) << path;
    }
    EXPECT_EQ(ws.Sync(first), ResultCode::Ok);
    EXPECT_EQ(ReadTree(ws.Folder()), tree);
  }
}

// A workspace loaded without the file-server database's fetch after its log-in (a command that
// moves no file contents), and whose settings name no endpoint, fetches the database on the worker
// when its first pull looks the file server up, and the pull arrives from the endpoint it names.
TEST(WorkspaceSyncWithoutFileServers, AWorkspaceThatSkipsTheFileServersAtLogInFetchesThemForItsFirstPull) {
  testsupport::LiveServerOptions options;
  options.NamedFileServerPort = true;  // the file server's entry names the port it listens on
  LiveServer server(options);
  server.Start();
  ASSERT_FALSE(HasFatalFailure());
  server.CreateUser(kSyncUser, kSyncPassword, true);
  ASSERT_TRUE(WaitUntil([&] { return server.FileServer() != nullptr; }, 30s));
  DepotWriter depot(server);
  ASSERT_TRUE(depot.Ready());
  const std::uint64_t landed = depot.Submit({{"/a.txt", "pulled without the database at log-in"}});
  ASSERT_NE(landed, 0u);

  const testsupport::TempFolder folder("sync-nofs");
  WorkspaceDesc settings = MakeSettings(UniqueName("sync-nofs"), folder.path());
  settings.Username = kSyncUser;
  ASSERT_FALSE(settings.PrimaryFS.has_value());
  WorkspaceInitializationParams params = server.Params(kSyncUser, kSyncPassword);
  params.UpdateFileServerDatabaseAfterLogin = false;
  Workspace ws;
  ASSERT_TRUE(ws.Initialize(settings, std::move(params)).Succeeded());
  ASSERT_TRUE(WaitUntil([&] { return ws.IsStartupDone() && ws.LoginState() == 2; }, 60s));
  EXPECT_EQ(ws.Session().GetFileServerDatabase(), nullptr);
  ASSERT_TRUE(RunRequest(ws, std::make_shared<RequestRefreshWorkspace>()));
  EXPECT_EQ(ws.Session().GetFileServerDatabase(), nullptr);

  auto sync = std::make_shared<RequestSyncToRevision>();
  sync->DirectoryWUIDs = {0};
  sync->ChangeListId = landed;
  ASSERT_TRUE(RunRequest(ws, sync));
  ASSERT_TRUE(sync->Result());
  EXPECT_EQ(sync->Result()->Code, ResultCode::Ok) << sync->Result()->ToString();
  EXPECT_EQ(ReadAll(folder.path() / "a.txt"), "pulled without the database at log-in");
  EXPECT_NE(ws.Session().GetFileServerDatabase(), nullptr);
  ws.Shutdown();
}

TEST_F(WorkspaceSyncTest, TheEndpointAndTheLinkToTheFileServerAreChosenAndCheckedBeforeAnyPull) {
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  const std::string fileServer = "127.0.0.1:" + std::to_string(server_.FileServer()->ListeningPort());
  // With no preference the file-server database names the endpoint; a preference wins.
  ASSERT_TRUE(ws->SetFSPreferredEndpoints(std::nullopt, std::nullopt));
  const auto database = ws->Session().GetFileServerDatabase();
  ASSERT_TRUE(database && database->GetFileServerInfo("FS-DEFAULT"));
  const std::string registered = *database->GetFileServerInfo("FS-DEFAULT")->Endpoints->at(0);
  EXPECT_EQ(ws->FileServer().EndpointFor("FS-DEFAULT"), registered);
  EXPECT_EQ(ws->FileServer().EndpointFor("FS-NONE"), "");
  ASSERT_TRUE(ws->SetFSPreferredEndpoints(WorkspaceDesc::PreferredEndpoint{"FS-DEFAULT", "127.0.0.1:1"},
                                          WorkspaceDesc::PreferredEndpoint{"FS-OTHER", "other:2"}));
  EXPECT_EQ(ws->FileServer().EndpointFor("FS-DEFAULT"), "127.0.0.1:1");
  EXPECT_EQ(ws->FileServer().EndpointFor("FS-OTHER"), "other:2");
  EXPECT_EQ(ws->Settings().SecondaryFS->Endpoint, "other:2");
  ASSERT_TRUE(ws->SetFSPreferredEndpoints(std::nullopt, std::nullopt));
  EXPECT_EQ(ws->FileServer().EndpointFor("FS-DEFAULT"), registered);

  // The file server's certificate as the server sees it on the file server's link.
  auto connection = server_.Server().FileServers().GetFSConnectionByName("FS-DEFAULT");
  ASSERT_TRUE(connection && connection->Link());
  const std::string pin = connection->Link()->RemoteCertificate().Sha256Thumbprint();
  const std::string otherPin = Crypto::GenerateSelfSignedCertificate().Sha256Thumbprint();
  struct Case {
    const char* Name;
    std::string Endpoint;
    std::optional<std::string> Sha256;
    ResultCode Expected;
  };
  const Case cases[] = {
      {"no thumbprint", fileServer, std::nullopt, ResultCode::InvalidServerCertificate},
      {"blank thumbprint", fileServer, "  ", ResultCode::InvalidServerCertificate},
      {"another certificate", fileServer, otherPin, ResultCode::InvalidServerCertificate},
      {"unknown host", "no-such-host.invalid:1234", pin, ResultCode::CannotResolveHost},
      {"nothing listening", "127.0.0.1:1", pin, ResultCode::ConnectionToFileServerFailed},
      {"the file server", fileServer, pin, ResultCode::Ok},
  };
  for (const Case& c : cases) {
    TcpConnection::Ptr link;
    ResultCode code = ResultCode::Failed;
    ASSERT_TRUE(OnWorker(*ws, [&](Workspace& w) {
      code = w.FileServer().Connect(c.Endpoint, 1, false, c.Sha256, std::nullopt, std::nullopt, link);
    }));
    EXPECT_EQ(code, c.Expected) << c.Name;
    EXPECT_EQ(link != nullptr, c.Expected == ResultCode::Ok) << c.Name;
    if (link) link->Close();
  }
}

TEST_F(WorkspaceSyncTest, APulledIgnoreFileReloadsTheIgnoreRulesAndACancelledSyncChangesNothing) {
  const std::uint64_t first = depot_->Submit({{"/.tavcliignore", "{}"}, {"/a.txt", "a one"}});
  ReloadableWorkspace ws(server_, kSyncUser, kSyncPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);

  // Cancelled before it starts: nothing is fetched.
  auto cancelled = std::make_shared<RequestSyncToRevision>();
  cancelled->DirectoryWUIDs = {0};
  cancelled->ChangeListId = first;
  cancelled->Cancel = true;
  ASSERT_TRUE(RunRequest(*ws, cancelled));
  ASSERT_TRUE(cancelled->Result());
  EXPECT_EQ(cancelled->Result()->Code, ResultCode::FileTransferCanceled);
  EXPECT_TRUE(ReadTree(ws.Folder()).empty());
  EXPECT_EQ(ws.RevisionOf("/a.txt"), 0);

  // Unknown change lists and empty selections are refused.
  EXPECT_EQ(ws.Sync(first + 1000), ResultCode::InvalidParameters);
  auto empty = std::make_shared<RequestSyncToRevision>();
  empty->ChangeListId = first;
  ASSERT_TRUE(RunRequest(*ws, empty));
  EXPECT_EQ(empty->Result()->Code, ResultCode::InvalidFileOperation);

  const std::int64_t reloads = ws->Reconciliation().IgnoreReloadCount();
  EXPECT_EQ(ws.Sync(first), ResultCode::Ok);
  EXPECT_EQ(ReadTree(ws.Folder()), (std::map<std::string, std::string>{{"/.tavcliignore", "{}"}, {"/a.txt", "a one"}}));
  EXPECT_EQ(ws->Reconciliation().IgnoreReloadCount(), reloads + 1);
}

}  // namespace
}  // namespace tavrin::workspacetest

// A secondary file server in a process of its own, ended by a failpoint in the middle of catching
// up with the primary: what it left holds only whole revisions (every file it registers equals the
// primary's, and every change list "fs.json" records is complete), and once started again it ends
// with exactly the primary's revisions and a mirror copy of each change list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Common/files/UtilsFiles.h"
#include "FileServer/FileServerDepot.h"
#include "FileServer/FileServerFailpoints.h"
#include "FileServer/FileServerStatus.h"
#include "FileServer/tests/live/LiveFileServerTestSupport.h"

namespace tavrin::testing {
namespace {

constexpr const char* kSecondary = "FS-TWO";
constexpr const char* kSecondaryPassword = "Two.Pass-1";

class SecondarySyncCrashTest : public LiveFileServerTest {
 protected:
  // Runs the secondary until it is ended by the failpoint (empty: until the test closes its input).
  std::unique_ptr<transporttest::ChildProcess> StartSecondary(const fs::path& base, const std::string& failpoint) {
    fs::create_directories(base);
    if (!failpoint.empty()) ::setenv(FileServerFailpoints::kEnvironmentVariable, failpoint.c_str(), 1);
    auto child = std::make_unique<transporttest::ChildProcess>(
        std::vector<std::string>{TAVRIN_FILESERVER_PROCESS_HOST, kSecondary, kSecondaryPassword, ServerEndpoint(),
                                 ServerThumbprint(), base.string(), "FS-DEFAULT=" + PrimaryBinding()},
        base / "output.txt");
    ::unsetenv(FileServerFailpoints::kEnvironmentVariable);
    return child;
  }

  // The branch's change list recorded in the secondary's "fs.json" (0 when none).
  static std::uint64_t RecordedClid(const fs::path& root) {
    const auto status =
        Utils::LoadAndDeserializeFromFile<FileServerStatus>((root / "fs.json").string(), std::nullopt, false);
    return status ? status->GetLatestAvailableCLID("TEST", "Game", "main") : 0;
  }

  // Every revision file below the secondary's "TEST/repos/" equals the primary's copy.
  void ExpectOnlyWholeRevisions(const fs::path& root) {
    for (const std::string& file : FilesBelow(root / "test" / "repos")) {
      const fs::path primary = fs::path(fileServer_->RootFolder()) / "test" / "repos" / file;
      ASSERT_TRUE(fs::exists(primary)) << file;
      EXPECT_EQ(ReadBytes(root / "test" / "repos" / file), ReadBytes(primary)) << file;
    }
  }

  // Every added or edited revision of the change lists up to clid is in the secondary's depot.
  void ExpectChangeListsHeld(const fs::path& root, std::uint64_t clid) {
    for (const auto& list : ChangeLists()) {
      if (list->Id > clid) continue;
      for (const auto& op : list->O.value_or(ChangeList::OperationList()))
        if (op && op->F && op->Op && (*op->Op == "add" || *op->Op == "edit")) {
          EXPECT_TRUE(fs::exists(root / DepotName("Game", std::string(*op->F), op->R))) << list->Id << " " << *op->F;
        }
    }
  }
};

TEST_F(SecondarySyncCrashTest, ASecondaryEndedMidSyncResumesAndEndsWithExactlyThePrimarysRevisions) {
  Declare(kSecondary, kSecondaryPassword, false, {{"Game", FileServerAccess::Secondary}});
  // Three change lists: a file spanning two pull blocks with two small ones (the secondary's depot
  // has no folder yet: they come in as one new folder); an edit and an add, moved one by one into
  // that folder; twenty files in a new folder of their own.
  WritePatternFile(Local("big"), 7, 10 * 1024 * 1024 + 4099);
  WriteBytes(Local("a1"), "first text of a");
  WriteBytes(Local("b"), "b, in a folder");
  Submit({{"/big.bin", "big"}, {"/a.txt", "a1"}, {"/docs/b.txt", "b"}});
  WriteBytes(Local("a2"), "the second, longer text of a");
  WriteBytes(Local("c"), "c");
  Submit({{"/a.txt", "a2"}, {"/c.txt", "c"}});
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 20; ++i) {
    WriteBytes(Local("m" + std::to_string(i)), "file " + std::to_string(i) + std::string(100 * i, 'x'));
    many.emplace_back("/many/f" + std::to_string(i) + ".txt", "m" + std::to_string(i));
  }
  Submit(many);
  const std::vector<std::shared_ptr<ChangeList>> lists = ChangeLists();
  ASSERT_EQ(lists.size(), 3u);
  const std::uint64_t latest = lists.back()->Id;
  const std::set<std::string> primaryRevisions = FilesBelow(fs::path(fileServer_->RootFolder()) / "test" / "repos");
  ASSERT_EQ(primaryRevisions.size(), 3u + 2u + 20u);

  const struct {
    const char* Failpoint;
    const char* Moment;
  } cases[] = {
      {"sync-after-block#1", "the first block of the large file written to the staging folder"},
      {"depot-after-sync#1", "the first change list's files synced beneath the staging folder"},
      {"depot-before-folder-move#1", "the first change list's new folder synced, not yet moved into the depot"},
      {"depot-after-rename#1", "the first change list's new folder moved into the depot whole"},
      {"sync-after-commit#1", "the first change list in the depot, not yet recorded"},
      {"mirror-before-rename#2", "the second change list's mirror copy written under its temporary name"},
      {"depot-after-rename#2", "one of the second change list's two files moved into its folder"},
      {"depot-before-folder-sync#2", "the second change list's files moved, their folders not yet synced"},
      {"sync-after-mirror#2", "the second change list in the mirror, not yet recorded"},
      {"depot-before-folder-move#2", "the third change list's twenty files synced in their new folder"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Failpoint) + ": " + c.Moment);
    const fs::path base = folder_ / ("secondary-" + std::to_string(++run));
    const fs::path root = base / kSecondary;
    {
      auto ended = StartSecondary(base, c.Failpoint);
      int code = -1;
      ASSERT_TRUE(WaitUntil([&] { return (code = ended->Wait(0ms)) != -1; }, 120s)) << ReadBytes(base / "output.txt");
      ASSERT_EQ(code, FileServerFailpoints::kExitCode) << ReadBytes(base / "output.txt");
    }

    // What the ended process left: after the start-up scan only whole revisions are registered, and
    // the change lists recorded are complete.
    const std::uint64_t recorded = RecordedClid(root);
    EXPECT_LT(recorded, latest);
    {
      FileServerDepot depot(root.string() + "/", &LogManager::GetLogger("[FS][crash-check]"));
      depot.Scan();
      EXPECT_FALSE(fs::exists(root / std::string(FileServerDepot::kIncomingFolder)));
      for (const std::string& file : FilesBelow(root / "test" / "repos"))
        EXPECT_TRUE(depot.FindFileRevision(FileServerDepot::DepotId("test/repos/" + file))) << file;
    }
    ExpectOnlyWholeRevisions(root);
    ExpectChangeListsHeld(root, recorded);

    // Started again, it resumes and catches up.
    auto resumed = StartSecondary(base, "");
    ASSERT_TRUE(WaitUntil([&] { return RecordedClid(root) == latest; }, 120s)) << ReadBytes(base / "output.txt");
    resumed->CloseInput();
    ASSERT_TRUE(WaitUntil([&] { return resumed->Wait(0ms) != -1; }, 60s));
    EXPECT_EQ(resumed->Wait(0ms), 0);

    EXPECT_EQ(FilesBelow(root / "test" / "repos"), primaryRevisions);
    ExpectOnlyWholeRevisions(root);
    ExpectChangeListsHeld(root, latest);
    EXPECT_TRUE(FilesBelow(root / std::string(FileServerDepot::kIncomingFolder)).empty());
    // Each change list is in the mirror (no temporary copy left), and a file server that is not a
    // backup holds none of the server's own files there.
    auto mirrorName = [](std::uint64_t id) {
      return "Repos/Game/Branches/main/ChangeLists/" + std::to_string(id / 1000) + "/" + std::to_string(id / 100) +
             "/" + std::to_string(id) + ".json";
    };
    std::set<std::string> mirrored;
    for (const auto& list : lists) mirrored.insert(mirrorName(list->Id));
    EXPECT_EQ(FilesBelow(root / "Backup" / "TEST"), mirrored);
    for (const auto& list : lists) {
      const auto copy = Utils::LoadAndDeserializeFromFile<ChangeList>(
          (root / "Backup" / "TEST" / mirrorName(list->Id)).string(), std::nullopt, false);
      ASSERT_TRUE(copy) << list->Id;
      EXPECT_EQ(copy->Id, list->Id);
      EXPECT_EQ(Utils::SerializeJson(*copy), Utils::SerializeJson(*list));
    }
  }
}

}  // namespace
}  // namespace tavrin::testing

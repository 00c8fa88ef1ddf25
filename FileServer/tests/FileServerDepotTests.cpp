// The depot: the start-up scan, the index, and files moved into it from a transfer's staging folder.
#include <filesystem>

#include "Common/tests/FileStreamTestSupport.h"
#include "FileServer/FileServerDepot.h"
#include "Server/tests/ServerTestSupport.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

class FileServerDepotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QuietLog();
    root_ = folder_.Path() + "/FS/";
    fs::create_directories(root_);
  }
  TempFolder folder_;
  std::string root_;
  const LogManager::AotLog* logger_ = &LogManager::GetLogger("[FS][depot-test]");
};

TEST_F(FileServerDepotTest, TheScanRemovesLeftoversAndRegistersEveryOtherFileInLowerCase) {
  WriteBytes(root_ + "Srv/repos/Repo/Main/Dir/File.TXT,3", "content");
  WriteBytes(root_ + "Srv/repos/Repo/Main/Dir/File.TXT,2123.backup", "old");
  WriteBytes(root_ + "~incoming/41/srv/repos/repo/main/half.txt,1", "half");
  WriteBytes(root_ + "fs.json", "{}");
  for (int i = 0; i < 510; ++i) WriteBytes(root_ + "Srv/many/f" + std::to_string(i), "x");

  FileServerDepot depot(root_, logger_);
  std::vector<std::string> progress;
  const auto count = depot.Scan([&](const std::string& text) { progress.push_back(text); });
  EXPECT_EQ(count, 512);
  EXPECT_EQ(depot.Count(), 512u);
  EXPECT_EQ(progress,
            (std::vector<std::string>{"Scanning existing files: 250 files", "Scanning existing files: 500 files"}));
  EXPECT_FALSE(fs::exists(root_ + "Srv/repos/Repo/Main/Dir/File.TXT,2123.backup"));
  EXPECT_FALSE(fs::exists(root_ + "~incoming"));
  const std::string path = "srv/repos/repo/main/dir/file.txt,3";
  EXPECT_EQ(depot.FindFileRevision(FileServerDepot::DepotId(path)), path);
  EXPECT_EQ(depot.FindFileRevision(FileServerDepot::DepotId("fs.json")), "fs.json");
  EXPECT_FALSE(depot.FindFileRevision(FileServerDepot::DepotId("srv/repos/repo/main/half.txt,1")));
}

TEST_F(FileServerDepotTest, TheFirstRegistrationOfAnIdentifierStays) {
  FileServerDepot depot(root_, logger_);
  depot.RegisterFileRevision("srv/repos/r/b/a.txt,1");
  depot.RegisterFileRevision("SRV/repos/r/b/A.txt,1");
  EXPECT_EQ(FileServerDepot::DepotId("srv/repos/r/b/a.txt,1"), FileServerDepot::DepotId("SRV/repos/r/b/A.txt,1"));
  EXPECT_EQ(depot.Count(), 1u);
  EXPECT_EQ(depot.FindFileRevision(FileServerDepot::DepotId("srv/repos/r/b/a.txt,1")), "srv/repos/r/b/a.txt,1");
}

TEST_F(FileServerDepotTest, APresentFileMustHaveTheOperationsSize) {
  WriteBytes(root_ + "srv/repos/repo/main/dir/file.txt,3", "12345");
  FileServerDepot depot(root_, logger_);
  struct Case {
    const char* path;
    std::uint32_t revision;
    std::int64_t size;
    bool present;
  };
  for (const Case& c : {Case{"/Dir/File.txt", 3, 5, true}, Case{"/Dir/File.txt", 3, 4, false},
                        Case{"/Dir/File.txt", 2, 5, false}, Case{"/../../x", 3, 5, false}}) {
    EXPECT_EQ(depot.IsFileAlreadyPresentInDepot("Srv", "Repo", "Main", c.path, c.revision, c.size), c.present)
        << c.path << " " << c.revision << " " << c.size;
  }
}

TEST_F(FileServerDepotTest, StagedFilesMoveIntoPlaceReplacingEarlierOnesAndNeverThroughALinkOutOfTheRoot) {
  FileServerDepot depot(root_, logger_);
  const std::string staging = depot.StagingFolder(7);
  WriteBytes(staging + "srv/repos/r/b/x.txt,1", "new");
  WriteBytes(staging + "srv/Stashes/G/A.txt", "stash");
  WriteBytes(root_ + "srv/repos/r/b/x.txt,1", "old");
  auto result = depot.CommitStagedFiles(
      staging, {{RelativePath::Checked("srv/repos/r/b/x.txt,1"), RelativePath::Checked("srv/repos/r/b/x.txt,1")},
                {RelativePath::Checked("srv/Stashes/G/A.txt"), RelativePath::Checked("srv/stashes/g/a.txt")}});
  EXPECT_TRUE(result.Succeeded()) << result.Msg.value_or("");
  EXPECT_EQ(ReadBytes(root_ + "srv/repos/r/b/x.txt,1"), "new");
  EXPECT_EQ(ReadBytes(root_ + "srv/stashes/g/a.txt"), "stash");

  // A folder of the depot replaced by a link that leads out of the root is not followed.
  const std::string outside = folder_.Path() + "/outside/";
  fs::create_directories(outside);
  fs::create_symlink(outside, root_ + "evil");
  WriteBytes(staging + "evil/y", "escape");
  result = depot.CommitStagedFiles(staging, {{RelativePath::Checked("evil/y"), RelativePath::Checked("evil/y")}});
  EXPECT_FALSE(result.Succeeded());
  EXPECT_FALSE(fs::exists(outside + "y"));
  depot.RemoveStagingFolder(staging);
  EXPECT_FALSE(fs::exists(staging));
}

// Every file is synced before any of them moves: the way the depot chooses (a few files one by one,
// many mostly with one sync of the file system that holds the staging folder), and each file and
// folder by itself (as when much else waits to be written, or on another file system). Either way a missing file is
// named and nothing moves, also where each file moves as soon as its own sync has ended (a few files, all into
// folders that exist); then files go one by one into a folder that exists and whole with a folder that does not.
TEST_F(FileServerDepotTest, StagedFilesAreSyncedBeforeAnyMovesAndNoneMovesWhenOneIsMissing) {
  struct Reset {
    ~Reset() { FileServerDepot::SyncEachForTesting(false); }
  } reset;
  for (const bool each : {false, true}) {
    FileServerDepot::SyncEachForTesting(each);
    for (const int count : {30, 40, 300, 600}) {
      SCOPED_TRACE(std::string(each ? "each by itself, " : "as chosen, ") + std::to_string(count));
      const std::string root = root_ + (each ? "each" : "one") + std::to_string(count) + "/";
      fs::create_directories(root + "srv/repos/r/b/d0");
      FileServerDepot depot(root, logger_);
      const std::string staging = depot.StagingFolder(8);
      std::vector<FileServerDepot::StagedFile> files;
      for (int i = 0; i < count; ++i) {
        const std::string name = "srv/repos/r/b/d" + std::to_string(i / 30) + "/f" + std::to_string(i) + ",1";
        WriteBytes(staging + name, "file " + std::to_string(i));
        files.push_back({RelativePath::Checked(name), RelativePath::Checked(name)});
      }
      // Two files are missing from the staging folder: the first of them is named, and nothing moves.
      auto missing = files;
      missing.insert(missing.begin() + count * 5 / 6,
                     {RelativePath::Checked("srv/repos/r/b/late,1"), RelativePath::Checked("srv/repos/r/b/late,1")});
      missing.insert(missing.begin() + count * 2 / 5,
                     {RelativePath::Checked("srv/repos/r/b/gone,1"), RelativePath::Checked("srv/repos/r/b/gone,1")});
      auto result = depot.CommitStagedFiles(staging, missing);
      EXPECT_FALSE(result.Succeeded());
      EXPECT_NE(result.Msg.value_or("").find("srv/repos/r/b/gone,1"), std::string::npos) << result.Msg.value_or("");
      EXPECT_TRUE(fs::is_empty(root + "srv/repos/r/b/d0"));
      EXPECT_FALSE(fs::exists(root + "srv/repos/r/b/d1"));

      result = depot.CommitStagedFiles(staging, files);
      EXPECT_TRUE(result.Succeeded()) << result.Msg.value_or("");
      for (int i = 0; i < count; ++i)
        EXPECT_EQ(ReadBytes(root + "srv/repos/r/b/d" + std::to_string(i / 30) + "/f" + std::to_string(i) + ",1"),
                  "file " + std::to_string(i));
      // The existing folder took its files one by one; the new ones came in whole, leaving the
      // staging folder only the folders the files went from one by one.
      EXPECT_FALSE(fs::exists(staging + "srv/repos/r/b/d1"));
      EXPECT_TRUE(fs::is_empty(staging + "srv/repos/r/b/d0"));
    }
  }
}

}  // namespace
}  // namespace tavrin::testing

// A file server process ended in the middle of a push: after the restart's scan the depot holds
// each file either whole or not at all, and nothing of the unfinished transfer is left.
#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "Common/tests/FileStreamTestSupport.h"
#include "Common/tests/TestProcess.h"
#include "FileServer/FileServerDepot.h"
#include "FileServer/FileServerFailpoints.h"
#include "Server/tests/ServerTestSupport.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

// What an ended push left in its one staging folder: the files going into a depot folder that
// exists (those written so far) side by side in run folders beneath the flat folder, with no
// copy of the depot folder; the files of a new depot folder mirrored in it whole, so that it can
// come in with one rename.
void ExpectStagingLayout(const std::string& root, const std::string& source, int files, bool folderExists) {
  std::vector<fs::path> transfers;
  for (const auto& entry : fs::directory_iterator(root + "/" + std::string(FileServerDepot::kIncomingFolder)))
    transfers.push_back(entry.path());
  ASSERT_EQ(transfers.size(), 1u);
  const fs::path flat = transfers[0] / "~files";
  std::multiset<std::string> sent;
  for (int i = 0; i < files; ++i) sent.insert(ReadBytes(source + "f" + std::to_string(100 + i) + ".bin"));
  if (!folderExists) {
    EXPECT_FALSE(fs::exists(flat)) << "files of a new depot folder were staged outside it";
    std::multiset<std::string> staged;
    for (int i = 0; i < files; ++i)
      staged.insert(ReadBytes(transfers[0] / ("srv/repos/repo/main/f" + std::to_string(100 + i) + ".bin,1")));
    EXPECT_TRUE(staged == sent);
    return;
  }
  EXPECT_FALSE(fs::exists(transfers[0] / "srv")) << "the existing depot folder was copied beneath the staging folder";
  int staged = 0;
  for (const auto& run : fs::directory_iterator(flat)) {
    ASSERT_TRUE(run.is_directory()) << run.path();
    for (const auto& file : fs::directory_iterator(run.path())) {
      ASSERT_TRUE(file.is_regular_file()) << file.path();
      // A file after the batch may still have been in writing.
      const std::string bytes = ReadBytes(file.path());
      EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const std::string& one) { return one.starts_with(bytes); }))
          << file.path() << " holds no file of the push";
      ++staged;
    }
  }
  EXPECT_GT(staged, 0);
}

TEST(FileServerCrashTest, AProcessEndedInTheMiddleOfMovingFilesInLeavesEveryDepotFileWholeOrAbsent) {
  QuietLog();
  TempFolder folder;
  const std::string source = folder.Path() + "/source/";
  constexpr int kFiles = 60;
  for (int i = 0; i < kFiles; ++i)
    WriteBytes(source + "f" + std::to_string(100 + i) + ".bin",
               PatternBytes(i, 1000 + 997 * static_cast<std::size_t>(i)));
  const std::string blockSize = "16384";  // a few files per block

  const struct {
    const char* Failpoint;
    const char* Moment;
    const char* Revision;  // of the push that is ended
    bool FolderExists;     // the depot folder holds revision 1 already
    int Whole;             // files of that revision whole after the restart
    bool AtLeast;          // Whole is the least number: the first files of the push, in order
  } cases[] = {
      // A new folder comes in with every file at once, only at the end of the transfer.
      {"depot-after-sync#1", "the new folder's files synced beneath the staging folder", "1", false, 0, false},
      {"depot-before-folder-move#1", "the new folder about to move into the depot", "1", false, 0, false},
      {"depot-after-rename#1", "the new folder moved into the depot whole", "1", false, kFiles, false},
      {"depot-before-folder-sync#1", "the new folder moved, the depot folder not yet synced", "1", false, kFiles,
       false},
      // Into an existing folder the files move one by one as their blocks are written, a batch at a
      // time (how many files a batch holds depends on how far the writer got).
      {"depot-after-sync#1", "the first batch of files synced, none moved", "2", true, 0, false},
      {"depot-after-rename#25", "25 files moved into the existing folder", "2", true, 25, false},
      {"depot-before-folder-sync#1", "the first batch moved, the folder not yet synced", "2", true, 1, true},
      {"depot-before-folder-sync#3", "the third batch moved, the folder not yet synced", "2", true, 3, true},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Failpoint) + ": " + c.Moment);
    const std::string root = folder.Path() + "/FS" + std::to_string(++run);
    if (c.FolderExists) {
      ASSERT_EQ(RunProcess({TAVRIN_FILESERVER_TEST_HOST, root, source, blockSize, "1"}).exitCode, 0);
    }

    ::setenv(FileServerFailpoints::kEnvironmentVariable, c.Failpoint, 1);
    const auto result = RunProcess({TAVRIN_FILESERVER_TEST_HOST, root, source, blockSize, c.Revision});
    ::unsetenv(FileServerFailpoints::kEnvironmentVariable);
    ASSERT_EQ(result.exitCode, FileServerFailpoints::kExitCode);
    ASSERT_TRUE(fs::exists(root + "/" + std::string(FileServerDepot::kIncomingFolder)));
    if (std::string_view(c.Failpoint) == "depot-after-sync#1")
      ExpectStagingLayout(root, source, kFiles, c.FolderExists);

    FileServerDepot depot(root + "/", &LogManager::GetLogger("[FS][crash-test]"));
    const auto registered = depot.Scan();
    EXPECT_FALSE(fs::exists(root + "/" + std::string(FileServerDepot::kIncomingFolder)));
    int whole = 0;
    bool gap = false;  // a file of the push was missing before this one
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(100 + i) + ".bin";
      const std::string depotPath = "srv/repos/repo/main/" + name + "," + c.Revision;
      if (!fs::exists(root + "/" + depotPath)) {
        gap = true;
        continue;
      }
      EXPECT_FALSE(gap) << depotPath << " is in the depot, an earlier file of the push is not";
      EXPECT_EQ(ReadBytes(root + "/" + depotPath), ReadBytes(source + name)) << depotPath;
      EXPECT_TRUE(depot.FindFileRevision(FileServerDepot::DepotId(depotPath))) << depotPath;
      ++whole;
    }
    if (c.AtLeast) {
      EXPECT_GE(whole, c.Whole);
      EXPECT_LT(whole, kFiles);
    } else {
      EXPECT_EQ(whole, c.Whole);
    }
    EXPECT_EQ(registered, whole + (c.FolderExists ? kFiles : 0));

    // Pushed again in full, the depot holds every file.
    ASSERT_EQ(RunProcess({TAVRIN_FILESERVER_TEST_HOST, root, source, blockSize, c.Revision}).exitCode, 0);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(100 + i) + ".bin";
      EXPECT_EQ(ReadBytes(root + "/srv/repos/repo/main/" + name + "," + c.Revision), ReadBytes(source + name)) << name;
    }
  }
}

}  // namespace
}  // namespace tavrin::testing

// A file server process ended in the middle of a push: after the restart's scan the depot holds
// each file either whole or not at all, and nothing of the unfinished transfer is left.
#include <filesystem>

#include "Common/tests/FileStreamTestSupport.h"
#include "Common/tests/TestProcess.h"
#include "FileServer/FileServerDepot.h"
#include "FileServer/FileServerFailpoints.h"
#include "Server/tests/ServerTestSupport.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

TEST(FileServerCrashTest, AProcessEndedBetweenRenamesLeavesEveryDepotFileWholeOrAbsent) {
  QuietLog();
  TempFolder folder;
  const std::string source = folder.Path() + "/source/";
  constexpr int kFiles = 60;
  for (int i = 0; i < kFiles; ++i)
    WriteBytes(source + "f" + std::to_string(100 + i) + ".bin", PatternBytes(i, 1000 + 997 * static_cast<std::size_t>(i)));
  const std::string root = folder.Path() + "/FS";

  // Ends right after the 25th file moved into the depot; blocks of 16 KiB commit a few files each.
  ::setenv(FileServerFailpoints::kEnvironmentVariable, "depot-after-rename#25", 1);
  const auto result = RunProcess({TAVRIN_FILESERVER_TEST_HOST, root, source, "16384"});
  ::unsetenv(FileServerFailpoints::kEnvironmentVariable);
  ASSERT_EQ(result.exitCode, FileServerFailpoints::kExitCode);
  ASSERT_TRUE(fs::exists(root + "/" + std::string(FileServerDepot::kIncomingFolder)));

  FileServerDepot depot(root + "/", &LogManager::GetLogger("[FS][crash-test]"));
  const auto registered = depot.Scan();
  EXPECT_FALSE(fs::exists(root + "/" + std::string(FileServerDepot::kIncomingFolder)));
  EXPECT_EQ(registered, 25);
  int whole = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(100 + i) + ".bin";
    const std::string depotPath = "srv/repos/repo/main/" + name + ",1";
    if (!fs::exists(root + "/" + depotPath)) continue;
    EXPECT_EQ(ReadBytes(root + "/" + depotPath), ReadBytes(source + name)) << depotPath;
    EXPECT_TRUE(depot.FindFileRevision(FileServerDepot::DepotId(depotPath))) << depotPath;
    ++whole;
  }
  EXPECT_EQ(whole, 25);

  // Pushed again in full, the depot holds every file.
  ASSERT_EQ(RunProcess({TAVRIN_FILESERVER_TEST_HOST, root, source, "16384"}).exitCode, 0);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(100 + i) + ".bin";
    EXPECT_EQ(ReadBytes(root + "/srv/repos/repo/main/" + name + ",1"), ReadBytes(source + name)) << name;
  }
}

}  // namespace
}  // namespace tavrin::testing

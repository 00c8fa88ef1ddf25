// Clean of a workspace against a live server, and replacement of its repository map.
#include <gtest/gtest.h>
#include <future>

#include "Common/files/UtilsWorkspaces.h"
#include "Workspace/store/RevisionTables.h"
#include "Workspace/tests/MoveRevertTestSupport.h"

namespace tavrin::workspacetest {
namespace {

using CleanTest = WorkspaceOpsTest;

TEST_F(CleanTest, CleanRestoresTheRevisionStateAndRemovesExtraFilesOnlyInsideTheWorkspace) {
  const std::map<std::string, std::string> files = {{"/k/keep.txt", "keep"}, {"/k/edit.txt", "as submitted"}};
  Seed(files);
  auto bob = WorkspaceWith(files);
  ASSERT_TRUE(bob->Ready());
  const fs::path root = bob->Folder();
  const testsupport::TempFolder outsideFolder("clean-outside");
  const fs::path& outside = outsideFolder.path();
  WriteFile(outside / "victim.txt", "must survive");

  ASSERT_EQ(MarkEdit(*bob, {"/k/edit.txt"})->Code, ResultCode::Ok);
  WriteFile(root / "k/edit.txt", "local change");
  WriteFile(root / "k/extra.txt", "never submitted");
  WriteFile(root / "k/sub/extra2.txt", "never submitted either");
  // Links that lead out of the workspace: a folder and a file.
  fs::create_directory_symlink(outside, root / "k/out");
  fs::create_symlink(outside / "victim.txt", root / "k/victim-link.txt");
  bob->ReconcileAll();
  ASSERT_NE(bob->FlagsOf("/k/extra.txt") & kHintExtra, 0);

  const auto cleaned = RunFor(**bob, std::make_shared<RequestCleanWorkspace>());
  ASSERT_EQ(cleaned->Code, ResultCode::Ok) << cleaned->ToString();

  EXPECT_TRUE(ServerOps().empty());
  EXPECT_EQ(Bytes(root / "k/keep.txt"), "keep");
  EXPECT_EQ(Bytes(root / "k/edit.txt"), "as submitted");
  EXPECT_EQ(Bytes(root / "k/extra.txt"), "<missing>");
  EXPECT_EQ(Bytes(root / "k/sub/extra2.txt"), "<missing>");
  EXPECT_FALSE(bob->File("/k/extra.txt"));
  EXPECT_EQ(Bytes(outside / "victim.txt"), "must survive");
  for (const char* path : {"/k/keep.txt", "/k/edit.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(bob->FlagsOf(path) & (kHintExtra | kHintMissing | kHintModified | kCheckedOut | kModified), 0);
    EXPECT_NE(bob->FlagsOf(path) & kPresentOnWorkspace, 0);
  }
}

TEST_F(CleanTest, CleanRefusesAChangeListAboveTheMostRecent) {
  Seed({{"/z.txt", "z"}});
  auto bob = WorkspaceWith({{"/z.txt", "z"}});
  ASSERT_TRUE(bob->Ready());
  WriteFile(bob->Folder() / "stay.txt", "not cleaned");
  const std::uint64_t mostRecent = (*bob)->Settings().MostRecentCLID;
  const auto refused = RunFor(**bob, std::make_shared<RequestCleanWorkspace>(mostRecent + 100));
  EXPECT_EQ(refused->Code, ResultCode::InvalidParameters);
  EXPECT_EQ(refused->MsgKey.value_or(""), "Workspace_Error_InvalidClid");
  EXPECT_EQ(Bytes(bob->Folder() / "stay.txt"), "not cleaned");
}

TEST_F(CleanTest, ANewRepositoryMapIsSavedWithTheKnownFilesForTheHardReset) {
  const std::map<std::string, std::string> files = {{"/g/a.txt", "known content"}};
  Seed(files);
  auto bob = WorkspaceWith(files);
  ASSERT_TRUE(bob->Ready());
  // The synced file's write time is cached once it has settled: put long ago, and seen again.
  fs::last_write_time(bob->Folder() / "g/a.txt", fs::file_time_type::clock::now() - std::chrono::hours(30));
  bob->ReconcileAll();

  auto empty = std::make_shared<RequestSaveNewRepositoryMap>();
  const auto refused = RunFor(**bob, empty);
  EXPECT_EQ(refused->Code, ResultCode::InvalidParameters);
  EXPECT_EQ(refused->MsgKey.value_or(""), "Workspace_Error_InvalidRequest");

  auto request = std::make_shared<RequestSaveNewRepositoryMap>();
  RepositoryMap map(std::string("replaced"));
  map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
  request->Map = map;
  // Read as the request completes, before the hard reset and the refresh after it use the cache.
  std::promise<std::unique_ptr<OrderedMap<std::uint64_t, RefreshCacheFileData>>> read;
  request->AddCompletedHandler([&](Request&) {
    read.set_value(Utils::LoadAndDeserializeFromFile<OrderedMap<std::uint64_t, RefreshCacheFileData>>(
        (*bob)->MetadataRoot() + bob->Name() + ".reset.json", std::nullopt, false));
  });
  ASSERT_EQ(RunFor(**bob, request)->Code, ResultCode::Ok);
  const auto cache = read.get_future().get();
  // The saved description asks the next start for the hard reset under the new map.
  const auto saved = Utils::GetWorkspaceDescription<WorkspaceDesc>(bob->Name());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->HardResetRequested);
  ASSERT_TRUE(saved->RepositoryMap);
  EXPECT_EQ(saved->RepositoryMap->Name.value_or(""), "replaced");

  // The refresh cache names the file with its size and MD5 at its revision.
  ASSERT_TRUE(cache);
  const auto* entry = cache->Find(Utils::GenerateUID("/g/a.txt"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->FS, 13);
  EXPECT_EQ(entry->MD5, Utils::CalculateMD5((bob->Folder() / "g/a.txt").string()));
  EXPECT_NE(entry->LWT, 0);
}

}  // namespace
}  // namespace tavrin::workspacetest

// The revision tables on their own, behind a small host: what one instance saves reaches another
// that holds the same folder (through the tables written whole, then through the journal), a
// fresh start reads the same state back, and nothing is written when the host says not to.
#include "Workspace/store/RevisionTables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "Workspace/WorkspaceNodes.h"
#include "Workspace/tests/WorkspaceTestSupport.h"

namespace tavrin::workspacetest {
namespace {

class FolderStoreHost final : public StoreHost {
 public:
  explicit FolderStoreHost(std::string root) : root_(std::move(root)) {}
  const std::string& MetadataRoot() const override { return root_; }
  const LogManager::AotLog* Logger() const override { return nullptr; }
  bool WritesFileRevisions() const override { return writes; }
  std::optional<std::uint64_t> LinkMostRecentChangeListId(std::uint64_t linkUID) const override {
    auto it = links.find(linkUID);
    if (it == links.end()) return std::nullopt;
    return it->second;
  }
  // The revision tables neither read nor change the model.
  bool SavesMetadata() const override { return writes; }
  bool WritesMetadata() const override { return writes; }
  WorkspaceDirectory* GetOrCreateDirectory(const std::string&) override { return nullptr; }
  std::shared_ptr<WorkspaceFile> GetOrCreateFile(const std::string&, WorkspaceDirectory*) override { return nullptr; }
  void ReserveFiles(std::size_t) override {}
  void FollowRenameOnDisk(const std::string&, const WorkspaceFile&) override {}
  std::vector<std::shared_ptr<RepositoryLink>> Links() const override { return {}; }
  std::shared_ptr<WorkspaceFile> FileByWUID(std::uint64_t) const override { return nullptr; }
  void ReconcileFile(WorkspaceFile&) override {}
  void NoteMostRecentChangeListId(std::uint64_t) override {}
  void RaiseChangeListsUpdated() override {}

  bool writes = true;
  std::map<std::uint64_t, std::uint64_t> links;

 private:
  std::string root_;
};

// Started as the workspace starts its tables.
std::unique_ptr<RevisionTables> Start(StoreHost& host) {
  auto tables = std::make_unique<RevisionTables>(host);
  tables->Open({});
  tables->LoadNotAtLatestAndDeleted();
  tables->InstallSavedTables(tables->ReadSavedTables());
  tables->ReadJournal();
  return tables;
}

std::shared_ptr<WorkspaceFile> FileWithRevisions(std::uint64_t wuid, int count) {
  auto file = std::make_shared<WorkspaceFile>("/f" + std::to_string(wuid), "f" + std::to_string(wuid), wuid, wuid + 1,
                                              nullptr, std::make_shared<const std::string>(""));
  for (int i = 0; i < count; ++i) file->AddOperation(std::make_shared<ChangeList::Operation>());
  return file;
}

class RevisionTablesTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = MakeTempDir("revision-tables"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  std::string Root() const { return folder_.string() + "/"; }

  fs::path folder_;
};

TEST_F(RevisionTablesTest, WhatOneSavesReachesAnotherThroughTheTablesThenTheJournal) {
  FolderStoreHost host(Root());
  auto writer = Start(host);
  auto reader = Start(host);
  const auto a = FileWithRevisions(11, 3), b = FileWithRevisions(12, 2);

  // The first save writes the tables whole (there were none) and starts the journal anew.
  ASSERT_TRUE(writer->SetCurrentRevision(*a, 2));
  writer->SetNotAtLatest(a->WUID(), true);
  writer->SetDeletedAtHead(b->WUID(), true);
  writer->SetLastWriteTime(b->WUID(), 638000000000000001);
  writer->Save();
  for (const char* name : {"Revisions.json", "LastAccessTimes.json", "oodf.json", "FilesDeleted.json"})
    EXPECT_TRUE(fs::exists(folder_ / name)) << name;
  auto read = reader->ReadSavedElsewhere();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->restarted);
  EXPECT_EQ(reader->ApplySavedElsewhere(*read), (std::unordered_set<std::uint64_t>{11, 12}))
      << "the write time alone does not make a file worth looking at";
  EXPECT_EQ(reader->CurrentRevision(11), 2);
  EXPECT_TRUE(reader->IsNotAtLatest(11));
  EXPECT_TRUE(reader->IsDeletedAtHead(12));
  EXPECT_EQ(reader->LastWriteTime(12), 638000000000000001);
  EXPECT_FALSE(reader->ReadSavedElsewhere()) << "an unchanged journal reads as nothing";

  // The next saves append what changed, and the reader takes those records only.
  host.links[5] = 1007;
  writer->NoteLinkChangeListsSaved(5);
  writer->SetNotAtLatest(a->WUID(), false);
  ASSERT_TRUE(writer->SetCurrentRevision(*a, 3));
  writer->Save();
  read = reader->ReadSavedElsewhere();
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->restarted);
  EXPECT_NE(std::find(read->entries.begin(), read->entries.end(),
                      RevisionJournalEntry{RevisionJournalEntry::Kind::LinkChangeLists, 5, 1007}),
            read->entries.end());
  EXPECT_EQ(reader->ApplySavedElsewhere(*read), (std::unordered_set<std::uint64_t>{11}));
  EXPECT_EQ(reader->CurrentRevision(11), 3);
  EXPECT_FALSE(reader->IsNotAtLatest(11));

  // A fresh start reads the tables and the journal over them; a revision above the count is refused.
  auto fresh = Start(host);
  EXPECT_EQ(fresh->CurrentRevisions({a, nullptr, b}), (std::vector<std::int32_t>{3, 0, 0}));
  EXPECT_TRUE(fresh->FilesNotAtLatest().empty());
  EXPECT_TRUE(fresh->IsDeletedAtHead(12));
  const auto states = fresh->KnownStates({11, 12, 13});
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].current, 3);
  EXPECT_FALSE(states[0].behindOrDeleted);
  EXPECT_TRUE(states[1].behindOrDeleted);
  EXPECT_EQ(states[1].writeTicks, 638000000000000001);
  EXPECT_EQ(states[2].current, 0);
  EXPECT_FALSE(fresh->SetCurrentRevision(*b, 3));
  EXPECT_EQ(fresh->CurrentRevision(12), 0);
}

TEST_F(RevisionTablesTest, NothingIsWrittenWhenTheHostSaysNotAndTheChangesDoNotWait) {
  FolderStoreHost host(Root());
  host.writes = false;
  auto tables = Start(host);
  tables->SetNotAtLatest(21, true);
  tables->Save();
  EXPECT_TRUE(fs::is_empty(folder_));
  // Writing allowed again, a save has nothing left to write: the earlier change was let go.
  host.writes = true;
  tables->Save();
  EXPECT_TRUE(fs::is_empty(folder_));
  EXPECT_TRUE(tables->IsNotAtLatest(21)) << "the table itself keeps the change";
}

}  // namespace
}  // namespace tavrin::workspacetest

// The revision tables on their own, behind a small host: what one instance saves reaches another
// that holds the same folder (through the tables written whole, then through the journal), a
// fresh start reads the same state back, and nothing is written when the host says not to.
#include "Workspace/store/RevisionTables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <tuple>
#include <unordered_map>

#include "Common/Json/Json.h"
#include "Common/Json/JsonUtils.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/store/RevisionSnapshot.h"
#include "Workspace/store/WuidTable.h"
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
  FilesMadeInFolders MakeFilesInFolders(std::vector<NewFileInFolder> files) override {
    FilesMadeInFolders made;
    made.wanted = std::move(files);
    return made;
  }
  void EnterFilesInLinks(FilesMadeInFolders&) override {}
  std::vector<std::shared_ptr<WorkspaceFile>> EnterFilesInFolders(FilesMadeInFolders files) override {
    return std::vector<std::shared_ptr<WorkspaceFile>>(files.wanted.size());
  }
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
  auto file = std::make_shared<WorkspaceFile>("/f" + std::to_string(wuid), wuid, wuid + 1, nullptr);
  for (int i = 0; i < count; ++i) file->AddOperation(std::make_shared<ChangeList::Operation>());
  return file;
}

// Everything the tables say of each of the keys: revision, write time, not at latest, deleted.
using TableState = std::vector<std::tuple<std::int32_t, std::int64_t, bool, bool>>;
TableState StateOf(const RevisionTables& tables, const std::vector<std::uint64_t>& keys) {
  TableState state;
  for (const std::uint64_t key : keys)
    state.emplace_back(tables.CurrentRevision(key), tables.LastWriteTime(key), tables.IsNotAtLatest(key),
                       tables.IsDeletedAtHead(key));
  return state;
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

TEST(WuidTableTest, HoldsWhatAHashMapHoldsThroughInsertsErasesAndRebuilds) {
  // Keys that crowd a few slots (multiples of a power of two, and 0) and spread ones, with erases
  // between the inserts, so that probing runs over erased marks and the table is rebuilt often.
  WuidTable<std::int64_t> table;
  std::unordered_map<std::uint64_t, std::int64_t> expected;
  std::mt19937_64 random(61);
  for (int step = 0; step < 20000; ++step) {
    const std::uint64_t key = step % 3 == 0 ? (random() % 512) << 32 : random() % 4096;
    const std::int64_t value = static_cast<std::int64_t>(random());
    switch (random() % 4) {
      case 0:
        EXPECT_EQ(table.Erase(key), expected.erase(key) == 1);
        break;
      case 1: {
        const bool added = table.TryEmplace(key, value).second;
        EXPECT_EQ(added, expected.try_emplace(key, value).second);
        break;
      }
      default:
        table.Assign(key, value);
        expected[key] = value;
    }
    if (step == 10000) table.Reserve(table.Size() / 2);  // below its size: keeps every entry
  }
  ASSERT_EQ(table.Size(), expected.size());
  for (const auto& [key, value] : expected) {
    ASSERT_NE(table.Find(key), nullptr) << key;
    EXPECT_EQ(*table.Find(key), value) << key;
  }
  std::size_t visited = 0;
  table.ForEach([&](std::uint64_t key, std::int64_t value) {
    ++visited;
    EXPECT_EQ(expected.at(key), value);
  });
  EXPECT_EQ(visited, expected.size());
  EXPECT_FALSE(table.Contains(1ull << 60));
  table.Clear();
  EXPECT_TRUE(table.Empty());
  EXPECT_EQ(table.Find(expected.begin()->first), nullptr);
}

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

TEST_F(RevisionTablesTest, TheTablesWrittenWholeListTheirKeysInAscendingOrder) {
  // Keys in an order of their own, as a hash table holds them: one, a few hundred (two of them
  // above 2^63), more spread over every byte, and as many that share their high bytes (each set
  // small enough for its first save to write the tables whole).
  std::mt19937_64 random(61);
  std::vector<std::vector<std::uint64_t>> cases(4);
  cases[0] = {7};
  for (int i = 0; i < 300; ++i) cases[1].push_back(random());
  cases[1].push_back(0xFFFFFFFFFFFFFFFFull);
  cases[1].push_back(7);
  for (int i = 0; i < 1800; ++i) cases[2].push_back(random());
  for (std::uint64_t i = 0; i < 1800; ++i) cases[3].push_back(0xABCD000000000000ull | (i << 8) | (random() & 0xFF));
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const fs::path folder = folder_ / ("case" + std::to_string(index));
    fs::create_directories(folder);
    FolderStoreHost host(folder.string() + "/");
    auto tables = Start(host);
    std::map<std::uint64_t, std::uint32_t> revisions;
    std::map<std::uint64_t, std::int64_t> times;
    for (const std::uint64_t key : cases[index]) {
      const auto file = FileWithRevisions(key, 3);
      ASSERT_TRUE(tables->SetCurrentRevision(*file, static_cast<std::int32_t>(key % 3 + 1)));
      // Times before now (a time ahead of the clock is kept as 0).
      tables->SetLastWriteTime(key, static_cast<std::int64_t>(key >> 5));
      revisions[key] = static_cast<std::uint32_t>(key % 3 + 1);
      times[key] = static_cast<std::int64_t>(key >> 5);
    }
    tables->Save();
    // Byte for byte the text of the tree maps holding the same entries, written compact and then
    // indented as the tables always were.
    EXPECT_EQ(*Utils::ReadAllBytes(folder / "Revisions.json"), json::Indent(Utils::SerializeJson(revisions))) << index;
    EXPECT_EQ(*Utils::ReadAllBytes(folder / "LastAccessTimes.json"), json::Indent(Utils::SerializeJson(times)))
        << index;
    auto fresh = Start(host);
    for (const std::uint64_t key : cases[index]) {
      EXPECT_EQ(fresh->CurrentRevision(key), static_cast<std::int32_t>(revisions[key])) << key;
      EXPECT_EQ(fresh->LastWriteTime(key), times[key]) << key;
    }
  }
}

TEST_F(RevisionTablesTest, TwoOwnersSavingInTurnLoseNeitherOnesChanges) {
  FolderStoreHost host(Root());
  const auto a = FileWithRevisions(31, 4), b = FileWithRevisions(32, 4), c = FileWithRevisions(33, 4);
  const std::vector<std::uint64_t> keys{31, 32, 33};
  auto one = Start(host);
  auto two = Start(host);
  // The first save writes the tables whole and starts a journal; the other, which read none, is
  // refused and keeps its changes until it has read what was written, then saves them after it.
  ASSERT_TRUE(one->SetCurrentRevision(*a, 2));
  one->Save();
  ASSERT_TRUE(two->SetCurrentRevision(*b, 3));
  two->SetNotAtLatest(33, true);
  two->Save();
  EXPECT_EQ(StateOf(*Start(host), keys), StateOf(*one, keys)) << "nothing of the refused save was written";
  auto read = two->ReadSavedElsewhere();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->restarted);
  two->ApplySavedElsewhere(*read);
  EXPECT_EQ(two->CurrentRevision(31), 2);
  EXPECT_EQ(two->CurrentRevision(32), 3) << "its own change, not saved yet, stays over the tables read";
  EXPECT_TRUE(two->IsNotAtLatest(33));
  two->Save();
  one->ApplySavedElsewhere(*one->ReadSavedElsewhere());

  // Both in step, appending in turn: one appends a record; two, behind it, does not cut it off.
  ASSERT_TRUE(one->SetCurrentRevision(*c, 1));
  one->SetLastWriteTime(31, 638000000000000007);
  ASSERT_TRUE(one->SetCurrentRevision(*a, 4));
  one->Save();
  ASSERT_TRUE(two->SetCurrentRevision(*a, 3));
  two->SetDeletedAtHead(32, true);
  two->Save();
  read = two->ReadSavedElsewhere();
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->restarted);
  EXPECT_EQ(two->ApplySavedElsewhere(*read), (std::unordered_set<std::uint64_t>{33}))
      << "its own pending revision of 31 comes after the other's";
  two->Save();
  EXPECT_FALSE(two->ReadSavedElsewhere()) << "the save appended";

  const TableState expected{{3, 638000000000000007, false, false}, {3, 0, false, true}, {1, 0, true, false}};
  EXPECT_EQ(StateOf(*two, keys), expected);
  EXPECT_EQ(StateOf(*Start(host), keys), expected);
  one->ApplySavedElsewhere(*one->ReadSavedElsewhere());
  EXPECT_EQ(StateOf(*one, keys), expected);
}

TEST_F(RevisionTablesTest, AReloadAfterAnotherCompactedTakesTheSnapshotOnlyWhileItIsCurrent) {
  std::vector<std::shared_ptr<WorkspaceFile>> files;
  std::vector<std::uint64_t> keys;
  for (std::uint64_t wuid = 200; wuid < 240; ++wuid) {
    files.push_back(FileWithRevisions(wuid, 4));
    keys.push_back(wuid);
  }
  struct Case {
    const char* name;
    // After the other's compaction (which wrote the snapshot), the other still holding the folder.
    std::function<void(FolderStoreHost& host, RevisionTables& other)> change;
    bool used;
  };
  const Case cases[] = {
      {"current", [](FolderStoreHost&, RevisionTables&) {}, true},
      {"records appended after it",
       [&](FolderStoreHost&, RevisionTables& other) {
         ASSERT_TRUE(other.SetCurrentRevision(*files[1], 4));
         other.SetDeletedAtHead(keys[2], true);
         other.SetNotAtLatest(keys[3], false);
         other.Save();
       },
       true},
      {"missing",
       [](FolderStoreHost& host, RevisionTables&) { fs::remove(host.MetadataRoot() + RevisionSnapshot::kFileName); },
       false},
      {"damaged",
       [](FolderStoreHost& host, RevisionTables&) {
         const fs::path path = host.MetadataRoot() + RevisionSnapshot::kFileName;
         std::string bytes = *Utils::ReadAllBytes(path);
         bytes[bytes.size() - 3] = static_cast<char>(bytes[bytes.size() - 3] ^ 0x01);
         WriteFile(path, bytes);
       },
       false},
      {"a table rewritten since",
       [](FolderStoreHost& host, RevisionTables&) {
         const fs::path table = host.MetadataRoot() + "oodf.json";
         const std::string content = *Utils::ReadAllBytes(table);
         fs::remove(table);
         WriteFile(table, content);
       },
       false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = folder_ / std::to_string(index++);
    fs::create_directories(folder);
    FolderStoreHost host(folder.string() + "/");
    auto other = Start(host);
    for (std::size_t i = 0; i < files.size(); ++i) {
      ASSERT_TRUE(other->SetCurrentRevision(*files[i], static_cast<std::int32_t>(i % 4) + 1));
      other->SetLastWriteTime(keys[i], 638000000000000000 + static_cast<std::int64_t>(i));
      if (i % 3 == 0) other->SetNotAtLatest(keys[i], true);
    }
    other->Save();
    auto reader = Start(host);
    // The other's journal grows long enough for it to write the tables whole again, and the
    // snapshot with them: the reader's position is of a generation that is gone.
    for (std::size_t i = 0; i < files.size(); i += 2) ASSERT_TRUE(other->SetCurrentRevision(*files[i], 2));
    for (std::uint64_t wuid = 10000; wuid < 26000; ++wuid) other->SetLastWriteTime(wuid, 1);
    other->Save();
    c.change(host, *other);

    auto read = reader->ReadSavedElsewhere();
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->restarted);
    reader->ApplySavedElsewhere(*read);
    EXPECT_EQ(reader->ReloadedFromSnapshot(), c.used);
    // What the files themselves say, read without the snapshot.
    const std::optional<std::string> kept = Utils::ReadAllBytes(folder / RevisionSnapshot::kFileName);
    fs::remove(folder / RevisionSnapshot::kFileName);
    auto rebuilt = Start(host);
    EXPECT_EQ(StateOf(*reader, keys), StateOf(*rebuilt, keys));
    EXPECT_EQ(StateOf(*reader, keys), StateOf(*other, keys));
    if (kept) WriteFile(folder / RevisionSnapshot::kFileName, *kept);
  }
}

TEST_F(RevisionTablesTest, ALargeFirstRecordWaitsForTheNextSaveToWriteTheTablesWhole) {
  static constexpr const char* kTables[] = {"Revisions.json", "LastAccessTimes.json", "oodf.json", "FilesDeleted.json"};
  FolderStoreHost host(Root());
  auto writer = Start(host);
  auto reader = Start(host);
  // A first refresh of many files: each is at no revision and behind.
  std::vector<std::shared_ptr<WorkspaceFile>> files;
  std::vector<std::uint64_t> keys;
  for (std::uint64_t wuid = 1000; wuid < 4000; ++wuid) {
    files.push_back(FileWithRevisions(wuid, 1));
    keys.push_back(wuid);
    ASSERT_TRUE(writer->SetCurrentRevision(*files.back(), 0));
    writer->SetNotAtLatest(wuid, true);
  }
  writer->Save();
  for (const char* name : kTables) EXPECT_FALSE(fs::exists(folder_ / name)) << name;
  // The journal stands in for the tables: another process and a fresh start read the same state.
  auto read = reader->ReadSavedElsewhere();
  ASSERT_TRUE(read);
  EXPECT_EQ(reader->ApplySavedElsewhere(*read).size(), keys.size());
  EXPECT_EQ(StateOf(*reader, keys), StateOf(*writer, keys));
  EXPECT_EQ(StateOf(*Start(host), keys), StateOf(*writer, keys));

  // The next save (the sync's) writes them whole.
  for (const auto& file : files) {
    ASSERT_TRUE(writer->SetCurrentRevision(*file, 1));
    writer->SetNotAtLatest(file->WUID(), false);
    writer->SetLastWriteTime(file->WUID(), 638000000000000000 + static_cast<std::int64_t>(file->WUID()));
  }
  writer->Save();
  for (const char* name : kTables) EXPECT_TRUE(fs::exists(folder_ / name)) << name;
  read = reader->ReadSavedElsewhere();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->restarted);
  reader->ApplySavedElsewhere(*read);
  EXPECT_EQ(StateOf(*reader, keys), StateOf(*writer, keys));
  EXPECT_EQ(StateOf(*Start(host), keys), StateOf(*writer, keys));
  EXPECT_EQ(writer->CurrentRevision(1000), 1);
  EXPECT_FALSE(writer->IsNotAtLatest(3999));
}

// The count a start-up guesses from the saved files' sizes stays near the files the tables hold,
// from a few hundred to tens of thousands; nothing saved guesses none.
TEST_F(RevisionTablesTest, TheSavedFileCountIsEstimatedFromTheTablesSizes) {
  for (const std::size_t count : {300u, 30'000u}) {
    SCOPED_TRACE(count);
    const fs::path folder = folder_ / std::to_string(count);
    fs::create_directories(folder);
    FolderStoreHost host(folder.string() + "/");
    auto tables = Start(host);
    EXPECT_EQ(tables->SavedFileCountEstimate(), 0u);
    for (std::size_t i = 0; i < count; ++i) {
      // Keys spread over the whole range, as the hashes of paths are.
      const std::uint64_t wuid = (i + 1) * 0x9E3779B97F4A7C15ull;
      ASSERT_TRUE(tables->SetCurrentRevision(*FileWithRevisions(wuid, 3), 2));
      tables->SetLastWriteTime(wuid, 638000000000000000 + static_cast<std::int64_t>(i));
    }
    // A first save of many files goes to the journal alone; the next writes the tables whole.
    tables->Save();
    ASSERT_TRUE(tables->SetCurrentRevision(*FileWithRevisions(0x9E3779B97F4A7C15ull, 3), 3));
    tables->Save();
    ASSERT_TRUE(fs::exists(folder / "Revisions.json"));
    const double estimate = static_cast<double>(Start(host)->SavedFileCountEstimate());
    EXPECT_GE(estimate, 0.8 * static_cast<double>(count));
    EXPECT_LE(estimate, 1.25 * static_cast<double>(count));
  }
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

TEST_F(RevisionTablesTest, TheSnapshotStandsInForTheTablesOnlyWhileItIsWholeAndCurrent) {
  std::vector<std::shared_ptr<WorkspaceFile>> files;
  std::vector<std::uint64_t> keys;
  for (std::uint64_t wuid = 100; wuid < 160; ++wuid) {
    files.push_back(FileWithRevisions(wuid, 4));
    keys.push_back(wuid);
  }
  // Each case in a folder of its own: saved whole (the first save, which writes the snapshot),
  // then through the journal.
  auto prepare = [&](FolderStoreHost& host) {
    auto tables = Start(host);
    for (std::size_t i = 0; i < files.size(); ++i) {
      ASSERT_TRUE(tables->SetCurrentRevision(*files[i], static_cast<std::int32_t>(i % 4) + 1));
      tables->SetLastWriteTime(keys[i], 638000000000000000 + static_cast<std::int64_t>(i));
      if (i % 5 == 0) tables->SetNotAtLatest(keys[i], true);
      if (i % 7 == 0) tables->SetDeletedAtHead(keys[i], true);
    }
    tables->Save();
    ASSERT_TRUE(fs::exists(host.MetadataRoot() + RevisionSnapshot::kFileName));
    ASSERT_TRUE(tables->SetCurrentRevision(*files[3], 1));
    tables->SetNotAtLatest(keys[5], false);
    tables->SetLastWriteTime(keys[9], 5);
    tables->Save();
  };
  auto put = [](const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  };
  struct Case {
    const char* name;
    // Changes the snapshot (given its bytes) or the files it was made from.
    std::function<void(FolderStoreHost& host, const fs::path& snapshot, const std::string& bytes)> change;
    bool used;
  };
  const Case cases[] = {
      {"current", [](FolderStoreHost&, const fs::path&, const std::string&) {}, true},
      {"missing", [](FolderStoreHost&, const fs::path& snapshot, const std::string&) { fs::remove(snapshot); }, false},
      {"empty", [&](FolderStoreHost&, const fs::path& snapshot, const std::string&) { put(snapshot, ""); }, false},
      {"truncated",
       [&](FolderStoreHost&, const fs::path& snapshot, const std::string& bytes) {
         put(snapshot, bytes.substr(0, bytes.size() - 5));
       },
       false},
      {"a flipped byte",
       [&](FolderStoreHost&, const fs::path& snapshot, std::string bytes) {
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
         put(snapshot, bytes);
       },
       false},
      {"another version",
       [&](FolderStoreHost&, const fs::path& snapshot, std::string bytes) {
         bytes[8] = 2;
         put(snapshot, bytes);
       },
       false},
      {"not a snapshot",
       [&](FolderStoreHost&, const fs::path& snapshot, const std::string& bytes) {
         put(snapshot, std::string(bytes.size(), 'x'));
       },
       false},
      {"a table rewritten since (with the same content)",
       [&](FolderStoreHost& host, const fs::path&, const std::string&) {
         const fs::path table = host.MetadataRoot() + "Revisions.json";
         const std::string content = *Utils::ReadAllBytes(table);
         fs::remove(table);
         put(table, content);
       },
       false},
      {"the journal started anew since",
       [](FolderStoreHost& host, const fs::path&, const std::string&) {
         RevisionJournal(host.MetadataRoot() + "revisions.journal").Restart(RevisionJournal::Position());
       },
       false},
      {"another process saved since",
       [&](FolderStoreHost& host, const fs::path&, const std::string&) {
         auto tables = Start(host);
         ASSERT_TRUE(tables->SetCurrentRevision(*files[20], 4));
         tables->SetDeletedAtHead(keys[21], true);
         tables->SetLastWriteTime(keys[22], 7);
         tables->Save();
       },
       true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = folder_ / std::to_string(index++);
    fs::create_directories(folder);
    FolderStoreHost host(folder.string() + "/");
    prepare(host);
    const fs::path snapshot = folder / RevisionSnapshot::kFileName;
    c.change(host, snapshot, *Utils::ReadAllBytes(snapshot));
    // What the files themselves say, read without the snapshot (which is put back after).
    const std::optional<std::string> kept = Utils::ReadAllBytes(snapshot);
    fs::remove(snapshot);
    auto rebuilt = Start(host);
    EXPECT_FALSE(rebuilt->LoadedFromSnapshot());
    const TableState truth = StateOf(*rebuilt, keys);
    if (kept) put(snapshot, *kept);

    auto loaded = Start(host);
    EXPECT_EQ(loaded->LoadedFromSnapshot(), c.used);
    EXPECT_EQ(StateOf(*loaded, keys), truth);
    // One that could not use it writes it afresh at its first save, and the next start uses that.
    loaded->Save();
    auto next = Start(host);
    EXPECT_TRUE(next->LoadedFromSnapshot());
    EXPECT_EQ(StateOf(*next, keys), truth);
  }
  // The state the cases start from, as the rebuild reads it.
  FolderStoreHost host(Root() + "0/");
  fs::remove(host.MetadataRoot() + RevisionSnapshot::kFileName);
  const TableState base = StateOf(*Start(host), keys);
  EXPECT_EQ(std::get<0>(base[3]), 1);
  EXPECT_FALSE(std::get<2>(base[5]));
  EXPECT_TRUE(std::get<2>(base[10]));
  EXPECT_TRUE(std::get<3>(base[14]));
  EXPECT_EQ(std::get<1>(base[9]), 5);
}

}  // namespace
}  // namespace tavrin::workspacetest

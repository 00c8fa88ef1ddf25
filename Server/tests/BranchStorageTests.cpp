// Branch storage against real files in a temporary server folder: the folder layout, the digest of
// each thousand and its repair, backups, inheritance from a parent branch, the file and folder
// entries, attachment records and pending file operations.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/Json/JsonUtils.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Server/RequestContext.h"
#include "Server/ServerFailpoints.h"
#include "Server/repository/Branch.h"
#include "Server/repository/BranchPull.h"
#include "Server/transfer/SubmissionChangeList.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/repository/BranchRequests.h"

namespace tavrin {
namespace {
namespace fs = std::filesystem;

using OpPtr = std::shared_ptr<ChangeList::Operation>;

class TestHost : public BranchHost {
 public:
  explicit TestHost(std::string root) : root_(std::move(root)) {}
  std::string ServerRoot() const override { return root_; }
  const Branch* FindLoadedBranch(std::string_view name) const override {
    auto it = branches_.find(std::string(name));
    return it == branches_.end() ? nullptr : it->second;
  }
  void Add(const Branch& branch) { branches_[branch.Name()] = &branch; }

 private:
  std::string root_;
  std::map<std::string, const Branch*> branches_;
};

OpPtr Op(std::string_view name, const std::string& file, std::uint32_t revision = 1) {
  auto op = std::make_shared<ChangeList::Operation>();
  op->Op = OpStringConverter::Find(name);
  op->F = file;
  op->RUID = Utils::GenerateUID(file);
  op->R = revision;
  return op;
}

std::shared_ptr<ChangeList::MoveInformation> End(const std::string& file) {
  auto end = std::make_shared<ChangeList::MoveInformation>();
  end->Branch = "main";
  end->File = file;
  end->UID = Utils::GenerateUID(file);
  return end;
}

Branch::ChangeListPtr MakeCL(std::uint64_t id, std::vector<OpPtr> ops = {}) {
  auto cl = std::make_shared<ChangeList>();
  cl->Id = id;
  cl->R = "Game";
  cl->B = "main";
  cl->U = "alice";
  cl->W = "alice-ws";
  cl->D = "change " + std::to_string(id);
  cl->T = 638000000000000000ULL + id;
  cl->O = std::move(ops);
  return cl;
}

std::vector<std::uint64_t> Ids(const Branch::ChangeListMap& map) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, cl] : map) ids.push_back(id);
  return ids;
}

std::vector<std::uint64_t> DigestIds(const std::string& path) {
  auto text = Utils::ReadAllText(path);
  if (!text) return {};
  std::vector<std::uint64_t> ids;
  for (const auto& cl : json::Read<ChangeListArray>(*text)) ids.push_back(cl ? cl->Id : 0);
  return ids;
}

void WriteFile(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class BranchStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavrin-branch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    root_ = folder_ + "/server/";
    fs::create_directories(root_);
    host_ = std::make_unique<TestHost>(root_);
  }
  void TearDown() override {
    branches_.clear();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  BranchDesc Desc(std::string name, std::string parent = "root", std::uint64_t rootCLID = 0) {
    BranchDesc desc;
    desc.Name = std::move(name);
    desc.RepositoryName = "Game";
    desc.ParentBranchName = std::move(parent);
    desc.RootRevisionCLID = rootCLID;
    return desc;
  }

  // A newly loaded branch (as at a server start), registered with the host for its children.
  Branch& Load(const BranchDesc& desc) {
    branches_.push_back(std::make_unique<Branch>());
    Branch& branch = *branches_.back();
    TavrinResult result = branch.Initialize(*host_, desc);
    EXPECT_TRUE(result.Succeeded()) << result.ToString();
    host_->Add(branch);
    return branch;
  }
  Branch& Restart(const std::string& name = "main") {
    host_ = std::make_unique<TestHost>(root_);
    return Load(Desc(name));
  }

  std::string MainRoot() const { return root_ + "Repos/Game/Branches/main/"; }

  std::string folder_;
  std::string root_;
  std::unique_ptr<TestHost> host_;
  std::vector<std::unique_ptr<Branch>> branches_;
};

TEST(BranchPathsTest, ChangeListAndAttachmentFoldersUseDifferentMiddleLevels) {
  const struct {
    std::uint64_t clid;
    const char* changeList;
    const char* metadata;
  } cases[] = {
      {999, "0/9/999.json", "0/9/999.json"},
      {1000, "1/10/1000.json", "1/0/1000.json"},
      {12345, "12/123/12345.json", "12/3/12345.json"},
      {7, "0/0/7.json", "0/0/7.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Branch::ChangeListFileRelativePath(c.clid), c.changeList);
    EXPECT_EQ(Branch::ChangeListMetadataFileRelativePath(c.clid), c.metadata);
  }
}

TEST_F(BranchStorageTest, SavedChangeListsAndDigestLoadAgainAtStart) {
  Branch& main = Load(Desc("main"));
  EXPECT_EQ(main.BranchRoot(), MainRoot());
  auto first = MakeCL(12001, {Op("add", "/src/a.txt")});
  auto second = MakeCL(12345, {Op("edit", "/src/a.txt", 2), Op("add", "/b.txt")});
  main.AddChangeList(first);
  main.AddChangeList(second);
  ASSERT_TRUE(main.SaveChangeList(first, false));
  ASSERT_TRUE(main.SaveChangeList(second, true));

  EXPECT_TRUE(fs::exists(MainRoot() + "ChangeLists/12/120/12001.json"));
  EXPECT_TRUE(fs::exists(MainRoot() + "ChangeLists/12/123/12345.json"));
  EXPECT_FALSE(fs::exists(MainRoot() + "ChangeLists/12/123/12345.json.backup"));
  EXPECT_EQ(DigestIds(MainRoot() + "ChangeLists/12/digest.json"), (std::vector<std::uint64_t>{12001, 12345}));
  auto saved =
      Utils::LoadAndDeserializeFromFile<ChangeList>(MainRoot() + "ChangeLists/12/123/12345.json", std::nullopt, false);
  ASSERT_TRUE(saved);
  EXPECT_EQ(Utils::SerializeJson(*saved), Utils::SerializeJson(*second));

  Branch& again = Restart();
  EXPECT_EQ(Ids(again.ChangeLists()), (std::vector<std::uint64_t>{12001, 12345}));
  EXPECT_EQ(again.LatestCLID(), 12345u);
  const FileEntry* a = again.FindFileEntry(Utils::GenerateUID("/src/a.txt"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->NumOperations(), 2);
  EXPECT_EQ(a->LastOperation()->OwnerChangeList.lock()->Id, 12345u);
  EXPECT_EQ(again.FileEntryCount(), 2u);
}

TEST_F(BranchStorageTest, ThousandsAreReadInNumericOrderAndOthersIgnored) {
  // The file is added in thousand 2 and edited in thousand 10: read alphabetically, the edit would
  // come first and find no entry.
  Branch& main = Load(Desc("main"));
  auto add = MakeCL(2500, {Op("add", "/f.txt")});
  auto edit = MakeCL(10500, {Op("edit", "/f.txt", 2)});
  main.AddChangeList(add);
  main.AddChangeList(edit);
  ASSERT_TRUE(main.SaveChangeList(add, false));
  ASSERT_TRUE(main.SaveChangeList(edit, false));
  // A folder that is not a number is never read.
  WriteFile(MainRoot() + "ChangeLists/notes/digest.json", Utils::SerializeJson(ChangeListArray{MakeCL(999999)}));

  Branch& again = Restart();
  EXPECT_EQ(Ids(again.ChangeLists()), (std::vector<std::uint64_t>{2500, 10500}));
  const FileEntry* f = again.FindFileEntry(Utils::GenerateUID("/f.txt"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->NumOperations(), 2);
  EXPECT_EQ(*f->LastOperation()->Op, "edit");
  // Each rebuilt thousand has its digest again.
  EXPECT_EQ(DigestIds(MainRoot() + "ChangeLists/2/digest.json"), (std::vector<std::uint64_t>{2500}));
  EXPECT_EQ(DigestIds(MainRoot() + "ChangeLists/10/digest.json"), (std::vector<std::uint64_t>{10500}));
}

TEST_F(BranchStorageTest, MissingStaleOrDamagedDigestIsRepairedFromTheChangeListFiles) {
  const std::string digest = MainRoot() + "ChangeLists/1/digest.json";
  {
    Branch& main = Load(Desc("main"));
    for (std::uint64_t id : {1100, 1200}) {
      auto cl = MakeCL(id, {Op("add", "/f" + std::to_string(id))});
      main.AddChangeList(cl);
      ASSERT_TRUE(main.SaveChangeList(cl, true));
    }
    // A save that ended between the change list and its digest.
    auto late = MakeCL(1300, {Op("add", "/late")});
    main.AddChangeList(late);
    ASSERT_TRUE(main.SaveChangeList(late, false));
  }
  // The digest written with the thousand's first change list lags behind the others.
  ASSERT_EQ(DigestIds(digest), (std::vector<std::uint64_t>{1100}));
  EXPECT_EQ(Ids(Restart().ChangeLists()), (std::vector<std::uint64_t>{1100, 1200, 1300}));
  EXPECT_EQ(DigestIds(digest), (std::vector<std::uint64_t>{1100, 1200, 1300}));

  fs::remove(digest);
  EXPECT_EQ(Ids(Restart().ChangeLists()), (std::vector<std::uint64_t>{1100, 1200, 1300}));
  EXPECT_EQ(DigestIds(digest), (std::vector<std::uint64_t>{1100, 1200, 1300}));

  WriteFile(digest, "[{\"Id\":1100},");
  EXPECT_EQ(Ids(Restart().ChangeLists()), (std::vector<std::uint64_t>{1100, 1200, 1300}));
  EXPECT_EQ(DigestIds(digest), (std::vector<std::uint64_t>{1100, 1200, 1300}));
}

TEST_F(BranchStorageTest, ADigestOlderThanAChangeListFileOrMissingOneOfItsFilesAgreesAgainAtLoad) {
  const std::string digest = MainRoot() + "ChangeLists/1/digest.json";
  const std::string file1100 = MainRoot() + "ChangeLists/" + Branch::ChangeListFileRelativePath(1100);
  const std::string file1200 = MainRoot() + "ChangeLists/" + Branch::ChangeListFileRelativePath(1200);
  {
    Branch& main = Load(Desc("main"));
    for (std::uint64_t id : {1100, 1200}) {
      auto cl = MakeCL(id, {Op("add", "/f" + std::to_string(id))});
      main.AddChangeList(cl);
      ASSERT_TRUE(main.SaveChangeList(cl, true));
    }
    // The change list's file is written again, and the save ends before its digest: the digest
    // still holds the old text and is older than the file.
    auto rewritten = MakeCL(1100, {Op("add", "/f1100")});
    rewritten->D = "rewritten";
    ASSERT_TRUE(Utils::SerializeAndSaveToFile(*rewritten, file1100, std::nullopt, true));
    fs::last_write_time(digest, fs::last_write_time(file1100) - std::chrono::seconds(5));
  }
  {
    Branch& main = Restart();
    ASSERT_EQ(Ids(main.ChangeLists()), (std::vector<std::uint64_t>{1100, 1200}));
    EXPECT_EQ(main.ChangeLists().at(1100)->D, "rewritten");
  }
  auto digestText = Utils::ReadAllText(digest);
  ASSERT_TRUE(digestText);
  EXPECT_NE(digestText->find("rewritten"), std::string::npos) << "the digest is written again from the file";

  // A change list the digest lists but whose file is gone is written again from the digest.
  fs::remove(file1200);
  EXPECT_EQ(Ids(Restart().ChangeLists()), (std::vector<std::uint64_t>{1100, 1200}));
  ASSERT_TRUE(fs::exists(file1200));
  fs::remove(digest);
  EXPECT_EQ(Ids(Restart().ChangeLists()), (std::vector<std::uint64_t>{1100, 1200}));
}

// A change list editing "/a" at revision 2, with that many adds beside it.
Branch::ChangeListPtr EditWithAdds(std::uint64_t id, std::size_t adds) {
  std::vector<OpPtr> ops{Op("edit", "/a", 2)};
  for (std::size_t i = 0; i < adds; ++i) ops.push_back(Op("add", "/n/" + std::to_string(id) + "-" + std::to_string(i)));
  return MakeCL(id, std::move(ops));
}

TEST_F(BranchStorageTest, SubmitEndedAtAnyStepOfItsSavesLoadsTheOldOrTheNewHistory) {
  // The process ends at one step of the safe save of the new change list's file or of its
  // thousand's digest, as a power cut would end it there: while the digest lags (it is not written
  // with a small change list), when the change list passes the lag's bound and the digest is
  // written, and when a clean stop writes the lagging digest.
  const std::string newFile = "2002.json";
  const std::string digestFile = std::string(Branch::kDigestFileName);
  const struct {
    const char* name;
    std::size_t adds;  // beside the edit of the second change list
    bool atStop;       // the digest is written by CompactDigests after a lagging save
    std::string file;
  } cases[] = {
      {"lagging", 0, false, newFile},
      {"past the bound", Branch::kDigestLagOperations, false, newFile},
      {"past the bound", Branch::kDigestLagOperations, false, digestFile},
      {"at a clean stop", 0, true, digestFile},
  };
  for (const auto& c : cases) {
    for (int step = 1; step <= 5; ++step) {
      SCOPED_TRACE(std::string(c.name) + " " + c.file + ":" + std::to_string(step));
      fs::remove_all(root_ + "Repos");
      {
        Branch& main = Restart();
        auto first = MakeCL(2001, {Op("add", "/a")});
        main.AddChangeList(first);
        ASSERT_TRUE(main.SaveChangeList(first, true));
      }
      Branch& main = Restart();
      auto second = EditWithAdds(2002, c.adds);
      main.AddChangeList(second);
      if (c.atStop) {
        ASSERT_TRUE(main.SaveChangeList(second, true));
      }
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::setenv(ServerFailpoints::kEnvironmentVariable, ("save:" + c.file + ":" + std::to_string(step)).c_str(), 1);
        ServerFailpoints::InstallFromEnvironment();
        if (c.atStop)
          main.CompactDigests();
        else
          main.SaveChangeList(second, true);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), ServerFailpoints::kExitCode);

      Branch& again = Restart();
      const bool fileInPlace = c.atStop || c.file == digestFile || step >= 4;
      const std::vector<std::uint64_t> expected =
          fileInPlace ? std::vector<std::uint64_t>{2001, 2002} : std::vector<std::uint64_t>{2001};
      EXPECT_EQ(Ids(again.ChangeLists()), expected);
      EXPECT_EQ(again.FindFileEntry(Utils::GenerateUID("/a"))->NumOperations(), static_cast<int>(expected.size()));
      EXPECT_EQ(again.FileEntryCount(), fileInPlace ? 1 + c.adds : 1);
      // The load writes the digest again whole.
      EXPECT_EQ(DigestIds(MainRoot() + "ChangeLists/2/digest.json"), expected);
    }
  }
}

TEST_F(BranchStorageTest, TheDigestLagsBehindItsChangeListsUntilABoundOrACleanStop) {
  // After the thousand's first change list (written with its digest), change lists of the given
  // sizes (operations) are saved; the digest lists the first `listed` of them after the last save.
  // A load reads every change list whatever the digest lists, and writes it again whole.
  const std::size_t lists = Branch::kDigestLagChangeLists;
  const std::size_t ops = Branch::kDigestLagOperations;
  const std::size_t large = ops * 16 + 1600;  // a sixteenth of it is 100 above the bound
  const struct {
    const char* name;
    std::size_t first;
    std::vector<std::size_t> sizes;
    std::size_t listed;  // of the change lists after the first
  } cases[] = {
      {"a small change list waits", 1, {1}, 0},
      {"as many change lists as the bound wait", 1, std::vector<std::size_t>(lists, 1), 0},
      {"one change list more writes it", 1, std::vector<std::size_t>(lists + 1, 1), lists + 1},
      {"as many operations as the bound wait", 1, {ops - 1, 1}, 0},
      {"one operation more writes it", 1, {ops - 1, 1, 1}, 3},
      {"the bound's operations written, more wait again", 1, {ops + 1, 1}, 1},
      {"a large digest waits for a sixteenth of its operations", large, {ops + 100}, 0},
      {"and writes past it", large, {ops + 100, 1}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "Repos");
    const std::string digest = MainRoot() + "ChangeLists/5/digest.json";
    std::vector<std::uint64_t> all{5000};
    {
      Branch& main = Restart();
      auto save = [&](std::uint64_t id, std::size_t size) {
        std::vector<OpPtr> adds;
        for (std::size_t i = 0; i < size; ++i)
          adds.push_back(Op("add", "/" + std::to_string(id) + "/" + std::to_string(i)));
        auto cl = MakeCL(id, std::move(adds));
        main.AddChangeList(cl);
        return main.SaveChangeList(cl, true);
      };
      ASSERT_TRUE(save(5000, c.first));
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        all.push_back(5001 + i);
        ASSERT_TRUE(save(all.back(), c.sizes[i]));
      }
      EXPECT_EQ(DigestIds(digest),
                std::vector<std::uint64_t>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(1 + c.listed)));
    }
    EXPECT_EQ(Ids(Restart().ChangeLists()), all);
    EXPECT_EQ(DigestIds(digest), all);
  }

  // A clean stop writes a lagging digest; a digest that lists everything is left alone.
  fs::remove_all(root_ + "Repos");
  const std::string digest = MainRoot() + "ChangeLists/7/digest.json";
  Branch& main = Restart();
  for (std::uint64_t id : {7000, 7001}) {
    auto cl = MakeCL(id, {Op("add", "/" + std::to_string(id))});
    main.AddChangeList(cl);
    ASSERT_TRUE(main.SaveChangeList(cl, true));
  }
  ASSERT_EQ(DigestIds(digest), (std::vector<std::uint64_t>{7000}));
  ASSERT_TRUE(main.CompactDigests());
  EXPECT_EQ(DigestIds(digest), (std::vector<std::uint64_t>{7000, 7001}));
  const auto written = fs::last_write_time(digest);
  fs::last_write_time(digest, written - std::chrono::seconds(5));
  ASSERT_TRUE(main.CompactDigests());
  EXPECT_EQ(fs::last_write_time(digest), written - std::chrono::seconds(5));
}

TEST_F(BranchStorageTest, DamagedChangeListFileFallsBackToItsBackupOrIsSkipped) {
  {
    Branch& main = Load(Desc("main"));
    for (std::uint64_t id : {3001, 3002, 3003}) {
      auto cl = MakeCL(id, {Op("add", "/f" + std::to_string(id))});
      main.AddChangeList(cl);
      ASSERT_TRUE(main.SaveChangeList(cl, id == 3003));
    }
  }
  const std::string files = MainRoot() + "ChangeLists/3/30/";
  fs::remove(MainRoot() + "ChangeLists/3/digest.json");
  // 3001: damaged, with the backup an interrupted save left; 3002: only the backup is left;
  // 3003: damaged without a backup.
  fs::copy_file(files + "3001.json", files + "3001.json.backup");
  WriteFile(files + "3001.json", "{\"Id\":30");
  fs::rename(files + "3002.json", files + "3002.json.backup");
  WriteFile(files + "3003.json", "not json");

  Branch& again = Restart();
  EXPECT_EQ(Ids(again.ChangeLists()), (std::vector<std::uint64_t>{3001, 3002}));
  EXPECT_NE(again.FindFileEntry(Utils::GenerateUID("/f3002")), nullptr);
  EXPECT_EQ(DigestIds(MainRoot() + "ChangeLists/3/digest.json"), (std::vector<std::uint64_t>{3001, 3002}));
}

TEST_F(BranchStorageTest, ChildBranchInheritsParentChangeListsUpToItsRootCLID) {
  Branch& main = Load(Desc("main"));
  for (std::uint64_t id : {1200, 1500, 1700}) {
    auto cl = MakeCL(id, {Op(id == 1200 ? "add" : "edit", "/shared.txt", id / 100)});
    main.AddChangeList(cl);
    ASSERT_TRUE(main.SaveChangeList(cl, true));
  }
  Branch& dev = Load(Desc("dev", "main", 1500));
  EXPECT_EQ(Ids(dev.ChangeLists()), (std::vector<std::uint64_t>{1200, 1500}));
  EXPECT_EQ(dev.ChangeLists().at(1200), main.ChangeLists().at(1200));  // shared, not copied
  EXPECT_EQ(dev.FindFileEntry(Utils::GenerateUID("/shared.txt"))->NumOperations(), 2);

  auto own = MakeCL(1800, {Op("edit", "/shared.txt", 3)});
  own->B = "dev";
  dev.AddChangeList(own);
  ASSERT_TRUE(dev.SaveChangeList(own, true));
  EXPECT_TRUE(fs::exists(root_ + "Repos/Game/Branches/dev/ChangeLists/1/18/1800.json"));

  // After a restart the child finds the same history; a grandchild inherits through it.
  host_ = std::make_unique<TestHost>(root_);
  Load(Desc("main"));
  Branch& devAgain = Load(Desc("dev", "main", 1500));
  EXPECT_EQ(Ids(devAgain.ChangeLists()), (std::vector<std::uint64_t>{1200, 1500, 1800}));
  EXPECT_EQ(devAgain.LatestCLID(), 1800u);
  EXPECT_EQ(devAgain.FindFileEntry(Utils::GenerateUID("/shared.txt"))->NumOperations(), 3);
  Branch& feature = Load(Desc("feature", "dev", 1800));
  EXPECT_EQ(Ids(feature.ChangeLists()), (std::vector<std::uint64_t>{1200, 1500, 1800}));

  Branch orphan;
  TavrinResult missing = orphan.Initialize(*host_, Desc("orphan", "nowhere", 1));
  EXPECT_EQ(missing.Code, ResultCode::InvalidBranch);
}

TEST_F(BranchStorageTest, NamesThatCannotBeFolderNamesAreRefusedBeforeAnyFileIsTouched) {
  const struct {
    const char* repository;
    const char* branch;
    ResultCode expected;
  } cases[] = {
      {"..", "main", ResultCode::InvalidRepository}, {"Game/../x", "main", ResultCode::InvalidRepository},
      {"", "main", ResultCode::InvalidRepository},   {"Game", "..", ResultCode::InvalidBranch},
      {"Game", "a/b", ResultCode::InvalidBranch},    {"Game", "a\\b", ResultCode::InvalidBranch},
      {"Game", ".", ResultCode::InvalidBranch},      {"Game", "", ResultCode::InvalidBranch},
  };
  for (const auto& c : cases) {
    BranchDesc desc = Desc(c.branch);
    desc.RepositoryName = c.repository;
    Branch branch;
    TavrinResult result = branch.Initialize(*host_, desc);
    EXPECT_EQ(result.Code, c.expected) << c.repository << " / " << c.branch;
  }
  EXPECT_FALSE(fs::exists(root_ + "Repos"));
  EXPECT_TRUE(fs::is_empty(folder_ + "/server"));
}

TEST_F(BranchStorageTest, FileAndDirectoryEntriesFollowRenamesMovesAndDeletes) {
  Branch& main = Load(Desc("main"));
  auto backslashed = Op("add", "/src/b.cpp");
  backslashed->F = "\\src\\b.cpp";
  main.AddChangeList(MakeCL(1001, {Op("add", "/src/lib/a.cpp"), backslashed, Op("add", "/top.txt")}));

  const DirectoryEntry* lib = main.FindDirectoryEntry(Utils::GenerateUID("/src/lib"));
  const DirectoryEntry* src = main.FindDirectoryEntry(Utils::GenerateUID("/src"));
  ASSERT_NE(lib, nullptr);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(lib->Path, "/src/lib");
  EXPECT_EQ(lib->Parent, src);
  EXPECT_EQ(lib->ParentUID, src->UID);
  EXPECT_EQ(src->ParentUID, 0u);
  EXPECT_EQ(src->Files.size(), 1u);  // b.cpp, named with backslashes, files under /src as well
  EXPECT_EQ(main.RootDirectory().SubDirectories, std::vector<DirectoryEntry*>{const_cast<DirectoryEntry*>(src)});
  EXPECT_EQ(main.RootDirectory().Files.size(), 1u);

  // A rename in place keeps the RUID and the revision count goes on.
  auto rename = Op("edit", "/src/lib/a.cpp", 2);
  rename->MD = End("/src/lib/A2.cpp");
  // A move: the delete of the source and the add of the destination.
  auto moveFrom = Op("delete", "/src/b.cpp", 2);
  moveFrom->MD = End("/moved/b.cpp");
  auto moveTo = Op("add", "/moved/b.cpp");
  moveTo->MS = End("/src/b.cpp");
  auto orphanEdit = Op("edit", "/never-added.txt", 2);
  auto moved = Op("move", "/top.txt", 2);
  main.AddChangeList(MakeCL(1002, {rename, moveFrom, moveTo, orphanEdit, moved}));

  const FileEntry* a = main.FindFileEntry(Utils::GenerateUID("/src/lib/a.cpp"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Name(), "/src/lib/A2.cpp");
  EXPECT_EQ(a->NumOperations(), 2);
  EXPECT_EQ(a->Directory(), lib);
  EXPECT_FALSE(a->IsDeletedAtHead());
  for (const char* path : {"/src/b.cpp", "/top.txt"}) {
    const FileEntry* entry = main.FindFileEntry(Utils::GenerateUID(path));
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_TRUE(entry->IsDeletedAtHead()) << path;
  }
  EXPECT_NE(main.FindDirectoryEntry(Utils::GenerateUID("/moved")), nullptr);
  EXPECT_EQ(main.FindFileEntry(Utils::GenerateUID("/never-added.txt")), nullptr);
  // A known CLID is not added twice.
  main.AddChangeList(MakeCL(1002, {Op("edit", "/top.txt", 3)}));
  EXPECT_EQ(main.FindFileEntry(Utils::GenerateUID("/top.txt"))->NumOperations(), 2);

  // An obliterating delete takes the history of the file and of the file it was moved from.
  auto obliterate = Op("delete", "/moved/b.cpp", 2);
  obliterate->Obliterate = true;
  main.AddChangeList(MakeCL(1003, {obliterate}));
  for (const char* path : {"/moved/b.cpp", "/src/b.cpp"})
    for (const auto& op : main.FindFileEntry(Utils::GenerateUID(path))->Operations())
      EXPECT_TRUE(op->Obliterate) << path;
  EXPECT_FALSE(a->LastOperation()->Obliterate);
}

TEST_F(BranchStorageTest, ObliterationStopsOnMoveSourcesThatLoop) {
  Branch& main = Load(Desc("main"));
  // Crafted history: each file claims to come from the other.
  auto x = Op("add", "/x");
  x->MS = End("/y");
  auto y = Op("add", "/y");
  y->MS = End("/x");
  main.AddChangeList(MakeCL(1001, {x, y}));
  auto obliterate = Op("delete", "/x", 2);
  obliterate->Obliterate = true;
  main.AddChangeList(MakeCL(1002, {obliterate}));  // must return
  EXPECT_TRUE(main.FindFileEntry(Utils::GenerateUID("/x"))->LastOperation()->Obliterate);
}

TEST_F(BranchStorageTest, AttachmentRecordsAreNormalisedAtLoadAndSavedPerChangeList) {
  const std::string metadata = MainRoot() + "ChangeListMetadata/";
  WriteFile(metadata + "12/3/12345.json", R"([{"CLID":12345,"Key":"  Notes.TXT ","Size":3,"Timestamp":500},)"
                                          R"({"CLID":12345,"Key":"bad/key","Timestamp":900},)"
                                          R"({"CLID":0,"Key":"zero.txt","Timestamp":900},)"
                                          R"({"CLID":12345,"Key":"   ","Timestamp":900},)"
                                          R"({"CLID":12345,"Key":"plan.pdf"}])");
  // Only the backup of an interrupted save is left for this one.
  WriteFile(metadata + "0/9/999.json.backup", R"([{"CLID":999,"Key":"log.txt","Timestamp":700}])");

  Branch& main = Load(Desc("main"));
  Branch::AttachmentMetadata loaded = main.CopyAttachmentMetadata();
  ASSERT_EQ(loaded.ByCLID.count(12345), 1u);
  const auto& records = loaded.ByCLID.at(12345);
  EXPECT_EQ(records.size(), 2u);
  ASSERT_TRUE(records.contains("notes.txt"));
  ASSERT_TRUE(records.contains("plan.pdf"));
  EXPECT_EQ(records.Find("notes.txt")->Key, "notes.txt");
  // No time stamp: the file's last write time, which is far above 500 ticks.
  EXPECT_GT(records.Find("plan.pdf")->Timestamp, 500u);
  EXPECT_EQ(loaded.TimeStampByCLID.at(12345), records.Find("plan.pdf")->Timestamp);
  EXPECT_EQ(loaded.TimeStampByCLID.at(999), 700u);
  EXPECT_EQ(loaded.GreatestTimeStamp, records.Find("plan.pdf")->Timestamp);
  EXPECT_EQ(loaded.ByCLID.count(0), 0u);

  ASSERT_TRUE(main.SaveChangeListMetadataForCL(999));
  EXPECT_TRUE(fs::exists(metadata + "0/9/999.json"));
  ASSERT_TRUE(main.SaveChangeListMetadataForCL(1000));
  EXPECT_EQ(Utils::ReadAllText(metadata + "1/0/1000.json"), "[]");
  // Saving a list whose newest record is older than its stamp still moves the stamp on.
  const std::uint64_t before = main.CopyAttachmentMetadata().TimeStampByCLID.at(12345);
  ASSERT_TRUE(main.SaveChangeListMetadataForCL(12345));
  EXPECT_GT(main.CopyAttachmentMetadata().TimeStampByCLID.at(12345), before);

  Branch& again = Restart();
  const auto reloaded = again.CopyAttachmentMetadata();
  EXPECT_EQ(reloaded.ByCLID.at(999).Find("log.txt")->Timestamp, 700u);
  EXPECT_EQ(reloaded.ByCLID.at(12345).size(), 2u);
  EXPECT_EQ(reloaded.ByCLID.count(1000), 0u);
}

TEST_F(BranchStorageTest, PendingFileOperationsLoadIntoTheirIndexesAndSaveByAscendingId) {
  const std::string ops = MainRoot() + "FileOps/ops.json";
  WriteFile(ops, R"([{"SID":9,"U":"bob","Op":"edit","F":"/a","RUID":77,"R":2},)"
                 R"(null,)"
                 R"({"SID":5,"U":"alice","Op":"lock","F":"/a","RUID":77},)"
                 R"({"SID":5,"U":"mallory","Op":"delete","F":"/a","RUID":77}])");
  Branch& main = Load(Desc("main"));
  EXPECT_EQ(main.NextFileOperationId(), 10u);
  EXPECT_EQ(main.FileOperations().size(), 2u);
  ASSERT_NE(main.FileOperationsOfFile(77), nullptr);
  EXPECT_EQ(main.FileOperationsOfFile(77)->size(), 2u);
  EXPECT_EQ(main.FileOperations().at(5)->U, "alice");
  ASSERT_NE(main.FileOperationJson(9), nullptr);
  EXPECT_EQ(*main.FileOperationJson(9), R"({"SID":9,"U":"bob","Op":"edit","F":"/a","RUID":77,"R":2})");
  EXPECT_NE(main.FileOpsTimeStamp(), 0u);

  ASSERT_TRUE(main.SaveFileOps());
  std::vector<std::uint64_t> saved;
  for (const auto& op : json::Read<FileOperationArray>(*Utils::ReadAllText(ops))) saved.push_back(op->SID);
  EXPECT_EQ(saved, (std::vector<std::uint64_t>{5, 9}));

  // A save that stopped after moving the file aside leaves only the backup.
  fs::rename(ops, ops + ".backup");
  EXPECT_EQ(Restart().FileOperations().size(), 2u);

  // Nothing stored: ids start at 1.
  fs::remove_all(MainRoot() + "FileOps");
  EXPECT_EQ(Restart().NextFileOperationId(), 1u);
}

TEST_F(BranchStorageTest, CopiesOfTheServerRecordsAndTheBranchRules) {
  ServerRules rules = ServerRules::ForNewServer();
  RepositoryRules repository;
  repository.Name = "Game";
  BranchRules branchRules;
  branchRules.Name = "main";
  (*repository.Branches)[ServerRules::KeyOf("main")] = branchRules;
  (*rules.Repositories)[ServerRules::KeyOf("Game")] = repository;
  ASSERT_TRUE(Utils::SerializeAndSaveToFile(rules, root_ + "Rules.json", std::nullopt, true));
  ASSERT_TRUE(Utils::SerializeAndSaveToFile(UserDatabase(), root_ + "UserDatabase.json", std::nullopt, true));

  Branch& main = Load(Desc("main"));
  Branch::RulesView view = main.Rules();
  ASSERT_TRUE(view.Server);
  ASSERT_NE(view.ForRepository, nullptr);
  ASSERT_NE(view.ForBranch, nullptr);
  EXPECT_EQ(view.ForBranch->Name, "main");
  EXPECT_NE(main.GetUserDatabase(), nullptr);

  // Another branch has no branch rules; without a rules file everything stays null.
  EXPECT_EQ(Load(Desc("dev", "main", 0)).Rules().ForBranch, nullptr);
  fs::remove(root_ + "Rules.json");
  EXPECT_FALSE(Restart().Rules().Server);
}

// What a reader is given of a branch whose change lists land out of id order (a submission takes
// its id when it starts, its change list lands when its upload ends): one that pages by the last
// change list it got sees only those below an id still uploading; one that keeps a settled point
// gets every change list as it lands, and later the ones that landed below what it holds, paged
// by the settled point it is told, after a restart too.
TEST_F(BranchStorageTest, ReadersWithASettledPointGetChangeListsAsTheyLandAndTheLateOnesAfter) {
  Branch* branch = &Load(Desc("main"));
  struct Page {
    std::vector<std::uint64_t> Ids;
    std::optional<std::uint64_t> Settled;
    std::int32_t Higher = 0;
  };
  auto read = [&](std::uint64_t start, std::optional<std::uint64_t> settled) {
    auto request = std::make_shared<RequestChangeListsRequest>("Game", "main", start);
    request->SettledCLID = settled;
    auto context = RequestContext::ForServer(request);
    auto result =
        std::dynamic_pointer_cast<RequestChangeListsResult>(branchpull::OnRequestChangeListsRequest(*branch, *context));
    Page page;
    EXPECT_TRUE(result && result->Code == ResultCode::Ok);
    if (!result) return page;
    for (const auto& cl : result->ChangeLists.value_or(ChangeListArray())) page.Ids.push_back(cl->Id);
    page.Settled = result->SettledCLID;
    page.Higher = result->HigherCLID;
    return page;
  };
  auto land = [&](std::uint64_t id) {
    branch->AddChangeList(MakeCL(id, {Op("add", "/f" + std::to_string(id) + ".txt")}));
    ASSERT_TRUE(branch->SaveChangeList(branch->ChangeLists().at(id), true));
    branch->EndChangeListReservation(id);
  };
  using Ids = std::vector<std::uint64_t>;
  land(1000);
  land(1001);
  branch->ReserveChangeListId(1002);
  land(1003);
  land(1004);

  EXPECT_EQ(read(0, std::nullopt).Ids, (Ids{1000, 1001})) << "the old way: nothing above the upload";
  EXPECT_EQ(read(0, std::nullopt).Higher, 1001);
  Page page = read(0, 0);
  EXPECT_EQ(page.Ids, (Ids{1000, 1001, 1003, 1004}));
  EXPECT_EQ(page.Settled, 1001u);
  EXPECT_EQ(page.Higher, 1004);
  EXPECT_EQ(read(1004, 1001).Ids, Ids{});
  land(1002);
  page = read(1004, 1001);
  EXPECT_EQ(page.Ids, Ids{1002}) << "the one that landed below what the reader holds";
  EXPECT_EQ(page.Settled, 1004u);
  EXPECT_EQ(read(1004, 1004).Ids, Ids{});
  EXPECT_EQ(read(0, std::nullopt).Ids, (Ids{1000, 1001, 1002, 1003, 1004}));

  // A restart forgets which landed late: a reader whose settled point is below what it holds gets
  // everything in between again.
  branch = &Restart();
  page = read(1004, 1001);
  EXPECT_EQ(page.Ids, (Ids{1002, 1003, 1004}));
  EXPECT_EQ(page.Settled, 1004u);

  // More late ones than a page holds, behind an upload still running: a page at a time, the
  // settled point moving only as far as the pages reach.
  for (std::uint64_t id = 2000; id <= 2060; ++id) branch->ReserveChangeListId(id);
  land(2061);
  for (std::uint64_t id = 2001; id <= 2060; ++id) land(id);
  page = read(1004, 1004);
  EXPECT_EQ(page.Ids.size(), 50u);
  EXPECT_EQ(page.Ids.back(), 2050u);
  EXPECT_EQ(page.Settled, 1004u) << "2000 still uploading";
  EXPECT_EQ(read(2061, 1004).Ids.size(), 50u) << "the late ones, from the bottom";
  land(2000);
  page = read(2061, 1004);
  EXPECT_EQ(page.Ids.front(), 2000u);
  EXPECT_EQ(page.Ids.size(), 50u);
  ASSERT_EQ(page.Settled, 2049u);
  page = read(2061, 2049);
  EXPECT_EQ(page.Ids.front(), 2050u);
  EXPECT_EQ(page.Ids.back(), 2060u);
  EXPECT_EQ(page.Settled, 2061u);
}

TEST(SubmissionChangeListTest, BecomesAChangeListWithConvertedOperations) {
  SubmissionChangeList submission;
  submission.Id = 4321;
  submission.R = "Game";
  submission.B = "main";
  submission.U = "alice";
  submission.W = "ws";
  submission.D = "fix";
  submission.T = 99;
  auto f = std::make_shared<FileOperation>();
  f->SID = 7;
  f->Op = "delete";
  f->Obliterate = true;
  f->F = "/a.txt";
  f->RUID = 11;
  f->R = 3;
  f->MD = End("/b.txt");
  f->FS = 12;
  f->MD5 = 34;
  submission.O = {f, nullptr};

  auto cl = submission.ToChangeList();
  EXPECT_EQ(
      Utils::SerializeJson(*cl),
      R"({"R":"Game","B":"main","U":"alice","W":"ws","D":"fix","T":99,"O":[{"Op":"delete","F":"/a.txt","RUID":11,"R":3,)"
      R"("MD":{"Branch":"main","File":"/b.txt","UID":)" +
          std::to_string(Utils::GenerateUID("/b.txt")) + R"(},"FS":12,"MD5":"34"}],"Id":4321})");
  EXPECT_EQ(cl->O->front()->MD, f->MD);  // the move end is shared
  EXPECT_EQ(cl->O->front()->Op.Identity(), OpStringConverter::Find("delete").Identity());
}

}  // namespace
}  // namespace tavrin

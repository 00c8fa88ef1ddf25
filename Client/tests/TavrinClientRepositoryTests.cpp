// Repositories and branches through TavrinClient against a real server engine: creation with the
// first branch and its map, branch creation and deletion with their refusals, names that cannot be
// folder names, and a restart that finds everything again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Client/tests/ClientTestSupport.h"
#include "Common/Json/JsonUtils.h"
#include "TavrinSCM/repository/RepositoryRecords.h"

namespace tavrin::clienttest {
namespace {

// Each test sends requests through the logged-in client admin_ to the server in host_, then reads
// the JSON files under the server's root to see whether the stored state agrees with the answered
// code. Description loads what is stored for a repository and Branch builds the record it is
// compared with. Where a test restarts the server or edits its files, it releases admin_ first and
// logs in again afterwards, since later requests need a session with the running server.
class TavrinClientRepositoryTest : public AdminSessionTest {
 protected:
  fs::path Root() const { return fs::path(host_->Server().RootPath()); }

  // Reads the description from disk, not through the client. A failed load is recorded without
  // stopping the test, and a default description is returned so that callers have no empty
  // optional to dereference.
  RepositoryDesc Description(const std::string& repository) {
    // The repository name serves as both folder and file name: "Game" is read from
    // Repos/Game/Game.json.
    auto desc = Utils::LoadAndDeserializeFromFile<RepositoryDesc>(
        (Root() / "Repos" / repository / (repository + ".json")).string(), std::nullopt, false);
    EXPECT_TRUE(desc) << "the description of " << repository << " loads";
    return desc ? *desc : RepositoryDesc();
  }

  static BranchDesc Branch(const std::string& repository, const std::string& name, const std::string& parent,
                           std::uint64_t clid) {
    BranchDesc desc;
    desc.Name = name;
    desc.RepositoryName = repository;
    desc.ParentBranchName = parent;
    desc.RootRevisionCLID = clid;
    return desc;
  }
};

TEST_F(TavrinClientRepositoryTest, ARepositoryStartsWithMainAndItsMapAndSurvivesARestart) {
  ASSERT_EQ(admin_->CreateRepository("Game").Code, ResultCode::Ok);
  // Differs from the existing repository in letter case alone and is still refused, unlike the
  // branches dev and Dev below.
  EXPECT_EQ(admin_->CreateRepository("game").Code, ResultCode::RepositoryAlreadyExists);

  RepositoryDesc desc = Description("Game");
  EXPECT_EQ(desc.Name, "Game");
  EXPECT_EQ(desc.VersionMajor, 1);
  // The first branch names "root" as its parent, though no branch of that name is in the list.
  EXPECT_EQ(desc.Branches, (std::vector<BranchDesc>{Branch("Game", "main", "root", 0)}));

  // One file holds the maps of all repositories, keyed by map name; the one created with the
  // repository is called repository-branch, here "Game-main".
  auto maps = Utils::LoadAndDeserializeFromFile<OrderedMap<std::string, RepositoryMap>>(
      (Root() / "RepositoryMaps.json").string(), std::nullopt, false);
  ASSERT_TRUE(maps);
  const RepositoryMap* map = maps->Find("Game-main");
  ASSERT_NE(map, nullptr);
  // The size is asserted before element 0 is read, because indexing an empty vector is undefined.
  ASSERT_EQ(map->Entries->size(), 1u);
  // The entries are optionals inside a vector that is itself reached by dereferencing, hence the
  // two stars.
  EXPECT_EQ(*(*map->Entries)[0], (RepositoryMap::Entry{"/", "Game", "main"}));

  // Starts the chain main, dev, Dev. The deletions after the restart depend on dev having a child.
  ASSERT_EQ(admin_->CreateBranch("Game", "main", "dev", 1200).Code, ResultCode::Ok);
  // Branch names keep their letter case: Dev is another branch.
  ASSERT_EQ(admin_->CreateBranch("Game", "dev", "Dev", 1200).Code, ResultCode::Ok);
  // The comparison is sensitive to order, so branches must be stored in the order they were
  // created.
  EXPECT_EQ(Description("Game").Branches,
            (std::vector<BranchDesc>{Branch("Game", "main", "root", 0), Branch("Game", "dev", "main", 1200),
                                     Branch("Game", "Dev", "dev", 1200)}));

  admin_.reset();
  host_->Restart();
  admin_ = LogIn(*host_, kAdminName, kAdminPassword);
  ASSERT_TRUE(admin_->IsLoggedIn());
  // The restarted server knows the repository (any letter case) and every branch.
  EXPECT_EQ(admin_->CreateRepository("GAME").Code, ResultCode::RepositoryAlreadyExists);
  // Parent and root revision differ from those of the stored Dev (dev, 1200), so the name alone
  // makes it a duplicate.
  EXPECT_EQ(admin_->CreateBranch("Game", "main", "Dev", 0).Code, ResultCode::BranchAlreadyExists);
  // Refused while Dev still hangs below dev. Once Dev is gone, the same request succeeds, so a
  // chain has to be deleted from its leaf upwards.
  EXPECT_EQ(admin_->DeleteBranch("Game", "dev").Code, ResultCode::BranchHasChildBranches);
  EXPECT_EQ(admin_->DeleteBranch("Game", "Dev").Code, ResultCode::Ok);
  EXPECT_EQ(admin_->DeleteBranch("Game", "dev").Code, ResultCode::Ok);
  EXPECT_EQ(Description("Game").Branches, (std::vector<BranchDesc>{Branch("Game", "main", "root", 0)}));
}

TEST_F(TavrinClientRepositoryTest, BranchRequestsAreRefusedWithTheirCodes) {
  ASSERT_EQ(admin_->CreateRepository("Tools").Code, ResultCode::Ok);
  ASSERT_EQ(admin_->CreateBranch("Tools", "main", "feature", 0).Code, ResultCode::Ok);

  // All six requests run in order while this table is built, before the loop checks any of them.
  // Each is expected to be refused, so none should change what the next one meets.
  const struct {
    const char* What;
    TavrinResult Outcome;
    ResultCode Expected;
  } cases[] = {
      {"missing parent", admin_->CreateBranch("Tools", "nope", "other", 0), ResultCode::InvalidBranch},
      {"existing name", admin_->CreateBranch("Tools", "main", "feature", 0), ResultCode::BranchAlreadyExists},
      {"missing repository", admin_->CreateBranch("Nope", "main", "other", 0), ResultCode::InvalidRepository},
      {"delete main", admin_->DeleteBranch("Tools", "main"), ResultCode::BranchCannotBeDeleted},
      {"delete missing", admin_->DeleteBranch("Tools", "nope"), ResultCode::InvalidBranch},
      {"delete in missing repository", admin_->DeleteBranch("Nope", "main"), ResultCode::InvalidRepository},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Outcome.Code, c.Expected) << c.What << ": " << c.Outcome.ToString();

  // Deleting a branch through the administrator removes its files too.
  const fs::path folder = Root() / "Repos" / "Tools" / "Branches" / "feature";
  // The test creates the branch folder itself so that there is something to remove. The nested
  // folder means that deleting the branch has to remove a whole tree, not just an empty directory.
  fs::create_directories(folder / "FileOps");
  EXPECT_EQ(admin_->DeleteBranch("Tools", "feature").Code, ResultCode::Ok);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(admin_->CreateBranch("Tools", "main", "feature", 0).Code, ResultCode::Ok) << "the name is free again";
}

TEST_F(TavrinClientRepositoryTest, DeletingABranchDropsTheMapEntriesThatPointToIt) {
  ASSERT_EQ(admin_->CreateRepository("Tools").Code, ResultCode::Ok);
  ASSERT_EQ(admin_->CreateBranch("Tools", "main", "feature", 0).Code, ResultCode::Ok);
  // Taken while the server is running, because Root() asks the server for its path.
  const std::string mapsPath = (Root() / "RepositoryMaps.json").string();
  admin_.reset();
  // The maps file is edited while the server is down, so the start below reads the added maps.
  host_->Stop();
  auto maps = Utils::LoadAndDeserializeFromFile<OrderedMap<std::string, RepositoryMap>>(mapsPath, std::nullopt, false);
  ASSERT_TRUE(maps);
  // Two maps for the two outcomes: "Only-feature" loses its single entry and must vanish, while
  // "Mixed" loses one of three and must stay.
  RepositoryMap only(std::string("Only-feature"));
  only.Entries->push_back(RepositoryMap::Entry{"/", "Tools", "feature"});
  RepositoryMap mixed(std::string("Mixed"));
  mixed.Entries->push_back(RepositoryMap::Entry{"/", "Tools", "main"});
  mixed.Entries->push_back(RepositoryMap::Entry{"/f", "Tools", "feature"});
  // Branch names compare exactly: "Feature" is not the deleted branch.
  mixed.Entries->push_back(RepositoryMap::Entry{"/g", "Tools", "Feature"});
  maps->InsertOrAssign("Only-feature", only);
  maps->InsertOrAssign("Mixed", mixed);
  ASSERT_TRUE(Utils::SerializeAndSaveToFile(*maps, mapsPath, std::nullopt, true));
  host_->Start();
  admin_ = LogIn(*host_, kAdminName, kAdminPassword);
  ASSERT_TRUE(admin_->IsLoggedIn());

  ASSERT_EQ(admin_->DeleteBranch("Tools", "feature").Code, ResultCode::Ok);
  maps = Utils::LoadAndDeserializeFromFile<OrderedMap<std::string, RepositoryMap>>(mapsPath, std::nullopt, false);
  ASSERT_TRUE(maps);
  EXPECT_FALSE(maps->contains("Only-feature")) << "a map left empty is removed";
  // The map created with the repository points to main, so deleting feature must not touch it.
  ASSERT_TRUE(maps->contains("Tools-main"));
  ASSERT_TRUE(maps->contains("Mixed"));
  // Of "/", "/f" and "/g" only "/f" pointed to the deleted branch; the other two keep their order.
  EXPECT_EQ(*maps->Find("Mixed")->Entries,
            (std::vector<std::optional<RepositoryMap::Entry>>{RepositoryMap::Entry{"/", "Tools", "main"},
                                                              RepositoryMap::Entry{"/g", "Tools", "Feature"}}));
}

TEST_F(TavrinClientRepositoryTest, NamesThatCannotBeFolderNamesAreRefusedBeforeAnyFileIsWritten) {
  ASSERT_EQ(admin_->CreateRepository("Safe").Code, ResultCode::Ok);
  // Collects paths but no contents, so a log file that grows makes no difference. Directory
  // iteration has no fixed order, so the list is sorted before two of them are compared.
  const auto before = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(Root().parent_path())) names.push_back(entry.path());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Taken after "Safe" exists, so that its own files belong to the baseline.
  const auto listed = before();
  // The last name is built with an explicit length of 5 to keep the null character and the x
  // behind it; without the length the string would end at "nul".
  for (const std::string& name :
       std::vector<std::string>{"..", ".", "a/b", "a\\b", "../escape", std::string("nul\0x", 5)}) {
    const ResultCode created = admin_->CreateRepository(name).Code;
    EXPECT_TRUE(created == ResultCode::InvalidParameters || created == ResultCode::FailedParameterValidation)
        << "repository '" << name << "': " << ResultCodeName(created);
    // Repository and parent both exist, which leaves the name as the reason for a refusal.
    const ResultCode branched = admin_->CreateBranch("Safe", "main", name, 0).Code;
    EXPECT_TRUE(branched == ResultCode::InvalidBranch || branched == ResultCode::FailedParameterValidation)
        << "branch '" << name << "': " << ResultCodeName(branched);
    // A refusal must not cost the session; without one, the remaining names would be refused for
    // another reason.
    ASSERT_TRUE(admin_->IsLoggedIn());
  }
  // Log lines aside, nothing was created.
  std::vector<std::string> after = before();
  EXPECT_EQ(after, listed);
}

TEST_F(TavrinClientRepositoryTest, OnlyUsersWithWriteAccessCreateBranchesAndOnlyAdministratorsDeleteThem) {
  ASSERT_EQ(admin_->CreateRepository("Website").Code, ResultCode::Ok);
  // Gives the reader an existing branch without children to delete, so that the refusal below
  // comes from missing rights and not from the branch.
  ASSERT_EQ(admin_->CreateBranch("Website", "main", "keep", 0).Code, ResultCode::Ok);
  ASSERT_EQ(admin_->CreateUserGroup("Readers").Code, ResultCode::Ok);
  ASSERT_EQ(admin_
                ->CreateUser("reader", "reader", "Password", std::string("Read.Pass1"), false, std::nullopt, "Readers",
                             std::nullopt)
                .Code,
            ResultCode::Ok);
  auto reader = LogIn(*host_, "reader", "Read.Pass1");
  ASSERT_TRUE(reader->IsLoggedIn());
  // The new user reaches the branches' copies of the user database, and has no rule there.
  EXPECT_EQ(reader->CreateBranch("Website", "main", "mine", 0).Code, ResultCode::RequiresWriteAccess);
  EXPECT_EQ(reader->DeleteBranch("Website", "keep").Code, ResultCode::AdminError);
  EXPECT_EQ(reader->CreateRepository("Mine").Code, ResultCode::AdminError);
  // main and keep: the refused requests neither added "mine" nor removed "keep".
  EXPECT_EQ(Description("Website").Branches->size(), 2u);
}

}  // namespace
}  // namespace tavrin::clienttest

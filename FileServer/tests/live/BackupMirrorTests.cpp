// The backup mirror: a file server marked as a backup keeps "Backup/<server>/" in step with the
// server's own files as users, rules and repositories change; names from the server that would
// lead out of the mirror are refused and logged while the rest is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "FileServer/FileServerBackup.h"
#include "FileServer/tests/live/LiveFileServerTestSupport.h"
#include "Server/ServerSettings.h"
#include "TavrinSCM/repository/RepositoryRecords.h"
#include "TavrinSCM/repository/Stash.h"

namespace tavrin::testing {
namespace {

// The first test runs a live server and a backup file server in one process and polls the files on
// disk, since the mirror is filled in by the backup's own work after each server call returns. The
// second needs no server: it hands a hand-built result straight to the FileServerBackup writers
// and compares the folder afterwards with an exact list of files. Between them they cover content,
// permissions, and what must be absent from the disk and the log.
constexpr const char* kBackup = "FS-BACKUP";
constexpr const char* kBackupPassword = "Backup.Pass-1";

class BackupMirrorTest : public LiveFileServerTest {
 protected:
  // Plain concatenation, so it relies on the root path ending in "/"; the first test asserts that
  // ending.
  std::string MirrorFile(const TavrinFileServer& backup, const std::string& name) const {
    return backup.GetServerBackupRootPath() + name;
  }
  // The mirror's copy of a server file holds the server's current text.
  bool Mirrors(const TavrinFileServer& backup, const std::string& name) const {
    // Both files are read afresh on every call and a failed read counts as a mismatch, so
    // WaitUntil can poll this before the copy exists.
    const auto copy = Utils::ReadAllText(MirrorFile(backup, name));
    const auto original = Utils::ReadAllText(ServerRoot() + name);
    return copy && original && *copy == *original;
  }
};

TEST_F(BackupMirrorTest, TheMirrorFollowsTheServersUsersRulesAndRepositories) {
  // "Other" is created but the backup gets no access to it, so its description must stay out of
  // the mirror from start to end.
  ASSERT_EQ(admin_->CreateRepository("Other").Code, ResultCode::Ok);
  Declare(kBackup, kBackupPassword, true, {{"Game", FileServerAccess::Backup}});
  WriteBytes(Local("a"), "text of a");
  Submit({{"/a.txt", "a"}});
  // ChangeLists() returns the oldest first, so the last entry is the submission just made.
  const std::uint64_t submitted = ChangeLists().back()->Id;

  // The fixture's fileServers_ owns the object, so the reference stays valid until TearDown.
  TavrinFileServer& backup = StartInProcess(kBackup, kBackupPassword);
  // The checks up to the next admin change read the mirror without waiting, so they depend on this
  // wait: the backup must report the submitted change list before its files are looked at.
  ASSERT_TRUE(
      WaitUntil([&] { return backup.GetLatestAvailableCLIDFromBranch("TEST", "Game", "main") == submitted; }, 60s));
  ASSERT_EQ(backup.GetServerBackupRootPath(), backup.RootFolder() + "Backup/TEST/");

  // The server's own files, as the server keeps them.
  for (const char* name : {"UserDatabase.json", "FileServerDatabase.json", "Rules.json", "TavrinServer.json"})
    EXPECT_TRUE(Mirrors(backup, name)) << name;
  // Checked by loading it and looking up one branch entry, keyed "<repository>-<branch>", rather
  // than by comparing text with a server file.
  const auto maps = Utils::LoadAndDeserializeFromFile<OrderedMap<std::string, RepositoryMap>>(
      MirrorFile(backup, "RepositoryMaps.json"), std::nullopt, false);
  ASSERT_TRUE(maps);
  EXPECT_TRUE(maps->Find("Game-main"));
  // The user keys stay encrypted under the server's data key, owner-only, and never reach the log.
  const TavrinKey dataKey = Crypto::GenerateTavrinKey(ServerSettings::kDefaultDataKeyPassphrase);
  // The two key files are compared after decryption, so the test asks for the same clear text and
  // not for identical encrypted text.
  const auto keys = Utils::ReadAllText(MirrorFile(backup, "keys"));
  const auto serverKeys = Utils::ReadAllText(ServerRoot() + "keys");
  ASSERT_TRUE(keys && serverKeys);
  const auto clear = Crypto::DecryptString(*keys, dataKey);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear, Crypto::DecryptString(*serverKeys, dataKey));
  // If the clear text could be found in the mirrored file, the keys would have been stored
  // unencrypted.
  EXPECT_EQ(keys->find(*clear), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(MirrorFile(backup, "keys").c_str(), &info), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: 0600 is read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Repositories it holds, and the change list it synchronised.
  const auto game = Utils::LoadAndDeserializeFromFile<RepositoryDesc>(MirrorFile(backup, "Repos/Game/Game.json"),
                                                                      std::nullopt, false);
  ASSERT_TRUE(game);
  EXPECT_EQ(game->Name, "Game");
  EXPECT_FALSE(fs::exists(MirrorFile(backup, "Repos/Other/Other.json")));
  // Change lists are spread over folders by integer division of the id: 1234 would be at
  // "1/12/1234.json", and an id below 100 at "0/0/<id>.json".
  EXPECT_TRUE(
      fs::exists(MirrorFile(backup, "Repos/Game/Branches/main/ChangeLists/" + std::to_string(submitted / 1000) + "/" +
                                        std::to_string(submitted / 100) + "/" + std::to_string(submitted) + ".json")));

  // Changes of users, rules and repositories reach the mirror with the server's events.
  ASSERT_EQ(admin_->CreateUserGroup("Artists").Code, ResultCode::Ok);
  ASSERT_EQ(admin_
                ->CreateUser("alice", "alice", "Password", std::string("Alice.Pass-1"), false, std::nullopt, "Artists",
                             std::nullopt)
                .Code,
            ResultCode::Ok);
  ASSERT_TRUE(WaitUntil([&] { return Mirrors(backup, "UserDatabase.json"); }, 30s));
  // A match alone could be two equal files from before the change; finding "alice" shows that the
  // new user has arrived.
  EXPECT_NE(Utils::ReadAllText(MirrorFile(backup, "UserDatabase.json"))->find("alice"), std::string::npos);
  // Reads both files on each poll, like Mirrors, but compares them decrypted; a file that can't be
  // read yet gives false and the wait goes on.
  auto keysMatch = [&] {
    const auto copy = Utils::ReadAllText(MirrorFile(backup, "keys"));
    const auto original = Utils::ReadAllText(ServerRoot() + "keys");
    return copy && original && Crypto::DecryptString(*copy, dataKey) == Crypto::DecryptString(*original, dataKey);
  };
  EXPECT_TRUE(WaitUntil(keysMatch, 30s));
  // "clear" still holds the keys from before alice was created, so this rules out a match between
  // two outdated files.
  EXPECT_NE(Crypto::DecryptString(*Utils::ReadAllText(MirrorFile(backup, "keys")), dataKey), clear);

  // Taken before the access change, so that the later comparison proves the mirrored rules really
  // changed.
  const std::string rulesBefore = *Utils::ReadAllText(MirrorFile(backup, "Rules.json"));
  ASSERT_EQ(admin_->SetRepositoryAccess("Artists", "Game", AccessLevel::Read, false).Code, ResultCode::Ok);
  ASSERT_TRUE(WaitUntil([&] { return Mirrors(backup, "Rules.json"); }, 30s));
  EXPECT_NE(*Utils::ReadAllText(MirrorFile(backup, "Rules.json")), rulesBefore);

  // This repository is created while the backup is already running, so its description can only
  // arrive through an update and not through the first synchronisation.
  ASSERT_EQ(admin_->CreateRepository("Third").Code, ResultCode::Ok);
  ASSERT_EQ(admin_->SetFSAccessToRepository(kBackup, "Third", FileServerAccess::Backup).Code, ResultCode::Ok);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(MirrorFile(backup, "Repos/Third/Third.json")); }, 30s));
  // Waited for separately, because the repository's description appearing does not show that this
  // file has been updated too.
  EXPECT_TRUE(WaitUntil([&] { return Mirrors(backup, "FileServerDatabase.json"); }, 30s));
  EXPECT_FALSE(fs::exists(MirrorFile(backup, "Repos/Other/Other.json")));

  // No temporary copy is left, and the encrypted keys never appear in the log.
  for (const std::string& file : FilesBelow(backup.GetServerBackupRootPath()))
    EXPECT_EQ(file.find("mirror-tmp"), std::string::npos) << file;
  // Looks for the encrypted text as it is now; the next check looks for the text read before alice
  // was added, so both generations are covered.
  EXPECT_EQ(transporttest::TestLog::Instance().Content().find(*Utils::ReadAllText(MirrorFile(backup, "keys"))),
            std::string::npos);
  EXPECT_EQ(transporttest::TestLog::Instance().Content().find(*keys), std::string::npos);
}

// ---- Names from the server ---------------------------------------------------------------------

TEST(BackupMirrorNames, HostileNamesAreRefusedAndLoggedWhileTheRestIsWritten) {
  // The refusals are verified through the log, so without it the later checks would mean nothing.
  ASSERT_TRUE(transporttest::TestLog::Instance().Available());
  const testsupport::TempFolder temporary("backup-mirror-names");
  const fs::path& folder = temporary.path();
  const std::string root = (folder / "FS").string() + "/";
  // A sibling of "FS", the only folder the writers are given, so a file appearing here has escaped
  // the root.
  const fs::path outside = folder / "outside";
  fs::create_directories(outside);
  const auto& logger = LogManager::GetLogger("[FS][mirror-names]");

  GetServerBackupDataResult data(ResultCode::Ok);
  data.UserDatabase = "{}";
  data.FSDatabase = "{}";
  data.Rules = "{}";
  data.ServerConfiguration = "{}";
  // A distinctive text that can be searched for: it must reach the "keys" file unchanged and must
  // not appear in the log.
  data.Keys = "KEYS-AS-SENT-7f3a9";
  // RepositoryMaps blank: written as "{}".
  for (const char* name : {"Good", "../Escape", "..", "a/b", "a\\b"}) {
    RepositoryDesc description;
    description.Name = name;
    data.RepositoryDescriptions->push_back(description);
  }
  std::vector<std::shared_ptr<StashChangeList>> stashes;
  // One usable GUID, two that climb out of the folder and an empty one; the null entry added below
  // must be passed over without stopping the rest.
  for (const char* guid : {"0a1b2c3d-good", "../../stash-escape", "x/../../y", ""}) {
    auto stash = std::make_shared<StashChangeList>();
    stash->GUID = guid;
    stashes.push_back(stash);
  }
  stashes.push_back(nullptr);
  data.StashChangeLists = Utils::SerializeJson(stashes, true);
  // The good entry is null and must still produce a file, holding "[]". The other keys, one of
  // them 65 characters long, must produce none.
  data.StashAttachmentsMetadata =
      R"({"0a1b2c3d-good": null, "..": [], "../attachments-escape": [], ")" + std::string(65, 'k') + R"(": []})";
  // The first two paths are acceptable: a leading slash is dropped and backslashes count as
  // separators, so both land in the same folder, and the empty text becomes "[]". The others must
  // be refused, including "a..b", which contains two dots without being a step upwards, and the
  // path starting with a drive letter.
  data.ChangeListMetadataFiles = Utils::SerializeJson(OrderedMap<std::string, std::string>{
      {"/Repos/Good/Branches/main/ChangeListMetadata/1.json", "one"},
      {"Repos\\Good\\Branches\\main\\ChangeListMetadata\\2.json", ""},
      {"Repos/Good/Branches/main/ChangeListMetadata/../../../../../../../outside/meta.json", "escape"},
      {"Repos/a..b/inside-but-refused.json", "refused"},
      {"C:/drive.json", "refused"},
      {"\\..\\outside\\back.json", "escape"},
  });
  // The bad names are listed as held too, so that only the name check can keep them out, not their
  // absence from this set.
  const std::set<std::string> held{"Good", "../Escape", "..", "a/b", "a\\b"};
  FileServerBackup::WriteServerBackupData(root, "Srv", held, data, logger);
  // A default ChangeList has id 0, which gives the "ChangeLists/0/0/0.json" expected below.
  EXPECT_TRUE(FileServerBackup::WriteChangeList(root, "Srv", "Good", "main", ChangeList(), logger));
  // Covers a climbing branch, a climbing repository and an empty branch; each must be reported to
  // the caller as false.
  for (const auto& [repository, branch] : std::vector<std::pair<std::string, std::string>>{
           {"Good", "../../../outside"}, {"../../outside", "main"}, {"Good", ""}})
    EXPECT_FALSE(FileServerBackup::WriteChangeList(root, "Srv", repository, branch, ChangeList(), logger))
        << repository << " " << branch;
  // A server name that cannot name a folder writes nothing at all.
  FileServerBackup::WriteServerBackupData(root, "..", held, data, logger);
  EXPECT_FALSE(FileServerBackup::WriteChangeList(root, "..", "Good", "main", ChangeList(), logger));
  // An empty path is how an unusable server name is reported.
  EXPECT_EQ(FileServerBackup::MirrorRootPath(root, ".."), "");

  // Set equality works both ways: a missing file fails the test, and so does an extra one, such as
  // a refused name or a leftover temporary copy.
  EXPECT_EQ(FilesBelow(folder / "FS"), (std::set<std::string>{
                                           "Backup/Srv/TavrinServer.json",
                                           "Backup/Srv/UserDatabase.json",
                                           "Backup/Srv/FileServerDatabase.json",
                                           "Backup/Srv/Rules.json",
                                           "Backup/Srv/RepositoryMaps.json",
                                           "Backup/Srv/keys",
                                           "Backup/Srv/Repos/Good/Good.json",
                                           "Backup/Srv/Stashes/0a1b2c3d-good.json",
                                           "Backup/Srv/Stashes/Attachments/0a1b2c3d-good.json",
                                           "Backup/Srv/Repos/Good/Branches/main/ChangeListMetadata/1.json",
                                           "Backup/Srv/Repos/Good/Branches/main/ChangeListMetadata/2.json",
                                           "Backup/Srv/Repos/Good/Branches/main/ChangeLists/0/0/0.json",
                                       }));
  EXPECT_TRUE(FilesBelow(outside).empty());
  EXPECT_FALSE(fs::exists(folder / "stash-escape.json"));
  EXPECT_EQ(Utils::ReadAllText(folder / "FS/Backup/Srv/RepositoryMaps.json"), "{}");
  EXPECT_EQ(Utils::ReadAllText(folder / "FS/Backup/Srv/Stashes/Attachments/0a1b2c3d-good.json"), "[]");
  EXPECT_EQ(Utils::ReadAllText(folder / "FS/Backup/Srv/Repos/Good/Branches/main/ChangeListMetadata/2.json"), "[]");
  EXPECT_EQ(Utils::ReadAllText(folder / "FS/Backup/Srv/keys"), "KEYS-AS-SENT-7f3a9");

  const auto& log = transporttest::TestLog::Instance();
  // A refused item is logged as a warning because the rest goes on; a refused server name is an
  // error because nothing can be written.
  for (const char* refused :
       {" WARN|The backup mirror skips the repository '../Escape'",
        " WARN|The backup mirror skips the repository 'a/b'",
        " WARN|The backup mirror skips the stash '../../stash-escape'",
        " WARN|The backup mirror skips the stash 'x/../../y'",
        " WARN|The backup mirror skips the stash attachment list '../attachments-escape'",
        " WARN|The backup mirror skips the change-list metadata file 'Repos/a..b/inside-but-refused.json'",
        " WARN|The backup mirror skips the change-list metadata file 'C:/drive.json'",
        " WARN|The backup mirror skips the branch '../../../outside'",
        "ERROR|The server's name '..' cannot name the backup mirror's folder"})
    EXPECT_TRUE(log.HasPrefix("[FS][mirror-names]", refused)) << refused;
  EXPECT_EQ(log.Content().find("KEYS-AS-SENT-7f3a9"), std::string::npos);

  // A link planted in the mirror that leads out of it is not followed: those files are refused,
  // the others still written.
  fs::remove_all(folder / "FS/Backup/Srv/Stashes");
  // The link takes the place of the removed "Stashes" folder, so a stash written through it would
  // turn up in "outside".
  fs::create_directory_symlink(outside, folder / "FS/Backup/Srv/Stashes");
  // Removed so that its return proves the second run still wrote the files unaffected by the link.
  fs::remove(folder / "FS/Backup/Srv/Rules.json");
  FileServerBackup::WriteServerBackupData(root, "Srv", held, data, logger);
  EXPECT_TRUE(FilesBelow(outside).empty());
  EXPECT_TRUE(fs::exists(folder / "FS/Backup/Srv/Rules.json"));
  EXPECT_TRUE(log.HasPrefix("[FS][mirror-names]", "ERROR|The backup mirror file '"));
}

}  // namespace
}  // namespace tavrin::testing

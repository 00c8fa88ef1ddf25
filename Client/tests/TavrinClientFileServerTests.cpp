// File servers against a real server engine: records and their users, bindings to repositories,
// registration of a callback connection and the events sent on it, the default file server, and
// the backup data handed only to a backup file server. The file server here is a plain TavrinClient
// logged in under the file server's name, whose link collects what the server sends on it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Client/tests/ClientTestSupport.h"
#include "Common/Json/JsonUtils.h"
#include "Common/base/TavrinStringExtension.h"
#include "Common/crypto/Base64.h"
#include "TavrinSCM/admin/ServerRecords.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "TavrinSCM/repository/RepositoryRecords.h"

namespace tavrin::clienttest {
namespace {

using namespace std::chrono_literals;

// Checks the server's handling of file servers from three sides: the codes its requests return,
// the FileServerDatabase.json it leaves on disk, and the events that reach a registered peer. A
// file server is first declared by the administrator, which also creates the user it logs in as; a
// peer can then log in and register its link. Declared and registered are separate states: the
// stored database lists the former, the server's FileServers() table the latter. Events arrive on
// a reader thread and are handed to the test under a mutex.
FileServerInfo Info(const std::string& name, bool backup = false) {
  FileServerInfo info;
  info.Name = name;
  info.BackupServer = backup;
  info.Endpoints = NullableStringList{"127.0.0.1:9" + std::to_string(name.size())};
  return info;
}

// A file server's callback link: a client logged in as the file server that registered its link
// and records every event the server sends on it.
class FileServerPeer {
 public:
  FileServerPeer(ServerHost& host, const std::string& name, const std::string& password) {
    client_ = LogIn(host, name, password, &login_);
    // After a failed log-in there is no handler and key_ stays default-constructed; Login() tells
    // the test why.
    if (!client_->IsLoggedIn()) return;
    client_->Connection()->OnCommandReceived.Set(
        [this](const TcpConnection::Ptr&, std::shared_ptr<json::Record> record) {
          if (auto* event = dynamic_cast<FileServerEvent*>(record.get())) {
            std::lock_guard guard(lock_);
            // A null name is stored as "<null>", so it shows up in a comparison instead of passing
            // for an empty name.
            events_.push_back(event->EventName.value_or("<null>"));
            arrived_.notify_all();
          }
        });
    // Made once per peer and sent by Register, so comparing it with the key the server holds tells
    // which peer's link is the registered one.
    key_ = Crypto::GenerateTavrinKey(Base64::Encode(Crypto::RandomBytes(16)));
  }

  RegisterFSResult Register() { return client_->RegisterFS("127.0.0.1:9999", key_); }

  // Waits until at least `count` events arrived; the events so far.
  std::vector<std::string> Events(std::size_t count) {
    // On a timeout the events so far are returned all the same, and the caller's comparison then
    // shows what is missing. A count of 0 returns at once.
    std::unique_lock guard(lock_);
    arrived_.wait_for(guard, 10s, [&] { return events_.size() >= count; });
    return events_;
  }
  void ClearEvents() {
    std::lock_guard guard(lock_);
    events_.clear();
  }

  TavrinClient& Client() { return *client_; }
  const TavrinResult& Login() const { return login_; }
  const TavrinKey& Key() const { return key_; }

 private:
  std::unique_ptr<TavrinClient> client_;
  TavrinResult login_;
  TavrinKey key_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<std::string> events_;
};

class TavrinClientFileServerTest : public AdminSessionTest {
 protected:
  fs::path Root() const { return fs::path(host_->Server().RootPath()); }

  // Reads the file on disk rather than the server's memory, so the tests see what has been
  // persisted. If it does not load, the test is marked failed and an empty database stands in for
  // it, which spares the callers a null check.
  FileServerDatabase StoredDatabase() {
    auto database = Utils::LoadAndDeserializeFromFile<FileServerDatabase>((Root() / "FileServerDatabase.json").string(),
                                                                          std::nullopt, false);
    EXPECT_TRUE(database) << "FileServerDatabase.json loads";
    return database ? *database : FileServerDatabase();
  }

  // The password is the name plus "-pass", so "FS-2" logs in with "FS-2-pass".
  void Declare(const std::string& name, bool backup = false) {
    ASSERT_EQ(admin_->CreateFSInfo(Info(name, backup), name + "-pass").Code, ResultCode::Ok);
  }
};

TEST_F(TavrinClientFileServerTest, TheDefaultFileServerIsDeclaredAtEveryStartAndBecomesPrimaryOfNewRepositories) {
  const FileServerDatabase database = StoredDatabase();
  // The returned pointer refers to a record of the database it was asked of, so that copy is kept
  // in a local for as long as the pointer is used.
  const FileServerInfo* stored = database.GetFileServerInfo("FS-DEFAULT");
  ASSERT_NE(stored, nullptr);
  EXPECT_FALSE(stored->BackupServer);
  ASSERT_EQ(stored->Endpoints->size(), 1u);
  EXPECT_TRUE((*stored->Endpoints)[0]->ends_with(":8667")) << *(*stored->Endpoints)[0];

  auto users = ReadUserDatabase(admin_->GetUserDatabase());
  ASSERT_TRUE(users);
  // Declaring a file server also creates its user, and membership in the file servers' group is
  // what marks that user as one.
  const User* user = users->FindUserByName("FS-DEFAULT");
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(user->IsInGroup(TavrinStringExtension::TavrinHashCode(UserDatabase::FileServersGroupName)));

  ASSERT_EQ(admin_->CreateRepository("Game").Code, ResultCode::Ok);
  const FileServerDatabase bound = StoredDatabase();
  const auto* bindings = bound.GetFileServerRepositoryBindings("Game");
  ASSERT_NE(bindings, nullptr);
  EXPECT_EQ(bindings->GetPrimaryFSName(), "FS-DEFAULT");

  // A second start finds the record: still one, still bound.
  admin_.reset();
  host_->Restart();
  FileServerDatabase again = StoredDatabase();
  // Counts by name: a start that added the record again without looking for it would give 2.
  EXPECT_EQ(std::count_if(again.FileServers->begin(), again.FileServers->end(),
                          [](const FileServerInfo& info) { return info.Name == "FS-DEFAULT"; }),
            1);
  EXPECT_EQ(again.GetFileServerRepositoryBindings("Game")->GetPrimaryFSName(), "FS-DEFAULT");
}

TEST_F(TavrinClientFileServerTest, ARegisteredFileServerHearsEveryChangeInOrder) {
  Declare("FS-2");
  // The clash is reported as an existing user, since the first declaration already created a user
  // named FS-2.
  EXPECT_EQ(admin_->CreateFSInfo(Info("FS-2"), "other").Code, ResultCode::UserAlreadyExists);

  FileServerPeer peer(*host_, "FS-2", "FS-2-pass");
  ASSERT_EQ(peer.Login().Code, ResultCode::Ok) << peer.Login().ToString();
  ASSERT_EQ(peer.Register().Code, ResultCode::Ok);
  // FS-DEFAULT is declared but has no link here, so it is not among the names.
  EXPECT_EQ(host_->Server().FileServers().Names(), std::vector<std::string>{"FS-2"});

  ASSERT_EQ(admin_->CreateRepository("Game").Code, ResultCode::Ok);
  ASSERT_EQ(admin_->CreateUserGroup("Artists").Code, ResultCode::Ok);
  // A repository has one primary file server: FS-DEFAULT already is.
  EXPECT_EQ(admin_->SetFSAccessToRepository("FS-2", "Game", FileServerAccess::Primary).Code,
            ResultCode::FileServerPrimaryAccessAlreadyTaken);
  ASSERT_EQ(admin_->SetFSAccessToRepository("FS-2", "Game", FileServerAccess::Secondary).Code, ResultCode::Ok);
  ASSERT_EQ(admin_->UpdateFSInfo(Info("FS-2", true)).Code, ResultCode::Ok);

  // Creating the repository raises the first two events, as it also binds FS-DEFAULT; the user
  // group raises UDBChanged; the secondary binding and the record update raise one FSDBChanged
  // each. That makes 2 + 1 + 1 + 1 = 5. The refused Primary request accounts for none, and FS-2's
  // own declaration came before the link was registered.
  const std::vector<std::string> expected{"FSDBChanged", "RepositoryCreated", "UDBChanged", "FSDBChanged",
                                          "FSDBChanged"};
  EXPECT_EQ(peer.Events(expected.size()), expected);

  auto table = host_->Server().FileServers().GetFSConnectionsForRepository("Game");
  ASSERT_TRUE(table);
  // FS-DEFAULT is bound but not registered here: only connected file servers appear.
  EXPECT_EQ(table->Primary, "");
  EXPECT_EQ(table->Secondaries, std::vector<std::string>{"FS-2"});
  // The stored binding still names FS-DEFAULT as primary; the lookup gives null because that file
  // server has no connection.
  EXPECT_EQ(host_->Server().FileServers().GetPrimaryFSForRepository("Game"), nullptr);
  auto connection = host_->Server().FileServers().GetFSConnectionByName("FS-2");
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->Key(), peer.Key());

  FileServerDatabase stored = StoredDatabase();
  // The backup flag of the record and the access to a repository are independent: FS-2 is now a
  // backup server and still Secondary for Game.
  EXPECT_TRUE(stored.GetFileServerInfo("FS-2")->BackupServer);
  EXPECT_EQ(stored.GetFileServerRepositoryBindings("Game")->GetSecondaryFSNames(), std::vector<std::string>{"FS-2"});
}

TEST_F(TavrinClientFileServerTest, RegisteringAgainReplacesTheFirstCallbackConnection) {
  Declare("FS-2");
  FileServerPeer first(*host_, "FS-2", "FS-2-pass");
  ASSERT_EQ(first.Register().Code, ResultCode::Ok);
  FileServerPeer second(*host_, "FS-2", "FS-2-pass");
  ASSERT_EQ(second.Register().Code, ResultCode::Ok);

  // The client may see the server's close as an orderly end or as a fault, so either one counts.
  EXPECT_TRUE(
      WaitUntil([&] { return !first.Client().IsConnectionOpened() || first.Client().IsConnectionFaulted(); }, 10s))
      << "the first callback connection is closed";
  EXPECT_EQ(host_->Server().FileServers().Names(), std::vector<std::string>{"FS-2"});
  // Both peers have the same name, so the key is what shows that the second link took the place.
  EXPECT_EQ(host_->Server().FileServers().GetFSConnectionByName("FS-2")->Key(), second.Key());

  ASSERT_EQ(admin_->CreateUserGroup("Artists").Code, ResultCode::Ok);
  EXPECT_EQ(second.Events(1), std::vector<std::string>{"UDBChanged"});
  // Read after the second peer has received the event. The count of 0 makes this a look at what is
  // there, without a wait of 10 seconds.
  EXPECT_TRUE(first.Events(0).empty());
}

TEST_F(TavrinClientFileServerTest, RefusalsOfFileServerRequests) {
  Declare("FS-2");
  // A plain group for bobby, so that he is neither an administrator nor a member of FileServers.
  ASSERT_EQ(admin_->CreateUserGroup("Staff").Code, ResultCode::Ok);
  ASSERT_EQ(admin_
                ->CreateUser("bobby", "bobby", "Password", std::string("Bob.Pass-1"), false, std::nullopt, "Staff",
                             NullableStringList{std::string("Staff")})
                .Code,
            ResultCode::Ok);
  auto bobby = LogIn(*host_, "bobby", "Bob.Pass-1");
  ASSERT_TRUE(bobby->IsLoggedIn());

  struct Case {
    const char* what;
    // The calls are wrapped and run one by one in the loop below. RegisterFS returns a type of its
    // own, so its cases pass on just the code to fit this signature.
    std::function<TavrinResult()> run;
    ResultCode expected;
  };
  // No repository "Game" exists in this test. The two binding cases therefore also show that the
  // unknown file server and the missing rights are reported ahead of the unknown repository.
  const Case cases[] = {
      {"deleting FS-DEFAULT", [&] { return admin_->DeleteFSInfo("FS-DEFAULT"); },
       ResultCode::FileServerCannotBeDeleted},
      {"deleting an unknown file server", [&] { return admin_->DeleteFSInfo("FS-9"); },
       ResultCode::FileServerDoesNotExist},
      {"updating an unknown file server", [&] { return admin_->UpdateFSInfo(Info("FS-9")); },
       ResultCode::FileServerDoesNotExist},
      {"binding an unknown file server",
       [&] { return admin_->SetFSAccessToRepository("FS-9", "Game", FileServerAccess::Secondary); },
       ResultCode::FileServerDoesNotExist},
      {"declaring without a record", [&] { return admin_->CreateFSInfo(std::nullopt, "x"); },
       ResultCode::InvalidParameters},
      {"a non-administrator declaring", [&] { return bobby->CreateFSInfo(Info("FS-3"), "pass"); },
       ResultCode::AdminError},
      {"a non-administrator binding",
       [&] { return bobby->SetFSAccessToRepository("FS-2", "Game", FileServerAccess::Backup); },
       ResultCode::AdminError},
      {"a user outside FileServers registering",
       [&] { return TavrinResult(bobby->RegisterFS("127.0.0.1:1", TavrinKey()).Code); },
       ResultCode::FileServerDoesNotExist},
      {"an administrator registering",
       [&] { return TavrinResult(admin_->RegisterFS("127.0.0.1:1", TavrinKey()).Code); },
       ResultCode::FileServerDoesNotExist},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run().Code, c.expected) << c.what;
  EXPECT_TRUE(host_->Server().FileServers().Names().empty());
  // The two are FS-DEFAULT and FS-2: the refused requests neither added nor removed a record.
  EXPECT_EQ(StoredDatabase().FileServers->size(), 2u);
}

TEST_F(TavrinClientFileServerTest, DeletingAFileServerRemovesItsUserAndBindings) {
  Declare("FS-2");
  ASSERT_EQ(admin_->CreateRepository("Game").Code, ResultCode::Ok);
  ASSERT_EQ(admin_->SetFSAccessToRepository("FS-2", "Game", FileServerAccess::Backup).Code, ResultCode::Ok);
  ASSERT_EQ(admin_->DeleteFSInfo("FS-2").Code, ResultCode::Ok);

  FileServerDatabase stored = StoredDatabase();
  EXPECT_EQ(stored.GetFileServerInfo("FS-2"), nullptr);
  // The repository's own binding entry remains; just FS-2's access is taken out of it.
  EXPECT_EQ(stored.GetFileServerRepositoryBindings("Game")->AccessPerFS->Find("FS-2"), nullptr);
  auto users = ReadUserDatabase(admin_->GetUserDatabase());
  ASSERT_TRUE(users);
  EXPECT_EQ(users->FindUserByName("FS-2"), nullptr);
  TavrinResult login;
  // The returned client is dropped at once, as the outcome is what matters: the deleted file
  // server's former password no longer logs in.
  LogIn(*host_, "FS-2", "FS-2-pass", &login);
  EXPECT_NE(login.Code, ResultCode::Ok);
}

// ---- Backup data ------------------------------------------------------------------------------

TEST_F(TavrinClientFileServerTest, BackupDataGoesOnlyToABackupFileServerAndItsKeysNeverReachTheLog) {
  ASSERT_EQ(admin_->CreateRepository("Game").Code, ResultCode::Ok);
  Declare("FS-2");
  Declare("BK-1", true);
  // A change-list metadata file deep below branch main.
  const fs::path metadata = Root() / "Repos" / "Game" / "Branches" / "main" / "ChangeListMetadata" / "1" / "1001.json";
  // The directories have to exist first, because an ofstream does not create them.
  fs::create_directories(metadata.parent_path());
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the server collects it.
  std::ofstream(metadata) << R"({"Id":1001})";
  // Lies beside the metadata file to show that the listing leaves it out: a single entry is
  // expected below.
  std::ofstream(metadata.parent_path() / "notes.txt") << "not metadata";

  // Administrator rights are not enough, and neither is being a file server whose record lacks the
  // backup flag, as FS-2 shows next.
  EXPECT_EQ(admin_->GetServerBackupData().Code, ResultCode::BackupServerAccessDenied);
  FileServerPeer secondary(*host_, "FS-2", "FS-2-pass");
  EXPECT_EQ(secondary.Client().GetServerBackupData().Code, ResultCode::BackupServerAccessDenied);

  FileServerPeer backup(*host_, "BK-1", "BK-1-pass");
  ASSERT_EQ(backup.Register().Code, ResultCode::Ok);
  GetServerBackupDataResult data = backup.Client().GetServerBackupData();
  ASSERT_EQ(data.Code, ResultCode::Ok) << data.ToString();

  // The texts are the server's own files.
  auto fileText = [&](const char* name) { return Utils::ReadAllText(Root() / name).value_or("<missing>"); };
  EXPECT_EQ(data.UserDatabase, fileText("UserDatabase.json"));
  EXPECT_EQ(data.FSDatabase, fileText("FileServerDatabase.json"));
  EXPECT_EQ(data.Rules, fileText("Rules.json"));
  EXPECT_EQ(data.RepositoryMaps, fileText("RepositoryMaps.json"));
  ASSERT_EQ(data.RepositoryDescriptions->size(), 1u);
  EXPECT_EQ((*data.RepositoryDescriptions)[0].Name, "Game");

  // The same data key opens both the Keys text of the reply and the server's "keys" file. The
  // decrypted text has to equal the stored map serialized again.
  const TavrinKey dataKey = Crypto::GenerateTavrinKey(std::string(ServerSettings::kDefaultDataKeyPassphrase));
  ASSERT_TRUE(data.Keys);
  auto keys = Crypto::DecryptString(*data.Keys, dataKey);
  ASSERT_TRUE(keys);
  auto storedKeys =
      Utils::LoadAndDeserializeFromFile<std::map<std::int32_t, TavrinKey>>((Root() / "keys").string(), dataKey, false);
  ASSERT_TRUE(storedKeys);
  EXPECT_EQ(*keys, Utils::SerializeJson(*storedKeys, true));

  auto files =
      Utils::DeserializeFromJsonString<OrderedMap<std::string, std::string>>(data.ChangeListMetadataFiles.value_or(""));
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  // The listing is keyed by the path relative to the server's root, written with forward slashes,
  // and holds the file's text unchanged.
  EXPECT_EQ(files->begin()->first, "Repos/Game/Branches/main/ChangeListMetadata/1/1001.json");
  EXPECT_EQ(files->begin()->second, R"({"Id":1001})");

  // Neither the encrypted keys, nor any user key, nor the file server's own key is in the log.
  const std::string log = TestLog::Instance().Content();
  // The log is searched for the exact text sent in the reply, then for the Base64 form of the
  // peer's key and of each stored user key.
  EXPECT_EQ(log.find(*data.Keys), std::string::npos);
  EXPECT_EQ(log.find(Base64::Encode(*backup.Key().DerivedBytes)), std::string::npos);
  for (const auto& [id, key] : *storedKeys)
    EXPECT_EQ(log.find(Base64::Encode(*key.DerivedBytes)), std::string::npos) << "key of user " << id;
}

TEST_F(TavrinClientFileServerTest, BackupDataOfAServerWithoutRepositoriesHasEmptyListings) {
  Declare("BK-1", true);
  FileServerPeer backup(*host_, "BK-1", "BK-1-pass");
  // The peer has not called Register: logging in as a declared backup file server is enough to get
  // the data.
  GetServerBackupDataResult data = backup.Client().GetServerBackupData();
  ASSERT_EQ(data.Code, ResultCode::Ok);
  // With nothing to list, the reply still carries an empty list and a JSON text that parses to an
  // empty map, so a reader needs no special case for missing values.
  EXPECT_TRUE(data.RepositoryDescriptions->empty());
  auto files =
      Utils::DeserializeFromJsonString<OrderedMap<std::string, std::string>>(data.ChangeListMetadataFiles.value_or(""));
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

}  // namespace
}  // namespace tavrin::clienttest

// Submissions against a real server engine, with the repository's primary file server played by a
// client logged in under the file server's name: its callback link accepts the push contracts the
// server registers, and a second link of the same file server reports the finished upload.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Client/tests/ClientTestSupport.h"
#include "Common/crypto/Base64.h"
#include "Common/files/UtilsPaths.h"
#include "Server/repository/Branch.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"

namespace tavrin::clienttest {
namespace {

using namespace std::chrono_literals;

// Follows a submission from the opened file operation to the change list file on the server's
// disk. A test opens operations, submits their ids and, when content has to be uploaded, lets the
// peer report the outcome of the contract it was handed. The peer has to be registered before such
// a submission, or the server finds no file server to upload to. The change list is written some
// time after the reply, so the tests poll for its file and for the progress result. What the peer
// receives arrives on a reader thread and is shared with the test under one mutex.
constexpr const char* kSubmitWorkspace = "ws-1";

// The endpoint is the same text that ContractPeer passes to RegisterFS.
FileServerInfo SubmitServerInfo(const std::string& name) {
  FileServerInfo info;
  info.Name = name;
  info.Endpoints = NullableStringList{"127.0.0.1:9999"};
  return info;
}

// The UID is derived from the path, so two users' operations on "/src/a.txt" carry the same UID,
// and a test can compute the digest map's key from the path alone. The revision is the one the
// operation starts from: 0 for a file not yet in the repository.
std::shared_ptr<FileOperation> Op(const std::string& op, const std::string& file, std::uint32_t revision) {
  return std::make_shared<FileOperation>(kRepo, kBranch, 1, kSubmitWorkspace, file, Utils::GenerateUID(file), op,
                                         revision);
}

// A file server: a callback link that accepts every push contract (or refuses them all), and a
// user link for its reports.
class ContractPeer {
 public:
  // Both links log in under the same name. The server's pushes come in on callback_, while
  // Complete sends its requests on reports_.
  ContractPeer(ServerHost& host, const std::string& name, const std::string& password) {
    callback_ = LogIn(host, name, password);
    reports_ = LogIn(host, name, password);
    callback_->Connection()->OnCommandReceived.Set(
        [this](const TcpConnection::Ptr& link, std::shared_ptr<json::Record> record) {
          // The handler runs on the link's reader thread while the test thread calls Refuse,
          // Contracts or WaitForEvent, so the lock covers the whole dispatch.
          std::lock_guard guard(lock_);
          if (auto* contract = dynamic_cast<FileServerPushContractRequest*>(record.get())) {
            contracts_.push_back(*contract);
            // The push is a request and the server acts on the reply: Ok lets the submission go
            // ahead, Failed makes the submitter get FileServerNotAvailable. A refused contract is
            // still recorded. Events get no reply.
            link->SendCommand(std::make_shared<TavrinResult>(accept_ ? ResultCode::Ok : ResultCode::Failed));
          } else if (auto* event = dynamic_cast<FileServerEvent*>(record.get())) {
            events_.push_back(event->EventName.value_or(""));
          }
          changed_.notify_all();
        });
    // A fresh random key for each peer, derived from the Base64 text of 16 random bytes.
    const TavrinKey key = Crypto::GenerateTavrinKey(Base64::Encode(Crypto::RandomBytes(16)));
    // Registration comes last, so the handler is in place before the server can push to this link.
    // A constructor cannot use gtest's ASSERT macros, so the code is kept for the test to check
    // through Registered().
    registered_ = callback_->RegisterFS("127.0.0.1:9999", key).Code;
  }
  // The links go first: their reader threads run the handler above, which uses the members below.
  ~ContractPeer() {
    callback_.reset();
    reports_.reset();
  }

  ResultCode Registered() const { return registered_; }
  void Refuse() {
    std::lock_guard guard(lock_);
    accept_ = false;
  }
  // Returns a copy taken under the lock, so the test can read it while the reader thread goes on
  // appending.
  std::vector<FileServerPushContractRequest> Contracts() {
    std::lock_guard guard(lock_);
    return contracts_;
  }
  // Searches everything received so far, so an event that came before the call counts too. Returns
  // false if the name has not turned up within 10 seconds.
  bool WaitForEvent(const std::string& name) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 10s,
                             [&] { return std::find(events_.begin(), events_.end(), name) != events_.end(); });
  }
  // Reports the outcome of an upload as the file server would; no bytes are transferred. The map
  // gives the digest for a file's UID, and the returned Code is the server's verdict on the
  // report.
  TavrinResult Complete(std::uint64_t contractId, ResultCode code, FileDigestMap md5s = {}) {
    return reports_->FileTransferContractCompletion(kRepo, kBranch, contractId, std::nullopt, code, md5s);
  }

 private:
  std::unique_ptr<TavrinClient> callback_;
  std::unique_ptr<TavrinClient> reports_;
  ResultCode registered_ = ResultCode::Failed;
  // Guards accept_, contracts_ and events_. registered_ is written in the constructor alone and
  // needs no lock.
  std::mutex lock_;
  std::condition_variable changed_;
  bool accept_ = true;
  std::vector<FileServerPushContractRequest> contracts_;
  std::vector<std::string> events_;
};

class TavrinClientFileServerSubmitTest : public AdminSessionTest {
 protected:
  void SetUp() override {
    AdminSessionTest::SetUp();
    ASSERT_EQ(admin_->CreateRepository(kRepo).Code, ResultCode::Ok);
    // FS-2 serves the repository in place of the default file server.
    ASSERT_EQ(admin_->CreateFSInfo(SubmitServerInfo("FS-2"), "FS-2-pass").Code, ResultCode::Ok);
    // FS-DEFAULT became primary when the repository was created. It must give that up before the
    // next line, because a repository takes one primary and a second one is refused.
    ASSERT_EQ(admin_->SetFSAccessToRepository("FS-DEFAULT", kRepo, FileServerAccess::NoAccess).Code, ResultCode::Ok);
    ASSERT_EQ(admin_->SetFSAccessToRepository("FS-2", kRepo, FileServerAccess::Primary).Code, ResultCode::Ok);
    // bobby belongs to Admin, so the refusals he meets in the tests come from the submission rules
    // and not from missing administrator rights.
    ASSERT_EQ(admin_
                  ->CreateUser("bobby", "bobby", "Password", std::string("Bob.Pass-1"), false, std::nullopt, "Admin",
                               NullableStringList{std::string("Admin")})
                  .Code,
              ResultCode::Ok);
  }

  // Opens one operation for the client; its id.
  std::uint64_t Open(TavrinClient& client, const std::shared_ptr<FileOperation>& op) {
    FileOperationList list;
    list.FileOps = FileOperationArray{op};
    FileOpResult opened = client.FileOp(kRepo, kBranch, list);
    // A non-fatal check, since ASSERT needs a void function. The 0 returned below for an empty
    // answer lets a test stop on it with ASSERT_NE.
    EXPECT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
    if (!opened.FileOpsToAdd || opened.FileOpsToAdd->empty()) return 0;
    return opened.FileOpsToAdd->front()->SID;
  }

  SubmitFileOpsResult Submit(TavrinClient& client, std::vector<FileOperationSubmitInfo> infos,
                             const std::string& description = "a change") {
    return client.SubmitFileOperations(kSubmitWorkspace, kRepo, kBranch, description, infos);
  }

  // Path of the change list on the server's disk. The tests take the file's appearance as the sign
  // that a submission has been completed.
  fs::path ChangeListFile(std::uint64_t clid) const {
    return fs::path(host_->Server().RootPath()) / "Repos" / kRepo / "Branches" / kBranch / "ChangeLists" /
           Branch::ChangeListFileRelativePath(clid);
  }

  // Asked through the administrator's client, yet the answer also holds other users' operations,
  // as bobby's in the first test. A missing list is read as empty.
  std::vector<std::uint64_t> PendingIds() {
    RequestFileOpsResult pending = admin_->RequestFileOps(kRepo, kBranch, {});
    EXPECT_EQ(pending.Code, ResultCode::Ok);
    return pending.FileOpIDs.value_or(std::vector<std::uint64_t>());
  }
};

TEST_F(TavrinClientFileServerSubmitTest, AnUploadReportedByTheFileServerBecomesAChangeList) {
  ContractPeer fileServer(*host_, "FS-2", "FS-2-pass");
  ASSERT_EQ(fileServer.Registered(), ResultCode::Ok);
  const std::uint64_t id = Open(*admin_, Op("add", "/src/a.txt", 0));
  ASSERT_NE(id, 0u);

  // The 1 and the 5 are the new revision and the size; they come back below as Revision and Size
  // of the file in the contract.
  SubmitFileOpsResult submitted = Submit(*admin_, {FileOperationSubmitInfo(id, 1, 5, 77)});
  ASSERT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
  ASSERT_TRUE(submitted.FTContract);
  const FileServerPushContractRequest& contract = *submitted.FTContract;
  EXPECT_GE(submitted.AssignedId, 1000u);
  EXPECT_EQ(contract.ChangeListId, submitted.AssignedId);
  EXPECT_EQ(contract.FSName, "FS-2");
  EXPECT_EQ(contract.Username, kAdminName);
  EXPECT_EQ(contract.ServerName, "TEST");
  EXPECT_GT(contract.Token, 0);
  ASSERT_EQ(contract.FilesToTransfer->size(), 1u);
  EXPECT_EQ((*contract.FilesToTransfer)[0].Filename, "/src/a.txt");
  EXPECT_EQ((*contract.FilesToTransfer)[0].Revision, 1u);
  EXPECT_EQ((*contract.FilesToTransfer)[0].Size, 5);
  // The file server holds the same contract.
  ASSERT_EQ(fileServer.Contracts().size(), 1u);
  // No wait is needed here: the server needs the peer's answer to the push before it can answer
  // Submit with Ok, so the contract was recorded by then.
  EXPECT_EQ(fileServer.Contracts()[0].Id, contract.Id);
  EXPECT_EQ(fileServer.Contracts()[0].Token, contract.Token);

  // ActualResult is the state of the submission; Code, checked further down, is the answer to the
  // query itself.
  EXPECT_EQ(admin_->QuerySubmissionProgress(kRepo, kBranch, contract.Id).ActualResult,
            ResultCode::FileTransferContinue);
  // While it uploads, nobody else submits that file.
  auto bobby = LogIn(*host_, "bobby", "Bob.Pass-1");
  // Opening the same file is allowed during the upload; it is the submit that is locked out.
  const std::uint64_t other = Open(*bobby, Op("add", "/src/a.txt", 0));
  SubmitFileOpsResult refused = Submit(*bobby, {FileOperationSubmitInfo(other, 1, 3, 9)});
  EXPECT_EQ(refused.Code, ResultCode::Failed);
  ASSERT_TRUE(refused.Errors);
  ASSERT_EQ(refused.Errors->size(), 1u);
  EXPECT_EQ((*refused.Errors)[0].ErrorCode, ResultCode::FileLockedOutForSubmit);

  // Only a file server reports completions, and only the one the contract went to.
  EXPECT_EQ(admin_->FileTransferContractCompletion(kRepo, kBranch, contract.Id, std::nullopt, ResultCode::Ok, {}).Code,
            ResultCode::Failed);
  // FS-3 is a real, registered file server, so its refusal shows that the sender is matched
  // against the contract and not just against the group of file servers.
  ASSERT_EQ(admin_->CreateFSInfo(SubmitServerInfo("FS-3"), "FS-3-pass").Code, ResultCode::Ok);
  ContractPeer stranger(*host_, "FS-3", "FS-3-pass");
  EXPECT_EQ(stranger.Complete(contract.Id, ResultCode::Ok).Code, ResultCode::Failed);
  EXPECT_EQ(admin_->QuerySubmissionProgress(kRepo, kBranch, contract.Id).ActualResult,
            ResultCode::FileTransferContinue);

  FileDigestMap md5s;
  // The key has to be the UID that Op gave the operation; the digest is then expected in the
  // change list's entry for that file.
  md5s.InsertOrAssign(Utils::GenerateUID("/src/a.txt"), UInt128(4242));
  ASSERT_EQ(fileServer.Complete(contract.Id, ResultCode::Ok, md5s).Code, ResultCode::Ok);
  EXPECT_TRUE(fileServer.WaitForEvent("NewRevisionsAvailable"));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(ChangeListFile(submitted.AssignedId)); }, 10s));
  EXPECT_TRUE(WaitUntil(
      [&] { return admin_->QuerySubmissionProgress(kRepo, kBranch, contract.Id).ActualResult == ResultCode::Ok; },
      10s));
  // The success is read once.
  EXPECT_EQ(admin_->QuerySubmissionProgress(kRepo, kBranch, contract.Id).Code, ResultCode::InvalidFTContractId);

  auto cl =
      Utils::LoadAndDeserializeFromFile<ChangeList>(ChangeListFile(submitted.AssignedId).string(), std::nullopt, false);
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->D, "a change");
  ASSERT_EQ(cl->O->size(), 1u);
  EXPECT_EQ((*cl->O)[0]->F, "/src/a.txt");
  EXPECT_EQ((*cl->O)[0]->MD5, UInt128(4242));
  // The submitted operation is gone, while bobby's refused one on the same file is still pending.
  EXPECT_EQ(PendingIds(), std::vector<std::uint64_t>{other});
}

TEST_F(TavrinClientFileServerSubmitTest, DeletesAndLocksCompleteWithoutTheFileServer) {
  // A first revision of the file, uploaded through FS-2.
  std::uint64_t firstClid = 0;
  {
    // The inner block ends the peer's links, so the rest of the test runs with no file server
    // connected. The wait for the change list stays inside it, because the operations that follow
    // build on revision 1.
    ContractPeer fileServer(*host_, "FS-2", "FS-2-pass");
    const std::uint64_t add = Open(*admin_, Op("add", "/b.txt", 0));
    SubmitFileOpsResult added = Submit(*admin_, {FileOperationSubmitInfo(add, 1, 1, 1)});
    ASSERT_EQ(added.Code, ResultCode::Ok);
    ASSERT_EQ(fileServer.Complete(added.FTContract->Id, ResultCode::Ok).Code, ResultCode::Ok);
    firstClid = added.AssignedId;
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(ChangeListFile(firstClid)); }, 10s));
  }
  const std::uint64_t lock = Open(*admin_, Op("lock", "/b.txt", 1));
  const std::uint64_t remove = Open(*admin_, Op("delete", "/b.txt", 1));

  // A stale revision is refused first.
  SubmitFileOpsResult stale = Submit(*admin_, {FileOperationSubmitInfo(remove, 1, 0, 0)});
  EXPECT_EQ(stale.Code, ResultCode::Failed);
  ASSERT_TRUE(stale.Errors);
  EXPECT_EQ((*stale.Errors)[0].ErrorCode, ResultCode::FileNotAtHeadRevision);

  // The lock keeps revision 1 because it creates none, while the delete makes revision 2. Neither
  // has content to upload, so no contract comes back.
  SubmitFileOpsResult submitted =
      Submit(*admin_, {FileOperationSubmitInfo(lock, 1, 0, 0), FileOperationSubmitInfo(remove, 2, 0, 0)});
  ASSERT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
  EXPECT_FALSE(submitted.FTContract);
  EXPECT_GT(submitted.AssignedId, firstClid);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(ChangeListFile(submitted.AssignedId)); }, 10s));
  auto cl =
      Utils::LoadAndDeserializeFromFile<ChangeList>(ChangeListFile(submitted.AssignedId).string(), std::nullopt, false);
  ASSERT_TRUE(cl);
  ASSERT_EQ(cl->O->size(), 1u) << "the lock is retired, not recorded";
  EXPECT_EQ(*(*cl->O)[0]->Op, "delete");
  EXPECT_TRUE(WaitUntil([&] { return PendingIds().empty(); }, 10s));
}

TEST_F(TavrinClientFileServerSubmitTest, RefusedSubmissions) {
  const std::uint64_t add = Open(*admin_, Op("add", "/c.txt", 0));
  // An empty error means that just the result code is compared; otherwise exactly one error with
  // that code is expected.
  struct Case {
    const char* what;
    std::vector<FileOperationSubmitInfo> infos;
    ResultCode code;
    std::optional<ResultCode> error;
  };
  // The cases share one open operation, which works because a refusal leaves it pending. add +
  // 1000 is an id that was not opened, and revision 2 fails because an add from revision 0 has to
  // produce revision 1.
  const Case cases[] = {
      {"no operations", {}, ResultCode::Failed, std::nullopt},
      {"an unknown operation",
       {FileOperationSubmitInfo(add + 1000, 1, 0, 0)},
       ResultCode::Failed,
       ResultCode::InvalidFileOperation},
      {"a new file not at revision 1",
       {FileOperationSubmitInfo(add, 2, 0, 0)},
       ResultCode::Failed,
       ResultCode::InvalidFileOperation},
      // No registered primary file server.
      {"no file server to upload to",
       {FileOperationSubmitInfo(add, 1, 4, 1)},
       ResultCode::FileServerNotAvailable,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SubmitFileOpsResult result = Submit(*admin_, c.infos);
    EXPECT_EQ(result.Code, c.code) << c.what;
    if (c.error) {
      ASSERT_TRUE(result.Errors && result.Errors->size() == 1) << c.what;
      EXPECT_EQ((*result.Errors)[0].ErrorCode, *c.error) << c.what;
    }
  }

  // A file server that refuses the contract: nothing is locked out, the operation stays pending.
  ContractPeer fileServer(*host_, "FS-2", "FS-2-pass");
  fileServer.Refuse();
  EXPECT_EQ(Submit(*admin_, {FileOperationSubmitInfo(add, 1, 4, 1)}).Code, ResultCode::FileServerNotAvailable);
  EXPECT_EQ(PendingIds(), std::vector<std::uint64_t>{add});

  // Another user's operation cannot be submitted.
  auto bobby = LogIn(*host_, "bobby", "Bob.Pass-1");
  // The owner check answers before the file server is involved: the peer still refuses contracts,
  // yet the error is InvalidUser.
  SubmitFileOpsResult foreign = Submit(*bobby, {FileOperationSubmitInfo(add, 1, 4, 1)});
  ASSERT_TRUE(foreign.Errors && foreign.Errors->size() == 1);
  EXPECT_EQ((*foreign.Errors)[0].ErrorCode, ResultCode::InvalidUser);
}

TEST_F(TavrinClientFileServerSubmitTest, ALaterSubmitOfTheSameUserDropsTheEarlierContract) {
  ContractPeer fileServer(*host_, "FS-2", "FS-2-pass");
  const std::uint64_t first = Open(*admin_, Op("add", "/d1.txt", 0));
  const std::uint64_t second = Open(*admin_, Op("add", "/d2.txt", 0));
  SubmitFileOpsResult one = Submit(*admin_, {FileOperationSubmitInfo(first, 1, 1, 1)});
  ASSERT_EQ(one.Code, ResultCode::Ok);
  // Both operations belong to the administrator, so this submit replaces contract one although the
  // files differ. The report on contract one is then refused, and its change list is not written.
  SubmitFileOpsResult two = Submit(*admin_, {FileOperationSubmitInfo(second, 1, 1, 1)});
  ASSERT_EQ(two.Code, ResultCode::Ok);
  EXPECT_EQ(fileServer.Complete(one.FTContract->Id, ResultCode::Ok).Code, ResultCode::Failed);
  // A failed upload releases its files; the progress stays running.
  EXPECT_EQ(fileServer.Complete(two.FTContract->Id, ResultCode::FileTransferCanceled).Code,
            ResultCode::FileTransferCanceled);
  EXPECT_EQ(admin_->QuerySubmissionProgress(kRepo, kBranch, two.FTContract->Id).ActualResult,
            ResultCode::FileTransferContinue);
  EXPECT_FALSE(fs::exists(ChangeListFile(one.AssignedId)));
  EXPECT_FALSE(fs::exists(ChangeListFile(two.AssignedId)));
  // The same operation at the same revision is accepted again, which shows that the canceled
  // upload left neither a lock nor a used-up revision behind.
  EXPECT_EQ(Submit(*admin_, {FileOperationSubmitInfo(second, 1, 1, 1)}).Code, ResultCode::Ok);
}

}  // namespace
}  // namespace tavrin::clienttest

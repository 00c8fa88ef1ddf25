// The push protocol against a real listener: a real TLS link per client, real files, real MD5s.
#include <filesystem>
#include <random>

#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/tests/FileStreamTestSupport.h"
#include "FileServer/tests/FileServerTestSupport.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

// Pushes files through the fixture's running file server and checks three outcomes: the answer to
// the client, the report left in reports_, and the files beneath root_. A test registers a
// contract tied to a client certificate, connects a link naming that contract's id, then sends
// blocks on it. Registration has to come first, since a link for an unknown contract gets closed.
// The cast below turns a logged report into a completion and gives null for another type or for a
// wait that timed out, so callers check it before use.
const FileTransferContractCompletionRequest* AsCompletion(const std::shared_ptr<const TavrinRequest>& report) {
  return dynamic_cast<const FileTransferContractCompletionRequest*>(report.get());
}

using FileServerPushTest = FileServerHostFixture;

// Contract and client list are built side by side from the same names, revisions and sizes,
// because the server holds the pushed segments against its contract. The generator's fixed seed
// gives the same sizes on each run.
TEST_F(FileServerPushTest, ManySmallFilesAndOneLargeFileArriveWithTheirMd5sInTheDepot) {
  const std::string local = folder_.Path() + "/local/";
  std::vector<PushTestClient::File> files;
  std::vector<FTFile> contractFiles;
  std::mt19937 random(7);
  for (int i = 0; i < 400; ++i) {
    // Sizes from empty to a few KiB; the empty files come as one empty segment.
    const std::size_t size = i % 50 == 0 ? 0 : random() % 9000;
    const std::string name = "dir" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
    WriteBytes(local + name, PatternBytes(i, size));
    // Revisions cycle through 1, 2 and 3, so f0 gets 1, f1 gets 2, f2 gets 3 and f3 gets 1 again.
    // The contract entry reads the revision back from this element, which keeps the two lists in
    // step.
    files.push_back({name, "/Src/" + name, static_cast<std::uint32_t>(1 + i % 3)});
    contractFiles.push_back(MakeFile("/Src/" + name, files.back().Revision, static_cast<std::int64_t>(size)));
  }
  // Spans several blocks: its segments are numbered 1.. over consecutive blocks.
  const std::size_t large = 25 * 1024 * 1024 + 123;
  WritePatternFile(local + "big.bin", 99, large);
  files.push_back({"big.bin", "/Dir/File.TXT", 3});
  contractFiles.push_back(MakeFile("/Dir/File.TXT", 3, static_cast<std::int64_t>(large)));

  PushTestClient client;
  ASSERT_TRUE(host_->PushContracts().RegisterContract(Contract(5001, contractFiles, client)).Succeeded());
  ASSERT_TRUE(Connect(client, 5001));
  EXPECT_EQ(client.PushFiles(5001, local, files), ResultCode::Ok);

  // The wait gives null after 60 seconds without a report; the cast passes that null on and the
  // assertion stops the test before anything is dereferenced.
  auto report = reports_.WaitFor(1);
  const auto* completion = AsCompletion(report);
  ASSERT_NE(completion, nullptr);
  EXPECT_EQ(completion->ResultCode, ResultCode::Ok);
  EXPECT_EQ(completion->ContractId, 5001u);
  // The report keeps the contract's own letter case, while the depot paths checked below are lower
  // case throughout.
  EXPECT_EQ(completion->RepositoryName, "Repo");
  EXPECT_EQ(completion->BranchName, "Main");
  ASSERT_TRUE(completion->MD5s);
  EXPECT_EQ(completion->MD5s->size(), files.size());
  // MD5s are keyed by the UID of the contract's file name, not of the depot path. For i = 0 the
  // name "/Src/dir0/f0.txt" with revision 1 lands at "srv/repos/repo/main/src/dir0/f0.txt,1", and
  // the depot index has to lead from that path's id back to the same path.
  for (const auto& file : files) {
    const auto* md5 = completion->MD5s->Find(Utils::GenerateUID(file.Filename));
    ASSERT_NE(md5, nullptr) << file.Filename;
    EXPECT_EQ(*md5, Utils::CalculateMD5(local + file.LocalPath)) << file.Filename;
    const std::string depotPath =
        Utils::ToLowerInvariant("srv/repos/repo/main" + file.Filename + "," + std::to_string(file.Revision));
    EXPECT_EQ(ReadBytes(root_ + depotPath), ReadBytes(local + file.LocalPath)) << depotPath;
    EXPECT_EQ(host_->Depot().FindFileRevision(FileServerDepot::DepotId(depotPath)), depotPath);
  }
  // Spelled out by hand, so that the lower-casing of "/Dir/File.TXT" is checked without the helper
  // used in the loop.
  EXPECT_TRUE(fs::exists(root_ + "srv/repos/repo/main/dir/file.txt,3"));
  // Checked without a further wait: once the last answer and the report are in, the contract and
  // its staging folder have to be gone already.
  EXPECT_FALSE(host_->PushContracts().IsRegistered(5001));
  EXPECT_FALSE(fs::exists(host_->Depot().StagingFolder(5001)));
}

TEST_F(FileServerPushTest, TwoFilesInOneBlockAndEmptyFilesInAFourByteFrame) {
  PushTestClient client;
  ASSERT_TRUE(host_->PushContracts()
                  .RegisterContract(Contract(6001, {MakeFile("/a.txt", 1, 3), MakeFile("/b.txt", 2, 2)}, client))
                  .Succeeded());
  ASSERT_TRUE(host_->PushContracts()
                  .RegisterContract(Contract(6002, {MakeFile("/e1", 1, 0), MakeFile("/e2", 1, 0)}, client))
                  .Succeeded());
  ASSERT_TRUE(Connect(client, 6001));
  // Makes a segment that is a whole file, index 1 of 1. It names its file by path and revision,
  // with FWR cleared; dp and ds are its offset and length within the block's raw bytes.
  auto segment = [](std::string f, std::int64_t r, std::int64_t dp, std::int64_t ds) {
    auto s = MakeSegment(std::move(f), 1, 1, dp, ds);
    s.FWR.reset();
    s.R = r;
    return std::optional<FileStreamBlock::Segment>(s);
  };
  // Five bytes shared by two files: offset 0, length 3 gives "abc" to a.txt, and offset 3, length
  // 2 gives "de" to b.txt. The second offset has to be the end of the first segment, as a gap is
  // refused.
  const std::vector<std::uint8_t> data{'a', 'b', 'c', 'd', 'e'};
  PushFileTransferBlockRequest both(
      6001, 0, FileStreamBlock::SegmentList{segment("/a.txt", 1, 0, 3), segment("/b.txt", 2, 3, 2)}, true, false);
  auto answer = client.SendBlock(both, &data);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Code, ResultCode::Ok);
  EXPECT_EQ(ReadBytes(root_ + "srv/repos/repo/main/a.txt,1"), "abc");
  EXPECT_EQ(ReadBytes(root_ + "srv/repos/repo/main/b.txt,2"), "de");

  // Contract 6002 names the first client's certificate, so the second link has to present the same
  // one or it would be closed.
  PushTestClient second(client.Certificate());
  ASSERT_TRUE(Connect(second, 6002));
  // Neither segment claims any of these four bytes, yet the frame is sent with them; the files
  // must still come out with size 0.
  const std::vector<std::uint8_t> four(4, 0);
  PushFileTransferBlockRequest empties(
      6002, 0, FileStreamBlock::SegmentList{segment("/e1", 1, 0, 0), segment("/e2", 1, 0, 0)}, true, false);
  answer = second.SendBlock(empties, &four);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Code, ResultCode::Ok);
  EXPECT_TRUE(fs::exists(root_ + "srv/repos/repo/main/e1,1"));
  EXPECT_EQ(fs::file_size(root_ + "srv/repos/repo/main/e2,1"), 0u);
}

// One bad block each: the answer, and the server told that the contract was cancelled.
TEST_F(FileServerPushTest, RefusedBlocksEndTheContractAndAreReportedCancelled) {
  // One row of the table: i, c, dp and ds go into the segment, completion and cancelled into the
  // block, user into the connection.
  struct Case {
    const char* name;
    std::int64_t blockId;
    std::string f;
    std::int32_t i, c;
    std::int64_t dp, ds;
    bool completion, cancelled, withRaw;
    std::string user;
    ResultCode expected;
  };
  // The contract is for "/a.txt", revision 1, 4 bytes. The block that fits it would have id 0,
  // segment 1 of 1, offset 0, length 4, completion set, not cancelled, from alice; each row
  // departs from that. The expected code is that of the answer, since the report says cancelled in
  // every row.
  const std::vector<Case> cases = {
      {"block id skips", 1, "/a.txt", 1, 1, 0, 4, true, false, true, "alice", ResultCode::InvalidParameters},
      {"segment index out of order", 0, "/a.txt", 2, 2, 0, 4, false, false, true, "alice",
       ResultCode::InvalidParameters},
      {"data offset with a gap", 0, "/a.txt", 1, 1, 1, 3, true, false, true, "alice", ResultCode::InvalidParameters},
      {"completion missing on the last block", 0, "/a.txt", 1, 1, 0, 4, false, false, true, "alice",
       ResultCode::InvalidParameters},
      {"completion before the file ends", 0, "/a.txt", 1, 2, 0, 2, true, false, true, "alice",
       ResultCode::InvalidParameters},
      {"another name than the contract's", 0, "/b.txt", 1, 1, 0, 4, true, false, true, "alice",
       ResultCode::InvalidParameters},
      {"another user's link", 0, "/a.txt", 1, 1, 0, 4, true, false, true, "mallory", ResultCode::InvalidParameters},
      {"cancelled by the pusher", 0, "/a.txt", 1, 1, 0, 4, true, true, true, "alice", ResultCode::FileTransferCanceled},
  };
  // Ids run from 7001, one per row. Reports pile up in one log across the rows, so the running
  // count picks out the newest, and the ContractId check below would show a row that reported
  // twice or not at all.
  std::uint64_t id = 7000;
  std::size_t reportsSeen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    PushTestClient client;
    ASSERT_TRUE(host_->PushContracts().RegisterContract(Contract(id, {MakeFile("/a.txt", 1, 4)}, client)).Succeeded());
    // Connecting succeeds even for mallory; the wrong user shows only in the answer to the block.
    ASSERT_TRUE(Connect(client, id, c.user));
    auto s = MakeSegment(c.f, c.i, c.c, c.dp, c.ds);
    s.FWR.reset();
    s.R = 1;
    const std::vector<std::uint8_t> raw{'d', 'a', 't', 'a'};
    PushFileTransferBlockRequest block(id, c.blockId, FileStreamBlock::SegmentList{s}, c.completion, c.cancelled);
    auto answer = client.SendBlock(block, c.withRaw ? &raw : nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Code, c.expected);
    // The pointer outlives the temporary returned by the wait because the log keeps its own
    // reference to each report.
    auto report = AsCompletion(reports_.WaitFor(++reportsSeen));
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->ContractId, id);
    EXPECT_EQ(report->ResultCode, ResultCode::FileTransferCanceled);
    EXPECT_FALSE(fs::exists(root_ + "srv/repos/repo/main/a.txt,1"));
  }
}

// Registration accepts this name; the refusal comes with the block. From srv/repos/repo/main two
// steps up lead to srv/repos, hence the first path checked at the end, and the second looks one
// folder higher.
TEST_F(FileServerPushTest, ANameClimbingOutOfTheBranchIsRefusedBeforeAnyByteIsWritten) {
  PushTestClient client;
  const std::string climbing = "/../../outside.txt";
  ASSERT_TRUE(host_->PushContracts().RegisterContract(Contract(8001, {MakeFile(climbing, 1, 4)}, client)).Succeeded());
  ASSERT_TRUE(Connect(client, 8001));
  auto s = MakeSegment(climbing, 1, 1, 0, 4);
  s.FWR.reset();
  s.R = 1;
  const std::vector<std::uint8_t> raw{'e', 'v', 'i', 'l'};
  auto answer =
      client.SendBlock(PushFileTransferBlockRequest(8001, 0, FileStreamBlock::SegmentList{s}, true, false), &raw);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Code, ResultCode::InvalidParameters);
  EXPECT_FALSE(fs::exists(root_ + "srv/repos/outside.txt,1"));
  EXPECT_FALSE(fs::exists(root_ + "srv/outside.txt,1"));
}

TEST_F(FileServerPushTest, ABlockCommandWithoutItsFrameIsAnsweredAtOnceThenCancelled) {
  PushTestClient client;
  ASSERT_TRUE(host_->PushContracts().RegisterContract(Contract(8101, {MakeFile("/a.txt", 1, 4)}, client)).Succeeded());
  ASSERT_TRUE(Connect(client, 8101));
  auto s = MakeSegment("/a.txt", 1, 1, 0, 4);
  s.R = 1;
  auto first =
      client.SendBlock(PushFileTransferBlockRequest(8101, 0, FileStreamBlock::SegmentList{s}, true, false), nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Code, ResultCode::InvalidParameters);
  // Nothing was sent for this one: the server follows its refusal with a second response of its
  // own accord, which has to be read before the next block's answer.
  auto second = std::dynamic_pointer_cast<PushFileTransferBlockResponse>(client.NextMessage());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Code, ResultCode::FileTransferCanceled);
  EXPECT_EQ(AsCompletion(reports_.WaitFor(1))->ResultCode, ResultCode::FileTransferCanceled);

  // The contract is gone: its blocks now name an unknown contract, and nothing more is reported.
  const std::vector<std::uint8_t> raw{'d', 'a', 't', 'a'};
  auto late =
      client.SendBlock(PushFileTransferBlockRequest(8101, 0, FileStreamBlock::SegmentList{s}, true, false), &raw);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Code, ResultCode::InvalidFTContractId);
  EXPECT_EQ(reports_.Count(), 1u);
}

TEST_F(FileServerPushTest, LinksAreRefusedForUnknownContractsAndOtherCertificates) {
  PushTestClient owner;
  ASSERT_TRUE(host_->PushContracts().RegisterContract(Contract(9001, {MakeFile("/a.txt", 1, 4)}, owner)).Succeeded());
  PushTestClient unknown(owner.Certificate());
  // The connection itself comes about for both clients; the refusal is seen as the server closing
  // the link afterwards.
  ASSERT_TRUE(Connect(unknown, 9999));
  EXPECT_TRUE(unknown.WaitUntilClosed());
  PushTestClient stranger;  // another certificate than the contract names
  ASSERT_TRUE(Connect(stranger, 9001));
  EXPECT_TRUE(stranger.WaitUntilClosed());
  // A stranger's attempt must not cost the owner the contract, which is used right after this.
  EXPECT_TRUE(host_->PushContracts().IsRegistered(9001));

  ASSERT_TRUE(Connect(owner, 9001));
  auto initiated = owner.Initiate(9001);
  ASSERT_TRUE(initiated);
  EXPECT_EQ(initiated->Code, ResultCode::Ok);
  // 10485760 is 10 * 1024 * 1024. Block ids start at 0.
  EXPECT_EQ(initiated->DesiredBlockSize, 10485760);
  EXPECT_EQ(initiated->CanReceivedUpToBlockId, 15);
  // A second initiation is refused but leaves the link open, as the request after it still gets an
  // answer.
  auto again = owner.Initiate(9001);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Code, ResultCode::InvalidParameters);
  auto other = owner.Initiate(4242);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Code, ResultCode::InvalidFTContractId);
}

TEST_F(FileServerPushTest, RegistrationRefusesContractsWithoutFilesTokenUserOrAFolderBeneathTheRoot) {
  PushTestClient client;
  struct Case {
    // Each spoil function breaks one field of an otherwise valid contract.
    const char* name;
    std::function<void(FileServerPushContractRequest&)> spoil;
  };
  const std::vector<Case> cases = {
      {"no files", [](auto& c) { c.FilesToTransfer->clear(); }},
      {"token 0", [](auto& c) { c.Token = 0; }},
      {"no user", [](auto& c) { c.Username = ""; }},
      {"server name climbing out", [](auto& c) { c.ServerName = ".."; }},
      {"branch climbing out", [](auto& c) { c.Branch = "../../x"; }},
  };
  // The contract is built afresh for each row so that no earlier damage carries over. The id can
  // stay the same because a refused registration leaves nothing behind. Climbing server and branch
  // names fail here already, unlike a climbing file name, which is refused only at its block.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto contract = Contract(9100, {MakeFile("/a.txt", 1, 4)}, client);
    c.spoil(contract);
    EXPECT_EQ(host_->PushContracts().RegisterContract(contract).Code, ResultCode::Failed);
    EXPECT_FALSE(host_->PushContracts().IsRegistered(9100));
  }
}

// No link is ever made, so expiry has to work for a contract whose client never came. The first
// pass, under the default limit, keeps the new contract; with a limit of zero the next pass ends
// it.
TEST_F(FileServerPushTest, AnIdleContractExpiresAndIsReportedCancelled) {
  PushTestClient client;
  ASSERT_TRUE(host_->PushContracts().RegisterContract(Contract(9201, {MakeFile("/a.txt", 1, 4)}, client)).Succeeded());
  host_->PushContracts().ExpireContracts();
  EXPECT_TRUE(host_->PushContracts().IsRegistered(9201));
  host_->PushContracts().SetIdleLimit(std::chrono::steady_clock::duration::zero());
  host_->PushContracts().ExpireContracts();
  EXPECT_FALSE(host_->PushContracts().IsRegistered(9201));
  auto report = AsCompletion(reports_.WaitFor(1));
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->ContractId, 9201u);
  EXPECT_EQ(report->ResultCode, ResultCode::FileTransferCanceled);
}

TEST_F(FileServerPushTest, StashAndAttachmentContractsWriteBeneathTheirOwnFolders) {
  PushTestClient client;
  auto stash = Contract(9301, {MakeFile("/Docs/Plan.md", 0, 2)}, client);
  stash.StashGUID = "5D0C5A5E-1111-4222-8333-944445555666";
  auto attachment = Contract(9302, {MakeFile("Notes.TXT", 0, 2)}, client);
  attachment.ContractPurpose = FileTransferContractPurpose::ChangeListMetadata;
  attachment.ChangeListId = 1234;
  ASSERT_TRUE(host_->PushContracts().RegisterContract(stash).Succeeded());
  ASSERT_TRUE(host_->PushContracts().RegisterContract(attachment).Succeeded());
  const std::vector<std::uint8_t> raw{'o', 'k'};
  // The stash goes first and is answered before the attachment is sent, which is why the first
  // report is expected to be the stash's. Each link borrows the certificate that both contracts
  // name.
  for (auto [id, name] : {std::pair<std::uint64_t, std::string>{9301, "/Docs/Plan.md"}, {9302, "Notes.TXT"}}) {
    PushTestClient link(client.Certificate());
    ASSERT_TRUE(Connect(link, id));
    auto s = MakeSegment(name, 1, 1, 0, 2);
    s.FWR.reset();
    auto answer =
        link.SendBlock(PushFileTransferBlockRequest(id, 0, FileStreamBlock::SegmentList{s}, true, false), &raw);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Code, ResultCode::Ok);
  }
  // A stash push is reported as a stash completion.
  EXPECT_NE(dynamic_cast<const StashFileTransferContractCompletionRequest*>(reports_.WaitFor(1).get()), nullptr);
  // A stash is filed under its lower-cased GUID, without repository or branch; an attachment under
  // its repository, branch and change list number. Neither path ends in a revision, unlike those
  // of a submit.
  const std::string stashPath = "srv/stashes/5d0c5a5e-1111-4222-8333-944445555666/docs/plan.md";
  const std::string attachmentPath = "srv/metadata/repo/main/cl/1234/notes.txt";
  EXPECT_EQ(ReadBytes(root_ + stashPath), "ok");
  EXPECT_EQ(ReadBytes(root_ + attachmentPath), "ok");
  EXPECT_TRUE(host_->Depot().FindFileRevision(FileServerDepot::DepotId(stashPath)));
  EXPECT_TRUE(host_->Depot().FindFileRevision(FileServerDepot::DepotId(attachmentPath)));
}

}  // namespace
}  // namespace tavrin::testing

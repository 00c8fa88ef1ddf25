/*
 * Plays the sending side of a push over one link. Connect opens it and presents the contract,
 * Initiate learns the window and the block size, and PushFiles then streams the blocks. The link's
 * handler queues incoming commands in messages_ under lock_, and the calling thread takes them out
 * through NextMessage, so replies are matched to requests only by their order. Connect has to come
 * first, since the sending and waiting calls go through link_.
 */
#include "TestSupport/PushTestClient.h"

#include <chrono>
#include <map>
#include <thread>

#include "Common/base/Version.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/FileStreamSplitter.h"
#include "TavrinSCM/fileserver/FileServerAuth.h"

namespace tavrin::testsupport {

PushTestClient::PushTestClient(X509Certificate certificate) : certificate_(std::move(certificate)) {
  if (!certificate_) certificate_ = Crypto::GenerateSelfSignedCertificate();
}

PushTestClient::~PushTestClient() {
  if (link_) link_->Close();
}

bool PushTestClient::Connect(const std::string& host, int port, const std::string& fileServerSha256,
                             std::uint64_t contractId, const std::string& user) {
  link_ = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::FileServerConnection(),
                                TcpConnectionTimeouts::Default(), false);
  // Set before the TLS set-up, so that a command arriving right after it finds the handler in
  // place.
  link_->OnCommandReceived.Set([this](const TcpConnection::Ptr&, std::shared_ptr<json::Record> record) {
    std::lock_guard guard(lock_);
    messages_.push_back(std::move(record));
    arrived_.notify_all();
  });
  if (!link_->SetUpAsClientSide(host, port, certificate_, false, fileServerSha256, std::nullopt)) return false;
  auto auth = std::make_shared<FileServerAuthPush>();
  auth->User = user;
  auth->Token = "push";
  auth->ClientVersion = Version::Current();
  auth->ContractId = contractId;
  return link_->SendCommand(auth);
}

bool PushTestClient::WaitUntilClosed() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMilliseconds);
  while (!link_->Terminated()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::shared_ptr<json::Record> PushTestClient::NextMessage() {
  std::unique_lock guard(lock_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMilliseconds);
  // The queue is looked at before the link's state, so messages that came in before the link ended
  // are still handed out.
  while (messages_.empty()) {
    if (link_->Terminated() || std::chrono::steady_clock::now() >= deadline) return nullptr;
    // The link's end shows in its state, not as a message: look again every few milliseconds.
    arrived_.wait_for(guard, std::chrono::milliseconds(20));
  }
  auto record = std::move(messages_.front());
  messages_.pop_front();
  return record;
}

std::shared_ptr<InitiatePushResult> PushTestClient::Initiate(std::uint64_t contractId) {
  if (!link_->SendCommand(std::make_shared<InitiatePushRequest>(contractId))) return nullptr;
  // A message of another type is taken off the queue too and gives null, as does a wait without a
  // message.
  return std::dynamic_pointer_cast<InitiatePushResult>(NextMessage());
}

std::shared_ptr<PushFileTransferBlockResponse> PushTestClient::SendBlock(const PushFileTransferBlockRequest& request,
                                                                         const std::vector<std::uint8_t>* raw) {
  // The bytes go ahead of the command that describes them; PushFiles keeps the same order.
  if (raw && !link_->SendRawData(*raw)) return nullptr;
  if (!link_->SendCommand(std::make_shared<PushFileTransferBlockRequest>(request))) return nullptr;
  return std::dynamic_pointer_cast<PushFileTransferBlockResponse>(NextMessage());
}

ResultCode PushTestClient::PushFiles(std::uint64_t contractId, const std::string& localRoot,
                                     const std::vector<File>& files, std::int64_t blockSize) {
  auto initiated = Initiate(contractId);
  if (!initiated) return ResultCode::Failed;
  if (initiated->Code != ResultCode::Ok) return initiated->Code;
  std::int64_t canSendBelow = initiated->CanReceivedUpToBlockId;
  // The smaller size wins: with blockSize 1000 and a DesiredBlockSize of 400, blocks hold at most
  // 400 bytes.
  const std::int64_t size = std::min<std::int64_t>(blockSize, initiated->DesiredBlockSize);

  std::vector<std::string> paths;
  std::map<std::string, const File*> byPath;
  for (const File& file : files) {
    paths.push_back(file.LocalPath);
    // Points into files, which outlives the map. The key is the path handed to the splitter, by
    // which its segments are looked up again below.
    byPath[file.LocalPath] = &file;
  }
  FileStreamSplitter splitter;
  splitter.InitializeAndGo(localRoot, paths, size);
  FileStreamBlock block;
  std::int64_t answersOwed = 0;
  ResultCode last = ResultCode::Failed;
  auto takeMessage = [&]() {
    auto response = std::dynamic_pointer_cast<PushFileTransferBlockResponse>(NextMessage());
    if (!response) return false;
    last = response->Code;
    // The window only grows: an answer with a lower bound than one already seen leaves it as it
    // is.
    if (response->CanReceivedUpToBlockId > canSendBelow) canSendBelow = response->CanReceivedUpToBlockId;
    // Unsolicited progress and block answers look alike; a block's answer is owed until one comes.
    if (answersOwed > 0) --answersOwed;
    return true;
  };
  while (splitter.FetchNextAvailableBlock(block)) {
    // The bound is exclusive: with canSendBelow at 4, block 3 goes out and block 4 waits here
    // until an answer raises the bound. Any code but FileTransferContinue ends the push early.
    while (block.BlockId >= canSendBelow) {
      if (!takeMessage()) return ResultCode::Failed;
      if (last != ResultCode::FileTransferContinue) return last;
    }
    // A copy, because the local paths are replaced by the contract's file names and revisions
    // before sending.
    FileStreamBlock::SegmentList segments = block.Segments.value_or(FileStreamBlock::SegmentList{});
    for (auto& segment : segments) {
      const File* file = byPath.at(*segment->F);
      segment->F = file->Filename;
      segment->R = file->Revision;
    }
    if (!link_->SendRawData(*block.Data, block.DataUsed)) return ResultCode::Failed;
    if (!link_->SendCommand(std::make_shared<PushFileTransferBlockRequest>(
            contractId, block.BlockId, std::move(segments), block.LastBlock, false)))
      return ResultCode::Failed;
    // Only after the send, which reads block.Data.
    FileStreamBuffers::Release(block);
    ++answersOwed;
  }
  // The fetch loop also ends when the splitter fails; then its own result is given instead of
  // waiting for a final answer.
  if (splitter.Status() != FileStreamStatus::Completed) return splitter.Result();
  // The answer of the last block ends the push: the first answer that does not ask for more.
  while (true) {
    // Blocks within the window go out without waiting, so several answers may be queued: after
    // three such blocks this may read two that ask for more, then the final one.
    if (!takeMessage()) return ResultCode::Failed;
    if (last != ResultCode::FileTransferContinue) return last;
  }
}

}  // namespace tavrin::testsupport

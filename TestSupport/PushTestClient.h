#pragma once
// A client that pushes files to a file server the way a workspace does: one TLS link presenting
// the push contract, InitiatePushRequest, then blocks of at most the asked size, each a raw-data
// frame followed by its PushFileTransferBlockRequest, never past the window the file server
// grants. Also sends single hand-made blocks for the protocol's error cases. Used by the file
// server's tests and benchmark.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Common/base/ResultCode.h"
#include "Common/crypto/X509Certificate.h"
#include "Common/net/TcpConnection.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"

namespace tavrin::testsupport {

class PushTestClient {
 public:
  // How long a wait for the file server's next message may take before the push is given up.
  static constexpr std::int32_t kReplyTimeoutMilliseconds = 60000;

  // A file of the contract: read from localRoot + LocalPath, sent as Filename at Revision.
  struct File {
    std::string LocalPath;
    std::string Filename;
    std::uint32_t Revision = 0;
  };

  explicit PushTestClient(X509Certificate certificate = {});
  ~PushTestClient();

  const X509Certificate& Certificate() const { return certificate_; }

  // Opens the link and presents the contract; false when the TLS set-up fails. A refused contract
  // shows as a link that the file server closes (see WaitUntilClosed).
  bool Connect(const std::string& host, int port, const std::string& fileServerSha256, std::uint64_t contractId,
               const std::string& user);
  // True once the link has ended (waits up to the reply time-out).
  bool WaitUntilClosed();

  std::shared_ptr<InitiatePushResult> Initiate(std::uint64_t contractId);
  // Sends one raw frame (unless raw is null) and the block command; gives the next reply.
  std::shared_ptr<PushFileTransferBlockResponse> SendBlock(const PushFileTransferBlockRequest& request,
                                                           const std::vector<std::uint8_t>* raw);
  // Pushes the files through a FileStreamSplitter in blocks of blockSize, keeping to the window;
  // gives the code of the file server's last answer.
  ResultCode PushFiles(std::uint64_t contractId, const std::string& localRoot, const std::vector<File>& files,
                       std::int64_t blockSize = 10485760);

  // The next message from the file server, or null after the time-out or once the link ended.
  std::shared_ptr<json::Record> NextMessage();
  TcpConnection::Ptr Link() const { return link_; }

 private:
  X509Certificate certificate_;
  TcpConnection::Ptr link_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<std::shared_ptr<json::Record>> messages_;
};

}  // namespace tavrin::testsupport

// The names the tests knew this support by.
namespace tavrin::testing {
using testsupport::PushTestClient;
}  // namespace tavrin::testing

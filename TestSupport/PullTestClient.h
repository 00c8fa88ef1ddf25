#pragma once
// A client that pulls the file revisions of a pull contract from a file server the way a workspace
// does: one TLS link presenting the contract (FileServerAuthPull), then one
// PullFileTransferBlockRequest at a time, each answered by a PullFileTransferBlockResult and, for
// a block, one raw-data frame of its bytes. Writes the pieces of each block into files beneath a
// local folder, named by the segments' depot-relative paths. Used by the tests and the benchmark.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Common/base/Version.h"
#include "Common/crypto/Crypto.h"
#include "Common/crypto/X509Certificate.h"
#include "Common/files/RelativePath.h"
#include "Common/net/TcpConnection.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/fileserver/FileServerAuth.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"

namespace tavrin::testsupport {

class PullTestClient {
 public:
  static constexpr std::int32_t kReplyTimeoutMilliseconds = 60000;

  // One answer: the result and, for a block, its bytes.
  struct Answer {
    std::shared_ptr<PullFileTransferBlockResult> Result;
    std::vector<std::uint8_t> Data;
  };

  explicit PullTestClient(X509Certificate certificate = {}) : certificate_(std::move(certificate)) {
    if (!certificate_) certificate_ = Crypto::GenerateSelfSignedCertificate();
  }
  ~PullTestClient() {
    if (link_) link_->Close();
  }
  PullTestClient(const PullTestClient&) = delete;
  PullTestClient& operator=(const PullTestClient&) = delete;

  const X509Certificate& Certificate() const { return certificate_; }
  TcpConnection::Ptr Link() const { return link_; }

  // Opens the link and presents the contract; false when the TLS set-up fails. A refused contract
  // shows as a link the file server closes.
  bool Connect(const std::string& host, int port, const std::string& fileServerSha256, std::uint64_t contractId,
               const std::string& user) {
    link_ = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::FileServerConnection(),
                                  TcpConnectionTimeouts::Default(), false);
    link_->OnCommandReceived.Set([this](const TcpConnection::Ptr&, std::shared_ptr<json::Record> record) {
      std::lock_guard guard(lock_);
      commands_.push_back(std::move(record));
      arrived_.notify_all();
    });
    link_->OnRawDataReceived.Set([this](const TcpConnection::Ptr&, std::vector<std::uint8_t> data) {
      std::lock_guard guard(lock_);
      raws_.push_back(std::move(data));
      arrived_.notify_all();
    });
    if (!link_->SetUpAsClientSide(host, port, certificate_, false, fileServerSha256, std::nullopt)) return false;
    auto auth = std::make_shared<FileServerAuthPull>();
    auth->User = user;
    auth->Token = "pull";
    auth->ClientVersion = Version::Current();
    auth->ContractId = contractId;
    return link_->SendCommand(auth);
  }

  // True once the link has ended (waits up to the reply time-out).
  bool WaitUntilClosed() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMilliseconds);
    while (!link_->Terminated()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Sends one request without waiting for its answer.
  bool SendRequest(std::uint64_t sessionId, bool terminate = false) {
    return link_->SendCommand(std::make_shared<PullFileTransferBlockRequest>(sessionId, terminate));
  }

  // Asks for the next block; the answer, or a null Result when none came.
  Answer Next(std::uint64_t sessionId, bool terminate = false) {
    if (!SendRequest(sessionId, terminate)) return {};
    return ReceiveAnswer();
  }

  Answer ReceiveAnswer() {
    Answer answer;
    auto record = Take(commands_);
    if (!record) return answer;
    answer.Result = std::dynamic_pointer_cast<PullFileTransferBlockResult>(*record);
    if (answer.Result && answer.Result->Code == ResultCode::Ok) {
      auto raw = Take(raws_);
      if (!raw) return {};
      answer.Data = std::move(*raw);
    }
    return answer;
  }

  // Pulls every block of the session and writes the files beneath localRoot; gives the code of the
  // last answer (Ok once the block marked EndSession has been written).
  ResultCode PullAll(std::uint64_t sessionId, const std::string& localRoot) {
    for (;;) {
      Answer answer = Next(sessionId);
      if (!answer.Result) return ResultCode::Failed;
      if (answer.Result->Code != ResultCode::Ok) return answer.Result->Code;
      for (const auto& segment : answer.Result->Segments.value_or(FileStreamBlock::SegmentList())) {
        if (!segment || !Write(localRoot, *segment, answer.Data)) return ResultCode::Failed;
      }
      if (answer.Result->EndSession) return ResultCode::Ok;
    }
  }

 private:
  template <typename T>
  std::optional<T> Take(std::deque<T>& queue) {
    std::unique_lock guard(lock_);
    if (!arrived_.wait_for(guard, std::chrono::milliseconds(kReplyTimeoutMilliseconds),
                           [&] { return !queue.empty() || link_->Terminated(); }) ||
        queue.empty())
      return std::nullopt;
    T value = std::move(queue.front());
    queue.pop_front();
    return value;
  }

  static bool Write(const std::string& localRoot, const FileStreamBlock::Segment& segment,
                    const std::vector<std::uint8_t>& data) {
    const auto relative = RelativePath::Make(segment.F.value_or(""));
    if (!relative || segment.DP < 0 || segment.DS < 0 ||
        static_cast<std::uint64_t>(segment.DP + segment.DS) > data.size())
      return false;
    const std::filesystem::path path = relative->JoinTo(localRoot);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | (segment.I <= 1 ? std::ios::trunc : std::ios::app));
    out.write(reinterpret_cast<const char*>(data.data() + segment.DP), segment.DS);
    return static_cast<bool>(out);
  }

  X509Certificate certificate_;
  TcpConnection::Ptr link_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<std::shared_ptr<json::Record>> commands_;
  std::deque<std::vector<std::uint8_t>> raws_;
};

}  // namespace tavrin::testsupport

// The names the tests knew this support by.
namespace tavrin::testing {
using testsupport::PullTestClient;
}  // namespace tavrin::testing

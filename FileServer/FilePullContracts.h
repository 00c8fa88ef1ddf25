#pragma once
// The pull side of a file server: contracts the server registers over the callback link, and the
// client links that fetch a contract's file revisions block by block.
//
// A registered contract names its files by depot identifier; each must be in the depot index and
// on disk when the contract is registered, and only the depot-relative paths found there are ever
// read (the splitter opens them beneath the root and refuses anything that would lead out of it).
// A link presents the contract (FileServerAuthPull) with the client certificate the contract
// names; each PullFileTransferBlockRequest is answered on the link's receive thread with one
// PullFileTransferBlockResult and, for a block, one raw-data frame of its bytes. The contract's
// splitter reads at most kReadAhead blocks ahead of the client. It starts at the registration,
// while the client still connects, for at most kEarlyReaders contracts at a time that are not
// waiting for this file server to catch up, and reads only kEarlyReadAhead blocks until the first
// request comes; the other contracts' splitters start on their first request.
// A contract ends with its last block, a Terminate after the first block (at the next expiry
// pass), or after kIdleLimit without a request; the idle time counts from the end of the last
// answer, and a contract is never idle while one of its requests is served.
//
// A client that stops reading holds a block in the middle of its send: the expiry pass faults a
// link whose send has not finished within the send limit, which ends the send, frees the receive
// thread and lets the contract (and its read-ahead) go.
//
// Thread contract: the public members may be called from any thread. The pull lock guards the
// contract table; it is never held while a splitter is waited for or a frame is sent. Shutdown
// ends every contract; no call into this object may start after it returns.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/files/FileStreamSplitter.h"
#include "Common/net/TcpConnection.h"
#include "FileServer/FileServerDepot.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/fileserver/FileServerAuth.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "TavrinSCM/fileserver/TransferContracts.h"

namespace tavrin {

class FilePullContracts {
 public:
  static constexpr std::int64_t kBlockSize = 10485760;  // 10 MiB
  static constexpr std::int64_t kReadAhead = 15;        // blocks the splitter reads ahead
  // A contract's first block holds at most this many bytes and each one after it twice as many as
  // the one before, up to the block size: a client receives its first files a few milliseconds
  // after the splitter starts and writes them while the file server reads on, instead of waiting
  // for 10 MiB of small files to be read and sent.
  static constexpr std::int64_t kFirstBlockSize = 256 * 1024;
  // Contracts whose splitter starts at registration, at most at a time (before their first
  // request), and how many blocks each reads until then (the first five: 7.75 MiB).
  static constexpr std::size_t kEarlyReaders = 4;
  static constexpr std::int64_t kEarlyReadAhead = 5;
  static constexpr std::chrono::seconds kIdleLimit{60};
  // How long one answer (command and block) may take to leave before its link is faulted.
  static constexpr std::chrono::seconds kSendLimit{60};

  // Whether the contract must wait because this file server has not yet received the change list
  // it requires; when so, the progress of its own catching-up (0 to 1). Empty: never wait.
  using WaitCheck = std::function<std::optional<float>(const FileServerPullContractRequest& contract)>;

  FilePullContracts(FileServerDepot& depot, const LogManager::AotLog& logger);
  ~FilePullContracts();
  FilePullContracts(const FilePullContracts&) = delete;
  FilePullContracts& operator=(const FilePullContracts&) = delete;

  void SetWaitCheck(WaitCheck check);

  // The server registers a contract: Ok, Failed for none, FileServerNotAvailable (with the reason
  // in Msg) when the file list is missing or a file is not in the depot or not on disk.
  TavrinResult RegisterContract(const std::shared_ptr<const FileServerPullContractRequest>& contract);

  // A link presents the contract: true when it is registered and the link's client certificate is
  // the one the contract names (SHA-256, else SHA-1).
  bool AuthenticateLink(const TcpConnection::Ptr& link, const FileServerAuthPull& auth);

  // Answers one block request on the link (its receive thread): the result command and, for a
  // block, its raw frame. Gives the code answered.
  ResultCode ServeBlock(const TcpConnection::Ptr& link, const PullFileTransferBlockRequest& request);

  // Removes the contracts idle for longer than the limit and faults the links whose send has
  // taken longer than the send limit.
  void ExpireContracts();
  // Ends every contract.
  void Shutdown();

  std::size_t ContractCount() const;
  // Contracts whose splitter runs while their first request has not come.
  std::size_t ReadingEarly() const;
  bool IsRegistered(std::uint64_t contractId) const;
  // Answers leaving right now, and links faulted so far because an answer did not leave in time.
  std::size_t SendsInProgress() const;
  // Block requests being answered right now, over every contract.
  std::size_t RequestsBeingServed() const;
  std::size_t StalledLinksClosed() const;
  // Tests: shorter limits.
  void SetLimits(std::chrono::steady_clock::duration idle, std::chrono::steady_clock::duration send);

 private:
  struct Contract {
    std::shared_ptr<const FileServerPullContractRequest> Request;
    std::vector<std::string> Files;  // depot-relative paths, in the order of the request
    std::shared_ptr<FileStreamSplitter> Splitter;
    bool Started = false;  // the first block request was served
    bool Reading = false;  // the splitter was started at registration
    int Serving = 0;       // requests being served now
    std::chrono::steady_clock::time_point LastActivity;
  };
  // An answer leaving on a link, watched by the expiry pass.
  struct Send {
    std::weak_ptr<TcpConnection> Link;
    std::chrono::steady_clock::time_point Since;
  };

  ResultCode Answer(const TcpConnection::Ptr& link, std::uint64_t contractId, PullFileTransferBlockResult result,
                    FileStreamBlock* block);
  void Remove(std::uint64_t id);
  std::size_t ReadingEarlyLocked() const;

  FileServerDepot& depot_;
  const LogManager::AotLog& logger_;

  mutable std::mutex pullLock_;
  std::map<std::uint64_t, Contract> contracts_;
  std::map<std::uint64_t, Send> sending_;  // by a number of its own
  std::uint64_t nextSend_ = 1;
  std::size_t stalledLinksClosed_ = 0;
  std::size_t earlyStarting_ = 0;  // registrations starting their splitter now
  WaitCheck waitCheck_;
  std::chrono::steady_clock::duration idleLimit_ = kIdleLimit;
  std::chrono::steady_clock::duration sendLimit_ = kSendLimit;
  bool shutDown_ = false;
};

}  // namespace tavrin

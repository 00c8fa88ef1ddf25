#pragma once
// The pull client's session, which every pull shares (file revisions, stash files, attachments):
// it connects to the contract's file server and receives the files the contract grants, in the
// contract's order, below a folder. Each file is received into its temporary file beside its
// target (a small file whose place was empty at its target), checked against its size and MD5,
// and only then moved over its target; the session then records it, in order.
//
// Owns: one run's state: its files' placements as the combiner's writers report them, what the
// link's read thread last delivered, and the counts of files settled, placed and refused.
//
// Thread contract: one session is made and run on the workspace's worker, inside the request it
// serves. The link's read thread only stores what arrives in the session's inbox (under the
// inbox's lock) and signals; the combiner's writers only set a file's placement (its atomics).
// Lock order: the inbox's lock is the last one taken, never held while the host is called.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "Common/Json/JsonTypes.h"
#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"
#include "Common/base/ThreadSafety.h"
#include "Common/files/FileStreamCombiner.h"
#include "Common/files/RelativePath.h"
#include "Common/net/TcpConnection.h"

namespace tavrin {

class ConfinedFolder;
class Request;
struct RequestPullFilesResult;

// One file revision to pull into the workspace: its repository-relative path ("/src/a.txt"), its
// RUID and the revision wanted.
struct PullEntry {
  std::string Path;
  std::uint64_t RUID = 0;
  std::uint32_t Revision = 0;
  bool Absent = false;  // nothing was at the file's place when the caller looked
};

// What a pull session is for: the texts it shows and how long it waits for each block (60 s for
// file revisions, 10 s for stash files and attachments).
enum class PullPurpose { Revisions, StashFiles, Attachment };

// One file of a pull session: where it lands below the session's folder, the temporary file it
// is received into beside it, the size and MD5 it must have before it replaces anything there
// (the MD5 is not checked when none is known), and the name the status shows.
struct PulledFile {
  RelativePath Target;
  RelativePath Temporary;
  std::int64_t Size = 0;
  UInt128 Md5 = 0;
  bool CheckMd5 = true;
  // Written at its target, not under the temporary name: nothing was there, and the transfer
  // journal names it so that a process ended in the middle leaves no unchecked file behind.
  bool InPlace = false;
  std::string Label;
};

// What a pull session takes from its workspace (worker).
class PullSessionHost {
 public:
  virtual ~PullSessionHost() = default;

  virtual const LogManager::AotLog* Logger() const = 0;
  // "host:port" of the file server; "" when none is known.
  virtual std::string EndpointForFileServer(const std::string& fileServerName) const = 0;
  // Opens the pull contract's TLS link to the file server at the endpoint, pinned to the expected
  // thumbprints, with the handlers installed (they run on the link's read thread); clientSha256 is
  // the contract's pin of this end's certificate (FileServerClient::Connect). Ok with the link, or
  // why there is none.
  virtual ResultCode ConnectForPull(const std::string& endpoint, std::uint64_t contractId,
                                    const std::optional<std::string>& expectedSha256,
                                    const std::optional<std::string>& expectedSha1,
                                    const std::optional<std::string>& clientSha256,
                                    std::function<void(std::shared_ptr<json::Record>)> onCommand,
                                    std::function<void(std::vector<std::uint8_t>)> onRawData,
                                    TcpConnection::Ptr& connection) = 0;
  // After the link's transfer ended well: keeps its new TLS session (FileServerClient::KeepSession).
  virtual void KeepFileServerSession(const TcpConnection::Ptr& connection) = 0;
  // Moves the keep-alive deadline of the server session (sends nothing).
  virtual void PingServerIfNecessary() = 0;
};

class PullSession {
 public:
  // placed(index, last write ticks) runs on the worker for each file placed, in order. When given,
  // beforeFirstWrite runs on the worker once the first block has arrived and before anything is
  // written: the session goes on only when it answers Ok, and otherwise ends with its answer,
  // having written nothing.
  PullSession(PullSessionHost& host, const RequestPullFilesResult& contract, PullPurpose purpose,
              const ConfinedFolder& folder, std::vector<PulledFile>& files, Request& request,
              std::function<void(std::size_t, std::int64_t)> placed,
              std::function<TavrinResult()> beforeFirstWrite = {});
  PullSession(const PullSession&) = delete;
  PullSession& operator=(const PullSession&) = delete;

  // Runs the session once. Ok when every file was placed; a failure to write that the file
  // system caused (it is full) names it in the message.
  TavrinResult Run();

 private:
  // Settles the files the combiner completed since the last pass, in order; final once the
  // combiner has ended (every MD5 known). With placedOnly, only the files their writers placed,
  // up to the first one not placed yet.
  void SettleCompleted(bool final, bool placedOnly = false);
  std::string ReceivingStatus() const;

  PullSessionHost& host_;
  const RequestPullFilesResult& contract_;
  Request& owner_;
  const PullPurpose purpose_;
  const ConfinedFolder& root_;
  std::vector<PulledFile>& files_;
  const std::function<void(std::size_t, std::int64_t)> placed_;
  const std::function<TavrinResult()> beforeFirstWrite_;
  std::string endpoint_;
  std::string fileServerName_;
  std::string status_;  // the receiving status, made once
  std::size_t settled_ = 0;
  std::size_t completed_ = 0;  // files settled and in place
  std::size_t failed_ = 0;     // files refused by the size and MD5 check or not moved in
  // A file written whole is checked and moved over its target by the writer that wrote it; the
  // worker then records it, in order. Indexed like the files.
  struct Placement {
    std::atomic<bool> Placed{false};
    std::int64_t LastWriteTicks = 0;  // written before Placed is set
    // A file written in place that failed its check, removed by its writer (with the size it had).
    std::atomic<bool> Removed{false};
    std::int64_t RemovedSize = 0;  // written before Removed is set
  };
  std::unique_ptr<Placement[]> placements_;
  // Each file's index by the path it is written at (one table of open addressing: it is built and
  // dropped with every pull, of any number of files).
  absl::flat_hash_map<std::string_view, std::size_t> byWritten_;

  // What the link's read thread delivers. Shared with the link's handlers, which may outlive the
  // session until the link is closed.
  struct Inbox {
    Mutex Lock;
    ConditionVariable Arrived;
    std::shared_ptr<json::Record> Reply TAVRIN_GUARDED_BY(Lock);
    bool ReplyArrived TAVRIN_GUARDED_BY(Lock) = false;
    std::optional<std::vector<std::uint8_t>> Data TAVRIN_GUARDED_BY(Lock);
  };
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  // Last: the combiner's writers are gone before anything they use.
  FileStreamCombiner combiner_;
};

}  // namespace tavrin

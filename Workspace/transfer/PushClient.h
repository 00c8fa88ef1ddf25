#pragma once
// The push client: carries out a push contract the server handed out for a submit, a stash or an
// attachment. It opens its own link to the contract's file server (a submit has it opened while
// the server makes the contract, when the certificate is known from the last link there), starts
// the push, streams the files in blocks from a FileStreamSplitter without ever passing the window
// the file server grants, waits for the file server's confirmation and then polls the server
// until it has processed the submission. A submission whose end was not answered once every block
// was sent is asked about again once logged in: it may have landed all the same.
//
// Owns: each push's state (what the file server last said: its answers, the window, the last
// code), shared between the link's read thread, which only records the answers and signals, and
// the worker, which does everything else. It reaches the session, the file-server links and the
// request lock through a PushClientHost.
//
// Thread contract: Execute and OpenLinkAhead on the workspace's worker, inside the request it
// serves; a link opened ahead is opened on a thread of its own, joined before the request ends.
// Lock order: a push state's lock is the last one taken, never held while the host is called.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"
#include "Common/net/TcpConnection.h"
#include "Workspace/transfer/FileServerClient.h"

namespace tavrin {

class RepositoryLink;
class Request;
class TavrinClient;
struct FileServerPushContractRequest;

// What the push client takes from its workspace (worker).
class PushClientHost {
 public:
  virtual ~PushClientHost() = default;

  virtual const LogManager::AotLog* Logger() const = 0;
  // The workspace folder, without a trailing "/".
  virtual const std::string& WorkspacePath() const = 0;
  // The session's protocol client (null before the first log-in attempt).
  virtual TavrinClient* SessionClient() const = 0;
  // "host:port" of the file server; "" when none is known.
  virtual std::string EndpointForFileServer(const std::string& fileServerName) const = 0;
  // Opens the push contract's TLS link to the file server at the endpoint, pinned to the expected
  // thumbprints, with the handler installed (it runs on the link's read thread); clientSha256 is
  // the contract's pin of this end's certificate (FileServerClient::Connect). Ok with the link, or
  // why there is none.
  // A link opened ahead serves when it fits the contract (FileServerClient::Connect).
  virtual ResultCode ConnectForPush(const std::string& endpoint, std::uint64_t contractId,
                                    const std::optional<std::string>& expectedSha256,
                                    const std::optional<std::string>& expectedSha1,
                                    const std::optional<std::string>& clientSha256,
                                    std::function<void(std::shared_ptr<json::Record>)> onCommand,
                                    std::optional<FileServerLinkAhead> ahead, TcpConnection::Ptr& connection) = 0;
  // "host:port" of the file server the server hands the pushes of the link's files to (the
  // repository's primary file server in the file-server database as last fetched); "" when none
  // is known.
  virtual std::string PrimaryFileServerEndpoint(const RepositoryLink& link) const = 0;
  // FileServerClient::OpenAhead. Any thread.
  virtual std::optional<FileServerLinkAhead> OpenPushLinkAhead(const std::string& endpoint,
                                                               std::stop_token cancellation) const = 0;
  // After the link's transfer ended well: keeps its new TLS session (FileServerClient::KeepSession).
  virtual void KeepFileServerSession(const TcpConnection::Ptr& connection) = 0;
  // Moves the keep-alive deadline of the server session (sends nothing).
  virtual void PingServerIfNecessary() = 0;
  // Runs the wait with the request lock let go, then takes it back; false when it could not be
  // taken back because the workspace stops.
  virtual bool WaitWithoutRequestLock(const std::function<void()>& wait) = 0;
  // True once the worker was told to stop.
  virtual bool IsTerminating() const = 0;
  // Whether the session is logged in; one log-in attempt (true when logged in).
  virtual bool IsLoggedIn() const = 0;
  virtual bool TryLogIn() = 0;
  // Whether the workspace holds the submitted change list of the id.
  virtual bool HoldsChangeList(std::uint64_t id) const = 0;
  // A file the push sent for a link, waiting for the next refresh with its new revision.
  virtual void NoteSubmittedRevision(std::uint64_t wuid, std::int32_t revision) = 0;
};

// The link to a file server that a push will likely take, opened on a thread of its own while the
// server makes the push's contract (PushClientHost::OpenPushLinkAhead). PushClient::Execute takes
// it for a contract it fits; what no push took is closed by the destructor, which first ends and
// joins an opening still under way. Worker only.
class PushLinkAhead {
 public:
  // Starts the opening; Empty() when the system gives no thread for it.
  PushLinkAhead(const PushClientHost& host, std::string endpoint);
  ~PushLinkAhead();
  PushLinkAhead(const PushLinkAhead&) = delete;
  PushLinkAhead& operator=(const PushLinkAhead&) = delete;

  bool Empty() const { return !thread_; }
  // For a push to the endpoint: waits for the opening and hands its link over (once). For another
  // endpoint: ends the opening and hands nothing.
  std::optional<FileServerLinkAhead> Take(const std::string& endpoint);

 private:
  void Finish();

  std::string endpoint_;
  std::stop_source stop_;
  std::optional<FileServerLinkAhead> opened_;  // written by the thread, read once it is joined
  std::optional<std::thread> thread_;
};

class PushClient {
 public:
  explicit PushClient(PushClientHost& host) : host_(host) {}
  PushClient(const PushClient&) = delete;
  PushClient& operator=(const PushClient&) = delete;

  // Carries out a push contract: the files (read below rootFolder, else below the link's folder)
  // go to the contract's file server in blocks within the window it grants, then the server is
  // polled until it has processed the submission. With a link, the files sent are noted as just
  // submitted. The request gets the progress and may cancel. A failure carries the file server's
  // words on it when it gave some (a full file system, say).
  // A link opened ahead (OpenLinkAhead) is taken when it fits the contract.
  TavrinResult Execute(RepositoryLink* link, const FileServerPushContractRequest& contract, Request& request,
                       const std::optional<std::string>& rootFolder, PushLinkAhead* ahead = nullptr);
  // Starts opening the link a push of the link's files will likely take, for the caller to hand to
  // Execute once the server gave the contract; null when no file server is known for the link or
  // no thread can be had.
  std::unique_ptr<PushLinkAhead> OpenLinkAhead(const RepositoryLink& link);

 private:
  // A submit whose end was not answered (the links broke once every block was sent, or the server
  // started again and no longer knows the contract): once logged in again, asks the server how the
  // submission ended and, when it no longer knows, whether the change list of the id it reserved
  // landed. It waits without the request lock. Ok (saying so) when it landed; the failure given,
  // saying that the operations are still pending, when it did not; the failure given (or the
  // cancel), saying that the outcome is not known and what to run, when no answer came.
  TavrinResult AskWhetherSubmissionLanded(RepositoryLink& link, const FileServerPushContractRequest& contract,
                                          Request& request, ResultCode failure);
  // Whether the branch of the link holds the change list, asked of the server page by page from the
  // newest change list the link knows.
  bool ServerHoldsChangeList(RepositoryLink& link, std::uint64_t clid);

  PushClientHost& host_;
};

}  // namespace tavrin

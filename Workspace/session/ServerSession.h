#pragma once
// The workspace's server session: the protocol client, the log-in state and the count of failed
// log-ins, the last log-in failure, and what the session fetches after each log-in (the user
// database with the signed-in user's record, the server's rules, the file-server database, the
// links' branch information).
//
// Owns: the client (made again by each log-in attempt), the log-in state (0 offline, 1 logging in,
// 2 logged in), the failure count, under sessionLock_ the last failure and the fetched records,
// and under aheadLock_ a refresh's first request offered to the early attempt and its answer. The fetched records are
// shared and never changed once published: a reader keeps the copy it took.
//
// Thread contract: the log-in, the updates and Release on the workspace's worker (Release also on
// the owner's thread once the worker has ended); the offer of a request to send ahead and its
// close on the worker, its sending on the early attempt's thread; Client from the worker and from
// the threads the worker's requests run on while the worker waits for them; the state, the
// failure and the records from any thread.
//
// Locks: sessionLock_ is a leaf: taken after any lock of the workspace or of the model (the access
// levels read the signed-in user's groups under the model's folder-table lock), and nothing
// outside the session is called while it is held. aheadLock_ is a leaf too, never held across a
// request (a wait for the answer releases it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Common/base/TavrinResult.h"
#include "Common/base/ThreadSafety.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/admin/Users.h"
#include "TavrinSCM/fileserver/FileServerRecords.h"
#include "TavrinSCM/repository/BranchRequests.h"
#include "Workspace/session/SessionHost.h"
#include "Workspace/transfer/RefreshAhead.h"

namespace tavrin {

// The protocol client (Client/TavrinClient.h), included by the sources that call it.
class TavrinClient;

class ServerSession {
 public:
  explicit ServerSession(SessionHost& host);
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // ---- Log-in (worker) ----
  // A new client logs in with the start parameters; once logged in and the server's version is
  // compatible (IncompatibleVersion otherwise), the records the parameters name are fetched. The
  // attempt BeginLogIn started is finished instead of a new one, when there is one.
  TavrinResult CreateTavrinClientAndLogIn();
  // The first time only: starts the exchanges of the next log-in attempt that need nothing of the
  // model (the connection, the log-in, the version check, the user and file-server databases, the
  // branch information of the repositories and branches the settings map) on a thread of their
  // own, so that they overlap the model's start-up. The next TryLogIn takes them over; what
  // reaches the model is applied there, on the worker. From the worker, or from the owner's thread
  // while the worker looks at no attempt (the workspace's start, or the moment its log-in's fields
  // come in, before the worker is told they are).
  void BeginLogIn();
  // One log-in attempt: the state is 1 during it, then 2 or 0; a failure is kept and counted.
  // True when logged in.
  bool TryLogIn() TAVRIN_EXCLUDES(sessionLock_);
  // The client's connection closed: the state goes back to 0.
  void NoteConnectionState();
  // Ends the client, and an attempt BeginLogIn started that no TryLogIn took over (waited for
  // and dropped). Worker, or the owner's thread once the worker has ended.
  void Release();
  // Each fetch keeps what the server returned; true also when there is no client.
  bool UpdateUserDatabase() TAVRIN_EXCLUDES(sessionLock_);
  bool UpdateFileServerDatabase() TAVRIN_EXCLUDES(sessionLock_);
  // Each link's branch information, taken from fetched (what the log-in fetched for the
  // settings' map) where it holds the link's repository and branch, else fetched now.
  bool UpdateRepositoryBranchInfo(
      const std::vector<std::pair<std::pair<std::string, std::string>, GetRepositoryBranchInfoResult>>* fetched =
          nullptr);

  // The protocol client (null before the first log-in attempt).
  TavrinClient* Client() const { return client_.get(); }

  // ---- The refresh's first request, sent ahead (transfer/RefreshAhead.h) ----
  // Offers the request to the attempt BeginLogIn started (of start parameters asking for it): once
  // its own exchanges end, the attempt waits for the offer (or its close), sends it on its link and
  // keeps the answer. `text` is the request serialized. Worker, while it holds the request lock, at
  // most once.
  void OfferRefreshAhead(RefreshWorkspaceRequest request, std::string text) TAVRIN_EXCLUDES(aheadLock_);
  // Ends the offer: nothing is sent after this. The answer when the request went out before (one
  // still on its way is waited for), with `lockHold` left for the caller to set. Worker.
  std::optional<RefreshAhead> CloseRefreshAhead() TAVRIN_EXCLUDES(aheadLock_);
  // Whether the attempt ended its own exchanges and waits for the offer (the tests start the
  // model's load then). Any thread.
  bool RefreshAheadAwaited() const TAVRIN_EXCLUDES(aheadLock_);

  // ---- State and records (any thread) ----
  std::int32_t LoginState() const { return loginState_.load(); }
  std::int32_t FailedLoginCount() const { return failedLogins_.load(); }
  std::optional<TavrinResult> LastLoginFailure() const TAVRIN_EXCLUDES(sessionLock_);
  // As last fetched (null until fetched).
  std::shared_ptr<const UserDatabase> GetUserDatabase() const TAVRIN_EXCLUDES(sessionLock_);
  std::shared_ptr<const ServerRules> GetServerRules() const TAVRIN_EXCLUDES(sessionLock_);
  std::shared_ptr<const FileServerDatabase> GetFileServerDatabase() const TAVRIN_EXCLUDES(sessionLock_);
  std::optional<std::vector<std::int32_t>> SignedInUserGroups() const TAVRIN_EXCLUDES(sessionLock_);
  std::shared_ptr<const User> SignedInUser() const TAVRIN_EXCLUDES(sessionLock_);

 private:
  // A user-database fetch's records, read from their JSON, the database's indexes built: what
  // reaches the model of them is applied on the worker.
  struct UserRecords {
    bool fetched = false;  // the fetch succeeded
    std::unique_ptr<UserDatabase> database;
    std::unique_ptr<ServerRules> rules;
  };
  static UserRecords ReadUserRecords(const GetUserDatabaseResult& result);
  // What a log-in attempt brings back before anything reaches the model.
  struct Attempt {
    std::unique_ptr<TavrinClient> client;
    TavrinResult result;
    bool compatible = false;
    // Read on the attempt's thread.
    std::optional<UserRecords> users;
    std::optional<GetFSDatabaseResult> fileServers;
    // The branch information of each repository and branch the settings map, as fetched.
    std::vector<std::pair<std::pair<std::string, std::string>, GetRepositoryBranchInfoResult>> branches;
    std::chrono::steady_clock::time_point ended;
  };
  // A new client's connection, log-in, version check and the fetches the parameters name, and
  // then the request offered ahead when `sendsAhead` (the attempt begun early). Any thread: it
  // reads only the start parameters and the host's members marked for any thread.
  Attempt Connect(bool sendsAhead) const;
  // The offered request sent on the attempt's link, its answer kept for CloseRefreshAhead; nothing
  // when none is offered or the offer is closed.
  void SendRefreshAhead(TavrinClient& client) const TAVRIN_EXCLUDES(aheadLock_);
  void ApplyUserDatabase(const GetUserDatabaseResult& result) TAVRIN_EXCLUDES(sessionLock_);
  void ApplyUserRecords(UserRecords records) TAVRIN_EXCLUDES(sessionLock_);
  void ApplyFileServerDatabase(const GetFSDatabaseResult& result) TAVRIN_EXCLUDES(sessionLock_);

  SessionHost& host_;
  std::unique_ptr<TavrinClient> client_;  // worker only
  // The attempt begun before the model's start-up, and the thread that makes it: the attempt is
  // taken as soon as it is made, and the thread joined by Release.
  std::future<Attempt> early_;  // worker only
  std::thread earlyThread_;     // worker only
  bool beganEarly_ = false;     // worker only
  // The request offered ahead: offered by the worker, sent by the early attempt's thread (or the
  // offer closed first), answered, then taken by the worker.
  enum class Ahead : std::uint8_t { kNone, kOffered, kSending, kAnswered, kClosed };
  mutable Mutex aheadLock_;
  mutable ConditionVariable aheadChanged_;
  mutable Ahead ahead_ TAVRIN_GUARDED_BY(aheadLock_) = Ahead::kNone;
  mutable bool aheadAwaited_ TAVRIN_GUARDED_BY(aheadLock_) = false;
  std::shared_ptr<const RefreshWorkspaceRequest> aheadRequest_ TAVRIN_GUARDED_BY(aheadLock_);
  mutable std::optional<RefreshAhead> aheadAnswer_ TAVRIN_GUARDED_BY(aheadLock_);
  std::atomic<std::int32_t> loginState_{0};
  std::atomic<std::int32_t> failedLogins_{0};
  mutable Mutex sessionLock_;
  std::optional<TavrinResult> lastLoginFailure_ TAVRIN_GUARDED_BY(sessionLock_);
  std::shared_ptr<const UserDatabase> userDatabase_ TAVRIN_GUARDED_BY(sessionLock_);
  std::shared_ptr<const ServerRules> serverRules_ TAVRIN_GUARDED_BY(sessionLock_);
  std::shared_ptr<const FileServerDatabase> fileServerDatabase_ TAVRIN_GUARDED_BY(sessionLock_);
  std::shared_ptr<const User> signedInUser_ TAVRIN_GUARDED_BY(sessionLock_);
};

}  // namespace tavrin

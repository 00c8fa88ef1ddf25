#pragma once
// TavrinFileServer: one file server. It keeps a depot of file revisions beneath its root folder
// ("<base folder>/<name>/"), serves the clients that push files under contracts on its listener,
// and stays logged in to one server over three links, each logged in as the file server's name:
//
//   "<name>(FSUser)"      server queries and the completion report of every push contract
//   "<name>(Pull)"        pull-contract requests of the synchronisation
//   "<name>(FSCallback)"  registration (RegisterFS); the server then sends its events and its
//                         contracts on this link
//
// A worker thread "FS-<name>" logs in, then once a second: notices lost links and logs in again
// (2 s after the last release), runs the refresh and synchronisation steps when asked, and expires
// idle push contracts. The status file "fs.json" in the root folder keeps the servers' repositories
// and the endpoints of the other file servers; it is saved safely after every change.
//
// The file server trusts its server only on a named reason: a pinned SHA-256 thumbprint of the
// server's certificate, a certificate chain to a trusted root (MustTrustServer), or the host's
// approval of the thumbprint the server presents at the first log-in (ApproveServer). Initialize
// refuses to start with none of them.
//
// Thread contract: Initialize and Shutdown from the owner's thread; the queries and the handler
// lists from any thread. Status handlers run on the thread that changes the status (the caller of
// Initialize or the worker); none runs after Shutdown returns on the owner's thread. A status
// handler may call Shutdown too (on the worker it only asks the worker to end, which it does once
// the handler has returned; the owner's next Shutdown, or the destructor, waits for it). The
// object must not be destroyed from its own handlers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/crypto/TavrinKey.h"
#include "Common/crypto/X509Certificate.h"
#include "Common/files/StorageLock.h"
#include "FileServer/FileServerHost.h"
#include "FileServer/FileServerStatus.h"

namespace tavrin {

// The protocol client (Client/TavrinClient.h), included by the sources that call it.
class TavrinClient;

class TavrinFileServer {
 public:
  enum class FSConnectionStatus : std::int32_t {
    Disconnected = 0,
    Connecting = 1,
    Connected = 2,
    FailedToInitialize = 3,
    FailedToConnect = 4,
  };
  using StatusChangedHandler = std::function<void(FSConnectionStatus status)>;
  using SyncStatusChangedHandler = std::function<void(const std::string& text)>;
  using ProgressCallback = std::function<void(const std::string& text)>;
  using FileServerStatus = tavrin::FileServerStatus;

  static constexpr std::chrono::milliseconds kPassInterval{1000};
  static constexpr std::chrono::seconds kReconnectDelay{2};
  static constexpr std::int32_t kLoginTimeoutMilliseconds = 300000;
  // The sync text of a synchronisation pass that ended without failure.
  static constexpr const char* kSyncUpToDate = "Up-to-date";

  struct InitParams {
    std::string Name;                          // also the login name; a single folder name
    std::string Password;                      // of the file server's user on the server
    std::string OwnEndpoint = "0.0.0.0:8669";  // "host:port" registered with the server; port 0 takes a free one
    std::string ServerEndpoint = "127.0.0.1:8666";
    std::string BaseFolder = ".";  // the root folder is "<BaseFolder>/<Name>/"
    bool MustTrustServer = false;  // the server's certificate must chain to a trusted root
    // The pinned SHA-256 thumbprint of the server's certificate (the in-process default file server
    // pins its own server's).
    std::optional<std::string> ExpectedServerSha256Thumbprint;
    // Trust on first use: asked on the worker, at the file server's first log-in only, whether to
    // trust the thumbprint the server presents when none is pinned or the pinned one is not the
    // server's; the approved thumbprint is then pinned for every later link (ServerSha256Thumbprint).
    // The worker waits for the answer: the host answers, or refuses, before it shuts the file
    // server down.
    std::function<bool(const std::string& sha256Thumbprint)> ApproveServer;  // TavrinClient::ServerApprovalCallback
    X509Certificate Certificate;          // presented to the server and to clients; self-signed when empty
    ProgressCallback Progress;            // start-up texts; may be empty
    std::string BindAddress = "0.0.0.0";  // the listener's address
    FileServerLimits Limits;              // what the listener holds against its peers (FileServerSettings.h)
  };

  TavrinFileServer();
  // Shuts down.
  ~TavrinFileServer();
  TavrinFileServer(const TavrinFileServer&) = delete;
  TavrinFileServer& operator=(const TavrinFileServer&) = delete;

  // Starts hosting (status file, depot scan, listener) and the worker; false, with status
  // FailedToInitialize, when hosting cannot start. Once per object.
  bool Initialize(InitParams params);
  // Stops the worker (after its current pass), the links, the listener and the contracts.
  void Shutdown();

  FSConnectionStatus Status() const { return status_.load(); }
  static std::string StatusName(FSConnectionStatus status);
  const std::string& Name() const { return params_.Name; }
  // "<base folder>/<name>/" with "/" separators.
  const std::string& RootFolder() const { return root_; }
  // The endpoint registered with the server (with the port taken, when 0 was asked).
  std::string OwnEndpoint() const;
  std::int32_t ListeningPort() const;
  // The serving half (depot, push contracts); null before Initialize.
  FileServerHost* Host() { return host_.get(); }

  // Handlers: add returns an id for removal; safe from any thread.
  int AddStatusHandler(StatusChangedHandler handler);
  void RemoveStatusHandler(int id);
  int AddSyncStatusHandler(SyncStatusChangedHandler handler);
  void RemoveSyncStatusHandler(int id);

  // "fs.json" data, under the status lock.
  OrderedMap<std::string, std::string> GetCurrentFSBindings() const;
  void UpdateFSBindings(OrderedMap<std::string, std::string> bindings);
  FileServerAccess GetRepositoryAccess(const std::string& server, const std::string& repository) const;
  std::uint64_t GetLatestAvailableCLIDFromBranch(const std::string& server, const std::string& repository,
                                                 const std::string& branch) const;
  FileServerStatus CurrentFileServerStatus() const;
  // The server's file-server database as the last refresh received it; nothing before the first.
  std::optional<FileServerDatabase> ReceivedFileServerDatabase() const;
  // The thumbprint of the server's certificate that the links are pinned to (given, or approved at
  // the first log-in); nothing when none.
  std::optional<std::string> ServerSha256Thumbprint() const;

  // ---- Backup mirror (FileServerBackup.cpp) ---------------------------------------------------
  // "<root>Backup/<server>/": the copy of the server's own files a backup file server keeps, and
  // the change lists every file server writes as it synchronises them. Empty until the server's
  // name is known (or when that name cannot name a folder).
  std::string GetServerBackupRootPath() const;

 private:
  // A backup file server fetches the server's data and writes it into the mirror (worker thread;
  // nothing unless this file server's record is marked as a backup at the last refresh).
  void UpdateServerBackupData();
  // Writes one synchronised change list into the mirror; false (logged) when it could not.
  bool SaveChangeList(const std::string& repository, const std::string& branch, const ChangeList& list);
  bool backupServer_ = false;  // BackupServer of this file server's record at the last refresh (worker)

  // ---- Synchronisation progress (FileServerSync.cpp) ------------------------------------------
  // Files received / files to pull over the change lists of the branch pending in the current
  // synchronisation pass; 0 when there are none. Any thread.
  float SyncProgress(const std::string& repository, const std::string& branch) const;
  struct SyncProgressEntry {
    std::string Repository;
    std::string Branch;
    std::int32_t FilesDone = 0;
    std::int32_t FilesToPull = 0;
  };
  mutable std::mutex syncListLock_;  // the list lock: the pending change lists' progress
  std::vector<SyncProgressEntry> syncProgress_;

  bool StartHosting();
  void ThreadUpdate();
  bool RenewTavrinClients();
  bool RenewCallbackClient(std::unique_ptr<TavrinClient>& callback);
  void DestroyTavrinClients();
  bool AreAllTavrinClientConnectionsOpened() const;
  void SetConnectionStatus(FSConnectionStatus status);
  void ReportInitProgress(const std::string& text);
  void LoadFileServerStatus();
  void SaveFileServerStatus();  // under the status lock
  void OnServerCommandReceived(const TcpConnection::Ptr& link, std::shared_ptr<json::Record> command);
  void OnFileServerEvent(const std::string& eventName);
  void RaiseSyncStatus(const std::string& text);
  // The steps that follow the server's repositories and revisions (refresh on the server's events,
  // synchronisation when new revisions are announced).
  void RefreshFromServer();
  void SynchronizationPass();
  // Synchronisation (FileServerSync.cpp): one pending change list of one branch, and its pull.
  struct SyncRequest;
  bool Sync(SyncRequest& request);
  void ReportSyncFailure(const SyncRequest& request, const std::string& reason);
  std::string GetPreferredEndpointForFileServer(const std::string& fileServer) const;
  // Sends a completion report of a push contract over the user link, under the client lock.
  TavrinResult ReportToServer(std::shared_ptr<const TavrinRequest> report);
  std::unique_ptr<TavrinClient> LoggedInClient(const std::string& suffix);
  void WaitForNextPass();

  InitParams params_;
  std::string root_;
  TavrinKey key_;
  const LogManager::AotLog* logger_ = nullptr;
  std::unique_ptr<FileServerHost> host_;
  // Held from the start of hosting until Shutdown: no other file server works on the same root.
  StorageLock rootLock_;

  std::atomic<FSConnectionStatus> status_{FSConnectionStatus::Disconnected};
  std::mutex handlerLock_;
  int nextHandlerId_ = 1;
  std::vector<std::pair<int, StatusChangedHandler>> statusHandlers_;
  std::vector<std::pair<int, SyncStatusChangedHandler>> syncHandlers_;

  mutable std::mutex statusLock_;  // "fs.json" data and its saving
  FileServerStatus fileServerStatus_;
  std::string serverName_;  // the server's name, once known

  mutable std::mutex endpointLock_;
  std::string ownEndpoint_;

  std::mutex progressLock_;
  std::string lastProgress_;

  // The client lock: the three links and every call over the user link from contract workers.
  mutable std::mutex clientLock_;
  std::unique_ptr<TavrinClient> userClient_;
  std::unique_ptr<TavrinClient> pullClient_;
  std::unique_ptr<TavrinClient> callbackClient_;
  std::chrono::steady_clock::time_point nextReconnect_;

  std::mutex refreshLock_;
  bool refreshFlag_ = false;
  std::atomic<bool> syncFlag_{true};
  // The server's file-server database from the last refresh: written by the worker under the status
  // lock, read there by the worker without it.
  FileServerDatabase fileServerDatabase_;
  bool fileServerDatabaseReceived_ = false;
  // The pinned thumbprint (ExpectedServerSha256Thumbprint, or the approved one), under the status lock.
  std::optional<std::string> serverThumbprint_;
  bool firstLoginDone_ = false;  // worker only: trust on first use is asked at the first log-in only

  std::atomic<bool> stop_{false};
  std::mutex wakeLock_;
  std::condition_variable wake_;
  std::thread worker_;
  std::atomic<bool> initialized_{false};
};

}  // namespace tavrin

#pragma once
// FileServerRegistry: the file servers that registered a callback connection with the server, and
// which of them serves each repository as primary, secondary or backup.
//
// A running file server logs in like any user and registers one of its links as its callback
// connection; everything the server sends to that file server (events, transfer contracts) goes
// over that link, on a worker thread of its own ("FileServerConnection - <name>"), one send at a
// time. A registration lasts until the same name registers again or the registry is cleared at
// shutdown; a link that merely drops keeps its registration (sends on it then fail and are logged).
//
// Thread contract: every member may be called from any thread; the registrations and the
// per-repository table are guarded by one lock. SendEventToAll holds that lock while it waits for
// each send, so look-ups wait until every file server has been sent the event. Remove and Clear
// must not be called from a registration's own worker.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/ThreadWorker.h"
#include "Common/base/LogManager.h"
#include "Common/crypto/TavrinKey.h"
#include "Common/net/TcpConnection.h"
#include "TavrinSCM/fileserver/FileServerRecords.h"

namespace tavrin {

// One registered file server.
class FileServerConnection {
 public:
  FileServerConnection(std::string name, TavrinKey key, TcpConnection::Ptr link);

  const std::string& Name() const { return name_; }
  // The key the file server gave when it registered (secret: never logged).
  const TavrinKey& Key() const { return key_; }
  const TcpConnection::Ptr& Link() const { return link_; }
  // The link exists and has not failed or ended.
  bool LinkOpen() const;

  // Runs the task on this file server's worker and waits until it has run. False (the task not
  // run) once the worker is stopping.
  bool RunAndWait(std::function<void()> task);

  // Stops the worker (waits for it) and, with closeLink, closes the link.
  void Stop(bool closeLink);

 private:
  const std::string name_;
  const TavrinKey key_;
  const TcpConnection::Ptr link_;
  ThreadWorker worker_;
};

// The connected file servers of one repository, by their access.
struct FileServerConnectionsPerRepository {
  std::string RepositoryName;
  std::string Primary;  // empty when no primary file server is registered
  std::vector<std::string> Secondaries;
  std::vector<std::string> Backups;

  bool operator==(const FileServerConnectionsPerRepository&) const = default;
};

class FileServerRegistry {
 public:
  // The prefix of every registration's worker thread name.
  static constexpr std::string_view kWorkerPrefix = "FileServerConnection - ";

  explicit FileServerRegistry(const LogManager::AotLog* logger);
  ~FileServerRegistry();
  FileServerRegistry(const FileServerRegistry&) = delete;
  FileServerRegistry& operator=(const FileServerRegistry&) = delete;

  // Appends a registration and rebuilds the per-repository table from the bindings given. An
  // earlier registration of the same name must have been removed first (Remove).
  void Add(const std::string& name, const TavrinKey& key, TcpConnection::Ptr link, const FileServerDatabase& bindings,
           const std::vector<std::string>& repositoryNames);

  // Removes the first registration of that exact name, rebuilds the table, then stops its worker
  // and closes its link unless it is `keepLink` (a file server registering again on the same link).
  // False when there was none.
  bool Remove(const std::string& name, const TcpConnection::Ptr& keepLink = nullptr);
  // Removes every registration (shutdown).
  void Clear();

  // Rebuilds the per-repository table: for each repository, in the order given, the registered
  // file servers bound to it (exact repository name), walked in registration order.
  void Rebuild(const FileServerDatabase& bindings, const std::vector<std::string>& repositoryNames);

  std::shared_ptr<FileServerConnection> GetFSConnectionByName(std::string_view name) const;
  std::optional<FileServerConnectionsPerRepository> GetFSConnectionsForRepository(std::string_view repository) const;
  // The registration of the repository's primary file server, or null.
  std::shared_ptr<FileServerConnection> GetPrimaryFSForRepository(std::string_view repository) const;
  // The names of the registrations, in registration order.
  std::vector<std::string> Names() const;

  // Sends the event to every registered file server in registration order, each on its worker,
  // waiting for each send before the next. Failed sends are logged and do not stop the others.
  void SendEventToAll(const std::string& eventName, const std::optional<std::string>& eventArgument);

 private:
  void RebuildNoLock(const FileServerDatabase& bindings, const std::vector<std::string>& repositoryNames);

  const LogManager::AotLog* logger_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<FileServerConnection>> connections_;
  std::vector<FileServerConnectionsPerRepository> perRepository_;
};

}  // namespace tavrin

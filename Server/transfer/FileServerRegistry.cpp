/*
 * Keeps the registered callback connections in order of arrival and runs the traffic of each on
 * its own worker. The per-repository table is derived from those connections and the bindings
 * passed in; it holds names, not pointers, so finding a primary means resolving its name against
 * the connections again. One mutex guards both containers, and Remove and Clear detach connections
 * under it but stop them after releasing it. RunAndWait turns a queued task into a blocking call,
 * which SendEventToAll makes for one connection after another.
 */
#include "Server/transfer/FileServerRegistry.h"

#include <algorithm>
#include <condition_variable>
#include <exception>

#include "TavrinSCM/fileserver/FileServerEvents.h"

namespace tavrin {

// ---- FileServerConnection -------------------------------------------------------------------

FileServerConnection::FileServerConnection(std::string name, TavrinKey key, TcpConnection::Ptr link)
    : name_(std::move(name)),
      key_(std::move(key)),
      link_(std::move(link)),
      worker_(std::string(FileServerRegistry::kWorkerPrefix) + name_) {}

bool FileServerConnection::LinkOpen() const { return link_ && link_->Ready() && !link_->Terminated(); }

bool FileServerConnection::RunAndWait(std::function<void()> task) {
  // Queuing from the worker itself would make it wait for a task that only it can run, so the task
  // runs inline. An exception then reaches the caller directly, unlike on the queued path.
  if (worker_.IsCurrentThread()) {
    task();
    return true;
  }
  struct Done {
    std::mutex Lock;
    std::condition_variable Wake;
    bool Finished = false;
  };
  // Shared with the queued lambda because the waiter can wake and return while the worker is still
  // leaving the lock; a local on the waiter's stack could be gone by then.
  auto done = std::make_shared<Done>();
  const bool queued = worker_.AddTask([task = std::move(task), done] {
    try {
      task();
    } catch (...) {
      // The task reports its own failures; the waiter must wake whatever happened.
      std::lock_guard guard(done->Lock);
      done->Finished = true;
      done->Wake.notify_all();
      // The exception goes on to the worker, not to the waiter, which still gets true. A task
      // whose caller needs the failure must store it itself, as SendEventToAll does in its error
      // string.
      throw;
    }
    std::lock_guard guard(done->Lock);
    done->Finished = true;
    done->Wake.notify_all();
  });
  // A refused task would not set Finished, so waiting here would not end.
  if (!queued) return false;
  std::unique_lock guard(done->Lock);
  // The predicate covers a task that finished before the wait began as well as spurious wake-ups.
  done->Wake.wait(guard, [&] { return done->Finished; });
  return true;
}

void FileServerConnection::Stop(bool closeLink) {
  // The worker ends first, so none of its tasks is in the middle of a send when the link is closed
  // below.
  worker_.Stop();
  if (closeLink && link_) link_->Close();
}

// ---- FileServerRegistry ---------------------------------------------------------------------

FileServerRegistry::FileServerRegistry(const LogManager::AotLog* logger) : logger_(logger) {}

FileServerRegistry::~FileServerRegistry() { Clear(); }

void FileServerRegistry::Add(const std::string& name, const TavrinKey& key, TcpConnection::Ptr link,
                             const FileServerDatabase& bindings, const std::vector<std::string>& repositoryNames) {
  auto connection = std::make_shared<FileServerConnection>(name, key, std::move(link));
  std::lock_guard guard(lock_);
  // Appending and rebuilding under one lock keeps a look-up from seeing the new connection beside
  // a table that does not yet name it.
  connections_.push_back(std::move(connection));
  RebuildNoLock(bindings, repositoryNames);
}

bool FileServerRegistry::Remove(const std::string& name, const TcpConnection::Ptr& keepLink) {
  // Keeps the connection alive past the erase, so that Stop can wait for the worker without
  // holding the lock. A task on that worker that looks something up here could otherwise block the
  // removal for good.
  std::shared_ptr<FileServerConnection> removed;
  {
    std::lock_guard guard(lock_);
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const std::shared_ptr<FileServerConnection>& c) { return c->Name() == name; });
    if (it == connections_.end()) return false;
    removed = *it;
    connections_.erase(it);
    // The table keeps its shape; names no longer registered drop out of it.
    for (auto& entry : perRepository_) {
      // No secondary moves up: the primary stays empty until a rebuild finds a registered file
      // server with that access.
      if (entry.Primary == name) entry.Primary.clear();
      std::erase(entry.Secondaries, name);
      std::erase(entry.Backups, name);
    }
  }
  // The same link registering again stays open: only the old registration's worker ends.
  removed->Stop(!(keepLink && removed->Link() == keepLink));
  return true;
}

void FileServerRegistry::Clear() {
  std::vector<std::shared_ptr<FileServerConnection>> removed;
  {
    std::lock_guard guard(lock_);
    // After the swap look-ups find nothing, while the workers are stopped one by one outside the
    // lock.
    removed.swap(connections_);
    perRepository_.clear();
  }
  for (const auto& connection : removed) connection->Stop(true);
}

void FileServerRegistry::Rebuild(const FileServerDatabase& bindings, const std::vector<std::string>& repositoryNames) {
  std::lock_guard guard(lock_);
  RebuildNoLock(bindings, repositoryNames);
}

void FileServerRegistry::RebuildNoLock(const FileServerDatabase& bindings,
                                       const std::vector<std::string>& repositoryNames) {
  std::vector<FileServerConnectionsPerRepository> table;
  table.reserve(repositoryNames.size());
  for (const std::string& repository : repositoryNames) {
    FileServerConnectionsPerRepository entry;
    entry.RepositoryName = repository;
    const FileServerRepositoryBindings* access = bindings.GetFileServerRepositoryBindings(repository);
    // A repository without bindings still gets an entry with empty names, so
    // GetFSConnectionsForRepository can tell it from an unknown repository, for which it returns
    // nothing.
    if (access && access->AccessPerFS) {
      for (const auto& connection : connections_) {
        const FileServerAccess* level = access->AccessPerFS->Find(connection->Name());
        if (!level) continue;
        auto addOnce = [&](std::vector<std::string>& names) {
          if (std::find(names.begin(), names.end(), connection->Name()) == names.end())
            names.push_back(connection->Name());
        };
        switch (*level) {
          case FileServerAccess::Primary:
            // The last one registered wins: if A and then B registered and both have primary
            // access, the entry names B.
            entry.Primary = connection->Name();
            break;
          case FileServerAccess::Secondary:
            addOnce(entry.Secondaries);
            break;
          case FileServerAccess::Backup:
            addOnce(entry.Backups);
            break;
          case FileServerAccess::NoAccess:
            break;
        }
      }
    }
    table.push_back(std::move(entry));
  }
  perRepository_ = std::move(table);
}

std::shared_ptr<FileServerConnection> FileServerRegistry::GetFSConnectionByName(std::string_view name) const {
  std::lock_guard guard(lock_);
  for (const auto& connection : connections_)
    if (connection->Name() == name) return connection;
  return nullptr;
}

std::optional<FileServerConnectionsPerRepository> FileServerRegistry::GetFSConnectionsForRepository(
    std::string_view repository) const {
  std::lock_guard guard(lock_);
  for (const auto& entry : perRepository_)
    if (entry.RepositoryName == repository) return entry;
  return std::nullopt;
}

std::shared_ptr<FileServerConnection> FileServerRegistry::GetPrimaryFSForRepository(std::string_view repository) const {
  std::lock_guard guard(lock_);
  for (const auto& entry : perRepository_) {
    if (entry.RepositoryName != repository) continue;
    // Null covers an unknown repository, one without a registered primary, and a primary name that
    // no connection carries.
    if (entry.Primary.empty()) return nullptr;
    for (const auto& connection : connections_)
      if (connection->Name() == entry.Primary) return connection;
    return nullptr;
  }
  return nullptr;
}

std::vector<std::string> FileServerRegistry::Names() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> names;
  for (const auto& connection : connections_) names.push_back(connection->Name());
  return names;
}

void FileServerRegistry::SendEventToAll(const std::string& eventName, const std::optional<std::string>& eventArgument) {
  // Held across all sends, so a task on a connection's worker must not call into the registry: it
  // would wait for this lock while this loop waits for that worker.
  std::lock_guard guard(lock_);
  for (const auto& connection : connections_) {
    auto event = std::make_shared<FileServerEvent>(eventName, eventArgument);
    std::string error;
    const bool ran = connection->RunAndWait([&] {
      try {
        if (!connection->Link()) {
          error = "the file server has no callback connection";
        } else if (!connection->Link()->SendCommand(event)) {
          const std::string reason = connection->Link()->FaultReason();
          error = reason.empty() ? std::string("the callback connection is not open") : reason;
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    // A refused task leaves the error empty, so the reason is filled in here; otherwise the
    // failure would go unlogged.
    if (!ran) error = "the file server's connection is stopping";
    if (!error.empty() && logger_) {
      logger_->ErrorFormat("Failed to raise event on FSEndpoint '{0}', eventName='{1}'. Error={2}", connection->Name(),
                           eventName, error);
    }
  }
}

}  // namespace tavrin

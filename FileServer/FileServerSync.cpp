// How a file server that is not a repository's primary follows the server: the refresh of its
// repositories, branches and endpoint bindings, and the synchronisation passes that pull the added
// and edited revisions of each new change list from the primary file server into the depot.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Client/TavrinClient.h"
#include "Common/base/Version.h"
#include "Common/crypto/Md5.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/net/TcpConnection.h"
#include "Common/net/UtilsEndpoints.h"
#include "FileServer/FileServerFailpoints.h"
#include "FileServer/TavrinFileServer.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "TavrinSCM/fileserver/FileServerAuth.h"

namespace tavrin {

// One file of a change list to pull: the revision, and what the change list says of its content.
struct SyncFile {
  // A RUID of 0 means the change list gave none; Sync then derives one from the repository path.
  std::uint64_t RUID = 0;
  std::uint32_t Revision = 0;
  std::int64_t Size = 0;
  // 0 means no checksum is compared after the transfer; the size must match in either case.
  UInt128 MD5 = 0;
};

// One change list of one branch. SynchronizationPass fills it and Sync works it off. The iteration
// order of Files matters: it becomes the order in which the arriving pieces are assigned to files.
struct TavrinFileServer::SyncRequest {
  std::string Repository;
  std::string Branch;
  std::shared_ptr<ChangeList> List;
  OrderedMap<std::string, SyncFile> Files;  // repository path -> revision to pull
  std::int32_t FilesDone = 0;
  bool Done = false;
  std::size_t ProgressIndex = 0;  // its entry in the pass's progress list
};

namespace {

// Applies to each wait in Take, not to a whole transfer: a block's result and its data may each
// take up to ten seconds.
constexpr std::chrono::milliseconds kBlockWait{10000};
constexpr std::chrono::milliseconds kWaitForFSRetry{500};

// An operation without a name counts as one that pulls nothing. Operations left out here do not
// hold the branch back, since their change list is still queued and recorded.
bool PullsContent(const ChangeList::Operation& op) {
  const std::string_view name = op.Op ? std::string_view(*op.Op) : std::string_view();
  return name == "add" || name == "edit";
}

// The answers of one pull link, handed from its receive thread to the worker.
struct PullInbox {
  // Guards both queues. The link's callbacks push under it and Take pops under it.
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<std::shared_ptr<PullFileTransferBlockResult>> results;
  std::deque<std::vector<std::uint8_t>> data;
};

// Waits for the next entry of one of the inbox's queues. An entry that was queued before the link
// terminated is still handed out; nothing is returned when the queue is empty after the wait,
// whether by timeout or because the link ended.
template <typename T>
std::optional<T> Take(PullInbox& inbox, std::deque<T>& queue, const TcpConnection::Ptr& link) {
  std::unique_lock guard(inbox.lock);
  if (!inbox.arrived.wait_for(guard, kBlockWait, [&] { return !queue.empty() || link->Terminated(); }) || queue.empty())
    return std::nullopt;
  T value = std::move(queue.front());
  queue.pop_front();
  return value;
}

}  // namespace

// ---- Refresh --------------------------------------------------------------------------------------

void TavrinFileServer::RefreshFromServer() {
  // The refresh runs in two steps: the server's answers are first gathered into these entries
  // under the client lock, then merged into the status record under the status lock. A failure to
  // read the database returns before the merge, so the record on hand stays as it was.
  struct Held {
    std::string Name;
    FileServerAccess Access;
    std::vector<std::pair<std::string, std::uint64_t>> NewBranches;  // branch -> its root change list
  };
  std::vector<Held> held;
  std::string serverName;
  {
    std::lock_guard guard(statusLock_);
    serverName = serverName_;
  }
  FileServerDatabase database;
  {
    std::lock_guard guard(clientLock_);
    if (!userClient_ || serverName.empty()) return;
    const GetFSDatabaseResult result = userClient_->GetFSDatabase();
    if (!result.Succeeded() || !result.jsonFSDatabase) {
      logger_->Warn("The file-server database could not be read from the server: " + result.ToString());
      return;
    }
    auto parsed = Utils::DeserializeFromJsonString<FileServerDatabase>(*result.jsonFSDatabase);
    if (!parsed) {
      logger_->Warn("The server's file-server database could not be read as JSON.");
      return;
    }
    database = std::move(*parsed);
    // The backup mirror follows this file server's own record.
    if (const FileServerInfo* own = database.GetFileServerInfo(params_.Name)) backupServer_ = own->BackupServer;
    for (const auto& binding : database.RepositoryBindings.value_or(std::vector<FileServerRepositoryBindings>())) {
      // A binding that does not name this file server is treated the same as one that gives it
      // NoAccess: the repository is not held.
      if (!binding.RepositoryName || !binding.AccessPerFS) continue;
      const FileServerAccess* access = binding.AccessPerFS->Find(params_.Name);
      if (!access || *access == FileServerAccess::NoAccess) continue;
      Held entry{*binding.RepositoryName, *access, {}};
      const GetRepositoryInfoResult info = userClient_->GetRepositoryInfo(entry.Name);
      if (!info.Succeeded()) {
        logger_->Warn("Repository '" + entry.Name + "' could not be read from the server: " + info.ToString());
        continue;
      }
      const FileServerStatus known = CurrentFileServerStatus();
      for (const std::string& branch : info.BranchNames.value_or(std::vector<std::string>())) {
        bool present = false;
        if (known.Servers)
          if (const auto* server = known.Servers->Find(serverName); server && server->Repositories)
            if (const auto* repository = server->Repositories->Find(entry.Name); repository && repository->Branches)
              present = repository->Branches->Find(branch) != nullptr;
        // A branch already on record keeps its CLID, because that number is its synchronisation
        // position. Asking the server for the root of unknown branches alone also saves a query
        // per known branch.
        if (present) continue;
        const GetRepositoryBranchInfoResult branchInfo = userClient_->GetRepositoryBranchInfo(entry.Name, branch);
        // A branch whose details cannot be read is left out of the record, so the next refresh
        // finds it unknown and asks again.
        if (branchInfo.Succeeded()) entry.NewBranches.emplace_back(branch, branchInfo.RootRevisionCLID);
      }
      held.push_back(std::move(entry));
    }
  }
  // The queries to the server are finished here, so readers of the status do not wait for the
  // network while the merge holds this lock.
  std::lock_guard guard(statusLock_);
  fileServerDatabase_ = database;
  fileServerDatabaseReceived_ = true;
  bool changed = false;
  FileServerServerStatus& server = (*fileServerStatus_.Servers)[serverName];
  server.Name = serverName;
  if (!server.Repositories) server.Repositories.emplace();
  // Names are collected first and erased afterwards, so the map is not changed while it is being
  // walked.
  std::vector<std::string> dropped;
  for (const auto& entry : *server.Repositories) {
    const std::string& name = entry.first;
    if (std::none_of(held.begin(), held.end(), [&](const Held& h) { return h.Name == name; })) dropped.push_back(name);
  }
  for (const std::string& name : dropped) {
    server.Repositories->erase(name);
    changed = true;
  }
  for (const Held& entry : held) {
    // Must be read before the next line, whose operator[] creates a missing entry. The access is
    // likewise compared before it is overwritten; otherwise a change would go unnoticed and would
    // not be saved.
    const bool existed = server.Repositories->Find(entry.Name) != nullptr;
    FileServerRepositoryStatus& repository = (*server.Repositories)[entry.Name];
    if (!existed || repository.Access != entry.Access) changed = true;
    repository.Name = entry.Name;
    repository.Access = entry.Access;
    if (!repository.Branches) repository.Branches.emplace();
    for (const auto& [branch, root] : entry.NewBranches) {
      // Looked up again in the live record, since the copy used during the queries may be out of
      // date; an existing position must not be set back to the root.
      if (repository.Branches->Find(branch)) continue;
      FileServerBranchStatus status;
      status.Name = branch;
      // A new branch starts at its root change list. With a root of 120, the first pass requests
      // change lists with 120 as the branch's position.
      status.CLID = root;
      (*repository.Branches)[branch] = std::move(status);
      changed = true;
    }
  }

  // Other file servers are reached through the binding kept for them; a new one through its first
  // registered endpoint.
  auto bindings = fileServerStatus_.FSEndpointBindings.value_or(OrderedMap<std::string, std::string>());
  bool added = false;
  for (const FileServerInfo& info : database.FileServers.value_or(std::vector<FileServerInfo>())) {
    // This file server needs no route to itself, and an existing binding wins over the endpoint
    // the server lists, so a binding changed in the record survives each refresh.
    if (!info.Name || *info.Name == params_.Name || bindings.Find(*info.Name)) continue;
    const NullableStringList endpoints = info.Endpoints.value_or(NullableStringList());
    if (endpoints.empty() || !endpoints.front()) continue;
    bindings[*info.Name] = *endpoints.front();
    added = true;
  }
  if (added) fileServerStatus_.FSEndpointBindings = std::move(bindings);
  // The record is saved when something differs, so a refresh that brings no news writes nothing.
  if (changed || added) SaveFileServerStatus();
}

std::string TavrinFileServer::GetPreferredEndpointForFileServer(const std::string& fileServer) const {
  std::lock_guard guard(statusLock_);
  if (fileServerStatus_.FSEndpointBindings)
    if (const std::string* endpoint = fileServerStatus_.FSEndpointBindings->Find(fileServer)) return *endpoint;
  // Without a binding the caller still gets a string to resolve; Sync reports the failure if it
  // cannot be resolved or connected to.
  return "localhost";
}

// ---- Synchronisation pass ---------------------------------------------------------------------

void TavrinFileServer::SynchronizationPass() {
  // A pass collects the change lists of the first repository that has any waiting, then pulls and
  // records them one after another. It works on a copy of the server's record, so the status lock
  // is not held during the queries and transfers.
  std::string serverName;
  FileServerServerStatus server;
  {
    std::lock_guard guard(statusLock_);
    serverName = serverName_;
    if (const auto* found = fileServerStatus_.Servers ? fileServerStatus_.Servers->Find(serverName) : nullptr)
      server = *found;
  }
  std::vector<SyncRequest> pending;
  for (const auto& [repositoryName, repository] :
       server.Repositories.value_or(OrderedMap<std::string, FileServerRepositoryStatus>())) {
    // The primary is the source the others pull from, so it has nothing to fetch; a repository
    // without access is not followed at all.
    if (repository.Access == FileServerAccess::Primary || repository.Access == FileServerAccess::NoAccess) continue;
    for (const auto& [branchName, branch] :
         repository.Branches.value_or(OrderedMap<std::string, FileServerBranchStatus>())) {
      RequestChangeListsResult lists;
      {
        // Taken for each query rather than for the whole loop, so other users of the client get
        // their turn between branches.
        std::lock_guard guard(clientLock_);
        if (!userClient_) return;
        lists = userClient_->RequestChangeLists(repositoryName, branchName, branch.CLID);
      }
      if (!lists.Succeeded() || !lists.ChangeLists) continue;
      for (const auto& list : *lists.ChangeLists) {
        if (!list) continue;
        SyncRequest request{repositoryName, branchName, list, {}, 0, false, 0};
        for (const auto& op : list->O.value_or(ChangeList::OperationList())) {
          if (!op || !op->F || !PullsContent(*op)) continue;
          // A file that is already in the depot is not requested again. This keeps a repeated
          // attempt cheap when the files were stored but the change list was not yet recorded.
          if (host_->Depot().IsFileAlreadyPresentInDepot(serverName, repositoryName, branchName, *op->F, op->R,
                                                         op->FS)) {
            LogManager::Write(logger_->Name(), LogManager::kInfo,
                              "Skipping pull of file because it is already present.");
            continue;
          }
          request.Files[std::string(*op->F)] = SyncFile{op->RUID, op->R, op->FS, op->MD5};
        }
        // Queued even when Files is empty, as with a change list that only deletes or whose files
        // are all present. Sync succeeds at once for it and the branch's CLID moves on; otherwise
        // the same list would come back on every pass.
        pending.push_back(std::move(request));
      }
    }
    if (!pending.empty()) {
      syncFlag_ = true;  // one repository per pass; the next pass looks again
      break;
    }
  }

  {
    // What a pull of a revision not yet received reports while it waits (see SyncProgress).
    std::lock_guard guard(syncListLock_);
    syncProgress_.clear();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      pending[i].ProgressIndex = i;
      syncProgress_.push_back(
          {pending[i].Repository, pending[i].Branch, 0, static_cast<std::int32_t>(pending[i].Files.size())});
    }
  }
  bool failed = false;
  for (SyncRequest& request : pending) {
    // The first failure ends the pass, because recording a later change list would step over the
    // failed one. If 41 is recorded, 42 fails and 43 is waiting, the CLID stays at 41 and the next
    // pass asks from there.
    if (stop_ || !Sync(request)) {
      failed = true;
      break;
    }
    // The mirror's copy first: a crash before "fs.json" records the change list only makes the
    // next start fetch it (and write it) again.
    SaveChangeList(request.Repository, request.Branch, *request.List);
    FileServerFailpoints::Hit(FileServerFailpoints::kSyncAfterMirror);
    std::lock_guard guard(statusLock_);
    // Searched anew from the top, since the transfer ran without this lock and a refresh may have
    // removed the repository meanwhile. In that case there is no position left to move.
    if (auto* s = fileServerStatus_.Servers->Find(serverName))
      if (auto* r = s->Repositories ? s->Repositories->Find(request.Repository) : nullptr)
        if (auto* b = r->Branches ? r->Branches->Find(request.Branch) : nullptr) b->CLID = request.List->Id;
    SaveFileServerStatus();
    FileServerFailpoints::Hit(FileServerFailpoints::kSyncAfterRecord);
  }
  {
    std::lock_guard guard(syncListLock_);
    syncProgress_.clear();
  }
  if (failed) {
    // Asks for another pass, which starts again from the last recorded change list of each branch.
    syncFlag_ = true;
    return;
  }
  RaiseSyncStatus(kSyncUpToDate);
}

// Adds up the branch's change lists in the current pass. With 3 of 4 files done in one list and 0
// of 6 in another, the result is 3 / 10 = 0.3. A branch with no files to pull in this pass gives
// 0, which also avoids a division by zero.
float TavrinFileServer::SyncProgress(const std::string& repository, const std::string& branch) const {
  std::lock_guard guard(syncListLock_);
  std::int64_t done = 0;
  std::int64_t total = 0;
  for (const SyncProgressEntry& entry : syncProgress_) {
    if (entry.Repository != repository || entry.Branch != branch) continue;
    done += entry.FilesDone;
    total += entry.FilesToPull;
  }
  return total > 0 ? static_cast<float>(done) / static_cast<float>(total) : 0.0f;
}

// Writes the same text to the log and to the sync status, so the two can be matched.
void TavrinFileServer::ReportSyncFailure(const SyncRequest& request, const std::string& reason) {
  const std::string text = "Failed to sync repository '" + request.Repository + "', branch '" + request.Branch +
                           "', revision #" + std::to_string(request.List->Id) + ": " + reason;
  logger_->Error(text);
  RaiseSyncStatus(text);
}

// ---- One change list ------------------------------------------------------------------------------

bool TavrinFileServer::Sync(SyncRequest& request) {
  // Pulls one change list in stages: obtain a contract from the server, connect to the file server
  // it names, write the blocks into a staging folder, verify each file, then commit and register
  // them together. Nothing reaches the depot before the verification, and each failure is reported
  // before false is returned.
  if (request.Files.empty()) {
    request.Done = true;
    return true;
  }
  std::string serverName;
  {
    std::lock_guard guard(statusLock_);
    serverName = serverName_;
  }
  std::string primary = "FS-DEFAULT";
  if (const auto* binding = fileServerDatabase_.GetFileServerRepositoryBindings(request.Repository))
    primary = binding->GetPrimaryFSName().value_or(primary);

  OrderedMap<std::uint64_t, std::uint32_t> entries;
  std::vector<std::pair<std::string, SyncFile>> targets;  // depot path, file; in request order
  for (const auto& [path, file] : request.Files) {
    const std::uint64_t ruid = file.RUID != 0 ? file.RUID : Utils::GenerateUID(path);
    // entries and targets grow together, one element each per RUID. The count check below and the
    // assignment of pieces by position both rely on this.
    if (entries.Find(ruid)) continue;
    entries.InsertOrAssign(ruid, file.Revision);
    std::string depotPath =
        FileServerDepot::RevisionPath(serverName, request.Repository, request.Branch, path, file.Revision);
    // A name that would leave the depot fails the change list here, before anything is fetched.
    if (!RelativePath::Make(depotPath)) {
      ReportSyncFailure(request, "The change list names a file outside the depot: '" + path +
                                     "'. Result=" + TavrinResult(ResultCode::InvalidParameters).ToString());
      return false;
    }
    targets.emplace_back(std::move(depotPath), file);
  }

  RequestPullFilesResult granted;
  {
    // Held for the contract request alone; the transfer that follows uses its own link and does
    // not keep others from the client.
    std::lock_guard guard(clientLock_);
    if (!pullClient_) {
      ReportSyncFailure(request, "The server did not return a result when requesting files.");
      return false;
    }
    granted = pullClient_->RequestPullFiles(request.Repository, request.Branch, primary, entries);
  }
  if (granted.Code != ResultCode::Ok) {
    ReportSyncFailure(request, "The server failed to create a pull contract. Result=" + granted.ToString());
    return false;
  }
  const std::size_t returned = granted.UIDsToRetrieve ? granted.UIDsToRetrieve->size() : 0;
  // Arriving pieces are matched to targets by position, so one file more or less in the contract
  // would shift the files after it onto the wrong paths.
  if (returned != entries.size()) {
    ReportSyncFailure(request, "The server returned " + std::to_string(returned) + " files to retrieve, but " +
                                   std::to_string(entries.size()) + " were requested.");
    return false;
  }

  // The server may grant the contract on another file server than the primary asked for; the
  // primary is used when it names none.
  const std::string fileServer = granted.FileServerName.value_or(primary);
  const std::string endpoint = GetPreferredEndpointForFileServer(fileServer);
  LogManager::Write(logger_->Name(), LogManager::kInfo,
                    LogManager::AotLog::Format("Syncing files for repository '{0}', branch '{1}', revision #{2} on "
                                               "file server '{3}'({4})",
                                               request.Repository, request.Branch, std::to_string(request.List->Id),
                                               fileServer, endpoint));
  std::string address;
  int port = 0;
  const TavrinResult resolved = Utils::ResolveEndpointToIPAddress(endpoint, address, port);
  if (!resolved.Succeeded()) {
    ReportSyncFailure(request,
                      "Could not resolve file server endpoint '" + endpoint + "'. Result=" + resolved.ToString());
    return false;
  }

  PullInbox inbox;
  TcpConnection::Ptr link = TcpConnection::Create(logger_, TcpConnectionFrameLimits::FileServerConnection(),
                                                  TcpConnectionTimeouts::Default(), true);
  // The handlers are set before the link connects, so no early answer is lost. A record of another
  // type is dropped; the wake-up it causes is harmless because Take checks its queue again.
  link->OnCommandReceived.Set([&inbox](const TcpConnection::Ptr&, std::shared_ptr<json::Record> record) {
    std::lock_guard guard(inbox.lock);
    if (auto result = std::dynamic_pointer_cast<PullFileTransferBlockResult>(record))
      inbox.results.push_back(std::move(result));
    inbox.arrived.notify_all();
  });
  link->OnRawDataReceived.Set([&inbox](const TcpConnection::Ptr&, std::vector<std::uint8_t> data) {
    std::lock_guard guard(inbox.lock);
    inbox.data.push_back(std::move(data));
    inbox.arrived.notify_all();
  });
  // The link trusts the file server only by the thumbprint the server registered for it.
  const std::optional<std::string> sha256 =
      TavrinRequest::Validation::IsBlank(granted.FileServerCertificateSha256Thumbprint)
          ? std::nullopt
          : granted.FileServerCertificateSha256Thumbprint;
  // The SHA-1 thumbprint is passed on when no SHA-256 one was given; with both present, SHA-256
  // alone decides.
  const std::optional<std::string> sha1 = sha256 ? std::nullopt : granted.FileServerCertificateThumbprint;
  // The handlers hold a reference to the inbox on this stack frame, so each way out after this
  // point must run this first.
  auto closeLink = [&] {
    link->Close();
    // No callback of the link may touch the inbox once this attempt has returned.
    link->OnCommandReceived.Set(nullptr);
    link->OnRawDataReceived.Set(nullptr);
  };
  if (!link->SetUpAsClientSide(address, port, params_.Certificate, false, sha256, sha1)) {
    closeLink();
    // The address may have come from the cache and be out of date; dropping it makes the next
    // attempt resolve the host name again.
    Utils::InvalidateHostnameIPCache();
    ReportSyncFailure(request, "Could not connect to file server endpoint '" + endpoint + "' (" + address + ":" +
                                   std::to_string(port) + "). The connection could not be established.");
    return false;
  }
  // The link has to present its contract before it asks for blocks, so this record is sent ahead
  // of the first block request.
  auto auth = std::make_shared<FileServerAuthPull>();
  auth->User = params_.Name;
  auth->Token = "pull";
  auth->ClientVersion = Version::Current();
  auth->ContractId = granted.SessionId;
  link->SendCommand(auth);

  // Each file is written beneath the transfer's staging folder and reaches the depot only once the
  // whole change list has arrived and every file matches its size and MD5.
  FileServerDepot& depot = host_->Depot();
  const std::string staging = depot.StagingFolder(granted.SessionId);
  std::string reason;
  std::size_t target = 0;
  bool ended = false;
  // Each round requests one block and handles it fully before the next request, so at most one
  // block is under way. A stop request leaves the loop with ended still false, which is then
  // treated as an incomplete transfer.
  while (reason.empty() && !ended && !stop_) {
    if (!link->SendCommand(std::make_shared<PullFileTransferBlockRequest>(granted.SessionId, false))) {
      reason = "Timed out waiting for a response from the file server.";
      break;
    }
    auto result = Take(inbox, inbox.results, link);
    if (!result || !*result) {
      reason = "Timed out waiting for a response from the file server.";
      break;
    }
    const PullFileTransferBlockResult& block = **result;
    // The file server does not have the files yet. No data is awaited for this answer, so the same
    // request is simply repeated after a pause. A progress of 0.5 is shown as 50%.
    if (block.Code == ResultCode::FileTransferWaitForFS) {
      RaiseSyncStatus("Waiting for file server '" + fileServer + "' to receive files (" +
                      std::to_string(static_cast<int>(block.WaitForFSProgress * 100)) + "%)");
      std::unique_lock guard(wakeLock_);
      // Waiting on the condition instead of sleeping lets a stop cut the pause short.
      wake_.wait_for(guard, kWaitForFSRetry, [this] { return stop_.load(); });
      continue;
    }
    if (block.Code != ResultCode::Ok) {
      reason = "The file server failed to provide a transfer block. Result=" + block.ToString();
      break;
    }
    // An Ok result comes with one raw frame holding the bytes of its segments. Results and data
    // have separate queues, so it does not matter which of the two arrives first.
    auto data = Take(inbox, inbox.data, link);
    if (!data) {
      reason = "Timed out waiting for file data from the file server.";
      break;
    }
    for (const auto& segment : block.Segments.value_or(FileStreamBlock::SegmentList())) {
      // Refuses pieces beyond the last requested file and ranges outside the frame. With DP 100
      // and DS 50, a frame of 149 bytes is refused because 150 is needed. The signs are tested
      // first, so the unsigned sum cannot wrap.
      if (!segment || target >= targets.size() || segment->DP < 0 || segment->DS < 0 ||
          static_cast<std::uint64_t>(segment->DP) + static_cast<std::uint64_t>(segment->DS) > data->size()) {
        reason = "The local file combiner failed while receiving the transfer.";
        break;
      }
      // Checked relies on the test made when the targets were built, where a path that
      // RelativePath::Make refuses has already ended the attempt.
      const std::filesystem::path path = RelativePath::Checked(targets[target].first).JoinTo(staging);
      std::error_code error;
      std::filesystem::create_directories(path.parent_path(), error);
      // The first piece truncates, so remains of an earlier attempt cannot end up in the file;
      // later pieces append and must therefore arrive in order. An error from create_directories
      // needs no test of its own, since the open then fails and the stream check reports it.
      std::ofstream out(path, std::ios::binary | (segment->I <= 1 ? std::ios::trunc : std::ios::app));
      out.write(reinterpret_cast<const char*>(data->data() + segment->DP), segment->DS);
      if (!out) {
        reason = "The local file combiner failed while receiving the transfer.";
        break;
      }
      // Pieces count from 1. For a file in three pieces, I = 1 starts it, 2 and 3 append, and 3 of
      // 3 moves on to the next target. A file may thus span several blocks, and one block may hold
      // several files.
      if (segment->I >= segment->C) {
        ++target;
        ++request.FilesDone;
        {
          // SyncProgress reads this list under the same lock while the transfer is running.
          std::lock_guard guard(syncListLock_);
          if (request.ProgressIndex < syncProgress_.size())
            syncProgress_[request.ProgressIndex].FilesDone = request.FilesDone;
        }
        RaiseSyncStatus("Syncing repository '" + request.Repository + "', branch '" + request.Branch + "', revision #" +
                        std::to_string(request.List->Id) + ", file " + std::to_string(request.FilesDone) + "/" +
                        std::to_string(returned));
      }
    }
    // Read after the segments were written, because the closing block may itself carry data.
    ended = block.EndSession;
    if (reason.empty()) FileServerFailpoints::Hit(FileServerFailpoints::kSyncAfterBlock);
  }
  closeLink();

  // Catches a session that ended before the last target was complete, as well as a loop left by a
  // stop request.
  if (reason.empty() && (!ended || target != targets.size()))
    reason = "The file transfer did not complete successfully.";
  std::vector<FileServerDepot::StagedFile> staged;
  // Stops at the first file that does not match, so the change list is stored with all its files
  // or not at all. The size test also catches bytes lost when a stream was closed, which the check
  // after the write does not see.
  for (std::size_t i = 0; reason.empty() && i < targets.size(); ++i) {
    const RelativePath relative = RelativePath::Checked(targets[i].first);
    const std::string local = relative.JoinTo(staging);
    std::error_code error;
    const auto size = std::filesystem::file_size(local, error);
    const std::optional<UInt128> md5 = Md5OfFile(local);
    const SyncFile& expected = targets[i].second;
    if (error || static_cast<std::int64_t>(size) != expected.Size || !md5 ||
        (expected.MD5 != 0 && *md5 != expected.MD5))
      reason = "The received file '" + targets[i].first +
               "' does not match the change list. Result=" + TavrinResult(ResultCode::FileTransferError).ToString();
    else
      staged.push_back({relative, relative});
  }
  if (reason.empty()) {
    const TavrinResult committed = depot.CommitStagedFiles(staging, staged);
    if (!committed.Succeeded()) reason = "The received files could not be stored. Result=" + committed.ToString();
  }
  // Runs after success and failure alike, so that neither a committed nor a refused transfer
  // leaves its folder behind.
  depot.RemoveStagingFolder(staging);
  if (!reason.empty()) {
    ReportSyncFailure(request, reason);
    return false;
  }
  FileServerFailpoints::Hit(FileServerFailpoints::kSyncAfterCommit);
  {
    // Registration follows the commit, so a revision is not announced to the depot before its file
    // is in place. The paths are the depot paths built at the start.
    std::vector<std::string> paths;
    paths.reserve(targets.size());
    for (const auto& [path, file] : targets) paths.push_back(path);
    depot.RegisterFileRevisions(paths);
  }
  LogManager::Write(logger_->Name(), LogManager::kInfo,
                    LogManager::AotLog::Format("Caught up with repository '{0}', branch '{1}', revision '{2}'",
                                               request.Repository, request.Branch, std::to_string(request.List->Id)));
  request.Done = true;
  return true;
}

}  // namespace tavrin

/*
 * Locks and unlocks selected files on the server, and deletes pending operations there by their
 * ids. Lock and Unlock share one path: the selection is split per repository link, each link's
 * wanted files go out as one list, and the answer updates the host's operation table before the
 * next link's turn. What differs between the two is passed in as callbacks. Deleting by id works
 * the other way round: it leaves the local table alone and queues a workspace refresh once a
 * deletion has succeeded.
 */
#include "Workspace/ops/FileLocks.h"

#include <algorithm>

#include "Client/TavrinClient.h"
#include "Common/text/Text.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/WorkspaceRequest.h"
#include "Workspace/ops/FileMarking.h"
#include "Workspace/ops/FileOperationTable.h"
#include "Workspace/ops/FileRequestHost.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/transfer/TransferRequests.h"

namespace tavrin {

namespace {

constexpr std::int32_t kLockSelectionDepth = 1000;

// The operation carries the file's name as the repository knows it, translated by the link, so
// `link` must be the one that holds `file`.
std::shared_ptr<FileOperation> NewLockOperation(const std::string& workspaceName, const RepositoryLink& link,
                                                const WorkspaceFile& file, const char* op, std::uint32_t revision) {
  return std::make_shared<FileOperation>(link.Repository(), link.Branch(), link.UID(), workspaceName,
                                         link.WorkspaceNameToRepositoryName(file.Name()), file.RUID(), op, revision);
}

// An absent `from` leaves `to` as it is, so the sum stays absent until some answer brings a list;
// a present but empty list makes it present.
void Append(std::optional<FileOperationArray>& to, const std::optional<FileOperationArray>& from) {
  if (!from) return;
  if (!to) to.emplace();
  to->insert(to->end(), from->begin(), from->end());
}

void Append(std::optional<UInt64List>& to, const std::optional<UInt64List>& from) {
  if (!from) return;
  if (!to) to.emplace();
  to->insert(to->end(), from->begin(), from->end());
}

}  // namespace

// `wanted` picks the files, `sending` runs once per link before the call (also with a count of 0),
// and `received` runs only after an Ok answer, once the added operations are in the table.
// `received` gets the running sum as its last argument and may extend it.
FileOpResult FileLocks::SendLockOperations(
    Request& request, const std::vector<std::uint64_t>& directoryWUIDs, const std::vector<std::uint64_t>& fileWUIDs,
    const char* op, const std::function<bool(const WorkspaceFile&)>& wanted,
    const std::function<void(std::size_t, std::int32_t)>& sending,
    const std::function<void(RepositoryLink&, const FileOpResult&, std::int32_t, FileOpResult&)>& received) {
  const auto selection =
      selection_.GetAllWorkspaceFilesFromSelection(directoryWUIDs, fileWUIDs, kLockSelectionDepth, 0, &request);
  if (selection.empty()) return FileOpResult(ResultCode::InvalidFileOperation);
  const auto groups = selection_.SplitFilesPerRepositoryLink(selection);
  // Each link is worth four steps: one for building the list, two for the server call, one for
  // entering the answer. Two links give a total of 8, and a link with nothing to send adds 1 + 3
  // to keep the sum right.
  request.Total = static_cast<float>(groups.size() * 4);
  const std::string workspaceName = host_.WorkspaceName();
  FileOpResult result;
  std::int32_t passedOver = 0;
  for (const auto& [linkUID, group] : groups) {
    RepositoryLink& link = *group.Link;
    FileOperationList list;
    for (const auto& [wuid, file] : group.Files) {
      if (!wanted(*file)) {
        ++passedOver;
        continue;
      }
      list.FileOps->push_back(NewLockOperation(
          workspaceName, link, *file, op, static_cast<std::uint32_t>(host_.GetCurrentFileRevisionNumberByWUID(wuid))));
    }
    request.Current = request.Current + 1;
    sending(list.FileOps->size(), passedOver);
    if (list.FileOps->empty()) {
      request.Current = request.Current + 3;
      continue;
    }
    // Asked for again for each link, so a session that ends between two links gives ConnectionLost
    // instead of use of an old pointer.
    TavrinClient* client = host_.SessionClient();
    const FileOpResult answer =
        client ? client->FileOp(link.Repository(), link.Branch(), list) : FileOpResult(ResultCode::ConnectionLost);
    request.Current = request.Current + 2;
    // The first failure ends the run: later links are not sent, and the caller gets this answer
    // instead of the sum. Operations entered for earlier links stay in the table.
    if (answer.Code != ResultCode::Ok) {
      host_.ReportFileOpFailure(answer);
      return answer;
    }
    Append(result.FileOpsToAdd, answer.FileOpsToAdd);
    // Counts only the operations the table accepted, so it can be lower than the number appended
    // to the result.
    std::int32_t entered = 0;
    for (const auto& operation : answer.FileOpsToAdd.value_or(FileOperationArray()))
      if (host_.FileOps().AddFileOp(&link, operation, std::nullopt)) ++entered;
    received(link, answer, entered, result);
    request.Current = request.Current + 1;
  }
  return result;
}

FileOpResult FileLocks::Lock(RequestLock& request) {
  std::int32_t locked = 0;
  FileOpResult result = SendLockOperations(
      request, request.DirectoryWUIDs, request.FileWUIDs, "lock",
      [](const WorkspaceFile& file) {
        // A file somebody holds already, this user or another, is left out before the server is
        // asked.
        return file.Has(kPresentOnDepot) && !file.Has(kLocked) && !file.Has(kLockedByOther);
      },
      [&](std::size_t count, std::int32_t ignored) {
        if (!host_.Logger()) return;
        // Plain log texts of their own (no entry of the diagnostic table).
        std::string text = "Locking " + std::to_string(count) + " file(s). ";
        if (ignored > 0) text += "Ignoring " + std::to_string(ignored) + " file(s) because they are already locked.";
        LogManager::Write(host_.Logger()->Name(), LogManager::kInfo, text);
      },
      [&](RepositoryLink&, const FileOpResult&, std::int32_t entered, FileOpResult&) { locked += entered; });
  if (result.Code != ResultCode::Ok) return result;
  host_.ChangeLists().SaveWorkspaceChangeLists();
  DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_OperationSuccessfulFilesLocked, locked);
  host_.RaiseChangeListsUpdated();
  return result;
}

FileOpResult FileLocks::Unlock(RequestUnlock& request) {
  std::int32_t unlocked = 0;
  FileOpResult result = SendLockOperations(
      request, request.DirectoryWUIDs, request.FileWUIDs, "unlock",
      [](const WorkspaceFile& file) { return file.Has(kPresentOnDepot) && file.Has(kLocked); },
      [&](std::size_t count, std::int32_t) {
        DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_UnlockingFiles,
                                    static_cast<std::int32_t>(count));
      },
      [&](RepositoryLink& link, const FileOpResult& answer, std::int32_t, FileOpResult& sum) {
        Append(sum.FileOpIDsToRemove, answer.FileOpIDsToRemove);
        // The answer names removed operations by id only, so each is looked up first. An id the
        // table doesn't hold is skipped and not counted, though it stays in the returned list.
        for (const std::uint64_t id : answer.FileOpIDsToRemove.value_or(UInt64List())) {
          const auto operation = host_.FileOps().GetFileOpById(id);
          if (!operation) continue;
          host_.FileOps().RemoveFileOp(link, *operation);
          ++unlocked;
        }
      });
  if (result.Code != ResultCode::Ok) return result;
  host_.ChangeLists().SaveWorkspaceChangeLists();
  DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_OperationSuccessfulFilesUnlocked, unlocked);
  host_.RaiseChangeListsUpdated();
  return result;
}

// One server call takes the ids of a single repository and branch, so the ids are grouped first.
// Ids 1 and 3 on one branch and 2 on another make two calls, {1, 3} and {2}. Ids the table doesn't
// know are dropped; if none is left, nothing is sent and the result is Ok.
TavrinResult FileLocks::DeleteServerFileOps(RequestDeleteServerFileOp& request) {
  struct Group {
    std::string repository, branch;
    UInt64List ids;
  };
  std::vector<Group> groups;
  for (const std::uint64_t id : request.FileOpIds) {
    const auto operation = host_.FileOps().GetFileOpById(id);
    if (!operation) continue;
    const std::string repository = operation->Repo.value_or(std::string());
    const std::string branch = operation->B.value_or(std::string());
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.repository == repository && g.branch == branch; });
    if (it == groups.end()) it = groups.insert(groups.end(), Group{repository, branch, {}});
    it->ids.push_back(id);
  }
  // At least 1, so that the total isn't zero when there are no groups.
  request.Total = static_cast<float>(std::max<std::size_t>(groups.size(), 1));
  TavrinClient* client = host_.SessionClient();
  bool anySucceeded = false;
  // Unlike a lock run, a failed group doesn't stop the others. Each failure is logged, but only
  // the first is returned.
  std::optional<TavrinResult> firstFailure;
  for (const auto& group : groups) {
    TavrinResult answer = client ? client->DeleteFileOp(group.repository, group.branch, group.ids)
                                 : TavrinResult(ResultCode::ConnectionLost);
    request.Current = request.Current + 1;
    if (answer.Code == ResultCode::Ok) {
      anySucceeded = true;
      continue;
    }
    DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_RequestFailed, answer.ToString());
    // Moves the answer away, so the logging has to come before it.
    if (!firstFailure) firstFailure = std::move(answer);
  }
  // The refresh brings the model in line with what the server now holds.
  if (anySucceeded) host_.AddRequest(std::make_shared<RequestRefreshWorkspace>());
  host_.RaiseChangeListsUpdated();
  // A group the server refused is reported, not hidden behind a success.
  if (firstFailure) return *firstFailure;
  return TavrinResult(ResultCode::Ok);
}

}  // namespace tavrin

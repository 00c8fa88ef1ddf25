#pragma once
// FileLocks: the lock and unlock requests of files, and the deletion of pending
// file operations on the server by id. A lock is a pending operation of its own ("lock"), kept in
// the file-operation table like every other; a locked file in no workspace change list joins the
// default one. It owns no state and takes the workspace through FileRequestHost only, and the
// selection through FileMarking.
//
// Thread contract: every member runs on the workspace's worker, inside the request it serves.
// It holds no lock of its own; the table and the change lists take theirs.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Common/base/TavrinResult.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "Workspace/ops/FileOpRequests.h"

namespace tavrin {

class FileMarking;
class FileRequestHost;
class RepositoryLink;
class Request;
class WorkspaceFile;

class FileLocks {
 public:
  FileLocks(FileRequestHost& host, FileMarking& selection) : host_(host), selection_(selection) {}
  FileLocks(const FileLocks&) = delete;
  FileLocks& operator=(const FileLocks&) = delete;

  FileOpResult Lock(RequestLock& request);
  FileOpResult Unlock(RequestUnlock& request);
  // The operations of the ids, grouped by repository and branch, deleted on the server; a refresh
  // follows. The first refusal, or Ok.
  TavrinResult DeleteServerFileOps(RequestDeleteServerFileOp& request);

 private:
  // Sends, one repository link at a time, an `op` operation for each selected file that `wanted`
  // takes, enters the operations the server opened and hands each link's answer to `received`
  // (with the count entered); `sending` is told each link's count and the files passed over so
  // far. Each link moves the request's progress four steps. The operations opened, or the first
  // refusal (reported), or InvalidFileOperation for an empty selection.
  FileOpResult SendLockOperations(Request& request, const std::vector<std::uint64_t>& directoryWUIDs,
                                  const std::vector<std::uint64_t>& fileWUIDs, const char* op,
                                  const std::function<bool(const WorkspaceFile&)>& wanted,
                                  const std::function<void(std::size_t count, std::int32_t passedOver)>& sending,
                                  const std::function<void(RepositoryLink&, const FileOpResult& answer,
                                                           std::int32_t entered, FileOpResult& result)>& received);

  FileRequestHost& host_;
  FileMarking& selection_;
};

}  // namespace tavrin

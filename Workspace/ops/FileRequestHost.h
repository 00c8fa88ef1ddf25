#pragma once
// What the file-operation requests (locks) take from their workspace: a narrow view of it, so
// that they never reach into the workspace's state. The workspace hands one to them
// (WorkspaceHosts.cpp).
//
// Thread contract: the members marked "any thread" may be called from any thread; everything else
// runs on the workspace's worker, inside the request that is being served.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/base/LogManager.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "Workspace/ops/FileOpRequests.h"
#include "Workspace/ops/FileSelection.h"

namespace tavrin {

class FileOperationTable;
class Request;
class TavrinClient;
class WorkspaceChangeLists;

class FileRequestHost {
 public:
  virtual ~FileRequestHost() = default;

  // ---- Identity and model lookups (any thread) ----
  virtual std::string WorkspaceName() const = 0;
  virtual const LogManager::AotLog* Logger() const = 0;
  virtual std::int32_t GetCurrentFileRevisionNumberByWUID(std::uint64_t wuid) const = 0;
  // The workspace's file operations and change lists (their headers say who may call what).
  virtual FileOperationTable& FileOps() const = 0;
  virtual WorkspaceChangeLists& ChangeLists() const = 0;

  // ---- Worker ----
  // The files of the selection (folders to the depth, files the filter keeps), in order; the
  // request gets the progress and may cancel.
  virtual FileSelection GetAllWorkspaceFilesFromSelection(const std::vector<std::uint64_t>& directoryWUIDs,
                                                          const std::vector<std::uint64_t>& fileWUIDs,
                                                          std::int32_t depth, std::int32_t filter,
                                                          Request* request) = 0;
  virtual OrderedMap<std::uint64_t, RepositoryLinkAndFiles> SplitFilesPerRepositoryLink(
      const FileSelection& files) const = 0;
  // The session's protocol client (null before the first log-in attempt).
  virtual TavrinClient* SessionClient() const = 0;
  // A refused file-operation request: the per-file errors raised and logged, or the result logged.
  virtual void ReportFileOpFailure(const FileOpResult& answer) = 0;
  virtual void RaiseChangeListsUpdated() = 0;
  // Queues a request behind the one being served.
  virtual void AddRequest(std::shared_ptr<Request> request) = 0;
};

}  // namespace tavrin

#pragma once
// Submit: the pending operations of a selection (type 6), or of one workspace change list (type 5),
// become new server change lists, one per repository link the selection touches; each operation is
// checked against the disk, the server gets the list, the contents go to the file server under
// the push contract it hands back, and only once the server has written the change list are the
// operations retired locally. Also the saving of a workspace change list as a local revision (type
// 7), and the push contracts of the stashes and attachments.
//
// Owns: nothing between requests (the pending operations are the operation table's, the change
// lists the workspace change lists', the revisions just submitted the revision tables'). It reaches
// the rest of the workspace through a SubmitterHost, and uses the operation table, the workspace
// change lists and the push client beside it.
//
// Thread contract: every member on the workspace's worker, inside the request it serves. It takes
// no lock of its own; what it calls takes the locks of the parts it calls.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"
#include "Common/files/RelativePath.h"
#include "TavrinSCM/repository/BranchRequests.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "Workspace/ops/FileSelection.h"

namespace tavrin {

class FileOperationTable;
class PushClient;
class PushLinkAhead;
class RepositoryLink;
class Request;
class TavrinClient;
class WorkspaceChangeLists;
class WorkspaceDisk;
class WorkspaceFile;
struct RequestSaveLocalChangeListRevision;
struct RequestStashChangeList;
struct RequestSubmitWorkspaceCL;
struct RequestSubmitWorkspaceFiles;
struct StashChangeListResult;

// What a submit takes from its workspace.
class SubmitterHost {
 public:
  virtual ~SubmitterHost() = default;

  // ---- Any thread ----
  virtual const LogManager::AotLog* Logger() const = 0;
  // The workspace's name, as the server knows it.
  virtual std::string Name() const = 0;
  virtual const WorkspaceDisk& Disk() const = 0;
  // A workspace-relative name as a checked path beneath the workspace; nothing (logged, naming
  // what the name is) when it is not one.
  virtual std::optional<RelativePath> Confine(const std::string& workspaceName, const char* what) const = 0;
  // The workspace's revision of the file.
  virtual std::int32_t CurrentRevision(std::uint64_t wuid) const = 0;

  // ---- Worker ----
  // Refuses a change list whose merge-resolution session is in progress (Id 0 always passes).
  virtual TavrinResult ValidateCanBeSubmitted(std::uint64_t changeListId) = 0;
  // The files of the selection (folders to any depth), in selection order, and grouped by link.
  virtual FileSelection SelectFiles(const std::vector<std::uint64_t>& directoryWUIDs,
                                    const std::vector<std::uint64_t>& fileWUIDs, Request& request) = 0;
  virtual OrderedMap<std::uint64_t, RepositoryLinkAndFiles> SplitPerLink(const FileSelection& files) const = 0;
  virtual void ReconcileFile(WorkspaceFile& file) = 0;
  // The session's protocol client (null before the first log-in attempt).
  virtual TavrinClient* SessionClient() const = 0;
  virtual void UpdateFileServerDatabase() = 0;
  // Moves the keep-alive deadline of the server session (sends nothing).
  virtual void PingServerIfNecessary() = 0;
  virtual void RaiseFileOperationErrors(const std::vector<FileOperationError>& errors) = 0;
  virtual void RaiseChangeListsUpdated() = 0;
  virtual void RaiseWorkspaceCLUpdated() = 0;
  virtual void SaveFileRevisions() = 0;
  // The size and write time the submit read of a file before its upload, for the file's note of
  // the revision just submitted (a file the push did not note is left alone).
  virtual void NoteSubmittedRead(std::uint64_t wuid, std::int64_t size, std::int64_t lastWriteTicks) = 0;
  // Keeps the notes of the files just submitted on disk until the refresh takes them.
  virtual void KeepSubmittedNotes() = 0;
  // Writes the workspace's settings file; a failure names the file and the reason.
  virtual TavrinResult SaveSettings() = 0;
  // Queues a refresh against the server (type 26) behind the running request.
  virtual void QueueRefresh() = 0;
  // Runs inner as the current request inside request (status queries and a cancel reach it).
  virtual std::shared_ptr<const TavrinResult> RunInline(
      Request& request, const std::shared_ptr<Request>& inner,
      const std::function<std::shared_ptr<const TavrinResult>()>& run) = 0;
  // Keeps a workspace change list as a stash (WorkspaceStashes.h).
  virtual StashChangeListResult StashChangeList(RequestStashChangeList& request) = 0;
};

class Submitter {
 public:
  Submitter(SubmitterHost& host, FileOperationTable& fileOps, WorkspaceChangeLists& changeLists, PushClient& push)
      : host_(host), fileOps_(fileOps), changeLists_(changeLists), push_(push) {}
  Submitter(const Submitter&) = delete;
  Submitter& operator=(const Submitter&) = delete;

  // The request handlers answer with the record their outcome carries: a refusal before anything
  // was submitted as a plain result, a submit as a SubmitFileOpsResult (the new change list's Id),
  // a local revision as the stash's result.
  // Type 5: submits the files of a workspace change list, then deletes the change list.
  std::shared_ptr<const TavrinResult> SubmitWorkspaceCL(RequestSubmitWorkspaceCL& request);
  // Type 6: one server change list per repository link the selection touches.
  std::shared_ptr<const TavrinResult> SubmitWorkspaceFiles(RequestSubmitWorkspaceFiles& request);
  // Type 7: keeps the change list's state as a local stash revision.
  std::shared_ptr<const TavrinResult> SaveLocalChangeListRevision(RequestSaveLocalChangeListRevision& request);
  // One server submit of the operations of one link, with the push of their contents.
  // What the submit read of an added or edited file when it checked it, before the upload.
  struct FileRead {
    std::uint64_t wuid = 0;
    std::int64_t size = 0;
    std::int64_t lastWriteTicks = 0;
  };
  // reads receives, by operation id, what was read of each added or edited file.
  SubmitFileOpsResult SubmitFileOps(RepositoryLink& link, const std::vector<std::uint64_t>& fileOpIds,
                                    const std::string& description, Request& request,
                                    std::unordered_map<std::uint64_t, FileRead>* reads = nullptr);
  // Carries out a push contract (PushClient.h); with a link, the files sent are entered in the
  // table of revisions just submitted.
  TavrinResult ExecuteFTContract(RepositoryLink* link, const FileServerPushContractRequest& contract, Request& request,
                                 const std::optional<std::string>& rootFolder = std::nullopt,
                                 PushLinkAhead* ahead = nullptr);

 private:
  SubmitterHost& host_;
  FileOperationTable& fileOps_;
  WorkspaceChangeLists& changeLists_;
  PushClient& push_;
};

}  // namespace tavrin

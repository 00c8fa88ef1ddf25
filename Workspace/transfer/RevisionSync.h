#pragma once
// Sync to revision (request 25): each selected file is brought to the revision that was current at
// a submitted change list's time stamp. Files that did not exist then are removed, newer or older
// revisions are pulled, and local modifications are kept unless forced.
//
// A deletion that fails leaves the file and its revision as they were (the model keeps matching
// the disk); deletions and pulls go through the transfer journal, so that a process ended half-way
// is settled at the next start-up.
//
// Owns: nothing between syncs; one sync's plan (the deletions and pulls of each link) while it
// runs. It reaches the model, the disk and the pull of revisions through a RevisionSyncHost.
// Thread contract: Run on the workspace's worker, inside the request it serves; it takes no lock
// of its own.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"
#include "TavrinSCM/repository/ChangeList.h"

namespace tavrin {

class RepositoryLink;
class Request;
class TransferJournal;
class WorkspaceDirectory;
class WorkspaceDisk;
class WorkspaceFile;
struct PullEntry;
struct RequestSyncToRevision;

// What a sync takes from its workspace.
class RevisionSyncHost {
 public:
  virtual ~RevisionSyncHost() = default;

  // ---- Any thread ----
  virtual const LogManager::AotLog* Logger() const = 0;
  // The workspace folder, without a trailing "/".
  virtual const std::string& WorkspacePath() const = 0;
  // "<application data>workspaces/<name>/", with the trailing "/".
  virtual const std::string& MetadataRoot() const = 0;
  virtual const WorkspaceDisk& Disk() const = 0;
  virtual std::shared_ptr<WorkspaceFile> FileByWUID(std::uint64_t wuid) const = 0;
  virtual std::shared_ptr<WorkspaceDirectory> DirectoryByWUID(std::uint64_t wuid) const = 0;
  virtual std::shared_ptr<WorkspaceDirectory> RootDirectory() const = 0;
  // A submitted change list as the workspace holds it; null when it does not.
  virtual std::shared_ptr<ChangeList> SubmittedChangeList(std::uint64_t id) const = 0;
  // The newest change-list id the workspace's settings record (0 before anything was submitted).
  virtual std::uint64_t MostRecentChangeListId() const = 0;
  // The workspace's revision of each file, read under one lock.
  virtual std::vector<std::int32_t> CurrentRevisions(
      const std::vector<std::shared_ptr<WorkspaceFile>>& files) const = 0;

  // ---- Worker ----
  virtual void ReconcileFile(WorkspaceFile& file) = 0;
  // False (logged) for a revision above the file's revision count.
  virtual bool SetCurrentRevision(const WorkspaceFile& file, std::int32_t revision) = 0;
  virtual void SetLastWriteTicks(std::uint64_t wuid, std::int64_t ticks) = 0;
  // Records whether the file is at its latest revision: the not-at-latest set and the file's
  // new-revision flag.
  virtual void SetAtLatest(WorkspaceFile& file, bool atLatest) = 0;
  virtual void SaveFileRevisions() = 0;
  virtual void RaiseChangeListsUpdated() = 0;
  // Pulls the revisions of the entries of the link into the workspace (the model follows each
  // file placed), or below targetFolder when it is not blank (the workspace is unchanged).
  virtual TavrinResult PullRevisions(RepositoryLink& link, std::vector<PullEntry> entries, Request& request,
                                     const std::string& targetFolder) = 0;
};

class RevisionSync {
 public:
  RevisionSync(RevisionSyncHost& host, TransferJournal& journal) : host_(host), journal_(journal) {}
  RevisionSync(const RevisionSync&) = delete;
  RevisionSync& operator=(const RevisionSync&) = delete;

  // Type 25. The files kept for their local changes are listed in the request.
  TavrinResult Run(RequestSyncToRevision& request);

 private:
  // The files of the selection: the files named, then every file below the folders named, each
  // once and in that order.
  std::vector<std::shared_ptr<WorkspaceFile>> ExpandSelection(const std::vector<std::uint64_t>& directoryWUIDs,
                                                              const std::vector<std::uint64_t>& fileWUIDs) const;

  RevisionSyncHost& host_;
  TransferJournal& journal_;
};

}  // namespace tavrin

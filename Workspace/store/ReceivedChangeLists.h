#pragma once
// The processing of the change lists a refresh received, which the store holds as pending per link
// until then: the state of every file they touch (matched against the disk once), the folder
// history, the change-list tags, the durable batches and the digest, and only then the link's and
// the workspace's most recent Ids.
//
// Owns: nothing between calls; the change lists are RepositoryChangeLists', the revisions the
// revision tables'. It reaches the disk, the reconcile of one file and the settings through a
// ReceivedChangeListsHost.
//
// Thread contract: on the workspace's worker (inside the request it serves). It takes no lock of
// its own; the store's locks are taken by the store's calls, never across a host call. The saves of
// the batches and the digest, and of the folder history, run on threads of their own beside the
// files' matching (on the worker when the system gives none), and have ended before it returns or
// throws.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"

namespace tavrin {

class RepositoryChangeLists;
class RepositoryLink;
class Request;
class RevisionTables;
class WorkspaceDisk;
class WorkspaceFile;
struct DiskFileInfo;

// What the processing takes from its workspace.
class ReceivedChangeListsHost {
 public:
  virtual ~ReceivedChangeListsHost() = default;

  // ---- Any thread ----
  virtual const LogManager::AotLog* Logger() const = 0;
  virtual const WorkspaceDisk& Disk() const = 0;
  // Whether the start parameters let the workspace write its metadata files.
  virtual bool SavesMetadata() const = 0;

  // ---- Worker ----
  // Matches the file on disk (its status `known` when taken already) to the revision it holds.
  virtual bool MatchFileOnDisk(WorkspaceFile& file, bool& present, bool& modified, std::int32_t& revision,
                               const std::optional<DiskFileInfo>* known) = 0;
  // The workspace's most recent change-list Id, and a raise of it to at least `id` (the Id it is
  // then).
  virtual std::uint64_t MostRecentChangeListId() const = 0;
  virtual std::uint64_t RaiseMostRecentChangeListId(std::uint64_t id) = 0;
  // Writes the workspace's settings file; a failure names the file and the reason.
  virtual TavrinResult SaveSettings() = 0;
};

class ReceivedChangeLists {
 public:
  ReceivedChangeLists(ReceivedChangeListsHost& host, RepositoryChangeLists& store, RevisionTables& revisions)
      : host_(host), store_(store), revisions_(revisions) {}
  ReceivedChangeLists(const ReceivedChangeLists&) = delete;
  ReceivedChangeLists& operator=(const ReceivedChangeLists&) = delete;

  // Settles the pending change lists of the link: file states, folder history, tags, batches and
  // the most recent Ids. False when nothing was pending. Throws when a save fails (the pending
  // list is then kept). The request may be null (no status shown).
  bool ProcessPending(RepositoryLink& link, Request* request);
  // Finishes what a process ended in the middle of ProcessPending left: the change lists the link
  // holds above its most recent Id were kept and not settled (they are processed now, as that
  // process would have), and a workspace's most recent Id below the link's is raised to it and
  // saved. True when change lists were processed. Throws as ProcessPending does.
  bool FinishEndedProcessing(RepositoryLink& link, Request* request);

 private:
  // ProcessPending, where the first `keptInBatches` pending change lists are in the link's batches
  // already (read from them at start-up): they are not written in a batch again.
  bool Process(RepositoryLink& link, Request* request, std::size_t keptInBatches);

  ReceivedChangeListsHost& host_;
  RepositoryChangeLists& store_;
  RevisionTables& revisions_;
};

}  // namespace tavrin

#pragma once
// The transfer journal ("transfer.journal.json" in the workspace's metadata): before a pull, a
// sync's deletions or a copy into the workspace changes a file, the file is listed here with the
// temporary file written beside it and the revision it gets. A process that ends in the middle
// leaves the journal behind; the next start-up removes the temporary files, removes the files
// written in place that are not whole, and sets each listed file to the revision its disk content
// holds, so the model never disagrees with the disk.
//
// Owns: the journal file. It reaches the rest of the workspace through a TransferJournalHost.
// Thread contract: every member on the workspace's worker (at start-up, or inside the request
// that transfers), except that a pull's Append may run on a thread the worker starts for it and
// joins before it goes on with the journal. It holds no lock of its own; the host's calls take the
// workspace's model locks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"

namespace tavrin {

class WorkspaceDisk;
class WorkspaceFile;

// What the journal takes from its workspace.
class TransferJournalHost {
 public:
  virtual ~TransferJournalHost() = default;

  // ---- Any thread ----
  // The workspace folder, without a trailing "/".
  virtual const std::string& WorkspacePath() const = 0;
  // "<application data>workspaces/<name>/", with the trailing "/".
  virtual const std::string& MetadataRoot() const = 0;
  virtual const LogManager::AotLog* Logger() const = 0;
  // Whether the journal is written at all: the workspace saves its file revisions and its files
  // are not deleted.
  virtual bool KeepsTransferJournal() const = 0;
  virtual const WorkspaceDisk& Disk() const = 0;
  virtual std::shared_ptr<WorkspaceFile> FileByWUID(std::uint64_t wuid) const = 0;

  // ---- Worker ----
  // False (logged) for a revision above the file's revision count.
  virtual bool SetCurrentRevision(const WorkspaceFile& file, std::int32_t revision) = 0;
  virtual void SetLastWriteTicks(std::uint64_t wuid, std::int64_t ticks) = 0;
  // Records whether the file is at its latest revision: the not-at-latest set and the file's
  // new-revision flag.
  virtual void SetAtLatest(WorkspaceFile& file, bool atLatest) = 0;
  virtual void SaveFileRevisions() = 0;
};

class TransferJournal {
 public:
  // A file a transfer is about to change: its workspace path, the temporary file a pull writes
  // beside it ("" for a deletion) and the revision it gets (-1: only the temporary file is
  // removed after an ended process; the content is the copy's).
  struct Entry {
    std::string File;
    std::string Temporary;
    std::int32_t Revision = 0;
    bool InPlace = false;  // the pull creates the file at its place (it was absent)
  };

  explicit TransferJournal(TransferJournalHost& host) : host_(host) {}
  TransferJournal(const TransferJournal&) = delete;
  TransferJournal& operator=(const TransferJournal&) = delete;

  // Adds entries to the journal (safe save). Ok, or Failed naming the journal that could not be
  // written (logged).
  TavrinResult Append(const std::vector<Entry>& entries);
  // Whether a journal is on disk (entries appended and not yet removed).
  bool Present() const;
  // The transfer ended as it should: the journal goes.
  void Remove();
  // Start-up: settles the transfers an ended process left in the journal, then removes it.
  void RecoverInterrupted();

 private:
  std::string Path() const;

  TransferJournalHost& host_;
};

}  // namespace tavrin

#pragma once
// The workspace's revision tables: each file's current revision and the last write time it was
// seen with, the files not at their latest revision and those deleted at head, with the keys each
// table changed since its last save; the revision journal they are saved through and how far this
// process has read or written it; the revisions just submitted, waiting for the next refresh; and
// the refresh cache a hard reset leaves behind.
//
// Files in the metadata folder: "Revisions.json", "LastAccessTimes.json", "oodf.json" and
// "FilesDeleted.json" (the tables written whole), "revisions.journal" (what changed since, see
// RevisionJournal.h), and "revisions.snapshot" (the tables and the journal up to a position in one
// binary file, a cache the start-up reads in their place while it is current, see
// RevisionSnapshot.h). A save appends the changed keys only; the tables are written whole the first
// time (by the second save when the first began the journal of a workspace that never had them
// with many entries) and again once the journal holds about half as many entries as they do. The snapshot is
// written by a process that could not use it, after the tables were written whole, and once the
// journal after its position has grown long.
//
// Thread contract: the lookups (marked "any thread") may be called from any thread; Open from the
// owner's thread before the worker starts; everything else on the workspace's worker, the saves
// and the reads of other processes' saves inside the request lock.
//
// Locks: notAtLatestLock_ (not-at-latest and deleted-at-head, with their unsaved keys) is taken
// before revisionsLock_ (revisions and write times, with theirs) when both are held. Both are
// leaves: they are taken after any lock of the workspace, and nothing outside this class is
// called while either is held.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"
#include "Common/base/ThreadSafety.h"
#include "Workspace/store/FileBytes.h"
#include "Workspace/store/RevisionJournal.h"
#include "Workspace/store/RevisionSnapshot.h"
#include "Workspace/store/StoreHost.h"
#include "Workspace/store/WuidTable.h"

namespace tavrin {

class WorkspaceFile;

// The cached identity of a file's content, written before a hard reset ("<name>.reset.json").
struct RefreshCacheFileData : json::Record {
  std::int64_t LWT = 0;  // last write time, UTC ticks
  std::int64_t FS = 0;   // size
  UInt128 MD5 = 0;
};
TAVRIN_JSON_CONTRACT(RefreshCacheFileData);

class RevisionTables {
 public:
  // Which saved tables the start-up reads.
  struct Options {
    bool loadRevisions = true;
    bool loadWriteTimes = true;
    bool loadNotAtLatest = true;
    bool loadDeleted = true;
  };
  // The two large tables as read from their files (any thread), installed apart so that the
  // start-up reads them while the change lists load.
  struct SavedTables {
    std::unique_ptr<std::unordered_map<std::uint64_t, std::uint32_t>> revisions;
    std::unique_ptr<std::unordered_map<std::uint64_t, std::int64_t>> lastWriteTimes;
  };
  // What a quick check of a folder reads of each of its files.
  struct KnownState {
    std::int32_t current = 0;
    std::int64_t writeTicks = 0;  // 0: none cached
    bool behindOrDeleted = false;
  };

  explicit RevisionTables(StoreHost& host) : host_(host) {}
  RevisionTables(const RevisionTables&) = delete;
  RevisionTables& operator=(const RevisionTables&) = delete;

  // Owner's thread, before the worker starts: the journal in the host's metadata folder, read
  // from its start.
  void Open(const Options& options);
  // About how many files the saved tables hold, from the sizes of their files alone (nothing is
  // read); 0 when none was saved. The owner's thread after Open, or the worker.
  std::uint64_t SavedFileCountEstimate() const;

  // ---- Start-up (worker) ----
  // The four tables from the snapshot when it is current, else the not-at-latest and
  // deleted-at-head tables. May run on a thread of its own (then ReadSavedTables and
  // InstallSavedTables too, after it) while the worker uses none of the tables.
  void LoadNotAtLatestAndDeleted();
  // Whether the start-up took the tables from the snapshot.
  bool LoadedFromSnapshot() const { return snapshotLoaded_; }
  // Any thread; reads files only (nothing when the snapshot gave the tables).
  SavedTables ReadSavedTables() const;
  void InstallSavedTables(SavedTables tables);
  // The journal's entries applied over the tables just read (those after the snapshot's
  // position when the snapshot gave them); its position kept.
  void ReadJournal();

  // ---- Lookups (any thread) ----
  // 0 when the file has none.
  std::int32_t CurrentRevision(std::uint64_t wuid) const;
  // The same for each of the files (null ones read 0), under one lock.
  std::vector<std::int32_t> CurrentRevisions(const std::vector<std::shared_ptr<WorkspaceFile>>& files) const;
  // UTC ticks; 0 when none was seen.
  std::int64_t LastWriteTime(std::uint64_t wuid) const;
  std::unordered_set<std::uint64_t> FilesNotAtLatest() const;
  bool IsNotAtLatest(std::uint64_t wuid) const;
  bool IsDeletedAtHead(std::uint64_t wuid) const;
  // The state of each of the files, in their order, read under the tables' locks.
  std::vector<KnownState> KnownStates(const std::vector<std::uint64_t>& wuids) const;

  // ---- Changes (worker); each change is kept for the next save ----
  // False (logged) for a revision above the file's revision count or below 0.
  bool SetCurrentRevision(const WorkspaceFile& file, std::int32_t revision);
  // Only a change is kept: a reconcile that finds every file as it was saves nothing. The time
  // says the file's content is known while the file keeps it; one not settled now (within the
  // span a file written again may keep its time, or ahead of the clock) is kept as 0.
  void SetLastWriteTime(std::uint64_t wuid, std::int64_t ticks);
  // True when the table changed.
  bool SetNotAtLatest(std::uint64_t wuid, bool notAtLatest);
  void SetDeletedAtHead(std::uint64_t wuid, bool deleted);
  // SetDeletedAtHead on each (WUID, deleted) in order, under one hold of the lock.
  void SetDeletedAtHead(const std::vector<std::pair<std::uint64_t, bool>>& files);
  // The link's batches were saved: the next save tells other processes up to which change list.
  void NoteLinkChangeListsSaved(std::uint64_t linkUID) { unsavedLinkChangeLists_.insert(linkUID); }

  // ---- Saves (worker, inside the request lock) ----
  // Appends what changed since the last save to the journal, and writes the tables whole when
  // they were never written or the journal has grown long. A failure is logged and the changes
  // stay pending for the next save.
  void Save();

  // ---- What other processes saved (worker, inside the request lock) ----
  // The journal's records after this process's position; none when the journal is unchanged
  // (one stat).
  std::optional<RevisionJournal::ReadResult> ReadSavedElsewhere() const;
  // Applies them (the tables read again first when the journal was started anew) and moves the
  // position to their end; the files whose revision state changed (write times alone do not
  // count). This process's changes not saved yet are kept over them: its next save appends them
  // after the other's records.
  std::unordered_set<std::uint64_t> ApplySavedElsewhere(const RevisionJournal::ReadResult& read);
  // Whether the last reload of the tables another process wrote whole took them from the snapshot.
  bool ReloadedFromSnapshot() const { return reloadedFromSnapshot_; }

  // ---- Revisions just submitted (worker) ----
  // A file just submitted: its new revision, and the size and write time the submit read of it
  // before the upload (unknown until the submit notes them). The refresh after the submit gives the
  // file that revision without hashing it only while the file on disk still has them.
  struct JustSubmitted {
    std::int32_t revision = 0;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> lastWriteTicks;
  };
  void NoteJustSubmitted(std::uint64_t wuid, std::int32_t revision) { justSubmitted_[wuid] = {revision, {}, {}}; }
  // What the submit read of a file noted just submitted; nothing for a file not noted.
  void NoteJustSubmittedRead(std::uint64_t wuid, std::int64_t size, std::int64_t lastWriteTicks);
  // The note of the file just submitted, which the next reconcile of it takes (and forgets).
  std::optional<JustSubmitted> TakeJustSubmitted(std::uint64_t wuid);
  std::unordered_map<std::uint64_t, std::int32_t> CopyJustSubmitted() const;
  // The notes are kept on disk ("submitted.json" in the metadata folder) from the submit to the refresh that takes
  // them, so that a process ended between the two leaves them to the next one: a file written
  // again meanwhile is an edit on top of the revision it was submitted as, not of the one before.
  // Writes the notes held (moved in whole; not flushed: a note lost to a power cut leaves such a
  // file modified on top of the revision before, as a note never written would). False when not
  // written (logged); never throws.
  bool KeepJustSubmitted();
  // Takes in the notes the file holds, once per process (nothing when there is none).
  void ReadKeptJustSubmitted();
  // After a refresh that brought every change list: a note taken in from the file that is still
  // held was of a change list settled before, and goes; the file goes once no note is held.
  void SettleKeptJustSubmitted();

  // ---- The refresh cache of a hard reset (worker) ----
  // Reads "<path>" (the reset file) when it is there; a file that cannot be read leaves the cache.
  void LoadRefreshCache(const std::string& path);
  void ClearRefreshCache();
  bool IsRefreshCacheLoaded() const { return refreshCacheLoaded_; }
  // The cached identity of the file's content; null when none (or no cache is loaded).
  const RefreshCacheFileData* FindRefreshCache(std::uint64_t wuid) const;

 private:
  // The pending changes of the four tables as journal entries (the links' saved change lists
  // first); the pending keys are cleared.
  std::vector<RevisionJournalEntry> TakeChanges();
  // Puts the keys of entries that could not be saved back among the pending ones.
  void KeepChangesPending(const std::vector<RevisionJournalEntry>& entries);
  // Writes the four tables whole and starts the journal anew; false when a table was not written
  // (the journal then stays as it is).
  bool Compact();
  // The snapshot, when it is current and every table loads: installed, with the journal's records
  // after it kept for ReadJournal.
  bool LoadSnapshot();
  // Writes the snapshot of the tables as they are, when the one on disk is not known to be current
  // or the journal after it has grown long. Called once the tables and the journal hold every
  // change (`inStep`: no other process wrote the journal since this one last read or wrote it;
  // looked up when not given).
  void KeepSnapshot(std::optional<bool> inStep);
  void ApplyJournalEntries(const std::vector<RevisionJournalEntry>& entries);
  // The snapshot, decoded whole, when it holds the tables as they are on disk and this generation
  // of the journal up to a position at or before the end given; its position kept.
  std::optional<RevisionSnapshot> CurrentSnapshot(const RevisionJournal::Position& journalEnd);
  // Whether the entry's key has a change of this process in its table, not saved yet.
  bool IsPending(const RevisionJournalEntry& entry) const TAVRIN_REQUIRES(notAtLatestLock_, revisionsLock_);
  bool LoadsEveryTable() const {
    return options_.loadRevisions && options_.loadWriteTimes && options_.loadNotAtLatest && options_.loadDeleted;
  }
  std::string PathOf(const char* name) const { return host_.MetadataRoot() + name; }

  StoreHost& host_;
  Options options_;

  mutable Mutex notAtLatestLock_ TAVRIN_ACQUIRED_BEFORE(revisionsLock_);
  // A flat set (the values are unused): a large sync adds and then removes every file it fetches.
  WuidTable<std::uint8_t> notAtLatest_ TAVRIN_GUARDED_BY(notAtLatestLock_);
  std::unordered_map<std::uint64_t, std::uint64_t> deletedAtHead_ TAVRIN_GUARDED_BY(notAtLatestLock_);
  WuidTable<std::uint8_t> unsavedNotAtLatest_ TAVRIN_GUARDED_BY(notAtLatestLock_);
  WuidTable<std::uint8_t> unsavedDeleted_ TAVRIN_GUARDED_BY(notAtLatestLock_);

  mutable SharedMutex revisionsLock_;
  WuidTable<std::int32_t> revisions_ TAVRIN_GUARDED_BY(revisionsLock_);
  WuidTable<std::int64_t> lastWriteTimes_ TAVRIN_GUARDED_BY(revisionsLock_);
  // Keys changed since the last save (their values are the tables'), as flat sets: a sync changes
  // every file it writes, and a node per key would cost an allocation each.
  WuidTable<std::uint8_t> unsavedRevisions_ TAVRIN_GUARDED_BY(revisionsLock_);
  WuidTable<std::uint8_t> unsavedWriteTimes_ TAVRIN_GUARDED_BY(revisionsLock_);

  // Worker only.
  RevisionJournal journal_;
  RevisionJournal::Position journalAt_;
  bool tablesOnDisk_ = false;        // all four tables were there at start-up or written since
  bool tablesNeverWritten_ = false;  // none of the four was there at start-up, nor written since
  // Set before the start-up reads the tables on another thread, fixed after.
  bool snapshotLoaded_ = false;
  std::optional<RevisionJournal::ReadResult> snapshotTail_;
  // The journal position the snapshot on disk holds, when this process read or wrote it.
  std::optional<RevisionJournal::Position> snapshotAt_;
  std::uint64_t snapshotBytes_ = 0;
  bool reloadedFromSnapshot_ = false;
  // The snapshot's bytes and head, until InstallSavedTables reads its large tables (on the thread
  // that reads the saved tables).
  std::unique_ptr<std::pair<FileBytes, RevisionSnapshot>> snapshotLargeTables_;
  std::unordered_set<std::uint64_t> unsavedLinkChangeLists_;
  std::unordered_map<std::uint64_t, JustSubmitted> justSubmitted_;
  bool keptJustSubmittedRead_ = false;
  bool keptJustSubmittedOnDisk_ = false;
  std::unordered_map<std::uint64_t, std::int32_t> justSubmittedTakenIn_;  // WUID -> revision
  std::unordered_map<std::uint64_t, RefreshCacheFileData> refreshCache_;
  bool refreshCacheLoaded_ = false;
};

}  // namespace tavrin

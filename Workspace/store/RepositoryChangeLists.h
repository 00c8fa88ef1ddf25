#pragma once
// The submitted change lists the workspace holds for its repository links: by link and Id, and all
// of them by Id; those a refresh received and that are not processed yet; the folder history (the
// change lists that touched each folder) and the change-list tags. Entering a change list adds its
// operations to the model's files (through the host). On disk, below each link's folder,
// "changelists/json/<Id/1000>/<first>-<last>.json" (the batches, the durable record) and
// "changelists/digest.bin" (the whole history in one file, which rebuilds the model at start-up
// without a lookup per file); in the metadata folder, "FolderHistory.json" and
// "ChangelistTags.json".
//
// Thread contract: the lookups (marked "any thread") may be called from any thread; Open from the
// owner's thread before the worker starts; everything else on the workspace's worker. SaveBatch,
// KeepDigestUpToDate and SaveBatchesAndDigest may run on a thread the worker started, while the worker neither moves
// nor renames files, enters no change list and writes no batch and no digest until that thread ended.
//
// Locks: tablesLock_ (the change lists and the pending ones), historyLock_ and tagsLock_ are never
// held together. The history lock is held while the links' file tables are read (their own locks
// are taken after it); nothing else outside this class is called while any of the three is held,
// and they are taken after any lock of the workspace.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Common/Json/JsonTypes.h"
#include "Common/base/ThreadSafety.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "Workspace/store/StoreHost.h"

namespace tavrin {

class RepositoryLink;
class RevisionTables;
class WorkspaceDirectory;
class WorkspaceFile;

class RepositoryChangeLists {
 public:
  struct Options {
    bool loadFolderHistory = true;
    bool loadTags = true;
  };

  // The revision tables learn which files are deleted at head as change lists enter.
  RepositoryChangeLists(StoreHost& host, RevisionTables& revisions) : host_(host), revisions_(revisions) {}
  RepositoryChangeLists(const RepositoryChangeLists&) = delete;
  RepositoryChangeLists& operator=(const RepositoryChangeLists&) = delete;

  // Owner's thread, before the worker starts.
  void Open(const Options& options) { options_ = options; }

  // ---- Files (any thread) ----
  // The link's change-list folder (JSON batches under "json", the digest "digest.bin").
  static std::string Folder(const RepositoryLink& link);
  static std::string BatchPath(const RepositoryLink& link, std::uint64_t firstId, std::uint64_t lastId);
  // Groups change lists in order; a batch closes once its operations pass 10000.
  static std::vector<ChangeListArray> SplitIntoBatches(const ChangeListArray& changeLists);

  // ---- Start-up (worker) ----
  // The link's change lists from its digest (and the batches after it), else from its batches,
  // entered into the model; the digest is written again when it was not used or has fallen behind.
  // `beforeEntering` (when given) is called before the first change list enters the model.
  void LoadLink(RepositoryLink& link, const std::function<void()>& beforeEntering = nullptr);
  // The folder history as saved (any thread: it touches nothing of the model, so a start-up reads
  // it beside the links).
  void LoadFolderHistory();
  // The change-list tags as saved, in two steps: the file is read on any thread (null when none
  // is saved or it is unreadable, logged); the install, on the worker after the links, rebuilds
  // them from the change lists held when none were read.
  using SavedTags = std::unique_ptr<OrderedMap<std::string, std::vector<std::uint64_t>>>;
  SavedTags ReadSavedTags() const;
  void InstallTags(SavedTags saved);

  // ---- Entering and keeping (worker) ----
  // `parents`, when given, holds per operation the folder of a file the operation adds to the
  // model (the digest names it by folder and name, and its RUID is the hash of its path), else null.
  void Add(RepositoryLink& link, const std::shared_ptr<ChangeList>& changeList,
           const std::vector<WorkspaceDirectory*>* parents = nullptr);
  // Enters a received change list into the model and puts it on the link's pending list; false
  // (logged) for an Id the link already holds.
  bool AddReceived(RepositoryLink& link, const std::shared_ptr<ChangeList>& changeList);
  // Makes the held change lists of the link above the Id that are not pending pending again,
  // ahead of the others and in Id order; how many.
  std::size_t PendAgainAbove(const RepositoryLink& link, std::uint64_t id);
  // The first `count` pending change lists of the link were processed: they leave the list.
  void DropProcessed(const RepositoryLink& link, std::size_t count);
  // Throws when the batch cannot be written.
  void SaveBatch(RepositoryLink& link, const ChangeListArray& batch);
  // Keeps received change lists: the batch is saved, then the digest, and only then the link's
  // most recent change-list Id. Throws when a save fails (the Id is then not advanced).
  void SaveReceived(RepositoryLink& link, const ChangeListArray& batch);
  // Keeps the digest after change lists were kept in batches: it is written whole again only when
  // the change lists after its own (read from their batches at start-up) have grown long, or when
  // there is none. Throws when it cannot be written.
  void KeepDigestUpToDate(RepositoryLink& link, const ChangeListArray& kept);
  // SaveBatch for each batch in order, then KeepDigestUpToDate for the change lists they keep; a
  // digest written whole is made while the batches are written, and written after them.
  void SaveBatchesAndDigest(RepositoryLink& link, const std::vector<ChangeListArray>& batches,
                            const ChangeListArray& kept);
  // The change lists of the link's batches after the Id, in ascending order (unreadable batches
  // skipped, logged).
  ChangeListArray ReadBatchesAfter(const RepositoryLink& link, std::uint64_t after) const;
  // The change lists of the link's batches above the newest the link holds, when another process
  // kept some up to `upTo`: entered into the model as processed ones (their folder history and
  // tags follow in memory, the most recent Ids move on); the files they touch. SavedElsewhere.cpp.
  std::vector<std::shared_ptr<WorkspaceFile>> LoadSavedElsewhere(RepositoryLink& link, std::uint64_t upTo);
  // Without save, only the tables in memory change (another process saved the files).
  void UpdateFolderHistory(RepositoryLink& link, const ChangeListArray& changeLists, bool save = true);
  // Writes "FolderHistory.json" from a copy of the table taken under its lock (any thread).
  void SaveFolderHistory() const;
  void UpdateTags(const ChangeListArray& changeLists, bool save = true);

  // ---- Lookups (any thread) ----
  // The link's change lists in ascending Id order; the pending ones in the order they came.
  ChangeListArray CopyOf(const RepositoryLink& link) const;
  ChangeListArray CopyPending(const RepositoryLink& link) const;
  // The change list with that Id, of any link; null when none.
  std::shared_ptr<ChangeList> Get(std::uint64_t id) const;
  bool Holds(const RepositoryLink& link, std::uint64_t id) const;
  // The newest Id the link holds; 0 when none.
  std::uint64_t NewestHeld(const RepositoryLink& link) const;
  // The greatest Id not above `id` of a change list any link holds (one pass over the links'
  // ordered tables); 0 when none.
  std::uint64_t GreatestKnownIdNotAbove(std::uint64_t id) const;
  // The change-list Ids that touched a folder (0: the workspace root), in the order they came.
  std::vector<std::uint64_t> FolderHistory(std::uint64_t directoryWUID) const;
  std::vector<std::string> TagNames() const;
  std::vector<std::uint64_t> IdsForTag(const std::string& tag) const;

 private:
  // What the link's digest holds as this process last wrote or read it: its newest Id, its
  // operations, and the operations of the change lists kept after it.
  struct DigestState {
    std::uint64_t newest = 0;
    std::size_t operations = 0;
    std::size_t tailOperations = 0;
  };
  bool LoadFromDigest(RepositoryLink& link, const std::function<void()>& beforeEntering);
  void LoadFromBatches(RepositoryLink& link, const std::function<void()>& beforeEntering);
  // Throws when the digest cannot be written.
  void SaveDigest(const std::string& path, RepositoryLink& link, const ChangeListArray& changeLists);
  // Whether the digest stays as it is after the change lists were kept in batches.
  bool DigestStays(const RepositoryLink& link, const ChangeListArray& kept) const;
  // The digest of the change lists; none when one of their operations has no code in it (logged).
  // Reads the change lists and the link's file table only (any thread the saves may run on).
  std::optional<std::string> EncodeDigest(const RepositoryLink& link, const ChangeListArray& changeLists) const;
  // Writes the digest made of the change lists, or removes the one there when there is none.
  void WriteDigest(const std::string& path, const RepositoryLink& link, const ChangeListArray& changeLists,
                   const std::optional<std::string>& bytes, std::chrono::steady_clock::time_point start);
  void ApplyToFiles(RepositoryLink& link, const std::shared_ptr<ChangeList>& changeList,
                    const std::vector<WorkspaceDirectory*>* parents);
  // A run of operations [begin, end) that each add a file new to the model in its known folder
  // (parents[o]), made and entered in parts, side by side.
  void EnterRunOfNewFiles(RepositoryLink& link, const std::shared_ptr<ChangeList>& changeList, std::size_t begin,
                          std::size_t end, const std::vector<WorkspaceDirectory*>& parents);
  // For a change list read without the digest: per operation, the folder of a file it adds at its
  // first revision that is new to the model (made with the folders above it when new), else null;
  // none at all when there is no such file or when the change list names a file twice.
  std::vector<WorkspaceDirectory*> FoldersOfNewFiles(RepositoryLink& link, const ChangeList& changeList);
  // The model's name of the operation's file, when the operation may make it (none, logged, when not).
  std::optional<std::string> WorkspaceNameOf(const RepositoryLink& link, const ChangeList& changeList,
                                             const ChangeList::Operation& op) const;
  // Which new files of one part of such a run took their operations before they entered the model
  // (given.operations[i] for the file of operations[makes[i]]), and the names the renames among
  // them left, for the worker to follow on disk.
  struct NewFilesGiven {
    std::vector<char> operations;
    std::vector<std::pair<WorkspaceFile*, std::string>> renamed;
  };
  // The files of a part made ahead that their links took take their operations, on the thread
  // that entered them in the links' tables, before the worker enters them in the model.
  static NewFilesGiven GiveOperationsToFilesMadeAhead(
      const std::vector<std::shared_ptr<ChangeList::Operation>>& operations, const std::vector<std::size_t>& makes,
      const FilesMadeInFolders& files);
  // The new files of one part of such a run take their operations (operations[makes[i]] for
  // files[i], null where refused) where not given them yet, and their marks. Worker.
  void EnterNewFiles(const std::vector<std::shared_ptr<ChangeList::Operation>>& operations,
                     const std::vector<std::size_t>& makes, const std::vector<std::shared_ptr<WorkspaceFile>>& files,
                     const NewFilesGiven& given);
  void RebuildTags();
  // Change lists another process kept were entered: the next start-up reads them from their batches.
  void AddToDigestTail(const RepositoryLink& link, std::size_t operations);

  StoreHost& host_;
  RevisionTables& revisions_;
  Options options_;

  mutable Mutex tablesLock_;
  // By link UID, then by Id; and all of them by Id.
  std::unordered_map<std::uint64_t, std::map<std::uint64_t, std::shared_ptr<ChangeList>>> byLink_
      TAVRIN_GUARDED_BY(tablesLock_);
  std::unordered_map<std::uint64_t, std::shared_ptr<ChangeList>> byId_ TAVRIN_GUARDED_BY(tablesLock_);
  // Received but not yet processed, by link UID.
  std::unordered_map<std::uint64_t, ChangeListArray> pending_ TAVRIN_GUARDED_BY(tablesLock_);

  // Folder WUID -> change-list Ids.
  mutable Mutex historyLock_;
  std::map<std::uint64_t, std::vector<std::uint64_t>> folderHistory_ TAVRIN_GUARDED_BY(historyLock_);
  mutable Mutex tagsLock_;
  OrderedMap<std::string, std::vector<std::uint64_t>> tags_ TAVRIN_GUARDED_BY(tagsLock_);

  // Worker only.
  std::unordered_map<std::uint64_t, DigestState> digestStates_;
};

}  // namespace tavrin

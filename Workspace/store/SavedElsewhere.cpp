// What another process that holds the same workspace saved since this one last looked: the
// change lists its refreshes kept (read from the link's batches) and the changes of the revision
// tables (read from the revision journal), applied to this process's model under the request
// lock, before this process works on the workspace again. Without this, the process that loaded
// the workspace first would keep reporting the files the other one synced as not at their latest
// revision, and its next save would put the old revisions back.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>

#include "Common/files/UtilsFiles.h"
#include "Workspace/Workspace.h"

namespace tavrin {

namespace {

namespace fs = std::filesystem;
using Kind = RevisionJournalEntry::Kind;

template <class T>
std::unique_ptr<T> LoadTable(const std::string& path) {
  return Utils::LoadAndDeserializeFromFile<T>(path, std::nullopt, true);
}

// The keys whose values differ between the two tables.
template <class Map>
void CollectDifferences(const Map& before, const Map& after, std::unordered_set<std::uint64_t>& into) {
  for (const auto& [key, value] : before) {
    auto it = after.find(key);
    if (it == after.end() || !(it->second == value)) into.insert(key);
  }
  for (const auto& [key, value] : after)
    if (!before.contains(key)) into.insert(key);
}

}  // namespace

bool Workspace::RunUnitOfWork(const std::function<void()>& action) {
  return ExecuteActionInGlobalMutex([&] {
    LoadChangesSavedElsewhere();
    struct SaveAtEnd {
      Workspace& workspace;
      ~SaveAtEnd() { workspace.SaveFileRevisions(); }
    } save{*this};
    if (action) action();
  });
}

std::vector<std::shared_ptr<WorkspaceFile>> Workspace::LoadChangeListsSavedElsewhere(RepositoryLink& link,
                                                                                     std::uint64_t upTo) {
  std::uint64_t held = 0;
  {
    std::lock_guard guard(repositoryCLLock_);
    auto table = linkChangeLists_.find(link.UID());
    if (table != linkChangeLists_.end() && !table->second.empty()) held = table->second.rbegin()->first;
  }
  std::vector<std::shared_ptr<WorkspaceFile>> files;
  if (upTo <= held) return files;
  const ChangeListArray lists = ReadBatchesAfter(link, held);
  if (lists.empty()) return files;
  for (const auto& changeList : lists) AddRepositoryChangeList(link, changeList);
  // The other process saved the folder history and the tags; this one follows them in memory.
  UpdateDirectoryHistoryFromChangeLists(link, lists, false);
  UpdateTagsFromChangeLists(lists, false);
  const std::uint64_t newest = lists.back()->Id;
  link.Description().MostRecentCLID = std::max(link.Description().MostRecentCLID, newest);
  {
    std::lock_guard guard(settingsLock_);
    settings_.MostRecentCLID = std::max(settings_.MostRecentCLID, newest);
  }
  auto digest = digestStates_.find(link.UID());
  std::size_t operations = 0;
  std::unordered_set<std::uint64_t> seen;
  for (const auto& changeList : lists) {
    if (!changeList->O) continue;
    operations += changeList->O->size();
    for (const auto& op : *changeList->O)
      if (op && seen.insert(op->RUID).second)
        if (auto file = link.GetWorkspaceFileByRUID(op->RUID)) files.push_back(std::move(file));
  }
  if (digest != digestStates_.end()) digest->second.tailOperations += operations;
  if (logger_)
    LogManager::Write(logger_->Name(), LogManager::kInfo,
                      "Loaded " + std::to_string(lists.size()) + " change lists of repository " + link.Repository() +
                          " that another process kept, up to " + std::to_string(newest));
  return files;
}

void Workspace::LoadChangesSavedElsewhere() {
  if (!startupDone_ || deleted_ || !params_.LoadRevisions) return;
  if (!revisionJournal_.ChangedSince(journalAt_)) return;
  RevisionJournal::ReadResult read = revisionJournal_.ReadSince(journalAt_);

  // The change lists first: the revisions below may name revisions they bring.
  std::unordered_map<std::uint64_t, std::uint64_t> upTo;
  for (const auto& entry : read.entries)
    if (entry.kind == Kind::LinkChangeLists)
      upTo[entry.key] = std::max(upTo[entry.key], static_cast<std::uint64_t>(entry.value));
  std::vector<std::shared_ptr<WorkspaceFile>> files;
  for (const auto& link : CopyListOfRepositoryLinks()) {
    if (link->IsFaulted()) continue;
    std::uint64_t limit = upTo.contains(link->UID()) ? upTo[link->UID()] : 0;
    // A journal started anew says nothing of what came before: the batches do.
    if (read.restarted) limit = std::numeric_limits<std::uint64_t>::max();
    if (limit == 0) continue;
    auto loaded = LoadChangeListsSavedElsewhere(*link, limit);
    files.insert(files.end(), std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
  }

  std::unordered_set<std::uint64_t> touched;
  if (read.restarted) {
    // Another process wrote the tables whole (or they are gone): read them again.
    auto notAtLatest = LoadTable<std::vector<std::uint64_t>>(metadataRoot_ + "oodf.json");
    auto deleted = LoadTable<std::unordered_map<std::uint64_t, std::uint64_t>>(metadataRoot_ + "FilesDeleted.json");
    auto revisions = LoadTable<std::unordered_map<std::uint64_t, std::uint32_t>>(metadataRoot_ + "Revisions.json");
    auto times = LoadTable<std::unordered_map<std::uint64_t, std::int64_t>>(metadataRoot_ + "LastAccessTimes.json");
    std::unordered_set<std::uint64_t> newNotAtLatest;
    if (notAtLatest) newNotAtLatest.insert(notAtLatest->begin(), notAtLatest->end());
    std::unordered_map<std::uint64_t, std::uint64_t> newDeleted =
        deleted ? std::move(*deleted) : decltype(newDeleted){};
    std::unordered_map<std::uint64_t, std::int32_t> newRevisions;
    if (revisions)
      for (const auto& [wuid, revision] : *revisions) newRevisions[wuid] = static_cast<std::int32_t>(revision);
    std::unordered_map<std::uint64_t, std::int64_t> newTimes = times ? std::move(*times) : decltype(newTimes){};
    std::scoped_lock guard(notAtLatestLock_, revisionsLock_);
    for (const std::uint64_t wuid : notAtLatest_)
      if (!newNotAtLatest.contains(wuid)) touched.insert(wuid);
    for (const std::uint64_t wuid : newNotAtLatest)
      if (!notAtLatest_.contains(wuid)) touched.insert(wuid);
    CollectDifferences(deletedAtHead_, newDeleted, touched);
    CollectDifferences(revisions_, newRevisions, touched);
    // Write times are a cache: a change of them alone does not make a file worth looking at.
    notAtLatest_ = std::move(newNotAtLatest);
    deletedAtHead_ = std::move(newDeleted);
    revisions_ = std::move(newRevisions);
    lastWriteTimes_ = std::move(newTimes);
  }
  {
    std::scoped_lock guard(notAtLatestLock_, revisionsLock_);
    for (const auto& entry : read.entries) {
      const std::uint64_t wuid = entry.key;
      switch (entry.kind) {
        case Kind::Revision:
          revisions_[wuid] = static_cast<std::int32_t>(entry.value);
          break;
        case Kind::RevisionErased:
          revisions_.erase(wuid);
          break;
        case Kind::WriteTime:
          lastWriteTimes_[wuid] = entry.value;
          continue;
        case Kind::WriteTimeErased:
          lastWriteTimes_.erase(wuid);
          continue;
        case Kind::NotAtLatest:
          notAtLatest_.insert(wuid);
          break;
        case Kind::AtLatest:
          notAtLatest_.erase(wuid);
          break;
        case Kind::DeletedAtHead:
          deletedAtHead_[wuid] = wuid;
          break;
        case Kind::NotDeletedAtHead:
          deletedAtHead_.erase(wuid);
          break;
        case Kind::LinkChangeLists:
          continue;
      }
      touched.insert(wuid);
    }
  }
  journalAt_ = read.end;

  for (const auto& file : files) touched.insert(file->WUID());
  if (touched.empty()) return;
  // The files those saves concern look as the other process left them: their revision state from
  // the tables, the rest from the disk.
  for (const std::uint64_t wuid : touched) {
    auto file = GetWorkspaceFileByWUID(wuid);
    if (!file) continue;
    bool behind = false, deleted = false;
    {
      std::lock_guard guard(notAtLatestLock_);
      behind = notAtLatest_.contains(wuid);
      deleted = deletedAtHead_.contains(wuid);
    }
    file->SetFlag(kNewRevisionAvailable, behind);
    file->SetFlag(kDeletedAtHead, deleted);
    ReconcileWorkspaceFile(*file);
    file->SetDirty();
  }
  Raise(kChangeListsUpdated);
}

}  // namespace tavrin

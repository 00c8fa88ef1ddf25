// The submitted history the workspace keeps: the change lists by Id and by link, the received ones
// waiting to be processed, the folder history ("FolderHistory.json") and the change-list tags
// ("ChangelistTags.json"). Each lookup reads the tables under their own locks, so any thread may ask.
#include <algorithm>
#include <filesystem>
#include <iterator>

#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/store/MetadataFiles.h"
#include "Workspace/store/RepositoryChangeLists.h"

namespace tavrin {

namespace {

namespace fs = std::filesystem;

// A batch closes as soon as its operations pass this count.
constexpr std::size_t kBatchOperationLimit = 10000;

// A change list without an operation array counts as 0, so it joins the open batch without
// bringing it nearer to closing.
std::size_t HistoryOperationCount(const ChangeList& changeList) { return changeList.O ? changeList.O->size() : 0; }

template <class T>
bool SaveHistoryRecord(const T& value, const std::string& path) {
  return metadata::SaveRecordIfChanged(value, path);
}

template <class T>
std::unique_ptr<T> LoadMetadataRecord(const std::string& path) {
  return Utils::LoadAndDeserializeFromFile<T>(path, std::nullopt, true);
}

// Keeps the order in which Ids first came and ignores a repeat, so applying the same change list
// twice leaves the list as it was. The scan is linear in the Ids already there.
void AppendOnce(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

// Groups the change lists in the order given and never divides one between two batches, so a batch
// may run well past the limit. With 6000, 4000 and 1 operations, the sum after two is 10000, which
// does not pass the limit; the third makes 10001 and closes a batch of all three. Null entries are
// dropped, and no batch comes out empty.
std::vector<ChangeListArray> RepositoryChangeLists::SplitIntoBatches(const ChangeListArray& changeLists) {
  std::vector<ChangeListArray> batches;
  ChangeListArray current;
  std::size_t operations = 0;
  for (const auto& changeList : changeLists) {
    if (!changeList) continue;
    current.push_back(changeList);
    operations += HistoryOperationCount(*changeList);
    if (operations > kBatchOperationLimit) {
      batches.push_back(std::move(current));
      // A moved-from vector has no promised content; clearing it makes the next batch start empty.
      current.clear();
      operations = 0;
    }
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

// ---- The tables ----

bool RepositoryChangeLists::AddReceived(RepositoryLink& link, const std::shared_ptr<ChangeList>& changeList) {
  if (!changeList) return false;
  Add(link, changeList);
  MutexLock guard(tablesLock_);
  auto table = byLink_.find(link.UID());
  if (table == byLink_.end()) return false;
  auto entry = table->second.find(changeList->Id);
  // Compares the pointer, not just the Id: when the table holds another object under this Id, this
  // one must not be queued, or its operations would be processed a second time.
  if (entry == table->second.end() || entry->second != changeList) return false;  // a repeated Id (logged)
  pending_[link.UID()].push_back(changeList);
  return true;
}

// Puts held change lists with an Id above the given one back in the queue, ahead of what already
// waits there and in ascending order, and returns how many. With 5, 7 and 9 held, 9 pending and an
// id of 5, only 7 is added and the queue becomes 7, 9.
std::size_t RepositoryChangeLists::PendAgainAbove(const RepositoryLink& link, std::uint64_t id) {
  MutexLock guard(tablesLock_);
  auto table = byLink_.find(link.UID());
  if (table == byLink_.end()) return 0;
  ChangeListArray& pending = pending_[link.UID()];
  ChangeListArray again;
  for (auto it = table->second.upper_bound(id); it != table->second.end(); ++it)
    if (std::find(pending.begin(), pending.end(), it->second) == pending.end()) again.push_back(it->second);
  pending.insert(pending.begin(), again.begin(), again.end());
  return again.size();
}

// Removes from the front, so the count must refer to the queue's first entries as CopyPending gave
// them. Change lists that AddReceived appended since then stay queued; a PendAgainAbove in between
// would shift the front and make this drop the wrong ones. The count is capped at the queue's
// length, as erasing past the end is undefined.
void RepositoryChangeLists::DropProcessed(const RepositoryLink& link, std::size_t count) {
  MutexLock guard(tablesLock_);
  auto& list = pending_[link.UID()];
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(count, list.size())));
}

// Only a link that already has a digest state is counted; the lookup does not create one.
void RepositoryChangeLists::AddToDigestTail(const RepositoryLink& link, std::size_t operations) {
  if (auto digest = digestStates_.find(link.UID()); digest != digestStates_.end())
    digest->second.tailOperations += operations;
}

// Ascending by Id, as the link's table is ordered. The pointers are copied, so the change lists
// themselves are shared with the table.
ChangeListArray RepositoryChangeLists::CopyOf(const RepositoryLink& link) const {
  ChangeListArray out;
  MutexLock guard(tablesLock_);
  auto table = byLink_.find(link.UID());
  if (table == byLink_.end()) return out;
  out.reserve(table->second.size());
  for (const auto& [id, changeList] : table->second) out.push_back(changeList);
  return out;
}

ChangeListArray RepositoryChangeLists::CopyPending(const RepositoryLink& link) const {
  MutexLock guard(tablesLock_);
  auto it = pending_.find(link.UID());
  return it == pending_.end() ? ChangeListArray{} : it->second;
}

std::shared_ptr<ChangeList> RepositoryChangeLists::Get(std::uint64_t id) const {
  MutexLock guard(tablesLock_);
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

bool RepositoryChangeLists::Holds(const RepositoryLink& link, std::uint64_t id) const {
  MutexLock guard(tablesLock_);
  auto table = byLink_.find(link.UID());
  return table != byLink_.end() && table->second.contains(id);
}

// 0 stands for a link that holds nothing, which makes LoadSavedElsewhere ask for the batches from
// the beginning.
std::uint64_t RepositoryChangeLists::NewestHeld(const RepositoryLink& link) const {
  MutexLock guard(tablesLock_);
  auto table = byLink_.find(link.UID());
  return table != byLink_.end() && !table->second.empty() ? table->second.rbegin()->first : 0;
}

// Looks across the tables of all links. If one holds 3, 8 and 12 and another 9, an id of 10 gives
// 8 from the first and 9 from the second, so 9 is returned; 0 means that no link holds one that
// low.
std::uint64_t RepositoryChangeLists::GreatestKnownIdNotAbove(std::uint64_t id) const {
  if (id == 0) return 0;
  std::uint64_t greatest = 0;
  MutexLock guard(tablesLock_);
  for (const auto& [link, table] : byLink_) {
    auto above = table.upper_bound(id);
    // Every Id of this link is above the one asked for, so there is no entry before it to step
    // back to.
    if (above == table.begin()) continue;
    greatest = std::max(greatest, std::prev(above)->first);
  }
  return greatest;
}

// ---- Folder history ----

void RepositoryChangeLists::LoadFolderHistory() {
  std::unique_ptr<std::map<std::uint64_t, std::vector<std::uint64_t>>> loaded;
  const std::string path = host_.MetadataRoot() + "FolderHistory.json";
  std::error_code ec;
  if (options_.loadFolderHistory && fs::exists(path, ec)) {
    loaded = LoadMetadataRecord<std::map<std::uint64_t, std::vector<std::uint64_t>>>(path);
    if (const auto* logger = host_.Logger(); !loaded && logger)
      logger->Warn("The folder history '" + path + "' could not be read; it starts empty.");
  }
  // The file is read before the lock is taken, so lookups wait only for the swap. A table that was
  // not loaded replaces the one in memory with an empty one.
  MutexLock guard(historyLock_);
  folderHistory_ = loaded ? std::move(*loaded) : std::map<std::uint64_t, std::vector<std::uint64_t>>{};
}

// Lists each change list under every folder above the files it touched. The files must be in the
// link by now: an operation whose RUID finds none leaves no trace in the history.
void RepositoryChangeLists::UpdateFolderHistory(RepositoryLink& link, const ChangeListArray& changeLists, bool save) {
  {
    MutexLock guard(historyLock_);
    for (const auto& changeList : changeLists) {
      if (!changeList || !changeList->O) continue;
      for (const auto& op : *changeList->O) {
        if (!op) continue;
        auto file = link.GetWorkspaceFileByRUID(op->RUID);
        if (!file) continue;
        // Key 0 collects the change lists of files that have no parent folder.
        if (!file->Parent()) AppendOnce(folderHistory_[0], changeList->Id);
        // Climb to the root, stopping at the first folder that already lists the Id.
        for (const WorkspaceDirectory* folder = file->Parent(); folder; folder = folder->Parent()) {
          auto& ids = folderHistory_[folder->WUID()];
          // An Id is entered from a folder upwards, so a folder that has it implies that those
          // above have it too. After a change in a/b, one in a/c by the same change list adds the
          // Id to c and stops at a.
          if (std::find(ids.begin(), ids.end(), changeList->Id) != ids.end()) break;
          ids.push_back(changeList->Id);
        }
      }
    }
  }
  // Outside the block above, because SaveFolderHistory takes historyLock_ itself.
  if (save) SaveFolderHistory();
}

void RepositoryChangeLists::SaveFolderHistory() const {
  if (!host_.WritesMetadata()) return;
  std::map<std::uint64_t, std::vector<std::uint64_t>> copy;
  {
    MutexLock guard(historyLock_);
    // Writing from a copy keeps the lock free during the disk access.
    copy = folderHistory_;
  }
  const std::string& root = host_.MetadataRoot();
  if (!SaveHistoryRecord(copy, root + "FolderHistory.json"))
    if (const auto* logger = host_.Logger()) logger->Error("Failed to save the folder history in " + root);
}

std::vector<std::uint64_t> RepositoryChangeLists::FolderHistory(std::uint64_t directoryWUID) const {
  MutexLock guard(historyLock_);
  auto it = folderHistory_.find(directoryWUID);
  return it == folderHistory_.end() ? std::vector<std::uint64_t>{} : it->second;
}

// ---- Tags ----

RepositoryChangeLists::SavedTags RepositoryChangeLists::ReadSavedTags() const {
  SavedTags loaded;
  const std::string path = host_.MetadataRoot() + "ChangelistTags.json";
  std::error_code ec;
  if (options_.loadTags && fs::exists(path, ec)) {
    loaded = LoadMetadataRecord<OrderedMap<std::string, std::vector<std::uint64_t>>>(path);
    if (const auto* logger = host_.Logger(); !loaded && logger)
      logger->Warn("The change-list tags '" + path + "' could not be read; they are rebuilt.");
  }
  return loaded;
}

// An empty saved table is treated like a missing one and rebuilt from the change lists held, so
// those must be in byId_ before this is called.
void RepositoryChangeLists::InstallTags(SavedTags loaded) {
  if (loaded && !loaded->empty()) {
    MutexLock guard(tagsLock_);
    tags_ = std::move(*loaded);
    return;
  }
  {
    MutexLock guard(tagsLock_);
    tags_.clear();
  }
  RebuildTags();
}

void RepositoryChangeLists::UpdateTags(const ChangeListArray& changeLists, bool save) {
  OrderedMap<std::string, std::vector<std::uint64_t>> copy;
  {
    MutexLock guard(tagsLock_);
    for (const auto& changeList : changeLists) {
      if (!changeList || !changeList->D) continue;
      const auto tags = Utils::EvaluateTags(*changeList->D);
      if (!tags) continue;
      for (const auto& [name, value] : *tags) AppendOnce(tags_[name], changeList->Id);
    }
    // Copied under the same hold of the lock as the update, so what is saved is the table just as
    // this call left it.
    if (save) copy = tags_;
  }
  const std::string& root = host_.MetadataRoot();
  if (save && host_.WritesMetadata() && !SaveHistoryRecord(copy, root + "ChangelistTags.json"))
    if (const auto* logger = host_.Logger()) logger->Error("Failed to save the change-list tags in " + root);
}

void RepositoryChangeLists::RebuildTags() {
  ChangeListArray all;
  {
    MutexLock guard(tablesLock_);
    for (const auto& [id, changeList] : byId_) all.push_back(changeList);
  }
  // UpdateTags appends in the order given, so sorting here leaves the Ids of each tag ascending.
  // tablesLock_ has been released by now and is not held together with tagsLock_.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->Id < b->Id; });
  {
    MutexLock guard(tagsLock_);
    tags_.clear();
  }
  UpdateTags(all);
}

std::vector<std::string> RepositoryChangeLists::TagNames() const {
  MutexLock guard(tagsLock_);
  std::vector<std::string> names;
  for (const auto& [name, ids] : tags_) names.push_back(name);
  return names;
}

std::vector<std::uint64_t> RepositoryChangeLists::IdsForTag(const std::string& tag) const {
  MutexLock guard(tagsLock_);
  // Find gives a pointer into the table, so the Ids are copied out while the lock is still held.
  // An unknown tag gives an empty list and is not added.
  const auto* ids = tags_.Find(tag);
  return ids ? *ids : std::vector<std::uint64_t>{};
}

}  // namespace tavrin

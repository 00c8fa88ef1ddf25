// Change lists a refresh received: entered into the model and held as pending per link, then
// processed once: the state of every file they touch, the folder history ("FolderHistory.json"),
// the change-list tags ("ChangelistTags.json"), the durable batches and the most recent Ids.
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <unordered_set>

#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Workspace/Workspace.h"

namespace tavrin {

namespace {

namespace fs = std::filesystem;

// A batch closes as soon as its operations pass this count.
constexpr std::size_t kBatchOperationLimit = 10000;

std::size_t OperationCount(const ChangeList& changeList) { return changeList.O ? changeList.O->size() : 0; }

template <class T>
bool SaveMetadataRecord(const T& value, const std::string& path) {
  return Utils::SerializeAndSaveToFile(value, path, std::nullopt, true);
}

template <class T>
std::unique_ptr<T> LoadMetadataRecord(const std::string& path) {
  return Utils::LoadAndDeserializeFromFile<T>(path, std::nullopt, true);
}

void AppendOnce(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

bool Workspace::AddReceivedRepositoryChangeList(RepositoryLink& link, const std::shared_ptr<ChangeList>& changeList) {
  if (!changeList) return false;
  AddRepositoryChangeList(link, changeList);
  std::lock_guard guard(repositoryCLLock_);
  auto table = linkChangeLists_.find(link.UID());
  if (table == linkChangeLists_.end()) return false;
  auto entry = table->second.find(changeList->Id);
  if (entry == table->second.end() || entry->second != changeList) return false;  // a repeated Id (logged)
  pendingChangeLists_[link.UID()].push_back(changeList);
  return true;
}

ChangeListArray Workspace::CopyPendingChangeLists(const RepositoryLink& link) const {
  std::lock_guard guard(repositoryCLLock_);
  auto it = pendingChangeLists_.find(link.UID());
  return it == pendingChangeLists_.end() ? ChangeListArray{} : it->second;
}

std::vector<ChangeListArray> Workspace::SplitIntoChangeListBatches(const ChangeListArray& changeLists) {
  std::vector<ChangeListArray> batches;
  ChangeListArray current;
  std::size_t operations = 0;
  for (const auto& changeList : changeLists) {
    if (!changeList) continue;
    current.push_back(changeList);
    operations += OperationCount(*changeList);
    if (operations > kBatchOperationLimit) {
      batches.push_back(std::move(current));
      current.clear();
      operations = 0;
    }
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

bool Workspace::ProcessRepositoryChangeListsThatNeedProcessing(RepositoryLink& link, Request* request) {
  const ChangeListArray pending = CopyPendingChangeLists(link);
  if (pending.empty()) return false;
  auto status = [&](std::string text, std::string more) {
    if (request) request->OverrideStatusMessage(true, std::move(text), std::move(more));
  };

  // Each touched file is matched against the disk once, however many change lists name it.
  std::vector<std::uint64_t> ruids;
  std::unordered_set<std::uint64_t> seen;
  std::uint64_t highest = 0;
  for (const auto& changeList : pending) {
    highest = std::max(highest, changeList->Id);
    if (!changeList->O) continue;
    for (const auto& op : *changeList->O)
      if (op && seen.insert(op->RUID).second) ruids.push_back(op->RUID);
  }
  status(Text::Get(UserTextId::Workspace_Status_GatheringFilesFromChangeLists),
         Text::Get(UserTextId::Workspace_Status_FileCount, ruids.size()));
  // Batches hold ascending Ids and never reach into the range of an earlier batch, so that the
  // batches read in the order of their first Id give every file its history in order: a change
  // list that landed below one already kept (an upload that ended after shorter ones) is a batch
  // of its own. (No change list above it touches its files: they were locked out while it uploaded.)
  std::vector<ChangeListArray> batches;
  {
    ChangeListArray ascending = pending;
    std::stable_sort(ascending.begin(), ascending.end(), [](const auto& a, const auto& b) { return a->Id < b->Id; });
    const std::uint64_t kept = link.Description().MostRecentCLID;
    ChangeListArray newer;
    for (const auto& changeList : ascending) {
      if (changeList->Id <= kept)
        batches.push_back(ChangeListArray{changeList});
      else
        newer.push_back(changeList);
    }
    for (auto& batch : SplitIntoChangeListBatches(newer)) batches.push_back(std::move(batch));
  }

  UpdateDirectoryHistoryFromChangeLists(link, pending);

  bool notAtLatestChanged = false;
  std::size_t done = 0;
  // The files of a change list come grouped by folder: each folder is opened once (a missing one
  // answers for all its files), and each file is looked at once.
  WorkspaceDisk::Cursor cursor(disk_);
  for (std::uint64_t ruid : ruids) {
    ++done;
    // The count moves on every few files: the texts cost more than a file's own work.
    if (done % 64 == 1 || done == ruids.size())
      status(Text::Get(UserTextId::Workspace_Status_ProcessingFiles),
             Text::Get(UserTextId::Workspace_Status_ProgressCountTotal, done, ruids.size()));
    auto file = link.GetWorkspaceFileByRUID(ruid);
    if (!file) continue;  // no longer held by the link
    file->SetFlag(kPresentOnDepot, true);
    bool present = false, modified = false;
    std::int32_t revision = 0;
    const auto path = ConfineWorkspacePath(file->Name());
    const std::optional<DiskFileInfo> info = path ? cursor.Stat(*path) : std::nullopt;
    if (!MatchFileOnDiskToFileRevision(*file, present, modified, revision, &info))
      revision = GetCurrentFileRevisionNumberByWUID(file->WUID());
    file->SetFlag(kPresentOnWorkspace, present);
    file->SetFlag(kModified, modified);
    if (!modified) SetCurrentFileRevisionNumberByWorkspaceFile(*file, revision);

    const bool deleted = !file->History().empty() && file->History().back()->Op == FileOperationNames::Delete;
    file->SetFlag(kDeletedAtHead, deleted);
    SetFileDeletedAtHead(file->WUID(), deleted);

    // A file brought to its newest revision is no longer listed as behind.
    const bool behind = revision != file->RevisionCount();
    file->SetFlag(kNewRevisionAvailable, behind);
    notAtLatestChanged |= revisionTables_->SetNotAtLatest(file->WUID(), behind);

    if (present && !modified) {
      if (!info) throw std::runtime_error("The attributes of " + file->Name() + " could not be read.");
      SetLastAccessTimeByWUID(file->WUID(), info->lastWriteTicks);
    }
    file->SetDirty();
  }

  // The tags step has a status of its own only in name: its text is empty in every language, and
  // the line would show its key. The line keeps the files' progress meanwhile.
  UpdateTagsFromChangeLists(pending);

  // The batches and the digest are kept before any Id or revision covers them: a process ended
  // in between leaves change lists the revisions do not name yet, never revisions of change lists
  // that were not kept.
  if (params_.SaveMetadata) {
    for (const auto& batch : batches) SaveChangeListBatch(link, batch);
    KeepDigestUpToDate(link, pending);
  }
  // Another process that holds the workspace loads the batches when it reads the journal record
  // that says they were kept.
  revisionTables_->NoteLinkChangeListsSaved(link.UID());
  if (notAtLatestChanged) status(Text::Get(UserTextId::Workspace_Status_SavingFileRevisions), std::string());
  SaveFileRevisions();
  if (highest > link.Description().MostRecentCLID) {
    link.Description().MostRecentCLID = highest;
    if (params_.SaveMetadata && !link.Save())
      throw std::runtime_error("The description of repository link " + std::to_string(link.UID()) +
                               " could not be saved.");
  }
  std::uint64_t workspaceMostRecent = 0;
  {
    std::lock_guard guard(settingsLock_);
    settings_.MostRecentCLID = std::max(settings_.MostRecentCLID, highest);
    workspaceMostRecent = settings_.MostRecentCLID;
  }
  if (!Save()) throw std::runtime_error("The workspace settings could not be saved.");
  DiagLogExtensions::DiagInfo(logger_, DiagTextId::Workspace_Log_IncreasedLatestCLIDTo, workspaceMostRecent);

  std::lock_guard guard(repositoryCLLock_);
  auto& list = pendingChangeLists_[link.UID()];
  // Only what was processed leaves the list.
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(pending.size(), list.size())));
  return true;
}

// ---- Folder history ----

void Workspace::LoadDirectoryHistory() {
  std::unique_ptr<std::map<std::uint64_t, std::vector<std::uint64_t>>> loaded;
  const std::string path = metadataRoot_ + "FolderHistory.json";
  std::error_code ec;
  if (params_.LoadFolderHistory && fs::exists(path, ec)) {
    loaded = LoadMetadataRecord<std::map<std::uint64_t, std::vector<std::uint64_t>>>(path);
    if (!loaded && logger_) logger_->Warn("The folder history '" + path + "' could not be read; it starts empty.");
  }
  std::lock_guard guard(folderHistoryLock_);
  folderHistory_ = loaded ? std::move(*loaded) : std::map<std::uint64_t, std::vector<std::uint64_t>>{};
}

void Workspace::UpdateDirectoryHistoryFromChangeLists(RepositoryLink& link, const ChangeListArray& changeLists,
                                                      bool save) {
  std::map<std::uint64_t, std::vector<std::uint64_t>> copy;
  {
    std::lock_guard guard(folderHistoryLock_);
    for (const auto& changeList : changeLists) {
      if (!changeList || !changeList->O) continue;
      for (const auto& op : *changeList->O) {
        if (!op) continue;
        auto file = link.GetWorkspaceFileByRUID(op->RUID);
        if (!file) continue;
        if (!file->Parent()) AppendOnce(folderHistory_[0], changeList->Id);
        // Climb to the root, stopping at the first folder that already lists the Id.
        for (const WorkspaceDirectory* folder = file->Parent(); folder; folder = folder->Parent()) {
          auto& ids = folderHistory_[folder->WUID()];
          if (std::find(ids.begin(), ids.end(), changeList->Id) != ids.end()) break;
          ids.push_back(changeList->Id);
        }
      }
    }
    if (save) copy = folderHistory_;
  }
  if (save && params_.SaveMetadata && !deleted_ && !SaveMetadataRecord(copy, metadataRoot_ + "FolderHistory.json") &&
      logger_)
    logger_->Error("Failed to save the folder history in " + metadataRoot_);
}

std::vector<std::uint64_t> Workspace::GetDirectoryHistory(std::uint64_t directoryWUID) const {
  std::lock_guard guard(folderHistoryLock_);
  auto it = folderHistory_.find(directoryWUID);
  return it == folderHistory_.end() ? std::vector<std::uint64_t>{} : it->second;
}

// ---- Tags ----

void Workspace::LoadChangeListTags() {
  std::unique_ptr<OrderedMap<std::string, std::vector<std::uint64_t>>> loaded;
  const std::string path = metadataRoot_ + "ChangelistTags.json";
  std::error_code ec;
  if (params_.LoadChangeListTags && fs::exists(path, ec)) {
    loaded = LoadMetadataRecord<OrderedMap<std::string, std::vector<std::uint64_t>>>(path);
    if (!loaded && logger_) logger_->Warn("The change-list tags '" + path + "' could not be read; they are rebuilt.");
  }
  if (loaded && !loaded->empty()) {
    std::lock_guard guard(tagsLock_);
    changeListTags_ = std::move(*loaded);
    return;
  }
  {
    std::lock_guard guard(tagsLock_);
    changeListTags_.clear();
  }
  RebuildChangelistTags();
}

void Workspace::UpdateTagsFromChangeLists(const ChangeListArray& changeLists, bool save) {
  OrderedMap<std::string, std::vector<std::uint64_t>> copy;
  {
    std::lock_guard guard(tagsLock_);
    for (const auto& changeList : changeLists) {
      if (!changeList || !changeList->D) continue;
      const auto tags = Utils::EvaluateTags(*changeList->D);
      if (!tags) continue;
      for (const auto& [name, value] : *tags) AppendOnce(changeListTags_[name], changeList->Id);
    }
    if (save) copy = changeListTags_;
  }
  if (save && params_.SaveMetadata && !deleted_ && !SaveMetadataRecord(copy, metadataRoot_ + "ChangelistTags.json") &&
      logger_)
    logger_->Error("Failed to save the change-list tags in " + metadataRoot_);
}

void Workspace::RebuildChangelistTags() {
  ChangeListArray all;
  {
    std::lock_guard guard(repositoryCLLock_);
    for (const auto& [id, changeList] : repositoryChangeLists_) all.push_back(changeList);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->Id < b->Id; });
  {
    std::lock_guard guard(tagsLock_);
    changeListTags_.clear();
  }
  UpdateTagsFromChangeLists(all);
}

std::vector<std::string> Workspace::GetListOfUniqueChangelistTags() const {
  std::lock_guard guard(tagsLock_);
  std::vector<std::string> names;
  for (const auto& [name, ids] : changeListTags_) names.push_back(name);
  return names;
}

std::vector<std::uint64_t> Workspace::GetChangeListIdsForTag(const std::string& tag) const {
  std::lock_guard guard(tagsLock_);
  const auto* ids = changeListTags_.Find(tag);
  return ids ? *ids : std::vector<std::uint64_t>{};
}

}  // namespace tavrin

// Change lists a refresh received, held as pending per link by the store, processed once: the state
// of every file they touch, the folder history, the change-list tags, the durable batches and the
// most recent Ids.
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <unordered_set>

#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Workspace/Workspace.h"

namespace tavrin {

// ---- The store's change lists, as the workspace's callers ask for them ----

void Workspace::AddRepositoryChangeList(RepositoryLink& link, const std::shared_ptr<ChangeList>& changeList) {
  repositoryCLs_->Add(link, changeList);
}

void Workspace::SaveReceivedChangeLists(RepositoryLink& link, const ChangeListArray& batch) {
  repositoryCLs_->SaveReceived(link, batch);
}

ChangeListArray Workspace::CopyRepositoryChangeLists(const RepositoryLink& link) const {
  return repositoryCLs_->CopyOf(link);
}

std::shared_ptr<ChangeList> Workspace::GetRepositoryChangeList(std::uint64_t id) const {
  return repositoryCLs_->Get(id);
}

bool Workspace::AddReceivedRepositoryChangeList(RepositoryLink& link, const std::shared_ptr<ChangeList>& changeList) {
  return repositoryCLs_->AddReceived(link, changeList);
}

ChangeListArray Workspace::CopyPendingChangeLists(const RepositoryLink& link) const {
  return repositoryCLs_->CopyPending(link);
}

std::vector<std::string> Workspace::GetListOfUniqueChangelistTags() const { return repositoryCLs_->TagNames(); }

std::vector<std::uint64_t> Workspace::GetDirectoryHistory(std::uint64_t directoryWUID) const {
  return repositoryCLs_->FolderHistory(directoryWUID);
}

std::vector<std::uint64_t> Workspace::GetChangeListIdsForTag(const std::string& tag) const {
  return repositoryCLs_->IdsForTag(tag);
}

std::shared_ptr<ChangeList> Workspace::GetChangeListById(std::uint64_t id) const {
  if (id == 0) return nullptr;
  return repositoryCLs_->Get(id);
}

std::uint64_t Workspace::GetGreatestKnownChangeListIdNotAbove(std::uint64_t id) const {
  return repositoryCLs_->GreatestKnownIdNotAbove(id);
}

std::vector<std::uint64_t> Workspace::GetChangeListHistoryForDirectory(std::uint64_t directoryWUID) const {
  return repositoryCLs_->FolderHistory(directoryWUID);
}

// ---- Processing ----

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
    for (auto& batch : RepositoryChangeLists::SplitIntoBatches(newer)) batches.push_back(std::move(batch));
  }

  repositoryCLs_->UpdateFolderHistory(link, pending);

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
  repositoryCLs_->UpdateTags(pending);

  // The batches and the digest are kept before any Id or revision covers them: a process ended
  // in between leaves change lists the revisions do not name yet, never revisions of change lists
  // that were not kept.
  if (params_.SaveMetadata) {
    for (const auto& batch : batches) repositoryCLs_->SaveBatch(link, batch);
    repositoryCLs_->KeepDigestUpToDate(link, pending);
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

  // Only what was processed leaves the list.
  repositoryCLs_->DropProcessed(link, pending.size());
  return true;
}

}  // namespace tavrin

// What another process that holds the same workspace saved since this one last looked: the
// change lists its refreshes kept (read from the link's batches) and the changes of the revision
// tables (read from the revision journal), applied to this process's model under the request
// lock, before this process works on the workspace again. Without this, the process that loaded
// the workspace first would keep reporting the files the other one synced as not at their latest
// revision, and its next save would put the old revisions back.
#include <algorithm>
#include <limits>

#include "Workspace/Workspace.h"

namespace tavrin {

namespace {

using Kind = RevisionJournalEntry::Kind;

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
  const std::uint64_t held = changeLists_->NewestHeld(link);
  std::vector<std::shared_ptr<WorkspaceFile>> files;
  if (upTo <= held) return files;
  const ChangeListArray lists = changeLists_->ReadBatchesAfter(link, held);
  if (lists.empty()) return files;
  for (const auto& changeList : lists) changeLists_->Add(link, changeList);
  // The other process saved the folder history and the tags; this one follows them in memory.
  changeLists_->UpdateFolderHistory(link, lists, false);
  changeLists_->UpdateTags(lists, false);
  const std::uint64_t newest = lists.back()->Id;
  link.Description().MostRecentCLID = std::max(link.Description().MostRecentCLID, newest);
  {
    std::lock_guard guard(settingsLock_);
    settings_.MostRecentCLID = std::max(settings_.MostRecentCLID, newest);
  }
  std::size_t operations = 0;
  std::unordered_set<std::uint64_t> seen;
  for (const auto& changeList : lists) {
    if (!changeList->O) continue;
    operations += changeList->O->size();
    for (const auto& op : *changeList->O)
      if (op && seen.insert(op->RUID).second)
        if (auto file = link.GetWorkspaceFileByRUID(op->RUID)) files.push_back(std::move(file));
  }
  changeLists_->AddToDigestTail(link, operations);
  if (logger_)
    LogManager::Write(logger_->Name(), LogManager::kInfo,
                      "Loaded " + std::to_string(lists.size()) + " change lists of repository " + link.Repository() +
                          " that another process kept, up to " + std::to_string(newest));
  return files;
}

void Workspace::LoadChangesSavedElsewhere() {
  if (!startupDone_ || deleted_ || !params_.LoadRevisions) return;
  std::optional<RevisionJournal::ReadResult> read = revisionTables_->ReadSavedElsewhere();
  if (!read) return;

  // The change lists first: the revisions below may name revisions they bring.
  std::unordered_map<std::uint64_t, std::uint64_t> upTo;
  for (const auto& entry : read->entries)
    if (entry.kind == Kind::LinkChangeLists)
      upTo[entry.key] = std::max(upTo[entry.key], static_cast<std::uint64_t>(entry.value));
  std::vector<std::shared_ptr<WorkspaceFile>> files;
  for (const auto& link : CopyListOfRepositoryLinks()) {
    if (link->IsFaulted()) continue;
    std::uint64_t limit = upTo.contains(link->UID()) ? upTo[link->UID()] : 0;
    // A journal started anew says nothing of what came before: the batches do.
    if (read->restarted) limit = std::numeric_limits<std::uint64_t>::max();
    if (limit == 0) continue;
    auto loaded = LoadChangeListsSavedElsewhere(*link, limit);
    files.insert(files.end(), std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
  }

  std::unordered_set<std::uint64_t> touched = revisionTables_->ApplySavedElsewhere(*read);
  for (const auto& file : files) touched.insert(file->WUID());
  if (touched.empty()) return;
  // The files those saves concern look as the other process left them: their revision state from
  // the tables, the rest from the disk.
  for (const std::uint64_t wuid : touched) {
    auto file = GetWorkspaceFileByWUID(wuid);
    if (!file) continue;
    file->SetFlag(kNewRevisionAvailable, revisionTables_->IsNotAtLatest(wuid));
    file->SetFlag(kDeletedAtHead, revisionTables_->IsDeletedAtHead(wuid));
    ReconcileWorkspaceFile(*file);
    file->SetDirty();
  }
  Raise(kChangeListsUpdated);
}

}  // namespace tavrin

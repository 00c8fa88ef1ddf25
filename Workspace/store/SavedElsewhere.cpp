// What another process saved, applied to this process's model (see SavedElsewhere.h).
#include "Workspace/store/SavedElsewhere.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Workspace/WorkspaceNodes.h"
#include "Workspace/store/RepositoryChangeLists.h"
#include "Workspace/store/RevisionTables.h"

namespace tavrin {

using Kind = RevisionJournalEntry::Kind;

std::vector<std::shared_ptr<WorkspaceFile>> RepositoryChangeLists::LoadSavedElsewhere(RepositoryLink& link,
                                                                                      std::uint64_t upTo) {
  const std::uint64_t held = NewestHeld(link);
  std::vector<std::shared_ptr<WorkspaceFile>> files;
  if (upTo <= held) return files;
  const ChangeListArray lists = ReadBatchesAfter(link, held);
  if (lists.empty()) return files;
  for (const auto& changeList : lists) Add(link, changeList);
  // The other process saved the folder history and the tags; this one follows them in memory.
  UpdateFolderHistory(link, lists, false);
  UpdateTags(lists, false);
  const std::uint64_t newest = lists.back()->Id;
  link.Description().MostRecentCLID = std::max(link.Description().MostRecentCLID, newest);
  host_.NoteMostRecentChangeListId(newest);
  std::size_t operations = 0;
  std::unordered_set<std::uint64_t> seen;
  for (const auto& changeList : lists) {
    if (!changeList->O) continue;
    operations += changeList->O->size();
    for (const auto& op : *changeList->O)
      if (op && seen.insert(op->RUID).second)
        if (auto file = link.GetWorkspaceFileByRUID(op->RUID)) files.push_back(std::move(file));
  }
  AddToDigestTail(link, operations);
  if (const auto* logger = host_.Logger())
    LogManager::Write(logger->Name(), LogManager::kInfo,
                      "Loaded " + std::to_string(lists.size()) + " change lists of repository " + link.Repository() +
                          " that another process kept, up to " + std::to_string(newest));
  return files;
}

void SavedElsewhere::Load() {
  std::optional<RevisionJournal::ReadResult> read = revisions_.ReadSavedElsewhere();
  if (!read) return;

  // The change lists first: the revisions below may name revisions they bring.
  std::unordered_map<std::uint64_t, std::uint64_t> upTo;
  for (const auto& entry : read->entries)
    if (entry.kind == Kind::LinkChangeLists)
      upTo[entry.key] = std::max(upTo[entry.key], static_cast<std::uint64_t>(entry.value));
  std::vector<std::shared_ptr<WorkspaceFile>> files;
  for (const auto& link : host_.Links()) {
    if (link->IsFaulted()) continue;
    std::uint64_t limit = upTo.contains(link->UID()) ? upTo[link->UID()] : 0;
    // A journal started anew says nothing of what came before: the batches do.
    if (read->restarted) limit = std::numeric_limits<std::uint64_t>::max();
    if (limit == 0) continue;
    auto loaded = changeLists_.LoadSavedElsewhere(*link, limit);
    files.insert(files.end(), std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
  }

  std::unordered_set<std::uint64_t> touched = revisions_.ApplySavedElsewhere(*read);
  for (const auto& file : files) touched.insert(file->WUID());
  if (touched.empty()) return;
  // The files those saves concern look as the other process left them: their revision state from
  // the tables, the rest from the disk.
  for (const std::uint64_t wuid : touched) {
    auto file = host_.FileByWUID(wuid);
    if (!file) continue;
    file->SetFlag(kNewRevisionAvailable, revisions_.IsNotAtLatest(wuid));
    file->SetFlag(kDeletedAtHead, revisions_.IsDeletedAtHead(wuid));
    host_.ReconcileFile(*file);
    file->SetDirty();
  }
  host_.RaiseChangeListsUpdated();
}

}  // namespace tavrin

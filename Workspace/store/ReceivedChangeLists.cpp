// Change lists a refresh received, processed once (ReceivedChangeLists.h).
#include "Workspace/store/ReceivedChangeLists.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <stdexcept>

#include <absl/container/flat_hash_set.h>

#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/WorkspaceRequest.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/store/RepositoryChangeLists.h"
#include "Workspace/store/RevisionTables.h"

namespace tavrin {

// ---- Processing ----

bool ReceivedChangeLists::FinishEndedProcessing(RepositoryLink& link, Request* request) {
  const std::uint64_t linkMostRecent = link.Description().MostRecentCLID;
  // The batches are kept before the link's Id covers them: those above it were never settled.
  // They came from the batches at start-up, so none is written again: a batch of other bounds
  // would hold the same change lists a second time (after a lost link description, every one),
  // and a start-up that reads the batches without the digest would add each twice.
  if (const std::size_t again = store_.PendAgainAbove(link, linkMostRecent); again > 0)
    return Process(link, request, again);
  // The link's Id was saved, the workspace's not yet.
  if (host_.MostRecentChangeListId() < linkMostRecent) {
    host_.RaiseMostRecentChangeListId(linkMostRecent);
    if (host_.SavesMetadata())
      if (const TavrinResult saved = host_.SaveSettings(); !saved.Succeeded())
        throw std::runtime_error(saved.Msg.value_or(""));
  }
  return false;
}

bool ReceivedChangeLists::ProcessPending(RepositoryLink& link, Request* request) { return Process(link, request, 0); }

bool ReceivedChangeLists::Process(RepositoryLink& link, Request* request, std::size_t keptInBatches) {
  const ChangeListArray pending = store_.CopyPending(link);
  if (pending.empty()) return false;
  auto status = [&](std::string text, std::string more) {
    if (request) request->OverrideStatusMessage(true, std::move(text), std::move(more));
  };

  // Batches hold ascending Ids and never reach into the range of an earlier batch, so that the
  // batches read in the order of their first Id give every file its history in order: a change
  // list that landed below one already kept (an upload that ended after shorter ones) is a batch
  // of its own. (No change list above it touches its files: they were locked out while it uploaded.)
  std::vector<ChangeListArray> batches;
  {
    ChangeListArray ascending(pending.begin() + static_cast<std::ptrdiff_t>(std::min(keptInBatches, pending.size())),
                              pending.end());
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

  // The batches and the digest are kept before any Id or revision covers them: a process ended
  // in between leaves change lists the revisions do not name yet, never revisions of change lists
  // that were not kept. They read the change lists and the folders and names of their files, which
  // nothing below changes: they are written (in that order, the digest after the batches) beside
  // the folder history and the files' matching, and have ended before the revisions are saved, or
  // when this throws.
  std::future<void> keptInStore;
  if (host_.SavesMetadata())
    keptInStore = std::async(std::launch::async | std::launch::deferred, [this, &link, &batches, &pending] {
      store_.SaveBatchesAndDigest(link, batches, pending);
    });

  // Each touched file is matched against the disk once, however many change lists name it.
  std::vector<std::uint64_t> ruids;
  std::uint64_t highest = 0;
  {
    std::size_t operations = 0;
    for (const auto& changeList : pending) operations += changeList->O ? changeList->O->size() : 0;
    ruids.reserve(operations);
    absl::flat_hash_set<std::uint64_t> seen;
    seen.reserve(operations);
    for (const auto& changeList : pending) {
      highest = std::max(highest, changeList->Id);
      if (!changeList->O) continue;
      for (const auto& op : *changeList->O)
        if (op && seen.insert(op->RUID).second) ruids.push_back(op->RUID);
    }
  }
  status(Text::Get(UserTextId::Workspace_Status_GatheringFilesFromChangeLists),
         Text::Get(UserTextId::Workspace_Status_FileCount, ruids.size()));

  store_.UpdateFolderHistory(link, pending, false);
  // Nothing else names the folder history, and it names change lists only: its save goes on
  // beside the files' matching and the other saves, and has ended when this returns (or throws).
  std::future<void> folderHistorySaved =
      std::async(std::launch::async | std::launch::deferred, [this] { store_.SaveFolderHistory(); });

  bool notAtLatestChanged = false;
  std::size_t done = 0;
  // The files of a change list come grouped by folder: each folder is opened once (a missing one
  // answers for all its files), and each file is looked at once.
  WorkspaceDisk::Cursor cursor(host_.Disk());
  // The files are found in the link's table a run at a time, each run under one hold of its lock
  // (which the saves beside this take too).
  constexpr std::size_t kFilesFoundTogether = 4096;
  std::vector<std::shared_ptr<WorkspaceFile>> found(std::min(kFilesFoundTogether, ruids.size()));
  while (done < ruids.size()) {
    const std::size_t inRun = done % kFilesFoundTogether;
    if (inRun == 0)
      link.GetWorkspaceFilesByRUID(ruids.data() + done, std::min(kFilesFoundTogether, ruids.size() - done),
                                   found.data());
    ++done;
    // The count moves on every few files: the texts cost more than a file's own work.
    if (done % 64 == 1 || done == ruids.size())
      status(Text::Get(UserTextId::Workspace_Status_ProcessingFiles),
             Text::Get(UserTextId::Workspace_Status_ProgressCountTotal, done, ruids.size()));
    const std::shared_ptr<WorkspaceFile> file = std::move(found[inRun]);
    if (!file) continue;  // no longer held by the link
    file->SetFlag(kPresentOnDepot, true);
    bool present = false, modified = false;
    std::int32_t revision = 0;
    const auto path = ConfineWorkspacePath(file->Name());
    const std::optional<DiskFileInfo> info = path ? cursor.Stat(*path) : std::nullopt;
    if (!host_.MatchFileOnDisk(*file, present, modified, revision, &info))
      revision = revisions_.CurrentRevision(file->WUID());
    file->SetFlag(kPresentOnWorkspace, present);
    file->SetFlag(kModified, modified);
    if (!modified) revisions_.SetCurrentRevision(*file, revision);

    const bool deleted = !file->History().empty() && file->History().back()->Op == FileOperationNames::Delete;
    file->SetFlag(kDeletedAtHead, deleted);
    revisions_.SetDeletedAtHead(file->WUID(), deleted);

    // A file brought to its newest revision is no longer listed as behind.
    const bool behind = revision != file->RevisionCount();
    file->SetFlag(kNewRevisionAvailable, behind);
    notAtLatestChanged |= revisions_.SetNotAtLatest(file->WUID(), behind);

    if (present && !modified) {
      if (!info) throw std::runtime_error("The attributes of " + file->Name() + " could not be read.");
      revisions_.SetLastWriteTime(file->WUID(), info->lastWriteTicks);
    }
    file->SetDirty();
  }

  // The tags step has a status of its own only in name: its text is empty in every language, and
  // the line would show its key. The line keeps the files' progress meanwhile.
  store_.UpdateTags(pending);

  if (keptInStore.valid()) keptInStore.get();
  // Another process that holds the workspace loads the batches when it reads the journal record
  // that says they were kept.
  revisions_.NoteLinkChangeListsSaved(link.UID());
  if (notAtLatestChanged) status(Text::Get(UserTextId::Workspace_Status_SavingFileRevisions), std::string());
  revisions_.Save();
  // The link's and the workspace's Ids follow the revisions; between the two there is no order to
  // keep, so their saves (each a flushed file and its folder) run side by side. A process ended with
  // the workspace's Id saved and the link's not leaves the batches above the link's Id, which the
  // next refresh settles again (FinishEndedProcessing); the other way round, it raises the
  // workspace's Id to the link's.
  std::future<bool> linkSaved;
  if (highest > link.Description().MostRecentCLID) {
    link.Description().MostRecentCLID = highest;
    if (host_.SavesMetadata())
      linkSaved = std::async(std::launch::async | std::launch::deferred, [&link] { return link.Save(); });
  }
  const std::uint64_t workspaceMostRecent = host_.RaiseMostRecentChangeListId(highest);
  const TavrinResult settingsSaved = host_.SaveSettings();
  if (linkSaved.valid() && !linkSaved.get())
    throw std::runtime_error("The description of repository link " + std::to_string(link.UID()) +
                             " could not be saved.");
  if (!settingsSaved.Succeeded()) throw std::runtime_error(settingsSaved.Msg.value_or(""));
  DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_IncreasedLatestCLIDTo, workspaceMostRecent);

  folderHistorySaved.get();
  // Only what was processed leaves the list.
  store_.DropProcessed(link, pending.size());
  return true;
}

}  // namespace tavrin

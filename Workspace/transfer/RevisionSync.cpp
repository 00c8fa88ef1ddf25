#include "Workspace/transfer/RevisionSync.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <absl/container/flat_hash_set.h>

#include "Common/ParallelFor.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/transfer/ListedFolders.h"
#include "Workspace/transfer/PullSession.h"
#include "Workspace/transfer/TransferJournal.h"
#include "Workspace/transfer/TransferRequests.h"

namespace tavrin {

namespace {

// The operation of the file's history in effect at the time stamp: the last one whose change list
// was completed at or before it; null when the file did not exist yet.
const ChangeList::Operation* RevisionAtTimeStamp(const WorkspaceFile& file, std::uint64_t timeStamp) {
  const ChangeList::Operation* found = nullptr;
  for (const auto& op : file.History()) {
    const auto owner = op->OwnerChangeList.lock();
    if (!owner || owner->T > timeStamp) break;
    found = op.get();
  }
  return found;
}

bool IsDelete(const ChangeList::Operation& op) { return op.Op == FileOperationNames::Delete; }

// Above this many files of a link, the folders are listed instead of each file looked at.
constexpr std::size_t kFilesToListFoldersFor = 32;
// The folders are listed before the files are gone through, on up to kListingThreads threads, each
// with at least kFoldersPerListingThread folders: a listing mostly waits for the file system.
constexpr unsigned kListingThreads = 8;
constexpr std::size_t kFoldersPerListingThread = 32;

}  // namespace

std::vector<std::shared_ptr<WorkspaceFile>> RevisionSync::ExpandSelection(
    const std::vector<std::uint64_t>& directoryWUIDs, const std::vector<std::uint64_t>& fileWUIDs) const {
  std::vector<std::shared_ptr<WorkspaceFile>> files;
  // One folder alone reaches each of its files once: only a selection of several can repeat one.
  const bool mayRepeat = directoryWUIDs.size() + fileWUIDs.size() > 1;
  std::unordered_set<std::uint64_t> seen;
  auto add = [&](std::shared_ptr<WorkspaceFile> file) {
    if (file && (!mayRepeat || seen.insert(file->WUID()).second)) files.push_back(std::move(file));
  };
  for (std::uint64_t wuid : fileWUIDs) add(host_.FileByWUID(wuid));
  for (std::uint64_t wuid : directoryWUIDs) {
    std::vector<std::shared_ptr<WorkspaceDirectory>> pending;
    if (auto folder = wuid == 0 ? host_.RootDirectory() : host_.DirectoryByWUID(wuid))
      pending.push_back(std::move(folder));
    while (!pending.empty()) {
      auto folder = std::move(pending.back());
      pending.pop_back();
      std::vector<std::shared_ptr<WorkspaceFile>> own;
      std::vector<std::shared_ptr<WorkspaceDirectory>> subs;
      {
        std::lock_guard guard(folder->ChildrenLock());
        own = folder->Files();
        subs = folder->SubDirectories();
      }
      for (auto& file : own) add(std::move(file));
      for (auto it = subs.rbegin(); it != subs.rend(); ++it) pending.push_back(*it);
    }
  }
  return files;
}

TavrinResult RevisionSync::Run(RequestSyncToRevision& request) {
  const auto* logger = host_.Logger();
  const WorkspaceDisk& disk = host_.Disk();
  const std::shared_ptr<ChangeList> changeList = host_.SubmittedChangeList(request.ChangeListId);
  if (!changeList) {
    request.Total = 1;
    // Nothing was submitted yet: a sync to the latest change list has nothing to do.
    if (request.ChangeListId == 0 && host_.MostRecentChangeListId() == 0) return TavrinResult(ResultCode::Ok);
    return TavrinResult(ResultCode::InvalidParameters);
  }
  auto selection = ExpandSelection(request.DirectoryWUIDs, request.FileWUIDs);
  if (selection.empty()) return TavrinResult(ResultCode::InvalidFileOperation);
  const bool intoTarget = request.TargetFolder && !IsBlank(*request.TargetFolder);
  const std::string targetFolder = intoTarget ? *request.TargetFolder : std::string();

  // The files of each link, links in the order the selection first reaches them.
  std::vector<std::pair<RepositoryLink*, std::vector<std::shared_ptr<WorkspaceFile>>>> perLink;
  for (auto& file : selection) {
    RepositoryLink* link = file->Parent() ? file->Parent()->Link() : nullptr;
    if (!link) continue;
    auto it = std::find_if(perLink.begin(), perLink.end(), [&](const auto& entry) { return entry.first == link; });
    if (it == perLink.end()) {
      perLink.emplace_back(link, std::vector<std::shared_ptr<WorkspaceFile>>{});
      it = perLink.end() - 1;
    }
    it->second.push_back(std::move(file));
  }
  selection.clear();

  std::error_code openError;
  ConfinedFolder root = ConfinedFolder::Open(host_.WorkspacePath(), false, openError);
  TavrinResult outcome(ResultCode::Ok);
  // What the last syncs found in each folder, read when a link's folders are listed. A sync of the
  // whole workspace keeps only the folders it lists; any other adds to the records.
  const std::string listedPath = ListedFolders::PathIn(host_.MetadataRoot());
  std::optional<ListedFolders> listedBefore;
  ListedFolders listedAfter;
  bool listedChanged = false;
  const bool wholeWorkspace = request.DirectoryWUIDs.size() == 1 && request.DirectoryWUIDs[0] == 0 &&
                              request.FileWUIDs.empty() && !request.OnlyFilesOfChangeList;
  auto finish = [&](TavrinResult result) {
    if (!intoTarget) {
      // A record that cannot be saved costs the next sync its listings, nothing else.
      if (listedBefore && (listedChanged || listedAfter.Records().size() != listedBefore->Records().size()))
        (void)listedAfter.Save(listedPath);
      WorkspaceFailpoints::Hit(WorkspaceFailpoints::kSyncBeforeRevisionsSave);
      host_.SaveFileRevisions();
      journal_.Remove();
      host_.RaiseChangeListsUpdated();
    }
    return result;
  };

  for (auto& linkAndFiles : perLink) {
    RepositoryLink* const link = linkAndFiles.first;
    auto& files = linkAndFiles.second;
    if (request.OnlyFilesOfChangeList) {
      if (changeList->R.value_or(std::string()) != link->Repository()) continue;
      std::erase_if(files, [&](const auto& file) { return !changeList->ContainsOperationForFileUID(file->RUID()); });
    }
    std::erase_if(files, [](const auto& file) { return file->Has(kIgnore) && !file->Has(kNewRevisionAvailable); });
    if (request.Cancel) return finish(TavrinResult(ResultCode::FileTransferCanceled));

    struct Deletion {
      std::shared_ptr<WorkspaceFile> File;
      const ChangeList::Operation* Revision;
    };
    std::vector<Deletion> deletions;
    std::vector<PullEntry> fetches;
    auto fetch = [&](const WorkspaceFile& file, const ChangeList::Operation& revision, bool absent = false) {
      fetches.push_back({link->WorkspaceNameToRepositoryName(file.Name()), file.RUID(), revision.R, absent});
    };
    // Whether a file is on disk: for a large selection each folder is listed once (names only),
    // else the file is looked at alone.
    const bool listFolders = files.size() > kFilesToListFoldersFor;
    // The names of each folder listed, found by hash; a file's folder is usually the one before.
    // A folder whose record stands for a listing holds every file asked about.
    struct Listing {
      std::vector<std::string> names;
      absl::flat_hash_set<std::string_view> found;  // views of `names`
      bool allPresent = false;
    };
    std::unordered_map<const WorkspaceDirectory*, Listing> listed;
    auto list = [&disk](const std::optional<RelativePath>& folder, Listing& listing) {
      if (!folder || !disk.ListFileNames(*folder, listing.names)) listing.names.clear();
      listing.found.reserve(listing.names.size());
      for (const auto& name : listing.names) listing.found.insert(name);
    };
    if (listFolders && !intoTarget) {
      if (!listedBefore) {
        listedBefore = ListedFolders::Load(listedPath);
        if (!wholeWorkspace) listedAfter = *listedBefore;
      }
      const ListedFolders& records = *listedBefore;
      // The folders of the files that may be looked at, listed side by side (reading only), unless
      // a record stands for the listing; with the names of those files, to record the listing.
      struct Folder {
        const WorkspaceDirectory* node;
        std::optional<RelativePath> path;
        Listing* listing;
        std::vector<std::string_view> wanted;
        ListedFolders::Digest digest;
        std::optional<ListedFolders::Record> record;  // the new record, when every file was found
      };
      std::vector<Folder> folders;
      std::unordered_map<const WorkspaceDirectory*, std::size_t> byNode;
      // The selection goes folder by folder: a file's folder is nearly always the one before.
      const WorkspaceDirectory* lastNode = nullptr;
      std::size_t lastIndex = 0;
      for (const auto& file : files) {
        if (!file->Parent() || !file->Has(kPresentOnDepot) || file->Has(kMarkedForDelete)) continue;
        if (file->Parent() != lastNode) {
          auto [entry, added] = listed.try_emplace(file->Parent());
          if (added) {
            byNode.emplace(file->Parent(), folders.size());
            folders.push_back(
                {file->Parent(), ConfineWorkspacePath(file->Parent()->Name()), &entry->second, {}, {}, {}});
          }
          lastNode = file->Parent();
          lastIndex = added ? folders.size() - 1 : byNode.at(lastNode);
        }
        Folder& folder = folders[lastIndex];
        const std::string& name = file->Name();
        folder.wanted.push_back(std::string_view(name).substr(name.find_last_of('/') + 1));
        folder.digest.Add(folder.wanted.back());
      }
      ParallelFor(
          folders.size(),
          static_cast<unsigned>(std::clamp<std::size_t>(folders.size() / kFoldersPerListingThread, 1, kListingThreads)),
          [&](std::size_t i) {
            Folder& folder = folders[i];
            if (folder.path && records.Current(folder.node->WUID(), folder.digest, disk.FolderStamp(*folder.path))) {
              folder.listing->allPresent = true;
              return;
            }
            ListedFolders::Record record;
            timespec began{};
            ::clock_gettime(CLOCK_REALTIME, &began);
            record.listedFrom = TicksFromTimespec(began.tv_sec, began.tv_nsec);
            Listing& listing = *folder.listing;
            if (!folder.path || !disk.ListFileNames(*folder.path, listing.names, &record.stamp)) listing.names.clear();
            listing.found.reserve(listing.names.size());
            for (const auto& name : listing.names) listing.found.insert(name);
            for (const auto name : folder.wanted)
              if (!listing.found.contains(name)) return;
            record.present = folder.digest;
            folder.record = record;
          });
      for (const Folder& folder : folders) {
        const std::uint64_t wuid = folder.node->WUID();
        if (folder.listing->allPresent) {
          if (wholeWorkspace) listedAfter.Set(wuid, records.Records().at(wuid));
          continue;
        }
        if (folder.record)
          listedAfter.Set(wuid, *folder.record);
        else
          listedAfter.Forget(wuid);
        listedChanged = true;
      }
    }
    const Listing* lastListed = nullptr;
    const WorkspaceDirectory* lastFolder = nullptr;
    auto IsOnDisk = [&](const WorkspaceFile& file) {
      if (listFolders && file.Parent()) {
        if (file.Parent() != lastFolder) {
          auto [entry, added] = listed.try_emplace(file.Parent());
          if (added) list(ConfineWorkspacePath(file.Parent()->Name()), entry->second);
          lastFolder = file.Parent();
          lastListed = &entry->second;
        }
        if (lastListed->allPresent) return true;
        const std::string& name = file.Name();
        return lastListed->found.contains(std::string_view(name).substr(name.find_last_of('/') + 1));
      }
      const auto path = ConfineWorkspacePath(file.Name());
      return path && disk.Stat(*path).has_value();
    };
    // The current revisions, read under one lock.
    const std::vector<std::int32_t> current = host_.CurrentRevisions(files);
    std::size_t shownFetches = std::numeric_limits<std::size_t>::max();
    auto showFetches = [&] {
      shownFetches = fetches.size();
      request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_DeterminingFilesToRetrieve),
                                    Text::Get(UserTextId::Workspace_Status_FileCount, fetches.size()));
    };
    for (std::size_t index = 0; index < files.size(); ++index) {
      const auto& shared = files[index];
      if (request.Cancel) return finish(TavrinResult(ResultCode::FileTransferCanceled));
      WorkspaceFile& file = *shared;
      if (!file.Has(kPresentOnDepot) || file.Has(kMarkedForDelete)) continue;
      const ChangeList::Operation* revision = RevisionAtTimeStamp(file, changeList->T);
      // Reconciles the file, then tells whether it holds changes to keep.
      auto keepsChanges = [&] {
        host_.ReconcileFile(file);
        return file.Has(kModified) && request.KeepModified;
      };
      if (intoTarget) {
        if (revision && !IsDelete(*revision)) fetch(file, *revision);
      } else if (revision && IsDelete(*revision)) {
        if (!request.Force && keepsChanges()) {
          DiagLogExtensions::DiagWarn(logger, DiagTextId::Workspace_Log_IgnoredSyncOnFileBecauseItContainsModifications,
                                      file.Name());
          request.KeptLocalChanges.push_back(file.Name());
        } else {
          deletions.push_back({shared, revision});
        }
      } else if (revision && IsOnDisk(file)) {
        if (file.Has(kCheckedOut)) {
          if (request.Force) {
            fetch(file, *revision);
          } else {
            host_.ReconcileFile(file);
            if (file.Has(kModified)) {
              DiagLogExtensions::DiagWarn(
                  logger, DiagTextId::Workspace_Log_IgnoredSyncOnTheFileBecauseItContainsModifications, file.Name());
              request.KeptLocalChanges.push_back(file.Name());
            } else {
              fetch(file, *revision);
            }
          }
        } else if (request.Force || current[index] != static_cast<std::int32_t>(revision->R)) {
          if (!request.Force && keepsChanges()) {
            DiagLogExtensions::DiagWarn(
                logger, DiagTextId::Workspace_Log_IgnoredSyncOnTheFileBecauseItContainsModifications, file.Name());
            request.KeptLocalChanges.push_back(file.Name());
          } else {
            fetch(file, *revision);
          }
        }
      } else if (revision) {
        fetch(file, *revision, true);
      } else if (request.RemoveAbsentFiles) {
        if (request.Force || !keepsChanges())
          deletions.push_back({shared, nullptr});
        else
          request.KeptLocalChanges.push_back(file.Name());
      }
      // The count moves on every few files: the texts cost more than a file's own work.
      if (fetches.size() != shownFetches && (fetches.size() % 64 == 1 || index + 1 == files.size())) showFetches();
    }
    if (fetches.size() != shownFetches) showFetches();
    request.Current = 0;
    request.Total = static_cast<float>(deletions.size() + fetches.size());
    if (deletions.empty() && fetches.empty()) continue;

    if (!deletions.empty()) {
      std::vector<TransferJournal::Entry> journal;
      journal.reserve(deletions.size());
      for (const auto& deletion : deletions)
        journal.push_back({deletion.File->Name(), std::string(),
                           deletion.Revision ? static_cast<std::int32_t>(deletion.Revision->R) : 0});
      if (TavrinResult journaled = journal_.Append(journal); !journaled.Succeeded())
        return finish(std::move(journaled));
    }
    for (const auto& deletion : deletions) {
      if (request.Cancel) return finish(TavrinResult(ResultCode::FileTransferCanceled));
      WorkspaceFile& file = *deletion.File;
      file.RemoveReconcileHints();
      const auto path = ConfineWorkspacePath(file.Name());
      std::string failure;
      if (!path || !root.IsOpen()) {
        failure = "the file cannot be reached in the workspace";
      } else {
        std::error_code folderError;
        UniqueFd folder = root.OpenFolder(path->Parent(), false, folderError);
        const std::string name(path->FileName());
        if (folder && ::unlinkat(folder.Get(), name.c_str(), 0) != 0 && errno != ENOENT) failure = std::strerror(errno);
      }
      if (!failure.empty()) {
        // The file is still there: its revision stays, so the model keeps matching the disk.
        DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToDeleteFileException, file.Name(),
                                     failure);
        outcome = TavrinResult(ResultCode::FileTransferError);
        continue;
      }
      WorkspaceFailpoints::Hit(WorkspaceFailpoints::kSyncAfterFileDeleted);
      const std::int32_t revision = deletion.Revision ? static_cast<std::int32_t>(deletion.Revision->R) : 0;
      host_.SetCurrentRevision(file, revision);
      host_.SetLastWriteTicks(file.WUID(), 0);
      file.SetFlag(kPresentOnWorkspace, false);
      file.SetFlag(kModified, false);
      host_.SetAtLatest(file, deletion.Revision && revision == file.RevisionCount());
      file.SetDirty();
      file.RemoveReconcileHints();
      request.Current = request.Current + 1;
    }
    if (!fetches.empty()) {
      TavrinResult pulled = host_.PullRevisions(*link, std::move(fetches), request, targetFolder);
      if (!pulled.Succeeded()) return finish(std::move(pulled));
    }
  }
  return finish(std::move(outcome));
}

}  // namespace tavrin

// The stash tables of a workspace and their list files below the stash root that every workspace
// of the same user and server on this machine shares, each written with the safe save and read at
// start:
//   "LocalStashChangeLists.json"   the local stashes, made on this machine only;
//   "RemoteStashChangeLists.json"  the server's stashes the user owns or views, as last synchronised
//                                  (by a refresh or by UpdateActiveRemoteStashes).
// Also the queries of both tables and the stash revisions' folders.
#include <filesystem>
#include <set>
#include <vector>

#include "Common/Json/JsonUtils.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UtilsFiles.h"
#include "Common/text/Text.h"
#include "TavrinSCM/NameComparison.h"
#include "Workspace/Workspace.h"

namespace fs = std::filesystem;

namespace tavrin {

namespace {

// The leading "/" is needed because StashRootPath returns a folder without a trailing one.
constexpr const char* kLocalStashListName = "/LocalStashChangeLists.json";
constexpr const char* kRemoteStashListName = "/RemoteStashChangeLists.json";

}  // namespace

WorkspaceStashes::WorkspaceStashes(Workspace& workspace) : workspace_(workspace) {}

// Worked out from the current settings on each call, so it follows a change of user or server.
// User name and server GUID must each be a single path component. The server is not checked once
// the user name has failed, so the logged reason belongs to the first failure.
std::optional<std::string> WorkspaceStashes::StashRootPath() const {
  const WorkspaceDesc settings = workspace_.Settings();
  std::string reason;
  const auto user = PathComponent::Make(settings.Username.value_or(""), &reason);
  const auto server = user ? PathComponent::Make(settings.ServerGUID.value_or(""), &reason) : std::nullopt;
  if (!user || !server) {
    if (auto* logger = workspace_.Logger()) logger->Warn("No stash folder for this workspace: " + reason);
    return std::nullopt;
  }
  return Utils::GetApplicationDataPath() + "stashes/" + user->str() + "/" + server->str();
}

// Nothing is returned when lists are not loaded, there is no root or no file exists. A file that
// exists but cannot be read gives an empty list instead, with a warning.
std::optional<StashChangeListMap> WorkspaceStashes::LoadStashList(const char* name, bool local, std::int64_t& ticks) {
  // Set before the early returns, so that they report 0, which LocalStashListChangedOnDisk takes
  // as having nothing to compare with.
  ticks = 0;
  const auto root = StashRootPath();
  if (!workspace_.LoadsStashes() || !root) return std::nullopt;
  const std::string path = *root + name;
  std::error_code ec;
  // The ".backup" is there only when a safe save stopped between its two moves.
  if (!fs::exists(path, ec) && !fs::exists(path + ".backup", ec)) return std::nullopt;
  StashChangeListMap loaded;
  if (auto list = Utils::LoadAndDeserializeFromFile<StashChangeListMap>(path, std::nullopt, true)) {
    for (auto& [guid, stash] : *list) {
      if (!stash) continue;
      // The file a stash was read from decides this flag, whatever the stored record says. Null
      // entries were dropped just before, so users of the table can rely on real records.
      stash->IsLocal = local;
      loaded[guid] = stash;
    }
  } else if (auto* logger = workspace_.Logger()) {
    logger->Warn("The stash list '" + path + "' could not be read; it starts empty.");
  }
  ticks = Workspace::LastWriteTicksOf(path);
  return loaded;
}

// Writes one table to its list file. It takes lock_ itself, so it must be called without it. When
// metadata is not written it reports success, and callers such as StoreLocalStash then keep their
// change in memory instead of undoing it.
bool WorkspaceStashes::SaveStashList(const char* name, bool local) {
  if (!workspace_.WritesMetadata()) return true;
  const auto root = StashRootPath();
  if (!root) return false;
  // Copied under the lock and written after it is released, so that readers do not wait for the
  // disk.
  StashChangeListMap copy;
  {
    std::lock_guard guard(lock_);
    copy = local ? local_ : remote_;
  }
  const std::string path = *root + name;
  if (!Utils::SerializeAndSaveToFile(copy, path, std::nullopt, true)) {
    if (auto* logger = workspace_.Logger()) logger->Error("The stash list '" + path + "' could not be saved.");
    return false;
  }
  // Remembering the time of this write keeps LocalStashListChangedOnDisk from taking it for a
  // change made by another workspace.
  const std::int64_t ticks = Workspace::LastWriteTicksOf(path);
  std::lock_guard guard(lock_);
  (local ? localWriteTicks_ : remoteWriteTicks_) = ticks;
  return true;
}

// The file is read before the lock is taken; table and write time are then replaced together. With
// no list to read, the table ends up empty and the time 0.
void WorkspaceStashes::LoadLocalStashedItems() {
  std::int64_t ticks = 0;
  auto loaded = LoadStashList(kLocalStashListName, true, ticks);
  std::lock_guard guard(lock_);
  local_ = loaded ? std::move(*loaded) : StashChangeListMap();
  localWriteTicks_ = ticks;
}

void WorkspaceStashes::LoadRemotelyStashedItems() {
  std::int64_t ticks = 0;
  auto loaded = LoadStashList(kRemoteStashListName, false, ticks);
  std::lock_guard guard(lock_);
  remote_ = loaded ? std::move(*loaded) : StashChangeListMap();
  remoteWriteTicks_ = ticks;
}

bool WorkspaceStashes::SaveLocalStashItems() { return SaveStashList(kLocalStashListName, true); }

bool WorkspaceStashes::SaveRemoteStashItems() { return SaveStashList(kRemoteStashListName, false); }

// Tells whether the local list was written since this workspace last read or saved it. Without a
// remembered time the answer is false. A list that was deleted since then reads as 0, differs from
// the remembered time and so counts as changed.
bool WorkspaceStashes::LocalStashListChangedOnDisk() const {
  const auto root = StashRootPath();
  if (!root) return false;
  const std::int64_t ticks = Workspace::LastWriteTicksOf(*root + kLocalStashListName);
  std::lock_guard guard(lock_);
  return localWriteTicks_ != 0 && ticks != localWriteTicks_;
}

// ---- Remote table ----

void WorkspaceStashes::ApplyRemoteStashList(const StringList& guids, const std::optional<StringList>& texts,
                                            std::uint64_t timeStamp) {
  // The GUIDs are the complete list, the texts only records to add or replace. With A and B in the
  // table, B and C listed and a text for C, A goes, B stays as it is and C enters.
  bool changed = false;
  {
    std::lock_guard guard(lock_);
    const std::set<std::string> listed(guids.begin(), guids.end());
    // Collected first and erased afterwards, because erasing inside the loop could invalidate its
    // iteration.
    std::vector<std::string> gone;
    for (const auto& [guid, stash] : remote_)
      if (!listed.contains(guid)) gone.push_back(guid);
    for (const auto& guid : gone) changed |= remote_.erase(guid);
    for (const auto& text : texts.value_or(StringList())) {
      auto stash = Utils::DeserializeFromJsonString<StashChangeList>(text);
      if (!stash || !stash->GUID) continue;  // a text that does not decode is skipped
      // Only what the server listed is kept, whatever else a text names.
      if (!listed.contains(*stash->GUID)) continue;
      stash->IsLocal = false;
      // Copied before the record is moved into the table; after the move it could no longer be
      // read through stash.
      const std::string guid = *stash->GUID;
      remote_[guid] = std::shared_ptr<StashChangeList>(std::move(stash));
      changed = true;
    }
    // Kept even when no record changed, so the next query to the server starts from this stamp.
    remoteTimeStamp_ = timeStamp;
  }
  // Outside the block above, because SaveStashList takes lock_ itself.
  if (changed) SaveRemoteStashItems();
}

// Takes the stash part of a workspace refresh, and only when it succeeded and reports a change. A
// missing GUID list then counts as an empty one and clears the remote table.
void WorkspaceStashes::ApplyRefreshStashesResult(const RefreshWorkspaceResult& result) {
  if (!result.StashResult || result.StashResult->Code != ResultCode::Ok || !result.StashesChanged) return;
  ApplyRemoteStashList(result.StashGUIDs.value_or(StringList()), result.StashesAsJson, result.StashTimeStamp);
}

// Synchronises in up to two queries: first whether the list changed since the held stamp, then the
// records themselves. An equal stamp ends it with nothing read or written.
TavrinResult WorkspaceStashes::UpdateActiveRemoteStashes() {
  TavrinClient* client = workspace_.SessionClient();
  if (!client || !client->IsLoggedIn()) return TavrinResult(ResultCode::Failed);
  const std::uint64_t stamp = RemoteStashTimeStamp();
  const QueryStashChangedResult changed = client->QueryStashChanged(stamp);
  if (changed.Code != ResultCode::Ok) return TavrinResult(ResultCode::Failed);
  if (changed.TimeStamp == stamp) return TavrinResult(ResultCode::Ok);
  const StringList guids = changed.StashGUIDs.value_or(StringList());
  std::optional<StringList> texts;
  // Stays true for an empty list, where there is nothing to query: the table is emptied and the
  // new stamp kept. If the query fails, stashes no longer listed still go, while the listed ones
  // keep the records already held.
  bool read = true;
  if (!guids.empty()) {
    const QueryStashResult stashes = client->QueryStash(guids);
    read = stashes.Code == ResultCode::Ok;
    if (read) texts = stashes.StashesAsJson;
  }
  // When the stashes could not be read the old time stamp stays, so the next synchronisation
  // asks again instead of taking the list as complete.
  ApplyRemoteStashList(guids, texts, read ? changed.TimeStamp : stamp);
  return TavrinResult(ResultCode::Ok);
}

// ---- Queries ----

std::shared_ptr<StashChangeList> WorkspaceStashes::GetRemoteStashByGUID(const std::string& guid) const {
  std::lock_guard guard(lock_);
  const auto* found = remote_.Find(guid);
  return found ? *found : nullptr;
}

// Copies the table but not the records, which are shared with it and must not be changed through
// the copy.
StashChangeListMap WorkspaceStashes::CopyRemoteStashes() const {
  std::lock_guard guard(lock_);
  return remote_;
}

std::shared_ptr<StashChangeList> WorkspaceStashes::GetLocalStashByGUID(const std::string& guid) const {
  std::lock_guard guard(lock_);
  const auto* found = local_.Find(guid);
  return found ? *found : nullptr;
}

// The local table is searched first, so a local stash wins should both tables hold the GUID.
std::shared_ptr<StashChangeList> WorkspaceStashes::GetStashItemByGuid(const std::string& guid) const {
  std::lock_guard guard(lock_);
  if (const auto* found = local_.Find(guid)) return *found;
  const auto* found = remote_.Find(guid);
  return found ? *found : nullptr;
}

// Returns both tables despite its name, the local stashes first; a caller that wants one kind has
// to test IsLocal, as SubmitRemoteStash does.
StashChangeList::RevisionList WorkspaceStashes::GetAllLocalStashes() const {
  std::lock_guard guard(lock_);
  StashChangeList::RevisionList all;
  all.reserve(local_.size() + remote_.size());
  for (const auto& [guid, stash] : local_) all.push_back(stash);
  for (const auto& [guid, stash] : remote_) all.push_back(stash);
  return all;
}

// Appends to the two lists without clearing them. A change list without a binding has no stashes.
// Local stashes marked as change list revisions are left out; the remote ones are matched by
// binding alone.
void WorkspaceStashes::GetAssociatedStashItemsForLocalChangeList(const WorkspaceCL& changeList,
                                                                 StashChangeList::RevisionList& local,
                                                                 StashChangeList::RevisionList& remote) const {
  if (!changeList.StashBinding) return;
  const std::string& binding = *changeList.StashBinding;
  std::lock_guard guard(lock_);
  for (const auto& [guid, stash] : local_)
    if (stash && !stash->IsChangeListRevision && stash->StashBinding == binding) local.push_back(stash);
  for (const auto& [guid, stash] : remote_)
    if (stash && stash->StashBinding == binding) remote.push_back(stash);
}

std::uint64_t WorkspaceStashes::RemoteStashTimeStamp() const {
  std::lock_guard guard(lock_);
  return remoteTimeStamp_;
}

// ---- Folders ----

namespace {

// "<root>/<folder>/<GUID>"; none when the GUID is not one safe path component.
std::optional<std::string> StashFolder(const std::optional<std::string>& root, const char* folder,
                                       const StashChangeList& stash, const LogManager::AotLog* logger) {
  std::string reason;
  // The GUID comes from a stored or received record and becomes part of a path that
  // DeleteLocalStashFiles removes with everything in it. A value such as "../x" would lead out of
  // the stash folder.
  const auto guid = PathComponent::Make(stash.GUID.value_or(""), &reason);
  if (!root || !guid) {
    // A missing root is not logged here, since StashRootPath has already given its reason.
    if (logger && root) logger->Warn("A stash GUID that is no file name is refused: " + reason);
    return std::nullopt;
  }
  return *root + "/" + folder + "/" + guid->str();
}

}  // namespace

std::optional<std::string> WorkspaceStashes::GetPathToLocalStash(const StashChangeList& stash) const {
  return StashFolder(StashRootPath(), "Local", stash, workspace_.Logger());
}

// The folder name is lower case here and capitalised for local stashes. On a case-sensitive file
// system, changing either would lose sight of the folders already there.
std::optional<std::string> WorkspaceStashes::GetPathToRemoteStashOnLocalDisk(const StashChangeList& stash) const {
  return StashFolder(StashRootPath(), "remote", stash, workspace_.Logger());
}

// Removes a stash's folder, its table entry and its cached attachments, but does not save the
// list. Call it without lock_, which it takes itself, and hold a pointer to the record: the erase
// may drop the table's own, and the record is still used afterwards.
void WorkspaceStashes::DeleteLocalStashFiles(const StashChangeList& stash, bool withEarlierRevisions) {
  if (withEarlierRevisions)
    for (const auto& earlier : stash.PreviousRevisions.value_or(StashChangeList::RevisionList()))
      if (earlier) DeleteLocalStashFiles(*earlier, false);
  if (const auto folder = GetPathToLocalStash(stash)) {
    // With an error code given, a failed removal does not throw; it is logged and the table entry
    // goes all the same.
    std::error_code error;
    // remove_all never follows a symbolic link it meets; it removes the link itself.
    fs::remove_all(*folder, error);
    if (error)
      DiagLogExtensions::DiagError(workspace_.Logger(),
                                   DiagTextId::Workspace_Log_FailedToDeleteStashItemDirectoryAtException, *folder,
                                   error.message());
  }
  if (stash.GUID) {
    std::lock_guard guard(lock_);
    // Earlier revisions are kept inside their successor and not in the table, so for them this
    // erases nothing.
    local_.erase(*stash.GUID);
  }
  // Each earlier revision reaches this line in its own call from the loop above.
  workspace_.Attachments().DeleteLocalStashAttachmentCache(stash, false);
}

}  // namespace tavrin

// The stash lists of a workspace, kept below the stash root that every workspace of the same
// user and server on this machine shares, each written with the safe save and read at start:
//   "LocalStashChangeLists.json"   the local stashes, made on this machine only;
//   "RemoteStashChangeLists.json"  the server's stashes the user owns or views, as last synchronised
//                                  (by a refresh or by UpdateActiveRemoteStashes).
// Records in either table are replaced, never changed in place: the copies the queries hand to
// other threads stay as they were read.
#include <filesystem>
#include <set>
#include <vector>

#include "Common/Json/JsonUtils.h"
#include "Common/files/RelativePath.h"
#include "Common/text/Text.h"
#include "Common/files/UtilsFiles.h"
#include "Workspace/Workspace.h"

namespace fs = std::filesystem;

namespace tavrin {

namespace {

constexpr const char* kLocalStashListName = "/LocalStashChangeLists.json";
constexpr const char* kRemoteStashListName = "/RemoteStashChangeLists.json";

}  // namespace

std::optional<std::string> Workspace::StashRootPath() const {
  const WorkspaceDesc settings = Settings();
  std::string reason;
  const auto user = PathComponent::Make(settings.Username.value_or(""), &reason);
  const auto server = user ? PathComponent::Make(settings.ServerGUID.value_or(""), &reason) : std::nullopt;
  if (!user || !server) {
    if (logger_) logger_->Warn("No stash folder for this workspace: " + reason);
    return std::nullopt;
  }
  return Utils::GetApplicationDataPath() + "stashes/" + user->str() + "/" + server->str();
}

std::optional<StashChangeListMap> Workspace::LoadStashList(const char* name, bool local, std::int64_t& ticks) {
  ticks = 0;
  const auto root = StashRootPath();
  if (!params_.LoadStashes || !root) return std::nullopt;
  const std::string path = *root + name;
  std::error_code ec;
  // The ".backup" is there only when a safe save stopped between its two moves.
  if (!fs::exists(path, ec) && !fs::exists(path + ".backup", ec)) return std::nullopt;
  StashChangeListMap loaded;
  if (auto list = Utils::LoadAndDeserializeFromFile<StashChangeListMap>(path, std::nullopt, true)) {
    for (auto& [guid, stash] : *list) {
      if (!stash) continue;
      stash->IsLocal = local;
      loaded[guid] = stash;
    }
  } else if (logger_) {
    logger_->Warn("The stash list '" + path + "' could not be read; it starts empty.");
  }
  ticks = LastWriteTicksOf(path);
  return loaded;
}

bool Workspace::SaveStashList(const char* name, bool local) {
  if (!params_.SaveMetadata || deleted_) return true;
  const auto root = StashRootPath();
  if (!root) return false;
  StashChangeListMap copy;
  {
    std::lock_guard guard(stashLock_);
    copy = local ? localStashes_ : remoteStashes_;
  }
  const std::string path = *root + name;
  if (!Utils::SerializeAndSaveToFile(copy, path, std::nullopt, true)) {
    if (logger_) logger_->Error("The stash list '" + path + "' could not be saved.");
    return false;
  }
  const std::int64_t ticks = LastWriteTicksOf(path);
  std::lock_guard guard(stashLock_);
  (local ? localStashesWriteTicks_ : remoteStashesWriteTicks_) = ticks;
  return true;
}

void Workspace::LoadLocalStashedItems() {
  std::int64_t ticks = 0;
  auto loaded = LoadStashList(kLocalStashListName, true, ticks);
  std::lock_guard guard(stashLock_);
  localStashes_ = loaded ? std::move(*loaded) : StashChangeListMap();
  localStashesWriteTicks_ = ticks;
}

void Workspace::LoadRemotelyStashedItems() {
  std::int64_t ticks = 0;
  auto loaded = LoadStashList(kRemoteStashListName, false, ticks);
  std::lock_guard guard(stashLock_);
  remoteStashes_ = loaded ? std::move(*loaded) : StashChangeListMap();
  remoteStashesWriteTicks_ = ticks;
}

bool Workspace::SaveLocalStashItems() { return SaveStashList(kLocalStashListName, true); }

bool Workspace::SaveRemoteStashItems() { return SaveStashList(kRemoteStashListName, false); }

bool Workspace::LocalStashListChangedOnDisk() const {
  const auto root = StashRootPath();
  if (!root) return false;
  const std::int64_t ticks = LastWriteTicksOf(*root + kLocalStashListName);
  std::lock_guard guard(stashLock_);
  return localStashesWriteTicks_ != 0 && ticks != localStashesWriteTicks_;
}

void Workspace::ApplyRemoteStashList(const StringList& guids, const std::optional<StringList>& texts,
                                     std::uint64_t timeStamp) {
  bool changed = false;
  {
    std::lock_guard guard(stashLock_);
    const std::set<std::string> listed(guids.begin(), guids.end());
    std::vector<std::string> gone;
    for (const auto& [guid, stash] : remoteStashes_)
      if (!listed.contains(guid)) gone.push_back(guid);
    for (const auto& guid : gone) changed |= remoteStashes_.erase(guid);
    for (const auto& text : texts.value_or(StringList())) {
      auto stash = Utils::DeserializeFromJsonString<StashChangeList>(text);
      if (!stash || !stash->GUID) continue;  // a text that does not decode is skipped
      // Only what the server listed is kept, whatever else a text names.
      if (!listed.contains(*stash->GUID)) continue;
      stash->IsLocal = false;
      const std::string guid = *stash->GUID;
      remoteStashes_[guid] = std::shared_ptr<StashChangeList>(std::move(stash));
      changed = true;
    }
    remoteStashTimeStamp_ = timeStamp;
  }
  if (changed) SaveRemoteStashItems();
}

void Workspace::ApplyRefreshStashesResult(const RefreshWorkspaceResult& result) {
  if (!result.StashResult || result.StashResult->Code != ResultCode::Ok || !result.StashesChanged) return;
  ApplyRemoteStashList(result.StashGUIDs.value_or(StringList()), result.StashesAsJson, result.StashTimeStamp);
}

TavrinResult Workspace::UpdateActiveRemoteStashes() {
  if (!client_ || !client_->IsLoggedIn()) return TavrinResult(ResultCode::Failed);
  const std::uint64_t stamp = RemoteStashTimeStamp();
  const QueryStashChangedResult changed = client_->QueryStashChanged(stamp);
  if (changed.Code != ResultCode::Ok) return TavrinResult(ResultCode::Failed);
  if (changed.TimeStamp == stamp) return TavrinResult(ResultCode::Ok);
  const StringList guids = changed.StashGUIDs.value_or(StringList());
  std::optional<StringList> texts;
  bool read = true;
  if (!guids.empty()) {
    const QueryStashResult stashes = client_->QueryStash(guids);
    read = stashes.Code == ResultCode::Ok;
    if (read) texts = stashes.StashesAsJson;
  }
  // When the stashes could not be read the old time stamp stays, so the next synchronisation
  // asks again instead of taking the list as complete.
  ApplyRemoteStashList(guids, texts, read ? changed.TimeStamp : stamp);
  return TavrinResult(ResultCode::Ok);
}

std::shared_ptr<StashChangeList> Workspace::GetRemoteStashByGUID(const std::string& guid) const {
  std::lock_guard guard(stashLock_);
  const auto* found = remoteStashes_.Find(guid);
  return found ? *found : nullptr;
}

StashChangeListMap Workspace::CopyRemoteStashes() const {
  std::lock_guard guard(stashLock_);
  return remoteStashes_;
}

std::shared_ptr<StashChangeList> Workspace::GetLocalStashByGUID(const std::string& guid) const {
  std::lock_guard guard(stashLock_);
  const auto* found = localStashes_.Find(guid);
  return found ? *found : nullptr;
}

std::shared_ptr<StashChangeList> Workspace::GetStashItemByGuid(const std::string& guid) const {
  std::lock_guard guard(stashLock_);
  if (const auto* found = localStashes_.Find(guid)) return *found;
  const auto* found = remoteStashes_.Find(guid);
  return found ? *found : nullptr;
}

StashChangeList::RevisionList Workspace::GetAllLocalStashes() const {
  std::lock_guard guard(stashLock_);
  StashChangeList::RevisionList all;
  all.reserve(localStashes_.size() + remoteStashes_.size());
  for (const auto& [guid, stash] : localStashes_) all.push_back(stash);
  for (const auto& [guid, stash] : remoteStashes_) all.push_back(stash);
  return all;
}

std::uint64_t Workspace::RemoteStashTimeStamp() const {
  std::lock_guard guard(stashLock_);
  return remoteStashTimeStamp_;
}

}  // namespace tavrin

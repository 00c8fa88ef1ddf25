// The workspace's files under the application-data folder: the settings, the four revision files,
// the workspace change lists and the hard reset. Every file is written through the safe save
// (a crash leaves the old file or the new one, never a torn one).
#include <algorithm>
#include <filesystem>
#include <map>

#include "Common/text/Text.h"
#include "Common/files/UtilsFiles.h"
#include "Workspace/Workspace.h"

namespace tavrin {

namespace fs = std::filesystem;

TAVRIN_JSON_CONTRACT(RefreshCacheFileData) {
  static const auto& info = json::RecordContract<RefreshCacheFileData>("RefreshCacheFileData")
                                .Member("LWT", &RefreshCacheFileData::LWT)
                                .Member("FS", &RefreshCacheFileData::FS)
                                .Member("MD5", &RefreshCacheFileData::MD5)
                                .Build();
  return info;
}

namespace {

template <class T>
bool SaveRecord(const T& value, const std::string& path) {
  return Utils::SerializeAndSaveToFile(value, path, std::nullopt, true);
}

template <class T>
std::unique_ptr<T> LoadRecord(const std::string& path) {
  // The ".backup" is there only when a safe save stopped between its two moves.
  return Utils::LoadAndDeserializeFromFile<T>(path, std::nullopt, true);
}

}  // namespace

std::string Workspace::SettingsPath() const { return settingsPath_; }

bool Workspace::Save(const std::optional<std::string>& path) {
  if (!params_.SaveMetadata || deleted_) return true;
  const std::string target = path.value_or(settingsPath_);
  std::lock_guard guard(settingsSaveLock_);
  const WorkspaceDesc settings = Settings();
  const bool saved = SaveRecord(settings, target);
  if (!saved && logger_) logger_->Error("Failed to save the workspace settings to " + target);
  if (saved && target == settingsPath_) settingsWriteTicks_ = LastWriteTicksOf(target);
  return saved;
}

namespace {

// Adds the table read to the one held, keeping the entries held (read straight into hash tables: the files are written in
// order, but nothing reads them in order).
template <class Held, class Read>
void Merge(Held& held, Read& read) {
  if (held.empty()) {
    held = std::move(read);
    return;
  }
  held.insert(read.begin(), read.end());
}

}  // namespace

void Workspace::LoadFilesNotAtLatestAndDeleted() {
  if (params_.LoadFilesNotAtLatestRevision) {
    if (auto list = LoadRecord<std::vector<std::uint64_t>>(metadataRoot_ + "oodf.json")) {
      std::lock_guard guard(notAtLatestLock_);
      notAtLatest_.insert(list->begin(), list->end());
    }
  }
  if (params_.LoadFilesDeleted) {
    if (auto table = LoadRecord<std::unordered_map<std::uint64_t, std::uint64_t>>(metadataRoot_ + "FilesDeleted.json")) {
      std::lock_guard guard(notAtLatestLock_);
      Merge(deletedAtHead_, *table);
    }
  }
}

Workspace::RevisionTables Workspace::ReadRevisionTables() const {
  RevisionTables tables;
  if (params_.LoadRevisions)
    tables.revisions = LoadRecord<std::unordered_map<std::uint64_t, std::uint32_t>>(metadataRoot_ + "Revisions.json");
  if (params_.LoadLastAccessTimes)
    tables.lastWriteTimes =
        LoadRecord<std::unordered_map<std::uint64_t, std::int64_t>>(metadataRoot_ + "LastAccessTimes.json");
  return tables;
}

void Workspace::InstallRevisionTables(RevisionTables tables) {
  std::lock_guard guard(revisionsLock_);
  if (tables.revisions) {
    revisions_.reserve(revisions_.size() + tables.revisions->size());
    for (const auto& [wuid, revision] : *tables.revisions) revisions_[wuid] = static_cast<std::int32_t>(revision);
  }
  if (tables.lastWriteTimes) Merge(lastWriteTimes_, *tables.lastWriteTimes);
}

void Workspace::SaveFileRevisions() {
  if (!params_.SaveFileRevisions || deleted_) return;
  bool saved = true;
  {
    std::lock_guard guard(notAtLatestLock_);
    std::vector<std::uint64_t> list(notAtLatest_.begin(), notAtLatest_.end());
    saved &= SaveRecord(list, metadataRoot_ + "oodf.json");
    saved &= SaveRecord(std::map<std::uint64_t, std::uint64_t>(deletedAtHead_.begin(), deletedAtHead_.end()),
                        metadataRoot_ + "FilesDeleted.json");
  }
  {
    std::lock_guard guard(revisionsLock_);
    std::map<std::uint64_t, std::uint32_t> revisions;
    for (const auto& [wuid, revision] : revisions_) revisions[wuid] = static_cast<std::uint32_t>(revision);
    saved &= SaveRecord(revisions, metadataRoot_ + "Revisions.json");
    saved &= SaveRecord(std::map<std::uint64_t, std::int64_t>(lastWriteTimes_.begin(), lastWriteTimes_.end()),
                        metadataRoot_ + "LastAccessTimes.json");
  }
  if (!saved && logger_) logger_->Error("Failed to save the revision files in " + metadataRoot_);
}

void Workspace::LoadWorkspaceChangeLists() {
  const std::string path = metadataRoot_ + "workspacecls/cls.json";
  bool created = false;
  {
    std::lock_guard guard(workspaceCLLock_);
    workspaceCLs_.clear();
    if (auto list = LoadRecord<std::vector<WorkspaceCL>>(path))
      for (auto& cl : *list) workspaceCLs_.push_back(std::make_shared<WorkspaceCL>(std::move(cl)));
    clsWriteTicks_ = LastWriteTicksOf(path);
    const bool hasDefault = std::any_of(workspaceCLs_.begin(), workspaceCLs_.end(),
                                        [](const std::shared_ptr<WorkspaceCL>& cl) { return cl->Id == 0; });
    if (!hasDefault) {
      // Built like every other change list, so its record has the same members (Date included).
      workspaceCLs_.insert(workspaceCLs_.begin(), NewWorkspaceCL(0, "<default change list>"));
      created = true;
    }
  }
  if (created) SaveWorkspaceChangeLists();
}

bool Workspace::SaveWorkspaceChangeLists() {
  RemoveInvalidFileOpsFromWorkspaceChangeLists();
  std::vector<WorkspaceCL> copies;
  {
    // Copied under the lock, written after it: the views' copies never wait on the disk.
    std::lock_guard guard(workspaceCLLock_);
    copies.reserve(workspaceCLs_.size());
    for (const auto& cl : workspaceCLs_) copies.push_back(cl->CloneMe());
  }
  if (!params_.SaveMetadata || deleted_) return true;
  const std::string path = metadataRoot_ + "workspacecls/cls.json";
  const bool saved = SaveRecord(copies, path);
  if (!saved && logger_) logger_->Error("Failed to save the workspace change lists to " + path);
  clsWriteTicks_ = LastWriteTicksOf(path);
  return saved;
}

std::vector<WorkspaceCL> Workspace::CopyWorkspaceChangeLists() const {
  std::lock_guard guard(workspaceCLLock_);
  std::vector<WorkspaceCL> copies;
  for (const auto& cl : workspaceCLs_) copies.push_back(cl->CloneMe());
  return copies;
}

void Workspace::ApplyHardReset() {
  {
    std::lock_guard guard(settingsLock_);
    settings_.MostRecentCLID = 0;
  }
  auto logFailure = [this](const std::error_code& ec, const std::string& path) {
    if (ec) DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_Exception, ec.message() + " (" + path + ")");
  };
  std::error_code ec;
  fs::remove_all(metadataRoot_ + "Repos", ec);
  logFailure(ec, metadataRoot_ + "Repos");
  for (const char* name : {"Revisions.json", "oodf.json", "FilesDeleted.json", "LastAccessTimes.json",
                           "FolderHistory.json"}) {
    ec.clear();
    fs::remove(metadataRoot_ + name, ec);
    logFailure(ec, metadataRoot_ + name);
  }
  const std::string resetPath = metadataRoot_ + Name() + ".reset.json";
  if (fs::exists(resetPath, ec)) {
    if (auto cache = LoadRecord<OrderedMap<std::uint64_t, RefreshCacheFileData>>(resetPath)) {
      refreshCache_.clear();
      for (const auto& [wuid, data] : *cache) refreshCache_[wuid] = data;
      refreshCacheLoaded_ = true;
    }
  }
}

}  // namespace tavrin

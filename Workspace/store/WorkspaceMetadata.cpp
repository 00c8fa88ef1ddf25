// The workspace's files under the application-data folder: the settings, the workspace change lists
// and the hard reset (the revision files and their journal are RevisionTables'). Every file is
// written through the safe save (a crash leaves the old file or the new one, never a torn one).
#include <algorithm>
#include <filesystem>

#include "Common/files/UtilsFiles.h"
#include "Common/text/Text.h"
#include "Workspace/Workspace.h"

namespace tavrin {

namespace fs = std::filesystem;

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

void Workspace::SaveFileRevisions() { revisionTables_->Save(); }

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
    if (ec)
      DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_Exception, ec.message() + " (" + path + ")");
  };
  std::error_code ec;
  fs::remove_all(metadataRoot_ + "Repos", ec);
  logFailure(ec, metadataRoot_ + "Repos");
  for (const char* name : {"Revisions.json", "oodf.json", "FilesDeleted.json", "LastAccessTimes.json",
                           "revisions.journal", "FolderHistory.json"}) {
    ec.clear();
    fs::remove(metadataRoot_ + name, ec);
    logFailure(ec, metadataRoot_ + name);
  }
  revisionTables_->LoadRefreshCache(metadataRoot_ + Name() + ".reset.json");
}

}  // namespace tavrin

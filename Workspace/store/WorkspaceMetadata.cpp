// The workspace's own files under the application-data folder: the settings and the hard reset (the
// revision files and their journal are RevisionTables', the change lists' files theirs). The
// settings are written through the safe save (a crash leaves the old file or the new one, never a
// torn one).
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

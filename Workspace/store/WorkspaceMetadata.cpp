// The workspace's own files under the application-data folder: the settings and the hard reset (the
// revision files and their journal are RevisionTables', the change lists' files theirs). The
// settings are written through the safe save (a crash leaves the old file or the new one, never a
// torn one).
#include <filesystem>

#include "Common/files/UtilsFiles.h"
#include "Common/text/Text.h"
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/WorkspaceParts.h"
#include "Workspace/store/MetadataFiles.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

template <class T>
bool SaveMetadataRecord(const T& value, const std::string& path) {
  return metadata::SaveRecordIfChanged(value, path);
}

}  // namespace

std::string Workspace::SettingsPath() const { return parts_->settingsPath; }

TavrinResult Workspace::Save(const std::optional<std::string>& path) {
  if (!parts_->params.SaveMetadata || parts_->deleted) return TavrinResult(ResultCode::Ok);
  const std::string target = path.value_or(parts_->settingsPath);
  std::lock_guard guard(parts_->settingsSaveLock);
  const WorkspaceDesc settings = Settings();
  WorkspaceFailpoints::SaveScope scope(fs::path(target).filename().string());
  if (!SaveMetadataRecord(settings, target)) {
    const std::error_code failure = Utils::LastFileFailure();
    const std::optional<std::string> full = Utils::DescribeFullFileSystem(failure, target);
    const std::string reason = full      ? *full
                               : failure ? failure.message()
                                         : std::string("the file could not be written");
    const std::string message = "The workspace settings could not be saved to '" + target + "': " + reason + ".";
    if (parts_->logger) parts_->logger->Error(message);
    return TavrinResult(ResultCode::Failed, message);
  }
  if (target == parts_->settingsPath) parts_->settingsWriteTicks = LastWriteTicksOf(target);
  return TavrinResult(ResultCode::Ok);
}

void Workspace::SaveFileRevisions() {
  // The journal is appended to at its end as this process last read it: whatever another process
  // saved since is taken in first (one stat when nothing was), or the append would be refused.
  try {
    LoadChangesSavedElsewhere();
  } catch (const std::exception& e) {
    DiagLogExtensions::DiagError(parts_->logger, DiagTextId::Workspace_Log_Exception, e.what());
  }
  parts_->revisionTables->Save();
}

void Workspace::ApplyHardReset() {
  {
    std::lock_guard guard(parts_->settingsLock);
    parts_->settings.MostRecentCLID = 0;
  }
  auto logFailure = [this](const std::error_code& ec, const std::string& path) {
    if (ec)
      DiagLogExtensions::DiagError(parts_->logger, DiagTextId::Workspace_Log_Exception,
                                   ec.message() + " (" + path + ")");
  };
  std::error_code ec;
  fs::remove_all(parts_->metadataRoot + "Repos", ec);
  logFailure(ec, parts_->metadataRoot + "Repos");
  for (const char* name : {"Revisions.json", "oodf.json", "FilesDeleted.json", "LastAccessTimes.json",
                           "revisions.journal", "revisions.snapshot", "FolderHistory.json"}) {
    ec.clear();
    fs::remove(parts_->metadataRoot + name, ec);
    logFailure(ec, parts_->metadataRoot + name);
  }
  parts_->revisionTables->LoadRefreshCache(parts_->metadataRoot + Name() + ".reset.json");
}

}  // namespace tavrin

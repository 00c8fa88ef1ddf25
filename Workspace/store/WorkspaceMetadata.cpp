// The workspace's files under the application-data folder: the settings, the four revision files
// with their journal, the workspace change lists and the hard reset. Every file is written through
// the safe save (a crash leaves the old file or the new one, never a torn one); the journal is
// appended to, and a record cut short is not read.
#include <algorithm>
#include <filesystem>
#include <map>

#include "Common/files/UtilsFiles.h"
#include "Common/text/Text.h"
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceFailpoints.h"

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

// Adds the table read to the one held, keeping the entries held (read straight into hash tables: the files are written
// in order, but nothing reads them in order).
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
    if (auto table =
            LoadRecord<std::unordered_map<std::uint64_t, std::uint64_t>>(metadataRoot_ + "FilesDeleted.json")) {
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

namespace {

using Kind = RevisionJournalEntry::Kind;

// The journal is compacted once it holds about half as many entries as the tables (and at least
// this many bytes): each entry is then written about three times in all, however often it changes.
constexpr std::uint64_t kMinimumJournalBytesToCompact = 256 * 1024;

bool IsImportant(const RevisionJournalEntry& entry) {
  // The write times are a cache (a lost one costs a hash); everything else is kept on disk before
  // the save returns.
  return entry.kind != Kind::WriteTime && entry.kind != Kind::WriteTimeErased;
}

}  // namespace

std::vector<RevisionJournalEntry> Workspace::TakeRevisionChanges() {
  std::vector<RevisionJournalEntry> entries;
  for (const std::uint64_t uid : unsavedLinkChangeLists_) {
    for (const auto& link : CopyListOfRepositoryLinks())
      if (link->UID() == uid)
        entries.push_back({Kind::LinkChangeLists, uid, static_cast<std::int64_t>(link->Description().MostRecentCLID)});
  }
  unsavedLinkChangeLists_.clear();
  {
    std::lock_guard guard(notAtLatestLock_);
    for (const std::uint64_t wuid : unsavedNotAtLatest_)
      entries.push_back({notAtLatest_.contains(wuid) ? Kind::NotAtLatest : Kind::AtLatest, wuid, 0});
    for (const std::uint64_t wuid : unsavedDeleted_)
      entries.push_back({deletedAtHead_.contains(wuid) ? Kind::DeletedAtHead : Kind::NotDeletedAtHead, wuid, 0});
    unsavedNotAtLatest_.clear();
    unsavedDeleted_.clear();
  }
  {
    std::lock_guard guard(revisionsLock_);
    for (const std::uint64_t wuid : unsavedRevisions_) {
      auto it = revisions_.find(wuid);
      entries.push_back(it == revisions_.end() ? RevisionJournalEntry{Kind::RevisionErased, wuid, 0}
                                               : RevisionJournalEntry{Kind::Revision, wuid, it->second});
    }
    for (const std::uint64_t wuid : unsavedWriteTimes_) {
      auto it = lastWriteTimes_.find(wuid);
      entries.push_back(it == lastWriteTimes_.end() ? RevisionJournalEntry{Kind::WriteTimeErased, wuid, 0}
                                                    : RevisionJournalEntry{Kind::WriteTime, wuid, it->second});
    }
    unsavedRevisions_.clear();
    unsavedWriteTimes_.clear();
  }
  return entries;
}

void Workspace::KeepRevisionChangesPending(const std::vector<RevisionJournalEntry>& entries) {
  std::scoped_lock guard(notAtLatestLock_, revisionsLock_);
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case Kind::LinkChangeLists:
        unsavedLinkChangeLists_.insert(entry.key);
        break;
      case Kind::NotAtLatest:
      case Kind::AtLatest:
        unsavedNotAtLatest_.insert(entry.key);
        break;
      case Kind::DeletedAtHead:
      case Kind::NotDeletedAtHead:
        unsavedDeleted_.insert(entry.key);
        break;
      case Kind::Revision:
      case Kind::RevisionErased:
        unsavedRevisions_.insert(entry.key);
        break;
      case Kind::WriteTime:
      case Kind::WriteTimeErased:
        unsavedWriteTimes_.insert(entry.key);
        break;
    }
  }
}

void Workspace::SaveFileRevisions() {
  if (!params_.SaveFileRevisions || deleted_) {
    // Nothing is written: nothing waits to be.
    TakeRevisionChanges();
    return;
  }
  std::vector<RevisionJournalEntry> entries = TakeRevisionChanges();
  if (entries.empty()) return;
  const bool important = std::any_of(entries.begin(), entries.end(), IsImportant);
  std::size_t tableEntries = 0;
  {
    std::scoped_lock guard(notAtLatestLock_, revisionsLock_);
    tableEntries = notAtLatest_.size() + deletedAtHead_.size() + revisions_.size() + lastWriteTimes_.size();
  }
  try {
    WorkspaceFailpoints::SaveScope scope("revisions.journal");
    journalAt_ = revisionJournal_.Append(journalAt_, entries, important);
  } catch (const std::exception& e) {
    KeepRevisionChangesPending(entries);
    if (logger_) logger_->Error("Failed to save the revision files in " + metadataRoot_ + ": " + e.what());
    return;
  }
  WorkspaceFailpoints::Hit(WorkspaceFailpoints::kRevisionsAfterJournalAppend);
  // The tables are written whole the first time (a workspace that never had them), and again once
  // the journal holds about half as many entries as they do.
  const std::uint64_t length = RevisionJournal::Length(journalAt_);
  if (!revisionTablesOnDisk_ || WorkspaceFailpoints::ForcesRevisionCompaction() ||
      (length >= kMinimumJournalBytesToCompact && length / RevisionJournal::kEntryBytes >= tableEntries / 2))
    CompactRevisionFiles();
}

bool Workspace::CompactRevisionFiles() {
  // The tables are copied under their locks and written after: readers of the revisions (the
  // views, on the user-interface thread) never wait on these writes.
  std::vector<std::uint64_t> notAtLatest;
  std::map<std::uint64_t, std::uint64_t> deleted;
  std::map<std::uint64_t, std::uint32_t> revisions;
  std::map<std::uint64_t, std::int64_t> lastWriteTimes;
  {
    std::scoped_lock guard(notAtLatestLock_, revisionsLock_);
    notAtLatest.assign(notAtLatest_.begin(), notAtLatest_.end());
    deleted.insert(deletedAtHead_.begin(), deletedAtHead_.end());
    for (const auto& [wuid, revision] : revisions_) revisions[wuid] = static_cast<std::uint32_t>(revision);
    lastWriteTimes.insert(lastWriteTimes_.begin(), lastWriteTimes_.end());
  }
  bool saved = true;
  {
    WorkspaceFailpoints::SaveScope scope("oodf.json");
    saved &= SaveRecord(notAtLatest, metadataRoot_ + "oodf.json");
  }
  {
    WorkspaceFailpoints::SaveScope scope("FilesDeleted.json");
    saved &= SaveRecord(deleted, metadataRoot_ + "FilesDeleted.json");
  }
  {
    WorkspaceFailpoints::SaveScope scope("Revisions.json");
    saved &= SaveRecord(revisions, metadataRoot_ + "Revisions.json");
  }
  {
    WorkspaceFailpoints::SaveScope scope("LastAccessTimes.json");
    saved &= SaveRecord(lastWriteTimes, metadataRoot_ + "LastAccessTimes.json");
  }
  if (!saved) {
    // The journal still says everything the tables may lack.
    if (logger_) logger_->Error("Failed to save the revision files in " + metadataRoot_);
    return false;
  }
  revisionTablesOnDisk_ = true;
  WorkspaceFailpoints::Hit(WorkspaceFailpoints::kRevisionsAfterTablesWritten);
  try {
    WorkspaceFailpoints::SaveScope scope("revisions.journal");
    journalAt_ = revisionJournal_.Restart(journalAt_);
  } catch (const std::exception& e) {
    // The tables hold what the journal says: read over them again, it gives the same state.
    if (logger_)
      logger_->Warn("The revision journal " + revisionJournal_.Path() + " was not started anew: " + e.what());
  }
  return true;
}

void Workspace::ReadRevisionJournal() {
  std::error_code ec;
  revisionTablesOnDisk_ = true;
  for (const char* name : {"oodf.json", "FilesDeleted.json", "Revisions.json", "LastAccessTimes.json"})
    revisionTablesOnDisk_ = revisionTablesOnDisk_ && fs::exists(metadataRoot_ + name, ec);
  RevisionJournal::ReadResult read = revisionJournal_.ReadSince(RevisionJournal::Position());
  {
    std::scoped_lock guard(notAtLatestLock_, revisionsLock_);
    for (const auto& entry : read.entries) {
      const std::uint64_t wuid = entry.key;
      switch (entry.kind) {
        case Kind::Revision:
          if (params_.LoadRevisions) revisions_[wuid] = static_cast<std::int32_t>(entry.value);
          break;
        case Kind::RevisionErased:
          if (params_.LoadRevisions) revisions_.erase(wuid);
          break;
        case Kind::WriteTime:
          if (params_.LoadLastAccessTimes) lastWriteTimes_[wuid] = entry.value;
          break;
        case Kind::WriteTimeErased:
          if (params_.LoadLastAccessTimes) lastWriteTimes_.erase(wuid);
          break;
        case Kind::NotAtLatest:
          if (params_.LoadFilesNotAtLatestRevision) notAtLatest_.insert(wuid);
          break;
        case Kind::AtLatest:
          if (params_.LoadFilesNotAtLatestRevision) notAtLatest_.erase(wuid);
          break;
        case Kind::DeletedAtHead:
          if (params_.LoadFilesDeleted) deletedAtHead_[wuid] = wuid;
          break;
        case Kind::NotDeletedAtHead:
          if (params_.LoadFilesDeleted) deletedAtHead_.erase(wuid);
          break;
        case Kind::LinkChangeLists:
          break;  // the change lists themselves load from the link's folder
      }
    }
  }
  journalAt_ = read.end;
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

// The workspace's reads of its revision tables for the views, the loading of its repository links
// (the model makes them, the disk side reads their ignore rules), and the view switches.
#include "Common/text/Text.h"
#include "Workspace/Workspace.h"
#include "Workspace/disk/Reconciler.h"
#include "Workspace/model/WorkspaceModel.h"

namespace tavrin {

std::optional<RelativePath> Workspace::Confine(const std::string& workspaceName, const char* what) const {
  return model_->Confine(workspaceName, what);
}

std::string Workspace::FullPathOf(const std::string& workspaceName) const { return workspacePath_ + workspaceName; }

// ---- Revisions and write times ----

std::unordered_set<std::uint64_t> Workspace::GetFilesNotAtLatestRevision() const {
  return revisionTables_->FilesNotAtLatest();
}

std::int32_t Workspace::GetCurrentFileRevisionNumberByWUID(std::uint64_t wuid) const {
  return revisionTables_->CurrentRevision(wuid);
}

WorkspaceFileState Workspace::GetFileRevisionState(const WorkspaceFile& file) const {
  WorkspaceFileState state;
  // The current revision first: the worker records a revision only once the file holds it, so the
  // count read after it is never below it.
  state.Current = GetCurrentFileRevisionNumberByWUID(file.WUID());
  state.Flags = file.Flags();
  state.Revisions = file.SnapshotRevisions();
  return state;
}

std::vector<std::int32_t> Workspace::GetCurrentFileRevisionNumbers(
    const std::vector<std::shared_ptr<WorkspaceFile>>& files) const {
  return revisionTables_->CurrentRevisions(files);
}

std::int64_t Workspace::GetLastAccessTimeByWUID(std::uint64_t wuid) const {
  return revisionTables_->LastWriteTime(wuid);
}

bool Workspace::SetCurrentFileRevisionNumberByWorkspaceFile(const WorkspaceFile& file, std::int32_t revision) {
  return revisionTables_->SetCurrentRevision(file, revision);
}

void Workspace::SetLastAccessTimeByWUID(std::uint64_t wuid, std::int64_t ticks) {
  revisionTables_->SetLastWriteTime(wuid, ticks);
}

void Workspace::SetFileNotAtLatestRevision(std::uint64_t wuid, bool notAtLatest) {
  revisionTables_->SetNotAtLatest(wuid, notAtLatest);
}

void Workspace::SetFileDeletedAtHead(std::uint64_t wuid, bool deleted) {
  revisionTables_->SetDeletedAtHead(wuid, deleted);
}

// ---- Repository links ----

void Workspace::LoadRepositoryLinks() {
  const WorkspaceDesc settings = Settings();
  model_->SetupRepositoryLinks(settings.RepositoryMap ? &*settings.RepositoryMap : nullptr);
  for (const auto& link : model_->CopyListOfRepositoryLinks()) reconciler_->ReloadIgnoreRulesForRepositoryLink(*link);
  // Folders made while the rule sets were read (a link's root, a rule set's folder) get their marks.
  const auto root = model_->Root();
  reconciler_->ResetIgnoreFlagsOf(*root);
  reconciler_->RefreshIgnoreFlagsOf(*root);
}

std::string Workspace::IgnoreFilePath(const RepositoryLink& link) const { return reconciler_->IgnoreFilePath(link); }

bool Workspace::TryHandleTavcliIgnoreChangeFromFullPath(const std::string& fullPath, const std::string& kind) {
  return reconciler_->TryHandleTavcliIgnoreChangeFromFullPath(fullPath, kind);
}

// ---- View switches ----

namespace {
template <class Change>
bool ChangeSettings(std::mutex& lock, WorkspaceDesc& settings, Change&& change) {
  std::lock_guard guard(lock);
  return change(settings);
}
}  // namespace

void Workspace::SetShowIgnored(bool value) {
  const bool changed = ChangeSettings(settingsLock_, settings_, [&](WorkspaceDesc& s) {
    if (s.ShowIgnoredFiles == value && (value || !s.ShowOnlyIgnoredFiles)) return false;
    s.ShowIgnoredFiles = value;
    if (!value) s.ShowOnlyIgnoredFiles = false;
    return true;
  });
  if (!changed) return;
  Save();
  Raise(kChangeListsUpdated);
}

void Workspace::SetShowOnlyIgnored(bool value) {
  const bool changed = ChangeSettings(settingsLock_, settings_, [&](WorkspaceDesc& s) {
    if (s.ShowOnlyIgnoredFiles == value && (!value || s.ShowIgnoredFiles)) return false;
    s.ShowOnlyIgnoredFiles = value;
    if (value) s.ShowIgnoredFiles = true;
    return true;
  });
  if (!changed) return;
  Save();
  Raise(kChangeListsUpdated);
}

#define TAVRIN_PLAIN_VIEW_SWITCH(Method, Member)                                          \
  void Workspace::Method(bool value) {                                                    \
    const bool changed = ChangeSettings(settingsLock_, settings_, [&](WorkspaceDesc& s) { \
      if (s.Member == value) return false;                                                \
      s.Member = value;                                                                   \
      return true;                                                                        \
    });                                                                                   \
    if (!changed) return;                                                                 \
    Save();                                                                               \
    Raise(kChangeListsUpdated);                                                           \
  }
TAVRIN_PLAIN_VIEW_SWITCH(SetShowRemoved, ShowDeletedFiles)
TAVRIN_PLAIN_VIEW_SWITCH(SetShowAccessRightsOnFiles, ShowAccessRightsOnFiles)
TAVRIN_PLAIN_VIEW_SWITCH(SetShowRepositoryOnFiles, ShowRepositoryOnFiles)
#undef TAVRIN_PLAIN_VIEW_SWITCH

}  // namespace tavrin

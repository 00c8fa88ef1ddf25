// The workspace's tree and tables: node creation, lookups, revisions and write times, access
// levels, revision limits and the view switches.
#include <algorithm>

#include "Common/base/TavrinStringExtension.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Workspace/Workspace.h"
#include "Workspace/disk/Reconciler.h"

namespace tavrin {

namespace {

// A path without a slash is its own last component. "/src/a.txt" gives "a.txt", and a path that
// ends in a slash gives an empty string.
std::string LastComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Adds a log line to ConfineWorkspacePath: what is put in the middle of the message, as in
// "Refused the file '...'", and the reason at its end. An empty result means refused, whether or
// not there is a logger.
std::optional<RelativePath> Workspace::Confine(const std::string& workspaceName, const char* what) const {
  std::string reason;
  auto path = ConfineWorkspacePath(workspaceName, &reason);
  if (!path && logger_)
    logger_->Error(std::string("Refused ") + what + " '" + PrintablePathText(workspaceName) + "': " + reason);
  return path;
}

// Plain concatenation: no separator is added and the name is not confined here, so a name from
// outside has to pass Confine first.
std::string Workspace::FullPathOf(const std::string& workspaceName) const { return workspacePath_ + workspaceName; }

// ---- Lookups ----

std::shared_ptr<WorkspaceFile> Workspace::GetWorkspaceFileByWUID(std::uint64_t wuid) const {
  // The shared pointer is copied under the lock, so the node stays alive for the caller even if
  // the table drops it afterwards.
  std::lock_guard guard(fileTableLock_);
  auto it = files_.find(wuid);
  return it == files_.end() ? nullptr : it->second;
}

std::shared_ptr<WorkspaceDirectory> Workspace::GetWorkspaceDirectoryByWUID(std::uint64_t wuid) const {
  std::lock_guard guard(directoryTableLock_);
  auto it = directories_.find(wuid);
  return it == directories_.end() ? nullptr : it->second;
}

// The Ids are a snapshot in table order. A file may be gone by the time its Id is looked up, so
// callers have to expect an empty pointer.
std::vector<std::uint64_t> Workspace::GetListOfWorkspaceFileWUIDS() const {
  std::lock_guard guard(fileTableLock_);
  std::vector<std::uint64_t> out;
  out.reserve(files_.size());
  for (const auto& [wuid, file] : files_) out.push_back(wuid);
  return out;
}

// An empty keep copies every file. Otherwise keep runs while the file table is locked, so it must
// not call anything that takes that lock again, such as GetWorkspaceFileByWUID.
std::vector<std::shared_ptr<WorkspaceFile>> Workspace::CopyListOfWorkspaceFiles(
    const std::function<bool(std::int32_t flags)>& keep) const {
  std::lock_guard guard(fileTableLock_);
  std::vector<std::shared_ptr<WorkspaceFile>> out;
  // Room for the whole table is set aside only when the whole table is copied; a filter may keep
  // just a few files.
  if (!keep) out.reserve(files_.size());
  for (const auto& [wuid, file] : files_)
    if (!keep || keep(file->Flags())) out.push_back(file);
  return out;
}

std::unordered_set<std::uint64_t> Workspace::GetFilesNotAtLatestRevision() const {
  return revisionTables_->FilesNotAtLatest();
}

// Returning a copy lets callers walk the links without holding the list lock, as
// ReEvaluateFileRevisions does.
std::vector<std::shared_ptr<RepositoryLink>> Workspace::CopyListOfRepositoryLinks() const {
  std::lock_guard guard(linkListLock_);
  return links_;
}

std::shared_ptr<RepositoryLink> Workspace::GetRepositoryLinkByUID(std::uint64_t uid) const {
  std::lock_guard guard(linkListLock_);
  for (const auto& link : links_)
    if (link->UID() == uid) return link;
  return nullptr;
}

// The link with the longest matching root wins, so a link nested in another one takes the names in
// its own folder. With roots "" and "/lib", "/lib/a.txt" goes to "/lib" because 4 is greater than
// 0. The result is empty when no root matches.
std::shared_ptr<RepositoryLink> Workspace::GetRepositoryLinkForWorkspacePath(const std::string& workspaceName) const {
  std::lock_guard guard(linkListLock_);
  std::shared_ptr<RepositoryLink> best;
  for (const auto& link : links_) {
    const std::string& root = link->WorkspacePath();
    // An empty root covers the whole workspace. The slash test keeps siblings apart:
    // "/library/a.txt" starts with "/lib" but has "r" at index 4, so it does not match.
    const bool inside =
        root.empty() || workspaceName == root || (workspaceName.starts_with(root) && workspaceName[root.size()] == '/');
    if (inside && (!best || root.size() > best->WorkspacePath().size())) best = link;
  }
  return best;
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
  // Taken as one snapshot under the folder's lock, so the name, the operations and their count
  // belong together.
  state.Revisions = file.SnapshotRevisions();
  return state;
}

std::vector<std::int32_t> Workspace::GetCurrentFileRevisionNumbers(
    const std::vector<std::shared_ptr<WorkspaceFile>>& files) const {
  return revisionTables_->CurrentRevisions(files);
}

// Despite the name, the value read is the last write time kept in the revision tables.
std::int64_t Workspace::GetLastAccessTimeByWUID(std::uint64_t wuid) const {
  return revisionTables_->LastWriteTime(wuid);
}

// The first link answers for the whole workspace; without links the level is 0.
std::uint32_t Workspace::GetRepositoryAccessLevel() const {
  std::lock_guard guard(linkListLock_);
  return links_.empty() ? 0 : links_.front()->SharedSession()->repositoryAccessLevel;
}

// ---- Creation ----

std::vector<std::uint64_t> Workspace::GenerateDirectoryUIDsForPath(const std::string& workspaceFileName) {
  std::vector<std::uint64_t> out;
  // Starting at index 1 skips the leading slash, and each later slash ends one folder.
  // "/a/b/c.txt" gives the Ids of "/a" and "/a/b", outermost first; the file itself is not
  // included.
  for (auto slash = workspaceFileName.find('/', 1); slash != std::string::npos;
       slash = workspaceFileName.find('/', slash + 1))
    out.push_back(Utils::GenerateUID(std::string_view(workspaceFileName).substr(0, slash)));
  return out;
}

WorkspaceDirectory* Workspace::GetOrCreateWorkspaceDirectoryForFile(const std::string& workspaceFileName) {
  const auto slash = workspaceFileName.find_last_of('/');
  // A slash at index 0 means that the file lies directly in the root folder, as in "/a.txt".
  if (slash == std::string::npos || slash == 0) return root_.get();
  return GetOrCreateWorkspaceDirectory(workspaceFileName.substr(0, slash));
}

void Workspace::ReserveFiles(std::size_t count) {
  std::lock_guard guard(fileTableLock_);
  // count is what will be added, so the present size is included; reserving count alone could fall
  // short of the total.
  files_.reserve(files_.size() + count);
}

// Returns the folder's node and creates the missing levels above it on the way. The pointer is not
// owned by the caller: the table and the parent folder hold the node. It is null when the name is
// refused.
WorkspaceDirectory* Workspace::GetOrCreateWorkspaceDirectory(const std::string& workspaceFolderName) {
  if (workspaceFolderName.empty() || workspaceFolderName == "/") return root_.get();
  if (!Confine(workspaceFolderName, "the folder")) return nullptr;
  {
    // Most calls name a folder the model holds already: one lookup instead of one per level.
    std::lock_guard guard(directoryTableLock_);
    if (auto it = directories_.find(Utils::GenerateUID(workspaceFolderName)); it != directories_.end())
      return it->second.get();
  }
  WorkspaceDirectory* parent = root_.get();
  std::size_t start = 1;
  // Walks the path from the top, one component at a time. For "/a/b" the first round takes path
  // "/a" and name "a" from start 1, the second takes "/a/b" and "b" from start 3; then start is 5,
  // past the size of 4, and the loop ends.
  while (start <= workspaceFolderName.size()) {
    auto end = workspaceFolderName.find('/', start);
    if (end == std::string::npos) end = workspaceFolderName.size();
    const std::string path = workspaceFolderName.substr(0, end);
    const std::string name = workspaceFolderName.substr(start, end - start);
    const std::uint64_t wuid = Utils::GenerateUID(path);
    // Held from the lookup to the insertion of this level, so two threads cannot both create the
    // same folder. AddSubDirectory takes the parent's own lock inside it, which fixes the order:
    // table first, then folder.
    std::lock_guard guard(directoryTableLock_);
    auto it = directories_.find(wuid);
    if (it != directories_.end()) {
      parent = it->second.get();
    } else {
      auto folder = std::make_shared<WorkspaceDirectory>(name, path, wuid, parent);
      folder->SetRepositoryDepth(static_cast<std::uint16_t>(parent->RepositoryDepth() + 1));
      // Also derives the folder's RUID from its path, so it has to come before the access level,
      // which is computed from that RUID. Link and rules are inherited, which is why the parent
      // must be complete first.
      folder->SetRepositoryLink(parent->Link());
      folder->SetRuleSet(parent->RuleSet());
      if (const auto& set = folder->RuleSet()) {
        // An exception wins over everything else: a folder listed as one is not ignored even below
        // an ignored parent. Otherwise an ignored parent, the folder's Id or its lower-case name
        // is enough.
        if (!set->IsExceptionFile(wuid) && (parent->IsIgnored() || set->IsIgnored(wuid, 0, std::string()) ||
                                            set->IsIgnoredFolderName(Utils::ToLowerInvariant(name))))
          folder->RaiseIgnore();
        // Counted on this folder and on every ancestor, so a folder higher up can tell that an
        // exception lies somewhere beneath it.
        if (set->IsExceptionDirectory(wuid)) folder->RaiseIgnoreExceptionUpwards();
      }
      folder->SetAccessLevel(
          reconciler_->ComputeAccessLevel(folder->Link(), folder->RUID(), true, parent->AccessLevel()));
      // The node is published last, once link, rules and access level are set, so nobody who
      // reaches it through the tree or the table sees it half filled.
      parent->AddSubDirectory(folder);
      directories_.emplace(wuid, folder);
      parent = folder.get();
    }
    start = end + 1;
  }
  return parent;
}

std::shared_ptr<WorkspaceFile> Workspace::GetWorkspaceFile(const std::string& workspaceName,
                                                           WorkspaceDirectory* parent) {
  if (workspaceName.empty() || workspaceName == "/") return nullptr;
  // A known file is answered from the table before the name is confined or a folder is looked for;
  // only a new name goes through both.
  if (auto found = GetWorkspaceFileByWUID(Utils::GenerateUID(workspaceName))) return found;
  if (!Confine(workspaceName, "the file")) return nullptr;
  return CreateWorkspaceFile(workspaceName, parent);
}

// Builds the node and enters it in three places: the link's index by RUID, the parent folder, and
// the file table by WUID. Without a parent, the folder is found or created from the name; null
// comes back if that folder is refused.
std::shared_ptr<WorkspaceFile> Workspace::CreateWorkspaceFile(const std::string& workspaceName,
                                                              WorkspaceDirectory* parent) {
  if (!parent) parent = GetOrCreateWorkspaceDirectoryForFile(workspaceName);
  if (!parent) return nullptr;
  RepositoryLink* link = parent->Link();
  // Outside any link there is no repository root to cut off, so the workspace name serves as the
  // repository name too.
  const std::string repositoryName = link ? link->WorkspaceNameToRepositoryName(workspaceName) : workspaceName;
  const std::uint64_t wuid = Utils::GenerateUID(workspaceName);
  std::shared_ptr<const std::string> extension;
  {
    const std::string lower = LowerExtensionOf(LastComponent(workspaceName));
    std::lock_guard guard(extensionLock_);
    // Files with the same extension share one string. The index operator makes an empty entry for
    // an extension seen for the first time, and the next line fills it.
    auto& shared = extensions_[lower];
    if (!shared) shared = std::make_shared<const std::string>(lower);
    extension = shared;
  }
  auto file = std::make_shared<WorkspaceFile>(workspaceName, LastComponent(repositoryName), wuid,
                                              Utils::GenerateUID(repositoryName), parent, extension);
  // Comes before the folder and the table are touched: if the link already has a file with this
  // RUID, the new node is dropped without a trace and the link's existing one is returned.
  if (link && !link->AddFile(file)) {
    if (logger_) logger_->Error("The file '" + workspaceName + "' is already known to its repository link.");
    return link->GetWorkspaceFileByRUID(file->RUID());
  }
  if (link && link->IsFaulted()) file->SetFlag(kRepoLinkFaulted, true);
  if (const auto& set = parent->RuleSet()) {
    // The file's Id goes second here, whereas the folder check above passes its Id first and 0
    // second.
    const bool ignored = parent->IsIgnored() || set->IsIgnored(0, wuid, workspaceName);
    if (ignored && !set->IsExceptionFile(wuid)) file->SetFlag(kIgnore, true);
    // This flag is counted, so setting it also raises the counters of the folders above; kIgnore
    // stays on the file alone.
    if (set->IsExceptionFile(wuid)) file->SetFlag(kIgnoreException, true);
  }
  parent->AddFile(file);
  file->SetAccessLevel(reconciler_->ComputeAccessLevel(link, file->RUID(), false, parent->AccessLevel()));
  if (link) {
    // Holding the shared session keeps its rules alive while they are read, even if SetSession
    // replaces it meanwhile.
    const auto session = link->SharedSession();
    if (session->mainRules) {
      const std::int32_t maximum = session->mainRules->GetMaximumNumberOfRevisionsAvailableForFile(file->RUID());
      // -1 stands for no limit; the file then gets neither a maximum nor the flag.
      if (maximum != -1) {
        file->SetMaximumRevisions(maximum);
        file->SetFlag(kRevisionLimit, true);
      }
    }
  }
  {
    std::lock_guard guard(fileTableLock_);
    files_[wuid] = file;
  }
  // Adding the file to its folder does not move any change counter, so this call is what marks the
  // folders up to the root as changed.
  file->SetDirty();
  return file;
}

// ---- Revisions and write times ----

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

// ---- Access levels and revision limits ----

void Workspace::ReEvaluateFileRevisions(const ServerRules* oldRules, const ServerRules* newRules) {
  for (const auto& link : CopyListOfRepositoryLinks()) {
    auto apply = [&](const ServerRules* rules, bool set) {
      if (!rules) return;
      const BranchRules* main = rules->FindBranchRules(link->Repository(), "main");
      if (!main || !main->Files) return;
      for (const auto& [ruid, fileRules] : *main->Files) {
        // Rules without a limit are skipped in both passes, so they neither set nor clear the
        // flag.
        if (fileRules.MaxRevisions == -1) continue;
        auto file = link->GetWorkspaceFileByRUID(ruid);
        if (!file) continue;
        if (set) file->SetMaximumRevisions(fileRules.MaxRevisions);
        file->SetFlag(kRevisionLimit, set);
      }
    };
    // The old limits must go before the new ones are set. If the old rules limit A and B and the
    // new ones B and C, A loses the flag while B and C end with it; in the reverse order B would
    // lose it. Clearing lowers only the flag and leaves the stored maximum.
    apply(oldRules, false);
    apply(newRules, true);
  }
}

// False always comes with a maximum of -1, whether the link, the branch rules or the limit is
// absent. The answer comes from the session's branch rules, not from the flag on the file.
bool Workspace::GetMaximumNumberOfRevisionsAvailableForFile(const WorkspaceFile& file, std::int32_t& maximum) const {
  maximum = -1;
  RepositoryLink* link = file.Parent() ? file.Parent()->Link() : nullptr;
  if (!link) return false;
  // The local pointer keeps the session alive for the reference taken from it below.
  const auto shared = link->SharedSession();
  const auto& session = *shared;
  if (!session.branchRules || !session.branchRules->Files) return false;
  maximum = session.branchRules->GetMaximumNumberOfRevisionsAvailableForFile(file.RUID());
  return maximum != -1;
}

// ---- View switches ----

namespace {
// Runs the change under the lock and passes on whether anything changed. The lock is released on
// return, so callers save and raise the event without holding it.
template <class Change>
bool ChangeSettings(std::mutex& lock, WorkspaceDesc& settings, Change&& change) {
  std::lock_guard guard(lock);
  return change(settings);
}
}  // namespace

void Workspace::SetShowIgnored(bool value) {
  const bool changed = ChangeSettings(settingsLock_, settings_, [&](WorkspaceDesc& s) {
    // Showing only ignored files implies showing ignored files. Switching off therefore returns
    // early only if both switches are off already; if just the second is still on, it is cleared
    // here.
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
    // The mirror of SetShowIgnored: switching on also switches on ShowIgnoredFiles, while
    // switching off leaves that one as it is.
    if (s.ShowOnlyIgnoredFiles == value && (!value || s.ShowIgnoredFiles)) return false;
    s.ShowOnlyIgnoredFiles = value;
    if (value) s.ShowIgnoredFiles = true;
    return true;
  });
  if (!changed) return;
  Save();
  Raise(kChangeListsUpdated);
}

// For switches that do not depend on another one. An unchanged value returns before the save and
// the event, so setting it twice costs nothing.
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

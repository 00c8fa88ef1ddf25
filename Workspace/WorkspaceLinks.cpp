// Repository links (one per entry of the repository map) and their ignore rules: reading each
// link's ".tavcliignore", handing rule sets down the tree, marking files and folders ignored, and
// the requests that edit the rules (22), apply a preset (23) and reload them (24).
#include <filesystem>

#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Workspace/Workspace.h"
#include "Workspace/disk/Reconciler.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

std::vector<WorkspaceDirectory*> ChildFolders(WorkspaceDirectory& folder) {
  std::lock_guard guard(folder.ChildrenLock());
  std::vector<WorkspaceDirectory*> out;
  for (const auto& sub : folder.SubDirectories()) out.push_back(sub.get());
  return out;
}

std::vector<std::shared_ptr<WorkspaceFile>> ChildFiles(WorkspaceDirectory& folder) {
  std::lock_guard guard(folder.ChildrenLock());
  return folder.Files();
}

}  // namespace

std::string Workspace::IgnoreFilePath(const RepositoryLink& link) const {
  return workspacePath_ + link.WorkspacePath() + "/" + std::string(IgnoreRules::FileName);
}

void Workspace::LoadRepositoryLinks() {
  const WorkspaceDesc settings = Settings();
  if (settings.RepositoryMap && settings.RepositoryMap->Entries) {
    for (const auto& entry : *settings.RepositoryMap->Entries) {
      if (!entry) continue;
      std::string path = entry->WorkspacePath.value_or(std::string());
      if (!path.empty() && path.back() == '/') path.pop_back();
      SetupRepositoryLink(entry->Repository.value_or(std::string()), entry->Branch.value_or(std::string()), path);
    }
  }
  const auto links = CopyListOfRepositoryLinks();
  for (std::size_t i = 0; i < links.size(); ++i)
    for (std::size_t j = i + 1; j < links.size(); ++j)
      if (links[j]->WorkspacePath().starts_with(links[i]->WorkspacePath()))
        links[i]->NestedLinks().push_back(links[j].get());
  for (const auto& link : links) ReloadIgnoreRulesForRepositoryLink(*link);
  // Folders made while the rule sets were read (a link's root, a rule set's folder) get their marks.
  ResetIgnoreFlagsRecursively(*root_);
  RefreshIgnoreFlagsRecursively(*root_);
}

std::shared_ptr<RepositoryLink> Workspace::SetupRepositoryLink(const std::string& repository, const std::string& branch,
                                                               const std::string& workspaceName) {
  // The map comes from the server or the settings file: its path must stay inside the workspace.
  if (!Confine(workspaceName, "the repository link path")) return nullptr;
  auto link = std::make_shared<RepositoryLink>(repository, branch, workspaceName, metadataRoot_);
  link->Init(params_.SaveMetadata);
  WorkspaceDirectory* root = GetOrCreateWorkspaceDirectory(workspaceName);
  if (!root) root = root_.get();
  root->SetRepositoryDepth(0);
  root->SetRepositoryLink(link.get());
  link->SetRoot(root);
  std::lock_guard guard(linkListLock_);
  links_.push_back(link);
  return link;
}

void Workspace::ReloadIgnoreRulesForRepositoryLink(RepositoryLink& link) {
  std::unique_ptr<IgnoreRules> source;
  if (const auto path = ConfineWorkspacePath(link.WorkspacePath() + "/" + std::string(IgnoreRules::FileName)))
    if (const auto text = disk_.ReadText(*path)) source = Utils::DeserializeFromJsonString<IgnoreRules>(*text);
  auto rules = std::make_shared<WorkspaceIgnoreRules>(source ? std::move(*source) : IgnoreRules());
  std::vector<std::pair<WorkspaceDirectory*, std::shared_ptr<const WorkspaceIgnoreRuleSet>>> own;
  if (rules->Source().RuleSetsByPath) {
    for (const auto& [path, set] : *rules->Source().RuleSetsByPath) {
      const std::string target = link.WorkspacePath() + path;
      WorkspaceDirectory* folder = nullptr;
      if (ConfineWorkspacePath(target)) folder = target.empty() ? root_.get() : GetOrCreateWorkspaceDirectory(target);
      if (!folder || folder->Link() != &link) {
        DiagLogExtensions::DiagWarn(
            logger_, DiagTextId::Workspace_Log_TheIgnoreRulesPathInTheWorkspaceForRepositoryDoesNotBelongToThatReposi,
            PrintablePathText(path), link.Repository());
        continue;
      }
      own.emplace_back(folder, rules->Add(folder->WUID(), set, link.WorkspacePath()));
    }
  }
  // Clear the link's folders, then give each named folder its set and hand it down.
  if (WorkspaceDirectory* root = link.Root()) {
    std::vector<WorkspaceDirectory*> pending{root};
    while (!pending.empty()) {
      WorkspaceDirectory* folder = pending.back();
      pending.pop_back();
      folder->SetRuleSet(nullptr);
      for (WorkspaceDirectory* sub : ChildFolders(*folder))
        if (sub->Link() == &link) pending.push_back(sub);
    }
  }
  for (auto& [folder, set] : own) folder->SetRuleSet(set);
  for (auto& [folder, set] : own) {
    std::vector<WorkspaceDirectory*> pending = ChildFolders(*folder);
    while (!pending.empty()) {
      WorkspaceDirectory* sub = pending.back();
      pending.pop_back();
      if (sub->Link() != &link || rules->FindByDirectory(sub->WUID())) continue;
      if (!sub->RuleSet()) sub->SetRuleSet(set);
      for (WorkspaceDirectory* deeper : ChildFolders(*sub)) pending.push_back(deeper);
    }
  }
  link.SetIgnoreRules(std::move(rules));
}

void Workspace::ReloadAllIgnoreRules() {
  ResetIgnoreFlagsRecursively(*root_);
  for (const auto& link : CopyListOfRepositoryLinks()) ReloadIgnoreRulesForRepositoryLink(*link);
  RefreshIgnoreFlagsRecursively(*root_);
  AddLowPriorityRequest(std::make_shared<RequestReconcileDirectory>(workspacePath_, true, true));
}

void Workspace::RefreshIgnoreFlagsRecursively(WorkspaceDirectory& folder) { RefreshIgnoreFlagsOf(folder); }

void Workspace::RefreshIgnoreFlagsOf(WorkspaceDirectory& folder) {
  const auto& set = folder.RuleSet();
  if (!folder.IsWorkspaceRoot()) {
    const bool parentIgnored = folder.Parent() && folder.Parent()->IsIgnored();
    if (!set || !set->IsExceptionFile(folder.WUID())) {
      if (parentIgnored || (set && (set->IsIgnored(folder.WUID(), 0, std::string()) ||
                                    set->IsIgnoredFolderName(Utils::ToLowerInvariant(folder.FolderName())))))
        folder.RaiseIgnore();
    }
    if (set && set->IsExceptionDirectory(folder.WUID())) folder.RaiseIgnoreExceptionUpwards();
  }
  for (const auto& file : ChildFiles(folder)) {
    const bool candidate = folder.IsIgnored() || (set && set->IsIgnored(0, file->WUID(), file->Name()));
    const bool exception = set && set->IsExceptionFile(file->WUID());
    if (candidate && !exception) file->SetFlag(kIgnore, true);
    if (exception) file->SetFlag(kIgnoreException, true);
  }
  for (WorkspaceDirectory* sub : ChildFolders(folder)) RefreshIgnoreFlagsOf(*sub);
}

void Workspace::ResetIgnoreFlagsRecursively(WorkspaceDirectory& folder) { ResetIgnoreFlagsOf(folder); }

void Workspace::ResetIgnoreFlagsOf(WorkspaceDirectory& folder) {
  // Children first: clearing a file's exception bit lowers the counters above it, and each
  // folder's own counters are zeroed after everything below it.
  for (WorkspaceDirectory* sub : ChildFolders(folder)) ResetIgnoreFlagsOf(*sub);
  for (const auto& file : ChildFiles(folder)) {
    file->SetFlag(kIgnore, false);
    file->SetFlag(kIgnoreException, false);
    file->RemoveReconcileHints();
  }
  folder.ResetIgnoreCounters();
}

bool Workspace::SaveRepositoryLinkIgnoreRules(RepositoryLink& link, const IgnoreRules& rules) {
  const bool saved = Utils::SerializeAndSaveToFile(rules, IgnoreFilePath(link), std::nullopt, true);
  if (!saved && logger_) logger_->Error("Failed to save the ignore rules " + IgnoreFilePath(link));
  return saved;
}

void Workspace::AddRemoveIgnore(const RequestAddRemoveIgnore& request) {
  std::shared_ptr<RepositoryLink> link;
  for (const auto& each : CopyListOfRepositoryLinks())
    if (each->UID() == request.LinkUID) link = each;
  const auto loaded = link ? link->IgnoreRules() : nullptr;
  if (!loaded) {
    if (logger_) logger_->Warn("No repository link " + std::to_string(request.LinkUID) + " for the ignore rules.");
    return;
  }
  // The change is made on a copy: views may be reading the loaded rules meanwhile.
  IgnoreRules rules = loaded->Source();
  if (!rules.RuleSetsByPath) rules.RuleSetsByPath.emplace();
  std::string setPath = request.RuleSetPath;
  if (request.TargetDirectoryWUID) {
    auto folder = GetWorkspaceDirectoryByWUID(*request.TargetDirectoryWUID);
    if (!folder || loaded->FindByDirectory(folder->WUID())) return;
    const IgnoreRuleSet* given = rules.RuleSetsByPath->Find(request.RuleSetPath);
    IgnoreRuleSet created = given ? given->Clone() : IgnoreRuleSet();
    created.RepositoryPath = link->WorkspaceNameToRepositoryName(folder->Name());
    setPath = *created.RepositoryPath;
    rules.RuleSetsByPath->InsertOrAssign(setPath, std::move(created));
  }
  IgnoreRuleSet* set = rules.RuleSetsByPath->Find(setPath);
  if (!set) {
    if (logger_) logger_->Warn("No ignore rule set '" + PrintablePathText(setPath) + "' in " + IgnoreFilePath(*link));
    return;
  }
  if (request.RemoveRuleSet) {
    if (set->RepositoryPath.value_or(std::string()).empty()) {
      set->Clear();
    } else {
      rules.RuleSetsByPath->erase(setPath);
      set = nullptr;
    }
  }
  if (set) {
    auto apply = [&](std::optional<std::vector<std::string>>& list, const std::vector<std::string>& entries) {
      if (!list) list.emplace();
      for (const auto& entry : entries) {
        auto it = std::find(list->begin(), list->end(), entry);
        if (request.Add && it == list->end()) list->push_back(entry);
        if (!request.Add && it != list->end()) list->erase(it);
      }
    };
    apply(set->Directories, request.Directories);
    apply(set->Files, request.Files);
    apply(set->DirectoryNames, request.DirectoryNames);
    apply(set->Extensions, request.Extensions);
    apply(set->Exceptions, request.Exceptions);
  }
  SaveRepositoryLinkIgnoreRules(*link, rules);
  ReloadAllIgnoreRules();
  AttemptCheckoutOnRepositoryIgnore(*link, "Applying new ignore rules");
}

void Workspace::SetIgnorePreset(const RequestSetIgnorePreset& request) {
  if (request.PresetPath.empty()) return;
  std::shared_ptr<RepositoryLink> link;
  for (const auto& each : CopyListOfRepositoryLinks())
    if (each->UID() == request.LinkUID) link = each;
  if (!link) return;
  const auto presetText = Utils::ReadAllText(request.PresetPath);
  if (!presetText || !Utils::DeserializeFromJsonString<IgnoreRules>(*presetText)) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToDeserializeIgnoreRulesAt,
                                 request.PresetPath);
    return;
  }
  const std::string target = IgnoreFilePath(*link);
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToCreatePathException,
                                 fs::path(target).parent_path().string(), ec.message());
    return;
  }
  // Written in place of the old file (never through a link that may stand there).
  try {
    Utils::SaveStringToFile(*presetText, target, true);
  } catch (const std::exception& e) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToCopyTheIgnoreFileOverWorkspaceFileException,
                                 request.PresetPath, target, e.what());
    return;
  }
  ReloadAllIgnoreRules();
  AttemptCheckoutOnRepositoryIgnore(
      *link, "Updating ignore rules from preset '" + fs::path(request.PresetPath).filename().string() + "'");
}

void Workspace::AttemptCheckoutOnRepositoryIgnore(RepositoryLink& link, const std::string& description) {
  (void)description;
  RequestReconcileDirectory rootFolder(workspacePath_ + link.WorkspacePath(), false, false);
  ReconcileDirectory(rootFolder);
  auto file =
      GetWorkspaceFileByWUID(Utils::GenerateUID(link.WorkspacePath() + "/" + std::string(IgnoreRules::FileName)));
  if (!file || file->Has(kMarkedForAdd) || file->Has(kCheckedOut)) return;
  // Marking files for add or edit is not served by this workspace yet: the rules file stays as
  // it is on disk and the user marks it.
  DiagLogExtensions::DiagWarn(logger_,
                              DiagTextId::Workspace_Log_UpdatedTavcliignoreFileButFailedToMarkTheFileForAddOrEdit);
}

bool Workspace::TryHandleTavcliIgnoreChangeFromFullPath(const std::string& fullPath, const std::string& kind) {
  return reconciler_->TryHandleTavcliIgnoreChangeFromFullPath(fullPath, kind);
}

}  // namespace tavrin

// The links' ignore rules: reading each link's ".tavcliignore", handing rule sets down the tree,
// marking files and folders ignored, and the requests that edit the rules (22), apply a preset
// (23) and reload them (24).
#include <algorithm>
#include <filesystem>

#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/DiskRequests.h"
#include "Workspace/disk/ReconcileHost.h"
#include "Workspace/disk/Reconciler.h"
#include "Workspace/disk/WorkspaceIgnoreRules.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// The children are copied under the lock and walked after it is released, so a recursive walk
// holds no folder's lock while it works on the folders below. The pointers do not own their
// folders: they are good only while the model keeps those nodes.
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

std::string Reconciler::IgnoreFilePath(const RepositoryLink& link) const {
  return host_.WorkspacePath() + link.WorkspacePath() + "/" + std::string(IgnoreRules::FileName);
}

// Works in three passes: resolve each rule set's path to a folder, clear the rule sets of the
// link's folders, then hand the new sets down. Each folder ends with the set of the nearest named
// folder at or above it, or none.
void Reconciler::ReloadIgnoreRulesForRepositoryLink(RepositoryLink& link) {
  std::unique_ptr<IgnoreRules> source;
  // When no text or no valid JSON comes back, the link gets default-made rules; its earlier ones
  // are not kept.
  if (const auto path = ConfineWorkspacePath(link.WorkspacePath() + "/" + std::string(IgnoreRules::FileName)))
    if (const auto text = host_.Disk().ReadText(*path)) source = Utils::DeserializeFromJsonString<IgnoreRules>(*text);
  auto rules = std::make_shared<WorkspaceIgnoreRules>(source ? std::move(*source) : IgnoreRules());
  std::vector<std::pair<WorkspaceDirectory*, std::shared_ptr<const WorkspaceIgnoreRuleSet>>> own;
  if (rules->Source().RuleSetsByPath) {
    for (const auto& [path, set] : *rules->Source().RuleSetsByPath) {
      // Set paths are relative to the link, so "/art" in a link at "/game" means "/game/art". An
      // empty result, from the root set of a link at the workspace root, stands for the
      // workspace's root folder.
      const std::string target = link.WorkspacePath() + path;
      WorkspaceDirectory* folder = nullptr;
      if (ConfineWorkspacePath(target))
        folder = target.empty() ? host_.Root().get() : host_.GetOrCreateDirectory(target);
      // A path can lead into a folder that another link serves. Such a set is skipped with a
      // warning and the remaining sets still load.
      if (!folder || folder->Link() != &link) {
        DiagLogExtensions::DiagWarn(
            host_.Logger(),
            DiagTextId::Workspace_Log_TheIgnoreRulesPathInTheWorkspaceForRepositoryDoesNotBelongToThatReposi,
            PrintablePathText(path), link.Repository());
        continue;
      }
      own.emplace_back(folder, rules->Add(folder->WUID(), set, link.WorkspacePath()));
    }
  }
  // Clear the link's folders, then give each named folder its set and hand it down.
  if (WorkspaceDirectory* root = link.Root()) {
    // The clearing matters to the hand-down below, which fills only folders without a set: a set
    // left from the previous rules would stay in force. Folders of other links are not entered.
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
      // A folder with a set of its own ends this descent, since its own turn in the loop covers
      // what lies below. The order of the sets therefore does not matter: with sets for "" and
      // "/art", "/art/raw" gets the one of "/art" whichever is handed down first.
      if (sub->Link() != &link || rules->FindByDirectory(sub->WUID())) continue;
      if (!sub->RuleSet()) sub->SetRuleSet(set);
      for (WorkspaceDirectory* deeper : ChildFolders(*sub)) pending.push_back(deeper);
    }
  }
  link.SetIgnoreRules(std::move(rules));
}

// The order is fixed: RefreshIgnoreFlagsOf only raises marks, so old ones must be gone first, and
// it reads the rule sets that the reload puts on the folders. The reconcile of the whole workspace
// is only queued here, not awaited.
void Reconciler::ReloadAllIgnoreRules() {
  const auto root = host_.Root();
  ResetIgnoreFlagsOf(*root);
  for (const auto& link : host_.Links()) ReloadIgnoreRulesForRepositoryLink(*link);
  RefreshIgnoreFlagsOf(*root);
  host_.AddLowPriorityRequest(std::make_shared<RequestReconcileDirectory>(host_.WorkspacePath(), true, true));
}

// Goes from the top down, because a folder's mark is settled before its files and subfolders read
// it. The workspace root is never marked by a rule itself, but its files are checked like those of
// other folders.
void Reconciler::RefreshIgnoreFlagsOf(WorkspaceDirectory& folder) {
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
    // An exception wins over both the folder's mark and a matching rule: in an ignored folder, a
    // file listed as an exception gets kIgnoreException alone, its siblings kIgnore.
    const bool candidate = folder.IsIgnored() || (set && set->IsIgnored(0, file->WUID(), file->Name()));
    const bool exception = set && set->IsExceptionFile(file->WUID());
    if (candidate && !exception) file->SetFlag(kIgnore, true);
    if (exception) file->SetFlag(kIgnoreException, true);
  }
  for (WorkspaceDirectory* sub : ChildFolders(folder)) RefreshIgnoreFlagsOf(*sub);
}

void Reconciler::ResetIgnoreFlagsOf(WorkspaceDirectory& folder) {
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

bool Reconciler::SaveRepositoryLinkIgnoreRules(RepositoryLink& link, const IgnoreRules& rules) {
  const bool saved = Utils::SerializeAndSaveToFile(rules, IgnoreFilePath(link), std::nullopt, true);
  if (!saved && host_.Logger()) host_.Logger()->Error("Failed to save the ignore rules " + IgnoreFilePath(link));
  return saved;
}

// Edits a copy of the link's rules, saves it and reloads from disk, so the rules that take effect
// are those the file then holds, not this copy.
void Reconciler::AddRemoveIgnore(const RequestAddRemoveIgnore& request) {
  std::shared_ptr<RepositoryLink> link;
  for (const auto& each : host_.Links())
    if (each->UID() == request.LinkUID) link = each;
  const auto loaded = link ? link->IgnoreRules() : nullptr;
  if (!loaded) {
    if (const auto* logger = host_.Logger())
      logger->Warn("No repository link " + std::to_string(request.LinkUID) + " for the ignore rules.");
    return;
  }
  // The change is made on a copy: views may be reading the loaded rules meanwhile.
  IgnoreRules rules = loaded->Source();
  if (!rules.RuleSetsByPath) rules.RuleSetsByPath.emplace();
  std::string setPath = request.RuleSetPath;
  if (request.TargetDirectoryWUID) {
    auto folder = host_.DirectoryByWUID(*request.TargetDirectoryWUID);
    // A folder that already has a set of its own is left as it is, and the request's entries are
    // dropped with it.
    if (!folder || loaded->FindByDirectory(folder->WUID())) return;
    const IgnoreRuleSet* given = rules.RuleSetsByPath->Find(request.RuleSetPath);
    // The new set starts as a copy of the one the request names, so the entries below change this
    // folder's rules and leave the source set alone. The path is replaced after the cloning, as
    // the clone may carry the source's.
    IgnoreRuleSet created = given ? given->Clone() : IgnoreRuleSet();
    created.RepositoryPath = link->WorkspaceNameToRepositoryName(folder->Name());
    setPath = *created.RepositoryPath;
    rules.RuleSetsByPath->InsertOrAssign(setPath, std::move(created));
  }
  // Looked up after the insertion, so that the edits reach the set inside the map. Without a
  // target folder, a path that has no set is refused, not created.
  IgnoreRuleSet* set = rules.RuleSetsByPath->Find(setPath);
  if (!set) {
    if (const auto* logger = host_.Logger())
      logger->Warn("No ignore rule set '" + PrintablePathText(setPath) + "' in " + IgnoreFilePath(*link));
    return;
  }
  if (request.RemoveRuleSet) {
    // The root set is emptied but stays, and the request's entries are still applied to it.
    // Another set is erased, and its entries are skipped through the null pointer.
    if (set->RepositoryPath.value_or(std::string()).empty()) {
      set->Clear();
    } else {
      rules.RuleSetsByPath->erase(setPath);
      set = nullptr;
    }
  }
  if (set) {
    // Adding skips entries already listed and removing skips absent ones: adding "b" and "c" to
    // "a", "b" gives "a", "b", "c". The comparison is exact, case included.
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

void Reconciler::SetIgnorePreset(const RequestSetIgnorePreset& request) {
  if (request.PresetPath.empty()) return;
  std::shared_ptr<RepositoryLink> link;
  for (const auto& each : host_.Links())
    if (each->UID() == request.LinkUID) link = each;
  if (!link) return;
  const auto presetText = Utils::ReadAllText(request.PresetPath);
  // Parsed only as a check, before anything is written: an unusable preset leaves the present
  // rules file alone. What gets saved later is the preset's text as read, not the parsed rules
  // written out again.
  if (!presetText || !Utils::DeserializeFromJsonString<IgnoreRules>(*presetText)) {
    DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_FailedToDeserializeIgnoreRulesAt,
                                 request.PresetPath);
    return;
  }
  const std::string target = IgnoreFilePath(*link);
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  // The error code decides, not the return value, which is also false when the folder already
  // exists.
  if (ec) {
    DiagLogExtensions::DiagError(host_.Logger(), DiagTextId::Workspace_Log_FailedToCreatePathException,
                                 fs::path(target).parent_path().string(), ec.message());
    return;
  }
  // Written in place of the old file (never through a link that may stand there).
  try {
    Utils::SaveStringToFile(*presetText, target, true);
  } catch (const std::exception& e) {
    DiagLogExtensions::DiagError(host_.Logger(),
                                 DiagTextId::Workspace_Log_FailedToCopyTheIgnoreFileOverWorkspaceFileException,
                                 request.PresetPath, target, e.what());
    // Leaving before the reload keeps the rules already loaded in the model.
    return;
  }
  ReloadAllIgnoreRules();
  AttemptCheckoutOnRepositoryIgnore(
      *link, "Updating ignore rules from preset '" + fs::path(request.PresetPath).filename().string() + "'");
}

void Reconciler::AttemptCheckoutOnRepositoryIgnore(RepositoryLink& link, const std::string& description) {
  (void)description;
  // Reconciles just the link's top folder, at once, so that a rules file newly written there can
  // have its node before the lookup by identifier below. The queued reconcile of the workspace
  // would come too late for that.
  RequestReconcileDirectory rootFolder(host_.WorkspacePath() + link.WorkspacePath(), false, false);
  ReconcileDirectory(rootFolder);
  auto file = host_.FileByWUID(Utils::GenerateUID(link.WorkspacePath() + "/" + std::string(IgnoreRules::FileName)));
  if (!file || file->Has(kMarkedForAdd) || file->Has(kCheckedOut)) return;
  // Marking files for add or edit is not served by this workspace yet: the rules file stays as
  // it is on disk and the user marks it.
  DiagLogExtensions::DiagWarn(host_.Logger(),
                              DiagTextId::Workspace_Log_UpdatedTavcliignoreFileButFailedToMarkTheFileForAddOrEdit);
}

}  // namespace tavrin

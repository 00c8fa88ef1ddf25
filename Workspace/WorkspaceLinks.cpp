// Repository links (one per entry of the repository map); their ignore rules are the disk side's
// (disk/ReconcileIgnore.cpp).
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Workspace/Workspace.h"
#include "Workspace/disk/Reconciler.h"

namespace tavrin {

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
  for (const auto& link : links) reconciler_->ReloadIgnoreRulesForRepositoryLink(*link);
  // Folders made while the rule sets were read (a link's root, a rule set's folder) get their marks.
  reconciler_->ResetIgnoreFlagsOf(*root_);
  reconciler_->RefreshIgnoreFlagsOf(*root_);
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

std::string Workspace::IgnoreFilePath(const RepositoryLink& link) const { return reconciler_->IgnoreFilePath(link); }

bool Workspace::TryHandleTavcliIgnoreChangeFromFullPath(const std::string& fullPath, const std::string& kind) {
  return reconciler_->TryHandleTavcliIgnoreChangeFromFullPath(fullPath, kind);
}

}  // namespace tavrin

/*
 * Turns the lists of an ignore rule set into hash sets and answers whether a folder, a file or an
 * extension is ignored. Paths are prefixed with the link's workspace path and kept as UIDs, while
 * extensions and folder names are kept in lower case, so a lookup has to bring the same form.
 * WorkspaceIgnoreRules::Add builds a set and enters that one shared object in two tables, which
 * the two Find methods read, giving null where there is no entry.
 */
#include "Workspace/disk/WorkspaceIgnoreRules.h"

#include "Common/files/UtilsPaths.h"

namespace tavrin {

// "/game/a.tar.GZ" gives ".gz". "/a.b/c" gives nothing because its last dot lies before the last
// slash, and "name." gives nothing because no character follows the dot. A name such as ".config"
// is an extension as a whole.
std::string LowerExtensionOf(const std::string& name) {
  const auto slash = name.find_last_of('/');
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == name.size()) return {};
  return Utils::ToLowerInvariant(std::string_view(name).substr(dot));
}

WorkspaceIgnoreRuleSet::WorkspaceIgnoreRuleSet(const IgnoreRuleSet& source, const std::string& linkPath,
                                               WorkspaceIgnoreRules* owner)
    : source_(source), repositoryPath_(source.RepositoryPath.value_or(std::string())), owner_(owner) {
  auto each = [](const std::optional<std::vector<std::string>>& list, auto&& action) {
    if (list)
      for (const auto& entry : *list) action(entry);
  };
  each(source.Directories, [&](const std::string& e) { ignoredDirectories_.insert(Utils::GenerateUID(linkPath + e)); });
  each(source.Files, [&](const std::string& e) { ignoredFiles_.insert(Utils::GenerateUID(linkPath + e)); });
  each(source.Extensions, [&](const std::string& e) { ignoredExtensions_.insert(Utils::ToLowerInvariant(e)); });
  each(source.DirectoryNames, [&](const std::string& e) { ignoredFolderNames_.insert(Utils::ToLowerInvariant(e)); });
  // With link path "/game" and entry "/a/b.txt", the file "/game/a/b.txt" is entered, then the
  // folders "/game" and "/game/a". The search starts at 1 to pass over the leading slash.
  each(source.Exceptions, [&](const std::string& e) {
    const std::string full = linkPath + e;
    exceptionFiles_.insert(Utils::GenerateUID(full));
    // Every folder along the exception's path holds an exception beneath it.
    for (auto slash = full.find('/', 1); slash != std::string::npos; slash = full.find('/', slash + 1))
      exceptionDirectories_.insert(Utils::GenerateUID(std::string_view(full).substr(0, slash)));
  });
}

bool WorkspaceIgnoreRuleSet::IsIgnored(std::uint64_t directoryUid, std::uint64_t fileUid,
                                       const std::string& fileName) const {
  // The order matters: a listed directory settles the answer before the file is looked at, and a
  // listed file settles it before the extension.
  if (directoryUid != 0 && ignoredDirectories_.contains(directoryUid)) return !exceptionFiles_.contains(directoryUid);
  if (fileUid != 0 && ignoredFiles_.contains(fileUid)) return !exceptionFiles_.contains(fileUid);
  // Most rule sets name no extension: the name is then not lowered for nothing (once per file of a
  // start-up).
  if (fileName.empty() || ignoredExtensions_.empty()) return false;
  const std::string extension = LowerExtensionOf(fileName);
  return !extension.empty() && ignoredExtensions_.contains(extension);
}

std::shared_ptr<const WorkspaceIgnoreRuleSet> WorkspaceIgnoreRules::Add(std::uint64_t directoryWuid,
                                                                        const IgnoreRuleSet& set,
                                                                        const std::string& linkPath) {
  // The set keeps a bare pointer to this object, which must stay in place for as long as Owner()
  // is used. Adding again under the same key replaces the table's entry, while holders of the
  // earlier set keep theirs.
  auto built = std::make_shared<const WorkspaceIgnoreRuleSet>(set, linkPath, this);
  byDirectory_[directoryWuid] = built;
  byRepositoryPath_[built->RepositoryPath()] = built;
  return built;
}

std::shared_ptr<const WorkspaceIgnoreRuleSet> WorkspaceIgnoreRules::FindByDirectory(std::uint64_t wuid) const {
  auto it = byDirectory_.find(wuid);
  return it == byDirectory_.end() ? nullptr : it->second;
}

std::shared_ptr<const WorkspaceIgnoreRuleSet> WorkspaceIgnoreRules::FindByRepositoryPath(
    const std::string& path) const {
  auto it = byRepositoryPath_.find(path);
  return it == byRepositoryPath_.end() ? nullptr : it->second;
}

}  // namespace tavrin

#pragma once
// The ignore rules of one repository link, built from its ".tavcliignore" file (an IgnoreRules
// record): one WorkspaceIgnoreRuleSet per folder that has rules of its own, keyed by the folder's
// WUID and by its repository path. Folders without rules of their own follow the nearest folder
// above them in the same link.
//
// Values are built once by the worker and then only read; any thread may read them.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "TavrinSCM/repository/RepositoryRecords.h"

namespace tavrin {

class WorkspaceIgnoreRules;

class WorkspaceIgnoreRuleSet {
 public:
  // Built from one rule set of a link whose workspace-side root is `linkPath` ("" or "/game").
  WorkspaceIgnoreRuleSet(const IgnoreRuleSet& source, const std::string& linkPath, WorkspaceIgnoreRules* owner);

  // Directory UID d (0: none), file UID f (0: none), workspace-relative file name n ("": none).
  bool IsIgnored(std::uint64_t directoryUid, std::uint64_t fileUid, const std::string& fileName) const;

  bool IsIgnoredDirectory(std::uint64_t uid) const { return ignoredDirectories_.contains(uid); }
  bool IsIgnoredFile(std::uint64_t uid) const { return ignoredFiles_.contains(uid); }
  bool IsIgnoredFolderName(const std::string& lowerName) const { return ignoredFolderNames_.contains(lowerName); }
  bool IsExceptionFile(std::uint64_t uid) const { return exceptionFiles_.contains(uid); }
  bool IsExceptionDirectory(std::uint64_t uid) const { return exceptionDirectories_.contains(uid); }

  const IgnoreRuleSet& Source() const { return source_; }
  const std::string& RepositoryPath() const { return repositoryPath_; }
  WorkspaceIgnoreRules* Owner() const { return owner_; }

 private:
  IgnoreRuleSet source_;
  std::string repositoryPath_;
  WorkspaceIgnoreRules* owner_;
  std::unordered_set<std::uint64_t> ignoredDirectories_;
  std::unordered_set<std::uint64_t> ignoredFiles_;
  std::unordered_set<std::string> ignoredExtensions_;
  std::unordered_set<std::string> ignoredFolderNames_;
  std::unordered_set<std::uint64_t> exceptionFiles_;
  std::unordered_set<std::uint64_t> exceptionDirectories_;
};

class WorkspaceIgnoreRules {
 public:
  explicit WorkspaceIgnoreRules(IgnoreRules source) : source_(std::move(source)) {}

  IgnoreRules& Source() { return source_; }
  const IgnoreRules& Source() const { return source_; }

  // Enters a rule set built from `set` for the folder with that WUID.
  std::shared_ptr<const WorkspaceIgnoreRuleSet> Add(std::uint64_t directoryWuid, const IgnoreRuleSet& set,
                                                    const std::string& linkPath);
  std::shared_ptr<const WorkspaceIgnoreRuleSet> FindByDirectory(std::uint64_t wuid) const;
  std::shared_ptr<const WorkspaceIgnoreRuleSet> FindByRepositoryPath(const std::string& path) const;
  const std::unordered_map<std::uint64_t, std::shared_ptr<const WorkspaceIgnoreRuleSet>>& ByDirectory() const {
    return byDirectory_;
  }

 private:
  IgnoreRules source_;
  std::unordered_map<std::uint64_t, std::shared_ptr<const WorkspaceIgnoreRuleSet>> byDirectory_;
  std::unordered_map<std::string, std::shared_ptr<const WorkspaceIgnoreRuleSet>> byRepositoryPath_;
};

// The lower-cased extension of a name with its dot ("" when it has none).
std::string LowerExtensionOf(const std::string& name);

}  // namespace tavrin

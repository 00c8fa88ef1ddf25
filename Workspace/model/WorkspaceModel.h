#pragma once
// The workspace's model: the tree of folders and files below the workspace root, the tables that
// find a file or folder by its WUID, and the repository links (one per entry of the repository
// map) with their nesting.
//
// Owns: the root folder; the file table and the folder table (WUID -> node; a node removed from
// the tree leaves its table too); the list of repository links. The nodes
// guard their own fields (WorkspaceNodes.h); the model guards the tables and the list.
//
// Thread contract: ResetRoot from the owner's thread before the worker starts; the lookups (marked
// "any thread") from any thread; the changes on the workspace's worker only, which is why a lookup
// followed by a change on the worker needs no lock between the two.
//
// Locks: fileTableLock_ and linkListLock_ are leaves: taken after any lock of the
// workspace, never together, and nothing outside the model is called while one is held.
// directoryTableLock_ is held while a new folder is entered in the tree: under it the model takes
// the parent folder's children lock and calls the host's ComputeAccessLevel (which takes a link's
// session lock and the workspace's session lock); the other table locks are never taken under it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Common/base/ThreadSafety.h"
#include "Common/files/RelativePath.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/model/FileTable.h"
#include "Workspace/model/ModelHost.h"

namespace tavrin {

struct RepositoryMap;
struct ServerRules;

class WorkspaceModel {
 public:
  explicit WorkspaceModel(ModelHost& host);
  WorkspaceModel(const WorkspaceModel&) = delete;
  WorkspaceModel& operator=(const WorkspaceModel&) = delete;

  // Owner's thread, before the worker starts: a new, empty root for the workspace folder.
  void ResetRoot(const std::string& workspacePath);

  // ---- Lookups (any thread) ----
  // Set before the worker starts and fixed after.
  std::shared_ptr<WorkspaceDirectory> Root() const { return root_; }
  std::shared_ptr<WorkspaceFile> GetWorkspaceFileByWUID(std::uint64_t wuid) const TAVRIN_EXCLUDES(fileTableLock_);
  // The root is found under 0 once the start-up has entered it (AddRootToTable).
  std::shared_ptr<WorkspaceDirectory> GetWorkspaceDirectoryByWUID(std::uint64_t wuid) const
      TAVRIN_EXCLUDES(directoryTableLock_);
  // The files of the WUIDs in their order (null where the model holds none), found under one lock.
  std::vector<std::shared_ptr<WorkspaceFile>> GetWorkspaceFilesByWUID(const std::vector<std::uint64_t>& wuids) const
      TAVRIN_EXCLUDES(fileTableLock_);
  std::vector<std::uint64_t> GetListOfWorkspaceFileWUIDS() const TAVRIN_EXCLUDES(fileTableLock_);
  // Every file, or those whose flags the filter keeps (tested under the table's lock, so a large
  // table is not copied to keep a few).
  std::vector<std::shared_ptr<WorkspaceFile>> CopyListOfWorkspaceFiles(
      const std::function<bool(std::int32_t flags)>& keep = nullptr) const TAVRIN_EXCLUDES(fileTableLock_);
  std::vector<std::shared_ptr<RepositoryLink>> CopyListOfRepositoryLinks() const TAVRIN_EXCLUDES(linkListLock_);
  // The innermost link whose folder holds the workspace-relative name; null when none does.
  std::shared_ptr<RepositoryLink> GetRepositoryLinkForWorkspacePath(const std::string& workspaceName) const
      TAVRIN_EXCLUDES(linkListLock_);
  std::shared_ptr<RepositoryLink> GetRepositoryLinkByUID(std::uint64_t uid) const TAVRIN_EXCLUDES(linkListLock_);
  // The signed-in user's access level on the first link's repository (0 without links).
  std::uint32_t GetRepositoryAccessLevel() const TAVRIN_EXCLUDES(linkListLock_);
  // The revision limit the file's branch rules set (-1 and false when none).
  static bool GetMaximumNumberOfRevisionsAvailableForFile(const WorkspaceFile& file, std::int32_t& maximum);

  // ---- Changes (worker) ----
  // Enters the root in the folder table under WUID 0.
  void AddRootToTable() TAVRIN_EXCLUDES(directoryTableLock_);
  // The file of that workspace-relative name, made (in `parent` when given) when new; null (logged)
  // when the name lies outside the workspace.
  std::shared_ptr<WorkspaceFile> GetWorkspaceFile(const std::string& workspaceName,
                                                  WorkspaceDirectory* parent = nullptr);
  // A new file of that name in the tree and the table (its folders made when `parent` is null),
  // marked as its link's rules, ignore rules and revision limits say.
  std::shared_ptr<WorkspaceFile> CreateWorkspaceFile(const std::string& workspaceName, WorkspaceDirectory* parent)
      TAVRIN_EXCLUDES(fileTableLock_);
  // A file the model does not hold yet, of a name made from a folder the model holds (`parent`)
  // and one checked path component, whose repository identifier the caller knows: made without a
  // lookup or a check of the name first. When the link holds a file of that identifier already,
  // that file (logged).
  std::shared_ptr<WorkspaceFile> CreateWorkspaceFileInFolder(const std::string& workspaceName,
                                                             WorkspaceDirectory& parent, std::uint64_t ruid)
      TAVRIN_EXCLUDES(fileTableLock_);
  // CreateWorkspaceFileInFolder on each in order, the files returned in that order; the tables take
  // them in one pass each, and each lock is taken once per run instead of once per file (a
  // workspace's start-up makes most of its files so).
  std::vector<std::shared_ptr<WorkspaceFile>> CreateWorkspaceFilesInFolders(std::vector<NewFileInFolder> files)
      TAVRIN_EXCLUDES(fileTableLock_);
  // CreateWorkspaceFilesInFolders in three steps, so that the start-up makes and links the next
  // files while the worker enters those before. MakeFilesInFolders makes the file objects and
  // touches nothing of the model: any thread. EnterFilesInLinks enters them in their links' tables
  // (the link refuses a second file of one RUID) and those taken in the file table: it may run on a
  // thread of the worker's, one call at a time in the order of entering, while the worker waits for
  // it before it looks in or changes a link's table or the file table in any other way.
  // EnterFilesInFolders (worker) marks them and enters them in their folders.
  static FilesMadeInFolders MakeFilesInFolders(std::vector<NewFileInFolder> files);
  void EnterFilesInLinks(FilesMadeInFolders& files) TAVRIN_EXCLUDES(fileTableLock_);
  std::vector<std::shared_ptr<WorkspaceFile>> EnterFilesInFolders(FilesMadeInFolders files)
      TAVRIN_EXCLUDES(fileTableLock_);
  // The folder of the file's name (the root for a file at the top), made when new.
  WorkspaceDirectory* GetOrCreateWorkspaceDirectoryForFile(const std::string& workspaceFileName);
  // The folder of that workspace-relative name, made with the folders above it when new; null
  // (logged) when the name lies outside the workspace.
  WorkspaceDirectory* GetOrCreateWorkspaceDirectory(const std::string& workspaceFolderName)
      TAVRIN_EXCLUDES(directoryTableLock_);
  // Room in the file table for that many more files.
  void ReserveFiles(std::size_t count) TAVRIN_EXCLUDES(fileTableLock_);
  // Takes the file out of the model when nothing holds it there any more (not on the depot, not
  // on disk, not marked for add by another user), and the folders it leaves empty (a link's root
  // folder stays).
  void RemoveWorkspaceFileIfNecessary(const std::shared_ptr<WorkspaceFile>& file)
      TAVRIN_EXCLUDES(fileTableLock_, directoryTableLock_);
  // A link for each entry of the map (none without a map), then each link nested in the links
  // whose folder holds its folder.
  void SetupRepositoryLinks(const RepositoryMap* map);
  // A new link whose root is the folder of that name (made when new); null (logged) when the name
  // lies outside the workspace.
  std::shared_ptr<RepositoryLink> SetupRepositoryLink(const std::string& repository, const std::string& branch,
                                                      const std::string& workspaceName) TAVRIN_EXCLUDES(linkListLock_);
  // The revision limits of the old rules leave the files of every link, those of the new rules
  // take their place.
  void ReEvaluateFileRevisions(const ServerRules* oldRules, const ServerRules* newRules);

  // A workspace-relative name as a checked path beneath the workspace; nothing (logged, naming
  // what the name is) when it is not one. Any thread.
  std::optional<RelativePath> Confine(const std::string& workspaceName, const char* what) const;

 private:
  std::shared_ptr<WorkspaceFile> MakeFile(const std::string& workspaceName, WorkspaceDirectory& parent,
                                          std::uint64_t wuid, std::uint64_t ruid) TAVRIN_EXCLUDES(fileTableLock_);

  // The flags of the link, the ignore rules and the revision limits, and the access level, of a file
  // made in `parent`: the part of making a file that needs no table. `ruleSet` is the parent's rule
  // set (RuleSet), read once for the files of one folder.
  void MarkNewFile(WorkspaceFile& file, WorkspaceDirectory& parent, const RepositoryLink::SessionData* session,
                   const WorkspaceIgnoreRuleSet* ruleSet);

  ModelHost& host_;
  std::shared_ptr<WorkspaceDirectory> root_;
  mutable Mutex fileTableLock_;
  FileTable files_ TAVRIN_GUARDED_BY(fileTableLock_);
  mutable Mutex directoryTableLock_;
  std::unordered_map<std::uint64_t, std::shared_ptr<WorkspaceDirectory>> directories_
      TAVRIN_GUARDED_BY(directoryTableLock_);
  mutable Mutex linkListLock_;
  std::vector<std::shared_ptr<RepositoryLink>> links_ TAVRIN_GUARDED_BY(linkListLock_);
};

}  // namespace tavrin

#pragma once
// What the workspace's store (the revision tables and their journal, the repository change lists,
// their folder history and tags) takes from its workspace: a narrow view of it, so that the store
// owns its tables and never reaches into the workspace's. The workspace hands one to the store
// (WorkspaceHosts.cpp).
//
// Thread contract: each member says which thread may call it. None is called with a lock of the
// store held.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/base/LogManager.h"

namespace tavrin {

class RepositoryLink;
class WorkspaceDirectory;
class WorkspaceFile;
struct NewFileInFolder;
struct FilesMadeInFolders;

class StoreHost {
 public:
  virtual ~StoreHost() = default;

  // "<application data>workspaces/<name>/", with the trailing "/"; set before the worker starts and
  // fixed after. Any thread.
  virtual const std::string& MetadataRoot() const = 0;
  // Null before the workspace is initialized. Any thread.
  virtual const LogManager::AotLog* Logger() const = 0;
  // Whether the revision tables are written at all (the start parameters allow it and the
  // workspace is not deleted). Any thread.
  virtual bool WritesFileRevisions() const = 0;
  // Whether the start parameters let the workspace write its metadata files, and whether it writes
  // them now (not once the workspace is deleted). Any thread.
  virtual bool SavesMetadata() const = 0;
  virtual bool WritesMetadata() const = 0;
  // The newest change-list Id the repository link of that UID has kept in its batches; none when
  // the workspace has no such link. Worker.
  virtual std::optional<std::uint64_t> LinkMostRecentChangeListId(std::uint64_t linkUID) const = 0;

  // ---- Model lookups (any thread) ----
  virtual std::vector<std::shared_ptr<RepositoryLink>> Links() const = 0;
  virtual std::shared_ptr<WorkspaceFile> FileByWUID(std::uint64_t wuid) const = 0;

  // ---- Model changes (worker) ----
  // The folder of that workspace-relative name, made with the folders above it when new; null
  // (logged) when the name lies outside the workspace.
  virtual WorkspaceDirectory* GetOrCreateDirectory(const std::string& workspaceFolderName) = 0;
  // The file of that workspace-relative name, made (in `parent` when given) when new; null (logged)
  // when refused as outside the workspace.
  virtual std::shared_ptr<WorkspaceFile> GetOrCreateFile(const std::string& workspaceName,
                                                         WorkspaceDirectory* parent) = 0;
  // Files the model does not hold yet, each named as its folder's name (a folder the model holds)
  // and one component, whose repository identifiers the caller knows: made without a lookup first,
  // in order, the files (or null where refused, logged) in that order. The start-up makes a change
  // list's run of files added at their first revision so, in three steps: MakeFilesInFolders (any
  // thread); EnterFilesInLinks (the links' tables and the model's file table), which may run on a
  // thread of the worker's while the worker waits for it before anything else looks in or changes
  // those tables (one call at a time, in the order of entering); then EnterFilesInFolders on the
  // worker.
  virtual FilesMadeInFolders MakeFilesInFolders(std::vector<NewFileInFolder> files) = 0;
  virtual void EnterFilesInLinks(FilesMadeInFolders& files) = 0;
  virtual std::vector<std::shared_ptr<WorkspaceFile>> EnterFilesInFolders(FilesMadeInFolders files) = 0;
  // Room in the file tables for that many more files.
  virtual void ReserveFiles(std::size_t count) = 0;
  // A received rename gave the file another letter case: the disk file still under the old name
  // takes the new one.
  virtual void FollowRenameOnDisk(const std::string& oldName, const WorkspaceFile& file) = 0;
  // Reconciles the file with the disk.
  virtual void ReconcileFile(WorkspaceFile& file) = 0;
  // The workspace's most recent change-list Id becomes at least `id` (in memory; the settings
  // file is not written).
  virtual void NoteMostRecentChangeListId(std::uint64_t id) = 0;
  // Tells the views that the change lists and files changed.
  virtual void RaiseChangeListsUpdated() = 0;
};

}  // namespace tavrin

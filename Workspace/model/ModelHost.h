#pragma once
// What the workspace's model (its tree, tables and repository links) takes from its workspace: a
// narrow view of it, so that the model owns its tables and never reaches into the workspace's. The
// workspace hands one to the model (WorkspaceHosts.cpp).
//
// Thread contract: each member says which thread may call it. ComputeAccessLevel is called with the
// model's folder-table lock held; the others with none of the model's locks held.
#include <cstdint>
#include <string>

#include "Common/base/LogManager.h"

namespace tavrin {

class RepositoryLink;

class ModelHost {
 public:
  virtual ~ModelHost() = default;

  // Null before the workspace is initialized. Any thread.
  virtual const LogManager::AotLog* Logger() const = 0;
  // "<application data>workspaces/<name>/", with the trailing "/"; set before the worker starts and
  // fixed after. Any thread.
  virtual const std::string& MetadataRoot() const = 0;
  // Whether the start parameters let a repository link write its metadata files. Any thread.
  virtual bool SavesMetadata() const = 0;
  // The access level the signed-in user has on a node of the link (ruid 0: the link's branch),
  // from the link's rules, else the parent's level (disk/Reconciler.h). It may take the link's
  // session lock and the workspace's session lock, one at a time. Worker.
  virtual std::uint32_t ComputeAccessLevel(RepositoryLink* link, std::uint64_t ruid, bool isFolder,
                                           std::uint32_t parentLevel) const = 0;
};

}  // namespace tavrin

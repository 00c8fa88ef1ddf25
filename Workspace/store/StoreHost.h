#pragma once
// What the workspace's store (the revision tables and their journal, under the metadata folder)
// takes from its workspace: a narrow view of it, so that the store owns its tables and never
// reaches into the workspace's. The workspace hands one to the store (WorkspaceHosts.cpp).
//
// Thread contract: each member says which thread may call it. None is called with a lock of the
// store held.
#include <cstdint>
#include <optional>
#include <string>

#include "Common/base/LogManager.h"

namespace tavrin {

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
  // The newest change-list Id the repository link of that UID has kept in its batches; none when
  // the workspace has no such link. Worker.
  virtual std::optional<std::uint64_t> LinkMostRecentChangeListId(std::uint64_t linkUID) const = 0;
};

}  // namespace tavrin

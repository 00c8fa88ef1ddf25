// Lookups of the submitted history that the workspace keeps: change lists by Id and the change
// lists that touched a folder. Both read the tables under their own locks, so any thread may ask.
#include "Workspace/Workspace.h"

namespace tavrin {

std::shared_ptr<ChangeList> Workspace::GetChangeListById(std::uint64_t id) const {
  if (id == 0) return nullptr;
  return GetRepositoryChangeList(id);
}

std::vector<std::uint64_t> Workspace::GetChangeListHistoryForDirectory(std::uint64_t directoryWUID) const {
  return GetDirectoryHistory(directoryWUID);
}

}  // namespace tavrin

// Lookups of the submitted history that the workspace keeps: change lists by Id, the greatest
// known Id not above a bound, and the change lists that touched a folder. Each reads the tables
// under their own locks, so any thread may ask.
#include "Workspace/Workspace.h"

#include <algorithm>
#include <iterator>

namespace tavrin {

std::shared_ptr<ChangeList> Workspace::GetChangeListById(std::uint64_t id) const {
  if (id == 0) return nullptr;
  return GetRepositoryChangeList(id);
}

std::uint64_t Workspace::GetGreatestKnownChangeListIdNotAbove(std::uint64_t id) const {
  if (id == 0) return 0;
  std::uint64_t greatest = 0;
  std::lock_guard guard(repositoryCLLock_);
  for (const auto& [link, table] : linkChangeLists_) {
    auto above = table.upper_bound(id);
    if (above == table.begin()) continue;
    greatest = std::max(greatest, std::prev(above)->first);
  }
  return greatest;
}

std::vector<std::uint64_t> Workspace::GetChangeListHistoryForDirectory(std::uint64_t directoryWUID) const {
  return GetDirectoryHistory(directoryWUID);
}

}  // namespace tavrin

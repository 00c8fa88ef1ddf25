#pragma once
// The files a file-operation request acts on: its selection of folders and files made into the
// files in selection order, and those files grouped by the repository link that holds them.
#include <cstdint>
#include <memory>

#include "Common/Json/JsonTypes.h"

namespace tavrin {

class RepositoryLink;
class WorkspaceFile;

// Files by WUID, in the order the selection gave them.
using FileSelection = OrderedMap<std::uint64_t, std::shared_ptr<WorkspaceFile>>;

// One link's share of a selection.
struct RepositoryLinkAndFiles {
  std::shared_ptr<RepositoryLink> Link;
  FileSelection Files;
};

}  // namespace tavrin

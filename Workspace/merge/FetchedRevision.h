#pragma once
// One revision of a workspace file fetched into a private folder of its own, to be copied over the
// workspace file (undoing a revision, applying the reverse of one) or into a merge session's
// storage (the inputs and outputs of its merges). The folder is made with mkdtemp, mode 0700,
// below "<metadata root>undo/": no other local user can place a link there first, and it is not
// the shared temporary folder, which compare, merge and accept empty. The folder and what it holds
// go with the object.
//
// Thread contract: worker only, inside the request the fetch runs for.
#include <cstdint>
#include <string>

#include "Common/base/TavrinResult.h"
#include "Common/files/ScopedFolder.h"
#include "Workspace/merge/MergeHost.h"

namespace tavrin {

class FetchedRevision {
 public:
  // Ok with Path() naming the fetched file; Failed with the reason otherwise.
  TavrinResult Fetch(MergeHost& host, RepositoryLink& link, const WorkspaceFile& file, std::uint32_t revision,
                     Request& request);
  // Pulls the revision of the workspace-relative file (by its repository RUID): the pull's own
  // result (Failed with the reason when no folder could be made); once it is Ok, Path() names the
  // pulled file, or is empty when the file did not arrive.
  TavrinResult Pull(MergeHost& host, RepositoryLink& link, const std::string& workspaceName, std::uint64_t ruid,
                    std::uint32_t revision, Request& request);
  const std::string& Path() const { return path_; }

 private:
  ScopedFolder folder_;
  std::string path_;
};

}  // namespace tavrin

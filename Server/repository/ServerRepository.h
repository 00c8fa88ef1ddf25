#pragma once
// What the server engine asks of a loaded repository: its name and branches, a queue onto its
// own thread, the identifiers its branches have used, and its shutdown. The server holds the
// repositories it loaded from "Repos/" in this form; a server without repositories holds none.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrin {

class RequestContext;

class ServerRepository {
 public:
  virtual ~ServerRepository() = default;

  virtual const std::string& Name() const = 0;
  // Branch names compare as the repository's storage does.
  virtual bool HasBranch(const std::string& branchName) const = 0;
  virtual std::vector<std::string> BranchNames() const = 0;

  // Where a branch starts and how far it has come.
  struct BranchHead {
    std::string ParentBranchName;
    std::uint64_t RootRevisionCLID = 0;
    std::uint64_t LatestCLID = 0;  // the newest change list readers see (none held back)
  };
  // The head of the branch of that exact name; false when there is none. Any thread.
  virtual bool ReadBranchHead(const std::string& branchName, BranchHead& head) const = 0;

  // Hands a request to the repository's thread, which completes it.
  virtual void AddRequest(const std::shared_ptr<RequestContext>& context) = 0;

  // Raises nextServerId above every change-list id its branches used and nextFileOpId above
  // every file-operation id.
  virtual void RestoreIdentifiers(std::uint64_t& nextServerId, std::int64_t& nextFileOpId) const = 0;

  // Ends the repository's thread (waits for it).
  virtual void Shutdown() = 0;
};

}  // namespace tavrin

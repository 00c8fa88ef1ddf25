/*
 * Maps the four status records to their JSON members and answers two lookups over the tree of
 * servers, repositories and branches. Each contract is built on first use and kept in a
 * function-local static, so later calls return the same object. Both lookups go through
 * FindRepository, which stops at the first missing level, so a partly filled record gives a
 * default instead of a failure. No lock is taken here; the caller must keep the record from
 * changing during a call.
 */
#include "FileServer/FileServerStatus.h"

namespace tavrin {

TAVRIN_JSON_CONTRACT(FileServerBranchStatus) {
  // The quoted names are the JSON keys; after a rename, files written earlier no longer match the
  // member.
  static const auto& info = json::RecordContract<FileServerBranchStatus>("BranchStatus")
                                .Member("CLID", &FileServerBranchStatus::CLID)
                                .Member("Name", &FileServerBranchStatus::Name)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileServerRepositoryStatus) {
  static const auto& info = json::RecordContract<FileServerRepositoryStatus>("RepositoryStatus")
                                .Member("Name", &FileServerRepositoryStatus::Name)
                                .Member("Access", &FileServerRepositoryStatus::Access)
                                .Member("Branches", &FileServerRepositoryStatus::Branches)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileServerServerStatus) {
  static const auto& info = json::RecordContract<FileServerServerStatus>("ServerStatus")
                                .Member("Name", &FileServerServerStatus::Name)
                                .Member("Repositories", &FileServerServerStatus::Repositories)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileServerStatus) {
  static const auto& info = json::RecordContract<FileServerStatus>("FileServerStatus")
                                .Member("Name", &FileServerStatus::Name)
                                .Member("Servers", &FileServerStatus::Servers)
                                .Member("FSEndpointBindings", &FileServerStatus::FSEndpointBindings)
                                .Build();
  return info;
}

namespace {

// Returns null when a map or an entry on the way is missing. The result points into status, so it
// must not be used after that record changes.
const FileServerRepositoryStatus* FindRepository(const FileServerStatus& status, std::string_view server,
                                                 std::string_view repository) {
  if (!status.Servers) return nullptr;
  const FileServerServerStatus* serverStatus = status.Servers->Find(std::string(server));
  if (!serverStatus || !serverStatus->Repositories) return nullptr;
  return serverStatus->Repositories->Find(std::string(repository));
}

}  // namespace

FileServerAccess FileServerStatus::GetRepositoryAccess(std::string_view server, std::string_view repository) const {
  const FileServerRepositoryStatus* found = FindRepository(*this, server, repository);
  return found ? found->Access : FileServerAccess::NoAccess;
}

std::uint64_t FileServerStatus::GetLatestAvailableCLID(std::string_view server, std::string_view repository,
                                                       std::string_view branch) const {
  const FileServerRepositoryStatus* found = FindRepository(*this, server, repository);
  // A missing server, repository or branch gives 0, which a caller cannot tell from a branch
  // recorded at 0.
  if (!found || !found->Branches) return 0;
  const FileServerBranchStatus* branchStatus = found->Branches->Find(std::string(branch));
  return branchStatus ? branchStatus->CLID : 0;
}

}  // namespace tavrin

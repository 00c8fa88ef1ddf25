#pragma once
// What a file server keeps of its servers in "fs.json" beneath its root folder: for each server
// the repositories it serves, the access it has to each and the last change list it holds of
// each branch, and the endpoints through which it reaches the other file servers.
//
// Plain records (no lock): TavrinFileServer guards its copy with its status lock.
#include <cstdint>
#include <optional>
#include <string>

#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"
#include "TavrinSCM/fileserver/FileServerRecords.h"

namespace tavrin {

struct FileServerBranchStatus : json::Record {
  std::uint64_t CLID = 0;  // the branch's last change list held by this file server
  std::optional<std::string> Name;
};
TAVRIN_JSON_CONTRACT(FileServerBranchStatus);

struct FileServerRepositoryStatus : json::Record {
  std::optional<std::string> Name;
  FileServerAccess Access = FileServerAccess::NoAccess;  // this file server's access to the repository
  std::optional<OrderedMap<std::string, FileServerBranchStatus>> Branches =
      OrderedMap<std::string, FileServerBranchStatus>();
};
TAVRIN_JSON_CONTRACT(FileServerRepositoryStatus);

struct FileServerServerStatus : json::Record {
  std::optional<std::string> Name;
  std::optional<OrderedMap<std::string, FileServerRepositoryStatus>> Repositories =
      OrderedMap<std::string, FileServerRepositoryStatus>();
};
TAVRIN_JSON_CONTRACT(FileServerServerStatus);

struct FileServerStatus : json::Record {
  static constexpr std::string_view FileName = "fs.json";

  std::optional<std::string> Name;  // the file server's name
  std::optional<OrderedMap<std::string, FileServerServerStatus>> Servers =
      OrderedMap<std::string, FileServerServerStatus>();
  // File-server name -> "host:port" through which this file server reaches it.
  std::optional<OrderedMap<std::string, std::string>> FSEndpointBindings = OrderedMap<std::string, std::string>();

  // The access recorded for the repository of the server; NoAccess when either is missing.
  FileServerAccess GetRepositoryAccess(std::string_view server, std::string_view repository) const;
  // The branch's last change list held; 0 when missing.
  std::uint64_t GetLatestAvailableCLID(std::string_view server, std::string_view repository,
                                       std::string_view branch) const;
};
TAVRIN_JSON_CONTRACT(FileServerStatus);

}  // namespace tavrin

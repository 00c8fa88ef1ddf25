#pragma once
// The file servers of a server: their records, the access each has to each repository, and the
// file-server database that the server keeps and hands to every branch, file server and client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"
#include "Common/base/TavrinResult.h"
#include "Common/crypto/TavrinKey.h"

namespace tavrin {

// A list of texts whose entries may be null (as received; validation refuses null entries).
using NullableStringList = std::vector<std::optional<std::string>>;

enum class FileServerAccess : std::int32_t {
  NoAccess = 0,
  Backup = 1,
  Secondary = 2,
  Primary = 3,
};
// The member's name ("NoAccess", "Backup", "Secondary", "Primary"; "Unknown" for other values).
const char* FileServerAccessName(FileServerAccess access);

// One file server.
struct FileServerInfo : json::Record {
  std::optional<std::string> Name;  // also the user name under which it logs in
  bool BackupServer = false;
  std::optional<NullableStringList> Endpoints = NullableStringList();  // "host:port" texts

  friend bool operator==(const FileServerInfo& a, const FileServerInfo& b) {
    return a.Name == b.Name && a.BackupServer == b.BackupServer && a.Endpoints == b.Endpoints;
  }
};
TAVRIN_JSON_CONTRACT(FileServerInfo);

// The file servers of one repository: file-server name (ordinal, case-sensitive) -> access.
struct FileServerRepositoryBindings : json::Record {
  std::optional<std::string> RepositoryName;
  std::optional<OrderedMap<std::string, FileServerAccess>> AccessPerFS = OrderedMap<std::string, FileServerAccess>();

  // The first file server (in map order) with Primary access, or null.
  std::optional<std::string> GetPrimaryFSName() const;
  // Every file server with Secondary access, in map order.
  std::vector<std::string> GetSecondaryFSNames() const;

  friend bool operator==(const FileServerRepositoryBindings& a, const FileServerRepositoryBindings& b) {
    return a.RepositoryName == b.RepositoryName && a.AccessPerFS == b.AccessPerFS;
  }
};
TAVRIN_JSON_CONTRACT(FileServerRepositoryBindings);

// Every file server of a server and their bindings to repositories.
struct FileServerDatabase : json::Record {
  static constexpr std::string_view FileName = "FileServerDatabase.json";
  // The file server that every server runs in its own process; it cannot be deleted.
  static constexpr std::string_view DefaultFileServerName = "FS-DEFAULT";

  std::optional<std::vector<FileServerInfo>> FileServers = std::vector<FileServerInfo>();
  std::optional<std::vector<FileServerRepositoryBindings>> RepositoryBindings =
      std::vector<FileServerRepositoryBindings>();

  // The first file server named `name` (ordinal), or null.
  const FileServerInfo* GetFileServerInfo(std::string_view name) const;
  FileServerInfo* GetFileServerInfo(std::string_view name);
  // Appends the record; FileServerAlreadyExists when a file server has its name.
  TavrinResult AddFileServer(FileServerInfo info);
  // The file server named info.Name takes info's endpoints and backup flag; FileServerDoesNotExist
  // when there is none. A record without an endpoint list keeps the endpoints it has.
  TavrinResult UpdateFileServerInfo(const FileServerInfo& info);
  // Removes the file server and its entry from every repository's bindings.
  TavrinResult DeleteFileServer(std::string_view name);
  // The bindings of the repository (ordinal name), or null.
  const FileServerRepositoryBindings* GetFileServerRepositoryBindings(std::string_view repository) const;
  FileServerRepositoryBindings* GetFileServerRepositoryBindings(std::string_view repository);
  void RemoveRepositoryBindings(std::string_view repository);
  // Sets the access of a file server to a repository; a repository has at most one primary file
  // server. FileServerDoesNotExist, FileServerPrimaryAccessAlreadyTaken.
  TavrinResult SetFileServerAccessToRepository(std::string_view fsName, std::string_view repository,
                                               FileServerAccess access);
  // The records of the file servers bound to the repository as Primary or Secondary, in binding
  // order, skipping names without a record; nothing when the repository has no bindings.
  std::optional<std::vector<FileServerInfo>> FetchAllFileServersForRepository(std::string_view repository) const;

  friend bool operator==(const FileServerDatabase& a, const FileServerDatabase& b) {
    return a.FileServers == b.FileServers && a.RepositoryBindings == b.RepositoryBindings;
  }
};
TAVRIN_JSON_CONTRACT(FileServerDatabase);

// A file server named in a repository's information, with the key it registered.
struct FSLink {
  std::optional<std::string> FSName;
  std::optional<TavrinKey> FSKey;  // secret

  friend bool operator==(const FSLink& a, const FSLink& b) { return a.FSName == b.FSName && a.FSKey == b.FSKey; }
};
TAVRIN_JSON_CONTRACT(FSLink);

}  // namespace tavrin

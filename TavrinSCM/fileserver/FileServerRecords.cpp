/*
 * Keeps the list of file servers and, for each bound repository, the access each server has to it,
 * with the JSON contracts of these records. Lookups scan the lists and return pointers into them,
 * or null; the edits build on those lookups and report refusals as result codes. The two lists are
 * linked by server name alone, so deleting a server also has to clear its name from the bindings.
 * A pointer from a lookup must not be used after an edit that adds to or erases from the same
 * list. There is no locking here.
 */
#include "TavrinSCM/fileserver/FileServerRecords.h"

#include <algorithm>

namespace tavrin {

const char* FileServerAccessName(FileServerAccess access) {
  // There is no default label, so compilers that check enum switches can warn when an enumerator
  // lacks a case.
  switch (access) {
    case FileServerAccess::NoAccess:
      return "NoAccess";
    case FileServerAccess::Backup:
      return "Backup";
    case FileServerAccess::Secondary:
      return "Secondary";
    case FileServerAccess::Primary:
      return "Primary";
  }
  // Reached by a value that matches no case, such as one cast from an integer. Like the other
  // results this is a string literal, so the caller never frees it.
  return "Unknown";
}

TAVRIN_JSON_CONTRACT(FileServerInfo) {
  static const auto& info = json::RecordContract<FileServerInfo>("FileServerInfo")
                                .Member("Name", &FileServerInfo::Name)
                                .Member("BackupServer", &FileServerInfo::BackupServer)
                                .Member("Endpoints", &FileServerInfo::Endpoints)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileServerRepositoryBindings) {
  static const auto& info = json::RecordContract<FileServerRepositoryBindings>("FileServerRepositoryBindings")
                                .Member("RepositoryName", &FileServerRepositoryBindings::RepositoryName)
                                .Member("AccessPerFS", &FileServerRepositoryBindings::AccessPerFS)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileServerDatabase) {
  static const auto& info = json::RecordContract<FileServerDatabase>("FileServerDatabase")
                                .Member("FileServers", &FileServerDatabase::FileServers)
                                .Member("RepositoryBindings", &FileServerDatabase::RepositoryBindings)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FSLink) {
  // FSKey is registered with the json::Secret marker, which no other member in these contracts
  // has; keep it when editing the list.
  static const auto& info = json::RecordContract<FSLink>("FSLink")
                                .Member("FSName", &FSLink::FSName)
                                .Member("FSKey", &FSLink::FSKey, json::Secret)
                                .Build();
  return info;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> FileServerRepositoryBindings::GetPrimaryFSName() const {
  // Returns the first Primary entry; SetFileServerAccessToRepository refuses a second one. A
  // missing map and a map without a Primary both give null.
  if (AccessPerFS) {
    for (const auto& [name, access] : *AccessPerFS)
      if (access == FileServerAccess::Primary) return name;
  }
  return std::nullopt;
}

std::vector<std::string> FileServerRepositoryBindings::GetSecondaryFSNames() const {
  // Names come in the map's order; the list is empty both without a map and without a Secondary.
  std::vector<std::string> names;
  if (AccessPerFS) {
    for (const auto& [name, access] : *AccessPerFS)
      if (access == FileServerAccess::Secondary) names.push_back(name);
  }
  return names;
}

// ---------------------------------------------------------------------------------------------

const FileServerInfo* FileServerDatabase::GetFileServerInfo(std::string_view name) const {
  if (!FileServers) return nullptr;
  // The comparison is exact, including case. An entry without a Name matches nothing, not even an
  // empty search text.
  for (const FileServerInfo& info : *FileServers)
    if (info.Name && *info.Name == name) return &info;
  return nullptr;
}

FileServerInfo* FileServerDatabase::GetFileServerInfo(std::string_view name) {
  // Casting const away is sound because this overload runs on a non-const object.
  return const_cast<FileServerInfo*>(static_cast<const FileServerDatabase&>(*this).GetFileServerInfo(name));
}

TavrinResult FileServerDatabase::AddFileServer(FileServerInfo info) {
  if (GetFileServerInfo(info.Name.value_or(""))) return TavrinResult(ResultCode::FileServerAlreadyExists);
  if (!FileServers) FileServers.emplace();
  // Appending may move the whole list, which invalidates pointers that GetFileServerInfo returned
  // earlier.
  FileServers->push_back(std::move(info));
  return TavrinResult();
}

TavrinResult FileServerDatabase::UpdateFileServerInfo(const FileServerInfo& info) {
  FileServerInfo* existing = GetFileServerInfo(info.Name.value_or(""));
  if (!existing) return TavrinResult(ResultCode::FileServerDoesNotExist);
  // Null Endpoints means "leave as they are", whereas BackupServer is overwritten on each update,
  // so the caller must always fill it in.
  if (info.Endpoints) existing->Endpoints = info.Endpoints;
  existing->BackupServer = info.BackupServer;
  return TavrinResult();
}

TavrinResult FileServerDatabase::DeleteFileServer(std::string_view name) {
  const FileServerInfo* existing = GetFileServerInfo(name);
  if (!existing) return TavrinResult(ResultCode::FileServerDoesNotExist);
  // Copied before the erase because `name` may be a view of the Name of the very entry being
  // removed.
  const std::string key(name);
  // The pointer's distance from the start of the list is the index: the third entry gives 2, so
  // begin() + 2 is erased. A non-null result also proves that FileServers is present.
  FileServers->erase(FileServers->begin() + (existing - FileServers->data()));
  // Without this a deleted Primary would keep its place, and giving another server Primary access
  // would fail with FileServerPrimaryAccessAlreadyTaken. The binding itself stays, even if its map
  // becomes empty.
  if (RepositoryBindings) {
    for (FileServerRepositoryBindings& bindings : *RepositoryBindings)
      if (bindings.AccessPerFS) bindings.AccessPerFS->erase(key);
  }
  return TavrinResult();
}

const FileServerRepositoryBindings* FileServerDatabase::GetFileServerRepositoryBindings(
    std::string_view repository) const {
  if (!RepositoryBindings) return nullptr;
  for (const FileServerRepositoryBindings& bindings : *RepositoryBindings)
    if (bindings.RepositoryName && *bindings.RepositoryName == repository) return &bindings;
  return nullptr;
}

FileServerRepositoryBindings* FileServerDatabase::GetFileServerRepositoryBindings(std::string_view repository) {
  return const_cast<FileServerRepositoryBindings*>(
      static_cast<const FileServerDatabase&>(*this).GetFileServerRepositoryBindings(repository));
}

void FileServerDatabase::RemoveRepositoryBindings(std::string_view repository) {
  const FileServerRepositoryBindings* bindings = GetFileServerRepositoryBindings(repository);
  // A repository without bindings is silently accepted.
  if (bindings) RepositoryBindings->erase(RepositoryBindings->begin() + (bindings - RepositoryBindings->data()));
}

TavrinResult FileServerDatabase::SetFileServerAccessToRepository(std::string_view fsName, std::string_view repository,
                                                                 FileServerAccess access) {
  // Checked first so that an unknown server does not leave a new binding behind.
  if (!GetFileServerInfo(fsName)) return TavrinResult(ResultCode::FileServerDoesNotExist);
  FileServerRepositoryBindings* bindings = GetFileServerRepositoryBindings(repository);
  if (!bindings) {
    if (!RepositoryBindings) RepositoryBindings.emplace();
    FileServerRepositoryBindings made;
    made.RepositoryName = std::string(repository);
    RepositoryBindings->push_back(std::move(made));
    // Taken after the append, since push_back may move the entries.
    bindings = &RepositoryBindings->back();
  }
  if (!bindings->AccessPerFS) bindings->AccessPerFS.emplace();
  // The server's own entry is skipped, so setting Primary again succeeds. If A is Primary, B is
  // refused until A is given another access. A binding or map made just above is empty and cannot
  // fail here, so a refusal changes no access.
  if (access == FileServerAccess::Primary) {
    for (const auto& [name, current] : *bindings->AccessPerFS)
      if (current == FileServerAccess::Primary && name != fsName)
        return TavrinResult(ResultCode::FileServerPrimaryAccessAlreadyTaken);
  }
  // NoAccess is stored as an entry like the other values, not treated as a removal.
  bindings->AccessPerFS->InsertOrAssign(std::string(fsName), access);
  return TavrinResult();
}

std::optional<std::vector<FileServerInfo>> FileServerDatabase::FetchAllFileServersForRepository(
    std::string_view repository) const {
  const FileServerRepositoryBindings* bindings = GetFileServerRepositoryBindings(repository);
  // Null means the repository has no binding; an empty list means it has one but no server
  // qualifies.
  if (!bindings) return std::nullopt;
  std::vector<FileServerInfo> found;
  if (bindings->AccessPerFS) {
    for (const auto& [name, access] : *bindings->AccessPerFS) {
      // With A Primary, B Backup and C Secondary, A and C are returned.
      if (access != FileServerAccess::Primary && access != FileServerAccess::Secondary) continue;
      // Names without a server record are left out. The result holds copies, so later edits to the
      // database do not affect it.
      if (const FileServerInfo* info = GetFileServerInfo(name)) found.push_back(*info);
    }
  }
  return found;
}

}  // namespace tavrin

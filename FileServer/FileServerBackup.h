#pragma once
// The backup mirror of a server's own files beneath a file server's root: "Backup/<server>/" in
// the layout of the server's storage folder.
//
//   TavrinServer.json, UserDatabase.json, FileServerDatabase.json, Rules.json, RepositoryMaps.json
//   keys                                         the user keys as the server sends them (encrypted)
//   Repos/<repository>/<repository>.json         repositories the file server holds
//   Stashes/<GUID>.json, Stashes/Attachments/<GUID>.json
//   <path given by the server>                   change-list metadata files
//   Repos/<repository>/Branches/<branch>/ChangeLists/<Id/1000>/<Id/100>/<Id>.json
//                                                change lists the file server has synchronised
//
// Names from the server are joined only as checked path components (metadata paths as checked
// relative paths holding no ".."), beneath the mirror and without following a link out of it; a
// refused name is logged and skipped, and the rest is still written. Each file is replaced through
// a synced temporary file and a rename: a crash leaves the old text or the new one. Texts are
// never logged.
//
// Thread contract: the functions keep no state; callers serialise writes to one mirror (the file
// server's worker thread).
#include <set>
#include <string>

#include "Common/base/LogManager.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "TavrinSCM/repository/ChangeList.h"

namespace tavrin::FileServerBackup {

// "<root>Backup/<server>/", or empty when the server's name cannot name a folder.
std::string MirrorRootPath(const std::string& root, const std::string& serverName);

// Writes the server's backup data into the mirror; repository descriptions only for the
// repositories held. Failures and refused names are logged.
void WriteServerBackupData(const std::string& root, const std::string& serverName,
                           const std::set<std::string>& heldRepositories, const GetServerBackupDataResult& data,
                           const LogManager::AotLog& logger);

// Writes one change list of a branch; false (logged) when a name is refused or the file cannot be
// written.
bool WriteChangeList(const std::string& root, const std::string& serverName, const std::string& repository,
                     const std::string& branch, const ChangeList& list, const LogManager::AotLog& logger);

}  // namespace tavrin::FileServerBackup

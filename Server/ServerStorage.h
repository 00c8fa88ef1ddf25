#pragma once
// The server's storage folder: "<ServerLocation>/<ServerName>/" and the files below it. Every file
// is written with the safe save (".tmp", ".backup", rename) and read with the ".backup" fallback,
// so an interrupted save leaves the previous or the new content. The folder is owner-only (0700);
// the "keys" file is encrypted with the data key and owner-only (0600).
//
// Thread contract: the paths are set once by Open on the server worker; loads and saves may run
// on any thread, a given file from one thread at a time.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Common/crypto/TavrinKey.h"
#include "Common/files/UtilsFiles.h"
#include "Server/ServerFailpoints.h"
#include "TavrinSCM/admin/AccessRules.h"
#include "TavrinSCM/admin/ServerRecords.h"
#include "TavrinSCM/admin/Users.h"
#include "TavrinSCM/fileserver/FileServerRecords.h"
#include "TavrinSCM/repository/RepositoryRecords.h"

namespace tavrin {

class ServerStorage {
 public:
  static constexpr std::string_view kKeysFileName = "keys";
  // Who uploaded each repository map (map name to user name).
  static constexpr std::string_view kRepositoryMapOwnersFileName = "RepositoryMapOwners.json";
  // The certificate the server made for itself when none is configured (see TavrinServer).
  static constexpr std::string_view kCertificateFileName = "certificate";
  // The secret behind the challenges of unknown login names (see TavrinServer).
  static constexpr std::string_view kLoginSecretFileName = "login-secret";
  static constexpr std::string_view kStashFolderName = "Stashes";
  static constexpr std::string_view kReposFolderName = "Repos";

  // The root of a server: "<location>/<name>/" made absolute, "\" turned into "/". The name
  // must be a valid server name (a single folder name: no separator, no "." or "..").
  static bool ComputeRoot(const std::string& location, const std::string& serverName, std::string& root,
                          std::string& error);

  // Sets the root and the data key; touches nothing on disk.
  void Open(std::string root, TavrinKey dataKey);

  const std::string& Root() const { return root_; }
  bool RootExists() const;
  // Creates the root (owner-only) when missing, and takes group and other permissions away from an
  // existing one. False with the reason in error.
  bool EnsureRoot(std::string& error) const;

  std::string ConfigurationPath() const { return root_ + std::string(ServerConfiguration::FileName); }
  std::string IdSequencePath() const { return root_ + std::string(ServerIdContainer::FileName); }
  std::string UserDatabasePath() const { return root_ + std::string(UserDatabase::FileName); }
  std::string FileServerDatabasePath() const { return root_ + std::string(FileServerDatabase::FileName); }
  std::string RulesPath() const { return root_ + std::string(ServerRules::FileName); }
  std::string RepositoryMapsPath() const { return root_ + std::string(RepositoryMap::FileName); }
  std::string RepositoryMapOwnersPath() const { return root_ + std::string(kRepositoryMapOwnersFileName); }
  std::string KeysPath() const { return root_ + std::string(kKeysFileName); }
  std::string CertificatePath() const { return root_ + std::string(kCertificateFileName); }
  std::string LoginSecretPath() const { return root_ + std::string(kLoginSecretFileName); }
  std::string StashPath() const { return root_ + std::string(kStashFolderName) + "/"; }
  std::string StashAttachmentsPath() const { return StashPath() + "Attachments/"; }
  std::string ReposPath() const { return root_ + std::string(kReposFolderName) + "/"; }

  // Reads a record (".backup" when the file is missing); none when missing or unreadable.
  template <class T>
  std::unique_ptr<T> Load(const std::string& path) const {
    return Utils::LoadAndDeserializeFromFile<T>(path, std::nullopt, true);
  }
  // The same for a file encrypted with the data key.
  template <class T>
  std::unique_ptr<T> LoadEncrypted(const std::string& path) const {
    return Utils::LoadAndDeserializeFromFile<T>(path, dataKey_, true);
  }

  // Writes a record with the safe save, creating the root first when it is missing.
  template <class T>
  bool Save(const T& record, const std::string& path) const {
    return SaveText(
        path, [&] { return Utils::SerializeJson(record, true); }, false);
  }
  template <class T>
  bool SaveEncrypted(const T& record, const std::string& path) const {
    return SaveText(
        path, [&] { return Utils::SerializeJson(record, true); }, true);
  }

  // A text encrypted with the data key: read (".backup" when the file is missing; none when missing
  // or unreadable) and written with the safe save, owner-only.
  std::optional<std::string> LoadEncryptedText(const std::string& path) const {
    return Utils::LoadTextFromFile(path, dataKey_, true);
  }
  bool SaveEncryptedText(const std::string& path, std::string_view text) const {
    return SaveSerialized(path, text, true);
  }
  // A text written as it stands with the safe save.
  bool SavePlainText(const std::string& path, std::string_view text) const { return SaveSerialized(path, text, false); }

  // The reason of the latest failed save on this thread (for the log line; never holds content).
  static std::string LastSaveError();
  // The words naming the full file system that made the latest save on this thread fail ("the
  // file system mounted at '<mount point>' is full"); nothing when it failed otherwise.
  static std::optional<std::string> LastSaveFullFileSystem();

 private:
  template <class F>
  bool SaveText(const std::string& path, F serialize, bool encrypted) const {
    std::string text;
    try {
      text = serialize();
    } catch (const std::exception& e) {
      SetLastSaveError(std::string("cannot serialize: ") + e.what());
      return false;
    }
    return SaveSerialized(path, text, encrypted);
  }
  bool SaveSerialized(const std::string& path, std::string_view text, bool encrypted) const;
  static void SetLastSaveError(std::string error);

  std::string root_;
  TavrinKey dataKey_;
};

}  // namespace tavrin

#pragma once
// The server host's settings, "DeskServer.json" in the application-data folder: the hosted-server
// fields of the last start that reached Running, the standalone file-server fields of the last
// start that reached a connection, and the interface-language override. Only what worked is saved.
//
// The file is saved safely (a crash leaves the old text or the new one) and owner-only: it holds the
// server and client certificate references, encrypted under the machine's key. A file that is there
// but does not read is set aside under a new name before the defaults replace it.
//
// Thread contract: none; the window uses it on the user-interface thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Common/Json/JsonContract.h"
#include "Common/crypto/CertificateReference.h"
#include "Server/TavrinServer.h"

namespace tavrin::DeskServer {

// The hosted server's fields. The folders default to the application-data folder in force when the
// record is made, followed by "Servers" and "FileServers".
struct ServerConfig : json::Record {
  ServerConfig();
  std::optional<std::string> ServerName = std::string("TAVRIN");
  std::int32_t ServerPort = 8666;
  std::optional<std::string> ServerLocation;
  // The server's CertificateReference, encrypted for this machine (Utils::EncryptForThisMachine).
  std::optional<Bytes> ServerCertificate;
  std::int32_t DefaultFileServerPort = 8667;
  std::optional<std::string> DefaultFileServerLocation;
};
TAVRIN_JSON_CONTRACT(ServerConfig);

// The standalone file server's fields.
struct FileServerConfig : json::Record {
  FileServerConfig();
  std::int32_t FileServerPort = 8669;
  std::optional<std::string> FileServerLocation;
  // The client CertificateReference it presents, encrypted for this machine.
  std::optional<Bytes> FileServerCertificate;
  // The SHA-256 thumbprint of the server certificate that the user trusted (or that of the hosted
  // server) at the last connection: the file server logs in pinned to it.
  std::optional<std::string> ServerCertificateSha256Thumbprint;
};
TAVRIN_JSON_CONTRACT(FileServerConfig);

// The file's top-level record.
struct Configuration : json::Record {
  std::optional<ServerConfig> PreviousConfig = ServerConfig();
  std::optional<FileServerConfig> PreviousFSConfig = FileServerConfig();
  // Culture name of the interface language ("fr-FR"); none: the system's.
  std::optional<std::string> LocalizationCultureOverride;
};
TAVRIN_JSON_CONTRACT(Configuration);

}  // namespace tavrin::DeskServer

namespace tavrin {

// The settings record the window holds, and its file.
class HostSettings {
 public:
  static constexpr const char* kFileName = "DeskServer.json";

  // appDataPath ends in "/".
  explicit HostSettings(std::string appDataPath);

  // The record in the file, read without writing anything (the language at start-up); nothing when
  // the file is missing or does not read.
  static std::unique_ptr<DeskServer::Configuration> Read(const std::string& appDataPath);

  // Reads the file. When it is missing or does not read (it is then set aside first), a new record
  // is held and saved at once; the save's result is returned. True when a record was read.
  bool Load();
  // Writes the held record. False when it could not (logged); the record stays in memory.
  bool Save();

  const std::string& Path() const { return path_; }
  DeskServer::Configuration& Record() { return record_; }
  const DeskServer::Configuration& Record() const { return record_; }

  // The start parameters of a server that reached Running become PreviousConfig, and the file is
  // saved.
  void SaveValidServerConfig(const TavrinServer::InitParams& params);
  // The fields of a standalone file server that reached a connection become PreviousFSConfig (the
  // certificate encrypted for this machine, none without a reference), and the file is saved.
  bool SaveValidFileServerConfig(std::int32_t port, const std::string& location,
                                 const std::optional<CertificateReference>& certificate,
                                 const std::optional<std::string>& serverThumbprint);
  // Stores the language override and saves.
  bool SaveCultureOverride(const std::optional<std::string>& culture);

 private:
  std::string path_;
  DeskServer::Configuration record_;
};

}  // namespace tavrin

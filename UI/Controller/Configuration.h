#pragma once
// The desktop client's settings, "TavrinDC.json" in the application-data folder: automatic
// connection, the language override, the base font size, the remembered connections, the
// workspaces created from this client, the compare and merge tools, the settings' identifier and
// the version-check values. Also the record of "Theme.json".
//
// Every operation that changes a value saves the whole file before it returns. The file is saved
// safely (a crash leaves the old text or the new one) and owner-only (0600, in folders created
// 0700): it holds the remembered client certificates, whose references may carry a certificate
// password (encrypted under the machine's key, but that key is derived from the machine's name).
//
// Thread contract: every operation takes the object's own lock, so the user-interface thread and
// the controller's worker may call them at once; saves are serialised by the same lock. Readers
// get copies.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/base/LogManager.h"
#include "Common/base/Version.h"
#include "Common/crypto/CertificateReference.h"
#include "TavrinSCM/repository/DiffMergeTools.h"
#include "UI/Localization/CultureOverrideSettings.h"

namespace tavrin {

// One remembered successful connection.
struct ConnectionParams {
  std::optional<std::string> Username;
  std::optional<std::string> Server;  // "host:port" as the user entered it
  bool ServerMustProvideTrustedCertificate = false;
  std::optional<std::string> ServerCertificateSha256Thumbprint;
  // The client CertificateReference, encrypted for this machine (Utils::EncryptForThisMachine).
  std::optional<Bytes> ClientCertificate;

  friend bool operator==(const ConnectionParams&, const ConnectionParams&) = default;
};
TAVRIN_JSON_CONTRACT(ConnectionParams);

// One workspace created from this client.
struct RegisteredWorkspaces {
  std::optional<std::string> Name;
  std::optional<std::string> Username;
  std::optional<std::string> Server;
  std::optional<std::string> ServerGUID;

  friend bool operator==(const RegisteredWorkspaces&, const RegisteredWorkspaces&) = default;
};
TAVRIN_JSON_CONTRACT(RegisteredWorkspaces);

class Configuration : public json::Record, public CultureOverrideSettings {
 public:
  // The initial values: AutoConnect on, font size 12, empty lists and tool list, a new Id, the
  // next version check now (local time).
  Configuration();
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;
  // Moves are for the reader only (the object is not yet shared).
  Configuration(Configuration&&) = default;
  Configuration& operator=(Configuration&&) = default;

  // Reads the file. A missing file gives nothing; so does a file that does not read, which is
  // first set aside under a new name (logged) so that the next save cannot destroy it.
  static std::unique_ptr<Configuration> Load(const std::string& path, const LogManager::AotLog* logger);

  // The file (never written to it). Set once by whoever loads or creates the object.
  std::string FilePath() const;
  void SetFilePath(std::string path);

  // Writes the object to FilePath (see the header comment). False when it could not (logged);
  // the values stay in memory.
  bool Save();

  // Remembers the connection at the front of PreviousConnections (an entry of the same server
  // and user, compared exactly, is updated and moved there) and saves.
  void SaveSuccessfulConnection(const std::string& server, const std::string& user, bool mustProvideTrustedCertificate,
                                const CertificateReference* clientCertificate,
                                const std::optional<std::string>& serverSha256Thumbprint);
  // The most recent connection; nothing when none is remembered.
  std::optional<ConnectionParams> GetLastConnectionParams() const;

  bool AutoConnect() const;
  void SetAutoConnect(bool value);
  double FontSize() const;
  void SetFontSize(double size);
  std::optional<std::string> LocalizationCultureOverride() const override;
  // Stores the trimmed name (blank: none) and saves, unless it equals the stored one ignoring case.
  void SetLocalizationCultureOverride(const std::optional<std::string>& name) override;
  // Replaces the held name without saving (its canonical form, once the language piece applied it).
  void SetLocalizationCultureOverrideInMemory(const std::optional<std::string>& name) override;

  std::vector<std::optional<ConnectionParams>> PreviousConnections() const;
  std::vector<std::optional<RegisteredWorkspaces>> Workspaces() const;
  // Appends a registration unless an equal one exists (then nothing is saved).
  void AddWorkspace(const std::string& user, const std::string& server, const std::string& serverGuid,
                    const std::string& name);
  // The first registration whose four values equal these exactly.
  std::optional<RegisteredWorkspaces> DoesWorkspaceExist(const std::optional<std::string>& user,
                                                         const std::optional<std::string>& server,
                                                         const std::optional<std::string>& serverGuid,
                                                         const std::optional<std::string>& name) const;
  // Removes the first registration equal to these and saves; false (nothing saved) when none.
  bool RemoveWorkspace(const std::optional<std::string>& user, const std::optional<std::string>& server,
                       const std::optional<std::string>& serverGuid, const std::optional<std::string>& name);

  DiffMergeTools DiffTools() const;
  void SetDiffTools(DiffMergeTools tools);

  std::string Id() const;
  DateTime NextVersionCheck() const;
  std::optional<Version> LatestVersionAvailable() const;

 private:
  friend TAVRIN_JSON_CONTRACT(Configuration);
  bool SaveLocked();

  std::unique_ptr<std::mutex> lock_ = std::make_unique<std::mutex>();
  std::string filePath_;
  bool autoConnect_ = true;
  std::optional<std::string> localizationCultureOverride_;
  double fontSize_ = 12.0;
  std::optional<std::vector<std::optional<ConnectionParams>>> previousConnections_;
  std::optional<std::vector<std::optional<RegisteredWorkspaces>>> workspaces_;
  std::optional<DiffMergeTools> diffTools_;
  std::optional<std::string> id_;
  DateTime nextVersionCheck_;
  std::optional<Version> latestVersionAvailable_;
};
TAVRIN_JSON_CONTRACT(Configuration);

}  // namespace tavrin

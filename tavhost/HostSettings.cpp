/*
 * Keeps the host's settings as one record in memory, mirrored in a single JSON file. Load fills
 * the record, or starts a default one, and the Save methods each change their own part and then
 * write the whole record. Load therefore has to come before them, or the parts they do not touch
 * are written out as they stand in memory. The contracts map the record's fields to the names used
 * in the file.
 */
#include "tavhost/HostSettings.h"

#include "Common/crypto/LogInToken.h"
#include "Common/files/UtilsFiles.h"

namespace tavrin::DeskServer {

namespace {

// The application-data folder for the defaults of a new record; empty when there is none (the
// host cannot run then, and says so when it starts).
std::string ApplicationData() {
  // The defaults are built in constructors, so a failed lookup is turned into an empty prefix here
  // instead of making it impossible to create a record.
  try {
    return Utils::GetApplicationDataPath();
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace

// The folder names are appended without a separator, so the application-data path must end in one.
// The file server default is the same folder that FileServerConfig starts with.
ServerConfig::ServerConfig()
    : ServerLocation(ApplicationData() + "Servers"), DefaultFileServerLocation(ApplicationData() + "FileServers") {}

FileServerConfig::FileServerConfig() : FileServerLocation(ApplicationData() + "FileServers") {}

TAVRIN_JSON_CONTRACT(ServerConfig) {
  using C = ServerConfig;
  // The quoted names are the keys in the saved file and are matched by case; renaming one cuts
  // existing files off from that field. The contract is built once, on first use.
  static const json::TypeInfo& info = json::RecordContract<C>("ServerConfig")
                                          .Member("ServerName", &C::ServerName)
                                          .Member("ServerPort", &C::ServerPort)
                                          .Member("ServerLocation", &C::ServerLocation)
                                          .Member("ServerCertificate", &C::ServerCertificate, json::Secret)
                                          .Member("DefaultFileServerPort", &C::DefaultFileServerPort)
                                          .Member("DefaultFileServerLocation", &C::DefaultFileServerLocation)
                                          .CaseSensitiveNames()
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileServerConfig) {
  using C = FileServerConfig;
  static const json::TypeInfo& info =
      json::RecordContract<C>("FileServerConfig")
          .Member("FileServerPort", &C::FileServerPort)
          .Member("FileServerLocation", &C::FileServerLocation)
          .Member("FileServerCertificate", &C::FileServerCertificate, json::Secret)
          .Member("ServerCertificateSha256Thumbprint", &C::ServerCertificateSha256Thumbprint)
          .CaseSensitiveNames()
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(Configuration) {
  using C = Configuration;
  static const json::TypeInfo& info = json::RecordContract<C>("Configuration")
                                          .Member("PreviousConfig", &C::PreviousConfig)
                                          .Member("PreviousFSConfig", &C::PreviousFSConfig)
                                          .Member("LocalizationCultureOverride", &C::LocalizationCultureOverride)
                                          .CaseSensitiveNames()
                                          .Build();
  return info;
}

}  // namespace tavrin::DeskServer

namespace tavrin {

// As the file name is appended directly, appDataPath must end in a separator.
HostSettings::HostSettings(std::string appDataPath) : path_(std::move(appDataPath) + kFileName) {}

// Reads the file without touching record_ or path_, and gives null when there is no saved text.
// Unlike Load, it creates no file.
std::unique_ptr<DeskServer::Configuration> HostSettings::Read(const std::string& appDataPath) {
  auto text = Utils::LoadSafelySavedText(appDataPath + kFileName);
  if (!text) return nullptr;
  return Utils::DeserializeFromJsonString<DeskServer::Configuration>(*text);
}

bool HostSettings::Load() {
  auto loaded = Utils::LoadSettingsFile<DeskServer::Configuration>(path_, &LogManager::GetLogger("[DeskServer]"));
  if (loaded) {
    record_ = std::move(*loaded);
    return true;
  }
  // With nothing loaded, the defaults replace the record and are written at once. The result is
  // then Save's, so true does not mean that earlier settings were found.
  record_ = DeskServer::Configuration();
  return Save();
}

bool HostSettings::Save() { return Utils::SaveSettingsFile(record_, path_); }

void HostSettings::SaveValidServerConfig(const TavrinServer::InitParams& params) {
  // The part is created on first use; afterwards the same object is overwritten field by field,
  // and PreviousFSConfig stays as it was.
  if (!record_.PreviousConfig) record_.PreviousConfig.emplace();
  DeskServer::ServerConfig& config = *record_.PreviousConfig;
  config.ServerName = params.ServerName;
  config.ServerPort = params.ServerPort;
  config.ServerLocation = params.ServerLocation;
  config.DefaultFileServerPort = params.DefaultFileServerPort;
  config.DefaultFileServerLocation = params.DefaultFileServerLocation;
  config.ServerCertificate = params.Certificate;
  Save();
}

bool HostSettings::SaveValidFileServerConfig(std::int32_t port, const std::string& location,
                                             const std::optional<CertificateReference>& certificate,
                                             const std::optional<std::string>& serverThumbprint) {
  if (!record_.PreviousFSConfig) record_.PreviousFSConfig.emplace();
  DeskServer::FileServerConfig& config = *record_.PreviousFSConfig;
  config.FileServerPort = port;
  config.FileServerLocation = location;
  // The reference is encrypted before it enters the record, so the file never receives it in plain
  // form. Passing no certificate clears the one stored by an earlier call.
  config.FileServerCertificate = certificate ? Utils::EncryptForThisMachine(*certificate) : std::optional<Bytes>();
  config.ServerCertificateSha256Thumbprint = serverThumbprint;
  return Save();
}

// Passing nullopt removes the override. This changes only the record and the file; the running
// culture is switched by HostLanguage::ApplyFromConfiguration. If saving fails, the record still
// holds the new value.
bool HostSettings::SaveCultureOverride(const std::optional<std::string>& culture) {
  record_.LocalizationCultureOverride = culture;
  return Save();
}

}  // namespace tavrin

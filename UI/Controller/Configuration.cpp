/*
 * Holds the client's settings in memory and writes them to a JSON settings file: past connections,
 * registered workspaces, diff tools and display choices. The contracts at the top map fields to
 * names in that file. Load reads an object and remembers its path; from then on, methods that
 * change a saved setting write the whole object back through SaveLocked while still holding lock_.
 * Getters take the same lock and return copies, so callers never keep a reference into guarded
 * data.
 */
#include "UI/Controller/Configuration.h"

#include <cmath>

#include "Common/crypto/LogInToken.h"
#include "Common/files/UtilsFiles.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"

namespace tavrin {

TAVRIN_JSON_CONTRACT(ConnectionParams) {
  using C = ConnectionParams;
  // The quoted names are what the file contains, so a C++ field can be renamed freely while a
  // changed string no longer matches existing files. ClientCertificate holds the bytes already
  // encrypted by SaveSuccessfulConnection.
  static const json::TypeInfo& info =
      json::RecordContract<C>("ConnectionParams")
          .Member("Username", &C::Username)
          .Member("Server", &C::Server)
          .Member("ServerMustProvideTrustedCertificate", &C::ServerMustProvideTrustedCertificate)
          .Member("ServerCertificateSha256Thumbprint", &C::ServerCertificateSha256Thumbprint)
          .Member("ClientCertificate", &C::ClientCertificate, json::Secret)
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RegisteredWorkspaces) {
  using R = RegisteredWorkspaces;
  static const json::TypeInfo& info = json::RecordContract<R>("RegisteredWorkspaces")
                                          .Member("Name", &R::Name)
                                          .Member("Username", &R::Username)
                                          .Member("Server", &R::Server)
                                          .Member("ServerGUID", &R::ServerGUID)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(Configuration) {
  using C = Configuration;
  // filePath_ and lock_ are not members of the contract, so they are never stored; Load has to set
  // the path itself.
  static const json::TypeInfo& info = json::RecordContract<C>("Configuration")
                                          .Member("AutoConnect", &C::autoConnect_, json::AlwaysWrite)
                                          .Member("LocalizationCultureOverride", &C::localizationCultureOverride_)
                                          .Member("FontSize", &C::fontSize_)
                                          .Member("PreviousConnections", &C::previousConnections_)
                                          .Member("Workspaces", &C::workspaces_)
                                          .Member("DiffTools", &C::diffTools_)
                                          .Member("Id", &C::id_)
                                          .Member("NextVersionCheck", &C::nextVersionCheck_)
                                          .Member("LatestVersionAvailable", &C::latestVersionAvailable_)
                                          .CaseSensitiveNames()
                                          .Build();
  return info;
}

namespace {

// Shifts the UTC ticks by the local offset at that same instant, so daylight saving is the one in
// force now. An offset of 120 minutes adds 120 * 60 = 7200 seconds' worth of ticks.
DateTime LocalNow() {
  const std::int64_t utc = DateTime::UtcNow().Ticks;
  return DateTime{utc + std::int64_t{DateTime::LocalOffsetMinutesAtUtc(utc)} * 60 * DateTime::TicksPerSecond,
                  DateTimeKind::Local};
}

// An exact comparison: case matters, two absent values are equal, and an absent value differs from
// an empty string.
bool SameText(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

// A new configuration starts with its lists present but empty, a fresh id and a version check time
// of now. The lists are optional, so the other methods still handle an absent one.
Configuration::Configuration()
    : previousConnections_(std::in_place),
      workspaces_(std::in_place),
      diffTools_(std::in_place),
      id_(Guid::NewGuid().ToString()),
      nextVersionCheck_(LocalNow()) {}

// Returns null when no settings could be loaded. Setting the path is what lets later changes be
// written back to the same file.
std::unique_ptr<Configuration> Configuration::Load(const std::string& path, const LogManager::AotLog* logger) {
  auto loaded = Utils::LoadSettingsFile<Configuration>(path, logger);
  if (loaded) loaded->SetFilePath(path);
  return loaded;
}

std::string Configuration::FilePath() const {
  std::lock_guard guard(*lock_);
  return filePath_;
}

void Configuration::SetFilePath(std::string path) {
  std::lock_guard guard(*lock_);
  filePath_ = std::move(path);
}

bool Configuration::Save() {
  std::lock_guard guard(*lock_);
  return SaveLocked();
}

// The caller must hold lock_; this is separate from Save so that methods already inside the lock
// do not take it again. Without a path nothing is written and the result is false.
bool Configuration::SaveLocked() {
  if (filePath_.empty()) return false;
  return Utils::SaveSettingsFile(*this, filePath_);
}

// Keeps the list ordered from newest to oldest with one entry moved or added per call. With B, A,
// C stored, a new log-in to A gives A, B, C. A server counts as the same only together with the
// same user, so two users of one server have an entry each.
void Configuration::SaveSuccessfulConnection(const std::string& server, const std::string& user,
                                             bool mustProvideTrustedCertificate,
                                             const CertificateReference* clientCertificate,
                                             const std::optional<std::string>& serverSha256Thumbprint) {
  std::optional<Bytes> certificate;
  // Encryption happens before the lock is taken, so other threads do not wait for it.
  if (clientCertificate) certificate = Utils::EncryptForThisMachine(*clientCertificate);
  std::lock_guard guard(*lock_);
  if (!previousConnections_) previousConnections_.emplace();
  auto& list = *previousConnections_;
  ConnectionParams entry;
  entry.Server = server;
  entry.Username = user;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it && SameText((*it)->Server, entry.Server) && SameText((*it)->Username, entry.Username)) {
      entry = **it;
      list.erase(it);
      // The erase invalidates the iterator, so the loop must end here.
      break;
    }
  }
  // These three always take the values of the latest connection; a null clientCertificate
  // therefore drops a certificate remembered earlier.
  entry.ServerMustProvideTrustedCertificate = mustProvideTrustedCertificate;
  entry.ServerCertificateSha256Thumbprint = serverSha256Thumbprint;
  entry.ClientCertificate = std::move(certificate);
  list.insert(list.begin(), std::move(entry));
  SaveLocked();
}

std::optional<ConnectionParams> Configuration::GetLastConnectionParams() const {
  std::lock_guard guard(*lock_);
  if (!previousConnections_ || previousConnections_->empty()) return std::nullopt;
  // The front is the latest successful connection, because SaveSuccessfulConnection inserts there.
  // An empty slot at the front also comes back as no value.
  return previousConnections_->front();
}

bool Configuration::AutoConnect() const {
  std::lock_guard guard(*lock_);
  return autoConnect_;
}

void Configuration::SetAutoConnect(bool value) {
  std::lock_guard guard(*lock_);
  if (autoConnect_ == value) return;
  autoConnect_ = value;
  SaveLocked();
}

double Configuration::FontSize() const {
  std::lock_guard guard(*lock_);
  return fontSize_;
}

void Configuration::SetFontSize(double size) {
  std::lock_guard guard(*lock_);
  // An unchanged size skips the file write. NaN on either side never counts as unchanged, so such
  // a call stores the value and saves.
  if (!std::isnan(size) && !std::isnan(fontSize_) && size == fontSize_) return;
  fontSize_ = size;
  SaveLocked();
}

std::optional<std::string> Configuration::LocalizationCultureOverride() const {
  std::lock_guard guard(*lock_);
  return localizationCultureOverride_;
}

// Null and blank names both clear the override, and others are stored trimmed: " de-DE " becomes
// "de-DE".
void Configuration::SetLocalizationCultureOverride(const std::optional<std::string>& name) {
  std::optional<std::string> trimmed;
  if (name && !IsBlank(*name)) trimmed = std::string(TrimBlank(*name));
  std::lock_guard guard(*lock_);
  // Case is ignored, so passing "de-de" when "de-DE" is stored keeps the old spelling and writes
  // nothing. An absent override compares equal to an empty one.
  if (NameComparison::EqualsIgnoreCase(trimmed.value_or(""), localizationCultureOverride_.value_or(""))) return;
  localizationCultureOverride_ = std::move(trimmed);
  SaveLocked();
}

// Takes the name exactly as given, with no trimming or comparison, and does not itself trigger a
// save.
void Configuration::SetLocalizationCultureOverrideInMemory(const std::optional<std::string>& name) {
  std::lock_guard guard(*lock_);
  localizationCultureOverride_ = name;
}

// Returns a copy the caller can walk without the lock; an absent list reads as empty. Elements may
// themselves be empty and need checking.
std::vector<std::optional<ConnectionParams>> Configuration::PreviousConnections() const {
  std::lock_guard guard(*lock_);
  return previousConnections_.value_or(std::vector<std::optional<ConnectionParams>>());
}

std::vector<std::optional<RegisteredWorkspaces>> Configuration::Workspaces() const {
  std::lock_guard guard(*lock_);
  return workspaces_.value_or(std::vector<std::optional<RegisteredWorkspaces>>());
}

namespace {

RegisteredWorkspaces Registration(const std::optional<std::string>& user, const std::optional<std::string>& server,
                                  const std::optional<std::string>& serverGuid,
                                  const std::optional<std::string>& name) {
  RegisteredWorkspaces entry;
  entry.Name = name;
  entry.Username = user;
  entry.Server = server;
  entry.ServerGUID = serverGuid;
  return entry;
}

}  // namespace

// The search and the append share one lock, so two threads adding the same registration cannot
// both find it missing. A duplicate returns early without touching the file.
void Configuration::AddWorkspace(const std::string& user, const std::string& server, const std::string& serverGuid,
                                 const std::string& name) {
  const RegisteredWorkspaces entry = Registration(user, server, serverGuid, name);
  std::lock_guard guard(*lock_);
  if (!workspaces_) workspaces_.emplace();
  for (const auto& existing : *workspaces_)
    if (existing && *existing == entry) return;
  workspaces_->push_back(entry);
  SaveLocked();
}

// Compares whole records, built from all four values, and returns a copy of the first match.
std::optional<RegisteredWorkspaces> Configuration::DoesWorkspaceExist(const std::optional<std::string>& user,
                                                                      const std::optional<std::string>& server,
                                                                      const std::optional<std::string>& serverGuid,
                                                                      const std::optional<std::string>& name) const {
  const RegisteredWorkspaces wanted = Registration(user, server, serverGuid, name);
  std::lock_guard guard(*lock_);
  if (!workspaces_) return std::nullopt;
  for (const auto& existing : *workspaces_)
    if (existing && *existing == wanted) return existing;
  return std::nullopt;
}

// Removes the first equal record only, and returns true when one was found. The file is written
// only in that case.
bool Configuration::RemoveWorkspace(const std::optional<std::string>& user, const std::optional<std::string>& server,
                                    const std::optional<std::string>& serverGuid,
                                    const std::optional<std::string>& name) {
  const RegisteredWorkspaces wanted = Registration(user, server, serverGuid, name);
  std::lock_guard guard(*lock_);
  if (!workspaces_) return false;
  for (auto it = workspaces_->begin(); it != workspaces_->end(); ++it) {
    if (*it && **it == wanted) {
      workspaces_->erase(it);
      SaveLocked();
      return true;
    }
  }
  return false;
}

DiffMergeTools Configuration::DiffTools() const {
  std::lock_guard guard(*lock_);
  return diffTools_.value_or(DiffMergeTools());
}

// Has no check for an unchanged value, so each call replaces the tools and attempts a save.
void Configuration::SetDiffTools(DiffMergeTools tools) {
  std::lock_guard guard(*lock_);
  diffTools_ = std::move(tools);
  SaveLocked();
}

std::string Configuration::Id() const {
  std::lock_guard guard(*lock_);
  // An absent id reads as an empty string; no new one is generated here.
  return id_.value_or("");
}

DateTime Configuration::NextVersionCheck() const {
  std::lock_guard guard(*lock_);
  return nextVersionCheck_;
}

std::optional<Version> Configuration::LatestVersionAvailable() const {
  std::lock_guard guard(*lock_);
  return latestVersionAvailable_;
}

}  // namespace tavrin

/*
 * Keeps TLS sessions as records in one protected JSON file and looks them up by endpoint and user.
 * Nothing stays in memory between calls: each function reads the file anew through Load, and Keep
 * and Forget write the changed list back whole. Keep removes the pair's earlier record before it
 * appends the new one, so a pair has one record at most and the list runs from the oldest to the
 * newest. The lookups only read: a stale record stays in the file until it is replaced, forgotten
 * or pushed out by newer ones.
 */
#include "Common/net/TlsSessionStore.h"

#include <algorithm>
#include <optional>

#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"
#include "Common/files/UtilsFiles.h"

namespace tavrin {

namespace {

// Turns the age limit into ticks: 7200 s * 10,000,000 = 72,000,000,000 ticks, which needs the
// 64-bit type.
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// The optional members let the lookups tell a missing value from an empty one and pass over an
// incomplete record. One without an endpoint or a user belongs to no caller.
struct KeptTlsSession {
  std::optional<std::string> Endpoint;
  std::optional<std::string> User;
  std::optional<std::string> ServerCertificateSha256Thumbprint;
  std::optional<Bytes> Session;
  std::int64_t TimeStamp = 0;  // when it was kept: 100-ns ticks since 0001-01-01 UTC
};

struct KeptTlsSessions {
  std::optional<std::vector<KeptTlsSession>> Sessions;
};

TAVRIN_JSON_CONTRACT(KeptTlsSession) {
  // Built on the first call and shared from then on; the language makes this initialisation safe
  // between threads.
  static const json::TypeInfo& info =
      json::RecordContract<KeptTlsSession>("KeptTlsSession")
          .Member("Endpoint", &KeptTlsSession::Endpoint)
          .Member("User", &KeptTlsSession::User)
          .Member("ServerCertificateSha256Thumbprint", &KeptTlsSession::ServerCertificateSha256Thumbprint)
          .Member("Session", &KeptTlsSession::Session, json::Secret)
          .Member("TimeStamp", &KeptTlsSession::TimeStamp)
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(KeptTlsSessions) {
  static const json::TypeInfo& info =
      json::RecordContract<KeptTlsSessions>("KeptTlsSessions").Member("Sessions", &KeptTlsSessions::Sessions).Build();
  return info;
}

// Folds only A to Z, whatever the locale: "0aFF" equals "0AfF", and texts of different lengths are
// never equal.
bool SameAscii(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Endpoint and user are compared exactly, so "Host:1" and "host:1" have separate records.
bool Belongs(const KeptTlsSession& kept, std::string_view endpoint, std::string_view user) {
  return kept.Endpoint && *kept.Endpoint == endpoint && kept.User && *kept.User == user;
}

// Gives an empty list for each kind of failure, so callers need no error path; a Keep after one
// starts a new list.
std::vector<KeptTlsSession> Load(const std::string& path) {
  const auto text = Utils::LoadProtectedText(path, TlsSessionStore::kMostFileBytes);
  if (!text) return {};
  auto file = Utils::DeserializeFromJsonString<KeptTlsSessions>(*text);
  if (!file || !file->Sessions) return {};
  return std::move(*file->Sessions);
}

}  // namespace

std::vector<std::uint8_t> TlsSessionStore::Find(const std::string& path, std::string_view endpoint,
                                                std::string_view user, std::string_view sha256Thumbprint) {
  if (path.empty() || sha256Thumbprint.empty()) return {};
  // Read once for the whole search. A record aged exactly 7200 s is already stale; one tick less
  // and it is still handed out.
  const std::int64_t now = DateTime::UtcNow().Ticks;
  for (const auto& kept : Load(path)) {
    if (!Belongs(kept, endpoint, user) || !kept.ServerCertificateSha256Thumbprint ||
        !SameAscii(*kept.ServerCertificateSha256Thumbprint, sha256Thumbprint) || !kept.Session)
      continue;
    // Stale, or kept "later" than now (the clock went back): not used.
    if (kept.TimeStamp > now || now - kept.TimeStamp >= kMaxAgeSeconds * kTicksPerSecond) return {};
    return *kept.Session;
  }
  return {};
}

std::string TlsSessionStore::KeptThumbprint(const std::string& path, std::string_view endpoint, std::string_view user) {
  if (path.empty()) return {};
  const std::int64_t now = DateTime::UtcNow().Ticks;
  for (const auto& kept : Load(path)) {
    // An empty session is passed over here too, so that no thumbprint is named without a session
    // to go with it.
    if (!Belongs(kept, endpoint, user) || !kept.ServerCertificateSha256Thumbprint || !kept.Session ||
        kept.Session->empty())
      continue;
    if (kept.TimeStamp > now || now - kept.TimeStamp >= kMaxAgeSeconds * kTicksPerSecond) return {};
    return *kept.ServerCertificateSha256Thumbprint;
  }
  return {};
}

bool TlsSessionStore::Keep(const std::string& path, std::string_view endpoint, std::string_view user,
                           std::string_view sha256Thumbprint, const std::vector<std::uint8_t>& session) {
  // Checked before the file is touched: a refused session leaves the one kept earlier in place.
  if (path.empty() || session.empty() || session.size() > kMostSessionBytes || sha256Thumbprint.empty()) return false;
  std::vector<KeptTlsSession> sessions = Load(path);
  // Erasing and then appending also moves a renewed pair to the young end of the list, away from
  // the trimming below.
  std::erase_if(sessions, [&](const KeptTlsSession& kept) { return Belongs(kept, endpoint, user); });
  KeptTlsSession kept;
  kept.Endpoint = std::string(endpoint);
  kept.User = std::string(user);
  kept.ServerCertificateSha256Thumbprint = std::string(sha256Thumbprint);
  kept.Session = session;
  kept.TimeStamp = DateTime::UtcNow().Ticks;
  sessions.push_back(std::move(kept));
  if (sessions.size() > kMostSessions)
    sessions.erase(sessions.begin(), sessions.begin() + static_cast<std::ptrdiff_t>(sessions.size() - kMostSessions));
  KeptTlsSessions file;
  file.Sessions = std::move(sessions);
  return Utils::SerializeToProtectedFile(file, path);
}

void TlsSessionStore::Forget(const std::string& path, std::string_view endpoint, std::string_view user) {
  if (path.empty()) return;
  std::vector<KeptTlsSession> sessions = Load(path);
  const auto before = sessions.size();
  std::erase_if(sessions, [&](const KeptTlsSession& kept) { return Belongs(kept, endpoint, user); });
  // Nothing was removed, so the file is not written again.
  if (sessions.size() == before) return;
  KeptTlsSessions file;
  file.Sessions = std::move(sessions);
  Utils::SerializeToProtectedFile(file, path);
}

}  // namespace tavrin

/*
 * Turns a login into a record that is kept as a protected file and read back later. On the way
 * out, CreateLogInToken seals the key under the login name and the certificate reference under the
 * machine name; SaveLogInToken then stamps the expiry and writes. LoadFromLogInToken takes the
 * reverse path and remembers the last decoding, so an unchanged file is read again but not
 * decrypted again. SaveLogInTokenUnlessFresh joins the two: it loads, compares, and writes only
 * when something differs or the expiry has lagged too far. One mutex serialises saves, another
 * guards the remembered decoding.
 */
#include "Common/crypto/LogInToken.h"

#include <unistd.h>

#include <climits>
#include <mutex>

#include "Common/base/LogManager.h"
#include "Common/crypto/Crypto.h"
#include "Common/crypto/NameKeyCache.h"
#include "Common/crypto/X509CertificateNative.h"
#include "Common/files/ProtectedText.h"
#include "Common/files/UtilsFiles.h"

namespace tavrin {

// The strings, not the C++ identifiers, name the fields in the saved record, so changing one
// breaks the match with token files already written.
TAVRIN_JSON_CONTRACT(LogInToken) {
  static const json::TypeInfo& info =
      json::RecordContract<LogInToken>("LogInToken")
          .Member("Endpoint", &LogInToken::Endpoint)
          .Member("ServerName", &LogInToken::ServerName)
          .Member("ServerGUID", &LogInToken::ServerGUID)
          .Member("User", &LogInToken::User)
          .Member("k", &LogInToken::k, json::Secret)
          .Member("TimeStamp", &LogInToken::TimeStamp)
          .Member("ServerMustProvideTrustedCertificate", &LogInToken::ServerMustProvideTrustedCertificate)
          .Member("ServerCertificateSha256Thumbprint", &LogInToken::ServerCertificateSha256Thumbprint)
          .Member("ClientCertificate", &LogInToken::ClientCertificate, json::Secret)
          .Build();
  return info;
}

// The comparison is strict, so a token is expired at the very tick of TimeStamp, and one whose
// TimeStamp is still 0 counts as expired.
bool LogInToken::IsValidNow() const { return DateTime::UtcNow().Ticks < TimeStamp; }

}  // namespace tavrin

namespace tavrin::Utils {

namespace {
// What each part of a saved login may inflate to: a key's envelope is a few hundred bytes, a
// certificate reference holds at most a small PKCS#12 file.
constexpr std::size_t kMaxKeyEnvelopeBytes = 16 * 1024;
constexpr std::size_t kMaxCertificateEnvelopeBytes = 256 * 1024;
}  // namespace

std::string GetMachineName() {
  // gethostname need not terminate a name it cuts short; the zeroed buffer and the size one below
  // its length keep a final zero in place.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  std::string s(name);
  // "pc7.example.org" becomes "pc7", so a change of domain alone does not change the key derived
  // from the name.
  if (const auto dot = s.find('.'); dot != std::string::npos) s.erase(dot);
  return s;
}

namespace {

// The keys the token derives from a name (the login name, the machine name), derived once per
// account, not in every command.
TavrinKey KeyFromName(const std::string& name) { return NameKeyCache::KeyOf(name); }

}  // namespace

// DecryptForThisMachine repeats this key derivation and the same true flag; change the two
// together, or stored references no longer open.
std::optional<Bytes> EncryptForThisMachine(const CertificateReference& reference) {
  return Crypto::EncryptObject(reference, KeyFromName(GetMachineName()), true);
}

// Absent data and data that will not open both give nothing, so a caller cannot tell the two
// apart.
std::optional<CertificateReference> DecryptForThisMachine(const std::optional<Bytes>& data) {
  if (!data) return std::nullopt;
  auto reference = Crypto::DecryptObjectAs<CertificateReference>(data, KeyFromName(GetMachineName()), true,
                                                                 kMaxCertificateEnvelopeBytes);
  if (!reference) return std::nullopt;
  return *reference;
}

std::string GetLogInTokenPath() { return GetApplicationDataPath() + "token"; }

LogInToken CreateLogInToken(const std::string& endpoint, const std::string& loginName, const TavrinKey& key,
                            bool mustTrust, const CertificateReference* clientCertificate, std::int64_t expiryTicks,
                            std::optional<std::string> serverName, std::optional<std::string> serverGUID,
                            std::optional<std::string> sha256Thumbprint) {
  LogInToken token;
  token.Endpoint = endpoint;
  token.ServerName = std::move(serverName);
  token.ServerGUID = std::move(serverGUID);
  token.User = loginName;
  // Loading derives the opening key from the stored User, so User and k belong together: replacing
  // one alone makes k unreadable.
  token.k = Crypto::EncryptObject(key, KeyFromName(loginName), true);
  token.TimeStamp = expiryTicks;
  token.ServerMustProvideTrustedCertificate = mustTrust;
  token.ServerCertificateSha256Thumbprint = std::move(sha256Thumbprint);
  // A reference of source None is still sealed and stored; only a null pointer leaves the field
  // absent. SameCertificateReference treats both as no certificate.
  if (clientCertificate != nullptr) token.ClientCertificate = EncryptForThisMachine(*clientCertificate);
  return token;
}

bool SaveLogInToken(const std::string& endpoint, const std::string& loginName, const TavrinKey& key, bool mustTrust,
                    const CertificateReference* clientCertificate, std::optional<std::string> serverName,
                    std::optional<std::string> serverGUID, std::optional<std::string> sha256Thumbprint) {
  // The expiry of 0 is a placeholder that the overload below overwrites before writing.
  LogInToken token = CreateLogInToken(endpoint, loginName, key, mustTrust, clientCertificate, 0, std::move(serverName),
                                      std::move(serverGUID), std::move(sha256Thumbprint));
  return SaveLogInToken(token);
}

namespace {
// One save at a time in a process: saves share the file's temporary name (the workspace helper
// writes its binding on a thread of its own while the command goes on).
std::mutex& SaveLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

// The caller's token is changed: its TimeStamp moves forward even if the write then fails.
// Exceptions end here as a warning and false.
bool SaveLogInToken(LogInToken& token) {
  try {
    token.TimeStamp = DateTime::UtcNow().Ticks + LogInToken::kValidityTicks;
    const std::string path = GetLogInTokenPath();
    std::lock_guard guard(SaveLock());
    EnsureApplicationDataPathExists();
    return SerializeToProtectedFile(token, path);
  } catch (const std::exception& e) {
    LogManager::GetLogger("[Utils]").Warn("Unable to save the login token. " + LogManager::ExceptionText(e));
    return false;
  }
}

namespace {
bool NoReference(const CertificateReference* reference) {
  return reference == nullptr || reference->CertificateSource == CertificateReference::Source::None;
}
}  // namespace

bool SameCertificateReference(const CertificateReference* a, const CertificateReference* b) {
  // If either side has no certificate, the answer is whether both have none: null against None is
  // true, null against a real reference is false. Past this line both pointers are non-null, as
  // the dereference needs.
  if (NoReference(a) || NoReference(b)) return NoReference(a) && NoReference(b);
  return *a == *b;
}

bool LogInTokenIsFreshWith(const LogInToken& saved, const std::optional<TavrinKey>& savedKey,
                           const std::optional<CertificateReference>& savedCertificate, const std::string& endpoint,
                           const std::string& loginName, const TavrinKey& key, bool mustTrust,
                           const CertificateReference* clientCertificate,
                           const std::optional<std::string>& sha256Thumbprint) {
  // A saved login whose key could not be decrypted is not fresh, so the next save replaces it.
  if (!savedKey || !saved.Endpoint || !saved.User) return false;
  // An expiry beyond a whole validity from now is a clock set back: not fresh.
  const std::int64_t left = saved.TimeStamp - DateTime::UtcNow().Ticks;
  // With 12 hours of validity and a 10-minute window, a login saved 4 minutes ago has 11 h 56 min
  // left and passes; one saved 11 minutes ago has 11 h 49 min left and does not.
  if (left > LogInToken::kValidityTicks || left < LogInToken::kValidityTicks - kLogInTokenRefreshTicks) return false;
  return *saved.Endpoint == endpoint && *saved.User == loginName && *savedKey == key &&
         saved.ServerMustProvideTrustedCertificate == mustTrust &&
         saved.ServerCertificateSha256Thumbprint == sha256Thumbprint &&
         SameCertificateReference(savedCertificate ? &*savedCertificate : nullptr, clientCertificate);
}

bool SaveLogInTokenUnlessFresh(const std::string& endpoint, const std::string& loginName, const TavrinKey& key,
                               bool mustTrust, const CertificateReference* clientCertificate,
                               std::optional<std::string> serverName, std::optional<std::string> serverGUID,
                               std::optional<std::string> sha256Thumbprint) {
  std::string savedEndpoint, savedLogin;
  std::optional<TavrinKey> savedKey;
  bool savedTrust = false;
  std::optional<CertificateReference> savedReference;
  std::optional<std::string> savedThumbprint;
  const auto saved =
      LoadFromLogInToken(savedEndpoint, savedLogin, savedKey, savedTrust, savedReference, savedThumbprint);
  // A missing or unreadable file gives a null token, which falls through to the save.
  if (saved && saved->ServerName == serverName && saved->ServerGUID == serverGUID &&
      LogInTokenIsFreshWith(*saved, savedKey, savedReference, endpoint, loginName, key, mustTrust, clientCertificate,
                            sha256Thumbprint))
    return true;
  // The strings are moved only here because the comparison above still reads them.
  return SaveLogInToken(endpoint, loginName, key, mustTrust, clientCertificate, std::move(serverName),
                        std::move(serverGUID), std::move(sha256Thumbprint));
}

namespace {
// The saved login this process read last: the file's content and what it decoded to. A command
// reads the saved login at several steps (its options' defaults, the workspace's binding, the
// check before saving again); while the file's content is the same it is decoded once.
struct DecodedLogIn {
  // The text as stored, before decryption; comparing it is what tells whether the file has
  // changed.
  std::string content;
  LogInToken token;
  // Empty when decryption failed. That outcome is remembered too, so it is not tried again while
  // the content stays the same.
  std::optional<TavrinKey> key;
  std::optional<CertificateReference> certificate;
};

std::mutex& DecodedLock() {
  static std::mutex lock;
  return lock;
}

// Hold DecodedLock while using the returned reference. As the object is not destroyed at exit, a
// thread still loading then does not meet a dead one.
std::optional<DecodedLogIn>& LastDecoded() {
  static auto& decoded = *new std::optional<DecodedLogIn>();  // kept to the end of the process
  return decoded;
}
}  // namespace

std::unique_ptr<LogInToken> LoadFromLogInToken(std::string& endpoint, std::string& loginName,
                                               std::optional<TavrinKey>& key, bool& mustTrust,
                                               std::optional<CertificateReference>& clientCertificate,
                                               std::optional<std::string>& sha256Thumbprint) {
  // Clearing first means that each early return leaves the outputs empty rather than holding a
  // caller's older values.
  endpoint.clear();
  loginName.clear();
  key.reset();
  mustTrust = false;
  clientCertificate.reset();
  sha256Thumbprint.reset();
  std::unique_ptr<LogInToken> token;
  std::optional<std::string> content;
  try {
    const std::string path = GetLogInTokenPath();
    content = LoadSafelySavedText(path);
    if (!content) return nullptr;
    std::unique_lock lock(DecodedLock());
    // On a hit the caller gets its own token, so changing it does not alter the remembered one.
    if (const auto& decoded = LastDecoded(); decoded && decoded->content == *content) {
      token = std::make_unique<LogInToken>(decoded->token);
      key = decoded->key;
      clientCertificate = decoded->certificate;
    } else {
      // Decryption runs without the lock so that other readers need not wait. Two threads may then
      // decode the same content, and the later one simply replaces the entry.
      lock.unlock();
      // The first decryption of a command: OpenSSL's tables may be in the making on a thread of
      // main's.
      EnsureOpenSslTablesBuilt();
      if (const auto text = DecryptProtectedText(*content, path)) token = DeserializeFromJsonString<LogInToken>(*text);
      if (!token) return nullptr;
      // Without a User there is no name to derive the key from. The load still succeeds, with key
      // left empty, as it does when k does not open.
      if (token->User) {
        if (auto k =
                Crypto::DecryptObjectAs<TavrinKey>(token->k, KeyFromName(*token->User), true, kMaxKeyEnvelopeBytes))
          key = *k;
      }
      clientCertificate = DecryptForThisMachine(token->ClientCertificate);
      lock.lock();
      // Stored only after the whole decoding, so a failure on the way leaves the previous entry
      // intact. The content is moved as its last use; the rest is copied because it is still to be
      // returned.
      LastDecoded() = DecodedLogIn{std::move(*content), *token, key, clientCertificate};
    }
  } catch (const std::exception& e) {
    LogManager::GetLogger("[Utils]").Warn("Unable to load the login token. " + LogManager::ExceptionText(e));
    // The key may already be set when a later step throws. The other outputs are assigned only
    // after the try block and are still clear.
    key.reset();
    clientCertificate.reset();
    return nullptr;
  }
  // A record without an endpoint or user still loads, giving empty strings; the returned token
  // shows whether the field was absent.
  endpoint = token->Endpoint.value_or("");
  loginName = token->User.value_or("");
  mustTrust = token->ServerMustProvideTrustedCertificate;
  sha256Thumbprint = token->ServerCertificateSha256Thumbprint;
  return token;
}

}  // namespace tavrin::Utils

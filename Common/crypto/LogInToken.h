#pragma once
// The saved login ("token" in the application-data folder): lets a client reconnect without
// asking for the password again. One per user account and machine, shared by the desktop client
// and the command-line program, kept as a protected (owner-only, encrypted) file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"
#include "Common/crypto/CertificateReference.h"
#include "Common/crypto/TavrinKey.h"

namespace tavrin {

struct LogInToken {
  static constexpr std::int64_t kValidityTicks = 12LL * 3600 * 10'000'000;  // 12 hours

  std::optional<std::string> Endpoint;  // "host:port"
  std::optional<std::string> ServerName;
  std::optional<std::string> ServerGUID;
  std::optional<std::string> User;  // login name
  // The user's TavrinKey, encrypted (compressed envelope) under the key derived from User.
  std::optional<Bytes> k;
  // Expiry: 100-ns ticks since 0001-01-01 UTC, 12 hours after saving.
  std::int64_t TimeStamp = 0;
  bool ServerMustProvideTrustedCertificate = false;
  std::optional<std::string> ServerCertificateSha256Thumbprint;
  // The client's CertificateReference, encrypted (compressed envelope) under the key derived from
  // the machine name; absent without a client certificate.
  std::optional<Bytes> ClientCertificate;

  // True while the current UTC time is before TimeStamp.
  bool IsValidNow() const;
};
TAVRIN_JSON_CONTRACT(LogInToken);

}  // namespace tavrin

namespace tavrin::Utils {

// The machine's name (host name without its domain part).
std::string GetMachineName();

// A certificate reference as the programs store it (saved logins, remembered connections, host
// settings): encrypted (compressed envelope) under the key derived from the machine name, which
// is never stored. Nothing when encryption fails.
std::optional<Bytes> EncryptForThisMachine(const CertificateReference& reference);
// Reverses EncryptForThisMachine; nothing for no data, and on a machine of another name.
std::optional<CertificateReference> DecryptForThisMachine(const std::optional<Bytes>& data);

// The token file: application-data folder + "token".
std::string GetLogInTokenPath();

// Fills a token; the client certificate is set only when one is given.
LogInToken CreateLogInToken(const std::string& endpoint, const std::string& loginName, const TavrinKey& key,
                            bool mustTrust, const CertificateReference* clientCertificate, std::int64_t expiryTicks,
                            std::optional<std::string> serverName, std::optional<std::string> serverGUID,
                            std::optional<std::string> sha256Thumbprint);

// Builds the token and saves it as below.
bool SaveLogInToken(const std::string& endpoint, const std::string& loginName, const TavrinKey& key, bool mustTrust,
                    const CertificateReference* clientCertificate, std::optional<std::string> serverName,
                    std::optional<std::string> serverGUID, std::optional<std::string> sha256Thumbprint);
// Sets TimeStamp to now + 12 hours and writes the protected file "token". False on failure.
bool SaveLogInToken(LogInToken& token);

// A saved login younger than this that holds what a save would write again is left as it is:
// commands run one after another do not each rewrite the file. Its expiry then lags by at most
// this much.
inline constexpr std::int64_t kLogInTokenRefreshTicks = 10LL * 60 * 10'000'000;  // 10 minutes

// Whether two client certificates of a login are the same: no reference and a reference of source
// None alike (both mean no certificate), else the same source, location, password and thumbprint.
bool SameCertificateReference(const CertificateReference* a, const CertificateReference* b);

// Whether a saved login, as LoadFromLogInToken read it (with its key and certificate reference),
// was written less than kLogInTokenRefreshTicks ago with this endpoint, login name, key, trust
// choice, client certificate (as SameCertificateReference compares them) and thumbprint. The
// server's name and GUID are the caller's to compare.
bool LogInTokenIsFreshWith(const LogInToken& saved, const std::optional<TavrinKey>& savedKey,
                           const std::optional<CertificateReference>& savedCertificate, const std::string& endpoint,
                           const std::string& loginName, const TavrinKey& key, bool mustTrust,
                           const CertificateReference* clientCertificate,
                           const std::optional<std::string>& sha256Thumbprint);

// Saves as SaveLogInToken does, unless the saved login is fresh with the same content
// (LogInTokenIsFreshWith) and the same server name and GUID. True when the saved login holds them
// afterwards.
bool SaveLogInTokenUnlessFresh(const std::string& endpoint, const std::string& loginName, const TavrinKey& key,
                               bool mustTrust, const CertificateReference* clientCertificate,
                               std::optional<std::string> serverName, std::optional<std::string> serverGUID,
                               std::optional<std::string> sha256Thumbprint);

// Reads "token". Outputs start empty; the key and the certificate reference are output only when
// they decrypt to the right record (the reference only on the machine that saved it). Answers
// the token (for the server name, GUID and expiry), or nothing when it is missing or unreadable.
// The expiry is not checked here.
std::unique_ptr<LogInToken> LoadFromLogInToken(std::string& endpoint, std::string& loginName,
                                               std::optional<TavrinKey>& key, bool& mustTrust,
                                               std::optional<CertificateReference>& clientCertificate,
                                               std::optional<std::string>& sha256Thumbprint);

}  // namespace tavrin::Utils

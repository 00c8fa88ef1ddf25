#pragma once
// OIDCTokenValidator: the server's check of the ID token a client presents to answer an OpenID
// Connect challenge. A token is accepted only when it is a compact JWS signed with one of the
// asymmetric algorithms RS*, PS* or ES* by a key the provider publishes (its JWK set, found through
// the discovery document), names the expected issuer and audience, has not expired (with the
// configured clock skew), carries the expected nonce when one is expected, and names the user who
// logs in. "none" and HS* are never accepted, and a key is used only for its own key type, curve,
// algorithm and use.
//
// OIDCProviderMetadataManager: one provider's issuer and signing keys, fetched over https (http
// only on a loopback host) and kept; a failed refresh keeps the last good copy. One manager per
// discovery address for the whole process (GetOidcManager).
//
// Thread contract: every member may be called from any thread; a manager serializes its fetches.
// Fetching blocks the caller until the provider answers or the time-out passes. Tokens never
// appear in a log line or an error text.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TavrinSCM/admin/ServerRecords.h"

namespace tavrin {

// One public signing key of the provider's JWK set.
class OIDCSigningKey {
 public:
  ~OIDCSigningKey();
  OIDCSigningKey(const OIDCSigningKey&) = delete;
  OIDCSigningKey& operator=(const OIDCSigningKey&) = delete;

  // The key of one JWK set member (its JSON text); null when it is not a usable public signing
  // key (symmetric, private, unknown type, "use" other than "sig"), with the reason in `reason`.
  static std::shared_ptr<OIDCSigningKey> Import(const std::string& jwkJson, std::string& reason);

  const std::optional<std::string>& Kid() const { return kid_; }
  // Whether a token whose header names this algorithm may be checked with this key.
  bool Accepts(std::string_view algorithm) const;
  // The native key (cjose_jwk_t*).
  const void* Native() const { return jwk_; }

 private:
  OIDCSigningKey() = default;
  void* jwk_ = nullptr;
  int keyType_ = 0;  // cjose_jwk_kty_t
  int curve_ = 0;    // cjose_jwk_ec_curve of an EC key
  std::optional<std::string> kid_;
  std::optional<std::string> algorithm_;  // the key's own "alg", when it names one
};

struct OIDCProviderMetadata {
  std::string Issuer;
  std::vector<std::shared_ptr<OIDCSigningKey>> Keys;
  std::chrono::steady_clock::time_point FetchedAt;
};

class OIDCProviderMetadataManager {
 public:
  // A copy older than this is fetched again before use.
  static constexpr std::chrono::hours kRefreshInterval{12};
  // A token naming an unknown key asks for a new copy at most this often.
  static constexpr std::chrono::minutes kUnknownKeyRefreshInterval{5};
  // Each request to the provider.
  static constexpr std::chrono::seconds kHttpTimeout{15};
  // Keys read from one JWK set.
  static constexpr std::size_t kMaxKeys = 64;

  explicit OIDCProviderMetadataManager(std::string discoveryAddress);

  const std::string& DiscoveryAddress() const { return address_; }

  // The metadata: the kept copy while it is fresh, else a new one. On a failed fetch, the last good
  // copy when there is one; else null with the name of the failure's type in `errorType` and a
  // description in `detail` (for the log).
  std::shared_ptr<const OIDCProviderMetadata> GetConfiguration(std::string& errorType, std::string& detail);
  // Fetches again when the kept copy is older than kUnknownKeyRefreshInterval (a key rotation at
  // the provider); answers the copy in use afterwards.
  std::shared_ptr<const OIDCProviderMetadata> RefreshForUnknownKey();

 private:
  std::shared_ptr<const OIDCProviderMetadata> Fetch(std::string& errorType, std::string& detail);

  const std::string address_;
  std::mutex lock_;
  std::shared_ptr<const OIDCProviderMetadata> current_;
};

class OIDCTokenValidator {
 public:
  // Tokens longer than this are refused before they are parsed.
  static constexpr std::size_t kMaxTokenBytes = 16384;

  // True when the token proves that expectedUser signed in at the configured provider; otherwise
  // false with the reason in `error` (texts of the log-in diagnosis, never the token).
  static bool ValidateIdToken(const std::string& idToken, const OIDCConfiguration* configuration,
                              const std::string& expectedUser, const std::optional<std::string>& expectedNonce,
                              std::string& error);

  // The manager of the authority's discovery document (created on first use); null for a blank
  // authority.
  static std::shared_ptr<OIDCProviderMetadataManager> GetOidcManager(const std::string& authority);

  // The ID token in a challenge answer: trimmed, without a leading "Bearer " (any letter case).
  static std::string TokenOfResponse(std::string_view response);
};

}  // namespace tavrin

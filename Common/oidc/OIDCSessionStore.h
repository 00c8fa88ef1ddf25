#pragma once
// Cache of OpenID Connect tokens per identity-provider configuration and user, so that a client
// logs in again without a browser while a token is valid. One store serves the whole process
// (Shared); the programs save it to a protected file after each login and load it at start.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"
#include "Common/oidc/OIDCTokenResult.h"

namespace tavrin {

struct OIDCSessionStoreOptions {
  // No stored token counts as valid for longer than this after it was stored.
  std::chrono::seconds MaxTokenLifetime = std::chrono::hours(12);
  // A token is treated as expired this long before its expiry.
  std::chrono::seconds ExpirySkew = std::chrono::seconds(120);
};

class OIDCSessionStore {
 public:
  // Stored form: TokensByKey, a map from key to token (the constructor makes it empty).
  struct OIDCSessionStoreState : json::Record {
    std::optional<OrderedMap<std::string, std::shared_ptr<OIDCTokenResult>>> TokensByKey =
        OrderedMap<std::string, std::shared_ptr<OIDCTokenResult>>();
  };

  explicit OIDCSessionStore(OIDCSessionStoreOptions options = {}) : options_(options) {}

  // The store of the process, made on first use.
  static OIDCSessionStore& Shared();

  const OIDCSessionStoreOptions& Options() const { return options_; }

  // Authority, client id and audience (each trimmed; absent counts as empty) and the user name
  // (untrimmed), joined by "|"; nothing when the trimmed authority or client id is blank.
  //
  // A token whose refresh token must go to a token endpoint that the challenge names (rather than
  // the one the authority's discovery document publishes) has that endpoint, trimmed, as a fifth
  // part. So a server that names a known authority with a token endpoint of its own finds no
  // session, and its endpoint never receives a refresh token issued through another one. Entries
  // saved before the endpoint was part of the key have four parts: they match only challenges that
  // leave the token endpoint to the authority's discovery document.
  static std::optional<std::string> BuildKey(std::string_view userName, const std::optional<std::string>& authority,
                                             const std::optional<std::string>& clientId,
                                             const std::optional<std::string>& audience,
                                             const std::optional<std::string>& tokenEndpoint = std::nullopt);
  // The same from a challenge record (anything with Authority, ClientId, Audience and
  // TokenEndpoint members).
  template <class Challenge>
  static std::optional<std::string> BuildKey(std::string_view userName, const Challenge* challenge) {
    if (challenge == nullptr) return std::nullopt;
    return BuildKey(userName, challenge->Authority, challenge->ClientId, challenge->Audience, challenge->TokenEndpoint);
  }

  // The stored token object itself (shared; callers treat it as read-only). False for no
  // challenge, a blank user name, no key or no entry.
  template <class Challenge>
  bool TryGetToken(std::string_view userName, const Challenge* challenge, std::shared_ptr<OIDCTokenResult>& token) {
    token.reset();
    if (challenge == nullptr) return false;
    return TryGetTokenByKey(userName, BuildKey(userName, challenge), token);
  }

  // The key of the entry the challenge finds, spelt as it was first stored; nothing when none.
  // Keys are found ignoring case, so this may differ from the challenge's own key in case.
  template <class Challenge>
  std::optional<std::string> StoredKey(std::string_view userName, const Challenge* challenge) const {
    if (challenge == nullptr) return std::nullopt;
    return StoredKeyByKey(userName, BuildKey(userName, challenge));
  }

  // Caps the token's expiry at now + MaxTokenLifetime (an unknown expiry gets that limit; this
  // changes the given object), then replaces the key's entry. Does nothing for no token, no
  // challenge, a blank user name or no key.
  template <class Challenge>
  void StoreToken(std::string_view userName, const Challenge* challenge,
                  const std::shared_ptr<OIDCTokenResult>& token) {
    if (challenge == nullptr) return;
    StoreTokenByKey(userName, BuildKey(userName, challenge), token);
  }

  // Removes the key's entry; true when there was one.
  template <class Challenge>
  bool RemoveToken(std::string_view userName, const Challenge* challenge) {
    if (challenge == nullptr) return false;
    return RemoveTokenByKey(userName, BuildKey(userName, challenge));
  }

  // False for no token, a token that has not succeeded or one without expiry; else whether now
  // plus ExpirySkew is before its expiry.
  bool IsTokenValid(const OIDCTokenResult* token) const;

  // Writes the valid tokens (reduced to what is worth keeping) as a protected file. False for a
  // blank path or a failed write. Expired tokens, refresh tokens included, are not written.
  //
  // Several processes share the file, each with the store it loaded at its start: a save keeps
  // what the file holds now and changes in it only the entries this store stored or removed since
  // its last load, reading and writing within one turn of the file folder's lock. So two programs
  // that log in at the same time both keep their sessions, and a session another program ended
  // stays ended. A missing or unreadable file counts as empty.
  bool SaveToFile(const std::string& path) const;
  // The same, leaving the file alone (true) when it already holds exactly what would be written:
  // a command that used no token of the store does not rewrite it.
  bool SaveToFileWhenChanged(const std::string& path) const;
  // Replaces the cache with the file's tokens (valid or not). False, with the cache unchanged,
  // for a blank path or a missing, unreadable or foreign file.
  bool LoadFromFile(const std::string& path);

  // A copy keeping only Success (true), IdToken, AccessToken, RefreshToken and ExpiresAt.
  static std::shared_ptr<OIDCTokenResult> SanitizeTokenForStorage(const OIDCTokenResult& token);

  std::size_t Count() const;

  // The keyed forms of the operations above.
  bool TryGetTokenByKey(std::string_view userName, const std::optional<std::string>& key,
                        std::shared_ptr<OIDCTokenResult>& token) const;
  std::optional<std::string> StoredKeyByKey(std::string_view userName, const std::optional<std::string>& key) const;
  void StoreTokenByKey(std::string_view userName, const std::optional<std::string>& key,
                       const std::shared_ptr<OIDCTokenResult>& token);
  bool RemoveTokenByKey(std::string_view userName, const std::optional<std::string>& key);

 private:
  struct Entry {
    std::string Key;  // as first stored
    std::shared_ptr<OIDCTokenResult> Token;
  };
  using Entries = OrderedMap<std::string, Entry>;  // by key folded to upper case (keys ignore case)

  // The file's entries (the later of two keys differing only in case wins).
  static Entries EntriesOf(const OIDCSessionStoreState& state);
  // What a save writes over the file's current text: its entries with this store's changes.
  std::string MergedText(const std::optional<std::string>& current) const;
  bool Save(const std::string& path, bool onlyWhenChanged) const;

  OIDCSessionStoreOptions options_;
  mutable std::mutex mutex_;
  Entries tokens_;
  // The folded keys stored or removed since the last load: what a save changes in the file.
  std::unordered_set<std::string> changed_;
};

TAVRIN_JSON_CONTRACT(OIDCSessionStore::OIDCSessionStoreState);

}  // namespace tavrin

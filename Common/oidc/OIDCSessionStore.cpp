/*
 * Holds tokens in memory under a case-folded key and merges them into a protected file that other
 * processes also write. BuildKey makes the key, the ByKey methods work on the map under the mutex,
 * and each store or removal notes its key in changed_. A save reads the file's current text,
 * applies just the noted keys and writes back the tokens that are still valid. A load replaces the
 * map and forgets the noted keys; a save does not forget them, so later saves apply them again.
 */
#include "Common/oidc/OIDCSessionStore.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Common/files/UtilsFiles.h"
#include "Common/text/WhiteSpace.h"

namespace tavrin {

TAVRIN_JSON_CONTRACT(OIDCSessionStore::OIDCSessionStoreState) {
  static const json::TypeInfo& info =
      json::RecordContract<OIDCSessionStore::OIDCSessionStoreState>("OIDCSessionStoreState")
          .Member("TokensByKey", &OIDCSessionStore::OIDCSessionStoreState::TokensByKey)
          .Build();
  return info;
}

namespace {

// Ordinal comparison without regard to case: each code point by its simple upper-case mapping.
std::string Fold(std::string_view key) {
  // Works on code points, not UTF-16 units, so a character outside the basic plane is mapped whole
  // and the index moves on by two. The mapping is one to one: "ß" stays as it is, so "straße" and
  // "STRASSE" remain different keys.
  const icu::UnicodeString in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<std::int32_t>(key.size())));
  icu::UnicodeString out;
  for (std::int32_t i = 0; i < in.length();) {
    const UChar32 c = in.char32At(i);
    out.append(u_toupper(c));
    i += U16_LENGTH(c);
  }
  std::string s;
  out.toUTF8String(s);
  return s;
}

std::int64_t NowTicks() { return DateTime::UtcNow().Ticks; }

std::int64_t ToTicks(std::chrono::seconds s) { return static_cast<std::int64_t>(s.count()) * DateTime::TicksPerSecond; }

}  // namespace

OIDCSessionStore& OIDCSessionStore::Shared() {
  // A function-local static: made by the first caller, with concurrent first calls synchronised by
  // the language.
  static OIDCSessionStore store;
  return store;
}

std::optional<std::string> OIDCSessionStore::BuildKey(std::string_view userName,
                                                      const std::optional<std::string>& authority,
                                                      const std::optional<std::string>& clientId,
                                                      const std::optional<std::string>& audience,
                                                      const std::optional<std::string>& tokenEndpoint) {
  const std::string_view a = authority ? TrimBlank(*authority) : std::string_view();
  const std::string_view c = clientId ? TrimBlank(*clientId) : std::string_view();
  const std::string_view d = audience ? TrimBlank(*audience) : std::string_view();
  const std::string_view t = tokenEndpoint ? TrimBlank(*tokenEndpoint) : std::string_view();
  // Without an authority and a client id, tokens of unrelated providers could share a key, so
  // there is no key and nothing is cached.
  if (a.empty() || c.empty()) return std::nullopt;
  std::string key;
  // An absent audience still leaves its separator, which keeps the parts in place: authority A,
  // client app and user ann give "A|app||ann", and with token endpoint T "A|app||ann|T".
  key.append(a).append("|").append(c).append("|").append(d).append("|").append(userName);
  if (!t.empty()) key.append("|").append(t);
  return key;
}

bool OIDCSessionStore::TryGetTokenByKey(std::string_view userName, const std::optional<std::string>& key,
                                        std::shared_ptr<OIDCTokenResult>& token) const {
  // Cleared first, so a caller that reuses its pointer never sees an older token after a false.
  token.reset();
  if (IsBlank(userName) || !key) return false;
  std::lock_guard lock(mutex_);
  // The user name was only tested for blankness; the lookup rests on the key alone, which must
  // already contain it.
  const Entry* entry = tokens_.Find(Fold(*key));
  if (entry == nullptr) return false;
  token = entry->Token;
  return true;
}

std::optional<std::string> OIDCSessionStore::StoredKeyByKey(std::string_view userName,
                                                            const std::optional<std::string>& key) const {
  if (IsBlank(userName) || !key) return std::nullopt;
  std::lock_guard lock(mutex_);
  const Entry* entry = tokens_.Find(Fold(*key));
  if (entry == nullptr) return std::nullopt;
  return entry->Key;
}

void OIDCSessionStore::StoreTokenByKey(std::string_view userName, const std::optional<std::string>& key,
                                       const std::shared_ptr<OIDCTokenResult>& token) {
  if (!token || IsBlank(userName) || !key) return;
  // With the default 12 hours, a token stored at 08:00 that expires at 23:00 is cut to 20:00,
  // while one that expires at 09:00 keeps its time.
  const std::int64_t limit = NowTicks() + ToTicks(options_.MaxTokenLifetime);
  if (!token->HasExpiry() || UtcTicks(token->ExpiresAt) > limit) token->ExpiresAt = DateTimeOffset{limit, 0};
  std::lock_guard lock(mutex_);
  const std::string folded = Fold(*key);
  if (Entry* entry = tokens_.Find(folded)) {
    entry->Token = token;  // the key keeps its first spelling
  } else {
    tokens_.InsertOrAssign(folded, Entry{*key, token});
  }
  // Marks the key for the next save. Without this the entry would live in memory but never reach
  // the file.
  changed_.insert(folded);
}

bool OIDCSessionStore::RemoveTokenByKey(std::string_view userName, const std::optional<std::string>& key) {
  if (IsBlank(userName) || !key) return false;
  const std::string folded = Fold(*key);
  std::lock_guard lock(mutex_);
  // Only a real removal is noted, so a key this store never held is not deleted from the file.
  if (!tokens_.erase(folded)) return false;
  changed_.insert(folded);
  return true;
}

bool OIDCSessionStore::IsTokenValid(const OIDCTokenResult* token) const {
  if (token == nullptr || !token->HasSucceeded() || !token->HasExpiry()) return false;
  // The comparison is strict: with a skew of 120 seconds, a token expiring at 12:00:00 is valid at
  // 11:57:59 and no longer at 11:58:00.
  return NowTicks() + ToTicks(options_.ExpirySkew) < UtcTicks(token->ExpiresAt);
}

std::shared_ptr<OIDCTokenResult> OIDCSessionStore::SanitizeTokenForStorage(const OIDCTokenResult& token) {
  auto copy = std::make_shared<OIDCTokenResult>();
  // Set without looking at the source, so pass only tokens that have succeeded; MergedText does so
  // by testing IsTokenValid first.
  copy->Success = true;
  copy->IdToken = token.IdToken;
  copy->AccessToken = token.AccessToken;
  copy->RefreshToken = token.RefreshToken;
  copy->ExpiresAt = token.ExpiresAt;
  return copy;
}

std::size_t OIDCSessionStore::Count() const {
  std::lock_guard lock(mutex_);
  return tokens_.size();
}

bool OIDCSessionStore::SaveToFile(const std::string& path) const { return Save(path, false); }

bool OIDCSessionStore::SaveToFileWhenChanged(const std::string& path) const { return Save(path, true); }

bool OIDCSessionStore::Save(const std::string& path, bool onlyWhenChanged) const {
  if (IsBlank(path)) return false;
  // The callback takes mutex_ while the file update is under way, so never start a save with
  // mutex_ held: the mutex is not recursive.
  return Utils::UpdateProtectedText(path, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
    std::string text = MergedText(current);
    // A missing file has no text and never equals the new one, so it is written even when there
    // are no tokens.
    if (onlyWhenChanged && current == text) return std::nullopt;
    return text;
  });
}

std::string OIDCSessionStore::MergedText(const std::optional<std::string>& current) const {
  Entries entries;
  if (current) {
    if (const auto state = Utils::DeserializeFromJsonString<OIDCSessionStoreState>(*current);
        state && state->TokensByKey)
      entries = EntriesOf(*state);
  }
  {
    std::lock_guard lock(mutex_);
    for (const std::string& folded : changed_) {
      const Entry* mine = tokens_.Find(folded);
      // Noted but no longer in the map means removed here, so it goes from the file's entries too.
      if (mine == nullptr) {
        entries.erase(folded);
      } else if (Entry* theirs = entries.Find(folded)) {
        theirs->Token = mine->Token;  // the key keeps the spelling the file has
      } else {
        entries.InsertOrAssign(folded, *mine);
      }
    }
  }
  OIDCSessionStoreState state;
  for (const auto& [folded, entry] : entries) {
    // Applies to the file's entries as well as this store's own, so each save also drops sessions
    // that have expired meanwhile.
    if (entry.Token && IsTokenValid(entry.Token.get()))
      (*state.TokensByKey)[entry.Key] = SanitizeTokenForStorage(*entry.Token);
  }
  return Utils::SerializeJson(state, true);
}

OIDCSessionStore::Entries OIDCSessionStore::EntriesOf(const OIDCSessionStoreState& state) {
  Entries entries;
  for (const auto& [key, token] : *state.TokensByKey) {
    // A key stored with a null token carries no session and is skipped.
    if (!token) continue;
    const std::string folded = Fold(key);
    if (Entry* entry = entries.Find(folded))
      entry->Token = token;  // a later duplicate wins
    else
      entries.InsertOrAssign(folded, Entry{key, token});
  }
  return entries;
}

bool OIDCSessionStore::LoadFromFile(const std::string& path) {
  if (IsBlank(path)) return false;
  const auto state = Utils::LoadAndDeserializeFromProtectedFile<OIDCSessionStoreState>(path);
  if (!state || !state->TokensByKey) return false;
  // Built before the lock is taken, so other threads wait only for the swap.
  Entries entries = EntriesOf(*state);
  std::lock_guard lock(mutex_);
  tokens_ = std::move(entries);
  // The map now equals the file, so nothing is left to merge; keys noted earlier would otherwise
  // overwrite or delete entries of the file just loaded.
  changed_.clear();
  return true;
}

}  // namespace tavrin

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
  if (a.empty() || c.empty()) return std::nullopt;
  std::string key;
  key.append(a).append("|").append(c).append("|").append(d).append("|").append(userName);
  if (!t.empty()) key.append("|").append(t);
  return key;
}

bool OIDCSessionStore::TryGetTokenByKey(std::string_view userName, const std::optional<std::string>& key,
                                        std::shared_ptr<OIDCTokenResult>& token) const {
  token.reset();
  if (IsBlank(userName) || !key) return false;
  std::lock_guard lock(mutex_);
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
  const std::int64_t limit = NowTicks() + ToTicks(options_.MaxTokenLifetime);
  if (!token->HasExpiry() || UtcTicks(token->ExpiresAt) > limit) token->ExpiresAt = DateTimeOffset{limit, 0};
  std::lock_guard lock(mutex_);
  const std::string folded = Fold(*key);
  if (Entry* entry = tokens_.Find(folded)) {
    entry->Token = token;  // the key keeps its first spelling
  } else {
    tokens_.InsertOrAssign(folded, Entry{*key, token});
  }
}

bool OIDCSessionStore::RemoveTokenByKey(std::string_view userName, const std::optional<std::string>& key) {
  if (IsBlank(userName) || !key) return false;
  std::lock_guard lock(mutex_);
  return tokens_.erase(Fold(*key));
}

bool OIDCSessionStore::IsTokenValid(const OIDCTokenResult* token) const {
  if (token == nullptr || !token->HasSucceeded() || !token->HasExpiry()) return false;
  return NowTicks() + ToTicks(options_.ExpirySkew) < UtcTicks(token->ExpiresAt);
}

std::shared_ptr<OIDCTokenResult> OIDCSessionStore::SanitizeTokenForStorage(const OIDCTokenResult& token) {
  auto copy = std::make_shared<OIDCTokenResult>();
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

bool OIDCSessionStore::SaveToFile(const std::string& path) const {
  if (IsBlank(path)) return false;
  try {
    return Utils::SaveProtectedText(StateText(), path);
  } catch (const std::exception&) {
    return false;
  }
}

bool OIDCSessionStore::SaveToFileWhenChanged(const std::string& path) const {
  if (IsBlank(path)) return false;
  try {
    const std::string text = StateText();
    if (Utils::LoadProtectedText(path) == text) return true;
    return Utils::SaveProtectedText(text, path);
  } catch (const std::exception&) {
    return false;
  }
}

std::string OIDCSessionStore::StateText() const {
  OIDCSessionStoreState state;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [folded, entry] : tokens_) {
      if (entry.Token && IsTokenValid(entry.Token.get()))
        (*state.TokensByKey)[entry.Key] = SanitizeTokenForStorage(*entry.Token);
    }
  }
  return Utils::SerializeJson(state, true);
}

bool OIDCSessionStore::LoadFromFile(const std::string& path) {
  if (IsBlank(path)) return false;
  const auto state = Utils::LoadAndDeserializeFromProtectedFile<OIDCSessionStoreState>(path);
  if (!state || !state->TokensByKey) return false;
  std::lock_guard lock(mutex_);
  tokens_.clear();
  for (const auto& [key, token] : *state->TokensByKey) {
    if (!token) continue;
    const std::string folded = Fold(key);
    if (Entry* entry = tokens_.Find(folded))
      entry->Token = token;  // a later duplicate wins
    else
      tokens_.InsertOrAssign(folded, Entry{key, token});
  }
  return true;
}

}  // namespace tavrin

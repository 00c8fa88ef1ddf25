// The check of an ID token against the provider's published keys and the server's OpenID Connect
// settings, and the provider metadata it needs.
#include "Server/access/ServerOidcTokenValidator.h"

extern "C" {
#include <cjose/cjose.h>
}
#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "Common/Json/JsonWriter.h"
#include "Common/base/LogManager.h"
#include "Common/oidc/OIDCHttp.h"
#include "Common/oidc/OIDCProviderJson.h"
#include "Common/oidc/OIDCTokenService.h"
#include "Common/process/SharedLibrary.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"

namespace tavrin {

namespace {

// Checks an OpenID Connect ID token and keeps the provider data that this needs. The configured
// authority is turned into a discovery address, and a table shared by the process gives each
// address one manager, which fetches the discovery document and then the key set it points to.
// Each usable key is imported through cjose, a library loaded on demand whose functions are
// reached through one table of pointers. ValidateIdToken settles the configuration, metadata,
// token shape, algorithm and candidate keys first, then the signature, and reads claims only from
// a payload whose signature has verified.
constexpr std::string_view kWellKnown = "/.well-known/openid-configuration";
// Discovery addresses kept by the process-wide table; the settings name one at a time, so this
// only bounds what a long run of changed settings leaves behind.
constexpr std::size_t kMaxManagers = 32;

const LogManager::AotLog& Log() { return LogManager::GetLogger("OIDCTokenValidator"); }

// cjose, loaded when a signing key is first imported, not linked: a program that checks no ID
// token starts without it and the JSON library it pulls in. Kept for the life of the process.
struct CjoseFunctions {
  static constexpr std::string_view kLibrary = "cjose";
  static constexpr std::array<const char*, 1> kFileNames{"libcjose.so.0"};
  decltype(&cjose_jwk_import) jwk_import = nullptr;
  decltype(&cjose_jwk_release) jwk_release = nullptr;
  decltype(&cjose_jwk_get_kty) jwk_get_kty = nullptr;
  decltype(&cjose_jwk_get_keysize) jwk_get_keysize = nullptr;
  decltype(&cjose_jwk_EC_get_curve) jwk_EC_get_curve = nullptr;
  decltype(&cjose_jws_import) jws_import = nullptr;
  decltype(&cjose_jws_verify) jws_verify = nullptr;
  decltype(&cjose_jws_get_plaintext) jws_get_plaintext = nullptr;
  decltype(&cjose_jws_release) jws_release = nullptr;

  // Pairs each exported name with the pointer that receives its address. A function added to the
  // struct needs an entry here as well, or its pointer stays null.
  auto Symbols() {
    return std::array{
        LibrarySymbol("cjose_jwk_import", jwk_import),
        LibrarySymbol("cjose_jwk_release", jwk_release),
        LibrarySymbol("cjose_jwk_get_kty", jwk_get_kty),
        LibrarySymbol("cjose_jwk_get_keysize", jwk_get_keysize),
        LibrarySymbol("cjose_jwk_EC_get_curve", jwk_EC_get_curve),
        LibrarySymbol("cjose_jws_import", jws_import),
        LibrarySymbol("cjose_jws_verify", jws_verify),
        LibrarySymbol("cjose_jws_get_plaintext", jws_get_plaintext),
        LibrarySymbol("cjose_jws_release", jws_release),
    };
  }
};
using CjoseLibrary = LoadedSharedLibrary<CjoseFunctions>;

// The pointers may be called only once Loaded() holds. Import tests that; the other callers rely
// on a key having been imported before.
const CjoseLibrary& Cjose() { return SharedLibraryFunctions<CjoseFunctions>(); }

// The message may be null, and building a std::string from a null pointer is undefined, hence the
// fallback text.
std::string CjoseReason(const cjose_err& err) {
  return err.message ? std::string(err.message) : std::string("unknown error");
}

// The text of a string member, or nothing when absent or of another kind.
std::optional<std::string> StringMember(const OIDCJsonValue& object, std::string_view name) {
  const OIDCJsonValue* member = object.Member(name);
  return member ? member->String() : std::nullopt;
}

// The first member of that name (a repeated claim counts by its first occurrence).
const OIDCJsonValue* FirstMember(const OIDCJsonValue& object, std::string_view name) {
  // The pointer leads into the object's own children, so it must not outlive that tree.
  for (const auto& child : object.Children)
    if (child.Name == name) return &child.Value;
  return nullptr;
}

// A NumericDate claim in whole seconds; nothing when absent or not a finite number.
std::optional<double> NumericDate(const OIDCJsonValue& claims, std::string_view name) {
  const OIDCJsonValue* member = FirstMember(claims, name);
  if (!member || member->Kind != json::TokenKind::Number) return std::nullopt;
  double value = 0;
  const auto* begin = member->Text.data();
  const auto* end = begin + member->Text.size();
  // The whole text has to be consumed: "1700000000" passes, while "1e400" overflows and gives
  // nothing. A fraction is kept.
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  // The range test is written as a negation so that a NaN, which fails both comparisons, is
  // refused too.
  if (ec != std::errc() || ptr != end || !(value > -1e15 && value < 1e15)) return std::nullopt;
  return value;
}

// The algorithms a token may be signed with, and the key type and curve each needs.
struct AlgorithmRule {
  std::string_view Name;
  cjose_jwk_kty_t KeyType;
  int Curve;  // 0: any (RSA)
};
// RSA entries leave the curve open because RSA has none. ES512 goes with P-521: the number in the
// name is the hash size, not the curve size.
constexpr AlgorithmRule kAlgorithms[] = {
    {"RS256", CJOSE_JWK_KTY_RSA, 0},
    {"RS384", CJOSE_JWK_KTY_RSA, 0},
    {"RS512", CJOSE_JWK_KTY_RSA, 0},
    {"PS256", CJOSE_JWK_KTY_RSA, 0},
    {"PS384", CJOSE_JWK_KTY_RSA, 0},
    {"PS512", CJOSE_JWK_KTY_RSA, 0},
    {"ES256", CJOSE_JWK_KTY_EC, CJOSE_JWK_EC_P_256},
    {"ES384", CJOSE_JWK_KTY_EC, CJOSE_JWK_EC_P_384},
    {"ES512", CJOSE_JWK_KTY_EC, CJOSE_JWK_EC_P_521},
};

// The comparison is exact, so "rs256" is not found. A null result is what refuses an algorithm,
// which makes the table the complete list of what is accepted.
const AlgorithmRule* FindAlgorithm(std::string_view name) {
  for (const auto& rule : kAlgorithms)
    if (rule.Name == name) return &rule;
  return nullptr;
}

// Lets a unique_ptr release a parsed token on every return path. A unique_ptr skips its deleter
// when it holds null, so a failed import releases nothing.
struct JwsDeleter {
  void operator()(cjose_jws_t* jws) const { Cjose().jws_release(jws); }
};
using JwsHandle = std::unique_ptr<cjose_jws_t, JwsDeleter>;

// A failure of the validation, named like the type of error it stands for.
struct Refusal {
  // Only a view: it has to be built from a text that outlives it, as the string literals below do.
  std::string_view TypeName;
};

}  // namespace

// ---- Signing keys ---------------------------------------------------------------------------

OIDCSigningKey::~OIDCSigningKey() {
  // A non-null key can only have come from a loaded cjose, so the release pointer is set here.
  if (jwk_) Cjose().jwk_release(static_cast<cjose_jwk_t*>(jwk_));
}

// Filters on the JSON text first and hands the key to cjose afterwards, so a set with nothing but
// encryption or secret keys never loads the library. Every refusal returns null with `reason`
// filled.
std::shared_ptr<OIDCSigningKey> OIDCSigningKey::Import(const std::string& jwkJson, std::string& reason) {
  OIDCJsonValue member;
  try {
    member = OIDCJsonValue::ReadObject(jwkJson, kOIDCMaxJsonValues);
  } catch (const json::JsonException& e) {
    reason = e.what();
    return nullptr;
  }
  // A key that states no "use" passes; only a stated use other than "sig" rules it out.
  if (auto use = StringMember(member, "use"); use && *use != "sig") {
    reason = "not a signing key";
    return nullptr;
  }
  // A private member in a published set is a provider mistake; such a key is not used.
  if (member.Member("d") || member.Member("k")) {
    reason = "not a public key";
    return nullptr;
  }
  // The first call in the process loads the library. When loading fails, the key is refused with
  // the loader's error text instead of calling through null pointers.
  const CjoseLibrary& jose = Cjose();
  if (!jose.Loaded()) {
    reason = jose.Error;
    return nullptr;
  }
  cjose_err err{};
  cjose_jwk_t* jwk = jose.jwk_import(jwkJson.data(), jwkJson.size(), &err);
  if (!jwk) {
    reason = CjoseReason(err);
    return nullptr;
  }
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<OIDCSigningKey> key(new OIDCSigningKey());
  // From here the key object owns the native key, so the refusals below release it through the
  // destructor.
  key->jwk_ = jwk;
  key->keyType_ = jose.jwk_get_kty(jwk, &err);
  // cjose also imports symmetric keys, and no entry of the algorithm table fits those.
  if (key->keyType_ != CJOSE_JWK_KTY_RSA && key->keyType_ != CJOSE_JWK_KTY_EC) {
    reason = "not an RSA or EC key";
    return nullptr;
  }
  // The size is in bits: 2048 is accepted, 2047 is not.
  if (key->keyType_ == CJOSE_JWK_KTY_RSA && jose.jwk_get_keysize(jwk, &err) < 2048) {
    reason = "an RSA key shorter than 2048 bits";
    return nullptr;
  }
  // For an RSA key the curve stays 0 and is not looked at, since the RSA rules carry curve 0.
  if (key->keyType_ == CJOSE_JWK_KTY_EC) key->curve_ = jose.jwk_EC_get_curve(jwk, &err);
  key->kid_ = StringMember(member, "kid");
  key->algorithm_ = StringMember(member, "alg");
  return key;
}

// Type and curve must fit the rule, and a key that names its own "alg" serves that one only. An EC
// key on P-256 without "alg" takes ES256 but not ES384; an RSA key marked RS256 does not take
// PS256.
bool OIDCSigningKey::Accepts(std::string_view algorithm) const {
  const AlgorithmRule* rule = FindAlgorithm(algorithm);
  if (!rule || rule->KeyType != keyType_) return false;
  if (rule->Curve != 0 && rule->Curve != curve_) return false;
  return !algorithm_ || *algorithm_ == algorithm;
}

// ---- Provider metadata ----------------------------------------------------------------------

OIDCProviderMetadataManager::OIDCProviderMetadataManager(std::string discoveryAddress)
    : address_(std::move(discoveryAddress)) {}

// The lock is held during the fetch, so callers arriving together wait for one request and then
// find the fresh copy. A copy 11 hours old is returned at once; one 12 hours old is fetched again.
std::shared_ptr<const OIDCProviderMetadata> OIDCProviderMetadataManager::GetConfiguration(std::string& errorType,
                                                                                          std::string& detail) {
  std::lock_guard guard(lock_);
  const auto now = std::chrono::steady_clock::now();
  if (current_ && now - current_->FetchedAt < kRefreshInterval) return current_;
  auto fetched = Fetch(errorType, detail);
  // On failure the old copy keeps its old FetchedAt, so the next call tries again. `errorType` and
  // `detail` are then filled although a copy is returned: callers must judge by the pointer, not
  // by these texts.
  if (fetched) {
    current_ = std::move(fetched);
  } else if (current_) {
    Log().Warn("OIDC: provider metadata from " + address_ + " not refreshed (" + detail + "); the last copy is kept.");
  }
  return current_;
}

// While the kept copy is younger than five minutes, tokens with unknown key names cost no request.
// Callers may get back the same copy they already had, so they have to search it again and accept
// that nothing is found.
std::shared_ptr<const OIDCProviderMetadata> OIDCProviderMetadataManager::RefreshForUnknownKey() {
  std::lock_guard guard(lock_);
  if (current_ && std::chrono::steady_clock::now() - current_->FetchedAt < kUnknownKeyRefreshInterval) return current_;
  // The caller gets no failure text from here; it goes to the log only.
  std::string errorType;
  std::string detail;
  if (auto fetched = Fetch(errorType, detail)) {
    current_ = std::move(fetched);
  } else {
    Log().Warn("OIDC: provider metadata from " + address_ + " not refreshed (" + detail + ").");
  }
  return current_;
}

// Builds a new object and returns it only when complete, without touching current_, so a failure
// halfway leaves the kept copy as it was. Discovery and key set are two requests, each with its
// own time limit, and the caller's lock is held through both.
std::shared_ptr<const OIDCProviderMetadata> OIDCProviderMetadataManager::Fetch(std::string& errorType,
                                                                               std::string& detail) {
  // Fills both output texts and yields null, so each failure below is a single return.
  const auto fail = [&](std::string_view type, const std::string& text) -> std::shared_ptr<const OIDCProviderMetadata> {
    errorType = std::string(type);
    detail = text;
    return nullptr;
  };
  // Keys decide whose tokens are believed: they come only over https, or from this machine.
  if (!IsSecureOrLoopbackEndpoint(address_))
    return fail("InsecureEndpointError", "the discovery address must use https (or http on a loopback address)");
  try {
    const HttpResponse discovery = OIDCHttpClient::Get(address_, CancellationToken(), kHttpTimeout);
    if (!discovery.IsSuccessStatus())
      return fail("HttpStatusError", "discovery answered status " + std::to_string(discovery.Status));
    const OIDCDiscoveryDocument document = ReadOIDCDiscoveryDocument(discovery.Body);
    auto metadata = std::make_shared<OIDCProviderMetadata>();
    // A missing issuer does not fail the fetch: the settings may name one. If they do not,
    // ValidateIdToken refuses the token for its blank issuer.
    metadata->Issuer = document.Issuer.String().value_or("");
    const std::string jwksUri = document.JwksUri.String().value_or("");
    if (IsBlank(jwksUri)) return fail("MissingJwksUriError", "the discovery document names no jwks_uri");
    // The discovery document may point to another host, so this address gets its own test.
    if (!IsSecureOrLoopbackEndpoint(jwksUri))
      return fail("InsecureEndpointError", "jwks_uri must use https (or http on a loopback address)");
    const HttpResponse keys = OIDCHttpClient::Get(jwksUri, CancellationToken(), kHttpTimeout);
    if (!keys.IsSuccessStatus())
      return fail("HttpStatusError", "the key set answered status " + std::to_string(keys.Status));
    const OIDCJsonWebKeySet set = ReadOIDCJsonWebKeySet(keys.Body);
    const OIDCJsonValue* members = &set.Keys;
    if (!members->Present || members->Kind != json::TokenKind::StartArray)
      return fail("InvalidKeySetError", "the key set holds no \"keys\" array");
    for (const auto& child : members->Children) {
      // The limit counts imported keys, not members: entries that were refused take no place.
      if (metadata->Keys.size() == kMaxKeys) break;
      if (child.Value.Kind != json::TokenKind::StartObject) continue;
      std::string reason;
      // An unusable key costs only itself. The list may end up empty and the fetch still succeeds;
      // tokens are then refused because no key is found.
      if (auto key = OIDCSigningKey::Import(child.Value.ClaimText(), reason)) {
        metadata->Keys.push_back(std::move(key));
      } else {
        Log().Warn("OIDC: a key of " + jwksUri + " is not used: " + reason);
      }
    }
    // Stamped after both answers are in, so the refresh intervals count from the arrival of the
    // keys.
    metadata->FetchedAt = std::chrono::steady_clock::now();
    return metadata;
  } catch (const HttpRequestError& e) {
    return fail("HttpRequestError", e.what());
  } catch (const json::JsonException& e) {
    return fail("JsonException", e.what());
  }
}

// ---- Token validation -----------------------------------------------------------------------

std::shared_ptr<OIDCProviderMetadataManager> OIDCTokenValidator::GetOidcManager(const std::string& authority) {
  // An authority ending in "/tenant//" loses both slashes and gets the discovery path appended, so
  // spellings that differ only in final slashes or outer blanks share one manager.
  std::string address(TrimBlank(authority));
  if (address.empty()) return nullptr;
  // An authority that already holds the discovery path, in any letter case, is used as it stands.
  if (NameComparison::FoldCase(address).find(NameComparison::FoldCase(kWellKnown)) == std::string::npos) {
    while (!address.empty() && address.back() == '/') address.pop_back();
    address += kWellKnown;
  }
  // This lock covers the table only. No fetch happens under it, so a slow provider does not hold
  // up callers that use another one.
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<OIDCProviderMetadataManager>> managers;
  std::lock_guard guard(lock);
  if (auto it = managers.find(address); it != managers.end()) return it->second;
  // The entry dropped is the first in address order, not the oldest. Whoever still holds that
  // manager keeps it alive through the shared pointer; the next lookup of its address starts
  // without a kept copy.
  if (managers.size() >= kMaxManagers) managers.erase(managers.begin());
  auto manager = std::make_shared<OIDCProviderMetadataManager>(address);
  managers.emplace(address, manager);
  return manager;
}

std::string OIDCTokenValidator::TokenOfResponse(std::string_view response) {
  std::string_view token = TrimBlank(response);
  // The prefix is seven characters with its blank: "Bearer abc" gives "abc". A lone "Bearer" has
  // six after trimming and is returned unchanged.
  if (token.size() > 6 && NameComparison::EqualsIgnoreCase(token.substr(0, 7), "Bearer ")) {
    token = TrimBlank(token.substr(7));
  }
  return std::string(token);
}

// Every false return sets `error`, and success clears it. The order matters: claims are text from
// the client until the signature is verified, so no decision may rest on them earlier.
bool OIDCTokenValidator::ValidateIdToken(const std::string& idToken, const OIDCConfiguration* configuration,
                                         const std::string& expectedUser,
                                         const std::optional<std::string>& expectedNonce, std::string& error) {
  if (IsBlank(idToken) || !configuration) {
    error = "Missing token or configuration.";
    return false;
  }
  const OIDCConfiguration& settings = *configuration;
  // Past this test both optionals are known to hold a value, which the dereferences below depend
  // on.
  if (IsBlank(settings.Authority.value_or("")) || IsBlank(settings.ClientId.value_or(""))) {
    error = "OIDC configuration missing Authority/ClientId.";
    return false;
  }
  auto manager = GetOidcManager(*settings.Authority);
  if (!manager) {
    error = "Failed to initialize OIDC configuration manager.";
    return false;
  }
  std::string errorType;
  std::string detail;
  // The shared pointer keeps this copy and its keys alive even if another thread's refresh
  // replaces it in the manager.
  auto metadata = manager->GetConfiguration(errorType, detail);
  if (!metadata) {
    Log().Warn("OIDC: provider metadata from " + manager->DiscoveryAddress() + " not loaded: " + detail);
    // Only the failure's type goes into the answer; the detail is left to the log.
    error = "Failed to load OIDC metadata: " + errorType;
    return false;
  }

  // A blank audience setting means the client id is expected, and a blank issuer setting means the
  // one the provider published.
  const std::string audience = IsBlank(settings.Audience.value_or("")) ? *settings.ClientId : *settings.Audience;
  const std::string issuer = IsBlank(settings.Issuer.value_or("")) ? metadata->Issuer : *settings.Issuer;
  // A negative skew counts as 0, so it cannot shorten a token's lifetime.
  const double skew = std::max<std::int32_t>(settings.ClockSkewSeconds, 0);

  const auto refused = [&](Refusal refusal) {
    error = "Token validation failed: " + std::string(refusal.TypeName);
    return false;
  };

  // Shape: header.payload.signature, each part Base64url.
  if (idToken.size() > kMaxTokenBytes) return refused({"SecurityTokenMalformedException"});
  const auto firstDot = idToken.find('.');
  const auto secondDot = firstDot == std::string::npos ? std::string::npos : idToken.find('.', firstDot + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused.
  if (secondDot == std::string::npos || idToken.find('.', secondDot + 1) != std::string::npos)
    return refused({"SecurityTokenMalformedException"});
  const auto headerBytes = OIDCTokenService::Base64UrlDecode(std::string_view(idToken).substr(0, firstDot));
  if (!headerBytes) return refused({"SecurityTokenMalformedException"});
  OIDCJsonValue header;
  try {
    header = OIDCJsonValue::ReadObject(
        std::string_view(reinterpret_cast<const char*>(headerBytes->data()), headerBytes->size()), kOIDCMaxJsonValues);
  } catch (const json::JsonException&) {
    return refused({"SecurityTokenMalformedException"});
  }

  // A member named twice could be read one way here and another way by the signature check.
  for (std::size_t i = 0; i < header.Children.size(); ++i)
    for (std::size_t j = i + 1; j < header.Children.size(); ++j)
      if (header.Children[i].Name == header.Children[j].Name) return refused({"SecurityTokenMalformedException"});
  // The algorithm: an asymmetric one only ("none" and HS* never), and no extension the header
  // insists on.
  const std::optional<std::string> algorithm = StringMember(header, "alg");
  if (!algorithm || !FindAlgorithm(*algorithm) || header.Member("crit"))
    return refused({"SecurityTokenInvalidAlgorithmException"});
  const OIDCJsonValue* kidValue = header.Member("kid");
  // A "kid" that is not a string is refused. Treating it as absent would widen the search to every
  // key that serves the algorithm.
  if (kidValue && kidValue->Kind != json::TokenKind::String)
    return refused({"SecurityTokenSignatureKeyNotFoundException"});
  const std::optional<std::string> kid = kidValue ? kidValue->String() : std::nullopt;

  // The keys that may have signed it: the one the header names (by kid), else every key that
  // serves the algorithm.
  const auto candidates = [&](const OIDCProviderMetadata& published) {
    std::vector<std::shared_ptr<OIDCSigningKey>> keys;
    for (const auto& key : published.Keys) {
      if (!key->Accepts(*algorithm)) continue;
      // When the header names a key, a published key without a "kid" does not match either.
      if (kid && key->Kid() != kid) continue;
      keys.push_back(key);
    }
    return keys;
  };
  auto keys = candidates(*metadata);
  if (keys.empty()) {
    // The provider may have changed its keys since the copy was fetched, so one refresh is tried
    // before giving up.
    if (auto refreshed = manager->RefreshForUnknownKey()) {
      metadata = refreshed;
      keys = candidates(*metadata);
    }
  }
  if (keys.empty()) return refused({"SecurityTokenSignatureKeyNotFoundException"});

  // A key was imported, so cjose is loaded.
  const CjoseLibrary& jose = Cjose();
  cjose_err err{};
  JwsHandle jws(jose.jws_import(idToken.data(), idToken.size(), &err));
  if (!jws) return refused({"SecurityTokenMalformedException"});
  bool verified = false;
  // Without a "kid" several keys can qualify, and the first that verifies settles it.
  for (const auto& key : keys) {
    if (jose.jws_verify(jws.get(), static_cast<const cjose_jwk_t*>(key->Native()), &err)) {
      verified = true;
      break;
    }
  }
  if (!verified) return refused({"SecurityTokenInvalidSignatureException"});
  // cjose hands out a pointer into the parsed token, so the buffer is not freed here and must be
  // read while `jws` is alive.
  std::uint8_t* payload = nullptr;
  std::size_t payloadLength = 0;
  if (!jose.jws_get_plaintext(jws.get(), &payload, &payloadLength, &err) || !payload)
    return refused({"SecurityTokenMalformedException"});
  OIDCJsonValue claims;
  try {
    claims = OIDCJsonValue::ReadObject(std::string_view(reinterpret_cast<const char*>(payload), payloadLength),
                                       kOIDCMaxJsonValues);
  } catch (const json::JsonException&) {
    return refused({"SecurityTokenMalformedException"});
  }

  // Issuer.
  const OIDCJsonValue* iss = FirstMember(claims, "iss");
  // The comparison is exact, including a final slash. The blank test keeps a provider without an
  // issuer from matching a token whose issuer is empty.
  if (IsBlank(issuer) || !iss || iss->String() != issuer) return refused({"SecurityTokenInvalidIssuerException"});
  // Audience: one text, or a list that holds it.
  const OIDCJsonValue* aud = FirstMember(claims, "aud");
  bool audienceMatches = false;
  if (aud && aud->Kind == json::TokenKind::String) {
    audienceMatches = aud->Text == audience;
  } else if (aud && aud->Kind == json::TokenKind::StartArray) {
    // Elements that are not strings yield nothing and do not match.
    for (const auto& element : aud->Children)
      if (element.Value.String() == audience) audienceMatches = true;
  }
  if (!audienceMatches) return refused({"SecurityTokenInvalidAudienceException"});
  // Lifetime: an expiry is required; both ends move by the clock skew.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto expires = NumericDate(claims, "exp");
  if (!expires) return refused({"SecurityTokenNoExpirationException"});
  // With an expiry of 1000 and a skew of 60, the token passes up to 1060.
  if (now > *expires + skew) return refused({"SecurityTokenExpiredException"});
  // Presence is tested apart from the value, so a "nbf" that is not a usable number refuses the
  // token instead of being ignored. A start of 2000 with a skew of 60 is accepted from 1940.
  if (FirstMember(claims, "nbf")) {
    const auto notBefore = NumericDate(claims, "nbf");
    if (!notBefore) return refused({"SecurityTokenInvalidLifetimeException"});
    if (*notBefore > *expires) return refused({"SecurityTokenInvalidLifetimeException"});
    if (now + skew < *notBefore) return refused({"SecurityTokenNotYetValidException"});
  }

  // Nonce.
  if (expectedNonce) {
    // The match is exact and a blank nonce never counts. When the caller expects none, a nonce in
    // the token is not looked at.
    const OIDCJsonValue* nonce = FirstMember(claims, "nonce");
    const std::optional<std::string> text = nonce ? nonce->String() : std::nullopt;
    if (!text || IsBlank(*text) || *text != *expectedNonce) {
      error = "Invalid nonce.";
      return false;
    }
  }

  // User.
  const std::string claimName = IsBlank(settings.UserNameClaim.value_or(""))
                                    ? std::string(OIDCConfiguration::DefaultUserNameClaim)
                                    : *settings.UserNameClaim;
  const OIDCJsonValue* userClaim = FirstMember(claims, claimName);
  // A JSON null counts as a missing claim.
  const std::string user = userClaim && userClaim->Kind != json::TokenKind::Null ? userClaim->ClaimText() : "";
  if (IsBlank(user)) {
    error = "Token missing '" + claimName + "' claim.";
    return false;
  }
  if (!NameComparison::EqualsIgnoreCase(user, expectedUser)) {
    error = "Token user does not match requester.";
    return false;
  }
  error.clear();
  return true;
}

}  // namespace tavrin

#pragma once
// The identity provider's JSON texts as the sign-in reads them: the discovery document, the token
// response and the claims of an ID token. All three go through the JSON engine (strict reader,
// nesting limited to 64 levels, a text that is not an object refused) with a bound on the values
// one text may create. The two documents are small records whose members take a value of any
// kind, so that a member of an unexpected kind is read and then counts as absent; the claims are
// one JSON object kept whole, because the claim that holds the login name is named by the server.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/Json/JsonContract.h"

namespace tavrin {

// One JSON value as the provider sent it: its kind, its text (a string unescaped, a number as
// written) and, for an object or an array, its members or elements in order.
class OIDCJsonValue {
 public:
  bool Present = false;  // false: the member was not in the text
  json::TokenKind Kind = json::TokenKind::Null;
  std::string Text;
  struct Child;
  std::vector<Child> Children;  // the members of an object or the elements of an array

  // The string; nothing for absent values and other kinds.
  std::optional<std::string> String() const;
  // A number written as an integer that fits 64 bits; nothing otherwise.
  std::optional<std::int64_t> Int64() const;
  // A string as it is; any other value as its compact JSON text.
  std::string ClaimText() const;
  // The member of an object with exactly this name (the last one when it is repeated), or null.
  const OIDCJsonValue* Member(std::string_view name) const;

  // Reads a text that must be one JSON object, creating at most maxValues values in all. Throws
  // json::JsonException for anything else (malformed text, a top-level scalar or array, nesting
  // beyond 64 levels, more values than allowed).
  static OIDCJsonValue ReadObject(std::string_view text, std::size_t maxValues);
};

struct OIDCJsonValue::Child {
  std::string Name;  // empty in an array
  OIDCJsonValue Value;
};

// Values one document or one set of claims may hold: a few dozen in practice, some hundreds with
// a list of groups.
inline constexpr std::size_t kOIDCMaxJsonValues = 20000;

// The members of a discovery document that the sign-in (endpoints) and the server's token check
// (issuer, key set) use.
struct OIDCDiscoveryDocument {
  OIDCJsonValue AuthorizationEndpoint;  // "authorization_endpoint"
  OIDCJsonValue TokenEndpoint;          // "token_endpoint"
  OIDCJsonValue Issuer;                 // "issuer"
  OIDCJsonValue JwksUri;                // "jwks_uri"
};
TAVRIN_JSON_CONTRACT(OIDCDiscoveryDocument);

// The provider's published keys: "keys", an array of JWK objects.
struct OIDCJsonWebKeySet {
  OIDCJsonValue Keys;  // "keys"
};
TAVRIN_JSON_CONTRACT(OIDCJsonWebKeySet);

// The members of a token endpoint's answer, successful or not.
struct OIDCTokenResponse {
  OIDCJsonValue IdToken;           // "id_token"
  OIDCJsonValue AccessToken;       // "access_token"
  OIDCJsonValue RefreshToken;      // "refresh_token"
  OIDCJsonValue ExpiresIn;         // "expires_in"
  OIDCJsonValue Error;             // "error"
  OIDCJsonValue ErrorDescription;  // "error_description"
};
TAVRIN_JSON_CONTRACT(OIDCTokenResponse);

// Read a text that must be one JSON object, under kOIDCMaxJsonValues. Throw json::JsonException.
OIDCDiscoveryDocument ReadOIDCDiscoveryDocument(std::string_view text);
OIDCTokenResponse ReadOIDCTokenResponse(std::string_view text);
OIDCJsonWebKeySet ReadOIDCJsonWebKeySet(std::string_view text);

}  // namespace tavrin

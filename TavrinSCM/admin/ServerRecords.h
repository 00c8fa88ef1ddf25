#pragma once
// The server's own stored records: its configuration (name, GUID, OpenID Connect settings) in
// "TavrinServer.json" and its identifier sequence in "ServerIdSequence.json".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Common/Json/JsonContract.h"
#include "Common/base/Version.h"

namespace tavrin {

// The OpenID Connect settings of a server. RequirePkce and ClockSkewSeconds are always written, so
// that false and 0 are stored and sent as such (left out, they would read back as true and 120).
struct OIDCConfiguration : json::Record {
  static constexpr std::string_view DefaultUserNameClaim = "preferred_username";
  static constexpr std::int32_t DefaultClockSkewSeconds = 120;

  std::optional<std::string> Authority = std::string();  // the provider's issuer address
  std::optional<std::string> ClientId = std::string();
  std::optional<std::string> Audience = std::string();           // blank: ClientId
  std::optional<std::string> Scopes = std::string();             // blank: "openid profile email"
  std::optional<std::string> AuthorizeEndpoint = std::string();  // blank: from the discovered metadata
  std::optional<std::string> TokenEndpoint = std::string();      // blank: from the discovered metadata
  std::optional<std::string> RedirectUri = std::string();
  bool RequirePkce = true;
  std::optional<std::string> UserNameClaim = std::string(DefaultUserNameClaim);  // the claim holding the login name
  std::optional<std::string> Issuer = std::string();                             // blank: from the discovered metadata
  std::int32_t ClockSkewSeconds = DefaultClockSkewSeconds;                       // tolerance on token times

  friend bool operator==(const OIDCConfiguration& a, const OIDCConfiguration& b) {
    return a.Authority == b.Authority && a.ClientId == b.ClientId && a.Audience == b.Audience && a.Scopes == b.Scopes &&
           a.AuthorizeEndpoint == b.AuthorizeEndpoint && a.TokenEndpoint == b.TokenEndpoint &&
           a.RedirectUri == b.RedirectUri && a.RequirePkce == b.RequirePkce && a.UserNameClaim == b.UserNameClaim &&
           a.Issuer == b.Issuer && a.ClockSkewSeconds == b.ClockSkewSeconds;
  }
};
TAVRIN_JSON_CONTRACT(OIDCConfiguration);

// The server's description of itself.
struct ServerConfiguration {
  static constexpr std::string_view FileName = "TavrinServer.json";

  std::optional<OIDCConfiguration> OIDC = OIDCConfiguration();
  std::optional<std::string> Name;
  std::optional<std::string> GUID = NewGuidString();  // a fresh random GUID, lower-case hyphenated
  std::optional<::tavrin::Version> Version;           // not filled by the server

  friend bool operator==(const ServerConfiguration& a, const ServerConfiguration& b) {
    return a.OIDC == b.OIDC && a.Name == b.Name && a.GUID == b.GUID && a.Version == b.Version;
  }
};
TAVRIN_JSON_CONTRACT(ServerConfiguration);

// The server-wide identifier sequence.
struct ServerIdContainer {
  static constexpr std::string_view FileName = "ServerIdSequence.json";
  static constexpr std::uint64_t FirstId = 1000;

  std::uint64_t NextAvailableId = FirstId;

  friend bool operator==(const ServerIdContainer&, const ServerIdContainer&) = default;
};
TAVRIN_JSON_CONTRACT(ServerIdContainer);

}  // namespace tavrin

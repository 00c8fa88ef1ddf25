#pragma once
// Outcome of an OpenID Connect token acquisition: the tokens, or a failure with its user text and
// the provider's error code.
#include <optional>
#include <string>

#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"

namespace tavrin {

struct OIDCTokenResult : json::Record {
  bool Success = false;
  std::optional<std::string> Error;      // user text of the failure
  std::optional<std::string> ErrorCode;  // the provider's error code, or one of the client's
  std::optional<std::string> IdToken;
  std::optional<std::string> AccessToken;
  std::optional<std::string> RefreshToken;
  DateTimeOffset ExpiresAt;  // the default value: no expiry known

  // Success is set and IdToken is not blank.
  bool HasSucceeded() const;
  bool HasExpiry() const { return ExpiresAt != DateTimeOffset{}; }
};
// JSON (in this order): Success, Error, ErrorCode, IdToken, AccessToken, RefreshToken (the three
// tokens secret in logs), ExpiresAt (ISO 8601 with offset); defaults left out.
TAVRIN_JSON_CONTRACT(OIDCTokenResult);

// UTC instant of a date-time with offset, in ticks.
inline std::int64_t UtcTicks(const DateTimeOffset& value) {
  return value.Ticks - static_cast<std::int64_t>(value.OffsetMinutes) * 60 * DateTime::TicksPerSecond;
}

}  // namespace tavrin

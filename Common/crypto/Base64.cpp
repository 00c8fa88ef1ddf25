/*
 * Adapts the JSON layer's Base64 routines to spans, stripping blanks and line breaks before
 * decoding: "QUJD\r\nREVG" reaches Base64Decode as "QUJDREVG".
 */
#include "Common/crypto/Base64.h"

#include "Common/Json/JsonTypes.h"

namespace tavrin::Base64 {

namespace {
bool IsIgnoredBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

std::string Encode(std::span<const std::uint8_t> bytes) { return Base64Encode(bytes.data(), bytes.size()); }

std::optional<std::vector<std::uint8_t>> Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (!IsIgnoredBlank(c)) clean += c;
  }
  return Base64Decode(clean);
}

}  // namespace tavrin::Base64

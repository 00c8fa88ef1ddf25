#pragma once
// Settings of the command-line program.
#include <cstddef>
#include <cstdlib>
#include <string>

namespace tavrin::TavcliSettings {

// The password whose key a log-in uses when none is given or saved (accounts that sign in through
// OpenID Connect need none). TAVCLI_PLACEHOLDER_PASSWORD replaces the default.
inline std::string PlaceholderPassword() {
  const char* value = std::getenv("TAVCLI_PLACEHOLDER_PASSWORD");
  return value && *value ? std::string(value) : std::string("40718263");
}

// The local address host-server listens on: TAVCLI_BIND_ADDRESS, else every IPv4 address.
inline std::string ServerBindAddress() {
  const char* value = std::getenv("TAVCLI_BIND_ADDRESS");
  return value && *value ? std::string(value) : std::string("0.0.0.0");
}

// The longest input line the workspace host and the tool server read (bytes, without the line
// end); a longer line is answered as malformed and dropped. TAVCLI_MAX_LINE_BYTES replaces the
// default of 8 MiB (a positive number of bytes; anything else keeps the default).
inline std::size_t MaxProtocolLineBytes() {
  constexpr std::size_t kDefault = std::size_t{8} << 20;
  const char* value = std::getenv("TAVCLI_MAX_LINE_BYTES");
  if (!value || !*value) return kDefault;
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(value, &end, 10);
  if (*end != '\0' || bytes == 0 || value[0] == '-') return kDefault;
  return static_cast<std::size_t>(bytes);
}

}  // namespace tavrin::TavcliSettings

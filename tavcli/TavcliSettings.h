#pragma once
// Settings of the command-line program.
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

}  // namespace tavrin::TavcliSettings

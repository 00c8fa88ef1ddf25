/*
 * Turns text from a user into a checked port or folder path, with an empty optional for what it
 * refuses.
 */
#include "Hosting/HostingValues.h"

#include <filesystem>

#include "Common/net/UtilsEndpoints.h"
#include "Common/text/WhiteSpace.h"

namespace tavrin::Hosting {

std::optional<std::int32_t> ParsePort(std::string_view text) {
  int parsed = 0;
  if (!Utils::TryParseInt32(text, parsed) || parsed < 1 || parsed > 65535) return std::nullopt;
  return parsed;
}

std::optional<std::string> FullFolderPath(std::string_view text, std::string& error) {
  try {
    // The folder need not exist, and dots are resolved by text: "/srv/a/../b" becomes "/srv/b".
    return std::filesystem::absolute(std::string(TrimBlank(text))).lexically_normal().generic_string();
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

}  // namespace tavrin::Hosting

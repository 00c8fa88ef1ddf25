#pragma once
// The values a host takes from its user for the engines it runs: ports and folders.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::Hosting {

// A TCP port a host listens on: an integer from 1 to 65535, blanks around it and a sign allowed.
// Nothing for anything else, 0 included (which would take a port at random).
std::optional<std::int32_t> ParsePort(std::string_view text);

// A folder the user names, made absolute and normal with "/" separators (the trimmed text);
// nothing, with the reason in error, when it cannot be.
std::optional<std::string> FullFolderPath(std::string_view text, std::string& error);

}  // namespace tavrin::Hosting

#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::Base64 {

// Encodes bytes as one line of standard Base64 with "=" padding.
std::string Encode(std::span<const std::uint8_t> bytes);

// Decodes standard Base64. Blanks, tabs and line breaks anywhere are ignored; the remaining
// text must be a whole number of 4-character groups with at most two "=" at its end.
// Answers nothing for text that is not valid Base64.
std::optional<std::vector<std::uint8_t>> Decode(std::string_view text);

}  // namespace tavrin::Base64

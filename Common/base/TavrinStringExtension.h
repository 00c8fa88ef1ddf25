// The fixed 32-bit string hash behind user and group identifiers, rule keys and path identifiers.
// It is stored in files and sent on the wire, so it never changes.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin {

struct TavrinStringExtension {
  // Hash over the UTF-16 code units of the text (a surrogate pair counts as two units).
  static std::int32_t TavrinHashCode(std::u16string_view text);
  // The same hash for a UTF-8 text (converted to UTF-16 code units first; invalid bytes count as U+FFFD).
  static std::int32_t TavrinHashCode(std::string_view utf8);
};

}  // namespace tavrin

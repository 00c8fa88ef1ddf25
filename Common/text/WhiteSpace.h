#pragma once
// White-space tests on UTF-8 text, by the Unicode White_Space property
// (tab to carriage return, U+0085, and the space, line and paragraph separators).
#include <string_view>

namespace tavrin {

// True when the text is empty or holds only white space.
bool IsBlank(std::string_view text) noexcept;

// The text without leading and trailing white space.
std::string_view TrimBlank(std::string_view text) noexcept;

}  // namespace tavrin

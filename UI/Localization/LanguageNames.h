#pragma once
// How the language lists of the desktop programs name a language, and the label above them.
//
// Thread contract: stateless; any thread.
#include <string>
#include <string_view>

namespace tavrin::LanguageNames {

// The name a culture's language is shown under: the native name of its language (the neutral
// culture of its language code) in title case by that language's own rules, followed by " - " and
// its English name unless the two are equal ignoring case ("English", "Français - French",
// "日本語 - Japanese").
std::string DisplayName(std::string_view culture);

// The language label: the text trimmed, its trailing colons (ASCII and full-width) and the white
// space before them removed, then one ":".
std::string Label(std::string_view text);

}  // namespace tavrin::LanguageNames

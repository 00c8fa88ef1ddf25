#pragma once
// How the shared records compare names: ordinally ignoring case (user names, login names, tool
// names), lower-cased (group names, tool names, extensions) and in culture order (repository map
// paths).
//
// The records are used by the server, the file servers and every client, and what they decide
// (which user a login name finds, the order of map entries written to files) must not depend on
// the locale of the machine. So where a rule speaks of "the current culture", one invariant rule
// is used instead on every machine:
//   - lower-casing: the root-locale simple case mapping, code point by code point
//     (Utils::ToLowerInvariant, the same mapping as the path identifiers);
//   - culture order and culture equality: the root collation of ICU at tertiary strength (the
//     invariant culture's order: letters before their upper-case forms, digits before letters,
//     punctuation not ignored).
// Comparisons "ignoring case" fold both texts with the root-locale simple upper-case mapping,
// code point by code point, and compare the results ordinally.
#include <string>
#include <string_view>

namespace tavrin::NameComparison {

// The text with every code point mapped by its simple root-locale upper-case mapping.
std::string FoldCase(std::string_view text);

// Ordinal equality ignoring case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The lower-case form of a text (the system's fixed stand-in for the current culture's).
std::string ToLower(std::string_view text);

// Culture order of two texts (negative, zero or positive), by the root collation.
int CompareCulture(std::string_view a, std::string_view b);

// Key of a sorted index whose keys compare ordinally ignoring case.
inline std::string IndexKey(std::string_view text) { return FoldCase(text); }

}  // namespace tavrin::NameComparison

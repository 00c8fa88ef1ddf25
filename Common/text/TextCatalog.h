#pragma once
// The compiled text catalogues ("UserText", "DiagText"), generated from Common/Localization/Resources by
// textgen. Read through Text; the tables are exposed for the lookup and for checks of the catalogues.
#include <span>
#include <string_view>

namespace tavrin::catalog {

struct TextEntry {
  std::string_view key;
  std::string_view text;  // empty when the key has no text
};

// The texts of one culture, sorted by key (ordinal byte order).
struct TextSet {
  std::string_view culture;  // "" for the neutral (English) set
  std::span<const TextEntry> entries;
};

// The sets of each catalogue, the neutral set first.
std::span<const TextSet> UserTextSets() noexcept;
std::span<const TextSet> DiagTextSets() noexcept;

// The entry of a key in one set, or null.
const TextEntry* FindEntry(const TextSet& set, std::string_view key) noexcept;

}  // namespace tavrin::catalog

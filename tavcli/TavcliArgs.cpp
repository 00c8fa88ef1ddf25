// The command-line grammar and the shared parsers of list-valued options.
#include <algorithm>

#include "Common/Json/JsonUtils.h"
#include "Common/base/TavrinStringExtension.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "tavcli/Tavcli.h"

namespace tavrin {

namespace {

// Copies the trimmed view into a string of its own, so the result stays valid after the source
// text is gone.
std::string Trimmed(std::string_view text) { return std::string(TrimBlank(text)); }

// substr clamps the length, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The size test must come first: with a shorter text the unsigned subtraction would wrap and
  // substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "[...]" or "{...}" (the braced form rewritten to brackets); nothing for any other text.
std::optional<std::string> AsBracketedList(std::string_view trimmed) {
  if (trimmed.size() >= 2 && StartsWith(trimmed, "[") && EndsWith(trimmed, "]")) return std::string(trimmed);
  // Only the outer pair is swapped, so {"a","b"} becomes ["a","b"] and can be read as JSON. A
  // mixed pair such as [a} matches neither test, and the callers then treat it as plain text.
  if (trimmed.size() >= 2 && StartsWith(trimmed, "{") && EndsWith(trimmed, "}"))
    return "[" + std::string(trimmed.substr(1, trimmed.size() - 2)) + "]";
  return std::nullopt;
}

// A JSON array of strings; nothing when the text is not one (null items are skipped).
std::optional<std::vector<std::string>> ParseJsonStringArray(std::string_view text) {
  // The items are optional so that a null can be told from an empty string: ["a",null,""] gives
  // "a" and "".
  auto parsed = Utils::DeserializeFromJsonString<std::vector<std::optional<std::string>>>(text);
  if (!parsed) return std::nullopt;
  std::vector<std::string> items;
  for (auto& item : *parsed)
    if (item) items.push_back(std::move(*item));
  return items;
}

// Cuts at every comma, whether or not it stands inside quotes, and drops zero-length pieces:
// "a,,b," gives "a" and "b". Pieces are not trimmed and may be blank, so the callers trim and
// filter them.
std::vector<std::string> SplitComma(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // After a trailing comma start equals the size; find then returns npos, no piece is added and
  // the loop ends.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

// Step 2 of the tag, group and field-name parsers: the raw names, or nothing when a bracketed
// value is not a JSON array of strings.
std::optional<std::vector<std::string>> SplitNameList(const std::optional<std::string>& value) {
  std::vector<std::string> names;
  // A missing or blank value is an empty list, not an error; nullopt is kept for a malformed
  // bracketed value.
  if (!value || IsBlank(*value)) return names;
  const std::string trimmed = Trimmed(*value);
  // Brackets commit the value to JSON, with no return to comma splitting: [a,b] is refused because
  // its items are unquoted. ParseFilesArg is more lenient with the same text.
  if (auto list = AsBracketedList(trimmed)) {
    auto items = ParseJsonStringArray(*list);
    if (!items) return std::nullopt;
    for (auto& item : *items)
      if (!IsBlank(item)) names.push_back(std::move(item));
    return names;
  }
  for (auto& piece : SplitComma(trimmed))
    if (!IsBlank(piece)) names.push_back(Trimmed(piece));
  return names;
}

// Trimmed, empty ones dropped, duplicates ignoring case removed (first kept); lower-cased first
// when asked.
std::vector<std::string> DistinctNames(const std::vector<std::string>& names, bool lowerCase) {
  std::vector<std::string> out;
  // Holds the names already taken, while out keeps the order of the input, which the sorted set
  // would lose.
  std::set<std::string, IgnoreCaseLess> seen;
  for (const auto& name : names) {
    std::string item = Trimmed(name);
    // Affects only the spelling that is returned, since duplicates are found ignoring case either
    // way: "Art,ART" gives "art" with lowerCase and "Art" without.
    if (lowerCase) item = Utils::ToLowerInvariant(item);
    // insert copies the item, which leaves it intact for the move into out.
    if (item.empty() || !seen.insert(item).second) continue;
    out.push_back(std::move(item));
  }
  return out;
}

// Splits with SplitNameList, then normalises with DistinctNames. The caller supplies the message
// because only it knows the option's name; on failure Items is not filled.
TAVCLI::ListParse ParseNameList(const std::optional<std::string>& value, bool lowerCase, std::string_view error) {
  TAVCLI::ListParse result;
  auto names = SplitNameList(value);
  if (!names) {
    result.Ok = false;
    result.Error = std::string(error);
    return result;
  }
  result.Items = DistinctNames(*names, lowerCase);
  return result;
}

// The standard boolean parse: "true" or "false" in any case, blanks around allowed.
std::optional<bool> ParseStandardBool(std::string_view text) {
  // "1" and "0" are not accepted here; TryGetBool and the help handling in Parse add them for
  // themselves.
  const std::string_view trimmed = TrimBlank(text);
  if (NameComparison::EqualsIgnoreCase(trimmed, "true")) return true;
  if (NameComparison::EqualsIgnoreCase(trimmed, "false")) return false;
  return std::nullopt;
}

}  // namespace

// A strict ordering: names that differ only in case give false both ways round, which is how
// DistinctNames sees "Dev" and "dev" as one. The in-place path and the folding path must agree on
// the order, because one container can hold both kinds of name.
bool IgnoreCaseLess::operator()(std::string_view a, std::string_view b) const {
  // ASCII names (every command and option name) are compared in place, as their folded forms
  // would compare; any other text is folded first.
  const auto upper = [](unsigned char c) {
    // Folding to upper case also fixes where punctuation sorts: 'a' counts as 0x41 and comes
    // before '_' (0x5F), whereas lower case 0x61 would come after it.
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
  };
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    // The OR tests the high bit of both bytes at once. The whole strings are then compared in
    // folded form, not just what is left of them.
    if ((x | y) >= 0x80) return NameComparison::FoldCase(a) < NameComparison::FoldCase(b);
    if (upper(x) != upper(y)) return upper(x) < upper(y);
  }
  // The common part is equal here, so the shorter name would sort first, as "tag" before "tags".
  // The longer one's tail is still scanned, because a non-ASCII byte there calls for the folded
  // comparison.
  const std::string_view rest = a.size() > common ? a.substr(common) : b.substr(common);
  for (const char c : rest)
    if (static_cast<unsigned char>(c) >= 0x80) return NameComparison::FoldCase(a) < NameComparison::FoldCase(b);
  return a.size() < b.size();
}

// ---- Grammar ----------------------------------------------------------------------------------

TAVCLI::ParsedArgs TAVCLI::ParsedArgs::Parse(const std::vector<std::string>& arguments) {
  // The first plain word becomes Command, even after options, and later words become positionals.
  // "--key:value" fills Options, and only help and h count as flags without a value.
  ParsedArgs parsed;
  auto addPositional = [&parsed](std::string word, std::size_t index, bool afterTerminator) {
    // Loose takes a copy before the word is moved into Positionals, so these two steps cannot be
    // swapped. The index is the place in the original arguments, blank ones included.
    parsed.Loose.push_back({word, index, afterTerminator});
    parsed.Positionals.push_back(std::move(word));
  };
  auto addWord = [&](std::string word, std::size_t index, bool afterTerminator) {
    if (!parsed.Command || parsed.Command->empty())
      parsed.Command = std::move(word);
    else
      addPositional(std::move(word), index, afterTerminator);
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (IsBlank(arguments[i])) continue;
    const std::string token = Trimmed(arguments[i]);
    // Everything after a bare "--" is a word, so "--files:a" there is not an option. The first
    // such word can still become the command if none was seen before.
    if (token == "--") {
      for (std::size_t j = i + 1; j < arguments.size(); ++j)
        if (!IsBlank(arguments[j])) addWord(Trimmed(arguments[j]), j, true);
      break;
    }
    // Single-dash tokens such as "-" and "-x" are words, not options.
    if (token.size() == 1 || !StartsWith(token, "--")) {
      addWord(token, i, false);
      continue;
    }
    // The search starts after the dashes and stops at the first colon, so "--file:C:\a" has the
    // key "file" and the value "C:\a". With an empty key, as in "--:x", the token is handled like
    // one without a value.
    const std::size_t colon = token.find(':', 2);
    if (colon == std::string::npos || colon == 2) {
      const std::string flag = Trimmed(std::string_view(token).substr(2));
      // Any other bare flag, such as "--force", is kept with its dashes through addPositional
      // rather than addWord, so it can never be taken for the command.
      if (NameComparison::EqualsIgnoreCase(flag, "help") || NameComparison::EqualsIgnoreCase(flag, "h"))
        parsed.Flags.insert(Utils::ToLowerInvariant(flag));
      else
        addPositional(token, i, false);
      continue;
    }
    const std::string key = token.substr(2, colon - 2);
    std::string value = Unquote(std::string_view(token).substr(colon + 1));
    // These two options accumulate: "--files:a --files:b" is stored as "a,b", which ParseFilesArg
    // splits again. For the other options the last value wins.
    if (NameComparison::EqualsIgnoreCase(key, "files") || NameComparison::EqualsIgnoreCase(key, "delete-path")) {
      auto old = parsed.Options.find(key);
      if (old != parsed.Options.end() && !IsBlank(old->second)) value = old->second + "," + value;
    }
    // The old entry was read above, so it can go now; erasing it first lets the new value take its
    // place.
    parsed.Options.erase(key);
    parsed.Options.emplace(key, value);
    // "--help:", "--help:true" and "--help:1" also raise the flag, while "--help:false" leaves
    // only the entry in Options.
    if (NameComparison::EqualsIgnoreCase(key, "help") || NameComparison::EqualsIgnoreCase(key, "h")) {
      const std::string trimmed = Trimmed(value);
      const auto standard = ParseStandardBool(value);
      if (trimmed.empty() || (standard && *standard) || trimmed == "1")
        parsed.Flags.insert(Utils::ToLowerInvariant(key));
    }
  }
  return parsed;
}

// An empty string means the option was given without a value, as in "--name:"; nullopt means it
// was not given.
std::optional<std::string> TAVCLI::ParsedArgs::TryGetOption(std::string_view name) const {
  auto found = Options.find(name);
  if (found == Options.end()) return std::nullopt;
  return found->second;
}

// Treats a blank value as absent but returns any other one as stored, without trimming it.
std::optional<std::string> TAVCLI::ParsedArgs::NonBlankOption(std::string_view name) const {
  auto value = TryGetOption(name);
  if (!value || IsBlank(*value)) return std::nullopt;
  return value;
}

// The return value says whether the text was valid, not what it means. On false, value holds the
// default.
bool TAVCLI::ParsedArgs::TryGetBool(std::string_view name, bool defaultValue, bool& value) const {
  value = defaultValue;
  auto text = NonBlankOption(name);
  if (!text) {
    // Reached for an absent or blank option, where a flag counts as true. Parse raises flags only
    // for help and h.
    if (HasFlag(name)) value = true;
    return true;
  }
  if (auto parsed = ParseStandardBool(*text)) {
    value = *parsed;
    return true;
  }
  if (*text == "0") {
    value = false;
    return true;
  }
  if (*text == "1") {
    value = true;
    return true;
  }
  return false;
}

// Trims the outside and removes one matching pair of quotes. Blanks inside the quotes stay, so "'
// a '" gives " a ", and the size test keeps a lone quote character from counting as a pair.
std::string TAVCLI::ParsedArgs::Unquote(std::string_view value) {
  if (value.empty()) return std::string();
  const std::string_view trimmed = TrimBlank(value);
  if (trimmed.size() >= 2 &&
      ((trimmed.front() == '"' && trimmed.back() == '"') || (trimmed.front() == '\'' && trimmed.back() == '\'')))
    return std::string(trimmed.substr(1, trimmed.size() - 2));
  return std::string(trimmed);
}

// Cleans one piece of a list that was cut at commas, where brackets and quotes may still cling to
// an end. For ["a.txt" the first Unquote finds no pair, the bracket is peeled off, and the second
// Unquote yields a.txt.
std::string TAVCLI::ParsedArgs::CleanFileListItem(std::string_view item) {
  std::string text = Unquote(item);
  if (IsBlank(text)) return text;
  // The view points into text, which must stay unchanged until the final Unquote has copied the
  // result.
  std::string_view view = TrimBlank(text);
  while (!view.empty() && (view.front() == '[' || view.front() == '{')) view = TrimBlank(view.substr(1));
  while (!view.empty() && (view.back() == ']' || view.back() == '}')) view = TrimBlank(view.substr(0, view.size() - 1));
  return Unquote(view);
}

std::vector<std::string> TAVCLI::ParsedArgs::ParseFilesArg(const std::optional<std::string>& listValue,
                                                           const std::optional<std::string>& singleValue) {
  std::vector<std::string> files;
  // The single value comes first and is taken as given, so a comma or bracket in it stays part of
  // the name.
  if (singleValue && !IsBlank(*singleValue)) files.push_back(*singleValue);
  if (!listValue || IsBlank(*listValue)) return files;
  const std::string trimmed = Trimmed(*listValue);
  auto addPieces = [&files](std::string_view text) {
    for (const auto& piece : SplitComma(text)) {
      std::string cleaned = CleanFileListItem(piece);
      if (!IsBlank(cleaned)) files.push_back(std::move(cleaned));
    }
  };
  // Items of a valid JSON array are used as they are, so a name containing a comma survives. If
  // the JSON does not parse, the inside is cut at commas: [a.txt, b.txt] still gives a.txt and
  // b.txt.
  if (auto list = AsBracketedList(trimmed)) {
    if (auto items = ParseJsonStringArray(*list)) {
      for (auto& item : *items)
        if (!IsBlank(item)) files.push_back(std::move(item));
    } else {
      // AsBracketedList guarantees both brackets, so the size is at least 2 and the subtraction
      // cannot wrap.
      addPieces(std::string_view(*list).substr(1, list->size() - 2));
    }
    return files;
  }
  if (trimmed.find(',') != std::string::npos) {
    addPieces(trimmed);
    return files;
  }
  std::string cleaned = CleanFileListItem(trimmed);
  if (!IsBlank(cleaned)) files.push_back(std::move(cleaned));
  return files;
}

// ---- List parsers -----------------------------------------------------------------------------

TAVCLI::ListParse TAVCLI::ParseTagsOption(const std::optional<std::string>& value) {
  return ParseNameList(value, true, R"(Invalid value for: tags (expected CSV like a,b or JSON list ["a","b"]))");
}

// Group names keep the spelling of their first occurrence: "Dev,dev" gives "Dev".
TAVCLI::ListParse TAVCLI::ParseGroupListOption(const std::optional<std::string>& value) {
  return ParseNameList(value, false,
                       R"(Invalid value for: groups (expected CSV like dev,artists or JSON list ["dev","artists"]))");
}

TAVCLI::ListParse TAVCLI::ParseOidcClearFieldsOption(const std::optional<std::string>& value) {
  return ParseNameList(
      value, true,
      R"(Invalid value for: clear (expected CSV like authority,clientid or JSON list ["authority","clientid"]))");
}

// Each name becomes an id through its hash. DistinctNames is not applied, so "bob,bob" gives two
// ids. A missing or blank value succeeds with no ids, and error is written only on failure.
bool TAVCLI::ParseUserListOption(const std::optional<std::string>& value, std::vector<std::int32_t>& ids,
                                 std::string& error) {
  ids.clear();
  auto names = SplitNameList(value);
  if (!names) {
    error = R"(Invalid value for: users (expected CSV like alice,bob or JSON list ["alice","bob"]))";
    return false;
  }
  for (const auto& name : *names) ids.push_back(TavrinStringExtension::TavrinHashCode(name));
  return true;
}

bool TAVCLI::TryParseNumericArtifactId(const std::optional<std::string>& value, std::uint64_t& id) {
  // Cleared first, so every failure leaves 0, which is never a valid id.
  id = 0;
  if (!value || IsBlank(*value)) return false;
  std::string_view text = TrimBlank(*value);
  // One plus sign is allowed; a lone "+" becomes empty and is refused next.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // UINT64_MAX has 20 digits, so a longer text is refused. Leading zeros count towards the length.
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. With
    // 1844674407370955161 so far, a digit 5 just reaches UINT64_MAX and passes, while a digit 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  if (number == 0) return false;
  id = number;
  return true;
}

}  // namespace tavrin

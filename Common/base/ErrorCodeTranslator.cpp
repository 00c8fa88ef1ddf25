/*
 * Turns result codes into text ids and display strings. EntriesByValue keeps a sorted copy of the
 * compile-time table, FindTextId searches it, and the message methods build on its answer.
 * GetMessage makes English words from the text id's name, while GetLocalizedMessage looks that
 * name up through Text; both give the fallback message for a code the table does not hold.
 */
#include "Common/base/ErrorCodeTranslator.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "Common/text/Text.h"

namespace tavrin {

namespace {

// Built from the code table itself: a declared code without its own "Result_" text id does not
// compile, so the lookup by name can never miss for a declared code.
constexpr ErrorCodeTranslator::Entry kTextIds[] = {
#define TAVRIN_RESULT_TEXT_ROW(name, value) {ResultCode::name, UserTextId::Result_##name},
    TAVRIN_RESULT_CODES(TAVRIN_RESULT_TEXT_ROW)
#undef TAVRIN_RESULT_TEXT_ROW
};

const std::vector<ErrorCodeTranslator::Entry>& EntriesByValue() {
  // Sorted once, on first use; the language makes this initialization run once even when several
  // threads arrive together.
  static const std::vector<ErrorCodeTranslator::Entry> sorted = [] {
    std::vector<ErrorCodeTranslator::Entry> rows(std::begin(kTextIds), std::end(kTextIds));
    // FindTextId must compare in this same unsigned order, or its binary search would miss rows.
    // As unsigned, 0x83000005 sorts after the small values and not before them as a negative
    // number.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return static_cast<std::uint32_t>(a.Code) < static_cast<std::uint32_t>(b.Code);
    });
    return rows;
  }();
  return sorted;
}

std::string TextIdName(UserTextId id) {
  const std::string_view name = EnumName(id);
  if (!name.empty()) return std::string(name);
  // An id without a name gives its decimal digits, so the result is not empty.
  return std::to_string(static_cast<std::int32_t>(id));
}

bool IsAsciiLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::span<const ErrorCodeTranslator::Entry> ErrorCodeTranslator::Table() { return kTextIds; }

std::optional<UserTextId> ErrorCodeTranslator::FindTextId(ResultCode code) {
  const auto& rows = EntriesByValue();
  auto it = std::lower_bound(rows.begin(), rows.end(), code, [](const Entry& row, ResultCode value) {
    return static_cast<std::uint32_t>(row.Code) < static_cast<std::uint32_t>(value);
  });
  // lower_bound stops at the first row not below the code, which for an undeclared value is a
  // higher code or the end, hence both checks.
  if (it != rows.end() && it->Code == code) return it->TextId;
  return std::nullopt;
}

UserTextId ErrorCodeTranslator::ResultTextId(ResultCode code) {
  return FindTextId(code).value_or(UserTextId::Result_UnknownWithCode_Format);
}

std::string ErrorCodeTranslator::FormatCodeForDisplay(ResultCode code) {
  char hex[16];
  // Pads to eight digits, so 5 becomes 00000005; with the terminator that takes nine of the 16
  // bytes.
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(code));
  return ResultCodeName(code) + " (0x" + hex + ")";
}

std::string ErrorCodeTranslator::GetFallbackMessage(ResultCode code) {
  return "Unexpected error: " + FormatCodeForDisplay(code);
}

std::string ErrorCodeTranslator::GetMessage(ResultCode code) {
  const UserTextId id = ResultTextId(code);
  // ResultTextId gives this id when the table has no row; its humanized name would not show the
  // code's number, so the fallback is used.
  if (id == UserTextId::Result_UnknownWithCode_Format) return GetFallbackMessage(code);
  return HumanizeTextId(id);
}

std::string ErrorCodeTranslator::HumanizeTextId(UserTextId id) {
  std::string name = TextIdName(id);
  constexpr std::string_view kPrefix = "Result_";
  std::string_view rest = name;
  if (rest.size() >= kPrefix.size() && rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());

  std::string words;
  words.reserve(rest.size() + 8);
  // True when the previous character can end a word, so that a capital after it starts a new one.
  // In "MD5On" the D follows a capital and gets no space, while the O follows the digit 5 and gets
  // one.
  bool afterLowerOrDigit = false;
  for (char c : rest) {
    if (c == '_') {
      words.push_back(' ');
      // Reset so that a capital after an underscore gets no second space: "A_B" becomes "A B".
      afterLowerOrDigit = false;
    } else if (c >= 'A' && c <= 'Z') {
      if (afterLowerOrDigit) words.push_back(' ');
      words.push_back(c);
      afterLowerOrDigit = false;
    } else {
      words.push_back(c);
      afterLowerOrDigit = IsAsciiLowerOrDigit(c);
    }
  }
  return words;
}

std::string ErrorCodeTranslator::GetLocalizedMessage(ResultCode code, std::string_view culture) {
  const auto id = FindTextId(code);
  if (!id) return GetFallbackMessage(code);
  return Text::GetByKey(TextIdName(*id), culture, FormatArgs());
}

}  // namespace tavrin

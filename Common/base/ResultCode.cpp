/*
 * Builds one constant table of code and name pairs from the header's macro and answers lookups in
 * both directions. Code-to-name goes through a copy sorted by value, made on first use;
 * name-to-code and the full listing read the table itself, so they keep declaration order.
 */
#include "Common/base/ResultCode.h"

#include <algorithm>
#include <array>

namespace tavrin {

namespace {

constexpr ResultCodeInfo kResultCodes[] = {
#define TAVRIN_RESULT_CODE_ROW(name, value) {ResultCode::name, #name},
    TAVRIN_RESULT_CODES(TAVRIN_RESULT_CODE_ROW)
#undef TAVRIN_RESULT_CODE_ROW
};

constexpr std::size_t kResultCodeCount = std::size(kResultCodes);

// The same rows sorted by value, for lookups by code.
const std::array<ResultCodeInfo, kResultCodeCount>& RowsByValue() {
  static const std::array<ResultCodeInfo, kResultCodeCount> rows = [] {
    std::array<ResultCodeInfo, kResultCodeCount> sorted{};
    std::copy(std::begin(kResultCodes), std::end(kResultCodes), sorted.begin());
    std::sort(sorted.begin(), sorted.end(), [](const ResultCodeInfo& a, const ResultCodeInfo& b) {
      // Unsigned order puts Ok first and Failed, 0xFFFFFFFF, last; the search in
      // FindResultCodeName must compare the same way.
      return static_cast<std::uint32_t>(a.Code) < static_cast<std::uint32_t>(b.Code);
    });
    return sorted;
  }();
  return rows;
}

}  // namespace

std::span<const ResultCodeInfo> AllResultCodes() { return kResultCodes; }

std::optional<std::string_view> FindResultCodeName(ResultCode code) {
  const auto& rows = RowsByValue();
  auto it = std::lower_bound(rows.begin(), rows.end(), code, [](const ResultCodeInfo& row, ResultCode value) {
    return static_cast<std::uint32_t>(row.Code) < static_cast<std::uint32_t>(value);
  });
  // The search stops at the first row not below the code, so the unassigned 0x85000006 lands on
  // 0x85000007 and this equality test rejects it.
  if (it != rows.end() && it->Code == code) return it->Name;
  return std::nullopt;
}

std::string ResultCodeName(ResultCode code) {
  if (auto name = FindResultCodeName(code)) return std::string(*name);
  return std::to_string(static_cast<std::uint32_t>(code));
}

std::optional<ResultCode> ParseResultCodeName(std::string_view name) {
  for (const auto& row : kResultCodes)
    if (row.Name == name) return row.Code;
  return std::nullopt;
}

}  // namespace tavrin

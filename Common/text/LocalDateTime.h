#pragma once
// Time stamps for people: UTC ticks (100-nanosecond units since 0001-01-01, as DateTime holds
// them) shown as the machine's local time in one form, "yyyy-MM-dd HH:mm:ss".
#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

// Nothing for tick 0 or below, ticks past the calendar, or a time the system cannot convert.
std::optional<std::string> FormatLocalDateTime(std::int64_t utcTicks);

}  // namespace tavrin

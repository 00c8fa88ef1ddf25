/*
 * Converts UTC ticks to whole Unix seconds, then to local calendar fields and text, giving nothing
 * when a step fails.
 */
#include "Common/text/LocalDateTime.h"

#include <ctime>

#include "Common/Json/JsonTypes.h"

namespace tavrin {

std::optional<std::string> FormatLocalDateTime(std::int64_t utcTicks) {
  if (utcTicks <= 0 || utcTicks > DateTime::MaxTicks) return std::nullopt;
  // Whole seconds, rounded toward the past also before 1970.
  const std::int64_t sinceEpoch = utcTicks - DateTime::UnixEpochTicks;
  std::int64_t seconds = sinceEpoch / DateTime::TicksPerSecond;
  // Division truncates toward zero: -15,000,000 ticks gives -1 with a negative remainder, so this
  // step makes it -2.
  if (sinceEpoch % DateTime::TicksPerSecond < 0) --seconds;
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!localtime_r(&when, &local)) return std::nullopt;
  char text[40];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) return std::nullopt;
  return std::string(text);
}

}  // namespace tavrin

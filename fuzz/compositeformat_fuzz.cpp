// Composite formatting of a template that may come from a peer (a result's message key), with its
// arguments and culture. The input is three lines:
//
//   fr-FR                  the culture ("" is the invariant culture; a bad tag is tried as well)
//   d1234.5|s text|i-7     the arguments, "|" between them, each a kind letter and its value:
//                          i signed, u unsigned, w 8-bit signed, h 16-bit signed, d double,
//                          f float, b bool (1/0), s text, e enumeration "name:number", n null
//   {0:N2} and {1,-8}      the template (the rest of the input)
//
// Formatting either succeeds or fails with FormatError; the raising and the non-raising forms agree,
// and format items never add more than the promised number of bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Common/text/CompositeFormat.h"
#include "fuzz/FuzzSupport.h"

using namespace tavrin;

namespace {

FormatArg MakeArg(std::string_view item) {
  if (item.empty()) return FormatArg();
  const std::string value(item.substr(1));
  switch (item[0]) {
    case 'i':
      return FormatArg(static_cast<std::int64_t>(std::strtoll(value.c_str(), nullptr, 10)));
    case 'u':
      return FormatArg(static_cast<std::uint64_t>(std::strtoull(value.c_str(), nullptr, 10)));
    case 'w':
      return FormatArg(static_cast<std::int8_t>(std::strtol(value.c_str(), nullptr, 10)));
    case 'h':
      return FormatArg(static_cast<std::int16_t>(std::strtol(value.c_str(), nullptr, 10)));
    case 'd':
      return FormatArg(std::strtod(value.c_str(), nullptr));
    case 'f':
      return FormatArg(std::strtof(value.c_str(), nullptr));
    case 'b':
      return FormatArg(value == "1");
    case 's':
      return FormatArg(value);
    case 'e': {
      const std::size_t colon = value.rfind(':');
      const std::string name = colon == std::string::npos ? value : value.substr(0, colon);
      const std::string number = colon == std::string::npos ? std::string() : value.substr(colon + 1);
      return FormatArg::Enum(name, static_cast<std::int32_t>(std::strtol(number.c_str(), nullptr, 10)));
    }
    default:
      return FormatArg();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::string culture(input.Until('\n'));
  std::string_view argLine = input.Until('\n');
  const std::string_view format = input.Rest();

  std::vector<FormatArg> args;
  while (!argLine.empty() && args.size() < 16) {
    const std::size_t bar = argLine.find('|');
    args.push_back(MakeArg(argLine.substr(0, bar)));
    argLine = bar == std::string_view::npos ? std::string_view() : argLine.substr(bar + 1);
  }

  std::string out, error;
  const bool formatted = TryFormatComposite(format, args, culture, out, error);
  std::size_t limit = format.size() + kMaxFormatGrowth;
  for (const FormatArg& arg : args) limit += arg.TextSize();
  if (formatted && out.size() > limit) fuzz::Fail("formatting grew past its limit: " + std::to_string(out.size()));
  if (!formatted && error.empty()) fuzz::Fail("formatting failed without a reason");

  try {
    const std::string again = FormatComposite(format, args, culture);
    if (!formatted || again != out) fuzz::Fail("the raising form disagrees with the non-raising one");
  } catch (const FormatError& e) {
    if (formatted || error != e.what()) fuzz::Fail("the raising form fails where the non-raising one did not");
  }

  // One value alone, as "{0:format}" formats it; the format is the template's first line.
  if (!args.empty()) {
    const std::string_view spec = format.substr(0, std::min<std::size_t>(format.find('\n'), 64));
    try {
      (void)FormatValue(args.front(), spec, culture);
    } catch (const FormatError&) {
    }
  }
  return 0;
}

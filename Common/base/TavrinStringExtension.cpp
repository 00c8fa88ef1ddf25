/*
 * Computes a 32-bit hash over UTF-16 code units; the UTF-8 overload converts and then delegates,
 * so both encodings of a valid text agree.
 */
#include "Common/base/TavrinStringExtension.h"
#include "Common/Json/Utf8.h"

#include <string>

namespace tavrin {

std::int32_t TavrinStringExtension::TavrinHashCode(std::u16string_view s) {
  std::uint32_t h1 = 352654597u, h2 = 352654597u;
  const std::size_t n = s.size();
  // Even positions feed h1 and odd ones h2: in "abc", a and c go to h1, b to h2. Unsigned
  // arithmetic makes overflow wrap.
  for (std::size_t i = 0; i < n; i += 2) {
    h1 = ((h1 << 5) + h1) ^ static_cast<std::uint16_t>(s[i]);
    if (i + 1 == n) break;
    h2 = ((h2 << 5) + h2) ^ static_cast<std::uint16_t>(s[i + 1]);
  }
  return static_cast<std::int32_t>(h1 + h2 * 1566083941u);
}

std::int32_t TavrinStringExtension::TavrinHashCode(std::string_view utf8) {
  std::u16string units;
  units.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    char32_t cp;
    const int len = DecodeUtf8(p, end, cp);
    if (len == 0) {
      units.push_back(u'\uFFFD');
      ++p;
      continue;
    }
    p += len;
    // U+1F600 leaves 0xF600 after the subtraction, giving the pair 0xD83D, 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  return TavrinHashCode(std::u16string_view(units));
}

}  // namespace tavrin

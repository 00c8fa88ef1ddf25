/*
 * Hashes a text over its UTF-16 code units. The UTF-8 overload decodes to such units first and
 * then calls the other, so well-formed text has the same hash in both forms.
 */
#include "TavrinSCM/TavrinStringExtension.h"

#include <string>

namespace tavrin {

// Units at even positions go into h1 and those at odd positions into h2: for "abc", h1 takes a and
// c, h2 takes b. The arithmetic is unsigned so that overflow wraps.
std::int32_t TavrinStringExtension::TavrinHashCode(std::u16string_view s) {
  std::uint32_t h1 = 352654597u, h2 = 352654597u;
  const std::size_t n = s.size();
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
    unsigned c = *p;
    unsigned cp;
    int len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
    } else {
      units.push_back(u'\uFFFD');
      ++p;
      continue;
    }
    bool ok = end - p >= len;
    for (int i = 1; ok && i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      units.push_back(u'\uFFFD');
      // Skips one byte only, so the next is read afresh: E2 41 gives U+FFFD and then "A".
      ++p;
      continue;
    }
    p += len;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, which gives D83D and DE00.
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

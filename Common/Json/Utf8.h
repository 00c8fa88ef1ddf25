// One UTF-8 decoder for the whole code base.
#pragma once

#include <cstddef>

namespace tavrin {

// Decodes the UTF-8 sequence that starts at p (p < end) strictly: no overlong forms, no surrogate
// code points, nothing above U+10FFFF, no truncated sequence. Returns its length (1 to 4) and sets
// cp, or 0 when the bytes at p do not start a valid sequence.
inline int DecodeUtf8(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  const unsigned c = *p;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  int len;
  char32_t value;
  char32_t minimum;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, value = c & 0x1F, minimum = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, value = c & 0x0F, minimum = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, value = c & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (end - p < len) return 0;
  for (int i = 1; i < len; ++i) {
    const unsigned cc = p[i];
    if ((cc & 0xC0) != 0x80) return 0;
    value = (value << 6) | (cc & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  cp = value;
  return len;
}

}  // namespace tavrin

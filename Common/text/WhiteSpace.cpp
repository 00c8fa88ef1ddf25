/*
 * Walks UTF-8 text one code point at a time to test for blank text and to trim both ends. Forward
 * scans advance by the length DecodeAt returns, while the trailing scan steps back to a lead byte
 * first. The trimmed result is a view into the caller's characters and must not outlive them.
 */
#include "Common/text/WhiteSpace.h"

#include <cstdint>

namespace tavrin {
namespace {

bool IsWhiteSpaceCodePoint(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at text[pos]; returns its length in bytes (at least 1).
// Malformed sequences decode as U+FFFD, which is no white space.
size_t DecodeAt(std::string_view text, size_t pos, char32_t& out) noexcept {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (len == 1 || pos + len > text.size()) {
    out = 0xFFFD;
    return 1;
  }
  // Keeps the lead byte's payload bits: mask 0x1F, 0x0F or 0x07 for two, three or four bytes. E3
  // 80 80 gives 3, then 0xC0, then 0x3000.
  char32_t c = b0 & (0x3F >> (len - 1));
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) {
      out = 0xFFFD;
      return 1;
    }
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return len;
}

// Length in bytes of the white space that ends the text.
size_t TrailingWhiteSpace(std::string_view text) noexcept {
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t c;
    // The decoded length must reach exactly to end: for 'a' followed by a stray 80 it is 1, not 2,
    // so trimming stops and keeps both.
    if (DecodeAt(text, start, c) != end - start || !IsWhiteSpaceCodePoint(c)) break;
    end = start;
  }
  return text.size() - end;
}

}  // namespace

bool IsBlank(std::string_view text) noexcept {
  for (size_t pos = 0; pos < text.size();) {
    char32_t c;
    pos += DecodeAt(text, pos, c);
    if (!IsWhiteSpaceCodePoint(c)) return false;
  }
  return true;
}

std::string_view TrimBlank(std::string_view text) noexcept {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    const size_t len = DecodeAt(text, pos, c);
    if (!IsWhiteSpaceCodePoint(c)) break;
    pos += len;
  }
  text.remove_prefix(pos);
  text.remove_suffix(TrailingWhiteSpace(text));
  return text;
}

}  // namespace tavrin

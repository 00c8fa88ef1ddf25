// Decimal digits read eight at a time: the JSON reader spends much of its time on number texts
// (identifiers, sizes, 39-digit digests).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tavrin::json::digits {

// True when the eight bytes at p are all ASCII digits.
inline bool AreEightDigits(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return ((v & 0xF0F0F0F0F0F0F0F0ull) | (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
         0x3333333333333333ull;
}

// The value of eight ASCII digits at p (checked by AreEightDigits), first digit most significant.
inline std::uint32_t EightDigits(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  v = (v & 0x0F0F0F0F0F0F0F0Full) * 2561 >> 8;
  v = (v & 0x00FF00FF00FF00FFull) * 6553601 >> 16;
  return static_cast<std::uint32_t>((v & 0x0000FFFF0000FFFFull) * 42949672960001ull >> 32);
}

// Accumulates the digits of text into value (value * 10^n + digits); false at a non-digit. The
// caller makes sure the result fits.
template <class U>
inline bool Accumulate(std::string_view text, U& value) {
  const char* p = text.data();
  std::size_t n = text.size();
  U v = value;
  for (; n >= 8; p += 8, n -= 8) {
    if (!AreEightDigits(p)) return false;
    v = v * 100000000u + EightDigits(p);
  }
  for (; n > 0; ++p, --n) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10u + static_cast<unsigned>(*p - '0');
  }
  value = v;
  return true;
}

}  // namespace tavrin::json::digits

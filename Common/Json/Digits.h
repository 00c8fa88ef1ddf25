// Decimal digits read eight at a time: the JSON reader spends much of its time on number texts
// (identifiers, sizes, 39-digit digests).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tavrin::json::digits {

// True when the eight bytes of v (in memory order) are all ASCII digits.
inline bool AreEightDigits(std::uint64_t v) {
  return ((v & 0xF0F0F0F0F0F0F0F0ull) | (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
         0x3333333333333333ull;
}
inline bool AreEightDigits(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return AreEightDigits(v);
}

// The value of eight ASCII digits (checked by AreEightDigits), first digit most significant.
inline std::uint32_t EightDigits(std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  v = (v & 0x0F0F0F0F0F0F0F0Full) * 2561 >> 8;
  v = (v & 0x00FF00FF00FF00FFull) * 6553601 >> 16;
  return static_cast<std::uint32_t>((v & 0x0000FFFF0000FFFFull) * 42949672960001ull >> 32);
}
inline std::uint32_t EightDigits(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return EightDigits(v);
}

#ifdef __SSE2__
// The value of the sixteen bytes at p when they are all ASCII digits (first digit most
// significant): digit pairs, then fours, then eights are joined in the vector's lanes.
inline bool SixteenDigits(const char* p, std::uint64_t& value) {
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
  // A byte that is no digit is above 9 once '0' is taken off (bytes below '0' wrap around).
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(d, nine), nine)) != 0xFFFF) return false;
  const __m128i pairs =
      _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(d, _mm_set1_epi16(0xFF)), _mm_set1_epi16(10)), _mm_srli_epi16(d, 8));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));  // 100 * first + second
  const __m128i eights =
      _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));  // 10000 * first + second
  const auto high = static_cast<std::uint32_t>(_mm_cvtsi128_si32(eights));
  const auto low = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(eights, 4)));
  value = static_cast<std::uint64_t>(high) * 100000000u + low;
  return true;
}
#endif

// Accumulates the digits of text into value (value * 10^n + digits); false at a non-digit. The
// caller makes sure the result fits.
template <class U>
inline bool Accumulate(std::string_view text, U& value) {
  constexpr std::uint32_t kPow10[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  const char* p = text.data();
  std::size_t n = text.size();
  U v = value;
  if (std::endian::native == std::endian::little && n >= 8) {
    for (; n >= 8; p += 8, n -= 8) {
      if (!AreEightDigits(p)) return false;
      v = v * 100000000u + EightDigits(p);
    }
    if (n > 0) {
      // The last eight bytes again, with the ones already read (the first 8 - n, the low bytes)
      // replaced by '0': one step instead of a loop of n.
      std::uint64_t w;
      std::memcpy(&w, p + n - 8, 8);
      const std::uint64_t done = ~std::uint64_t{0} >> (8 * n);
      w = (w & ~done) | (0x3030303030303030ull & done);
      if (!AreEightDigits(w)) return false;
      v = v * kPow10[n] + EightDigits(w);
    }
  } else {
    for (; n >= 8; p += 8, n -= 8) {
      if (!AreEightDigits(p)) return false;
      v = v * 100000000u + EightDigits(p);
    }
    for (; n > 0; ++p, --n) {
      if (*p < '0' || *p > '9') return false;
      v = v * 10u + static_cast<unsigned>(*p - '0');
    }
  }
  value = v;
  return true;
}

// Accumulate for a text followed by at least eight readable bytes: each piece of up to eight digits
// is one load, its digits moved to the top and '0' filled in below them, so that no loop runs per
// digit.
template <class U>
inline bool AccumulatePadded(std::string_view text, U& value) {
  if constexpr (std::endian::native != std::endian::little) {
    return Accumulate(text, value);
  } else {
    constexpr std::uint32_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    const char* p = text.data();
    std::size_t n = text.size();
    U v = value;
    while (n > 0) {
      const std::size_t k = n < 8 ? n : 8;
      const unsigned shift = static_cast<unsigned>(8 * (8 - k));
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      w = (w << shift) | (0x3030303030303030ull & ((std::uint64_t{1} << shift) - 1));
      if (!AreEightDigits(w)) return false;
      v = v * kPow10[k] + EightDigits(w);
      p += k;
      n -= k;
    }
    value = v;
    return true;
  }
}

}  // namespace tavrin::json::digits

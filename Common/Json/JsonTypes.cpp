/*
 * Converts the value types that records carry to and from text: 128-bit integers as decimal
 * digits, GUIDs as hyphenated hex and byte arrays as padded Base64. It also builds tick counts
 * from the system clock or from calendar fields, and looks up the local time zone's offset. The
 * parsers answer bad input with false or an empty optional and leave the wording of the error to
 * the caller, whereas a failing random source throws. The Base64 decoding table is derived from
 * the encoding alphabet, so the two directions cannot drift apart.
 */
#include "Common/Json/JsonTypes.h"

#include "Common/Json/Digits.h"
#include "Common/Json/Hex.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>

namespace tavrin {

std::string UInt128ToString(UInt128 value) {
  // At most three 64-bit pieces of 19 digits; the divisions by 10^19 are the only 128-bit ones.
  constexpr std::uint64_t kTen19 = 10000000000000000000ull;
  // The largest value, 2^128 - 1, has 39 digits; no terminator is stored because the string is
  // built from a pointer and a length.
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  while (value > UINT64_MAX) {
    auto piece = static_cast<std::uint64_t>(value % kTen19);
    value /= kTen19;
    // All 19 digits are written, inner zeros included: 20000000000000000005 leaves the piece 5,
    // written as eighteen zeros and a 5, and then the value 2.
    for (int i = 0; i < 19; ++i) {
      *--p = static_cast<char>('0' + piece % 10);
      piece /= 10;
    }
  }
  auto low = static_cast<std::uint64_t>(value);
  // Runs at least once, so that 0 gives "0".
  do {
    *--p = static_cast<char>('0' + low % 10);
    low /= 10;
  } while (low != 0);
  return std::string(p, static_cast<std::size_t>(end - p));
}

bool TryParseUInt128(std::string_view digits, UInt128& value, bool padded) {
  if (digits.empty()) return false;
  // Leading zeros do not count toward the 39 significant digits.
  std::size_t first = 0;
  while (first + 1 < digits.size() && digits[first] == '0') ++first;
  // The scan stops before the last character, so "000" is cut to "0" and not to an empty text.
  digits.remove_prefix(first);
  if (digits.size() > 39) return false;
  // Pieces of at most 19 digits, from the end, read as 64-bit values; only joining them is 128-bit.
  constexpr std::uint64_t kTen19 = 10000000000000000000ull;
  auto piece = [padded](std::string_view text, std::uint64_t& v) {
    v = 0;
    return padded ? json::digits::AccumulatePadded(text, v) : json::digits::Accumulate(text, v);
  };
  const std::size_t n = digits.size();
  std::uint64_t low = 0, middle = 0, top = 0;
  if (n <= 19) {
    if (!piece(digits, low)) return false;
    value = low;
    return true;
  }
  // The padded promise holds for the front pieces too: at least 19 more digits of the same text
  // follow them.
  if (!piece(digits.substr(n - 19), low)) return false;
  if (n <= 38) {
    if (!piece(digits.substr(0, n - 19), middle)) return false;
    value = static_cast<UInt128>(middle) * kTen19 + low;  // below 10^38: no overflow
    return true;
  }
  // 39 digits may pass 2^128.
  if (!piece(digits.substr(1, 19), middle) || !piece(digits.substr(0, 1), top)) return false;
  // Cannot overflow, being below 10^20; only the multiplication and addition that follow can pass
  // 2^128 - 1.
  UInt128 v = static_cast<UInt128>(top) * kTen19 + middle;
  if (__builtin_mul_overflow(v, static_cast<UInt128>(kTen19), &v) ||
      __builtin_add_overflow(v, static_cast<UInt128>(low), &v))
    return false;
  value = v;
  return true;
}

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before.
  y -= m <= 2;
  // Rounds down for negative years as well, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11. For 1970-01-01 the year is 1969, the month 10 and
  // doy (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days. For 1970-01-01: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
// Days from 0001-01-01 to 1970-01-01; times 864,000,000,000 ticks a day this is UnixEpochTicks.
constexpr std::int64_t DaysTo1970 = 719162;
}  // namespace

DateTime DateTime::UtcNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
  return DateTime{UnixEpochTicks + ticks, DateTimeKind::Utc};
}

DateTime DateTime::FromParts(int year, int month, int day, int hour, int minute, int second, std::int64_t fractionTicks,
                             DateTimeKind kind) {
  // The fields must be checked beforehand: a day past the end of its month runs on into the next
  // one.
  std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + DaysTo1970;
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
  return DateTime{secs * TicksPerSecond + fractionTicks, kind};
}

int DateTime::LocalOffsetMinutesAtUtc(std::int64_t utcTicks) {
  std::int64_t t = utcTicks - UnixEpochTicks;
  std::int64_t secs = t / TicksPerSecond;
  // Division truncates toward zero; an instant before 1970 with a fraction must go down to the
  // earlier second, so one tick before the epoch is second -1.
  if (t % TicksPerSecond < 0) --secs;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff / 60);
}

namespace {
void RandomBytes(std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked for, so the loop continues behind those already
    // filled.
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) throw std::runtime_error("No random source available");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}
}  // namespace

Guid Guid::NewGuid() {
  Guid g;
  RandomBytes(g.Bytes.data(), g.Bytes.size());
  // The high half of byte 6 holds the version, 4; the top two bits of byte 8 hold the variant,
  // binary 10.
  g.Bytes[6] = static_cast<std::uint8_t>((g.Bytes[6] & 0x0F) | 0x40);
  g.Bytes[8] = static_cast<std::uint8_t>((g.Bytes[8] & 0x3F) | 0x80);
  return g;
}

std::optional<Guid> Guid::Parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Guid g;
  std::size_t b = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // The length check and the hyphen positions leave pairs of characters only, so i + 1 stays
    // below 36 and b ends at 16.
    int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    g.Bytes[b++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return g;
}

std::string Guid::ToString() const {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[Bytes[i] >> 4];
    s += hex[Bytes[i] & 15];
  }
  return s;
}

bool Guid::IsEmpty() const {
  for (auto b : Bytes)
    if (b != 0) return false;
  return true;
}

std::string NewGuidString() { return Guid::NewGuid().ToString(); }

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give 8 characters.
  out.resize((size + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = kB64[(v >> 6) & 63];
    *o++ = kB64[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "=".
  if (i < size) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    if (i + 1 < size) v |= std::uint32_t(data[i + 1]) << 8;
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = i + 1 < size ? kB64[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::optional<Bytes> Base64Decode(std::string_view text) {
  static const auto table = [] {
    // -1 marks characters outside the alphabet. '=' is one of them, so padding anywhere but at the
    // end is refused.
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding shifts in zero bits to keep the other bytes in place: "TWE=" gives 0x4D, 0x61 and
      // a third byte that is not stored.
      if (last && j >= 4 - pad) {
        v <<= 6;
        continue;
      }
      int d = table[static_cast<unsigned char>(c)];
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (!last || pad < 2) out.push_back(static_cast<std::uint8_t>((v >> 8) & 255));
    if (!last || pad < 1) out.push_back(static_cast<std::uint8_t>(v & 255));
  }
  return out;
}

}  // namespace tavrin

// Scalar value forms: numbers, date-times, GUIDs, Base64, map keys, and the 128-bit converter.
#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Common/Json/Digits.h"
#include "Common/Json/JsonContract.h"

namespace tavrin::json {

const char* TokenKindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::Null:
      return "Null";
    case TokenKind::True:
      return "True";
    case TokenKind::False:
      return "False";
    case TokenKind::Number:
      return "Number";
    case TokenKind::String:
      return "String";
    case TokenKind::StartObject:
      return "StartObject";
    case TokenKind::StartArray:
      return "StartArray";
  }
  // Reached only by a value outside the listed kinds, which keeps error texts printable.
  return "?";
}

void FailKind(ReadContext& ctx, const char* expected, TokenKind kind) {
  ctx.Fail(std::string("The JSON value could not be converted: expected ") + expected + ", got " + TokenKindName(kind) +
           ".");
}
void FailKind(ReadContext& ctx, const char* expected, const Token& token) { FailKind(ctx, expected, token.Kind); }

namespace detail {
void FailRange(ReadContext& ctx, const Token& t) {
  ctx.Fail("The JSON number " + std::string(t.Text) +
           " is not valid for this member (fraction, exponent or out of range).");
}
// Must be called from inside a catch handler, as a bare throw with no current exception ends the
// program. A JsonException is raised again through ctx.Fail with its message; other exceptions
// pass through unchanged.
void RethrowInContext(ReadContext& ctx) {
  try {
    throw;
  } catch (const JsonException& e) {
    ctx.Fail(e.what());
  }
}
}  // namespace detail

void FailMapKey(ReadContext& ctx, std::string_view key) {
  ctx.Fail("The member name '" + std::string(key) + "' is not a valid key of this map.");
}

// ---------------------------------------------------------------------------------------------
// Numbers

namespace {
template <bool Padded>
bool ParseUInt64Text(std::string_view text, std::uint64_t& value) {
  // 19 digits always fit; a 20th may overflow. Leading zeros are not JSON and count as digits here.
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  const std::string_view first = text.substr(0, 19);
  if (!(Padded ? digits::AccumulatePadded(first, v) : digits::Accumulate(first, v))) return false;
  if (text.size() == 20) {
    const char last = text[19];
    // Checks the digit and both steps of the joining: 18446744073709551615 passes, while a final 6
    // overflows in the addition.
    if (last < '0' || last > '9' || __builtin_mul_overflow(v, 10u, &v) ||
        __builtin_add_overflow(v, static_cast<unsigned>(last - '0'), &v))
      return false;
  }
  value = v;
  return true;
}

template <bool Padded>
bool ParseInt64Text(std::string_view text, std::int64_t& value) {
  // A lone "-" leaves an empty text, which the unsigned parser refuses; "-0" reads as 0.
  bool neg = !text.empty() && text[0] == '-';
  std::uint64_t u;
  if (!ParseUInt64Text<Padded>(neg ? text.substr(1) : text, u)) return false;
  if (neg) {
    if (u > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
    // The magnitude 2^63 has no positive int64 counterpart to negate, so INT64_MIN is given
    // directly.
    value = u == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(u);
  } else {
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    value = static_cast<std::int64_t>(u);
  }
  return true;
}
}  // namespace

bool ParseUInt64(std::string_view text, std::uint64_t& value) { return ParseUInt64Text<false>(text, value); }
bool ParseInt64(std::string_view text, std::int64_t& value) { return ParseInt64Text<false>(text, value); }
bool ParseUInt64(const Token& t, std::uint64_t& value) {
  if (t.Integer) {
    // As the text would read: no minus sign, not even before 0.
    if (t.Negative) return false;
    value = t.Magnitude;
    return true;
  }
  // Without a ready magnitude the text is read; the padded variant is chosen only when the token
  // vouches for readable bytes behind it.
  return t.Padded ? ParseUInt64Text<true>(t.Text, value) : ParseUInt64Text<false>(t.Text, value);
}
bool ParseInt64(const Token& t, std::int64_t& value) {
  if (t.Integer) {
    constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(INT64_MAX);
    // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
    // sign.
    if (t.Magnitude > kLargest + (t.Negative ? 1 : 0)) return false;
    value = !t.Negative                   ? static_cast<std::int64_t>(t.Magnitude)
            : t.Magnitude == kLargest + 1 ? INT64_MIN
                                          : -static_cast<std::int64_t>(t.Magnitude);
    return true;
  }
  return t.Padded ? ParseInt64Text<true>(t.Text, value) : ParseInt64Text<false>(t.Text, value);
}

bool ParseUInt128Number(std::string_view text, UInt128& value, bool padded) {
  // Counts leading zeros too, which TryParseUInt128 alone would skip: a zero before 39 digits is
  // refused here.
  if (text.size() > 39) return false;
  return TryParseUInt128(text, value, padded);
}

namespace {
locale_t CLocale() {
  // Created once and kept for the life of the process. Without it the strtod family would follow
  // the process locale, where the decimal separator may be a comma.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}
}  // namespace

bool ParseDouble(std::string_view text, double& value) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "1.5x" fails. from_chars also accepts "inf" and "nan",
  // which isfinite turns down; value has been overwritten by then.
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return std::isfinite(value);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero (or a subnormal), overflow is not a finite double.
    std::string s(text);
    // from_chars reports overflow and underflow alike, and strtod tells them apart: 1e-400 gives 0
    // and is accepted, 1e400 gives infinity and is refused. The copy provides the terminating zero
    // that strtod needs.
    double d = strtod_l(s.c_str(), nullptr, CLocale());
    if (!std::isfinite(d)) return false;
    value = d;
    return true;
  }
  return false;
}

bool ParseFloat(std::string_view text, float& value) {
  // Read directly as float, not narrowed from a double, so the text is rounded once; 1e39 is out
  // of range here although a double holds it.
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return std::isfinite(value);
  if (r.ec == std::errc::result_out_of_range) {
    std::string s(text);
    float f = strtof_l(s.c_str(), nullptr, CLocale());
    if (!std::isfinite(f)) return false;
    value = f;
    return true;
  }
  return false;
}

// Only the output that matches isSigned is written; the other keeps what the caller had in it.
bool ParseIntegerKey(std::string_view name, bool isSigned, std::int64_t& s, std::uint64_t& u) {
  if (isSigned) return ParseInt64(name, s);
  return ParseUInt64(name, u);
}

// ---------------------------------------------------------------------------------------------
// Date-times

namespace {

// The inverse of DaysFromCivil, with the same March-based years and 400-year eras. For day 0: era
// 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1970-01-01.
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  // Rounds down for days before the first era, so that doe stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far, so that dividing by 365 does not reach the next year
  // too early.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the year before and get their calendar year back.
  y = static_cast<int>(yy + (m <= 2));
}

// v must lie within 0 to 99; a larger value would yield a character that is not a digit.
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

void AppendClock(std::string& out, std::int64_t ticks) {
  constexpr std::int64_t TicksPerDay = 864'000'000'000;
  std::int64_t days = ticks / TicksPerDay;
  std::int64_t rem = ticks % TicksPerDay;
  int y, m, d;
  // Ticks count from year 1 and CivilFromDays from 1970, 719162 days later.
  CivilFromDays(days - 719162, y, m, d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", y);
  out += buf;
  out += '-';
  Append2(out, m);
  out += '-';
  Append2(out, d);
  out += 'T';
  std::int64_t secs = rem / DateTime::TicksPerSecond;
  int frac = static_cast<int>(rem % DateTime::TicksPerSecond);
  Append2(out, static_cast<int>(secs / 3600));
  out += ':';
  Append2(out, static_cast<int>(secs / 60 % 60));
  out += ':';
  Append2(out, static_cast<int>(secs % 60));
  if (frac != 0) {
    char f[16];
    // Padded to seven digits before the trailing zeros go: 5000000 ticks become ".5" and a single
    // tick ".0000001". As frac is not 0, at least one digit remains.
    std::snprintf(f, sizeof f, "%07d", frac);
    int len = 7;
    while (len > 0 && f[len - 1] == '0') --len;
    out += '.';
    out.append(f, static_cast<std::size_t>(len));
  }
}

void AppendOffset(std::string& out, int minutes) {
  out += minutes < 0 ? '-' : '+';
  // The sign is already written, and dividing a negative number would give negative digits: -90
  // becomes "-01:30".
  int a = std::abs(minutes);
  Append2(out, a / 60);
  out += ':';
  Append2(out, a % 60);
}

// Offset of the local time zone for a local clock reading.
int LocalOffsetForClock(std::int64_t localTicks) {
  // The offset depends on the UTC instant, which itself depends on the offset. The reading is
  // first taken as if it were UTC, then the guess moves it close to the true instant: in a zone at
  // +120, 12:00 is looked up again as 10:00 UTC. The second look-up matters near a clock change.
  int guess = DateTime::LocalOffsetMinutesAtUtc(localTicks);
  int second = DateTime::LocalOffsetMinutesAtUtc(localTicks - guess * 60 * DateTime::TicksPerSecond);
  return second;
}

// The parts of an ISO text as written: clockTicks is the clock reading, not shifted to UTC.
// offsetMinutes stays 0 for None and Utc, so callers can subtract it without a case of its own.
struct Parsed {
  std::int64_t clockTicks = 0;
  enum { None, Utc, Offset } zone = None;
  int offsetMinutes = 0;
};

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& v) {
  // Checks its own bounds, so callers may pass positions past the end of the text. v may be partly
  // filled on failure.
  if (pos + n > s.size()) return false;
  v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

bool ParseIso(std::string_view s, Parsed& out) {
  int year, month, day, hour = 0, minute = 0, second = 0;
  std::int64_t fraction = 0;
  // The length test has to come before s[4] and s[7] are read.
  if (!Digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day))
    return false;
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static const int dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int maxDay = dim[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > maxDay) return false;
  std::size_t p = 10;
  // A date alone is complete: it means midnight without a zone. After a time, the seconds, the
  // fraction and the zone are each optional.
  if (p < s.size()) {
    if (s[p] != 'T') return false;
    if (!Digits(s, p + 1, 2, hour) || p + 3 >= s.size() || s[p + 3] != ':' || !Digits(s, p + 4, 2, minute))
      return false;
    p += 6;
    if (p < s.size() && s[p] == ':') {
      if (!Digits(s, p + 1, 2, second)) return false;
      p += 3;
      if (p < s.size() && s[p] == '.') {
        ++p;
        std::size_t start = p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
        std::size_t n = p - start;
        if (n == 0 || n > 16) return false;
        // Scales to ticks: ".5" becomes 5000000. Digits after the seventh are cut off, not
        // rounded, so ".12345678" becomes 1234567.
        for (std::size_t i = 0; i < 7; ++i) fraction = fraction * 10 + (i < n ? s[start + i] - '0' : 0);
      }
    }
    // Hour 24 and a leap second 60 are refused.
    if (hour > 23 || minute > 59 || second > 59) return false;
    if (p < s.size()) {
      if (s[p] == 'Z') {
        out.zone = Parsed::Utc;
        ++p;
      } else if (s[p] == '+' || s[p] == '-') {
        int sign = s[p] == '-' ? -1 : 1;
        int oh, om = 0;
        if (!Digits(s, p + 1, 2, oh)) return false;
        p += 3;
        // The minutes may be missing: "+05" means five hours.
        if (p < s.size() && s[p] == ':') {
          if (!Digits(s, p + 1, 2, om)) return false;
          p += 3;
        }
        // Keeps the offset within the -840 to 840 minutes of DateTimeOffset.
        if (oh > 14 || om > 59 || (oh == 14 && om != 0)) return false;
        out.zone = Parsed::Offset;
        out.offsetMinutes = sign * (oh * 60 + om);
      } else {
        return false;
      }
    }
    // Leftover text, such as a space after the zone, makes the whole value invalid.
    if (p != s.size()) return false;
  }
  out.clockTicks =
      DateTime::FromParts(year, month, day, hour, minute, second, fraction, DateTimeKind::Unspecified).Ticks;
  return true;
}

}  // namespace

// The suffix carries the kind: Z for Utc, the machine's offset at that reading for Local, nothing
// for Unspecified. ParseDateTime derives the kind from the same suffixes.
void AppendDateTime(std::string& out, const DateTime& v) {
  AppendClock(out, v.Ticks);
  if (v.Kind == DateTimeKind::Utc)
    out += 'Z';
  else if (v.Kind == DateTimeKind::Local)
    AppendOffset(out, LocalOffsetForClock(v.Ticks));
}

void AppendDateTimeOffset(std::string& out, const DateTimeOffset& v) {
  // The ticks are already the clock at the offset, so nothing is shifted.
  AppendClock(out, v.Ticks);
  AppendOffset(out, v.OffsetMinutes);
}

bool ParseDateTime(std::string_view text, DateTime& value) {
  Parsed p;
  if (!ParseIso(text, p)) return false;
  if (p.zone == Parsed::None) {
    value = DateTime{p.clockTicks, DateTimeKind::Unspecified};
    return true;
  }
  // 12:00 at +02:00 is 10:00 UTC. Near the ends of the calendar the shift can leave the valid
  // range: midnight of 0001-01-01 at +01:00 is refused.
  std::int64_t utc = p.clockTicks - static_cast<std::int64_t>(p.offsetMinutes) * 60 * DateTime::TicksPerSecond;
  if (utc < 0 || utc > DateTime::MaxTicks) return false;
  if (p.zone == Parsed::Utc) {
    value = DateTime{utc, DateTimeKind::Utc};
    return true;
  }
  // A text with a numeric offset becomes the local time of this machine, and the written offset is
  // not kept: 12:00+02:00 read in a zone at +01:00 gives 11:00, Local.
  std::int64_t local =
      utc + static_cast<std::int64_t>(DateTime::LocalOffsetMinutesAtUtc(utc)) * 60 * DateTime::TicksPerSecond;
  if (local < 0 || local > DateTime::MaxTicks) return false;
  value = DateTime{local, DateTimeKind::Local};
  return true;
}

bool ParseDateTimeOffset(std::string_view text, DateTimeOffset& value) {
  Parsed p;
  if (!ParseIso(text, p)) return false;
  // A text without a zone takes the machine's offset for that reading; Z gives 0.
  int offset = p.zone == Parsed::None ? LocalOffsetForClock(p.clockTicks) : p.offsetMinutes;
  // Needed for the range check only; the value stored below keeps the clock as written.
  std::int64_t utc = p.clockTicks - static_cast<std::int64_t>(offset) * 60 * DateTime::TicksPerSecond;
  if (utc < 0 || utc > DateTime::MaxTicks) return false;
  value = DateTimeOffset{p.clockTicks, static_cast<std::int16_t>(offset)};
  return true;
}

// ---------------------------------------------------------------------------------------------
// Value kinds with out-of-line parts

void JsonValue<Bytes>::Write(JsonWriter& w, const Bytes& v) { w.RawString(Base64Encode(v)); }

void JsonValue<Bytes>::Scalar(ReadContext& ctx, void* dst, const Token& t) {
  if (t.Kind != TokenKind::String) FailKind(ctx, Expected, t);
  auto bytes = Base64Decode(t.Text);
  // The next line dereferences bytes, so this relies on ctx.Fail not returning.
  if (!bytes) ctx.Fail("The JSON string is not valid Base64.");
  *static_cast<Bytes*>(dst) = std::move(*bytes);
}

void JsonValue<Guid>::Scalar(ReadContext& ctx, void* dst, const Token& t) {
  if (t.Kind != TokenKind::String) FailKind(ctx, Expected, t);
  auto g = Guid::Parse(t.Text);
  // As for Base64, g is dereferenced next and ctx.Fail must not come back.
  if (!g) ctx.Fail("The JSON string '" + std::string(t.Text) + "' is not a valid Guid.");
  *static_cast<Guid*>(dst) = *g;
}

void JsonValue<DateTime>::Write(JsonWriter& w, const DateTime& v) {
  std::string s;
  AppendDateTime(s, v);
  w.RawString(s);
}

void JsonValue<DateTime>::Scalar(ReadContext& ctx, void* dst, const Token& t) {
  if (t.Kind != TokenKind::String) FailKind(ctx, Expected, t);
  // Writes straight into the target, which ParseDateTime assigns only once all checks have passed.
  if (!ParseDateTime(t.Text, *static_cast<DateTime*>(dst)))
    ctx.Fail("The JSON string '" + std::string(t.Text) + "' is not a valid date-time.");
}

void JsonValue<DateTimeOffset>::Write(JsonWriter& w, const DateTimeOffset& v) {
  std::string s;
  AppendDateTimeOffset(s, v);
  w.RawString(s);
}

void JsonValue<DateTimeOffset>::Scalar(ReadContext& ctx, void* dst, const Token& t) {
  if (t.Kind != TokenKind::String) FailKind(ctx, Expected, t);
  // ParseDateTimeOffset also assigns last, so a refused text leaves the target as it was.
  if (!ParseDateTimeOffset(t.Text, *static_cast<DateTimeOffset*>(dst)))
    ctx.Fail("The JSON string '" + std::string(t.Text) + "' is not a valid date-time.");
}

// Takes a string or a bare number. With no ReadContext at hand, failures are thrown as a plain
// JsonException.
void UInt128AsString::Read(const Token& t, UInt128& v) {
  if (t.Kind != TokenKind::String && t.Kind != TokenKind::Number)
    throw JsonException(std::string("Expected a UInt128 string or number, got ") + TokenKindName(t.Kind) + ".");
  std::string_view s = t.Text;
  // Digests are written as bare digits: the trimming and the sign are looked for only otherwise.
  const bool bare = !s.empty() && s.front() >= '0' && s.front() <= '9' && s.back() >= '0' && s.back() <= '9';
  // Space, and the control characters from tab to carriage return.
  auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!bare && !s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!bare && !s.empty() && ws(s.back())) s.remove_suffix(1);
  bool neg = false;
  if (!bare && !s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  UInt128 parsed = 0;
  // Trimming only brings the end forward, so the token's padding still holds for s. A minus sign
  // is accepted before zero alone: "-0" gives 0, "-5" fails. A number such as 1.5 counts as bare
  // but fails at the point.
  if (!TryParseUInt128(s, parsed, t.Padded) || (neg && parsed != 0))
    throw JsonException("Invalid UInt128 value '" + std::string(t.Text) + "'.");
  v = parsed;
}

}  // namespace tavrin::json

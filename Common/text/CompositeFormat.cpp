/*
 * Expands templates such as "{0,8:N2}" into text, writing numbers with a culture's separators and
 * signs. TryFormatComposite parses the template and hands each format item to FormatArg::AppendTo,
 * which picks a path by the argument's kind. Numbers other than hexadecimal and "D" ones become a
 * DecimalNumber, which AppendNumber rounds and lays out using a NumberSymbols. The helpers below
 * append to the caller's string, so the composite loop can measure and pad the tail an item has
 * just added. The state shared between calls is the mutex-guarded symbol cache. A bad specifier
 * travels up as FormatError, which TryFormatComposite turns into false and a message.
 */
#include "Common/text/CompositeFormat.h"

#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Common/text/Culture.h"

namespace tavrin {
namespace {

constexpr std::string_view kMalformedFormat = "Input string was not in a correct format.";
constexpr std::string_view kIndexOutOfRange =
    "Index (zero based) must be greater than or equal to zero and less than the size of the argument list.";
constexpr std::string_view kBadSpecifier = "Format specifier was invalid.";
constexpr std::string_view kAlignmentTooLarge = "The alignment of a format item is larger than 10000.";
constexpr std::string_view kTooLong = "The formatted text would be longer than its template and arguments allow.";
constexpr int kMaxItemNumber = 1000000;  // limit of format item indexes
// Limits the zeros or digits a single specifier can ask for: "F999" passes, "F1000" is refused as
// an invalid specifier.
constexpr int kMaxPrecision = 999;

// ---------------------------------------------------------------------------------------------------------
// Number conventions of a culture.

struct NumberSymbols {
  // These defaults are the invariant culture's conventions, and also what stays in place when ICU
  // can't supply a culture's own.
  std::string decimalSeparator = ".";
  std::string groupSeparator = ",";
  std::string negativeSign = "-";
  std::string nan = "NaN";
  std::string positiveInfinity = "Infinity";
  std::string negativeInfinity = "-Infinity";
  // The group next to the decimal separator has the primary size, the groups further left the
  // secondary one: sizes 3 and 2 write 1234567 as 12,34,567. Both must stay above zero, or the
  // splitting loop in AppendIntegerPart would not advance.
  int primaryGroup = 3;
  int secondaryGroup = 3;
};

std::string ToUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Falls back instead of failing: an unusable language tag or an ICU error before the symbols are
// read gives the invariant conventions, so a wrong culture name never stops formatting.
NumberSymbols LoadSymbols(std::string_view culture) {
  NumberSymbols symbols;
  if (culture.empty()) return symbols;  // invariant culture
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale =
      icu::Locale::forLanguageTag(icu::StringPiece(culture.data(), static_cast<int32_t>(culture.size())), status);
  if (U_FAILURE(status) || locale.isBogus()) return symbols;
  // Digits are always written as ASCII digits, so take the symbols that go with them.
  locale.setKeywordValue("numbers", "latn", status);
  if (U_FAILURE(status)) return symbols;
  icu::DecimalFormatSymbols icuSymbols(locale, status);
  if (U_FAILURE(status)) return symbols;
  symbols.decimalSeparator = ToUtf8(icuSymbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol));
  symbols.groupSeparator = ToUtf8(icuSymbols.getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol));
  symbols.negativeSign = ToUtf8(icuSymbols.getSymbol(icu::DecimalFormatSymbols::kMinusSignSymbol));
  symbols.nan = ToUtf8(icuSymbols.getSymbol(icu::DecimalFormatSymbols::kNaNSymbol));
  symbols.positiveInfinity = ToUtf8(icuSymbols.getSymbol(icu::DecimalFormatSymbols::kInfinitySymbol));
  symbols.negativeInfinity = symbols.negativeSign + symbols.positiveInfinity;
  // The symbols are already filled in here, so if the pattern can't be created just the grouping
  // stays at 3 and 3.
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(locale, status));
  if (U_SUCCESS(status)) {
    if (auto* decimal = dynamic_cast<icu::DecimalFormat*>(format.get())) {
      const int primary = decimal->getGroupingSize();
      const int secondary = decimal->getSecondaryGroupingSize();
      if (primary > 0) {
        symbols.primaryGroup = primary;
        // ICU reports no positive secondary size for locales that group evenly; the primary size
        // then serves for all groups.
        symbols.secondaryGroup = secondary > 0 ? secondary : primary;
      }
    }
  }
  return symbols;
}

// The returned reference stays valid until the process ends its statics: entries are never erased
// or replaced, and each lives in its own heap block. Names that LoadSymbols could not resolve are
// cached too, with the default conventions.
const NumberSymbols& SymbolsFor(std::string_view culture) {
  static const NumberSymbols invariant;
  if (culture.empty()) return invariant;
  static std::mutex mutex;
  // The transparent comparator lets find take the string_view without building a std::string for
  // each lookup.
  static std::map<std::string, std::unique_ptr<NumberSymbols>, std::less<>> cache;
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(culture); it != cache.end()) return *it->second;
  }
  // Loaded with the mutex released, so a slow ICU load doesn't hold up threads using other
  // cultures. Two threads may load the same culture at once; try_emplace then keeps the first
  // result and both return that one.
  auto loaded = std::make_unique<NumberSymbols>(LoadSymbols(culture));
  std::lock_guard lock(mutex);
  auto [it, inserted] = cache.try_emplace(std::string(culture), std::move(loaded));
  return *it->second;
}

// ---------------------------------------------------------------------------------------------------------
// Decimal digit buffer: value = 0.d1d2d3... * 10^scale; no leading zeros; zero has no digits.

struct DecimalNumber {
  // For example, 1500 is held as digits "15" with scale 4, and 0.05 as digits "5" with scale -1.
  // The sign is kept apart, so a negative zero keeps its minus.
  bool negative = false;
  std::string digits;
  int scale = 0;
};

// Restores the buffer's invariant after digits were set or cut. The scale counts from the front,
// so dropping zeros at the back leaves the value as it was; a value with no digits left gets scale
// 0.
void StripTrailingZeros(DecimalNumber& n) {
  while (!n.digits.empty() && n.digits.back() == '0') n.digits.pop_back();
  if (n.digits.empty()) n.scale = 0;
}

DecimalNumber FromUnsigned(uint64_t value, bool negative) {
  DecimalNumber n;
  n.negative = negative;
  if (value == 0) return n;
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  n.digits.assign(buffer, end);
  // Taken before the zeros are stripped, since it must count all integer digits: 1500 gives scale
  // 4, then digits "15".
  n.scale = static_cast<int>(n.digits.size());
  StripTrailingZeros(n);
  return n;
}

// Reads "d.ddde+XX" (std::to_chars scientific form) of a positive finite value.
DecimalNumber FromScientific(std::string_view text, bool negative) {
  DecimalNumber n;
  n.negative = negative;
  // The text must contain an 'e', which the scientific form of to_chars always writes.
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') n.digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp = text.substr(e + 1);
  // from_chars accepts a minus but not a leading plus, so without this "+02" would leave the
  // exponent at 0.
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  // One more than the exponent, because the buffer puts the point before the first digit:
  // "1.25e+02" becomes digits "125" with scale 3, that is 0.125 * 10^3.
  n.scale = exponent + 1;
  StripTrailingZeros(n);
  if (n.digits == "0") n.digits.clear();
  return n;
}

// Shortest digits that read back as the same value.
template <typename F>
DecimalNumber ShortestDigits(F value) {
  char buffer[64];
  const bool negative = std::signbit(value);
  // FromScientific expects a positive value, so zero is answered here; signbit, unlike a
  // comparison with 0, still tells -0.0 from 0.0.
  if (value == 0) return DecimalNumber{negative, {}, 0};
  auto end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific).ptr;
  return FromScientific(std::string_view(buffer, end - buffer), negative);
}

// Every digit of the exact binary value (rounded later, half away from zero, like the platform's formats).
DecimalNumber ExactDigits(double value) {
  const bool negative = std::signbit(value);
  if (value == 0) return DecimalNumber{negative, {}, 0};
  // A double has at most 767 significant digits. Asking for 767 after the point is therefore
  // enough for to_chars to write the value without rounding, and the text fits well within 1100
  // characters. Rounding happens once, in RoundDigits; rounding here as well could turn a value
  // just below a half into a half.
  std::string buffer(1100, '\0');
  auto end =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value), std::chars_format::scientific, 767)
          .ptr;
  return FromScientific(std::string_view(buffer.data(), end - buffer.data()), negative);
}

// Keeps the first `count` digits, rounding half away from zero.
void RoundDigits(DecimalNumber& n, int count) {
  // The count is negative when the value lies wholly below the last place printed, as 0.0005 with
  // "F1" does (scale -3, count -2). Rounding at 0 may leave a "1" one place higher, which is still
  // too small to show, so "0.0" is printed.
  if (count < 0) count = 0;
  if (static_cast<size_t>(count) >= n.digits.size()) return;
  const bool up = n.digits[count] >= '5';
  n.digits.resize(count);
  if (up) {
    // Carries over a run of nines: keeping three digits of "1996" steps back over both nines and
    // gives "2". The scale stays, since the dropped places read as zeros.
    int i = count;
    while (i > 0 && n.digits[i - 1] == '9') --i;
    // Every kept digit was a nine, or none was kept, so the value gains a place: "999" with scale
    // 0 cut to two digits becomes "1" with scale 1, that is 1.
    if (i == 0) {
      n.digits = "1";
      n.scale += 1;
    } else {
      n.digits.resize(i);
      n.digits[i - 1] = static_cast<char>(n.digits[i - 1] + 1);
    }
  }
  StripTrailingZeros(n);
}

// Appends the integer part's digits (at least "0"), grouped when group is set.
void AppendIntegerPart(std::string& out, const DecimalNumber& n, const NumberSymbols* groups) {
  std::string integer;
  if (n.scale <= 0) {
    integer = "0";
  } else {
    integer = n.digits.substr(0, std::min<size_t>(n.digits.size(), n.scale));
    // Puts back the zeros stripped from the buffer: digits "15" with scale 4 give "1500".
    integer.append(static_cast<size_t>(n.scale) - integer.size(), '0');
  }
  if (groups == nullptr || integer.size() <= static_cast<size_t>(groups->primaryGroup)) {
    out += integer;
    return;
  }
  // Split from the right: the first group has the primary size, the others the secondary size.
  std::vector<std::string_view> parts;
  // The views point into integer, which must stay unchanged until the parts have been written out.
  std::string_view rest = integer;
  size_t size = groups->primaryGroup;
  while (rest.size() > size) {
    parts.push_back(rest.substr(rest.size() - size));
    rest.remove_suffix(size);
    size = groups->secondaryGroup;
  }
  out += rest;
  // The parts were gathered from right to left, so they are written in reverse. For 1234567 with
  // sizes 3 and 2, rest ends as "12" and the parts are "567" and "34".
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    out += groups->groupSeparator;
    out += *it;
  }
}

// Appends `count` fraction digits (padded with zeros) after the decimal separator.
void AppendFraction(std::string& out, const DecimalNumber& n, int count, const NumberSymbols& symbols) {
  if (count <= 0) return;
  out += symbols.decimalSeparator;
  for (int i = 0; i < count; ++i) {
    // Negative for the zeros between the point and the first digit: with digits "5" and scale -1,
    // index -1 writes '0' and index 0 writes '5', giving ".05". Places past the last digit are
    // zeros too.
    const int index = n.scale + i;  // digit index of the i-th fraction digit
    out += index >= 0 && static_cast<size_t>(index) < n.digits.size() ? n.digits[index] : '0';
  }
}

void AppendExponent(std::string& out, int exponent, char letter, bool alwaysSign, int minDigits) {
  out += letter;
  if (exponent < 0) {
    // The exponent's sign is plain ASCII, whatever negative sign the culture uses for the number
    // itself.
    out += '-';
    exponent = -exponent;
  } else if (alwaysSign) {
    out += '+';
  }
  std::string digits = std::to_string(exponent);
  if (digits.size() < static_cast<size_t>(minDigits)) out.append(minDigits - digits.size(), '0');
  out += digits;
}

// Scientific form: one digit, then `fractionDigits` digits (or all remaining when negative).
void AppendScientific(std::string& out, const DecimalNumber& n, int fractionDigits, char letter, int minExponentDigits,
                      const NumberSymbols& symbols) {
  out += n.digits.empty() ? '0' : n.digits[0];
  const size_t available = n.digits.empty() ? 0 : n.digits.size() - 1;
  const size_t count = fractionDigits < 0 ? available : static_cast<size_t>(fractionDigits);
  if (count > 0) {
    out += symbols.decimalSeparator;
    for (size_t i = 0; i < count; ++i) out += i < available ? n.digits[i + 1] : '0';
  }
  // The scale is one above the exponent, as the point moves behind the first digit: 1234.5 has
  // scale 4 and prints E+003 under "E". Zero has no digits and gets exponent 0.
  AppendExponent(out, n.digits.empty() ? 0 : n.scale - 1, letter, true, minExponentDigits);
}

// General form: fixed notation unless the scale lies beyond `limit` digits or below -3.
void AppendGeneral(std::string& out, const DecimalNumber& n, int limit, char letter, const NumberSymbols& symbols) {
  // With limit 15, 0.0001 (scale -3) stays fixed while 0.00001 (scale -4) becomes 1E-05. Zero is
  // always written in fixed form.
  const bool scientific = !n.digits.empty() && (n.scale > limit || n.scale < -3);
  if (scientific) {
    AppendScientific(out, n, -1, letter, 2, symbols);
    return;
  }
  AppendIntegerPart(out, n, nullptr);
  // The count falls to zero or below when the digits end at or before the point, and
  // AppendFraction then writes no separator: 1500 has 2 - 4 = -2.
  AppendFraction(out, n, static_cast<int>(n.digits.size()) - n.scale, symbols);
}

struct Specifier {
  char letter = 'G';
  int precision = -1;  // -1 when none is given
};

// Accepts one ASCII letter and an optional decimal precision; an empty format means 'G'. Whether
// the letter suits the value is left to the callers.
Specifier ParseSpecifier(std::string_view format) {
  Specifier spec;
  if (format.empty()) return spec;
  const char letter = format[0];
  if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')))
    throw FormatError(std::string(kBadSpecifier));
  spec.letter = letter;
  if (format.size() > 1) {
    int precision = 0;
    for (char c : format.substr(1)) {
      if (c < '0' || c > '9') throw FormatError(std::string(kBadSpecifier));
      precision = precision * 10 + (c - '0');
      // Checked after each digit, so a long run of digits is refused before the int can overflow.
      if (precision > kMaxPrecision) throw FormatError(std::string(kBadSpecifier));
    }
    spec.precision = precision;
  }
  return spec;
}

// Standard formats shared by integers and floating values; `exact` supplies rounded digits of the value for
// formats with a fixed precision.
template <typename Digits>
void AppendNumber(std::string& out, DecimalNumber shortest, Digits exact, int generalLimit, const Specifier& spec,
                  const NumberSymbols& symbols) {
  // Clearing bit 0x20 makes an ASCII letter upper case; ParseSpecifier has already ruled out
  // anything but letters.
  const char upper = static_cast<char>(spec.letter & ~0x20);
  DecimalNumber n;
  std::string body;
  switch (upper) {
    case 'F':
    case 'N': {
      const int precision = spec.precision < 0 ? 2 : spec.precision;
      n = exact();
      // Counts the integer digits plus the fraction digits wanted: 1234.567 with "N1" has scale 4,
      // keeps 5 digits as "12346" and prints 1,234.6.
      RoundDigits(n, n.scale + precision);
      AppendIntegerPart(body, n, upper == 'N' ? &symbols : nullptr);
      AppendFraction(body, n, precision, symbols);
      break;
    }
    case 'E': {
      const int precision = spec.precision < 0 ? 6 : spec.precision;
      n = exact();
      // One digit more than the precision, for the one before the separator.
      RoundDigits(n, precision + 1);
      AppendScientific(body, n, precision, spec.letter, 3, symbols);
      break;
    }
    case 'G':
    case 'R': {
      // "G0" counts as no precision, and "R" ignores any. A given precision also becomes the limit
      // for fixed notation: the integer 12345 with "G2" keeps "12" at scale 5 and prints 1.2E+04.
      if (upper == 'G' && spec.precision > 0) {
        n = exact();
        RoundDigits(n, spec.precision);
        generalLimit = spec.precision;
      } else {
        n = std::move(shortest);
      }
      AppendGeneral(body, n, generalLimit, spec.letter == 'g' || spec.letter == 'r' ? 'e' : 'E', symbols);
      break;
    }
    default:
      throw FormatError(std::string(kBadSpecifier));
  }
  // The sign comes from the value before rounding, so -0.001 with "F2" prints -0.00. Building the
  // body first means an invalid specifier throws before anything reaches out.
  if (n.negative) out += symbols.negativeSign;
  out += body;
}

void AppendHex(std::string& out, uint64_t value, int byteSize, const Specifier& spec) {
  // Cuts the sign extension to the argument's own width: a four-byte -1 prints ffffffff, not
  // sixteen digits. Eight bytes need no mask, and shifting by 64 would be undefined.
  if (byteSize > 0 && byteSize < 8) value &= (uint64_t{1} << (byteSize * 8)) - 1;
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  std::string digits(buffer, end);
  if (spec.letter == 'X') {
    for (char& c : digits) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  }
  if (spec.precision > 0 && digits.size() < static_cast<size_t>(spec.precision))
    out.append(spec.precision - digits.size(), '0');
  out += digits;
}

// Takes the value twice: magnitude and sign for the decimal forms, and the two's complement bits
// for hexadecimal, which has no sign.
void AppendInteger(std::string& out, uint64_t magnitude, bool negative, uint64_t bits, int byteSize,
                   std::string_view format, std::string_view culture) {
  const Specifier spec = ParseSpecifier(format);
  const char upper = static_cast<char>(spec.letter & ~0x20);
  if (upper == 'X') {
    AppendHex(out, bits, byteSize, spec);
    return;
  }
  const NumberSymbols& symbols = SymbolsFor(culture);
  if (upper == 'D') {
    if (negative) out += symbols.negativeSign;
    const std::string digits = std::to_string(magnitude);
    if (spec.precision > 0 && digits.size() < static_cast<size_t>(spec.precision))
      out.append(spec.precision - digits.size(), '0');
    out += digits;
    return;
  }
  if (upper == 'R') throw FormatError(std::string(kBadSpecifier));
  DecimalNumber n = FromUnsigned(magnitude, negative);
  // Integers print every digit in the general form.
  AppendNumber(
      out, n, [&] { return n; }, 1000, spec, symbols);
}

template <typename F>
void AppendFloating(std::string& out, F value, int generalLimit, std::string_view format, std::string_view culture) {
  const Specifier spec = ParseSpecifier(format);
  const char upper = static_cast<char>(spec.letter & ~0x20);
  if (upper == 'D' || upper == 'X') throw FormatError(std::string(kBadSpecifier));
  const NumberSymbols& symbols = SymbolsFor(culture);
  // Precision and grouping do not apply to values without digits, and the digit helpers below need
  // a finite one.
  if (std::isnan(value)) {
    out += symbols.nan;
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? symbols.negativeInfinity : symbols.positiveInfinity;
    return;
  }
  AppendNumber(
      out, ShortestDigits(value), [&] { return ExactDigits(static_cast<double>(value)); }, generalLimit, spec, symbols);
}

// Length of a UTF-8 text in UTF-16 code units, the unit of alignment widths.
size_t Utf16Length(std::string_view text) {
  size_t length = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++length;  // a lead byte or an ASCII byte starts a code point
    if (c >= 0xF0) ++length;           // four-byte sequences need a surrogate pair
  }
  return length;
}

}  // namespace

// Adds to out without touching what it already holds. The format matters for numbers and
// enumerations; null, Boolean and string arguments ignore it, even if it would be invalid.
void FormatArg::AppendTo(std::string& out, std::string_view format, std::string_view culture) const {
  switch (kind_) {
    case Kind::Null:
      return;
    case Kind::Signed: {
      const bool negative = signed_ < 0;
      const uint64_t magnitude =
          negative ? uint64_t{0} - static_cast<uint64_t>(signed_) : static_cast<uint64_t>(signed_);
      AppendInteger(out, magnitude, negative, static_cast<uint64_t>(signed_), byteSize_, format, culture);
      return;
    }
    case Kind::Unsigned:
      AppendInteger(out, unsigned_, false, unsigned_, byteSize_, format, culture);
      return;
    case Kind::Double:
      // The limits 15 and 7 decide when the plain form turns scientific: 1e15 as a double has
      // scale 16 and prints 1E+15, while a float does so from eight integer digits on.
      AppendFloating(out, double_, 15, format, culture);
      return;
    case Kind::Float:
      AppendFloating(out, float_, 7, format, culture);
      return;
    case Kind::Bool:
      out += bool_ ? "True" : "False";
      return;
    case Kind::String:
      out += text_;
      return;
    case Kind::Enum: {
      const char letter = format.empty() ? 'G' : static_cast<char>(format[0] & ~0x20);
      // Enumerations take a single letter with no precision, so "D4" is refused here although
      // plain integers accept it.
      if (format.size() > 1 || (letter != 'G' && letter != 'F' && letter != 'D' && letter != 'X')) {
        throw FormatError(std::string(kBadSpecifier));
      }
      // A plain number of the enumeration's underlying kind and width, so that the integer path
      // above does the formatting.
      FormatArg number;
      number.kind_ = enumKind_;
      number.byteSize_ = byteSize_;
      if (enumKind_ == Kind::Signed) {
        number.signed_ = signed_;
      } else {
        number.unsigned_ = unsigned_;
      }
      if (letter == 'D') {
        number.AppendTo(out, {}, culture);
      } else if (letter == 'X') {
        // Enumerations print their whole width in hexadecimal.
        number.AppendTo(out, byteSize_ == 8 ? "X16" : byteSize_ == 2 ? "X4" : byteSize_ == 1 ? "X2" : "X8", culture);
      } else if (text_.empty()) {
        number.AppendTo(out, {}, culture);
      } else {
        out += text_;
      }
      return;
    }
  }
}

// Returns false with error set when the template or a specifier is bad or the result too long;
// error is left alone on success. After a failure out may hold the text built so far, so callers
// should not use it.
bool TryFormatComposite(std::string_view format, FormatArgs args, std::string_view culture, std::string& out,
                        std::string& error) {
  out.clear();
  // Format items may add at most kMaxFormatGrowth bytes to the template and the arguments' texts:
  // a template can come from a peer, and without this "{0,9999}" repeated, or one long argument
  // placed many times, would turn a short text into a very long one.
  size_t limit = format.size() + kMaxFormatGrowth;
  for (const FormatArg& arg : args) limit += arg.TextSize();
  out.reserve(std::min(limit, format.size() + 16 * args.size()));
  const size_t length = format.size();
  size_t pos = 0;
  auto fail = [&](std::string_view message) {
    error = message;
    return false;
  };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (pos < length) {
    const size_t brace = format.find_first_of("{}", pos);
    if (brace == std::string_view::npos) {
      out.append(format.substr(pos));
      break;
    }
    out.append(format.substr(pos, brace - pos));
    pos = brace;
    if (format[pos] == '}') {
      // A doubled brace stands for one literal brace; a closing brace on its own is an error.
      if (pos + 1 < length && format[pos + 1] == '}') {
        out += '}';
        pos += 2;
        continue;
      }
      return fail(kMalformedFormat);
    }
    if (pos + 1 < length && format[pos + 1] == '{') {
      out += '{';
      pos += 2;
      continue;
    }
    // A format item: {index[,alignment][:format]}
    ++pos;
    // The index must follow the brace directly, so "{ 0}" is malformed, though spaces are accepted
    // after the index and around the alignment.
    if (pos >= length || !isDigit(format[pos])) return fail(kMalformedFormat);
    int index = 0;
    while (pos < length && isDigit(format[pos])) {
      index = index * 10 + (format[pos++] - '0');
      // Tested digit by digit, which also keeps the int from overflowing.
      if (index >= kMaxItemNumber) return fail(kMalformedFormat);
    }
    while (pos < length && format[pos] == ' ') ++pos;
    int width = 0;
    bool leftAlign = false;
    if (pos < length && format[pos] == ',') {
      ++pos;
      while (pos < length && format[pos] == ' ') ++pos;
      if (pos < length && format[pos] == '-') {
        leftAlign = true;
        ++pos;
      }
      if (pos >= length || !isDigit(format[pos])) return fail(kMalformedFormat);
      while (pos < length && isDigit(format[pos])) {
        width = width * 10 + (format[pos++] - '0');
        if (width > kMaxFormatAlignment) return fail(kAlignmentTooLarge);
      }
      while (pos < length && format[pos] == ' ') ++pos;
    }
    std::string_view itemFormat;
    if (pos < length && format[pos] == ':') {
      const size_t start = ++pos;
      // The item's format runs to the first closing brace and cannot contain braces itself. "{0:}"
      // yields an empty format, the same as "{0}".
      while (pos < length && format[pos] != '}') {
        if (format[pos] == '{') return fail(kMalformedFormat);
        ++pos;
      }
      if (pos >= length) return fail(kMalformedFormat);
      itemFormat = format.substr(start, pos - start);
    } else if (pos >= length || format[pos] != '}') {
      return fail(kMalformedFormat);
    }
    ++pos;  // the closing brace
    // Checked after the whole item is parsed, so a malformed item is reported as such even when
    // its index is out of range too.
    if (static_cast<size_t>(index) >= args.size()) return fail(kIndexOutOfRange);
    const size_t itemStart = out.size();
    try {
      args[index].AppendTo(out, itemFormat, culture);
    } catch (const FormatError& e) {
      return fail(e.what());
    }
    // Measured on the text just appended, since the width is a minimum in UTF-16 units rather than
    // bytes: longer items are never cut.
    const size_t itemLength = Utf16Length(std::string_view(out).substr(itemStart));
    if (itemLength < static_cast<size_t>(width)) {
      const size_t padding = width - itemLength;
      if (leftAlign) {
        out.append(padding, ' ');
      } else {
        // Right alignment is the default: 42 in "{0,5}" gets three spaces inserted before it, at
        // the item's start, leaving earlier text in place.
        out.insert(itemStart, padding, ' ');
      }
    }
    // Checked after each item, so the text can pass the limit by no more than one item's output
    // before the work stops.
    if (out.size() > limit) {
      out.clear();
      return fail(kTooLong);
    }
  }
  return true;
}

std::string FormatComposite(std::string_view format, FormatArgs args, std::string_view culture) {
  std::string out;
  std::string error;
  if (!TryFormatComposite(format, args, culture, out, error)) throw FormatError(error);
  return out;
}

// Formats one value with a bare specifier such as "N2", without braces or alignment; a FormatError
// from the specifier reaches the caller.
std::string FormatValue(const FormatArg& value, std::string_view format, std::string_view culture) {
  std::string out;
  value.AppendTo(out, format, culture);
  return out;
}

}  // namespace tavrin

#include "Common/Json/JsonWriter.h"
#include "Common/Json/Utf8.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tavrin::json {

namespace {

// 0: written as it is; 1: needs an escape. ASCII only; bytes >= 0x80 are always escaped.
constexpr auto kEscape = [] {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (char c : {'"', '&', '\'', '+', '<', '>', '\\', '`'}) t[static_cast<unsigned char>(c)] = 1;
  t[0x7F] = 1;
  return t;
}();

constexpr std::size_t kMaxCharacters = 166666666;

// The written form of each ASCII byte: its length (1 when written as it is) and its escape.
struct AsciiEscapes {
  std::array<std::uint8_t, 128> length{};
  std::array<std::array<char, 6>, 128> text{};
};
constexpr AsciiEscapes kAscii = [] {
  AsciiEscapes t;
  const char hex[] = "0123456789ABCDEF";
  for (int c = 0; c < 128; ++c) {
    auto& text = t.text[c];
    t.length[c] = 1;
    text[0] = static_cast<char>(c);
    if (!kEscape[c]) continue;
    const char shortForm = c == '\\'   ? '\\'
                           : c == '\b' ? 'b'
                           : c == '\t' ? 't'
                           : c == '\n' ? 'n'
                           : c == '\f' ? 'f'
                           : c == '\r' ? 'r'
                                       : 0;
    text[0] = '\\';
    if (shortForm != 0) {
      text[1] = shortForm;
      t.length[c] = 2;
    } else {
      text = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      t.length[c] = 6;
    }
  }
  return t;
}();

// Appends the escaped form of an ASCII text, whose escaped length is known: the output grows once
// and is filled in place, each escape copied whole (room for the longest is kept past the end, then
// cut off).
void AppendEscapedAscii(std::string& out, const unsigned char* p, const unsigned char* end, std::size_t length) {
  constexpr std::size_t kLongest = sizeof(AsciiEscapes::text[0]);
  const std::size_t at = out.size();
  out.resize(at + length + kLongest);
  char* o = out.data() + at;
  for (; p < end; ++p) {
    const unsigned char c = *p;
    const std::size_t n = kAscii.length[c];
    if (n == 1) {
      *o++ = static_cast<char>(c);
      continue;
    }
    std::memcpy(o, kAscii.text[c].data(), kLongest);
    o += n;
  }
  out.resize(at + length);
}

void AppendU(std::string& out, unsigned cp) {
  static const char hex[] = "0123456789ABCDEF";
  char buf[6] = {'\\', 'u', hex[(cp >> 12) & 15], hex[(cp >> 8) & 15], hex[(cp >> 4) & 15], hex[cp & 15]};
  out.append(buf, 6);
}

[[noreturn]] void InvalidText() {
  throw JsonException("Cannot write invalid UTF-8 or an unpaired surrogate as a JSON string.");
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  if (s.size() > kMaxCharacters * 3) throw JsonException("The string is too long to be written as JSON.");
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // Nearly every text is ASCII (a record's JSON carried in an envelope is, and is the longest):
  // its escaped length is counted in a first pass, and it is written in one piece.
  std::size_t asciiLength = 0;
  const unsigned char* scan = p;
  for (; scan < end && *scan < 0x80; ++scan) asciiLength += kAscii.length[*scan];
  if (scan == end) {
    if (s.size() > kMaxCharacters) throw JsonException("The string is too long to be written as JSON.");
    AppendEscapedAscii(out, p, end, asciiLength);
    return;
  }
  std::size_t units = 0;  // UTF-16 length, for the length limit
  while (p < end) {
    // Copy the longest run that needs no escaping.
    const unsigned char* run = p;
    while (p < end && *p < 0x80 && !kEscape[*p]) ++p;
    if (p != run) {
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      units += static_cast<std::size_t>(p - run);
    }
    if (p == end) break;
    unsigned c = *p;
    if (c < 0x80) {
      switch (c) {
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          AppendU(out, c);
          break;
      }
      ++p;
      ++units;
      continue;
    }
    char32_t cp;
    const int len = DecodeUtf8(p, end, cp);
    if (len == 0) InvalidText();
    p += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      AppendU(out, 0xD800 + (cp >> 10));
      AppendU(out, 0xDC00 + (cp & 0x3FF));
      units += 2;
    } else {
      AppendU(out, cp);
      ++units;
    }
  }
  if (units > kMaxCharacters) throw JsonException("The string is too long to be written as JSON.");
}

void JsonWriter::Int64(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void JsonWriter::UInt64(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void JsonWriter::UInt128(tavrin::UInt128 v) { Raw(UInt128ToString(v)); }

void JsonWriter::Float(float v) {
  if (!std::isfinite(v)) throw JsonException("A non-finite floating-point value cannot be written as JSON.");
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void JsonWriter::Double(double v) {
  if (!std::isfinite(v)) throw JsonException("A non-finite floating-point value cannot be written as JSON.");
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace tavrin::json

#include "Common/files/UtilsPaths.h"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "Common/base/TavrinStringExtension.h"
#include "Common/text/WhiteSpace.h"

namespace tavrin::Utils {

namespace {

icu::UnicodeString U(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

// Simple (one-to-one) lower-case mapping of the root locale, code point by code point.
icu::UnicodeString LowerInvariant(const icu::UnicodeString& in) {
  icu::UnicodeString out;
  for (std::int32_t i = 0; i < in.length();) {
    const UChar32 c = in.char32At(i);
    out.append(u_tolower(c));
    i += U16_LENGTH(c);
  }
  return out;
}

std::string Utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// "\" to "/", then one pass of "//" to "/".
std::string CleanSeparators(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return ReplaceAll(std::move(s), "//", "/");
}

// Removes as many leading UTF-16 units as the root has (the length rule of the system's strings).
std::string DropLeadingUnits(const std::string& text, std::string_view root, bool throwWhenShort) {
  const icu::UnicodeString t = U(text);
  const std::int32_t n = U(root).length();
  if (n > t.length()) {
    if (throwWhenShort) throw std::out_of_range("The workspace root is longer than the path.");
    return text;
  }
  return Utf8(t.tempSubString(n));
}

}  // namespace

std::string ToLowerInvariant(std::string_view text) {
  // ASCII texts (nearly every name) are lowered the same way in every culture, without ICU.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return Utf8(LowerInvariant(U(text)));
}

std::string ConvertFullFilenameToWorkspaceFilename(std::string_view fullFileName, std::string_view workspaceRoot) {
  const std::string s = CleanSeparators(fullFileName);
  if (U(s).length() > U(workspaceRoot).length()) return DropLeadingUnits(s, workspaceRoot, false);
  return s;
}

std::string ConvertFullPathToWorkspacePath(std::string_view fullPath, std::string_view workspaceRoot) {
  std::string s = CleanSeparators(fullPath);
  if (!s.empty() && s.back() == '/') s.pop_back();
  return DropLeadingUnits(s, workspaceRoot, true);
}

std::string NormalizePathForWorkspaceInference(std::string_view path) {
  if (IsBlank(path)) return {};
  std::string s(TrimBlank(path));
  try {
    s = std::filesystem::absolute(std::filesystem::path(s)).lexically_normal().string();
  } catch (const std::exception&) {
    // keep the trimmed text
  }
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (s.find("//") != std::string::npos) s = ReplaceAll(std::move(s), "//", "/");
  while (!s.empty() && s.back() == '/') s.pop_back();
#if defined(__APPLE__)
  auto startsWithIgnoreCase = [](const std::string& t, std::string_view prefix) {
    if (t.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(t[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
        return false;
    }
    return true;
  };
  if (startsWithIgnoreCase(s, "/System/Volumes/Data/")) s.erase(0, 20);
  if (startsWithIgnoreCase(s, "/private/")) s.erase(0, 8);
#endif
  // A path of ASCII characters is its own normalization form C (and the normalizer's tables, read
  // on its first use, are not needed).
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return s;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return s;
  const icu::UnicodeString normalised = nfc->normalize(U(s), status);
  if (U_FAILURE(status)) return s;
  return Utf8(normalised);
}

bool IsPathWithinRootForWorkspaceInference(std::string_view path, std::string_view workspaceRoot) {
  const std::string p = NormalizePathForWorkspaceInference(path);
  const std::string r = NormalizePathForWorkspaceInference(workspaceRoot);
  if (p.empty() || r.empty()) return false;
#if defined(__linux__)
  if (p == r) return true;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
#else
  const std::string lp = ToLowerInvariant(p);
  const std::string lr = ToLowerInvariant(r);
  if (lp == lr) return true;
  return lp.size() > lr.size() && lp.compare(0, lr.size(), lr) == 0 && lp[lr.size()] == '/';
#endif
}

namespace {

// The word class of the tag patterns: letters, marks, decimal digits, connector punctuation;
// white space as the system's patterns know it.
#define TAVRIN_WORD "[\\p{L}\\p{M}\\p{Nd}\\p{Pc}]"
#define TAVRIN_SPACE "[\\t\\n\\x{0B}\\f\\r\\x{85}\\p{Z}]"
constexpr char16_t kPairPattern[] = u"#(" TAVRIN_WORD "+)" TAVRIN_SPACE "+([\\p{L}\\p{M}\\p{Nd}\\p{Pc},.\\-@]+)";
constexpr char16_t kBarePattern[] = u"#(" TAVRIN_WORD "+)(?:" TAVRIN_SPACE "+|$)";
#undef TAVRIN_WORD
#undef TAVRIN_SPACE

std::unique_ptr<icu::RegexPattern> Compile(const char16_t* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError pe;
  std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(icu::UnicodeString(pattern), 0, pe, status));
  if (U_FAILURE(status)) throw std::logic_error("bad tag pattern");
  return p;
}

const icu::RegexPattern& PairPattern() {
  static const std::unique_ptr<icu::RegexPattern> p = Compile(kPairPattern);
  return *p;
}
const icu::RegexPattern& BarePattern() {
  static const std::unique_ptr<icu::RegexPattern> p = Compile(kBarePattern);
  return *p;
}

}  // namespace

std::optional<OrderedMap<std::string, std::string>> EvaluateTags(std::string_view text) {
  std::optional<OrderedMap<std::string, std::string>> tags;
  // Both patterns start with a '#', a byte no other UTF-8 character holds: a text without one has
  // no tag, and the patterns (compiled once per process, a few milliseconds) are not needed.
  if (text.find('#') == std::string_view::npos) return tags;
  const icu::UnicodeString input = U(text);
  UErrorCode status = U_ZERO_ERROR;
  {
    std::unique_ptr<icu::RegexMatcher> m(PairPattern().matcher(input, status));
    while (U_SUCCESS(status) && m->find(status)) {
      if (!tags) tags.emplace();
      const icu::UnicodeString value = m->group(2, status);
      if (value.length() > 64) continue;
      const std::string name = ToLowerInvariant(Utf8(m->group(1, status)));
      if (!tags->contains(name)) (*tags)[name] = Utf8(value);
    }
  }
  status = U_ZERO_ERROR;
  {
    std::unique_ptr<icu::RegexMatcher> m(BarePattern().matcher(input, status));
    while (U_SUCCESS(status) && m->find(status)) {
      if (!tags) tags.emplace();
      const icu::UnicodeString group = m->group(1, status);
      const std::string name = ToLowerInvariant(Utf8(group));
      if (tags->contains(name)) continue;
      const UChar32 first = group.char32At(0);
      if ((U_GET_GC_MASK(first) & U_GC_L_MASK) != 0) (*tags)[name] = "";
    }
  }
  return tags;
}

std::string ReplaceEOLWithSpaces(std::string_view text) {
  return ReplaceAll(ReplaceAll(std::string(text), "\r\n", " "), "\n", " ");
}

namespace {

std::uint32_t Hash(const icu::UnicodeString& s) {
  return static_cast<std::uint32_t>(TavrinStringExtension::TavrinHashCode(
      std::u16string_view(reinterpret_cast<const char16_t*>(s.getBuffer()), static_cast<std::size_t>(s.length()))));
}

constexpr std::uint32_t kHashSeed = 352654597u;
constexpr std::uint32_t kHashMix = 1566083941u;

std::uint32_t LowerAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// TavrinHashCode's two chains (over the even and the odd characters) before they are mixed.
struct LowerAsciiChains {
  std::uint32_t even = kHashSeed, odd = kHashSeed;
};

LowerAsciiChains HashLowerAsciiChains(std::string_view ascii) {
  LowerAsciiChains c;
  const std::size_t n = ascii.size();
  for (std::size_t i = 0; i < n; i += 2) {
    c.even = ((c.even << 5) + c.even) ^ LowerAscii(static_cast<unsigned char>(ascii[i]));
    if (i + 1 == n) break;
    c.odd = ((c.odd << 5) + c.odd) ^ LowerAscii(static_cast<unsigned char>(ascii[i + 1]));
  }
  return c;
}

// The hash of TavrinHashCode over the lower-cased UTF-16 units of an ASCII text, which are its own
// bytes with A-Z lowered: no conversion and no allocation.
std::uint32_t HashLowerAscii(std::string_view ascii) {
  const LowerAsciiChains c = HashLowerAsciiChains(ascii);
  return c.even + c.odd * kHashMix;
}

}  // namespace

FolderPathUIDs::FolderPathUIDs(std::string_view folderWithSlash) : prefixLength_(folderWithSlash.size()) {
  prefixAscii_ = !folderWithSlash.empty() && folderWithSlash.back() == '/' &&
                 std::all_of(folderWithSlash.begin(), folderWithSlash.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!prefixAscii_) return;
  const LowerAsciiChains chains = HashLowerAsciiChains(folderWithSlash);
  even_ = chains.even;
  odd_ = chains.odd;
  prefixOdd_ = folderWithSlash.size() % 2 == 1;
}

std::uint64_t FolderPathUIDs::Of(std::string_view path) const {
  if (!prefixAscii_ || path.size() <= prefixLength_) return GenerateUID(path);
  const std::string_view name = path.substr(prefixLength_);
  // The whole path's chains go on from the part's (its next character falls in the odd chain
  // when the part's length is odd); the name's start afresh, in the same pass.
  std::uint32_t w1 = prefixOdd_ ? odd_ : even_, w2 = prefixOdd_ ? even_ : odd_;
  std::uint32_t n1 = kHashSeed, n2 = kHashSeed;
  unsigned char seen = 0;
  const std::size_t n = name.size();
  for (std::size_t i = 0; i < n; i += 2) {
    const auto a = static_cast<unsigned char>(name[i]);
    seen |= a;
    if (a == '/') return GenerateUID(path);
    const std::uint32_t la = LowerAscii(a);
    w1 = ((w1 << 5) + w1) ^ la;
    n1 = ((n1 << 5) + n1) ^ la;
    if (i + 1 == n) break;
    const auto b = static_cast<unsigned char>(name[i + 1]);
    seen |= b;
    if (b == '/') return GenerateUID(path);
    const std::uint32_t lb = LowerAscii(b);
    w2 = ((w2 << 5) + w2) ^ lb;
    n2 = ((n2 << 5) + n2) ^ lb;
  }
  if (seen >= 0x80) return GenerateUID(path);
  const std::uint32_t whole = prefixOdd_ ? w2 + w1 * kHashMix : w1 + w2 * kHashMix;
  return (static_cast<std::uint64_t>(whole) << 32) | (n1 + n2 * kHashMix);
}

std::uint64_t GenerateUID(std::string_view path) {
  if (path.empty()) return 0;
  // Most paths are ASCII, whose lower-casing is the same in every culture.
  if (std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    const auto slash = path.rfind('/');
    const std::uint32_t whole = HashLowerAscii(path);
    // A name alone is its own file name: hashed once.
    const std::uint32_t name = slash == std::string_view::npos ? whole : HashLowerAscii(path.substr(slash + 1));
    return (static_cast<std::uint64_t>(whole) << 32) | name;
  }
  const icu::UnicodeString lower = LowerInvariant(U(path));
  const std::int32_t slash = lower.lastIndexOf(u'/');
  const icu::UnicodeString fileName = slash < 0 ? lower : lower.tempSubString(slash + 1);
  return (static_cast<std::uint64_t>(Hash(lower)) << 32) | Hash(fileName);
}

}  // namespace tavrin::Utils

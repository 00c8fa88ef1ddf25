/*
 * Folds and compares UTF-8 names through ICU, with a shortcut for pure ASCII. Equality ignoring
 * case rests on FoldCase, while culture order uses a collator kept per thread and falls back to
 * byte order when ICU fails.
 */
#include "TavrinSCM/NameComparison.h"

#include <unicode/coll.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

#include "Common/files/UtilsPaths.h"

namespace tavrin::NameComparison {

namespace {

// Ill-formed UTF-8 becomes U+FFFD here, so different broken texts can fold to the same result.
icu::UnicodeString U(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

// One collator per thread: comparing never shares mutable collator state between threads. Null
// when the collation data cannot be loaded (comparisons then fall back to ordinal order).
icu::Collator* RootCollator() {
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !c) return std::unique_ptr<icu::Collator>();
    // At this strength case still counts: "a" and "A" differ, but only when no letter or accent
    // differs.
    c->setStrength(icu::Collator::TERTIARY);
    return c;
  }();
  return collator.get();
}

}  // namespace

std::string FoldCase(std::string_view text) {
  // ASCII texts (nearly every name) need no conversion.
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  const icu::UnicodeString in = U(text);
  icu::UnicodeString folded;
  for (std::int32_t i = 0; i < in.length();) {
    const UChar32 c = in.char32At(i);
    // The simple mapping gives one code point for one, so "ß" stays as it is and does not become
    // "SS".
    folded.append(u_toupper(c));
    // Steps by the length of the source character, which is two units outside the basic plane.
    i += U16_LENGTH(c);
  }
  std::string out;
  folded.toUTF8String(out);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Identical bytes need no folding.
  if (a == b) return true;
  return FoldCase(a) == FoldCase(b);
}

std::string ToLower(std::string_view text) { return Utils::ToLowerInvariant(text); }

int CompareCulture(std::string_view a, std::string_view b) {
  icu::Collator* collator = RootCollator();
  // Only the sign of the result has meaning, here as below.
  if (!collator) return a.compare(b);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r =
      collator->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                            icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
  if (U_FAILURE(status)) return a.compare(b);
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

}  // namespace tavrin::NameComparison

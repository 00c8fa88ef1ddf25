/*
 * Registers the JSON contracts of the request base records and implements the field rules that
 * their Validate methods use. The validity rules refuse a null text, then usually combine a length
 * in UTF-16 units with a test of each character, both reading the UTF-8 bytes through Utf8Cursor.
 * Most named rules only fix the bounds and pattern of IsValidName or IsValidTrimmedName, while
 * paths, attachment keys and thumbprints add checks of their structure. The rules keep no state
 * between calls.
 */
#include "Common/base/TavrinRequest.h"
#include "Common/Json/Utf8.h"

#include <array>

#include <unicode/uchar.h>

#include "Common/text/WhiteSpace.h"

namespace tavrin {

namespace {

using Validation = TavrinRequest::Validation;

// Walks a UTF-8 text one code point at a time. A byte that does not start a well-formed
// sequence stands for one U+FFFD, as a UTF-16 decoder would give it.
class Utf8Cursor {
 public:
  explicit Utf8Cursor(std::string_view text) : m_text(text) {}

  // Returns false at the end of the text and leaves c unchanged. When DecodeUtf8 gives length 0,
  // the step of one byte still moves forward, so loops over Next always end.
  bool Next(char32_t& c) {
    if (m_pos >= m_text.size()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(m_text.data());
    const int length = DecodeUtf8(p + m_pos, p + m_text.size(), c);
    if (length == 0) {
      c = 0xFFFD;
      ++m_pos;
    } else {
      m_pos += static_cast<std::size_t>(length);
    }
    return true;
  }

  std::size_t Position() const { return m_pos; }

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

// Stops at the first character that fails. An empty text passes, so a rule that must refuse one
// has to test for it separately.
bool AllCharacters(std::string_view text, Validation::CharacterRule rule) {
  Utf8Cursor cursor(text);
  char32_t c;
  while (cursor.Next(c))
    if (!rule(c)) return false;
  return true;
}

// Both bounds are inclusive. Comparing as long long keeps a negative bound from turning into a
// huge unsigned value.
bool InRange(std::size_t length, int min, int max) {
  return static_cast<long long>(length) >= min && static_cast<long long>(length) <= max;
}

}  // namespace

// The contract is built on the first call and reused afterwards. The record is abstract because
// GetRequestType stays pure, hence NotCreatable; the same goes for the five contracts that follow.
TAVRIN_JSON_CONTRACT(AdminRequest) {
  static const json::TypeInfo& info = json::RecordContract<AdminRequest>("AdminRequest").NotCreatable().Build();
  return info;
}

TAVRIN_JSON_CONTRACT(UserRequest) {
  static const json::TypeInfo& info = json::RecordContract<UserRequest>("UserRequest").NotCreatable().Build();
  return info;
}

TAVRIN_JSON_CONTRACT(StashRequest) {
  static const json::TypeInfo& info = json::RecordContract<StashRequest>("StashRequest").NotCreatable().Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileServerRequest) {
  static const json::TypeInfo& info =
      json::RecordContract<FileServerRequest>("FileServerRequest").NotCreatable().Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RepositoryRequest) {
  static const json::TypeInfo& info = json::RecordContract<RepositoryRequest>("RepositoryRequest")
                                          .Member("RepositoryName", &RepositoryRequest::RepositoryName)
                                          .NotCreatable()
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RepositoryBranchRequest) {
  static const json::TypeInfo& info = json::RecordContract<RepositoryBranchRequest>("RepositoryBranchRequest")
                                          .Member("RepositoryName", &RepositoryBranchRequest::RepositoryName)
                                          .Member("BranchName", &RepositoryBranchRequest::BranchName)
                                          .NotCreatable()
                                          .Build();
  return info;
}

// An empty optional converts to the null text and fails, so the name is mandatory.
bool RepositoryRequest::Validate() const { return Validation::IsValidRepositoryName(RepositoryName); }

bool RepositoryBranchRequest::Validate() const {
  return Validation::IsValidRepositoryName(RepositoryName) && Validation::IsValidBranchName(BranchName);
}

// A code point from U+10000 up needs a surrogate pair and counts as two. U+00E9 counts 1 although
// it takes two bytes, and U+1F600 counts 2 although it takes four.
std::size_t Validation::Utf16Length(std::string_view text) {
  std::size_t length = 0;
  Utf8Cursor cursor(text);
  char32_t c;
  while (cursor.Next(c)) length += c >= 0x10000 ? 2 : 1;
  return length;
}

bool Validation::IsControlCharacter(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The qualifier matters: a plain IsBlank would find this member again, convert the view to a
// TextArg and recurse without end.
bool Validation::IsBlank(TextArg text) { return text.IsNull() || tavrin::IsBlank(text.View()); }

bool Validation::HasControlCharacter(std::string_view text) {
  return !AllCharacters(text, [](char32_t c) { return !IsControlCharacter(c); });
}

bool Validation::IsUserNameCharacter(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '@' || c == '-';
}

bool Validation::IsNameCharacter(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == ' ';
}

// A blank text fails even when min is 0.
bool Validation::IsValidString(TextArg text, int min, int max) {
  if (IsBlank(text)) return false;
  return InRange(Utf16Length(text.View()), min, max) && !HasControlCharacter(text.View());
}

// The length is settled before the further passes over the text, and length 0 fails whatever min
// says. Without a pattern, every character that is not a control character is allowed.
bool Validation::IsValidName(TextArg text, int min, int max, CharacterRule pattern) {
  if (text.IsNull()) return false;
  const std::size_t length = Utf16Length(text.View());
  if (length == 0 || !InRange(length, min, max)) return false;
  if (IsBlank(text) || HasControlCharacter(text.View())) return false;
  return pattern == nullptr || AllCharacters(text.View(), pattern);
}

// Trimming can only remove bytes, so equal sizes prove that neither end had white space. Inner
// spaces remain allowed: "My Repo" passes and "Repo " fails.
bool Validation::IsValidTrimmedName(TextArg text, int min, int max, CharacterRule pattern) {
  return IsValidName(text, min, max, pattern) && TrimBlank(text.View()).size() == text.View().size();
}

bool Validation::IsValidUsername(TextArg text) { return IsValidName(text, 4, 64, &IsUserNameCharacter); }
bool Validation::IsValidLoginName(TextArg text) { return IsValidName(text, 4, 256); }
bool Validation::IsValidGroupName(TextArg text) { return IsValidTrimmedName(text, 4, 64, &IsNameCharacter); }
bool Validation::IsValidWorkspaceName(TextArg text) { return IsValidTrimmedName(text, 4, 64, &IsNameCharacter); }
bool Validation::IsValidRepositoryName(TextArg text) { return IsValidTrimmedName(text, 4, 64, &IsNameCharacter); }
bool Validation::IsValidBranchName(TextArg text) { return IsValidTrimmedName(text, 1, 64, &IsNameCharacter); }

// With a minimum of 1 and "." among the name characters, the two relative directory names would
// otherwise pass.
bool Validation::IsValidRepositoryMapName(TextArg text) {
  return IsValidTrimmedName(text, 1, 64, &IsNameCharacter) && text.View() != "." && text.View() != "..";
}

bool Validation::IsFormatCharacter(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR; }

// "/" must be refused here, because the path check would accept "a/b" as two names. With "/" put
// in front, the text becomes a path of one name and the remaining rules come from
// IsCanonicalRepositoryPath.
bool Validation::IsCanonicalWorkspaceName(TextArg text) {
  if (text.IsNull() || !InRange(Utf16Length(text.View()), 1, 64) || text.View().find('/') != std::string_view::npos)
    return false;
  return IsCanonicalRepositoryPath("/" + std::string(text.View()));
}

bool Validation::IsCanonicalRepositoryPath(TextArg text, bool allowRoot) {
  if (text.IsNull()) return false;
  const std::string_view path = text.View();
  if (path.empty() || path.front() != '/') return false;
  // The first character is already known to be "/", so a path of one byte is the root.
  if (path.size() == 1) return allowRoot;
  if (path.back() == '/' || Utf16Length(path) > 4096) return false;
  if (!AllCharacters(path, [](char32_t c) { return c != '\\' && !IsControlCharacter(c) && !IsFormatCharacter(c); }))
    return false;
  // For "/a/b" the names start at 1 and 3, then start becomes 5, past the size of 4, and the loop
  // ends. "/a//b" gives an empty name at 3 and is refused.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    // Setting bit 0x20 folds ASCII capitals to small letters, so 'C' (0x43) becomes 'c' (0x63) and
    // one range test covers both cases. "C:" and "c:x" are refused, while "ab:c" passes because
    // its colon is not the second byte.
    const auto first = static_cast<unsigned char>(name[0]);
    if (name.size() >= 2 && name[1] == ':' && ((first | 0x20) >= 'a' && (first | 0x20) <= 'z')) return false;
    start = end + 1;
  }
  return true;
}
bool Validation::IsValidMachineName(TextArg text) { return IsValidName(text, 2, 64, &IsNameCharacter); }
bool Validation::IsValidPassword(TextArg text) { return IsValidName(text, 4, 64, &IsNameCharacter); }

// Control characters are not tested, so descriptions may contain line breaks and tabs.
bool Validation::IsValidDescription(TextArg text) {
  if (IsBlank(text)) return false;
  return InRange(Utf16Length(text.View()), 1, static_cast<int>(MaxDescriptionLength));
}

// Separators are not refused, so a whole path passes as well as a bare name.
bool Validation::IsValidFilename(TextArg text) {
  if (IsBlank(text)) return false;
  return InRange(Utf16Length(text.View()), 2, 4096) && !HasControlCharacter(text.View());
}

bool Validation::IsValidChangeListAttachmentKey(TextArg text) {
  if (!IsValidName(text, 1, 128)) return false;
  const std::string_view key = text.View();
  if (key == "." || key == "..") return false;
  // IsValidName has already refused an empty key, which back() depends on. Windows drops dots and
  // spaces at the end of a name, so "a." and "a" would mean the same file.
  if (key.back() == '.' || key.back() == ' ') return false;
  if (IsWindowsReservedDeviceName(text)) return false;
  return key.find_first_of("\"*/:<>?\\|") == std::string_view::npos;
}

bool Validation::IsWindowsReservedDeviceName(TextArg text) {
  if (text.IsNull()) return false;
  // Windows reserves these words whatever extension follows, so only the part before the first dot
  // counts: "con.txt" is cut to "con" and matches after upper-casing.
  std::string_view stem = text.View();
  if (auto dot = stem.find('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  // Only ASCII letters and digits can make a reserved word, so upper-casing ASCII is enough.
  if (stem.size() != 3 && stem.size() != 4) return false;
  std::string upper(stem);
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  static constexpr std::array<std::string_view, 4> kWords = {"CON", "PRN", "AUX", "NUL"};
  for (auto word : kWords)
    if (upper == word) return true;
  // Only the digits 1 to 9 make a port name here: "COM1" is reserved, "COM0" is not, and "COM10"
  // was already passed over by its length.
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")))
    return upper[3] >= '1' && upper[3] <= '9';
  return false;
}

bool Validation::IsHexCharacter(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool Validation::IsValidSha256Thumbprint(TextArg text) {
  if (text.IsNull()) return false;
  const std::string_view value = text.View();
  // Hexadecimal digits are single bytes, so 64 bytes that are all hexadecimal are 64 characters.
  return value.size() == 64 && AllCharacters(value, &IsHexCharacter);
}

bool Validation::TryNormalizeSha256Thumbprint(TextArg text, std::optional<std::string>& normalized) {
  // Clearing first makes every failing return leave the output empty; the digits are gathered in a
  // local string and moved out only on success.
  normalized.reset();
  if (IsBlank(text)) return false;
  const std::string_view trimmed = TrimBlank(text.View());
  const auto upper = [](char ch) { return (ch >= 'a' && ch <= 'f') ? static_cast<char>(ch - 'a' + 'A') : ch; };

  if (IsValidSha256Thumbprint(trimmed)) {
    std::string result(trimmed);
    for (char& ch : result) ch = upper(ch);
    normalized = std::move(result);
    return true;
  }

  constexpr std::size_t kPairs = 32;
  // 32 pairs of two digits and 31 colons make 95 characters. Pair n starts at n * 3, with its
  // colon two places further on.
  if (trimmed.size() != kPairs * 3 - 1) return false;
  std::string result;
  result.reserve(kPairs * 2);
  for (std::size_t pair = 0; pair < kPairs; ++pair) {
    const std::size_t at = pair * 3;
    const char hi = trimmed[at];
    const char lo = trimmed[at + 1];
    if (!IsHexCharacter(static_cast<unsigned char>(hi)) || !IsHexCharacter(static_cast<unsigned char>(lo)))
      return false;
    // The last pair fills positions 93 and 94, so it has no colon and reading at + 2 would go past
    // the end.
    if (pair + 1 < kPairs && trimmed[at + 2] != ':') return false;
    result.push_back(upper(hi));
    result.push_back(upper(lo));
  }
  normalized = std::move(result);
  return true;
}

}  // namespace tavrin

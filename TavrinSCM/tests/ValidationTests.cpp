/*
 * Pins the accept and reject behaviour of the validators in TavrinRequest::Validation and of the
 * request base classes that check their members through Validate. Table tests run one optional
 * string through several rules, or many strings through one rule, with null as an input of its
 * own. Lengths are taken in UTF-16 code units, so some cases use UTF-8 text whose byte, character
 * and unit counts differ. The tests share no mutable state and can run in any order. Small request
 * subclasses near the end supply a request type so that the bases can be exercised.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Common/base/TavrinRequest.h"

namespace tavrin {
namespace {

using V = TavrinRequest::Validation;

// The count is of pieces, not bytes or characters: a four-byte emoji repeated 32 times gives 128
// bytes and 64 UTF-16 units. A count of zero or less gives an empty string.
std::string Repeat(std::string_view piece, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += piece;
  return s;
}

// Which rules a text passes, in a fixed order, so that a table row shows the whole picture.
struct Verdicts {
  // Judge and the expected rows both fill these by position, so this order, the calls in Judge and
  // the table columns must change together. All are bool, so a swapped pair would still compile
  // and compare the wrong rules.
  bool Username, LoginName, GroupName, WorkspaceName, RepositoryName, BranchName, MachineName, Password;
};

// Runs all eight rules on the same text without stopping at the first refusal, so one row also
// shows where the rules disagree.
Verdicts Judge(const std::optional<std::string>& text) {
  return {V::IsValidUsername(text),      V::IsValidLoginName(text),      V::IsValidGroupName(text),
          V::IsValidWorkspaceName(text), V::IsValidRepositoryName(text), V::IsValidBranchName(text),
          V::IsValidMachineName(text),   V::IsValidPassword(text)};
}

struct NameCase {
  const char* Label;
  // An empty optional is the null row, kept apart from the row that holds an empty string.
  std::optional<std::string> Text;
  Verdicts Expected;
};

// The rows bracket the limits: four to 64 units for user, group, workspace, repository and
// password, one to 64 for branches, two to 64 for machines, four to 256 for logins. Login names
// also take a slash and an accented letter, which the other rules refuse, while control characters
// fail everywhere. Literals with a hex escape are split where the next letter is itself a hex
// digit, since \x7f directly followed by cd would read as one long escape.
TEST(RequestValidation, NameRulesAtTheirBoundaries) {
  //                                                User   Login  Group  Wksp   Repo   Branch Machine Passwd
  const std::vector<NameCase> cases = {
      {"null", std::nullopt, {false, false, false, false, false, false, false, false}},
      {"empty", std::string(), {false, false, false, false, false, false, false, false}},
      {"one letter", std::string("a"), {false, false, false, false, false, true, false, false}},
      {"two letters", std::string("ab"), {false, false, false, false, false, true, true, false}},
      {"three letters", std::string("abc"), {false, false, false, false, false, true, true, false}},
      {"four letters", std::string("abcd"), {true, true, true, true, true, true, true, true}},
      {"64 letters", Repeat("a", 64), {true, true, true, true, true, true, true, true}},
      {"65 letters", Repeat("a", 65), {false, true, false, false, false, false, false, false}},
      {"256 letters", Repeat("a", 256), {false, true, false, false, false, false, false, false}},
      {"257 letters", Repeat("a", 257), {false, false, false, false, false, false, false, false}},
      {"dot and at sign", std::string("john.doe@corp"), {true, true, false, false, false, false, false, false}},
      {"space inside", std::string("dev team"), {false, true, true, true, true, true, true, true}},
      {"underscore hyphen dot", std::string("a_b-c.d"), {true, true, true, true, true, true, true, true}},
      {"spaces only", std::string("    "), {false, false, false, false, false, false, false, false}},
      {"tab inside", std::string("ab\tcd"), {false, false, false, false, false, false, false, false}},
      {"line break inside", std::string("ab\ncd"), {false, false, false, false, false, false, false, false}},
      {"trailing line break", std::string("abcd\n"), {false, false, false, false, false, false, false, false}},
      {"DEL inside",
       std::string("ab\x7f"
                   "cd"),
       {false, false, false, false, false, false, false, false}},
      {"C1 control inside",
       std::string("ab\xc2\x85"
                   "cd"),
       {false, false, false, false, false, false, false, false}},
      {"accented letter", std::string("caf\xc3\xa9s"), {false, true, false, false, false, false, false, false}},
      {"slash", std::string("a/bcd"), {false, true, false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    // The label is attached to any failure in this pass, since the expectations below mention only
    // the rule and not the text.
    SCOPED_TRACE(c.Label);
    const Verdicts got = Judge(c.Text);
    // Fields are compared one by one so that a failure names the rule; EXPECT lets the remaining
    // rules and rows still run.
    EXPECT_EQ(got.Username, c.Expected.Username);
    EXPECT_EQ(got.LoginName, c.Expected.LoginName);
    EXPECT_EQ(got.GroupName, c.Expected.GroupName);
    EXPECT_EQ(got.WorkspaceName, c.Expected.WorkspaceName);
    EXPECT_EQ(got.RepositoryName, c.Expected.RepositoryName);
    EXPECT_EQ(got.BranchName, c.Expected.BranchName);
    EXPECT_EQ(got.MachineName, c.Expected.MachineName);
    EXPECT_EQ(got.Password, c.Expected.Password);
  }
}

// The same character can have three different sizes: U+65E5 is three bytes but one unit, U+1F600
// is four bytes but two units. Limits checked in bytes or in code points would fail here.
TEST(RequestValidation, LengthsCountUtf16CodeUnits) {
  EXPECT_EQ(V::Utf16Length(""), 0u);
  EXPECT_EQ(V::Utf16Length("abc"), 3u);
  EXPECT_EQ(V::Utf16Length("\xc3\xa9"), 1u);          // U+00E9
  EXPECT_EQ(V::Utf16Length("\xe6\x97\xa5"), 1u);      // U+65E5
  EXPECT_EQ(V::Utf16Length("\xf0\x9f\x98\x80"), 2u);  // U+1F600, a surrogate pair

  // Two emoji are four units: enough for a login name; 64 of them are 128 units, too long for a string of 64.
  EXPECT_FALSE(V::IsValidLoginName(Repeat("\xf0\x9f\x98\x80", 1)));
  EXPECT_TRUE(V::IsValidLoginName(Repeat("\xf0\x9f\x98\x80", 2)));
  // The upper limit is inclusive: 32 emoji are exactly 64 units and pass, while one more makes 66
  // and fails.
  EXPECT_TRUE(V::IsValidString(Repeat("\xf0\x9f\x98\x80", 32), 1, 64));
  EXPECT_FALSE(V::IsValidString(Repeat("\xf0\x9f\x98\x80", 33), 1, 64));
  // 64 three-byte characters are 64 units, not 192.
  EXPECT_TRUE(V::IsValidString(Repeat("\xe6\x97\xa5", 64), 1, 64));
}

// Null and empty text count as blank, and so does text made up wholly of Unicode white space, not
// just the ASCII kind.
TEST(RequestValidation, BlankUsesUnicodeWhiteSpace) {
  EXPECT_TRUE(V::IsBlank(nullptr));
  EXPECT_TRUE(V::IsBlank(""));
  EXPECT_TRUE(V::IsBlank(" \t\r\n\v\f"));
  EXPECT_TRUE(V::IsBlank("\xc2\xa0\xe2\x80\x83\xe3\x80\x80"));  // NBSP, EM SPACE, IDEOGRAPHIC SPACE
  EXPECT_TRUE(V::IsBlank("\xc2\x85\xe2\x80\xa8"));              // NEL, LINE SEPARATOR
  // This shares its first two bytes, e2 80, with the EM SPACE and LINE SEPARATOR above, so a check
  // on a byte prefix would wrongly call it blank.
  EXPECT_FALSE(V::IsBlank("\xe2\x80\x8b"));                     // ZERO WIDTH SPACE is not white space
  EXPECT_FALSE(V::IsBlank(" x "));

  // A description of no-break spaces only is blank; one with line breaks and text is not.
  EXPECT_FALSE(V::IsValidDescription("\xc2\xa0\xc2\xa0"));
  // Tabs and line breaks are allowed in a description, although IsValidString refuses a tab.
  EXPECT_TRUE(V::IsValidDescription("Fix the build.\r\n\r\nSee ticket 12.\tDone"));
}

TEST(RequestValidation, StringDescriptionAndFilename) {
  EXPECT_FALSE(V::IsValidString(nullptr, 1, 64));
  EXPECT_FALSE(V::IsValidString("   ", 1, 64));
  EXPECT_TRUE(V::IsValidString("a", 1, 64));
  // Outer spaces are counted, not trimmed: this text is three units long, so it fits a maximum of
  // three and fails a maximum of two.
  EXPECT_TRUE(V::IsValidString(" a ", 1, 3));
  EXPECT_FALSE(V::IsValidString(" a ", 1, 2));
  EXPECT_FALSE(V::IsValidString("a\tb", 1, 64));
  // The explicit length keeps the embedded NUL. Built from the literal alone, the string would end
  // at the NUL and become "a", which is valid.
  EXPECT_FALSE(V::IsValidString(std::string("a\0b", 3), 1, 64));

  EXPECT_FALSE(V::IsValidDescription(nullptr));
  EXPECT_FALSE(V::IsValidDescription(""));
  EXPECT_FALSE(V::IsValidDescription("    "));
  EXPECT_TRUE(V::IsValidDescription("x"));
  // The maximum is inclusive: 4096 units pass and 4097 fail.
  EXPECT_TRUE(V::IsValidDescription(Repeat("d", 4096)));
  EXPECT_FALSE(V::IsValidDescription(Repeat("d", 4097)));

  // Filenames share the 4096 maximum with descriptions but need at least two units, and unlike
  // descriptions they refuse a tab.
  EXPECT_FALSE(V::IsValidFilename("a"));
  EXPECT_TRUE(V::IsValidFilename("ab"));
  EXPECT_TRUE(V::IsValidFilename(Repeat("f", 4096)));
  EXPECT_FALSE(V::IsValidFilename(Repeat("f", 4097)));
  EXPECT_FALSE(V::IsValidFilename("a\tb"));
  EXPECT_FALSE(V::IsValidFilename("  "));
  EXPECT_FALSE(V::IsValidFilename(nullptr));
}

// A key has to work as a Windows file name: one to 128 units, no control or reserved characters,
// no trailing dot or space, and no device name before the first dot. Near misses such as COM10,
// com0.txt and console.log are listed as valid to keep the device check from matching mere
// prefixes.
TEST(RequestValidation, AttachmentKeys) {
  struct Case {
    std::optional<std::string> Key;
    bool Valid;
  };
  const std::vector<Case> cases = {
      {std::string("design.pdf"), true},
      {std::string("Design Notes v2.PDF"), true},
      {std::string("a"), true},
      {std::string("COM10"), true},
      {std::string("com0.txt"), true},
      {std::string("LPT10.txt"), true},
      {std::string("console.log"), true},
      {std::string("nullable"), true},
      {std::string("CONSOLE"), true},
      {std::string(".gitignore"), true},
      {Repeat("k", 128), true},
      {Repeat("k", 129), false},
      {std::nullopt, false},
      {std::string(), false},
      {std::string("   "), false},
      {std::string("."), false},
      {std::string(".."), false},
      {std::string("notes."), false},
      {std::string("notes "), false},
      {std::string("NUL"), false},
      {std::string("nul"), false},
      {std::string("Nul.txt"), false},
      {std::string("nul.tar.gz"), false},
      {std::string("LPT9.log"), false},
      {std::string("com1"), false},
      {std::string("aux .txt"), false},
      {std::string("prn..txt"), false},
      {std::string("con"), false},
      {std::string("a:b"), false},
      {std::string("a|b"), false},
      {std::string("a\"b"), false},
      {std::string("a*b"), false},
      {std::string("a/b"), false},
      {std::string("a\\b"), false},
      {std::string("a<b"), false},
      {std::string("a>b"), false},
      {std::string("a?b"), false},
      {std::string("a\tb"), false},
      {std::string("a\x1f"
                   "b"),
       false},
  };
  for (const auto& c : cases) {
    // The key serves as its own label; the placeholder avoids dereferencing the empty optional in
    // the null row.
    SCOPED_TRACE(c.Key ? *c.Key : std::string("<null>"));
    EXPECT_EQ(V::IsValidChangeListAttachmentKey(c.Key), c.Valid);
  }
}

// The part before the first dot decides, without regard to case and with trailing spaces ignored:
// "con .x" reduces to "con" and is reserved. A leading space is significant, so " nul" is plain,
// and so is "a.nul", where the device name comes only after the dot.
TEST(RequestValidation, ReservedDeviceNames) {
  for (const char* reserved : {"CON", "prn", "Aux", "nul", "COM1", "com9", "LPT1", "lpt9", "NUL.txt", "con .x", "CON..",
                               "con. .ext", "LPT9.a.b"})
    EXPECT_TRUE(V::IsWindowsReservedDeviceName(reserved)) << reserved;
  for (const char* plain :
       {"COM0", "COM10", "LPT0", "LPT", "COM", "CONS", "CONSOLE", "nul_", " nul", "xCON", "", "a.nul"})
    EXPECT_FALSE(V::IsWindowsReservedDeviceName(plain)) << plain;
  EXPECT_FALSE(V::IsWindowsReservedDeviceName(nullptr));
}

TEST(RequestValidation, Thumbprints) {
  // Letter case is mixed on purpose, so the normalized result can equal the upper-case form below
  // only if the lower-case letters were converted.
  const std::string digits = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  std::string pairs;
  // Builds the colon form two digits at a time: 32 pairs joined by 31 colons make the 95
  // characters asserted below.
  for (std::size_t i = 0; i < 64; i += 2) {
    if (!pairs.empty()) pairs += ':';
    pairs += digits.substr(i, 2);
  }
  // An ASSERT, because the later cases cut and patch this string at fixed offsets and would mean
  // nothing with another layout.
  ASSERT_EQ(pairs.size(), 95u);

  EXPECT_TRUE(V::IsValidSha256Thumbprint(digits));
  // One digit short, one digit too many, then the right length with one non-hex letter: length and
  // alphabet are checked separately.
  EXPECT_FALSE(V::IsValidSha256Thumbprint(digits.substr(1)));
  EXPECT_FALSE(V::IsValidSha256Thumbprint(digits + "0"));
  EXPECT_FALSE(V::IsValidSha256Thumbprint("g" + digits.substr(1)));
  // The plain validity check takes only the bare 64 digits. Colon-separated input must go through
  // TryNormalizeSha256Thumbprint first.
  EXPECT_FALSE(V::IsValidSha256Thumbprint(pairs));
  EXPECT_FALSE(V::IsValidSha256Thumbprint(nullptr));

  std::optional<std::string> normalized;
  EXPECT_TRUE(V::TryNormalizeSha256Thumbprint(digits, normalized));
  EXPECT_EQ(normalized, upper);
  EXPECT_TRUE(V::TryNormalizeSha256Thumbprint("  " + digits + "\t\n", normalized));
  EXPECT_EQ(normalized, upper);
  EXPECT_TRUE(V::TryNormalizeSha256Thumbprint(pairs, normalized));
  EXPECT_EQ(normalized, upper);
  // Trimming covers Unicode white space as well, here a no-break space in front of the colon form.
  EXPECT_TRUE(V::TryNormalizeSha256Thumbprint("\xc2\xa0" + pairs + " ", normalized));
  EXPECT_EQ(normalized, upper);

  std::string hyphens = pairs;
  for (char& ch : hyphens)
    if (ch == ':') ch = '-';
  std::string mixed = pairs;
  // Index 2 is the first separator, so this string mixes one hyphen with 30 colons.
  mixed[2] = '-';
  std::string badDigit = pairs;
  // Index 4 is the second digit of the second pair; the separators stay intact and only the digit
  // is wrong.
  badDigit[4] = 'z';
  // 31 pairs and 30 colons take 92 characters, so the cut falls cleanly after a pair and only the
  // count is wrong.
  const std::string missingPair = pairs.substr(0, 92);
  const std::string trailingColon = pairs + ":";
  // White space is forgiven at the ends but not between digits.
  const std::string spaced = digits.substr(0, 32) + " " + digits.substr(32);

  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(hyphens), std::optional<std::string>(mixed), std::optional<std::string>(badDigit),
        std::optional<std::string>(missingPair), std::optional<std::string>(trailingColon),
        std::optional<std::string>(spaced), std::optional<std::string>(""), std::optional<std::string>("   "),
        std::optional<std::string>(std::nullopt)}) {
    // Refilled before each call, so an empty result proves that a failed call clears the output
    // instead of leaving the old value.
    normalized = std::string("stale");
    EXPECT_FALSE(V::TryNormalizeSha256Thumbprint(bad, normalized)) << bad.value_or("<null>");
    EXPECT_FALSE(normalized.has_value());
  }
}

// Overrides only the request type, so Validate and GetRequestBase are exercised as the base
// provides them.
class NamedRepositoryRequest : public RepositoryRequest {
 public:
  explicit NamedRepositoryRequest(std::optional<std::string> repository) : RepositoryRequest(std::move(repository)) {}
  eRequestType GetRequestType() const override { return eRequestType::CreateBranch; }
};

class TestRepositoryBranchRequest : public RepositoryBranchRequest {
 public:
  TestRepositoryBranchRequest(std::optional<std::string> repository, std::optional<std::string> branch)
      : RepositoryBranchRequest(std::move(repository), std::move(branch)) {}
  eRequestType GetRequestType() const override { return eRequestType::GetDirectoryInfo; }
};

class TestUserRequest : public UserRequest {
 public:
  eRequestType GetRequestType() const override { return eRequestType::GetServerInfo; }
};

// Carries no repository or branch; only its request type matters for the IsServerInternal check.
class TestInternalRequest : public RepositoryBranchRequest {
 public:
  eRequestType GetRequestType() const override { return eRequestType::UpdateServerRules; }
};

TEST(RequestValidation, BaseRecordsValidateTheirMembers) {
  EXPECT_TRUE(NamedRepositoryRequest("Game Engine").Validate());
  EXPECT_FALSE(NamedRepositoryRequest("abc").Validate());
  EXPECT_FALSE(NamedRepositoryRequest(std::nullopt).Validate());
  EXPECT_FALSE(NamedRepositoryRequest("team@repo").Validate());

  EXPECT_TRUE(TestRepositoryBranchRequest("Game Engine", "main").Validate());
  // A one-letter branch passes beside a valid repository, while the three-letter repository below
  // fails: each member is held to its own rule.
  EXPECT_TRUE(TestRepositoryBranchRequest("Game Engine", "m").Validate());
  EXPECT_FALSE(TestRepositoryBranchRequest("Game Engine", "").Validate());
  EXPECT_FALSE(TestRepositoryBranchRequest("Game Engine", std::nullopt).Validate());
  EXPECT_FALSE(TestRepositoryBranchRequest("Gam", "main").Validate());
  EXPECT_FALSE(TestRepositoryBranchRequest("Game Engine", "rel\t1").Validate());

  // The kind decides whether the server may take the request from a connection.
  EXPECT_FALSE(TestRepositoryBranchRequest("repo", "b").IsServerInternal());
  // The answer follows the request type, not the base class: the request above derives from the
  // same base and is not internal.
  EXPECT_TRUE(TestInternalRequest().IsServerInternal());

  // Bases without members accept every instance.
  EXPECT_TRUE(TestUserRequest().Validate());
  EXPECT_EQ(TestUserRequest().GetRequestBase(), RequestBase::UserRequest);
  // The base is reported independently of the request type, which is CreateBranch for this class.
  EXPECT_EQ(NamedRepositoryRequest("repo").GetRequestBase(), RequestBase::RepositoryRequest);
  EXPECT_EQ(TestRepositoryBranchRequest("repo", "b").GetRequestBase(), RequestBase::RepositoryBranchRequest);
}

}  // namespace
}  // namespace tavrin

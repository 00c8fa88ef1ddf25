/*
 * Pins the composite formatter to fixed results with two tables and a few direct tests. Each row
 * of the first table is a template, its arguments and a culture with the exact text expected; each
 * row of the second must fail with an exact message. The direct tests cover the size limits from
 * the accepted side and the shorter entry points FormatInvariant and FormatValue. The cases share
 * only constant strings, so they can run in any order.
 */
#include "Common/text/CompositeFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Common/Localization/UserTextId.h"

namespace tavrin {
namespace {

// Rows fill these fields by position, so a new or moved field affects every row. The C++ type of
// an argument is part of the case: {1} is an int, {1.5} a double, and int8_t{-1} is formatted as 8
// bits. An empty culture stands for the invariant one.
struct FormatCase {
  const char* name;
  std::string format;
  std::vector<FormatArg> args;
  std::string culture;
  std::string expected;
};

// GoogleTest finds this overload through the namespace of the type and shows the row's name when a
// case fails; without it the struct would be printed as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class CompositeFormatCases : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CompositeFormatCases, FormatsLikeThePlatform) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(FormatComposite(c.format, c.args, c.culture), c.expected);
}

// The group separator expected for fr-FR. In a failure message it looks much like an ordinary
// blank, but the comparison tells them apart.
const std::string kNarrowNbsp = "\u202F";

// No name generator is given, so GoogleTest numbers the cases and a row put in the middle shifts
// the numbers after it. Some results are easy to misjudge. U+00E9 is two bytes in UTF-8 but one
// UTF-16 unit, so width 3 adds two blanks. 0.125 is exact in binary and a true tie, giving 0.13,
// while the double nearest to 1.005 lies just below it and gives 1.00. E2 writes at least three
// exponent digits (E+003), G3 two (E+06). A plain double turns scientific at 1E+15, a float
// already at 1E+07.
INSTANTIATE_TEST_SUITE_P(
    Items, CompositeFormatCases,
    ::testing::Values(
        FormatCase{"plain", "a {0} b {1}", {42, "x"}, "", "a 42 b x"},
        FormatCase{"reused and reordered", "{1}{0}{1}", {1, 2}, "", "212"},
        FormatCase{"right aligned", "[{0,5}]", {"ab"}, "", "[   ab]"},
        FormatCase{"left aligned", "[{0,-5}]", {"ab"}, "", "[ab   ]"},
        FormatCase{"alignment narrower than text", "[{0,2}]", {"abcdef"}, "", "[abcdef]"},
        FormatCase{"alignment counts UTF-16 units", "[{0,3}]", {"\u00e9"}, "", "[  \u00e9]"},
        FormatCase{"alignment with format", "[{0,6:X}]", {255}, "", "[    FF]"},
        FormatCase{"blanks around alignment", "[{0 , -4 }]", {7}, "", "[7   ]"},
        FormatCase{"escaped braces", "{{0}} }}{0}{{", {1}, "", "{0} }1{"},
        FormatCase{"no items", "plain text", {1}, "", "plain text"},
        FormatCase{"hex padded", "{0:X8}", {255}, "", "000000FF"},
        FormatCase{"hex lower case", "{0:x}", {48879}, "", "beef"},
        FormatCase{"hex of negative int32", "{0:X}", {int32_t{-1}}, "", "FFFFFFFF"},
        FormatCase{"hex of negative int16", "{0:X}", {int16_t{-2}}, "", "FFFE"},
        FormatCase{"hex of negative int8", "{0:X}", {int8_t{-1}}, "", "FF"},
        FormatCase{"hex of negative int64", "{0:X}", {int64_t{-1}}, "", "FFFFFFFFFFFFFFFF"},
        FormatCase{"decimal padded", "{0:D3}", {7}, "", "007"},
        FormatCase{"decimal padded negative", "{0:D3}", {-7}, "", "-007"},
        FormatCase{"decimal wider than precision", "{0:D2}", {12345}, "", "12345"},
        FormatCase{"N0 invariant", "{0:N0}", {1234567}, "", "1,234,567"},
        FormatCase{"N0 negative", "{0:N0}", {-1234567}, "", "-1,234,567"},
        FormatCase{"N0 small", "{0:N0}", {999}, "", "999"},
        FormatCase{"N default precision", "{0:N}", {1234}, "", "1,234.00"},
        FormatCase{"N2 of double", "{0:N2}", {1234.567}, "", "1,234.57"},
        FormatCase{"N0 rounds half away from zero", "{0:N0}", {2.5}, "", "3"},
        FormatCase{"N0 en-US", "{0:N0}", {1234567}, "en-US", "1,234,567"},
        FormatCase{"N0 fr-FR", "{0:N0}", {1234567}, "fr-FR", "1" + kNarrowNbsp + "234" + kNarrowNbsp + "567"},
        FormatCase{"N2 fr-FR", "{0:N2}", {1234.5}, "fr-FR", "1" + kNarrowNbsp + "234,50"},
        FormatCase{"N0 de-DE", "{0:N0}", {1234567}, "de-DE", "1.234.567"},
        FormatCase{"N0 es-ES groups four digits", "{0:N0}", {1234}, "es-ES", "1.234"},
        FormatCase{"N0 ja-JP", "{0:N0}", {1234567}, "ja-JP", "1,234,567"},
        FormatCase{"N0 en-IN secondary groups", "{0:N0}", {12345678}, "en-IN", "1,23,45,678"},
        FormatCase{"double fr-FR", "{0}", {1.5}, "fr-FR", "1,5"}, FormatCase{"F2", "{0:F2}", {2.5}, "", "2.50"},
        FormatCase{"F2 exact tie rounds away from zero", "{0:F2}", {0.125}, "", "0.13"},
        FormatCase{"F2 below the tie", "{0:F2}", {1.005}, "", "1.00"},
        FormatCase{"F2 of integer", "{0:F2}", {-5}, "", "-5.00"},
        FormatCase{"F0 carries into a new digit", "{0:F0}", {9.5}, "", "10"},
        FormatCase{"F1 negative rounding to zero keeps sign", "{0:F1}", {-0.01}, "", "-0.0"},
        FormatCase{"E2", "{0:E2}", {1234.5}, "", "1.23E+003"},
        FormatCase{"e default", "{0:e}", {0.000123}, "", "1.230000e-004"},
        FormatCase{"G3 of integer", "{0:G3}", {1234567}, "", "1.23E+06"},
        FormatCase{"double shortest", "{0}", {0.1}, "", "0.1"},
        FormatCase{"double with fraction", "{0}", {1234.5678}, "", "1234.5678"},
        FormatCase{"double 1e14 fixed", "{0}", {1e14}, "", "100000000000000"},
        FormatCase{"double 1e15 scientific", "{0}", {1e15}, "", "1E+15"},
        FormatCase{"double small fixed", "{0}", {0.0001}, "", "0.0001"},
        FormatCase{"double smaller scientific", "{0}", {0.00001}, "", "1E-05"},
        FormatCase{"double max", "{0}", {std::numeric_limits<double>::max()}, "", "1.7976931348623157E+308"},
        FormatCase{"double R", "{0:R}", {0.3}, "", "0.3"}, FormatCase{"negative zero", "{0}", {-0.0}, "", "-0"},
        FormatCase{"float shortest", "{0}", {0.1f}, "", "0.1"},
        FormatCase{"float 1e7 scientific", "{0}", {1e7f}, "", "1E+07"},
        FormatCase{"NaN", "{0}", {std::nan("")}, "", "NaN"},
        FormatCase{"infinity", "{0} {1}", {HUGE_VAL, -HUGE_VAL}, "", "Infinity -Infinity"},
        FormatCase{"integer limits",
                   "{0} {1}",
                   {std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min()},
                   "",
                   "18446744073709551615 -9223372036854775808"},
        FormatCase{"booleans", "{0} {1}", {true, false}, "", "True False"},
        FormatCase{"booleans ignore formats", "{0:X}", {true}, "", "True"},
        FormatCase{"strings ignore formats", "{0:N2}", {"abc"}, "", "abc"},
        FormatCase{"char", "{0}{1}", {'x', std::string("yz")}, "", "xyz"},
        FormatCase{"null argument", "[{0}]", {FormatArg()}, "", "[]"},
        FormatCase{"null C string", "[{0,2}]", {static_cast<const char*>(nullptr)}, "", "[  ]"},
        FormatCase{
            "enum name", "{0}", {UserTextId::Generic_ProcessingRequestTitle}, "", "Generic_ProcessingRequestTitle"},
        FormatCase{"enum number", "{0:D}", {UserTextId::Generic_Status_InProgress}, "", "3"},
        FormatCase{"enum hex", "{0:X}", {UserTextId::Generic_Status_InProgress}, "", "00000003"},
        FormatCase{"enum by name", "{0} {0:D}", {FormatArg::Enum("Running", 4)}, "", "Running 4"},
        FormatCase{"enum value without name", "{0}", {FormatArg::Enum("", 77)}, "", "77"}));

struct ErrorCase {
  const char* name;
  std::string format;
  std::vector<FormatArg> args;
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class CompositeFormatErrors : public ::testing::TestWithParam<ErrorCase> {};

// Runs each bad template through both entry points: TryFormatComposite must return false and give
// the message, FormatComposite must throw. Only the type of the exception is checked, not its
// text, and nothing is asserted about out after a failure.
TEST_P(CompositeFormatErrors, FailWithThePlatformsMessage) {
  const ErrorCase& c = GetParam();
  std::string out;
  std::string error;
  EXPECT_FALSE(TryFormatComposite(c.format, c.args, "", out, error));
  EXPECT_EQ(error, c.message);
  EXPECT_THROW(FormatComposite(c.format, c.args), FormatError);
}

// The messages are compared whole, so a change of wording in the formatter has to be repeated
// here. This one covers broken syntax, including a blank before the index ("{ 0}"), although
// blanks around the alignment are accepted, as in "{0 , -4 }".
const std::string kMalformed = "Input string was not in a correct format.";
const std::string kIndex =
    "Index (zero based) must be greater than or equal to zero and less than the size of the argument list.";
// Given for an unknown letter, for a custom pattern such as "0.00", and for a known letter that
// does not suit the argument's type: D and X work on integers but fail on a double.
const std::string kSpecifier = "Format specifier was invalid.";
const std::string kAlignment = "The alignment of a format item is larger than 10000.";
// Guards against short templates that ask for huge results. It depends on the template and
// arguments and not on length alone: eight items of width 9000 (72,000 characters) fail, while an
// argument of 40,000 characters placed twice (80,000) passes.
const std::string kTooLong = "The formatted text would be longer than its template and arguments allow.";

// Several rows sit right beside an accepted form: width 10001 fails where 10000 passes, and three
// copies of a 40,000-character argument fail where two pass. Moving a limit therefore means
// changing these rows together with GrowthWithinTheLimits.
INSTANTIATE_TEST_SUITE_P(
    Failures, CompositeFormatErrors,
    ::testing::Values(
        ErrorCase{"index beyond arguments", "{1}", {1}, kIndex}, ErrorCase{"item without arguments", "{0}", {}, kIndex},
        ErrorCase{"unclosed item", "{0", {1}, kMalformed}, ErrorCase{"stray closing brace", "a } b", {1}, kMalformed},
        ErrorCase{"stray opening brace at end", "a {", {1}, kMalformed},
        ErrorCase{"letter index", "{a}", {1}, kMalformed}, ErrorCase{"blank before index", "{ 0}", {1}, kMalformed},
        ErrorCase{"empty alignment", "{0,}", {1}, kMalformed}, ErrorCase{"brace in format", "{0:{}", {1}, kMalformed},
        ErrorCase{"unclosed format", "{0:N2", {1}, kMalformed},
        ErrorCase{"unknown specifier", "{0:Q}", {1}, kSpecifier},
        ErrorCase{"decimal of double", "{0:D2}", {1.5}, kSpecifier},
        ErrorCase{"hex of double", "{0:X}", {1.5}, kSpecifier},
        ErrorCase{"custom format", "{0:0.00}", {1.5}, kSpecifier},
        ErrorCase{"alignment beyond its limit", "{0,10001}", {1}, kAlignment},
        ErrorCase{"padding beyond the growth limit",
                  "{0,9000}{0,9000}{0,9000}{0,9000}{0,9000}{0,9000}{0,9000}{0,9000}",
                  {1},
                  kTooLong},
        ErrorCase{"precision beyond the growth limit",
                  std::string(70, 'x') +
                      [] {
                        std::string s;
                        // Each item is 8 characters long and asks for 999 digits. With the 70
                        // letters in front, a template of 630 characters would grow to 70 + 70 *
                        // 999 = 70,000.
                        for (int i = 0; i < 70; ++i) s += "{0:D999}";
                        return s;
                      }(),
                  {1},
                  kTooLong},
        ErrorCase{"long argument placed many times", "{0}{0}{0}", {std::string(40000, 'a')}, kTooLong}));

// Within the limits: the widest alignment, and long arguments however long, each placed once or twice.
TEST(CompositeFormat, GrowthWithinTheLimits) {
  // The value 1 takes one character and padding the rest, so the size is exactly the width. The
  // left-aligned form below adds one for the "|", which shows that its trailing blanks are kept.
  EXPECT_EQ(FormatComposite("{0,10000}", {1}).size(), 10000u);
  EXPECT_EQ(FormatComposite("{0,-10000}|", {1}).size(), 10001u);
  const std::string big(1 << 20, 'b');
  // A single argument of 1 MiB passes whole, with 2 more characters for "<" and ">", so a long
  // argument does not by itself count as growth.
  EXPECT_EQ(FormatComposite("<{0}>", {big}).size(), big.size() + 2);
  EXPECT_EQ(FormatComposite("{0}{0}", {std::string(40000, 'a')}).size(), 80000u);
}

TEST(CompositeFormat, FormatInvariantTakesAnyArguments) {
  const std::string name = "log";
  // Arguments of mixed types go in directly, without a list. N1 rounds 1234.56 to 1,234.6, and the
  // uint8_t must come out as the number 200, not as a character.
  EXPECT_EQ(FormatInvariant("{0}: {1:N1} {2} {3}", name, 1234.56, true, uint8_t{200}), "log: 1,234.6 True 200");
  EXPECT_EQ(FormatInvariant("no items"), "no items");
  // A call without arguments still parses the template, so an item in it has nothing to refer to
  // and throws.
  EXPECT_THROW(FormatInvariant("{0}"), FormatError);
}

TEST(CompositeFormat, FormatValueFormatsOneValue) {
  // Takes the bare format and culture, without braces or an index, and must give the same text as
  // "{0:N0}" does in the fr-FR row above. The call below leaves both out.
  EXPECT_EQ(FormatValue(1234567, "N0", "fr-FR"), "1" + kNarrowNbsp + "234" + kNarrowNbsp + "567");
  EXPECT_EQ(FormatValue(false), "False");
}

}  // namespace
}  // namespace tavrin

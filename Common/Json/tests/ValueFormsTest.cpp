// Value forms: string escaping, numbers, 128-bit values, Base64, GUIDs, date-times, enumerations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "Common/Json/Json.h"
#include "Common/base/TransportRecords.h"

namespace tavrin::jsontest {

// Checks the exact JSON text of single values, and what the reader accepts or refuses in turn.
// Most tests fill a few members of one record, write it, compare the text and often read it back;
// members still at their defaults are left out, so the expected text holds just what the test set.
// Refusals are expected as JsonException, and some tests compare the message too. The date-time
// tests first fix the process's time zone, because local times and missing offsets depend on it.
enum class Level : std::int32_t { None = 0, Read = 1, Admin = 5 };
// The unsigned underlying type decides the written number: 0x84000000 comes out as 2214592512,
// where a signed 32-bit type would give a negative one.
enum class UCode : std::uint32_t { Ok = 0, InvalidParameters = 0x84000000u, Failed = 0xFFFFFFFFu };

// The initializers are the defaults the writer compares with. A plain member is left out at zero,
// while an optional one is left out only when it has no value, so an empty string or empty bytes
// are still written.
struct Values {
  std::optional<std::string> S;
  bool B = false;
  std::int32_t I32 = 0;
  std::uint32_t U32 = 0;
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
  float F = 0;
  double D = 0;
  UInt128 Big = 0;
  UInt128 Digest = 0;  // decimal-string converter
  std::optional<Bytes> Data;
  Guid Id;
  DateTime When;
  std::optional<DateTime> Maybe;
  DateTimeOffset At;
  Level L = Level::None;
  UCode C = UCode::Ok;
};
TAVRIN_JSON_CONTRACT(Values);
TAVRIN_JSON_CONTRACT(Values) {
  // Members are written in the order of these calls, which the expected texts rely on. The static
  // is initialised once, at the first use of the contract.
  static const auto& info = json::RecordContract<Values>("Values")
                                .Member("S", &Values::S)
                                .Member("B", &Values::B)
                                .Member("I32", &Values::I32)
                                .Member("U32", &Values::U32)
                                .Member("I64", &Values::I64)
                                .Member("U64", &Values::U64)
                                .Member("F", &Values::F)
                                .Member("D", &Values::D)
                                .Member("Big", &Values::Big)
                                .Member("Digest", &Values::Digest, json::Converter<json::UInt128AsString>)
                                .Member("Data", &Values::Data)
                                .Member("Id", &Values::Id)
                                .Member("When", &Values::When)
                                .Member("Maybe", &Values::Maybe)
                                .Member("At", &Values::At)
                                .Member("L", &Values::L)
                                .Member("C", &Values::C)
                                .Build();
  return info;
}

// Pins the local time zone to Central European time for the duration of a test.
class PinnedZone {
 public:
  // Changes TZ for the whole process, so the object must outlive every conversion that depends on
  // the zone.
  explicit PinnedZone(const char* tz) {
    const char* old = std::getenv("TZ");
    // The value is copied before setenv, which may invalidate the pointer that getenv returned.
    if (old) old_ = old;
    // Kept apart from old_, since an empty TZ and an unset one are different states to restore.
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ; local-time conversions may otherwise go on with the
    // old rules.
    tzset();
  }
  // Puts back the earlier value, or removes TZ if there was none, so that later tests see the zone
  // the process began with.
  ~PinnedZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};
// A POSIX rule, which needs no zone database: the sign is reversed, so -1 means one hour ahead of
// UTC. Summer time runs from the last Sunday of March to the last Sunday of October, ending at
// 03:00.
constexpr const char* kParis = "CET-1CEST,M3.5.0,M10.5.0/3";

std::string W(const Values& v) { return json::Write(v); }

TEST(ValueForms, StringEscapes) {
  struct Case {
    // Input with a zero byte inside needs the constructor with a length; from a plain literal the
    // string would end at the zero.
    std::string in, out;
  } cases[] = {
      {"plain text / slash", "\"plain text / slash\""},
      {"\xC3\xA9\"+\n", R"("\u00E9\u0022\u002B\n")"},
      {"<>&'`\\", R"("\u003C\u003E\u0026\u0027\u0060\\")"},
      {"\b\t\f\r", R"("\b\t\f\r")"},
      {std::string("\x01\x1F\x7F", 3), R"("\u0001\u001F\u007F")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\xE2\x82\xAC", R"("\u20AC")"},            // U+20AC
      {"\xEF\xBF\xBF", R"("\uFFFF")"},            // U+FFFF
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},  // U+1F600: surrogate pair, upper-case hex
      {"\xF4\x8F\xBF\xBF", R"("\uDBFF\uDFFF")"},  // U+10FFFF
      // ASCII first and a character beyond it last; escapes of each length at the very end.
      {"\"x<\\\xC3\xA9", R"("\u0022x\u003C\\\u00E9")"},
      {"x\"", R"("x\u0022")"},
      {"x\n", R"("x\n")"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Write(c.in), c.out) << c.out;
  // Strings read back from every escape JSON allows, and both hex cases.
  EXPECT_EQ(json::Read<std::string>(R"("\u00e9\u00E9\/\"\\\b\f\n\r\t\ud83d\ude00")"),
            "\xC3\xA9\xC3\xA9/\"\\\b\f\n\r\t\xF0\x9F\x98\x80");
  for (const auto& c : cases) EXPECT_EQ(json::Read<std::string>(c.out), c.in) << c.out;
}

TEST(ValueForms, UnwritableStrings) {
  // In order: a lead byte with nothing after it, an encoded surrogate, an overlong slash, a code
  // point past U+10FFFF, and a byte that UTF-8 never uses. The writer throws instead of putting a
  // replacement character.
  for (std::string bad : {std::string("\xC3"), std::string("\xED\xA0\x80"), std::string("\xC0\xAF"),
                          std::string("\xF5\x80\x80\x80"), std::string("a\xFF")})
    EXPECT_THROW(json::Write(bad), json::JsonException);
}

TEST(ValueForms, DefaultsAreLeftOut) {
  Values v;
  EXPECT_EQ(W(v), "{}");
  // A set but empty optional differs from an unset one, so S appears in the text.
  v.S = "";
  v.F = -0.0f;  // negative zero counts as the default
  v.Data = Bytes{};
  EXPECT_EQ(W(v), R"({"S":"","Data":""})");
  v.F = std::numeric_limits<float>::quiet_NaN();  // passes the default test, then cannot be written
  EXPECT_THROW(W(v), json::JsonException);
  Values inf;
  // Infinity differs from zero, so it is not left out, and JSON has no number for it.
  inf.D = std::numeric_limits<double>::infinity();
  EXPECT_THROW(W(inf), json::JsonException);
}

TEST(ValueForms, Numbers) {
  Values v;
  v.B = true;
  // The limits of each type show that no integer passes through a double, which could not hold all
  // 64-bit values exactly.
  v.I32 = std::numeric_limits<std::int32_t>::min();
  v.U32 = std::numeric_limits<std::uint32_t>::max();
  v.I64 = std::numeric_limits<std::int64_t>::min();
  v.U64 = std::numeric_limits<std::uint64_t>::max();
  v.F = 0.1f;
  v.D = 1.5;
  EXPECT_EQ(W(v), R"({"B":true,"I32":-2147483648,"U32":4294967295,"I64":-9223372036854775808,)"
                  R"("U64":18446744073709551615,"F":0.1,"D":1.5})");
  Values back = json::Read<Values>(W(v));
  EXPECT_EQ(back.I32, v.I32);
  EXPECT_EQ(back.U32, v.U32);
  EXPECT_EQ(back.I64, v.I64);
  EXPECT_EQ(back.U64, v.U64);
  EXPECT_EQ(back.F, 0.1f);
  EXPECT_EQ(back.D, 1.5);
  // Shortest round-trip digits.
  for (float f : {1.0f / 3.0f, 16777216.0f, 3.4028235e38f, 1e-45f, 0.3f}) {
    // The values include the largest float and the smallest subnormals, where too few digits would
    // read back as a neighbour. Exact equality is therefore meant here.
    std::string s = json::Write(f);
    EXPECT_EQ(json::Read<float>(s), f) << s;
  }
  for (double d : {0.1 + 0.2, 1e300, 5e-324, 123456789012345680.0}) {
    std::string s = json::Write(d);
    EXPECT_EQ(json::Read<double>(s), d) << s;
  }
  EXPECT_EQ(json::Write(0.1f), "0.1");
  // List elements are written even when zero, unlike record members, and here negative zero keeps
  // its sign.
  EXPECT_EQ(json::Write(std::vector<float>{-0.0f, 0.0f}), "[-0,0]");
  EXPECT_EQ(json::Read<double>("1e-400"), 0.0);  // underflow reads as zero

  // Integers come with their values; each still reads only as its text would.
  EXPECT_EQ(json::Read<Values>(R"({"I64":-0,"I32":-7,"U32":7})").I64, 0);
  EXPECT_EQ(json::Read<std::vector<std::int64_t>>("[1, -2,3 ,-9223372036854775808]"),
            (std::vector<std::int64_t>{1, -2, 3, std::numeric_limits<std::int64_t>::min()}));
  EXPECT_EQ(json::Read<std::vector<std::uint64_t>>("[0,18446744073709551615]"),
            (std::vector<std::uint64_t>{0, std::numeric_limits<std::uint64_t>::max()}));
  // Each limit is passed by one. Minus zero is refused for unsigned members though I64 takes it,
  // and a fraction or exponent is refused even when the value is whole, as in 1.0 and 1e2.
  for (const char* refused :
       {R"({"U64":-0})", R"({"U64":-1})", R"({"U64":18446744073709551616})", R"({"U32":4294967296})",
        R"({"I32":2147483648})", R"({"I32":-2147483649})", R"({"I64":9223372036854775808})",
        R"({"I64":-9223372036854775809})", R"({"I64":1e2})", R"({"I64":1.0})"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(json::Read<Values>(refused), json::JsonException);
  }
}

// A refused integer names its number and its place, whether it goes straight into a member or
// through its token (as a list's element).
TEST(ValueForms, RefusedIntegersNameTheirNumberAndPlace) {
  // Only the type of target is used, to choose what to read. A read that succeeds returns "no
  // error", so the comparison fails with readable text.
  auto message = [](const std::string& text, auto target) {
    try {
      json::Read<decltype(target)>(text);
    } catch (const json::JsonException& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::string tail = " is not valid for this member (fraction, exponent or out of range).";
  struct Case {
    const char* member;
    const char* number;
  };
  for (const Case& c : {Case{"U64", "-0"}, Case{"U64", "-1"}, Case{"U32", "4294967296"}, Case{"U32", "-0"},
                        Case{"I32", "2147483648"}, Case{"I32", "-2147483649"}, Case{"I64", "9223372036854775808"},
                        Case{"C", "-1"}, Case{"C", "4294967296"}, Case{"L", "-2147483649"}, Case{"Big", "-1"},
                        Case{"Big", "-0"}, Case{"I64", "1.0"}, Case{"U64", "18446744073709551616"}}) {
    SCOPED_TRACE(std::string(c.member) + " " + c.number);
    // Valid members come first, so the number does not stand at the start. When c.member is I32
    // the name occurs twice, and the second value is still checked.
    const std::string text = std::string(R"({"S":"x","I32":1,")") + c.member + R"(":)" + c.number + "}";
    // The position is the zero-based offset of the number's first character: the length less the
    // closing brace and the number. For U64 and -0 the text has 26 characters, so 26 - 1 - 2 = 23.
    EXPECT_EQ(message(text, Values{}), "The JSON number " + std::string(c.number) + tail + " Path: $." + c.member +
                                           " | Position: " + std::to_string(text.size() - 1 - std::strlen(c.number)) +
                                           ".");
  }
  EXPECT_EQ(message("[1,-0]", std::vector<std::uint64_t>{}),
            "The JSON number -0" + tail + " Path: $[1] | Position: 3.");
  EXPECT_EQ(message("[7,4294967296]", std::vector<std::uint32_t>{}),
            "The JSON number 4294967296" + tail + " Path: $[1] | Position: 3.");
  // In optional members and as a record's member inside a list.
  EXPECT_EQ(message(R"({"A":-5})", std::map<std::string, std::optional<std::uint16_t>>{}),
            "The JSON number -5" + tail + " Path: $['A'] | Position: 5.");
  EXPECT_EQ(message(R"([{"U32":1},{"U32":-3}])", std::vector<Values>{}),
            "The JSON number -3" + tail + " Path: $[1].U32 | Position: 18.");
}

TEST(ValueForms, UInt128) {
  // All 128 bits set, which is 2^128 - 1, the largest value.
  const UInt128 max = ~static_cast<UInt128>(0);
  const std::string digits = "340282366920938463463374607431768211455";
  Values v;
  v.Big = max;
  v.Digest = 123;
  EXPECT_EQ(W(v), R"({"Big":)" + digits + R"(,"Digest":"123"})");
  Values back = json::Read<Values>(W(v));
  EXPECT_TRUE(back.Big == max);
  EXPECT_TRUE(back.Digest == 123);
  EXPECT_EQ(UInt128ToString(max), digits);
  // The converter reads a string or a number; the built-in form only a number.
  EXPECT_TRUE(json::Read<Values>(R"({"Digest":123})").Digest == 123);
  EXPECT_TRUE(json::Read<Values>(R"({"Digest":" +123 "})").Digest == 123);
  // Bare digits, and what around them still needs the trimming and the sign.
  for (const auto& [text, value] : {std::pair<const char*, int>{"7", 7},
                                    {"007", 7},
                                    {"\\t7\\n", 7},
                                    {"+7", 7},
                                    {"7 ", 7},
                                    {" 7", 7},
                                    {"-0", 0},
                                    {"0", 0}}) {
    SCOPED_TRACE(text);
    // The doubled backslashes in the table reach the JSON as escapes, so the converter sees a real
    // tab and newline and trims them.
    EXPECT_TRUE(json::Read<Values>(R"({"Digest":")" + std::string(text) + R"("})").Digest == UInt128(value));
  }
  // White space is trimmed at the ends only, and one sign may lead. A minus is accepted for zero
  // alone, and at least one digit is required.
  for (const char* refused : {"1 2", "-7", "7-", "+", "", " ", "7+7"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(json::Read<Values>(R"({"Digest":")" + std::string(refused) + R"("})"), json::JsonException);
  }
  EXPECT_TRUE(json::Read<Values>(R"({"Digest":")" + digits + R"("})").Digest == max);
  EXPECT_THROW(json::Read<Values>(R"({"Big":")" + digits + R"("})"), json::JsonException);
  // One more than the maximum, so it must be refused and not wrap to zero.
  EXPECT_THROW(json::Read<Values>(R"({"Big":340282366920938463463374607431768211456})"), json::JsonException);
  EXPECT_THROW(json::Read<Values>(R"({"Big":-1})"), json::JsonException);
  EXPECT_THROW(json::Read<Values>(R"({"Big":1.0})"), json::JsonException);
  auto message = [](const char* text) {
    try {
      json::Read<Values>(text);
    } catch (const json::JsonException& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // Searches for a part of the message, so the path and position around it are left unchecked.
  EXPECT_NE(message(R"({"Digest":null})").find("Expected a UInt128 string or number, got Null."), std::string::npos);
  EXPECT_NE(message(R"({"Digest":{}})").find("Expected a UInt128 string or number, got StartObject."),
            std::string::npos);
  EXPECT_NE(message(R"({"Digest":"12a"})").find("Invalid UInt128 value '12a'."), std::string::npos);
  EXPECT_NE(message(R"({"Digest":1.5})").find("Invalid UInt128 value '1.5'."), std::string::npos);
}

TEST(ValueForms, Base64CompactVersusIndented) {
  PPKObjectWrapper p;
  p.D = Bytes{1, 2, 3};
  EXPECT_EQ(json::Write(p), R"({"D":"AQID"})");
  // The bits 11111011 11111111 split into 62, 63 and 60 (the last filled with two zeros), giving
  // "+", "/" and "8", then one "=" as padding.
  p.D = Bytes{0xFB, 0xFF};  // "+/8="
  EXPECT_EQ(json::Write(p), R"({"D":"+/8="})");
  // The indented form escapes every string in full: the plus sign is escaped.
  EXPECT_EQ(json::Write(p, json::Format::Indented), "{\n  \"D\": \"\\u002B/8=\"\n}");
  EXPECT_EQ(json::Read<PPKObjectWrapper>(json::Write(p, json::Format::Indented)).D, p.D);
  p.D = Bytes{};
  EXPECT_EQ(json::Write(p), R"({"D":""})");
  // Refused here and below: a length that is not a multiple of four, padding before the end, a
  // space inside, and a list of numbers. Null is accepted and leaves D without a value.
  EXPECT_THROW(json::Read<PPKObjectWrapper>(R"({"D":"AQI"})"), json::JsonException);
  EXPECT_THROW(json::Read<PPKObjectWrapper>(R"({"D":"AQ=D"})"), json::JsonException);
  EXPECT_THROW(json::Read<PPKObjectWrapper>(R"({"D":"A QID"})"), json::JsonException);
  EXPECT_THROW(json::Read<PPKObjectWrapper>(R"({"D":[1,2]})"), json::JsonException);
  EXPECT_FALSE(json::Read<PPKObjectWrapper>(R"({"D":null})").D);
}

TEST(ValueForms, Guid) {
  Values v;
  // Parse takes either letter case, but the written form is always lower-case.
  v.Id = *Guid::Parse("0123ABCD-4567-89ab-CDEF-0123456789ab");
  EXPECT_EQ(W(v), R"({"Id":"0123abcd-4567-89ab-cdef-0123456789ab"})");
  EXPECT_EQ(json::Read<Values>(W(v)).Id, v.Id);
  for (const char* bad :
       {R"({"Id":"0123abcd456789abcdef0123456789ab"})", R"({"Id":"0123abcd-4567-89ab-cdef-0123456789a"})",
        R"({"Id":"0123abcd-4567-89ab-cdef_0123456789ab"})", R"({"Id":"0123abcg-4567-89ab-cdef-0123456789ab"})",
        R"({"Id":null})", R"({"Id":1})"})
    EXPECT_THROW(json::Read<Values>(bad), json::JsonException) << bad;
  std::string fresh = NewGuidString();
  EXPECT_EQ(fresh.size(), 36u);
  // Index 14 follows eight digits, a dash, four digits and a dash: it is the version digit, 4 for
  // a random GUID.
  EXPECT_EQ(fresh[14], '4');
  EXPECT_TRUE(Guid::Parse(fresh).has_value());
}

TEST(ValueForms, DateTimes) {
  // Must come before the conversions below: the +01:00 and +02:00 texts and the local results hold
  // only in this zone.
  PinnedZone zone(kParis);
  DateTime utc = DateTime::FromParts(2024, 1, 2, 3, 4, 5, 0, DateTimeKind::Utc);
  struct Case {
    DateTime value;
    const char* text;
  } cases[] = {
      {utc, "2024-01-02T03:04:05Z"},
      {DateTime{utc.Ticks + 5'000'000, DateTimeKind::Utc}, "2024-01-02T03:04:05.5Z"},
      {DateTime{utc.Ticks + 1, DateTimeKind::Utc}, "2024-01-02T03:04:05.0000001Z"},
      {DateTime::FromParts(2024, 1, 2, 3, 4, 5, 0, DateTimeKind::Local), "2024-01-02T03:04:05+01:00"},
      {DateTime::FromParts(2024, 7, 2, 3, 4, 5, 0, DateTimeKind::Local), "2024-07-02T03:04:05+02:00"},
      {DateTime::FromParts(2024, 1, 2, 3, 4, 5, 1234500, DateTimeKind::Unspecified), "2024-01-02T03:04:05.12345"},
      {DateTime::FromParts(9999, 12, 31, 23, 59, 59, 9999999, DateTimeKind::Utc), "9999-12-31T23:59:59.9999999Z"},
      {DateTime::FromParts(1, 1, 1, 0, 0, 1, 0, DateTimeKind::Utc), "0001-01-01T00:00:01Z"},
  };
  // A tick is 100 nanoseconds, so 5,000,000 ticks are written as .5, and trailing zeros of the
  // fraction are dropped. The kind picks the ending: Z for UTC, an offset for local time, nothing
  // for unspecified.
  for (const auto& c : cases) {
    Values v;
    v.When = c.value;
    EXPECT_EQ(W(v), std::string(R"({"When":")") + c.text + "\"}");
    Values back = json::Read<Values>(W(v));
    EXPECT_EQ(back.When, c.value) << c.text;
  }
  // Offsets convert to the local time of the reader.
  Values r = json::Read<Values>(R"({"When":"2024-01-02T10:00:00+05:00"})");
  // 10:00 at +05:00 is 05:00 UTC, which is 06:00 in Paris in winter.
  EXPECT_EQ(r.When, DateTime::FromParts(2024, 1, 2, 6, 0, 0, 0, DateTimeKind::Local));
  r = json::Read<Values>(R"({"When":"2024-01-02"})");
  EXPECT_EQ(r.When, DateTime::FromParts(2024, 1, 2, 0, 0, 0, 0, DateTimeKind::Unspecified));
  r = json::Read<Values>(R"({"When":"2024-01-02T03:04"})");
  EXPECT_EQ(r.When, DateTime::FromParts(2024, 1, 2, 3, 4, 0, 0, DateTimeKind::Unspecified));
  r = json::Read<Values>(R"({"When":"2024-01-02T03:04:05.123456789Z"})");  // 9 digits: first seven used
  EXPECT_EQ(r.When, DateTime::FromParts(2024, 1, 2, 3, 4, 5, 1234567, DateTimeKind::Utc));
  r = json::Read<Values>(R"({"When":"2024-01-02T03:04:05-01:30"})");
  // A negative offset is added to reach UTC: 03:04:05 becomes 04:34:05, then one hour more for
  // local time.
  EXPECT_EQ(r.When, DateTime::FromParts(2024, 1, 2, 5, 34, 5, 0, DateTimeKind::Local));
  r = json::Read<Values>(R"({"When":"2024-01-02T03:04:05+01"})");
  EXPECT_EQ(r.When, DateTime::FromParts(2024, 1, 2, 3, 4, 5, 0, DateTimeKind::Local));
  for (const char* bad :
       {"2024-01-02t03:04:05Z", "2024-01-02T03:04:05z", "2024-01-02T03:04:60Z", "2024-13-02T03:04:05Z",
        "2024-02-30T03:04:05Z", "2024-01-02T03:04:05.12345678901234567Z", "2024-01-02T24:00:00",
        "2024-01-02T03:04:05+14:30", "2024-01-02T03:04:05+15", "2024-01-02 03:04:05", "2024-01-02T03:04:05Z ",
        "2024-01-02T03:04:05-0130", "0000-01-01", "24-01-02", "2024-01-02T03", "2024-01-02Z"})
    EXPECT_THROW(json::Read<Values>(std::string(R"({"When":")") + bad + "\"}"), json::JsonException) << bad;
  EXPECT_THROW(json::Read<Values>(R"({"When":null})"), json::JsonException);
  EXPECT_THROW(json::Read<Values>(R"({"When":638397750450000000})"), json::JsonException);
  // The nullable date-time takes null; it is written whenever it has a value, even the zero date.
  Values n = json::Read<Values>(R"({"Maybe":null})");
  EXPECT_FALSE(n.Maybe);
  n.Maybe = DateTime{};
  EXPECT_EQ(W(n), R"({"Maybe":"0001-01-01T00:00:00"})");
  // The indented form re-escapes the plus sign of an offset.
  Values local;
  // Index 3 is the local January time with +01:00; reordering the table above would change what is
  // tested.
  local.When = cases[3].value;
  EXPECT_EQ(json::Write(local, json::Format::Indented), "{\n  \"When\": \"2024-01-02T03:04:05\\u002B01:00\"\n}");
}

TEST(ValueForms, DateTimeOffsets) {
  PinnedZone zone(kParis);
  Values v;
  v.At = DateTimeOffset{DateTime::FromParts(2024, 1, 2, 3, 4, 5, 0, DateTimeKind::Unspecified).Ticks, 0};
  EXPECT_EQ(W(v), R"({"At":"2024-01-02T03:04:05+00:00"})");
  // Ticks hold the clock time at the offset, not UTC: changing the offset alone leaves 03:04:05 in
  // the text. -330 minutes is five and a half hours behind.
  v.At.OffsetMinutes = -330;
  EXPECT_EQ(W(v), R"({"At":"2024-01-02T03:04:05-05:30"})");
  EXPECT_EQ(json::Read<Values>(W(v)).At, v.At);
  Values z = json::Read<Values>(R"({"At":"2024-01-02T03:04:05Z"})");
  EXPECT_EQ(z.At.OffsetMinutes, 0);
  Values none = json::Read<Values>(R"({"At":"2024-07-02T03:04:05"})");
  // Text without an offset takes that of the local zone on that date, here two hours of summer
  // time.
  EXPECT_EQ(none.At.OffsetMinutes, 120);
}

TEST(ValueForms, Enumerations) {
  Values v;
  v.L = static_cast<Level>(-1);
  v.C = UCode::InvalidParameters;
  EXPECT_EQ(W(v), R"({"L":-1,"C":2214592512})");
  v.L = static_cast<Level>(42);  // a value without a name
  v.C = UCode::Failed;
  EXPECT_EQ(W(v), R"({"L":42,"C":4294967295})");
  EXPECT_EQ(json::Read<Values>(W(v)).C, UCode::Failed);
  v.L = Level::None;
  v.C = UCode::Ok;
  EXPECT_EQ(W(v), "{}");
  // Only whole numbers within the underlying type's range are read. Names, quoted numbers and null
  // are refused, though a number without an enumerator is allowed.
  for (const char* bad : {R"({"C":-1})", R"({"C":4294967296})", R"({"C":"Failed"})", R"({"C":"1"})",
                          R"({"L":2147483648})", R"({"L":1.0})", R"({"L":null})", R"({"L":"Read"})"})
    EXPECT_THROW(json::Read<Values>(bad), json::JsonException) << bad;
  EXPECT_EQ(json::Write(std::vector<Level>{Level::None, Level::Admin}), "[0,5]");
}

}  // namespace tavrin::jsontest

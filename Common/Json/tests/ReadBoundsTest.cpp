// What a text can make the reader do: how much it may build, how deep it may nest, which bytes it
// may hold, and where integer texts stop fitting.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/Json/Json.h"
#include "Common/Json/JsonUtils.h"

namespace tavrin::jsontest {

struct Leaf {
  std::optional<std::string> Name;
  std::uint64_t Size = 0;
  std::int64_t Stamp = 0;
};
TAVRIN_JSON_CONTRACT(Leaf);
TAVRIN_JSON_CONTRACT(Leaf) {
  static const auto& info = json::RecordContract<Leaf>("Leaf")
                                .Member("Name", &Leaf::Name)
                                .Member("Size", &Leaf::Size)
                                .Member("Stamp", &Leaf::Stamp)
                                .Build();
  return info;
}

struct Tree {
  std::optional<std::vector<std::shared_ptr<Leaf>>> Leaves;
  std::optional<OrderedMap<std::string, std::uint64_t>> Index;
  std::shared_ptr<Tree> Next;
};
TAVRIN_JSON_CONTRACT(Tree);
TAVRIN_JSON_CONTRACT(Tree) {
  static const auto& info = json::RecordContract<Tree>("Tree")
                                .Member("Leaves", &Tree::Leaves)
                                .Member("Index", &Tree::Index)
                                .Member("Next", &Tree::Next)
                                .Build();
  return info;
}

std::string Repeat(const std::string& item, std::size_t count) {
  std::string s;
  s.reserve(item.size() * count + count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) s += ',';
    s += item;
  }
  return s;
}

std::string ReadError(std::string_view text, const json::ReadOptions& options) {
  try {
    json::Read<Tree>(text, options);
  } catch (const json::JsonException& e) {
    return e.what();
  }
  return "no error";
}

// Three bytes of text per record behind a pointer, a short name per map entry, one long text:
// each builds far more than the text's size, and each is refused once past the read's budget.
TEST(ReadBounds, MemoryBudgetRefusesWhatATextWouldBuild) {
  const std::string leaves = R"({"Leaves":[)" + Repeat("{}", 20000) + "]}";
  const std::string entries = [] {
    std::string s = R"({"Index":{)";
    for (int i = 0; i < 20000; ++i) s += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
    return s + "}}";
  }();
  const std::string longText = R"({"Leaves":[{"Name":")" + std::string(300000, 'x') + R"("}]})";
  json::ReadOptions small;
  small.MemoryBudget = 256 * 1024;
  for (const std::string* text : {&leaves, &entries, &longText}) {
    const std::string error = ReadError(*text, small);
    EXPECT_NE(error.find("would build more than 262144 bytes of values, the limit of one read."), std::string::npos)
        << error;
    EXPECT_NO_THROW(json::Read<Tree>(*text));  // within the default budget
  }
  // The same text fits a budget that covers it; a failed read leaves the target untouched for
  // TryRead (nothing) and names the place for Read.
  json::ReadOptions ample;
  ample.MemoryBudget = 64 << 20;
  EXPECT_EQ(json::Read<Tree>(leaves, ample).Leaves->size(), 20000u);
  EXPECT_FALSE(json::TryRead<Tree>(leaves, small).has_value());
  EXPECT_NE(ReadError(leaves, small).find("Path: $.Leaves["), std::string::npos);

  // Skipped members build nothing and cost nothing.
  const std::string skipped = R"({"Unknown":[)" + Repeat("{}", 200000) + "]}";
  EXPECT_NO_THROW(json::Read<Tree>(skipped, small));
}

TEST(ReadBounds, ProcessWideDefaultBudget) {
  const std::string leaves = R"({"Leaves":[)" + Repeat(R"({"Size":1})", 5000) + "]}";
  json::SetDefaultReadMemoryBudget(64 * 1024);
  EXPECT_THROW(json::Read<Tree>(leaves), json::JsonException);
  EXPECT_EQ(Utils::DeserializeFromJsonString<Tree>(leaves), nullptr);
  json::SetDefaultReadMemoryBudget(0);
  EXPECT_EQ(json::DefaultReadMemoryBudget(), json::kDefaultReadMemoryBudget);
  EXPECT_EQ(json::Read<Tree>(leaves).Leaves->size(), 5000u);
}

// The parser recurses once per level; the reader refuses the 65th level before it descends, so
// no nesting depth reaches the end of the stack, whether the member is read or skipped, and the
// indenting re-writer does the same.
TEST(ReadBounds, DeepNestingNeverExhaustsTheStack) {
  constexpr int kDepth = 100000;
  std::string objects;
  for (int i = 0; i < kDepth; ++i) objects += R"({"Next":)";
  objects += "null" + std::string(kDepth, '}');
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  const std::string skipped = R"({"Unknown":)" + arrays + "}";
  for (const std::string* text : std::initializer_list<const std::string*>{&objects, &arrays, &skipped}) {
    EXPECT_THROW(json::Read<Tree>(*text), json::JsonException);
    EXPECT_THROW(json::Indent(*text), json::JsonException);
  }
}

// The text is checked for UTF-8 many bytes at a time (64, 16 and 8): faults are found wherever they
// fall within a block, characters that straddle blocks are kept whole, and an escape anywhere is
// seen, so that its string is unescaped (and an escaped lone surrogate refused).
TEST(ReadBounds, Utf8CheckedAtEveryOffset) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string emoji = "\xF0\x9F\x98\x80";
  for (std::size_t pad = 0; pad < 140; ++pad) {
    const std::string prefix = R"({"Name":")" + std::string(pad, 'a');
    const std::string good = prefix + euro + emoji + "\xC3\xA9" + R"("})";
    EXPECT_EQ(*json::Read<Leaf>(good).Name, std::string(pad, 'a') + euro + emoji + "\xC3\xA9") << pad;
    for (const std::string& bad : {std::string("\xC3"), std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80"),
                                   std::string("\xE0\x80\xAF"), std::string("\x80"), std::string("\xFF")}) {
      EXPECT_THROW(json::Read<Leaf>(prefix + bad + R"("})"), json::JsonException) << pad;
      EXPECT_THROW(json::Indent(prefix + bad + R"("})"), json::JsonException) << pad;
    }
    EXPECT_THROW(json::Read<Leaf>(prefix + std::string(1, '\0') + R"("})"), json::JsonException) << pad;
    const std::string tail(150, 'z');
    EXPECT_EQ(*json::Read<Leaf>(prefix + R"(\n)" + tail + R"("})").Name, std::string(pad, 'a') + "\n" + tail) << pad;
    EXPECT_EQ(*json::Read<Leaf>(prefix + R"(\u00e9)" + tail + R"(","Size":7})").Name,
              std::string(pad, 'a') + "\xC3\xA9" + tail)
        << pad;
    EXPECT_THROW(json::Read<Leaf>(prefix + R"(\udc00)" + tail + R"("})"), json::JsonException) << pad;
  }
  // A sequence cut short by the end of the text.
  EXPECT_THROW(json::Read<std::string>("\"\xE2\x82"), json::JsonException);
}

// Integer texts fit by their digits alone: the largest value of each kind reads, one more does not.
TEST(ReadBounds, IntegerLimits) {
  struct Case {
    const char* text;
    bool fits;
  };
  for (const Case& c : {Case{"18446744073709551615", true}, Case{"18446744073709551616", false},
                        Case{"99999999999999999999", false}, Case{"100000000000000000000", false}}) {
    EXPECT_EQ(json::TryRead<std::uint64_t>(c.text).has_value(), c.fits) << c.text;
  }
  EXPECT_EQ(json::Read<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(json::Read<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(json::TryRead<std::int64_t>("9223372036854775808").has_value());
  EXPECT_FALSE(json::TryRead<std::int64_t>("-9223372036854775809").has_value());
  for (const Case& c :
       {Case{"340282366920938463463374607431768211455", true}, Case{"340282366920938463463374607431768211456", false},
        Case{"999999999999999999999999999999999999999", false}, Case{"99999999999999999999999999999999999999", true},
        Case{"340282366920938463459999999999999999999", true}, Case{"340282366920938463470000000000000000000", false},
        Case{"340282366920938463463374607431768211454", true}, Case{"340282366920938463463999999999999999999", false},
        Case{"340282366920938463463369999999999999999", true},
        Case{"340282366920938463463375000000000000000", false}}) {
    EXPECT_EQ(json::TryRead<UInt128>(c.text).has_value(), c.fits) << c.text;
  }
  EXPECT_EQ(UInt128ToString(json::Read<UInt128>("99999999999999999999999999999999999999")),
            "99999999999999999999999999999999999999");
}

struct Digest {
  UInt128 MD5 = 0;
};
TAVRIN_JSON_CONTRACT(Digest);
TAVRIN_JSON_CONTRACT(Digest) {
  static const auto& info = json::RecordContract<Digest>("Digest")
                                .Member("MD5", &Digest::MD5, json::Converter<json::UInt128AsString>)
                                .Build();
  return info;
}

// The reader loads digits eight at a time, a shorter last piece included: every count of digits
// reads its value, as a number, a member's number and the 128-bit converter's string or number
// (with leading zeros in a string), and a non-digit anywhere in the converter's string fails; the
// same whether the string ends the text (its bytes then come from the reader's padded copy) or has
// room after it (they come from the caller's text).
TEST(ReadBounds, DigitsOfEveryLength) {
  const std::string digits = "1987654320123456789098765432101234567890";
  const std::string room(12, ' ');
  for (std::size_t n = 1; n <= 39; ++n) {
    const std::string text = digits.substr(0, n);
    UInt128 expected = 0;
    for (char c : text) expected = expected * 10 + static_cast<unsigned>(c - '0');
    SCOPED_TRACE(text);
    if (n <= 19) {
      EXPECT_EQ(json::Read<std::uint64_t>(text), static_cast<std::uint64_t>(expected));
      EXPECT_EQ(json::Read<std::int64_t>("-" + text), -static_cast<std::int64_t>(expected));
    }
    EXPECT_EQ(json::Read<UInt128>(text), expected);
    EXPECT_EQ(json::Read<Digest>(R"({"MD5":)" + text + "}").MD5, expected);
    EXPECT_EQ(json::Read<Digest>(R"({"MD5":")" + text + R"("})").MD5, expected);
    EXPECT_EQ(json::Read<Digest>(R"({"MD5":"000)" + text + R"("})").MD5, expected);
    EXPECT_EQ(json::Read<Digest>(R"({"MD5":")" + text + R"("})" + room).MD5, expected);
    for (std::size_t bad = 0; bad < n; ++bad) {
      std::string wrong = text;
      wrong[bad] = bad % 2 == 0 ? ':' : '/';  // the bytes just above '9' and below '0'
      EXPECT_THROW(json::Read<Digest>(R"({"MD5":")" + wrong + R"("})"), json::JsonException) << wrong;
      EXPECT_THROW(json::Read<Digest>(R"({"MD5":")" + wrong + R"("})" + room), json::JsonException) << wrong;
    }
  }
  // At 39 digits only the last step can overflow.
  EXPECT_THROW(json::Read<Digest>(R"({"MD5":"340282366920938463463374607431768211456"})"), json::JsonException);
  EXPECT_EQ(json::Read<Digest>(R"({"MD5":"0000340282366920938463463374607431768211455"})").MD5, ~UInt128{0});
}

}  // namespace tavrin::jsontest

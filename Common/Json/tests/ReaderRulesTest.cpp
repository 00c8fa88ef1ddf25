// Reading rules: names in any case, later duplicates win, unknown members of any shape skipped,
// constructor parameters bound by name, creation values kept, and the rejection table.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "Common/Json/Json.h"
#include "Common/Json/JsonUtils.h"

namespace tavrin::jsontest {

struct Inner {
  std::int32_t N = 0;
  std::optional<std::string> S;
};
// The macro stands for a function head: followed by a semicolon it declares Inner's contract
// function, followed by a body it defines it.
TAVRIN_JSON_CONTRACT(Inner);
TAVRIN_JSON_CONTRACT(Inner) {
  // A function-local static, so the member table is built on the first call and later calls return
  // the same object.
  static const auto& info = json::RecordContract<Inner>("Inner").Member("N", &Inner::N).Member("S", &Inner::S).Build();
  return info;
}

struct Outer {
  std::int32_t VersionMajor = 1;  // creation value differs from the type's default
  std::optional<std::string> Name;
  std::optional<Inner> Child;
  // The optional alone would start empty, but the creation value is a list of no elements. An
  // absent member therefore leaves a list, while an explicit null leaves none.
  std::optional<std::vector<Inner>> Children = std::vector<Inner>{};
  std::uint32_t Counter = 0;
  std::int32_t ComputedCalls = 0;

  // Computed from Counter, with no storage behind it. The contract lists it through Getter, so it
  // is written but has nowhere to be read into.
  std::int32_t Twice() const { return Counter * 2; }
};
TAVRIN_JSON_CONTRACT(Outer);
TAVRIN_JSON_CONTRACT(Outer) {
  static const auto& info = json::RecordContract<Outer>("Outer")
                                .Member("VersionMajor", &Outer::VersionMajor)
                                .Member("Name", &Outer::Name)
                                .Member("Child", &Outer::Child)
                                .Member("Children", &Outer::Children)
                                .Member("Counter", &Outer::Counter)
                                .Getter("Twice", &Outer::Twice)
                                .Build();
  return info;
}

// A record created through a constructor whose arguments are changed by it.
struct Attachment {
  std::optional<std::string> Key;
  std::optional<std::string> OriginalFilename;
  std::int64_t Size = 0;
  std::optional<std::string> Note;
  std::int32_t Created = 0;  // counts constructor runs of this object

  Attachment() = default;
  // Makes up a key when none is given: a null or empty key becomes the file name plus "!", so null
  // with "F.txt" gives "F.txt!" and two nulls give "!". The mark lets the tests see that the
  // constructor ran on the values read and that nothing overwrote its result.
  Attachment(std::optional<std::string> key, std::optional<std::string> originalFilename, std::int64_t size)
      : Key(std::move(key)), OriginalFilename(std::move(originalFilename)), Size(size) {
    if (!Key || Key->empty()) Key = OriginalFilename.value_or("") + "!";
  }
};
TAVRIN_JSON_CONTRACT(Attachment);
TAVRIN_JSON_CONTRACT(Attachment) {
  // The names at the end pair with the lambda's parameters by position and with the JSON members
  // by name. key and originalFilename have the same type, so swapping their names would still
  // compile and bind the wrong values. Note is no parameter and is set on the finished object.
  static const auto& info =
      json::RecordContract<Attachment>("Attachment")
          .Member("Key", &Attachment::Key)
          .Member("OriginalFilename", &Attachment::OriginalFilename)
          .Member("Size", &Attachment::Size)
          .Member("Note", &Attachment::Note)
          .Constructor([](std::optional<std::string> key, std::optional<std::string> originalFilename,
                          std::int64_t size) { return Attachment(std::move(key), std::move(originalFilename), size); },
                       {"key", "originalFilename", "size"})
          .Build();
  return info;
}

struct Settings {
  std::optional<std::string> Theme;
};
TAVRIN_JSON_CONTRACT(Settings);
TAVRIN_JSON_CONTRACT(Settings) {
  static const auto& info =
      json::RecordContract<Settings>("Settings").Member("Theme", &Settings::Theme).CaseSensitiveNames().Build();
  return info;
}

struct Property {
  std::string Stored;
};
TAVRIN_JSON_CONTRACT(Property);
TAVRIN_JSON_CONTRACT(Property) {
  // Getter and setter are not inverses: reading "v" stores "v!", and writing gives "v!" back. A
  // null that reaches the setter is stored as "<null>!".
  static const auto& info =
      json::RecordContract<Property>("Property")
          .Property(
              "Upper", [](const Property& p) { return std::optional<std::string>(p.Stored); },
              [](Property& p, std::optional<std::string> v) { p.Stored = v.value_or("<null>") + "!"; })
          .Build();
  return info;
}

TEST(ReaderRules, NamesInAnyCaseAndCreationValues) {
  Outer o = json::Read<Outer>(R"({"name":"n","CHILD":{"n":3,"s":"x"},"cOuNtEr":4})");
  EXPECT_EQ(o.Name, "n");
  ASSERT_TRUE(o.Child);
  EXPECT_EQ(o.Child->N, 3);
  EXPECT_EQ(o.Child->S, "x");
  EXPECT_EQ(o.Counter, 4u);
  EXPECT_EQ(o.VersionMajor, 1);  // absent: keeps the creation value
  ASSERT_TRUE(o.Children);       // absent: keeps the creation value (an empty list)
  // Stored at the type's default, the member is left out and reads back as the creation value.
  Outer zero;
  zero.VersionMajor = 0;
  zero.Children.reset();
  EXPECT_EQ(json::Write(zero), "{}");
  Outer again = json::Read<Outer>(json::Write(zero));
  EXPECT_EQ(again.VersionMajor, 1);
  EXPECT_TRUE(again.Children);
}

TEST(ReaderRules, LaterDuplicateWins) {
  // Names that differ in case alone count as the same member, so "NAME" replaces "Name" and the
  // second list replaces the first: two elements, not three.
  Outer o = json::Read<Outer>(R"({"Name":"a","NAME":"b","Children":[{"N":1}],"children":[{"N":2},{"N":3}]})");
  EXPECT_EQ(o.Name, "b");
  ASSERT_EQ(o.Children->size(), 2u);  // a collection is built anew
  EXPECT_EQ(o.Children->at(0).N, 2);
  Outer c = json::Read<Outer>(R"({"Child":{"N":1,"S":"s"},"Child":{"N":2}})");
  EXPECT_EQ(c.Child->N, 2);
  EXPECT_FALSE(c.Child->S);  // the second object starts from a fresh record
  Attachment a = json::Read<Attachment>(R"({"Size":1,"size":2,"Key":"k","KEY":"K"})");
  EXPECT_EQ(a.Size, 2);
  EXPECT_EQ(a.Key, "K");
}

TEST(ReaderRules, UnknownMembersOfEveryShapeAreSkipped) {
  // The skipped values hold traps: the "Name" inside x5 would show up in the result if nesting
  // were lost, and the numeric "Name" inside x6 would be a type error if it were bound. Twice is a
  // known name without a setter, so its 99 is passed over.
  const char* text =
      R"({"x1":1,"x2":"s","x3":null,"x4":true,"x5":{"a":[1,{"b":[]}],"Name":"inner"},"x6":[[],[{}],{"Name":1}],)"
      R"("Name":"kept","x7":{},"x8":[],"Twice":99})";
  Outer o = json::Read<Outer>(text);
  EXPECT_EQ(o.Name, "kept");
  EXPECT_EQ(o.Counter, 0u);  // the written-only member is skipped
  // Unknown members inside nested records and lists, too.
  Outer n = json::Read<Outer>(R"({"Children":[{"zz":{"N":5},"N":1}],"Child":{"q":[1,2],"N":4}})");
  EXPECT_EQ(n.Children->at(0).N, 1);
  EXPECT_EQ(n.Child->N, 4);
}

TEST(ReaderRules, WrittenOnlyMembersAreWritten) {
  Outer o;
  o.Counter = 3;
  // Children and VersionMajor are moved from their creation values to their types' defaults so
  // that neither is written; a VersionMajor left at 1 would appear in the text.
  o.Children.reset();
  o.VersionMajor = 0;
  EXPECT_EQ(json::Write(o), R"({"Counter":3,"Twice":6})");
}

TEST(ReaderRules, ConstructorParametersBindByName) {
  // note stands before the constructor's values in the text, yet has to land on the object built
  // from them, so the order of the JSON members must not matter.
  Attachment a = json::Read<Attachment>(R"({"note":"n","ORIGINALFILENAME":"F.txt","size":12})");
  EXPECT_EQ(a.Key, "F.txt!");  // the constructor saw key = null
  EXPECT_EQ(a.OriginalFilename, "F.txt");
  EXPECT_EQ(a.Size, 12);
  EXPECT_EQ(a.Note, "n");  // set after construction
  Attachment empty = json::Read<Attachment>("{}");
  EXPECT_EQ(empty.Key, "!");
  EXPECT_FALSE(empty.OriginalFilename);
  EXPECT_EQ(empty.Size, 0);
  // Inside a list too.
  auto list = json::Read<std::vector<Attachment>>(R"([{"Key":"a"},{"OriginalFilename":"b","Note":"x"}])");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Key, "a");
  EXPECT_EQ(list[1].Key, "b!");
  EXPECT_EQ(list[1].Note, "x");
}

TEST(ReaderRules, PropertySetter) {
  Property p = json::Read<Property>(R"({"upper":"v"})");
  EXPECT_EQ(p.Stored, "v!");
  EXPECT_EQ(json::Write(p), R"({"Upper":"v!"})");
}

TEST(ReaderRules, CaseSensitiveSets) {
  EXPECT_EQ(json::Read<Settings>(R"({"Theme":"dark"})").Theme, "dark");
  EXPECT_FALSE(json::Read<Settings>(R"({"theme":"dark"})").Theme);
  EXPECT_FALSE(json::Read<Inner>(R"({"s":"x"})", json::ReadOptions{.CaseSensitive = true}).S);
}

// Members whose names the lookup table hashes alike: the same length and first and last letters,
// and names apart only in a byte that folds like a letter's case ('@' and '`', '[' and '{').
struct Crowd {
  // The test fills a Crowd by position, so the order of these fields decides which number each one
  // gets.
  std::int32_t AxB = 0, AyB = 0, AzB = 0, At = 0, Grave = 0, Bracket = 0, Brace = 0, Long = 0, Z = 0;
};
TAVRIN_JSON_CONTRACT(Crowd);
TAVRIN_JSON_CONTRACT(Crowd) {
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), but also '@' (0x40) into the grave accent
  // (0x60) and '[' (0x5B) into '{' (0x7B). Names that fold together this way have to be told apart
  // by the comparison after the hash. AxB, AyB and AzB differ in the middle byte alone.
  static const auto& info = json::RecordContract<Crowd>("Crowd")
                                .Member("AxB", &Crowd::AxB)
                                .Member("AyB", &Crowd::AyB)
                                .Member("AzB", &Crowd::AzB)
                                .Member("A@", &Crowd::At)
                                .Member("A`", &Crowd::Grave)
                                .Member("Q[", &Crowd::Bracket)
                                .Member("Q{", &Crowd::Brace)
                                .Member("A long member name", &Crowd::Long)
                                .Member("Z", &Crowd::Z)
                                .Build();
  return info;
}

TEST(ReaderRules, NamesThatHashAlikeFindTheirOwnMember) {
  const Crowd all{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::string text = json::Write(all);
  // Compares through tuples of references, as Crowd defines no equality of its own. A field added
  // to Crowd has to be added to both tuples.
  auto same = [](const Crowd& a, const Crowd& b) {
    return std::tie(a.AxB, a.AyB, a.AzB, a.At, a.Grave, a.Bracket, a.Brace, a.Long, a.Z) ==
           std::tie(b.AxB, b.AyB, b.AzB, b.At, b.Grave, b.Bracket, b.Brace, b.Long, b.Z);
  };
  EXPECT_TRUE(same(json::Read<Crowd>(text), all));
  // Out of order and in other cases: every name still finds its member.
  EXPECT_TRUE(same(json::Read<Crowd>(R"({"z":9,"A LONG MEMBER NAME":8,"q{":7,"q[":6,"a`":5,"a@":4,)"
                                     R"("AZB":3,"ayb":2,"axb":1})"),
                   all));
  // Only letters fold: '@' is not '`', '[' is not '{'.
  Crowd grave = json::Read<Crowd>(R"({"A`":5})");
  EXPECT_EQ(grave.Grave, 5);
  EXPECT_EQ(grave.At, 0);
  Crowd bracket = json::Read<Crowd>(R"({"Q[":6})");
  EXPECT_EQ(bracket.Bracket, 6);
  EXPECT_EQ(bracket.Brace, 0);
  // Names that hash like members but name none are skipped.
  EXPECT_TRUE(same(json::Read<Crowd>(R"({"AwB":1,"A^":2,"Q]":3,"A long member game":4,"Y":5})"), Crowd{}));
  // Matched exactly when asked to.
  const json::ReadOptions exact{.CaseSensitive = true};
  Crowd cased = json::Read<Crowd>(R"({"axb":1,"AYB":2,"AzB":3})", exact);
  EXPECT_EQ(cased.AxB, 0);
  EXPECT_EQ(cased.AyB, 0);
  EXPECT_EQ(cased.AzB, 3);
}

// Names around eight bytes, the length the reader compares as one number: prefixes of each other,
// names apart only in their eighth or ninth byte.
struct Widths {
  // The fields stand for names of 1, 2, 7, 8, 8, 9 and 9 bytes. The test's initializer, its values
  // list and its expected rows all rely on this order.
  std::int32_t A = 0, Ab = 0, Seven = 0, Eight = 0, EightOther = 0, Nine = 0, NineOther = 0;
};
TAVRIN_JSON_CONTRACT(Widths);
TAVRIN_JSON_CONTRACT(Widths) {
  // The first eight bytes of both nine-byte names equal the whole of "Abcdefgh", so a match on
  // eight bytes is not enough without the length and the ninth byte.
  static const auto& info = json::RecordContract<Widths>("Widths")
                                .Member("A", &Widths::A)
                                .Member("Ab", &Widths::Ab)
                                .Member("Abcdefg", &Widths::Seven)
                                .Member("Abcdefgh", &Widths::Eight)
                                .Member("Abcdefgi", &Widths::EightOther)
                                .Member("Abcdefghi", &Widths::Nine)
                                .Member("Abcdefghj", &Widths::NineOther)
                                .Build();
  return info;
}

TEST(ReaderRules, NamesAroundEightBytesFindTheirOwnMember) {
  auto values = [](const Widths& w) {
    return std::vector{w.A, w.Ab, w.Seven, w.Eight, w.EightOther, w.Nine, w.NineOther};
  };
  const Widths all{1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(values(json::Read<Widths>(json::Write(all))), values(all));
  struct Case {
    const char* text;
    std::vector<std::int32_t> expected;
  } cases[] = {
      {R"({"Abcdefghj":7,"Abcdefghi":6,"Abcdefgi":5,"Abcdefgh":4,"Abcdefg":3,"Ab":2,"A":1})", {1, 2, 3, 4, 5, 6, 7}},
      {R"({"abcdefgh":4,"ABCDEFGHI":6,"aB":2})", {0, 2, 0, 4, 0, 6, 0}},
      {R"({"A\u0062cdefgh":4,"\u0041":1})", {1, 0, 0, 4, 0, 0, 0}},
      {R"({"":9,"Abcdef":9,"Abcdefgj":9,"Abcdefghk":9,"Abcdefghij":9,"B":9})", {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(json::Read<Widths>(c.text)), c.expected) << c.text;
}

TEST(ReaderRules, NullRecords) {
  // Null is accepted where the target can hold nothing: a pointer, an optional or the result of
  // DeserializeJson. A plain Inner cannot, so the same text is an error there.
  EXPECT_FALSE(json::Read<std::shared_ptr<Inner>>("null"));
  EXPECT_FALSE(json::Read<std::optional<Inner>>("null"));
  EXPECT_FALSE(Utils::DeserializeJson<Inner>("null"));
  EXPECT_THROW(json::Read<Inner>("null"), json::JsonException);
  Outer o = json::Read<Outer>(R"({"Child":null,"Children":null,"Name":null})");
  EXPECT_FALSE(o.Child);
  EXPECT_FALSE(o.Children);
}

TEST(ReaderRules, RejectionTable) {
  // The range rows sit one past the limit: 4294967296 is 2^32 for the unsigned Counter, 2147483648
  // is 2^31 for the signed VersionMajor. The surrogate rows include a member name and a skipped
  // value, so text is checked even where it is thrown away.
  struct Case {
    const char* name;
    // A std::string and not a pointer, because the NUL row needs its length: 12 characters of JSON
    // and the NUL make 13, and a pointer would end before it.
    std::string text;
  } cases[] = {
      {"comment", R"({"Name":"a" /* c */})"},
      {"line comment", "{\"Name\":\"a\" // c\n}"},
      {"trailing comma in object", R"({"Name":"a",})"},
      {"trailing comma in array", R"({"Children":[{"N":1},]})"},
      {"single quotes", R"({'Name':'a'})"},
      {"unquoted name", R"({Name:"a"})"},
      {"truncated", R"({"Name":"a")"},
      {"two roots", R"({} {})"},
      {"empty", ""},
      {"NaN", R"({"Counter":NaN})"},
      {"number in a string", R"({"Counter":"4"})"},
      {"fraction for an integer", R"({"Counter":4.0})"},
      {"exponent for an integer", R"({"Counter":4e0})"},
      {"negative for unsigned", R"({"Counter":-1})"},
      {"out of range", R"({"Counter":4294967296})"},
      {"int32 out of range", R"({"VersionMajor":2147483648})"},
      {"null for a number", R"({"Counter":null})"},
      {"bool for a number", R"({"Counter":true})"},
      {"number for a string", R"({"Name":5})"},
      {"object for a string", R"({"Name":{}})"},
      {"object for a list", R"({"Children":{}})"},
      {"array for a record", R"({"Child":[]})"},
      {"string for a record", R"({"Child":"x"})"},
      {"leading zero", R"({"Counter":01})"},
      {"plus sign", R"({"Counter":+1})"},
      {"lone low surrogate", R"({"Name":"\udc00"})"},
      {"lone high surrogate", R"({"Name":"\ud800"})"},
      {"high surrogate then letter", R"({"Name":"\ud800a"})"},
      {"high surrogate twice", R"({"Name":"\ud800\ud800"})"},
      {"lone surrogate in a name", R"({"\udc00":1})"},
      {"lone surrogate in a skipped member", R"({"x":["\udfff"]})"},
      {"invalid UTF-8", "{\"Name\":\"\xC3\"}"},
      {"overlong UTF-8", "{\"Name\":\"\xC0\xAF\"}"},
      {"UTF-8 encoded surrogate", "{\"Name\":\"\xED\xA0\x80\"}"},
      {"raw control character", "{\"Name\":\"a\x01\"}"},
      {"bad escape", R"({"Name":"\x41"})"},
      {"NUL byte", std::string("{\"Name\":\"a\"}\0", 13)},
      {"root is an array", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(json::Read<Outer>(c.text), json::JsonException) << c.name;
    // Where json::Read throws, this helper turns the same failure into an empty result.
    EXPECT_FALSE(Utils::DeserializeFromJsonString<Outer>(c.text)) << c.name;
  }
}

// Builds depth opening strings followed by as many closing ones: depth 2 with brackets gives
// "[[]]". With one-character strings the middle is at index depth, where the depth test inserts
// its "{}".
std::string Nested(int depth, const char* open, const char* close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

struct Chain {
  std::shared_ptr<Chain> Next;
};
TAVRIN_JSON_CONTRACT(Chain);
TAVRIN_JSON_CONTRACT(Chain) {
  static const auto& info = json::RecordContract<Chain>("Chain").Member("Next", &Chain::Next).Build();
  return info;
}

// Returns a chain of depth records, the head included, which is why the loop starts at 1; a depth
// of 1 or less gives the head alone. Each record owns the next, and p merely walks along.
std::shared_ptr<Chain> MakeChain(int depth) {
  auto head = std::make_shared<Chain>();
  auto* p = head.get();
  for (int i = 1; i < depth; ++i) {
    p->Next = std::make_shared<Chain>();
    p = p->Next.get();
  }
  return head;
}

// Objects and arrays count alike, the root is the first level and 64 is the limit: the root and 63
// arrays pass, one more array fails.
TEST(ReaderRules, DepthLimitOnReadAndWrite) {
  // Unknown members are still counted.
  EXPECT_NO_THROW(json::Read<Outer>(R"({"x":)" + Nested(63, "[", "]") + "}"));
  EXPECT_THROW(json::Read<Outer>(R"({"x":)" + Nested(64, "[", "]") + "}"), json::JsonException);
  // The "{}" goes between the last opening and the first closing bracket: the root, 62 arrays and
  // this object make 64 levels.
  EXPECT_NO_THROW(json::Read<Outer>(R"({"x":)" + Nested(62, "[", "]").insert(62, "{}") + "}"));
  EXPECT_THROW(json::Read<Outer>(R"({"x":)" + Nested(63, "[", "]").insert(63, "{}") + "}"), json::JsonException);
  // Records nested 64 deep are fine, 65 fail, both ways.
  EXPECT_NO_THROW(json::Write(*MakeChain(64)));
  EXPECT_THROW(json::Write(*MakeChain(65)), json::JsonException);
  std::string deep64 = json::Write(*MakeChain(64));
  EXPECT_NO_THROW(json::Read<Chain>(deep64));
  std::string deep65 = deep64.substr(0, deep64.size() - 64) + R"({"Next":{}})" + std::string(63, '}');
  EXPECT_THROW(json::Read<Chain>(deep65), json::JsonException);
  EXPECT_THROW(json::Read<Chain>(std::string(100000, '[')), json::JsonException);
}

// A record with a table pointer and two bases, one member of the second base listed in the
// record's own part of the table and the first base's members through its own contract.
struct CountPart {
  std::int32_t Count = 0;
};
struct LabelPart {
  std::string Label;
};
struct Mixed : json::Record, CountPart, LabelPart {
  std::optional<std::string> Note;
};
TAVRIN_JSON_CONTRACT(CountPart);
TAVRIN_JSON_CONTRACT(Mixed);
TAVRIN_JSON_CONTRACT(CountPart) {
  static const auto& info = json::RecordContract<CountPart>("CountPart").Member("Count", &CountPart::Count).Build();
  return info;
}
TAVRIN_JSON_CONTRACT(Mixed) {
  // &LabelPart::Label points to a member of a base but is listed as if Mixed declared it, while
  // Base brings in what CountPart's own contract lists. The order of these calls is the order of
  // the written members: Note, Label, Count.
  static const auto& info = json::RecordContract<Mixed>("Mixed")
                                .Member("Note", &Mixed::Note)
                                .Member("Label", &LabelPart::Label)
                                .Base<CountPart>()
                                .Build();
  return info;
}

TEST(ReaderRules, MembersOfEveryBaseAreWrittenAndReadInTheirOwnPlace) {
  Mixed m;
  m.Note = "n";
  m.Label = "l";
  m.Count = 7;
  EXPECT_EQ(json::Write(m), R"({"Note":"n","Label":"l","Count":7})");
  const auto back = json::Read<Mixed>(R"({"count":9,"label":"x","note":"y"})");
  EXPECT_EQ(back.Count, 9);
  EXPECT_EQ(back.Label, "x");
  EXPECT_EQ(back.Note, "y");
}

// The path counts from zero, so the string in the second element is at "$.Children[1].N"; the
// first element is readable and must not be the one named.
TEST(ReaderRules, ErrorNamesThePlace) {
  try {
    json::Read<Outer>(R"({"Children":[{"N":1},{"N":"2"}]})");
    // Reached when the read did not throw; without it a reader that accepted the text would pass.
    FAIL();
  } catch (const json::JsonException& e) {
    EXPECT_NE(std::string(e.what()).find("$.Children[1].N"), std::string::npos) << e.what();
  }
}

}  // namespace tavrin::jsontest

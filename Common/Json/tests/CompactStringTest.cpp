#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/Json/CompactString.h"
#include "Common/Json/Json.h"

namespace tavrin::jsontest {

// Each value behaves as the std::optional<std::string> it stands for: presence, text, equality and
// order, through copies, moves and assignments between every kind of storage (inline, heap, null).
TEST(CompactStringValues, BehaveAsOptionalStrings) {
  const std::vector<std::optional<std::string>> values = {
      std::nullopt, "", "a", "fifteen-bytes..", "sixteen-bytes...", std::string(200, 'x'), "caf\xC3\xA9 \xE6\x97\xA5"};
  for (const auto& a : values) {
    const CompactString ca(a);
    EXPECT_EQ(ca.has_value(), a.has_value());
    EXPECT_EQ(ca.ToOptional(), a);
    EXPECT_EQ(ca.value_or("-"), a.value_or("-"));
    EXPECT_EQ(ca == a, true);
    EXPECT_EQ(ca.IsInline(), a && a->size() <= CompactString::kInlineSize);
    if (a) {
      EXPECT_EQ(*ca, *a);
    } else {
      EXPECT_THROW((void)ca.value(), std::bad_optional_access);
    }
    for (const auto& b : values) {
      const CompactString cb(b);
      EXPECT_EQ(ca == cb, a == b);
      EXPECT_EQ(ca < cb, a < b);
      CompactString assigned(b);
      assigned = ca;
      EXPECT_EQ(assigned.ToOptional(), a);
      CompactString source(a), target(b);
      target = std::move(source);
      EXPECT_EQ(target.ToOptional(), a);
    }
    CompactString copy(ca);
    CompactString moved(std::move(copy));
    EXPECT_EQ(moved.ToOptional(), a);
    const CompactString& same = moved;
    moved = same;  // self-assignment keeps the value
    EXPECT_EQ(moved.ToOptional(), a);
    // A part of its own text.
    if (a && !a->empty()) {
      CompactString tail(a);
      tail = tail->substr(1);
      EXPECT_EQ(tail, a->substr(1));
    }
  }
}

// Outside a list read in blocks, a text is kept by the value itself; the JSON forms are those of
// an optional string.
struct NamedThing {
  CompactString Name;
};
TAVRIN_JSON_CONTRACT(NamedThing);
TAVRIN_JSON_CONTRACT(NamedThing) {
  static const auto& info = json::RecordContract<NamedThing>("NamedThing").Member("Name", &NamedThing::Name).Build();
  return info;
}

TEST(CompactStringValues, ReadAndWrittenAsOptionalStrings) {
  const std::string longName(40, 'n');
  const auto thing = json::Read<NamedThing>(R"({"Name":")" + longName + R"("})");
  EXPECT_EQ(thing.Name, longName);
  EXPECT_FALSE(thing.Name.IsBorrowed());
  EXPECT_FALSE(json::Read<NamedThing>(R"({"Name":null})").Name.has_value());
  EXPECT_EQ(json::Write(NamedThing{}), "{}");
  EXPECT_EQ(json::Write(NamedThing{""}), R"({"Name":""})");
  const auto list = json::Read<std::vector<CompactString>>(R"(["a\u00e9",null,")" + longName + R"("])");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], "a\xC3\xA9");
  EXPECT_FALSE(list[1].has_value());
  EXPECT_EQ(list[2], longName);
  for (const char* wrong : {R"({"Name":1})", R"({"Name":{}})", R"({"Name":[]})", R"({"Name":true})"})
    EXPECT_THROW(json::Read<NamedThing>(wrong), json::JsonException) << wrong;
}

}  // namespace tavrin::jsontest

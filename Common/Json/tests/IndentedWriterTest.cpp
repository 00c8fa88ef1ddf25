// The indented form written directly: the same bytes as the compact form re-read and indented, for
// documents of every shape and for records with each kind of value (strings written as they are in
// the compact form among them).
#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include "Common/Json/Json.h"
#include "Common/Json/JsonElement.h"
#include "Common/Json/JsonUtils.h"

namespace tavrin::jsontest {

// Writes documents and records in the indented form and compares each result with a second route,
// which writes the compact form and passes it through json::Indent. The layout is thus judged by
// agreement between the two, apart from one literal for an empty list. IndentedSample gathers the
// kinds of values a record can hold, with IndentedLeaf nested in it directly and through pointers.
// Documents go through Element, and tables of numbers are written straight from standard
// containers.
struct IndentedLeaf {
  std::optional<std::string> Name;
  std::int64_t Count = 0;
};
TAVRIN_JSON_CONTRACT(IndentedLeaf);
TAVRIN_JSON_CONTRACT(IndentedLeaf) {
  static const auto& info = json::RecordContract<IndentedLeaf>("IndentedLeaf")
                                .Member("Name", &IndentedLeaf::Name)
                                .Member("Count", &IndentedLeaf::Count)
                                .Build();
  return info;
}

struct IndentedSample {
  std::optional<std::string> Text;
  std::optional<Bytes> Data;
  std::optional<Guid> Id;
  std::optional<DateTime> When;
  UInt128 Digest = 0;
  double Ratio = 0;
  float Share = 0;
  bool Flag = false;
  std::optional<std::vector<std::optional<std::string>>> Names;
  std::optional<std::vector<std::shared_ptr<IndentedLeaf>>> Leaves;
  std::optional<OrderedMap<std::uint64_t, std::uint32_t>> Revisions;
  std::optional<OrderedMap<std::string, std::optional<std::vector<std::uint64_t>>>> Lists;
  std::vector<std::int32_t> Always;
  std::optional<IndentedLeaf> Single;
};
TAVRIN_JSON_CONTRACT(IndentedSample);
TAVRIN_JSON_CONTRACT(IndentedSample) {
  static const auto& info = json::RecordContract<IndentedSample>("IndentedSample")
                                .Member("Text", &IndentedSample::Text)
                                .Member("Data", &IndentedSample::Data)
                                .Member("Id", &IndentedSample::Id)
                                .Member("When", &IndentedSample::When)
                                .Member("Digest", &IndentedSample::Digest)
                                .Member("Ratio", &IndentedSample::Ratio)
                                .Member("Share", &IndentedSample::Share)
                                .Member("Flag", &IndentedSample::Flag)
                                .Member("Names", &IndentedSample::Names)
                                .Member("Leaves", &IndentedSample::Leaves)
                                .Member("Revisions", &IndentedSample::Revisions)
                                .Member("Lists", &IndentedSample::Lists)
                                .Member("Always", &IndentedSample::Always)
                                .Member("Single", &IndentedSample::Single)
                                .Build();
  return info;
}

namespace {

// The indented text as the engine wrote it before it wrote it directly: the compact one, indented.
template <class T>
std::string IndentedFromCompact(const T& value) {
  return json::Indent(json::Write(value));
}

}  // namespace

TEST(IndentedWriter, DocumentsOfEveryShapeMatchTheCompactFormIndented) {
  // 64 levels is the deepest nesting accepted, so both routes must still succeed here. The last
  // test goes one level further.
  const std::string deepest = std::string(64, '[') + std::string(64, ']');
  const char* const documents[] = {
      "0",
      "-1.5e-7",
      "\"plain\"",
      "null",
      "true",
      "{}",
      "[]",
      "[[]]",
      "[{}]",
      "{\"a\":{}}",
      "{\"a\":[]}",
      R"({"a":[1,{"b":[],"c":{}},"x"],"d":null,"e":true})",
      R"([1,[2,[3,[4]]],{"k":[{"l":[{}]}]}])",
      R"({"z":1,"a":[true,false,null,-0.50e+3,18446744073709551616],"s":"\u00e9\"x","o":{"k":{}},"e":[]})",
      R"({"esc":"\b\f\n\r\t\\\/ \u0001 \u007f & ' + < > ` \ud83d\ude00 \u20ac","":"empty name"})",
      R"({"\u00e9t\u00e9":"names are escaped too","a b":[" ","  "]})",
      R"([9999999999999999999,-9223372036854775808,1E+30,0.1,-0])",
      R"({"id":1,"m":"x","id":{"deep":[2]}})",
  };
  for (const char* document : documents) {
    // Both routes start from the parsed element, not from the literal. Escapes are already decoded
    // and the repeated "id" already merged by then, so only the writing is compared.
    const json::Element element = json::Element::Parse(document);
    EXPECT_EQ(json::Write(element, json::Format::Indented), IndentedFromCompact(element)) << document;
  }
  const json::Element deep = json::Element::Parse(deepest);
  EXPECT_EQ(json::Write(deep, json::Format::Indented), IndentedFromCompact(deep));
}

TEST(IndentedWriter, RecordsWithEveryKindOfValueMatchTheCompactFormIndented) {
  // Left as created: the optional members are null and the plain list is empty.
  IndentedSample empty;
  IndentedSample full;
  // Mixes non-ASCII, markup characters, both quotes, a backslash and control characters, so that
  // escaped and unescaped stretches alternate within one string.
  full.Text = "caf\xC3\xA9 <b> & 'q' \"d\" \\ `t` +1\n\t\x01";
  // The five bytes encode as "+/8APj8=".
  full.Data = Bytes{0xFB, 0xFF, 0x00, 0x3E, 0x3F};  // Base64 with '+' and '/': escaped when indented
  full.Id = Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  full.When = DateTime::FromParts(2026, 12, 21, 13, 5, 9, 1234567, DateTimeKind::Utc);
  // The cast comes before the shift because shifting a 64-bit value by 64 is undefined. Both
  // halves are filled, so the number needs more than 64 bits.
  full.Digest = (static_cast<UInt128>(0x0123456789ABCDEFull) << 64) | 0xFEDCBA9876543210ull;
  // The sum is not exactly 0.3. It takes 17 significant digits, 0.30000000000000004, to tell it
  // from its neighbours.
  full.Ratio = 0.1 + 0.2;
  full.Share = 3.5e-20f;
  full.Flag = true;
  full.Names = std::vector<std::optional<std::string>>{"a", std::nullopt, "", "\xE2\x82\xAC"};
  full.Leaves = std::vector<std::shared_ptr<IndentedLeaf>>{std::make_shared<IndentedLeaf>(IndentedLeaf{"x", -7}),
                                                           nullptr, std::make_shared<IndentedLeaf>()};
  // The keys are in no sorted order and include both ends of the 64-bit range.
  full.Revisions = OrderedMap<std::uint64_t, std::uint32_t>{{18446744073709551615ull, 1}, {0, 4294967295u}, {5, 0}};
  full.Lists = OrderedMap<std::string, std::optional<std::vector<std::uint64_t>>>{
      {"one", std::vector<std::uint64_t>{1}}, {"none", std::nullopt}, {"empty", std::vector<std::uint64_t>{}}};
  full.Always = {-2147483647 - 1, 0, 2147483647};
  full.Single = IndentedLeaf{std::nullopt, 3};
  // Containers that are present but empty differ from null ones: they are written, with nothing
  // between the brackets to indent.
  IndentedSample emptyContainers;
  emptyContainers.Names = std::vector<std::optional<std::string>>{};
  emptyContainers.Leaves = std::vector<std::shared_ptr<IndentedLeaf>>{};
  emptyContainers.Revisions = OrderedMap<std::uint64_t, std::uint32_t>{};
  emptyContainers.Data = Bytes{};
  for (const IndentedSample* sample : {&empty, &full, &emptyContainers}) {
    const std::string indented = json::Write(*sample, json::Format::Indented);
    EXPECT_EQ(indented, IndentedFromCompact(*sample));
    // With its flag set to true, the utility must give the same bytes as the indented writer.
    EXPECT_EQ(Utils::SerializeJson(*sample, true), indented);
    // The added whitespace must not change what is read. The records are compared through their
    // compact texts, which also covers the leaves held by pointer.
    EXPECT_EQ(json::Write(json::Read<IndentedSample>(indented)), json::Write(*sample));
  }
  // The tables of numbers the workspace keeps, as maps and lists of every order and size.
  std::map<std::uint64_t, std::uint64_t> sorted;
  std::unordered_map<std::uint64_t, std::int64_t> hashed;
  std::vector<std::uint64_t> list;
  for (std::uint64_t i = 0; i < 300; ++i) {
    // The product wraps modulo 2^64. An odd multiplier gives 300 different keys, and they jump
    // about in size and digit count: 0, then 11400714819323198485, then 4354685564936845354.
    const std::uint64_t key = i * 0x9E3779B97F4A7C15ull;
    sorted[key] = i;
    hashed[key] = -static_cast<std::int64_t>(i * 1000003);
    list.push_back(key);
  }
  EXPECT_EQ(json::Write(sorted, json::Format::Indented), IndentedFromCompact(sorted));
  // The iteration order of an unordered map is unspecified, but the map is not changed between the
  // two writes, so both routes go over it in the same order.
  EXPECT_EQ(json::Write(hashed, json::Format::Indented), IndentedFromCompact(hashed));
  EXPECT_EQ(json::Write(list, json::Format::Indented), IndentedFromCompact(list));
  EXPECT_EQ(json::Write(std::vector<std::uint64_t>{}, json::Format::Indented), "[]");
}

TEST(IndentedWriter, NestingBeyondTheDepthLimitFailsAsTheCompactFormDoes) {
  // Starts with one level, and the 64 rounds each wrap another around it, which makes 65. The tree
  // is built by hand because the parser refuses a text this deep.
  json::Element inner = json::Element::Array();
  for (int level = 1; level < 65; ++level) {
    json::Element outer = json::Element::Array();
    // Moving hands the whole subtree over. A copy would duplicate every level built so far in each
    // round.
    outer.Items().push_back(std::move(inner));
    inner = std::move(outer);
  }
  EXPECT_THROW(json::Write(inner), json::JsonException);
  EXPECT_THROW(json::Write(inner, json::Format::Indented), json::JsonException);
}

}  // namespace tavrin::jsontest

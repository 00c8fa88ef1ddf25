// JSON values of any shape: read by the strict reader, written back exactly, looked up by name.
#include <gtest/gtest.h>

#include "Common/Json/JsonElement.h"

namespace tavrin::json {
namespace {

// Parses JSON into Element trees, writes them back as text, looks members up and builds a tree by
// hand. Numbers keep the characters they were read with, while strings are decoded on reading and
// escaped again on writing, so the expected text can differ from the input in its strings only.
// Parse serves where a text is expected to be good, and TryParse where a refusal should come back
// as an empty optional.
TEST(JsonElement, ReadsAnyDocumentAndWritesItBackWithNumbersAndMemberOrderKept) {
  const std::string text =
      R"({"z":1,"a":[true,false,null,-0.50e+3,18446744073709551616],"s":"\u00e9\"x","o":{"k":{}},"e":[]})";
  const Element element = Element::Parse(text);
  ASSERT_TRUE(element.IsObject());
  ASSERT_EQ(element.Members().size(), 5u);
  EXPECT_EQ(element.Members()[0].Name, "z");
  EXPECT_EQ(element.Find("a")->Items()[3].Text(), "-0.50e+3");
  EXPECT_EQ(element.Find("s")->Text(), "\xC3\xA9\"x");
  // Written as the system writes every text: numbers as read, non-ASCII and quotes escaped.
  EXPECT_EQ(element.ToJson(),
            R"({"z":1,"a":[true,false,null,-0.50e+3,18446744073709551616],"s":"\u00E9\u0022x","o":{"k":{}},"e":[]})");
  EXPECT_EQ(Element::Parse(element.ToJson()), element);
  for (const char* scalar : {"7", "\"7\"", "null", "true"}) EXPECT_EQ(Element::Parse(scalar).ToJson(), scalar);
  // Integers keep their exact texts at every length, each end of the 32- and 64-bit ranges.
  const std::string integers =
      "[0,-0,9,10,-99,100,999999999,1000000000,2147483647,-2147483648,4294967295,4294967296,"
      "9999999999999999999,10000000000000000000,-9223372036854775808,18446744073709551615]";
  EXPECT_EQ(Element::Parse(integers).ToJson(), integers);
}

TEST(JsonElement, ARepeatedMemberKeepsItsFirstPlaceAndTakesTheLastValue) {
  const Element element = Element::Parse(R"({"id":1,"m":"x","id":{"deep":[2]}})");
  ASSERT_EQ(element.Members().size(), 2u);
  EXPECT_EQ(element.ToJson(), R"({"id":{"deep":[2]},"m":"x"})");
}

TEST(JsonElement, LooksMembersUpExactlyOrIgnoringCaseAndBuildsObjects) {
  Element element = Element::Parse(R"({"Method":"a","method":"b"})");
  EXPECT_EQ(element.Find("method")->Text(), "b");
  EXPECT_EQ(element.Find("METHOD"), nullptr);
  // Both members match when case is ignored, and the first one in the text is returned.
  EXPECT_EQ(element.FindIgnoreCase("METHOD")->Text(), "a");
  EXPECT_EQ(Element::Parse("[1]").Find("x"), nullptr);

  Element built;
  built.Set("jsonrpc", Element::String("2.0"));
  built.Set("id", Element::Integer(-3));
  // Set returns the stored element, so Add fills the array inside the object.
  built.Set("list", Element::Array()).Add(Element::Bool(true));
  // Setting an existing name replaces its value in place: 4.0 stands where -3 was, before the
  // list.
  built.Set("id", *Element::Number("4.0"));
  EXPECT_EQ(built.ToJson(), R"({"jsonrpc":"2.0","id":4.0,"list":[true]})");
  EXPECT_EQ(Element::String("a").AsText(), "a");
  // A string gives its bare text, and any other value its JSON.
  EXPECT_EQ(Element::Parse(R"(["a",1])").AsText(), R"(["a",1])");
  EXPECT_FALSE(Element::Number("\"1\"").has_value());
}

TEST(JsonElement, RefusesWhatTheStrictReaderRefuses) {
  for (const char* bad : {"", "{", "{} {}", "[1,]", "{\"a\":1,}", "// c\n{}", "nul", "{'a':1}", "01"})
    EXPECT_FALSE(Element::TryParse(bad).has_value()) << bad;
  // One level more than the 64 allowed.
  std::string deep(65, '[');
  deep += std::string(65, ']');
  EXPECT_FALSE(Element::TryParse(deep).has_value());
  ReadOptions small;
  // The text is only 401 bytes long, but its 200 elements take more than 1024 bytes once built.
  // The default budget accepts it.
  small.MemoryBudget = 1024;
  std::string wide = "[";
  for (int i = 0; i < 200; ++i) wide += i ? ",1" : "1";
  wide += "]";
  EXPECT_FALSE(Element::TryParse(wide, small).has_value());
  EXPECT_TRUE(Element::TryParse(wide).has_value());
}

}  // namespace
}  // namespace tavrin::json

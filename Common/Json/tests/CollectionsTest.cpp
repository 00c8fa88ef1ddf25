// Collection shapes: lists with null elements, insertion-ordered maps and sets, integer keys, the
// sorted map, null versus empty, lists of records read in blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Common/Json/Json.h"

namespace tavrin::jsontest {

// Writes records full of collections to exact JSON texts, reads them back, and checks which texts
// are refused. Holder has a member for each collection shape; a test fills those it needs, and the
// null ones stay out of the expected text. The OrderedMap check skips JSON and compares the map
// with a plain vector after random changes. Step stands apart because its block reading is
// switched on by a specialisation placed before its contract is defined, and its test follows
// records that outlive the list they came from.
enum class Access : std::int32_t { NoAccess = 0, Read = 1, Write = 3 };

// The creation value, two zero bytes, is "AAA=" in Base64. It shows up whenever a text has no
// DerivedBytes member, which tells a missing member from a null one.
struct Key {
  std::optional<Bytes> DerivedBytes = Bytes(2, 0);
};
TAVRIN_JSON_CONTRACT(Key);
TAVRIN_JSON_CONTRACT(Key) {
  // The Secret mark leaves Write as it is, but WriteForLog puts "***" in place of the Base64 text.
  static const auto& info =
      json::RecordContract<Key>("Key").Member("DerivedBytes", &Key::DerivedBytes, json::Secret).Build();
  return info;
}

struct Holder {
  std::optional<std::vector<std::optional<std::string>>> Names;
  std::optional<std::vector<std::uint64_t>> Ids;
  std::optional<OrderedMap<std::int32_t, Access>> AccessPerGroup;
  std::optional<OrderedMap<std::uint64_t, std::uint32_t>> Revisions;
  std::optional<OrderedMap<std::string, std::optional<std::string>>> Texts;
  std::optional<OrderedMap<std::uint64_t, UInt128>> MD5s;
  std::optional<OrderedMap<std::string, std::optional<std::vector<std::uint64_t>>>> Lists;
  std::optional<OrderedSet<std::uint64_t>> Set;
  std::optional<std::vector<std::shared_ptr<Key>>> Keys;
  std::vector<std::int32_t> Always;  // never null: always written
};
TAVRIN_JSON_CONTRACT(Holder);
TAVRIN_JSON_CONTRACT(Holder) {
  // Members are written in the order they are added here, so the expected literals below depend on
  // this sequence.
  static const auto& info = json::RecordContract<Holder>("Holder")
                                .Member("Names", &Holder::Names)
                                .Member("Ids", &Holder::Ids)
                                .Member("AccessPerGroup", &Holder::AccessPerGroup)
                                .Member("Revisions", &Holder::Revisions)
                                .Member("Texts", &Holder::Texts)
                                .Member("MD5s", &Holder::MD5s)
                                .Member("Lists", &Holder::Lists)
                                .Member("Set", &Holder::Set)
                                .Member("Keys", &Holder::Keys)
                                .Member("Always", &Holder::Always)
                                .Build();
  return info;
}

TEST(Collections, NullIsLeftOutEmptyIsWritten) {
  Holder h;
  // Every optional member is null here, so only the plain vector remains, written as an empty
  // list.
  EXPECT_EQ(json::Write(h), R"({"Always":[]})");
  h.Names.emplace();
  h.Ids.emplace();
  h.AccessPerGroup.emplace();
  h.Set.emplace();
  EXPECT_EQ(json::Write(h), R"({"Names":[],"Ids":[],"AccessPerGroup":{},"Set":[],"Always":[]})");
  Holder back = json::Read<Holder>(json::Write(h));
  ASSERT_TRUE(back.Names && back.Ids && back.AccessPerGroup && back.Set);
  EXPECT_TRUE(back.Names->empty());
  // An explicit null gives the same state as a member left out.
  Holder nulls = json::Read<Holder>(R"({"Names":null,"AccessPerGroup":null,"Set":null})");
  EXPECT_FALSE(nulls.Names);
  EXPECT_FALSE(nulls.AccessPerGroup);
  EXPECT_FALSE(nulls.Set);
  // A plain vector has no null state, so null is refused instead of being read as an empty list.
  EXPECT_THROW(json::Read<Holder>(R"({"Always":null})"), json::JsonException);
}

TEST(Collections, ElementsAreNeverLeftOut) {
  Holder h;
  // Leaving a null element out would shift the ones after it, so unlike a null member it is
  // written as null.
  h.Names = std::vector<std::optional<std::string>>{"a", std::nullopt, "b"};
  h.Ids = std::vector<std::uint64_t>{0, 0, 7};
  h.Keys = std::vector<std::shared_ptr<Key>>{nullptr, std::make_shared<Key>()};
  EXPECT_EQ(json::Write(h),
            R"({"Names":["a",null,"b"],"Ids":[0,0,7],"Keys":[null,{"DerivedBytes":"AAA="}],"Always":[]})");
  Holder back = json::Read<Holder>(json::Write(h));
  EXPECT_EQ(back.Names, h.Names);
  EXPECT_EQ(back.Ids, h.Ids);
  // Keys holds pointers, and comparing the vectors would compare addresses. The size and the null
  // element are checked instead.
  ASSERT_EQ(back.Keys->size(), 2u);
  EXPECT_FALSE(back.Keys->at(0));
  // An element type without a null state refuses null. The next two texts show that an object or a
  // single value is not taken for a list.
  EXPECT_THROW(json::Read<Holder>(R"({"Ids":[1,null]})"), json::JsonException);
  EXPECT_THROW(json::Read<Holder>(R"({"Ids":{}})"), json::JsonException);
  EXPECT_THROW(json::Read<Holder>(R"({"Names":"a"})"), json::JsonException);
  EXPECT_EQ(json::WriteForLog(h),
            R"({"Names":["a",null,"b"],"Ids":[0,0,7],"Keys":[null,{"DerivedBytes":"***"}],"Always":[]})");
}

TEST(Collections, MapsKeepInsertionOrderAndWriteIntegerKeys) {
  Holder h;
  // The keys go in as 5, -1, 2, so sorting in either direction would change the text. The enum
  // values are written as their numbers, 3, 1 and 0.
  h.AccessPerGroup.emplace();
  (*h.AccessPerGroup)[5] = Access::Write;
  (*h.AccessPerGroup)[-1] = Access::Read;
  (*h.AccessPerGroup)[2] = Access::NoAccess;
  h.Revisions.emplace();
  (*h.Revisions)[18446744073709551615ull] = 7;
  (*h.Revisions)[5] = 0;
  // The names are in neither alphabetical nor byte order, and one holds a non-ASCII letter and a
  // plus sign, which are escaped in names just as in values.
  h.Texts.emplace();
  (*h.Texts)["z"] = "last";
  (*h.Texts)["A"] = std::nullopt;
  (*h.Texts)["\xC3\xA9+"] = "";
  h.MD5s.emplace();
  (*h.MD5s)[1] = 123;
  EXPECT_EQ(json::Write(h), R"({"AccessPerGroup":{"5":3,"-1":1,"2":0},"Revisions":{"18446744073709551615":7,"5":0},)"
                            R"("Texts":{"z":"last","A":null,"\u00E9\u002B":""},"MD5s":{"1":123},"Always":[]})");
  Holder back = json::Read<Holder>(json::Write(h));
  EXPECT_EQ(back.AccessPerGroup, h.AccessPerGroup);
  EXPECT_EQ(back.Revisions, h.Revisions);
  EXPECT_EQ(back.Texts, h.Texts);
  EXPECT_TRUE(*back.MD5s->Find(1) == 123);
}

TEST(Collections, MapKeysOnRead) {
  Holder h = json::Read<Holder>(R"({"Revisions":{"05":7,"5":8,"6":1},"Texts":{"a":"1","A":"2","a":"3"}})");
  ASSERT_EQ(h.Revisions->size(), 2u);
  EXPECT_EQ(*h.Revisions->Find(5), 8u);  // "05" is key 5; the later member wins, in its first place
  EXPECT_EQ(h.Revisions->begin()->first, 5u);
  ASSERT_EQ(h.Texts->size(), 2u);  // keys are case-sensitive
  EXPECT_EQ(**h.Texts->Find("a"), "3");
  // A key has to be a whole integer that fits its type: trailing characters, a fraction, an empty
  // name, a leading space, a minus sign on an unsigned key and one past the 64-bit or 32-bit
  // maximum all fail. The last three texts have good keys and bad values: 4294967296 is one past
  // the 32-bit range, null has no place in a plain integer, and a quoted number is not a number
  // here.
  for (const char* bad :
       {R"({"Revisions":{"5x":1}})", R"({"Revisions":{"5.0":1}})", R"({"Revisions":{"":1}})",
        R"({"Revisions":{"-1":1}})", R"({"Revisions":{"18446744073709551616":1}})",
        R"({"AccessPerGroup":{"2147483648":1}})", R"({"AccessPerGroup":{" 1":1}})", R"({"Revisions":{"1":4294967296}})",
        R"({"Revisions":{"1":null}})", R"({"MD5s":{"1":"123"}})"})
    EXPECT_THROW(json::Read<Holder>(bad), json::JsonException) << bad;
  Holder n = json::Read<Holder>(R"({"AccessPerGroup":{"-2147483648":5}})");
  // The key is spelled as a subtraction because 2147483648 does not fit a 32-bit int literal. The
  // value 5 matches no enumerator, yet it is read and kept as a number.
  EXPECT_EQ(*n.AccessPerGroup->Find(-2147483647 - 1), static_cast<Access>(5));
}

// A map's look-ups agree with its entries through growth, overwrites and erasures, in insertion
// order, whether the keys' hashes are spread or all the same (every key probes past the others).
struct SameHash {
  std::size_t operator()(std::uint64_t) const { return 7; }
};
template <class Map>
void CheckAgainstEntries(std::size_t keys, std::size_t rounds) {
  Map map;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> expected;  // in insertion order
  // The fixed seed repeats the same sequence of operations on every run, so a failure can be
  // reproduced.
  std::mt19937_64 random(11);
  for (std::size_t round = 0; round < rounds; ++round) {
    // Keys that share their low bits, as sequential ids and identical hashes do.
    const std::uint64_t key = (random() % keys) << 32;
    // Searched before the map changes, so it holds the state both branches compare with or update.
    // The iterator stays valid because only the map is touched before it is used.
    const auto at = std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first == key; });
    // About a quarter of the rounds erase, often a key that is absent, so the result of erase is
    // checked both ways.
    if (random() % 4 == 0) {
      EXPECT_EQ(map.erase(key), at != expected.end());
      if (at != expected.end()) expected.erase(at);
    } else {
      const auto value = static_cast<std::uint32_t>(round);
      // An overwrite keeps the entry's place, while a key erased earlier and inserted again goes
      // to the end. The vector below follows the same two rules.
      map.InsertOrAssign(key, value);
      if (at != expected.end())
        at->second = value;
      else
        expected.emplace_back(key, value);
    }
  }
  ASSERT_EQ(map.size(), expected.size());
  EXPECT_TRUE(std::equal(map.begin(), map.end(), expected.begin(), expected.end()));
  // Goes over every key that could have been drawn, so absent keys are looked up as well as
  // present ones. The shift binds tighter than the comparison in the search.
  for (std::uint64_t k = 0; k < keys; ++k) {
    const auto at = std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first == k << 32; });
    const std::uint32_t* found = map.Find(k << 32);
    ASSERT_EQ(found != nullptr, at != expected.end()) << k;
    if (found) {
      EXPECT_EQ(*found, at->second) << k;
    }
  }
  // Reserving room for four times the keys must change neither the copy's entries nor its
  // look-ups.
  Map copy = map;
  copy.reserve(keys * 4);
  EXPECT_TRUE(copy == map);
  for (const auto& [key, value] : expected) EXPECT_EQ(*copy.Find(key), value);
  map.clear();
  // Asks for a key that was present before clear, or for 0 if nothing was left. The insertion
  // after it shows that a cleared map can be filled again.
  EXPECT_FALSE(map.contains(expected.empty() ? 0 : expected.front().first));
  map[3] = 4;
  EXPECT_EQ(*map.Find(3), 4u);
}

TEST(Collections, MapLookUpsFollowGrowthOverwritesAndErasures) {
  CheckAgainstEntries<OrderedMap<std::uint64_t, std::uint32_t>>(3000, 20000);
  // With one hash for all keys a look-up may have to pass every other entry, so the counts are
  // much smaller to keep the run short.
  CheckAgainstEntries<OrderedMap<std::uint64_t, std::uint32_t, SameHash>>(300, 2000);
}

TEST(Collections, MapOfListsNullVersusEmpty) {
  Holder h;
  h.Lists.emplace();
  (*h.Lists)["none"] = std::nullopt;
  (*h.Lists)["empty"] = std::vector<std::uint64_t>{};
  (*h.Lists)["one"] = std::vector<std::uint64_t>{1};
  // A null map value is written, because leaving it out would lose its key.
  EXPECT_EQ(json::Write(h), R"({"Lists":{"none":null,"empty":[],"one":[1]},"Always":[]})");
  EXPECT_EQ(json::Read<Holder>(json::Write(h)).Lists, h.Lists);
}

TEST(Collections, SetDropsRepeats) {
  // The first occurrence fixes the place: 3,1,3,2,1 becomes 3,1,2, which is not sorted.
  Holder h = json::Read<Holder>(R"({"Set":[3,1,3,2,1]})");
  EXPECT_EQ(json::Write(h), R"({"Set":[3,1,2],"Always":[]})");
}

TEST(Collections, SortedMapWritesAscendingKeys) {
  std::map<std::int32_t, Key> keys;
  keys[3].DerivedBytes = Bytes{3};
  keys[1].DerivedBytes = Bytes{1};
  // A null member is left out of its record, but the record stays under its key, as an empty
  // object.
  keys[-2].DerivedBytes = std::nullopt;
  EXPECT_EQ(json::Write(keys), R"({"-2":{},"1":{"DerivedBytes":"AQ=="},"3":{"DerivedBytes":"Aw=="}})");
  // The text lists 3 before 1, yet iteration starts at 1 because std::map orders by key. Records 3
  // and 2 name no member and so keep the two zero bytes, seen as "AAA=" when written.
  auto back = json::Read<std::map<std::int32_t, Key>>(R"({"3":{},"1":{"DerivedBytes":"AQ=="},"2":{}})");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back.begin()->first, 1);
  EXPECT_FALSE(back[3].DerivedBytes.has_value() && back[3].DerivedBytes->size() != 2);  // creation value kept
  EXPECT_EQ(json::Write(back),
            R"({"1":{"DerivedBytes":"AQ=="},"2":{"DerivedBytes":"AAA="},"3":{"DerivedBytes":"AAA="}})");
}

TEST(Collections, TopLevelCollections) {
  EXPECT_EQ(json::Write(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(json::Read<std::vector<std::string>>(R"(["x"])"), std::vector<std::string>{"x"});
  // Null at the top level needs a type that can hold it: the optional list comes back empty, while
  // the plain list on the next line throws.
  EXPECT_FALSE(json::Read<std::optional<std::vector<std::string>>>("null"));
  EXPECT_THROW(json::Read<std::vector<std::string>>("null"), json::JsonException);
  EXPECT_THROW(json::Read<std::vector<std::string>>(R"([null])"), json::JsonException);
}

// Read in blocks, and holds lists of its own kind.
struct Step {
  std::int32_t N = 0;
  std::optional<std::vector<std::shared_ptr<Step>>> Inner;
};
TAVRIN_JSON_CONTRACT(Step);
}  // namespace tavrin::jsontest
// The namespace is closed first because a template of tavrin::json cannot be specialised from
// inside tavrin::jsontest. The specialisation also has to come before any use that would
// instantiate the general template.
template <>
inline constexpr bool tavrin::json::ReadInBlocks<tavrin::jsontest::Step> = true;
namespace tavrin::jsontest {
TAVRIN_JSON_CONTRACT(Step) {
  static const auto& info =
      json::RecordContract<Step>("Step").Member("N", &Step::N).Member("Inner", &Step::Inner).Build();
  return info;
}

// A list longer than every block size, with nulls and a list of the same kind inside one element,
// then a short list at the same depth: each element is its own record, nulls stay null, and a
// record outlives the list it was read with.
TEST(Collections, ListsReadInBlocksHoldEachRecordOnce) {
  std::string text = "[";
  for (int i = 0; i < 150; ++i) {
    if (i > 0) text += ",";
    if (i == 2 || i == 50) {
      text += "null";
    } else if (i == 70) {
      // This element breaks the N = i + 1 pattern with 70, and its inner list has six places, the
      // third of them null.
      text += R"({"N":70,"Inner":[{"N":1000},{"N":1001},null,{"N":1003},{"N":1004},{"N":1005}]})";
    } else {
      text += R"({"N":)" + std::to_string(i + 1) + "}";
    }
  }
  text += "]";
  // The one-record list follows the long one at the same depth, so anything left over from the
  // first would show in its size or value.
  const std::string lists = "[" + text + R"(,[{"N":7}]])";
  auto read = json::Read<std::vector<std::vector<std::shared_ptr<Step>>>>(lists);
  EXPECT_EQ(json::Write(read), lists);
  ASSERT_EQ(read.size(), 2u);
  ASSERT_EQ(read[0].size(), 150u);
  for (int i = 0; i < 150; ++i) {
    const auto& step = read[0][static_cast<std::size_t>(i)];
    ASSERT_EQ(step == nullptr, i == 2 || i == 50) << i;
    if (step) {
      EXPECT_EQ(step->N, i == 70 ? 70 : i + 1);
    }
  }
  ASSERT_EQ(read[1].size(), 1u);
  EXPECT_EQ(read[1][0]->N, 7);
  // Changing one record must leave both neighbours alone: index 9 still holds 10 and index 11
  // holds 12.
  read[0][10]->N = -1;
  EXPECT_EQ(read[0][9]->N, 10);
  EXPECT_EQ(read[0][11]->N, 12);

  std::shared_ptr<Step> kept = read[0][70];
  std::shared_ptr<Step> inner = kept->Inner->at(5);
  // After this only kept and inner own what they point to, and both must stay readable with their
  // values.
  read.clear();
  EXPECT_EQ(kept->N, 70);
  EXPECT_EQ(kept->Inner->size(), 6u);
  EXPECT_EQ(inner->N, 1005);

  // Read again into a list that holds records: they are replaced, not reused.
  std::vector<std::shared_ptr<Step>> again{kept};
  // Since kept still shares the old record, its unchanged N and the different pointer at index 70
  // show that a new record was made.
  json::ReadInto(text, again);
  EXPECT_EQ(again.size(), 150u);
  EXPECT_EQ(kept->N, 70);
  EXPECT_NE(again[70], kept);

  // Each record counts against the read's budget.
  json::ReadOptions tight;
  // The text holds 148 records in the outer list and 5 in the inner one. These 153 need more than
  // the room for 150, so the read fails.
  tight.MemoryBudget = 150 * sizeof(Step);
  EXPECT_THROW(json::Read<std::vector<std::shared_ptr<Step>>>(text, tight), json::JsonException);
}

}  // namespace tavrin::jsontest

/*
 * Checks how change lists, their operations and attachments are read from JSON and written back,
 * and how the strings inside them are stored. Beyond equal values, several tests compare string
 * addresses: operation names and pooled names must be one shared object, while file paths may sit
 * inside the value, on the heap or in a block shared by several operations. The path test then
 * drops the change list to show that copied, moved and held operations keep their values. Most of
 * the JSON cases build their own input, and a sample change list serves the golden and lookup
 * tests.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/tests/HistoryRecordTestSupport.h"

namespace tavrin {
namespace {

using histtest::Contains;
using histtest::ExpectGoldenRoundTrip;
using histtest::ReadError;

// Inverting zero sets all 128 bits, which gives 340282366920938463463374607431768211455, the
// largest value that the MD5 tests use.
UInt128 MaxUInt128() { return ~UInt128(0); }

// Builds a new change list on each call, so a test can change its copy freely. The first operation
// is plain; the second carries a move end whose UID, 79, is not the RUID of either operation. The
// lookup test depends on that difference.
std::shared_ptr<ChangeList> SampleChangeList() {
  auto cl = std::make_shared<ChangeList>();
  cl->R = "Game";
  cl->B = "main";
  cl->U = "alice";
  cl->W = "alice-ws";
  cl->D = "Fix the build";
  cl->T = 638400000000000000ull;
  cl->Id = 1042;
  auto add = std::make_shared<ChangeList::Operation>();
  add->Op = OpStringConverter::Find("add");
  add->F = "/src/a.cpp";
  add->RUID = 77;
  add->R = 1;
  add->FS = 120;
  add->MD5 = 5;
  auto move = std::make_shared<ChangeList::Operation>();
  move->Op = OpStringConverter::Find("delete");
  move->Obliterate = true;
  move->F = "/src/old.cpp";
  move->RUID = 78;
  move->R = 3;
  // The move information is filled in the order branch, file, UID, revision. Revision -1 is chosen
  // because it must be written, while 0 is left out.
  move->MD = std::make_shared<ChangeList::MoveInformation>(ChangeList::MoveInformation{"main", "/src/new.cpp", 79, -1});
  cl->O->push_back(add);
  cl->O->push_back(move);
  return cl;
}

TEST(ChangeListJson, GoldenForms) {
  ExpectGoldenRoundTrip(ChangeList{}, R"({"O":[]})");
  ExpectGoldenRoundTrip(
      *SampleChangeList(),
      R"({"R":"Game","B":"main","U":"alice","W":"alice-ws","D":"Fix the build","T":638400000000000000,)"
      R"("O":[{"Op":"add","F":"/src/a.cpp","RUID":77,"R":1,"FS":120,"MD5":"5"},)"
      R"({"Op":"delete","Obliterate":true,"F":"/src/old.cpp","RUID":78,"R":3,)"
      R"("MD":{"Branch":"main","File":"/src/new.cpp","UID":79,"Revision":-1}}],"Id":1042})");
  // A move end with revision 0 leaves it out; an operation at its defaults is an empty object.
  ExpectGoldenRoundTrip(ChangeList::MoveInformation{"b", "/f", 0, 0}, R"({"Branch":"b","File":"/f"})");
  ExpectGoldenRoundTrip(ChangeList::Operation{}, "{}");
  // Size and Timestamp stay at 0 and are missing from the expected text. The largest MD5 shows
  // that the full 128 bits survive as a decimal string.
  ChangeListAttachment att;
  att.CLID = 9;
  att.Key = "notes.txt";
  att.OriginalFilename = "Notes.txt";
  att.MD5 = MaxUInt128();
  att.User = "bob";
  ExpectGoldenRoundTrip(att, R"({"CLID":9,"Key":"notes.txt","OriginalFilename":"Notes.txt",)"
                             R"("MD5":"340282366920938463463374607431768211455","User":"bob"})");
}

TEST(ChangeListJson, ReadingDefaultsAndNulls) {
  ChangeList empty = json::Read<ChangeList>("{}");
  ASSERT_TRUE(empty.O);
  EXPECT_TRUE(empty.O->empty());
  EXPECT_FALSE(empty.R);
  EXPECT_FALSE(empty.D);
  EXPECT_EQ(empty.T, 0u);
  EXPECT_EQ(empty.Id, 0u);
  // A null list and an absent one differ: null leaves O without a list, while {} above gives an
  // empty one. Code that goes through O has to check for it first.
  EXPECT_FALSE(json::Read<ChangeList>(R"({"O":null,"R":null})").O);
  // The back reference is never written and an input member of that name is skipped.
  auto op = json::Read<ChangeList::Operation>(R"({"OwnerChangeList":{"Id":5},"op":"edit"})");
  EXPECT_EQ(op.Op, "edit");
  EXPECT_TRUE(op.OwnerChangeList.expired());
}

TEST(ChangeListJson, OperationNamesAreExactAndShared) {
  for (std::string_view name : FileOperationNames::All) {
    auto a = json::Read<ChangeList::Operation>(R"({"Op":")" + std::string(name) + R"("})");
    auto b = json::Read<ChangeList::Operation>(R"({"Op":")" + std::string(name) + R"("})");
    EXPECT_EQ(a.Op, name);
    // Equal text would not be enough here. Both reads and the lookup must return the very same
    // string object, so that operation names aren't stored again for each operation.
    EXPECT_EQ(a.Op.Identity(), b.Op.Identity()) << name;
    EXPECT_EQ(a.Op.Identity(), OpStringConverter::Find(name).Identity());
  }
  EXPECT_FALSE(json::Read<ChangeList::Operation>(R"({"Op":null})").Op);
  // Member names ignore case, as "op" in the previous test shows, but the operation name itself
  // doesn't: "Add" is an error. Find reports the same text by returning nothing.
  EXPECT_TRUE(Contains(ReadError<ChangeList::Operation>(R"({"Op":"Add"})"), "Unknown file operation 'Add'."));
  EXPECT_TRUE(Contains(ReadError<ChangeList::Operation>(R"({"Op":"rdip"})"), "Unknown file operation 'rdip'."));
  EXPECT_TRUE(Contains(ReadError<ChangeList::Operation>(R"({"Op":3})"), "Expected string value"));
  EXPECT_FALSE(OpStringConverter::Find("Add"));
  // Near misses: a name's first letter, a prefix, one letter more or changed, no letter at all.
  for (std::string_view wrong : {"", "a", "ad", "addd", "edi", "lockk", "movf", "xyz",
                                 "\xC3\xA9"
                                 "dit",
                                 "{add"})
    EXPECT_FALSE(OpStringConverter::Find(wrong)) << wrong;
}

TEST(ChangeListJson, Md5ReadsFromStringOrNumber) {
  struct Case {
    const char* Json;
    UInt128 Value;
  };
  // Strings may have blanks around the digits and a plus sign. The bare 39-digit number must keep
  // each digit, so it can't pass through a 64-bit integer or a double on the way.
  const Case ok[] = {
      {R"({"MD5":"5"})", 5},
      {R"({"MD5":5})", 5},
      {R"({"MD5":" +255 "})", 255},
      {R"({"MD5":"340282366920938463463374607431768211455"})", MaxUInt128()},
      {R"({"MD5":340282366920938463463374607431768211455})", MaxUInt128()},
  };
  for (const Case& c : ok) EXPECT_TRUE(json::Read<ChangeList::Operation>(c.Json).MD5 == c.Value) << c.Json;

  struct Bad {
    const char* Json;
    const char* Message;
  };
  // Values of the wrong kind and text that isn't a decimal number give different messages. The
  // last two rows are one above the maximum and must fail, not wrap round to 0, whether quoted or
  // not.
  const Bad bad[] = {
      {R"({"MD5":true})", "Expected a UInt128 string or number, got True."},
      {R"({"MD5":null})", "Expected a UInt128 string or number, got Null."},
      {R"({"MD5":"0xFF"})", "Invalid UInt128 value '0xFF'."},
      {R"({"MD5":"1.5"})", "Invalid UInt128 value '1.5'."},
      {R"({"MD5":"-3"})", "Invalid UInt128 value '-3'."},
      {R"({"MD5":""})", "Invalid UInt128 value ''."},
      {R"({"MD5":"340282366920938463463374607431768211456"})",
       "Invalid UInt128 value '340282366920938463463374607431768211456'."},
      {R"({"MD5":340282366920938463463374607431768211456})",
       "Invalid UInt128 value '340282366920938463463374607431768211456'."},
  };
  for (const Bad& c : bad) {
    const std::string error = ReadError<ChangeList::Operation>(c.Json);
    EXPECT_TRUE(Contains(error, c.Message)) << c.Json << " -> " << error;
  }
  // Zero is left out; any other value is written as a decimal string.
  ChangeList::Operation op;
  EXPECT_EQ(json::Write(op), "{}");
  op.MD5 = 5;
  EXPECT_EQ(json::Write(op), R"({"MD5":"5"})");
}

TEST(ChangeListJson, NamesArePooledPerKind) {
  // R and B hold the same text on purpose, so a pool shared by both kinds would show up as equal
  // addresses below.
  const auto a = json::Read<ChangeList>(R"({"R":"PoolRepo","B":"PoolRepo","U":"PoolUser","W":"PoolWs"})");
  const auto b = json::Read<ChangeList>(R"({"R":"PoolRepo","B":"PoolRepo","U":"PoolUser","W":"PoolWs"})");
  EXPECT_EQ(a.R.Identity(), b.R.Identity());
  EXPECT_EQ(a.B.Identity(), b.B.Identity());
  EXPECT_EQ(a.U.Identity(), b.U.Identity());
  EXPECT_EQ(a.W.Identity(), b.W.Identity());
  // The same text read as a branch comes from the branch pool, not the repository pool.
  EXPECT_NE(a.R.Identity(), a.B.Identity());
  // Interning the text directly must give the address that the reader stored, which proves that
  // both use the same branch pool.
  EXPECT_EQ(a.B.Identity(), BranchStrings::Pool().Intern("PoolRepo").Identity());
  // An empty name is not shared.
  const auto e1 = json::Read<ChangeList>(R"({"R":""})");
  const auto e2 = json::Read<ChangeList>(R"({"R":""})");
  // This has to stop the test on failure, because the next lines dereference the name.
  ASSERT_TRUE(e1.R && e2.R);
  EXPECT_EQ(*e1.R, "");
  EXPECT_NE(e1.R.Identity(), e2.R.Identity());
  // Names hold strings only.
  EXPECT_TRUE(Contains(ReadError<ChangeList>(R"({"U":12})"), "Expected string value"));
  EXPECT_TRUE(Contains(ReadError<ChangeList>(R"({"W":["x"]})"), "Expected string value"));
  EXPECT_TRUE(Contains(ReadError<ChangeList>(R"({"B":{}})"), "Expected string value"));
}

TEST(ChangeListJson, PoolIsSharedAcrossThreads) {
  // The vector gets its full size before the threads start and isn't resized, so each thread can
  // write to its own slot without a lock.
  std::vector<const std::string*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] {
      // Many reads per thread make it more likely that they overlap in the pool. The slot keeps
      // the address from the last read, which is only compared later and not dereferenced.
      for (int n = 0; n < 200; ++n) {
        auto cl = json::Read<ChangeList>(R"({"W":"ThreadedWorkspace"})");
        seen[i] = cl.W.Identity();
      }
    });
  // All threads must be joined before the slots are read, since nothing else orders the writes
  // before the comparison.
  for (auto& t : threads) t.join();
  for (const std::string* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(ChangeListJson, ArraysOfChangeLists) {
  EXPECT_EQ(json::Write(json::Read<ChangeListArray>("[]")), "[]");
  EXPECT_FALSE(json::Read<std::optional<ChangeListArray>>("null"));
  // A null element stays in its place as a null pointer, so code that walks the array must expect
  // one. The second element had no O when read and gains an empty one when written.
  const auto withNull = json::Read<ChangeListArray>(R"([null,{"Id":3}])");
  ASSERT_EQ(withNull.size(), 2u);
  EXPECT_EQ(withNull[0], nullptr);
  EXPECT_EQ(withNull[1]->Id, 3u);
  EXPECT_EQ(json::Write(withNull), R"([null,{"O":[],"Id":3}])");
}

// Operation paths across the ways they are kept: inside the value, on the heap, and in the block
// their operations were read in (past the first few operations). Each path is read from its JSON
// form, written back the same, and keeps its value in a copy or a move of its operation that
// outlives the change list and its blocks.
TEST(ChangeListJson, OperationPathsKeepTheirValuesInAndOutOfTheirBlocks) {
  const std::string longPath = "/" + std::string(300, 'p') + ".bin";
  struct PathCase {
    const char* member;  // the member's JSON, or empty when left out
    std::optional<std::string> path;
  };
  // The fifteen- and sixteen-byte paths lie on either side of a common small-string limit. A
  // left-out path and a null one both give no value, unlike the empty string in the first row. The
  // escaped row needs a surrogate pair joined into one four-byte UTF-8 character.
  const std::vector<PathCase> cases = {
      {R"("F":"")", ""},
      {R"("F":"/a")", "/a"},
      {R"("F":"/fifteen-bytes.")", "/fifteen-bytes."},
      {R"("F":"/sixteen-bytes..")", "/sixteen-bytes.."},
      {"", std::nullopt},
      {R"("F":null)", std::nullopt},
      {R"("F":"/dir/q\"b\\s\u00e9\t\ud83d\ude00.txt")", "/dir/q\"b\\s\xC3\xA9\t\xF0\x9F\x98\x80.txt"},
      {R"("F":"/データ/とても長いファイルの名前.txt")", "/データ/とても長いファイルの名前.txt"},
  };
  std::string text = R"({"O":[)";
  ChangeList expected;
  constexpr std::size_t kOperations = 90;  // one by one, then blocks of 4, 16 and 64
  for (std::size_t i = 0; i < kOperations; ++i) {
    // The eight cases and the long path form a cycle of nine, so 80 % 9 = 8 picks the long path
    // and 88 % 9 = 7 the Japanese one. The reference keeps the temporary made here alive until the
    // end of the loop body.
    const PathCase& c = i % 9 == 8 ? PathCase{nullptr, longPath} : cases[i % 9];
    if (i > 0) text += ",";
    text += "{";
    text += c.member != nullptr ? std::string(c.member) : R"("F":")" + longPath + "\"";
    // A left-out path leaves the text ending in an open brace, and then RUID must not be preceded
    // by a comma. RUID is the index plus one, so it is never 0 and is always written.
    text += std::string(text.back() == '{' ? "" : ",") + R"("RUID":)" + std::to_string(i + 1) + "}";
    auto op = std::make_shared<ChangeList::Operation>();
    op->F = c.path;
    op->RUID = i + 1;
    expected.O->push_back(op);
  }
  text += "]}";

  ChangeList read = json::Read<ChangeList>(text);
  ASSERT_EQ(read.O->size(), kOperations);
  // The output is compared with that of the expected list, not with the input text, because a null
  // path is read but left out when written.
  EXPECT_EQ(json::Write(read), json::Write(expected));
  for (std::size_t i = 0; i < kOperations; ++i) {
    const auto& op = *read.O->at(i);
    EXPECT_EQ(op.F, expected.O->at(i)->F) << i;
    EXPECT_EQ(op.F.ToOptional(), expected.O->at(i)->F.ToOptional()) << i;
    EXPECT_EQ(op.RUID, i + 1);
  }
  // Long paths of operations past the first few live in their block.
  EXPECT_FALSE(read.O->at(0)->F.IsBorrowed());
  EXPECT_TRUE(read.O->at(80)->F.IsBorrowed());
  EXPECT_TRUE(read.O->at(88)->F.IsBorrowed());  // a long name in UTF-8
  EXPECT_TRUE(read.O->at(1)->F.IsInline());

  // These take a copy, a move and an assignment out of the list, plus one shared pointer, before
  // the list is dropped. The three values must own their text by then; the pointer instead keeps
  // its operation alive.
  ChangeList::Operation copied = *read.O->at(80);
  ChangeList::Operation moved = std::move(*read.O->at(89));
  ChangeList::Operation assigned;
  assigned = *read.O->at(87);
  const std::shared_ptr<ChangeList::Operation> held = read.O->at(71);
  // Replacing the list releases its operations, apart from the one still held. From here on, a
  // path that still pointed into a released block would be invalid.
  read = ChangeList{};
  EXPECT_FALSE(copied.F.IsBorrowed());
  EXPECT_FALSE(moved.F.IsBorrowed());
  EXPECT_EQ(copied.F, expected.O->at(80)->F);
  EXPECT_EQ(moved.F, longPath);
  EXPECT_EQ(assigned.F, expected.O->at(87)->F);
  EXPECT_EQ(held->F, longPath);  // its block is held with it
  // Index 71 gives 71 % 9 = 8, hence the long path, and a RUID of 72.
  EXPECT_EQ(json::Write(*held), R"({"F":")" + longPath + R"(","RUID":72})");
}

TEST(ChangeListRecord, ContainsOperationForFileUID) {
  const auto cl = SampleChangeList();
  EXPECT_TRUE(cl->ContainsOperationForFileUID(77));
  EXPECT_TRUE(cl->ContainsOperationForFileUID(78));
  EXPECT_FALSE(cl->ContainsOperationForFileUID(79));  // only the move end names it
  // Without a list the answer must be false and not a crash, even for UID 0, the value an unset
  // RUID would have.
  ChangeList none;
  none.O.reset();
  EXPECT_FALSE(none.ContainsOperationForFileUID(0));
}

TEST(ChangeListJson, AttachmentEnvelope) {
  ChangeListAttachment att;
  att.CLID = 12;
  att.Key = "log.txt";
  att.OriginalFilename = "log.txt";
  att.Size = 1000;
  att.MD5 = 123;
  att.User = "carol";
  att.Timestamp = 638400000000000000ull;
  // The helper hands back the record it read, so the hash and time stamp can be checked as values
  // too. The pointer is asserted first because both checks dereference it.
  auto back = histtest::EnvelopeRoundTrip(att, "TavrinSCM.ChangeListAttachment");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->MD5 == 123);
  EXPECT_EQ(back->Timestamp, 638400000000000000ull);
}

}  // namespace
}  // namespace tavrin

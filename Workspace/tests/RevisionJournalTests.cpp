// The revision journal's file: records read back from where a reader stands, a record cut short
// or damaged ends the journal and is cut off by the next writer, a new generation sends readers
// back to the tables, and one stat tells whether anything changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Workspace/store/RevisionJournal.h"
#include "Workspace/tests/WorkspaceTestSupport.h"

namespace tavrin::workspacetest {
namespace {

using Entry = RevisionJournalEntry;

std::string ReadJournalBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
using Kind = RevisionJournalEntry::Kind;

class RevisionJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = MakeTempDir("journal"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  std::string Path() const { return (folder_ / "revisions.journal").string(); }

  fs::path folder_;
};

const std::vector<Entry> kFirst = {{Kind::Revision, 7, 3}, {Kind::WriteTime, 7, 638000000000000001}};
const std::vector<Entry> kSecond = {
    {Kind::NotAtLatest, 9, 0}, {Kind::LinkChangeLists, 42, 1005}, {Kind::RevisionErased, 7, 0}};

TEST_F(RevisionJournalTest, RecordsReadBackFromWhereAReaderStands) {
  RevisionJournal writer(Path());
  const RevisionJournal::Position none;
  const auto first = writer.Append(none, kFirst, true);
  const auto second = writer.Append(first, kSecond, false);
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_EQ(first.generation, second.generation);

  RevisionJournal reader(Path());
  const auto whole = reader.ReadSince(none);
  EXPECT_TRUE(whole.restarted) << "a reader that stood nowhere reads the whole journal";
  std::vector<Entry> all = kFirst;
  all.insert(all.end(), kSecond.begin(), kSecond.end());
  EXPECT_EQ(whole.entries, all);
  EXPECT_EQ(whole.end.offset, second.offset);
  EXPECT_EQ(whole.end.sequence, 2u);
  EXPECT_FALSE(whole.tornTail);

  const auto after = reader.ReadSince(first);
  EXPECT_FALSE(after.restarted);
  EXPECT_EQ(after.entries, kSecond);
  EXPECT_TRUE(reader.ReadSince(second).entries.empty());

  EXPECT_FALSE(reader.ChangedSince(second)) << "one stat: nothing new";
  EXPECT_TRUE(reader.ChangedSince(first));
  EXPECT_TRUE(reader.ChangedSince(none));
}

TEST_F(RevisionJournalTest, ARecordCutShortOrDamagedEndsTheJournalUntilTheNextWriterCutsItOff) {
  struct Case {
    std::string name;
    std::function<void(std::string&, std::uint64_t end)> damage;
  };
  const Case cases[] = {
      {"cut short", [](std::string& bytes, std::uint64_t end) { bytes.resize(end + 11); }},
      {"a byte changed", [](std::string& bytes, std::uint64_t end) { bytes[end + 20] ^= 0x40; }},
      {"a length beyond the file", [](std::string& bytes, std::uint64_t end) { bytes[end + 3] = 0x7f; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path());
    RevisionJournal journal(Path());
    const auto first = journal.Append({}, kFirst, true);
    journal.Append(first, kSecond, true);
    std::string bytes = ReadJournalBytes(Path());
    c.damage(bytes, first.offset);
    WriteFile(Path(), bytes);

    const auto read = RevisionJournal(Path()).ReadSince({});
    EXPECT_EQ(read.entries, kFirst);
    EXPECT_TRUE(read.tornTail);
    EXPECT_EQ(read.end.offset, first.offset);

    // The next writer stands where the whole records end: its record follows them.
    const auto next = journal.Append(read.end, kSecond, true);
    EXPECT_EQ(next.sequence, 2u);
    std::vector<Entry> all = kFirst;
    all.insert(all.end(), kSecond.begin(), kSecond.end());
    const auto again = RevisionJournal(Path()).ReadSince({});
    EXPECT_EQ(again.entries, all);
    EXPECT_FALSE(again.tornTail);
  }
}

TEST_F(RevisionJournalTest, AWriterBehindAnotherIsRefusedAndCutsNothingOff) {
  // Two owners of one journal, each at the position it last wrote: the second is behind the first.
  RevisionJournal one(Path()), two(Path());
  const auto start = one.Append({}, kFirst, true);
  const auto twoAt = two.ReadSince({}).end;
  const auto oneAt = one.Append(start, kSecond, true);
  const std::vector<Entry> third = {{Kind::Revision, 8, 5}};
  EXPECT_THROW(two.Append(twoAt, third, true), std::runtime_error);
  std::vector<Entry> all = kFirst;
  all.insert(all.end(), kSecond.begin(), kSecond.end());
  EXPECT_EQ(RevisionJournal(Path()).ReadSince({}).entries, all) << "the other's record is still there";
  // Past the other's record, the file is cut short: a writer whose position lies beyond it is refused too.
  std::string bytes = ReadJournalBytes(Path());
  WriteFile(Path(), bytes.substr(0, start.offset - 3));
  EXPECT_THROW(one.Append(oneAt, third, true), std::runtime_error);
  WriteFile(Path(), bytes);

  // Having read what the other wrote, it appends after it.
  const auto read = two.ReadSince(twoAt);
  EXPECT_EQ(read.entries, kSecond);
  const auto twoNext = two.Append(read.end, third, true);
  EXPECT_EQ(twoNext.sequence, 3u);
  all.insert(all.end(), third.begin(), third.end());
  EXPECT_EQ(RevisionJournal(Path()).ReadSince({}).entries, all);
}

TEST_F(RevisionJournalTest, ANewGenerationSendsReadersBackToTheTables) {
  RevisionJournal journal(Path());
  const auto first = journal.Append({}, kFirst, true);
  const auto restarted = journal.Restart(first);
  EXPECT_NE(restarted.generation, first.generation);
  EXPECT_EQ(restarted.sequence, first.sequence) << "the tables hold everything up to the last record";
  EXPECT_EQ(RevisionJournal::Length(restarted), RevisionJournal::kHeaderBytes);

  RevisionJournal reader(Path());
  EXPECT_TRUE(reader.ChangedSince(first));
  const auto read = reader.ReadSince(first);
  EXPECT_TRUE(read.restarted);
  EXPECT_TRUE(read.entries.empty());
  EXPECT_EQ(read.end.generation, restarted.generation);

  // A writer that missed the new generation is refused rather than replacing it (records another
  // process appended to it would go); read first, it appends to that generation.
  const auto appendedByOther = journal.Append(restarted, kFirst, true);
  EXPECT_THROW(journal.Append(first, kSecond, true), std::runtime_error);
  EXPECT_EQ(RevisionJournal(Path()).ReadSince({}).entries, kFirst);
  const auto caughtUp = reader.ReadSince(first);
  EXPECT_EQ(caughtUp.end.offset, appendedByOther.offset);
  const auto stale = journal.Append(caughtUp.end, kSecond, true);
  EXPECT_EQ(stale.generation, restarted.generation);
  std::vector<Entry> both = kFirst;
  both.insert(both.end(), kSecond.begin(), kSecond.end());
  EXPECT_EQ(RevisionJournal(Path()).ReadSince({}).entries, both);

  // No journal, or one whose header is not a journal's, reads as none.
  WriteFile(Path(), "not a journal at all, no");
  const auto foreign = RevisionJournal(Path()).ReadSince({});
  EXPECT_TRUE(foreign.restarted);
  EXPECT_TRUE(foreign.entries.empty());
  fs::remove(Path());
  EXPECT_TRUE(RevisionJournal(Path()).ReadSince({}).entries.empty());
  EXPECT_TRUE(reader.ChangedSince(stale)) << "a journal that went is a change";
}

}  // namespace
}  // namespace tavrin::workspacetest

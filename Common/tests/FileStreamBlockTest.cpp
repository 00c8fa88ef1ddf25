// JSON form of the transfer-block records, and the MD5 value form used for file identity.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "Common/Json/Json.h"
#include "Common/Json/TypeRegistry.h"
#include "Common/base/TransportRecords.h"
#include "Common/crypto/Md5.h"
#include "Common/files/FileStreamBlock.h"
#include "Common/files/UtilsFiles.h"
#include "Common/tests/FileStreamTestSupport.h"
#include "Common/tests/TestProcess.h"
#include "TestSupport/Sanitizers.h"

namespace tavrin {
namespace {

using testing::MakeSegment;

// A fresh record leaves out absent members and zeroes alike, so an empty segment is just "{}".
// Segments is the exception: a new block starts with an empty list rather than an absent one, and
// an empty list is still written.
TEST(FileStreamBlockJson, FreshRecordsWriteOnlyWhatIsSet) {
  EXPECT_EQ(json::Write(FileStreamBlock{}), R"({"Segments":[]})");
  EXPECT_EQ(json::Write(FileStreamBlock::Segment{}), "{}");
  EXPECT_EQ(json::Write(FTFile{}), "{}");

  FTFile file;
  file.Filename = "docs/readme.md";
  // The largest unsigned 64-bit value, 2^64 - 1. A writer that went through a signed or floating
  // type on the way would lose or change it. Revision below does the same for 32 bits.
  file.FUID = 18446744073709551615ull;
  EXPECT_EQ(json::Write(file), R"({"Filename":"docs/readme.md","FUID":18446744073709551615})");
  file.Revision = 4294967295u;
  // Size is signed, and -1 counts as set: it is written as it stands, not dropped like an unset
  // member.
  file.Size = -1;
  EXPECT_EQ(json::Write(file),
            R"({"Filename":"docs/readme.md","FUID":18446744073709551615,"Revision":4294967295,"Size":-1})");
}

TEST(FileStreamBlockJson, FullBlockGolden) {
  FileStreamBlock block;
  block.Data = Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};  // DataUsed 4: all ten bytes are still written
  block.DataUsed = 4;
  block.LastBlock = true;
  block.BlockId = 7;
  // The arguments are name, piece number, piece count, offset in the data and size, and the name
  // goes into both F and FWR. Offset 0 is why the first segment in the golden text has no DP,
  // while the third shows DP 3.
  auto first = MakeSegment("a/b.txt", 1, 2, 0, 3);
  first.FWR = "A/B.txt";
  first.R = 12;
  block.Segments->push_back(first);
  block.Segments->push_back(std::nullopt);
  block.Segments->push_back(MakeSegment("c", 2, 2, 3, 1));
  const std::string golden = R"({"Data":"AAECAwQFBgcICQ==","DataUsed":4,"LastBlock":true,"BlockId":7,"Segments":[)"
                             R"({"F":"a/b.txt","FWR":"A/B.txt","R":12,"I":1,"C":2,"DS":3},null,)"
                             R"({"F":"c","FWR":"c","I":2,"C":2,"DP":3,"DS":1}]})";
  EXPECT_EQ(json::Write(block), golden);

  const auto back = json::Read<FileStreamBlock>(golden);
  ASSERT_TRUE(back.Data.has_value());
  EXPECT_EQ(*back.Data, *block.Data);
  EXPECT_EQ(back.DataUsed, 4);
  EXPECT_TRUE(back.LastBlock);
  EXPECT_EQ(back.BlockId, 7);
  ASSERT_TRUE(back.Segments.has_value());
  ASSERT_EQ(back.Segments->size(), 3u);
  EXPECT_FALSE((*back.Segments)[1].has_value());
  // Writing the block that was read must give the same text again, which also covers the members
  // not compared one by one above, such as FWR and R.
  EXPECT_EQ(json::Write(back), golden);
}

TEST(FileStreamBlockJson, DefaultsReadBackAndNullsClear) {
  const auto zero = json::Read<FileStreamBlock>(R"({"Segments":[{"F":"x","I":1,"C":1}]})");
  EXPECT_FALSE(zero.LastBlock);
  EXPECT_EQ(zero.BlockId, 0);
  EXPECT_EQ(zero.DataUsed, 0);
  EXPECT_FALSE(zero.Data.has_value());
  ASSERT_EQ(zero.Segments->size(), 1u);
  // The writer drops a zero DP, so the reader has to take a missing one as 0, or a first segment
  // would not survive the round trip.
  EXPECT_EQ((*zero.Segments)[0]->DP, 0);
  EXPECT_FALSE((*zero.Segments)[0]->FWR.has_value());

  // An absent list keeps the constructor's empty list; a JSON null makes it absent.
  EXPECT_EQ(json::Read<FileStreamBlock>("{}").Segments->size(), 0u);
  EXPECT_FALSE(json::Read<FileStreamBlock>(R"({"Segments":null,"Data":null})").Segments.has_value());
  // Names match ignoring case; unknown members are skipped.
  const auto loose = json::Read<FileStreamBlock>(R"({"blockid":3,"LASTBLOCK":true,"Extra":{"a":[1]}})");
  EXPECT_EQ(loose.BlockId, 3);
  EXPECT_TRUE(loose.LastBlock);
}

// Each text has one fault: bad base64, a number in quotes, null for a plain bool, an object for a
// list, a number too large and a trailing comma. Read throws for them and TryRead gives nullopt,
// so neither hands out a half-filled block.
TEST(FileStreamBlockJson, MalformedTextsFailAsAWhole) {
  for (const char* text : {R"({"Data":"not base64!"})", R"({"DataUsed":"4"})", R"({"LastBlock":null})",
                           R"({"Segments":{}})", R"({"Segments":[{"I":2147483648}]})", R"({"BlockId":1,})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(json::Read<FileStreamBlock>(text), json::JsonException);
    EXPECT_FALSE(json::TryRead<FileStreamBlock>(text).has_value());
  }
}

TEST(FileStreamBlockJson, PurposeIsANumber) {
  EXPECT_EQ(json::Write(FileTransferContractPurpose::StashMetadata), "3");
  EXPECT_EQ(json::Write(std::vector<FileTransferContractPurpose>{FileTransferContractPurpose::RepositoryFile,
                                                                 FileTransferContractPurpose::ChangeListMetadata}),
            "[0,2]");
  EXPECT_EQ(json::Read<FileTransferContractPurpose>("1"), FileTransferContractPurpose::Stash);
  EXPECT_EQ(static_cast<int>(json::Read<FileTransferContractPurpose>("77")), 77);  // unnamed values read
  EXPECT_THROW(json::Read<FileTransferContractPurpose>(R"("1")"), json::JsonException);
  // One more than a signed 32-bit integer holds. An unnamed value such as 77 is let through, but
  // one that does not fit is an error rather than being cut down.
  EXPECT_THROW(json::Read<FileTransferContractPurpose>("2147483648"), json::JsonException);
}

TEST(FileStreamBlockJson, EnvelopeNames) {
  RegisterBlockRecordJsonTypes();
  // Registering a second time must do no harm, so callers need not keep track of whether it has
  // been done.
  RegisterBlockRecordJsonTypes();
  FTFile file;
  file.Filename = "x";
  const auto wrapper = ObjectWrapper::Wrap(file);
  EXPECT_EQ(wrapper.ObjectType, "TavrinSCM.FTFile, TavrinSCM");
  EXPECT_EQ(wrapper.ObjectJson, R"({"Filename":"x"})");
  auto record = wrapper.Unwrap();
  // Unwrap returns a base record; the cast shows that the name in the envelope led back to the
  // right type, not merely to some record.
  auto* back = dynamic_cast<FTFile*>(record.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Filename, "x");
  EXPECT_NE(json::TypeRegistry::Resolve("TavrinSCM.FileStreamBlock, TavrinSCM"), nullptr);
}

// Both names must be present and not empty, and the length limit is inclusive: 4096 characters
// pass, 4097 fail.
TEST(FileStreamBlockSegment, Validate) {
  struct Case {
    std::optional<std::string> f, fwr;
    bool valid;
  };
  const Case cases[] = {
      {"a", "a", true},
      {std::string(4096, 'x'), std::string(4096, 'y'), true},
      {"", "a", false},
      {"a", "", false},
      {std::nullopt, "a", false},
      {"a", std::nullopt, false},
      {std::string(4097, 'x'), "a", false},
  };
  for (const auto& c : cases) {
    FileStreamBlock::Segment s;
    s.F = c.f;
    s.FWR = c.fwr;
    // Prints the lengths rather than names of thousands of characters; an absent name shows as 6,
    // the length of "<null>".
    EXPECT_EQ(s.Validate(), c.valid) << c.f.value_or("<null>").size() << " " << c.fwr.value_or("<null>").size();
  }
}

TEST(Md5Value, HalvesAreLittleEndianDigestBytes) {
  // MD5("") = d41d8cd98f00b204e9800998ecf8427e
  const UInt128 empty = Md5Of({});
  // The first eight digest bytes, d4 1d 8c d9 8f 00 b2 04, are read lowest byte first and form the
  // high half; the last eight form the low half in the same way. Swapping the halves or the byte
  // order would change every identity made from the value.
  EXPECT_EQ(static_cast<std::uint64_t>(empty >> 64), 0x04b2008fd98c1dd4ull);
  EXPECT_EQ(static_cast<std::uint64_t>(empty), 0x7e42f8ec980980e9ull);
  EXPECT_EQ(Md5DigestToHex(Md5UInt128ToDigest(empty)), "d41d8cd98f00b204e9800998ecf8427e");

  // Incremental feeding gives the one-shot value; Final starts over.
  const std::string text = "The quick brown fox jumps over the lazy dog";
  Md5Hasher hasher;
  // The 43 bytes fit into one 64-byte MD5 block, so the second call has to continue a partly
  // filled block instead of starting a new one.
  hasher.Update(text.data(), 10);
  hasher.Update(text.data() + 10, text.size() - 10);
  const UInt128 fox = hasher.Final();
  EXPECT_EQ(Md5DigestToHex(Md5UInt128ToDigest(fox)), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(hasher.Final(), empty);
  EXPECT_EQ(Md5DigestToUInt128(Md5UInt128ToDigest(fox)), fox);
}

TEST(Md5Value, MatchesFileRoutineAndMd5sum) {
  testing::TempDir dir;
  const auto path = dir.path() / "data.bin";
  testing::WriteBytes(path, testing::PatternBytes(5, 3 * 1024 * 1024 + 17));
  const auto ours = Md5OfFile(path.string());
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(*ours, Utils::CalculateMD5(path.string()));
  const auto md5sum = testing::RunProcess({"md5sum", path.string()});
  ASSERT_EQ(md5sum.exitCode, 0);
  // md5sum prints 32 hex digits and then the file name, so only the digits are compared.
  EXPECT_EQ(md5sum.out.substr(0, 32), Md5DigestToHex(Md5UInt128ToDigest(*ours)));
  EXPECT_FALSE(Md5OfFile((dir.path() / "missing").string()).has_value());
}

// Once a stream exists, 10 MiB blocks freed on other threads go back to the system even where
// the heap could not give them back (a small allocation made after each block stays alive): a
// server held hundreds of MiB of freed blocks that way.
TEST(FileStreamBuffersMemory, FreedBlocksAreGivenBackToTheSystem) {
  if (testsupport::kSanitizedMemory) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory for a while";
  // Held until the end of the test, so that the threads allocate and free their blocks while a
  // stream exists.
  FileStreamBuffers::StreamLease lease;
  const auto resident = [] {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t pages = 0;
    statm >> size >> pages;
    // The second number in statm is the resident size in pages.
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  };
  constexpr std::size_t kBlock = 10 * 1024 * 1024;
  { Bytes first(kBlock, 1); }  // a mapped block freed: the C library's threshold would rise past it
  const std::size_t before = resident();
  // Lives outside the threads so that the small allocations outlast them. Each thread touches only
  // its own element, so no lock is needed.
  std::vector<std::vector<Bytes>> kept(4);
  std::vector<std::thread> threads;
  for (auto& small : kept)
    threads.emplace_back([&small] {
      for (int i = 0; i < 3; ++i) {
        // Filling the block with ones touches its pages, which makes them resident; untouched
        // memory would not show in the measurement.
        Bytes block(kBlock, 1);
        small.emplace_back(64, 1);  // above the block, alive after it is freed
      }
    });
  for (auto& thread : threads) thread.join();
  // The threads free 4 * 3 * 10 = 120 MiB in all. The allowance of 8 MiB is less than one block,
  // so even a single block kept back fails the test.
  EXPECT_LT(resident(), before + 8 * 1024 * 1024);
}

}  // namespace
}  // namespace tavrin

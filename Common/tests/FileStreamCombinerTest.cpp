// FileStreamCombiner: rebuilding trees from split blocks, backups of files in progress, refused
// segment paths, malformed blocks and cancelling.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include "Common/crypto/Md5.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/files/FileStreamCombiner.h"
#include "Common/files/FileStreamSplitter.h"
#include "Common/files/UtilsPaths.h"
#include "Common/tests/FileStreamTestSupport.h"
#include "Common/tests/TestProcess.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::MakeSegment;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
constexpr std::int64_t MiB = 1024 * 1024;

// DataUsed covers the whole of the data and LastBlock stays unset. Tests that need a block
// contradicting itself change it afterwards, and the end of a stream is told to the combiner by
// Finish or SetNoMoreBlocks.
FileStreamBlock MakeBlock(std::int64_t id, const std::string& data,
                          std::vector<std::optional<FileStreamBlock::Segment>> segments) {
  FileStreamBlock block;
  block.BlockId = id;
  block.Data = Bytes(data.begin(), data.end());
  block.DataUsed = static_cast<std::int64_t>(data.size());
  block.Segments = std::move(segments);
  return block;
}

// Paths relative to the folder, subfolders included. As a set it can be compared without regard to
// the order of the directory walk, and any leftover temporary or backup file shows up as an extra
// name.
std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.insert(fs::relative(entry.path(), folder).generic_string());
  return names;
}

// Lowers the process's file-size limit so that writes beyond it fail (EFBIG) instead of raising
// SIGXFSZ; restores both on destruction.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // The signal is ignored before the limit is lowered, since its default action ends the
    // process. Both settings belong to the whole process, so they also reach the threads on which
    // the combiner writes.
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit changes; a process without privileges may raise it again up to the
    // untouched hard limit, which the destructor relies on.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The reverse of the constructor's order: the limit goes back first, so no write can meet the
    // low limit with the old handler in place.
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t previousHandler_;
};

// A gate the block-written callback can wait at.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(m_);
    // Set under the lock and before waiting, so a test that calls WaitUntilReached later still
    // sees that the callback arrived.
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void WaitUntilReached() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return reached_; });
  }
  void Open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Both flags stay set once set. Neither side can miss the other whichever comes first, and a
  // Wait after Open passes straight through; a second stop therefore needs a second gate.
  bool reached_ = false, open_ = false;
};

// A whole tree of mixed sizes plus many small files goes through a splitter and a combiner and
// comes out identical; files that existed at the destination are replaced, no companions remain.
TEST(FileStreamCombiner, LargeTreeRoundTripIsIdentical) {
  TempDir dir;
  const fs::path source = dir.path() / "src", target = dir.path() / "dst";
  std::vector<std::string> files;
  std::map<std::string, std::int64_t> sizes;
  // Every file gets its own seed, so data that ended up in the wrong file would not match by
  // chance.
  auto add = [&](const std::string& name, std::int64_t size, std::uint64_t seed) {
    testing::WritePatternFile(source / name, seed, static_cast<std::size_t>(size));
    files.push_back(name);
    sizes[name] = size;
  };
  std::uint64_t seed = 100;
  std::int64_t total = 0;
  // Sizes at the edges: empty, a single byte, just below and exactly 4096, and one byte to either
  // side of 10 MiB, followed by two files that need several pieces.
  for (std::int64_t size : {std::int64_t{0}, std::int64_t{1}, std::int64_t{4095}, std::int64_t{4096}, 10 * MiB - 1,
                            10 * MiB, 10 * MiB + 1, 23 * MiB + 5, 31 * MiB}) {
    add("edge/size_" + std::to_string(size) + ".bin", size, ++seed);
    total += size;
  }
  // The fixed seed gives the same sizes on each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937_64 random(42);
  // Ends on the total, not on a number of files: files of up to 6 MiB are added until the tree
  // reaches 200 MiB.
  for (int k = 0; total < 200 * MiB; ++k) {
    const std::int64_t size = std::uniform_int_distribution<std::int64_t>(1024, 6 * MiB)(random);
    add("mixed/m" + std::to_string(k % 7) + "/file" + std::to_string(k) + ".dat", size, ++seed);
    total += size;
  }
  for (int k = 0; k < 10000; ++k) {
    const std::int64_t size = std::uniform_int_distribution<std::int64_t>(0, 3000)(random);
    add("small/d" + std::to_string(k % 100) + "/f" + std::to_string(k) + ".txt", size, ++seed);
    total += size;
  }
  // Earlier versions at the destination: one of one piece, one of several.
  WriteBytes(target / "edge/size_1.bin", "earlier version");
  WriteBytes(target / ("edge/size_" + std::to_string(31 * MiB) + ".bin"), "earlier version");

  FileStreamSplitter splitter;
  splitter.InitializeAndGo(source.string() + "/", files, FileStreamSplitter::kDefaultBlockSize, 15);
  FileStreamCombiner combiner;
  std::atomic<std::int64_t> callbacks{0};
  // Comparing the id with the count so far checks that blocks are reported once each and in order
  // from 0. The counter is atomic because the callback runs on the combiner's side while the test
  // thread pumps.
  combiner.SetBlockWrittenCallback([&](const FileStreamBlock& block) {
    EXPECT_EQ(block.BlockId, callbacks.load());
    ++callbacks;
  });
  // The callback has to be in place before this call starts the work. The second argument turns on
  // hashing, without which the MD5 table compared below would stay empty.
  combiner.Initialize(target.string() + "/", true);
  const std::int64_t blocks = testing::Pump(splitter, combiner);

  ASSERT_EQ(splitter.Status(), FileStreamStatus::Completed);
  ASSERT_EQ(combiner.Status(), FileStreamStatus::Completed) << combiner.ErrorText();
  EXPECT_EQ(combiner.Result(), ResultCode::Ok);
  EXPECT_EQ(combiner.FilesCompleted(), static_cast<std::int32_t>(files.size()));
  EXPECT_EQ(combiner.BytesWritten(), total);
  EXPECT_EQ(callbacks.load(), blocks);
  EXPECT_EQ(combiner.LastReceivedBlockId(), blocks - 1);
  EXPECT_EQ(combiner.LastWrittenBlockId(), blocks - 1);
  // The total divided by the block size, rounded up. It holds only if blocks are filled across
  // file borders, with just the last one short: 25 bytes in blocks of 10 would make (25 + 9) / 10
  // = 3. Starting a new block for each file would give more than 10000 here.
  EXPECT_EQ(blocks, (total + FileStreamSplitter::kDefaultBlockSize - 1) / FileStreamSplitter::kDefaultBlockSize);

  const auto md5s = combiner.Md5Table();
  EXPECT_EQ(md5s.size(), files.size());
  for (const auto& name : files) {
    const auto expected = Md5OfFile((source / name).string());
    ASSERT_TRUE(expected.has_value()) << name;
    const auto written = Md5OfFile((target / name).string());
    ASSERT_TRUE(written.has_value()) << name;
    ASSERT_EQ(*written, *expected) << name;
    // The table is looked up by the identifier made from the name, and must hold the value of the
    // source file, so both the written bytes and the recorded MD5 are checked.
    const UInt128* recorded = md5s.Find(Utils::GenerateUID(name));
    ASSERT_NE(recorded, nullptr) << name;
    ASSERT_EQ(*recorded, *expected) << name;
  }
  // A sample compared byte for byte and with the system's md5sum.
  for (const std::string& name : {files[0], files[2], files[7], files[8], files[20], files.back()}) {
    // The sample takes the empty file, the one of 4095 bytes, the two largest edge files, one of
    // the mixed files and the last small one.
    EXPECT_EQ(ReadBytes(target / name), ReadBytes(source / name)) << name;
    const auto sum = testing::RunProcess({"md5sum", (target / name).string()});
    ASSERT_EQ(sum.exitCode, 0);
    EXPECT_EQ(sum.out.substr(0, 32), Md5DigestToHex(Md5UInt128ToDigest(*Md5OfFile((source / name).string()))));
  }
  // Nothing but the transferred files at the destination.
  std::size_t regular = 0;
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    if (!entry.is_regular_file()) continue;
    ++regular;
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".backup")) << name;
  }
  EXPECT_EQ(regular, files.size());
}

// Refuses threads from the `refuseFrom`-th one on (counting from 0), as a system out of threads
// does; counts the threads asked for.
ThreadStarter RefusingFrom(std::size_t refuseFrom, std::shared_ptr<std::atomic<std::size_t>> asked) {
  // The starter is a std::function, which may be copied, so the count is shared through a pointer
  // that the test can also read.
  return [asked, refuseFrom](std::function<void()> body) {
    // The count goes up for refused threads too. With refuseFrom 1 the first call sees 0 and
    // starts its thread, the second sees 1 and throws; with 0 every call throws. The exception is
    // of the type and code std::thread itself uses when the system has no thread to give.
    if ((*asked)++ >= refuseFrom)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
}

// A transfer whose reader, writer or MD5 threads the system refuses (all of them, all from the
// second on, or from the sixth: some writers when the MD5 helpers had theirs) still writes every file
// whole with its MD5, over the earlier versions, and leaves nothing else.
TEST(FileStreamCombiner, TransfersGoOnWithTheHelperThreadsTheSystemGives) {
  TempDir dir;
  const fs::path source = dir.path() / "src";
  std::vector<std::string> files;
  std::uint64_t seed = 500;
  auto add = [&](const std::string& name, std::int64_t size) {
    testing::WritePatternFile(source / name, ++seed, static_cast<std::size_t>(size));
    files.push_back(name);
  };
  // Small files hashed by their writers, a larger one by a helper, one of several pieces.
  for (int k = 0; k < 300; ++k) add("small/d" + std::to_string(k % 3) + "/f" + std::to_string(k) + ".txt", k * 7);
  add("large/whole.bin", 3 * MiB + 5);
  add("large/pieces.bin", 23 * MiB + 11);

  // Far above the number of threads a transfer is expected to ask for, so this round runs without
  // refusals and serves as the comparison for the others.
  constexpr std::size_t kAll = 1000;
  for (const std::size_t refuseFrom : {kAll, std::size_t{5}, std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(refuseFrom);
    const fs::path target = dir.path() / ("dst" + std::to_string(refuseFrom));
    WriteBytes(target / "small/d0/f0.txt", "earlier version");
    WriteBytes(target / "large/pieces.bin", "earlier version");
    // Each side has its own count, made anew for each round, so threads started by the splitter do
    // not use up what the combiner is allowed.
    auto readersAsked = std::make_shared<std::atomic<std::size_t>>(0);
    auto helpersAsked = std::make_shared<std::atomic<std::size_t>>(0);
    FileStreamSplitter splitter;
    splitter.SetThreadStarter(RefusingFrom(refuseFrom, readersAsked));
    splitter.InitializeAndGo(source.string() + "/", files, FileStreamSplitter::kDefaultBlockSize, 15);
    FileStreamCombiner combiner;
    combiner.SetThreadStarter(RefusingFrom(refuseFrom, helpersAsked));
    combiner.Initialize(target.string() + "/", true);
    testing::Pump(splitter, combiner);

    ASSERT_EQ(splitter.Status(), FileStreamStatus::Completed);
    ASSERT_EQ(combiner.Status(), FileStreamStatus::Completed) << combiner.ErrorText();
    // Shows that both sides really went through the starter; otherwise a round would pass without
    // having refused anything.
    EXPECT_GT(readersAsked->load(), 0u);
    EXPECT_GT(helpersAsked->load(), 0u);
    EXPECT_EQ(combiner.FilesCompleted(), static_cast<std::int32_t>(files.size()));
    const auto md5s = combiner.Md5Table();
    EXPECT_EQ(md5s.size(), files.size());
    for (const auto& name : files) {
      ASSERT_EQ(ReadBytes(target / name), ReadBytes(source / name)) << name;
      const UInt128* recorded = md5s.Find(Utils::GenerateUID(name));
      ASSERT_NE(recorded, nullptr) << name;
      EXPECT_EQ(*recorded, *Md5OfFile((source / name).string())) << name;
    }
    std::size_t regular = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target)) regular += entry.is_regular_file() ? 1 : 0;
    // Each file is already known to exist, so an equal count means that no temporary file or
    // backup is left beside them.
    EXPECT_EQ(regular, files.size());
  }
}

// Piece 1 of 3 moves the earlier version aside; when piece 2 cannot be written the partial file
// is removed and the earlier version comes back.
TEST(FileStreamCombiner, FailedMultiPieceFileRestoresEarlierVersion) {
  struct Case {
    const char* name;
    bool realWriteError;  // else a segment that does not fit its block
  };
  for (const Case c : {Case{"bad segment", false}, Case{"write error", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir.path() / "root";
    WriteBytes(root / "doc.bin", "earlier version");
    // The backup's name is the file name followed by the identifier of the full path, not of the
    // path below the root, and then the ending.
    const std::string backupName =
        "doc.bin" + std::to_string(Utils::GenerateUID(root.string() + "/doc.bin")) + ".backup";

    FileStreamCombiner combiner;
    std::set<std::string> afterFirst;
    std::string partial;
    // Looks at the folder while block 0 has been written and block 1 has not been started. The two
    // results are read only after Finish, so they need no lock.
    combiner.SetBlockWrittenCallback([&](const FileStreamBlock& block) {
      if (block.BlockId != 0) return;
      afterFirst = Listing(root);
      partial = ReadBytes(root / "doc.bin");
    });
    std::optional<FileSizeLimit> limit;
    // Set before the combiner starts, and large enough for piece 1 of 32 KiB. Piece 2 adds 64 KiB
    // and would take the file to 96 KiB, past the limit of 64 KiB, so it fails after the earlier
    // version has been moved aside.
    if (c.realWriteError) limit.emplace(64 * 1024);
    combiner.Initialize(root.string() + "/", true);
    const std::string piece1 = PatternBytes(1, 32 * 1024), piece2 = PatternBytes(2, 64 * 1024);
    combiner.AddBlock(MakeBlock(0, piece1, {MakeSegment("doc.bin", 1, 3, 0, 32 * 1024)}));
    // Without the limit the second piece is spoiled instead: offset 1 plus 64 KiB ends one byte
    // beyond the block's data.
    if (c.realWriteError)
      combiner.AddBlock(MakeBlock(1, piece2, {MakeSegment("doc.bin", 2, 3, 0, 64 * 1024)}));
    else
      combiner.AddBlock(MakeBlock(1, piece2, {MakeSegment("doc.bin", 2, 3, 1, 64 * 1024)}));
    // Arrives after the failure. It must neither be written nor bring the file back to life.
    combiner.AddBlock(MakeBlock(2, "x", {MakeSegment("doc.bin", 3, 3, 0, 1)}));
    combiner.Finish();
    // Lifted only after Finish, so the limit applies to every write of the stream, and before the
    // checks, whose own output it should not touch.
    limit.reset();

    // In the middle of the transfer the partial file already stands under its final name, with the
    // earlier version kept next to it. A file of several pieces is therefore visible before it is
    // complete.
    EXPECT_EQ(afterFirst, (std::set<std::string>{"doc.bin", backupName}));
    EXPECT_EQ(partial, piece1);
    EXPECT_EQ(combiner.Status(), FileStreamStatus::Failed);
    EXPECT_EQ(combiner.Result(), ResultCode::FileTransferError);
    EXPECT_FALSE(combiner.ErrorText().empty());
    EXPECT_EQ(ReadBytes(root / "doc.bin"), "earlier version");
    EXPECT_EQ(Listing(root), std::set<std::string>{"doc.bin"});
    EXPECT_EQ(combiner.FilesCompleted(), 0);
    // The failed block counts as the last one written; block 2, dropped after the failure, does
    // not move the number on.
    EXPECT_EQ(combiner.LastWrittenBlockId(), 1);
    EXPECT_TRUE(combiner.Md5Table().empty());
  }
}

// A file of one piece whose write fails keeps its earlier version; files completed before stay.
TEST(FileStreamCombiner, FailedSingleFileKeepsEarlierVersion) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  WriteBytes(root / "one.bin", "earlier version");
  const std::string first = PatternBytes(3, 1000), big = PatternBytes(4, 256 * 1024);
  FileStreamCombiner combiner;
  {
    // Stays in force through Finish. The first file's 1000 bytes fit below 64 KiB and the second's
    // 256 KiB do not, so one block holds a file that completes and one that fails.
    FileSizeLimit limit(64 * 1024);
    combiner.Initialize(root.string() + "/", true);
    combiner.AddBlock(MakeBlock(
        0, first + big, {MakeSegment("first.bin", 1, 1, 0, 1000), MakeSegment("one.bin", 1, 1, 1000, 256 * 1024)}));
    combiner.Finish();
  }
  EXPECT_EQ(combiner.Status(), FileStreamStatus::Failed);
  EXPECT_EQ(combiner.Result(), ResultCode::FileTransferError);
  EXPECT_NE(combiner.ErrorText().find("Could not write"), std::string::npos) << combiner.ErrorText();
  EXPECT_EQ(ReadBytes(root / "one.bin"), "earlier version");
  EXPECT_EQ(ReadBytes(root / "first.bin"), first);
  EXPECT_EQ(Listing(root), (std::set<std::string>{"first.bin", "one.bin"}));
  EXPECT_EQ(combiner.FilesCompleted(), 1);
  // Counts the completed file alone; what was written of the failed one is left out.
  EXPECT_EQ(combiner.BytesWritten(), 1000);
}

// Segment paths that would leave the root are refused before anything is written.
TEST(FileStreamCombiner, TraversalSegmentsAreRefused) {
  // Refused by form, not by where the path would lead: "a/.." and "a/./b" stay inside the root and
  // are still in the list, as are empty parts, backslashes and drive letters. The string with a
  // zero byte is built with its length, since a plain literal would end at "a".
  const std::optional<std::string> refused[] = {"/etc/passwd",
                                                "../up.txt",
                                                "a/../../up.txt",
                                                "a/..",
                                                "..",
                                                ".",
                                                "./x",
                                                "a/./b",
                                                "a//b",
                                                "a/",
                                                "",
                                                "\\abs",
                                                "a\\..\\..\\up.txt",
                                                "..\\up.txt",
                                                "C:/x",
                                                "c:x",
                                                std::string("a\0b", 3),
                                                std::nullopt};
  for (const auto& path : refused) {
    // With one piece the segment is a whole file, with two it opens a file that stays in progress;
    // both ways must check the path first.
    for (std::int32_t pieces : {1, 2}) {
      SCOPED_TRACE(path.value_or("<null>") + " pieces " + std::to_string(pieces));
      TempDir dir;
      const fs::path root = dir.path() / "root";
      fs::create_directories(root);
      FileStreamCombiner combiner;
      combiner.Initialize(root.string() + "/", true);
      auto segment = MakeSegment("", 1, pieces, 0, 4);
      segment.F = path;
      combiner.AddBlock(MakeBlock(0, "evil", {segment}));
      combiner.Finish();
      EXPECT_EQ(combiner.Status(), FileStreamStatus::Failed);
      EXPECT_EQ(combiner.Result(), ResultCode::FileTransferError);
      // With two pieces the stream would fail anyway, because the second never comes. The text
      // shows that the path was the cause.
      EXPECT_NE(combiner.ErrorText().find("refused"), std::string::npos) << combiner.ErrorText();
      // Lists the folder above the root, so a file placed beside the root by a ".." would be seen
      // as well.
      EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"root"});
    }
  }

  // Names that merely contain dots are ordinary names.
  TempDir dir;
  FileStreamCombiner combiner;
  // No hashing here; three files of one byte each are cut from "abc" at offsets 0, 1 and 2.
  combiner.Initialize(dir.str() + "/", false);
  combiner.AddBlock(MakeBlock(
      0, "abc",
      {MakeSegment("..a", 1, 1, 0, 1), MakeSegment("a..b/.hidden", 1, 1, 1, 1), MakeSegment("x y/...", 1, 1, 2, 1)}));
  combiner.Finish();
  EXPECT_EQ(combiner.Status(), FileStreamStatus::Completed) << combiner.ErrorText();
  EXPECT_EQ(ReadBytes(dir.path() / "a..b/.hidden"), "b");
  EXPECT_EQ(ReadBytes(dir.path() / "x y/..."), "c");
}

// A symbolic link under the root is never followed out of it: a linked folder fails the segment,
// and a link at the target is replaced (one piece) or moved aside (several), never written through.
TEST(FileStreamCombiner, LinksOutOfTheRootAreNotFollowed) {
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "component walk" : "kernel");
    // The switch is static and applies to every combiner created afterwards, so each of the two
    // ways of opening paths gets the whole set of cases. It is set back at the end because it
    // would otherwise carry over into later tests.
    ConfinedFolder::UseComponentWalkForTesting(walk);
    TempDir dir;
    const fs::path root = dir.path() / "root", outside = dir.path() / "outside";
    WriteBytes(outside / "secret.txt", "secret");
    fs::create_directories(root);
    // Two links to the same folder outside, one with an absolute target and one with a relative
    // target that climbs out through "..".
    fs::create_directory_symlink(outside, root / "linked");
    fs::create_directory_symlink("../outside", root / "up");
    // A new file behind a link, a new file that would first need a folder made behind the link,
    // and a file that already exists there.
    for (const char* path : {"linked/new.txt", "linked/deeper/new.txt", "up/secret.txt"}) {
      for (std::int32_t pieces : {1, 2}) {
        SCOPED_TRACE(std::string(path) + " pieces " + std::to_string(pieces));
        FileStreamCombiner combiner;
        combiner.Initialize(root.string() + "/", true);
        combiner.AddBlock(MakeBlock(0, "evil", {MakeSegment(path, 1, pieces, 0, 4)}));
        combiner.Finish();
        EXPECT_EQ(combiner.Status(), FileStreamStatus::Failed);
        EXPECT_EQ(combiner.Result(), ResultCode::FileTransferError);
        // As with refused paths, the text tells the link apart from the failure that a missing
        // second piece would cause.
        EXPECT_NE(combiner.ErrorText().find("leads out of the folder"), std::string::npos) << combiner.ErrorText();
        EXPECT_EQ(Listing(outside), std::set<std::string>{"secret.txt"});
        EXPECT_EQ(ReadBytes(outside / "secret.txt"), "secret");
      }
    }

    // Here the link is the target itself rather than a folder on the way, and that is not an
    // error: the name lies inside the root, so the link gives way to the new file.
    fs::create_symlink(outside / "secret.txt", root / "one.txt");
    fs::create_symlink(outside / "secret.txt", root / "several.txt");
    FileStreamCombiner combiner;
    combiner.Initialize(root.string() + "/", true);
    // Of "onefirst", bytes 0 to 2 go to one.txt and bytes 3 to 7 begin several.txt, which the next
    // block completes to "firstlast".
    combiner.AddBlock(
        MakeBlock(0, "onefirst", {MakeSegment("one.txt", 1, 1, 0, 3), MakeSegment("several.txt", 1, 2, 3, 5)}));
    combiner.AddBlock(MakeBlock(1, "last", {MakeSegment("several.txt", 2, 2, 0, 4)}));
    combiner.Finish();
    ASSERT_EQ(combiner.Status(), FileStreamStatus::Completed) << combiner.ErrorText();
    EXPECT_EQ(ReadBytes(outside / "secret.txt"), "secret");
    // Comparing the contents alone would not do, since a read follows a link; this looks at the
    // name itself.
    EXPECT_FALSE(fs::is_symlink(root / "one.txt"));
    EXPECT_EQ(ReadBytes(root / "one.txt"), "one");
    EXPECT_FALSE(fs::is_symlink(root / "several.txt"));
    EXPECT_EQ(ReadBytes(root / "several.txt"), "firstlast");
  }
  ConfinedFolder::UseComponentWalkForTesting(false);
}

// The writes of a block run side by side, yet the block settles in segment order: a file named
// twice ends with its later version, the MD5 table follows the segments, and a failing segment
// fails the stream with the files before it completed and counted.
TEST(FileStreamCombiner, ParallelWritesSettleInSegmentOrder) {
  TempDir dir;
  constexpr int kFiles = 300;
  constexpr std::int64_t kSize = 100;
  std::string data;
  std::vector<std::optional<FileStreamBlock::Segment>> segments;
  for (int k = 0; k < kFiles; ++k) {
    // Files of alternating folders, then runs of one folder (written together by one writer).
    const std::string name =
        (k < 100 ? "d" + std::to_string(k % 7) : "run" + std::to_string(k / 40)) + "/f" + std::to_string(k);
    // The offset is the length of the data before this file's bytes are added, so the segment has
    // to be made before the append.
    segments.push_back(MakeSegment(name, 1, 1, static_cast<std::int64_t>(data.size()), kSize));
    data += PatternBytes(k, kSize);
  }
  // The same name twice in one block. If the writers settled in the order they finished, either
  // version could win.
  segments.push_back(MakeSegment("dup", 1, 1, static_cast<std::int64_t>(data.size()), 5));
  data += "first";
  segments.push_back(MakeSegment("dup", 1, 1, static_cast<std::int64_t>(data.size()), 6));
  data += "second";

  FileStreamCombiner combiner;
  combiner.Initialize(dir.str() + "/", true);
  combiner.AddBlock(MakeBlock(0, data, segments));
  combiner.Finish();
  ASSERT_EQ(combiner.Status(), FileStreamStatus::Completed) << combiner.ErrorText();
  // Both writes of "dup" count as completed files, giving 302, while the table has 301 entries
  // because they share one key.
  EXPECT_EQ(combiner.FilesCompleted(), kFiles + 2);
  EXPECT_EQ(ReadBytes(dir.path() / "dup"), "second");
  EXPECT_EQ(ReadBytes(dir.path() / "d3/f10"), PatternBytes(10, kSize));
  const auto table = combiner.Md5Table();
  ASSERT_EQ(table.size(), static_cast<std::size_t>(kFiles + 1));
  auto entry = table.begin();
  // Walks the table from its beginning: entries come in the order of the segments, not sorted by
  // identifier.
  for (int k = 0; k < kFiles; ++k, ++entry) ASSERT_EQ(entry->first, Utils::GenerateUID(*segments[k]->F)) << k;
  const std::string second = "second";
  // The entry after the 300 files is that of "dup", and it holds the MD5 of the later version.
  EXPECT_EQ(entry->second, Md5Of(std::span(reinterpret_cast<const std::uint8_t*>(second.data()), second.size())));

  // The same block into a folder where segment 170's target is a folder that cannot be replaced.
  TempDir failing;
  // The folder has something in it, so no file can be renamed over it. Number 170 lies inside a
  // run of one folder, run4 with the files 160 to 199, so the failure strikes in the middle of
  // files that are written together.
  fs::create_directories(failing.path() / *segments[170]->F / "occupied");
  FileStreamCombiner again;
  again.Initialize(failing.str() + "/", true);
  again.AddBlock(MakeBlock(0, data, segments));
  again.Finish();
  EXPECT_EQ(again.Status(), FileStreamStatus::Failed);
  EXPECT_EQ(again.Result(), ResultCode::FileTransferError);
  EXPECT_NE(again.ErrorText().find(*segments[170]->F), std::string::npos) << again.ErrorText();
  // The files 0 to 169 count, which makes 170 files and 17000 bytes. Files after the failing one
  // may already have been written side by side with it, but they must not be counted or entered in
  // the table.
  EXPECT_EQ(again.FilesCompleted(), 170);
  EXPECT_EQ(again.BytesWritten(), 170 * kSize);
  EXPECT_EQ(again.Md5Table().size(), 170u);
  for (int k = 0; k < 170; ++k) ASSERT_EQ(ReadBytes(failing.path() / *segments[k]->F), PatternBytes(k, kSize)) << k;
  // Does not compare the full list of names, as it is left open which files after the failing one
  // reached the disk; only temporary files must be gone.
  for (const auto& entry : fs::recursive_directory_iterator(failing.path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

// Blocks that do not describe their data fail the stream cleanly, restoring a file in progress.
TEST(FileStreamCombiner, MalformedBlocksFailCleanly) {
  struct Case {
    const char* name;
    std::function<FileStreamBlock()> make;
  };
  // Returns a function that builds the block when called, always with id 1 to follow block 0 and
  // with ten bytes of data to measure the segment against.
  auto withSegment = [](FileStreamBlock::Segment s) { return [s] { return MakeBlock(1, "0123456789", {s}); }; };
  // The offsets and sizes are checked against ten bytes: 6 + 5 = 11 is one too many, and 1 +
  // INT64_MAX would overflow if the two were simply added. A piece number must lie between 1 and
  // the count, and a first piece may not come while another file is incomplete.
  const Case cases[] = {
      {"beyond the data", withSegment(MakeSegment("b", 1, 1, 6, 5))},
      {"huge size", withSegment(MakeSegment("b", 1, 1, 1, INT64_MAX))},
      {"negative offset", withSegment(MakeSegment("b", 1, 1, -1, 2))},
      {"negative size", withSegment(MakeSegment("b", 1, 1, 0, -1))},
      {"piece 0", withSegment(MakeSegment("b", 0, 1, 0, 1))},
      {"piece after count", withSegment(MakeSegment("b", 3, 2, 0, 1))},
      {"new file before the last is complete", withSegment(MakeSegment("b", 1, 2, 0, 1))},
      {"beyond the filled part of a reused buffer",
       [] {
         // Bytes 2 to 7 lie within the ten bytes of the buffer but beyond the four in use. The
         // check has to go by DataUsed, or old bytes would end up in the file.
         auto block = MakeBlock(1, "0123456789", {MakeSegment("b", 1, 1, 2, 6)});
         block.DataUsed = 4;  // bytes 4.. are left over from an earlier block
         return block;
       }},
      {"null segment", [] { return MakeBlock(1, "0123456789", {std::nullopt}); }},
      {"no segment list",
       [] {
         auto block = MakeBlock(1, "0123456789", {});
         block.Segments.reset();
         return block;
       }},
      {"no data",
       [] {
         // The segment asks for no bytes at all, yet a block whose data is absent is still an
         // error.
         auto block = MakeBlock(1, "", {MakeSegment("b", 1, 1, 0, 0)});
         block.Data.reset();
         return block;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteBytes(dir.path() / "a", "earlier version");
    FileStreamCombiner combiner;
    combiner.Initialize(dir.str() + "/", true);
    combiner.AddBlock(MakeBlock(0, "new", {MakeSegment("a", 1, 2, 0, 3)}));  // a stays in progress
    combiner.AddBlock(c.make());
    combiner.Finish();
    EXPECT_EQ(combiner.Status(), FileStreamStatus::Failed);
    EXPECT_EQ(combiner.Result(), ResultCode::FileTransferError);
    // The first piece was written correctly, and the failure of the following block has to undo
    // it: the earlier version is back and its backup is gone.
    EXPECT_EQ(ReadBytes(dir.path() / "a"), "earlier version");
    EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"a"});
  }

  // A middle piece with no first piece.
  TempDir dir;
  FileStreamCombiner combiner;
  combiner.Initialize(dir.str() + "/", false);
  // Piece 2 of 3 with no file in progress has nothing to be added to. The folder must stay empty,
  // so no file is created for it either.
  combiner.AddBlock(MakeBlock(0, "x", {MakeSegment("a", 2, 3, 0, 1)}));
  combiner.Finish();
  EXPECT_EQ(combiner.Result(), ResultCode::FileTransferError);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The sender stopping in the middle of a file is no complete transfer.
TEST(FileStreamCombiner, EndingInsideAFileFailsAndRestores) {
  TempDir dir;
  WriteBytes(dir.path() / "a", "earlier version");
  FileStreamCombiner combiner;
  combiner.Initialize(dir.str() + "/", true);
  // The block itself is in order. Only Finish turns it into a failure, because piece 2 of 2 has
  // not arrived by then.
  combiner.AddBlock(MakeBlock(0, "new", {MakeSegment("a", 1, 2, 0, 3)}));
  combiner.Finish();
  EXPECT_EQ(combiner.Status(), FileStreamStatus::Failed);
  EXPECT_EQ(combiner.Result(), ResultCode::FileTransferError);
  EXPECT_EQ(ReadBytes(dir.path() / "a"), "earlier version");
  EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"a"});
}

// F says where a file is written and FWR under which identifier its MD5 is kept, so the two are
// given different folders here. Using F for the table would pass in tests where both are the same.
TEST(FileStreamCombiner, Md5TableIsKeyedByFwrIdentifier) {
  TempDir dir;
  const std::string one = "first file", two = PatternBytes(9, 3000);
  // The second round writes over the files of the first with hashing off: the files must come out
  // the same and only the table stays empty.
  for (bool hashing : {true, false}) {
    FileStreamCombiner combiner;
    combiner.Initialize(dir.str() + "/", hashing);
    auto s1 = MakeSegment("local/One.txt", 1, 1, 0, static_cast<std::int64_t>(one.size()));
    s1.FWR = "Repo/One.txt";
    // The 3000 bytes come as 1000 in the first block and 2000 in the second, so the MD5 has to be
    // carried from one block to the next.
    auto s2 = MakeSegment("local/two.bin", 1, 2, static_cast<std::int64_t>(one.size()), 1000);
    s2.FWR = "Repo/two.bin";
    auto s3 = MakeSegment("local/two.bin", 2, 2, 0, 2000);
    s3.FWR = "Repo/two.bin";
    combiner.AddBlock(MakeBlock(0, one + two.substr(0, 1000), {s1, s2}));
    combiner.AddBlock(MakeBlock(1, two.substr(1000), {s3}));
    combiner.Finish();
    ASSERT_EQ(combiner.Status(), FileStreamStatus::Completed) << combiner.ErrorText();
    EXPECT_EQ(combiner.FilesCompleted(), 2);
    EXPECT_EQ(ReadBytes(dir.path() / "local/two.bin"), two);
    const auto table = combiner.Md5Table();
    if (!hashing) {
      EXPECT_TRUE(table.empty());
      continue;
    }
    ASSERT_EQ(table.size(), 2u);
    const auto bytes = [](const std::string& s) {
      return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(table.begin()->first, Utils::GenerateUID("Repo/One.txt"));
    EXPECT_EQ(table.begin()->second, Md5Of(bytes(one)));
    ASSERT_NE(table.Find(Utils::GenerateUID("repo/TWO.bin")), nullptr);  // identifiers ignore case
    EXPECT_EQ(*table.Find(Utils::GenerateUID("Repo/two.bin")), Md5Of(bytes(two)));
  }
}

// A combiner waiting for blocks ends as soon as it is cancelled.
// Each whole file hashed by its writer is reported by that writer once it is closed, and may be
// moved within its folder there; larger files and files of several pieces are not reported.
TEST(FileStreamCombiner, WholeFilesWrittenAreReportedToTheirWriterCallback) {
  TempDir dir;
  // The small file is hashed by its writer. The one of 300 KiB is large enough to be hashed
  // elsewhere, and the third comes in two pieces, so only the first may be reported.
  const std::string small = "small file", large = PatternBytes(3, 300 * 1024), pieces = PatternBytes(4, 3000);
  const auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  struct Report {
    std::string name;
    std::int64_t size;
    UInt128 md5;
  };
  std::mutex lock;
  std::map<std::string, Report> reports;
  FileStreamCombiner combiner;
  combiner.SetWholeFileWrittenCallback(
      [&](const std::string& path, int folder, const std::string& name, const struct stat& info, UInt128 md5) {
        // Renames relative to the folder handed over, without building a full path. That it
        // succeeds shows the file already stands under its final name when the callback runs.
        ASSERT_EQ(::renameat(folder, name.c_str(), folder, (name + ".moved").c_str()), 0);
        // Files are written by several threads, so reports may come at the same time; the map
        // needs the lock.
        std::lock_guard guard(lock);
        reports[path] = Report{name, static_cast<std::int64_t>(info.st_size), md5};
      });
  combiner.Initialize(dir.str() + "/", true);
  // The third file's bytes start where the small and the large one end.
  const std::int64_t at = static_cast<std::int64_t>(small.size() + large.size());
  combiner.AddBlock(MakeBlock(
      0, small + large + pieces.substr(0, 1000),
      {MakeSegment("d/small.txt", 1, 1, 0, static_cast<std::int64_t>(small.size())),
       MakeSegment("large.bin", 1, 1, static_cast<std::int64_t>(small.size()), static_cast<std::int64_t>(large.size())),
       MakeSegment("pieces.bin", 1, 2, at, 1000)}));
  combiner.AddBlock(MakeBlock(1, pieces.substr(1000), {MakeSegment("pieces.bin", 2, 2, 0, 2000)}));
  combiner.Finish();
  ASSERT_EQ(combiner.Status(), FileStreamStatus::Completed) << combiner.ErrorText();
  ASSERT_EQ(reports.size(), 1u);
  const Report& report = reports.at("d/small.txt");
  EXPECT_EQ(report.name, "small.txt");
  EXPECT_EQ(report.size, static_cast<std::int64_t>(small.size()));
  EXPECT_EQ(report.md5, Md5Of(bytes(small)));
  // The combiner still completes although the file has left its name, so it does not go back to a
  // whole file after reporting it.
  EXPECT_EQ(ReadBytes(dir.path() / "d/small.txt.moved"), small);
  EXPECT_FALSE(fs::exists(dir.path() / "d/small.txt"));
  EXPECT_EQ(ReadBytes(dir.path() / "large.bin"), large);
  EXPECT_EQ(ReadBytes(dir.path() / "pieces.bin"), pieces);
}

// The owner may wait for the end in steps, doing other work between them: a step ends early
// once the thread has ended, and a combiner never started or already joined has nothing to wait for.
TEST(FileStreamCombiner, WaitingForTheEndInStepsSeesItOnceTheLastBlockIsWritten) {
  TempDir dir;
  FileStreamCombiner combiner;
  // Nothing has been started, so this returns true at once instead of waiting for a thread that
  // does not exist.
  EXPECT_TRUE(combiner.WaitUntilEnded(std::chrono::milliseconds(0)));
  Gate gate;
  combiner.SetBlockWrittenCallback([&](const FileStreamBlock&) { gate.Wait(); });
  combiner.Initialize(dir.str() + "/", true);
  combiner.AddBlock(MakeBlock(0, "abc", {MakeSegment("a", 1, 1, 0, 3)}));
  // Marks the end without waiting for it. This thread still has to open the gate, so waiting for
  // completion here would never return.
  combiner.SetNoMoreBlocks();
  gate.WaitUntilReached();
  EXPECT_FALSE(combiner.WaitUntilEnded(std::chrono::milliseconds(1)));  // held in the callback
  gate.Open();
  while (!combiner.WaitUntilEnded(std::chrono::milliseconds(5))) {
  }
  EXPECT_EQ(combiner.Status(), FileStreamStatus::Completed) << combiner.ErrorText();
  // Joins the thread that has already ended; the call after it covers the joined state, which
  // again has nothing to wait for.
  combiner.WaitForCompletion();
  EXPECT_TRUE(combiner.WaitUntilEnded(std::chrono::milliseconds(0)));
  EXPECT_EQ(ReadBytes(dir.path() / "a"), "abc");
}

TEST(FileStreamCombiner, CancelWhileWaitingForABlockReturnsPromptly) {
  TempDir dir;
  FileStreamCombiner combiner;
  combiner.Initialize(dir.str() + "/", true);
  // Gives the combiner's thread time to reach its wait for a first block, so that the cancel has
  // to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Runs on a thread of its own so that the test can put a limit on the wait.
  auto done = std::async(std::launch::async, [&] { combiner.CancelAndWaitForCompletion(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "cancel hangs";
  // A cancelled stream also ends as Failed; only the result code tells it from a real error.
  EXPECT_EQ(combiner.Status(), FileStreamStatus::Failed);
  EXPECT_EQ(combiner.Result(), ResultCode::FileTransferCanceled);
  combiner.AddBlock(MakeBlock(5, "x", {MakeSegment("late", 1, 1, 0, 1)}));  // dropped
  // The id is recorded even though the block is dropped, so the last received id does not prove
  // that anything was written.
  EXPECT_EQ(combiner.LastReceivedBlockId(), 5);
  EXPECT_FALSE(fs::exists(dir.path() / "late"));
}

// A receiver held back because too much waits to be written is released by the cancel; the
// file in progress gets its earlier version back.
TEST(FileStreamCombiner, CancelReleasesABlockedReceiver) {
  TempDir dir;
  WriteBytes(dir.path() / "a", "earlier version");
  FileStreamCombiner combiner;
  Gate gate;
  // Holding the combiner in the callback of block 0 keeps it from taking further blocks, so
  // whatever is added next stays in the queue.
  combiner.SetBlockWrittenCallback([&](const FileStreamBlock& block) {
    if (block.BlockId == 0) gate.Wait();
  });
  combiner.SetMaximumQueuedBytes(0);
  combiner.Initialize(dir.str() + "/", true);
  combiner.AddBlock(MakeBlock(0, "new", {MakeSegment("a", 1, 3, 0, 3)}));
  // Block 0 has to be off the queue before the next one is added. With a limit of 0 the following
  // AddBlock could otherwise be held back on this very thread, and nobody would be left to cancel.
  gate.WaitUntilReached();
  combiner.AddBlock(MakeBlock(1, "more", {MakeSegment("a", 2, 3, 0, 4)}));  // queued: now over the limit
  auto receiver =
      std::async(std::launch::async, [&] { combiner.AddBlock(MakeBlock(2, "end", {MakeSegment("a", 3, 3, 0, 3)})); });
  // Still waiting after 50 ms, which shows that the third block is held back by the one in the
  // queue.
  EXPECT_EQ(receiver.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Only asks for the end. Waiting for it here would not return, since the combiner's thread is
  // still held at the gate.
  combiner.Cancel();
  // The gate is still closed, so the queue cannot have emptied; it is the cancel that lets the
  // receiver go.
  ASSERT_EQ(receiver.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "AddBlock hangs";
  gate.Open();
  combiner.WaitForCompletion();
  EXPECT_EQ(combiner.Status(), FileStreamStatus::Failed);
  EXPECT_EQ(combiner.Result(), ResultCode::FileTransferCanceled);
  // Block 1 was queued but never written, and block 2 counts as received although it came in only
  // through the cancel.
  EXPECT_EQ(combiner.LastWrittenBlockId(), 0);
  EXPECT_EQ(combiner.LastReceivedBlockId(), 2);
  EXPECT_EQ(ReadBytes(dir.path() / "a"), "earlier version");
  EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"a"});
}

// Cancelling both ends of a running transfer stops it promptly.
TEST(FileStreamCombiner, CancelledTransferReturnsPromptly) {
  TempDir dir;
  std::vector<std::string> files;
  // Twelve files of 5 MiB make 60 MiB, or 15 blocks of 4 MiB. With 8 MiB allowed in the queue, the
  // transfer cannot be finished while block 1 is held.
  for (int k = 0; k < 12; ++k) {
    files.push_back("f" + std::to_string(k));
    WriteBytes(dir.path() / "src" / files.back(), PatternBytes(k, 5 * MiB));
  }
  FileStreamSplitter splitter;
  FileStreamCombiner combiner;
  Gate gate;
  combiner.SetBlockWrittenCallback([&](const FileStreamBlock& block) {
    if (block.BlockId == 1) gate.Wait();
  });
  combiner.SetMaximumQueuedBytes(8 * MiB);  // so that both ends are held back while block 1 waits
  splitter.InitializeAndGo((dir.path() / "src").string() + "/", files, 4 * MiB, 2);
  combiner.Initialize((dir.path() / "dst").string() + "/", true);
  auto pump = std::async(std::launch::async, [&] { return testing::Pump(splitter, combiner); });
  gate.WaitUntilReached();  // the transfer is under way, block 1 just written

  auto cancel = std::async(std::launch::async, [&] {
    // The splitter's end can be waited for, as nothing holds its threads at the gate. The combiner
    // is only told to stop, because its thread is still in the callback.
    splitter.CancelAndWaitForCompletion();
    combiner.Cancel();
  });
  ASSERT_EQ(cancel.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "cancel hangs";
  // Opened after both cancels are in place, so the combiner finds itself cancelled when it leaves
  // the callback instead of going on with the queue.
  gate.Open();
  ASSERT_EQ(pump.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "transfer hangs";
  combiner.WaitForCompletion();
  EXPECT_EQ(splitter.Result(), ResultCode::FileTransferCanceled);
  EXPECT_EQ(combiner.Result(), ResultCode::FileTransferCanceled);
  // Fewer files than were sent shows that the cancel struck during the transfer and not after its
  // end.
  EXPECT_LT(combiner.FilesCompleted(), static_cast<std::int32_t>(files.size()));
  for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "dst")) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".backup")) << name;
  }
}

}  // namespace
}  // namespace tavrin

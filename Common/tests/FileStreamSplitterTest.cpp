// FileStreamSplitter: block layout, back-pressure, failures and cancelling.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "Common/base/LogManager.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/files/FileStreamSplitter.h"
#include "Common/tests/FileStreamTestSupport.h"
#include "Common/tests/TestProcess.h"
#include "TestSupport/TestLog.h"
#include "TestSupport/Waiting.h"

namespace tavrin {
namespace {

using testing::PatternBytes;
using testing::TempDir;
using testing::WriteBytes;
constexpr std::int64_t kMiB = 1024 * 1024;

std::vector<FileStreamBlock> FetchAll(FileStreamSplitter& splitter) {
  std::vector<FileStreamBlock> blocks;
  FileStreamBlock block;
  while (splitter.FetchNextAvailableBlock(block)) blocks.push_back(std::move(block));
  return blocks;
}

struct Expected {
  const char* f;
  std::int32_t i, c;
  std::int64_t dp, ds;
};

void ExpectSegments(const FileStreamBlock& block, std::initializer_list<Expected> expected) {
  ASSERT_TRUE(block.Segments.has_value());
  ASSERT_EQ(block.Segments->size(), expected.size());
  std::size_t k = 0;
  for (const auto& e : expected) {
    const auto& s = *(*block.Segments)[k++];
    SCOPED_TRACE(e.f);
    EXPECT_EQ(s.F, e.f);
    EXPECT_FALSE(s.FWR.has_value());
    EXPECT_EQ(s.R, 0);
    EXPECT_EQ(s.I, e.i);
    EXPECT_EQ(s.C, e.c);
    EXPECT_EQ(s.DP, e.dp);
    EXPECT_EQ(s.DS, e.ds);
  }
}

// Two files of 4 kMiB and 15 kMiB with 10 kMiB blocks: block 0 holds the first file and 6 kMiB of the
// second, block 1 the last 9 kMiB of the second.
TEST(FileStreamSplitter, LayoutOfTwoFiles) {
  TempDir dir;
  const std::string a = PatternBytes(1, 4 * kMiB), b = PatternBytes(2, 15 * kMiB);
  WriteBytes(dir.path() / "small.bin", a);
  WriteBytes(dir.path() / "sub/large.bin", b);

  FileStreamSplitter splitter;
  splitter.InitializeAndGo(dir.str() + "/", {"small.bin", "sub/large.bin"}, 10 * kMiB, 15);
  const auto blocks = FetchAll(splitter);
  EXPECT_EQ(splitter.Status(), FileStreamStatus::Completed);
  EXPECT_EQ(splitter.Result(), ResultCode::Ok);
  ASSERT_EQ(blocks.size(), 2u);

  EXPECT_EQ(blocks[0].BlockId, 0);
  EXPECT_EQ(blocks[0].DataUsed, 10 * kMiB);
  EXPECT_FALSE(blocks[0].LastBlock);
  EXPECT_EQ(blocks[0].Data->size(), static_cast<std::size_t>(10 * kMiB));  // the data is exactly what was filled
  ExpectSegments(blocks[0], {{"small.bin", 1, 1, 0, 4 * kMiB}, {"sub/large.bin", 1, 2, 4 * kMiB, 6 * kMiB}});

  EXPECT_EQ(blocks[1].BlockId, 1);
  EXPECT_EQ(blocks[1].DataUsed, 9 * kMiB);
  EXPECT_TRUE(blocks[1].LastBlock);
  EXPECT_EQ(blocks[1].Data->size(), static_cast<std::size_t>(9 * kMiB));
  ExpectSegments(blocks[1], {{"sub/large.bin", 2, 2, 0, 9 * kMiB}});

  const std::string block0(blocks[0].Data->begin(), blocks[0].Data->end());
  EXPECT_EQ(block0.substr(0, 4 * kMiB), a);
  EXPECT_EQ(block0.substr(4 * kMiB), b.substr(0, 6 * kMiB));
  EXPECT_EQ(std::string(blocks[1].Data->begin(), blocks[1].Data->end()), b.substr(6 * kMiB));
}

// Piece counts: 1 when the file fits the room left, else 1 + ceil((L - R) / B).
TEST(FileStreamSplitter, PieceCountsAndEmptyFiles) {
  TempDir dir;
  const std::int64_t B = 1000;
  WriteBytes(dir.path() / "exact", PatternBytes(3, B));                // fills an empty block exactly: one piece
  WriteBytes(dir.path() / "empty", "");                                // one segment of size 0
  WriteBytes(dir.path() / "head", PatternBytes(4, 300));               // leaves 700 bytes of room
  WriteBytes(dir.path() / "spans", PatternBytes(5, 700 + 2 * B + 1));  // 1 + ceil(2001 / 1000) = 4 pieces
  WriteBytes(dir.path() / "last", "");

  FileStreamSplitter splitter;
  splitter.InitializeAndGo(dir.str() + "/", {"exact", "empty", "head", "spans", "last"}, B, 20);
  const auto blocks = FetchAll(splitter);
  ASSERT_EQ(splitter.Status(), FileStreamStatus::Completed);
  ASSERT_EQ(blocks.size(), 5u);
  ExpectSegments(blocks[0], {{"exact", 1, 1, 0, B}});
  EXPECT_EQ(blocks[0].DataUsed, B);
  ExpectSegments(blocks[1], {{"empty", 1, 1, 0, 0}, {"head", 1, 1, 0, 300}, {"spans", 1, 4, 300, 700}});
  ExpectSegments(blocks[2], {{"spans", 2, 4, 0, B}});
  ExpectSegments(blocks[3], {{"spans", 3, 4, 0, B}});
  ExpectSegments(blocks[4], {{"spans", 4, 4, 0, 1}, {"last", 1, 1, 1, 0}});
  EXPECT_EQ(blocks[4].DataUsed, 1);
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    EXPECT_EQ(blocks[k].BlockId, static_cast<std::int64_t>(k));
    EXPECT_EQ(blocks[k].LastBlock, k + 1 == blocks.size());
  }
}

// Started with small blocks, each block holds twice as much as the one before up to the block
// size; piece counts and positions follow the capacity of each block.
TEST(FileStreamSplitter, SmallFirstBlocksGrowToTheBlockSize) {
  TempDir dir;
  const std::int64_t B = 1000;
  const std::string a = PatternBytes(6, 50), b = PatternBytes(7, 300), c = PatternBytes(8, 2500);
  WriteBytes(dir.path() / "a", a);
  WriteBytes(dir.path() / "b", b);  // 50 in the first block (100), 200 in the second, 50 in the third
  WriteBytes(dir.path() / "c", c);  // 350 of the third (400), the fourth (800), the fifth (1000), 350
  WriteBytes(dir.path() / "d", "");

  FileStreamSplitter splitter;
  splitter.StartWithSmallBlocks(100);
  splitter.InitializeAndGo(dir.str() + "/", {"a", "b", "c", "d"}, B, 20);
  const auto blocks = FetchAll(splitter);
  ASSERT_EQ(splitter.Status(), FileStreamStatus::Completed);
  ASSERT_EQ(blocks.size(), 6u);
  ExpectSegments(blocks[0], {{"a", 1, 1, 0, 50}, {"b", 1, 3, 50, 50}});
  ExpectSegments(blocks[1], {{"b", 2, 3, 0, 200}});
  ExpectSegments(blocks[2], {{"b", 3, 3, 0, 50}, {"c", 1, 4, 50, 350}});
  ExpectSegments(blocks[3], {{"c", 2, 4, 0, 800}});
  ExpectSegments(blocks[4], {{"c", 3, 4, 0, 1000}});
  ExpectSegments(blocks[5], {{"c", 4, 4, 0, 350}, {"d", 1, 1, 350, 0}});
  const std::int64_t used[] = {100, 200, 400, 800, 1000, 350};
  std::string received;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    EXPECT_EQ(blocks[k].BlockId, static_cast<std::int64_t>(k));
    EXPECT_EQ(blocks[k].DataUsed, used[k]);
    EXPECT_EQ(blocks[k].LastBlock, k + 1 == blocks.size());
    received.append(blocks[k].Data->begin(), blocks[k].Data->end());
  }
  EXPECT_EQ(received, a + b + c);
}

// Blocks filled into recycled buffers hold exactly their own bytes: nothing of a buffer's last use
// shows, whether the buffer was longer than the block fills or shorter. Buffers are kept only while
// a splitter exists.
TEST(FileStreamSplitter, RecycledBuffersHoldOnlyTheirBlock) {
  TempDir dir;
  constexpr std::int64_t B = 64 * 1024;
  const std::string content = PatternBytes(11, 2 * B + 1000);
  WriteBytes(dir.path() / "f", content);
  FileStreamBuffers::Release(Bytes(B, 0xAB));
  EXPECT_EQ(FileStreamBuffers::Pooled(), 0u);  // no splitter: nothing is kept
  {
    FileStreamSplitter splitter;
    for (int k = 0; k < 2; ++k) FileStreamBuffers::Release(Bytes(B, 0xAB));
    Bytes shorter(B, 0xCD);  // room for a block, but only 10 bytes of it in use
    shorter.resize(10);
    FileStreamBuffers::Release(std::move(shorter));
    EXPECT_EQ(FileStreamBuffers::Pooled(), 3u);
    splitter.InitializeAndGo(dir.str() + "/", {"f"}, B, 20);
    const auto blocks = FetchAll(splitter);
    ASSERT_EQ(blocks.size(), 3u);
    std::string received;
    for (const auto& block : blocks) {
      ASSERT_TRUE(block.Data.has_value());
      EXPECT_EQ(block.Data->size(), static_cast<std::size_t>(block.DataUsed));
      received.append(block.Data->begin(), block.Data->end());
    }
    EXPECT_EQ(blocks[2].DataUsed, 1000);
    EXPECT_EQ(received, content);
    EXPECT_EQ(FileStreamBuffers::Pooled(), 0u);
  }
  EXPECT_EQ(FileStreamBuffers::Pooled(), 0u);
}

TEST(FileStreamSplitter, EmptyListCompletesWithoutBlocks) {
  FileStreamSplitter splitter;
  splitter.InitializeAndGo("/nonexistent/", {});
  FileStreamBlock block;
  EXPECT_FALSE(splitter.FetchNextAvailableBlock(block));
  EXPECT_EQ(splitter.Status(), FileStreamStatus::Completed);
  EXPECT_EQ(splitter.NextBlockId(), 0);
}

// Many small files in several folders, with larger ones among them, come in list order with
// their own bytes, however many are opened ahead and on which threads.
TEST(FileStreamSplitter, ManySmallFilesKeepTheirOrderAndBytes) {
  TempDir dir;
  std::vector<std::string> listed;
  std::string expected;
  for (int i = 0; i < 700; ++i) {
    const std::string name = "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin";
    // Every 97th file is larger than what is read whole ahead of the splitter.
    const auto bytes = PatternBytes(i, i % 97 == 0 ? 200000 : static_cast<std::size_t>(i % 700));
    WriteBytes(dir.path() / name, bytes);
    listed.push_back(name);
    expected.append(bytes.begin(), bytes.end());
  }
  FileStreamSplitter splitter;
  splitter.InitializeAndGo(dir.str() + "/", listed, 1 * kMiB, 4);
  std::string received;
  std::vector<std::string> names;
  for (const auto& block : FetchAll(splitter)) {
    received.append(block.Data->begin(), block.Data->begin() + block.DataUsed);
    for (const auto& segment : *block.Segments)
      if (segment->I == segment->C) names.push_back(*segment->F);
  }
  EXPECT_EQ(splitter.Status(), FileStreamStatus::Completed);
  EXPECT_EQ(names, listed);
  EXPECT_TRUE(received == expected);
}

TEST(FileStreamSplitter, FilesReadLeavingTheirAccessTimesKeepThemAndTheirBytes) {
  TempDir dir;
  // Read whole ahead of the splitter, and read in pieces by it.
  const std::vector<std::pair<std::string, std::size_t>> files{{"a/small.bin", 512}, {"a/large.bin", 3 * kMiB}};
  std::string expected;
  std::vector<std::string> listed;
  for (const auto& [name, size] : files) {
    const auto bytes = PatternBytes(static_cast<int>(size), size);
    WriteBytes(dir.path() / name, bytes);
    expected.append(bytes.begin(), bytes.end());
    listed.push_back(name);
    // An access time before the last change: a usual read would set it to now.
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &info), 0);
    const timespec times[2] = {{info.st_mtim.tv_sec - 3600, 0}, {UTIME_OMIT, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / name).c_str(), times, 0), 0);
  }
  FileStreamSplitter splitter;
  splitter.LeaveAccessTimes(true);
  splitter.InitializeAndGo(dir.str() + "/", listed, 1 * kMiB, 4);
  std::string received;
  for (const auto& block : FetchAll(splitter))
    received.append(block.Data->begin(), block.Data->begin() + block.DataUsed);
  EXPECT_EQ(splitter.Status(), FileStreamStatus::Completed);
  EXPECT_TRUE(received == expected);
  for (const auto& [name, size] : files) {
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_atim.tv_sec, info.st_mtim.tv_sec - 3600) << name;
  }
}

TEST(FileStreamSplitter, MissingFileFailsToOpen) {
  TempDir dir;
  WriteBytes(dir.path() / "there", "x");
  FileStreamSplitter splitter;
  splitter.InitializeAndGo(dir.str() + "/", {"there", "missing"}, 1000, 20);
  FileStreamBlock block;
  EXPECT_FALSE(splitter.FetchNextAvailableBlock(block));
  EXPECT_EQ(splitter.Status(), FileStreamStatus::Failed);
  EXPECT_EQ(splitter.Result(), ResultCode::FileTransferFailedToOpenFile);

  FileStreamSplitter folder;
  folder.InitializeAndGo(dir.str() + "/", {"."}, 1000, 20);
  EXPECT_FALSE(folder.FetchNextAvailableBlock(block));
  EXPECT_EQ(folder.Result(), ResultCode::FileTransferFailedToOpenFile);
}

// Listed paths are read beneath the root only: nothing absolute, no "..", no symbolic link out of
// the root (a link that stays inside is followed where the kernel resolves paths beneath a folder).
TEST(FileStreamSplitter, PathsOutsideTheRootFailToOpen) {
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "component walk" : "kernel");
    ConfinedFolder::UseComponentWalkForTesting(walk);
    TempDir dir;
    const std::filesystem::path root = dir.path() / "root", outside = dir.path() / "outside";
    WriteBytes(root / "sub/in.txt", "inside");
    WriteBytes(outside / "secret.txt", "secret");
    std::filesystem::create_directory_symlink(outside, root / "linked");
    std::filesystem::create_symlink(outside / "secret.txt", root / "secret.txt");
    std::filesystem::create_symlink("sub/in.txt", root / "alias.txt");
    const std::string refused[] = {"../outside/secret.txt", (outside / "secret.txt").string(),
                                   "linked/secret.txt",     "secret.txt",
                                   "sub/../sub/in.txt",     "sub\\..\\..\\outside\\secret.txt"};
    for (const auto& listed : refused) {
      SCOPED_TRACE(listed);
      FileStreamSplitter splitter;
      splitter.InitializeAndGo(root.string() + "/", {"sub/in.txt", listed}, 1000, 20);
      EXPECT_TRUE(FetchAll(splitter).empty());
      EXPECT_EQ(splitter.Status(), FileStreamStatus::Failed);
      EXPECT_EQ(splitter.Result(), ResultCode::FileTransferFailedToOpenFile);
    }

    // Backslashes separate names; the segment keeps the path as listed.
    FileStreamSplitter splitter;
    splitter.InitializeAndGo(root.string(), {"sub\\in.txt", "alias.txt"}, 1000, 20);
    const auto blocks = FetchAll(splitter);
    EXPECT_EQ(splitter.Status(), walk ? FileStreamStatus::Failed : FileStreamStatus::Completed);
    if (!walk) {
      ASSERT_EQ(blocks.size(), 1u);
      ExpectSegments(blocks[0], {{"sub\\in.txt", 1, 1, 0, 6}, {"alias.txt", 1, 1, 6, 6}});
    }
  }
  ConfinedFolder::UseComponentWalkForTesting(false);
}

// Open and read failures are logged at ERROR with the file's full path (in the test program's
// process log, under a logger of this test's own).
TEST(FileStreamSplitter, FailuresAreLogged) {
  const testsupport::TestLog& log = testsupport::TestLog::Instance();
  ASSERT_TRUE(log.Available());
  const std::string name = testsupport::UniqueLoggerName("splitter");
  const auto& logger = LogManager::GetLogger(name);
  TempDir dir;
  WriteBytes(dir.path() / "big", PatternBytes(8, 5000));
  {
    FileStreamSplitter splitter;
    splitter.InitializeAndGo(dir.str() + "/", {"missing.bin"}, 1000, 2, &logger);
    FileStreamBlock block;
    while (splitter.FetchNextAvailableBlock(block)) {
    }
  }
  {
    FileStreamSplitter splitter;
    splitter.InitializeAndGo(dir.str() + "/", {"big"}, 1000, 1, &logger);
    FileStreamBlock block;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return splitter.QueuedBlockCount() >= 1; }));
    std::filesystem::resize_file(dir.path() / "big", 100);
    while (splitter.FetchNextAvailableBlock(block)) {
    }
  }
  EXPECT_TRUE(log.HasPrefix(name, "ERROR|File.Open failed on file '" + dir.str() + "/missing.bin'. Exception: "))
      << log.Content();
  EXPECT_TRUE(log.HasPrefix(name, "ERROR|File.read failed on file '" + dir.str() +
                                      "/big'. Exception: The file ended before the requested transfer block was read."))
      << log.Content();
}

// With at most two queued blocks and no consumer the splitter stops after two blocks; a fetch lets
// it go on. A file cut short while the splitter waits then fails the read.
TEST(FileStreamSplitter, BackPressureAndShrinkingFile) {
  TempDir dir;
  WriteBytes(dir.path() / "big", PatternBytes(6, 5000));
  FileStreamSplitter splitter;
  splitter.InitializeAndGo(dir.str() + "/", {"big"}, 1000, 2);
  while (splitter.QueuedBlockCount() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(splitter.QueuedBlockCount(), 2);
  EXPECT_EQ(splitter.NextBlockId(), 2);
  EXPECT_EQ(splitter.QueuedBytes(), 2000);

  FileStreamBlock block;
  std::int32_t blocks = 0;
  std::int64_t bytes = 0, waited = -1;
  ASSERT_TRUE(splitter.FetchNextAvailableBlock(block, blocks, bytes, waited));
  EXPECT_EQ(block.BlockId, 0);
  EXPECT_EQ(blocks, 1);
  EXPECT_EQ(bytes, 1000);
  EXPECT_GE(waited, 0);
  while (splitter.NextBlockId() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(splitter.Status(), FileStreamStatus::Running);

  // The splitter took the length (5000) when it opened the file; now it is 3500 bytes long.
  std::filesystem::resize_file(dir.path() / "big", 3500);
  ASSERT_TRUE(splitter.FetchNextAvailableBlock(block));
  EXPECT_EQ(block.BlockId, 1);
  while (splitter.Status() == FileStreamStatus::Running) {
    if (!splitter.FetchNextAvailableBlock(block)) break;
  }
  EXPECT_EQ(splitter.Status(), FileStreamStatus::Failed);
  EXPECT_EQ(splitter.Result(), ResultCode::FileTransferFailedToReadFile);
  EXPECT_FALSE(splitter.FetchNextAvailableBlock(block));  // failed: false even with blocks queued
}

// A splitter waiting for room ends when cancelled; the second cancel does nothing.
TEST(FileStreamSplitter, CancelWhileQueueIsFullReturnsPromptly) {
  TempDir dir;
  WriteBytes(dir.path() / "big", PatternBytes(7, 10000));
  FileStreamSplitter splitter;
  splitter.InitializeAndGo(dir.str() + "/", {"big"}, 1000, 1);
  while (splitter.QueuedBlockCount() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto cancelled = std::async(std::launch::async, [&] { splitter.CancelAndWaitForCompletion(); });
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "cancel hangs";
  EXPECT_EQ(splitter.Status(), FileStreamStatus::Failed);
  EXPECT_EQ(splitter.Result(), ResultCode::FileTransferCanceled);
  EXPECT_EQ(splitter.QueuedBlockCount(), 0);
  FileStreamBlock block;
  EXPECT_FALSE(splitter.FetchNextAvailableBlock(block));
  splitter.CancelAndWaitForCompletion();
  EXPECT_EQ(splitter.Result(), ResultCode::FileTransferCanceled);
}

// A consumer waiting for a block is released by the cancel too.
TEST(FileStreamSplitter, CancelReleasesAWaitingConsumer) {
  FileStreamSplitter splitter;
  FileStreamBlock block;
  EXPECT_FALSE(splitter.FetchNextAvailableBlock(block));  // never started: nothing will come

  TempDir dir;
  const std::string fifo = dir.str() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it blocks until a writer comes
  splitter.InitializeAndGo(dir.str() + "/", {"pipe"}, 1000, 2);
  auto consumer = std::async(std::launch::async, [&] {
    FileStreamBlock b;
    return splitter.FetchNextAvailableBlock(b);
  });
  EXPECT_EQ(consumer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  auto cancel = std::async(std::launch::async, [&] { splitter.CancelAndWaitForCompletion(); });
  ASSERT_EQ(consumer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "fetch hangs";
  EXPECT_FALSE(consumer.get());
  // The released consumer finds why, though the splitter's thread is still held in the open.
  EXPECT_EQ(splitter.Status(), FileStreamStatus::Failed);
  EXPECT_EQ(splitter.Result(), ResultCode::FileTransferCanceled);
  // Let the splitter's open of the pipe return so that its thread can end.
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ::close(writer);
  ASSERT_EQ(cancel.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(splitter.Result(), ResultCode::FileTransferCanceled) << "the thread's own end does not replace it";
}

// A cancel after the splitter has read everything: blocks the consumer never took end the stream
// cancelled; once the last block was taken (or nothing was to be sent) the stream stays completed.
TEST(FileStreamSplitter, ACancelAfterTheEndFailsOnlyAStreamWithBlocksOwed) {
  TempDir dir;
  WriteBytes(dir.path() / "a", PatternBytes(8, 2500));
  struct Case {
    std::vector<std::string> files;
    int fetched;  // blocks taken before the cancel
    FileStreamStatus status;
    ResultCode result;
  };
  const Case cases[] = {
      {{"a"}, 0, FileStreamStatus::Failed, ResultCode::FileTransferCanceled},
      {{"a"}, 2, FileStreamStatus::Failed, ResultCode::FileTransferCanceled},
      {{"a"}, 3, FileStreamStatus::Completed, ResultCode::Ok},
      {{}, 0, FileStreamStatus::Completed, ResultCode::Ok},
  };
  for (const Case& c : cases) {
    FileStreamSplitter splitter;
    splitter.InitializeAndGo(dir.str() + "/", c.files, 1000, 10);
    while (splitter.Status() == FileStreamStatus::Running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(splitter.Status(), FileStreamStatus::Completed);
    FileStreamBlock block;
    for (int i = 0; i < c.fetched; ++i) ASSERT_TRUE(splitter.FetchNextAvailableBlock(block));
    splitter.CancelAndWaitForCompletion();
    EXPECT_EQ(splitter.Status(), c.status) << c.files.size() << " files, " << c.fetched << " taken";
    EXPECT_EQ(splitter.Result(), c.result) << c.files.size() << " files, " << c.fetched << " taken";
    EXPECT_FALSE(splitter.FetchNextAvailableBlock(block));
  }
}

}  // namespace
}  // namespace tavrin

#pragma once
// Reads a list of files into FileStreamBlocks of a set size on its own thread ("FileStreamSplitter"),
// ahead of the sender but never more than a set number of blocks ahead. The pieces of the files
// are packed back to back: a file starts in the room left by the previous one and continues in
// new blocks; each piece is described by one segment.
//
// Files are opened ahead of the splitter, in list order, by a few threads ("FileStreamReader"),
// each folder once per thread, and the small ones are read whole there: many small files cost
// little more than their bytes.
//
// One object serves one transfer: InitializeAndGo starts it, the consumer calls
// FetchNextAvailableBlock until it answers false, and CancelAndWaitForCompletion (also run by the
// destructor) stops it early. A consumer done with a block (sent, or written by a combiner) may give
// its buffer back with FileStreamBuffers::Release, so that the next blocks reuse it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Common/ThreadStarter.h"
#include "Common/base/LogManager.h"
#include "Common/base/ResultCode.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/files/FileStreamBlock.h"

namespace tavrin {

class FileStreamSplitter {
 public:
  static constexpr const char* kThreadName = "FileStreamSplitter";
  static constexpr std::int64_t kDefaultBlockSize = 10485760;  // 10 MiB
  static constexpr std::int64_t kDefaultMaximumQueuedBlocks = 20;

  FileStreamSplitter() = default;
  ~FileStreamSplitter();
  FileStreamSplitter(const FileStreamSplitter&) = delete;
  FileStreamSplitter& operator=(const FileStreamSplitter&) = delete;

  // A setting to give before InitializeAndGo: the files are read without updating their access
  // times (a store of the reader's own files, which no one reads by their access times); files the
  // process does not own are read as usual.
  void LeaveAccessTimes(bool leave) { leaveAccessTimes_ = leave; }
  // A setting to give before InitializeAndGo: the first block holds at most firstBlockSize bytes
  // and each one after it twice as many as the one before, up to the block size, so that a
  // consumer has the first files within a few milliseconds and works on them while the splitter
  // reads on. Zero (the default), or a size of at least the block size, keeps every block at the
  // block size.
  void StartWithSmallBlocks(std::int64_t firstBlockSize) { firstBlockSize_ = firstBlockSize; }
  // A setting to give before InitializeAndGo: starts the reader threads instead of std::thread (a
  // test's starter that refuses some). The splitter keeps the readers it is given; with none, it
  // opens and reads the files on its own thread.
  void SetThreadStarter(ThreadStarter start) { threadStarter_ = std::move(start); }

  // Stores the settings and starts the thread. Each listed path is read beneath rootFolder (the
  // caller includes the trailing separator; messages show root + path): a path that is absolute,
  // holds "." or "..", or leads out of the root through a symbolic link fails to open. A block
  // size below 1 means the default; a maximum below 1 means 1. Call once per object. Throws
  // std::system_error, having read nothing, when the system refuses the thread.
  void InitializeAndGo(std::string rootFolder, std::vector<std::string> files,
                       std::int64_t blockSize = kDefaultBlockSize,
                       std::int64_t maximumQueuedBlocks = kDefaultMaximumQueuedBlocks,
                       const LogManager::AotLog* logger = nullptr);

  // Sets how many blocks may wait for the consumer (below 1 means 1), at once, also while the
  // splitter runs: a stream started ahead of its consumer may read a little until the consumer
  // comes, and then as far ahead as a running stream reads.
  void SetMaximumQueuedBlocks(std::int64_t maximumQueuedBlocks);

  // The consumer's call: waits for the next block and moves it into block; reports how many blocks
  // and bytes are still queued and how long the call waited. False when the splitter has failed or
  // been cancelled (even with blocks still queued), or has completed with nothing left.
  bool FetchNextAvailableBlock(FileStreamBlock& block, std::int32_t& blocksQueued, std::int64_t& bytesQueued,
                               std::int64_t& millisecondsWaited);
  bool FetchNextAvailableBlock(FileStreamBlock& block);

  // Stops the splitter and waits for its thread; then drops the queued blocks. Only the first call
  // acts. A splitter cancelled before its consumer took the last block ends failed with
  // FileTransferCanceled at once, so that a consumer the cancel releases from
  // FetchNextAvailableBlock finds that reason in Result.
  void CancelAndWaitForCompletion();

  // Progress and outcome; readable from any thread without waiting.
  FileStreamStatus Status() const { return status_.load(); }
  ResultCode Result() const { return result_.load(); }
  std::int64_t QueuedBytes() const { return queuedBytes_.load(); }
  std::int32_t QueuedBlockCount() const { return queuedBlockCount_.load(); }
  std::int64_t NextBlockId() const { return nextBlockId_.load(); }
  std::int64_t BlockSize() const { return blockSize_; }
  std::int64_t MaximumQueuedBlocks() const { return maximumQueuedBlocks_.load(); }

 private:
  class Opener;
  struct OpenedFile;

  void ThreadUpdate();
  // Reads one file into blocks; false when the stream has ended (failed or cancelled).
  bool SplitFile(const std::string& listedPath, OpenedFile& opened, bool lastFile, FileStreamBlock& current,
                 bool& haveCurrent);
  void Fail(ResultCode code);
  // Opens the root folder once, on the splitter's thread.
  bool OpenRoot(std::error_code& error);
  // Gives the block its id and queues it, then waits while the queue is full (a cancel ends the wait).
  void QueueBlock(FileStreamBlock& block);
  // The bytes the block with this id holds at most: the block size, or less for the first blocks.
  std::int64_t CapacityOf(std::int64_t blockId) const;

  std::string rootFolder_;
  ConfinedFolder root_;
  std::vector<std::string> files_;
  std::int64_t blockSize_ = kDefaultBlockSize;
  std::int64_t firstBlockSize_ = 0;
  std::int64_t currentCapacity_ = 0;  // of the block being filled (the splitter's thread only)
  std::atomic<std::int64_t> maximumQueuedBlocks_{kDefaultMaximumQueuedBlocks};  // changed under lock_
  bool leaveAccessTimes_ = false;
  ThreadStarter threadStarter_;
  const LogManager::AotLog* logger_ = nullptr;

  std::mutex lock_;
  std::condition_variable roomAvailable_;   // wakes the splitter (a block was fetched, or cancel)
  std::condition_variable blockAvailable_;  // wakes the consumer (a block was queued, or the end)
  std::deque<FileStreamBlock> queue_;

  std::atomic<std::int64_t> nextBlockId_{0};
  std::atomic<std::int64_t> queuedBytes_{0};
  std::atomic<std::int32_t> queuedBlockCount_{0};
  std::atomic<FileStreamStatus> status_{FileStreamStatus::Running};
  std::atomic<ResultCode> result_{ResultCode::Ok};
  std::atomic<bool> cancel_{false};
  bool cancelCalled_ = false;
  bool lastBlockFetched_ = false;  // the consumer took the block marked last (under lock_)
  std::thread thread_;
  FileStreamBuffers::StreamLease bufferLease_;  // held for the object's lifetime
};

}  // namespace tavrin

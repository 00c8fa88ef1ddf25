#pragma once
// Rebuilds files from received FileStreamBlocks on its own thread ("FileStreamCombiner"), writing
// each segment's piece into the file that the segment names under a root folder.
//
// The pieces of one block are written side by side by a few writer threads ("FileStreamWriter"):
// whole files each by one writer, the piece of a larger file in slices written with pwrite at
// their offsets. The combiner thread prepares the writes in segment order (folders, backups) and,
// once every write of the block has ended, settles the block in segment order (files completed,
// MD5 table, the first failure) before it calls the block-written callback and takes the next.
//
// With hashing on, the MD5 of every completed file is computed from the bytes of the blocks:
// smaller whole files by the writer that writes them, larger files by a few helper threads
// ("FileStreamMD5"), one file per helper at a time and in piece order, so that hashing overlaps
// the writing of the next blocks. The MD5 table holds the files in the order they were completed
// and is final once the combiner has ended.
//
// A file of one piece is created directly when nothing exists at its target; otherwise it is
// written under a temporary name beside its target (the target, "." and a random text per
// combiner, ".tmp") and moved over it, so a failure never loses the earlier version. A file of
// several pieces moves the earlier version aside to a backup name (the target, its decimal path
// identifier and ".backup") until the last piece is written, and puts it back when the transfer
// fails, is cancelled, or ends before the file is complete.
//
// Segment paths come from a peer: each must be a RelativePath (no absolute path, drive, ".",
// "..", empty name or NUL; "\" counts as a separator), and it is opened beneath the root without
// following a symbolic link out of it (ConfinedFolder).
//
// One object serves one transfer: Initialize starts it, AddBlock hands it blocks, and the owner
// ends it with Finish (no more blocks: complete once the queue is written) or Cancel.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/Json/JsonTypes.h"
#include "Common/ThreadStarter.h"
#include "Common/base/LogManager.h"
#include "Common/base/ResultCode.h"
#include "Common/crypto/Md5.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/files/FileStreamBlock.h"
#include "Common/files/RelativePath.h"

namespace tavrin {

class FileStreamCombiner {
 public:
  static constexpr const char* kThreadName = "FileStreamCombiner";
  static constexpr std::int64_t kDefaultMaximumQueuedBytes = 367001600;  // 350 MiB
  using BlockWrittenCallback = std::function<void(const FileStreamBlock&)>;
  // A whole file of one piece, hashed by the writer that wrote it, is on disk and closed: the
  // segment's path as the block names it, the descriptor of its folder, its name there, its status
  // and MD5. Runs on that writer thread (the combiner's when it has no writer), only while the
  // combiner runs; it may rename the file within its folder and must not throw.
  using WholeFileWrittenCallback = std::function<void(const std::string& path, int folder, const std::string& name,
                                                      const struct stat& info, UInt128 md5)>;

  // Not used by the combiner itself: the file server reports them to a pushing client.
  std::int32_t DesiredBlockSize = 10485760;
  std::int32_t BlockWindow = 15;

  FileStreamCombiner();
  // Cancels a running combiner and waits for its thread.
  ~FileStreamCombiner();
  FileStreamCombiner(const FileStreamCombiner&) = delete;
  FileStreamCombiner& operator=(const FileStreamCombiner&) = delete;

  // Settings to give before Initialize. The callback runs on the writer thread after each block.
  void SetBlockWrittenCallback(BlockWrittenCallback callback);
  void SetWholeFileWrittenCallback(WholeFileWrittenCallback callback);
  void SetMaximumQueuedBytes(std::int64_t bytes);
  // Each file's write-back to disk is started as its last piece is written, so that a sync of the
  // files that follows soon finds little left to write (off by default).
  void SetStartWriteBack(bool start);
  // Starts the writers' and MD5 helpers' threads instead of std::thread (a test's starter that
  // refuses some). The combiner keeps the helpers it is given; with no writer or no MD5 helper at
  // all, their work runs on the combiner's own thread.
  void SetThreadStarter(ThreadStarter start);

  // Stores the settings and starts the thread. Each segment's path is written beneath rootFolder
  // (the caller includes the trailing separator; the folder is made when missing). Call once per
  // object. Throws std::system_error, having written nothing, when the system refuses the thread;
  // the combiner has then failed (FileTransferError) and drops the blocks handed to it.
  void Initialize(std::string rootFolder, bool computeMD5, const LogManager::AotLog* logger = nullptr);

  // Hands a received block to the writer thread. Waits while more than the maximum queued bytes
  // are waiting to be written; a failed or cancelled combiner drops the block.
  void AddBlock(FileStreamBlock block);

  // Ending: SetNoMoreBlocks lets the writer complete once the queue is written; Cancel abandons
  // the transfer (the file in progress is removed and its earlier version restored). Both wake the
  // writer at once. WaitForCompletion waits for the thread.
  void SetNoMoreBlocks();
  void Cancel();
  void WaitForCompletion();
  // Waits at most the limit for the thread to end (it is not joined); true once it has.
  bool WaitUntilEnded(std::chrono::milliseconds limit);
  void Finish() {
    SetNoMoreBlocks();
    WaitForCompletion();
  }
  void CancelAndWaitForCompletion() {
    Cancel();
    WaitForCompletion();
  }

  // Progress and outcome; readable from any thread without waiting.
  FileStreamStatus Status() const { return status_.load(); }
  ResultCode Result() const { return result_.load(); }
  std::string ErrorText() const;
  // The error of the system call behind the failure, when one failed (empty otherwise): a full
  // file system shows as ENOSPC.
  std::error_code SystemError() const;
  std::int32_t FilesCompleted() const { return filesCompleted_.load(); }
  std::int64_t BytesWritten() const { return bytesWritten_.load(); }
  std::int64_t QueuedBytes() const { return queuedBytes_.load(); }
  std::int64_t LastReceivedBlockId() const { return lastReceivedBlockId_.load(); }
  std::int64_t LastWrittenBlockId() const { return lastWrittenBlockId_.load(); }
  bool NoMoreBlocks() const { return noMoreBlocks_.load(); }
  bool Cancelled() const { return cancel_.load(); }
  // MD5 of each completed file (hashing on), keyed by the path identifier of its FWR, in the order
  // the files were completed. Complete once the combiner has ended.
  OrderedMap<std::uint64_t, UInt128> Md5Table() const;

 private:
  class HashPipeline;
  class WriterPool;
  struct FileHash;
  struct Folder;
  struct WholeFile;
  struct OpenFile;
  struct BlockWrite;
  using SharedBlock = std::shared_ptr<const FileStreamBlock>;

  void ThreadUpdate();
  void ExecuteWork(const SharedBlock& block);
  // Checks and prepares segment k of the block: its writes go to the writers. Throws
  // std::runtime_error with the reason when the segment cannot be written.
  void PrepareSegment(BlockWrite& work, std::size_t k);
  void PrepareWholeFile(BlockWrite& work, std::size_t k);
  // A writer's work for one whole file: created, written, closed (replacing an earlier version
  // only once complete), hashed when asked (md5 set, true answered), and reported (with the
  // segment's path) when asked.
  bool WriteWholeFile(const Folder& folder, const WholeFile& file, UInt128& md5,
                      const std::optional<std::string>* reported) const;
  void BeginFile(BlockWrite& work, std::size_t k);
  void ContinueFile(BlockWrite& work, std::size_t k);
  // Settles the block once its writes have ended; false when it failed the stream.
  bool SettleBlock(BlockWrite& work);
  // The MD5 table's key of a completed file: the hash of its FWR path.
  static std::uint64_t Md5KeyOf(const FileStreamBlock::Segment& segment);
  // Files completed one after another that their writers hashed: each takes the next place in the
  // MD5 table with its value, and they are counted completed; the run is emptied.
  void StoreHashedRun(std::vector<std::pair<std::uint64_t, UInt128>>& run);
  // A file completed that a helper hashes: its slot in the MD5 table is taken now, in completion
  // order; the value is stored when its helper finishes (RecordMd5).
  std::uint64_t ReserveMd5(const FileStreamBlock::Segment& segment, std::uint64_t& key);
  void RecordMd5(std::uint64_t key, std::uint64_t sequence, UInt128 md5);
  // The checked segment path and the folder it lies in (made when missing).
  RelativePath ResolveTarget(const std::optional<std::string>& relativePath) const;
  std::shared_ptr<Folder> FolderOf(const RelativePath& target);
  // Hands the block's batch of whole files to a writer.
  void HandOutBatch(BlockWrite& work);
  // Hands out the batch, then waits until every write of the block has ended.
  void WaitForWrites(BlockWrite& work);
  void RestoreFile(OpenFile& file);
  void RestoreBackupFileIfPossible();
  void Fail(ResultCode code, std::string errorText, std::error_code systemError = {});

  std::string rootFolder_;
  bool computeMD5_ = false;
  const LogManager::AotLog* logger_ = nullptr;
  BlockWrittenCallback blockWritten_;
  WholeFileWrittenCallback wholeFileWritten_;  // set before Initialize, read by the writers
  std::int64_t maximumQueuedBytes_ = kDefaultMaximumQueuedBytes;
  bool startWriteBack_ = false;  // set before Initialize, read by the writers
  ThreadStarter threadStarter_;  // set before Initialize

  mutable std::mutex lock_;
  std::condition_variable wake_;           // wakes the writer: a block, no more blocks, cancel
  std::condition_variable roomAvailable_;  // wakes AddBlock: the queue shrank, failure, cancel, end
  std::deque<FileStreamBlock> queue_;
  OrderedMap<std::uint64_t, UInt128> md5Table_;
  // The latest completion of each key a helper hashed (files its writer hashed are stored at once).
  std::unordered_map<std::uint64_t, std::uint64_t> md5Sequence_;
  std::uint64_t filesSequenced_ = 0;
  std::string errorText_;
  std::error_code systemError_;

  std::atomic<std::int64_t> queuedBytes_{0};
  std::atomic<std::int64_t> lastReceivedBlockId_{-1};
  std::atomic<std::int64_t> lastWrittenBlockId_{-1};
  std::atomic<std::int32_t> filesCompleted_{0};
  std::atomic<std::int64_t> bytesWritten_{0};
  std::atomic<bool> noMoreBlocks_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> threadEnded_{false};
  std::atomic<FileStreamStatus> status_{FileStreamStatus::Running};
  std::atomic<ResultCode> result_{ResultCode::Ok};

  // Combiner-thread state.
  ConfinedFolder root_;
  std::shared_ptr<OpenFile> current_;  // the file of several pieces being written
  std::unordered_map<RelativePath, std::shared_ptr<Folder>> folders_;
  std::shared_ptr<Folder> lastFolder_;  // the folder of the file before, and its path
  std::string lastFolderPath_;
  std::unique_ptr<HashPipeline> hashing_;
  std::unique_ptr<WriterPool> writers_;
  std::string temporarySuffix_;                        // "." + random hex + ".tmp", per combiner
  FileStreamBuffers::StreamLease bufferLease_{false};  // gives written blocks' buffers back
  std::thread thread_;
};

}  // namespace tavrin

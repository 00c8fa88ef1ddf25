#include "Common/files/FileStreamCombiner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Common/ThreadStarter.h"
#include "Common/ThreadWorker.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"

namespace tavrin {

namespace {

// Whole files up to this size are hashed by the writer that writes them; larger ones by the MD5
// helpers, which overlap the next blocks.
constexpr std::int64_t kInlineHashLimit = 256 * 1024;
// The piece of a larger file is written in slices of this size, side by side.
constexpr std::int64_t kSliceSize = 2 * 1024 * 1024;
constexpr const char* kWriterThreadName = "FileStreamWriter";
// Whole files of one folder handed to a writer as one run: at most this many, and up to a slice.
constexpr std::size_t kBatchFiles = 256;
// Bytes handed to the MD5 helpers and not yet hashed; the writer waits above this.
constexpr std::int64_t kMaximumHashBacklog = 128 * 1024 * 1024;
constexpr const char* kHashThreadName = "FileStreamMD5";

std::string ErrnoMessage(const char* action, const std::string& path, int error) {
  return std::string(action) + " '" + path + "': " + std::generic_category().message(error);
}

// A failed system call, with its error number kept for the owner (a full file system, say).
std::system_error SystemFailure(const char* action, const std::string& path, int error) {
  return std::system_error(std::error_code(error, std::generic_category()), std::string(action) + " '" + path + "'");
}

// Writes all bytes at the offset (pwrite), or from the file position when offset is negative; the
// file is folder + name in messages.
void WriteAll(int fd, const std::uint8_t* data, std::int64_t size, std::int64_t offset, const std::string& folder,
              const std::string& name) {
  if (Utils::Testing::FullFolderSet()) Utils::Testing::ThrowWhenFull(folder + name);
  while (size > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(size, SSIZE_MAX));
    const ssize_t n = offset < 0 ? ::write(fd, data, chunk) : ::pwrite(fd, data, chunk, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemFailure("Could not write", folder + name, errno);
    }
    data += n;
    size -= n;
    if (offset >= 0) offset += n;
  }
}

std::string RandomHex() {
  std::random_device device;
  const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// ---- MD5 helpers ----

// The running hash of one file. A file is hashed by one helper, in piece order.
struct FileStreamCombiner::FileHash {
  Md5Hasher hasher;
  std::size_t worker = 0;
};

// A few threads that hash the pieces handed to them. Each file is given to the least busy helper
// when it starts and stays with it; a helper takes its pieces in order, so each file's hash sees
// its bytes in order while different files are hashed side by side. A piece keeps its block alive
// until it has been hashed.
class FileStreamCombiner::HashPipeline {
 public:
  using Done = std::function<void(std::uint64_t key, std::uint64_t sequence, UInt128 md5)>;

  // Keeps the helpers the system gives; with none, the pieces are hashed by the caller as they are
  // handed over.
  HashPipeline(std::size_t threads, Done done, const ThreadStarter& start) : done_(std::move(done)), workers_(threads) {
    for (; started_ < workers_.size(); ++started_) {
      Worker& w = workers_[started_];
      auto thread = TryStartThread(start, [this, &w] {
        SetCurrentThreadName(kHashThreadName);
        Run(w);
      });
      if (!thread) break;
      w.thread = std::move(*thread);
    }
  }

  ~HashPipeline() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    for (auto& w : workers_) w.wake.notify_all();
    for (auto& w : workers_)
      if (w.thread.joinable()) w.thread.join();
  }

  std::shared_ptr<FileHash> StartFile() {
    auto file = std::make_shared<FileHash>();
    std::lock_guard guard(lock_);
    std::size_t best = 0;
    for (std::size_t i = 1; i < started_; ++i)
      if (workers_[i].pendingBytes < workers_[best].pendingBytes) best = i;
    file->worker = best;
    return file;
  }

  // Hands over a piece; the last piece also carries the table key and completion sequence. Called
  // by the combiner's thread only.
  void Submit(const std::shared_ptr<FileHash>& file, const SharedBlock& block, const std::uint8_t* data,
              std::int64_t size, bool last, std::uint64_t key = 0, std::uint64_t sequence = 0) {
    if (started_ == 0) {
      file->hasher.Update(data, static_cast<std::size_t>(size));
      if (last) done_(key, sequence, file->hasher.Final());
      return;
    }
    std::unique_lock lock(lock_);
    drained_.wait(lock, [this] { return backlog_ <= kMaximumHashBacklog; });
    Worker& w = workers_[file->worker];
    w.jobs.push_back(Job{file, block, data, size, last, key, sequence});
    w.pendingBytes += size;
    backlog_ += size;
    ++outstandingJobs_;
    w.wake.notify_one();
  }

  // Waits until everything handed over has been hashed.
  void Drain() {
    std::unique_lock lock(lock_);
    drained_.wait(lock, [this] { return outstandingJobs_ == 0; });
  }

 private:
  struct Job {
    std::shared_ptr<FileHash> file;
    SharedBlock block;
    const std::uint8_t* data;
    std::int64_t size;
    bool last;
    std::uint64_t key;
    std::uint64_t sequence;
  };
  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::int64_t pendingBytes = 0;
  };

  void Run(Worker& w) {
    std::unique_lock lock(lock_);
    for (;;) {
      w.wake.wait(lock, [&] { return !w.jobs.empty() || stop_; });
      if (w.jobs.empty()) return;
      Job job = std::move(w.jobs.front());
      w.jobs.pop_front();
      lock.unlock();
      const std::int64_t size = job.size;
      job.file->hasher.Update(job.data, static_cast<std::size_t>(size));
      if (job.last) done_(job.key, job.sequence, job.file->hasher.Final());
      job = Job{};  // lets the block go before the lock is taken again
      lock.lock();
      w.pendingBytes -= size;
      backlog_ -= size;
      --outstandingJobs_;
      drained_.notify_all();
    }
  }

  Done done_;
  std::mutex lock_;
  std::condition_variable drained_;  // backlog shrank / everything hashed
  std::vector<Worker> workers_;
  std::size_t started_ = 0;  // the workers with a thread, the first ones; set by the constructor
  std::int64_t backlog_ = 0;
  std::int64_t outstandingJobs_ = 0;
  bool stop_ = false;
};

// ---- Writers ----

// A few threads that run the writes of the block being written, side by side.
class FileStreamCombiner::WriterPool {
 public:
  // Keeps the writers the system gives; with none, each write runs on the caller as it is handed
  // over.
  WriterPool(std::size_t threads, const ThreadStarter& start) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      auto thread = TryStartThread(start, [this] {
        SetCurrentThreadName(kWriterThreadName);
        Run();
      });
      if (!thread) break;
      threads_.push_back(std::move(*thread));
    }
  }

  ~WriterPool() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Submit(std::function<void()> write) {
    if (threads_.empty()) {
      write();
      return;
    }
    {
      std::lock_guard guard(lock_);
      writes_.push_back(std::move(write));
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(lock_);
    for (;;) {
      wake_.wait(lock, [this] { return !writes_.empty() || stop_; });
      if (writes_.empty()) return;
      auto write = std::move(writes_.front());
      writes_.pop_front();
      lock.unlock();
      write();  // never throws: the caller's wrapper records failures
      lock.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> writes_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// A folder beneath the root, opened once per transfer for the *at calls.
struct FileStreamCombiner::Folder {
  UniqueFd fd;
  std::string path;  // root + its path, with a trailing "/": messages
};

// A whole file of one piece, written by a writer with the other files of its folder in a run.
struct FileStreamCombiner::WholeFile {
  std::string name;  // its name in the folder
  const std::uint8_t* data = nullptr;
  std::int64_t size = 0;
  bool hash = false;    // hashed by the writer
  bool report = false;  // reported to the whole-file callback
};

// A file of several pieces being written.
struct FileStreamCombiner::OpenFile {
  std::shared_ptr<Folder> folder;
  std::string name;    // its name in the folder
  std::string target;  // root + path: messages and the backup name
  std::string backup;  // the earlier version's name in the folder; empty when there was none
  UniqueFd fd;
  bool created = false;     // the new file exists at the target
  std::int64_t offset = 0;  // where the next piece goes
  std::shared_ptr<FileHash> hash;
};

// One block being written. Each segment's writes report into its outcome; the combiner thread
// reads the outcomes once every write has ended (pending 0, under the lock).
struct FileStreamCombiner::BlockWrite {
  struct Outcome {
    std::string error;            // the first failure of the segment's writes
    std::error_code systemError;  // its error number, when a system call failed
    bool skipped = false;         // a write was not done (an earlier failure, or cancel)
    UInt128 md5 = 0;
    bool hashed = false;               // md5 computed by the writer
    std::shared_ptr<OpenFile> ending;  // a last piece: the file it completes
  };

  SharedBlock block;
  std::vector<Outcome> outcomes;
  std::size_t prepared = 0;            // segments whose writes were handed out, in order
  std::string prepareError;            // why segment `prepared` could not be written, when it could not
  std::error_code prepareSystemError;  // its error number, when a system call failed
  bool unusable = false;               // the block has no data
  // Whole files of this block (hashes of their paths), to keep same-name order: a repeat, or a rare
  // equal hash, waits for the writes before it.
  std::unordered_set<std::size_t> targets;
  // Whole files of one folder not yet handed out: they go to one writer together.
  std::vector<std::pair<std::size_t, WholeFile>> batch;
  std::shared_ptr<Folder> batchFolder;
  std::int64_t batchBytes = 0;

  std::mutex lock;
  std::condition_variable ended;
  std::int64_t pending = 0;  // writes handed out and not yet ended
  // The first segment whose write failed: the writes of later segments that have not begun are
  // skipped; those of earlier segments still run, so the block settles the same way every time.
  std::atomic<std::size_t> firstFailure{kNoFailure};
  static constexpr std::size_t kNoFailure = SIZE_MAX;
};

// ---- Combiner ----

FileStreamCombiner::FileStreamCombiner() = default;

FileStreamCombiner::~FileStreamCombiner() { CancelAndWaitForCompletion(); }

void FileStreamCombiner::SetBlockWrittenCallback(BlockWrittenCallback callback) {
  std::lock_guard guard(lock_);
  blockWritten_ = std::move(callback);
}

void FileStreamCombiner::SetWholeFileWrittenCallback(WholeFileWrittenCallback callback) {
  std::lock_guard guard(lock_);
  if (thread_.joinable() || threadEnded_) throw std::logic_error("The callback is set before the combiner starts.");
  wholeFileWritten_ = std::move(callback);
}

void FileStreamCombiner::SetMaximumQueuedBytes(std::int64_t bytes) {
  std::lock_guard guard(lock_);
  maximumQueuedBytes_ = bytes;
}

void FileStreamCombiner::SetThreadStarter(ThreadStarter start) {
  std::lock_guard guard(lock_);
  if (thread_.joinable() || threadEnded_)
    throw std::logic_error("The thread starter is set before the combiner starts.");
  threadStarter_ = std::move(start);
}

void FileStreamCombiner::SetStartWriteBack(bool start) {
  std::lock_guard guard(lock_);
  startWriteBack_ = start;
}

void FileStreamCombiner::Initialize(std::string rootFolder, bool computeMD5, const LogManager::AotLog* logger) {
  std::lock_guard guard(lock_);
  if (thread_.joinable() || threadEnded_) throw std::logic_error("FileStreamCombiner is used for one transfer only.");
  rootFolder_ = std::move(rootFolder);
  computeMD5_ = computeMD5;
  logger_ = logger;
  // In flight: the queued blocks, those the MD5 helpers still read, and the one being written.
  const std::int64_t blockSize = std::max<std::int64_t>(DesiredBlockSize, FileStreamBuffers::kMinimumSize);
  bufferLease_.SetDepth(static_cast<std::size_t>(
      std::min<std::int64_t>((maximumQueuedBytes_ + (computeMD5 ? kMaximumHashBacklog : 0)) / blockSize + 2, 1024)));
  temporarySuffix_ = "." + RandomHex() + ".tmp";
  status_ = FileStreamStatus::Running;
  result_ = ResultCode::Ok;
  cancel_ = false;
  try {
    thread_ = std::thread([this] {
      SetCurrentThreadName(kThreadName);
      ThreadUpdate();
    });
  } catch (const std::system_error& e) {
    // Nothing will be written: blocks handed over after this are dropped.
    result_ = ResultCode::FileTransferError;
    errorText_ = std::string("The transfer's writer thread could not be started: ") + e.what();
    status_ = FileStreamStatus::Failed;
    throw;
  }
}

void FileStreamCombiner::AddBlock(FileStreamBlock block) {
  lastReceivedBlockId_ = block.BlockId;
  std::unique_lock lock(lock_);
  auto abandoned = [this] { return status_ == FileStreamStatus::Failed || cancel_ || threadEnded_; };
  if (abandoned()) return;
  // Back-pressure on the receiving thread; it ends as soon as the writer can no longer drain.
  roomAvailable_.wait(lock, [&] { return queuedBytes_ <= maximumQueuedBytes_ || abandoned(); });
  if (abandoned()) return;
  queuedBytes_ += block.Data ? static_cast<std::int64_t>(block.Data->size()) : 0;
  queue_.push_back(std::move(block));
  wake_.notify_one();
}

void FileStreamCombiner::SetNoMoreBlocks() {
  std::lock_guard guard(lock_);
  noMoreBlocks_ = true;
  wake_.notify_all();
}

void FileStreamCombiner::Cancel() {
  std::lock_guard guard(lock_);
  cancel_ = true;
  wake_.notify_all();
  roomAvailable_.notify_all();
}

void FileStreamCombiner::WaitForCompletion() {
  std::thread thread;
  {
    std::lock_guard guard(lock_);
    // The writer thread cannot wait for itself (a block-written callback calling this).
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    thread = std::move(thread_);
  }
  thread.join();
}

bool FileStreamCombiner::WaitUntilEnded(std::chrono::milliseconds limit) {
  std::unique_lock lock(lock_);
  // Never started, or joined already.
  if (!thread_.joinable()) return true;
  return roomAvailable_.wait_for(lock, limit, [this] { return threadEnded_.load(); });
}

std::error_code FileStreamCombiner::SystemError() const {
  std::lock_guard guard(lock_);
  return systemError_;
}

std::string FileStreamCombiner::ErrorText() const {
  std::lock_guard guard(lock_);
  return errorText_;
}

OrderedMap<std::uint64_t, UInt128> FileStreamCombiner::Md5Table() const {
  std::lock_guard guard(lock_);
  return md5Table_;
}

void FileStreamCombiner::Fail(ResultCode code, std::string errorText, std::error_code systemError) {
  std::lock_guard guard(lock_);
  result_ = code;
  errorText_ = std::move(errorText);
  systemError_ = systemError;
  status_ = FileStreamStatus::Failed;
  roomAvailable_.notify_all();
}

void FileStreamCombiner::ThreadUpdate() {
  // The helpers the system refuses are done without: their work runs on this thread.
  try {
    if (computeMD5_) {
      const std::size_t helpers = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
      hashing_ = std::make_unique<HashPipeline>(
          helpers, [this](std::uint64_t key, std::uint64_t sequence, UInt128 md5) { RecordMd5(key, sequence, md5); },
          threadStarter_);
    }
    writers_ = std::make_unique<WriterPool>(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 6),
                                            threadStarter_);
  } catch (const std::exception& e) {
    Fail(ResultCode::FileTransferError, std::string("The transfer's writers could not be set up: ") + e.what());
  }
  // Shared with the MD5 helpers until they have hashed its pieces; its buffer is recycled after.
  auto share = [](FileStreamBlock&& block) {
    return SharedBlock(new FileStreamBlock(std::move(block)), [](const FileStreamBlock* b) {
      auto* owned = const_cast<FileStreamBlock*>(b);
      FileStreamBuffers::Release(*owned);
      delete owned;
    });
  };
  bool completed = false;
  while (status_ == FileStreamStatus::Running && !cancel_) {
    SharedBlock block;
    {
      std::unique_lock lock(lock_);
      wake_.wait(lock, [this] { return !queue_.empty() || noMoreBlocks_ || cancel_; });
      if (cancel_) break;
      if (queue_.empty()) {
        if (current_) {
          // The sender stopped in the middle of a file: that is no complete transfer.
          lock.unlock();
          Fail(ResultCode::FileTransferError,
               "The transfer ended before the file '" + current_->target + "' was complete.");
          break;
        }
        completed = true;
        break;
      }
      block = share(std::move(queue_.front()));
      queue_.pop_front();
      queuedBytes_ -= block->Data ? static_cast<std::int64_t>(block->Data->size()) : 0;
      roomAvailable_.notify_all();
    }
    ExecuteWork(block);
  }

  if (cancel_ || status_ == FileStreamStatus::Failed) RestoreBackupFileIfPossible();
  writers_.reset();
  if (hashing_) {
    hashing_->Drain();
    hashing_.reset();
  }
  folders_.clear();
  lastFolder_.reset();
  root_ = ConfinedFolder();
  std::lock_guard guard(lock_);
  if (completed && status_ == FileStreamStatus::Running) {
    status_ = FileStreamStatus::Completed;
  } else if (status_ == FileStreamStatus::Running) {
    // Cancelled by the owner: ends like a failure.
    result_ = ResultCode::FileTransferCanceled;
    status_ = FileStreamStatus::Failed;
  }
  threadEnded_ = true;
  roomAvailable_.notify_all();
}

void FileStreamCombiner::ExecuteWork(const SharedBlock& shared) {
  const FileStreamBlock& block = *shared;
  BlockWrite work;
  work.block = shared;
  if (!block.Data) {
    work.unusable = true;
  } else if (!block.Segments) {
    work.prepareError = "The transfer block has no segment list.";
  } else {
    work.outcomes.resize(block.Segments->size());
    for (; work.prepared < block.Segments->size(); ++work.prepared) {
      if (cancel_ || work.firstFailure != BlockWrite::kNoFailure) break;  // what was handed out settles it
      try {
        PrepareSegment(work, work.prepared);
      } catch (const std::system_error& e) {
        work.prepareError = e.what();
        work.prepareSystemError = e.code();
        break;
      } catch (const std::exception& e) {
        work.prepareError = e.what();
        break;
      }
    }
  }
  WaitForWrites(work);
  try {
    SettleBlock(work);
  } catch (const std::exception& e) {
    Fail(ResultCode::FileTransferError, e.what());
    RestoreBackupFileIfPossible();
  }
  lastWrittenBlockId_ = block.BlockId;
  BlockWrittenCallback callback;
  {
    std::lock_guard guard(lock_);
    callback = blockWritten_;
  }
  if (callback) {
    try {
      callback(block);
    } catch (const std::exception& e) {
      if (status_ == FileStreamStatus::Running) Fail(ResultCode::FileTransferError, e.what());
    }
  }
}

bool FileStreamCombiner::SettleBlock(BlockWrite& work) {
  if (work.unusable) {
    Fail(ResultCode::FileTransferError, std::string());
    RestoreBackupFileIfPossible();
    return false;
  }
  const auto& segments = *work.block->Segments;
  std::size_t k = 0;
  std::string failure;
  std::error_code systemError;
  // The MD5s their writers computed, of the files completed since the last one handed to a helper:
  // stored together, under one turn of the lock.
  std::vector<std::pair<std::uint64_t, UInt128>> hashedRun;
  if (computeMD5_) hashedRun.reserve(work.prepared);
  for (; k < work.prepared; ++k) {
    auto& outcome = work.outcomes[k];
    const auto& segment = *segments[k];
    if (!outcome.error.empty() || outcome.skipped) {
      // The first failure in segment order (a skipped write gave way to a later one).
      for (std::size_t j = k; j < work.prepared && failure.empty(); ++j) {
        failure = work.outcomes[j].error;
        systemError = work.outcomes[j].systemError;
      }
      break;
    }
    if (segment.C == 1 || segment.I == segment.C) {
      if (outcome.ending) {
        // The last piece is on disk: close the file (a deferred write error fails it), then the
        // earlier version is no longer needed.
        OpenFile& file = *outcome.ending;
        if (startWriteBack_) ::sync_file_range(file.fd.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        if (const int error = file.fd.Close(); error != 0) {
          failure = ErrnoMessage("Could not close", file.target, error);
          systemError = std::error_code(error, std::generic_category());
          break;
        }
        // A backup that cannot be removed is left behind rather than failing a complete file.
        if (!file.backup.empty() && ::unlinkat(file.folder->fd.Get(), file.backup.c_str(), 0) != 0 &&
            logger_ != nullptr)
          logger_->Warn("Unable to delete the file " + file.target + " backup '" + file.backup + "'. " +
                        std::strerror(errno));
      }
      if (computeMD5_ && outcome.hashed) {
        // Counted once its MD5 is in the table, with the others of its run.
        hashedRun.emplace_back(Md5KeyOf(segment), outcome.md5);
      } else {
        if (computeMD5_) {
          // The files before it take their places in the table first: the table keeps the order
          // of completion.
          StoreHashedRun(hashedRun);
          std::uint64_t key = 0;
          const std::uint64_t sequence = ReserveMd5(segment, key);
          const std::uint8_t* data = work.block->Data->data() + segment.DP;
          if (outcome.ending) {
            hashing_->Submit(outcome.ending->hash, work.block, data, segment.DS, true, key, sequence);
          } else {
            hashing_->Submit(hashing_->StartFile(), work.block, data, segment.DS, true, key, sequence);
          }
        }
        ++filesCompleted_;
      }
      outcome.ending.reset();
    }
    bytesWritten_ += segment.DS;
  }
  StoreHashedRun(hashedRun);
  if (k == work.prepared && !work.prepareError.empty()) {
    failure = work.prepareError;
    systemError = work.prepareSystemError;
  }
  if (failure.empty() && k == work.prepared && !cancel_) return true;
  if (!failure.empty()) Fail(ResultCode::FileTransferError, std::move(failure), systemError);
  // Files whose last piece lies at or after the failure are not complete: their earlier versions
  // come back, as does that of the file in progress.
  for (; k < work.prepared; ++k)
    if (work.outcomes[k].ending) RestoreFile(*work.outcomes[k].ending);
  RestoreBackupFileIfPossible();
  return false;
}

void FileStreamCombiner::PrepareSegment(BlockWrite& work, std::size_t k) {
  const auto& entry = (*work.block->Segments)[k];
  if (!entry) throw std::runtime_error("The transfer block holds an empty segment.");
  const auto& s = *entry;
  // Only the filled part of the buffer holds this block's bytes: a reused buffer may still hold
  // another transfer's bytes past it.
  const std::int64_t bufferSize = static_cast<std::int64_t>(work.block->Data->size());
  const std::int64_t used = work.block->DataUsed;
  const std::int64_t dataSize = used > 0 && used < bufferSize ? used : bufferSize;
  if (s.I < 1 || s.C < 1 || s.I > s.C || s.DP < 0 || s.DS < 0 || s.DP > dataSize || s.DS > dataSize - s.DP)
    throw std::runtime_error("The transfer segment of '" + PrintablePathText(s.F.value_or(std::string())) +
                             "' does not fit its block (piece " + std::to_string(s.I) + " of " + std::to_string(s.C) +
                             ", offset " + std::to_string(s.DP) + ", size " + std::to_string(s.DS) + ", block data " +
                             std::to_string(dataSize) + ").");
  if (s.I == 1 && s.C == 1) {
    PrepareWholeFile(work, k);
  } else if (s.I == 1) {
    BeginFile(work, k);
  } else {
    ContinueFile(work, k);
  }
}

namespace {

// Hands writes of the block to the writers as one task, run in order: write(k, item, outcome) for
// each (segment k, item); each write's failure is kept as its segment's error, and the writes of
// later segments that have not begun are skipped.
template <class Pool, class Work, class Items, class Write>
void HandOut(Pool& pool, Work& work, Items items, Write write, const std::atomic<bool>& cancel) {
  if (items.empty()) return;
  const auto count = static_cast<std::int64_t>(items.size());
  // The task takes the items: a failure to hand it out may find them gone.
  std::vector<std::size_t> segments;
  segments.reserve(items.size());
  for (const auto& entry : items) segments.push_back(entry.first);
  {
    std::lock_guard guard(work.lock);
    work.pending += count;
  }
  try {
    pool.Submit([&work, &cancel, items = std::move(items), write = std::move(write)]() mutable {
      for (auto& [k, item] : items) {
        std::string error;
        std::error_code systemError;
        const bool skip = k > work.firstFailure || cancel;
        if (!skip) {
          try {
            write(k, item, work.outcomes[k]);
          } catch (const std::system_error& e) {
            error = e.what();
            systemError = e.code();
          } catch (const std::exception& e) {
            error = e.what();
            if (error.empty()) error = "The write failed.";
          }
        }
        item = {};  // what it holds goes before the next write
        std::lock_guard guard(work.lock);
        if (skip) work.outcomes[k].skipped = true;
        if (!error.empty()) {
          if (work.outcomes[k].error.empty()) {
            work.outcomes[k].error = std::move(error);
            work.outcomes[k].systemError = systemError;
          }
          if (k < work.firstFailure) work.firstFailure = k;
        }
        if (--work.pending == 0) work.ended.notify_all();
      }
    });
  } catch (...) {
    // Not handed out (no memory): they will not end by themselves, and they fail their segments.
    std::lock_guard guard(work.lock);
    work.pending -= count;
    for (const std::size_t k : segments) {
      if (work.outcomes[k].error.empty()) work.outcomes[k].error = "The write could not be handed out.";
      if (k < work.firstFailure) work.firstFailure = k;
    }
    throw;
  }
}

}  // namespace

void FileStreamCombiner::HandOutBatch(BlockWrite& work) {
  std::shared_ptr<Folder> folder = std::move(work.batchFolder);
  work.batchFolder.reset();
  work.batchBytes = 0;
  if (work.batch.empty()) return;
  const SharedBlock block = work.block;
  HandOut(
      *writers_, work, std::exchange(work.batch, {}),
      [this, folder, block](std::size_t k, WholeFile& file, BlockWrite::Outcome& outcome) {
        outcome.hashed = WriteWholeFile(*folder, file, outcome.md5, file.report ? &(*block->Segments)[k]->F : nullptr);
      },
      cancel_);
}

void FileStreamCombiner::WaitForWrites(BlockWrite& work) {
  try {
    HandOutBatch(work);
  } catch (const std::exception&) {
    // The writes not handed out have failed their segments; the block settles on that.
  }
  std::unique_lock lock(work.lock);
  work.ended.wait(lock, [&] { return work.pending == 0; });
}

void FileStreamCombiner::PrepareWholeFile(BlockWrite& work, std::size_t k) {
  const auto& s = *(*work.block->Segments)[k];
  const RelativePath path = ResolveTarget(s.F);
  // The same file twice in one block: the earlier write must end first.
  const std::size_t key = std::hash<std::string_view>()(path.str());
  if (!work.targets.insert(key).second || (current_ && current_->target == path.JoinTo(rootFolder_))) {
    WaitForWrites(work);
    work.targets = {key};
  }
  std::shared_ptr<Folder> folder = FolderOf(path);
  WholeFile file;
  file.name = std::string(path.FileName());
  file.data = work.block->Data->data() + s.DP;
  file.size = s.DS;
  file.hash = computeMD5_ && file.size <= kInlineHashLimit;
  file.report = file.hash && wholeFileWritten_;
  // Whole files of one folder go to one writer together: writers then seldom wait on each other's
  // folder, and are woken once per run instead of once per file.
  if (work.batchFolder != folder || work.batch.size() >= kBatchFiles || work.batchBytes >= kSliceSize)
    HandOutBatch(work);
  if (work.batch.empty()) work.batch.reserve(kBatchFiles);
  work.batchFolder = std::move(folder);
  work.batchBytes += file.size;
  work.batch.emplace_back(k, std::move(file));
}

bool FileStreamCombiner::WriteWholeFile(const Folder& folder, const WholeFile& file, UInt128& md5,
                                        const std::optional<std::string>* reported) const {
  const int dir = folder.fd.Get();
  const std::string& name = file.name;
  // A new file is created in place; an existing one is replaced by a complete file moved over it,
  // so that a failed write keeps the earlier version.
  std::string written;
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  const bool replacing = fd < 0 && errno == EEXIST;
  if (replacing) {
    written = name + temporarySuffix_;
    fd = ::openat(dir, written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  const std::string& writtenName = replacing ? written : name;
  auto shown = [&] { return folder.path + writtenName; };
  if (fd < 0) throw SystemFailure("Could not create", shown(), errno);
  struct stat info {};
  bool stated = false;
  try {
    try {
      WriteAll(fd, file.data, file.size, -1, folder.path, writtenName);
      // Only started here: a failure of the write-back is reported to the sync that waits for it.
      if (startWriteBack_) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      stated = reported != nullptr && ::fstat(fd, &info) == 0;
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0 && errno != EINTR) throw SystemFailure("Could not close", shown(), errno);
    if (replacing && ::renameat(dir, written.c_str(), dir, name.c_str()) != 0)
      throw SystemFailure("Could not replace", folder.path + name, errno);
  } catch (...) {
    // Only what this write created goes: the new file, or the temporary one.
    ::unlinkat(dir, writtenName.c_str(), 0);
    throw;
  }
  if (!file.hash) return false;
  thread_local Md5Hasher hasher;
  hasher.Update(file.data, static_cast<std::size_t>(file.size));
  md5 = hasher.Final();
  if (stated && reported->has_value()) wholeFileWritten_(**reported, dir, name, info, md5);
  return true;
}

void FileStreamCombiner::BeginFile(BlockWrite& work, std::size_t k) {
  const auto& s = *(*work.block->Segments)[k];
  if (current_)
    throw std::runtime_error("The transfer began the file '" + PrintablePathText(s.F.value_or(std::string())) +
                             "' before the file '" + current_->target + "' was complete.");
  const RelativePath path = ResolveTarget(s.F);
  const std::size_t key = std::hash<std::string_view>()(path.str());
  if (!work.targets.insert(key).second) {
    WaitForWrites(work);
    work.targets = {key};
  }
  auto file = std::make_shared<OpenFile>();
  file->folder = FolderOf(path);
  file->name = std::string(path.FileName());
  file->target = path.JoinTo(rootFolder_);
  const int dir = file->folder->fd.Get();
  struct stat info {};
  if (::fstatat(dir, file->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)) {
    std::string backup = file->name + std::to_string(Utils::GenerateUID(file->target)) + ".backup";
    if (::renameat(dir, file->name.c_str(), dir, backup.c_str()) != 0)
      throw SystemFailure("Could not move aside", file->target, errno);
    file->backup = std::move(backup);
  }
  // Remembered once the earlier version is out of the way: restoring puts it back.
  current_ = file;
  const int fd = ::openat(dir, file->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw SystemFailure("Could not create", file->target, errno);
  file->fd = UniqueFd(fd);
  file->created = true;
  if (computeMD5_) file->hash = hashing_->StartFile();
  ContinueFile(work, k);
}

void FileStreamCombiner::ContinueFile(BlockWrite& work, std::size_t k) {
  const auto& s = *(*work.block->Segments)[k];
  if (!current_) throw std::runtime_error("A piece of a file arrived before its first piece.");
  const std::shared_ptr<OpenFile> file = current_;
  const std::uint8_t* data = work.block->Data->data() + s.DP;
  const bool last = s.I == s.C;
  // Slices of the piece are written side by side, each at its own offset.
  struct Slice {
    const std::uint8_t* data = nullptr;
    std::int64_t size = 0, offset = 0;
  };
  for (std::int64_t done = 0; done < s.DS; done += kSliceSize) {
    std::vector<std::pair<std::size_t, Slice>> slice;
    slice.emplace_back(k, Slice{data + done, std::min(kSliceSize, s.DS - done), file->offset + done});
    HandOut(
        *writers_, work, std::move(slice),
        [file](std::size_t, const Slice& piece, BlockWrite::Outcome&) {
          WriteAll(file->fd.Get(), piece.data, piece.size, piece.offset, file->target, std::string());
        },
        cancel_);
  }
  file->offset += s.DS;
  // The hash sees the pieces in order; the last one is handed over once the file is complete.
  if (file->hash && !last) hashing_->Submit(file->hash, work.block, data, s.DS, false);
  if (last) {
    work.outcomes[k].ending = file;
    current_.reset();
  }
}

std::uint64_t FileStreamCombiner::Md5KeyOf(const FileStreamBlock::Segment& segment) {
  return segment.FWR ? Utils::GenerateUID(*segment.FWR) : 0;
}

void FileStreamCombiner::StoreHashedRun(std::vector<std::pair<std::uint64_t, UInt128>>& run) {
  if (run.empty()) return;
  {
    std::lock_guard guard(lock_);
    for (const auto& [key, md5] : run) {
      const std::uint64_t sequence = ++filesSequenced_;
      md5Table_[key] = md5;
      // Only a key a helper hashes has a completion to be told apart from: a helper still hashing
      // an earlier file of that name must not store its value over this one.
      if (const auto found = md5Sequence_.find(key); found != md5Sequence_.end()) found->second = sequence;
    }
  }
  filesCompleted_ += static_cast<std::int32_t>(run.size());
  run.clear();
}

std::uint64_t FileStreamCombiner::ReserveMd5(const FileStreamBlock::Segment& segment, std::uint64_t& key) {
  key = Md5KeyOf(segment);
  std::lock_guard guard(lock_);
  const std::uint64_t sequence = ++filesSequenced_;
  if (!md5Table_.contains(key)) md5Table_[key] = 0;
  md5Sequence_[key] = sequence;
  return sequence;
}

void FileStreamCombiner::RecordMd5(std::uint64_t key, std::uint64_t sequence, UInt128 md5) {
  std::lock_guard guard(lock_);
  // Two completed files with the same key: the one completed last keeps its value.
  if (md5Sequence_[key] == sequence) md5Table_[key] = md5;
}

RelativePath FileStreamCombiner::ResolveTarget(const std::optional<std::string>& relativePath) const {
  std::string reason = "it is missing";
  std::optional<RelativePath> path;
  if (relativePath) path = RelativePath::Make(*relativePath, &reason);
  if (!path)
    throw std::runtime_error("The transfer segment path '" + PrintablePathText(relativePath.value_or(std::string())) +
                             "' is refused: it must be a relative path inside the destination folder (" + reason +
                             ").");
  return std::move(*path);
}

std::shared_ptr<FileStreamCombiner::Folder> FileStreamCombiner::FolderOf(const RelativePath& target) {
  // Files come grouped by folder: the folder of the file before is taken without a look-up.
  const std::string_view text = target.str();
  const std::size_t slash = text.find_last_of('/');
  const std::string_view parentText = slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
  if (lastFolder_ && parentText == lastFolderPath_) return lastFolder_;
  const RelativePath parent = target.Parent();
  if (auto found = folders_.find(parent); found != folders_.end()) {
    lastFolder_ = found->second;
    lastFolderPath_ = parentText;
    return lastFolder_;
  }
  std::error_code error;
  if (!root_.IsOpen()) {
    root_ = ConfinedFolder::Open(rootFolder_, true, error);
    if (!root_.IsOpen())
      throw std::runtime_error("Could not create the folder '" + rootFolder_ + "': " + ConfinedFolder::Describe(error));
  }
  UniqueFd fd = root_.OpenFolder(parent, true, error);
  if (!fd)
    throw std::runtime_error("Could not create the folder '" + parent.JoinTo(rootFolder_) +
                             "': " + ConfinedFolder::Describe(error));
  // Open folders are kept for the transfer, within a bound on descriptors; writes in progress
  // keep theirs.
  constexpr std::size_t kMaximumOpenFolders = 256;
  if (folders_.size() >= kMaximumOpenFolders) folders_.clear();
  auto folder = std::make_shared<Folder>();
  folder->fd = std::move(fd);
  folder->path = parent.JoinTo(rootFolder_);
  if (!folder->path.empty() && folder->path.back() != '/') folder->path += '/';
  folders_.emplace(parent, folder);
  lastFolder_ = folder;
  lastFolderPath_ = parentText;
  return folder;
}

void FileStreamCombiner::RestoreFile(OpenFile& file) {
  // Runs while a transfer is already failing: a step that fails is logged and the next is tried.
  file.fd.Reset();
  const int dir = file.folder ? file.folder->fd.Get() : -1;
  if (dir < 0) return;
  struct stat info {};
  if (file.created && ::fstatat(dir, file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode) &&
      ::unlinkat(dir, file.name.c_str(), 0) != 0 && logger_ != nullptr)
    logger_->Warn("Unable to delete the incomplete file " + file.target + ". " + std::strerror(errno));
  if (!file.backup.empty() && ::renameat(dir, file.backup.c_str(), dir, file.name.c_str()) != 0 && logger_ != nullptr)
    logger_->Warn("Unable to restore the file " + file.target + " from its backup. " + std::strerror(errno));
  file.created = false;
  file.backup.clear();
}

void FileStreamCombiner::RestoreBackupFileIfPossible() {
  if (current_) RestoreFile(*current_);
  current_.reset();
}

}  // namespace tavrin

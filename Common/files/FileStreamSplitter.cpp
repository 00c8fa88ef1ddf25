#include "Common/files/FileStreamSplitter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Common/ThreadStarter.h"
#include "Common/ThreadWorker.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UniqueFd.h"

namespace tavrin {

namespace {

constexpr const char* kOpenFailedLog = "File.Open failed on file '{0}'. Exception: {1}";
constexpr const char* kReadFailedLog = "File.read failed on file '{0}'. Exception: {1}";
constexpr const char* kFileEndedEarly = "The file ended before the requested transfer block was read.";

std::string ErrnoMessage(int error, const std::string& path) {
  return "'" + path + "': " + std::generic_category().message(error);
}

// Reads exactly size bytes; throws std::runtime_error with the reason otherwise.
void ReadExactly(int fd, std::uint8_t* destination, std::int64_t size, const std::string& path) {
  while (size > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(size, SSIZE_MAX));
    const ssize_t n = ::read(fd, destination, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("Could not read " + ErrnoMessage(errno, path));
    }
    if (n == 0) throw std::runtime_error(kFileEndedEarly);
    destination += n;
    size -= n;
  }
}

constexpr const char* kReaderThreadName = "FileStreamReader";
// Files opened ahead of the splitter by each reader thread, at most; files up to kWholeReadLimit
// bytes are read there.
constexpr std::size_t kOpenAheadPerThread = 64;
// Lists of at least this many files are opened by up to kManyFilesReaders threads (a few when the
// machine has few cores); shorter ones by two. Opening a small file costs more than reading it.
constexpr std::size_t kManyFiles = 2048;
constexpr std::size_t kManyFilesReaders = 6;

std::size_t ReaderThreads(std::size_t files) {
  const std::size_t cores = std::thread::hardware_concurrency();
  if (cores < 4) return 1;
  if (files < kManyFiles) return 2;
  return std::clamp<std::size_t>(cores / 2, 2, kManyFilesReaders);
}
// Files up to this size, and at most a sixteenth of a block, are read whole by the opener.
constexpr std::int64_t kWholeReadLimit = 64 * 1024;

}  // namespace

// A listed file as the opener left it: open (its status taken), read whole when small, or the
// reason it could not be opened or read.
struct FileStreamSplitter::OpenedFile {
  UniqueFd fd;
  struct stat info {};
  std::string openError;
  bool read = false;  // data holds the whole file (info.st_size bytes); fd is closed
  std::vector<std::uint8_t> data;
  std::string readError;
};

// Opens the listed files in list order on a few threads, in runs of kRun files, at most
// kOpenAheadPerThread files a thread ahead of the file the splitter takes: the splitter and the threads meet once per
// run, not once per file. Each thread keeps the folder of its last file open (FolderCursor): files come grouped by
// folder, so each folder is opened about once per thread.
class FileStreamSplitter::Opener {
 public:
  // Keeps the threads the system gives; with none, the splitter opens each run itself as it takes
  // the run's first file.
  Opener(const std::string& rootFolder, const ConfinedFolder& root, const std::vector<std::string>& files,
         std::int64_t blockSize, std::size_t threads, bool leaveAccessTimes, const ThreadStarter& start)
      : rootFolder_(rootFolder),
        root_(root),
        files_(files),
        wholeReadLimit_(std::min(kWholeReadLimit, blockSize / 16)),
        leaveAccessTimes_(leaveAccessTimes),
        runCount_((files.size() + kRun - 1) / kRun),
        runs_(std::clamp<std::size_t>(runCount_, 1, std::max<std::size_t>(threads, 1) * kOpenAheadPerThread / kRun)) {
    threads = std::clamp<std::size_t>(threads, 1, runs_.size());
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      auto thread = TryStartThread(start, [this] {
        SetCurrentThreadName(kReaderThreadName);
        Run();
      });
      if (!thread) break;
      threads_.push_back(std::move(*thread));
    }
    if (threads_.empty()) inlineCursor_ = std::make_unique<FolderCursor>(root_);
  }

  ~Opener() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    room_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  // File i, once opened; taken in list order, each once.
  OpenedFile Take(std::size_t i) {
    const std::size_t run = i / kRun;
    Run_& slot = runs_[run % runs_.size()];
    if (run != current_ && inlineCursor_) {
      slot.files = OpenRun(run, *inlineCursor_);
      current_ = run;
    } else if (run != current_) {
      std::unique_lock lock(lock_);
      if (run > 0) {
        // The run before is done with: its place goes to the next run to open.
        taken_ = run;
        room_.notify_one();
      }
      ++waiting_;
      ready_.wait(lock, [&] { return slot.index == run && slot.done; });
      --waiting_;
      current_ = run;
    }
    return std::move(slot.files[i % kRun]);
  }

 private:
  static constexpr std::size_t kRun = 32;
  struct Run_ {
    std::size_t index = static_cast<std::size_t>(-1);
    bool done = false;
    std::vector<OpenedFile> files;
  };

  void Run() {
    FolderCursor cursor(root_);
    for (;;) {
      std::size_t run = 0;
      {
        std::unique_lock lock(lock_);
        room_.wait(lock, [&] { return stop_ || next_ >= runCount_ || next_ < taken_ + runs_.size(); });
        if (stop_ || next_ >= runCount_) return;
        run = next_++;
        if (next_ < runCount_ && next_ < taken_ + runs_.size()) room_.notify_one();  // more to open
      }
      std::vector<OpenedFile> files = OpenRun(run, cursor);
      bool wake = false;
      {
        std::lock_guard guard(lock_);
        Run_& slot = runs_[run % runs_.size()];
        slot.files = std::move(files);
        slot.index = run;
        slot.done = true;
        wake = waiting_ > 0;
      }
      if (wake) ready_.notify_all();
    }
  }

  std::vector<OpenedFile> OpenRun(std::size_t run, FolderCursor& cursor) const {
    std::vector<OpenedFile> files;
    const std::size_t first = run * kRun, last = std::min(files_.size(), first + kRun);
    files.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) files.push_back(Open(files_[i], cursor));
    return files;
  }

  OpenedFile Open(const std::string& listedPath, FolderCursor& cursor) const {
    OpenedFile file;
    const std::string fullPath = rootFolder_ + listedPath;
    // The listed path is opened beneath the root only: no absolute path, no "..", no symbolic link
    // that leads out of the root.
    std::string refusal;
    const auto relative = RelativePath::Make(listedPath, &refusal);
    if (!relative) {
      file.openError = "The path '" + PrintablePathText(listedPath) + "' is refused: " + refusal + ".";
      return file;
    }
    std::error_code error;
    const bool leaveAccessTime = leaveAccessTimes_.load(std::memory_order_relaxed);
    file.fd = cursor.Open(*relative, leaveAccessTime ? O_RDONLY | O_NOATIME : O_RDONLY, error);
    if (!file.fd && leaveAccessTime && error == std::errc::operation_not_permitted) {
      // Only the owner of a file may leave its access time: this one, and the files after it, are
      // read as usual.
      leaveAccessTimes_.store(false, std::memory_order_relaxed);
      error.clear();
      file.fd = cursor.Open(*relative, O_RDONLY, error);
    }
    if (!file.fd) {
      file.openError = "Could not open '" + fullPath + "': " + ConfinedFolder::Describe(error);
    } else if (::fstat(file.fd.Get(), &file.info) != 0) {
      file.openError = "Could not open " + ErrnoMessage(errno, fullPath);
    } else if (!S_ISREG(file.info.st_mode)) {
      file.openError = "Could not open '" + fullPath + "': not a regular file";
    } else if (file.info.st_size <= wholeReadLimit_) {
      // The length is taken once; a file that shrinks afterwards fails the read.
      file.data.resize(static_cast<std::size_t>(file.info.st_size));
      try {
        ReadExactly(file.fd.Get(), file.data.data(), file.info.st_size, fullPath);
        file.read = true;
      } catch (const std::exception& e) {
        file.readError = e.what();
      }
      file.fd.Reset();
    }
    return file;
  }

  const std::string& rootFolder_;
  const ConfinedFolder& root_;
  const std::vector<std::string>& files_;
  const std::int64_t wholeReadLimit_;
  mutable std::atomic<bool> leaveAccessTimes_;  // given up at the first file the process does not own
  const std::size_t runCount_;
  std::vector<Run_> runs_;
  std::mutex lock_;
  std::condition_variable ready_;  // a run was opened (the splitter waits for one)
  std::condition_variable room_;   // a run was taken, or stop
  std::size_t next_ = 0;           // the next run to open
  std::size_t taken_ = 0;          // runs before this one the splitter is done with
  std::size_t waiting_ = 0;        // the splitter waits for a run
  bool stop_ = false;
  std::size_t current_ = static_cast<std::size_t>(-1);  // the run the splitter takes from (its thread only)
  std::unique_ptr<FolderCursor> inlineCursor_;          // no thread: the splitter's own (its thread only)
  std::vector<std::thread> threads_;
};

FileStreamSplitter::~FileStreamSplitter() { CancelAndWaitForCompletion(); }

void FileStreamSplitter::InitializeAndGo(std::string rootFolder, std::vector<std::string> files, std::int64_t blockSize,
                                         std::int64_t maximumQueuedBlocks, const LogManager::AotLog* logger) {
  std::lock_guard guard(lock_);
  if (thread_.joinable() || cancelCalled_) throw std::logic_error("FileStreamSplitter is used for one transfer only.");
  rootFolder_ = std::move(rootFolder);
  files_ = std::move(files);
  blockSize_ = blockSize > 0 ? blockSize : kDefaultBlockSize;
  maximumQueuedBlocks_ = std::max<std::int64_t>(1, maximumQueuedBlocks);
  // In flight: the queued blocks, the one being filled and the one the consumer holds.
  bufferLease_.SetDepth(static_cast<std::size_t>(std::min<std::int64_t>(maximumQueuedBlocks_, 1024)) + 2);
  logger_ = logger;
  queuedBytes_ = 0;
  queuedBlockCount_ = 0;
  status_ = FileStreamStatus::Running;
  result_ = ResultCode::Ok;
  cancel_ = false;
  thread_ = std::thread([this] {
    SetCurrentThreadName(kThreadName);
    ThreadUpdate();
  });
}

void FileStreamSplitter::ThreadUpdate() {
  FileStreamBlock current;
  bool haveCurrent = false;
  std::error_code error;
  if (!files_.empty() && !OpenRoot(error)) {
    if (logger_ != nullptr)
      logger_->ErrorFormat(kOpenFailedLog, rootFolder_ + files_.front(),
                           "Could not open the folder '" + rootFolder_ + "': " + ConfinedFolder::Describe(error));
    Fail(ResultCode::FileTransferFailedToOpenFile);
    return;
  }
  std::unique_ptr<Opener> opener;
  try {
    if (!files_.empty())
      opener = std::make_unique<Opener>(rootFolder_, root_, files_, blockSize_, ReaderThreads(files_.size()),
                                        leaveAccessTimes_, threadStarter_);
  } catch (const std::exception& e) {
    if (logger_ != nullptr) logger_->ErrorFormat(kOpenFailedLog, rootFolder_, std::string(e.what()));
    Fail(ResultCode::FileTransferFailedToOpenFile);
    return;
  }
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (cancel_) {
      Fail(ResultCode::FileTransferCanceled);
      return;
    }
    OpenedFile opened = opener->Take(i);
    if (!SplitFile(files_[i], opened, i + 1 == files_.size(), current, haveCurrent)) return;
  }
  opener.reset();
  std::lock_guard guard(lock_);
  // A cancel that came before the end has already ended the stream.
  if (status_ == FileStreamStatus::Running) status_ = FileStreamStatus::Completed;
  blockAvailable_.notify_all();
}

bool FileStreamSplitter::SplitFile(const std::string& listedPath, OpenedFile& opened, bool lastFile,
                                   FileStreamBlock& current, bool& haveCurrent) {
  const std::string fullPath = rootFolder_ + listedPath;
  if (!opened.openError.empty()) {
    if (logger_ != nullptr) logger_->ErrorFormat(kOpenFailedLog, fullPath, opened.openError);
    Fail(ResultCode::FileTransferFailedToOpenFile);
    return false;
  }
  if (!opened.readError.empty()) {
    if (logger_ != nullptr) logger_->ErrorFormat(kReadFailedLog, fullPath, opened.readError);
    Fail(ResultCode::FileTransferFailedToReadFile);
    return false;
  }
  const struct stat& info = opened.info;
  if (!opened.read) ::posix_fadvise(opened.fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // The length is taken once; a file that shrinks afterwards fails the read below.
  const std::int64_t length = info.st_size;
  // The first piece fills the room left in the block being filled, or a new block's whole
  // capacity (either has the next id); each further piece fills a new block, the last one takes
  // the rest.
  const std::int64_t own = nextBlockId_.load();
  const std::int64_t room = haveCurrent ? currentCapacity_ - current.DataUsed : CapacityOf(own);
  std::int64_t pieces = 1;
  if (length > room) {
    std::int64_t left = length - room;
    std::int64_t id = own + 1;
    for (std::int64_t capacity = CapacityOf(id); left > 0 && capacity < blockSize_; capacity = CapacityOf(++id)) {
      left -= capacity;
      ++pieces;
    }
    if (left > 0) pieces += (left + blockSize_ - 1) / blockSize_;
  }
  if (pieces > INT32_MAX) {
    if (logger_ != nullptr)
      logger_->ErrorFormat(kReadFailedLog, fullPath, std::string("The file is too large for the block size."));
    Fail(ResultCode::FileTransferFailedToReadFile);
    return false;
  }

  std::int64_t remaining = length;
  for (std::int64_t piece = 1; piece <= pieces; ++piece) {
    if (cancel_) {
      Fail(ResultCode::FileTransferCanceled);
      return false;
    }
    if (!haveCurrent) {
      current = FileStreamBlock{};
      // Every block before this one is queued: the next id is its own.
      currentCapacity_ = CapacityOf(nextBlockId_.load());
      current.Data = FileStreamBuffers::Acquire(static_cast<std::size_t>(currentCapacity_));
      haveCurrent = true;
    }
    const std::int64_t size = std::min(currentCapacity_ - current.DataUsed, remaining);
    // The buffer grows as it is filled, within the room it was acquired with: only bytes that have
    // never been used are zeroed before they are overwritten, and no untouched page is faulted in.
    const auto filled = static_cast<std::size_t>(current.DataUsed + size);
    if (current.Data->size() < filled) current.Data->resize(filled);
    FileStreamBlock::Segment segment;
    segment.F = listedPath;
    segment.I = static_cast<std::int32_t>(piece);
    segment.C = static_cast<std::int32_t>(pieces);
    segment.DP = current.DataUsed;
    segment.DS = size;
    current.Segments->emplace_back(std::move(segment));
    try {
      // An empty file has no bytes to copy, and its read buffer may have no storage at all.
      if (!opened.read)
        ReadExactly(opened.fd.Get(), current.Data->data() + current.DataUsed, size, fullPath);
      else if (size > 0)
        std::memcpy(current.Data->data() + current.DataUsed, opened.data.data() + (length - remaining),
                    static_cast<std::size_t>(size));
    } catch (const std::exception& e) {
      if (logger_ != nullptr) logger_->ErrorFormat(kReadFailedLog, fullPath, std::string(e.what()));
      Fail(ResultCode::FileTransferFailedToReadFile);
      return false;
    }
    current.DataUsed += size;
    remaining -= size;
    if (lastFile && piece == pieces) current.LastBlock = true;
    if (current.LastBlock || current.DataUsed == currentCapacity_) {
      QueueBlock(current);
      haveCurrent = false;
    }
  }
  return true;
}

std::int64_t FileStreamSplitter::CapacityOf(std::int64_t blockId) const {
  if (firstBlockSize_ <= 0 || firstBlockSize_ >= blockSize_) return blockSize_;
  std::int64_t capacity = firstBlockSize_;
  for (std::int64_t id = 0; id < blockId && capacity < blockSize_; ++id) capacity *= 2;
  return std::min(capacity, blockSize_);
}

bool FileStreamSplitter::OpenRoot(std::error_code& error) {
  if (root_.IsOpen()) return true;
  // "root/" and "root" name the same folder; an empty root is the working folder.
  root_ = ConfinedFolder::Open(rootFolder_, false, error);
  return root_.IsOpen();
}

void FileStreamSplitter::QueueBlock(FileStreamBlock& block) {
  // The block's data is exactly its filled bytes: what a recycled buffer held past them is cut off
  // (shrinking writes nothing). Senders send DataUsed bytes, so the wire is the same.
  block.Data->resize(static_cast<std::size_t>(block.DataUsed));
  std::unique_lock lock(lock_);
  block.BlockId = nextBlockId_++;
  queuedBytes_ += block.DataUsed;
  queue_.push_back(std::move(block));
  queuedBlockCount_ = static_cast<std::int32_t>(queue_.size());
  blockAvailable_.notify_all();
  // Wait for room; a cancel ends the wait (the next piece or file then sees the flag).
  roomAvailable_.wait(lock, [this] { return queuedBlockCount_ < maximumQueuedBlocks_ || cancel_; });
}

void FileStreamSplitter::Fail(ResultCode code) {
  std::lock_guard guard(lock_);
  // The first end stands: a cancel is not turned into what the thread met after it.
  if (status_ == FileStreamStatus::Failed) return;
  result_ = code;
  status_ = FileStreamStatus::Failed;
  blockAvailable_.notify_all();
}

void FileStreamSplitter::SetMaximumQueuedBlocks(std::int64_t maximumQueuedBlocks) {
  {
    std::lock_guard guard(lock_);
    maximumQueuedBlocks_ = std::max<std::int64_t>(1, maximumQueuedBlocks);
    bufferLease_.SetDepth(static_cast<std::size_t>(std::min<std::int64_t>(maximumQueuedBlocks_, 1024)) + 2);
  }
  roomAvailable_.notify_all();
}

bool FileStreamSplitter::FetchNextAvailableBlock(FileStreamBlock& block, std::int32_t& blocksQueued,
                                                 std::int64_t& bytesQueued, std::int64_t& millisecondsWaited) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(lock_);
  for (;;) {
    if (status_ != FileStreamStatus::Failed && !queue_.empty()) {
      block = std::move(queue_.front());
      queue_.pop_front();
      queuedBlockCount_ = static_cast<std::int32_t>(queue_.size());
      queuedBytes_ -= block.DataUsed;
      if (block.LastBlock) lastBlockFetched_ = true;
      blocksQueued = queuedBlockCount_;
      bytesQueued = queuedBytes_;
      millisecondsWaited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      lock.unlock();
      roomAvailable_.notify_all();
      return true;
    }
    // Ended, cancelled, or never started: nothing more will come.
    if (status_ != FileStreamStatus::Running || cancel_ || !thread_.joinable()) return false;
    blockAvailable_.wait(lock);
  }
}

bool FileStreamSplitter::FetchNextAvailableBlock(FileStreamBlock& block) {
  std::int32_t blocks = 0;
  std::int64_t bytes = 0;
  std::int64_t waited = 0;
  return FetchNextAvailableBlock(block, blocks, bytes, waited);
}

void FileStreamSplitter::CancelAndWaitForCompletion() {
  std::thread thread;
  {
    std::lock_guard guard(lock_);
    if (cancelCalled_) return;
    cancelCalled_ = true;
    cancel_ = true;
    // A stream whose consumer has not had every block ends failed now, not once the thread notices:
    // a consumer released by the cancel, or one that comes after it, learns why nothing more comes.
    // One started and finished with nothing to send (no files), or whose last block was taken, keeps
    // its end.
    const bool nothingOwed = status_ == FileStreamStatus::Completed && queue_.empty();
    if (thread_.joinable() && status_ != FileStreamStatus::Failed && !lastBlockFetched_ && !nothingOwed) {
      result_ = ResultCode::FileTransferCanceled;
      status_ = FileStreamStatus::Failed;
    }
    roomAvailable_.notify_all();
    blockAvailable_.notify_all();
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
  std::lock_guard guard(lock_);
  queue_.clear();
  queuedBytes_ = 0;
  queuedBlockCount_ = 0;
}

}  // namespace tavrin

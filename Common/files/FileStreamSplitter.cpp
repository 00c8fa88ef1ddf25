#include "Common/files/FileStreamSplitter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Common/files/RelativePath.h"
#include "Common/ThreadWorker.h"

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

}  // namespace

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
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (cancel_) {
      Fail(ResultCode::FileTransferCanceled);
      return;
    }
    if (!SplitFile(files_[i], i + 1 == files_.size(), current, haveCurrent)) return;
  }
  std::lock_guard guard(lock_);
  status_ = FileStreamStatus::Completed;
  blockAvailable_.notify_all();
}

bool FileStreamSplitter::SplitFile(const std::string& listedPath, bool lastFile, FileStreamBlock& current,
                                   bool& haveCurrent) {
  const std::string fullPath = rootFolder_ + listedPath;
  UniqueFd file;
  struct stat info {};
  std::string openError;
  // The listed path is opened beneath the root only: no absolute path, no "..", no symbolic link
  // that leads out of the root.
  std::string refusal;
  const auto relative = RelativePath::Make(listedPath, &refusal);
  std::error_code error;
  if (!relative) {
    openError = "The path '" + PrintablePathText(listedPath) + "' is refused: " + refusal + ".";
  } else if (!OpenRoot(error)) {
    openError = "Could not open the folder '" + rootFolder_ + "': " + ConfinedFolder::Describe(error);
  } else if (file = root_.OpenBeneath(*relative, O_RDONLY, 0, error); !file) {
    openError = "Could not open '" + fullPath + "': " + ConfinedFolder::Describe(error);
  } else if (::fstat(file.Get(), &info) != 0) {
    openError = "Could not open " + ErrnoMessage(errno, fullPath);
  } else if (!S_ISREG(info.st_mode)) {
    openError = "Could not open '" + fullPath + "': not a regular file";
  }
  if (!openError.empty()) {
    if (logger_ != nullptr) logger_->ErrorFormat(kOpenFailedLog, fullPath, openError);
    Fail(ResultCode::FileTransferFailedToOpenFile);
    return false;
  }
  ::posix_fadvise(file.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // The length is taken once; a file that shrinks afterwards fails the read below.
  const std::int64_t length = info.st_size;
  const std::int64_t room = haveCurrent ? blockSize_ - current.DataUsed : blockSize_;
  const std::int64_t pieces = length <= room ? 1 : 1 + (length - room + blockSize_ - 1) / blockSize_;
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
      current.Data = FileStreamBuffers::Acquire(static_cast<std::size_t>(blockSize_));
      haveCurrent = true;
    }
    const std::int64_t size = std::min(blockSize_ - current.DataUsed, remaining);
    FileStreamBlock::Segment segment;
    segment.F = listedPath;
    segment.I = static_cast<std::int32_t>(piece);
    segment.C = static_cast<std::int32_t>(pieces);
    segment.DP = current.DataUsed;
    segment.DS = size;
    current.Segments->emplace_back(std::move(segment));
    try {
      ReadExactly(file.Get(), current.Data->data() + current.DataUsed, size, fullPath);
    } catch (const std::exception& e) {
      if (logger_ != nullptr) logger_->ErrorFormat(kReadFailedLog, fullPath, std::string(e.what()));
      Fail(ResultCode::FileTransferFailedToReadFile);
      return false;
    }
    current.DataUsed += size;
    remaining -= size;
    if (lastFile && piece == pieces) current.LastBlock = true;
    if (current.LastBlock || current.DataUsed == blockSize_) {
      QueueBlock(current);
      haveCurrent = false;
    }
  }
  return true;
}

bool FileStreamSplitter::OpenRoot(std::error_code& error) {
  if (root_.IsOpen()) return true;
  // "root/" and "root" name the same folder; an empty root is the working folder.
  root_ = ConfinedFolder::Open(rootFolder_, false, error);
  return root_.IsOpen();
}

void FileStreamSplitter::QueueBlock(FileStreamBlock& block) {
  // A recycled buffer holds old bytes: past DataUsed the block reads as zeros, like a new buffer.
  std::fill(block.Data->begin() + block.DataUsed, block.Data->end(), std::uint8_t{0});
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
  result_ = code;
  status_ = FileStreamStatus::Failed;
  blockAvailable_.notify_all();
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

#include "Common/FileStreamCombiner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "Common/ThreadWorker.h"
#include "Common/UtilsPaths.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Whole files up to this size are hashed on the writer thread; handing them over costs more.
constexpr std::int64_t kInlineHashLimit = 16 * 1024;
// Bytes handed to the MD5 helpers and not yet hashed; the writer waits above this.
constexpr std::int64_t kMaximumHashBacklog = 128 * 1024 * 1024;
constexpr const char* kHashThreadName = "FileStreamMD5";

std::string ErrnoMessage(const char* action, const std::string& path, int error) {
  return std::string(action) + " '" + path + "': " + std::generic_category().message(error);
}

void WriteAll(int fd, const std::uint8_t* data, std::int64_t size, const std::string& path) {
  while (size > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(size, SSIZE_MAX));
    const ssize_t n = ::write(fd, data, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(ErrnoMessage("Could not write", path, errno));
    }
    data += n;
    size -= n;
  }
}

void CloseChecked(int fd, const std::string& path) {
  // A failing close may report a deferred write error; the descriptor is released either way.
  if (::close(fd) != 0 && errno != EINTR) throw std::runtime_error(ErrnoMessage("Could not close", path, errno));
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A path a peer may name: relative, no drive, no empty, "." or ".." component, no NUL. Backslashes
// count as separators too, so a Windows-style path cannot climb out either.
bool IsSafeRelativePath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  if (IsSeparator(path.front())) return false;
  if (path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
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

  HashPipeline(std::size_t threads, Done done) : done_(std::move(done)), workers_(threads) {
    for (std::size_t i = 0; i < workers_.size(); ++i)
      workers_[i].thread = std::thread([this, i] {
        SetCurrentThreadName(kHashThreadName);
        Run(workers_[i]);
      });
  }

  ~HashPipeline() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    for (auto& w : workers_) w.wake.notify_all();
    for (auto& w : workers_) w.thread.join();
  }

  std::shared_ptr<FileHash> StartFile() {
    auto file = std::make_shared<FileHash>();
    std::lock_guard guard(lock_);
    std::size_t best = 0;
    for (std::size_t i = 1; i < workers_.size(); ++i)
      if (workers_[i].pendingBytes < workers_[best].pendingBytes) best = i;
    file->worker = best;
    return file;
  }

  // Hands over a piece; the last piece also carries the table key and completion sequence.
  void Submit(const std::shared_ptr<FileHash>& file, const SharedBlock& block, const std::uint8_t* data,
              std::int64_t size, bool last, std::uint64_t key = 0, std::uint64_t sequence = 0) {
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
  std::int64_t backlog_ = 0;
  std::int64_t outstandingJobs_ = 0;
  bool stop_ = false;
};

// ---- Combiner ----

FileStreamCombiner::FileStreamCombiner() = default;

FileStreamCombiner::~FileStreamCombiner() { CancelAndWaitForCompletion(); }

void FileStreamCombiner::SetBlockWrittenCallback(BlockWrittenCallback callback) {
  std::lock_guard guard(lock_);
  blockWritten_ = std::move(callback);
}

void FileStreamCombiner::SetMaximumQueuedBytes(std::int64_t bytes) {
  std::lock_guard guard(lock_);
  maximumQueuedBytes_ = bytes;
}

void FileStreamCombiner::Initialize(std::string rootFolder, bool computeMD5, const LogManager::AotLog* logger) {
  std::lock_guard guard(lock_);
  if (thread_.joinable() || threadEnded_) throw std::logic_error("FileStreamCombiner is used for one transfer only.");
  rootFolder_ = std::move(rootFolder);
  // Targets are root + path, so they lie in the folder that a name appended to the root lies in.
  rootBase_ = fs::absolute(fs::path(rootFolder_ + "x")).lexically_normal().parent_path().string();
  computeMD5_ = computeMD5;
  logger_ = logger;
  temporarySuffix_ = "." + RandomHex() + ".tmp";
  status_ = FileStreamStatus::Running;
  result_ = ResultCode::Ok;
  cancel_ = false;
  thread_ = std::thread([this] {
    SetCurrentThreadName(kThreadName);
    ThreadUpdate();
  });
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

std::string FileStreamCombiner::ErrorText() const {
  std::lock_guard guard(lock_);
  return errorText_;
}

OrderedMap<std::uint64_t, UInt128> FileStreamCombiner::Md5Table() const {
  std::lock_guard guard(lock_);
  return md5Table_;
}

void FileStreamCombiner::Fail(ResultCode code, std::string errorText) {
  std::lock_guard guard(lock_);
  result_ = code;
  errorText_ = std::move(errorText);
  status_ = FileStreamStatus::Failed;
  roomAvailable_.notify_all();
}

void FileStreamCombiner::ThreadUpdate() {
  if (computeMD5_) {
    const std::size_t helpers = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    hashing_ = std::make_unique<HashPipeline>(
        helpers, [this](std::uint64_t key, std::uint64_t sequence, UInt128 md5) { RecordMd5(key, sequence, md5); });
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
        if (current_.fd >= 0) {
          // The sender stopped in the middle of a file: that is no complete transfer.
          lock.unlock();
          Fail(ResultCode::FileTransferError,
               "The transfer ended before the file '" + current_.target + "' was complete.");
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
    if (!block->Data) {
      Fail(ResultCode::FileTransferError, std::string());
      break;
    }
    ExecuteWork(block);
  }

  if (cancel_ || status_ == FileStreamStatus::Failed) {
    CloseCurrentFile();
    RestoreBackupFileIfPossible();
  }
  if (hashing_) {
    hashing_->Drain();
    hashing_.reset();
  }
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
  currentBlock_ = &shared;
  try {
    if (!block.Segments) throw std::runtime_error("The transfer block has no segment list.");
    const std::int64_t dataSize = static_cast<std::int64_t>(block.Data->size());
    for (const auto& segment : *block.Segments) {
      if (!segment) throw std::runtime_error("The transfer block holds an empty segment.");
      const auto& s = *segment;
      if (s.I < 1 || s.C < 1 || s.I > s.C || s.DP < 0 || s.DS < 0 || s.DP > dataSize || s.DS > dataSize - s.DP)
        throw std::runtime_error("The transfer segment of '" + s.F.value_or(std::string()) +
                                 "' does not fit its block (piece " + std::to_string(s.I) + " of " +
                                 std::to_string(s.C) + ", offset " + std::to_string(s.DP) + ", size " +
                                 std::to_string(s.DS) + ", block data " + std::to_string(dataSize) + ").");
      WriteSegment(s, block.Data->data() + s.DP);
      bytesWritten_ += s.DS;
    }
  } catch (const std::exception& e) {
    Fail(ResultCode::FileTransferError, e.what());
    CloseCurrentFile();
    RestoreBackupFileIfPossible();
  }
  currentBlock_ = nullptr;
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

void FileStreamCombiner::WriteSegment(const FileStreamBlock::Segment& segment, const std::uint8_t* data) {
  if (segment.I == 1 && segment.C == 1) {
    WriteWholeFile(segment, data);
  } else if (segment.I == 1) {
    BeginFile(segment, data);
  } else if (segment.I < segment.C) {
    ContinueFile(data, segment.DS);
  } else {
    EndFile(segment, data);
  }
}

void FileStreamCombiner::WriteWholeFile(const FileStreamBlock::Segment& segment, const std::uint8_t* data) {
  const std::string target = ResolveTarget(segment.F);
  EnsureFolderOf(target);
  // Written beside the target and moved over it, so the earlier version survives a failed write.
  const std::string temporary = target + temporarySuffix_;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) throw std::runtime_error(ErrnoMessage("Could not create", temporary, errno));
  try {
    try {
      WriteAll(fd, data, segment.DS, temporary);
    } catch (...) {
      ::close(fd);
      throw;
    }
    CloseChecked(fd, temporary);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
      throw std::runtime_error(ErrnoMessage("Could not replace", target, errno));
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  if (computeMD5_) {
    std::uint64_t key = 0;
    const std::uint64_t sequence = ReserveMd5(segment, key);
    if (segment.DS <= kInlineHashLimit) {
      inlineHash_.Update(data, static_cast<std::size_t>(segment.DS));
      RecordMd5(key, sequence, inlineHash_.Final());
    } else {
      hashing_->Submit(hashing_->StartFile(), *currentBlock_, data, segment.DS, true, key, sequence);
    }
  }
  ++filesCompleted_;
}

void FileStreamCombiner::BeginFile(const FileStreamBlock::Segment& segment, const std::uint8_t* data) {
  if (current_.fd >= 0)
    throw std::runtime_error("The transfer began the file '" + segment.F.value_or(std::string()) +
                             "' before the file '" + current_.target + "' was complete.");
  const std::string target = ResolveTarget(segment.F);
  EnsureFolderOf(target);
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    std::string backup = target + std::to_string(Utils::GenerateUID(target)) + ".backup";
    if (::rename(target.c_str(), backup.c_str()) != 0)
      throw std::runtime_error(ErrnoMessage("Could not move aside", target, errno));
    current_.backup = std::move(backup);
  }
  // Remembered only once the earlier version is out of the way: restoring removes what lies at
  // the target, which must never be that earlier version.
  current_.target = target;
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error(ErrnoMessage("Could not create", target, errno));
  current_.fd = fd;
  if (computeMD5_) current_.hash = hashing_->StartFile();
  ContinueFile(data, segment.DS);
}

void FileStreamCombiner::ContinueFile(const std::uint8_t* data, std::int64_t size) {
  if (current_.fd < 0) throw std::runtime_error("A piece of a file arrived before its first piece.");
  WriteAll(current_.fd, data, size, current_.target);
  if (current_.hash) hashing_->Submit(current_.hash, *currentBlock_, data, size, false);
}

void FileStreamCombiner::EndFile(const FileStreamBlock::Segment& segment, const std::uint8_t* data) {
  if (current_.fd < 0) throw std::runtime_error("A piece of a file arrived before its first piece.");
  WriteAll(current_.fd, data, segment.DS, current_.target);
  const int fd = std::exchange(current_.fd, -1);
  CloseChecked(fd, current_.target);
  // The new version is complete; the earlier one is no longer needed. A backup that cannot be
  // removed is left behind rather than failing a complete file.
  if (!current_.backup.empty()) ::unlink(current_.backup.c_str());
  if (current_.hash) {
    std::uint64_t key = 0;
    const std::uint64_t sequence = ReserveMd5(segment, key);
    hashing_->Submit(current_.hash, *currentBlock_, data, segment.DS, true, key, sequence);
  }
  current_ = CurrentFile{};
  ++filesCompleted_;
}

std::uint64_t FileStreamCombiner::ReserveMd5(const FileStreamBlock::Segment& segment, std::uint64_t& key) {
  key = segment.FWR ? Utils::GenerateUID(*segment.FWR) : 0;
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

std::string FileStreamCombiner::ResolveTarget(const std::optional<std::string>& relativePath) const {
  std::string shown = relativePath.value_or(std::string());
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  auto refuse = [&] {
    return std::runtime_error("The transfer segment path '" + shown +
                              "' is refused: it must be a relative path inside the destination folder.");
  };
  if (!relativePath || !IsSafeRelativePath(*relativePath)) throw refuse();
  std::string target = rootFolder_ + *relativePath;
  // Belt and braces: the normalised target must lie strictly below the root's folder.
  const fs::path normal = fs::absolute(fs::path(target)).lexically_normal();
  const fs::path base(rootBase_);
  const auto [baseEnd, normalEnd] = std::mismatch(base.begin(), base.end(), normal.begin(), normal.end());
  if (baseEnd != base.end() || normalEnd == normal.end()) throw refuse();
  return target;
}

void FileStreamCombiner::EnsureFolderOf(const std::string& target) {
  std::string folder = FolderOf(target);
  if (folder.empty() || foldersEnsured_.contains(folder)) return;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw std::runtime_error(ErrnoMessage("Could not create the folder", folder, error.value()));
  foldersEnsured_.insert(std::move(folder));
}

void FileStreamCombiner::CloseCurrentFile() {
  if (current_.fd >= 0) ::close(std::exchange(current_.fd, -1));
}

void FileStreamCombiner::RestoreBackupFileIfPossible() {
  // Errors are ignored: this runs while a transfer is already failing.
  if (!current_.target.empty()) {
    struct stat info {};
    if (::lstat(current_.target.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) ::unlink(current_.target.c_str());
    if (!current_.backup.empty() && ::lstat(current_.backup.c_str(), &info) == 0)
      ::rename(current_.backup.c_str(), current_.target.c_str());
  }
  current_ = CurrentFile{};
}

}  // namespace tavrin

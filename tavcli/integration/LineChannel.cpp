// Line input with a limit, the protocol's own standard output and console capture.
#include "tavcli/integration/LineChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "Common/Json/Utf8.h"

namespace tavrin::line_channel {

namespace {

// The most bytes taken by one read; Fill() keeps a buffer of this size on the stack.
constexpr std::size_t kReadChunk = 64 * 1024;

// The C++ streams go first because they may pass their text on to the C streams, which are then
// flushed to the descriptors. Needed before each swap of a descriptor: text still buffered would
// otherwise come out at the new target.
void FlushStandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

// Writes every byte (retrying after interruptions and short writes); false on a failure.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Asks for a descriptor of 3 or higher, so the copy cannot land on 0, 1 or 2 even if one of those
// is closed. Close-on-exec keeps it from programs started later.
int CheckedDup(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "cannot duplicate a standard descriptor");
  return copy;
}

void CheckedDup2(int from, int to) {
  while (::dup2(from, to) < 0) {
    if (errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "cannot redirect a standard descriptor");
  }
}

// The buffer lives in memory and disappears once its last descriptor is closed; the name is only a
// label and need not be unique.
int NewMemoryFile(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a capture buffer");
  return fd;
}

}  // namespace

// Each byte that starts no valid sequence becomes U+FFFD, and decoding resumes at the very next
// byte. "a", 0xFF, "b" thus turns from 3 bytes into 5, so the reserved size is only a starting
// point.
std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    char32_t cp = 0;
    const int length = DecodeUtf8(p, end, cp);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
    p += length;
  }
  return out;
}

// ---- LineReader -------------------------------------------------------------------------------

LineReader::LineReader(int fd, std::size_t maxLineBytes)
    : fd_(fd), stopFd_(::eventfd(0, EFD_CLOEXEC)), max_(maxLineBytes) {
  if (stopFd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create the reader's stop event");
}

// Only the stop event is closed; the input descriptor stays with whoever passed it in.
LineReader::~LineReader() { ::close(stopFd_); }

// Makes stopFd_ readable, which wakes a Fill() waiting in poll. Nothing reads the event back, so
// the stop is permanent.
void LineReader::Stop() {
  const std::uint64_t one = 1;
  while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Waits for input or a stop and appends one chunk to buffer_. End of input, a read error and a
// stop all set ended_, after which each call returns false at once.
bool LineReader::Fill() {
  if (ended_) return false;
  char chunk[kReadChunk];
  for (;;) {
    pollfd watched[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ended_ = true;
      return false;
    }
    // Checked before the input, so a stop wins when both are ready.
    if (watched[1].revents != 0) {
      ended_ = true;
      return false;
    }
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

LineReader::Line LineReader::Next() {
  Line line;
  bool dropping = false;  // the line is too long: its bytes are counted, not kept
  std::size_t dropped = 0;
  for (;;) {
    // Resumes at scanned_, so bytes already searched for a line end are not searched again when
    // more input arrives.
    const std::size_t end = buffer_.find('\n', scanned_);
    if (end != std::string::npos) {
      std::size_t length = end;
      if (length > 0 && buffer_[length - 1] == '\r') --length;
      if (dropping || length > max_) {
        line.Type = Line::Kind::TooLong;
        line.Length = dropped + length;
      } else {
        line.Type = Line::Kind::Text;
        line.Text.assign(buffer_, 0, length);
        line.Length = length;
      }
      // Bytes after the line end stay for the next call, as one read may bring several lines.
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    // The extra byte leaves room for a "\r". With a limit of 4, "abcd\r" is kept, but "abcdef"
    // counts 5 bytes as dropped and keeps "f"; if "g\r\n" follows, the reported length is 5 + 2 =
    // 7.
    if (buffer_.size() > max_ + 1) {
      // Keep the last byte: it may be the "\r" of a "\r\n" that the next read completes.
      dropping = true;
      dropped += buffer_.size() - 1;
      buffer_.erase(0, buffer_.size() - 1);
      scanned_ = buffer_.size();
    }
    if (!Fill()) break;
  }
  // The end of input: a last line without a line end still counts.
  if (buffer_.empty() && !dropping) return line;
  // Taken before the text is moved out below. A final "\r" stays part of this line, since it is
  // removed only in front of "\n".
  const std::size_t length = buffer_.size();
  if (dropping || length > max_) {
    line.Type = Line::Kind::TooLong;
    line.Length = dropped + length;
  } else {
    line.Type = Line::Kind::Text;
    line.Text = std::move(buffer_);
    line.Length = length;
  }
  // Gives the moved-from buffer a definite empty state, so the following call reports the end of
  // input.
  buffer_.clear();
  scanned_ = 0;
  return line;
}

// ---- ProtocolInput ----------------------------------------------------------------------------

ProtocolInput::ProtocolInput() {
  // The real input moves to a private descriptor and standard input becomes /dev/null, so other
  // code that reads standard input gets end of file instead of taking protocol bytes.
  fd_ = CheckedDup(STDIN_FILENO);
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing < 0) {
    ::close(fd_);
    throw std::system_error(errno, std::generic_category(), "cannot open /dev/null");
  }
  CheckedDup2(nothing, STDIN_FILENO);
  ::close(nothing);
}

// Puts the original input back on descriptor 0.
ProtocolInput::~ProtocolInput() {
  ::dup2(fd_, STDIN_FILENO);
  ::close(fd_);
}

// ---- ProtocolOutput ---------------------------------------------------------------------------

ProtocolOutput::ProtocolOutput() {
  // A reader that closes the channel makes writes fail; it must not end the process.
  struct sigaction current {};
  // A handler that is already installed is left as it is.
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  // Text printed so far still belongs to the real standard output. After the swap, ordinary prints
  // go to standard error and only WriteLine reaches the channel.
  FlushStandardStreams();
  fd_ = CheckedDup(STDOUT_FILENO);
  CheckedDup2(STDERR_FILENO, STDOUT_FILENO);
}

ProtocolOutput::~ProtocolOutput() {
  // Flushed while descriptor 1 still points at standard error, so leftover prints do not end up in
  // the channel.
  FlushStandardStreams();
  ::dup2(fd_, STDOUT_FILENO);
  ::close(fd_);
}

// The line and its end are joined first and written under the lock, so lines from several threads
// do not mix. A "\n" inside the text would make the reader see two lines.
bool ProtocolOutput::WriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  std::lock_guard guard(lock_);
  return WriteAll(fd_, line.data(), line.size());
}

// ---- ConsoleCapture ---------------------------------------------------------------------------

ConsoleCapture::ConsoleCapture() {
  // Capturing swaps the descriptors themselves, so it catches C++ streams, C streams and child
  // processes that inherit them.
  FlushStandardStreams();
  savedOut_ = CheckedDup(STDOUT_FILENO);
  savedErr_ = CheckedDup(STDERR_FILENO);
  out_ = NewMemoryFile("tavcli-stdout");
  err_ = NewMemoryFile("tavcli-stderr");
  CheckedDup2(out_, STDOUT_FILENO);
  CheckedDup2(err_, STDERR_FILENO);
}

ConsoleCapture::~ConsoleCapture() {
  Restore();
  ::close(out_);
  ::close(err_);
}

// Runs once, whether called early or by the destructor; a second pass would close descriptor
// numbers that may have been reused. The flush sends remaining text to the capture buffers before
// the swap back.
void ConsoleCapture::Restore() {
  if (restored_) return;
  restored_ = true;
  FlushStandardStreams();
  ::dup2(savedOut_, STDOUT_FILENO);
  ::dup2(savedErr_, STDERR_FILENO);
  ::close(savedOut_);
  ::close(savedErr_);
}

std::string ConsoleCapture::ReadBack(int fd) {
  // The capture buffer shares its file offset with the redirected stream. Seeking to the end and
  // reading with pread leaves that offset at the end, so later output is still appended.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size <= 0) return {};
  const std::size_t total = static_cast<std::size_t>(size);
  const std::size_t wanted = total < kMaxCapturedBytes ? total : kMaxCapturedBytes;
  std::string text(wanted, '\0');
  std::size_t got = 0;
  while (got < wanted) {
    const ssize_t n = ::pread(fd, text.data() + got, wanted - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  // The limit may cut a character in half; its leftover bytes become U+FFFD here. The count in the
  // note is of raw bytes: 10 bytes beyond the limit give "[10 more bytes not shown]".
  std::string valid = ToValidUtf8(text);
  if (total > got) valid += "\n[" + std::to_string(total - got) + " more bytes not shown]\n";
  return valid;
}

// Flushes first so that text still held by the streams is included. The buffer stays readable
// after Restore(), until the destructor closes it.
std::string ConsoleCapture::Output() const {
  FlushStandardStreams();
  return ReadBack(out_);
}

std::string ConsoleCapture::Errors() const {
  FlushStandardStreams();
  return ReadBack(err_);
}

}  // namespace tavrin::line_channel

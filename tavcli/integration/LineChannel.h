#pragma once
// The standard streams of the two line protocols of tavcli (the workspace host and the tool
// server): input read one line at a time with a length limit, the real standard output kept for
// protocol lines alone, and the console of one tool call captured in memory.
//
// Thread contract: a LineReader is used by one thread. ProtocolOutput::WriteLine may be called from
// any thread (lines never interleave). A ConsoleCapture redirects the process's descriptors 1 and 2,
// so at most one exists at a time; it is made and ended on one thread.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::line_channel {

// Lines of a descriptor (UTF-8, "\n" or "\r\n" ends a line). A line longer than the limit is
// read to its end and dropped, and reported as too long with its length: a peer cannot make the
// reader hold more than the limit. Stop (any thread) ends a Next that is waiting for input.
class LineReader {
 public:
  struct Line {
    enum class Kind { Text, TooLong, End };
    Kind Type = Kind::End;
    std::string Text;        // the line without its line end (Text only)
    std::size_t Length = 0;  // bytes of the line without its line end
  };

  LineReader(int fd, std::size_t maxLineBytes);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Blocks until a whole line, the end of input, Stop or a read failure (the last three count as
  // the end). A last line without a line end still counts as a line.
  Line Next();
  // Makes the current and every later Next end as the end of input.
  void Stop();
  std::size_t MaxLineBytes() const { return max_; }

 private:
  bool Fill();  // false at the end of input

  int fd_;
  int stopFd_ = -1;
  std::size_t max_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line end
  bool ended_ = false;
};

// The process's standard input taken for protocol lines: the reader gets a private copy of
// descriptor 0, which itself then reads from /dev/null, so no command run in between (a prompt
// for a password, say) can consume a protocol line. The destructor gives descriptor 0 back.
class ProtocolInput {
 public:
  ProtocolInput();
  ~ProtocolInput();
  ProtocolInput(const ProtocolInput&) = delete;
  ProtocolInput& operator=(const ProtocolInput&) = delete;

  int Descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

// The process's standard output taken for protocol lines: a private copy of descriptor 1 writes
// the lines, and descriptor 1 itself then points at standard error, so anything else written to
// standard output (a stray line of a library, a command's own output) can never reach the
// channel. The destructor gives descriptor 1 back.
class ProtocolOutput {
 public:
  ProtocolOutput();
  ~ProtocolOutput();
  ProtocolOutput(const ProtocolOutput&) = delete;
  ProtocolOutput& operator=(const ProtocolOutput&) = delete;

  // Writes the text and a line end at once; false when the channel is gone (the reader closed it).
  bool WriteLine(std::string_view text);

 private:
  std::mutex lock_;
  int fd_ = -1;
};

// Captures what the process writes to standard output and standard error (descriptors 1 and 2,
// the C and C++ streams through them) for as long as it lives or until Restore.
class ConsoleCapture {
 public:
  // Captured text beyond this many bytes per stream is cut, with a note of what was left out.
  static constexpr std::size_t kMaxCapturedBytes = std::size_t{16} << 20;

  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Gives the descriptors back (the first call does it); the captured texts stay readable.
  void Restore();
  // The texts captured so far, with every invalid UTF-8 sequence replaced by U+FFFD.
  std::string Output() const;
  std::string Errors() const;

 private:
  static std::string ReadBack(int fd);

  int savedOut_ = -1;
  int savedErr_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool restored_ = false;
};

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);

}  // namespace tavrin::line_channel

#pragma once
// The log of a process: named loggers writing through one routine into at most one file, optionally
// echoed to the console. Each line reads "{0,5} {1:O} {2}: {3}" (level right-aligned in five characters,
// local time in round-trip form with its UTC offset, logger name, text) and ends with CR LF, UTF-8 without
// byte-order mark. The first configuration of a process wins; the file is rotated by size to ".1" ... ".5".
// The file stays open between lines; other processes may read it, and append to it, at any time.
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "Common/text/CompositeFormat.h"

namespace tavrin {

class LogManager {
 public:
  static constexpr std::string_view kInfo = "INFO";
  static constexpr std::string_view kWarn = "WARN";
  static constexpr std::string_view kError = "ERROR";
  static constexpr std::string_view kFatal = "FATAL";

  // A file of this many bytes or more is rotated before the next line.
  static constexpr uintmax_t kRotationSize = 0x500000;
  static constexpr int kGenerations = 5;

  // A named logger. GetLogger keeps one per name for the whole process; copies name the same logger.
  class AotLog {
   public:
    const std::string& Name() const noexcept { return name_; }

    void Warn(std::string_view message) const;
    void Error(std::string_view message) const;

    // Formats under the invariant culture, then writes the result at "ERROR". Throws FormatError for a
    // malformed format.
    template <typename... Args>
    requires FormatArgTypes<Args...>
    void ErrorFormat(std::string_view format, const Args&... args) const { Error(Format(format, args...)); }
    void ErrorFormat(std::string_view format, FormatArgs args) const { Error(Format(format, args)); }

    // Composite formatting under the invariant culture; writes nothing. Throws FormatError for a malformed
    // format.
    template <typename... Args>
    requires FormatArgTypes<Args...>
    static std::string Format(std::string_view format, const Args&... args) { return FormatInvariant(format, args...); }
    static std::string Format(std::string_view format, FormatArgs args) { return FormatInvariant(format, args); }

   private:
    friend class LogManager;
    explicit AotLog(std::string name) : name_(std::move(name)) {}
    std::string name_;
  };

  // The logger of that name (names compare exactly), created on first use; the same object every call.
  static AotLog& GetLogger(std::string_view name);

  // Sets the log file and the echo, only on the first call of the process; later calls change nothing.
  // A blank path means no file. The file's folder is created; when that fails, this throws
  // std::filesystem::filesystem_error and the log stays unconfigured.
  static void Configure(std::string_view path, bool echo);

  // How often a line first checks that the path still names the open file (one second unless changed):
  // a file moved or removed under the running process is created afresh at the path by the first line
  // after the next check, and a rotation done by another process writing the same log is followed.
  // Zero checks before every line.
  static void SetFileCheckInterval(std::chrono::nanoseconds interval);

  // Writes one line (the message made LineSafe). Before any configuration nothing is written. A failing rotation or
  // append never reaches the caller: the first such failure of the process is reported once on standard error.
  static void Write(std::string_view loggerName, std::string_view level, std::string_view message);
  // The same with the exception's text (type and message) after a CR LF.
  static void Write(std::string_view loggerName, std::string_view level, std::string_view message,
                    const std::exception& exception);
  // The same with an exception text given as it is.
  static void Write(std::string_view loggerName, std::string_view level, std::string_view message,
                    std::string_view exceptionText);

  // The text of an exception for a log line: its type name, ": " and its message.
  static std::string ExceptionText(const std::exception& exception);

  // Text fit for one log line, whoever wrote it: every control character (C0, DEL and C1) and
  // every Unicode line or paragraph separator and bidirectional embedding, override or isolate is
  // written as an escape ("\n", "\x1B", "\u2028"), so no text starts a line of its own or hides
  // what follows; beyond maxBytes it is cut at a character boundary and says how long it was.
  // Write applies it to every message (kMaxMessageBytes); callers cut what a peer sent, such as
  // names and record types, to kMaxPeerTextBytes.
  static constexpr std::size_t kMaxMessageBytes = 64 * 1024;
  static constexpr std::size_t kMaxPeerTextBytes = 256;
  static std::string LineSafe(std::string_view text, std::size_t maxBytes = kMaxMessageBytes);
  static std::string PeerText(std::string_view text) { return LineSafe(text, kMaxPeerTextBytes); }
};

}  // namespace tavrin

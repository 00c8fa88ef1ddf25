#include "Common/base/LogManager.h"

#include "Common/Json/Json.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <typeinfo>

#include "Common/base/ThreadSafety.h"
#include "Common/text/WhiteSpace.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

struct LogState {
  Mutex mutex;  // configuration, echo, rotation and append, and everything below
  std::optional<std::string> path TAVRIN_GUARDED_BY(mutex);
  bool echo TAVRIN_GUARDED_BY(mutex) = false;
  bool configured TAVRIN_GUARDED_BY(mutex) = false;
  bool failureReported TAVRIN_GUARDED_BY(mutex) = false;
  // The log file kept open between lines (-1 when closed), which file it is, and its size as far as
  // this process knows (its own appends since the last look).
  int fd TAVRIN_GUARDED_BY(mutex) = -1;
  dev_t device TAVRIN_GUARDED_BY(mutex) = 0;
  ino_t inode TAVRIN_GUARDED_BY(mutex) = 0;
  uintmax_t size TAVRIN_GUARDED_BY(mutex) = 0;
  // When the path is next looked at, to notice a file moved, removed or rotated by someone else.
  std::chrono::steady_clock::time_point nextCheck TAVRIN_GUARDED_BY(mutex);
  std::chrono::nanoseconds checkInterval TAVRIN_GUARDED_BY(mutex) = std::chrono::seconds(1);
};

struct LoggerTable {
  SharedMutex mutex;
  std::map<std::string, std::unique_ptr<LogManager::AotLog>, std::less<>> loggers TAVRIN_GUARDED_BY(mutex);
};

// Both live for the whole process (never destroyed), so that logging keeps working during shutdown.
LogState& State() {
  static LogState* state = new LogState();
  return *state;
}

LoggerTable& Loggers() {
  static LoggerTable* table = new LoggerTable();
  return *table;
}

// The current local time in round-trip form: 2026-12-17T07:43:55.1234567+01:00. A thread works out
// the date, the time and the offset once per second (the offset changes only as a second starts);
// each line adds its fraction of the second.
std::string LocalTimeStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  struct Second {
    time_t seconds = -1;
    char date[64] = {};    // 2026-12-17T07:43:55
    char offset[16] = {};  // +01:00
  };
  thread_local Second second;
  if (second.seconds != now.tv_sec) {
    tm local{};
    localtime_r(&now.tv_sec, &local);
    long offset = local.tm_gmtoff / 60;  // minutes
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(second.date, sizeof second.date, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::snprintf(second.offset, sizeof second.offset, "%c%02ld:%02ld", sign, (offset / 60) % 100, offset % 60);
    second.seconds = now.tv_sec;
  }
  char fraction[8];
  long ticks = now.tv_nsec / 100;  // 100 ns units: seven digits
  for (int i = 6; i >= 0; --i) {
    fraction[i] = static_cast<char>('0' + ticks % 10);
    ticks /= 10;
  }
  fraction[7] = 0;
  std::string stamp;
  stamp.reserve(40);
  stamp.append(second.date).append(1, '.').append(fraction).append(second.offset);
  return stamp;
}

// "{0,5} {1} {2}: {3}": the level right-aligned in five characters, the stamp, the logger, the text.
std::string LineText(std::string_view level, std::string_view loggerName, std::string&& text) {
  const bool ascii =
      std::all_of(level.begin(), level.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Alignment counts UTF-16 units: other levels than ASCII ones go through the formatter.
  if (!ascii) return FormatInvariant("{0,5} {1} {2}: {3}", level, LocalTimeStamp(), loggerName, std::move(text));
  const std::string stamp = LocalTimeStamp();
  std::string line;
  line.reserve(std::max<std::size_t>(level.size(), 5) + stamp.size() + loggerName.size() + text.size() + 8);
  if (level.size() < 5) line.append(5 - level.size(), ' ');
  line.append(level).append(1, ' ').append(stamp).append(1, ' ').append(loggerName).append(": ").append(text);
  return line;
}

bool IsErrorLevel(std::string_view level) { return level == "ERROR" || level == "FATAL" || level == "WARN"; }

std::string GenerationPath(const std::string& path, int generation) { return path + "." + std::to_string(generation); }

// Rotates the file when it has reached the rotation size. Returns an error text, or "" on success.
std::string RotateIfNeeded(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return fs::exists(path) ? "cannot read the size of '" + path + "': " + ec.message() : std::string();
  if (size < LogManager::kRotationSize) return {};
  const std::string oldest = GenerationPath(path, LogManager::kGenerations);
  fs::remove(oldest, ec);
  if (ec) return "cannot delete '" + oldest + "': " + ec.message();
  for (int generation = LogManager::kGenerations - 1; generation >= 1; --generation) {
    const std::string source = GenerationPath(path, generation);
    if (!fs::exists(source, ec)) continue;
    fs::rename(source, GenerationPath(path, generation + 1), ec);
    if (ec) return "cannot move '" + source + "': " + ec.message();
  }
  fs::rename(path, GenerationPath(path, 1), ec);
  if (ec) return "cannot move '" + path + "': " + ec.message();
  return {};
}

void CloseFile(LogState& state) TAVRIN_REQUIRES(state.mutex) {
  if (state.fd >= 0) ::close(state.fd);
  state.fd = -1;
}

// Closes the open file when the path no longer names it (moved, removed, or rotated by another process);
// otherwise takes its size as it is now, appends of other processes included.
void CheckFile(LogState& state) TAVRIN_REQUIRES(state.mutex) {
  struct stat now {};
  if (::stat(state.path->c_str(), &now) != 0 || now.st_dev != state.device || now.st_ino != state.inode) {
    CloseFile(state);
  } else {
    state.size = static_cast<uintmax_t>(now.st_size);
  }
}

// Makes sure the file is open at the path, rotated when it has reached the rotation size. Returns an
// error text, or "" on success; a failed rotation leaves the current file open for the line.
std::string PrepareFile(LogState& state) TAVRIN_REQUIRES(state.mutex) {
  const auto now = std::chrono::steady_clock::now();
  if (state.fd >= 0 && (state.size >= LogManager::kRotationSize || now >= state.nextCheck)) {
    state.nextCheck = now + state.checkInterval;
    CheckFile(state);
  }
  std::string error;
  if (state.fd < 0 || state.size >= LogManager::kRotationSize) {
    error = RotateIfNeeded(*state.path);
    if (state.fd >= 0) CheckFile(state);  // closed when it was rotated away
  }
  if (state.fd >= 0) return error;
  const int fd = ::open(state.path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  struct stat opened {};
  if (fd < 0 || ::fstat(fd, &opened) != 0) {
    const std::string reason = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return error.empty() ? "cannot open '" + *state.path + "': " + reason : error;
  }
  state.fd = fd;
  state.device = opened.st_dev;
  state.inode = opened.st_ino;
  state.size = static_cast<uintmax_t>(opened.st_size);
  state.nextCheck = now + state.checkInterval;
  return error;
}

// Appends bytes to the open file. Returns an error text or "".
std::string Append(LogState& state, std::string_view bytes) TAVRIN_REQUIRES(state.mutex) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(state.fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const std::string error = "cannot write '" + *state.path + "': " + std::strerror(errno);
      CloseFile(state);  // opened afresh for the next line
      return error;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
    state.size += static_cast<uintmax_t>(written);
  }
  return {};
}

void ReportFailureOnce(LogState& state, const std::string& error) TAVRIN_REQUIRES(state.mutex) {
  if (state.failureReported) return;
  state.failureReported = true;
  const std::string message = "LogManager: the log file could not be written (" + error +
                              "); lines are lost until it can be written again. Further failures are not reported.\n";
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
}

void WriteLine(std::string_view loggerName, std::string_view level, std::string text) {
  std::string line = LineText(level, loggerName, std::move(text));

  LogState& state = State();
  MutexLock lock(state.mutex);
  if (state.echo) {
    FILE* console = IsErrorLevel(level) ? stderr : stdout;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), console);
    std::fflush(console);
    line.pop_back();
  }
  if (state.path) {
    line += "\r\n";
    std::string error = PrepareFile(state);
    // Without rotation the line still goes into the current file.
    if (state.fd >= 0) {
      const std::string appendError = Append(state, line);
      if (error.empty()) error = appendError;
    }
    if (!error.empty()) ReportFailureOnce(state, error);
  }
}

}  // namespace

void LogManager::AotLog::Warn(std::string_view message) const { LogManager::Write(name_, kWarn, message); }

void LogManager::AotLog::Error(std::string_view message) const { LogManager::Write(name_, kError, message); }

LogManager::AotLog& LogManager::GetLogger(std::string_view name) {
  LoggerTable& table = Loggers();
  {
    ReaderMutexLock lock(table.mutex);
    if (auto it = table.loggers.find(name); it != table.loggers.end()) return *it->second;
  }
  WriterMutexLock lock(table.mutex);
  auto it = table.loggers.find(name);
  if (it == table.loggers.end()) {
    it = table.loggers.emplace(std::string(name), std::unique_ptr<AotLog>(new AotLog(std::string(name)))).first;
  }
  return *it->second;
}

void LogManager::Configure(std::string_view path, bool echo) {
  LogState& state = State();
  MutexLock lock(state.mutex);
  if (state.configured) return;
  std::optional<std::string> file;
  if (!IsBlank(path)) {
    const fs::path full = fs::absolute(fs::path(path)).lexically_normal();
    if (full.has_parent_path()) fs::create_directories(full.parent_path());
    file = full.string();
  }
  state.path = std::move(file);
  state.echo = echo;
  state.configured = true;
  // The JSON engine sits below the log writer; from now on its unexpected failures come here.
  json::SetFailureLog([](std::string_view message) noexcept {
    try {
      LogManager::Write("[Json]", kWarn, message);
    } catch (const std::exception&) {
      // Out of memory while logging: nothing left to report it with.
    }
  });
}

void LogManager::SetFileCheckInterval(std::chrono::nanoseconds interval) {
  LogState& state = State();
  MutexLock lock(state.mutex);
  state.checkInterval = interval;
  state.nextCheck = {};
}

void LogManager::Write(std::string_view loggerName, std::string_view level, std::string_view message) {
  WriteLine(loggerName, level, LineSafe(message));
}

void LogManager::Write(std::string_view loggerName, std::string_view level, std::string_view message,
                       const std::exception& exception) {
  Write(loggerName, level, message, ExceptionText(exception));
}

void LogManager::Write(std::string_view loggerName, std::string_view level, std::string_view message,
                       std::string_view exceptionText) {
  std::string text = LineSafe(message);
  text += "\r\n";
  text += LineSafe(exceptionText);
  WriteLine(loggerName, level, std::move(text));
}

namespace {

// The length of the UTF-8 sequence that starts at text[i] (1 for a byte that starts none).
std::size_t SequenceLength(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
  if (i + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  return length;
}

// The code point of a sequence of the given length (the byte itself for length 1).
char32_t CodePoint(std::string_view text, std::size_t i, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  switch (length) {
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    case 4:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    default:
      return byte(0);
  }
}

// Whether a character would break or disguise a log line.
bool MustEscape(char32_t c, std::size_t length) {
  if (length == 1) return (c < 0x20 && c != '\t') || c == 0x7F;
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

void AppendEscape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  if (c < 0x100) {
    out += "\\x";
    out += kHex[(c >> 4) & 0xF];
    out += kHex[c & 0xF];
    return;
  }
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

}  // namespace

std::string LogManager::LineSafe(std::string_view text, std::size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes) + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = SequenceLength(text, i);
    const char32_t c = CodePoint(text, i, length);
    const bool escape = MustEscape(c, length);
    if (out.size() + (escape ? 6 : length) > maxBytes) break;
    if (escape) {
      AppendEscape(out, c);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  if (i < text.size()) out += "... (cut; " + std::to_string(text.size()) + " bytes in all)";
  return out;
}

std::string LogManager::ExceptionText(const std::exception& exception) {
  const char* mangled = typeid(exception).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string text = status == 0 && demangled ? demangled.get() : mangled;
  text += ": ";
  text += exception.what();
  return text;
}

}  // namespace tavrin

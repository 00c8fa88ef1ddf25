/*
 * Writes log lines to the console, to a file, or to both, as the one effective call of Configure
 * decides; before that call lines go nowhere. Every Write overload ends in WriteLine, which holds
 * the state's mutex through echo, rotation and append, so lines of different threads do not mix
 * and no append falls into a half-done rotation. The table of loggers has a lock of its own, so
 * finding a logger does not wait for file output. File errors travel back as texts and reach
 * stderr once.
 */
#include "TavrinSCM/LogManager.h"

#include "Common/Json/Json.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <typeinfo>

#include "Common/text/WhiteSpace.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

struct LogState {
  std::mutex mutex;  // configuration, echo, rotation and append
  std::optional<std::string> path;
  bool echo = false;
  bool configured = false;
  // Set at the first failure and never cleared, so a process reports at most one.
  bool failureReported = false;
};

// Entries are only added, never removed, so the references that GetLogger hands out stay valid.
// The transparent comparison lets a string_view be looked up without building a string.
struct LoggerTable {
  std::shared_mutex mutex;
  std::map<std::string, std::unique_ptr<LogManager::AotLog>, std::less<>> loggers;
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

// The current local time in round-trip form: 2026-12-17T07:43:55.1234567+01:00.
std::string LocalTimeStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  // The offset comes in seconds east of UTC. The sign is taken off before hours and minutes are
  // split, so that both parts print without a minus: -12600 s becomes -210 minutes and then
  // "-03:30".
  long offset = local.tm_gmtoff / 60;  // minutes
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buffer[128];
  // Dividing the nanoseconds by 100 leaves the seven digits of the format: 123456789 is printed as
  // 1234567.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%07ld%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 100, sign,
                (offset / 60) % 100, offset % 60);
  return buffer;
}

// Warnings count as errors here, so their echo goes to stderr too.
bool IsErrorLevel(std::string_view level) { return level == "ERROR" || level == "FATAL" || level == "WARN"; }

std::string GenerationPath(const std::string& path, int generation) { return path + "." + std::to_string(generation); }

// Rotates the file when it has reached the rotation size. Returns an error text, or "" on success.
std::string RotateIfNeeded(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  // A file that does not exist yet is no error: there is nothing to rotate, and the append creates
  // it.
  if (ec) return fs::exists(path) ? "cannot read the size of '" + path + "': " + ec.message() : std::string();
  // The size is checked before the append, so a file can exceed the limit by the line that crosses
  // it.
  if (size < LogManager::kRotationSize) return {};
  const std::string oldest = GenerationPath(path, LogManager::kGenerations);
  // Removing a file that is not there leaves the error code clear, so a missing oldest generation
  // does not stop the rotation.
  fs::remove(oldest, ec);
  if (ec) return "cannot delete '" + oldest + "': " + ec.message();
  // Goes from the oldest to the newest, so each file moves to a name that has just become free. In
  // the other direction, ".1" would replace ".2" before ".2" had been moved.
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

// Appends bytes to the file, creating it; the file is closed again at once. Returns an error text or "".
std::string Append(const std::string& path, std::string_view bytes) {
  // A new file is readable and writable by its owner only, and the descriptor is not inherited by
  // programs that the process starts.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot open '" + path + "': " + std::strerror(errno);
  std::string error;
  // One write may take only part of the bytes, or be interrupted by a signal; the loop goes on
  // with what is left.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error = "cannot write '" + path + "': " + std::strerror(errno);
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  // An error from closing counts only when the writing went well, so the first cause is the one
  // reported.
  if (::close(fd) != 0 && error.empty()) error = "cannot close '" + path + "': " + std::strerror(errno);
  return error;
}

// Needs the state's mutex held, since it reads and sets the flag. It writes to stderr directly:
// going through WriteLine would lock the same non-recursive mutex again.
void ReportFailureOnce(LogState& state, const std::string& error) {
  if (state.failureReported) return;
  state.failureReported = true;
  const std::string message = "LogManager: the log file could not be written (" + error +
                              "); lines are lost until it can be written again. Further failures are not reported.\n";
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
}

void WriteLine(std::string_view loggerName, std::string_view level, std::string text) {
  // Formatted before the lock is taken, so lines of several threads may land slightly out of
  // timestamp order.
  std::string line = FormatInvariant("{0,5} {1} {2}: {3}", level, LocalTimeStamp(), loggerName, std::move(text));

  LogState& state = State();
  std::lock_guard lock(state.mutex);
  if (state.echo) {
    FILE* console = IsErrorLevel(level) ? stderr : stdout;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), console);
    std::fflush(console);
    // Takes the console's line end off again, because the file gets "\r\n" instead.
    line.pop_back();
  }
  if (state.path) {
    line += "\r\n";
    std::string error = RotateIfNeeded(*state.path);
    // Without rotation the line still goes into the current file.
    const std::string appendError = Append(*state.path, line);
    // The rotation error wins over the append error, as it came first and only one is reported.
    if (error.empty()) error = appendError;
    if (!error.empty()) ReportFailureOnce(state, error);
  }
}

}  // namespace

void LogManager::AotLog::Warn(std::string_view message) const { LogManager::Write(name_, kWarn, message); }

void LogManager::AotLog::Error(std::string_view message) const { LogManager::Write(name_, kError, message); }

LogManager::AotLog& LogManager::GetLogger(std::string_view name) {
  LoggerTable& table = Loggers();
  {
    std::shared_lock lock(table.mutex);
    if (auto it = table.loggers.find(name); it != table.loggers.end()) return *it->second;
  }
  std::unique_lock lock(table.mutex);
  // Looks again under the exclusive lock: another thread may have added the name after the shared
  // lock was released.
  auto it = table.loggers.find(name);
  if (it == table.loggers.end()) {
    it = table.loggers.emplace(std::string(name), std::unique_ptr<AotLog>(new AotLog(std::string(name)))).first;
  }
  return *it->second;
}

// The first call that completes wins and later ones are ignored. If creating the directory throws,
// nothing has been set yet, so another call can still configure the log.
void LogManager::Configure(std::string_view path, bool echo) {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  if (state.configured) return;
  std::optional<std::string> file;
  if (!IsBlank(path)) {
    // Made absolute now, so that a later change of the working directory does not move the log.
    const fs::path full = fs::absolute(fs::path(path)).lexically_normal();
    if (full.has_parent_path()) fs::create_directories(full.parent_path());
    file = full.string();
  }
  state.path = std::move(file);
  state.echo = echo;
  state.configured = true;
  // The JSON engine sits below the log writer; from now on its unexpected failures come here.
  json::SetFailureLog([](std::string_view message) noexcept {
    // The callback is noexcept, so an exception leaving it would end the process.
    try {
      LogManager::Write("[Json]", kWarn, message);
    } catch (const std::exception&) {
      // Out of memory while logging: nothing left to report it with.
    }
  });
}

void LogManager::Write(std::string_view loggerName, std::string_view level, std::string_view message) {
  WriteLine(loggerName, level, std::string(message));
}

void LogManager::Write(std::string_view loggerName, std::string_view level, std::string_view message,
                       const std::exception& exception) {
  Write(loggerName, level, message, ExceptionText(exception));
}

void LogManager::Write(std::string_view loggerName, std::string_view level, std::string_view message,
                       std::string_view exceptionText) {
  std::string text(message);
  text += "\r\n";
  text += exceptionText;
  WriteLine(loggerName, level, std::move(text));
}

// The reference gives the dynamic type, so a std::runtime_error caught as std::exception still
// reads "std::runtime_error: " and its message.
std::string LogManager::ExceptionText(const std::exception& exception) {
  const char* mangled = typeid(exception).name();
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free. When it fails, the mangled
  // name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string text = status == 0 && demangled ? demangled.get() : mangled;
  text += ": ";
  text += exception.what();
  return text;
}

}  // namespace tavrin

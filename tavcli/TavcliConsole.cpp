// Console helpers of the command-line program.
#include "tavcli/TavcliConsole.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace tavrin::Console {

namespace {

// Counts for the whole process, across threads. A caller can compare the value before and after a
// command to see whether an error was written.
std::atomic<std::uint64_t> errorWrites{0};
// Points to the text of the innermost OutputCapture on this thread. Null means that output goes to
// the real stream, and other threads are unaffected.
thread_local std::string* capture = nullptr;

// Only standard output can be captured. Captured text returns early, without locking or flushing,
// and standard error still reaches its stream during a capture.
void Write(FILE* stream, std::string_view text, bool lineEnd) {
  if (stream == stdout && capture) {
    capture->append(text);
    if (lineEnd) capture->push_back('\n');
    return;
  }
  if (stream == stderr) ++errorWrites;
  // The stream's own lock, which every other writer of the stream (the log's echo among them)
  // takes for each of its calls: the text and its line end reach the stream together.
  ::flockfile(stream);
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  if (lineEnd) std::fputc('\n', stream);
  std::fflush(stream);
  ::funlockfile(stream);
}

// Puts the terminal into single-key mode without echo for the life of the object.
class RawTerminal {
 public:
  RawTerminal() {
    // This fails when standard input is not a terminal. active_ then stays false and the
    // destructor leaves the settings alone.
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    // ISIG is left as it was, so where it is on, Ctrl+C still raises SIGINT while a line is typed.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // A read returns as soon as one byte is there and has no timer of its own. The time limit
    // comes from poll in ReadUserInput.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

constexpr int kStopSignal = SIGUSR2;

// Start blocks this set and the watcher waits on the same one, so the two cannot differ.
sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, kStopSignal);
  return set;
}

// Tells the stop signal sent by Stop from a SIGUSR2 that came from elsewhere. All SignalWatcher
// objects share it.
std::atomic<bool> watcherStopping{false};

}  // namespace

void Out(std::string_view line) { Write(stdout, line, true); }
void Err(std::string_view line) { Write(stderr, line, true); }
void OutText(std::string_view text) { Write(stdout, text, false); }
void OutLines(std::initializer_list<std::string_view> lines) {
  for (const auto line : lines) Out(line);
}
void ErrText(std::string_view text) { Write(stderr, text, false); }

std::uint64_t ErrorWrites() { return errorWrites.load(); }

// The previous target is put back on destruction, so nested captures must end in reverse order and
// on the thread that made them.
OutputCapture::OutputCapture() : previous_(capture) { capture = &text_; }
OutputCapture::~OutputCapture() { capture = previous_; }

bool IsInputRedirected() { return ::isatty(STDIN_FILENO) == 0; }

std::optional<std::string> ReadLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> ReadUserInput(std::string_view prompt, bool mask, const std::function<bool()>& stopped,
                                         bool promptOnError) {
  RawTerminal raw;
  const auto echo = [promptOnError](std::string_view text) { promptOnError ? ErrText(text) : OutText(text); };
  echo(prompt);
  std::string text;
  while (!(stopped && stopped())) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // Waits at most 200 milliseconds, so stopped() is asked again about five times a second even
    // when no key is pressed.
    const int ready = ::poll(&input, 1, 200);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n' || c == '\r') {
      echo("\n");
      return text;
    }
    if (c == 0x7f || c == '\b') {
      if (!text.empty()) {
        // Remove the whole last UTF-8 character.
        do {
          text.pop_back();
        } while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80);
        echo("\b \b");
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) continue;
    text.push_back(c);
    // Masking prints one star per character, not per byte. For "é", the bytes C3 A9, the star
    // comes with C3 and A9 adds none.
    const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    if (mask) {
      if (!continuation) echo("*");
    } else {
      echo(std::string_view(&c, 1));
    }
  }
  return std::nullopt;
}

SignalWatcher::~SignalWatcher() { Stop(); }

void SignalWatcher::Start(Handler handler) {
  handler_ = std::move(handler);
  sigset_t set = WatchedSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Cleared before the thread starts, so a watcher can be started again after a Stop.
  watcherStopping = false;
  thread_ = std::thread([this, set] {
    ::pthread_setname_np(::pthread_self(), "tavcli Signals");
    for (;;) {
      int signalNumber = 0;
      if (::sigwait(&set, &signalNumber) != 0) continue;
      if (signalNumber == kStopSignal) {
        if (watcherStopping.load()) return;
        continue;
      }
      // Runs as ordinary code on the watcher thread, not inside a signal handler, so it may take
      // locks. It must not call Stop, which would make the thread join itself.
      if (handler_) handler_(signalNumber);
    }
  });
}

void SignalWatcher::Stop() {
  if (!thread_.joinable()) return;
  // Set before the signal is sent. In the other order the watcher could wake, see false and wait
  // again, and the join would never return.
  watcherStopping = true;
  ::pthread_kill(thread_.native_handle(), kStopSignal);
  thread_.join();
}

}  // namespace tavrin::Console

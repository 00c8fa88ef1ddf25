#pragma once
// The console as the command-line program uses it: whole lines on standard output and standard
// error (each written at once, so lines from several threads never mix), redirection tests, key
// presses read without echo, and the watcher thread that turns SIGINT, SIGTERM and SIGHUP into
// calls on the program object instead of ending the process.
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tavrin::Console {

// One line (the text and a line end) on standard output / standard error, flushed.
void Out(std::string_view line);
void Err(std::string_view line);
// Each text as one line on standard output (help texts and other fixed blocks).
void OutLines(std::initializer_list<std::string_view> lines);
// Text without a line end, flushed.
void OutText(std::string_view text);
void ErrText(std::string_view text);

// How many writes reached standard error through Err and ErrText so far (for telling whether a
// command has said anything about a failure).
std::uint64_t ErrorWrites();

// While it lives, what Out and OutText write on the constructing thread is collected here instead
// of reaching standard output (a help text read as data). Captures nest; each collects its own.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::string* previous_;
};

bool IsInputRedirected();

// Reads one line of standard input (without its line end); nothing at its end or on a failure.
std::optional<std::string> ReadLine();

// Writes the prompt on standard output (or standard error) and reads one line typed at the terminal
// from single key presses without echo (the terminal leaves its echo off before the prompt
// appears, so nothing typed ahead is shown): Enter ends it,
// Backspace removes the last character (writing backspace, blank, backspace), other printable
// keys are appended and echoed as themselves or as "*" when masking. Writes a line end at the
// end. Nothing when stopped() became true or the input ended.
std::optional<std::string> ReadUserInput(std::string_view prompt, bool mask, const std::function<bool()>& stopped,
                                         bool promptOnError = false);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every thread it starts
// afterwards) and waits for them on a thread of its own, passing each to the handler. Start it
// first thing in main, before any other thread exists.
class SignalWatcher {
 public:
  using Handler = std::function<void(int signalNumber)>;
  SignalWatcher() = default;
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  void Start(Handler handler);
  // Stops and joins the watcher thread.
  void Stop();

 private:
  std::thread thread_;
  Handler handler_;
};

}  // namespace tavrin::Console

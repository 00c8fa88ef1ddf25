#pragma once
// The live status line of a running workspace request, drawn on standard error: a first line
// (the request's status) and a second line (bytes moved and additional text). On a terminal the
// two lines are redrawn in place; when standard error is redirected, or TERM is "dumb", one line
// is rewritten after a carriage return. Only a change of a line (or of the mode) writes anything.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class WorkspaceStatusDisplay {
 public:
  struct Details {
    std::optional<std::string> Status;
    std::optional<std::string> AdditionalInfo;
    std::uint64_t BytesReceived = 0;
    std::uint64_t BytesSent = 0;
  };
  // Where the display writes and what it measures; the default is standard error.
  struct Terminal {
    std::function<bool(std::string_view)> Write;  // false when the write failed
    std::function<int()> Width;                   // 0 when unknown; negative when it failed
    std::function<bool()> TwoLineMode;
  };

  WorkspaceStatusDisplay();
  explicit WorkspaceStatusDisplay(Terminal terminal);

  void Draw(const std::optional<Details>& details);
  bool Drawn() const { return drawn_; }

  // The console's terminal: standard error, its window width, two lines unless redirected or dumb.
  static Terminal StandardError();
  // Cuts a text longer than width - 1 characters to width - 2 characters and "…" (width > 4).
  static std::string Cut(const std::string& text, int width);
  // Characters (UTF-8 code points) in the text.
  static std::size_t Length(std::string_view text);

 private:
  enum class Mode { None, OneLine, TwoLine };
  void DrawFallback(const std::string& first, const std::string& second, int width);

  Terminal terminal_;
  bool drawn_ = false;
  std::string lastFirst_;
  std::string lastSecond_;
  std::size_t lastFirstLength_ = 0;
  std::size_t lastSecondLength_ = 0;
  Mode lastMode_ = Mode::None;
};

}  // namespace tavrin

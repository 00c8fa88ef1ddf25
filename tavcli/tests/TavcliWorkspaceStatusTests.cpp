// The live status display of a workspace request against a recording terminal: one-line and
// two-line redraws with their covering blanks, cutting to the window width, the transfer text,
// quiet requests, and the fall-back when a write fails; the byte counts' text.
#include <gtest/gtest.h>

#include "tavcli/Tavcli.h"
#include "tavcli/TavcliWorkspaceStatus.h"

namespace tavrin {
namespace {

using Details = WorkspaceStatusDisplay::Details;

// The callbacks hold a pointer to this object, so the recorder must outlive the display built on
// it and must not be moved. They read the fields at each call, so a test can change the width or
// the mode between draws.
struct Recorder {
  std::string written;
  int width = 0;
  bool twoLines = false;
  bool failWrites = false;
  WorkspaceStatusDisplay::Terminal Terminal() {
    WorkspaceStatusDisplay::Terminal terminal;
    // The text is recorded even when the write is reported as failed, so a test can see both the
    // failed attempt and what followed it.
    terminal.Write = [this](std::string_view text) {
      written.append(text);
      return !failWrites;
    };
    terminal.Width = [this] { return width; };
    terminal.TwoLineMode = [this] { return twoLines; };
    return terminal;
  }
};

Details Status(std::string status, std::string info = {}, std::uint64_t received = 0, std::uint64_t sent = 0) {
  Details details;
  details.Status = std::move(status);
  // An empty info leaves AdditionalInfo unset, which lets the transfer text take its place when a
  // byte count is not zero.
  if (!info.empty()) details.AdditionalInfo = std::move(info);
  details.BytesReceived = received;
  details.BytesSent = sent;
  return details;
}

TEST(TavcliWorkspaceStatus, FormatBytesUsesThreeDecimalsAndTheLargestUnitUpToTerabytes) {
  // Units step by 1024: 1536 / 1024 is 1.500 KB. Terabytes are the last unit, so 2^50 bytes stay
  // 1024.000 TB.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0.000 B"},        {1023, "1023.000 B"},     {1536, "1.500 KB"},
      {1048576, "1.000 MB"}, {1ULL << 40, "1.000 TB"}, {1ULL << 50, "1024.000 TB"}};
  for (const auto& [count, text] : cases) EXPECT_EQ(TAVCLI::FormatBytes(count), text) << count;
}

TEST(TavcliWorkspaceStatus, OneLineModeRewritesAfterACarriageReturnAndCoversLongerText) {
  Recorder terminal;
  WorkspaceStatusDisplay display(terminal.Terminal());
  // Neither a missing status nor a blank one writes anything or counts as drawn.
  display.Draw(std::nullopt);
  display.Draw(Status("  "));
  EXPECT_FALSE(display.Drawn());
  EXPECT_EQ(terminal.written, "");

  display.Draw(Status("Reconciling\nfiles", "3 of 10"));
  display.Draw(Status("Reconciling\nfiles", "3 of 10"));  // unchanged: nothing
  // This line has 38 characters and the one before it 26, so no covering blanks follow.
  display.Draw(Status("Done", "", 2048, 0));
  EXPECT_TRUE(display.Drawn());
  EXPECT_EQ(terminal.written,
            "\rReconciling files  3 of 10"
            "\rDone  2.000 KB received / 0.000 B sent");
  terminal.written.clear();
  display.Draw(Status("Ok"));
  // "Ok" replaces 38 characters, so 36 blanks wipe the rest.
  EXPECT_EQ(terminal.written,
            "\rOk" + std::string(std::string("Done  2.000 KB received / 0.000 B sent").size() - 2, ' '));
}

TEST(TavcliWorkspaceStatus, TwoLineModeRewritesOnlyTheLinesThatChanged) {
  Recorder terminal;
  terminal.twoLines = true;
  WorkspaceStatusDisplay display(terminal.Terminal());
  display.Draw(Status("Syncing", "a.txt", 0, 0));
  EXPECT_EQ(terminal.written, "Syncing\na.txt");
  terminal.written.clear();

  display.Draw(Status("Syncing", "b", 0, 0));  // second line only
  // The cursor is already on the second line. "b" replaces the five characters of "a.txt", hence
  // four blanks.
  EXPECT_EQ(terminal.written, "\rb    ");
  terminal.written.clear();

  display.Draw(Status("Sync", "bb", 0, 0));  // first line changed: both rewritten
  // The escape sequence moves the cursor up one line. "Sync" needs three blanks to cover
  // "Syncing"; "bb" is longer than "b" and needs none.
  EXPECT_EQ(terminal.written, "\x1b[1A\rSync   \n\rbb");
  terminal.written.clear();

  display.Draw(Status("Sync", "bb", 0, 0));
  EXPECT_EQ(terminal.written, "");
}

TEST(TavcliWorkspaceStatus, LinesAreCutToTheWindowWidthWithAnEllipsis) {
  Recorder terminal;
  terminal.width = 40;
  WorkspaceStatusDisplay display(terminal.Terminal());
  display.Draw(Status(std::string(60, 'x')));
  // The cut text takes width - 1 columns: 38 characters and the ellipsis make 39 of 40.
  EXPECT_EQ(terminal.written, "\r" + std::string(38, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(WorkspaceStatusDisplay::Length(terminal.written), 40u);  // CR, 38 characters, the ellipsis

  // A line of exactly width - 1 characters and widths of 4 or less are left whole.
  EXPECT_EQ(WorkspaceStatusDisplay::Cut(std::string(39, 'y'), 40), std::string(39, 'y'));
  EXPECT_EQ(WorkspaceStatusDisplay::Cut(std::string(10, 'z'), 4), std::string(10, 'z'));
  // Characters, not bytes, are counted.
  EXPECT_EQ(WorkspaceStatusDisplay::Cut("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 6),
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x80\xA6");
}

TEST(TavcliWorkspaceStatus, AFailedWriteFallsBackToTheOneLineForm) {
  Recorder terminal;
  terminal.twoLines = true;
  terminal.failWrites = true;
  WorkspaceStatusDisplay display(terminal.Terminal());
  display.Draw(Status("Refreshing", "link 1"));
  EXPECT_TRUE(display.Drawn());
  // The failed two-line attempt comes first, then the same status after a carriage return on one
  // line.
  EXPECT_EQ(terminal.written, "Refreshing\nlink 1\rRefreshing  link 1");
}

}  // namespace
}  // namespace tavrin

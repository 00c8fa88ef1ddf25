// The console's lines against another writer of standard output on another thread (the log's echo
// writes its lines to the stream directly): every line arrives whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tavcli/TavcliConsole.h"
#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

// Standard output is pointed at a temporary file while two threads print to it, one through
// Console::Out and one through stdio. Read back, each line must equal one of the two texts and
// each text must occur kLines times, so a split, joined or lost line shows.
TEST(TavcliConsole, LinesNeverMixWithAnotherWriterOfTheStream) {
  tavcli_testing::TempFolder folder;
  const std::string path = folder.str() + "/out.txt";
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(::fileno(file), STDOUT_FILENO), 0);

  constexpr int kLines = 3000;
  const std::string console(40, 'c');
  const std::string other = std::string(40, 'o') + "\n";
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      // Text and newline go in one fwrite, which holds the stream's lock for the whole call, so
      // this writer does not split its own lines.
      std::fwrite(other.data(), 1, other.size(), stdout);
      std::fflush(stdout);
    }
  });
  for (int i = 0; i < kLines; ++i) Console::Out(console);
  writer.join();

  // Text still buffered has to reach the file before descriptor 1 points back at the saved output.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(file);

  std::ifstream in(path);
  std::string line;
  int consoleLines = 0;
  int otherLines = 0;
  while (std::getline(in, line)) {
    if (line == console) {
      ++consoleLines;
    } else if (line + "\n" == other) {
      ++otherLines;
    } else {
      ADD_FAILURE() << "a mixed line: " << line;
      break;
    }
  }
  EXPECT_EQ(consoleLines, kLines);
  EXPECT_EQ(otherLines, kLines);
}

}  // namespace
}  // namespace tavrin

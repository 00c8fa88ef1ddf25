/*
 * Checks a log that is configured once per process by running scenarios in forked children and
 * looking at what they leave behind. A test passes RunChild a body that configures and writes the
 * log; the parent then asserts on the exit code, the captured output and the files in its own
 * temporary folder. Expectations stay in the parent, because a failure recorded by the test
 * framework in the child would be lost when the child exits. Tests of logger identity, formatting
 * and escaping need no configuration and run directly in the test process.
 */
#include "Common/base/LogManager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common/text/Text.h"
#include "TestSupport/TestFolders.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string instead of an error. The file change cases
// count on this: a file that was never set aside must read as having no lines.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the content has left the stream's
// buffer before a child is forked or another line is written.
void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Splits on CR LF; a text that does not end in CR LF leaves its tail as the last element.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // For "a\r\nb\r\n" the search finds 1 and then 4, and start ends at 6, the text's size, so no
  // empty tail is added and the result has two elements. An empty text gives none.
  for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2) {
    lines.push_back(text.substr(start, pos - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// What the parent learns from a child. The exit code stays -1 when the child did not end by
// exiting, for example when a signal killed it.
struct ChildResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// The log's configuration is once per process, so every scenario runs in a child process of its own,
// with its standard output and error captured in files.
class LogManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::MakeTempDir("log"); }
  // The error code overload keeps a failed cleanup from throwing out of the teardown and failing a
  // test that passed.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the body in a forked copy of the process. Variables captured by reference are the child's
  // copies, so changes to them, to the environment or to the current directory don't come back;
  // only the exit code and files do.
  ChildResult RunChild(const std::function<int()>& body) {
    const fs::path outPath = dir_ / "child.out";
    const fs::path errPath = dir_ / "child.err";
    // Text still buffered here would be copied by the fork and flushed again by the child, this
    // time into the captured files, where tests expecting empty output would trip over it.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Opened after the fork, so that the redirection changes the child's descriptors and leaves
      // the test runner's own output alone.
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      // No exception may leave this block, or it would unwind into the child's copy of the test
      // framework. The codes 98 and 99 tell a throwing body from one that returns its own failure
      // code.
      int code = 0;
      try {
        code = body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "unexpected exception: %s\n", e.what());
        code = 99;
      } catch (...) {
        code = 98;
      }
      // _exit flushes no stdio buffers, so it is done by hand. _exit also skips exit handlers and
      // static destructors, which belong to the parent's test run; the log therefore gets no
      // closing step, and its lines must already be written when the body returns.
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(code);
    }
    ChildResult result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The wait comes before the reads, so the captured files are complete.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
  }

  fs::path dir_;
};

// Accepts any numeric offset, because the tests using it leave the time zone as they find it. The
// fraction always has seven digits.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{7}[+-]\d{2}:\d{2})";

// Six writes give seven lines, because the one with an exception takes two. The patterns also fix
// the level column: INFO and WARN are padded on the left to five characters, while VERBOSE is
// longer and is not cut.
TEST_F(LogManagerTest, LinesHaveTheFixedFormatAndEndInCrLf) {
  const fs::path log = dir_ / "logs" / "Test.log";
  const auto result = RunChild([&] {
    // POSIX zone strings count the time to add to reach UTC, so -05:30 here means five and a half
    // hours ahead and must be logged as +05:30. tzset makes the C library take up the new value.
    setenv("TZ", "<+0530>-05:30", 1);
    tzset();
    LogManager::Configure(log.string(), false);
    LogManager::Write("[Server]", "INFO", "Server started");
    // The braces must come out unchanged: Warn takes finished text, not a format, so a message
    // holding {0} needs no arguments.
    LogManager::GetLogger("[client]").Warn("careful {0}");
    LogManager::GetLogger("[client]").Error("");
    LogManager::Write("[x]", "VERBOSE", "long level");
    LogManager::Write("[x]", "ERROR", "Failed", std::runtime_error("disk on fire"));
    LogManager::Write("[x]", "INFO", "caf\u00e9 \u30ed\u30b0");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "");  // no echo
  const std::string content = ReadFile(log);
  ASSERT_FALSE(content.empty());
  // The file must not start with a UTF-8 byte order mark.
  EXPECT_NE(content.substr(0, 3), "\xEF\xBB\xBF");
  ASSERT_EQ(content.substr(content.size() - 2), "\r\n");
  const auto lines = SplitCrLf(content);
  ASSERT_EQ(lines.size(), 7u) << content;
  const std::string offset = R"(\+05:30)";
  const std::string stamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{7})" + offset;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(" INFO " + stamp + R"( \[Server\]: Server started)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(" WARN " + stamp + R"( \[client\]: careful \{0\})"))) << lines[1];
  // An empty message still leaves the colon and the blank after it.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("ERROR " + stamp + R"( \[client\]: )"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("VERBOSE " + stamp + R"( \[x\]: long level)"))) << lines[3];
  // A message with an exception spans two physical lines joined by CR LF.
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("ERROR " + stamp + R"( \[x\]: Failed)"))) << lines[4];
  EXPECT_EQ(lines[5], "std::runtime_error: disk on fire");
  EXPECT_TRUE(lines[6].ends_with(" [x]: caf\u00e9 \u30ed\u30b0")) << lines[6];
  EXPECT_EQ(content.find('\n'), content.find("\r\n") + 1);  // no bare line feeds
}

TEST_F(LogManagerTest, TimeStampIsTheLocalTimeWithItsOffset) {
  const fs::path log = dir_ / "t.log";
  std::time_t before = 0;
  const auto result = RunChild([&] {
    setenv("TZ", "<-03>3", 1);
    tzset();
    LogManager::Configure(log.string(), false);
    LogManager::Write("[t]", "INFO", "x");
    return 0;
  });
  // Read after the child has ended, so the logged time lies slightly before it. The minute allowed
  // below leaves room for a slow run.
  before = std::time(nullptr);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string line = SplitCrLf(ReadFile(log)).at(0);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m, std::regex(R"( INFO (\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{7}-03:00 \[t\]: x)")))
      << line;
  // Local time three hours behind UTC: converting back must land within a minute of now.
  std::tm tm{};
  // std::tm counts years from 1900 and months from zero.
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  // The sum may pass 23, which timegm carries into the next day: 22:10 at -03:00 becomes hour 25,
  // that is 01:10 UTC a day later.
  tm.tm_hour = std::stoi(m[4]) + 3;
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm takes the fields as UTC whatever zone the test process has, which is why the offset was
  // added by hand.
  const std::time_t logged = timegm(&tm);
  EXPECT_LT(std::abs(static_cast<long>(logged - before)), 60L);
}

TEST_F(LogManagerTest, EchoSendsWarnErrorFatalToStandardErrorAndTheRestToStandardOutput) {
  const auto result = RunChild([&] {
    LogManager::Configure("", true);
    // The lower-case and mixed-case levels show that the stream is chosen by an exact comparison:
    // "warn" and "Error" must end up on standard output.
    for (const char* level : {"INFO", "WARN", "ERROR", "FATAL", "warn", "Error", "DEBUG"}) {
      LogManager::Write("[echo]", level, level);
    }
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // regex_match has to cover the whole output, so this also proves the order of the lines and that
  // no others are present. Echoed lines end in a bare line feed, unlike those in the file.
  const std::regex outPattern(" INFO " + kStamp + R"( \[echo\]: INFO\n)" + " warn " + kStamp + R"( \[echo\]: warn\n)" +
                              "Error " + kStamp + R"( \[echo\]: Error\n)" + "DEBUG " + kStamp +
                              R"( \[echo\]: DEBUG\n)");
  EXPECT_TRUE(std::regex_match(result.out, outPattern)) << result.out;
  const std::regex errPattern(" WARN " + kStamp + R"( \[echo\]: WARN\n)" + "ERROR " + kStamp + R"( \[echo\]: ERROR\n)" +
                              "FATAL " + kStamp + R"( \[echo\]: FATAL\n)");
  EXPECT_TRUE(std::regex_match(result.err, errPattern)) << result.err;
}

// The early line has level ERROR and the later configuration turns the echo on, so a line that was
// kept and replayed would show up on standard error as well as in the file. One line in the file
// and an empty error stream rule out both.
TEST_F(LogManagerTest, WritingBeforeConfigurationHasNoEffect) {
  const fs::path log = dir_ / "late.log";
  const auto result = RunChild([&] {
    LogManager::Write("[x]", "ERROR", "too early");
    LogManager::Configure(log.string(), true);
    LogManager::Write("[x]", "INFO", "in time");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(SplitCrLf(ReadFile(log)).size(), 1u);
  EXPECT_NE(result.out.find("in time"), std::string::npos);
}

TEST_F(LogManagerTest, FirstConfigurationWins) {
  const fs::path first = dir_ / "first.log";
  // Placed in a folder of its own, so that its absence shows the ignored call did not even create
  // the folder.
  const fs::path second = dir_ / "second" / "second.log";
  const auto result = RunChild([&] {
    LogManager::Configure(first.string(), false);
    LogManager::Configure(second.string(), true);
    LogManager::Write("[x]", "INFO", "one");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(SplitCrLf(ReadFile(first)).size(), 1u);
  EXPECT_FALSE(fs::exists(second.parent_path()));
  EXPECT_EQ(result.out, "");  // the second call's echo flag was ignored too
}

TEST_F(LogManagerTest, BlankPathConfiguresWithoutFile) {
  const fs::path later = dir_ / "later.log";
  const auto result = RunChild([&] {
    LogManager::Configure(" \t ", true);
    // The blank path above already counts as the one configuration, so this call must neither
    // create a file nor turn the echo off.
    LogManager::Configure(later.string(), false);
    LogManager::Write("[x]", "INFO", "console only");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_FALSE(fs::exists(later));
  EXPECT_NE(result.out.find("[x]: console only\n"), std::string::npos);
}

TEST_F(LogManagerTest, RelativePathResolvesAgainstTheCurrentDirectory) {
  const auto result = RunChild([&] {
    fs::current_path(dir_);
    LogManager::Configure("rel/sub/app.log", false);
    // The directory changes between configuration and first write. The file must still appear
    // under the old one, so the path has to be made absolute while configuring, not when the file
    // is written.
    fs::current_path("/");
    LogManager::Write("[x]", "INFO", "here");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(SplitCrLf(ReadFile(dir_ / "rel" / "sub" / "app.log")).size(), 1u);
}

TEST_F(LogManagerTest, FolderThatCannotBeCreatedFailsConfigurationAndLeavesTheLogUnconfigured) {
  // A regular file in the place of a parent folder makes creating the folder fail for every user,
  // root included, which permissions would not do.
  WriteFile(dir_ / "blocker", "a file, not a folder");
  const fs::path good = dir_ / "good.log";
  const auto result = RunChild([&] {
    bool threw = false;
    try {
      LogManager::Configure((dir_ / "blocker" / "logs" / "x.log").string(), true);
    } catch (const fs::filesystem_error&) {
      threw = true;
    }
    LogManager::Configure(good.string(), false);
    LogManager::Write("[x]", "INFO", "after failure");
    // The flag is the child's copy, so the result has to travel in the exit code; 5 means that
    // Configure did not throw.
    return threw ? 0 : 5;
  });
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(SplitCrLf(ReadFile(good)).size(), 1u);
  // The failed call asked for an echo and the successful one did not. Empty output shows that
  // nothing of the failed call was kept.
  EXPECT_EQ(result.out, "");
}

// One starting state for a rotation: the size of the existing log in bytes, whether generations 1
// to 5 already exist, and whether the next line must rotate.
struct RotationCase {
  const char* name;
  uintmax_t existingSize;
  bool generationsPresent;
  bool rotated;
};

// The test framework finds this by argument lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class LogRotation : public LogManagerTest, public ::testing::WithParamInterface<RotationCase> {};

// Compares the files after a single write with what was there before. The old log must become
// generation 1 byte for byte, or stay in place with one line added.
TEST_P(LogRotation, RotatesAtTheSizeLimitBeforeTheNextLine) {
  const RotationCase& c = GetParam();
  const fs::path log = dir_ / "TAVCLI.log";
  const std::string old(c.existingSize, 'o');
  WriteFile(log, old);
  if (c.generationsPresent) {
    for (int g = 1; g <= 5; ++g) WriteFile(dir_ / ("TAVCLI.log." + std::to_string(g)), "gen" + std::to_string(g));
  }
  const auto result = RunChild([&] {
    LogManager::Configure(log.string(), false);
    LogManager::Write("[x]", "INFO", "new line");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string current = ReadFile(log);
  auto generation = [&](int g) { return dir_ / ("TAVCLI.log." + std::to_string(g)); };
  if (c.rotated) {
    EXPECT_TRUE(std::regex_match(current, std::regex(" INFO " + kStamp + R"( \[x\]: new line\r\n)")));
    EXPECT_EQ(fs::file_size(generation(1)), c.existingSize);
    // Compared inside EXPECT_TRUE, so that a failure does not print two texts of five megabytes.
    EXPECT_TRUE(ReadFile(generation(1)) == old);
    if (c.generationsPresent) {
      // Existing generations move up by one: "gen1" ends in file 2 and "gen4" in file 5, while
      // "gen5" is dropped.
      for (int g = 2; g <= 5; ++g) EXPECT_EQ(ReadFile(generation(g)), "gen" + std::to_string(g - 1)) << g;
    } else {
      for (int g = 2; g <= 5; ++g) EXPECT_FALSE(fs::exists(generation(g))) << g;
    }
    EXPECT_FALSE(fs::exists(dir_ / "TAVCLI.log.6"));
  } else {
    // Exactly one line was added: the old bytes, then the line's text, then two bytes for CR LF.
    EXPECT_EQ(current.size(), c.existingSize + SplitCrLf(current.substr(c.existingSize))[0].size() + 2);
    EXPECT_TRUE(current.compare(0, c.existingSize, old) == 0);
    for (int g = 1; g <= 5; ++g) {
      if (c.generationsPresent) {
        EXPECT_EQ(ReadFile(generation(g)), "gen" + std::to_string(g));
      } else {
        EXPECT_FALSE(fs::exists(generation(g)));
      }
    }
  }
}

// The limit is 0x500000, or 5,242,880 bytes, and is compared with the size before the new line is
// added. A file exactly at the limit rotates; one byte less does not, although the new line then
// takes it past the limit.
INSTANTIATE_TEST_SUITE_P(Boundary, LogRotation,
                         ::testing::Values(RotationCase{"exactly_0x500000_with_generations", 0x500000, true, true},
                                           RotationCase{"exactly_0x500000_alone", 0x500000, false, true},
                                           RotationCase{"just_below_0x4FFFFF", 0x4FFFFF, true, false},
                                           RotationCase{"above_limit", 0x500000 + 17, false, true}));

// The exit code of 0 shows that no write threw into the body, and standard output shows that the
// echo outlives the file.
TEST_F(LogManagerTest, WriteFailuresNeverReachTheCallerAndAreReportedOnce) {
  const fs::path folder = dir_ / "logs";
  const fs::path log = folder / "gone.log";
  const auto result = RunChild([&] {
    // With no time between checks, the missing folder is noticed by the next write and not some
    // time later.
    LogManager::SetFileCheckInterval(std::chrono::nanoseconds::zero());
    LogManager::Configure(log.string(), true);
    LogManager::Write("[x]", "INFO", "before");
    fs::remove_all(folder);  // the folder disappears under the running program
    LogManager::Write("[x]", "INFO", "lost 1");
    LogManager::GetLogger("[x]").Error("lost 2");
    LogManager::Write("[x]", "INFO", "lost 3");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The echo goes on; the failure is reported once.
  EXPECT_NE(result.out.find("lost 3"), std::string::npos);
  const std::string report = "LogManager: the log file could not be written";
  const size_t first = result.err.find(report);
  ASSERT_NE(first, std::string::npos) << result.err;
  // Three writes fail but the report appears once. It is searched for, not compared with the whole
  // stream, because the echoed ERROR line lands there too.
  EXPECT_EQ(result.err.find(report, first + 1), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(log.string()), std::string::npos) << result.err;
}

TEST_F(LogManagerTest, FailedRotationStillAppendsAndIsReportedOnce) {
  const fs::path log = dir_ / "app.log";
  WriteFile(log, std::string(0x500000, 'o'));
  // A folder that is not empty can be neither removed as a single file nor replaced by a rename,
  // so the chain of generations is stuck at its last step.
  fs::create_directories(dir_ / "app.log.5" / "occupied");  // the oldest generation cannot be deleted
  const auto result = RunChild([&] {
    LogManager::Configure(log.string(), false);
    LogManager::Write("[x]", "INFO", "first");
    LogManager::Write("[x]", "INFO", "second");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string content = ReadFile(log);
  EXPECT_TRUE(content.compare(0, 0x500000, std::string(0x500000, 'o')) == 0);
  EXPECT_TRUE(fs::is_directory(dir_ / "app.log.5" / "occupied"));
  // Both lines follow the untouched old content. The log prefers growing beyond its limit to
  // losing lines when it cannot rotate.
  const auto tail = SplitCrLf(content.substr(0x500000));
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_TRUE(tail[0].ends_with("[x]: first"));
  EXPECT_TRUE(tail[1].ends_with("[x]: second"));
  // The echo is off, so standard error holds only the log's own reports. There must be one,
  // although the file is still over its limit at the second write.
  const size_t first = result.err.find("LogManager:");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(result.err.find("LogManager:", first + 1), std::string::npos) << result.err;
}

TEST_F(LogManagerTest, ConcurrentLinesNeverInterleave) {
  const fs::path log = dir_ / "threads.log";
  const auto result = RunChild([&] {
    LogManager::Configure(log.string(), false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value, because the loop changes it while the thread may still be
      // starting.
      threads.emplace_back([t] {
        const auto& logger = LogManager::GetLogger("[t" + std::to_string(t) + "]");
        for (int i = 0; i < 250; ++i) logger.Warn(std::string(40, static_cast<char>('a' + t)));
      });
    }
    for (auto& thread : threads) thread.join();
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto lines = SplitCrLf(ReadFile(log));
  ASSERT_EQ(lines.size(), 2000u);
  // The back reference demands 39 more of the same letter, so a line mixing two threads' text
  // cannot match. The check below ties the letter to the logger's name: t2 must carry "c".
  const std::regex pattern(" WARN " + kStamp + R"( \[t([0-7])\]: ([a-h])\2{39})");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1]));
  }
}

TEST_F(LogManagerTest, RotatesAtItsSizeWhileSeveralThreadsWriteAndKeepsEveryLineWholeAndInOrder) {
  const fs::path log = dir_ / "busy.log";
  constexpr int kThreads = 4;
  // A line takes about 1,050 bytes: the filler plus some 50 for level, stamp, name, number and CR
  // LF. The 5,400 lines thus pass the limit once and stay far below twice its size; changing
  // either constant can change the number of rotations.
  constexpr int kLinesEach = 1350;  // about 5.5 MB in all: one rotation
  const std::string filler(1000, 'f');
  const auto result = RunChild([&] {
    LogManager::Configure(log.string(), false);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string name = "[w" + std::to_string(t) + "]";
        for (int i = 0; i < kLinesEach; ++i) LogManager::Write(name, "INFO", std::to_string(i) + " " + filler);
      });
    }
    for (auto& thread : threads) thread.join();
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const fs::path older = dir_ / "busy.log.1";
  ASSERT_TRUE(fs::exists(older));
  EXPECT_FALSE(fs::exists(dir_ / "busy.log.2"));
  // Rotated before the first line that found the file at its size, so the older file overshoots it by
  // less than one line.
  EXPECT_GE(fs::file_size(older), LogManager::kRotationSize);
  // The 100 bytes leave room for what a line holds besides the filler.
  EXPECT_LT(fs::file_size(older), LogManager::kRotationSize + filler.size() + 100);
  const std::string olderText = ReadFile(older);
  const std::string currentText = ReadFile(log);
  // Needed before the texts are joined: a line cut by the rotation would otherwise be glued
  // together again and look whole.
  ASSERT_TRUE(olderText.ends_with("\r\n"));
  const auto lines = SplitCrLf(olderText + currentText);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  const std::regex pattern(" INFO " + kStamp + R"( \[w(\d)\]: (\d+) f{1000})");
  // Holds the number expected next from each thread. Threads may mix freely, but the lines of one
  // must count up from 0 without a gap, also across the rotation; together with the total this
  // shows that none was lost or doubled.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, pattern)) << line.substr(0, 80);
    const int thread = std::stoi(m[1]);
    ASSERT_EQ(std::stoi(m[2]), next[thread]) << "thread " << thread;
    ++next[thread];
  }
}

// Something another program may do to the log between its first and second line. The change runs
// in the child, and the two lists give the expected texts in file order.
struct FileChange {
  const char* name;
  std::function<void(const fs::path& log, const fs::path& aside)> change;
  std::vector<std::string> atPath;  // the texts of the lines at the log's path afterwards
  std::vector<std::string> aside;   // and of the lines in the file set aside, if any
};

void PrintTo(const FileChange& c, std::ostream* os) { *os << c.name; }

class LogFileChanges : public LogManagerTest, public ::testing::WithParamInterface<FileChange> {};

// What the open file becomes when something else changes the log's path between two lines.
TEST_P(LogFileChanges, TheNextLineGoesToTheFileAtThePath) {
  const FileChange& c = GetParam();
  const fs::path log = dir_ / "app.log";
  const fs::path aside = dir_ / "aside.log";
  const auto result = RunChild([&] {
    // Makes the log look at its path before the next line; with a longer interval "two" could
    // still go to the file opened for "one".
    LogManager::SetFileCheckInterval(std::chrono::nanoseconds::zero());
    LogManager::Configure(log.string(), false);
    LogManager::Write("[x]", "INFO", "one");
    c.change(log, aside);
    LogManager::Write("[x]", "INFO", "two");
    LogManager::Write("[x]", "INFO", "three");
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // Cuts off the stamp and logger name, which vary or don't matter here. Lines without the name,
  // such as "fresh" from the other writer, are kept whole.
  auto texts = [](const fs::path& path) {
    std::vector<std::string> found;
    for (const auto& line : SplitCrLf(ReadFile(path))) {
      const auto at = line.find("[x]: ");
      found.push_back(at == std::string::npos ? line : line.substr(at + 5));
    }
    return found;
  };
  EXPECT_EQ(texts(log), c.atPath);
  EXPECT_EQ(texts(aside), c.aside);
}

INSTANTIATE_TEST_SUITE_P(
    UnderTheProcess, LogFileChanges,
    ::testing::Values(
        FileChange{"removed", [](const fs::path& log, const fs::path&) { fs::remove(log); }, {"two", "three"}, {}},
        FileChange{"moved_away",
                   [](const fs::path& log, const fs::path& aside) { fs::rename(log, aside); },
                   {"two", "three"},
                   {"one"}},
        FileChange{"replaced_by_another_file",
                   [](const fs::path& log, const fs::path& aside) {
                     // The rename has to come first. WriteFile truncates, so without it the same
                     // file would be emptied and "one" lost, instead of a different file standing
                     // at the path.
                     fs::rename(log, aside);
                     WriteFile(log, "fresh\r\n");
                   },
                   {"fresh", "two", "three"},
                   {"one"}},
        FileChange{"appended_to_by_another_writer",
                   [](const fs::path& log, const fs::path&) {
                     // The path still names the file the log has open, now longer than the log
                     // left it. "two" must land after "other", which a remembered write position
                     // would overwrite.
                     std::ofstream(log, std::ios::binary | std::ios::app) << "other\r\n";
                   },
                   {"one", "other", "two", "three"},
                   {}}));

TEST_F(LogManagerTest, LogTextsGoThroughTheLoggerAtTheirLevel) {
  const fs::path log = dir_ / "diag.log";
  const auto result = RunChild([&] {
    LogManager::Configure(log.string(), false);
    // A French user culture would change separators, so 0.5 and 1,234,567 in the expected lines
    // show that log texts don't follow the user's culture.
    Text::SetUserCultureOverride("fr-FR");
    const auto& logger = LogManager::GetLogger("[Server]");
    DiagLogExtensions::DiagInfo(logger, DiagTextId::TavrinServer_Log_ServerName, "TAVRIN");
    DiagLogExtensions::DiagWarn(&logger, DiagTextId::Workspace_Log_SavedDigestContainingChangeListsInSeconds, 1234567,
                                0.5);
    DiagLogExtensions::DiagError(&logger, DiagTextId::Common_Log_FailedToStartListeningOnPort, {FormatArg(8666)});
    logger.ErrorFormat("{0,-6}|{1:N0}|{2}", "ab", 1234567, false);
    // A null logger is accepted and writes nothing, hence five calls and four lines.
    DiagLogExtensions::DiagError(nullptr, DiagTextId::Common_Log_FailedToStartListeningOnPort, 1);
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto lines = SplitCrLf(ReadFile(log));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(" INFO " + kStamp + R"( \[Server\]:     ServerName: TAVRIN)")))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with(" WARN ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("[Server]: Saved digest containing 1234567 change lists in 0.5 seconds")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("ERROR ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("[Server]: Failed to start listening on port 8666")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("[Server]: ab    |1,234,567|False")) << lines[3];
}

// Callers may keep the reference they get, so a logger's address must not change as further names
// are added. The threads add a hundred names while others look theirs up, then compare the address
// of a shared one.
TEST(LogManagerLoggers, OneLoggerPerNameForTheWholeProcess) {
  const auto& a = LogManager::GetLogger("[Server]");
  EXPECT_EQ(&a, &LogManager::GetLogger("[Server]"));
  EXPECT_NE(&a, &LogManager::GetLogger("[server]"));  // names compare exactly
  EXPECT_EQ(a.Name(), "[Server]");
  const auto& unnamed = LogManager::GetLogger({});
  EXPECT_EQ(&unnamed, &LogManager::GetLogger(""));
  EXPECT_EQ(unnamed.Name(), "");

  std::vector<const LogManager::AotLog*> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 100; ++i) LogManager::GetLogger("[n" + std::to_string(i) + "]");
      // Each thread has its own element and the vector is not resized meanwhile, so no lock is
      // needed; the joins come before the reads.
      seen[t] = &LogManager::GetLogger("[shared]");
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto* logger : seen) EXPECT_EQ(logger, seen[0]);
}

// Runs in the test process, so the culture override would outlast the test if the last line did
// not replace it. A placeholder without a matching argument throws here, unlike braces in a
// message passed to Warn.
TEST(LogManagerLoggers, FormatUsesTheInvariantCulture) {
  Text::SetUserCultureOverride("fr-FR");
  EXPECT_EQ(LogManager::AotLog::Format("{0,5}|{1:N2}|{2:X8}", "ab", 1234.5, 255), "   ab|1,234.50|000000FF");
  EXPECT_EQ(LogManager::GetLogger("[f]").Format("{0}", {FormatArg(true)}), "True");
  EXPECT_THROW(LogManager::AotLog::Format("{1}", 1), FormatError);
  Text::SetUserCultureOverride("");
}

TEST(LogManagerLineSafe, EscapesWhatWouldBreakOrDisguiseALineAndCutsAtACharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, tab\tand caf\u00e9", "plain text, tab\tand caf\u00e9"},
      {"a\r\n INFO forged", "a\\r\\n INFO forged"},
      {std::string("nul") + '\0' + "bell\a" + "esc\x1B" + "del\x7F", "nul\\x00bell\\x07esc\\x1Bdel\\x7F"},
      {"next\u0085line\u2028sep\u2029par", "next\\x85line\\u2028sep\\u2029par"},
      {"evil\u202Etxt.exe \u2066iso\u2069", "evil\\u202Etxt.exe \\u2066iso\\u2069"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(LogManager::LineSafe(text), shown);
  // Cut at a character boundary, saying how long the text was.
  EXPECT_EQ(LogManager::LineSafe("ab\u00e9cd", 3), "ab... (cut; 6 bytes in all)");
  EXPECT_EQ(LogManager::PeerText(std::string(1000, 'n')), std::string(256, 'n') + "... (cut; 1000 bytes in all)");
}

TEST_F(LogManagerTest, AMessageStaysOnItsLineWhateverItHolds) {
  const fs::path log = dir_ / "app.log";
  const auto result = RunChild([&] {
    LogManager::Configure(log.string(), false);
    // Unescaped, the CR LF would start a second line that looks like a genuine entry of another
    // logger.
    LogManager::Write("[x]", "INFO", "name 'a\r\n INFO 2030-01-01T00:00:00.0000000+00:00 [Server]: forged'");
    LogManager::Write("[x]", "ERROR", "Failed\nhere", std::runtime_error("disk\r\non fire"));
    LogManager::Write("[x]", "INFO", std::string(LogManager::kMaxMessageBytes * 2, 'z'));
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto lines = SplitCrLf(ReadFile(log));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with(": name 'a\\r\\n INFO 2030-01-01T00:00:00.0000000+00:00 [Server]: forged'"))
      << lines[0];
  // The exception's text keeps its own line after the message, each escaped.
  EXPECT_TRUE(lines[1].ends_with(": Failed\\nhere")) << lines[1];
  EXPECT_EQ(lines[2], "std::runtime_error: disk\\r\\non fire");
  // The limit applies to the message, so 200 bytes are allowed for the stamp, the name and the
  // note about the cut.
  EXPECT_LT(lines[3].size(), LogManager::kMaxMessageBytes + 200);
  EXPECT_TRUE(lines[3].ends_with("(cut; " + std::to_string(LogManager::kMaxMessageBytes * 2) + " bytes in all)"));
}

}  // namespace
}  // namespace tavrin

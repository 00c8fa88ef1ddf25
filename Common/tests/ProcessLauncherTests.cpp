// The process launcher: argument vectors arrive unchanged, the child's standard input, descriptors
// and working folder, exit codes, waits with a limit, reaping of detached children, and the lookup
// of programs in PATH.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Common/process/ProcessLauncher.h"
#include "Common/tests/ArgumentRecorderSupport.h"
#include "Common/tests/TransportTestSupport.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for the test's lifetime.
class EnvironmentOverride {
 public:
  EnvironmentOverride(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because setenv may invalidate the pointer getenv
    // returned. If the variable was unset, old_ stays empty and the destructor removes the
    // variable instead of setting it to an empty text.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvironmentOverride() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive the
  // object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// Signal 0 delivers nothing and only asks whether the pid exists. A failure other than ESRCH, such
// as EPERM, still means a process is there.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls up to 500 times with 10 ms between, so it gives up after about 5 seconds and returns as
// soon as the pid is gone.
bool WaitUntilGone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (ProcessGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ProcessLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = transporttest::MakeTempDir("launcher"); }
  // The error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  fs::path folder_;
};

TEST_F(ProcessLauncherTest, ArgumentsArriveAsGivenWithStdinFromDevNullAndNoInheritedDescriptors) {
  const std::string output = (folder_ / "record").string();
  EnvironmentOverride recorder("TAVRIN_RECORDER_OUTPUT", output);
  // A descriptor of ours without close-on-exec must still not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the standard streams, so only a number from 3 up is covered by the
  // DescriptorsFrom3 count below.
  ASSERT_GE(leaked, 3);
  // Texts that a shell would split, expand or run, so a launch through a shell would change the
  // recorded list.
  const std::vector<std::string> arguments = {
      "two words", "\"quoted\"", "a;rm -rf x",  "$(touch pwned)", "`id`", "line\nbreak", "--leading-dash", "-x",
      "",          "it's",       "back\\slash", "%FILE1%",        "*"};
  fs::create_directories(folder_ / "work dir");
  ProcessLaunch launch;
  launch.Program = TAVRIN_ARGUMENT_RECORDER;
  launch.Arguments = arguments;
  launch.WorkingDirectory = (folder_ / "work dir").string();
  auto child = ChildProcess::Start(launch);
  ::close(leaked);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait(), 0);
  const auto start = testing::ReadRecordedStart(output);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Arguments, arguments);
  // The expected side is made canonical because the temporary folder may itself be reached through
  // a symbolic link.
  EXPECT_EQ(fs::path(start->WorkingDirectory), fs::canonical(folder_ / "work dir"));
  EXPECT_TRUE(start->StdinIsNull);
  EXPECT_FALSE(start->StdoutIsNull);
  EXPECT_EQ(start->DescriptorsFrom3, 0);
  // Had a shell run the substitution, touch would have left its file here, in the child's working
  // folder.
  EXPECT_FALSE(fs::exists(folder_ / "work dir" / "pwned"));

  launch.DiscardOutput = true;
  auto quiet = ChildProcess::Start(launch);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->Wait(), 0);
  EXPECT_TRUE(testing::ReadRecordedStart(output)->StdoutIsNull);
}

TEST_F(ProcessLauncherTest, ExitCodesWaitsAndFailures) {
  ProcessLaunch launch;
  launch.Program = TAVRIN_ARGUMENT_RECORDER;
  {
    EnvironmentOverride exitCode("TAVRIN_RECORDER_EXIT", "7");
    auto child = ChildProcess::Start(launch);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->Wait(), 7);
    EXPECT_FALSE(child->Running());
  }
  {
    // The sleep is far longer than both waits below: the 50 ms wait must time out, and the 10 s
    // wait can succeed only because of the kill.
    EnvironmentOverride sleep("TAVRIN_RECORDER_SLEEP_MS", "30000");
    auto child = ChildProcess::Start(launch);
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->WaitFor(50ms));
    EXPECT_TRUE(child->Running());
    ::kill(child->Pid(), SIGKILL);
    EXPECT_TRUE(child->WaitFor(10s));
    // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL is 9, giving
    // 137.
    EXPECT_EQ(child->ExitCode(), 128 + SIGKILL);
  }
  std::string error;
  // A program that cannot be run makes Start itself fail, with its name in the message, rather
  // than yielding a child with an exit code.
  launch.Program = (folder_ / "no-such-program").string();
  EXPECT_FALSE(ChildProcess::Start(launch, &error));
  EXPECT_NE(error.find("no-such-program"), std::string::npos) << error;
  launch.Program = "";
  EXPECT_FALSE(ChildProcess::Start(launch, &error));
}

TEST_F(ProcessLauncherTest, DetachedAndAbandonedChildrenAreReapedWhenTheyEnd) {
  // Long enough that the children normally outlive their handles, yet far below the 5 seconds
  // WaitUntilGone allows.
  EnvironmentOverride sleep("TAVRIN_RECORDER_SLEEP_MS", "100");
  ProcessLaunch launch;
  launch.Program = TAVRIN_ARGUMENT_RECORDER;
  auto detached = ChildProcess::Start(launch);
  ASSERT_TRUE(detached);
  const pid_t first = detached->Pid();
  detached->Detach();
  // The handle stops reporting the child as running once detached, even while the process still
  // sleeps.
  EXPECT_FALSE(detached->Running());
  pid_t second = -1;
  {
    auto abandoned = ChildProcess::Start(launch);
    ASSERT_TRUE(abandoned);
    second = abandoned->Pid();
  }
  // A zombie still answers kill(pid, 0): gone means collected.
  EXPECT_TRUE(WaitUntilGone(first));
  EXPECT_TRUE(WaitUntilGone(second));
}

TEST_F(ProcessLauncherTest, FindExecutableSearchesAbsolutePathEntriesOnly) {
  const fs::path first = folder_ / "first", second = folder_ / "second", here = folder_ / "here";
  for (const auto& dir : {first, second, here}) fs::create_directories(dir);
  auto makeProgram = [](const fs::path& path, bool executable) {
    std::ofstream(path) << "#!/bin/sh\n";
    // The modes become 0700 or 0600. The files are only looked up, never run, so their content
    // does not matter.
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  };
  makeProgram(first / "tool", false);  // not executable: skipped
  makeProgram(second / "tool", true);
  makeProgram(here / "local-only", true);
  fs::create_directories(first / "folder-tool");  // a folder is not a program
  makeProgram(second / "folder-tool", true);

  const auto previous = fs::current_path();
  fs::current_path(here);
  {
    // Splits into an empty entry, "relative", first, another empty entry, and second with a
    // trailing slash. By convention an empty entry means the working folder, which must not be
    // searched here; the trailing slash must not show up doubled in the result.
    EnvironmentOverride path("PATH", ":relative:" + first.string() + "::" + second.string() + "/");
    EXPECT_EQ(FindExecutable("tool"), (second / "tool").string());
    // Folders normally carry execute permission too, so a check of permission alone would stop at
    // the one in first.
    EXPECT_EQ(FindExecutable("folder-tool"), (second / "folder-tool").string());
    // A bare name is never taken from the working folder; a path is.
    EXPECT_FALSE(FindExecutable("local-only"));
    // The result is absolute and without the "./", so it stays valid if the working folder changes
    // later.
    EXPECT_EQ(FindExecutable("./local-only"), (here / "local-only").string());
    EXPECT_EQ(FindExecutable((here / "local-only").string()), (here / "local-only").string());
    // A name with "/" that does not exist is not searched.
    EXPECT_FALSE(FindExecutable("sub/tool"));
    EXPECT_FALSE(FindExecutable((first / "tool").string()));
    EXPECT_FALSE(FindExecutable(""));
    EXPECT_FALSE(FindExecutable("missing"));
  }
  {
    EnvironmentOverride path("PATH", "");
    EXPECT_FALSE(FindExecutable("tool"));
  }
  // The working folder belongs to the whole process, and this one is deleted in TearDown, so it is
  // left before then.
  fs::current_path(previous);
}

}  // namespace
}  // namespace tavrin

// A server process ended in the middle of saving its user database restarts with the previous or
// the new database, never an empty or broken one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/text/Text.h"
#include "Server/ServerFailpoints.h"
#include "Server/tests/ServingHost.h"
#include "ServerTestSupport.h"
#include "TestSupport/Ports.h"

extern char** environ;

namespace tavrin {
namespace {

struct HostRun {
  int ExitCode = -1;
  std::string Output;
};

// Runs the test host with an argument vector (no shell); the failpoint, when given, goes into its
// environment only.
HostRun RunHost(const std::string& folder, const std::vector<std::string>& commands, const std::string& failpoint) {
  const std::string outputPath = folder + "/host-output.txt";
  std::vector<std::string> args = {TAVRIN_SERVER_TEST_HOST, folder, "CrashServer"};
  args.insert(args.end(), commands.begin(), commands.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind(std::string(ServerFailpoints::kEnvironmentVariable) + "=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("TAVRIN_SCM_APPDATA=" + folder + "/appdata");
  if (!failpoint.empty()) env.push_back(std::string(ServerFailpoints::kEnvironmentVariable) + "=" + failpoint);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  HostRun run;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << spawned;
    return run;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(outputPath);
  std::stringstream text;
  text << in.rdbuf();
  run.Output = text.str();
  return run;
}

bool Has(const std::string& output, const std::string& line) { return output.find(line + "\n") != std::string::npos; }

TEST(CrashSafetyTest, KilledDuringEverySafeSaveStepOfTheUserDatabaseRestartsWithOldOrNewDatabase) {
  for (int step = 1; step <= 5; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    testing::TempFolder folder;
    // The previous state: one administrator.
    HostRun first = RunHost(folder.Path(), {"admin", "admin1", "secret-1"}, "");
    ASSERT_EQ(first.ExitCode, 0) << first.Output;

    // Creating a group saves the user database; the process ends inside that save.
    HostRun crashed = RunHost(folder.Path(), {"group", "Crashers"}, "save:UserDatabase.json:" + std::to_string(step));
    EXPECT_EQ(crashed.ExitCode, ServerFailpoints::kExitCode) << crashed.Output;
    EXPECT_FALSE(Has(crashed.Output, "group Ok")) << "the process ended before answering";

    HostRun restarted = RunHost(folder.Path(), {"users"}, "");
    ASSERT_EQ(restarted.ExitCode, 0) << restarted.Output;
    EXPECT_TRUE(Has(restarted.Output, "status Running Ok")) << restarted.Output;
    EXPECT_TRUE(Has(restarted.Output, "user admin1")) << restarted.Output;
    EXPECT_TRUE(Has(restarted.Output, "group Admin")) << restarted.Output;
    // The new group is there once the new file is in place (step 4 on), and never before.
    EXPECT_EQ(Has(restarted.Output, "group Crashers"), step >= 4) << restarted.Output;
  }
}

// The default file server's account and record exist from the first start on: a start after it
// has nothing to create, logs no failed creation, and FS-DEFAULT registers as before.
TEST(CrashSafetyTest, AServerStartedAgainFindsItsDefaultFileServerWithoutAFailedCreation) {
  testing::TempFolder folder;
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    HostRun run = RunHost(folder.Path(), {"users"}, "");
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_TRUE(Has(run.Output, "user FS-DEFAULT")) << run.Output;
  }
  std::ifstream in(folder.Path() + "/host.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_EQ(log.str().find("UserAlreadyExists"), std::string::npos) << log.str();
}

// A start on a port another process holds ends at once, and the host says why; the serving host's
// start on picked ports then starts again on fresh ones.
TEST(CrashSafetyTest, AStartOnATakenPortSaysWhyAndIsMadeAgainOnFreshPorts) {
  const int held = testsupport::FreeLoopbackPort();
  testsupport::PortHolder holder(held);
  ASSERT_TRUE(holder.Bound());
  const std::string why = Text::Diag(DiagTextId::TavrinServer_Log_FailedToCreateTcpChannel);
  {
    testing::TempFolder folder;
    HostRun run = RunHost(folder.Path(), {"port", std::to_string(held), "users"}, "");
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    EXPECT_TRUE(Has(run.Output, "status Offline " + why)) << run.Output;
  }
  testing::TempFolder folder;
  int picks = 0;
  auto host = testing::ServingHost::StartOnFreePorts(
      folder.Path(), "CrashServer", {}, "", "", [&] { return picks++ == 0 ? held : testsupport::FreeLoopbackPort(); });
  ASSERT_TRUE(host->WaitUntilReady()) << host->Output();
  EXPECT_EQ(picks, 4);  // two starts, two ports each
  EXPECT_NE(host->ServerPort, held);
  EXPECT_EQ(host->Stop(), 0) << host->Output();
}

}  // namespace
}  // namespace tavrin

// A submit whose server ends once every file is sent, run as `tavcli submit-changelist` against the
// server test host (which a failpoint ends at a chosen step of the submission) started again on the
// same folder and ports: the command reports only what it learned of the change list, waits for it
// without holding the workspace's request lock, and ends once it has reported; a change list that
// landed while nobody heard of it leaves the workspace change list it came from empty.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Server/ServerFailpoints.h"
#include "Server/tests/ServingHost.h"
#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using tavcli_testing::HostServer;
using tavcli_testing::ReadWhole;
using tavcli_testing::RunResult;
using tavcli_testing::RunTavcli;
using tavcli_testing::TempFolder;
using tavcli_testing::WriteBytes;
using testing::ServingHost;

constexpr const char* kServerName = "CrashServer";
constexpr const char* kAdmin = "root";
constexpr const char* kPassword = "Root.Pass-1";
constexpr const char* kWorkspace = "--workspace:crash";

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// Waits (bounded) until the condition holds.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

enum class End { ServerBack, Interrupted };

struct Row {
  const char* Where;
  const char* Failpoint;
  bool Lands;  // the change list is on disk when the server ends
  End How;
};

class TavcliSubmitCrash : public ::testing::TestWithParam<Row> {
 protected:
  RunResult Run(const std::vector<std::string>& args) { return RunTavcli(data_.str(), args); }
  std::string Log() const { return ReadWhole(data_.path() / "logs" / "TAVCLI.log"); }
  // The server test host on the test's folder and ports, ended by the failpoint when one is given.
  std::unique_ptr<ServingHost> Serve(const std::string& failpoint, std::vector<std::string> more = {}) {
    std::vector<std::string> commands = {"port", std::to_string(port_), "fsport", std::to_string(fsPort_)};
    commands.insert(commands.end(), more.begin(), more.end());
    return std::make_unique<ServingHost>(storage_.str(), kServerName, commands,
                                         failpoint.empty() ? "" : ServerFailpoints::kEnvironmentVariable, failpoint);
  }

  TempFolder storage_;
  TempFolder data_;
  TempFolder root_;
  int port_ = 0;  // the ports of the first start, kept after
  int fsPort_ = 0;
};

TEST_P(TavcliSubmitCrash, TheCommandReportsWhatItLearnedOfTheChangeList) {
  const Row& row = GetParam();
  {
    auto first = ServingHost::StartOnFreePorts(storage_.str(), kServerName, {"admin", kAdmin, kPassword});
    ASSERT_TRUE(first->WaitUntilReady()) << first->Output();
    port_ = first->ServerPort;
    fsPort_ = first->FileServerPort;
    const std::vector<std::vector<std::string>> steps = {
        {"login", "--server:127.0.0.1:" + std::to_string(port_), std::string("--user:") + kAdmin,
         std::string("--pass:") + kPassword, "--servercertthumbprint:" + first->Pin},
        {"create-repo", "--repository:Game"},
        {"create-workspace", "--name:crash", "--path:" + root_.str(), "--repomap:Game-main", "--secondaryfsname:NONE",
         "--primaryfsendpoint:127.0.0.1:" + std::to_string(fsPort_)},
    };
    for (const auto& step : steps) {
      const RunResult run = Run(step);
      ASSERT_EQ(run.exitCode, 0) << step.front() << ": " << run.out << run.err;
    }
    WriteBytes(root_.path() / "a.txt", "first file\n");
    WriteBytes(root_.path() / "b" / "c.txt", "second file\n");
    const RunResult added = Run({"add", kWorkspace, "--directory:" + root_.str()});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    ASSERT_EQ(first->Stop(), 0) << first->Output();
  }

  auto ending = Serve(row.Failpoint);
  ASSERT_TRUE(ending->WaitUntilReady()) << ending->Output();
  HostServer::Launch launch;
  launch.withErrors = true;
  HostServer submit(data_.str(), {"submit-changelist", kWorkspace, "--clid:0", "--description:crash"}, launch);
  EXPECT_EQ(ending->Wait(), ServerFailpoints::kExitCode) << ending->Output();
  ending.reset();

  // The command waits to ask the server without the workspace's request lock: another command
  // loads the workspace meanwhile (and fails at its log-in, the server being away) at once.
  ASSERT_TRUE(WaitFor([&] { return Log().find("was not answered") != std::string::npos; }, std::chrono::seconds(60)))
      << submit.Output();
  const RunResult meanwhile = Run({"list-ops", kWorkspace, "--refresh:false"});
  EXPECT_EQ(meanwhile.exitCode, 1) << meanwhile.out << meanwhile.err;
  EXPECT_EQ(Count(Log(), "Failed to acquire global mutex"), 0u) << Log();
  EXPECT_FALSE(submit.Ended()) << "the command reported before it knew: " << submit.Output();

  std::unique_ptr<ServingHost> again;
  int exitCode = -1;
  if (row.How == End::ServerBack) {
    again = Serve("");
    ASSERT_TRUE(again->WaitUntilReady()) << again->Output();
    exitCode = submit.Wait();
  } else {
    submit.Signal(SIGINT);
    exitCode = submit.Wait();
    again = Serve("");
    ASSERT_TRUE(again->WaitUntilReady()) << again->Output();
  }
  const std::string output = submit.Output();
  EXPECT_EQ(Count(output, "Result: "), 1u) << output;

  if (row.How == End::Interrupted) {
    EXPECT_EQ(exitCode, 1) << output;
    EXPECT_NE(output.find("Result: FileTransferCanceled: Whether change list "), std::string::npos) << output;
    EXPECT_NE(output.find("landed is not known"), std::string::npos) << output;
    EXPECT_NE(output.find("tavcli history"), std::string::npos) << output;
  } else if (row.Lands) {
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_NE(output.find("Result: Ok: Change list "), std::string::npos) << output;
  } else {
    EXPECT_EQ(exitCode, 1) << output;
    EXPECT_NE(output.find("did not land"), std::string::npos) << output;
    EXPECT_NE(output.find("still pending"), std::string::npos) << output;
  }

  // What the workspace shows afterwards agrees with the server, in every later command.
  const RunResult history = Run({"history", kWorkspace});
  EXPECT_EQ(history.exitCode, 0) << history.err;
  EXPECT_EQ(history.out.find("crash") != std::string::npos, row.Lands) << history.out;
  const RunResult ops = Run({"list-ops", kWorkspace});
  EXPECT_EQ(ops.exitCode, 0) << ops.err;
  EXPECT_EQ(ops.out.find("No active operations found.") != std::string::npos, row.Lands) << ops.out;
  const RunResult lists = Run({"list-workspace-cls", kWorkspace});
  EXPECT_EQ(lists.exitCode, 0) << lists.err;
  EXPECT_NE(lists.out.find(row.Lands ? "* default  ops:0" : "* default  ops:2"), std::string::npos) << lists.out;
  const RunResult shown = Run({"show-workspace-cl", kWorkspace, "--clid:default"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find(row.Lands ? "Files      : 0" : "Files      : 2"), std::string::npos) << shown.out;
  if (!row.Lands) {
    // A new process that lists without refreshing first reads the pending operations all the same.
    const RunResult unrefreshed = Run({"list-ops", kWorkspace, "--refresh:false"});
    EXPECT_EQ(unrefreshed.exitCode, 0) << unrefreshed.err;
    EXPECT_NE(unrefreshed.out.find("a.txt"), std::string::npos) << unrefreshed.out;
    // The operations still pending go through with the next submit.
    const RunResult retry = Run({"submit-changelist", kWorkspace, "--clid:0", "--description:again"});
    EXPECT_EQ(retry.exitCode, 0) << retry.err;
    EXPECT_NE(Run({"list-ops", kWorkspace}).out.find("No active operations found."), std::string::npos);
  }
  EXPECT_EQ(again->Stop(), 0) << again->Output();
}

INSTANTIATE_TEST_SUITE_P(Rows, TavcliSubmitCrash,
                         ::testing::Values(Row{"Landed", "submit-after-changelist", true, End::ServerBack},
                                           Row{"NotLanded", "submit-before-changelist", false, End::ServerBack},
                                           Row{"LandedWhileTheCommandWasInterrupted", "submit-after-changelist", true,
                                               End::Interrupted}),
                         [](const auto& info) { return std::string(info.param.Where); });

}  // namespace
}  // namespace tavrin

// tavcli as a new user meets it, run as separate processes: every failure says why in one line,
// options a command does not know are refused before anything is contacted, names are checked
// against the server's rules before they are used, and the texts people read take one form.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "Common/Json/JsonUtils.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using tavcli_testing::HostServer;
using tavcli_testing::ReadWhole;
using tavcli_testing::RunResult;
using tavcli_testing::RunTavcli;
using tavcli_testing::Step;
using tavcli_testing::TempFolder;

constexpr const char* kNameRule = "4 to 64 characters of A-Z, a-z, 0-9, '.', '_', '-', blank";

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A loopback port that accepts connections and never says a word: a log-in to it waits until its
// own time limit, unless it is cancelled.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int Port() const { return port_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits (at most a minute) until a client has connected; true when one did.
  bool WaitForClient() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 60000) != 1) return false;
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) return false;
    accepted_.push_back(fd);
    return true;
  }
  // Answers each client's first bytes in plain text, not in TLS, until `done` is set.
  void AnswerInPlainText(const std::atomic<bool>& done) {
    const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    while (!done) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      const int fd = ::accept(fd_, nullptr, nullptr);
      if (fd < 0) continue;
      accepted_.push_back(fd);
      pollfd hello{fd, POLLIN, 0};
      char bytes[512];
      if (::poll(&hello, 1, 60000) == 1 && ::recv(fd, bytes, sizeof bytes, 0) > 0)
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

TEST(TavcliNewUser, EveryFailureSaysWhyAndNamesAreCheckedBeforeUse) {
  TempFolder serverData;
  TempFolder clientData;
  TempFolder roots;
  tavcli_testing::HostedAccount account(serverData.str(), clientData.str());
  ASSERT_TRUE(account.Ready()) << account.Failure();
  const std::string data = clientData.str();
  const std::string root = roots.str();
  const fs::path first = fs::path(root) / "first";
  const std::string endpoint = account.Endpoint();
  const auto run = [&](const std::vector<std::string>& args) { return RunTavcli(data, args, {}, first.string()); };

  tavcli_testing::RunSteps(
      [&](const std::vector<std::string>& args) { return RunTavcli(data, args, {}, root); },
      {
          // Options a command does not know end it before anything is contacted.
          {{"sync", "--bogus:1"}, 2, "", "Unknown option for sync: bogus\n"},
          {{"sync", "--clids:5", "--Bogus:x"}, 2, "", "Unknown options for sync: Bogus, clids\n"},
          {{"logout", "--force:true"}, 2, "", "Unknown option for logout: force\n"},
          // What a command accepts or ignores stays accepted: appdata everywhere, the log-in options
          // of a server command, help:false (no help), the files of move's help-less source.
          {{"list-repos", "--appdata:/nowhere", "--servercertthumbprint:" + account.Thumbprint(), "--help:false"},
           0,
           "Repositories:\n  Game\n    main\n",
           ""},
          {{"move", "--files:a.txt,b.txt", "--destination:c"},
           2,
           "",
           "Move requires exactly one source --file or --directory option.\n"},
          {{"submit-files", "--directory:x", "--description:d"}, 2, "", "Missing required option: file/files\n"},
          // Names as the server checks them, with the rule.
          {{"create-workspace", "--name:abc", "--path:x", "--repomap:Game-main"},
           2,
           "",
           std::string("Invalid workspace name: abc (expected ") + kNameRule + ")\n"},
          {{"create-user", "--username:abc", "--loginname:abcd", "--auth:sso", "--group:Admin"},
           2,
           "",
           "Invalid value for: username (expected 4 to 64 characters of A-Z, a-z, 0-9, '.', '_', '@', '-')\n"},
          {{"create-repo", "--repository:../evil"},
           2,
           "",
           std::string("Invalid value for: repository (expected ") + kNameRule + ")\n"},
          // A missing root folder is made, and said so.
          {{"create-workspace", "--name:first", "--path:first", "--repomap:Game-main",
            account.PrimaryFileServerOption()},
           0,
           "Created the workspace folder " + first.string() + "\n",
           ""},
      });
  ASSERT_TRUE(fs::is_directory(first));

  // The default change list is made like every other one: with its local date.
  const std::regex dateForm(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  ASSERT_EQ(run({"refresh"}).exitCode, 0);
  auto stored = Utils::DeserializeFromJsonString<std::vector<WorkspaceCL>>(
      ReadWhole(fs::path(data) / "workspaces" / "first" / "workspacecls" / "cls.json"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().Id, 0u);
  EXPECT_TRUE(std::regex_match(stored->front().Date.value_or(""), dateForm)) << stored->front().Date.value_or("");

  // A new change list's id is printed, and every later command takes it; its date has the one form.
  RunResult created = run({"create-workspace-cl", "--description:Review me"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  std::smatch id;
  ASSERT_TRUE(std::regex_match(created.out, id, std::regex("Changelist created: (\\d+)\n"))) << created.out;
  RunResult shown = run({"show-workspace-cl", "--clid:" + id[1].str()});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  std::smatch date;
  ASSERT_TRUE(std::regex_search(shown.out, date, std::regex("\n  Date       : (.*)\n"))) << shown.out;
  EXPECT_TRUE(std::regex_match(date[1].str(), dateForm)) << date[1].str();

  // File requests name what they could not do; missing texts stay in the log.
  std::ofstream(first / "a.txt") << "hello\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add", "--file:a.txt"},
        std::vector<std::string>{"submit-changelist", "--clid:0", "--description:First"},
        std::vector<std::string>{"sync"}}) {
    RunResult step = run(args);
    EXPECT_EQ(step.exitCode, 0) << args.front() << "\n" << step.err;
    EXPECT_EQ(step.err.find("[trace]"), std::string::npos) << step.err;
    EXPECT_TRUE(EndsWith(step.err, "Result: Ok\n")) << step.err;
  }
  RunResult missing = run({"add", "--file:nosuch.txt"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(EndsWith(missing.err, "Result: InvalidFileOperation: not found in the workspace: " +
                                        (first / "nosuch.txt").string() + "\n"))
      << missing.err;
  RunResult escape = run({"move", "--file:a.txt", "--destination:../../escape.txt"});
  EXPECT_EQ(escape.exitCode, 2);
  EXPECT_TRUE(EndsWith(escape.err, "Result: InvalidParameters: destination must be inside the workspace: " +
                                       (fs::path(root).parent_path() / "escape.txt").string() + "\n"))
      << escape.err;

  // The temporary administrator is refused before a workspace of its own is saved.
  const std::string back = "--servercertthumbprint:" + account.Thumbprint();
  tavcli_testing::RunSteps(
      [&](const std::vector<std::string>& args) { return RunTavcli(data, args, {}, root); },
      {
          {{"login", "--server:" + endpoint, "--user:" + account.AdminUser(), "--pass:" + account.AdminPassword(),
            back},
           0,
           "",
           ""},
          {{"create-workspace", "--name:admins", "--path:admins", "--repomap:Game-main"},
           1,
           "",
           "The temporary administrator cannot own workspaces: log in with an account (tavcli login "
           "--user:<name>) and create the workspace again.\n"},
          {{"logout"}, 0, "Logged out.\n", ""},
      });
  EXPECT_FALSE(fs::exists(fs::path(root) / "admins"));
  EXPECT_FALSE(fs::exists(fs::path(data) / "workspaces" / "admins.json"));

  // Without a login, and with the server gone, workspace commands say so.
  tavcli_testing::RunSteps(run, {{{"sync"},
                                  1,
                                  "",
                                  "sync failed: not logged in: run tavcli login "
                                  "--server:<host:port> --user:<name>\n"}});
  ASSERT_EQ(RunTavcli(data, {"login", "--server:" + endpoint, "--user:alice", "--pass:Alice.Pass-1", back}).exitCode,
            0);
  EXPECT_EQ(account.Host().Stop(), 0);
  const std::string unreachable =
      "cannot reach " + endpoint + " (Connection refused): check that the server runs and the address is right\n";
  tavcli_testing::RunSteps(run, {
                                    {{"sync"}, 1, "", "sync failed: " + unreachable},
                                    {{"edit", "--file:a.txt"}, 1, "", "edit failed: " + unreachable},
                                    {{"reconcile"}, 1, "", "reconcile failed: " + unreachable},
                                    {{"list-users"}, 1, "", "Failed to log in: " + unreachable},
                                    {{"login", "--server:" + endpoint, "--user:alice", "--pass:Alice.Pass-1", back},
                                     1,
                                     "",
                                     "Failed to log in: " + unreachable},
                                });
}

// The first Ctrl-C ends a log-in, or a workspace load, that waits for a server which never answers.
TEST(TavcliNewUser, FirstCtrlCCancelsALoginOrAWorkspaceLoad) {
  TempFolder appData;
  TempFolder roots;
  WorkspaceDesc desc;
  desc.Name = "waiting";
  desc.WorkspacePath = roots.str();
  desc.Username = "alice";
  desc.ServerName = "TAVRIN";
  desc.ServerGUID = "0f0e0d0c-0000-4000-8000-000000000001";
  tavcli_testing::WriteBytes(appData.path() / "workspaces" / "waiting.json",
                             Utils::SerializeObjectToJsonString(desc, true));
  const struct {
    std::vector<std::string> args;
    std::string output;  // standard output and error
  } cases[] = {
      {{"list-users"}, "Failed to log in: cancelled\n"},
      {{"sync", "--workspace:waiting"}, "sync cancelled.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    SilentServer silent;
    std::vector<std::string> args = c.args;
    for (const std::string& option : {"--server:" + silent.Endpoint(), std::string("--user:alice"),
                                      std::string("--pass:x"), "--servercertthumbprint:" + std::string(64, 'A')})
      args.push_back(option);
    HostServer::Launch launch;
    launch.withErrors = true;
    HostServer command(appData.str(), args, launch);
    // Pressed once the command's log-in has reached the server.
    ASSERT_TRUE(silent.WaitForClient());
    command.Signal(SIGINT);
    EXPECT_EQ(command.Wait(), 1);
    EXPECT_EQ(command.Output(), c.output);
  }
}

// A peer that does not speak TLS: the log-in names OpenSSL's own reason, whose texts a command
// loads only when it meets an error.
TEST(TavcliNewUser, ALoginToAPeerThatDoesNotSpeakTlsSaysOpenSslsReason) {
  TempFolder appData;
  SilentServer plain;
  HostServer::Launch launch;
  launch.withErrors = true;
  HostServer command(appData.str(),
                     {"login", "--server:" + plain.Endpoint(), "--user:alice", "--pass:x",
                      "--servercertthumbprint:" + std::string(64, 'A')},
                     launch);
  std::atomic<bool> done{false};
  std::thread answering([&] { plain.AnswerInPlainText(done); });
  const int exitCode = command.Wait();
  done = true;
  answering.join();
  EXPECT_EQ(exitCode, 1);
  EXPECT_EQ(command.Output(), "Failed to log in: cannot reach " + plain.Endpoint() +
                                  " (wrong version number): check that the server runs and the address is right\n");
}

// A host whose port is taken ends at once and says why (HostedAccount starts again on other ports
// when it sees this).
TEST(TavcliNewUser, AHostWhosePortIsTakenEndsAndSaysWhy) {
  TempFolder serverData;
  SilentServer taken;
  HostServer host(serverData.str(), {"host-server", "--serverport:" + std::to_string(taken.Port()),
                                     "--defaultfsport:" + std::to_string(tavcli_testing::FreeLoopbackPort())});
  EXPECT_EQ(host.Wait(), 1);
  EXPECT_NE(host.Output().find("\n[host-server] ErrorInitializing - Failed to create TCP channel\n"), std::string::npos)
      << host.Output();
}

}  // namespace
}  // namespace tavrin

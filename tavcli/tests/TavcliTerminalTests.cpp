// The interactive paths at a terminal: the first administrator typed at host-server's prompts,
// the password and certificate questions of login, and Ctrl-C stopping the host.
#include <gtest/gtest.h>

#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

using tavcli_testing::RunTavcli;
using tavcli_testing::TempFolder;
using tavcli_testing::TerminalProcess;

// Drives one hosted server through a pseudo-terminal, from the creation of its first administrator
// to its shutdown. Two password attempts are turned down before a third succeeds, and the account
// it makes is what both later logins use. One client accepts the certificate and then runs a
// command without a terminal; another, with an empty folder, declines it. The host must stay up
// until both are done, so the interrupt comes last.
TEST(TavcliTerminal, TypedAdministratorTrustedCertificateAndCtrlC) {
  // Declared before the processes, so destroyed after them: each process is ended before its
  // folder is removed.
  TempFolder serverData;
  TempFolder clientData;
  const int port = tavcli_testing::FreeLoopbackPort();
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  TerminalProcess host(serverData.str(), {"host-server", "--serverport:" + std::to_string(port),
                                          "--defaultfsport:" + std::to_string(tavcli_testing::FreeLoopbackPort())});
  ASSERT_TRUE(host.WaitForOutput("Enter a username: ")) << host.Output();
  EXPECT_TRUE(host.WaitForOutput("Tavrin server is running. Press Ctrl-C to stop."));
  EXPECT_TRUE(host.WaitForOutput("No Admin users exist. Please create one."));
  host.Type("root1\n");
  ASSERT_TRUE(host.WaitForOutput("Enter password: "));
  host.Type("secret1\n");
  ASSERT_TRUE(host.WaitForOutput("Repeat password: "));
  host.Type("secret2\n");
  ASSERT_TRUE(host.WaitForOutput("Passwords do not match!"));
  // Waits search all output since the start, so a repeated prompt needs its count; without the 2,
  // the first prompt would satisfy this at once.
  ASSERT_TRUE(host.WaitForOutput("Enter a username: ", 2));
  host.Type("root1\n");
  ASSERT_TRUE(host.WaitForOutput("Enter password: ", 2));
  host.Type("secret1\n");
  ASSERT_TRUE(host.WaitForOutput("Repeat password: ", 2));
  host.Type("secret1\n");
  // The two entries match this time, so the length rule is what rejects the seven characters.
  ASSERT_TRUE(host.WaitForOutput("The password is too short")) << host.Output();
  ASSERT_TRUE(host.WaitForOutput("Enter a username: ", 3));
  host.Type("root1\n");
  ASSERT_TRUE(host.WaitForOutput("Enter password: ", 3));
  host.Type("Root.Secret-1\n");
  ASSERT_TRUE(host.WaitForOutput("Repeat password: ", 3));
  host.Type("Root.Secret-1\n");
  ASSERT_TRUE(host.WaitForOutput("created user 'root1' and assigned it to group 'Admin'")) << host.Output();
  // The name is echoed, the passwords are not.
  EXPECT_NE(host.Output().find("root1"), std::string::npos);
  EXPECT_EQ(host.Output().find("secret1"), std::string::npos);
  EXPECT_EQ(host.Output().find("Root.Secret-1"), std::string::npos);
  // Seven asterisks, one for each character of "secret1".
  EXPECT_NE(host.Output().find("*******"), std::string::npos);

  // A login at a terminal asks about the unknown certificate and keeps the answer.
  TerminalProcess login(clientData.str(), {"login", "--server:" + endpoint, "--user:root1", "--pass:Root.Secret-1"});
  ASSERT_TRUE(login.WaitForOutput("Trust this certificate from now on? [y/N] ")) << login.Output();
  // The terminal turns each line feed into "\r\n", so the text read back holds both.
  EXPECT_NE(login.Output().find("The server " + endpoint + " presented an unknown certificate.\r\nSHA-256: "),
            std::string::npos)
      << login.Output();
  login.Type("y\n");
  EXPECT_EQ(login.Wait(), 0) << login.Output();
  // Input is redirected here, so this relies on the login and certificate answer kept in
  // clientData.
  auto users = RunTavcli(clientData.str(), {"list-users"});
  EXPECT_EQ(users.exitCode, 0) << users.err;
  EXPECT_NE(users.out.find("\n  root1  login-name:root1  auth:Password"), std::string::npos) << users.out;

  // Without --pass a login at a terminal asks for the password without echo; refusing the
  // certificate refuses the log-in.
  TempFolder otherClient;
  // A fresh folder holds no earlier answer, so the certificate is asked about again.
  TerminalProcess refused(otherClient.str(), {"login", "--server:" + endpoint, "--user:root1"});
  ASSERT_TRUE(refused.WaitForOutput("Password for root1: "));
  refused.Type("Root.Secret-1\n");
  ASSERT_TRUE(refused.WaitForOutput("Trust this certificate from now on? [y/N] "));
  refused.Type("n\n");
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_NE(refused.Output().find("Failed to log in"), std::string::npos);
  EXPECT_EQ(refused.Output().find("Root.Secret-1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(otherClient.path() / "token"));

  host.Signal(SIGINT);
  // A process killed by the signal would give -1; 0 shows the host handled it. Wait also drains
  // the output, so the checks below need no waiting.
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_NE(host.Output().find("Stopping Tavrin server host..."), std::string::npos);
  EXPECT_NE(host.Output().find("[host-server] Offline"), std::string::npos);
}

}  // namespace
}  // namespace tavrin

// The server host with real peers: a server folder prepared by `tavcli host-server` (an
// administrator made through its temporary administrator) is started by the window on another
// port, `tavcli` pinned to its certificate logs in and creates a repository, and the window's
// standalone file server joins it; closing the window stops both engines and frees their ports. The program itself
// starts, writes its settings and ends on SIGTERM.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "UI/tests/UITestSupport.h"
#include "tavcli/tests/TavcliTestSupport.h"
#include "tavhost/Windows/MainWindow.h"
#include "tavhost/tests/HostTestSupport.h"

namespace tavrin::uitest {
namespace {

using tavcli_testing::FreeLoopbackPort;
using tavcli_testing::HostServer;
using tavcli_testing::ReadWhole;
using tavcli_testing::RunTavcli;
using tavcli_testing::TempFolder;

TEST_F(UITest, AServerPreparedByTavcliRunsInTheWindowAndServesTavcli) {
  const std::string appData = Utils::GetApplicationDataPath();
  TempFolder client;
  std::string thumbprint;
  {
    // tavcli hosts the server of this application-data folder once, to make "alice" an administrator.
    const int tavcliPort = FreeLoopbackPort();
    HostServer host(appData, tavcliPort);
    host.WaitForOutput("\nPassword: ");
    thumbprint = host.ValueAfter("ServerCertificateSha256Thumbprint: ").value_or("");
    ASSERT_EQ(thumbprint.size(), 64u) << host.Output();
    const auto login = RunTavcli(
        client.str(), {"login", "--server:127.0.0.1:" + std::to_string(tavcliPort),
                       "--user:" + host.ValueAfter("Username: ").value_or(""),
                       "--pass:" + host.ValueAfter("Password: ").value_or(""), "--servercertthumbprint:" + thumbprint});
    ASSERT_EQ(login.exitCode, 0) << login.out << login.err << host.Output();
    const auto user = RunTavcli(client.str(), {"create-user", "--username:alice", "--loginname:alice",
                                               "--auth:password", "--password:Alice.Pass-1", "--group:Admin"});
    ASSERT_EQ(user.exitCode, 0) << user.out << user.err;
    ASSERT_EQ(host.Stop(), 0);
  }

  auto window = std::make_unique<DeskServer::MainWindow>();
  window->Initialize();
  window->show();
  const int port = FreeLoopbackPort();
  window->findChild<QLineEdit*>("tbServerPort")->setText(QString::number(port));
  window->findChild<QLineEdit*>("tbDefaultFileServerPort")->setText(QString::number(FreeLoopbackPort()));
  QTest::mouseClick(window->findChild<QPushButton*>("btnToggleServer"), Qt::LeftButton);
  auto* status = window->findChild<QLabel*>("lblServerStatus");
  ASSERT_TRUE(WaitFor([&] { return status->text() == "Status: Running"; }, 60000)) << status->text().toStdString();
  // The same server: its certificate, and an administrator, so it needs none.
  ASSERT_TRUE(window->Server()->RunningServer());
  EXPECT_EQ(window->Server()->RunningServer()->first, thumbprint);
  EXPECT_FALSE(window->Server()->RequiresAdmin());

  const std::string at = "127.0.0.1:" + std::to_string(port);
  const auto login = RunTavcli(client.str(), {"login", "--server:" + at, "--user:alice", "--pass:Alice.Pass-1",
                                              "--servercertthumbprint:" + thumbprint});
  ASSERT_EQ(login.exitCode, 0) << login.out << login.err;
  const auto repo = RunTavcli(client.str(), {"create-repo", "--repository:Artwork"});
  ASSERT_EQ(repo.exitCode, 0) << repo.out << repo.err << ReadWhole(client.str() + "/logs/TAVCLI.log");
  const auto repos = RunTavcli(client.str(), {"list-repos"});
  EXPECT_NE(repos.out.find("Artwork"), std::string::npos) << repos.out;

  // The standalone file server of the second tab joins the hosted server (pinned to its certificate).
  ASSERT_NO_FATAL_FAILURE(
      testing::CreateFileServerAccount(*window->Server()->Engines().Current(), port, "FS-STUDIO", "fs-password1"));
  const int fileServerPort = FreeLoopbackPort();
  window->findChild<QLineEdit*>("tbServerEndpoint")
      ->setText(QString::fromStdString("localhost:" + std::to_string(port)));
  window->findChild<QLineEdit*>("tbFSName")->setText("FS-STUDIO");
  window->findChild<QLineEdit*>("pbFSPassword")->setText("fs-password1");
  window->findChild<QLineEdit*>("tbFileServerPort")->setText(QString::number(fileServerPort));
  QTest::mouseClick(window->findChild<QPushButton*>("btnToggleFileServer"), Qt::LeftButton);
  auto* fileServerStatus = window->findChild<QLabel*>("lblFileServerStatus");
  ASSERT_TRUE(WaitFor([&] { return fileServerStatus->text() == "Status: Connected"; }, 60000))
      << fileServerStatus->text().toStdString();
  ASSERT_TRUE(WaitFor([&] {
    return ReadWhole(appData + "DeskServer.json").find("\"FileServerPort\": " + std::to_string(fileServerPort)) !=
           std::string::npos;
  }));

  // Closing the window (the one way to end the program: the tray's menu only shows it) stops both
  // engines, waiting for them: their ports are free again at once, the server's log ends with its
  // shutdown (this process logs into the test log), and the settings are not written by the close.
  const std::string settings = ReadWhole(appData + "DeskServer.json");
  window->close();
  EXPECT_EQ(ReadWhole(appData + "DeskServer.json"), settings);
  EXPECT_EQ(window->Server()->State(), TavrinServer::Status::Offline);
  EXPECT_EQ(window->Server()->Engines().Current(), nullptr);
  EXPECT_EQ(window->FileServer()->FileServer(), nullptr);
  testing::PortHolder again(port);
  EXPECT_TRUE(again.Bound());
  testing::PortHolder fileServerAgain(fileServerPort);
  EXPECT_TRUE(fileServerAgain.Bound());
  const auto serverLines = transporttest::TestLog::Instance().LinesOf("[Server]");
  ASSERT_FALSE(serverLines.empty());
  EXPECT_TRUE(serverLines.back().ends_with("|Shutdown completed")) << serverLines.back();
}

// The program on the platform of the run (a real X server in the xvfb smoke run).
TEST(HostProgramTest, StartsWritesItsSettingsAndEndsOnSigterm) {
  TempFolder appData;
  const std::string folder = appData.str() + "/";
  HostServer::Launch launch;
  launch.program = TAVHOST_PROGRAM;
  launch.withErrors = true;
  HostServer program(folder, {}, launch);
  // The settings are written after the program has started catching the signal.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(folder + "DeskServer.json"); }, 60000)) << program.Output();
  EXPECT_EQ(program.Stop(), 0) << program.Output();
}

}  // namespace
}  // namespace tavrin::uitest

// The two windowed programs themselves on a real X server (the one of xvfb-run, else an Xvfb of
// the test's own), with a system tray: tavhost hosts a server, started as a user starts it (keys
// pressed in its window), shows its icon in the tray, and tavdesk connects to that server; both end
// cleanly on a termination signal (exit code 0, both engines stopped).
#include <QApplication>
#include <QPushButton>

#include <csignal>

#include "Common/tests/TransportTestSupport.h"
#include "TestSupport/Ports.h"
#include "TestSupport/Process.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/tests/UITestSupport.h"
#include "tavcli/tests/TavcliTestSupport.h"
#include "tavhost/HostSettings.h"
#include "tavhost/Windows/MainWindow.h"
#include "tavhost/Windows/tests/SystemTrayHost.h"

namespace tavrin::uitest {
namespace {

using tavcli_testing::HostServer;
using tavcli_testing::RunTavcli;
using tavcli_testing::TempFolder;

constexpr std::uint32_t kTab = 0xff09;
constexpr std::uint32_t kSpace = 0x20;
constexpr std::uint32_t kIconBlue = 0x2f6fd0;  // the icon's background

// How many Tab presses take the keyboard focus of a freshly activated host window to its Start
// hosting button: the window of this process is the program's (the same form and focus chain).
int TabsToStartHosting() {
  DeskServer::MainWindow window;
  window.Initialize();
  window.show();
  window.activateWindow();
  if (!WaitFor([&] { return QApplication::focusWidget() != nullptr; })) return -1;
  QWidget* start = window.findChild<QPushButton*>("btnToggleServer");
  for (int tabs = 0; tabs < 64; ++tabs) {
    if (QApplication::focusWidget() == start) return tabs;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  return -1;
}

std::string ReadIfThere(const fs::path& path) { return fs::exists(path) ? transporttest::ReadFile(path) : ""; }

// A program of the desktop on the display, with its own application-data folder.
std::unique_ptr<testsupport::Process> StartProgram(const char* program, const fs::path& appData,
                                                   const std::string& display) {
  testsupport::ProcessStart start;
  start.Arguments = {program};
  // No session bus: the tray is the X one; no inherited platform: the real X server.
  start.Environment = testsupport::EnvironmentWith(
      {"TAVRIN_SCM_APPDATA=" + appData.string(), "TAVCLI_BIND_ADDRESS=127.0.0.1", "DISPLAY=" + display,
       "QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"},
      {"TAVRIN_SCM_APPDATA", "TAVCLI_BIND_ADDRESS", "DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"});
  start.Output = testsupport::Redirect::Null();
  start.Errors = testsupport::Redirect::Null();
  return std::make_unique<testsupport::Process>(std::move(start));
}

TEST_F(UITest, TavhostHostsWithItsTrayIconAndTavdeskConnectsToItBothEndingCleanly) {
  const int tabs = TabsToStartHosting();
  ASSERT_GE(tabs, 0);
  VirtualDisplay display;
  ASSERT_FALSE(display.Name().empty()) << display.Error();
  SystemTrayHost tray(display.Name());
  ASSERT_TRUE(tray.Ready()) << tray.Error();

  // The host's server folder, prepared by tavcli, which makes the administrator "alice" for it.
  TempFolder hostFolder, client;
  const fs::path hostAppData = hostFolder.str() + "/";
  const std::string user = "alice", password = "Alice.Pass-1";
  std::string thumbprint;
  {
    const int preparePort = testsupport::FreeLoopbackPort();
    HostServer prepare(hostAppData.string(), preparePort);
    prepare.WaitForOutput("\nPassword: ");
    thumbprint = prepare.ValueAfter("ServerCertificateSha256Thumbprint: ").value_or("");
    ASSERT_EQ(thumbprint.size(), 64u) << prepare.Output();
    const auto login = RunTavcli(client.str(), {"login", "--server:127.0.0.1:" + std::to_string(preparePort),
                                                "--user:" + prepare.ValueAfter("Username: ").value_or(""),
                                                "--pass:" + prepare.ValueAfter("Password: ").value_or(""),
                                                "--servercertthumbprint:" + thumbprint});
    ASSERT_EQ(login.exitCode, 0) << login.out << login.err << prepare.Output();
    const auto created = RunTavcli(client.str(), {"create-user", "--username:" + user, "--loginname:" + user,
                                                  "--auth:password", "--password:" + password, "--group:Admin"});
    ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
    ASSERT_EQ(prepare.Stop(), 0) << prepare.Output();
  }
  // The window's fields start from its settings: the same server folder, on free ports.
  const int port = testsupport::FreeLoopbackPort();
  {
    HostSettings settings(hostAppData.string());
    DeskServer::ServerConfig& server = *settings.Record().PreviousConfig;
    server.ServerPort = port;
    server.ServerLocation = hostAppData.string() + "Servers";
    server.DefaultFileServerPort = testsupport::FreeLoopbackPort();
    server.DefaultFileServerLocation = hostAppData.string() + "FileServers";
    settings.Record().PreviousFSConfig->FileServerLocation = hostAppData.string() + "FileServers";
    ASSERT_TRUE(settings.Save());
  }

  std::unique_ptr<testsupport::Process> host = StartProgram(TAVHOST_PROGRAM, hostAppData, display.Name());
  ASSERT_TRUE(host->Started()) << host->Error();
  // Its icon docks in the tray and shows its picture.
  ASSERT_TRUE(WaitFor([&] { return !tray.DockedIcons().empty(); }, 60000));
  const std::uint32_t icon = tray.DockedIcons().front();
  EXPECT_TRUE(WaitFor([&] { return tray.IconShows(icon, kIconBlue); }, 30000));

  // Start hosting, from the keyboard.
  KeyboardOf keyboard(display.Name());
  std::optional<std::uint32_t> window;
  ASSERT_TRUE(WaitFor([&] { return (window = keyboard.FindWindow("Tavrin SCM - Desk Server")).has_value(); }, 60000));
  keyboard.Focus(*window);
  ASSERT_TRUE(keyboard.Press(kTab, tabs));
  ASSERT_TRUE(keyboard.Press(kSpace));
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(60)))
      << ReadIfThere(hostAppData / "logs" / "TavrinServer.log");

  // tavdesk starts from a saved login to that server and connects by itself.
  {
    TavrinDC controller(nullptr, nullptr);
    controller.Initialize(false);
    controller.Connect("127.0.0.1:" + std::to_string(port), user, password, false, std::nullopt, thumbprint,
                       std::nullopt, false, nullptr, nullptr);
    ASSERT_TRUE(WaitFor([&] { return controller.IsConnected(); }, 30000))
        << ReadIfThere(appData_ / "logs" / "TavrinDC.log") << ReadIfThere(hostAppData / "logs" / "TavrinServer.log");
    controller.Shutdown();
  }
  std::error_code ec;
  fs::remove_all(appData_ / "logs", ec);
  std::unique_ptr<testsupport::Process> desk = StartProgram(TAVDESK_PROGRAM, appData_, display.Name());
  ASSERT_TRUE(desk->Started()) << desk->Error();
  const fs::path deskLog = appData_ / "logs" / "TavrinDC.log";
  EXPECT_TRUE(WaitFor(
      [&] { return ReadIfThere(deskLog).find("Connected to 127.0.0.1:" + std::to_string(port)) != std::string::npos; },
      60000))
      << ReadIfThere(deskLog);
  // The icon is still there while both run.
  EXPECT_TRUE(tray.IconShows(icon, kIconBlue));

  EXPECT_EQ(desk->Stop(std::chrono::seconds(60)), 0);
  EXPECT_NE(ReadIfThere(deskLog).find("Tavrin Desk Client shutdown"), std::string::npos) << ReadIfThere(deskLog);
  EXPECT_EQ(host->Stop(std::chrono::seconds(60)), 0);
  const std::string serverLog = ReadIfThere(hostAppData / "logs" / "TavrinServer.log");
  EXPECT_NE(serverLog.find("Shutdown completed"), std::string::npos) << serverLog;
  EXPECT_TRUE(testsupport::PortHolder(port).Bound());
}

}  // namespace
}  // namespace tavrin::uitest

// The program itself: started with a saved login, it connects to a hosted server by itself, and a
// termination signal closes it cleanly (the controller shuts down, exit code 0).
#include <QProcess>

#include "Common/tests/TransportTestSupport.h"
#include "TestSupport/Workspaces.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {
namespace {

TEST_F(UITest, TavdeskProgramConnectsWithTheSavedLoginAndEndsCleanly) {
  workspacetest::LiveServer server;
  server.Start();
  {
    // A first connection by password leaves the saved login the program starts from.
    TavrinDC controller(nullptr, nullptr);
    controller.Initialize(false);
    controller.Connect(server.Endpoint(), workspacetest::kLiveAdmin, workspacetest::kLivePassword, false, std::nullopt,
                       server.Thumbprint(), std::nullopt, false, nullptr, nullptr);
    ASSERT_TRUE(WaitFor([&] { return controller.IsConnected(); }, 30000));
    controller.Shutdown();
  }
  ASSERT_TRUE(fs::exists(appData_ / "token"));
  std::error_code ec;
  fs::remove_all(appData_ / "logs", ec);  // what the program writes, only

  QProcess program;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("TAVRIN_SCM_APPDATA", QString::fromStdString(appData_.string()));
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(TAVDESK_PROGRAM, {});
  ASSERT_TRUE(program.waitForStarted(10000));
  const fs::path log = appData_ / "logs" / "TavrinDC.log";
  auto logHas = [&](const std::string& text) {
    return fs::exists(log) && transporttest::ReadFile(log).find(text) != std::string::npos;
  };
  EXPECT_TRUE(WaitFor([&] { return logHas("Connected to " + server.Endpoint()); }, 60000))
      << (fs::exists(log) ? transporttest::ReadFile(log) : "no log");
  program.terminate();
  ASSERT_TRUE(program.waitForFinished(60000));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
  EXPECT_TRUE(logHas("Tavrin Desk Client shutdown"));
}

}  // namespace
}  // namespace tavrin::uitest

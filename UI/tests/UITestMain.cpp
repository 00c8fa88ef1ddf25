// The widget tests run in one Qt application, on the offscreen platform unless QT_QPA_PLATFORM
// names another (the smoke run under xvfb-run uses xcb), with a fixed font so that layouts do not
// depend on the machine, with a runtime folder of its own that goes with the program (else Qt
// leaves one in the temporary folder), and with the listeners every test program has
// (TestSupport/TestMain.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QFont>
#include <QStandardPaths>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "TestSupport/TestFolders.h"
#include "TestSupport/TestListeners.h"
#include "TestSupport/TestLog.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/QtDispatcher.h"

TEST(DesktopTestFrame, QtKeepsItsRuntimeFilesInTheProgramsOwnFolder) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString(),
            std::filesystem::path(runtime).string());
  struct stat info {};
  ASSERT_EQ(::stat(runtime, &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::getuid());
}

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt's runtime folder (mode 0700, as Qt asks), removed after the application; the programs the
  // tests start get it too.
  std::optional<tavrin::testsupport::TempFolder> runtime;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    runtime.emplace("qt-runtime");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime->str()));
  }
  // The process log first: everything logs into the test log.
  if (!tavrin::testsupport::TestLog::Instance().Available()) return 3;
  QApplication app(argc, argv);
  QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
  tavrin::LocalizationSubscription::SetDispatcher(&tavrin::QtDispatcher::Instance());
  ::testing::InitGoogleTest(&argc, argv);
  tavrin::testsupport::InstallTestListeners();
  return RUN_ALL_TESTS();
}

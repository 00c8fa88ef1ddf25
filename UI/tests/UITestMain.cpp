// The widget tests run in one Qt application, on the offscreen platform unless QT_QPA_PLATFORM
// names another (the smoke run under xvfb-run uses xcb), with a fixed font so that layouts do not
// depend on the machine, and with the listeners every test program has (TestSupport/TestMain.cpp).
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>

#include "TestSupport/TestListeners.h"
#include "TestSupport/TestLog.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/QtDispatcher.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The process log first: everything logs into the test log.
  if (!tavrin::testsupport::TestLog::Instance().Available()) return 3;
  QApplication app(argc, argv);
  QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
  tavrin::LocalizationSubscription::SetDispatcher(&tavrin::QtDispatcher::Instance());
  ::testing::InitGoogleTest(&argc, argv);
  tavrin::testsupport::InstallTestListeners();
  return RUN_ALL_TESTS();
}

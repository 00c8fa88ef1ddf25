#pragma once
// Support for the widget tests: a fresh application-data folder and English texts for each test,
// waits that keep the event loop running, and finding the top-level windows a test opened.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "Common/files/UtilsFiles.h"
#include "Common/tests/TransportTestSupport.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Themes.h"

namespace tavrin::uitest {

namespace fs = std::filesystem;
using transporttest::MakeTempDir;

// Runs the event loop until the condition holds or the time is up; the condition's last answer.
inline bool WaitFor(const std::function<bool()>& condition, int milliseconds = 10000) {
  return QTest::qWaitFor(condition, milliseconds);
}

inline void ApplyCulture(const std::optional<std::string>& culture) {
  std::optional<std::string> normalized;
  std::string error;
  ASSERT_TRUE(LocalizationRuntime::TryApplyCultureOverride(culture, normalized, error)) << error;
}

// The visible top-level window of the class, when there is one.
template <class W>
W* FindTopLevel() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* window = qobject_cast<W*>(widget); window && window->isVisible()) return window;
  return nullptr;
}

class UITest : public ::testing::Test {
 protected:
  void SetUp() override {
    appData_ = MakeTempDir("ui-appdata");
    std::string error;
    ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride(appData_.string(), error)) << error;
    ApplyCulture("en-US");
  }
  void TearDown() override {
    // Windows a test left open are closed before the next test.
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->isVisible()) widget->close();
    QTest::qWait(20);
    ApplyCulture("en-US");
    std::error_code ec;
    fs::remove_all(appData_, ec);
  }
  fs::path appData_;
};

}  // namespace tavrin::uitest

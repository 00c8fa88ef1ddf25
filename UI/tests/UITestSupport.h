#pragma once
// Support for the widget tests: a fresh application-data folder and English texts for each test,
// waits that keep the event loop running, and finding the top-level windows a test opened.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A stand-in "xdg-open" first on PATH while it lives: it records every argument it is given, one
// per line.
class StandInOpener {
 public:
  StandInOpener() : bin_(MakeTempDir("ui-opener")), record_(bin_ / "opened.txt") {
    const fs::path opener = bin_ / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record_.string()
                          << "'; done\n";
    ::chmod(opener.c_str(), 0755);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
  }
  ~StandInOpener() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(bin_, ec);
  }
  // What was opened so far (after waiting for a first record); "" when nothing came.
  std::string Opened() {
    WaitFor([&] { return fs::exists(record_); }, 5000);
    QTest::qWait(50);
    return fs::exists(record_) ? transporttest::ReadFile(record_) : std::string();
  }
  bool Any() const { return fs::exists(record_); }
  void Clear() {
    std::error_code ec;
    fs::remove(record_, ec);
  }

 private:
  fs::path bin_, record_;
  std::string oldPath_;
};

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

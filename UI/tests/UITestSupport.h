#pragma once
// Support for the widget tests: a fresh application-data folder and English texts for each test,
// waits that keep the event loop running, and finding the top-level windows a test opened.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/files/UtilsFiles.h"
#include "Common/tests/TransportTestSupport.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/QtDispatcher.h"
#include "UI/Themes.h"

namespace tavrin::uitest {

namespace fs = std::filesystem;
using transporttest::MakeTempDir;

// Runs the event loop until the condition holds or the time is up; the condition's last answer.
inline bool WaitFor(const std::function<bool()>& condition, int milliseconds = 10000) {
  return QTest::qWaitFor(condition, milliseconds);
}

// Runs the event loop until every call posted to the user-interface thread before this one has
// run (posted calls run in the order they were posted), and the deletions they asked for: the
// point after which a test reads what the posted work did, or checks that something did not
// happen. False when the loop did not get there in time.
inline bool RunPostedCalls(int milliseconds = 30000) {
  auto reached = std::make_shared<bool>(false);
  QtDispatcher::Instance().Post([reached] { *reached = true; });
  return WaitFor([&] { return *reached; }, milliseconds);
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
// per line. Each run writes its lines aside and then renames them into the records folder, so a
// record is there whole or not at all.
class StandInOpener {
 public:
  StandInOpener() : bin_(MakeTempDir("ui-opener")), records_(bin_ / "opened") {
    fs::create_directories(records_);
    const fs::path opener = bin_ / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\npart=\"$(mktemp '" << (bin_ / "part.XXXXXX").string()
                          << "')\" || exit 1\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$part\"; done\n"
                          << "exec mv \"$part\" \"" << records_.string() << "/$(date +%s%N)-$$\"\n";
    ::chmod(opener.c_str(), 0755);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
  }
  ~StandInOpener() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(bin_, ec);
  }
  // What was opened so far, the runs in the order they ended (after waiting for a first one);
  // "" when nothing came.
  std::string Opened() {
    WaitFor([&] { return Any(); }, 30000);
    std::vector<fs::path> records;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(records_, ec)) records.push_back(entry.path());
    std::sort(records.begin(), records.end());
    std::string opened;
    for (const auto& record : records) opened += transporttest::ReadFile(record);
    return opened;
  }
  bool Any() const {
    std::error_code ec;
    return !fs::is_empty(records_, ec) && !ec;
  }
  void Clear() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(records_, ec)) fs::remove(entry.path(), ec);
  }

 private:
  fs::path bin_, records_;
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
    EXPECT_TRUE(RunPostedCalls());  // the closed windows' posted work and deletions
    ApplyCulture("en-US");
  }
  // The folder goes last, once a fixture's own tear-down has shut down the workspaces that write
  // into it.
  ~UITest() override {
    std::error_code ec;
    fs::remove_all(appData_, ec);
  }
  fs::path appData_;
};

}  // namespace tavrin::uitest

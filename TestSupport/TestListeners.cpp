/*
 * Hooks into GoogleTest's events to switch the application-data folder around each test. A
 * program-wide folder is in use outside the tests, and each test gets a fresh one on top of it.
 */
#include "TestSupport/TestListeners.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Common/files/UtilsFiles.h"
#include "TestSupport/TestFolders.h"
#include "TestSupport/TestLog.h"

namespace tavrin::testsupport {

namespace {

void UseApplicationData(const fs::path& folder) {
  std::string error;
  // A failure is only reported; the run goes on with the folder in use before.
  if (!Utils::SetApplicationDataPathPathOverride(folder.string(), error))
    std::fprintf(stderr, "cannot use %s as the application-data folder: %s\n", folder.c_str(), error.c_str());
}

class ApplicationDataPerTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    program_ = MakeTempDir("appdata");
    UseApplicationData(program_);
  }
  void OnTestStart(const ::testing::TestInfo&) override {
    test_ = MakeTempDir("test-appdata");
    UseApplicationData(test_);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    // Back to the program's folder first, so that the test's folder is no longer in use when it is
    // removed.
    UseApplicationData(program_);
    Remove(test_);
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { Remove(program_); }

 private:
  static void Remove(fs::path& folder) {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
    // Emptied so that a second call does nothing.
    folder.clear();
  }
  fs::path program_;
  fs::path test_;
};

}  // namespace

void TestLogEnvironment::SetUp() {
  // The first call of Instance configures the log, so this also fixes it before any test runs. A
  // fatal failure here keeps GoogleTest from running the tests.
  ASSERT_TRUE(TestLog::Instance().Available()) << "the process log must be the tests' own";
}

// The listener list takes ownership and deletes the object.
void InstallTestListeners() { ::testing::UnitTest::GetInstance()->listeners().Append(new ApplicationDataPerTest); }

}  // namespace tavrin::testsupport

#pragma once
// What the tests' main installs around every test: an application-data folder of the test's own,
// made before the test starts and removed after it ends (the program as a whole, suite set-ups
// included, has one too), so that a test run alone and the same test run among all the others
// start from the same state.
#include <gtest/gtest.h>

namespace tavrin::testsupport {

// Installs the listeners; call once, after InitGoogleTest and before RUN_ALL_TESTS.
void InstallTestListeners();

// An environment a test program registers when its tests read the process log: before the first
// test it checks that the log is the tests' own (TestLog.h).
class TestLogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
};

}  // namespace tavrin::testsupport

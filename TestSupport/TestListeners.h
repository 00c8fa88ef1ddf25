#pragma once
// What the tests' main installs around every test: an application-data folder of the test's own,
// made before the test starts and removed after it ends (the program as a whole, suite set-ups
// included, has one too), so that a test run alone and the same test run among all the others
// start from the same state.
namespace tavrin::testsupport {

// Installs the listeners; call once, after InitGoogleTest and before RUN_ALL_TESTS.
void InstallTestListeners();

}  // namespace tavrin::testsupport

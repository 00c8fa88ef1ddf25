// The main of every GoogleTest program but the desktop ones (which start a Qt application first,
// see UI/tests/UITestMain.cpp).
#include <gtest/gtest.h>

#include "TestSupport/TestListeners.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tavrin::testsupport::InstallTestListeners();
  return RUN_ALL_TESTS();
}

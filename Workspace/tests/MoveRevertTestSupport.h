#pragma once
// The lock, revert, move and clean tests' support moved to the test-support library: include
// "TestSupport/WorkspaceMoveRevert.h" instead.
#include "TestSupport/WorkspaceMoveRevert.h"

#pragma once
// The merge tests' support moved to the test-support library: include "TestSupport/WorkspaceMerge.h" instead.
#include "TestSupport/WorkspaceMerge.h"

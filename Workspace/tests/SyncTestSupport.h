#pragma once
// The sync tests' support moved to the test-support library: include "TestSupport/WorkspaceSync.h" instead.
#include "TestSupport/WorkspaceSync.h"

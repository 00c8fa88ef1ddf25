#pragma once
// The file-operation tests' support moved to the test-support library: include "TestSupport/WorkspaceFileOps.h"
// instead.
#include "TestSupport/WorkspaceFileOps.h"

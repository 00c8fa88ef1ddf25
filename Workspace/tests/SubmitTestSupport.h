#pragma once
// The submit tests' support moved to the test-support library: include "TestSupport/WorkspaceSubmit.h" instead.
#include "TestSupport/WorkspaceSubmit.h"

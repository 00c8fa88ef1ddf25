#pragma once
// The workspace tests' support moved to the test-support library: include "TestSupport/Workspaces.h"
// instead.
#include "Common/tests/TransportTestSupport.h"
#include "TestSupport/Workspaces.h"

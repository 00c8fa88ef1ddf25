#pragma once
// The live server and the live workspaces moved to the test-support library: include
// "TestSupport/Workspaces.h" (or "TestSupport/LiveServer.h") instead.
#include "Client/tests/ClientTestSupport.h"
#include "TestSupport/Workspaces.h"

#pragma once
// The push test client moved to the test-support library: include "TestSupport/PushTestClient.h" instead.
#include "TestSupport/PushTestClient.h"

#pragma once
// The pull test client moved to the test-support library: include "TestSupport/PullTestClient.h" instead.
#include "TestSupport/PullTestClient.h"

#pragma once
// The argument recorder's reader moved to the test-support library: include "TestSupport/ArgumentRecorder.h" instead.
#include "TestSupport/ArgumentRecorder.h"

#pragma once
// Free TCP ports on the loopback address under the names the tests knew them by; the test-support
// library does the work (TestSupport/Ports.h).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>

#include "TestSupport/Ports.h"

namespace tavrin::test {

using testsupport::FreeLoopbackPort;
using testsupport::LoopbackPortIsFree;

}  // namespace tavrin::test

#pragma once
// TCP ports of the tests' servers and peers on the loopback address.
#include <chrono>

namespace tavrin::testsupport {

// Whether a TCP listener could bind the loopback port now (an address in use by any process
// refuses it).
bool LoopbackPortIsFree(int port);

// A free TCP port on the loopback address, chosen at random below the system's ephemeral range:
// the ports there are the local ends of outgoing connections, which every test process makes by
// the hundred and which could take a port between this pick and the server's bind. Another test
// may still pick the same port first: a test that binds a chosen port starts again on a new one
// when the bind fails.
int FreeLoopbackPort();

// A TCP connection to the port of 127.0.0.1 (-1 when refused); from the given loopback source
// address when one is given (any 127.x.y.z reaches the listener from an address of its own).
int ConnectTcp(int port, const char* source = nullptr);

// True once a connection to the port of 127.0.0.1 is accepted within the limit.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Holds a port (every IPv4 address) until destroyed. Bound as the engines' listeners bind: a
// listener holds the port, connections of a stopped one left waiting to close (TIME_WAIT) do not.
class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool Bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace tavrin::testsupport

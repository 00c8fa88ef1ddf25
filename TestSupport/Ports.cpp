/*
 * Finds, probes and occupies TCP ports for the tests with plain sockets. FreeLoopbackPort draws
 * candidates and tests each with LoopbackPortIsFree, WaitForPort repeats ConnectTcp until a
 * listener accepts, and PortHolder keeps a port taken for its lifetime. A port found free is not
 * reserved, because the probing socket is closed before the caller binds.
 */
#include "TestSupport/Ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>

#include "TestSupport/Waiting.h"

namespace tavrin::testsupport {

namespace {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

}  // namespace

bool LoopbackPortIsFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = LoopbackAddress(port);
  // Bound without SO_REUSEADDR, so a port with connections still in TIME_WAIT can count as taken
  // as well.
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

int FreeLoopbackPort() {
  int ephemeralLow = 32768;
  // Reads just the first of the two numbers, the low end of the range. If it cannot be opened, the
  // default 32768 stays.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  constexpr int kLowest = 10000;
  thread_local std::mt19937 random(std::random_device{}());
  // With a low end of 32768 the picks run from 10000 to 32767. With one of 9000 the max keeps the
  // range valid, at 10000 to 10999.
  std::uniform_int_distribution<int> pick(kLowest, std::max(ephemeralLow, kLowest + 1000) - 1);
  for (int attempt = 0; attempt < 100; ++attempt)
    if (const int port = pick(random); LoopbackPortIsFree(port)) return port;
  // Everything tried is taken: one the system hands out (bound once and released).
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  int port = -1;
  // Binding port 0 makes the system choose, and getsockname tells which it chose. The result stays
  // -1 if either call fails.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

int ConnectTcp(int port, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source != nullptr) {
    // The source port stays 0, so only the address is fixed and the system picks the port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  const sockaddr_in address = LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        // Each try is a full connection closed at once, so the listener under test sees an extra,
        // empty connection.
        const int fd = ConnectTcp(port);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      limit);
}

PortHolder::PortHolder(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // With SO_REUSEADDR on both sockets, Linux lets them bind the same port while neither listens,
  // so it is the listen that really holds it. Bound() is true only when both calls succeed.
  bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
}

PortHolder::~PortHolder() { ::close(fd_); }

}  // namespace tavrin::testsupport

#pragma once
// Free TCP ports on the loopback address for the tests' servers and peers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>

namespace tavrin::test {

// Whether a TCP listener could bind the loopback port now (an address in use by any process
// refuses it).
inline bool LoopbackPortIsFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// A free TCP port on the loopback address, chosen at random below the system's ephemeral range:
// the ports there are the local ends of outgoing connections, which every test process makes by
// the hundred and which would take a port between this pick and the server's bind. Another test
// may still pick the same port first; HostedAccount starts its server again on new ports then.
inline int FreeLoopbackPort() {
  int ephemeralLow = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  constexpr int kLowest = 10000;
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(kLowest, std::max(ephemeralLow, kLowest + 1000) - 1);
  for (int attempt = 0; attempt < 100; ++attempt)
    if (const int port = pick(random); LoopbackPortIsFree(port)) return port;
  // Everything tried is taken: one the system hands out (bound once and released).
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

}  // namespace tavrin::test

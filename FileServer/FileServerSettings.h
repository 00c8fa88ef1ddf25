#pragma once
// Bounds a file server puts on the clients that connect to its listener to push and pull. Each is
// a setting (TavrinFileServer::InitParams::Limits) with the default given here, the same as the
// server's own listener where the two meet: links still setting up are bounded in all and per
// address (so idle sockets of one address cannot stop every transfer), and each set-up step has
// its deadline. A link that has presented its contract is transferring, and no longer counts
// among the links setting up.
#include <chrono>
#include <cstdint>

namespace tavrin {

struct FileServerLimits {
  // Links that have not presented a contract yet, in all and from one address (each holds a
  // thread until it does or its deadline passes; when all are taken, a new link displaces the
  // oldest of the address holding the most), and links transferring under a contract.
  std::int32_t MaxPendingLinks = 128;
  std::int32_t MaxPendingLinksPerAddress = 8;
  std::int32_t MaxTransferLinks = 1024;
  // Deadlines of a new link: the TLS handshake (from acceptance; the shorter one while more than
  // half of MaxPendingLinks are taken) and its contract record (from the end of the handshake).
  std::chrono::seconds TlsHandshakeTimeout{5};
  std::chrono::seconds PressuredTlsHandshakeTimeout{3};
  std::chrono::seconds FirstRecordTimeout{10};
  // A frame must arrive whole within FrameTimeout plus a second per FrameMinimumRate bytes of it
  // (a 10 MiB block within about three minutes); a reply the peer takes no byte of for
  // SendStallTimeout ends the link.
  std::chrono::seconds FrameTimeout{30};
  std::int64_t FrameMinimumRate = 64 * 1024;
  std::chrono::seconds SendStallTimeout{60};
};

}  // namespace tavrin

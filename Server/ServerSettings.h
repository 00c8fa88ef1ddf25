#pragma once
// Settings of the server engine that have a built-in default.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin::ServerSettings {

// The passphrase from which the server derives the key of its "keys" file and of the backup data
// it hands to backup file servers (who keep the mirror with the same key). 26 characters of the
// Base64 alphabet. An installation may set its own (TavrinServer::InitParams::DataKeyPassphrase);
// the server, its backup file servers and every tool that reads those files must then agree on it.
inline constexpr std::string_view kDefaultDataKeyPassphrase = "Tq7mW2xKc9vRb4LzN8pYs3HdJf";

// A client whose request waits or runs receives a Ping this often.
inline constexpr std::chrono::milliseconds kKeepAlivePeriod{3000};

// Failed log-ins of one address, and of one account from one address, hold back the next log-in
// of the address, and of the account from that address: the first failure by kLoginDelayBase,
// each further one doubles it, up to kLoginDelayCap. A challenge fetched and not answered
// correctly counts as a failure. One address, and one account from one address, has at most
// ServerLimits::MaxLoginAttemptsInFlight log-ins in flight at once (one once it has failures);
// more wait their turn. What one address does never holds back the log-ins of an account from
// another address. A subject without a failure for kLoginFailureMemory is forgotten; at most
// kLoginFailureSubjects are remembered.
inline constexpr std::chrono::milliseconds kLoginDelayBase{250};
inline constexpr std::chrono::milliseconds kLoginDelayCap{8000};
inline constexpr std::chrono::minutes kLoginFailureMemory{15};
inline constexpr std::size_t kLoginFailureSubjects = 8192;

// The file in the server's folder that a running server holds locked (flock(2)): a second server
// on the folder fails to start. A server of the same process that is still stopping (a host
// restarting its server) is waited for, at most kRootLockWaitInProcess.
inline constexpr std::string_view kRootLockFileName = "Server.lock";
inline constexpr std::chrono::milliseconds kRootLockWaitInProcess{30000};

// Thread names (the kernel shows the first 15 bytes).
inline constexpr std::string_view kWorkerThreadName = "TavrinServer Worker";
inline constexpr std::string_view kKeepAliveThreadName = "TavrinServer KeepAlive";

}  // namespace tavrin::ServerSettings

namespace tavrin {

// Bounds the server puts on what its peers send and how long they may take. Each is a setting of
// the server (TavrinServer::InitParams::Limits) with the default given here; the defaults let one
// server hold 10,000 idle logged-in clients.
struct ServerLimits {
  // Links that have not logged in yet, in all and from one address (each holds a thread until it
  // logs in or its deadline passes; when all are taken, a new link displaces the oldest of the
  // address holding the most), and logged-in client links (file servers are not counted): in all,
  // of one account and from one address. Administrators are not held by the address limit, and
  // the last AdministratorConnections of MaxClientConnections are theirs alone.
  std::int32_t MaxPendingLogins = 128;
  std::int32_t MaxPendingLoginsPerAddress = 8;
  std::int32_t MaxClientConnections = 16384;
  std::int32_t MaxClientConnectionsPerAccount = 64;
  std::int32_t MaxClientConnectionsPerAddress = 128;
  std::int32_t AdministratorConnections = 64;
  // Log-ins of one address, and of one account, in flight at once (see kLoginDelayBase).
  std::int32_t MaxLoginAttemptsInFlight = 4;
  // Deadlines of a new link: the TLS handshake (from acceptance; the shorter one while more than
  // half of MaxPendingLogins are taken), its first record (from the end of the handshake), and the
  // answer to its log-in challenge (from the first record; an OpenID Connect challenge takes its
  // user through a browser).
  std::chrono::seconds TlsHandshakeTimeout{5};
  std::chrono::seconds PressuredTlsHandshakeTimeout{3};
  std::chrono::seconds FirstRecordTimeout{10};
  std::chrono::seconds PasswordLoginTimeout{15};
  std::chrono::seconds OidcLoginTimeout{330};
  // A frame must arrive whole within FrameTimeout plus a second per FrameMinimumRate bytes of it
  // (a command of MaxCommandFrameSize within about 9 minutes); a reply the peer takes no byte of
  // for SendStallTimeout ends the link.
  std::chrono::seconds FrameTimeout{30};
  std::int64_t FrameMinimumRate = 512 * 1024;
  std::chrono::seconds SendStallTimeout{60};
  // Frames: a command of a link that has not logged in, a command of a logged-in link, the
  // memory the records of one command may take, and the memory all reads in flight may take.
  std::int32_t MaxLoginFrameSize = 16 * 1024;
  std::int32_t MaxCommandFrameSize = 256 * 1024 * 1024;
  std::size_t CommandReadBudget = std::size_t{128} << 20;
  std::size_t ReadMemoryBudget = std::size_t{1} << 30;
  // Threads that read the requests of logged-in links (an idle link holds none).
  std::int32_t ReactorThreads = 8;

  // Repository maps uploaded by users: entries per map, the length of an entry's workspace path
  // (UTF-16 code units), and the maps one user may make (administrators are not counted).
  std::int32_t MaxRepositoryMapEntries = 256;
  std::int32_t MaxRepositoryMapPathLength = 1024;
  std::int32_t MaxRepositoryMapsPerUser = 32;

  // The fewest characters (Unicode code points) a password set through a request must have.
  std::int32_t MinimumPasswordLength = 10;
};

}  // namespace tavrin

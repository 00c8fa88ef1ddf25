#pragma once
// Settings of the server engine that have a built-in default.
#include <chrono>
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

// Failed log-ins from one address hold back that address's next log-in: the first failure by
// kLoginDelayBase, each further one doubles it, up to kLoginDelayCap. An address without a
// failure for kLoginFailureMemory is forgotten; at most kLoginFailureAddresses are remembered.
inline constexpr std::chrono::milliseconds kLoginDelayBase{250};
inline constexpr std::chrono::milliseconds kLoginDelayCap{8000};
inline constexpr std::chrono::minutes kLoginFailureMemory{15};
inline constexpr std::size_t kLoginFailureAddresses = 4096;

// Thread names (the kernel shows the first 15 bytes).
inline constexpr std::string_view kWorkerThreadName = "TavrinServer Worker";
inline constexpr std::string_view kKeepAliveThreadName = "TavrinServer KeepAlive";

}  // namespace tavrin::ServerSettings

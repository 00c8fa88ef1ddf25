#pragma once
// "host:port" endpoints, file-server endpoints derived from the server's host, and host-name
// resolution to IPv4 with a process-wide cache.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/base/TavrinResult.h"

namespace tavrin::Utils {

// Default ports of the hosts.
constexpr int kDefaultServerPort = 8666;
constexpr int kDefaultServerFileServerPort = 8667;
constexpr int kDefaultStandaloneFileServerPort = 8669;

// Splits "host:port" (exactly one ":"; the port an integer, blanks and a sign allowed, no range
// check). host starts as "invalid" and port as -1; the host is not trimmed and may be empty.
bool ParseEndpoint(std::string_view endpoint, std::string& host, int& port);

// The file server's endpoint as seen from the client: the server's host with the file server's
// port. False for blank inputs, unparsable endpoints, a blank server host or a port below 1.
bool TryBuildEndpointFromServerHost(std::string_view serverEndpoint, std::string_view fileServerEndpoint,
                                    std::string& result);

// True when the candidate has the server's host (ignoring case) and the port of one of the
// known file-server endpoints.
bool IsEndpointUsingServerHostAndKnownFsPort(std::string_view serverEndpoint, std::string_view candidateEndpoint,
                                             const std::vector<std::string>* knownFsEndpoints);

// Host-name cache (host compared exactly).
bool FetchHostnameIPFromCache(const std::string& host, std::string& address);
void StoreHostnameIPToCache(const std::string& host, const std::string& address);
void InvalidateHostnameIPCache();

// Outcome of a resolution: code 0 (ok), 0x83000004 (cannot resolve host) or 0xFFFFFFFF
// (failed: no IPv4 address), with the resolver's message when it failed.
struct EndpointResolution {
  std::uint32_t Code = 0;
  std::optional<std::string> Message;
};

// Resolves the endpoint's host to the text of its first IPv4 address (the cache first).
// address and port start as "invalid" and -1.
EndpointResolution ResolveEndpoint(const std::optional<std::string>& endpoint, std::string& address, int& port);

// The same as a result: Ok, CannotResolveHost (with the resolver's message when it failed) or
// Failed (the host has no IPv4 address).
TavrinResult ResolveEndpointToIPAddress(const std::optional<std::string>& endpoint, std::string& address, int& port);

// The user text of a result code (its text in the code-to-text table, else the fallback text).
std::string GetErrorCodeDescription(ResultCode code);

// Reads an integer the way the number parser of the system does: optional blanks around an
// optional sign and decimal digits, within the 32-bit signed range.
bool TryParseInt32(std::string_view text, int& value);

}  // namespace tavrin::Utils

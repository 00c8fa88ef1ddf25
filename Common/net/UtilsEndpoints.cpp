/*
 * Parses "host:port" texts, compares and rebuilds endpoints, and turns host names into IPv4 text.
 * ParseEndpoint rests on Split and TryParseInt32, and both the file-server helpers and
 * ResolveEndpoint go through it. ResolveEndpoint asks the cache before the system's resolver and
 * stores successes only, so a failed name is looked up again on the next call. Cached addresses do
 * not age: they stay until they are overwritten or InvalidateHostnameIPCache clears them all.
 */
#include "Common/net/UtilsEndpoints.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <limits>
#include <map>
#include <mutex>

#include "Common/base/ErrorCodeTranslator.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"

namespace tavrin::Utils {

namespace {

// Held for the map access alone, not during a lookup, so a slow resolver does not block other
// hosts. Two threads may thus resolve the same host at once; the later store wins.
std::mutex g_cacheMutex;
std::map<std::string, std::string> g_cache;  // guarded by g_cacheMutex

// Keeps empty parts: "srv:" gives "srv" and "", and an empty text gives one empty part. The parts
// are views into text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// The space and the codes 9 to 13 (tab, line feed, vertical tab, form feed, carriage return).
bool IsNumberBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters: tolower is undefined for a negative char other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// Leaves value untouched on failure. " -42 " gives -42; a lone sign, a blank between sign and
// digits, or a second sign is refused.
bool TryParseInt32(std::string_view text, int& value) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && IsNumberBlank(text[b])) ++b;
  while (e > b && IsNumberBlank(text[e - 1])) --e;
  if (b == e) return false;
  bool negative = false;
  if (text[b] == '+' || text[b] == '-') {
    negative = text[b] == '-';
    ++b;
  }
  if (b == e) return false;
  long long v = 0;
  for (std::size_t i = b; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // Stops long digit strings before v can overflow. The limit is one above the largest int, so
    // that the digits of "-2147483648" get through; without the minus sign, 2147483648 is refused
    // by the range check below.
    if (v > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return false;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  value = static_cast<int>(v);
  return true;
}

// Both outputs change together, once the whole text has parsed: "srv:x" leaves "invalid" and -1.
// An IPv6 address such as "::1" splits into three parts and is refused.
bool ParseEndpoint(std::string_view endpoint, std::string& host, int& port) {
  host = "invalid";
  port = -1;
  const auto parts = Split(endpoint, ':');
  if (parts.size() != 2) return false;
  int value = 0;
  if (!TryParseInt32(parts[1], value)) return false;
  host = std::string(parts[0]);
  port = value;
  return true;
}

bool TryBuildEndpointFromServerHost(std::string_view serverEndpoint, std::string_view fileServerEndpoint,
                                    std::string& result) {
  result.clear();
  if (IsBlank(serverEndpoint) || IsBlank(fileServerEndpoint)) return false;
  std::string serverHost, fsHost;
  int serverPort = 0, fsPort = 0;
  if (!ParseEndpoint(TrimBlank(serverEndpoint), serverHost, serverPort)) return false;
  if (!ParseEndpoint(TrimBlank(fileServerEndpoint), fsHost, fsPort)) return false;
  // Only the file server's port is tested; the server's own must parse but is not used further.
  if (IsBlank(serverHost) || fsPort <= 0) return false;
  result = serverHost + ":" + std::to_string(fsPort);
  return true;
}

bool IsEndpointUsingServerHostAndKnownFsPort(std::string_view serverEndpoint, std::string_view candidateEndpoint,
                                             const std::vector<std::string>* knownFsEndpoints) {
  if (IsBlank(serverEndpoint) || IsBlank(candidateEndpoint) || knownFsEndpoints == nullptr ||
      knownFsEndpoints->empty()) {
    return false;
  }
  std::string serverHost, candidateHost;
  int serverPort = 0, candidatePort = 0;
  if (!ParseEndpoint(TrimBlank(serverEndpoint), serverHost, serverPort)) return false;
  if (!ParseEndpoint(TrimBlank(candidateEndpoint), candidateHost, candidatePort)) return false;
  if (!EqualsIgnoreCase(serverHost, candidateHost)) return false;
  // Only the port of a known endpoint counts, its host is not compared. One that does not parse is
  // passed over and the search goes on.
  for (const auto& known : *knownFsEndpoints) {
    const auto parts = Split(known, ':');
    int port = 0;
    if (parts.size() == 2 && TryParseInt32(parts[1], port) && port == candidatePort) return true;
  }
  return false;
}

bool FetchHostnameIPFromCache(const std::string& host, std::string& address) {
  std::lock_guard lock(g_cacheMutex);
  const auto it = g_cache.find(host);
  if (it == g_cache.end()) return false;
  address = it->second;
  return true;
}

void StoreHostnameIPToCache(const std::string& host, const std::string& address) {
  std::lock_guard lock(g_cacheMutex);
  g_cache[host] = address;
}

void InvalidateHostnameIPCache() {
  std::lock_guard lock(g_cacheMutex);
  g_cache.clear();
}

EndpointResolution ResolveEndpoint(const std::optional<std::string>& endpoint, std::string& address, int& port) {
  address = "invalid";
  port = -1;
  constexpr std::uint32_t kCannotResolveHost = 0x83000004u;
  constexpr std::uint32_t kFailed = 0xFFFFFFFFu;
  std::string host;
  int parsedPort = -1;
  if (!endpoint || endpoint->empty() || !ParseEndpoint(*endpoint, host, parsedPort)) return {kCannotResolveHost, {}};
  // Set before the lookup, so the caller has the port even when the host cannot be resolved.
  port = parsedPort;
  if (FetchHostnameIPFromCache(host, address)) return {0, {}};

  addrinfo hints{};
  // With both families asked for, a host that has only IPv6 addresses ends in kFailed below and
  // not as a resolver error.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    address = "invalid";
    return {kCannotResolveHost, std::string(::gai_strerror(rc))};
  }
  // Holds its own copy of the text, as the list is freed before the result is used.
  std::optional<std::string> ipv4;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      ipv4 = text;
      break;
    }
  }
  ::freeaddrinfo(list);
  if (!ipv4) {
    address = "invalid";
    return {kFailed, {}};
  }
  address = *ipv4;
  // The key is the host without its port, so endpoints that differ only in the port share one
  // entry.
  StoreHostnameIPToCache(host, address);
  return {0, {}};
}

TavrinResult ResolveEndpointToIPAddress(const std::optional<std::string>& endpoint, std::string& address, int& port) {
  const EndpointResolution r = ResolveEndpoint(endpoint, address, port);
  return TavrinResult(static_cast<ResultCode>(r.Code), r.Message);
}

std::string GetErrorCodeDescription(ResultCode code) {
  if (const auto id = ErrorCodeTranslator::FindTextId(code)) return Text::Get(*id);
  return ErrorCodeTranslator::GetFallbackMessage(code);
}

}  // namespace tavrin::Utils

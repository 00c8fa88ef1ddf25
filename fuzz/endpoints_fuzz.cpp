// Endpoint texts as settings files and saved logins hold them ("host:port"), and the file-server
// endpoints derived from a server's host. The input is lines: the server's endpoint, a candidate
// endpoint, then known file-server endpoints. Nothing is resolved (no name service is asked).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common/net/UtilsEndpoints.h"
#include "fuzz/FuzzSupport.h"

using namespace tavrin;

namespace {

// A parsed endpoint written back as "host:port" parses to the same host and port.
void CheckParse(std::string_view text) {
  std::string host;
  int port = 0;
  if (!Utils::ParseEndpoint(text, host, port)) {
    if (host != "invalid" || port != -1) fuzz::Fail("a refused endpoint leaves a host or port behind");
    return;
  }
  std::string again;
  int againPort = 0;
  if (!Utils::ParseEndpoint(host + ":" + std::to_string(port), again, againPort) || again != host || againPort != port)
    fuzz::Fail("a parsed endpoint does not parse again: '" + std::string(text) + "'");
}

// An accepted number is the decimal value of the text between the blanks.
void CheckNumber(std::string_view text) {
  int value = 0;
  if (!Utils::TryParseInt32(text, value)) return;
  long long expected = 0;
  bool negative = false;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      expected = expected * 10 + (c - '0');
      digits = true;
    } else if (c == '-') {
      negative = true;
    }
  }
  if (!digits || (negative ? -expected : expected) != value)
    fuzz::Fail("an accepted number has another value: '" + std::string(text) + "'");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::string_view server = input.Until('\n');
  const std::string_view candidate = input.Until('\n');
  std::vector<std::string> known;
  while (!input.Empty() && known.size() < 8) known.emplace_back(input.Until('\n'));

  CheckParse(server);
  CheckParse(candidate);
  for (const auto& k : known) CheckParse(k);
  const std::size_t colon = server.rfind(':');
  CheckNumber(colon == std::string_view::npos ? server : server.substr(colon + 1));

  std::string built;
  if (Utils::TryBuildEndpointFromServerHost(server, candidate, built)) {
    std::string host;
    int port = 0;
    if (!Utils::ParseEndpoint(built, host, port) || port < 1)
      fuzz::Fail("a built file-server endpoint does not parse: '" + built + "'");
  }
  (void)Utils::IsEndpointUsingServerHostAndKnownFsPort(server, candidate, &known);
  (void)Utils::IsEndpointUsingServerHostAndKnownFsPort(server, candidate, nullptr);
  return 0;
}

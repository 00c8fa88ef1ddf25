/*
 * Checks an endpoint in stages, cheapest first: its written form, then name resolution, then a TLS
 * probe on a throwaway link. CanReachServer runs all three and stops at the first that fails,
 * whose explanation becomes the reason. IsConnectionFailure stands apart and sorts result codes
 * without touching the network.
 */
#include "Client/ServerReachability.h"

#include <chrono>

#include "Common/net/TcpConnection.h"
#include "Common/net/UtilsEndpoints.h"
#include "Common/text/WhiteSpace.h"

namespace tavrin::ServerReachability {

namespace {

// A probe never waits as long as a log-in does: it only tells whether anything answers.
constexpr std::chrono::milliseconds kProbeTimeout{5000};

}  // namespace

std::optional<std::string> EndpointProblem(std::string_view endpoint) {
  const std::string_view text = TrimBlank(endpoint);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string("the port is missing");
  // A second colon is refused, so a bare IPv6 address such as ::1 does not pass.
  if (text.find(':', colon + 1) != std::string_view::npos)
    return std::string("one ':' separates the host and the port");
  if (IsBlank(text.substr(0, colon))) return std::string("the host is missing");
  const std::string_view port = text.substr(colon + 1);
  if (port.empty()) return std::string("the port is missing");
  int value = 0;
  for (char c : port) {
    // Testing value before it grows keeps the int from overflowing: it never exceeds 65535 * 10 +
    // 9. "700000" stops here at its sixth digit, while "70000" leaves the loop and is caught by
    // the range test below, as is "0".
    if (c < '0' || c > '9' || value > 65535) return std::string("the port is not a number from 1 to 65535");
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::string("the port is not a number from 1 to 65535");
  return std::nullopt;
}

// Login also ends with Timeout when token acquisition is cancelled, so true alone does not prove
// the server silent.
bool IsConnectionFailure(const TavrinResult& result) {
  switch (result.Code) {
    case ResultCode::Failed:
    case ResultCode::Timeout:
    case ResultCode::ConnectionRefused:
    case ResultCode::ConnectionLost:
    case ResultCode::CannotResolveHost:
    case ResultCode::UserNotLoggedIn:
      return true;
    default:
      return false;
  }
}

// Writes reason only when returning false; on success the caller's string keeps its old content.
bool CanReachServer(const std::string& endpoint, std::string& reason) {
  if (auto problem = EndpointProblem(endpoint)) {
    reason = *problem;
    return false;
  }
  std::string address;
  int port = -1;
  const TavrinResult resolved = Utils::ResolveEndpointToIPAddress(endpoint, address, port);
  if (resolved.Code != ResultCode::Ok) {
    reason = "the address cannot be resolved";
    if (resolved.Msg && !IsBlank(*resolved.Msg)) reason += ": " + *resolved.Msg;
    return false;
  }
  auto probe = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::ServerConnection(),
                                     TcpConnectionTimeouts::Default(), false);
  probe->SetClientSetupTimeout(kProbeTimeout);
  // Any certificate received counts as an answer; whether it is trusted is not judged here.
  if (probe->ProbeServerCertificate(address, port)) return true;
  reason = probe->FaultReason();
  if (IsBlank(reason)) reason = "no answer";
  return false;
}

}  // namespace tavrin::ServerReachability

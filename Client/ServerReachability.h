#pragma once
// ServerReachability: why a log-in that never reached its server failed, in words a user can act
// on. A link that did not come up ends with a bare code (failed, refused, timed out); these tell
// whether the endpoint is well formed and whether anything answers there, so that the programs can
// say "cannot reach <host:port> (<reason>)" instead of "Failed".
//
// Thread contract: any thread. CanReachServer blocks up to a few seconds (one TLS handshake is
// tried), so callers run it off the user-interface thread.
#include <optional>
#include <string>
#include <string_view>

#include "Common/base/TavrinResult.h"

namespace tavrin::ServerReachability {

// What is wrong with an endpoint written by hand ("the port is missing"); nothing when it has the
// form <host>:<port> with a port from 1 to 65535.
std::optional<std::string> EndpointProblem(std::string_view endpoint);

// True for the codes a link that never came up ends with (no answer, refused, timed out, lost).
bool IsConnectionFailure(const TavrinResult& result);

// Whether a server answers at the endpoint: a TLS handshake is tried with a short time limit;
// false with the reason when it does not answer (a malformed endpoint, an unknown host, a refused
// or silent port).
bool CanReachServer(const std::string& endpoint, std::string& reason);

}  // namespace tavrin::ServerReachability

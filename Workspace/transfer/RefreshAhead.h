#pragma once
// The first request of a refresh sent ahead of the refresh, and its answer.
//
// A one-shot command whose first request is a refresh would leave the session's link idle from the
// end of the log-in's exchanges to the end of the model's load. The worker, holding the request
// lock during the load, makes the refresh's first request as it would send it then
// (ServerRefresh::FirstRequest) and offers it to the session; the log-in begun early sends it once
// its own exchanges end, unless the load ended first (ServerSession::OfferRefreshAhead): the
// round trip is then saved only where it overlaps the load. The refresh that follows takes the
// answer instead of asking again only when nothing could have made it stale: the request it would
// send now is the one sent, byte for byte; nothing else went out on that link since; and the worker
// held the request lock without a break from before the request went out, so no other process of
// the workspace acted in between (ServerRefresh::RefreshWorkspace). Otherwise it asks again.
#include <cstdint>
#include <memory>
#include <string>

#include "TavrinSCM/admin/NestedResultRecords.h"

namespace tavrin {

class TcpConnection;

struct RefreshAhead {
  // The request as sent, serialized.
  std::string requestText;
  RefreshWorkspaceResult answer;
  // The link it went out on, and that link's count of frames sent once the answer was in.
  std::weak_ptr<TcpConnection> link;
  std::uint64_t framesSent = 0;
  // The worker's hold of the request lock it was offered and answered in.
  std::uint64_t lockHold = 0;
};

}  // namespace tavrin

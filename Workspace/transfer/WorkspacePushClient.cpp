// The workspace's side of the push client (PushClient.h): the keep-alive deadline a push moves,
// the revisions a push noted as just submitted, and the forward to the push client.
#include <chrono>

#include "Workspace/Workspace.h"
#include "Workspace/transfer/PushClient.h"

namespace tavrin {

void Workspace::PingServerIfNecessary() { nextKeepAlive_ = Clock::now() + std::chrono::seconds(30); }

std::unordered_map<std::uint64_t, std::int32_t> Workspace::CopyJustSubmittedRevisions() const { return justSubmitted_; }

TavrinResult Workspace::ExecuteFTContract(RepositoryLink* link, const FileServerPushContractRequest& contract,
                                          Request& request, const std::optional<std::string>& rootFolder) {
  return pushClient_->Execute(link, contract, request, rootFolder);
}

}  // namespace tavrin

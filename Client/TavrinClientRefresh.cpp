// TavrinClient operation of the workspace refresh: the caller's request sent as it is.
#include "Client/TavrinClient.h"
#include "Client/TavrinClientExecute.h"

namespace tavrin {

RefreshWorkspaceResult TavrinClient::RefreshWorkspace(const RefreshWorkspaceRequest& request) {
  return Execute<RefreshWorkspaceResult>(std::make_shared<RefreshWorkspaceRequest>(request),
                                         {ResultCode::UserNotLoggedIn, ResultCode::Timeout, ResultCode::Failed},
                                         nullptr);
}

}  // namespace tavrin

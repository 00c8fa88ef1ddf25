// A repository that stopped answers every request that was still queued or arrives later, so
// that no waiter (a link kept alive by pings, or the server worker) waits for ever.
#include <gtest/gtest.h>

#include "Server/RequestContext.h"
#include "Server/repository/Repository.h"
#include "Server/tests/ServerTestSupport.h"
#include "TavrinSCM/repository/BranchRequests.h"

namespace tavrin::testing {
namespace {

TEST(AdminRepositoryShutdown, RequestsReachingAStoppedRepositoryAreAnswered) {
  QuietLog();
  TempFolder folder;
  Repository repository;
  ASSERT_TRUE(repository.Initialize(folder.Path() + "/", Repository::NewDescription("Game")).Succeeded());
  repository.Shutdown();

  for (const auto& request : std::vector<std::shared_ptr<TavrinRequest>>{
           std::make_shared<CreateBranchRequest>(std::string("Game"), std::string("main"), std::string("dev"), 0),
           std::make_shared<DeleteBranchRequest>(std::string("Game"), std::string("main"))}) {
    auto context = RequestContext::ForServer(request);
    repository.AddRequest(context);
    ASSERT_TRUE(context->Completed()) << RequestTypeName(request->GetRequestType());
    EXPECT_EQ(context->WaitForResult()->Code, ResultCode::InvalidRepository);
  }
}

}  // namespace
}  // namespace tavrin::testing

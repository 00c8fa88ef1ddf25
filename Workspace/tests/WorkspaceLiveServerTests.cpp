// Workspaces of two users logged in to one live server with its default file server.
#include "Workspace/tests/WorkspaceLiveServer.h"

namespace tavrin::workspacetest {
namespace {

TEST(WorkspaceLiveServerTest, TwoUsersLogInWithTheirOwnWorkspaces) {
  LiveServer server;
  server.Start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  server.CreateUser("alice", "Alice.Pass-1");
  server.CreateUser("bobby", "Bob.Pass-1");
  LiveWorkspace alice(server, "alice", "Alice.Pass-1");
  LiveWorkspace bob(server, "bobby", "Bob.Pass-1");
  ASSERT_TRUE(alice.Ready());
  ASSERT_TRUE(bob.Ready());
  EXPECT_EQ(alice->Settings().Username, "alice");
  EXPECT_EQ(bob->Settings().Username, "bobby");
  EXPECT_TRUE(WaitUntil([&] { return server.FileServer() != nullptr; }, 30s));
}

}  // namespace
}  // namespace tavrin::workspacetest

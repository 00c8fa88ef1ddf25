// The default file server runs in the server's process: it starts with the server, pinned to the
// server's own certificate, and registers its callback connection; it stops with the server.
#include <gtest/gtest.h>

#include "Server/tests/fileserver/DefaultFileServerTestSupport.h"

namespace tavrin::testing {
namespace {

TEST_F(DefaultFileServerTest, StartsWithTheServerAndRegistersItsCallbackConnection) {
  const auto statuses = Statuses();
  for (const char* expected : {"Starting FS-DEFAULT initialization", "Waiting for FS-DEFAULT startup tasks",
                               "FS-DEFAULT: File server host started", "FS-DEFAULT initialized"}) {
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), expected), statuses.end()) << expected;
  }
  ASSERT_NE(fileServer_, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return server_->FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr; }, 30s))
      << "FS-DEFAULT registers its callback connection";
  EXPECT_TRUE(WaitUntil([&] { return fileServer_->Status() == TavrinFileServer::FSConnectionStatus::Connected; }, 30s));

  server_->Shutdown(true);
  EXPECT_EQ(fileServer_, nullptr) << "the file server was shut down and dropped with the server";
}

}  // namespace
}  // namespace tavrin::testing

// A standalone file server joining a server that `tavcli host-server` hosts: declared by an
// administrator through the protocol client, started with `tavcli host-file-server` pinned to the
// server's thumbprint, registered on the server, and stopped through the process-exit path.
#include <gtest/gtest.h>

#include "Client/TavrinClient.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

using tavcli_testing::HostServer;
using tavcli_testing::TempFolder;

// The hosted server prints its administrator's name, password and thumbprint, and the test reads
// them from there to log in with an in-process client and declare FSRemote. A second process then
// joins under that name and secret. Both sides must report the join: the file server its Connected
// status, the server the registration.
TEST(TavcliFileServerHost, ADeclaredFileServerJoinsTheHostedServerAndStops) {
  TempFolder serverData;
  TempFolder clientData;
  TempFolder fileServerData;
  const int port = tavcli_testing::FreeLoopbackPort();
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);

  HostServer host(serverData.str(), port);
  host.WaitForOutput("\nPassword: ");
  const std::string user = host.ValueAfter("Username: ").value_or("");
  const std::string password = host.ValueAfter("Password: ").value_or("");
  const std::string thumbprint = host.ValueAfter("ServerCertificateSha256Thumbprint: ").value_or("");
  // A value that was not printed becomes an empty string above, so this length check also stops
  // the test when the server did not come up.
  ASSERT_EQ(thumbprint.size(), 64u) << host.Output();

  std::string error;
  // The client below runs inside the test process, so its data folder is set by this call and must
  // be in place before the client is made.
  ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride(clientData.str(), error)) << error;
  // Chosen before the declaration because the same number goes into the declared endpoint and into
  // the host's --port option.
  const int fileServerPort = tavcli_testing::FreeLoopbackPort();
  {
    TavrinClient admin;
    admin.Initialize("tavcli-tests", endpoint);
    const TavrinResult login =
        admin.Login(user, Crypto::GenerateTavrinKey(password), false, {}, nullptr, {}, 300000, thumbprint);
    ASSERT_EQ(login.Code, ResultCode::Ok) << login.ToString();
    FileServerInfo info;
    info.Name = "FSRemote";
    info.Endpoints = NullableStringList{std::string("127.0.0.1:") + std::to_string(fileServerPort)};
    // The name and this secret have to match the --fsname and --fspass given to the process below.
    ASSERT_EQ(admin.CreateFSInfo(info, "FSRemote-secret").Code, ResultCode::Ok);
    admin.LogOut("done");
  }

  HostServer fileServer(fileServerData.str(),
                        {"host-file-server", "--server:" + endpoint, "--fsname:FSRemote", "--fspass:FSRemote-secret",
                         "--servercertthumbprint:" + thumbprint, "--port:" + std::to_string(fileServerPort)});
  const std::string joined = fileServer.WaitForOutput("[host-file-server] status: Connected\n");
  EXPECT_NE(joined.find("Starting Tavrin file server host...\n  Tavrin server endpoint: " + endpoint + "\n"),
            std::string::npos)
      << joined;
  EXPECT_NE(joined.find("[host-file-server] status: Connected\n"), std::string::npos) << joined;
  EXPECT_NE(host.WaitForOutput("File server 'FSRemote' registered").find("File server 'FSRemote' registered"),
            std::string::npos)
      << host.Output();

  // The file server stops first, while the server it joined is still running, so its exit code
  // covers a stop with a live link.
  EXPECT_EQ(fileServer.Stop(), 0) << fileServer.Output();
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
}  // namespace tavrin

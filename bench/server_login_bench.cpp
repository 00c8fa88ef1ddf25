// Log-ins and cheap requests against a server engine hosted in this process, for 1, 16 and 64
// clients at once, next to the same clients' round trips to a bare echo listener on the same
// transport (the ceiling: TLS, framing and JSON without the server's queue and handlers).
//
//   server_login_bench [requests per client = 200] [client counts = 1,16,64]
//
// Per client count: all clients log in at once (each on its own thread, as programs do); then
// every client runs GetUserDatabase the given number of times, all at once. Printed: log-ins per
// second, requests per second, the ratio of requests per second to the echo listener's round
// trips per second (the better of two echo runs), and the growth of the process's resident memory
// per logged-in connection (VmRSS of /proc/self/status before the log-ins and after them). Both
// ends run in this process, so the memory figure holds the server's side of a connection and the
// client's (its link, its reading thread, its log-in's certificate).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Client/TavrinClient.h"
#include "Common/crypto/Crypto.h"
#include "Common/net/TcpConnection.h"
#include "Common/net/TcpConnectionListener.h"
#include "Common/files/UtilsFiles.h"
#include "Server/TavrinServer.h"
#include "TavrinSCM/LogManager.h"
#include "TavrinSCM/RegisterJsonTypes.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "Bench.Pass-1";

long VmRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Runs body(i) on n threads at once and returns the wall time.
double RunAtOnce(int n, const std::function<void(int)>& body) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      body(i);
    });
  }
  while (ready.load() < n) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Round trips per second of n links each sending `requests` GetUserDatabase requests to a bare
// listener that answers every command with an empty GetUserDatabaseResult.
double EchoRoundTripsPerSecond(int n, int requests) {
  X509Certificate certificate = Crypto::GenerateSelfSignedCertificate();
  TcpConnectionListener listener("[bench-echo]", 0, certificate, TcpConnectionFrameLimits::ServerListener());
  listener.SetBindAddress("127.0.0.1");
  listener.AuthenticateConnection.Set([](const TcpConnection::Ptr& link) {
    link->OnCommandReceived.Set([](const TcpConnection::Ptr& peer, std::shared_ptr<json::Record>) {
      peer->SendCommand(std::make_shared<GetUserDatabaseResult>(ResultCode::Ok));
    });
    return true;
  });
  if (!listener.Start()) return -1;
  std::vector<TcpConnection::Ptr> links(n);
  for (int i = 0; i < n; ++i) {
    links[i] = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::ServerConnection(),
                                     TcpConnectionTimeouts::Default(), false);
    if (!links[i]->SetUpAsClientSide("127.0.0.1", listener.Port(), X509Certificate(), false,
                                     certificate.Sha256Thumbprint(), std::nullopt)) {
      return -1;
    }
    auto auth = std::make_shared<Auth>();
    auth->User = kUser;
    links[i]->SendCommand(auth);
  }
  std::this_thread::sleep_for(200ms);  // let every server side reach the established state
  std::atomic<int> failures{0};
  const auto request = std::make_shared<GetUserDatabaseRequest>();
  const double seconds = RunAtOnce(n, [&](int i) {
    for (int r = 0; r < requests; ++r) {
      if (!links[i]->SendRequest(request, 10000)) failures.fetch_add(1);
    }
  });
  for (auto& link : links) link->Close();
  listener.Stop();
  if (failures.load() > 0) return -1;
  return static_cast<double>(n) * requests / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 200;
  std::vector<int> counts = {1, 16, 64};
  if (argc > 2) {
    counts.clear();
    std::stringstream list(argv[2]);
    std::string item;
    while (std::getline(list, item, ',')) counts.push_back(std::atoi(item.c_str()));
  }

  // No log file: the first configuration of the process wins, so the server writes none either.
  LogManager::Configure("", false);
  RegisterAllJsonTypes();
  const auto folder = std::filesystem::temp_directory_path() / ("tavrin-login-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::string error;
  Utils::SetApplicationDataPathPathOverride((folder / "appdata").string(), error);

  TavrinServer server;
  TavrinServer::InitParams params;
  params.ServerName = "BENCH";
  params.ServerLocation = folder.string() + "/";
  params.DefaultFileServerLocation = (folder / "FS-DEFAULT").string() + "/";
  params.ServerPort = 0;
  params.BindAddress = "127.0.0.1";
  server.Initialize(params);
  if (server.WaitUntilStarted(60s) != TavrinServer::Status::Running) {
    std::fprintf(stderr, "the server did not start: %s\n", server.CurrentStatusMessage().value_or("").c_str());
    return 1;
  }
  if (server.CreateAdministrator(kUser, kPassword).Code != ResultCode::Ok) {
    std::fprintf(stderr, "no administrator\n");
    return 1;
  }
  const std::string endpoint = "127.0.0.1:" + std::to_string(server.ListeningPort());
  const std::string thumbprint = server.ServerCertificate().Sha256Thumbprint();
  const TavrinKey key = Crypto::GenerateTavrinKey(kPassword);

  std::printf("%8s %12s %14s %16s %10s %30s\n", "clients", "log-ins/s", "requests/s", "echo round trips/s", "ratio",
              "RSS KiB/connection (both ends)");
  int status = 0;
  for (int n : counts) {
    std::vector<std::unique_ptr<TavrinClient>> clients(n);
    for (int i = 0; i < n; ++i) {
      clients[i] = std::make_unique<TavrinClient>();
      clients[i]->Initialize("bench-" + std::to_string(i), endpoint);
    }
    std::atomic<int> failures{0};
    const long rssBefore = VmRssKiB();
    const double loginSeconds = RunAtOnce(n, [&](int i) {
      if (clients[i]->Login(kUser, key, false, {}, nullptr, {}, 300000, thumbprint, nullptr).Code != ResultCode::Ok) {
        failures.fetch_add(1);
      }
    });
    const long rssAfter = VmRssKiB();
    const double requestSeconds = RunAtOnce(n, [&](int i) {
      for (int r = 0; r < requests; ++r) {
        if (clients[i]->GetUserDatabase().Code != ResultCode::Ok) failures.fetch_add(1);
      }
    });
    for (auto& client : clients) client->Release();
    clients.clear();
    const double echo = std::max(EchoRoundTripsPerSecond(n, requests), EchoRoundTripsPerSecond(n, requests));
    if (failures.load() > 0 || echo <= 0) {
      std::fprintf(stderr, "%d clients: %d failed calls, echo %.1f\n", n, failures.load(), echo);
      status = 1;
      continue;
    }
    const double perSecond = static_cast<double>(n) * requests / requestSeconds;
    std::printf("%8d %12.1f %14.1f %16.1f %9.1f%% %30.1f\n", n, n / loginSeconds, perSecond, echo,
                100.0 * perSecond / echo, static_cast<double>(rssAfter - rssBefore) / n);
  }
  server.Shutdown(true);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return status;
}

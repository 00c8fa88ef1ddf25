// Log-ins, cheap requests and the memory of idle logged-in clients against a server that runs in a
// process of its own (with its default file server, as `tavcli host-server` runs it), next to the
// same clients' round trips to a bare echo listener on the same transport (the ceiling: TLS,
// framing and JSON without the server's queue and handlers).
//
//   server_login_bench [requests per client = 200] [client counts = 1,16,64,256,1000]
//                      [idle client counts = 10000] [rounds = 3]
//
// Per client count, a fresh server process: all clients log in (each client has its own link; at
// most 64 log in at a time), then every client runs GetUserDatabase the given number of times, all
// at once, each on its own thread. For the idle counts the clients only log in and stay; they are
// spread over client processes of at most 2,500 (one process has too few file descriptors for
// 10,000 links), with at most 64 log-ins in flight in all. Printed per count: log-ins per second,
// requests per second, their ratio to the echo listener's round trips per second (the better of
// two echo runs), and the growth of the server process's resident memory (VmRSS) per logged-in
// client, against the aim of 256 KiB, and the CPU time the server process and the clients' process
// each spent per request. The counts run in rounds, interleaved. Then, per round, the requests per
// second at the largest count against those at 16 (the aim: no lower), by min / median / max, and
// the server's CPU per request at the largest count against that at 16.
//
// Every call must succeed: a refused connection, a failed log-in or a failed request is printed
// and fails the benchmark (exit code 1), after the other counts have run.
//
// The server side is this program started again with "--serve <folder>" (bench/ServerProcess.h);
// the idle clients' processes are this program started with "--clients ..." (see HoldClients).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Client/TavrinClient.h"
#include "Common/base/LogManager.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "Common/net/TcpConnection.h"
#include "Common/net/TcpConnectionListener.h"
#include "TavrinSCM/RegisterJsonTypes.h"
#include "bench/BenchSupport.h"
#include "bench/ServerProcess.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

using bench::ChildProcess;
using bench::ServerProcess;
constexpr const char* kUser = bench::kServerUser;
constexpr const char* kPassword = bench::kServerPassword;
constexpr double kMemoryAimKiB = 256;
constexpr int kLoginThreads = 64;

std::vector<int> ParseCounts(const char* text) {
  std::vector<int> counts;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ','))
    if (std::atoi(item.c_str()) > 0) counts.push_back(std::atoi(item.c_str()));
  return counts;
}

long VmRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// CPU seconds (user and system, every thread) the process has used so far; -1 when unknown.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold blanks) end at its ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = -1, stime = -1;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) {
      stime = std::atof(field.c_str());
      break;
    }
  }
  if (utime < 0 || stime < 0) return -1;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs body(i) on n threads at once and returns the wall time.
double RunAtOnce(int n, const std::function<void(int)>& body) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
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

// Runs body(i) for i in [0, n) on at most `width` threads; the wall time.
double RunSpread(int n, int width, const std::function<void(int)>& body) {
  std::atomic<int> next{0};
  return RunAtOnce(std::min(n, width), [&](int) {
    for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) body(i);
  });
}

// ---- The ceiling ----

// Round trips per second of n links each sending `requests` GetUserDatabase requests to a bare
// listener in this process that answers every command with an empty GetUserDatabaseResult; -1
// when a link or a round trip failed.
double EchoRoundTripsPerSecond(int n, int requests) {
  X509Certificate certificate = Crypto::GenerateSelfSignedCertificate();
  TcpConnectionListener listener("[bench-echo]", 0, certificate, TcpConnectionFrameLimits::ServerListener());
  listener.SetBindAddress("127.0.0.1");
  // Every link comes from one address and 64 set up at once: room for all of them, as the server
  // process gives its clients (a link counts as setting up until its first record is read).
  listener.SetLimits({.MaxPendingSetups = 1 << 16, .MaxPendingSetupsPerAddress = 1 << 16, .MaxConnections = 1 << 16});
  std::atomic<int> established{0};
  listener.AuthenticateConnection.Set([&](const TcpConnection::Ptr& link) {
    link->OnCommandReceived.Set([](const TcpConnection::Ptr& peer, std::shared_ptr<json::Record>) {
      peer->SendCommand(std::make_shared<GetUserDatabaseResult>(ResultCode::Ok));
    });
    established.fetch_add(1);
    return true;
  });
  if (!listener.Start()) return -1;
  std::vector<TcpConnection::Ptr> links(static_cast<std::size_t>(n));
  std::atomic<int> failures{0};
  RunSpread(n, kLoginThreads, [&](int i) {
    links[i] = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::ServerConnection(),
                                     TcpConnectionTimeouts::Default(), false);
    if (!links[i]->SetUpAsClientSide("127.0.0.1", listener.Port(), X509Certificate(), false,
                                     certificate.Sha256Thumbprint(), std::nullopt)) {
      failures.fetch_add(1);
      return;
    }
    auto auth = std::make_shared<Auth>();
    auth->User = kUser;
    links[i]->SendCommand(auth);
  });
  // Every server side must have taken its first record before the round trips start.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (failures.load() == 0 && established.load() < n && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  double seconds = 0;
  if (failures.load() == 0 && established.load() == n) {
    const auto request = std::make_shared<GetUserDatabaseRequest>();
    seconds = RunAtOnce(n, [&](int i) {
      for (int r = 0; r < requests; ++r)
        if (!links[i]->SendRequest(request, 10000)) failures.fetch_add(1);
    });
  }
  for (auto& link : links)
    if (link) link->Close();
  listener.Stop();
  if (failures.load() > 0 || established.load() < n) return -1;
  return static_cast<double>(n) * requests / seconds;
}

// ---- Logged-in clients ----

// Clients of one process, each with its own link.
class Clients {
 public:
  Clients(const std::string& endpoint, int n) : clients_(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      clients_[i] = std::make_unique<TavrinClient>();
      clients_[i]->Initialize("bench-" + std::to_string(i), endpoint);
    }
  }
  ~Clients() {
    RunSpread(Count(), kLoginThreads, [&](int i) { clients_[i]->Release(); });
  }
  int Count() const { return static_cast<int>(clients_.size()); }
  TavrinClient& operator[](int i) { return *clients_[i]; }

  // Logs every client in, at most `threads` at a time; the wall time. Failures are counted and
  // the first one kept.
  double LogIn(const std::string& thumbprint, int threads) {
    const TavrinKey key = Crypto::GenerateTavrinKey(kPassword);
    return RunSpread(Count(), threads, [&](int i) {
      const TavrinResult result = clients_[i]->Login(kUser, key, false, {}, nullptr, {}, 300000, thumbprint, nullptr);
      if (result.Code != ResultCode::Ok) Fail(result.ToString());
    });
  }
  void Fail(const std::string& why) {
    std::lock_guard guard(failureLock_);
    if (failures_++ == 0) firstFailure_ = why;
  }
  int Failures() {
    std::lock_guard guard(failureLock_);
    return failures_;
  }
  std::string FirstFailure() {
    std::lock_guard guard(failureLock_);
    return firstFailure_;
  }

 private:
  std::vector<std::unique_ptr<TavrinClient>> clients_;
  std::mutex failureLock_;
  int failures_ = 0;
  std::string firstFailure_;
};

// A process holding idle clients ("--clients <endpoint> <thumbprint> <count> <threads>
// <application data folder>"): it makes its clients and prints "ready", logs them in when it reads
// a line, prints "done <failed log-ins> <seconds> <first failure>", and keeps them logged in
// until its standard input ends. One process cannot hold 10,000 links: each takes descriptors.
int HoldClients(const std::string& endpoint, const std::string& thumbprint, int n, int threads,
                const std::string& appData) {
  LogManager::Configure("", false);
  RegisterAllJsonTypes();
  std::string error;
  Utils::SetApplicationDataPathPathOverride(appData, error);
  Clients clients(endpoint, n);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string go;
  if (!std::getline(std::cin, go)) return 1;
  const double seconds = clients.LogIn(thumbprint, threads);
  std::printf("done %d %.6f %s\n", clients.Failures(), seconds, clients.FirstFailure().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// ---- One count ----

constexpr int kClientsPerProcess = 2500;

struct CountResult {
  bool ok = true;
  double loginsPerSecond = 0;
  double requestsPerSecond = 0;  // 0 for an idle count
  double echoPerSecond = 0;
  double kibPerClient = 0;
  // CPU of each process per request while the requests run (the server's, the clients' process).
  double serverCpuMicroseconds = 0;
  double clientCpuMicroseconds = 0;
};

// Logs in n clients spread over processes of this program, all at once (at most kLoginThreads
// log-ins in flight in all), and keeps them until the processes go; the wall time of the log-ins
// from the first to the last, or -1 when a process failed; failed log-ins are added to `failed`.
struct ClientProcesses {
  std::vector<std::unique_ptr<ChildProcess>> processes;
  double LogIn(const std::string& self, const ServerProcess& server, const std::filesystem::path& folder, int n,
               int& failed, std::string& firstFailure) {
    const int count = (n + kClientsPerProcess - 1) / kClientsPerProcess;
    const int threads = std::max(1, kLoginThreads / count);
    for (int p = 0; p < count; ++p) {
      const int share = n / count + (p < n % count ? 1 : 0);
      processes.push_back(std::make_unique<ChildProcess>(
          self, std::vector<std::string>{"--clients", server.Endpoint(), server.Thumbprint(), std::to_string(share),
                                         std::to_string(threads), (folder / "client-appdata").string()}));
    }
    for (auto& process : processes)
      if (process->ReadLine() != "ready") return -1;
    const auto start = std::chrono::steady_clock::now();
    for (auto& process : processes) process->WriteLine("go");
    bool ok = true;
    for (auto& process : processes) {
      std::istringstream words(process->ReadLine());
      std::string done, why;
      int failures = 0;
      double seconds = 0;
      if (!(words >> done >> failures >> seconds) || done != "done") {
        ok = false;
        continue;
      }
      std::getline(words >> std::ws, why);
      if (failures > 0 && failed == 0) firstFailure = why;
      failed += failures;
    }
    return ok ? bench::Seconds(std::chrono::steady_clock::now() - start) : -1;
  }
};

CountResult RunCount(const std::string& self, const std::filesystem::path& folder, int n, int requests, bool idle) {
  CountResult out;
  ServerProcess server(self, folder);
  if (!server.Ready()) {
    std::fprintf(stderr, "%d clients: the server process did not start\n", n);
    out.ok = false;
    return out;
  }
  // One log-in and out first, so that the server's one-time allocations are behind the baseline.
  {
    Clients warm(server.Endpoint(), 1);
    warm.LogIn(server.Thumbprint(), 1);
  }
  std::this_thread::sleep_for(200ms);
  int failedLogins = 0, failedRequests = 0;
  std::string firstFailure;
  if (idle) {
    ClientProcesses holders;
    const long rssBefore = VmRssKiB(server.Pid());
    const double loginSeconds = holders.LogIn(self, server, folder, n, failedLogins, firstFailure);
    std::this_thread::sleep_for(500ms);  // the server settles its new links (threads, buffers)
    const long rssAfter = VmRssKiB(server.Pid());
    if (loginSeconds < 0) {
      std::fprintf(stderr, "%d clients: a client process failed\n", n);
      out.ok = false;
    }
    out.loginsPerSecond = n / loginSeconds;
    out.kibPerClient = static_cast<double>(rssAfter - rssBefore) / n;
  } else {
    Clients clients(server.Endpoint(), n);
    const long rssBefore = VmRssKiB(server.Pid());
    const double loginSeconds = clients.LogIn(server.Thumbprint(), kLoginThreads);
    std::this_thread::sleep_for(500ms);
    const long rssAfter = VmRssKiB(server.Pid());
    out.loginsPerSecond = n / loginSeconds;
    out.kibPerClient = static_cast<double>(rssAfter - rssBefore) / n;
    failedLogins = clients.Failures();
    if (failedLogins == 0) {
      const double serverCpu = ProcessCpuSeconds(server.Pid()), clientCpu = ProcessCpuSeconds(::getpid());
      const double requestSeconds = RunAtOnce(n, [&](int i) {
        for (int r = 0; r < requests; ++r) {
          const auto result = clients[i].GetUserDatabase();
          if (result.Code != ResultCode::Ok) clients.Fail(result.ToString());
        }
      });
      const double total = static_cast<double>(n) * requests;
      out.requestsPerSecond = total / requestSeconds;
      out.serverCpuMicroseconds = (ProcessCpuSeconds(server.Pid()) - serverCpu) / total * 1e6;
      out.clientCpuMicroseconds = (ProcessCpuSeconds(::getpid()) - clientCpu) / total * 1e6;
    }
    failedRequests = clients.Failures() - failedLogins;
    firstFailure = clients.FirstFailure();
  }
  if (!idle) out.echoPerSecond = std::max(EchoRoundTripsPerSecond(n, requests), EchoRoundTripsPerSecond(n, requests));
  if (failedLogins > 0 || failedRequests > 0 || (!idle && out.echoPerSecond <= 0)) {
    std::fprintf(stderr, "%d clients: %d failed log-ins, %d failed requests%s%s%s\n", n, failedLogins, failedRequests,
                 out.echoPerSecond < 0 ? ", the echo listener failed" : "",
                 firstFailure.empty() ? "" : "; first failure: ", firstFailure.c_str());
    out.ok = false;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == bench::kServeOption) return bench::Serve(argv[2]);
  if (argc == 7 && std::string(argv[1]) == "--clients")
    return HoldClients(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);

  const int requests = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::vector<int> counts = ParseCounts(argc > 2 ? argv[2] : "1,16,64,256,1000");
  const std::vector<int> idleCounts = ParseCounts(argc > 3 ? argv[3] : "10000");
  const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 3);

  // Room for every link's socket at both ends: the soft limit raised to the hard one.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  LogManager::Configure("", false);
  RegisterAllJsonTypes();
  const std::string self = bench::OwnProgramPath();
  if (self.empty()) return 1;
  const auto root = std::filesystem::temp_directory_path() / ("tavrin-login-bench-" + std::to_string(::getpid()));
  std::string error;
  Utils::SetApplicationDataPathPathOverride((root / "client-appdata").string(), error);

  std::printf("%8s %12s %14s %20s %8s %24s %16s %16s\n", "clients", "log-ins/s", "requests/s", "echo round trips/s",
              "ratio", "server RSS KiB/client", "server CPU us/req", "client CPU us/req");
  bool ok = true;
  std::map<int, std::vector<double>> perSecond, serverCpu;  // per count, one sample per round
  std::vector<double> memoryRatios;
  auto run = [&](int n, bool idle, int round) {
    const auto folder = root / (std::to_string(n) + (idle ? "-idle-" : "-") + std::to_string(round));
    std::filesystem::create_directories(folder);
    const CountResult result = RunCount(self, folder, n, requests, idle);
    ok = ok && result.ok;
    if (idle)
      std::printf("%8d %12.1f %14s %20s %8s %24.1f\n", n, result.loginsPerSecond, "idle", "", "", result.kibPerClient);
    else
      std::printf("%8d %12.1f %14.1f %20.1f %7.1f%% %24.1f %16.1f %16.1f\n", n, result.loginsPerSecond,
                  result.requestsPerSecond, result.echoPerSecond,
                  100.0 * result.requestsPerSecond / std::max(result.echoPerSecond, 1.0), result.kibPerClient,
                  result.serverCpuMicroseconds, result.clientCpuMicroseconds);
    std::fflush(stdout);
    if (result.ok && !idle) {
      perSecond[n].push_back(result.requestsPerSecond);
      serverCpu[n].push_back(result.serverCpuMicroseconds);
    }
    if (result.ok && n >= 16) memoryRatios.push_back(result.kibPerClient / kMemoryAimKiB);
  };
  // The rounds interleave the counts, every other one in reverse order, so that a change in the
  // machine's load falls on all of them alike.
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d\n", round + 1);
    std::vector<int> order = counts;
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (int n : order) run(n, false, round);
  }
  for (int n : idleCounts) run(n, true, 0);

  if (!memoryRatios.empty()) bench::PrintRatios("server memory per client / 256 KiB", memoryRatios, 1.0);
  const int largest = perSecond.empty() ? 0 : perSecond.rbegin()->first;
  if (perSecond.count(16) && largest > 16) {
    // Ratios of the same round: requests/s at 16 over requests/s at the largest count (the aim: no
    // higher than 1), and the server's CPU per request at the largest count over that at 16 (what
    // each request costs the server, whatever the machine's load leaves it).
    std::vector<double> rate, cost;
    for (std::size_t r = 0; r < std::min(perSecond[16].size(), perSecond[largest].size()); ++r) {
      rate.push_back(perSecond[16][r] / perSecond[largest][r]);
      cost.push_back(serverCpu[largest][r] / std::max(serverCpu[16][r], 1e-9));
    }
    const std::string what = "requests/s at 16 clients / at " + std::to_string(largest);
    bench::PrintRatios(what.c_str(), rate, 1.0);
    const std::string perRequest = "server CPU per request at " + std::to_string(largest) + " clients / at 16";
    const bench::Spread spread = bench::SpreadOf(cost);
    std::printf("%s: min %.2f, median %.2f, max %.2f\n", perRequest.c_str(), spread.min, spread.median, spread.max);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (!ok) std::printf("FAILED: some calls failed (see standard error)\n");
  return ok ? 0 : 1;
}

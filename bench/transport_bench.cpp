// Raw-frame throughput and CPU cost of the TLS transport over loopback, against OpenSSL's own
// client and server moving the same bytes over loopback with the same cipher, in the same run.
//
//   transport_bench [rounds = 5] [MiB per run = 1024] [--perf-only]
//
// Two endpoints in this process: a listener and a client link on 127.0.0.1; each run sends the
// total as raw-data frames of 1 MiB and of 10 MiB (the largest a file server accepts), from the
// first send to the last byte handled by the receiving callback. The reference: `openssl s_server`
// and `openssl s_client` on 127.0.0.1 with the TLS 1.3 suite the link negotiated, the client reading
// the same number of bytes from a pipe (it sends what each read brings, 8 KiB at most, as one TLS
// record) and the server writing what it receives to /dev/null; their CPU is what the kernel reports
// for both processes when they end. The rounds interleave, so a change
// in the machine's load touches the reference and the transport alike. Printed: min / median / max
// over the rounds of two ratios of the transport to the reference:
// - bytes per CPU second (the aim, at least 0.9): the CPU of both openssl processes over the CPU
//   of this whole process (both ends, every thread) for the same bytes;
// - bytes per wall second, for information (it swings with the machine's load).
// Each side's CPU time is also split, for information: the share the kernel spent on its behalf
// (system calls and the loopback copies).
// --perf-only leaves the reference out (for profiling the transport alone).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/Json/TypeRegistry.h"
#include "Common/base/TransportRecords.h"
#include "Common/crypto/Crypto.h"
#include "Common/net/TcpConnection.h"
#include "Common/net/TcpConnectionListener.h"
#include "bench/BenchSupport.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

constexpr double kAim = 0.90;

// A program started from an argument vector with the given standard input, output and error (a
// descriptor, or -1 for /dev/null); its pid, or -1.
pid_t Start(const std::vector<std::string>& argv, int input, int output, int error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int descriptors[] = {input, output, error};
  for (int target = 0; target < 3; ++target) {
    if (descriptors[target] >= 0)
      posix_spawn_file_actions_adddup2(&actions, descriptors[target], target);
    else
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The system part of a CPU time: what the kernel spent on the process's behalf.
double SystemSeconds(const rusage& usage) { return usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6; }

// Waits for the process; its exit code (-1 when it did not exit), CPU seconds and the system part.
int Wait(pid_t pid, double& cpuSeconds, double& systemSeconds) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return -1;
  }
  cpuSeconds = bench::CpuSeconds(usage);
  systemSeconds = SystemSeconds(usage);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether something listens on 127.0.0.1:port (the kernel's socket table; a probe connection
// would count as the server's one client).
bool Listening(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream words(line);
    std::string slot, address, remote, state;
    if (words >> slot >> address >> remote >> state && address == local && state == "0A") return true;
  }
  return false;
}

// OpenSSL's own pair moving total bytes over loopback with one TLS 1.3 suite.
class OpenSslPair {
 public:
  bool Prepare(const std::filesystem::path& folder) {
    folder_ = folder;
    key_ = (folder / "key.pem").string();
    certificate_ = (folder / "certificate.pem").string();
    return bench::Spawn({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_, "-out",
                         certificate_, "-subj", "/CN=transport-bench", "-days", "1"},
                        nullptr, {}, (folder / "req.txt").string()) == 0;
  }

  // CPU seconds of both processes (and the system part) and the wall time, or false.
  bool Measure(const std::string& suite, std::int64_t total, double& cpuSeconds, double& systemSeconds,
               double& wallSeconds) {
    const int port = bench::FreePort();
    // The server's standard input stays open and silent until it ends: at its end of input it
    // would close the connection.
    int silent[2], feed[2];
    if (::pipe2(silent, O_CLOEXEC) != 0) return false;
    if (::pipe2(feed, O_CLOEXEC) != 0) {
      ::close(silent[0]);
      ::close(silent[1]);
      return false;
    }
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    const auto started = std::chrono::steady_clock::now();
    const pid_t server = Start({"openssl", "s_server", "-accept", endpoint, "-cert", certificate_, "-key", key_,
                                "-naccept", "1", "-quiet", "-tls1_3", "-ciphersuites", suite},
                               silent[0], -1, -1);
    ::close(silent[0]);
    bool listening = false;
    for (int i = 0; server > 0 && i < 2000 && !(listening = Listening(port)); ++i) std::this_thread::sleep_for(5ms);
    pid_t client = -1;
    if (listening)
      client = Start({"openssl", "s_client", "-connect", endpoint, "-quiet", "-no_ign_eof", "-nocommands", "-tls1_3",
                      "-ciphersuites", suite},
                     feed[0], -1, -1);
    ::close(feed[0]);
    // The same bytes the transport sends, written into the client's input.
    bool fed = client > 0;
    if (fed) {
      std::vector<std::uint8_t> chunk(1 << 20);
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 131 + 7);
      for (std::int64_t written = 0; fed && written < total;) {
        const auto length =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), total - written));
        const ssize_t n = ::write(feed[1], chunk.data(), length);
        if (n < 0 && errno == EINTR) continue;
        fed = n > 0;
        written += n;
      }
    }
    ::close(feed[1]);
    double clientCpu = 0, serverCpu = 0, clientSystem = 0, serverSystem = 0;
    const int clientCode = client > 0 ? Wait(client, clientCpu, clientSystem) : -1;
    if (server > 0 && client <= 0) ::kill(server, SIGTERM);
    const int serverCode = server > 0 ? Wait(server, serverCpu, serverSystem) : -1;
    ::close(silent[1]);
    wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    cpuSeconds = clientCpu + serverCpu;
    systemSeconds = clientSystem + serverSystem;
    if (!fed || clientCode != 0 || serverCode != 0) {
      std::cerr << "openssl s_client / s_server did not move the bytes (exit codes " << clientCode << ", " << serverCode
                << ")\n";
      return false;
    }
    return true;
  }

 private:
  std::filesystem::path folder_;
  std::string key_, certificate_;
};

rusage ProcessUsage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage;
}

struct Run {
  double megabytesPerSecond = 0;  // wall time
  double cpuSecondsPerGiB = 0;    // the whole process: both ends, every thread
  double systemShare = 0;         // the part of that CPU time spent in the kernel
};

// A listener and one authenticated client link; the receiving side counts raw bytes in place.
class Loopback {
 public:
  bool Open() {
    json::RegisterJsonEngineTypes();
    certificate_ = Crypto::GenerateSelfSignedCertificate();
    listener_ = std::make_unique<TcpConnectionListener>("[bench]", 0, certificate_,
                                                        TcpConnectionFrameLimits::FileServerListener());
    listener_->SetBindAddress("127.0.0.1");
    listener_->AuthenticateConnection.Set([this](const TcpConnection::Ptr& link) {
      link->OnRawDataReceivedView.Set([this](const TcpConnection::Ptr&, std::span<const std::uint8_t> data) {
        const auto size = static_cast<std::int64_t>(data.size());
        if (received_.fetch_add(size) + size >= target_.load()) {
          std::lock_guard lock(doneLock_);
          done_.notify_all();
        }
      });
      return true;
    });
    if (!listener_->Start()) {
      std::cerr << "cannot listen\n";
      return false;
    }
    client_ = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::FileServerConnection(),
                                    TcpConnectionTimeouts::Default(), false);
    if (!client_->SetUpAsClientSide("127.0.0.1", listener_->Port(), X509Certificate(), false,
                                    certificate_.Sha256Thumbprint(), std::nullopt)) {
      std::cerr << "cannot connect: " << client_->FaultReason() << "\n";
      return false;
    }
    auto auth = std::make_shared<Auth>();
    auth->User = "bench";
    client_->SendCommand(auth);
    for (int i = 0; i < 1000; ++i) {
      auto links = listener_->Connections();
      if (!links.empty() && links.front()->GetSetupState() == TcpConnection::SetupState::Established) return true;
      std::this_thread::sleep_for(10ms);
    }
    std::cerr << "the server side was not established\n";
    return false;
  }

  void Close() {
    if (client_) client_->Close();
    if (listener_) listener_->Stop();
  }

  TcpConnection::TlsSession Session() const { return client_->NegotiatedSession(); }

  // Sends total bytes in frames of the given size; false when the link failed.
  bool Measure(std::int64_t total, std::size_t frame, Run& run) {
    if (block_.size() != frame) {
      block_.resize(frame);
      for (std::size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    received_ = 0;
    target_ = total;
    const rusage usageStart = ProcessUsage();
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t sent = 0; sent < total;) {
      const auto length = std::min<std::int64_t>(static_cast<std::int64_t>(frame), total - sent);
      if (!client_->SendRawData(block_, length)) {
        std::cerr << "send failed: " << client_->FaultReason() << "\n";
        return false;
      }
      sent += length;
    }
    {
      std::unique_lock lock(doneLock_);
      done_.wait_for(lock, 300s, [&] { return received_.load() >= total; });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (received_.load() < total) {
      std::cerr << "incomplete: " << received_.load() << " of " << total << " bytes\n";
      return false;
    }
    run.megabytesPerSecond = static_cast<double>(total) / seconds / 1e6;
    const rusage usageEnd = ProcessUsage();
    const double cpu = bench::CpuSeconds(usageEnd) - bench::CpuSeconds(usageStart);
    run.cpuSecondsPerGiB = cpu / (static_cast<double>(total) / (1024.0 * 1024 * 1024));
    run.systemShare = cpu > 0 ? (SystemSeconds(usageEnd) - SystemSeconds(usageStart)) / cpu : 0;
    return true;
  }

 private:
  X509Certificate certificate_;
  std::unique_ptr<TcpConnectionListener> listener_;
  TcpConnection::Ptr client_;
  std::vector<std::uint8_t> block_;
  std::atomic<std::int64_t> received_{0};
  std::atomic<std::int64_t> target_{0};
  std::mutex doneLock_;
  std::condition_variable done_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
  const std::int64_t totalMiB = std::max<std::int64_t>(16, argc > 2 ? std::atoll(argv[2]) : 1024);
  const bool transportOnly = argc > 3 && std::string(argv[3]) == "--perf-only";
  const std::int64_t total = totalMiB * 1024 * 1024;
  const std::size_t frames[] = {1024 * 1024, 10 * 1024 * 1024};
  ::signal(SIGPIPE, SIG_IGN);

  Loopback loopback;
  if (!loopback.Open()) return 1;
  const auto session = loopback.Session();
  std::printf("TLS session %s %s (%s); %d rounds of %lld MiB per contender; %u cores\n", session.Protocol.c_str(),
              session.CipherSuite.c_str(), session.Cipher.c_str(), rounds, static_cast<long long>(totalMiB),
              std::thread::hardware_concurrency());
  const std::filesystem::path folder = bench::MakeTempDir("transport");
  OpenSslPair openssl;
  const bool withLimit = !transportOnly && session.Protocol == "TLSv1.3" && openssl.Prepare(folder);
  if (!transportOnly && !withLimit) std::printf("no openssl reference (TLS 1.3 and the openssl program are needed)\n");
  constexpr double kGiB = 1024.0 * 1024 * 1024;
  const double gib = static_cast<double>(total) / kGiB;

  std::vector<double> limitSpeed, limitCpu, limitSystem;
  std::vector<double> speed[2], cpu[2], system[2], wallRatio[2], cpuRatio[2];
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d:", r + 1);
    // The three runs of a round take turns in going first.
    double referenceCpu = 0, referenceSystem = 0, referenceWall = 0;
    bool limited = false;
    Run runs[2];
    for (int turn = 0; turn < 3; ++turn) {
      const int which = (turn + r) % 3;
      if (which == 2) {
        if (!withLimit) continue;
        if (!openssl.Measure(session.CipherSuite, total, referenceCpu, referenceSystem, referenceWall)) return 1;
        limited = true;
      } else if (!loopback.Measure(total, frames[which], runs[which])) {
        return 1;
      }
    }
    if (limited) {
      limitSpeed.push_back(static_cast<double>(total) / referenceWall / 1e6);
      limitCpu.push_back(referenceCpu / gib);
      limitSystem.push_back(referenceCpu > 0 ? referenceSystem / referenceCpu : 0);
      std::printf(" openssl s_server+s_client %.0f MB/s %.2f CPU s/GiB (%.0f%% kernel);", limitSpeed.back(),
                  limitCpu.back(), 100 * limitSystem.back());
    }
    for (int f = 0; f < 2; ++f) {
      speed[f].push_back(runs[f].megabytesPerSecond);
      cpu[f].push_back(runs[f].cpuSecondsPerGiB);
      system[f].push_back(runs[f].systemShare);
      std::printf(" %s frames %.0f MB/s %.2f CPU s/GiB (%.0f%% kernel)", f == 0 ? "1 MiB" : "10 MiB",
                  runs[f].megabytesPerSecond, runs[f].cpuSecondsPerGiB, 100 * runs[f].systemShare);
      if (limited) {
        wallRatio[f].push_back(speed[f].back() / limitSpeed.back());
        cpuRatio[f].push_back(limitCpu.back() / cpu[f].back());
        std::printf(" (%.2f CPU, %.2f wall)", cpuRatio[f].back(), wallRatio[f].back());
      }
      std::printf(f == 0 ? ";" : "");
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  loopback.Close();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);

  auto line = [](const char* what, const std::vector<double>& values, const char* format) {
    if (values.empty()) return;
    const bench::Spread s = bench::SpreadOf(values);
    std::printf("%-48s", what);
    std::printf(format, s.min);
    std::printf(" / ");
    std::printf(format, s.median);
    std::printf(" / ");
    std::printf(format, s.max);
    std::printf("\n");
  };
  std::printf("\n%-48smin / median / max\n", "");
  line("openssl s_server + s_client (MB/s)", limitSpeed, "%.0f");
  line("  CPU s per GiB, both processes", limitCpu, "%.2f");
  line("  of it in the kernel (share)", limitSystem, "%.2f");
  for (int f = 0; f < 2; ++f) {
    const std::string name = f == 0 ? "1 MiB" : "10 MiB";
    line(("transport, " + name + " frames (MB/s)").c_str(), speed[f], "%.0f");
    line("  CPU s per GiB, both ends", cpu[f], "%.2f");
    line("  of it in the kernel (share)", system[f], "%.2f");
  }
  if (!withLimit) return 0;
  std::printf(
      "\nRatios to openssl's own client and server (the aim: bytes per CPU second at least %.2f, by the "
      "median):\n",
      kAim);
  for (int f = 0; f < 2; ++f) {
    const std::string name = f == 0 ? "1 MiB" : "10 MiB";
    bench::PrintRatiosAtLeast(("  " + name + " frames, bytes per CPU second").c_str(), cpuRatio[f], kAim);
    std::printf("  %s frames, bytes per wall second (information): min %.2f, median %.2f, max %.2f\n", name.c_str(),
                bench::SpreadOf(wallRatio[f]).min, bench::SpreadOf(wallRatio[f]).median,
                bench::SpreadOf(wallRatio[f]).max);
  }
  if (std::thread::hardware_concurrency() < 4) std::printf("(the aim does not apply on fewer than 4 cores)\n");
  return 0;
}

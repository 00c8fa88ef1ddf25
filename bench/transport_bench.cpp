// Raw-frame throughput of the TLS transport over loopback, against OpenSSL's own AES-256-GCM
// speed on this machine measured in the same run (the ceiling: one core encrypting 16 KiB blocks).
//
//   transport_bench [rounds = 5] [MiB per run = 1024] [--perf-only]
//
// Two endpoints in this process: a listener and a client link on 127.0.0.1. Each round measures
// `openssl speed -evp aes-256-gcm -bytes 16384`, then sends the total as raw-data frames of 1 MiB and
// of 10 MiB (the largest a file server accepts); the time of a run goes from the first send to the
// last byte handled by the receiving callback. The rounds interleave, so a change in the machine's
// load touches the limit and the transport alike; the ratio of each round compares figures taken
// seconds apart. Printed: min / median / max over the rounds.
//
// `openssl speed` counts the CPU time of its one thread, not wall time, so on a loaded machine it
// keeps its figure while a wall-clock transfer slows down. Two ratios are printed: by wall time, and
// CPU-normalised (the bytes over the on-CPU time of the transport's busiest thread: the rate the
// path would reach with a core of its own).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#include "Common/crypto/Crypto.h"
#include "Common/Json/TransportRecords.h"
#include "Common/Json/TypeRegistry.h"
#include "Common/net/TcpConnection.h"
#include "Common/net/TcpConnectionListener.h"

extern char** environ;

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

constexpr double kAim = 0.60;

// `openssl speed -evp aes-256-gcm -bytes 16384` in MB/s (10^6 bytes per second), or a negative value.
double OpenSslSpeed(int seconds) {
  char path[] = "/tmp/tavrin-bench-speed-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {"openssl", "speed", "-evp",     "aes-256-gcm",
                                   "-bytes",  "16384", "-seconds", std::to_string(seconds)};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "openssl", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  double result = -1;
  if (rc == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line)) {
      if (!line.empty()) last = line;
    }
    // "AES-256-GCM    4383883.26k": thousands of bytes per second.
    std::istringstream words(last);
    std::string word, value;
    while (words >> word) value = word;
    if (!value.empty() && value.back() == 'k') result = std::atof(value.c_str()) / 1000.0;
  }
  std::filesystem::remove(path);
  return result;
}

// On-CPU nanoseconds of every thread of the process, by thread id.
std::map<std::string, std::int64_t> ThreadCpuNanoseconds() {
  std::map<std::string, std::int64_t> result;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(entry.path() / "schedstat");
    std::int64_t onCpu = 0;
    if (in >> onCpu) result[entry.path().filename().string()] = onCpu;
  }
  return result;
}

// The largest growth of one thread's on-CPU time between two readings, in seconds.
double BusiestThreadSeconds(const std::map<std::string, std::int64_t>& before,
                            const std::map<std::string, std::int64_t>& after) {
  std::int64_t most = 0;
  for (const auto& [thread, nanoseconds] : after) {
    auto it = before.find(thread);
    most = std::max(most, nanoseconds - (it == before.end() ? 0 : it->second));
  }
  return static_cast<double>(most) / 1e9;
}

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double megabytesPerSecond = 0;         // wall time
  double busiestMegabytesPerSecond = 0;  // over the busiest thread's CPU time
  double cpuSecondsPerGiB = 0;
};

struct Stats {
  double min = 0, median = 0, max = 0;
};

Stats Summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  Stats s;
  if (values.empty()) return s;
  s.min = values.front();
  s.max = values.back();
  const std::size_t n = values.size();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return s;
}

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
    const double cpuStart = CpuSeconds();
    const auto threadsStart = ThreadCpuNanoseconds();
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
    const double busiest = BusiestThreadSeconds(threadsStart, ThreadCpuNanoseconds());
    if (received_.load() < total) {
      std::cerr << "incomplete: " << received_.load() << " of " << total << " bytes\n";
      return false;
    }
    run.megabytesPerSecond = static_cast<double>(total) / seconds / 1e6;
    run.busiestMegabytesPerSecond = busiest > 0 ? static_cast<double>(total) / busiest / 1e6 : 0;
    run.cpuSecondsPerGiB = (CpuSeconds() - cpuStart) / (static_cast<double>(total) / (1024.0 * 1024 * 1024));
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

  Loopback loopback;
  if (!loopback.Open()) return 1;
  const auto session = loopback.Session();
  std::printf("TLS session %s %s (%s); %d rounds of %lld MiB per frame size; %u cores\n", session.Protocol.c_str(),
              session.CipherSuite.c_str(), session.Cipher.c_str(), rounds, static_cast<long long>(totalMiB),
              std::thread::hardware_concurrency());

  std::vector<double> limit;
  std::vector<double> speed[2], cpu[2], ratio[2], normalisedRatio[2];
  for (int r = 0; r < rounds; ++r) {
    const double limitMBs = transportOnly ? -1 : OpenSslSpeed(2);
    if (limitMBs > 0) limit.push_back(limitMBs);
    std::printf("round %d: openssl %.0f MB/s", r + 1, limitMBs);
    for (int f = 0; f < 2; ++f) {
      Run run;
      if (!loopback.Measure(total, frames[f], run)) return 1;
      speed[f].push_back(run.megabytesPerSecond);
      cpu[f].push_back(run.cpuSecondsPerGiB);
      if (limitMBs > 0) {
        ratio[f].push_back(run.megabytesPerSecond / limitMBs);
        normalisedRatio[f].push_back(run.busiestMegabytesPerSecond / limitMBs);
      }
      std::printf(", %s frames %.0f MB/s", f == 0 ? "1 MiB" : "10 MiB", run.megabytesPerSecond);
      if (limitMBs > 0) {
        std::printf(" (%.2f wall, %.2f CPU)", run.megabytesPerSecond / limitMBs,
                    run.busiestMegabytesPerSecond / limitMBs);
      }
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  loopback.Close();

  auto line = [](const char* what, const std::vector<double>& values, const char* format) {
    if (values.empty()) return;
    const Stats s = Summarise(values);
    std::printf("%-42s", what);
    std::printf(format, s.min);
    std::printf(" / ");
    std::printf(format, s.median);
    std::printf(" / ");
    std::printf(format, s.max);
    std::printf("\n");
  };
  std::printf("\n%-42smin / median / max\n", "");
  line("openssl speed -evp aes-256-gcm (MB/s)", limit, "%.0f");
  for (int f = 0; f < 2; ++f) {
    const char* name = f == 0 ? "1 MiB" : "10 MiB";
    std::string title = std::string("transport, ") + name + " frames (MB/s)";
    line(title.c_str(), speed[f], "%.0f");
    title = std::string("  CPU seconds per GiB, both ends");
    line(title.c_str(), cpu[f], "%.2f");
    title = std::string("  ratio, wall time (aim ") + std::to_string(kAim).substr(0, 4) + ")";
    line(title.c_str(), ratio[f], "%.2f");
    title = std::string("  ratio, CPU-normalised (aim ") + std::to_string(kAim).substr(0, 4) + ")";
    line(title.c_str(), normalisedRatio[f], "%.2f");
  }
  if (std::thread::hardware_concurrency() < 4) std::printf("(the aim does not apply on fewer than 4 cores)\n");
  return 0;
}

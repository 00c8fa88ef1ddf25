// Raw-frame throughput and CPU cost of the TLS transport over loopback, against OpenSSL's own
// speed with the cipher the link negotiated, measured in the same run.
//
//   transport_bench [rounds = 5] [MiB per run = 1024] [--perf-only]
//
// Two endpoints in this process: a listener and a client link on 127.0.0.1. Each round measures
// `openssl speed -evp <cipher> -bytes 16384` encrypting and decrypting, then sends the total as
// raw-data frames of 1 MiB and of 10 MiB (the largest a file server accepts); the time of a run goes
// from the first send to the last byte handled by the receiving callback. The rounds interleave, so
// a change in the machine's load touches the limit and the transport alike. Printed: min / median /
// max over the rounds of two ratios:
// - by wall time: the transport's bytes per second over openssl's encryption rate (one core);
// - by CPU: the CPU time openssl takes to encrypt and then decrypt a GiB over the CPU time of the
//   whole process (both ends, every thread) per GiB sent. `openssl speed` counts CPU time, not
//   wall time, so this one holds on a loaded machine, and work moved to another thread does not
//   raise it.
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
#include "Common/base/TransportRecords.h"
#include "Common/Json/TypeRegistry.h"
#include "Common/net/TcpConnection.h"
#include "Common/net/TcpConnectionListener.h"
#include "bench/BenchSupport.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

constexpr double kAim = 0.60;

// `openssl speed -evp <cipher> -bytes 16384` (with -decrypt, decrypting) in MB/s (10^6 bytes per
// CPU second), or a negative value.
double OpenSslSpeed(const std::string& cipher, bool decrypt, int seconds) {
  char path[] = "/tmp/tavrin-bench-speed-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return -1;
  ::close(fd);
  std::vector<std::string> argv = {"openssl", "speed"};
  if (decrypt) argv.push_back("-decrypt");
  for (const char* word : {"-evp", cipher.c_str(), "-bytes", "16384", "-seconds"}) argv.push_back(word);
  argv.push_back(std::to_string(seconds));
  double result = -1;
  if (bench::Spawn(argv, nullptr, {}, path) == 0) {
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

// The name `openssl speed -evp` knows for the cipher of a TLS 1.3 suite; empty when unknown.
std::string OpenSslCipherOf(const std::string& suite) {
  if (suite.find("AES_256_GCM") != std::string::npos) return "aes-256-gcm";
  if (suite.find("AES_128_GCM") != std::string::npos) return "aes-128-gcm";
  if (suite.find("CHACHA20_POLY1305") != std::string::npos) return "chacha20-poly1305";
  return {};
}

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return bench::CpuSeconds(usage);
}

struct Run {
  double megabytesPerSecond = 0;  // wall time
  double cpuSecondsPerGiB = 0;    // the whole process: both ends, every thread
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
    const double cpuStart = ProcessCpuSeconds();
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
    run.cpuSecondsPerGiB = (ProcessCpuSeconds() - cpuStart) / (static_cast<double>(total) / (1024.0 * 1024 * 1024));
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
  const std::string cipher = OpenSslCipherOf(session.CipherSuite);
  std::printf("TLS session %s %s (%s); openssl cipher %s; %d rounds of %lld MiB per frame size; %u cores\n",
              session.Protocol.c_str(), session.CipherSuite.c_str(), session.Cipher.c_str(),
              cipher.empty() ? "unknown" : cipher.c_str(), rounds, static_cast<long long>(totalMiB),
              std::thread::hardware_concurrency());
  const bool withLimit = !transportOnly && !cipher.empty();
  constexpr double kGiB = 1024.0 * 1024 * 1024;

  std::vector<double> encryptSpeeds, decryptSpeeds, limitCpu;
  std::vector<double> speed[2], cpu[2], wallRatio[2], cpuRatio[2];
  for (int r = 0; r < rounds; ++r) {
    const double encrypt = withLimit ? OpenSslSpeed(cipher, false, 2) : -1;
    const double decrypt = withLimit ? OpenSslSpeed(cipher, true, 2) : -1;
    const bool limited = encrypt > 0 && decrypt > 0;
    // CPU seconds openssl takes to encrypt a GiB and decrypt it again.
    const double opensslCpuPerGiB = limited ? kGiB / (encrypt * 1e6) + kGiB / (decrypt * 1e6) : 0;
    if (limited) {
      encryptSpeeds.push_back(encrypt);
      decryptSpeeds.push_back(decrypt);
      limitCpu.push_back(opensslCpuPerGiB);
      std::printf("round %d: openssl %.0f MB/s encrypting, %.0f decrypting (%.2f CPU s/GiB both)", r + 1, encrypt,
                  decrypt, opensslCpuPerGiB);
    } else {
      std::printf("round %d: no openssl figure", r + 1);
    }
    for (int f = 0; f < 2; ++f) {
      Run run;
      if (!loopback.Measure(total, frames[f], run)) return 1;
      speed[f].push_back(run.megabytesPerSecond);
      cpu[f].push_back(run.cpuSecondsPerGiB);
      std::printf(", %s frames %.0f MB/s %.2f CPU s/GiB", f == 0 ? "1 MiB" : "10 MiB", run.megabytesPerSecond,
                  run.cpuSecondsPerGiB);
      if (limited) {
        wallRatio[f].push_back(run.megabytesPerSecond / encrypt);
        cpuRatio[f].push_back(opensslCpuPerGiB / run.cpuSecondsPerGiB);
        std::printf(" (%.2f wall, %.2f CPU)", wallRatio[f].back(), cpuRatio[f].back());
      }
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  loopback.Close();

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
  line("openssl speed, encrypting (MB/s)", encryptSpeeds, "%.0f");
  line("openssl speed, decrypting (MB/s)", decryptSpeeds, "%.0f");
  line("openssl, CPU s per GiB encrypted and decrypted", limitCpu, "%.2f");
  for (int f = 0; f < 2; ++f) {
    const std::string name = f == 0 ? "1 MiB" : "10 MiB";
    line(("transport, " + name + " frames (MB/s)").c_str(), speed[f], "%.0f");
    line("  CPU s per GiB, both ends", cpu[f], "%.2f");
  }
  std::printf("\nRatios (the aim: at least %.2f, by the median):\n", kAim);
  for (int f = 0; f < 2; ++f) {
    const std::string name = f == 0 ? "1 MiB" : "10 MiB";
    bench::PrintRatiosAtLeast(("  " + name + " frames, MB/s / openssl encrypting MB/s").c_str(), wallRatio[f], kAim);
    bench::PrintRatiosAtLeast(("  " + name + " frames, openssl CPU / transport CPU").c_str(), cpuRatio[f], kAim);
  }
  if (std::thread::hardware_concurrency() < 4) std::printf("(the aim does not apply on fewer than 4 cores)\n");
  return 0;
}

// Raw-frame throughput of the TLS transport over loopback, next to OpenSSL's own speed for the
// negotiated cipher on this machine (the ceiling: one core encrypting).
//
//   transport_bench [total MiB = 1024] [frame KiB = 1024] [--no-speed]
//
// Two endpoints in this process: a listener and a client link on 127.0.0.1. The client sends the
// total as raw-data frames; the time runs from the first send to the last byte received.
#include <fcntl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Crypto.h"
#include "Common/Json/TransportRecords.h"
#include "Common/Json/TypeRegistry.h"
#include "Common/TcpConnection.h"
#include "Common/TcpConnectionListener.h"

extern char** environ;

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

// `openssl speed -evp <cipher> -bytes <n>` in MB/s (10^6 bytes per second), or a negative value.
double OpenSslSpeed(const std::string& cipher, int bytes, int seconds) {
  char path[] = "/tmp/tavrin-bench-speed-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {"openssl", "speed", "-evp", cipher, "-bytes", std::to_string(bytes), "-seconds",
                                   std::to_string(seconds)};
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

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t totalMiB = argc > 1 ? std::atoll(argv[1]) : 1024;
  const std::int64_t frameKiB = argc > 2 ? std::atoll(argv[2]) : 1024;
  const std::int64_t total = totalMiB * 1024 * 1024;
  const std::size_t frame = static_cast<std::size_t>(frameKiB) * 1024;

  json::RegisterJsonEngineTypes();
  X509Certificate certificate = Crypto::GenerateSelfSignedCertificate();

  TcpConnectionListener listener("[bench]", 0, certificate, TcpConnectionFrameLimits::FileServerListener());
  listener.SetBindAddress("127.0.0.1");
  std::atomic<std::int64_t> received{0};
  std::mutex doneLock;
  std::condition_variable done;
  listener.AuthenticateConnection.Set([&](const TcpConnection::Ptr& link) {
    link->OnRawDataReceived.Set([&](const TcpConnection::Ptr&, std::vector<std::uint8_t> data) {
      if (received.fetch_add(static_cast<std::int64_t>(data.size())) + static_cast<std::int64_t>(data.size()) >= total) {
        std::lock_guard lock(doneLock);
        done.notify_all();
      }
    });
    return true;
  });
  if (!listener.Start()) {
    std::cerr << "cannot listen\n";
    return 1;
  }

  auto client = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::FileServerConnection(),
                                      TcpConnectionTimeouts::Default(), false);
  if (!client->SetUpAsClientSide("127.0.0.1", listener.Port(), X509Certificate(), false,
                                 certificate.Sha256Thumbprint(), std::nullopt)) {
    std::cerr << "cannot connect: " << client->FaultReason() << "\n";
    return 1;
  }
  auto auth = std::make_shared<Auth>();
  auth->User = "bench";
  client->SendCommand(auth);
  // Wait for the server side to be established before timing.
  for (int i = 0; i < 500; ++i) {
    auto links = listener.Connections();
    if (!links.empty() && links.front()->GetSetupState() == TcpConnection::SetupState::Established) break;
    std::this_thread::sleep_for(10ms);
  }
  const auto session = client->NegotiatedSession();

  std::vector<std::uint8_t> block(frame);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 7);

  auto cpuSeconds = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double cpuStart = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::int64_t sent = 0;
  while (sent < total) {
    const auto length = static_cast<std::int64_t>(std::min<std::int64_t>(static_cast<std::int64_t>(frame), total - sent));
    if (!client->SendRawData(block, length)) {
      std::cerr << "send failed: " << client->FaultReason() << "\n";
      return 1;
    }
    sent += length;
  }
  {
    std::unique_lock lock(doneLock);
    done.wait_for(lock, 120s, [&] { return received.load() >= total; });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds() - cpuStart;
  client->Close();
  listener.Stop();
  if (received.load() < total) {
    std::cerr << "incomplete: " << received.load() << " of " << total << " bytes\n";
    return 1;
  }

  const double transportMBs = static_cast<double>(total) / seconds / 1e6;
  std::string cipher = session.Cipher;
  for (auto& c : cipher) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool measureLimit = !(argc > 3 && std::string(argv[3]) == "--no-speed");
  const double limitMBs = cipher.empty() || !measureLimit ? -1 : OpenSslSpeed(cipher, 16384, 3);

  std::printf("TLS session           %s %s (%s)\n", session.Protocol.c_str(), session.CipherSuite.c_str(),
              session.Cipher.c_str());
  std::printf("raw frames            %lld MiB in %lld KiB frames, %.3f s\n", static_cast<long long>(totalMiB),
              static_cast<long long>(frameKiB), seconds);
  std::printf("transport (loopback)  %10.1f MB/s (%.2f CPU seconds per GiB, both ends)\n", transportMBs,
              cpu / (static_cast<double>(total) / (1024.0 * 1024 * 1024)));
  if (limitMBs > 0) {
    std::printf("openssl speed -evp %s (16 KiB blocks, one core)  %10.1f MB/s\n", cipher.c_str(), limitMBs);
    std::printf("ratio                 %10.1f %%\n", 100.0 * transportMBs / limitMBs);
  } else {
    std::printf("openssl speed: not available\n");
  }
  return 0;
}

#pragma once
// Small pieces the file benchmarks share: running a program from an argument vector (never a
// shell), writing random files, timing, and the closing line of ratios against a limit.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace tavrin::bench {

inline double CpuSeconds(const rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Runs a program found on the PATH and waits for it; its exit code, or -1. With cpuSeconds, the
// child's CPU time is added to it.
inline int Spawn(const std::vector<std::string>& argv, double* cpuSeconds = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return -1;
  }
  if (cpuSeconds) *cpuSeconds += CpuSeconds(usage);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void WriteRandomFile(const std::string& path, std::size_t size, std::mt19937_64& random) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> chunk(1 << 17);
  for (std::size_t done = 0; done < size;) {
    for (auto& word : chunk) word = random();
    const std::size_t n = std::min(size - done, chunk.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "<what>: min, median, max (limit): within|OVER", judged by the median.
inline void PrintRatios(const char* what, std::vector<double> ratios, double limit) {
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  std::printf("%s: min %.2f, median %.2f, max %.2f (limit %.1f): %s\n", what, ratios.front(), median, ratios.back(),
              limit, median <= limit ? "within" : "OVER");
}

}  // namespace tavrin::bench

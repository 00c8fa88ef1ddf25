#pragma once
// Small pieces the benchmarks share: temporary folders and free ports (the test-support library's),
// running a program from an argument vector (never a shell) with its CPU time, writing random
// files, timing, and the closing line of ratios against a limit.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport/Ports.h"
#include "TestSupport/TestFolders.h"

extern char** environ;

namespace tavrin::bench {

using testsupport::MakeTempDir;
// A port that was free a moment ago on 127.0.0.1.
inline int FreePort() { return testsupport::FreeLoopbackPort(); }

inline double CpuSeconds(const rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Runs a program found on the PATH and waits for it; its exit code, or -1. With cpuSeconds, the
// child's CPU time is added to it; with a folder, it runs there; with an output file, its standard
// output and error go there.
inline int Spawn(const std::vector<std::string>& argv, double* cpuSeconds = nullptr, const std::string& folder = {},
                 const std::string& output = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return -1;
  }
  if (cpuSeconds) *cpuSeconds += CpuSeconds(usage);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Spawn with the output in the file, which is printed on stderr with the command when it fails
// (exit code other than 0); true when it succeeded.
inline bool RunOrReport(const std::vector<std::string>& argv, const std::string& folder, const std::string& output,
                        double* cpuSeconds = nullptr) {
  const int code = Spawn(argv, cpuSeconds, folder, output);
  if (code == 0) return true;
  std::ifstream in(output);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "%s %s failed (exit code %d):\n%s\n", argv[0].c_str(), argv.size() > 1 ? argv[1].c_str() : "",
               code, text.c_str());
  return false;
}

// The smallest, middle and largest of the samples.
struct Spread {
  double min = 0, median = 0, max = 0;
};
inline Spread SpreadOf(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {samples.front(), samples[samples.size() / 2], samples.back()};
}

inline void WriteRandomFile(const std::string& path, std::size_t size, std::mt19937_64& random) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> chunk(std::clamp<std::size_t>((size + 7) / 8, 1, 1 << 17));
  for (std::size_t done = 0; done < size;) {
    for (auto& word : chunk) word = random();
    const std::size_t n = std::min(size - done, chunk.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "<what>: min, median, max (limit): within|OVER", judged by the median: a ratio of ours to the
// limit's cost, at most the limit.
inline void PrintRatios(const char* what, std::vector<double> ratios, double limit) {
  if (ratios.empty()) return;
  const Spread spread = SpreadOf(std::move(ratios));
  std::printf("%s: min %.2f, median %.2f, max %.2f (limit %.2f): %s\n", what, spread.min, spread.median, spread.max,
              limit, spread.median <= limit ? "within" : "OVER");
}

// The same for a ratio of our rate to the limit's, at least the limit: "within|UNDER".
inline void PrintRatiosAtLeast(const char* what, std::vector<double> ratios, double limit) {
  if (ratios.empty()) return;
  const Spread spread = SpreadOf(std::move(ratios));
  std::printf("%s: min %.2f, median %.2f, max %.2f (at least %.2f): %s\n", what, spread.min, spread.median, spread.max,
              limit, spread.median >= limit ? "within" : "UNDER");
}

}  // namespace tavrin::bench

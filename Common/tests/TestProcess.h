#pragma once
// Runs a program with an argument vector (no shell) for tests, feeding standard input and
// collecting standard output and the exit code.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace tavrin::testing {

struct ProcessResult {
  int exitCode = -1;
  std::string out;
};

// Standard input comes from a temporary file and standard output goes to one, which avoids any
// pipe dead-lock for large payloads. Standard error is discarded.
inline ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = {}) {
  namespace fs = std::filesystem;
  char inTemplate[] = "/tmp/tavrin-test-in-XXXXXX";
  char outTemplate[] = "/tmp/tavrin-test-out-XXXXXX";
  const int inFd = mkstemp(inTemplate);
  const int outFd = mkstemp(outTemplate);
  ProcessResult result;
  if (inFd < 0 || outFd < 0) return result;
  if (!input.empty() && write(inFd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return result;
  lseek(inFd, 0, SEEK_SET);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inFd, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(inFd);
  close(outFd);
  std::ifstream in(outTemplate, std::ios::binary);
  result.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  fs::remove(inTemplate);
  fs::remove(outTemplate);
  return result;
}

inline std::string ToHex(const std::vector<std::uint8_t>& bytes) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tavrin-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tavrin::testing

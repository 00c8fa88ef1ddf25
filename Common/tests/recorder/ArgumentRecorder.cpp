// A program for the launcher tests: records how it was started into the file named by
// TAVRIN_RECORDER_OUTPUT (when set): NUL-separated records "cwd:<working folder>",
// "stdin:null" or "stdin:other", "stdout:null" or "stdout:other", "fds:<open descriptors from 3
// up>", then "arg:<argument>" for each argument. Then, as the environment asks:
// TAVRIN_RECORDER_COPY="<from>\n<to>" copies a file (a merge tool writing its result),
// TAVRIN_RECORDER_SLEEP_MS waits, TAVRIN_RECORDER_EXIT is the exit code (default 0).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

bool IsDevNull(int fd) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

int OpenDescriptorsFrom3() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd >= 3 && fd != own) ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* output = std::getenv("TAVRIN_RECORDER_OUTPUT"); output != nullptr && *output != '\0') {
    std::string text;
    char cwd[4096] = {};
    text += std::string("cwd:") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + '\0';
    text += std::string("stdin:") + (IsDevNull(0) ? "null" : "other") + '\0';
    text += std::string("stdout:") + (IsDevNull(1) ? "null" : "other") + '\0';
    text += "fds:" + std::to_string(OpenDescriptorsFrom3()) + '\0';
    for (int i = 1; i < argc; ++i) text += std::string("arg:") + argv[i] + '\0';
    // Written beside and renamed over: a reader waiting for the file never sees it half written.
    const std::string written = std::string(output) + ".tmp";
    std::ofstream(written, std::ios::binary | std::ios::trunc) << text;
    std::rename(written.c_str(), output);
  }
  if (const char* copy = std::getenv("TAVRIN_RECORDER_COPY"); copy != nullptr) {
    const std::string spec(copy);
    const auto split = spec.find('\n');
    if (split != std::string::npos) {
      std::ifstream in(spec.substr(0, split), std::ios::binary);
      std::ofstream out(spec.substr(split + 1), std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
    }
  }
  if (const char* sleep = std::getenv("TAVRIN_RECORDER_SLEEP_MS"); sleep != nullptr)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(sleep)));
  const char* exitCode = std::getenv("TAVRIN_RECORDER_EXIT");
  return exitCode != nullptr ? std::atoi(exitCode) : 0;
}

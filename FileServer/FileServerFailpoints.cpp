#include "FileServer/FileServerFailpoints.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace tavrin::FileServerFailpoints {

namespace {

std::atomic<bool> installed{false};
std::mutex lock;
std::string armedStep;
long armedCount = 0;
long seen = 0;

}  // namespace

void Hit(std::string_view step) {
  if (!installed.load(std::memory_order_acquire)) return;
  std::lock_guard guard(lock);
  if (step != armedStep) return;
  if (++seen == armedCount) ::_exit(kExitCode);
}

bool InstallFromEnvironment() {
  const char* value = std::getenv(kEnvironmentVariable);
  if (value == nullptr) return false;
  const std::string text(value);
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  char* end = nullptr;
  const long count = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (end == text.c_str() + colon + 1 || *end != '\0' || count < 1) return false;
  std::lock_guard guard(lock);
  armedStep = text.substr(0, colon);
  armedCount = count;
  seen = 0;
  installed.store(true, std::memory_order_release);
  return true;
}

}  // namespace tavrin::FileServerFailpoints

#include "Workspace/WorkspaceFailpoints.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "Common/UtilsEndpoints.h"

namespace tavrin::WorkspaceFailpoints {
namespace {
// Set once by InstallFromEnvironment, before the workspace's threads start.
std::string g_point;
int g_hitsToEnd = 0;
std::atomic<int> g_hits{0};
}  // namespace

void Hit(std::string_view point) {
  if (g_point.empty() || point != g_point) return;
  if (++g_hits >= g_hitsToEnd) ::_exit(kExitCode);
}

bool InstallFromEnvironment() {
  const char* value = std::getenv(kEnvironmentVariable);
  if (value == nullptr || *value == '\0') return false;
  std::string text(value);
  int count = 1;
  if (const auto hash = text.rfind('#'); hash != std::string::npos) {
    if (!Utils::TryParseInt32(std::string_view(text).substr(hash + 1), count) || count < 1) return false;
    text.resize(hash);
  }
  if (text.empty()) return false;
  g_point = std::move(text);
  g_hitsToEnd = count;
  g_hits = 0;
  return true;
}

}  // namespace tavrin::WorkspaceFailpoints

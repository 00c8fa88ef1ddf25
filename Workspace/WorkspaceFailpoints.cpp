#include "Workspace/WorkspaceFailpoints.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <string>

#include "Common/net/UtilsEndpoints.h"

namespace tavrin::WorkspaceFailpoints {
namespace {
// Set once by InstallFromEnvironment, before the workspace's threads start.
std::string g_point;
bool g_hold = false;
int g_hitsToEnd = 0;
std::atomic<int> g_hits{0};
std::atomic<bool> g_holding{false};
std::atomic<bool> g_letGo{false};
}  // namespace

void Hit(std::string_view point) {
  if (g_hold || g_point.empty() || point != g_point) return;
  if (++g_hits >= g_hitsToEnd) ::_exit(kExitCode);
}

void HoldUntil(std::string_view point, const std::function<bool()>& released) {
  if (!g_hold || point != g_point) return;
  if (++g_hits != g_hitsToEnd) return;
  g_holding = true;
  while (!released() && !g_letGo) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  g_holding = false;
}

bool Holding() { return g_holding; }

void LetGo() { g_letGo = true; }

bool InstallFromEnvironment() {
  const char* value = std::getenv(kEnvironmentVariable);
  return value != nullptr && Install(value);
}

bool Install(std::string_view spec) {
  g_point.clear();
  g_hold = false;
  g_hits = 0;
  g_letGo = false;
  if (spec.empty()) return false;
  std::string text(spec);
  constexpr std::string_view kHold = "hold:";
  const bool hold = text.starts_with(kHold);
  if (hold) text.erase(0, kHold.size());
  int count = 1;
  if (const auto hash = text.rfind('#'); hash != std::string::npos) {
    if (!Utils::TryParseInt32(std::string_view(text).substr(hash + 1), count) || count < 1) return false;
    text.resize(hash);
  }
  if (text.empty()) return false;
  g_point = std::move(text);
  g_hold = hold;
  g_hitsToEnd = count;
  g_hits = 0;
  return true;
}

}  // namespace tavrin::WorkspaceFailpoints

#include "Workspace/WorkspaceFailpoints.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <string>

#include "Common/files/UtilsFiles.h"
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
thread_local std::string g_currentSave;
bool g_saveHookInstalled = false;
std::string g_saveFile;  // the file of the installed "save:" point
}  // namespace

SaveScope::SaveScope(std::string_view fileName) : previous_(std::move(g_currentSave)) {
  g_currentSave = std::string(fileName);
}

SaveScope::~SaveScope() { g_currentSave = std::move(previous_); }

bool Installed(std::string_view point) { return !g_hold && !g_point.empty() && point == g_point; }

bool ForcesRevisionCompaction() {
  if (Installed(kRevisionsAfterTablesWritten)) return true;
  for (std::string_view table : {"oodf.json", "FilesDeleted.json", "Revisions.json", "LastAccessTimes.json"})
    if (g_saveHookInstalled && g_saveFile == table) return true;
  return false;
}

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
  if (g_saveHookInstalled) Utils::Testing::SafeSaveStepHook = nullptr;
  g_saveHookInstalled = false;
  g_saveFile.clear();
  if (spec.empty()) return false;
  std::string text(spec);
  if (constexpr std::string_view kSave = "save:"; text.starts_with(kSave)) {
    const auto colon = text.rfind(':');
    int step = 0;
    if (colon <= kSave.size() || !Utils::TryParseInt32(std::string_view(text).substr(colon + 1), step) || step < 1 ||
        step > 5)
      return false;
    const std::string file = text.substr(kSave.size(), colon - kSave.size());
    g_saveFile = file;
    Utils::Testing::SafeSaveStepHook = [file, step](int reached) {
      if (reached == step && g_currentSave == file) ::_exit(kExitCode);
    };
    g_saveHookInstalled = true;
    return true;
  }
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

#include "Common/Failpoints.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Common/base/ThreadSafety.h"
#include "Common/files/UtilsFiles.h"
#include "Common/net/UtilsEndpoints.h"

namespace tavrin {
namespace {

thread_local FailpointSaveScope::Marked g_currentSave;

// Ends the process at once, as a kill would: no exit handlers, no buffers flushed, no thread
// joined, the exit code given. The system call itself rather than _exit: under ThreadSanitizer
// _exit first reports every thread still running as leaked and changes the exit code, which is
// not how a process that crashed ends.
[[noreturn]] void EndProcess(int exitCode) {
  ::syscall(SYS_exit_group, exitCode);
  __builtin_unreachable();
}

// The sets with an installed "save:" failpoint; the one safe-save hook serves them all.
struct SaveWatch {
  const FailpointSet* set;
  std::string file;
  int step;
  int exitCode;
};
Mutex g_saveLock;
std::vector<SaveWatch> g_saveWatches TAVRIN_GUARDED_BY(g_saveLock);

void OnSaveStep(int reached) {
  MutexLock guard(g_saveLock);
  for (const SaveWatch& watch : g_saveWatches)
    if (reached == watch.step && g_currentSave.set == watch.set && g_currentSave.file == watch.file)
      EndProcess(watch.exitCode);
}

void Unwatch(const FailpointSet* set) {
  MutexLock guard(g_saveLock);
  const auto removed = std::erase_if(g_saveWatches, [&](const SaveWatch& w) { return w.set == set; });
  if (removed > 0 && g_saveWatches.empty()) Utils::Testing::SafeSaveStepHook = nullptr;
}

void Watch(const FailpointSet* set, std::string file, int step, int exitCode) {
  MutexLock guard(g_saveLock);
  g_saveWatches.push_back({set, std::move(file), step, exitCode});
  Utils::Testing::SafeSaveStepHook = OnSaveStep;
}

// "<n>" from 1; false otherwise.
bool ParseCount(std::string_view text, int& value) { return Utils::TryParseInt32(text, value) && value >= 1; }

}  // namespace

std::optional<FailpointSpec> ParseFailpoint(std::string_view text) {
  FailpointSpec spec;
  if (constexpr std::string_view kSave = "save:"; text.starts_with(kSave)) {
    text.remove_prefix(kSave.size());
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!ParseCount(text.substr(colon + 1), spec.saveStep) || spec.saveStep > 5) return std::nullopt;
    spec.action = FailpointSpec::Action::EndAfterSaveStep;
    spec.point = std::string(text.substr(0, colon));
    return spec;
  }
  if (constexpr std::string_view kHold = "hold:"; text.starts_with(kHold)) {
    text.remove_prefix(kHold.size());
    spec.action = FailpointSpec::Action::Hold;
  }
  if (const auto hash = text.rfind('#'); hash != std::string_view::npos) {
    if (!ParseCount(text.substr(hash + 1), spec.count)) return std::nullopt;
    text = text.substr(0, hash);
  }
  // A point is a name: letters, digits and dashes (so that a spelling of another grammar, such as
  // "step:3", names none rather than a point never reached).
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
      }))
    return std::nullopt;
  spec.point = std::string(text);
  return spec;
}

void FailpointSet::Clear() {
  armed_ = false;
  Unwatch(this);
  spec_ = FailpointSpec{};
  hits_ = 0;
  letGo_ = false;
}

bool FailpointSet::Install(std::string_view text) {
  Clear();
  if (text.empty()) return false;
  std::optional<FailpointSpec> spec = ParseFailpoint(text);
  if (!spec) return false;
  spec_ = std::move(*spec);
  if (spec_.action == FailpointSpec::Action::EndAfterSaveStep) Watch(this, spec_.point, spec_.saveStep, exitCode_);
  armed_.store(true, std::memory_order_release);
  return true;
}

bool FailpointSet::InstallFromEnvironment() {
  const char* value = std::getenv(environmentVariable_);
  return value != nullptr && Install(value);
}

bool FailpointSet::Installed(std::string_view point) const {
  return armed_.load(std::memory_order_acquire) && spec_.action == FailpointSpec::Action::End && spec_.point == point;
}

std::optional<std::string> FailpointSet::SaveFile() const {
  if (!armed_.load(std::memory_order_acquire) || spec_.action != FailpointSpec::Action::EndAfterSaveStep)
    return std::nullopt;
  return spec_.point;
}

void FailpointSet::Hit(std::string_view point) {
  if (!Installed(point)) return;
  if (++hits_ >= spec_.count) EndProcess(exitCode_);
}

void FailpointSet::HoldUntil(std::string_view point, const std::function<bool()>& released) {
  if (!armed_.load(std::memory_order_acquire) || spec_.action != FailpointSpec::Action::Hold || spec_.point != point)
    return;
  if (++hits_ != spec_.count) return;
  holding_ = true;
  // What the work waits for (a cancel, say) raises no signal of its own: it is looked at in turn.
  while (!released() && !letGo_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  holding_ = false;
}

void FailpointSet::LetGo() { letGo_ = true; }

FailpointSaveScope::FailpointSaveScope(const FailpointSet& set, std::string_view fileName)
    : previous_(std::move(g_currentSave)) {
  g_currentSave = Marked{&set, std::string(fileName)};
}

FailpointSaveScope::~FailpointSaveScope() { g_currentSave = std::move(previous_); }

}  // namespace tavrin

#include "Server/ServerFailpoints.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Common/net/UtilsEndpoints.h"
#include "Common/files/UtilsFiles.h"

namespace tavrin::ServerFailpoints {
namespace {
thread_local std::string g_currentSave;
// Set once by InstallFromEnvironment, before the server's threads start.
std::string g_namedStep;
}

void Hit(std::string_view step) {
  if (!g_namedStep.empty() && step == g_namedStep) ::_exit(kExitCode);
}

SaveScope::SaveScope(std::string_view fileName) : previous_(std::move(g_currentSave)) {
  g_currentSave = std::string(fileName);
}

SaveScope::~SaveScope() { g_currentSave = std::move(previous_); }

bool InstallFromEnvironment() {
  const char* value = std::getenv(kEnvironmentVariable);
  if (value == nullptr) return false;
  const std::string text(value);
  if (text.starts_with("at:") && text.size() > 3) {
    g_namedStep = text.substr(3);
    return true;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  int step = 0;
  if (!Utils::TryParseInt32(std::string_view(text).substr(colon + 1), step) || step < 1 || step > 5) return false;
  const std::string file = text.substr(0, colon);
  Utils::Testing::SafeSaveStepHook = [file, step](int reached) {
    if (reached == step && g_currentSave == file) ::_exit(kExitCode);
  };
  return true;
}

}  // namespace tavrin::ServerFailpoints
